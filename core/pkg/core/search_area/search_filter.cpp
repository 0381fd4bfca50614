// The search bar: the built-in filters, suggestions for the text typed so far, and a medium's
// search labels for the viewer's label chips.
#include "core/search_area/search_filter.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/runtime.h"
#include "core/search_area/search_area.h"
#include "db/repo.h"
#include "i18n/translations.h"
#include "search/indexer.h"
#include "search/search_service.h"
#include "utils/measure_time.h"
#include "utils/text.h"

namespace orvanta::core {

namespace {

struct builtinFilter {
  std::string_view type;
  std::string_view captionKey;
  std::string_view query;
};

constexpr std::array<builtinFilter, 11> kBuiltinFilters{{
    {"on_this_day", "OnThisDay", "builtin:query_on_this_day"},
    {"favorite", "Liked", "builtin:query_liked"},
    {"photo", "Photos", "builtin:query_photos"},
    {"video", "Videos", "builtin:videos"},
    {"motion_photo", "MotionPhotos", "builtin:motion_photos"},
    {"unsorted", "Unsorted", "builtin:unsorted"},
    {"largest", "LargestFiles", "builtin:largest"},
    {"hidden", "Hidden", "builtin:query_hidden"},
    {"trash", "Trash", "builtin:query_trashed"},
    {"uploaded", "Uploaded", "builtin:uploaded"},
    {"not_uploaded", "NotUploaded", "builtin:not_uploaded"},
}};

constexpr size_t kShortTextBytes = 20;
constexpr size_t kShortTextRunes = 20;
constexpr size_t kExcerptRunes = 16;

// Unicode case mapping without depending on the process's locale: glibc's built-in C.UTF-8
// (made once; without it, ASCII only).
char32_t lowerRune(char32_t r) {
  if (r < 0x80) return char32_t(LowerAscii(char(r)));
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (utf8 == locale_t(0)) return r;
  return char32_t(towlower_l(wint_t(r), utf8));
}

// The code points of s, each with its byte offset; offsets has one more entry, s.size().
struct runes {
  std::vector<char32_t> values;
  std::vector<size_t> offsets;
};

runes decode(std::string_view s) {
  runes out;
  for (size_t at = 0; at < s.size();) {
    DecodedRune r = DecodeRune(s, at);
    out.values.push_back(r.rune);
    out.offsets.push_back(at);
    at += size_t(r.size);
  }
  out.offsets.push_back(s.size());
  return out;
}

// One blank, then the code points lower-cased; an undecodable byte stays one code point.
std::string blankLowered(const runes& rs) {
  std::string out = " ";
  for (char32_t r : rs.values) AppendRune(out, lowerRune(r));
  return out;
}

}  // namespace

FilterList builtinSearchFilters(const i18n::Translations& translations) {
  FilterList out;
  out.Items.reserve(kBuiltinFilters.size());
  for (const builtinFilter& f : kBuiltinFilters) {
    out.Items.push_back(Filter{.Type = std::string(f.type),
                               .Description = translations.GetTranslation(f.captionKey),
                               .Query = std::string(f.query)});
  }
  return out;
}

std::string mapCompletionType(int type) {
  switch (type) {
    case 0:
      return "time";
    case 1:
      return "location";
    case 2:
      return "text";
    case 3:
      return "category";
    case 4:
      return "person";
    default:
      return "";
  }
}

std::string formatDescription(std::string_view seed, std::string_view text) {
  if (text.find('\n') == std::string_view::npos && text.size() <= kShortTextBytes) return std::string(text);
  const runes textRunes = decode(text);
  if (textRunes.values.size() <= kShortTextRunes) return std::string(text);

  // Both lowered code point by code point, so a code point's position is the same in the
  // lowered text as in the text.
  const std::string haystack = blankLowered(textRunes);
  const std::string needle = blankLowered(decode(seed));
  size_t start = 0;
  if (size_t at = haystack.find(needle); at != std::string::npos) {
    // The code points before the match in the blank-led text: the blank stands in for the one
    // code point before the word, so this is the word's position in the text.
    start = decode(std::string_view(haystack).substr(0, at)).values.size();
  }
  const size_t end = std::min(start + kExcerptRunes, textRunes.values.size());
  return std::string(text.substr(textRunes.offsets[start], textRunes.offsets[end] - textRunes.offsets[start]));
}

// ---- The area's operations ----

FilterList SearchArea::GetSearchFilter() {
  rt.logger.Debug("called GetSearchFilter");
  auto filters = MeasureDurationR(rt.logger, "GetSearchFilter", [&]() -> Result<std::shared_ptr<FilterList>> {
    return std::make_shared<FilterList>(builtinSearchFilters(*rt.translations));
  });
  return filters && *filters ? **filters : FilterList{};
}

FilterList SearchArea::GetSearchAutocomplete(const std::string& seed) {
  rt.logger.Debug("called GetSearchAutocomplete", slog::String("seed", seed));
  auto filters = MeasureDurationR(rt.logger, "GetSearchAutocomplete", [&]() -> Result<std::shared_ptr<FilterList>> {
    return std::make_shared<FilterList>(searchAutocomplete(Context::Background(), seed));
  });
  return filters && *filters ? **filters : FilterList{};
}

FilterList SearchArea::timedAutocomplete(const std::string& seed, const Context& ctx) {
  auto filters = MeasureDurationR(rt.logger, "getSearchAutocomplete", [&]() -> Result<std::shared_ptr<FilterList>> {
    return std::make_shared<FilterList>(searchAutocomplete(ctx, seed));
  });
  return filters && *filters ? **filters : FilterList{};
}

FilterList SearchArea::searchAutocomplete(const Context& ctx, const std::string& seed) {
  FilterList out;
  if (!rt.searchService) return out;
  for (const search::AutoComplete& suggestion : rt.searchService->Autocomplete(ctx, seed)) {
    out.Items.push_back(Filter{.Type = mapCompletionType(suggestion.Type),
                               .Description = formatDescription(seed, suggestion.Description),
                               .Query = suggestion.Query});
  }
  return out;
}

Result<SearchLabelList> SearchArea::GetSearchLabels(int64_t id) {
  rt.logger.Debug("called GetSearchLabels", slog::Int64("id", id));
  auto labels = MeasureDurationR(rt.logger, "GetSearchLabels", [&]() -> Result<std::shared_ptr<SearchLabelList>> {
    // German for "de" and "de_AT", else English.
    auto rows = rt.repo->GetSearchLabelsForMedia(Context::Background(), id, rt.translations->LanguageID());
    if (!rows) return Fail(rows.error());
    auto out = std::make_shared<SearchLabelList>();
    for (const db::SearchLabel& row : *rows) {
      if (row.LabelType == search::kIndexerDate) continue;
      out->Items.push_back(SearchLabel{.Id = row.ID, .Type = row.LabelType, .Value = row.Text});
    }
    return out;
  });
  if (!labels) return Fail(labels.error());
  return std::move(**labels);
}

}  // namespace orvanta::core
