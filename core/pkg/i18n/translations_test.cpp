/*
 * Checks the embedded tables first, read directly as JSON, and then the lookups and formats that
 * Translations builds on them. The table tests fix the key order, the exact wording of chosen
 * texts and the agreement of placeholders between languages, and the lookup tests use the same raw
 * tables as their expected values. Most of the rest are case tables run under several locales on
 * one object, so they also cover switching. The time tests share a fixture with a fixed zone, and
 * the last test runs readers against a writer that keeps changing the locale.
 */
#include "i18n/translations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "i18n/tables.h"
#include "utils/process_testing.h"

namespace orvanta::i18n {
namespace {

using process_testing::ScopedTZ;

// Every key of "en" and "de", in the order of the tables.
const std::vector<std::string> kKeys = {
    "AutomaticBackup", "CellularBackup", "ConnectionYouNeedInternet", "Hidden", "Liked", "Month0", "Month1",
    "Month10", "Month11", "Month2", "Month3", "Month4", "Month5", "Month6", "Month7", "Month8", "Month9",
    "Week", "NotInAnyCollection", "NotUploaded", "People", "Person", "Photos", "MotionPhotos", "Places",
    "ServerTryAgainLater", "Trash", "Unnamed", "Unsorted", "Uploaded", "Videos", "Weekday0", "Weekday1",
    "Weekday2", "Weekday3", "Weekday4", "Weekday5", "Weekday6", "calendar_week_short", "ShowMap", "Things",
    "Years", "OnThisDay", "LargestFiles", "sync.remote", "sync.scanning", "sync.uploading", "sync.finished",
    "sync.last_error", "sync.waiting", "sync.waiting.offline", "sync.waiting.cellular", "sync.uploading.one",
    "sync.waiting.one", "sync.waiting.offline.one", "sync.waiting.cellular.one", "sync.failed", "sync.failed.one",
    "indexing_time",
    "indexing_ocr", "indexing_geo", "indexing_class", "indexing_face", "login.email_required",
    "login.password_required", "login.invalid_credentials", "login.totp_required", "login.totp_invalid",
    "login.already_logged_in", "common.offline", "common.rate_limit", "common.generic_server_error",
    "initial_sync.stage.media", "initial_sync.stage.collections", "initial_sync.stage.search",
    "initial_sync.stage.faces", "initial_sync.stage.labels", "initial_sync.onboarding.import_scanning",
    "initial_sync.stage.count", "initial_sync.onboarding.collection_count",
    "initial_sync.onboarding.collection_media_count", "initial_sync.onboarding.media_count",
    "initial_sync.onboarding.labels_count", "initial_sync.onboarding.import_new_photos",
    "initial_sync.onboarding.import_new_videos", "initial_sync.onboarding.import_already_known",
    "BackupNotification", "receive_share.error.offline", "receive_share.error.invalid_link",
    "receive_share.error.not_logged_in", "receive_share.error.generic", "receive_share.error.own_share",
    "share.default_name", "share.error.empty_name", "share.error.empty_date", "settings.invite.share_text",
    "settings.referral.description", "settings.referral.total_bonus", "settings.referral.redeemed_title",
    "settings.referral.empty", "settings.referral.deleted_user", "settings.referral.status.pending",
    "settings.referral.status.rewarded", "settings.referral.status.expired",
    "settings.referral.status.revoked",
};

// ordered_json keeps the keys in the order of the text, where plain nlohmann::json would sort them
// and make the order checks meaningless. An unknown name records a failure and gives an empty
// object, so the calling test runs on.
nlohmann::ordered_json embeddedTable(std::string_view name) {
  for (const auto& table : detail::EmbeddedTables()) {
    if (table.name == name) return nlohmann::ordered_json::parse(table.json);
  }
  ADD_FAILURE() << "no table " << name;
  return nlohmann::ordered_json::object();
}

std::vector<std::string> keysOf(const nlohmann::ordered_json& table) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : table.items()) keys.push_back(key);
  return keys;
}

// The "%s" and "%d" of a text, in order.
std::vector<std::string> placeholdersOf(const std::string& text) {
  static const std::regex kPlaceholder("%[sd]");
  std::vector<std::string> out;
  // The iterator refers to text rather than copying it, so text has to outlive the loop. A
  // default-constructed iterator marks the end.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kPlaceholder); it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

TEST(TablesTest, EnglishAndGermanHoldTheSameKeysInOrder) {
  EXPECT_EQ(detail::EmbeddedTables().size(), 3u);
  // Comparing whole vectors makes a missing, added, repeated or moved key fail. A new text
  // therefore needs its key in kKeys and in both tables, at the same position.
  EXPECT_EQ(keysOf(embeddedTable("en")), kKeys);
  EXPECT_EQ(keysOf(embeddedTable("de")), kKeys);
  // de_AT holds just the texts that differ from German; the others reach an Austrian user through
  // the fallback to de. Adding an Austrian variant means extending this list.
  EXPECT_EQ(keysOf(embeddedTable("de_AT")),
            (std::vector<std::string>{"Month0", "Month1", "Week", "calendar_week_short", "sync.waiting.offline",
                                      "sync.waiting.cellular"}));
}

TEST(TablesTest, TranslationsMatchEnglish) {
  const nlohmann::ordered_json en = embeddedTable("en");
  for (const char* name : {"en", "de", "de_AT"}) {
    const nlohmann::ordered_json table = embeddedTable(name);
    for (const auto& [key, value] : table.items()) {
      SCOPED_TRACE(std::string(name) + " " + key);
      // ASSERT rather than EXPECT, because get<std::string>() below throws on a value that is not
      // a string.
      ASSERT_TRUE(value.is_string());
      EXPECT_FALSE(value.get<std::string>().empty());
      // Has to come before en[key]: en is const, and operator[] on a const JSON object requires
      // the key to exist.
      ASSERT_TRUE(en.contains(key)) << "a key that English lacks";
      // Arguments are filled in by position, so a translation with fewer placeholders would drop a
      // value and one with more would show a bare "%s" or "%d".
      EXPECT_EQ(placeholdersOf(value.get<std::string>()), placeholdersOf(en[key].get<std::string>()));
      // These are the suffixes GetTranslationWithPlural appends. PluralLookup below relies on no
      // table having such keys.
      EXPECT_EQ(key.find(".singular"), std::string::npos);
      EXPECT_EQ(key.find(".plural"), std::string::npos);
    }
  }
}

// Looks at each table by itself, without the fallback chain, so a German or Austrian text has to
// be in the table named in its case.
TEST(TablesTest, TextsAreExact) {
  struct Case {
    const char* locale;
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"en", "sync.waiting.offline", "%d items waiting \u2013 no internet connection"},
      {"en", "initial_sync.onboarding.import_scanning", "Scanning your library\u2026"},
      {"de", "initial_sync.onboarding.import_scanning", "Bibliothek wird gescannt"},
      {"en", "initial_sync.onboarding.media_count", "%s \U0001F4F7 %s \U0001F3F7 %s \U0001F642"},
      {"de", "initial_sync.stage.count", "%s \U0001F50D"},
      {"de", "initial_sync.onboarding.import_already_known", "%s \u2713"},
      {"de", "initial_sync.onboarding.import_new_videos", "%s \U0001F3AC"},
      {"de", "Month2", "M\u00e4rz"},
      {"de", "LargestFiles", "Gr\u00f6\u00dfte Dateien"},
      {"de", "settings.referral.description",
       "Lade Freund:innen ein :) Sobald sie ein kostenpflichtiges Abo abschlie\u00dfen, erhaltet ihr beide %s "
       "zus\u00e4tzlichen Speicher."},
      {"de", "indexing_geo", "Search for locations"},
      {"en", "NotInAnyCollection", "not in any collection"},
      {"en", "Weekday0", "Sunday"},
      {"de", "Weekday6", "Samstag"},
      {"en", "Month11", "December"},
      {"de_AT", "Month0", "J\u00e4nner"},
      {"de_AT", "Month1", "Feber"},
      {"de_AT", "sync.waiting.cellular", "%d Medien warten \u2013 Mobilfunk-Backup aktivieren zum Hochladen"},
  };
  for (const Case& c : cases) {
    // The temporary table is not const, so a missing key yields null here, which differs from the
    // wanted text and fails the case.
    EXPECT_EQ(embeddedTable(c.locale)[c.key], c.want) << c.locale << " " << c.key;
  }
}

TEST(TranslationsTest, StartsInEnglish) {
  auto tr = NewTranslations();
  EXPECT_EQ(tr->GetLocale(), "en");
  EXPECT_EQ(tr->GetRegion(), "");
  EXPECT_EQ(tr->GetTranslation("Liked"), "Favorites");
}

TEST(TranslationsTest, LocaleSelection) {
  // "Month0" tells the locale table apart ("Jänner" only in de_AT), "Month2" the language table
  // ("März" only in de), "Hidden" English from German.
  struct Case {
    const char* locale;
    const char* wantLocale;
    const char* wantLanguage;
    const char* wantRegion;
    const char* month0;
    const char* month2;
    const char* hidden;
    // The ids are written as plain numbers: 0 any language, 1 English, 2 German.
    int languageID;
    // Differs from languageID for languages without an id: "fr" gives 0 here and 1 there.
    int languageIDWithZeroFallback;
  };
  // The cases turn on the number of parts. "de_" has two, the second empty, so the locale reads
  // back as "de"; "de-AT-x" has three, so the whole of it becomes an unknown language and English
  // shows. "AT-de" shows that the order of the parts counts.
  const Case cases[] = {
      {"de-AT", "de_AT", "de", "AT", "J\u00e4nner", "M\u00e4rz", "Ausgeblendet", 2, 2},
      {"de_at", "de_AT", "de", "AT", "J\u00e4nner", "M\u00e4rz", "Ausgeblendet", 2, 2},
      {"DE-at", "de_AT", "de", "AT", "J\u00e4nner", "M\u00e4rz", "Ausgeblendet", 2, 2},
      {"de-DE", "de_DE", "de", "DE", "Januar", "M\u00e4rz", "Ausgeblendet", 2, 2},
      {"de-CH", "de_CH", "de", "CH", "Januar", "M\u00e4rz", "Ausgeblendet", 2, 2},
      {"DE", "de", "de", "", "Januar", "M\u00e4rz", "Ausgeblendet", 2, 2},
      {"de_", "de", "de", "", "Januar", "M\u00e4rz", "Ausgeblendet", 2, 2},
      {"en-US", "en_US", "en", "US", "January", "March", "Hidden", 1, 1},
      {"en", "en", "en", "", "January", "March", "Hidden", 1, 1},
      {"fr-FR", "fr_FR", "fr", "FR", "January", "March", "Hidden", 1, 0},
      {"fr", "fr", "fr", "", "January", "March", "Hidden", 1, 0},
      {"en-US-POSIX", "en_us_posix", "en_us_posix", "", "January", "March", "Hidden", 1, 0},
      {"de-AT-x", "de_at_x", "de_at_x", "", "January", "March", "Hidden", 1, 0},
      {"AT-de", "at_DE", "at", "DE", "January", "March", "Hidden", 1, 0},
      {"", "", "", "", "January", "March", "Hidden", 1, 0},
  };
  auto tr = NewTranslations();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    tr->SetLocale("de-AT");  // a previous selection must not leak into the next
    tr->SetLocale(c.locale);
    EXPECT_EQ(tr->GetLocale(), c.wantLocale);
    EXPECT_EQ(tr->GetLanguage(), c.wantLanguage);
    EXPECT_EQ(tr->GetRegion(), c.wantRegion);
    EXPECT_EQ(tr->GetTranslation("Month0"), c.month0);
    EXPECT_EQ(tr->GetTranslation("Month2"), c.month2);
    EXPECT_EQ(tr->GetTranslation("Hidden"), c.hidden);
    EXPECT_EQ(tr->LanguageID(), c.languageID);
    EXPECT_EQ(tr->LanguageIDWithZeroFallback(), c.languageIDWithZeroFallback);
  }
}

TEST(TranslationsTest, FrenchShowsEveryEnglishText) {
  auto tr = NewTranslations();
  tr->SetLocale("fr");
  const nlohmann::ordered_json en = embeddedTable("en");
  // "fr" has no table, so both steps of the chain are English and each key has to give the English
  // text.
  for (const auto& [key, value] : en.items()) EXPECT_EQ(tr->GetTranslation(key), value) << key;
}

TEST(TranslationsTest, GermanLocalesNeverShowEnglish) {
  const nlohmann::ordered_json de = embeddedTable("de");
  const nlohmann::ordered_json at = embeddedTable("de_AT");
  auto tr = NewTranslations();
  for (const char* locale : {"de", "de-AT", "de-CH"}) {
    tr->SetLocale(locale);
    bool austrian = std::string_view(locale) == "de-AT";
    for (const auto& [key, value] : de.items()) {
      // Repeats the lookup order by hand: the Austrian text where de_AT has one, else the German
      // one. "de-CH" has no table and so expects plain German throughout.
      auto want = austrian && at.contains(key) ? at[key] : value;
      EXPECT_EQ(tr->GetTranslation(key), want) << locale << " " << key;
    }
  }
}

TEST(TranslationsTest, UnknownKeyComesBackUnchanged) {
  auto tr = NewTranslations();
  for (const char* locale : {"en", "de", "de-AT", "fr", "en-US-POSIX"}) {
    tr->SetLocale(locale);
    // Near misses of real keys: wrong case, a month past "Month11", a trailing space, an added
    // suffix. The lookup matches whole keys exactly, and the empty key gives an empty text.
    for (const char* key : {"NoSuchKey", "", "month0", "Month12", "Hidden ", "sync.waiting.offline.x"}) {
      EXPECT_EQ(tr->GetTranslation(key), key) << locale;
    }
  }
}

TEST(TranslationsTest, PluralLookup) {
  auto tr = NewTranslations();
  for (const char* locale : {"en", "de-AT"}) {
    tr->SetLocale(locale);
    // Just n == 1 takes the singular; 0 and negative counts take the plural, as the lines below
    // show.
    EXPECT_EQ(tr->GetTranslationWithPlural("k", 1), "k.singular");
    // No table has plural texts: the key shows as itself, without the count.
    EXPECT_EQ(tr->GetTranslationWithPlural("k", 0), "k.plural");
    EXPECT_EQ(tr->GetTranslationWithPlural("k", 5), "k.plural");
    // "sync.waiting" is a real key, but its text is not used in place of the missing plural key.
    EXPECT_EQ(tr->GetTranslationWithPlural("sync.waiting", -1), "sync.waiting.plural");
  }
}

TEST(TranslationsTest, IsoToLanguageID) {
  struct Case {
    // Matters when code is not recognised, since the id then comes from the selected language.
    const char* locale;
    const char* code;
    std::pair<int, bool> want;
  };
  // Two letters decide: "DE-at" is read as "de" and "en_GB" as "en". For one letter the outcome
  // follows the locale: "d" gives 1 under "en" and 0 under "fr", and "e" gives 2 under "de". The
  // flag tells a recognised code from such a fallback, even where the id is the same.
  const Case cases[] = {
      {"en", "DE-at", {2, true}},  {"en", "de", {2, true}},   {"fr", "EN", {1, true}},
      {"de", "en_GB", {1, true}},  {"en", "d", {1, false}},   {"fr", "d", {0, false}},
      {"de", "e", {2, false}},     {"en", "", {1, false}},    {"de", "fr", {2, false}},
      {"fr", "fr-FR", {0, false}}, {"en", "dx", {1, false}},  {"en", "D", {1, false}},
  };
  auto tr = NewTranslations();
  for (const Case& c : cases) {
    tr->SetLocale(c.locale);
    EXPECT_EQ(tr->IsoToLanguageID(c.code), c.want) << c.locale << " " << c.code;
  }
}

TEST(TranslationsTest, FormatNumber) {
  struct Case {
    int64_t n;
    const char* want;
  };
  // The lengths sit around the group boundaries: 999 has no comma, 1000 gets the first, and 100000
  // must not start with one. The smallest int64 has a magnitude one above the largest,
  // 9223372036854775808, which fits only in the unsigned type.
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {-7, "-7"},
      {999, "999"},
      {-999, "-999"},
      {1000, "1,000"},
      {-1234, "-1,234"},
      {100000, "100,000"},
      {-123456, "-123,456"},
      {1234567, "1,234,567"},
      {std::numeric_limits<int64_t>::max(), "9,223,372,036,854,775,807"},
      {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
  };
  auto tr = NewTranslations();
  // German is included to hold the comma in place, although German writing usually groups with a
  // point.
  for (const char* locale : {"en", "de"}) {
    tr->SetLocale(locale);
    for (const Case& c : cases) EXPECT_EQ(tr->FormatNumber(c.n), c.want) << locale << " " << c.n;
  }
}

TEST(TranslationsTest, FormatBytesIsTheSameInEveryLanguage) {
  auto tr = NewTranslations();
  for (const char* locale : {"en", "de-AT"}) {
    tr->SetLocale(locale);
    EXPECT_EQ(tr->FormatBytes(9), "9 B");
    // The expected texts count 1024 bytes to the kB: 1536 / 1024 = 1.5 and 10240 / 1024 = 10.
    EXPECT_EQ(tr->FormatBytes(1536), "1.5 kB");
    EXPECT_EQ(tr->FormatBytes(10240), "10 kB");
  }
}

TEST(TranslationsTest, WeekdayAndMonthNames) {
  auto tr = NewTranslations();
  EXPECT_EQ(tr->FormatWeekday(0), "Sunday");
  EXPECT_EQ(tr->FormatWeekday(6), "Saturday");
  EXPECT_EQ(tr->FormatMonth(1), "January");
  EXPECT_EQ(tr->FormatMonth(10), "October");  // "Month9", which sorts after "Month11"
  EXPECT_EQ(tr->FormatMonth(12), "December");
  tr->SetLocale("de-AT");
  // de_AT has no weekday names and no "Month2", so "Montag" here and "März" below come from the
  // German table, while "Jänner" and "Feber" are its own.
  EXPECT_EQ(tr->FormatWeekday(1), "Montag");
  EXPECT_EQ(tr->FormatMonth(1), "J\u00e4nner");
  EXPECT_EQ(tr->FormatMonth(2), "Feber");
  EXPECT_EQ(tr->FormatMonth(3), "M\u00e4rz");

  // The values just outside 0 to 6, and the smallest int as an extreme.
  for (int day : {-1, 7, std::numeric_limits<int>::min()}) {
    // try and catch instead of EXPECT_THROW, so that the message can be compared too. The
    // ADD_FAILURE line is reached only when nothing was thrown.
    try {
      tr->FormatWeekday(day);
      ADD_FAILURE() << "no exception for day " << day;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "invalid day");
    }
  }
  // 0 is the value to watch: months count from 1 here although the table keys count from 0.
  for (int month : {0, 13, -1}) {
    try {
      tr->FormatMonth(month);
      ADD_FAILURE() << "no exception for month " << month;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "invalid month");
    }
  }
}

// GoogleTest builds a new fixture for each test, so each one starts with a fresh object in "en"
// and the locale set by one test does not reach the next.
class FormatTimeTest : public ::testing::Test {
 protected:
  // Offsets are in seconds east of UTC, so kHour is +01:00 and -4 * kHour is -04:00.
  static constexpr int32_t kHour = 3600;
  // Fixes the zone that Local() and DateLocal() use; without it their expected dates would depend
  // on the machine running the test.
  ScopedTZ tz_{"Europe/Berlin"};
  std::shared_ptr<Translations> tr_ = NewTranslations();
};

TEST_F(FormatTimeTest, Dates) {
  const Time t = Time::Date(2024, 1, 13, 15, 4, 5, 0, kHour);
  tr_->SetLocale("en");
  EXPECT_EQ(tr_->FormatDate(t), "13.01.2024");
  EXPECT_EQ(tr_->FormatLongDate(t), "January 13, 2024");
  // The long form depends on the language alone, so "en-US" keeps the English layout.
  tr_->SetLocale("en-US");
  EXPECT_EQ(tr_->FormatLongDate(t), "January 13, 2024");
  tr_->SetLocale("de-AT");
  EXPECT_EQ(tr_->FormatDate(t), "13.01.2024");
  EXPECT_EQ(tr_->FormatLongDate(t), "13. J\u00e4nner 2024");
  tr_->SetLocale("de");
  // The day has no leading zero in the long form, "5.", unlike the two digits of FormatDate.
  EXPECT_EQ(tr_->FormatLongDate(Time::Date(2024, 3, 5, 0, 0, 0, 0, 0)), "5. M\u00e4rz 2024");
  // Languages other than exactly "en" use the day-first form with English month names.
  tr_->SetLocale("fr");
  EXPECT_EQ(tr_->FormatLongDate(t), "13. January 2024");
  // Year 7 is padded to four digits, so the short date keeps its width.
  EXPECT_EQ(tr_->FormatDate(Time::Date(7, 2, 3, 0, 0, 0, 0, 0)), "03.02.0007");
}

TEST_F(FormatTimeTest, DatesUseTheTimesOwnZone) {
  // 2024-06-30 22:30 UTC is already 1 July in Berlin and still 30 June in New York.
  const Time utc = Time::Date(2024, 6, 30, 22, 30, 0, 0, 0);
  EXPECT_EQ(tr_->FormatDate(utc), "30.06.2024");
  // Berlin is at +02:00 in June, so 22:30 UTC becomes 00:30 on the next day.
  EXPECT_EQ(tr_->FormatDate(utc.Local()), "01.07.2024");
  EXPECT_EQ(tr_->FormatDate(utc.In(-4 * kHour)), "30.06.2024");
  EXPECT_EQ(tr_->FormatLongDate(utc.In(2 * kHour)), "July 1, 2024");
  EXPECT_EQ(tr_->FormatTime(utc.Local()), "12:30:00 AM");
  // In UTC this moment is still 31 December, 23:15; the date shown has to be the local one.
  EXPECT_EQ(tr_->FormatDate(Time::DateLocal(2024, 1, 1, 0, 15, 0, 0)), "01.01.2024");
}

TEST_F(FormatTimeTest, Times) {
  struct Case {
    int hour, minute, second;
    const char* english;
    const char* german;
  };
  // Covers both hours that show as 12, 0 (AM) and 12 (PM), and the last second before each of
  // them.
  const Case cases[] = {
      {15, 4, 5, "03:04:05 PM", "15:04:05"},
      {0, 4, 5, "12:04:05 AM", "00:04:05"},
      {12, 0, 0, "12:00:00 PM", "12:00:00"},
      {11, 59, 59, "11:59:59 AM", "11:59:59"},
      {23, 59, 59, "11:59:59 PM", "23:59:59"},
      {1, 2, 3, "01:02:03 AM", "01:02:03"},
  };
  for (const Case& c : cases) {
    // The nanoseconds are at their maximum to show that a fraction is dropped, not rounded:
    // 23:59:59 must not turn into midnight. The offset of -05:00 differs from Berlin, so a
    // conversion to local time would change the hour.
    const Time t = Time::Date(2024, 1, 13, c.hour, c.minute, c.second, 999'999'999, -5 * kHour);
    tr_->SetLocale("en");
    EXPECT_EQ(tr_->FormatTime(t), c.english);
    tr_->SetLocale("en-GB");
    EXPECT_EQ(tr_->FormatTime(t), c.english);
    tr_->SetLocale("de-AT");
    EXPECT_EQ(tr_->FormatTime(t), c.german);
    tr_->SetLocale("en-US-POSIX");  // not exactly "en"
    EXPECT_EQ(tr_->FormatTime(t), c.german);
  }
}

TEST_F(FormatTimeTest, FromRFC3339) {
  struct Case {
    const char* text;
    const char* date;
    const char* englishTime;
  };
  // The first four parse and are shown in the offset they carry. The others must give empty texts:
  // no text at all, no time, a space instead of "T", month 13, no offset, and a point without
  // digits after it.
  const Case cases[] = {
      {"2024-01-13T15:04:05Z", "13.01.2024", "03:04:05 PM"},
      {"2024-01-13T15:04:05.123456789+01:00", "13.01.2024", "03:04:05 PM"},
      {"2024-01-13T23:30:00-02:00", "13.01.2024", "11:30:00 PM"},  // the 14th in UTC
      {"2024-01-14T00:10:00.5+05:30", "14.01.2024", "12:10:00 AM"},
      {"", "", ""},
      {"not a time", "", ""},
      {"2024-01-13", "", ""},
      {"2024-01-13 15:04:05Z", "", ""},
      {"2024-13-13T15:04:05Z", "", ""},
      {"2024-01-13T15:04:05", "", ""},
      {"2024-01-13T15:04:05.Z", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    tr_->SetLocale("en");
    EXPECT_EQ(tr_->FormatDateFromRFC3339(c.text), c.date);
    EXPECT_EQ(tr_->FormatTimeFromRFC3339(c.text), c.englishTime);
  }
  // German is checked once, as the language changes the layout and not the parsing.
  tr_->SetLocale("de");
  EXPECT_EQ(tr_->FormatTimeFromRFC3339("2024-01-13T15:04:05.5Z"), "15:04:05");
}

// A call that read the language before a switch and the table after it would give a mixture, such
// as "13. January 2024". The sets below hold just the results of a whole selection, so a mixture
// counts as torn.
TEST(TranslationsConcurrencyTest, EachCallSeesOneSelection) {
  auto tr = NewTranslations();
  const Time t = Time::Date(2024, 1, 13, 15, 4, 5, 0, 0);
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    // Starts with "en" and alternates until told to stop, so the switching lasts as long as the
    // readers run.
    for (int i = 0; !stop.load(); i++) tr->SetLocale(i % 2 ? "de-AT" : "en");
  });
  const std::set<std::string> locales = {"en", "de_AT"};
  const std::set<std::string> longDates = {"January 13, 2024", "13. J\u00e4nner 2024"};
  const std::set<std::string> months = {"January", "J\u00e4nner"};
  const std::set<std::string> times = {"03:04:05 PM", "15:04:05"};
  std::vector<std::jthread> readers;
  // Atomic because all the readers add to it; the single check comes at the end, on the main
  // thread.
  std::atomic<int> torn{0};
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        // Language and region have to match: "en_AT" or a bare "de" would mean that they came from
        // different selections.
        if (!locales.contains(tr->GetLocale())) torn++;
        if (!longDates.contains(tr->FormatLongDate(t))) torn++;
        if (!months.contains(tr->GetTranslation("Month0"))) torn++;
        if (!times.contains(tr->FormatTime(t))) torn++;
      }
    });
  }
  // The readers are joined before stop is set, so the writer keeps switching during all of their
  // calls. Setting stop first would let them finish against a fixed locale and prove nothing.
  for (auto& reader : readers) reader.join();
  stop = true;
  writer.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace orvanta::i18n
