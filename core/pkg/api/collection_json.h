// JSON keys of the collection records (api/collection.h). Included only by the code that
// sends or reads them, so that the records stay free of the JSON library.
#pragma once

#include <type_traits>

#include "api/collection.h"
#include "api/id_json.h"
#include "api/json.h"

namespace orvanta::api {

// Found by argument-dependent lookup through the type_identity argument, so it must stay in the
// record's namespace.
inline auto JsonFields(std::type_identity<CreateCollectionRequest>) {
  using R = CreateCollectionRequest;
  return json::Record("CreateCollectionRequest", json::Field("cryName", &R::CryName),
                      json::Field("cryKey", &R::CryKey), json::Field("coverMediaId", &R::CoverMediaId));
}

// There is no cryKey here: an update can change the sealed name and the cover but not the
// collection key.
inline auto JsonFields(std::type_identity<UpdateCollectionRequest>) {
  using R = UpdateCollectionRequest;
  return json::Record("UpdateCollectionRequest", json::Field("id", &R::Id), json::Field("cryName", &R::CryName),
                      json::Field("coverMediaId", &R::CoverMediaId), json::Field("version", &R::Version));
}

// The time's key is "u", not the member's name, so keys cannot be derived from the members.
inline auto JsonFields(std::type_identity<UpdateResponse>) {
  return json::Record("UpdateResponse", json::Field("u", &UpdateResponse::UpdatedAt),
                      json::Field("version", &UpdateResponse::Version));
}

// Each entry names its own collection, so one array can address several.
inline auto JsonFields(std::type_identity<CollectionAddMediaRequestItem>) {
  using R = CollectionAddMediaRequestItem;
  return json::Record("CollectionAddMediaRequestItem", json::Field("collectionId", &R::CollectionId),
                      json::Field("mediaId", &R::MediaId), json::Field("cryKey", &R::CryKey));
}

// Both members are IDs and the media comes first, the reverse of the add item, so swapped
// initialisers would still compile.
inline auto JsonFields(std::type_identity<CollectionRemoveMediaRequestItem>) {
  using R = CollectionRemoveMediaRequestItem;
  return json::Record("CollectionRemoveMediaRequestItem", json::Field("mediaId", &R::MediaId),
                      json::Field("collectionId", &R::CollectionId));
}

}  // namespace orvanta::api
