// Records of the collection (album) endpoints (the operations are methods of ApiClient,
// api/api.h). Collections themselves are read through the sync listings (api/sync_listings.h).
//
// Plain values: copy freely; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "api/base64.h"
#include "api/id.h"
#include "utils/time.h"

namespace orvanta::api {

struct CreateCollectionRequest {
  Bytes CryName;  // the name sealed with the collection key
  Bytes CryKey;   // the 32-byte collection key sealed with the account's index key
  std::optional<ID> CoverMediaId;  // sent as null when absent
};

struct UpdateCollectionRequest {
  ID Id;
  Bytes CryName;
  std::optional<ID> CoverMediaId;
  int16_t Version = 0;  // the version the change is based on
};

// The answer of a collection update.
struct UpdateResponse {
  Time UpdatedAt;
  int16_t Version = 0;
};

struct CollectionAddMediaRequestItem {
  ID CollectionId;
  ID MediaId;
  Bytes CryKey;  // the media key sealed with that collection's key
};
using CollectionAddMediaRequest = std::vector<CollectionAddMediaRequestItem>;

struct CollectionRemoveMediaRequestItem {
  ID MediaId;
  ID CollectionId;
};

}  // namespace orvanta::api
