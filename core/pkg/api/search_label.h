// Records of the search-label endpoints (the operations are methods of ApiClient, api/api.h).
// Labels and persons are read through the sync listings (SearchLabel, api/sync_listings.h).
//
// Plain values: copy freely; not synchronised.
#pragma once

#include <type_traits>
#include <vector>

#include "api/base64.h"
#include "api/id.h"
#include "api/sync_listings.h"

namespace orvanta::api {

struct CreateSearchLabelRequestEntry {
  Bytes CryLabel;  // a SearchLabelSync record sealed with the label key
};

// One SearchLabel per request entry, in the order of the entries.
using CreateSearchLabelResponse = std::vector<SearchLabel>;

struct UpdateSearchLabelRequestEntry {
  ID Id;
  Bytes CryLabel;
  bool MarkDeleted = false;
};

}  // namespace orvanta::api
