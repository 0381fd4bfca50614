/*
 * Turns the text of the country table into a map from code to row, using one split helper for
 * lines, fields and language tags in turn. The first bad line ends the parse with an error, so a
 * caller never gets a partial table. Nothing is cached: GetCountryData parses the built-in text
 * again on each call.
 */
#include "geocoding/country.h"

#include <charconv>

#include "utils/text.h"

namespace orvanta::geocoding {
namespace {

// Gives one piece more than there are separators, empty pieces included, so "" yields one empty
// piece. The pieces are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

Result<CountryData> ParseCountryData(std::string_view text) {
  // Removes one line end only; a second one leaves an empty line, which fails the field count.
  if (text.ends_with("\n")) text.remove_suffix(1);
  CountryData out;
  int lineNo = 0;
  for (std::string_view line : split(text, '\n')) {
    ++lineNo;
    if (line.ends_with("\r")) line.remove_suffix(1);
    auto fields = split(line, '\t');
    if (fields.size() != 3) return Errorf("country table line {}: got {} fields, want 3", lineNo, fields.size());
    CountryDatum row;
    for (std::string_view tag : split(fields[1], ',')) row.langs.emplace_back(tag.substr(0, tag.find('-')));
    std::string_view id = fields[2];
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), row.geoNamesId);
    // from_chars stops at the first character it cannot use, so "12x" parses as 12 without an
    // error code; comparing `end` with the field's end refuses it.
    if (id.empty() || ec != std::errc() || end != id.data() + id.size()) {
      return Errorf("country table line {}: invalid GeoNames id {}", lineNo, Quote(id));
    }
    out.insert_or_assign(std::string(fields[0]), std::move(row));
  }
  return out;
}

Result<CountryData> GetCountryData() { return ParseCountryData(CountryTable()); }

}  // namespace orvanta::geocoding
