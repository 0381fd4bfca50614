// Cursor paging of the service's sync listings, and the default fields that open every synced
// record.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "api/id.h"
#include "api/json.h"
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

inline auto JsonFields(std::type_identity<PageRequest>) {
  return json::Record("PageRequest", json::OmitEmpty("cursor", &PageRequest::Cursor),
                      json::Field("count", &PageRequest::Count), json::OmitEmpty("sortField", &PageRequest::SortField),
                      json::OmitEmpty("sortDirection", &PageRequest::SortDirection));
}

// One page of a listing.
template <class T>
struct PageResult {
  std::string NextCursor;
  bool HasNext = false;
  std::vector<T> Result;
  Time QueryTime;
};

template <class T>
auto JsonFields(std::type_identity<PageResult<T>>) {
  using P = PageResult<T>;
  return json::Record("PageResult", json::Field("nextCursor", &P::NextCursor), json::Field("hasNext", &P::HasNext),
                      json::Field("result", &P::Result), json::Field("queryTime", &P::QueryTime));
}

// The first members of every synced record; their short keys sit beside the record's own. A
// record lists them first with json::Extend(DefaultFieldsJson<S>(), "Name", own fields...).
template <class S>
struct DefaultFields {
  ID Id;
  Time UpdatedAt;
  S Status{};
  int16_t Version = 0;
  int64_t Format = 0;
};

template <class S>
auto DefaultFieldsJson() {
  using D = DefaultFields<S>;
  return json::Record("DefaultFields", json::OmitEmpty("i", &D::Id), json::OmitEmpty("u", &D::UpdatedAt),
                      json::OmitEmpty("s", &D::Status), json::OmitEmpty("v", &D::Version),
                      json::OmitEmpty("f", &D::Format));
}

template <class S>
auto JsonFields(std::type_identity<DefaultFields<S>>) {
  return DefaultFieldsJson<S>();
}

// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string QueryEscape(std::string_view s);

}  // namespace orvanta::api
