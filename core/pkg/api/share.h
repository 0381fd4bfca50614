// Records of the share endpoints (the operations are methods of ApiClient, api/api.h).
//
// A share link opens a collection to whoever holds its password: the access key and the share
// index key are derived from that password. The access key is a secret: GetShare sends it in the
// query, which never appears in a log line or an error text.
//
// Plain values: copy freely; not synchronised.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "api/collection.h"
#include "api/id.h"
#include "api/json.h"
#include "api/metadata.h"
#include "api/sync_listings.h"
#include "utils/error.h"
#include "utils/time.h"

namespace orvanta::api {

// What the recipients of a share may do.
enum class SharePermission : int32_t { ReadOnly = 0, CanAdd = 1 };

// A share link for an existing collection.
struct CreateShareRequest {
  Bytes CryKey;       // the collection key sealed with the share's index key
  Bytes AccessKey;    // derived from the share password; a secret
  Bytes CryPassword;  // the share password sealed with the collection key
  CollectionPermission Permission{};
  std::optional<Time> ValidUntil;
  ID CollectionId;
};

struct AdHocItem {
  ID MediaId;
  Bytes CryKey;  // the media key sealed with the new collection's key
};

// A share link for media in no shared collection yet: the service makes the collection.
struct CreateAdHocShareRequest {
  Bytes CryKey;
  Bytes AccessKey;
  Bytes CryPassword;
  CollectionPermission Permission{};
  std::optional<Time> ValidUntil;
  CreateCollectionRequest Collection;
  std::vector<AdHocItem> Medias;
};

struct CreateShareResponse {
  ID Id;
  ID CollectionId;
  std::string Link;  // the share address, without the password
};

struct ShareCreator {
  ID Id;
  std::string FirstName;
  std::string LastName;
};

// A share the account created. An empty sealed field counts as absent.
struct Share {
  ID Id;
  ShareCreator CreatedBy;
  SharePermission Permission{};
  Bytes CryKey;
  Bytes CryName;
  Bytes CryPassword;
  std::string Link;
  std::optional<Time> ValidUntil;
  ID CollectionId;
  Time UpdatedAt;
  std::optional<ID> CoverId;

  // Each opens one sealed field with the 32-byte key. Absent: "could not decrypt key because
  // cryKey is nil" (name: cryName, password: cryPassword). A failed opening: the decryption
  // error, for the password wrapped as "could not decrypt cryPassword: %w".
  Result<Bytes> Key(std::span<const uint8_t> key) const;
  Result<std::string> Name(std::span<const uint8_t> key) const;
  Result<std::string> Password(std::span<const uint8_t> key) const;
};

using ShareList = std::vector<Share>;

struct ShareMedia {
  ID Id;
  Bytes CryMeta;  // sealed with the media key
  Bytes CryKey;   // the media key sealed with the collection key
  MediaType Type = MediaType::Photo;
  int64_t Timestamp = 0;
  float AspectRatio = 0;
  std::map<std::string, std::string> Urls;  // representation name -> address of its encrypted file
};

// A share opened from its link.
struct ShareOpen {
  ID Id;
  ID CreatedBy;
  SharePermission Permission{};
  Bytes CryKey;  // the collection key sealed with the share's index key
  Bytes CryName;
  Bytes CryPassword;
  ID CollectionId;
  std::vector<ShareMedia> Medias;
};

struct UpdateShareRequest {
  ID Id;
  CollectionPermission Permission{};
  std::optional<Time> ValidUntil;
};

// Takes a share into the account.
struct ReceiveShareRequest {
  ID Id;
  Bytes AccessKey;
  Bytes CryKey;  // the collection key sealed with this account's index key: 60 bytes

  // "invalid id" for 0, then "invalid access key" unless 1 to 1000 bytes, then "invalid cry key"
  // unless 60 bytes.
  Error Validate() const;
};

// ---- JSON keys -------------------------------------------------------------------------------

inline auto JsonFields(std::type_identity<CreateShareRequest>) {
  using R = CreateShareRequest;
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

inline auto JsonFields(std::type_identity<ShareCreator>) {
  using R = ShareCreator;
  return json::Record("ShareCreator", json::Field("id", &R::Id), json::Field("firstName", &R::FirstName),
                      json::Field("lastName", &R::LastName));
}

inline auto JsonFields(std::type_identity<Share>) {
  using S = Share;
  return json::Record("Share", json::Field("id", &S::Id), json::Field("createdBy", &S::CreatedBy),
                      json::Field("permission", &S::Permission), json::Field("cryKey", &S::CryKey),
                      json::Field("cryName", &S::CryName), json::Field("cryPassword", &S::CryPassword),
                      json::Field("link", &S::Link), json::Field("validUntil", &S::ValidUntil),
                      json::Field("collectionId", &S::CollectionId), json::Field("updatedAt", &S::UpdatedAt),
                      json::OmitEmpty("coverId", &S::CoverId));
}

inline auto JsonFields(std::type_identity<ShareMedia>) {
  using M = ShareMedia;
  return json::Record("ShareMedia", json::Field("id", &M::Id), json::Field("cryMeta", &M::CryMeta),
                      json::Field("cryKey", &M::CryKey), json::Field("type", &M::Type),
                      json::Field("timestamp", &M::Timestamp), json::Field("aspectRatio", &M::AspectRatio),
                      json::Field("urls", &M::Urls));
}

inline auto JsonFields(std::type_identity<ShareOpen>) {
  using S = ShareOpen;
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
  return json::Record("ReceiveShareRequest", json::Field("id", &R::Id), json::Field("accessKey", &R::AccessKey),
                      json::Field("cryKey", &R::CryKey));
}

}  // namespace orvanta::api
