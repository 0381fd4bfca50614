// Named statements on media and settings that the schema migrations and the repository's
// start-up use: sort-key, XXH3 and size repairs, and single-setting reads and writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/models.h"
#include "db/queries.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/time.h"

namespace orvanta::db {

struct GetMediaIdAndSortOrderRow {
  int64_t ID = 0;
  int64_t SortOrder = 0;
  std::optional<Time> Ts;
  ORVANTA_DB_FIELDS(ID, SortOrder, Ts)
};

// The columns of `media` up to xxh3: the rows are read before the shared-media columns exist.
struct GetItemsWithoutXxh3Row {
  int64_t ID = 0;
  std::optional<Bytes> Sha1;
  std::optional<Time> Ts;
  std::optional<std::string> RemoteID;
  std::optional<std::string> LocalReference;
  std::optional<int64_t> LocalSize;
  std::optional<Bytes> Key;
  std::optional<Bytes> MetaData;
  int64_t Type = 0;
  MediaState State = MediaState::Unset;
  std::optional<Time> UpdatedAt;
  std::string FileName;
  int64_t SortOrder = 0;
  int64_t ErrorCount = 0;
  int64_t Version = 0;
  int64_t Format = 0;
  std::optional<std::string> ErrorMessage;
  std::string LocalBucket;
  int64_t Liked = 0;
  int64_t Hidden = 0;
  int64_t Dirty = 0;
  std::optional<int64_t> Xxh3;
  ORVANTA_DB_FIELDS(ID, Sha1, Ts, RemoteID, LocalReference, LocalSize, Key, MetaData, Type, State, UpdatedAt,
                    FileName, SortOrder, ErrorCount, Version, Format, ErrorMessage, LocalBucket, Liked, Hidden,
                    Dirty, Xxh3)
};

struct SetSortOrderParams {
  int64_t SortOrder = 0;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(SortOrder, ID)
};

struct SetMediaXxh3Params {
  std::optional<int64_t> Xxh3;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(Xxh3, ID)
};

struct SetSettingParams {
  std::string Key;
  std::string Value;
  ORVANTA_DB_FIELDS(Key, Value)
};

// id, sort_order and ts of every media row.
Result<std::vector<GetMediaIdAndSortOrderRow>> GetMediaIdAndSortOrder(const Queries& q, const Context& ctx);
// The rows whose capture time's year is before 1628 or 2172 and later: those whose time may lie
// outside the sort key's range, and a few days in range.
Result<std::vector<GetMediaIdAndSortOrderRow>> GetMediaWithFarCaptureTimes(const Queries& q, const Context& ctx);
// The rows without a capture time.
Result<std::vector<GetMediaIdAndSortOrderRow>> GetMediaWithoutCaptureTime(const Queries& q, const Context& ctx);
// Uploaded or trashed media (state 1 or 2) with metadata but without xxh3.
Result<std::vector<GetItemsWithoutXxh3Row>> GetItemsWithoutXxh3(const Queries& q, const Context& ctx);
// Every media row, in no particular order.
Result<std::vector<Medium>> GetAllMedia(const Queries& q, const Context& ctx);
Error SetSortOrder(const Queries& q, const Context& ctx, const SetSortOrderParams& arg);
Error SetMediaXxh3(const Queries& q, const Context& ctx, const SetMediaXxh3Params& arg);

// The value of a setting; ErrNoRows() when the key is not stored.
Result<std::string> GetSetting(const Queries& q, const Context& ctx, const std::string& key);
// Inserts a clean setting; fails with a unique-constraint error when the key exists.
Error SetSetting(const Queries& q, const Context& ctx, const SetSettingParams& arg);
Error ClearSetting(const Queries& q, const Context& ctx, const std::string& key);

}  // namespace orvanta::db
