// The translation tables built into the program, as the JSON text of core/pkg/i18n/tables.
// Internal to the component and its tests; callers use Translations.
#pragma once

#include <span>
#include <string_view>

namespace orvanta::i18n::detail {

struct EmbeddedTable {
  std::string_view name;  // "en", "de", "de_AT"
  std::string_view json;  // a JSON object from key to text, keys in the order of the file
};

// Every built-in table; "en" comes first. The texts live for the whole program.
std::span<const EmbeddedTable> EmbeddedTables();

}  // namespace orvanta::i18n::detail
