// The repository's media: lookups, hash de-duplication, the service's copies and sizes.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "db/migration_queries.h"
#include "db/models.h"
#include "db/queries_face.h"
#include "db/queries_media.h"
#include "db/queries_remote.h"
#include "db/queries_upload.h"
#include "db/repo.h"
#include "utils/order.h"

namespace orvanta::db {

namespace {

// Looks up, inserts, merges and deletes media rows by handing closures to Read or Write. The
// lookups by key turn a failed read into an absent or empty answer after a warning, while changes
// return their errors. A record from the service enters either as a new row, whose id is chosen
// before the insert because the sort key contains it, or as an update that merges its metadata
// with what the row already holds. Both paths take the local size from the decoded metadata, and
// the backfill fills the sizes that are still missing.
constexpr const char* kUpdateMediaCursor = "remoteMediaCursor";
constexpr const char* kInitialMediaCursor = "initialRemoteMediaCursor";

// The error is dropped here, so a caller must report it before moving the result in. To the
// outside, a missing row and a failed read then look the same.
std::optional<Medium> oneOrNone(Result<Medium> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

// As with oneOrNone, the error is lost: an empty list can mean no match or a failed read.
std::vector<Medium> listOrEmpty(Result<std::vector<Medium>> r) {
  if (!r) return {};
  return std::move(*r);
}

// Stores the file size of decodable metadata on the row; nothing for metadata that does not
// decode. The size stored, if any.
Result<std::optional<int64_t>> storeSize(const Context& ctx, Db& tx, const Bytes& metadata, int64_t id) {
  auto md = DecodeMetaData(metadata);
  // An empty optional inside a successful Result: SetRemoteMediaInfo tests only the Result, so
  // metadata that does not decode does not stop the update.
  if (!md) return std::optional<int64_t>();
  const int64_t size = md->FileSize;
  if (Error err = SetMediaLocalSize(tx.Unlogged(), ctx, {.LocalSize = size, .ID = id})) return Fail(err);
  return std::optional<int64_t>(size);
}

// The service's record with the stored record's labels and faces that it lacks appended.
Result<Bytes> mergeMetaData(const Bytes& stored, const Bytes& remote) {
  auto local = DecodeMetaData(stored);
  if (!local) return Fail(Wrap(local.error(), "error decoding local metadata"));
  // The merge starts from the service's record, so single-valued fields such as the description
  // and file size come from there, and only the two lists take anything from the stored side.
  auto merged = DecodeMetaData(remote);
  if (!merged) return Fail(Wrap(merged.error(), "error decoding remote metadata"));
  for (const api::ID& label : local->SearchLabels) {
    // The search runs over the growing merged list, so a label that is repeated in the stored
    // record is added once. Stored {5, 7} and remote {7, 9} give {7, 9, 5}: the service's order
    // first, then the additions.
    if (std::find(merged->SearchLabels.begin(), merged->SearchLabels.end(), label) == merged->SearchLabels.end()) {
      merged->SearchLabels.push_back(label);
    }
  }
  for (const api::FaceEmbedding& face : local->FaceEmbeddings) {
    // Faces match on Id alone. For an Id on both sides the service's face stays as it is, and of
    // two stored faces with the same Id the first one is kept.
    auto same = [&](const api::FaceEmbedding& f) { return f.Id == face.Id; };
    if (std::none_of(merged->FaceEmbeddings.begin(), merged->FaceEmbeddings.end(), same)) {
      merged->FaceEmbeddings.push_back(face);
    }
  }
  auto encoded = EncodeMetaData(*merged);
  if (!encoded) return Fail(Wrap(encoded.error(), "error encoding remote metadata"));
  return encoded;
}

}  // namespace

// ---- lookups ----

std::optional<Medium> Repo::FindMediaById(const Context& ctx, int64_t id) {
  auto m = Read([&](Db& db) { return db::FindMediaById(db, ctx, id); });
  // The warning has to come before the return, which moves the result away and discards its error.
  if (!m) warnLookupFailed("FindMediaById", m.error(), slog::Int64("id", id));
  return oneOrNone(std::move(m));
}

std::optional<Medium> Repo::FindMediaByRemoteId(const Context& ctx, const api::ID& id) {
  // The row is searched by the textual form of the id, so it must match the text that was stored
  // for the remote id.
  const std::string remoteId = id.String();
  auto m = Read([&](Db& db) { return db::FindMediaByRemoteId(db, ctx, remoteId); });
  if (!m) warnLookupFailed("FindMediaByRemoteId", m.error(), slog::String("remoteId", remoteId));
  return oneOrNone(std::move(m));
}

std::optional<Medium> Repo::FindMediaByLocalReference(const Context& ctx, const std::string& reference) {
  auto m = Read([&](Db& db) { return db::FindMediaByLocalReference(db, ctx, reference); });
  if (!m) warnLookupFailed("FindMediaByLocalReference", m.error(), slog::String("reference", reference));
  return oneOrNone(std::move(m));
}

std::vector<Medium> Repo::FindMediaBySha1(const Context& ctx, const Bytes& sha1) {
  auto found = Read([&](Db& db) { return db::FindMediaBySha1(db, ctx, sha1); });
  if (!found) warnLookupFailed("FindMediaBySha1", found.error());
  return listOrEmpty(std::move(found));
}

std::vector<Medium> Repo::FindMediaByXXH3(const Context& ctx, uint64_t xxh3) {
  // The hash is searched in its signed form with the bits unchanged: the largest uint64_t is
  // looked up as -1. Storing and searching must use the same conversion, or hashes with the top
  // bit set would not be found.
  auto found = Read([&](Db& db) { return db::FindMediaByXXH3(db, ctx, Uint64PtrToInt64Ptr(xxh3)); });
  if (!found) warnLookupFailed("FindMediaByXXH3", found.error(), slog::Uint64("xxh3", xxh3));
  return listOrEmpty(std::move(found));
}

std::vector<Medium> Repo::FindNonLocalBySha1(const Context& ctx, const Bytes& sha1) {
  auto found = Read([&](Db& db) { return db::FindNonLocalBySha1(db, ctx, sha1); });
  if (!found) warnLookupFailed("FindNonLocalBySha1", found.error());
  return listOrEmpty(std::move(found));
}

std::vector<Medium> Repo::FindRemoteOnlyByFileName(const Context& ctx, const std::string& fileName) {
  auto found = Read([&](Db& db) { return db::FindRemoteOnlyByFileName(db, ctx, fileName); });
  if (!found) warnLookupFailed("FindRemoteOnlyByFileName", found.error(), slog::String("fileName", fileName));
  return listOrEmpty(std::move(found));
}

// Unlike the lookups above, this one passes the error on, so a caller can tell a failed read from
// a table without hashes.
Result<std::vector<GetMediaHashesRow>> Repo::GetMediaHashes(const Context& ctx) {
  return Read([&](Db& db) { return db::GetMediaHashes(db, ctx); });
}

// ---- hash store ----

namespace {

// The look-up and the store of one hash column; runs under the caller's write lock.
template <class Find, class Store>
Result<HashDuplicates> setOrFindDuplicates(int64_t id, const char* column, Find find, Store store) {
  auto found = find();
  if (!found) return Fail(Wrap(found.error(), fmt::format("error finding media by {}", column)));
  // No row carries the hash, so it is stored. An id without a row also ends here as unique,
  // because an update that matches no row is not an error.
  if (found->empty()) {
    if (Error err = store()) return Fail(Wrap(err, fmt::format("error setting {}", column)));
    return HashDuplicates{.Duplicates = {}, .Unique = true};
  }
  // The row already carries the hash and no other row does, so the answer is unique and the write
  // is skipped. This makes a repeated call harmless.
  if (found->size() == 1 && found->front().ID == id) return HashDuplicates{.Duplicates = {}, .Unique = true};
  // Nothing is stored in this case, and the list may contain the asking row itself: if rows 9 and
  // 11 share the hash, a call for 9 returns both.
  return HashDuplicates{.Duplicates = std::move(*found), .Unique = false};
}

}  // namespace

Result<HashDuplicates> Repo::SetXxh3OrFindDuplicates(const Context& ctx, int64_t id, uint64_t xxh3) {
  // Converted once, so the look-up and the store below compare and write the same value.
  const std::optional<int64_t> stored = Uint64PtrToInt64Ptr(xxh3);
  // Look-up and store share one Write call. In two separate calls, two rows with the same new hash
  // could both find it free and both be reported unique.
  return Write([&](Db& db) {
    return setOrFindDuplicates(
        id, "xxh3", [&] { return db::FindMediaByXXH3(db, ctx, stored); },
        [&] { return SetMediaXxh3(db, ctx, {.Xxh3 = stored, .ID = id}); });
  });
}

Result<HashDuplicates> Repo::SetSha1OrFindDuplicates(const Context& ctx, int64_t id, const Bytes& sha1) {
  return Write([&](Db& db) {
    return setOrFindDuplicates(
        id, "sha1", [&] { return db::FindMediaBySha1(db, ctx, sha1); },
        [&] { return SetMediaSha1(db, ctx, {.Sha1 = sha1, .ID = id}); });
  });
}

// ---- row updates and deletion ----

Error Repo::SetMediaLocalReferenceById(const Context& ctx, int64_t id, const std::optional<std::string>& reference) {
  // An absent reference clears the column. A reference that another row already holds comes back
  // as a constraint error and leaves the row as it was.
  return Write([&](Db& db) { return SetMediaLocalReference(db, ctx, {.LocalReference = reference, .ID = id}); });
}

// An id without a row is not reported: the update matches nothing and the call succeeds.
Error Repo::SetMediaLocalBucketById(const Context& ctx, int64_t id, const std::string& bucket) {
  return Write([&](Db& db) { return SetMediaLocalBucket(db, ctx, {.LocalBucket = bucket, .ID = id}); });
}

Error Repo::DeleteMediaByRemoteId(const Context& ctx, const std::string& remoteId) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      // An error here returns before the media row is touched, so a row is not deleted when
      // removing its face vectors failed.
      if (Error err = DeleteFaceEmbeddingsForRemoteMedia(tx, ctx, remoteId)) return err;
      return db::DeleteMediaByRemoteId(tx, ctx, remoteId);
    });
  });
}

// ---- the service's copies ----

std::string Repo::GetUpdateMediaCursor(const Context& ctx) { return GetSetting(ctx, kUpdateMediaCursor).value_or(""); }

std::string Repo::GetInitialMediaCursor(const Context& ctx) {
  // A cursor that was never set reads as the empty string, so callers need no separate case for
  // the first run.
  return GetSetting(ctx, kInitialMediaCursor).value_or("");
}

Error Repo::SetUpdateMediaCursor(const Context& ctx, const std::string& cursor) {
  return Write(
      [&](Db& db) { return Tx(db, [&](Db& tx) { return SetSettingTx(ctx, tx, kUpdateMediaCursor, cursor); }); });
}

Error Repo::SetInitialMediaCursor(const Context& ctx, const std::string& cursor) {
  return Write(
      [&](Db& db) { return Tx(db, [&](Db& tx) { return SetSettingTx(ctx, tx, kInitialMediaCursor, cursor); }); });
}

Result<Medium> Repo::InsertRemoteMedia(const Context& ctx, const RemoteMedia& m) {
  return Write([&](Db& db) {
    return TxR(db, [&](Db& tx) -> Result<Medium> {
      auto id = NextMediaID(tx, ctx);
      if (!id) return Fail(id.error());
      if (Error err = insertRemoteMediaTx(ctx, tx, m, recordedFileSize(m.MetaData), *id)) return Fail(err);
      // The row is read back before the closure ends, so the caller also gets the columns that the
      // insert does not list, with the values the database gave them.
      return db::FindMediaById(tx, ctx, *id);
    });
  });
}

// Absent means the metadata does not decode. Metadata that decodes without a size gives 0, and
// empty bytes count as such, so a new row can get a stored size of 0.
std::optional<int64_t> Repo::recordedFileSize(const Bytes& metadata) {
  auto md = DecodeMetaData(metadata);
  if (!md) return std::nullopt;
  return int64_t(md->FileSize);
}

// The id must come from NextMediaID within the same transaction as this insert. It goes into both
// the id column and the sort key, so the two cannot disagree.
Error Repo::insertRemoteMediaTx(const Context& ctx, Db& tx, const RemoteMedia& m, std::optional<int64_t> size,
                                int64_t id) {
  // One statement: the sort key needs the row's id, so the id is chosen here rather than by the
  // insert, and the slot triggers see the row's final key at once.
  return InsertRemoteMediaWithID(tx.Unlogged(), ctx,
                                 {.ID = id,
                                  .Sha1 = m.Sha1,
                                  .Xxh3 = Uint64PtrToInt64Ptr(m.Xxh3),
                                  .FileName = m.FileName,
                                  .Ts = m.Ts,
                                  .RemoteID = m.RemoteID,
                                  .Key = m.Key,
                                  .MetaData = m.MetaData,
                                  .Type = m.Type,
                                  .State = m.Status,
                                  .UpdatedAt = m.UpdatedAt,
                                  .Version = m.Version,
                                  .Format = m.Format,
                                  .Liked = BoolToInt(m.Liked),
                                  .Hidden = BoolToInt(m.Hidden),
                                  .LocalSize = size,
                                  .SortOrder = CalculateOrder(m.Ts, id)});
}

// ---- batched remote inserts ----

Result<std::vector<Result<Medium>>> Repo::InsertRemoteMediaBatch(const Context& ctx,
                                                                 const std::vector<RemoteMedia>& media) {
  using Results = std::vector<Result<Medium>>;
  // An empty batch returns before Write, so it does not wait for the lock.
  if (media.empty()) return Results{};
  return Write([&](Db& db) {
    return TxR(db, [&](Db& tx) -> Result<Results> {
      // The savepoint's own statements must run even when ctx is done.
      const Context bg = Context::Background();
      const Queries q = tx.Unlogged();
      Results out;
      out.reserve(media.size());
      for (const RemoteMedia& m : media) {
        // Each record gets its own savepoint, so a failing one is undone alone and the records
        // before it stay.
        if (Error err = SavepointRemoteMedia(q, bg)) return Fail(err);
        Result<Medium> row = [&]() -> Result<Medium> {
          // The record's own statements use ctx, not bg. When ctx has ended, each record fails
          // with that error while the batch call itself still succeeds.
          auto id = NextMediaID(tx, ctx);
          if (!id) return Fail(id.error());
          if (Error err = insertRemoteMediaTx(ctx, tx, m, recordedFileSize(m.MetaData), *id)) return Fail(err);
          return db::FindMediaById(tx, ctx, *id);
        }();
        // Only the record's changes are undone. A failure of the savepoint statements themselves
        // ends the whole batch, since the later records could no longer be kept apart.
        if (!row) {
          if (Error err = RollbackToRemoteMedia(q, bg)) return Fail(err);
        }
        // Needed after a rollback too: in SQL, rolling back to a savepoint leaves it open, and
        // without the release one would pile up for each failed record.
        if (Error err = ReleaseRemoteMedia(q, bg)) return Fail(err);
        // One result per record in input order, failures included, so callers can match them by
        // index.
        out.push_back(std::move(row));
      }
      return out;
    });
  });
}

Error Repo::SetRemoteMediaInfo(const Context& ctx, const RemoteMedia& m, int64_t id) {
  return Write([&](Db& db) {
    // Computed from the new capture time, so a record whose time changed also moves in the sort
    // order.
    const int64_t order = CalculateOrder(m.Ts, id);
    return Tx(db, [&](Db& tx) -> Error {
      // This read also proves that the row exists: an unknown id fails here with a no-rows error,
      // before anything is written.
      auto stored = GetMetaData(tx, ctx, id);
      if (!stored) return Wrap(stored.error(), "error getting local metadata");
      Bytes metadata = m.MetaData;
      // With null or empty stored metadata there is nothing to merge, and the service's bytes are
      // kept exactly as given, without being decoded and encoded again.
      if (*stored && !(*stored)->empty()) {
        auto merged = mergeMetaData(**stored, m.MetaData);
        if (!merged) return merged.error();
        metadata = std::move(*merged);
      }
      // The size is taken from the bytes that the update below stores, so the two columns agree.
      // The condition tests for a failed write, not for an absent size.
      if (auto size = storeSize(ctx, tx, metadata, id); !size) return size.error();
      auto changed = SetRemoteMediaInformation(tx, ctx,
                                               {.FileName = m.FileName,
                                                .Sha1 = m.Sha1,
                                                .Xxh3 = Uint64PtrToInt64Ptr(m.Xxh3),
                                                .Ts = m.Ts,
                                                .SortOrder = order,
                                                .RemoteID = m.RemoteID,
                                                .Key = m.Key,
                                                .MetaData = metadata,
                                                .Type = m.Type,
                                                .State = m.Status,
                                                .UpdatedAt = m.UpdatedAt,
                                                .Version = m.Version,
                                                .Format = m.Format,
                                                .Liked = BoolToInt(m.Liked),
                                                .Hidden = BoolToInt(m.Hidden),
                                                .ID = id});
      if (!changed) return changed.error();
      // The row was found above, so a count other than 1 means the update did not take effect.
      // Returning an error also takes back the size stored just before.
      if (*changed != 1) return Error(fmt::format("expected 1 row got {} when updating remote media info", *changed));
      // The confirmed record ends the announcement it came from.
      return db::DeleteUploadAnnouncement(tx, ctx, id, m.RemoteID);
    });
  });
}

// ---- sizes ----

Error Repo::BackfillMediaSizes(const Context& ctx) {
  return Write([&](Db& db) { return Tx(db, [&](Db& tx) { return BackfillMediaSizesTx(ctx, tx); }); });
}

Error Repo::BackfillMediaSizesTx(const Context& ctx, Db& tx) {
  // Loads all rows at once, metadata included, so memory use grows with the table.
  auto media = GetAllMedia(tx, ctx);
  if (!media) return media.error();
  for (const Medium& m : *media) {
    // A stored size of 0 counts as present and is left alone; only a null size is filled.
    if (m.LocalSize || !m.MetaData || m.MetaData->empty()) continue;
    auto md = DecodeMetaData(*m.MetaData);
    // Undecodable metadata and a size of 0 leave the column null, so such rows are looked at again
    // on each run but not written.
    if (!md || md->FileSize == 0) continue;
    if (Error err = SetMissingMediaLocalSize(tx.Unlogged(), ctx, {.LocalSize = int64_t(md->FileSize), .ID = m.ID})) {
      return err;
    }
  }
  return {};
}

}  // namespace orvanta::db
