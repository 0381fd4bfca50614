/*
 * Runs the list reader, both number parsers and the join over accepted and refused inputs,
 * comparing whole error texts so that a change in wording or quoting shows.
 */
#include "utils/id_list.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvanta {
namespace {

TEST(IDListTest, IDListFromString) {
  EXPECT_EQ(IDListFromString("1,2,3").value(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(IDListFromString("-5,+7,0").value(), (std::vector<int64_t>{-5, 7, 0}));
  // Both ends of the 64-bit range must pass; one step beyond the upper end stands among the errors
  // below.
  EXPECT_EQ(IDListFromString("9223372036854775807,-9223372036854775808").value(),
            (std::vector<int64_t>{INT64_MAX, INT64_MIN}));

  struct Case {
    std::string in, want;
  };
  // Each text names the first piece that fails, raw and then quoted. In "1, 2" that piece keeps
  // its leading space, which is why two spaces follow "id". An empty text, a doubled comma and a
  // trailing comma each yield an empty piece.
  const Case errors[] = {
      {"1, 2", "could not parse id  2: strconv.ParseInt: parsing \" 2\": invalid syntax"},
      {"", "could not parse id : strconv.ParseInt: parsing \"\": invalid syntax"},
      {"1,,2", "could not parse id : strconv.ParseInt: parsing \"\": invalid syntax"},
      {"1,2,", "could not parse id : strconv.ParseInt: parsing \"\": invalid syntax"},
      {"+-5", "could not parse id +-5: strconv.ParseInt: parsing \"+-5\": invalid syntax"},
      {"-", "could not parse id -: strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"0x10", "could not parse id 0x10: strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"9223372036854775808",
       "could not parse id 9223372036854775808: strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
  };
  for (const auto& c : errors) {
    auto got = IDListFromString(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_TRUE(got.error().Cause()) << "keeps the cause";
  }
}

TEST(IDListTest, ParseInt64) {
  EXPECT_EQ(ParseInt64("+0").value(), 0);
  EXPECT_EQ(ParseInt64("-12").value(), -12);
  EXPECT_EQ(ParseInt64("-9223372036854775808").value(), INT64_MIN);
  // The first two are sound syntax but lie one step outside the range, so they get the other
  // message.
  const std::pair<std::string, std::string> errors[] = {
      {"-9223372036854775809", "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"+9223372036854775808", "strconv.ParseInt: parsing \"+9223372036854775808\": value out of range"},
      {"12 ", "strconv.ParseInt: parsing \"12 \": invalid syntax"},
      {"abc", "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"+", "strconv.ParseInt: parsing \"+\": invalid syntax"},
  };
  for (const auto& [in, want] : errors) {
    auto got = ParseInt64(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().Text(), want);
  }
}

TEST(IDListTest, ParseFloat) {
  struct Value {
    std::string in;
    int bitSize;
    double want;
  };
  // At 32 bits 0.1 is expected as the nearest float widened to double, which differs from the
  // double 0.1 of the entry before it.
  const Value values[] = {
      {"1.5", 64, 1.5},   {"+1e3", 64, 1000},  {"-0.25", 64, -0.25}, {"0.1", 64, 0.1},
      {"0.1", 32, double(0.1f)}, {"-12", 32, -12}, {".5", 64, 0.5},   {"1.", 64, 1},
  };
  for (const auto& v : values) {
    auto got = ParseFloat(v.in, v.bitSize);
    ASSERT_TRUE(got) << v.in;
    EXPECT_EQ(*got, v.want) << v.in << " at " << v.bitSize;
  }
  EXPECT_EQ(ParseFloat("-inf", 64).value(), -HUGE_VAL);
  // NaN equals nothing, itself included, so it cannot go in the table compared with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(ParseFloat("nan", 64).value()));
  // A leading plus is stripped before parsing, but the message quotes the input as given. In
  // +1.2.3 parsing stops at the second point with text left over.
  const std::pair<std::string, std::string> errors[] = {
      {"+1.2.3", "strconv.ParseFloat: parsing \"+1.2.3\": invalid syntax"},
      {"", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"+-1", "strconv.ParseFloat: parsing \"+-1\": invalid syntax"},
      {"++1", "strconv.ParseFloat: parsing \"++1\": invalid syntax"},
      {" 1", "strconv.ParseFloat: parsing \" 1\": invalid syntax"},
      {"1e400", "strconv.ParseFloat: parsing \"1e400\": value out of range"},
  };
  for (const auto& [in, want] : errors) {
    auto got = ParseFloat(in, 64);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().Text(), want);
  }
  // Within the range of a double but above the largest float, about 3.4e38.
  EXPECT_EQ(ParseFloat("1e39", 32).error().Text(), "strconv.ParseFloat: parsing \"1e39\": value out of range");
}

TEST(IDListTest, Join) {
  const std::string a = "a", b = "bb", c;
  const std::string* refs[] = {&a, &b, &c, nullptr, &a};
  // Four separators for five references: the empty text and the null one each leave an empty slot.
  EXPECT_EQ(Join(refs, ", "), "a, bb, , , a");
  EXPECT_EQ(Join(std::span(refs, 1), "-"), "a");
  EXPECT_EQ(Join({}, "-"), "");
}

}  // namespace
}  // namespace orvanta
