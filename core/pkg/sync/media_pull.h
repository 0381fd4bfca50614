// One entry of the service's media listing, opened: what the media pull
// (RemoteSyncService::SyncRemoteMediaChanges, media_pull.cpp) stores of it.
//
// An entry carries its media key sealed with the account's default collection key ("k") and its
// metadata record sealed with the media key ("m"). Plain values; thread-safe to share.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "api/media.h"
#include "api/paging.h"
#include "api/sync_listings.h"
#include "utils/error.h"

namespace orvanta::sync {

// A decrypted entry: the entry's default fields (Id, UpdatedAt, Status, Version, Format), its type
// and flags, the encoded metadata record (api::MetadataCodec) and the media key, both in the clear.
struct Media : api::DefaultFields<api::MediaStatus> {
  std::vector<uint8_t> MetaData;
  std::vector<uint8_t> Key;  // secret: never logged
  api::MediaType Type = api::MediaType::Photo;
  bool Liked = false;
  bool Hidden = false;
};

// Opens the entry's media key with the default collection key ("error decrypting collectionKey
// for media %s: %w", the service id), then its metadata with that key ("error decrypting metadata
// for media %s: %w"; an empty "m" fails too).
Result<Media> DecryptMediaFromApi(std::span<const uint8_t> defaultCollectionKey, const api::MediaWithKey& entry);

}  // namespace orvanta::sync
