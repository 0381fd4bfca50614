// Named statements on collections (albums) and on the membership of media in them.
//
// A collection is local (no `remote_id`, dirty), own and known to the service (`remote_id`
// set), or received through a share (`received_share` 1 with owner, permission, share id and
// link). `state` 1 marks a tombstone whose deletion still has to reach the service; a removed
// membership likewise keeps its row with `state` 1. `permission` 1 on a received share allows
// changing its cover and adding media.
//
// Lookups of one row (:one) give ErrNoRows() when nothing matches. Lists without a stated order
// come in no defined order. Guarded updates that match no row change nothing and succeed.
// `remote_id` is unique: an insert that repeats one fails with a unique-constraint error; a
// membership insert for a pair that has a row (also a removed one) fails with a primary-key
// error, and one for a missing media item or collection with a foreign-key error. Errors of the
// database come back unchanged. Thread safety is that of the Queries' DBTX.
//
// The `Key` columns are secret material: never log them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "db/models.h"
#include "db/queries.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/time.h"

namespace orvanta::db {

// ---- Collections ----

struct InsertLocalCollectionParams {
  std::string Name{};
  Time UpdatedAt{};
  std::optional<Bytes> Key{};
  ORVANTA_DB_FIELDS(Name, UpdatedAt, Key)
};

struct InsertRemoteCollectionParams {
  std::string Name{};
  std::optional<std::string> RemoteID{};
  std::optional<int64_t> CoverMediaID{};
  std::optional<Bytes> Key{};
  Time UpdatedAt{};
  int64_t Version = 0;
  bool IsAdhoc = false;
  ORVANTA_DB_FIELDS(Name, RemoteID, CoverMediaID, Key, UpdatedAt, Version, IsAdhoc)
};

struct InsertReceivedShareParams {
  std::string Name{};
  std::optional<std::string> RemoteID{};
  std::optional<int64_t> CoverMediaID{};
  std::optional<Bytes> Key{};
  Time UpdatedAt{};
  int64_t Version = 0;
  bool IsAdhoc = false;
  std::optional<int64_t> OwnerID{};
  std::optional<int64_t> Permission{};
  std::optional<std::string> ShareID{};
  std::optional<std::string> ShareLink{};
  ORVANTA_DB_FIELDS(Name, RemoteID, CoverMediaID, Key, UpdatedAt, Version, IsAdhoc, OwnerID, Permission, ShareID,
                    ShareLink)
};

struct SetRemoteCollectionInfoParams {
  std::string Name{};
  std::optional<int64_t> CoverMediaID{};
  Time UpdatedAt{};
  int64_t Version = 0;
  std::optional<std::string> RemoteID{};
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(Name, CoverMediaID, UpdatedAt, Version, RemoteID, ID)
};

struct SetReceivedShareInfoParams {
  std::string Name{};
  std::optional<int64_t> CoverMediaID{};
  Time UpdatedAt{};
  int64_t Version = 0;
  std::optional<std::string> RemoteID{};
  std::optional<int64_t> Permission{};
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(Name, CoverMediaID, UpdatedAt, Version, RemoteID, Permission, ID)
};

struct UpdateCollectionNameParams {
  std::string Name{};
  Time UpdatedAt{};
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(Name, UpdatedAt, ID)
};

struct UpdateCollectionCoverParams {
  std::optional<int64_t> CoverMediaID{};
  Time UpdatedAt{};
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(CoverMediaID, UpdatedAt, ID)
};

struct UpdateCollectionCoverRemoteParams {
  std::optional<int64_t> CoverMediaID{};
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(CoverMediaID, ID)
};

struct SetCollectionVersionParams {
  int64_t Version = 0;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(Version, ID)
};

struct SetCollectionShareLinkParams {
  std::optional<std::string> ShareLink{};
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(ShareLink, ID)
};

// A collection with its owner's names (both absent for own collections and for an owner
// without a `user` row). The shape of GetCollectionByIdRow, GetCollectionsRow and
// GetWritableCollectionsRow.
struct CollectionWithOwnerRow {
  db::Collection Collection{};
  std::optional<std::string> FirstName{};
  std::optional<std::string> LastName{};
  auto Fields() { return std::tuple_cat(Collection.Fields(), std::tie(FirstName, LastName)); }
  auto Fields() const { return std::tuple_cat(Collection.Fields(), std::tie(FirstName, LastName)); }
};
using GetCollectionByIdRow = CollectionWithOwnerRow;
using GetCollectionsRow = CollectionWithOwnerRow;
using GetWritableCollectionsRow = CollectionWithOwnerRow;

Result<Collection> FindCollectionById(const Queries& q, const Context& ctx, int64_t id);
Result<Collection> FindCollectionByRemoteId(const Queries& q, const Context& ctx,
                                            const std::optional<std::string>& remoteID);
// Rows of any kind and state whose name equals `name` with ASCII letters folded to lower case
// (SQLite's lower(): other letters must match exactly).
Result<std::vector<Collection>> FindCollectionByName(const Queries& q, const Context& ctx, const std::string& name);
// The user's own active albums that are not ad hoc (state 0, no received share) whose name
// equals `name` as FindCollectionByName compares it, lowest id first.
Result<std::vector<Collection>> FindOwnCollectionByName(const Queries& q, const Context& ctx,
                                                        const std::string& name);
// Dirty rows (tombstones and received shares included), oldest `updated_at` first.
Result<std::vector<Collection>> GetDirtyCollections(const Queries& q, const Context& ctx);
// Rows without `remote_id`, oldest `updated_at` first.
Result<std::vector<Collection>> GetNewLocalCollections(const Queries& q, const Context& ctx);

// The row with this id in any state and of any kind.
Result<GetCollectionByIdRow> GetCollectionById(const Queries& q, const Context& ctx, int64_t id);
// Active, non-ad-hoc collections (received shares included), newest id first.
Result<std::vector<GetCollectionsRow>> GetCollections(const Queries& q, const Context& ctx);
// As GetCollections, without received shares whose permission is not 1.
Result<std::vector<GetWritableCollectionsRow>> GetWritableCollections(const Queries& q, const Context& ctx);

// The inserts return the new row. A local collection is dirty; a remote one and a received
// share are clean.
Result<Collection> InsertLocalCollection(const Queries& q, const Context& ctx, const InsertLocalCollectionParams& arg);
Result<Collection> InsertRemoteCollection(const Queries& q, const Context& ctx,
                                          const InsertRemoteCollectionParams& arg);
// Fails with a foreign-key error when `OwnerID` has no `user` row: store the owner first.
Result<Collection> InsertReceivedShare(const Queries& q, const Context& ctx, const InsertReceivedShareParams& arg);

// Store what the service has for the row `ID` and mark it clean; the rows changed (0 when no
// row has the id).
Result<int64_t> SetRemoteCollectionInfo(const Queries& q, const Context& ctx,
                                        const SetRemoteCollectionInfoParams& arg);
Result<int64_t> SetReceivedShareInfo(const Queries& q, const Context& ctx, const SetReceivedShareInfoParams& arg);
// Renames and marks dirty; a received share is left as it is.
Error UpdateCollectionName(const Queries& q, const Context& ctx, const UpdateCollectionNameParams& arg);
// Sets the cover and marks dirty; a received share without permission 1 is left as it is.
Error UpdateCollectionCover(const Queries& q, const Context& ctx, const UpdateCollectionCoverParams& arg);
// Sets only the cover, as the service has it.
Error UpdateCollectionCoverRemote(const Queries& q, const Context& ctx, const UpdateCollectionCoverRemoteParams& arg);
// Sets only the version, as the service has it.
Error SetCollectionVersion(const Queries& q, const Context& ctx, const SetCollectionVersionParams& arg);
// Marks dirty the clean collections known to the service whose cover is this media item; an
// absent id matches nothing.
Error MarkCollectionsDirtyByCoverMedia(const Queries& q, const Context& ctx, std::optional<int64_t> coverMediaID);
Error SetCollectionShareLink(const Queries& q, const Context& ctx, const SetCollectionShareLinkParams& arg);
// Deletes the row and its memberships.
Error DeleteLocalCollection(const Queries& q, const Context& ctx, int64_t id);
// Turns the row into a dirty tombstone (`state` 1); memberships stay.
Error DeleteRemoteCollection(const Queries& q, const Context& ctx, int64_t id);
// Deletes every collection of every kind, with every membership.
Error ClearLocalCollections(const Queries& q, const Context& ctx);
// Every collection of every kind and state, for the debug dump.
Result<std::vector<Collection>> DumpCollections(const Queries& q, const Context& ctx);

// ---- Memberships ----

struct AddMediaToCollectionParams {
  int64_t CollectionID = 0;
  int64_t MediaID = 0;
  Time UpdatedAt{};
  ORVANTA_DB_FIELDS(CollectionID, MediaID, UpdatedAt)
};

struct RemoveMediaFromCollectionParams {
  Time UpdatedAt{};
  int64_t CollectionID = 0;
  int64_t MediaID = 0;
  ORVANTA_DB_FIELDS(UpdatedAt, CollectionID, MediaID)
};

struct SetCollectionMediaStateParams {
  Time UpdatedAt{};
  CollectionMediaState State = CollectionMediaState::Member;
  int64_t MediaID = 0;
  int64_t CollectionID = 0;
  ORVANTA_DB_FIELDS(UpdatedAt, State, MediaID, CollectionID)
};

struct DeleteCollectionMediaParams {
  int64_t MediaID = 0;
  int64_t CollectionID = 0;
  ORVANTA_DB_FIELDS(MediaID, CollectionID)
};
using ResetCollectionMediaDirtyParams = DeleteCollectionMediaParams;

struct SetCollectionMediaRemoteInfoParams {
  CollectionMediaState State = CollectionMediaState::Member;
  int64_t Version = 0;
  Time UpdatedAt{};
  int64_t CollectionID = 0;
  int64_t MediaID = 0;
  ORVANTA_DB_FIELDS(State, Version, UpdatedAt, CollectionID, MediaID)
};

struct SetCollectionMediaVersionParams {
  int64_t Version = 0;
  int64_t CollectionID = 0;
  int64_t MediaID = 0;
  ORVANTA_DB_FIELDS(Version, CollectionID, MediaID)
};

struct InsertCollectionMediaRemoteInfoParams {
  int64_t CollectionID = 0;
  int64_t MediaID = 0;
  CollectionMediaState State = CollectionMediaState::Member;
  int64_t Version = 0;
  Time UpdatedAt{};
  ORVANTA_DB_FIELDS(CollectionID, MediaID, State, Version, UpdatedAt)
};

struct FindCollectionMediaByCollectionIdMediaIdParams {
  int64_t CollectionID = 0;
  int64_t MediaID = 0;
  ORVANTA_DB_FIELDS(CollectionID, MediaID)
};
using GetCollectionMediaParams = FindCollectionMediaByCollectionIdMediaIdParams;

struct GetCoverMediaIdsParams {
  int64_t CollectionID = 0;
  int64_t Limit = 0;
  ORVANTA_DB_FIELDS(CollectionID, Limit)
};

struct InsertReceivedShareMediaParams {
  std::optional<Bytes> Sha1;
  std::optional<int64_t> Xxh3;
  std::string FileName{};
  std::optional<Time> Ts{};
  std::optional<std::string> RemoteID{};
  std::optional<Bytes> Key{};
  std::optional<Bytes> MetaData{};
  int64_t Type = 0;
  MediaState State = MediaState::Unset;
  std::optional<Time> UpdatedAt{};
  int64_t Version = 0;
  int64_t Format = 0;
  int64_t Liked = 0;
  int64_t Hidden = 0;
  int64_t SortOrder = 0;
  std::optional<int64_t> OwnerID{};
  ORVANTA_DB_FIELDS(Sha1, Xxh3, FileName, Ts, RemoteID, Key, MetaData, Type, State, UpdatedAt, Version, Format, Liked,
                    Hidden, SortOrder, OwnerID)
};

struct GetAllCoverMediaIdsRow {
  int64_t CollectionID = 0;
  int64_t MediaID = 0;
  ORVANTA_DB_FIELDS(CollectionID, MediaID)
};

struct GetCollectionMediaCountRow {
  int64_t CollectionID = 0;
  int64_t MediaCount = 0;
  ORVANTA_DB_FIELDS(CollectionID, MediaCount)
};

struct GetDirtyCollectionMediaRow {
  int64_t MediaID = 0;
  int64_t CollectionID = 0;
  std::optional<std::string> RemoteID{};
  int64_t Dirty = 0;
  CollectionMediaState State = CollectionMediaState::Member;
  Time UpdatedAt{};
  int64_t Version = 0;
  std::optional<Bytes> CollectionKey{};
  std::optional<std::string> CollectionRemoteID{};
  std::optional<Bytes> MediaKey{};
  std::optional<std::string> MediaRemoteID{};
  ORVANTA_DB_FIELDS(MediaID, CollectionID, RemoteID, Dirty, State, UpdatedAt, Version, CollectionKey,
                    CollectionRemoteID, MediaKey, MediaRemoteID)
};

struct GetCollectionMediaAssociationsRow {
  int64_t ID = 0;
  std::optional<std::string> RemoteID{};
  MediaState State = MediaState::Unset;
  int64_t Type = 0;
  int64_t Format = 0;
  std::string FileName{};
  int64_t Hidden = 0;
  int64_t CollectionID = 0;
  std::string CollectionName{};
  ORVANTA_DB_FIELDS(ID, RemoteID, State, Type, Format, FileName, Hidden, CollectionID, CollectionName)
};

struct GetMediaWithoutCollectionRow {
  int64_t ID = 0;
  std::optional<std::string> RemoteID{};
  MediaState State = MediaState::Unset;
  int64_t Type = 0;
  int64_t Format = 0;
  std::string FileName{};
  int64_t Hidden = 0;
  ORVANTA_DB_FIELDS(ID, RemoteID, State, Type, Format, FileName, Hidden)
};

// A new, dirty membership of version 0.
Error AddMediaToCollection(const Queries& q, const Context& ctx, const AddMediaToCollectionParams& arg);
// Marks the membership removed (`state` 1) and dirty; the row stays.
Error RemoveMediaFromCollection(const Queries& q, const Context& ctx, const RemoveMediaFromCollectionParams& arg);
// Sets the state (0 re-adds a removed membership) and marks it dirty.
Error SetCollectionMediaState(const Queries& q, const Context& ctx, const SetCollectionMediaStateParams& arg);
// Deletes the membership row; nothing is left to send.
Error DeleteCollectionMedia(const Queries& q, const Context& ctx, const DeleteCollectionMediaParams& arg);
Error ResetCollectionMediaDirty(const Queries& q, const Context& ctx, const ResetCollectionMediaDirtyParams& arg);
// Stores the service's state, version and time and marks the membership clean.
Error SetCollectionMediaRemoteInfo(const Queries& q, const Context& ctx,
                                   const SetCollectionMediaRemoteInfoParams& arg);
// Stores the service's version alone: state, time and dirty mark stay.
Error SetCollectionMediaVersion(const Queries& q, const Context& ctx, const SetCollectionMediaVersionParams& arg);
// A new, clean membership as the service has it; returns the row.
Result<CollectionMedium> InsertCollectionMediaRemoteInfo(const Queries& q, const Context& ctx,
                                                         const InsertCollectionMediaRemoteInfoParams& arg);
Error ClearCollectionMedia(const Queries& q, const Context& ctx);
// Every membership, removed ones included, for the debug dump.
Result<std::vector<CollectionMedium>> DumpCollectionMedia(const Queries& q, const Context& ctx);

// The membership of the pair, in any state.
Result<CollectionMedium> FindCollectionMediaByCollectionIdMediaId(
    const Queries& q, const Context& ctx, const FindCollectionMediaByCollectionIdMediaIdParams& arg);
Result<CollectionMedium> GetCollectionMedia(const Queries& q, const Context& ctx, const GetCollectionMediaParams& arg);

// Collections in which the media item is an active member.
Result<std::vector<int64_t>> GetCollectionForMedia(const Queries& q, const Context& ctx, int64_t mediaID);
// Active members not trashed or deleted (hidden and shared ones included), newest sort key first.
Result<std::vector<Medium>> GetMediaForCollection(const Queries& q, const Context& ctx, int64_t collectionID);
// Media ids of the newest active memberships, at most `Limit`; the media rows are not consulted.
Result<std::vector<int64_t>> GetCoverMediaIds(const Queries& q, const Context& ctx, const GetCoverMediaIdsParams& arg);
// For every collection up to 4 of its newest active members that are neither hidden nor
// trashed, in one statement; rows of one collection come newest first in practice, but no
// order is promised.
Result<std::vector<GetAllCoverMediaIdsRow>> GetAllCoverMediaIds(const Queries& q, const Context& ctx);
// Per collection the active members not trashed or deleted (hidden ones counted); a collection
// with none has no row.
Result<std::vector<GetCollectionMediaCountRow>> GetCollectionMediaCount(const Queries& q, const Context& ctx);
// The same count for one collection; 0 when it has none.
Result<int64_t> GetCollectionMediaCountForId(const Queries& q, const Context& ctx, int64_t collectionID);
// Dirty memberships in `state` of media on the service, with the keys and service ids of
// collection and media, newest first.
Result<std::vector<GetDirtyCollectionMediaRow>> GetDirtyCollectionMedia(const Queries& q, const Context& ctx,
                                                                        CollectionMediaState state);
// One row per uploaded or trashed media item and active collection, both known to the service.
Result<std::vector<GetCollectionMediaAssociationsRow>> GetCollectionMediaAssociations(const Queries& q,
                                                                                      const Context& ctx);
// Uploaded or trashed media without any active membership.
Result<std::vector<GetMediaWithoutCollectionRow>> GetMediaWithoutCollection(const Queries& q, const Context& ctx);
// Visible own media (not hidden, trashed, deleted or shared) without any active membership,
// newest sort key first.
Result<std::vector<Medium>> GetMediaGridMediaWithoutCollection(const Queries& q, const Context& ctx);

// A media row of a received share (`from_share` 1), returned whole. Fails with a unique-
// constraint error for a known `RemoteID` and a foreign-key error for an unknown owner.
Result<Medium> InsertReceivedShareMedia(const Queries& q, const Context& ctx, const InsertReceivedShareMediaParams& arg);
// Deletes the never-uploaded media (state < 1) of a local bucket with their memberships and
// label relations; covers that named them become NULL. The number deleted.
Result<int64_t> DeleteNotImportedMediaByCollection(const Queries& q, const Context& ctx, const std::string& localBucket);

}  // namespace orvanta::db
