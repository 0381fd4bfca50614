/*
 * Parses the embedded JSON tables once into hash maps, then answers lookups through a selection
 * that points at two of them. SetLocale builds a new selection outside the lock and swaps it in;
 * readers copy what they need under the lock and do the lookup or formatting after releasing it.
 * That works because the maps stay unchanged once the constructor is done. Month and weekday names
 * go through the same key lookup as other texts.
 */
#include "i18n/translations.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

#include "i18n/placeholders.h"
#include "i18n/tables.h"
#include "utils/human.h"
#include "utils/text.h"

namespace orvanta::i18n {

namespace {

constexpr std::string_view kEnglish = "en";

// The label language id of a language, if it has one.
std::optional<int> langToID(std::string_view lang) {
  if (lang == "de" || lang == "de_AT") return kLanguageGerman;
  if (lang == "en") return kLanguageEnglish;
  // An empty result instead of 0 lets each caller choose its default: English in LanguageID,
  // kLanguageAny in idWithZeroFallback.
  return std::nullopt;
}

int idWithZeroFallback(std::string_view lang) { return langToID(lang).value_or(kLanguageAny); }

}  // namespace

Translations::Translations() {
  for (const auto& [name, text] : detail::EmbeddedTables()) {
    // With exceptions off, malformed JSON gives a discarded value, which is not an object either,
    // so the check below reports both cases with the table's name.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) throw std::logic_error(fmt::format("translation table {} is not a JSON object", name));
    Table table;
    table.reserve(doc.size());
    for (const auto& [key, value] : doc.items()) {
      if (!value.is_string()) {
        throw std::logic_error(fmt::format("translation table {}: the value of {} is not a text", name, key));
      }
      table.emplace(key, value.get<std::string>());
    }
    strings_.emplace(std::string(name), std::move(table));
  }
  if (!strings_.contains(kEnglish)) throw std::logic_error("translation table en is missing");
  // Has to come after the check above, because SetLocale dereferences the "en" entry without
  // testing for it.
  SetLocale(kEnglish);
}

std::shared_ptr<Translations> NewTranslations() { return std::make_shared<Translations>(); }

void Translations::SetLocale(std::string_view locale) {
  std::string normalized(locale);
  for (char& c : normalized) {
    if (c == '-') c = '_';
  }
  std::vector<std::string_view> parts;
  std::string_view rest = normalized;
  // Runs at least once, so an empty locale gives one empty part. "de_" gives "de" and "", two
  // parts with an empty region.
  for (;;) {
    size_t cut = rest.find('_');
    parts.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }

  Selection sel;
  std::string tableKey;
  if (parts.size() == 2) {
    sel.lang = ToLowerAscii(parts[0]);
    sel.region = ToUpperAscii(parts[1]);
    tableKey = sel.lang + "_" + sel.region;
  } else {
    sel.lang = ToLowerAscii(normalized);
    tableKey = sel.lang;
  }
  const Table* english = &strings_.find(kEnglish)->second;
  const Table* language = english;
  // "de_AT" ends with current de_AT and fallback de; "de_CH" has no table of its own, so both are
  // de; "fr_FR" gets en for both.
  if (auto it = strings_.find(sel.lang); it != strings_.end()) language = &it->second;
  sel.fallback = language;
  sel.current = language;
  if (auto it = strings_.find(tableKey); it != strings_.end()) sel.current = &it->second;

  std::lock_guard lock(mutex_);
  selected_ = std::move(sel);
}

Translations::Selection Translations::selection() const {
  std::lock_guard lock(mutex_);
  return selected_;
}

std::string Translations::GetLocale() const {
  // Language and region come from one copy; calling GetLanguage and GetRegion in turn could
  // straddle a SetLocale.
  Selection sel = selection();
  return sel.region.empty() ? sel.lang : sel.lang + "_" + sel.region;
}

std::string Translations::GetLanguage() const {
  std::lock_guard lock(mutex_);
  return selected_.lang;
}

std::string Translations::GetRegion() const {
  std::lock_guard lock(mutex_);
  return selected_.region;
}

std::string Translations::resolve(const Selection& sel, std::string_view key) {
  if (auto it = sel.current->find(key); it != sel.current->end()) return it->second;
  if (auto it = sel.fallback->find(key); it != sel.fallback->end()) return it->second;
  return std::string(key);
}

std::string Translations::GetTranslation(std::string_view key) const {
  Selection sel;
  {
    std::lock_guard lock(mutex_);
    // The two pointers are all that resolve reads, so the language and region strings are not
    // copied.
    sel.current = selected_.current;
    sel.fallback = selected_.fallback;
  }
  return resolve(sel, key);
}

std::string Translations::GetTranslationWithPlural(std::string_view key, int64_t n) const {
  if (n == 1) return GetTranslation(std::string(key) + ".singular");
  return FillPlaceholders(GetTranslation(std::string(key) + ".plural"), n);
}

int Translations::LanguageID() const {
  std::lock_guard lock(mutex_);
  return langToID(selected_.lang).value_or(kLanguageEnglish);
}

int Translations::LanguageIDWithZeroFallback() const {
  std::lock_guard lock(mutex_);
  return idWithZeroFallback(selected_.lang);
}

std::pair<int, bool> Translations::IsoToLanguageID(std::string_view code) const {
  if (code.size() >= 2) {
    if (auto id = langToID(ToLowerAscii(code.substr(0, 2)))) return {*id, true};
  }
  // Called with no lock held: LanguageIDWithZeroFallback takes mutex_ itself, and std::mutex is
  // not recursive.
  return {LanguageIDWithZeroFallback(), false};
}

std::string Translations::FormatBytes(int64_t n) const { return orvanta::FormatBytes(n); }

std::string Translations::FormatNumber(int64_t n) const {
  // The magnitude as unsigned, so that the smallest int64 has one too.
  uint64_t magnitude = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string digits = fmt::format("{}", magnitude);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3 + 1);
  if (n < 0) out += '-';
  for (size_t i = 0; i < digits.size(); i++) {
    // A comma goes in where the digits left, this one included, are a multiple of three: "1234567"
    // gets them at i = 1 (6 left) and i = 4 (3 left). i > 0 keeps "123" from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Translations::FormatWeekday(int day) const {
  if (day < 0 || day > 6) throw std::out_of_range("invalid day");
  return GetTranslation(fmt::format("Weekday{}", day));
}

std::string Translations::monthName(const Selection& sel, int month) {
  if (month < 1 || month > 12) throw std::out_of_range("invalid month");
  // The keys count from 0: month 1 reads "Month0", month 12 "Month11".
  return resolve(sel, fmt::format("Month{}", month - 1));
}

std::string Translations::FormatMonth(int month) const { return monthName(selection(), month); }

std::string Translations::FormatDate(const Time& t) const {
  Civil c = t.ToCivil();
  return fmt::format("{:02}.{:02}.{:04}", c.day, c.month, c.year);
}

std::string Translations::FormatLongDate(const Time& t) const {
  // One copy decides both the month name and the layout, so a concurrent SetLocale cannot mix
  // them.
  Selection sel = selection();
  Civil c = t.ToCivil();
  std::string month = monthName(sel, c.month);
  if (sel.lang == kEnglish) return fmt::format("{} {}, {}", month, c.day, c.year);
  return fmt::format("{}. {} {}", c.day, month, c.year);
}

std::string Translations::FormatTime(const Time& t) const {
  bool english = GetLanguage() == kEnglish;
  Civil c = t.ToCivil();
  if (!english) return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
  // Hours 0 and 12 both show as 12; 15 gives 3.
  int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
  return fmt::format("{:02}:{:02}:{:02} {}", hour12, c.minute, c.second, c.hour < 12 ? "AM" : "PM");
}

std::string Translations::FormatDateFromRFC3339(std::string_view text) const {
  Result<Time> t = Time::ParseRFC3339(text);
  return t ? FormatDate(*t) : std::string();
}

std::string Translations::FormatTimeFromRFC3339(std::string_view text) const {
  Result<Time> t = Time::ParseRFC3339(text);
  return t ? FormatTime(*t) : std::string();
}

}  // namespace orvanta::i18n
