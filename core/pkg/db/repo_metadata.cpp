// Edits of a medium's metadata record: the import's data, labels and faces copied in for the
// push, and the user's capture time, position and description, with the date and location
// relations those edits make stale.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <utility>

#include "api/id.h"
#include "db/queries_face.h"
#include "db/queries_label.h"
#include "db/queries_media.h"
#include "db/queries_remote.h"
#include "db/repo.h"
#include "utils/order.h"

namespace orvanta::db {

namespace {

// These numbers are the label_type values handled specially here. A changed time or position
// invalidates the date (0) or location (1) relations, and those two constants select which
// relations to mark or delete. Keyword (6) matters only in SetSearchLabelsMetadata, where a
// keyword label with empty text is kept out of the record.
constexpr int64_t kDateLabel = 0;
constexpr int64_t kLocationLabel = 1;
constexpr int64_t kKeywordLabel = 6;

Result<Bytes> encode(const api::MediaMetaData& md) {
  auto bytes = EncodeMetaData(md);
  if (!bytes) return Fail(Wrap(bytes.error(), "failed to encode metadata"));
  return bytes;
}

// UpdateMetaData, which must change exactly the medium's row.
Error updateMetaDataOfOne(const Context& ctx, Db& tx, int64_t mediaId, const Bytes& metadata) {
  // The query reports how many rows it changed. For a medium from a share that is 0, which becomes
  // the error "expected 1 row got 0 when updating metadata". Returned from inside a transaction,
  // the error also undoes the steps taken before it.
  auto changed = db::UpdateMetaData(tx, ctx, {.MetaData = metadata, .ID = mediaId});
  if (!changed) return changed.error();
  if (*changed != 1) return Error(fmt::format("expected 1 row got {} when updating metadata", *changed));
  return {};
}

// The sizes are compared first, because std::equal with three iterators would read past the end of
// a shorter b. Two empty vectors count as equal.
bool sameVector(const std::vector<float>& a, const std::vector<float>& b) {
  // Element by element: a NaN equals nothing.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The medium's row and its decoded record on the caller's transaction; "media has no metadata"
// without a record. The reads' errors come back unchanged.
Result<std::pair<Medium, api::MediaMetaData>> readRecord(const Context& ctx, Db& tx, int64_t mediaId) {
  auto m = db::FindMediaById(tx, ctx, mediaId);
  if (!m) return Fail(m.error());
  // There are two layers to check: the outer result fails when the record cannot be read, and the
  // inner optional is empty when the row has none. Only after both checks may the record be taken
  // with a double dereference.
  auto md = m->GetMetaData();
  if (!md) return Fail(md.error());
  if (!*md) return Fail(Error("media has no metadata"));
  return std::pair{std::move(*m), std::move(**md)};
}

}  // namespace

Result<Medium> Repo::SetImportInfo(const Context& ctx, int64_t mediaId, const ImportInfo& info) {
  // Read before Write is entered, so UpdatedAt is the time of the call even if the write then has
  // to wait.
  const Time now = clock_->Now().UTC();
  return Write([&](Db& db) {
    return TxR(db, [&](Db& tx) -> Result<Medium> {
      auto m = db::FindMediaById(tx, ctx, mediaId);
      if (!m) return Fail(Wrap(m.error(), "failed to get medium for metadata"));
      auto stored = m->GetMetaData();
      if (!stored) return Fail(Wrap(stored.error(), "failed to decode metadata"));
      // A row without a record starts from an empty one. An existing record is the base, so
      // whatever is not assigned below survives, notably SearchLabels and FaceEmbeddings.
      api::MediaMetaData md = stored->value_or(api::MediaMetaData{});
      md.MediaType = static_cast<api::MediaType>(info.MediaType);
      md.Name = info.FileName;
      // The size is reduced to its low 32 bits: 2^32 + 7 is stored as 7.
      md.FileSize = static_cast<uint32_t>(static_cast<uint64_t>(info.FileSize));
      md.Height = info.Height;
      md.Width = info.Width;
      md.GpsCoords = info.Position;
      md.Device = info.Camera;
      md.Timestamp = info.CaptureTime;
      md.XXH3Hash = info.Xxh3;
      md.SHA1Hash = std::vector<uint8_t>(info.Sha1.begin(), info.Sha1.end());
      md.PhotoMetaData = info.Photo;
      md.VideoMetaData = info.Video;
      // Assigned even when the import has none, like the other optional fields above, so a
      // description from an earlier record is cleared.
      md.Description = info.Description;
      auto bytes = encode(md);
      if (!bytes) return Fail(bytes.error());
      // The row repeats parts of the record in its own columns, so both are written in one
      // statement from the same info. The hash is cast to a signed value for its column: all 64
      // bits set becomes -1 there, while the record keeps the unsigned number.
      if (Error err = SetImportData(tx, ctx,
                                    {.MetaData = *bytes,
                                     .Sha1 = info.Sha1,
                                     .Ts = info.CaptureTime,
                                     .SortOrder = CalculateOrder(info.CaptureTime, mediaId),
                                     .UpdatedAt = now,
                                     .Xxh3 = static_cast<int64_t>(info.Xxh3),
                                     .ID = mediaId})) {
        return Fail(Wrap(err, "failed to set import data"));
      }
      // Read again inside the transaction, so the caller gets the row as it now stands and not the
      // copy fetched before the update.
      return db::FindMediaById(tx, ctx, mediaId);
    });
  });
}

// Carries the medium's pending label relations into its record and settles each relation in the
// same transaction. If any step fails, both the record and the relations stay as they were, and
// the relations are still pending for the next call.
Error Repo::SetSearchLabelsMetadata(const Context& ctx, int64_t mediaId) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      auto m = db::FindMediaById(tx, ctx, mediaId);
      if (!m) return Wrap(m.error(), "failed to get meta data");
      if (!m->MetaData) return Error("media has no metadata");
      auto md = DecodeMetaData(*m->MetaData);
      if (!md) return Wrap(md.error(), "failed to decode metadata");
      auto pending = GetPendingSearchLabelsForMedia(tx, ctx, mediaId);
      if (!pending) return Wrap(pending.error(), "failed to get pending search labels");
      if (pending->empty()) return {};

      // The labels are edited in place through the reference below, so a copy is needed to tell at
      // the end whether anything changed.
      const std::vector<api::ID> before = md->SearchLabels;
      std::vector<api::ID>& labels = md->SearchLabels;
      for (const GetPendingSearchLabelsForMediaRow& label : *pending) {
        const api::ID remoteId = api::IDFromString(label.RemoteID.value_or(""));
        const RemoveMediaSearchTagParams relation{.MediaID = mediaId, .LabelID = label.ID};
        if (label.RelationState == LabelRelationState::Active) {
          // An empty keyword is not added to the record, but its relation is still set clean
          // below; otherwise it would remain pending.
          const bool emptyKeyword = label.LabelType == kKeywordLabel && label.Text.empty();
          if (!emptyKeyword && std::find(labels.begin(), labels.end(), remoteId) == labels.end()) {
            labels.push_back(remoteId);
          }
          if (Error err = SetRemoteMediaSearchTagClean(tx, ctx, relation))
            return Wrap(err, "failed to set remote media search tag clean");
        } else if (label.RelationState == LabelRelationState::Deleted) {
          // A withdrawn relation is deleted outright instead of being set clean, whether or not
          // the record still listed the label.
          if (auto at = std::find(labels.begin(), labels.end(), remoteId); at != labels.end()) labels.erase(at);
          if (Error err = RemoveMediaSearchTag(tx, ctx, relation)) return Wrap(err, "failed to remove media search tag");
        } else {
          // An unknown state, for example 2, aborts the whole call and rolls back the relations
          // already settled in earlier rounds of this loop.
          return Error(fmt::format("invalid label state: {}", std::to_underlying(label.RelationState)));
        }
      }
      // Returning success here commits the settled relations without writing the row, so the
      // medium does not become dirty. A record with {100} and one active relation to 100 ends
      // here; a new 200 together with a withdrawn 100 gives {200} and is written.
      if (labels == before) return {};
      auto bytes = encode(*md);
      if (!bytes) return bytes.error();
      return updateMetaDataOfOne(ctx, tx, mediaId, *bytes);
    });
  });
}

// Merges the faces into the record, then marks the medium's face rows clean. Both happen in one
// transaction, so a failed record write leaves the rows dirty. The record is written even when the
// list is empty or changes nothing.
Error Repo::SetFaceEmbeddingMetadata(const Context& ctx, int64_t mediaId,
                                     const std::vector<api::FaceEmbedding>& faces) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      auto stored = db::GetMetaData(tx, ctx, mediaId);
      if (!stored) return Wrap(stored.error(), "failed to get metadata");
      if (!*stored || (*stored)->empty()) return Error("media has no metadata");
      auto md = DecodeMetaData(**stored);
      if (!md) return Wrap(md.error(), "failed to decode metadata");
      for (const api::FaceEmbedding& face : faces) {
        // Either test is enough: a face with a new Id but the vector of a stored face replaces
        // that one, and a face with a known Id replaces it whatever its vector. The first match
        // wins, and faces appended earlier in this loop are candidates too.
        auto same = [&](const api::FaceEmbedding& f) { return f.Id == face.Id || sameVector(f.Embedding, face.Embedding); };
        auto at = std::find_if(md->FaceEmbeddings.begin(), md->FaceEmbeddings.end(), same);
        if (at == md->FaceEmbeddings.end()) {
          md->FaceEmbeddings.push_back(face);
          continue;
        }
        logger_.Debug("face embedding already exists in media metadata, updating...", slog::Int64("media id", mediaId),
                      slog::String("embedding", fmt::format("[{}]", fmt::join(face.Embedding, " "))));
        *at = face;
      }
      auto bytes = encode(*md);
      if (!bytes) return bytes.error();
      if (Error err = updateMetaDataOfOne(ctx, tx, mediaId, *bytes)) return err;
      // Takes only the medium's id, so its face rows become clean whether or not they were among
      // the faces passed in.
      if (Error err = SetFaceEmbeddingsCleanForMedia(tx, ctx, mediaId)) {
        return Wrap(err, fmt::format("error setting face embeddings clean for media {}", mediaId));
      }
      return {};
    });
  });
}

// Applies one time, one position or both to all listed media in a single transaction: an error on
// one medium undoes the edits of those before it. An absent time or position means "leave as it
// is", not "remove".
Error Repo::BulkUpdateMetadata(const Context& ctx, const std::vector<int64_t>& mediaIds,
                               const std::optional<Time>& time, const std::optional<api::GpsCoordinates>& position) {
  return Write([&](Db& db) -> Error {
    if (!time && !position) return Error("Nothing to update");
    return Tx(db, [&](Db& tx) -> Error {
      for (int64_t id : mediaIds) {
        auto m = db::FindMediaById(tx, ctx, id);
        if (!m) return Wrap(m.error(), "failed to get medium");
        auto stored = m->GetMetaData();
        if (!stored) return Wrap(stored.error(), "failed to decode metadata");
        // Unlike the single edits, which go through readRecord and refuse a medium without a
        // record, a bulk edit gives it a new one.
        api::MediaMetaData md = stored->value_or(api::MediaMetaData{});
        if (position) {
          md.GpsCoords = position;
          // Location relations are only marked deleted and keep their rows, while date relations
          // are deleted at once further down. The record's SearchLabels are not touched in either
          // case.
          if (Error err = MarkDeletedMediaSearchTagsForCategory(tx, ctx, {.MediaID = id, .LabelType = kLocationLabel}))
            return Wrap(err, "failed to mark deleted media search tags");
        }
        // Without a new time the row's time and sort key stay, so only the record is written. The
        // row count is checked here, so one medium from a share fails the whole batch.
        if (!time) {
          auto bytes = encode(md);
          if (!bytes) return bytes.error();
          if (Error err = updateMetaDataOfOne(ctx, tx, id, *bytes)) return err;
          continue;
        }
        md.Timestamp = *time;
        auto bytes = encode(md);
        if (!bytes) return bytes.error();
        // Record, time and sort key change together, and a new position is already in the encoded
        // bytes. No row count is checked on this path: a medium from a share stays unchanged
        // without an error.
        if (Error err = UpdateTimestamp(tx, ctx,
                                        {.Ts = *time, .MetaData = *bytes, .SortOrder = CalculateOrder(*time, id), .ID = id}))
          return Wrap(err, "failed to update timestamp");
        if (Error err = PurgeMediaSearchTagsForCategory(tx, ctx, {.MediaID = id, .LabelType = kDateLabel}))
          return Wrap(err, "failed to purge media search tags for category");
      }
      return {};
    });
  });
}

// Deletes the date relations outright, including those SetTimestamp has only marked as deleted.
Error Repo::PurgeTimeTagsForMedium(const Context& ctx, int64_t mediaId) {
  return Write(
      [&](Db& db) { return PurgeMediaSearchTagsForCategory(db, ctx, {.MediaID = mediaId, .LabelType = kDateLabel}); });
}

// The three single edits below run on the database handle without the repository's lock.

Error Repo::SetDescription(const Context& ctx, int64_t mediaId, const std::string& description) {
  return Tx(db_, [&](Db& tx) -> Error {
    auto record = readRecord(ctx, tx, mediaId);
    if (!record) return record.error();
    api::MediaMetaData& md = record->second;
    // An empty text removes the description instead of storing an empty string.
    md.Description = description.empty() ? std::nullopt : std::optional<std::string>(description);
    auto bytes = encode(md);
    if (!bytes) return bytes.error();
    // Called directly and not through updateMetaDataOfOne, so changing no row, as with a medium
    // from a share, counts as success.
    auto changed = db::UpdateMetaData(tx, ctx, {.MetaData = *bytes, .ID = mediaId});
    return changed ? Error() : changed.error();
  });
}

Error Repo::SetTimestamp(const Context& ctx, int64_t mediaId, const Time& time) {
  return Tx(db_, [&](Db& tx) -> Error {
    // Marked before the record is read; if the medium turns out to have no record, the error below
    // rolls the marks back.
    if (Error err = MarkDeletedMediaSearchTagsForCategory(tx, ctx, {.MediaID = mediaId, .LabelType = kDateLabel}))
      return err;
    auto record = readRecord(ctx, tx, mediaId);
    if (!record) return record.error();
    api::MediaMetaData& md = record->second;
    md.Timestamp = time;
    auto bytes = encode(md);
    if (!bytes) return bytes.error();
    return UpdateTimestamp(tx, ctx,
                           {.Ts = time, .MetaData = *bytes, .SortOrder = CalculateOrder(time, mediaId), .ID = mediaId});
  });
}

// Here an absent position removes the stored one, whereas in BulkUpdateMetadata it means no
// change.
Error Repo::SetGPS(const Context& ctx, int64_t mediaId, const std::optional<api::GpsCoordinates>& position) {
  return Tx(db_, [&](Db& tx) -> Error {
    if (Error err = MarkDeletedMediaSearchTagsForCategory(tx, ctx, {.MediaID = mediaId, .LabelType = kLocationLabel}))
      return err;
    auto record = readRecord(ctx, tx, mediaId);
    if (!record) return record.error();
    auto& [m, md] = *record;
    md.GpsCoords = position;
    auto bytes = encode(md);
    if (!bytes) return bytes.error();
    // A record without a capture time must not move the row to the year 1: keep the row's time.
    const Time time = md.Timestamp.IsZero() && m.Ts ? *m.Ts : md.Timestamp;
    // The same query as for a time edit, so the row's time and sort key are rewritten from the
    // record. A row at 1'600'000'000 whose record says 1'690'000'000 moves to the latter.
    return UpdateTimestamp(tx, ctx,
                           {.Ts = time, .MetaData = *bytes, .SortOrder = CalculateOrder(time, mediaId), .ID = mediaId});
  });
}

}  // namespace orvanta::db
