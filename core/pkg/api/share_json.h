// JSON keys of the share records (api/share.h). Included only by the code that
// sends or reads them, so that the records stay free of the JSON library.
#pragma once

#include <type_traits>

#include "api/collection_json.h"
#include "api/share.h"
#include "api/sync_listings_json.h"

namespace orvanta::api {

// The std::type_identity tag picks the overload by type alone, so no record has to be built to
// find its keys. Argument-dependent lookup finds the overload through the tag's template argument,
// which is why it has to stay in the record's own namespace.
inline auto JsonFields(std::type_identity<CreateShareRequest>) {
  using R = CreateShareRequest;
  // The first argument is the record name that decoding errors put before the key, as in
  // "MediaWithKey.i: ...". The access key is among the fields, so the marshalled text is as secret
  // as the key itself.
  return json::Record("CreateShareRequest", json::Field("cryKey", &R::CryKey), json::Field("accessKey", &R::AccessKey),
                      json::Field("cryPassword", &R::CryPassword), json::Field("permission", &R::Permission),
                      json::Field("validUntil", &R::ValidUntil), json::Field("collectionId", &R::CollectionId));
}

inline auto JsonFields(std::type_identity<AdHocItem>) {
  return json::Record("AdHocItem", json::Field("mediaId", &AdHocItem::MediaId),
                      json::Field("cryKey", &AdHocItem::CryKey));
}

inline auto JsonFields(std::type_identity<CreateAdHocShareRequest>) {
  using R = CreateAdHocShareRequest;
  // The nested values use their own mappings: each element of medias goes through the AdHocItem
  // overload above.
  return json::Record("CreateAdHocShareRequest", json::Field("cryKey", &R::CryKey),
                      json::Field("accessKey", &R::AccessKey), json::Field("cryPassword", &R::CryPassword),
                      json::Field("permission", &R::Permission), json::Field("validUntil", &R::ValidUntil),
                      json::Field("collection", &R::Collection), json::Field("medias", &R::Medias));
}

inline auto JsonFields(std::type_identity<CreateShareResponse>) {
  using R = CreateShareResponse;
  return json::Record("CreateShareResponse", json::Field("id", &R::Id), json::Field("collectionId", &R::CollectionId),
                      json::Field("link", &R::Link));
}

// Same three keys as User in the sync listings, but a separate type with its own mapping: a key
// changed here does not change there.
inline auto JsonFields(std::type_identity<ShareCreator>) {
  using R = ShareCreator;
  return json::Record("ShareCreator", json::Field("id", &R::Id), json::Field("firstName", &R::FirstName),
                      json::Field("lastName", &R::LastName));
}

inline auto JsonFields(std::type_identity<Share>) {
  using S = Share;
  // Only coverId is left out when absent. validUntil is optional too but is a plain Field, so its
  // key is written even without a date.
  return json::Record("Share", json::Field("id", &S::Id), json::Field("createdBy", &S::CreatedBy),
                      json::Field("permission", &S::Permission), json::Field("cryKey", &S::CryKey),
                      json::Field("cryName", &S::CryName), json::Field("cryPassword", &S::CryPassword),
                      json::Field("link", &S::Link), json::Field("validUntil", &S::ValidUntil),
                      json::Field("collectionId", &S::CollectionId), json::Field("updatedAt", &S::UpdatedAt),
                      json::OmitEmpty("coverId", &S::CoverId));
}

inline auto JsonFields(std::type_identity<ShareMedia>) {
  using M = ShareMedia;
  // Uses full key names where the sync listings use one- and two-letter ones, so the two media
  // formats are not interchangeable. The keys inside urls are data, the representation names, not
  // fixed fields.
  return json::Record("ShareMedia", json::Field("id", &M::Id), json::Field("cryMeta", &M::CryMeta),
                      json::Field("cryKey", &M::CryKey), json::Field("type", &M::Type),
                      json::Field("timestamp", &M::Timestamp), json::Field("aspectRatio", &M::AspectRatio),
                      json::Field("urls", &M::Urls));
}

inline auto JsonFields(std::type_identity<ShareOpen>) {
  using S = ShareOpen;
  // createdBy is a bare ID here but an object in Share. An ID refuses an object, so an answer of
  // one shape does not decode as the other.
  return json::Record("ShareOpen", json::Field("id", &S::Id), json::Field("createdBy", &S::CreatedBy),
                      json::Field("permission", &S::Permission), json::Field("cryKey", &S::CryKey),
                      json::Field("cryName", &S::CryName), json::Field("cryPassword", &S::CryPassword),
                      json::Field("collectionId", &S::CollectionId), json::Field("medias", &S::Medias));
}

inline auto JsonFields(std::type_identity<UpdateShareRequest>) {
  using R = UpdateShareRequest;
  return json::Record("UpdateShareRequest", json::Field("id", &R::Id), json::Field("permission", &R::Permission),
                      json::Field("validUntil", &R::ValidUntil));
}

inline auto JsonFields(std::type_identity<ReceiveShareRequest>) {
  using R = ReceiveShareRequest;
  // Only names the keys: the length limits of ReceiveShareRequest::Validate are not applied by
  // this mapping.
  return json::Record("ReceiveShareRequest", json::Field("id", &R::Id), json::Field("accessKey", &R::AccessKey),
                      json::Field("cryKey", &R::CryKey));
}

}  // namespace orvanta::api
