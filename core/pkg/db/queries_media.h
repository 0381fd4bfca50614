// Named statements that find media rows by one of their identities and that record and
// complete the import of local files.
//
// A full row is a Medium read from every column of `media`. Lookups of one row (:one) give
// ErrNoRows() when nothing matches; an absent reference, service id or hash matches no row, not
// even rows whose column is NULL. Lists come in no defined order.
//
// No insert sets `sort_order`: a new row starts at 0 and the caller writes its key
// (CalculateOrder from utils/order.h with the new id) with SetSortOrder right after, on the same
// transaction or under the same write lock. SetSortOrder, SetMediaXxh3 and the two reads of the
// code migrations (GetMediaIdAndSortOrder, GetItemsWithoutXxh3) are declared in
// migration_queries.h.
//
// Errors of the database come back unchanged. `local_reference` and `remote_id` are unique: a
// write that would give a second row the same value fails with a unique-constraint error and
// changes nothing. A write addressed by an id that no row has changes nothing and succeeds.
// Thread safety is that of the Queries' DBTX.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/migration_queries.h"
#include "db/models.h"
#include "db/queries.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/time.h"

namespace orvanta::db {

struct GetMediaHashesRow {
  int64_t ID = 0;
  std::optional<Bytes> Sha1;
  std::optional<int64_t> Xxh3;
  ORVANTA_DB_FIELDS(ID, Sha1, Xxh3)
};

struct InsertNotImportedItemParams {
  std::optional<std::string> LocalReference;
  std::optional<int64_t> LocalSize;
  std::string FileName;
  std::string LocalBucket;
  int64_t Type = 0;
  MediaState State = MediaState::Unset;
  std::optional<Time> Ts;
  std::optional<Bytes> MetaData;
  int64_t Hidden = 0;
  int64_t Liked = 0;
  ORVANTA_DB_FIELDS(LocalReference, LocalSize, FileName, LocalBucket, Type, State, Ts, MetaData, Hidden, Liked)
};

struct SetMediaSha1Params {
  std::optional<Bytes> Sha1;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(Sha1, ID)
};

struct SetImportDataParams {
  std::optional<Bytes> MetaData;
  std::optional<Bytes> Sha1;
  std::optional<Time> Ts;
  int64_t SortOrder = 0;
  std::optional<Time> UpdatedAt;
  std::optional<int64_t> Xxh3;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(MetaData, Sha1, Ts, SortOrder, UpdatedAt, Xxh3, ID)
};

struct SetMediaLocalReferenceParams {
  std::optional<std::string> LocalReference;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(LocalReference, ID)
};

struct SetMediaLocalBucketParams {
  std::string LocalBucket;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(LocalBucket, ID)
};

struct SetMediaLocalSizeParams {
  std::optional<int64_t> LocalSize;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(LocalSize, ID)
};
using SetMissingMediaLocalSizeParams = SetMediaLocalSizeParams;

struct SetMediaLocalSizeAndSortOrderParams {
  std::optional<int64_t> LocalSize;
  int64_t SortOrder = 0;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(LocalSize, SortOrder, ID)
};

// Lookups.
Result<Medium> FindMediaById(const Queries& q, const Context& ctx, int64_t id);
Result<Medium> FindMediaByLocalReference(const Queries& q, const Context& ctx,
                                         const std::optional<std::string>& localReference);
Result<Medium> FindMediaByRemoteId(const Queries& q, const Context& ctx, const std::optional<std::string>& remoteID);
// The user's own rows with this SHA-1 (or XXH3), found through the partial index on the column:
// none received through a share, any state, in the order a copy is kept by (as GetMediaHashes).
Result<std::vector<Medium>> FindMediaBySha1(const Queries& q, const Context& ctx, const std::optional<Bytes>& sha1);
Result<std::vector<Medium>> FindMediaByXXH3(const Queries& q, const Context& ctx, std::optional<int64_t> xxh3);
// Rows with this SHA-1 that are on the service.
Result<std::vector<Medium>> FindNonLocalBySha1(const Queries& q, const Context& ctx, const std::optional<Bytes>& sha1);
// Rows on the service (state >= 1) without a local file whose file name equals `fileName`
// exactly, letter case included.
Result<std::vector<Medium>> FindRemoteOnlyByFileName(const Queries& q, const Context& ctx,
                                                     const std::string& fileName);
// Every distinct local reference once; NULL references are left out.
Result<std::vector<std::optional<std::string>>> GetAllLocalIdentifiers(const Queries& q, const Context& ctx);
// The hashes of uploaded and trashed rows (state 1 or 2) that have at least one of them.
Result<std::vector<GetMediaHashesRow>> GetMediaHashes(const Queries& q, const Context& ctx);

// The local import and the import step.
//
// A new row for a found file, returned whole: no hashes, service id, key or update time;
// `sort_order`, `error_count`, `dirty` and `from_share` 0.
Result<Medium> InsertNotImportedItem(const Queries& q, const Context& ctx, const InsertNotImportedItemParams& arg);
Error SetMediaSha1(const Queries& q, const Context& ctx, const SetMediaSha1Params& arg);
// Sets meta_data, sha1, ts, sort_order, updated_at and xxh3 at once; absent values store NULL.
Error SetImportData(const Queries& q, const Context& ctx, const SetImportDataParams& arg);
// An absent reference stores NULL, which unlinks the local file.
Error SetMediaLocalReference(const Queries& q, const Context& ctx, const SetMediaLocalReferenceParams& arg);
Error SetMediaLocalBucket(const Queries& q, const Context& ctx, const SetMediaLocalBucketParams& arg);
// The file size; an absent one stores NULL. The second form writes only a row without one.
Error SetMediaLocalSize(const Queries& q, const Context& ctx, const SetMediaLocalSizeParams& arg);
Error SetMissingMediaLocalSize(const Queries& q, const Context& ctx, const SetMissingMediaLocalSizeParams& arg);
// The file size and the sort key of a new row at once.
Error SetMediaLocalSizeAndSortOrder(const Queries& q, const Context& ctx,
                                    const SetMediaLocalSizeAndSortOrderParams& arg);
// Deletes the row with this local reference while it is not on the service (state < 1).
Error DeleteNotImportedItem(const Queries& q, const Context& ctx, const std::optional<std::string>& localReference);
// Deletes every row of `type` that is not on the service (state < 1); the number deleted.
Result<int64_t> DeleteNotImportedMediaByType(const Queries& q, const Context& ctx, int64_t type);

}  // namespace orvanta::db
