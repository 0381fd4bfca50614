/*
 * Checks the rendered text of whole tables against literal strings, so a change in padding, rules
 * or line ends shows up as a difference. The cases cover column widths, a table without rows,
 * cells with line feeds and rows of uneven length.
 */
#include "utils/text_table.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

TEST(TextTableTest, Renders) {
  struct Case {
    std::string name;
    TextTable table;
    std::string want;
  };
  // Goes through SetHeader and AddRow as a caller would, so a case can be written as one
  // expression.
  auto table = [](std::string title, std::vector<std::string> header, std::vector<std::vector<std::string>> rows) {
    TextTable t(std::move(title));
    t.SetHeader(std::move(header));
    for (auto& r : rows) t.AddRow(std::move(r));
    return t;
  };
  // Expected texts have no final line feed. In the last case "Köln" is five bytes but four code
  // points, hence six dashes in its rule, and the percent signs must come out unchanged.
  const Case cases[] = {
      {"columns as wide as their widest cell",
       table("Settings x", {"Key", "Value"}, {{"gridGrouping", "month"}, {"a", "Y"}}),
       "Settings x\n"
       "+--------------+-------+\n"
       "| Key          | Value |\n"
       "+--------------+-------+\n"
       "| gridGrouping | month |\n"
       "| a            | Y     |\n"
       "+--------------+-------+"},
      {"no rows", table("Faces ", {"ID", "Cluster"}, {}),
       "Faces \n"
       "+----+---------+\n"
       "| ID | Cluster |\n"
       "+----+---------+"},
      {"a cell of two lines makes a tall row",
       table("Media", {"ID", "hash"}, {{"1", "SHA1:0102...\nXXH3:18446744073709551615"}, {"2", "NULL"}}),
       "Media\n"
       "+----+---------------------------+\n"
       "| ID | hash                      |\n"
       "+----+---------------------------+\n"
       "| 1  | SHA1:0102...              |\n"
       "|    | XXH3:18446744073709551615 |\n"
       "| 2  | NULL                      |\n"
       "+----+---------------------------+"},
      {"code points, percent signs and short or long rows",
       table("100% %s %d", {"Name", "X"}, {{"Köln"}, {"ab", "c", "extra"}}),
       "100% %s %d\n"
       "+------+---+-------+\n"
       "| Name | X |       |\n"
       "+------+---+-------+\n"
       "| Köln |   |       |\n"
       "| ab   | c | extra |\n"
       "+------+---+-------+"},
  };
  // The case name is printed on failure to tell which table differs.
  for (const Case& c : cases) EXPECT_EQ(c.table.Render(), c.want) << c.name;
}

}  // namespace
}  // namespace orvanta
