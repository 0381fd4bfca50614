// Albums other accounts share with this one (received shares) and their media: how one entry of
// the two share listings is opened. The pulls are operations of RemoteSyncService
// (sync/remote_sync.h, "Received shares"); they live in share_sync.cpp.
//
// Keys: the account's index key opens a share's album key ("k"); the album key opens the album's
// name ("n") and each shared medium's key ("k"); the media key opens the medium's metadata ("m").
//
// Plain values and functions: thread-safe, nothing shared.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "api/id.h"
#include "api/media.h"
#include "api/sync_listings.h"
#include "utils/bytes.h"
#include "utils/error.h"
#include "utils/time.h"

namespace orvanta::sync {

// One entry of the received-share listing, opened.
struct ReceivedShare {
  api::ID Id;  // the share's
  Time UpdatedAt;
  api::ShareStatus Status{};
  int16_t Version = 0;  // the album's version ("cv"), not the share's own
  int64_t Format = 0;
  api::ID CollectionId;
  std::string Name;  // the album's own name: the text after the last "|||" of its full name
  std::optional<api::ID> CoverMediaId;
  api::User CreatedBy;
  bool IsAdhoc = false;
  api::CollectionPermission Permission{};
};

// One entry of the shared-media listing, opened.
struct ReceivedShareMedia {
  api::ID Id;
  Time UpdatedAt;
  api::MediaStatus Status{};
  int16_t Version = 0;
  int64_t Format = 0;
  Bytes MetaData;  // the metadata record, still encoded
  Bytes Key;       // the media key; secret
  api::MediaType Type = api::MediaType::Photo;
  bool Liked = false;
  bool Hidden = false;
  std::optional<api::User> CreatedBy;
};

// Covers of received albums whose medium was not in the library when the album was stored:
// local album id -> the cover medium's service id. Filled by the share pull, applied once the
// media pull of the same call has run.
using ShareCovers = std::map<int64_t, api::ID>;

// The share's "k" opened with the index key; a failure gives "error decrypting collectionKey for
// share <share id> (collectionId <album id>): %w".
Result<Bytes> DecryptReceivedShareKey(std::span<const uint8_t> indexKey, const api::ReceivedShare& share);

// The share with the album's name opened with the album key and cut after its last "|||" (the
// whole text without one; empty when the share carries no name). A failure gives "error
// decrypting metadata for share <share id> (collection ID <album id>): %w".
Result<ReceivedShare> DecryptReceivedShareFromApi(std::span<const uint8_t> collectionKey,
                                                  const api::ReceivedShare& share);

// The item with its media key opened with the album key ("error decrypting collectionKey for
// media <id>: %w") and its metadata with that key ("error decrypting metadata for media <id>:
// %w").
Result<ReceivedShareMedia> DecryptReceivedShareMediaFromApi(std::span<const uint8_t> collectionKey,
                                                            const api::ReceivedShareMediaItem& item);

}  // namespace orvanta::sync
