// Albums between the service and the library: how one entry of the collection listing is
// opened. The pulls and the push are operations of RemoteSyncService (sync/remote_sync.h,
// "Albums"); they live in collection_sync.cpp.
//
// Keys: the account's index key opens an album's key ("k"); the album's key opens its name
// ("n"), a full name whose folder levels and own name are joined by "|||".
//
// Plain values and functions: thread-safe, nothing shared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "api/id.h"
#include "api/sync_listings.h"
#include "utils/bytes.h"
#include "utils/error.h"
#include "utils/time.h"

namespace orvanta::sync {

// One entry of the collection listing, opened: neither the service's record (api::Collection)
// nor the library's row (db::Collection). The entry's creator and permission are not kept.
struct Collection {
  api::ID Id;
  Time UpdatedAt;
  api::CollectionStatus Status{};
  int16_t Version = 0;
  int64_t Format = 0;
  std::string Name;  // the full name; empty when the entry has none
  std::optional<api::ID> CoverMediaId;
  bool AdHoc = false;
};

// The entry's "k" opened with the index key; a failure gives "error decrypting collectionKey for
// collection <service id>: %w".
Result<Bytes> DecryptCollectionKey(std::span<const uint8_t> indexKey, const api::Collection& entry);

// The entry with its name opened with the album's key, read as text as it is; an entry without
// "n" has an empty name. A failure gives "error decrypting metadata for collection <service id>:
// %w".
Result<Collection> DecryptCollectionFromApi(std::span<const uint8_t> collectionKey, const api::Collection& entry);

}  // namespace orvanta::sync
