// The country table built into the program: for every two-letter ISO 3166-1 code the
// country's languages and its GeoNames id, the place id under which the country's own names are
// filed in the name tables.
//
// The table is text: one row per line, lines ending in CR LF (the last without), three fields
// separated by a tab: the code, the languages as language tags separated by "," (possibly
// empty), the GeoNames id in decimal. Reading a row splits the languages at "," and cuts each
// at its first "-" ("de-AT" -> "de"); an empty field gives one empty language "". Data: GeoNames
// (https://www.geonames.org/, CC BY 4.0), see geocoding/data/README.md.
//
// Everything here is read-only and safe to use from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/error.h"

namespace orvanta::geocoding {

struct CountryDatum {
  std::vector<std::string> langs;  // language codes in table order
  int64_t geoNamesId = 0;
};

// ISO code to its row.
using CountryData = std::unordered_map<std::string, CountryDatum>;

// The built-in table's text.
std::string_view CountryTable();

// Parses a table in the form above. Errors: "country table line N: got K fields, want 3" for a
// line without exactly three fields (an empty line included); "country table line N: invalid
// GeoNames id "x"" for an id that is not a decimal 64-bit integer. A code listed twice keeps its
// later row. A line end after the last row is allowed.
Result<CountryData> ParseCountryData(std::string_view text);

// The built-in table, parsed.
Result<CountryData> GetCountryData();

}  // namespace orvanta::geocoding
