// Named statements that write what the service knows about a medium into `media` and carry
// local edits of a medium back out: remote inserts and overwrites, the encoded metadata, the
// user-changeable flags, the capture time, and the rows whose changes wait to be sent.
//
// `dirty` 1 marks a row changed locally and not yet sent. InsertRemoteMedia leaves it 0,
// SetRemoteMediaInformation keeps it, UpdateMediaItem sets it as given, UpdateMetaData and
// UpdateTimestamp set it on own rows and never write rows of received shares.
//
// A read and the write that depends on it (GetMetaData then SetRemoteMediaInformation;
// FindMediaById then UpdateMetaData or UpdateTimestamp; InsertRemoteMedia then SetSortOrder)
// belong on one transaction. `remote_id` is unique: a write that would give a second row the
// same service id fails with a unique-constraint error and changes nothing. Errors of the
// database come back unchanged. Thread safety is that of the Queries' DBTX.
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

struct InsertRemoteMediaParams {
  std::optional<Bytes> Sha1;
  std::optional<int64_t> Xxh3;
  std::string FileName;
  std::optional<Time> Ts;
  std::optional<std::string> RemoteID;
  std::optional<Bytes> Key;
  std::optional<Bytes> MetaData;
  int64_t Type = 0;
  MediaState State = MediaState::Unset;
  std::optional<Time> UpdatedAt;
  int64_t Version = 0;
  int64_t Format = 0;
  int64_t Liked = 0;
  int64_t Hidden = 0;
  ORVANTA_DB_FIELDS(Sha1, Xxh3, FileName, Ts, RemoteID, Key, MetaData, Type, State, UpdatedAt, Version, Format, Liked,
                    Hidden)
};

struct InsertRemoteMediaWithIDParams {
  int64_t ID = 0;
  std::optional<Bytes> Sha1;
  std::optional<int64_t> Xxh3;
  std::string FileName;
  std::optional<Time> Ts;
  std::optional<std::string> RemoteID;
  std::optional<Bytes> Key;
  std::optional<Bytes> MetaData;
  int64_t Type = 0;
  MediaState State = MediaState::Unset;
  std::optional<Time> UpdatedAt;
  int64_t Version = 0;
  int64_t Format = 0;
  int64_t Liked = 0;
  int64_t Hidden = 0;
  std::optional<int64_t> LocalSize;
  int64_t SortOrder = 0;
  ORVANTA_DB_FIELDS(ID, Sha1, Xxh3, FileName, Ts, RemoteID, Key, MetaData, Type, State, UpdatedAt, Version, Format,
                    Liked, Hidden, LocalSize, SortOrder)
};

struct SetRemoteMediaInformationParams {
  std::string FileName;
  std::optional<Bytes> Sha1;
  std::optional<int64_t> Xxh3;
  std::optional<Time> Ts;
  int64_t SortOrder = 0;
  std::optional<std::string> RemoteID;
  std::optional<Bytes> Key;
  std::optional<Bytes> MetaData;
  int64_t Type = 0;
  MediaState State = MediaState::Unset;
  std::optional<Time> UpdatedAt;
  int64_t Version = 0;
  int64_t Format = 0;
  int64_t Liked = 0;
  int64_t Hidden = 0;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(FileName, Sha1, Xxh3, Ts, SortOrder, RemoteID, Key, MetaData, Type, State, UpdatedAt, Version,
                    Format, Liked, Hidden, ID)
};

struct UpdateMediaItemParams {
  int64_t Version = 0;
  int64_t Liked = 0;
  int64_t Hidden = 0;
  MediaState State = MediaState::Unset;
  std::optional<Time> UpdatedAt;
  int64_t Dirty = 0;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(Version, Liked, Hidden, State, UpdatedAt, Dirty, ID)
};

struct UpdateMediaItemIfUnchangedParams {
  int64_t Version = 0;
  int64_t Liked = 0;
  int64_t Hidden = 0;
  MediaState State = MediaState::Unset;
  std::optional<Time> UpdatedAt;
  int64_t Dirty = 0;
  std::optional<Bytes> MetaData;
  int64_t Format = 0;
  int64_t ID = 0;
  // What the row must still hold.
  int64_t Version_2 = 0;
  int64_t Liked_2 = 0;
  int64_t Hidden_2 = 0;
  MediaState State_2 = MediaState::Unset;
  std::optional<Time> UpdatedAt_2;
  std::optional<Bytes> MetaData_2;
  ORVANTA_DB_FIELDS(Version, Liked, Hidden, State, UpdatedAt, Dirty, MetaData, Format, ID, Version_2, Liked_2, Hidden_2,
                    State_2, UpdatedAt_2, MetaData_2)
};

struct UpdateMetaDataParams {
  std::optional<Bytes> MetaData;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(MetaData, ID)
};

struct UpdateTimestampParams {
  std::optional<Time> Ts;
  std::optional<Bytes> MetaData;
  int64_t SortOrder = 0;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(Ts, MetaData, SortOrder, ID)
};

// A new row for a medium known only from the service, returned whole: no local file, not
// dirty, `sort_order` 0 until the caller's SetSortOrder.
Result<Medium> InsertRemoteMedia(const Queries& q, const Context& ctx, const InsertRemoteMediaParams& arg);
// The id that the next row of `media` gets when none is given: AUTOINCREMENT's, one above the
// largest id ever used (kept in sqlite_sequence) and the largest present.
Result<int64_t> NextMediaID(const Queries& q, const Context& ctx);
// InsertRemoteMedia's row under a given id (NextMediaID's, in the caller's transaction), with
// its size and sort key written by the insert itself; nothing is read back.
Error InsertRemoteMediaWithID(const Queries& q, const Context& ctx, const InsertRemoteMediaWithIDParams& arg);
// Overwrites the service's columns of the row `ID` (file name, hashes, times, sort key, service
// id, key, metadata, type, state, version, format, liked, hidden); the local file columns, the
// error fields, `dirty` and the share columns stay. The number of rows changed: 0 when no row
// has the id.
Result<int64_t> SetRemoteMediaInformation(const Queries& q, const Context& ctx,
                                          const SetRemoteMediaInformationParams& arg);
// The stored metadata of the row `id`; absent when the column is NULL, ErrNoRows() when no row
// has the id.
Result<std::optional<Bytes>> GetMetaData(const Queries& q, const Context& ctx, int64_t id);
// Sets version, liked, hidden, state, updated_at and dirty of the row `ID`.
Error UpdateMediaItem(const Queries& q, const Context& ctx, const UpdateMediaItemParams& arg);
// Sets version, liked, hidden, state, updated_at, dirty, meta_data and format of the row `ID` only
// while it still holds the `_2` values in version, liked, hidden, state, updated_at and meta_data
// (absent ones as NULL). The number of rows changed: 0 when the row changed meanwhile or is gone.
Result<int64_t> UpdateMediaItemIfUnchanged(const Queries& q, const Context& ctx,
                                           const UpdateMediaItemIfUnchangedParams& arg);
// Dirty rows with a service id, in any state (tombstones to be sent among them), shared or not.
Result<std::vector<Medium>> GetLocallyModifiedMedia(const Queries& q, const Context& ctx);
// Stores the metadata of an own row and marks it dirty. The number of rows changed: 0 when no
// row has the id or the row belongs to a received share.
Result<int64_t> UpdateMetaData(const Queries& q, const Context& ctx, const UpdateMetaDataParams& arg);
// Stores capture time, metadata and sort key of an own row and marks it dirty; a row of a
// received share is left as it is.
Error UpdateTimestamp(const Queries& q, const Context& ctx, const UpdateTimestampParams& arg);

// A savepoint around one record of a batch of remote inserts, on its transaction: a record that
// fails rolls back to it, then it is released and the transaction goes on.
Error SavepointRemoteMedia(const Queries& q, const Context& ctx);
Error RollbackToRemoteMedia(const Queries& q, const Context& ctx);
Error ReleaseRemoteMedia(const Queries& q, const Context& ctx);

}  // namespace orvanta::db
