/*
 * Checks the id's bit layout, its two decimal forms and their readers, mostly against tables of
 * literal cases. The signed JSON form and the unsigned text form differ once the top bit is set,
 * so negative ids appear throughout. UnmarshalJSON must report bad input and keep the old id,
 * while IDFromString must turn it into 0 or -1.
 */
#include "api/id.h"
#include "utils/error_testing.h"

#include <unordered_set>

#include <gtest/gtest.h>

namespace orvanta::api {
namespace {

// The first value is milliseconds shifted by 19, node by 11, then the sequence: 45290 days of
// 86400000 ms reach 2024-01-01. The third, 2^19 - 1, fills node and sequence yet leaves the time
// at the epoch.
TEST(IDTest, TimeAndNodeComeFromTheBitLayout) {
  struct Case {
    int64_t value;
    Time time;
    int node;
  } cases[] = {
      {3'913'056'000'000LL * (1 << 19) + 5 * (1 << 11) + 7, Time::Date(2024, 1, 1, 0, 0, 0, 0, 0), 5},
      {0, Time::Date(1900, 1, 1, 0, 0, 0, 0, 0), 0},
      {255 << 11 | 2047, Time::Date(1900, 1, 1, 0, 0, 0, 0, 0), 255},
      {-1, Time::Date(1899, 12, 31, 23, 59, 59, 999'000'000, 0), 255},  // arithmetic shift
  };
  for (const auto& c : cases) {
    ID id(c.value);
    EXPECT_EQ(id.Time(), c.time) << c.value << ": " << id.Time().RFC3339();
    EXPECT_EQ(id.Time().Offset(), 0);
    EXPECT_EQ(id.Node(), c.node) << c.value;
  }
}

TEST(IDTest, TextFormIsUnsignedAndJsonFormSigned) {
  EXPECT_EQ(ID(42).String(), "42");
  EXPECT_EQ(ID(42).MarshalJSON(), "\"42\"");
  EXPECT_EQ(ID(-1).String(), "18446744073709551615");
  EXPECT_EQ(ID(-1).MarshalJSON(), "\"-1\"");
  EXPECT_EQ(ID(-1).StringPtr(), std::optional<std::string>("18446744073709551615"));
  EXPECT_EQ(fmt::format("{}", ID(-1)), "18446744073709551615");
  EXPECT_EQ(ID(INT64_MIN).MarshalJSON(), "\"-9223372036854775808\"");
}

// Covers both ends of int64 and one step past each: the negative side reaches a magnitude of 2^63,
// the positive only 2^63 - 1.
TEST(IDTest, UnmarshalJsonReadsQuotedSignedDecimals) {
  struct Case {
    const char* json;
    int64_t want;  // the id starts as 7
    const char* error;
  } cases[] = {
      {"\"42\"", 42, nullptr},
      {"\"-1\"", -1, nullptr},
      {"\"+5\"", 5, nullptr},
      {"\"9223372036854775807\"", INT64_MAX, nullptr},
      {"\"-9223372036854775808\"", INT64_MIN, nullptr},
      {"null", 7, nullptr},
      {"\"9223372036854775808\"", 7, "ID: value out of range"},
      {"\"-9223372036854775809\"", 7, "ID: value out of range"},
      {"\"99999999999999999999999\"", 7, "ID: value out of range"},
      {"\"abc\"", 7, "ID: invalid syntax"},
      {"\"\"", 7, "ID: invalid syntax"},
      {"\"-\"", 7, "ID: invalid syntax"},
      {"\" 42\"", 7, "ID: invalid syntax"},
      {"\"4 2\"", 7, "ID: invalid syntax"},
      {"\"+-4\"", 7, "ID: invalid syntax"},
      // Not the quoted form: refused rather than read with its first and last digit cut off. The
      // error names the kind of value, never its text.
      {"12345", 7, "ID must be a quoted decimal, got number"},
      {"\"", 7, "ID must be a quoted decimal, got string"},
      {"", 7, "ID must be a quoted decimal, got nothing"},
      {"{\"apiKey\":\"s3cr3t\"}", 7, "ID must be a quoted decimal, got object"},
      {"[[\"s3cr3t\"]]", 7, "ID must be a quoted decimal, got array"},
      {"true", 7, "ID must be a quoted decimal, got bool"},
      {"s3cr3t", 7, "ID must be a quoted decimal, got invalid JSON"},
  };
  for (const auto& c : cases) {
    ID id(7);
    Error err = id.UnmarshalJSON(c.json);
    if (c.error) {
      EXPECT_EQ(err.Text(), c.error) << c.json;
    } else {
      EXPECT_OK(err) << c.json;
    }
    // Checked after failures too; starting from 7 rather than 0 also exposes an id that was reset
    // to its default.
    EXPECT_EQ(id.Int64(), c.want) << c.json;
  }
}

// 9223372036854775808 is 2^63, which fits unsigned and has the bits of INT64_MIN. 2^64 - 1 already
// gives -1, so the result cannot tell it from overflow.
TEST(IDTest, IDFromStringNeverFails) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"42", 42},
      {"", 0},
      {"abc", 0},
      {"-1", 0},
      {"+1", 0},
      {" 42", 0},
      {"42 ", 0},
      {"18446744073709551615", -1},
      {"18446744073709551616", -1},
      {"99999999999999999999999", -1},
      {"99999999999999999999x", 0},
      {"9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(IDFromString(c.text).Int64(), c.want) << '"' << c.text << '"';
}

TEST(IDTest, TextFormRoundTripsThroughIDFromString) {
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-1}, INT64_MIN, INT64_MAX, int64_t{3913056000000} << 19}) {
    EXPECT_EQ(IDFromString(ID(v).String()), ID(v));
  }
  // The repeated ID(1) counts once only if the std::hash specialisation and == agree.
  std::unordered_set<ID> set{ID(1), ID(1), ID(2)};
  EXPECT_EQ(set.size(), 2u);
  // Order follows the signed value, although -1 has the largest text form.
  EXPECT_LT(ID(-1), ID(0));
}

}  // namespace
}  // namespace orvanta::api
