// JSON keys of the search-label records (api/search_label.h). Included only by the code that
// sends or reads them, so that the records stay free of the JSON library.
#pragma once

#include <type_traits>

#include "api/search_label.h"
#include "api/sync_listings_json.h"

namespace orvanta::api {

inline auto JsonFields(std::type_identity<CreateSearchLabelRequestEntry>) {
  return json::Record("CreateSearchLabelRequestEntry",
                      json::Field("cryLabel", &CreateSearchLabelRequestEntry::CryLabel));
}

inline auto JsonFields(std::type_identity<UpdateSearchLabelRequestEntry>) {
  using R = UpdateSearchLabelRequestEntry;
  return json::Record("UpdateSearchLabelRequestEntry", json::Field("id", &R::Id), json::Field("cryLabel", &R::CryLabel),
                      json::OmitEmpty("delete", &R::MarkDeleted));
}

}  // namespace orvanta::api
