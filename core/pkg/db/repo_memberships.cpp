// Which media are in which album: adds, removals and re-adds, the rows the push sends, the rows
// the service reports, and the export's listings.
#include "db/queries_collection.h"
#include "db/repo.h"

namespace orvanta::db {

// Inserts a new row for the pair, a member marked dirty with version 0. A pair that already has a
// row, even one in state Removed, gets a constraint error and its row stays as it was, so a re-add
// goes through SetCollectionMediaState. An unknown media id is a constraint error too.
Error Repo::AddMediaToCollection(const Context& ctx, int64_t collectionId, int64_t mediaId) {
  // Taken before Write is entered, so the stamp is the time of the call and not of the statement.
  const Time now = clock_->Now().UTC();
  return Write([&](Db& db) {
    // The db:: prefix is needed: unqualified, the name would find this method itself. Before ::
    // the compiler looks for namespaces and types, so the parameter db does not get in the way.
    return db::AddMediaToCollection(db, ctx, {.CollectionID = collectionId, .MediaID = mediaId, .UpdatedAt = now});
  });
}

// Keeps the row and turns it to Removed and dirty, so that the push can still report the removal.
// A pair without a row is no error and gets none.
Error Repo::RemoveMediaFromCollection(const Context& ctx, int64_t collectionId, int64_t mediaId) {
  const Time now = clock_->Now().UTC();
  return Write([&](Db& db) {
    return db::RemoveMediaFromCollection(db, ctx,
                                         {.UpdatedAt = now, .CollectionID = collectionId, .MediaID = mediaId});
  });
}

Error Repo::SetCollectionMediaState(const Context& ctx, int64_t collectionId, int64_t mediaId,
                                    CollectionMediaState state) {
  const Time now = clock_->Now().UTC();
  return Write([&](Db& db) {
    // Designated initializers must follow the order in which the struct declares its fields, hence
    // the order here. The names also keep the two int64_t ids from being swapped unnoticed.
    return db::SetCollectionMediaState(
        db, ctx, {.UpdatedAt = now, .State = state, .MediaID = mediaId, .CollectionID = collectionId});
  });
}

// An absent row and a failed read, such as one on a cancelled context, both come back as nullopt;
// the caller cannot tell them apart.
std::optional<CollectionMedium> Repo::GetCollectionMedia(const Context& ctx, int64_t collectionId, int64_t mediaId) {
  // The return type is spelled out because the two returns have different types, which a lambda
  // cannot deduce.
  return Read([&](Db& db) -> std::optional<CollectionMedium> {
    auto row = db::GetCollectionMedia(db, ctx, {.CollectionID = collectionId, .MediaID = mediaId});
    if (!row) {
      warnLookupFailed("GetCollectionMedia", row.error(), slog::Int64("collectionId", collectionId),
                       slog::Int64("mediaId", mediaId));
      return std::nullopt;
    }
    return std::move(*row);
  });
}

// A row alone is not enough: one in state Removed answers false, as do an absent row and a failed
// read.
bool Repo::IsMediaInCollection(const Context& ctx, int64_t collectionId, int64_t mediaId) {
  return Read([&](Db& db) {
    auto row = FindCollectionMediaByCollectionIdMediaId(db, ctx, {.CollectionID = collectionId, .MediaID = mediaId});
    if (!row) {
      warnLookupFailed("IsMediaInCollection", row.error(), slog::Int64("collectionId", collectionId),
                       slog::Int64("mediaId", mediaId));
      return false;
    }
    return row->State == CollectionMediaState::Member;
  });
}

Result<std::vector<Medium>> Repo::GetMediaForCollection(const Context& ctx, int64_t collectionId) {
  return Read([&](Db& db) { return db::GetMediaForCollection(db, ctx, collectionId); });
}

Result<std::vector<int64_t>> Repo::GetCollectionsForMedium(const Context& ctx, int64_t mediaId) {
  return Read([&](Db& db) { return GetCollectionForMedia(db, ctx, mediaId); });
}

// Shares its query with GetDirtyCollectionMediaRemoves; the state picks the list, so a dirty row
// moves from one to the other when its state changes. A row whose medium is not uploaded yet is
// held back.
Result<std::vector<GetDirtyCollectionMediaRow>> Repo::GetDirtyCollectionMediaAdds(const Context& ctx) {
  return Read([&](Db& db) { return GetDirtyCollectionMedia(db, ctx, CollectionMediaState::Member); });
}

Result<std::vector<GetDirtyCollectionMediaRow>> Repo::GetDirtyCollectionMediaRemoves(const Context& ctx) {
  return Read([&](Db& db) { return GetDirtyCollectionMedia(db, ctx, CollectionMediaState::Removed); });
}

// Clears the dirty mark and leaves the state. Media id comes first here and in
// DeleteCollectionMediaFromDb, the reverse of the other methods, and a swapped pair would still
// compile.
Error Repo::ResetCollectionMediaDirty(const Context& ctx, int64_t mediaId, int64_t collectionId) {
  return Write([&](Db& db) {
    return db::ResetCollectionMediaDirty(db, ctx, {.MediaID = mediaId, .CollectionID = collectionId});
  });
}

// Deletes the row itself, whereas RemoveMediaFromCollection leaves one for the push.
Error Repo::DeleteCollectionMediaFromDb(const Context& ctx, int64_t mediaId, int64_t collectionId) {
  return Write(
      [&](Db& db) { return DeleteCollectionMedia(db, ctx, {.MediaID = mediaId, .CollectionID = collectionId}); });
}

// Overwrites state, version and time with the caller's values and clears the dirty mark, so a
// pending local change is lost. An absent pair is no error and is not inserted; that takes
// InsertCollectionMediaRemoteInfo.
Error Repo::SetCollectionMediaRemoteInfo(const Context& ctx, int64_t collectionId, int64_t mediaId,
                                         const Time& updatedAt, int64_t version, CollectionMediaState state) {
  return Write([&](Db& db) {
    return db::SetCollectionMediaRemoteInfo(db, ctx,
                                            {.State = state,
                                             .Version = version,
                                             .UpdatedAt = updatedAt,
                                             .CollectionID = collectionId,
                                             .MediaID = mediaId});
  });
}

// For a row whose local change must survive: state, time and dirty mark stay.
Error Repo::SetCollectionMediaVersion(const Context& ctx, int64_t collectionId, int64_t mediaId, int64_t version) {
  return Write([&](Db& db) {
    return db::SetCollectionMediaVersion(db, ctx,
                                         {.Version = version, .CollectionID = collectionId, .MediaID = mediaId});
  });
}

// The new row starts out not dirty, so it is not pushed back. A pair that already has a row fails,
// whatever its version.
Result<CollectionMedium> Repo::InsertCollectionMediaRemoteInfo(const Context& ctx, int64_t collectionId,
                                                               int64_t mediaId, const Time& updatedAt, int64_t version,
                                                               CollectionMediaState state) {
  return Write([&](Db& db) {
    return db::InsertCollectionMediaRemoteInfo(db, ctx,
                                               {.CollectionID = collectionId,
                                                .MediaID = mediaId,
                                                .State = state,
                                                .Version = version,
                                                .UpdatedAt = updatedAt});
  });
}

Result<std::vector<GetCollectionMediaAssociationsRow>> Repo::GetCollectionMediaAssociations(const Context& ctx) {
  return Read([&](Db& db) { return db::GetCollectionMediaAssociations(db, ctx); });
}

// A medium whose membership is Removed counts as being in no album.
Result<std::vector<GetMediaWithoutCollectionRow>> Repo::GetMediaWithoutCollection(const Context& ctx) {
  return Read([&](Db& db) { return db::GetMediaWithoutCollection(db, ctx); });
}

}  // namespace orvanta::db
