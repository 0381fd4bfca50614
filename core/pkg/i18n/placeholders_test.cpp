/*
 * Pins the behaviour of FillPlaceholders through its public template, so the conversion of each
 * argument to FillArg is tested along with the scan. The first two tests cover matching texts and
 * the integer range; the last one covers texts and arguments that do not fit together.
 */
#include "i18n/placeholders.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace orvanta::i18n {
namespace {

TEST(FillPlaceholdersTest, FillsInOrder) {
  EXPECT_EQ(FillPlaceholders("%d items waiting – no internet connection", 7),
            "7 items waiting – no internet connection");
  EXPECT_EQ(FillPlaceholders("Get %s bonus storage for orvanta with invite code %s: %s", "5 GB", "ABC",
                             std::string("https://example.invalid/i/ABC")),
            "Get 5 GB bonus storage for orvanta with invite code ABC: https://example.invalid/i/ABC");
  // The scan goes byte by byte. No byte of a multi-byte UTF-8 character equals "%", so the emoji
  // pass through whole.
  EXPECT_EQ(FillPlaceholders("%s 📷 %s 🏷 %s 🙂", "1,234", "56", "7"), "1,234 📷 56 🏷 7 🙂");
  EXPECT_EQ(FillPlaceholders("Error during sync: %s", std::string_view("disk full")),
            "Error during sync: disk full");
}

TEST(FillPlaceholdersTest, Integers) {
  EXPECT_EQ(FillPlaceholders("%d", -42), "-42");
  EXPECT_EQ(FillPlaceholders("%d", int64_t{0}), "0");
  EXPECT_EQ(FillPlaceholders("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  // Needs the unsigned alternative of FillArg: held as int64_t, this value would print as -1.
  EXPECT_EQ(FillPlaceholders("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // uint8_t is a character type underneath; widening it to uint64_t makes it print as a number.
  EXPECT_EQ(FillPlaceholders("%d", uint8_t{200}), "200");
}

TEST(FillPlaceholdersTest, MismatchedTextsStayDefined) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // In "%5d" the character after "%" is "5", so nothing is filled and the argument 1 goes unused.
  // In "%d%" the last "%" has no character after it and is copied.
  const Case cases[] = {
      {"no placeholders, no arguments", FillPlaceholders("Backup completed"), "Backup completed"},
      {"no placeholders, one argument", FillPlaceholders("sync.waiting.plural", 3), "sync.waiting.plural"},
      {"placeholder without argument", FillPlaceholders("%d items waiting for backup"), "%d items waiting for backup"},
      {"more placeholders than arguments", FillPlaceholders("%s 📁 %s 📷", "4"), "4 📁 %s 📷"},
      {"more arguments than placeholders", FillPlaceholders("%s ✓", "9", "10", 11), "9 ✓"},
      {"integer meets %s", FillPlaceholders("%s 🎬", 12), "12 🎬"},
      {"text meets %d", FillPlaceholders("%d uploading", "many"), "many uploading"},
      {"percent sign", FillPlaceholders("100%% of %d", 5), "100% of 5"},
      {"other verbs stay", FillPlaceholders("%x %5d %n %p", 1), "%x %5d %n %p"},
      {"trailing percent", FillPlaceholders("%d%", 1), "1%"},
      {"lone percent", FillPlaceholders("%"), "%"},
      {"argument text is not scanned", FillPlaceholders("%s and %s", "%s%d", "x"), "%s%d and x"},
      {"empty text", FillPlaceholders("", 1), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace orvanta::i18n
