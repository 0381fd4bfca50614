// JSON keys of the paging records and of the default fields of synced records (api/paging.h).
// Included only by the code that sends or reads them, so that the records stay free of the JSON
// library.
#pragma once

#include <type_traits>

#include "api/id_json.h"
#include "api/json.h"
#include "api/paging.h"

namespace orvanta::api {

inline auto JsonFields(std::type_identity<PageRequest>) {
  return json::Record("PageRequest", json::OmitEmpty("cursor", &PageRequest::Cursor),
                      json::Field("count", &PageRequest::Count), json::OmitEmpty("sortField", &PageRequest::SortField),
                      json::OmitEmpty("sortDirection", &PageRequest::SortDirection));
}

template <class T>
auto JsonFields(std::type_identity<PageResult<T>>) {
  using P = PageResult<T>;
  return json::Record("PageResult", json::Field("nextCursor", &P::NextCursor), json::Field("hasNext", &P::HasNext),
                      json::Field("result", &P::Result), json::Field("queryTime", &P::QueryTime));
}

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

}  // namespace orvanta::api
