// The repository's upload queue, media states and not-imported items.
#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "db/migration_queries.h"
#include "db/queries_collection.h"
#include "db/queries_face.h"
#include "db/queries_listing.h"
#include "db/queries_media.h"
#include "db/queries_remote.h"
#include "db/queries_upload.h"
#include "db/repo.h"
#include "utils/order.h"
#include "utils/text.h"
#include "utils/url.h"

namespace orvanta::db {

namespace {

// Failed attempts after which a row leaves the upload list and the not-uploaded count.
constexpr int64_t kUploadErrorLimit = 3;

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

// Ends an address: white space, quotes and angle brackets.
bool endsAddress(char c) {
  // All other characters count as part of the address. Brackets and commas can occur inside one,
  // so they are taken off only at its end, by trailingPunctuation.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>';
}

// Punctuation that closes a sentence or a bracket rather than the address it follows.
bool trailingPunctuation(char c) { return c == ':' || c == ',' || c == ';' || c == '.' || c == ')' || c == ']'; }

// The message with every http(s) address cut before its query or fragment.
std::string withoutAddressQueries(std::string_view message) {
  // Text outside addresses is copied byte by byte, which leaves multi-byte characters intact. The
  // scheme is looked for at each position, so an address directly after a letter or a bracket is
  // found too.
  std::string out;
  out.reserve(message.size());
  size_t i = 0;
  while (i < message.size()) {
    std::string_view rest = message.substr(i);
    if (!startsWithNoCase(rest, "http://") && !startsWithNoCase(rest, "https://")) {
      out.push_back(message[i++]);
      continue;
    }
    size_t end = 0;
    while (end < rest.size() && !endsAddress(rest[end])) end++;
    while (end > 0 && trailingPunctuation(rest[end - 1])) end--;
    std::string_view address = rest.substr(0, end);
    out += AddressWithoutQuery(address);
    // i moves by the length in the message, not by the shortened length, so the query is skipped
    // and not copied. The minimum of 1 guarantees that the loop always advances.
    i += std::max<size_t>(end, 1);
  }
  return out;
}

// One question mark per value for an IN list: 3 gives "?,?,?". The loop leaves a comma at the end,
// which is removed; the check before it matters because pop_back on an empty string is undefined.
// 0 gives an empty string, so callers return early when they have no ids.
std::string placeholders(size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; i++) s += "?,";
  if (!s.empty()) s.pop_back();
  return s;
}

}  // namespace

// ---- reads ----

Result<std::vector<Medium>> Repo::GetUnfinishedItems(const Context& ctx, int64_t type, int64_t afterId, int64_t limit,
                                                     int64_t errorLimit) {
  // The db:: prefix is needed here and in the methods like it: the plain name would find the
  // member, which hides the free function of the same name. The error limit is the caller's own
  // here, whereas GetUploads uses kUploadErrorLimit.
  return Read([&](Db& db) {
    return db::GetUnfinishedItems(db, ctx, {.ErrorCount = errorLimit, .Type = type, .ID = afterId, .Limit = limit});
  });
}

Result<int64_t> Repo::CountUnfinishedItems(const Context& ctx, int64_t errorLimit) {
  return Read([&](Db& db) { return db::CountUnfinishedItems(db, ctx, errorLimit); });
}

Result<int64_t> Repo::CountUnfinishedItemsByType(const Context& ctx, int64_t type, int64_t errorLimit) {
  return Read(
      [&](Db& db) { return db::CountUnfinishedItemsByType(db, ctx, {.ErrorCount = errorLimit, .Type = type}); });
}

// GetSyncStats passes the same kUploadErrorLimit to its not-uploaded count. The two must keep
// sharing it, or the number shown would no longer fit the list.
Result<std::vector<Medium>> Repo::GetUploads(const Context& ctx) {
  return Read(
      [&](Db& db) { return db::GetUploads(db, ctx, {.State = MediaState::Queued, .ErrorCount = kUploadErrorLimit}); });
}

// Selects by state alone and passes no error limit, so rows that GetUploads leaves out after too
// many failures can still be in this list.
Result<std::vector<Medium>> Repo::GetNotUploaded(const Context& ctx) {
  return Read([&](Db& db) { return db::GetAllMediaWithState(db, ctx, MediaState::Queued); });
}

// NotQueued is the state that AddIgnoredUpload gives its rows.
Result<std::vector<Medium>> Repo::GetIgnoredMedia(const Context& ctx) {
  return Read([&](Db& db) { return db::GetAllMediaWithState(db, ctx, MediaState::NotQueued); });
}

Result<std::vector<Medium>> Repo::GetFailedUploads(const Context& ctx) {
  return Read([&](Db& db) { return db::GetFailedUploads(db, ctx); });
}

Result<std::vector<Medium>> Repo::GetFailedWaitingUploads(const Context& ctx) {
  return Read([&](Db& db) { return db::GetFailedWaitingUploads(db, ctx); });
}

Result<std::vector<Medium>> Repo::GetLocallyModifiedMedia(const Context& ctx) {
  return Read([&](Db& db) { return db::GetLocallyModifiedMedia(db, ctx); });
}

Result<std::vector<Medium>> Repo::GetLocalAvailableMedia(const Context& ctx) {
  return Read([&](Db& db) { return db::GetLocalAvailableMedia(db, ctx); });
}

Result<std::vector<Medium>> Repo::GetDownloadableMedia(const Context& ctx) {
  return Write([&](Db& db) { return db::GetDownloadableMedia(db, ctx); });
}

Result<std::vector<Medium>> Repo::GetMediaGridMedia(const Context& ctx) {
  return Read([&](Db& db) { return db::GetMediaGridMedia(db, ctx); });
}

Result<std::vector<Medium>> Repo::GetMediaGridMediaWhereType(const Context& ctx, int64_t type) {
  return Read([&](Db& db) { return db::GetMediaGridMediaWhereType(db, ctx, type); });
}

Result<std::vector<Medium>> Repo::GetMediaGridMediaWithoutCollection(const Context& ctx) {
  return Read([&](Db& db) { return db::GetMediaGridMediaWithoutCollection(db, ctx); });
}

Result<std::vector<Medium>> Repo::GetMediaGridMediaWhereState(const Context& ctx, MediaState state) {
  return Read([&](Db& db) { return db::GetMediaGridMediaWhereState(db, ctx, state); });
}

Result<std::vector<Medium>> Repo::GetMediaGridMediaWhereStateNotUploaded(const Context& ctx) {
  return Read([&](Db& db) { return db::GetMediaGridMediaWhereStateNotUploaded(db, ctx); });
}

Result<std::vector<Medium>> Repo::GetLikedMedia(const Context& ctx) {
  return Read([&](Db& db) { return db::GetLikedMedia(db, ctx); });
}

Result<std::vector<Medium>> Repo::GetTrashedMedia(const Context& ctx) {
  return Read([&](Db& db) { return db::GetTrashedMedia(db, ctx); });
}

// All six counts are taken in one Read callback, so no write through the repository can fall
// between them. The first count that fails ends the call with its error; partly filled stats are
// never returned.
Result<SyncStats> Repo::GetSyncStats(const Context& ctx) {
  return Read([&](Db& db) -> Result<SyncStats> {
    SyncStats stats;
    // Pairs each media type number with the address of the field for its count, so count is a
    // pointer into stats and the assignment through it fills Photos, Videos and LivePhotos in
    // turn.
    for (auto [type, count] : {std::pair{0, &stats.Photos}, {1, &stats.Videos}, {2, &stats.LivePhotos}}) {
      auto n = db::GetMediaCount(db, ctx, type);
      if (!n) return Fail(n.error());
      *count = *n;
    }
    auto notUploaded = db::GetUploadCount(db, ctx, kUploadErrorLimit);
    if (!notUploaded) return Fail(notUploaded.error());
    stats.NotUploaded = *notUploaded;
    auto waiting = db::GetWaitingUploadCount(db, ctx);
    if (!waiting) return Fail(waiting.error());
    stats.Waiting = *waiting;
    auto failed = db::GetFailedUploadCount(db, ctx);
    if (!failed) return Fail(failed.error());
    stats.Failed = *failed;
    return stats;
  });
}

// ---- single-statement writes ----

Error Repo::SetMediaState(const Context& ctx, int64_t id, MediaState state) {
  return Write([&](Db& db) { return db::SetMediaState(db, ctx, {.State = state, .ID = id}); });
}

// Two states go to the statement: Queued as State and NotQueued as State_2. They have the same
// type, so the compiler would not notice if they were swapped.
Error Repo::MarkForUpload(const Context& ctx, int64_t id) {
  return Write([&](Db& db) {
    return db::MarkForUpload(db, ctx, {.State = MediaState::Queued, .ID = id, .State_2 = MediaState::NotQueued});
  });
}

Error Repo::IncrementUploadError(const Context& ctx, int64_t id, const std::string& message) {
  return Write([&](Db& db) {
    return db::UploadIncrementError(db, ctx, {.ErrorMessage = withoutAddressQueries(message), .ID = id});
  });
}

// Takes the message before the id, the other way round from IncrementUploadError, and stores it
// through a statement of its own instead of the one that counts a failure.
Error Repo::SetErrorMessage(const Context& ctx, const std::string& message, int64_t id) {
  return Write([&](Db& db) {
    return db::SetMediaErrorMessage(db, ctx, {.ErrorMessage = withoutAddressQueries(message), .ID = id});
  });
}

// Runs for the whole library and touches only the upload errors. Recorded content failures are
// cleared by RetryFailedUploads, which runs this same statement as its second step.
Error Repo::ResetUploadErrors(const Context& ctx) {
  return Write([&](Db& db) { return db::ResetUploadErrors(db, ctx); });
}

// Counts the failure and records the fingerprint of the content that failed in one transaction. If
// the second statement fails, the first is undone, so a row never has the one without the other.
// GetUploadContentFailure reads the fingerprint back.
Error Repo::MarkUploadContentFailed(const Context& ctx, int64_t id, const std::string& message,
                                   const std::string& fingerprint) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      if (Error err = db::UploadIncrementError(tx, ctx, {.ErrorMessage = withoutAddressQueries(message), .ID = id})) {
        return err;
      }
      return db::MarkUploadContentFailed(tx, ctx, id, fingerprint);
    });
  });
}

// Has three outcomes: a fingerprint, an empty optional when none is recorded, and an error. The
// query reports a missing row as an error, so that case must be tested before the general one, or
// a medium without a failure would look like a broken database.
Result<std::optional<std::string>> Repo::GetUploadContentFailure(const Context& ctx, int64_t id) {
  return Read([&](Db& db) -> Result<std::optional<std::string>> {
    auto fingerprint = db::GetUploadContentFailure(db, ctx, id);
    if (!fingerprint && IsNoRowsError(fingerprint.error())) return std::optional<std::string>();
    if (!fingerprint) return Fail(fingerprint.error());
    return std::optional<std::string>(std::move(*fingerprint));
  });
}

// Undoes what MarkUploadContentFailed stored for one medium. Both steps share a transaction, so
// the record of the failure cannot vanish while the error count stays, or the reverse.
Error Repo::RetryUploadContentFailure(const Context& ctx, int64_t id) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      if (Error err = db::ClearUploadContentFailure(tx, ctx, id)) return err;
      return db::ResetUploadError(tx, ctx, id);
    });
  });
}

// The same two steps as RetryUploadContentFailure, but for all media at once, again with both or
// neither taking effect.
Error Repo::RetryFailedUploads(const Context& ctx) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      if (Error err = db::ClearUploadContentFailures(tx, ctx)) return err;
      return db::ResetUploadErrors(tx, ctx);
    });
  });
}

Error Repo::RecordUploadAnnouncement(const Context& ctx, int64_t mediaId, const std::string& remoteId,
                                    const Bytes& mediaKey) {
  return Write([&](Db& db) { return db::RecordUploadAnnouncement(db, ctx, mediaId, remoteId, mediaKey); });
}

// Takes the remote id along with the media id, as DeleteUploadAnnouncement does, so the caller has
// to name the announcement it means and not just the medium.
Error Repo::SetUploadAnnouncementChecksums(const Context& ctx, int64_t mediaId, const std::string& remoteId,
                                           const std::string& checksums) {
  return Write([&](Db& db) { return db::SetUploadAnnouncementChecksums(db, ctx, mediaId, remoteId, checksums); });
}

// The query returns a list, so no announcement is an empty list and not an error; it becomes an
// empty optional. Otherwise the first row is moved out.
Result<std::optional<UploadAnnouncement>> Repo::GetUploadAnnouncement(const Context& ctx, int64_t mediaId) {
  return Read([&](Db& db) -> Result<std::optional<UploadAnnouncement>> {
    auto rows = db::GetUploadAnnouncement(db, ctx, mediaId);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return std::optional<UploadAnnouncement>();
    return std::optional<UploadAnnouncement>(std::move(rows->front()));
  });
}

Result<std::vector<UploadAnnouncement>> Repo::GetUploadAnnouncements(const Context& ctx) {
  return Read([&](Db& db) { return db::GetUploadAnnouncements(db, ctx); });
}

Error Repo::DeleteUploadAnnouncement(const Context& ctx, int64_t mediaId, const std::string& remoteId) {
  return Write([&](Db& db) { return db::DeleteUploadAnnouncement(db, ctx, mediaId, remoteId); });
}

// Writes without comparing against an earlier read, so the last caller wins. Only the fields
// listed are passed: a changed MetaData or Format in m is not stored. UpdatedAt comes from m and
// not from the clock, so the caller must set it.
Error Repo::UpdateMediaItem(const Context& ctx, const Medium& m) {
  return Write([&](Db& db) {
    return db::UpdateMediaItem(db, ctx,
                               {.Version = m.Version,
                                .Liked = m.Liked,
                                .Hidden = m.Hidden,
                                .State = m.State,
                                .UpdatedAt = m.UpdatedAt,
                                .Dirty = m.Dirty,
                                .ID = m.ID});
  });
}

// An optimistic update: read is the row as the caller first saw it, and m is the row as it should
// become. The fields ending in _2 carry the values of read that the stored row must still have. If
// Version was 4 when read and another writer has since made it 5, no row matches and the result is
// false. Dirty and Format are written but are not among the compared values.
Result<bool> Repo::UpdateMediaItemIfUnchanged(const Context& ctx, const Medium& read, const Medium& m) {
  return Write([&](Db& db) -> Result<bool> {
    auto changed = db::UpdateMediaItemIfUnchanged(db, ctx,
                                                  {.Version = m.Version,
                                                   .Liked = m.Liked,
                                                   .Hidden = m.Hidden,
                                                   .State = m.State,
                                                   .UpdatedAt = m.UpdatedAt,
                                                   .Dirty = m.Dirty,
                                                   .MetaData = m.MetaData,
                                                   .Format = m.Format,
                                                   .ID = m.ID,
                                                   .Version_2 = read.Version,
                                                   .Liked_2 = read.Liked,
                                                   .Hidden_2 = read.Hidden,
                                                   .State_2 = read.State,
                                                   .UpdatedAt_2 = read.UpdatedAt,
                                                   .MetaData_2 = read.MetaData});
    if (!changed) return Fail(changed.error());
    // The statement reports how many rows it changed. False is therefore not a failure: the row
    // was changed or removed in the meantime, and the caller can read it again and decide anew.
    // Database errors have already been returned above.
    return *changed == 1;
  });
}

Error Repo::TombstoneMedia(const Context& ctx, int64_t id) {
  return Write([&](Db& db) { return db::TombstoneMediaById(db, ctx, id); });
}

Error Repo::ClearTombstoneMedia(const Context& ctx) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) {
      // The face embeddings go first: this statement is given no ids, so it depends on the
      // tombstoned media rows still being there to tell which embeddings belong to them. The
      // transaction keeps both if either step fails.
      if (Error err = DeleteTombstoneFaceEmbeddings(tx, ctx)) return err;
      return db::ClearTombstoneMedia(tx, ctx);
    });
  });
}

// ---- queue inserts and deletion ----

Result<Medium> Repo::addUpload(const Context& ctx, const LocalUpload& upload, bool liked, MediaState state) {
  // Inserts the row and then gives it its sort order. This takes two statements because the order
  // is computed from the capture time and the row's id, and the id exists only after the insert.
  // The transaction keeps a failure in between from leaving a row without its order.
  return Write([&](Db& db) {
    return TxR(db, [&](Db& tx) -> Result<Medium> {
      auto m = InsertMediaUpload(tx, ctx,
                                 {.LocalReference = upload.LocalReference,
                                  .LocalSize = upload.Size,
                                  .FileName = upload.FileName,
                                  .LocalBucket = upload.Bucket,
                                  .Type = upload.Type,
                                  .State = state,
                                  .Sha1 = upload.Sha1,
                                  .Xxh3 = Uint64PtrToInt64Ptr(upload.Xxh3),
                                  .Ts = upload.CaptureTime,
                                  .MetaData = upload.MetaData,
                                  .Liked = BoolToInt(liked)});
      if (!m) return m;
      const int64_t order = CalculateOrder(upload.CaptureTime, m->ID);
      if (Error err = SetSortOrder(tx, ctx, {.SortOrder = order, .ID = m->ID})) return Fail(err);
      // The Medium was returned by the insert, before the order was stored, so the copy handed to
      // the caller has to be brought up to date by hand.
      m->SortOrder = order;
      return m;
    });
  });
}

Result<Medium> Repo::AddUpload(const Context& ctx, const LocalUpload& upload) {
  return addUpload(ctx, upload, upload.Liked, MediaState::Queued);
}

// Stores the upload like AddUpload, except that the state is NotQueued and liked is false whatever
// upload.Liked says.
Result<Medium> Repo::AddIgnoredUpload(const Context& ctx, const LocalUpload& upload) {
  return addUpload(ctx, upload, false, MediaState::NotQueued);
}

// Removes the medium and its face embeddings together. Both statements get the id directly, so
// neither needs the other's rows in order to find its own.
Error Repo::DeleteMedia(const Context& ctx, int64_t id) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      if (Error err = DeleteMediaById(tx, ctx, id)) return err;
      return DeleteFaceEmbeddingsForMedia(tx, ctx, id);
    });
  });
}

// ---- bulk actions ----

Error Repo::bulkUpdateMedia(const Context& ctx, BulkColumn column, int64_t value, const std::vector<int64_t>& ids) {
  // No ids means nothing to do, which counts as success; the lock is not taken and no statement
  // with an empty IN list is built.
  if (ids.empty()) return {};
  // A column name cannot be a bound parameter, so it is put into the SQL text. It comes only from
  // the fixed strings below, while the value, the time and the ids are all bound.
  std::string_view set;
  switch (column) {
    case BulkColumn::Liked:
      set = "liked = ?";
      break;
    case BulkColumn::Hidden:
      set = "hidden = ?";
      break;
    case BulkColumn::State:
      set = "state = ?";
      break;
  }
  return Write([&](Db& db) -> Error {
    // For Liked with the ids 7 and 9 the text contains "liked = ?, updated_at = ?" and "id IN
    // (?,?)", and the arguments are the value, the time, 7 and 9. Raising version and setting
    // dirty marks each row as changed, so an update that still holds the old version no longer
    // matches.
    const std::string query =
        fmt::format("UPDATE media SET version = version + 1, {}, updated_at = ?, dirty = 1 WHERE id IN ({})", set,
                    placeholders(ids.size()));
    std::vector<Arg> args;
    args.reserve(ids.size() + 2);
    // The arguments must follow the order of the question marks in the text: value, time, then
    // ids. That makes two more than there are ids, as reserved above.
    args.push_back(ToArg(value));
    // The clock is read once, so all rows of the call get the same updated_at.
    args.push_back(ToArg(std::optional<Time>(clock_->Now().UTC())));
    for (int64_t id : ids) args.push_back(ToArg(id));
    auto r = db.ExecArgs(ctx, query, args);
    return r ? Error() : r.error();
  });
}

Error Repo::SetMediaLikedBulk(const Context& ctx, const std::vector<int64_t>& ids, bool liked) {
  return bulkUpdateMedia(ctx, BulkColumn::Liked, BoolToInt(liked), ids);
}

Error Repo::SetMediaHiddenBulk(const Context& ctx, const std::vector<int64_t>& ids, bool hidden) {
  return bulkUpdateMedia(ctx, BulkColumn::Hidden, BoolToInt(hidden), ids);
}

// bulkUpdateMedia takes a plain integer for each of its columns, so the state is passed as its
// underlying number.
Error Repo::SetMediaStateBulk(const Context& ctx, const std::vector<int64_t>& ids, MediaState state) {
  return bulkUpdateMedia(ctx, BulkColumn::State, std::to_underlying(state), ids);
}

// Picks the state row by row in SQL: a row without a remote_id gets localState, the others
// remoteState. One call can thus restore a mixed selection, and the caller need not know which ids
// have a remote copy.
Error Repo::UntrashMediaBulk(const Context& ctx, const std::vector<int64_t>& ids, MediaState localState,
                             MediaState remoteState) {
  if (ids.empty()) return {};
  return Write([&](Db& db) -> Error {
    const std::string query = fmt::format(
        "UPDATE media SET version = version + 1, state = CASE WHEN remote_id IS NULL THEN ? ELSE ? END, "
        "updated_at = ?, dirty = 1 WHERE id IN ({})",
        placeholders(ids.size()));
    std::vector<Arg> args;
    args.reserve(ids.size() + 3);
    // localState comes first because the THEN branch holds the first question mark. With the ids 7
    // and 9 the five arguments are localState, remoteState, the time, 7 and 9.
    args.push_back(ToArg(localState));
    args.push_back(ToArg(remoteState));
    args.push_back(ToArg(std::optional<Time>(clock_->Now().UTC())));
    for (int64_t id : ids) args.push_back(ToArg(id));
    auto r = db.ExecArgs(ctx, query, args);
    return r ? Error() : r.error();
  });
}

// ---- not-imported items ----

Result<std::vector<std::optional<std::string>>> Repo::GetAllKnownLocalIdentifiers(const Context& ctx) {
  return Read([&](Db& db) { return GetAllLocalIdentifiers(db, ctx); });
}

// Works like addUpload, with the sort order computed after the insert in the same transaction. The
// size is stored as unknown, and no hashes are passed.
Result<Medium> Repo::InsertNotImported(const Context& ctx, const std::string& localReference,
                                       const std::string& fileName, const Time& captureTime, int64_t type,
                                       MediaState state, const std::string& bucket, const Bytes& metadata, bool hidden,
                                       bool liked) {
  return Write([&](Db& db) {
    return TxR(db, [&](Db& tx) -> Result<Medium> {
      auto m = InsertNotImportedItem(tx, ctx,
                                     {.LocalReference = localReference,
                                      .LocalSize = std::nullopt,
                                      .FileName = fileName,
                                      .LocalBucket = bucket,
                                      .Type = type,
                                      .State = state,
                                      .Ts = captureTime,
                                      .MetaData = metadata,
                                      .Hidden = BoolToInt(hidden),
                                      .Liked = BoolToInt(liked)});
      if (!m) return m;
      const int64_t order = CalculateOrder(captureTime, m->ID);
      if (Error err = SetSortOrder(tx, ctx, {.SortOrder = order, .ID = m->ID})) return Fail(err);
      // As in addUpload, the returned Medium predates the second statement and needs the order set
      // by hand.
      m->SortOrder = order;
      return m;
    });
  });
}

// Each reference has a transaction of its own, all under one hold of the lock. If the third of
// five fails, the first two stay deleted, the third is rolled back and the last two are not tried;
// the error says nothing about how far the call got.
Error Repo::DeleteNotImported(const Context& ctx, const std::vector<std::string>& localReferences) {
  if (localReferences.empty()) return {};
  return Write([&](Db& db) -> Error {
    for (const std::string& ref : localReferences) {
      Error err = Tx(db, [&](Db& tx) {
        // The embeddings are looked up by the item's local reference, so they must go while the
        // item's row still exists.
        if (Error err = DeleteNotImportedItemFaceEmbeddings(tx, ctx, ref)) return err;
        return DeleteNotImportedItem(tx, ctx, ref);
      });
      if (err) return err;
    }
    return {};
  });
}

// The result is that of the statement on the media; the embeddings removed before it are not part
// of the number. As in DeleteNotImported, they go first because they are selected by a property of
// the media rows.
Result<int64_t> Repo::DeleteNotImportedByType(const Context& ctx, int64_t type) {
  return Write([&](Db& db) {
    return TxR(db, [&](Db& tx) -> Result<int64_t> {
      if (Error err = DeleteNotImportedFaceEmbeddingsByType(tx, ctx, type)) return Fail(err);
      return DeleteNotImportedMediaByType(tx, ctx, type);
    });
  });
}

// The same two steps as DeleteNotImportedByType, chosen by bucket. If deleting the media fails,
// the embeddings are restored with the rollback.
Result<int64_t> Repo::DeleteNotImportedByCollection(const Context& ctx, const std::string& bucket) {
  return Write([&](Db& db) {
    return TxR(db, [&](Db& tx) -> Result<int64_t> {
      if (Error err = DeleteNotImportedFaceEmbeddingsByCollection(tx, ctx, bucket)) return Fail(err);
      return DeleteNotImportedMediaByCollection(tx, ctx, bucket);
    });
  });
}

}  // namespace orvanta::db
