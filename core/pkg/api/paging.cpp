/*
 * Turns a position in a listing into the query string of its address, and ends a walk whose
 * listing hands back a cursor already sent.
 */
#include "api/paging.h"

#include <cctype>

#include <fmt/format.h>

#include "utils/text.h"

namespace orvanta::api {

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // std::isalnum is undefined for negative values, so the byte becomes unsigned first; %02X then
    // prints a space as "%20".
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

std::string PageRequest::ToQuery() const {
  return fmt::format("?cursor={}&sortField={}&sortDirection={}&count={}", QueryEscape(Cursor), QueryEscape(SortField),
                     QueryEscape(SortDirection), Count);
}

CursorTrail::CursorTrail(const std::string& first) { seen_.insert(first); }

Error CursorTrail::Next(const std::string& cursor) {
  if (!seen_.insert(cursor).second) return Error(fmt::format("listing repeated its cursor {}", Quote(cursor)));
  return {};
}

}  // namespace orvanta::api
