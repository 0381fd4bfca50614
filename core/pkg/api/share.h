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

#include "api/base64.h"
#include "api/collection.h"
#include "api/id.h"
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

}  // namespace orvanta::api
