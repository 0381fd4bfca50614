// The texts the core shows to users, in English ("en") and German ("de") with Austrian variants
// ("de_AT"), and the date, time, number and size texts of the selected language.
//
// The three tables are built into the program. A locale such as "de-AT" selects the table of
// the locale when there is one, else that of its language, else "en"; the fallback table is that
// of the language, else "en". A key resolves in the selected table, then in the fallback table,
// else to the key itself: a German user sees a missing text as its key, never in English.
//
// Thread safety: every member may be called from any thread, and SetLocale at any time. One lock
// guards the selection; each call reads one whole selection (never the language of one and the
// table of another). The tables do not change after construction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "utils/time.h"

namespace orvanta::i18n {

// Label language ids of the search-label store: 0 belongs to every language.
inline constexpr int kLanguageAny = 0;
inline constexpr int kLanguageEnglish = 1;
inline constexpr int kLanguageGerman = 2;

class Translations {
 public:
  // Decodes the built-in tables and selects "en". A table that is not a JSON object of texts
  // is a broken invariant: throws std::logic_error.
  Translations();
  Translations(const Translations&) = delete;
  Translations& operator=(const Translations&) = delete;

  // "-" counts as "_". A locale of exactly two parts gives the language (lower case) and the
  // region (upper case): "de-AT" selects "de_AT" over "de". Any other locale is a language as a
  // whole, lower-cased, without region: "en-US-POSIX" is the language "en_us_posix" ("en").
  void SetLocale(std::string_view locale);
  // Language, "_" and region, or the language alone: "fr_FR" even though "en" is shown.
  std::string GetLocale() const;
  std::string GetLanguage() const;
  std::string GetRegion() const;

  // The text of key by the fallback chain; the key itself when no table has it.
  std::string GetTranslation(std::string_view key) const;
  // n == 1: the text of key + ".singular". Otherwise the text of key + ".plural" with its
  // placeholder filled with n (FillPlaceholders: a text without one is shown as it is).
  std::string GetTranslationWithPlural(std::string_view key, int64_t n) const;

  // kLanguageGerman for German, else kLanguageEnglish.
  int LanguageID() const;
  // kLanguageGerman for German, kLanguageEnglish for "en", else kLanguageAny.
  int LanguageIDWithZeroFallback() const;
  // The first two characters of code, lower-cased: "de" gives (kLanguageGerman, true), "en"
  // (kLanguageEnglish, true); a shorter code or another prefix (LanguageIDWithZeroFallback(), false).
  std::pair<int, bool> IsoToLanguageID(std::string_view code) const;

  // FormatBytes of utils/human.h, the same in every language ("1.5 kB").
  std::string FormatBytes(int64_t n) const;
  // Groups of three digits separated by "," in every language: "-1,234".
  std::string FormatNumber(int64_t n) const;
  // The name of weekday 0 (Sunday) to 6; throws std::out_of_range "invalid day" otherwise.
  std::string FormatWeekday(int day) const;
  // The name of month 1 to 12; throws std::out_of_range "invalid month" otherwise.
  std::string FormatMonth(int month) const;

  // In the time's own offset. "13.01.2024" in every language.
  std::string FormatDate(const Time& t) const;
  // "January 13, 2024" when the language is exactly "en", else "13. Jänner 2024".
  std::string FormatLongDate(const Time& t) const;
  // "03:04:05 PM" (12-hour clock, midnight is 12 AM) when the language is exactly "en", else
  // "15:04:05".
  std::string FormatTime(const Time& t) const;
  // FormatDate and FormatTime of an RFC 3339 text (fraction allowed) in its own offset; an
  // empty text when it does not parse.
  std::string FormatDateFromRFC3339(std::string_view text) const;
  std::string FormatTimeFromRFC3339(std::string_view text) const;

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Table = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

  // What SetLocale chose; copied whole under the lock.
  struct Selection {
    const Table* current = nullptr;
    const Table* fallback = nullptr;
    std::string lang;
    std::string region;
  };

  Selection selection() const;
  static std::string resolve(const Selection& sel, std::string_view key);
  static std::string monthName(const Selection& sel, int month);

  std::map<std::string, Table, std::less<>> strings_;
  mutable std::mutex mutex_;
  Selection selected_;  // guarded by mutex_
};

// A Translations with the locale "en"; the core keeps one per process.
std::shared_ptr<Translations> NewTranslations();

}  // namespace orvanta::i18n
