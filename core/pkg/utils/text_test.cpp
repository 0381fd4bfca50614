#include "utils/text.h"

#include <optional>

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

TEST(TextTest, UnquoteReadsGoLiterals) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nothing: "invalid syntax"
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("say \"hi\"")", "say \"hi\""},
      {R"("\a\b\f\n\r\t\v\\")", "\a\b\f\n\r\t\v\\"},
      {R"("\x41\101\u00e9\U0001F4A5")", "AA\xc3\xa9\xf0\x9f\x92\xa5"},
      {R"("\xff\377")", "\xff\xff"},
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},  // a raw invalid byte reads as U+FFFD
      {"", std::nullopt},
      {"plain", std::nullopt},
      {R"("open)", std::nullopt},
      {"\"line\nfeed\"", std::nullopt},
      {R"("\q")", std::nullopt},
      {R"("\'")", std::nullopt},
      {R"("\x4")", std::nullopt},
      {R"("\400")", std::nullopt},
      {R"("\ud800")", std::nullopt},
      {R"("\U00110000")", std::nullopt},
      {R"("a" tail)", std::nullopt},  // one literal must be the whole text
      {R"("\)", std::nullopt},
  };
  for (const auto& c : cases) {
    Result<std::string> got = Unquote(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(), "invalid syntax");
    }
  }

  std::optional<QuotedPrefix> prefix = UnquotePrefix(R"("a\"b" rest)");
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->value, "a\"b");
  EXPECT_EQ(prefix->length, 6u);
  EXPECT_FALSE(UnquotePrefix(R"( "a")"));

  for (std::string_view s : {"", "plain", "\a\x01\x7f", "caf\xc3\xa9 \xe2\x80\x8b \xf0\x9f\x92\xa5", "q\"\\"}) {
    Result<std::string> back = Unquote(Quote(s));
    ASSERT_TRUE(back) << Quote(s);
    EXPECT_EQ(*back, s);
  }
}

TEST(TextTest, EqualFoldAsciiFoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"DATETIME", "datetime", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"@", "`", false},                    // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},      // É and é: not ASCII
      {"\xc9", "\xe9", false},              // Latin-1 bytes are not folded either
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFoldAscii(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

TEST(TextTest, AsciiCaseTouchesOnlyAsciiLetters) {
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"de_at", "de_at", "DE_AT"},
      {"Video/MP4", "video/mp4", "VIDEO/MP4"},
      {"@[`{", "@[`{", "@[`{"},             // next to the letters, differing by the case bit
      {"Ärger ÿ", "Ärger ÿ", "ÄRGER ÿ"},  // UTF-8 bytes stay as they are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLowerAscii(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpperAscii(c.in), c.upper) << c.in;
  }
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
