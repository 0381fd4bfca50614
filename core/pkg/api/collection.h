// Records of the collection (album) endpoints (the operations are methods of ApiClient,
// api/api.h). Collections themselves are read through the sync listings (api/sync_listings.h).
//
// Plain values: copy freely; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "api/id.h"
#include "api/json.h"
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

// ---- JSON keys -------------------------------------------------------------------------------

inline auto JsonFields(std::type_identity<CreateCollectionRequest>) {
  using R = CreateCollectionRequest;
  return json::Record("CreateCollectionRequest", json::Field("cryName", &R::CryName),
                      json::Field("cryKey", &R::CryKey), json::Field("coverMediaId", &R::CoverMediaId));
}

inline auto JsonFields(std::type_identity<UpdateCollectionRequest>) {
  using R = UpdateCollectionRequest;
  return json::Record("UpdateCollectionRequest", json::Field("id", &R::Id), json::Field("cryName", &R::CryName),
                      json::Field("coverMediaId", &R::CoverMediaId), json::Field("version", &R::Version));
}

inline auto JsonFields(std::type_identity<UpdateResponse>) {
  return json::Record("UpdateResponse", json::Field("u", &UpdateResponse::UpdatedAt),
                      json::Field("version", &UpdateResponse::Version));
}

inline auto JsonFields(std::type_identity<CollectionAddMediaRequestItem>) {
  using R = CollectionAddMediaRequestItem;
  return json::Record("CollectionAddMediaRequestItem", json::Field("collectionId", &R::CollectionId),
                      json::Field("mediaId", &R::MediaId), json::Field("cryKey", &R::CryKey));
}

inline auto JsonFields(std::type_identity<CollectionRemoveMediaRequestItem>) {
  using R = CollectionRemoveMediaRequestItem;
  return json::Record("CollectionRemoveMediaRequestItem", json::Field("mediaId", &R::MediaId),
                      json::Field("collectionId", &R::CollectionId));
}

}  // namespace orvanta::api
