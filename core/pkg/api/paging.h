// Cursor paging of the service's sync listings, and the default fields that open every synced
// record.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "api/id.h"
#include "utils/time.h"

namespace orvanta::api {

// "asc" or "desc".
using SortDirection = std::string;

// The position in a listing, sent as the query of the listing's address.
struct PageRequest {
  std::string Cursor;  // the previous page's NextCursor; empty for the first page
  int32_t Count = 0;
  std::string SortField;
  api::SortDirection SortDirection;

  // "?cursor=C&sortField=F&sortDirection=D&count=N" with the texts percent-encoded, so a cursor
  // cannot add parameters of its own.
  std::string ToQuery() const;
};

// One page of a listing.
template <class T>
struct PageResult {
  std::string NextCursor;
  bool HasNext = false;
  std::vector<T> Result;
  Time QueryTime;
};

// The first members of every synced record; their short keys sit beside the record's own. A
// record lists them first with json::Extend(DefaultFieldsJson<S>(), "Name", own fields...)
// (api/paging_json.h).
template <class S>
struct DefaultFields {
  ID Id;
  Time UpdatedAt;
  S Status{};
  int16_t Version = 0;
  int64_t Format = 0;
};

// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string QueryEscape(std::string_view s);

}  // namespace orvanta::api
