// Cursor paging of the service's sync listings, and the default fields that open every synced
// record.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "api/id.h"
#include "utils/error.h"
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

// The cursors one walk through a listing has sent. A listing whose next cursor does not move (or
// comes back to an earlier one) would be read without end; the walk asks before each further
// page and ends with the error instead:
//   CursorTrail trail(cursor);
//   ... while the page has a next one:
//   if (Error err = trail.Next(page.NextCursor)) return err;
// Not thread-safe; one per walk.
class CursorTrail {
 public:
  explicit CursorTrail(const std::string& first);
  // Success when cursor is new to this walk (it is then remembered); otherwise the error
  // "listing repeated its cursor %q".
  Error Next(const std::string& cursor);

 private:
  std::unordered_set<std::string> seen_;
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
