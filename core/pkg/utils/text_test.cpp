#include "utils/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orvanta {
namespace {

using namespace std::chrono_literals;

TEST(TextTest, TrimSpaceTakesUnicodeSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  a b  ", "a b"},
      {"\u3000\u00a0x\u2028", "x"},     // ideographic and no-break space, line separator
      {"\u200bx\u200b", "\u200bx\u200b"},  // a zero-width space is no white space
      {" \xff ", "\xff"},               // an invalid byte stays
      {"x", "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << Quote(in);
}

TEST(TextTest, QuoteMatchesGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xff", R"("\xff")"},
      {"a\xc3(b", R"("a\xc3(b")"},
      {"\xc2\xa0", R"("\u00a0")"},           // no-break space is not printable
      {"\xc2\x85", R"("\u0085")"},           // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},       // zero-width space (format)
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use plane
      {"\xf0\x9f\x92\xa5", "\"\xf0\x9f\x92\xa5\""},  // emoji stays
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},     // encoded surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(TextTest, DurationStringMatchesGo) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {2us, "2µs"},
      {1500ns, "1.5µs"},
      {350123400ns, "350.1234ms"},
      {200ms, "200ms"},
      {1500ms, "1.5s"},
      {60s, "1m0s"},
      {3600s + 500ms, "1h0m0.5s"},
      {-1500ms, "-1.5s"},
      {90min, "1h30m0s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want) << c.d.count();
}

TEST(TextTest, ToValidUTF8ReplacesRuns) {
  EXPECT_EQ(ToValidUTF8("ok"), "ok");
  EXPECT_EQ(ToValidUTF8("a\xff\xfe" "b"), "a\xef\xbf\xbd" "b");  // one replacement per run
  EXPECT_EQ(ToValidUTF8("a\xc3(b", ""), "a(b");                  // dropped
  EXPECT_EQ(ToValidUTF8("\xe6\x97", "?"), "?");                   // truncated sequence
  EXPECT_EQ(ToValidUTF8("\xef\xbf\xbd"), "\xef\xbf\xbd");         // a literal U+FFFD is valid
  EXPECT_TRUE(IsValidUTF8("\xf0\x9f\x92\xa5"));
  EXPECT_FALSE(IsValidUTF8("\xc0\x80"));  // overlong
  EXPECT_FALSE(IsValidUTF8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

TEST(TextTest, FixedZeroDecimalsRoundHalfToEven) {
  // fmt rounds the exact binary value half to even, as Go's %.0f does.
  EXPECT_EQ(fmt::format("{:.0f}", 0.5), "0");
  EXPECT_EQ(fmt::format("{:.0f}", 1.5), "2");
  EXPECT_EQ(fmt::format("{:.0f}", 2.5), "2");
  EXPECT_EQ(fmt::format("{:.0f}", 2.5000001), "3");
}

}  // namespace
}  // namespace orvanta
