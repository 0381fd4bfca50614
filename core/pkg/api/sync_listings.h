// Records of the sync listings: the paged GET endpoints through which the client mirrors the
// account's remote state (the operations are methods of ApiClient, api/api.h).
//
// Each listing answers a PageResult (api/paging.h) of one record type with one- and two-letter
// keys, every one of them optional: a missing key reads as zero, false, empty or absent, and
// "result": null as an empty page. Paging is the caller's: start with an empty cursor, pass each
// page's NextCursor to the next request while HasNext holds.
//
// Plain values: copy freely; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "api/base64.h"
#include "api/id.h"
#include "api/media.h"
#include "api/paging.h"
#include "utils/time.h"

namespace orvanta::api {

enum class CollectionStatus : int32_t { Active = 0, Deleted = 1 };
enum class ShareStatus : int32_t { Active = 0, Deleted = 1 };
enum class SearchLabelStatus : int32_t { Active = 0, Deleted = 1 };
// Whether a media item belongs to a collection (0) or was removed from it (1).
enum class CollectionMediaKeyStatus : int32_t { Added = 0, Removed = 1 };
// What the recipients of a collection or share may do; adding to a read-only one is refused.
enum class CollectionPermission : int32_t { ReadOnly = 0, CanAdd = 1 };

// An element of the media listing.
struct MediaWithKey : Media {
  Bytes CryKey;  // the media key sealed with the default collection's key
};

// An element of the collection listing and the answer of collection creation.
struct Collection : DefaultFields<CollectionStatus> {
  ID CreatedBy;
  Bytes CryName;  // sealed with the collection key
  Bytes CryKey;   // the collection key sealed with the account's index key
  std::optional<ID> CoverMediaId;
  CollectionPermission Permission{};
  bool IsAdhoc = false;
};

// An element of the collection-membership listing.
struct CollectionMedia {
  ID MediaId;
  ID CollectionId;
  Time UpdatedAt;
  CollectionMediaKeyStatus Status{};
  int16_t Version = 0;
};

// A person who shared something.
struct User {
  ID Id;
  std::string FirstName;
  std::string LastName;
};

// An element of the received-share listing: a collection another account shares with this one.
struct ReceivedShare : DefaultFields<ShareStatus> {  // Id is the share's
  ID CollectionId;
  Bytes CryName;
  Bytes CryKey;  // the collection key sealed with this account's index key
  std::optional<ID> CoverMediaId;
  CollectionPermission Permission{};
  bool IsAdhoc = false;
  User CreatedBy;
  std::optional<Time> ValidUntil;
  int16_t CollectionVersion = 0;
};

// An element of the received-share media listing. Its "by" is the person who added the media and
// replaces the creator id of Media, which stays empty.
struct ReceivedShareMediaItem : Media {
  Bytes CryKey;  // the media key sealed with the shared collection's key
  ID CollectionId;
  CollectionMediaKeyStatus CollectionMediaStatus{};
  std::optional<User> CreatedBy;
};

// An element of the search-label listing and of the label-creation answer.
struct SearchLabel : DefaultFields<SearchLabelStatus> {
  Bytes CryLabel;  // a SearchLabelSync record sealed with the account's label key
};

// A media item added to a collection without a key for the default collection.
struct AnonymousUpload {
  ID MediaId;
  Bytes CryKey;  // the media key sealed with the collection's key
  ID CollectionId;
  Bytes CollectionKey;  // the collection's key sealed with the account's index key
};

}  // namespace orvanta::api
