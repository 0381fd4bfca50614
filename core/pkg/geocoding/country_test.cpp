/*
 * Checks the country table at two levels. The built-in text is examined as raw rows, cut by a
 * local helper that is independent of the parser, and then as the parsed map, by looking up
 * selected codes. The parsing rules and error texts are tried on small inline tables, so those
 * checks do not depend on the country data.
 */
#include "geocoding/country.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utils/error_testing.h"

namespace orvanta::geocoding {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The row keys in table order.
constexpr const char* kCodes[] = {
    "AD", "AE", "AF", "AG", "AI", "AL", "AM", "AN", "AO", "AQ", "AR", "AS", "AT", "AU", "AW", "AX", "AZ", "BA",
    "BB", "BD", "BE", "BF", "BG", "BH", "BI", "BJ", "BL", "BM", "BN", "BO", "BQ", "BR", "BS", "BT", "BV", "BW",
    "BY", "BZ", "CA", "CC", "CD", "CF", "CG", "CH", "CI", "CK", "CL", "CM", "CN", "CO", "CR", "CS", "CU", "CV",
    "CW", "CX", "CY", "CZ", "DE", "DJ", "DK", "DM", "DO", "DZ", "EC", "EE", "EG", "EH", "ER", "ES", "ET", "FI",
    "FJ", "FK", "FM", "FO", "FR", "GA", "GB", "GD", "GE", "GF", "GG", "GH", "GI", "GL", "GM", "GN", "GP", "GQ",
    "GR", "GS", "GT", "GU", "GW", "GY", "HK", "HM", "HN", "HR", "HT", "HU", "ID", "IE", "IL", "IM", "IN", "IO",
    "IQ", "IR", "IS", "IT", "JE", "JM", "JO", "JP", "KE", "KG", "KH", "KI", "KM", "KN", "KP", "KR", "KW", "KY",
    "KZ", "LA", "LB", "LC", "LI", "LK", "LR", "LS", "LT", "LU", "LV", "LY", "MA", "MC", "MD", "ME", "MF", "MG",
    "MH", "MK", "ML", "MM", "MN", "MO", "MP", "MQ", "MR", "MS", "MT", "MU", "MV", "MW", "MX", "MY", "MZ", "NA",
    "NC", "NE", "NF", "NG", "NI", "NL", "NO", "NP", "NR", "NU", "NZ", "OM", "PA", "PE", "PF", "PG", "PH", "PK",
    "PL", "PM", "PN", "PR", "PS", "PT", "PW", "PY", "QA", "RE", "RO", "RS", "RU", "RW", "SA", "SB", "SC", "SD",
    "SE", "SG", "SH", "SI", "SJ", "SK", "SL", "SM", "SN", "SO", "SR", "SS", "ST", "SV", "SX", "SY", "SZ", "TC",
    "TD", "TF", "TG", "TH", "TJ", "TK", "TL", "TM", "TN", "TO", "TR", "TT", "TV", "TW", "TZ", "UA", "UG", "UM",
    "US", "UY", "UZ", "VA", "VC", "VE", "VG", "VI", "VN", "VU", "WF", "WS", "XK", "YE", "YT", "ZA", "ZM", "ZW",
};

// Cuts at CR LF only, so a lone LF would stay inside a row. Whatever follows the last line end
// becomes a row as well, which means that text ending in CR LF would give an extra empty row.
std::vector<std::string> splitRows(std::string_view text) {
  std::vector<std::string> rows;
  for (size_t at; (at = text.find("\r\n")) != std::string_view::npos; text.remove_prefix(at + 2)) {
    rows.emplace_back(text.substr(0, at));
  }
  rows.emplace_back(text);
  return rows;
}

TEST(CountryTableTest, BuiltInTextHas252RowsInKeyOrderWithCrLf) {
  const std::string_view text = CountryTable();
  EXPECT_FALSE(text.ends_with("\n"));
  // 252 rows have 251 line ends, as the last row has none. Together with the 252 rows that
  // splitRows must find below, the two counts show that every LF directly follows a CR.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 251);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 251);
  // This edition of the GeoNames table; other editions differ in a few language fields.
  EXPECT_EQ(text.size(), 6019u);
  std::vector<std::string> codes;
  for (const std::string& row : splitRows(text)) {
    // Two tabs make the three fields that the parser insists on.
    EXPECT_EQ(std::count(row.begin(), row.end(), '\t'), 2) << row;
    codes.push_back(row.substr(0, row.find('\t')));
  }
  // Compares order as well as content, so a missing, repeated or misplaced code fails.
  EXPECT_THAT(codes, ElementsAreArray(kCodes));
  // Counting from zero, row 12 is Austria. The tag is still "de-AT" in the text; the parsed row in
  // the next test has "de".
  EXPECT_EQ(splitRows(text)[12], "AT\tde-AT,hr,hu,sl\t2782113");
}

TEST(CountryTableTest, TellingRowsLoadAsStored) {
  auto data = GetCountryData();
  ASSERT_OK(data);
  // A repeated code would replace its earlier row and make the map smaller than the 252 rows of
  // the text, so this size also shows that the codes are unique.
  EXPECT_EQ(data->size(), 252u);
  struct Row {
    const char* code;
    std::vector<std::string> langs;
    int64_t id;
  } rows[] = {
      {"AT", {"de", "hr", "hu", "sl"}, 2782113},
      {"BE", {"nl", "fr", "de"}, 2802361},
      {"CH", {"de", "fr", "it", "rm"}, 2658434},
      {"DE", {"de"}, 2921044},
      {"US", {"en", "es", "haw", "fr"}, 6252001},
      {"LU", {"lb", "de", "fr"}, 2960313},
      {"XK", {"sq", "sr"}, 831053},
      {"AN", {"nl", "en", "es"}, 8505032},
      {"CS", {"cu", "hu", "sq", "sr"}, 8505033},
      {"AQ", {""}, 6697173},
      {"BV", {""}, 3371123},
      {"HM", {""}, 1547314},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    auto it = data->find(r.code);
    // Must stop the test on failure, because the iterator is dereferenced next.
    ASSERT_NE(it, data->end());
    EXPECT_EQ(it->second.langs, r.langs);
    EXPECT_EQ(it->second.geoNamesId, r.id);
  }
  const CountryDatum& india = data->at("IN");
  // India has the longest language list; the loop below confirms that no row exceeds its 26.
  EXPECT_EQ(india.langs.size(), 26u);
  EXPECT_EQ(india.langs.front(), "en");
  EXPECT_EQ(india.geoNamesId, 1269750);
  size_t longest = 0;
  for (const auto& [code, row] : *data) longest = std::max(longest, row.langs.size());
  EXPECT_EQ(longest, 26u);
  EXPECT_FALSE(data->contains("ZZ"));
}

TEST(CountryTableTest, ParseRulesAndErrors) {
  // Covers several rules at once: CR LF and LF line ends mixed, an empty language field, a
  // negative id, a closing line end and a repeated code. The last AA row hides the tags of the
  // first, so these are parsed alone further down.
  auto ok = ParseCountryData("AA\tx-Y-Z,,b-\t1\r\nBB\t\t-2\nAA\tc\t3\n");
  ASSERT_OK(ok);
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_THAT(ok->at("AA").langs, ElementsAre("c"));  // the later row of a code wins
  EXPECT_EQ(ok->at("AA").geoNamesId, 3);
  EXPECT_THAT(ok->at("BB").langs, ElementsAre(""));
  EXPECT_EQ(ok->at("BB").geoNamesId, -2);
  auto cut = ParseCountryData("AA\tx-Y-Z,,b-\t1");
  ASSERT_OK(cut);
  // "x-Y-Z,,b-" splits into "x-Y-Z", "" and "b-". Cutting each at its first "-" leaves "x", "" and
  // "b"; the empty tag is kept.
  EXPECT_THAT(cut->at("AA").langs, ElementsAre("x", "", "b"));

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"AA\tde\t1\r\nBB\tde", "country table line 2: got 2 fields, want 3"},
      {"AA\tde\t1\textra", "country table line 1: got 4 fields, want 3"},
      {"AA\tde\t1\r\n\r\nBB\tde\t2", "country table line 2: got 1 fields, want 3"},
      {"", "country table line 1: got 1 fields, want 3"},
      {"AA\tde\t", "country table line 1: invalid GeoNames id \"\""},
      {"AA\tde\t12x", "country table line 1: invalid GeoNames id \"12x\""},
      {"AA\tde\t99999999999999999999", "country table line 1: invalid GeoNames id \"99999999999999999999\""},
  };
  for (const auto& c : cases) {
    auto r = ParseCountryData(c.text);
    // The error may be read only from a failed result, so a success must end the test here.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace orvanta::geocoding
