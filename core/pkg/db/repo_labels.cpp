// Search labels, their relations to media, and the changes of both still to reach the service.
#include <fmt/format.h>

#include <span>

#include "db/connection.h"
#include "db/queries_face.h"
#include "db/queries_label.h"
#include "db/repo.h"
#include "utils/vector.h"

namespace orvanta::db {

namespace {

// Closes stmt and returns err, or the close's error when err is none.
Error closeWith(Stmt& stmt, Error err) {
  // The close comes before the choice, so the statement is released on the failing path too. An
  // err already set wins over a close error, because it names the row that went wrong.
  Error closed = stmt.Close();
  return err ? err : closed;
}

}  // namespace

// ---- reads ----

Result<std::vector<SearchLabel>> Repo::GetSearchLabelWhereLike(const Context& ctx, int64_t language,
                                                               const std::string& text) {
  // The text goes in without wildcards and the query adds them: "sun" finds "sunset". Hidden
  // labels are found as well, unlike in GetSearchLabelsForMedia.
  return Read([&](Db& db) { return GetSearchLabelsLike(db, ctx, {.Language = language, .Concat = text}); });
}

Result<std::vector<SearchLabel>> Repo::GetLocallyModifiedSearchLabels(const Context& ctx) {
  // The db:: is needed: inside a member function the plain name finds Repo's own method first and
  // hides the free query function. The same holds wherever a query shares its method's name.
  return Read([&](Db& db) { return db::GetLocallyModifiedSearchLabels(db, ctx); });
}

Result<std::vector<SearchLabel>> Repo::GetNewLocalSearchLabels(const Context& ctx) {
  return Read([&](Db& db) { return db::GetNewLocalSearchLabels(db, ctx); });
}

Result<std::vector<SearchLabel>> Repo::GetSearchLabelsForMedia(const Context& ctx, int64_t mediaId, int64_t language) {
  return Read([&](Db& db) { return GetSearchLabelForMedia(db, ctx, {.MediaID = mediaId, .Language = language}); });
}

Result<std::vector<SearchLabel>> Repo::GetAllSearchLabelsForMedia(const Context& ctx, int64_t mediaId) {
  return Read([&](Db& db) { return GetAllSearchLabelForMedia(db, ctx, mediaId); });
}

Result<std::vector<SearchLabel>> Repo::GetYearSearchLabels(const Context& ctx, int64_t limit) {
  return Read([&](Db& db) { return db::GetYearSearchLabels(db, ctx, limit); });
}

Result<bool> Repo::SearchLabelHasMedia(const Context& ctx, int64_t labelId) {
  return Read([&](Db& db) -> Result<bool> {
    // The query answers with an integer, so its error has to be passed on by hand before the
    // number becomes a bool. An id with no label gives false, not an error.
    Result<int64_t> has = db::SearchLabelHasMedia(db, ctx, labelId);
    if (!has) return Fail(has.error());
    return *has != 0;
  });
}

Result<std::vector<Medium>> Repo::SearchMediaWhereLabelLike(const Context& ctx, const std::string& text) {
  return Read([&](Db& db) { return GetMediaWhereLabelLike(db, ctx, text); });
}

Result<std::vector<Medium>> Repo::SearchMediaWhereTypeAndLabelStartsWith(const Context& ctx, int64_t labelType,
                                                                         const std::string& prefix) {
  return Read(
      [&](Db& db) { return GetMediaWhereTypeAndLabelStartsWith(db, ctx, {.LabelType = labelType, .Concat = prefix}); });
}

Result<std::vector<Medium>> Repo::SearchMediaWhereLabel(const Context& ctx, int64_t labelId) {
  return Read([&](Db& db) { return GetMediaForLabelId(db, ctx, labelId); });
}

Result<std::vector<Medium>> Repo::GetNotIndexedMediaItems(const Context& ctx, int64_t labelType) {
  return Read([&](Db& db) { return db::GetNotIndexedMediaItems(db, ctx, labelType); });
}

// An unknown remote id comes back as an error for which IsNoRowsError is true. Callers must test
// for that to tell a missing label from a failed read.
Result<SearchLabel> Repo::FindSearchLabelByRemoteId(const Context& ctx, const std::string& remoteId) {
  return Read([&](Db& db) { return db::FindSearchLabelByRemoteId(db, ctx, remoteId); });
}

std::optional<SearchLabel> Repo::FindSearchLabelExactMatch(const Context& ctx, int64_t language, int64_t labelType,
                                                           const std::string& text) {
  return Read([&](Db& db) -> std::optional<SearchLabel> {
    Result<SearchLabel> label =
        db::FindSearchLabelExactMatch(db, ctx, {.Language = language, .Text = text, .LabelType = labelType});
    // No match and a failed query take the same path and both return nullopt, so callers cannot
    // tell them apart. Use a lookup that returns a Result, such as FindSearchLabelByRemoteId,
    // where the difference matters.
    if (!label) {
      warnLookupFailed("FindSearchLabelExactMatch", label.error(), slog::Int64("language", language),
                       slog::Int64("labelType", labelType), slog::String("text", text));
      return std::nullopt;
    }
    return std::move(*label);
  });
}

// ---- label writes ----

Result<SearchLabel> Repo::InsertSearchLabel(const Context& ctx, int64_t language, int64_t labelType,
                                            const std::string& text, int64_t autocompleteOrder, bool visible) {
  return Write([&](Db& db) {
    // A label with the same language, type and text is merged into the stored row, so the returned
    // ID may belong to an older label and Visible may differ from the argument. One statement
    // needs no Tx around it.
    return db::InsertSearchLabel(db, ctx,
                                 {.Language = language,
                                  .LabelType = labelType,
                                  .Text = text,
                                  .AutocompleteOrder = autocompleteOrder,
                                  .Visible = visible});
  });
}

Error Repo::InsertSearchLabelsForMedium(const Context& ctx, int64_t mediaId, const std::vector<MediumLabel>& labels) {
  // Returning before Write means an empty list takes no lock, so the call also works from inside
  // another writer's callback. The other list methods here begin the same way.
  if (labels.empty()) return {};
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      for (const MediumLabel& l : labels) {
        auto row = db::InsertSearchLabel(tx, ctx,
                                         {.Language = l.Language,
                                          .LabelType = l.LabelType,
                                          .Text = l.Text,
                                          .AutocompleteOrder = l.AutocompleteOrder,
                                          .Visible = l.Visible});
        if (!row) {
          // A constraint error undoes its own statement and leaves the transaction usable, so the
          // loop goes on. There is no row to relate in that case, hence the continue: from "a",
          // "refused", "c" the labels "a" and "c" are stored.
          if (IsConstraintError(row.error())) continue;
          return row.error();
        }
        // row->ID is the stored label's id whether the insert made a new row or met an existing
        // one. Dirty = 1 marks a new relation as a change still to be sent.
        Error err = InsertMediaSearchTag(tx, ctx, {.MediaID = mediaId, .LabelID = row->ID, .Dirty = 1});
        // When the medium does not exist the foreign key refuses the relation, and the label
        // inserted just before stays. Any other error leaves the callback and rolls back the whole
        // call.
        if (err && !IsConstraintError(err)) return err;
      }
      // Success is also returned when labels or relations were skipped, so it does not promise
      // that each one was stored.
      return Error();
    });
  });
}

Error Repo::InsertSearchLabelsBulk(const Context& ctx, const std::vector<InsertRemoteSearchLabelParams>& labels) {
  if (labels.empty()) return {};
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      // Prepared once and run for each label. After this point both ways out close the statement:
      // closeWith on a failure, Close at the end.
      Result<Stmt> stmt = PrepareInsertRemoteSearchLabel(tx, ctx);
      if (!stmt) return stmt.error();
      for (const InsertRemoteSearchLabelParams& l : labels) {
        auto done = stmt->ExecContext(ctx, l);
        // The first failure ends the loop, constraint errors included, and the rollback drops the
        // labels stored before it. InsertSearchLabelsForMedium is more lenient and skips those.
        if (!done) return closeWith(*stmt, done.error());
      }
      return stmt->Close();
    });
  });
}

Error Repo::UpdateSearchLabel(const Context& ctx, const SearchLabel& label) {
  return Write([&](Db& db) {
    return db::UpdateSearchLabel(db, ctx,
                                 {.Language = label.Language,
                                  .LabelType = label.LabelType,
                                  .Text = label.Text,
                                  .AutocompleteOrder = label.AutocompleteOrder,
                                  .Visible = label.Visible,
                                  .ID = label.ID});
  });
}

Error Repo::SetRemoteSearchLabelInfo(const Context& ctx, const std::string& remoteId, int64_t id) {
  return Write([&](Db& db) -> Error {
    Result<int64_t> changed = db::SetRemoteSearchLabelInfo(db, ctx, {.RemoteID = remoteId, .ID = id});
    if (!changed) return changed.error();
    // An UPDATE that matches nothing is no error to SQLite, so the row count is checked here. An
    // unknown id changes 0 rows and gives "expected 1 row got 0 ...".
    if (*changed != 1)
      return Error(fmt::format("expected 1 row got {} when updating remote search label info", *changed));
    return {};
  });
}

Error Repo::SetSearchLabelsClean(const Context& ctx, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      Result<Stmt> stmt = PrepareSetSearchLabelClean(tx, ctx);
      if (!stmt) return stmt.error();
      for (int64_t id : ids) {
        auto done = stmt->ExecContext(ctx, id);
        // The message names the id that stopped the list, since the rollback leaves no trace of
        // how far it came. With ids 1, 2, 3 and a failure at 2, label 1 is dirty again and 3 was
        // not tried.
        if (!done) return closeWith(*stmt, Wrap(done.error(), fmt::format("error setting search label {} clean", id)));
      }
      return stmt->Close();
    });
  });
}

Error Repo::DeleteSearchLabels(const Context& ctx, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      Result<Stmt> stmt = PrepareDeleteSearchLabel(tx, ctx);
      if (!stmt) return stmt.error();
      for (int64_t id : ids) {
        auto done = stmt->ExecContext(ctx, id);
        // A label that still has a relation is refused by a constraint, which undoes the whole
        // list. Wrap keeps the cause, so IsConstraintError still recognises the returned error.
        if (!done) return closeWith(*stmt, Wrap(done.error(), fmt::format("error deleting search label {}", id)));
      }
      return stmt->Close();
    });
  });
}

// Marking keeps the row and sets its state to deleted, whereas DeleteSearchLabel below removes the
// row itself.
Error Repo::MarkSearchLabelForDeletion(const Context& ctx, int64_t id) {
  return Write([&](Db& db) { return db::MarkSearchLabelForDeletion(db, ctx, id); });
}

Error Repo::DeleteSearchLabel(const Context& ctx, int64_t id) {
  return Write([&](Db& db) { return db::DeleteSearchLabel(db, ctx, id); });
}

// Call DeleteMediaRelationsForLabelType first. While a label of this type still has a relation,
// even a withdrawn one, this fails with a constraint error and removes nothing.
Error Repo::ResetIndexForLabelType(const Context& ctx, int64_t labelType) {
  return Write([&](Db& db) { return Tx(db, [&](Db& tx) { return db::ResetIndexForLabelType(tx, ctx, labelType); }); });
}

// This commits on its own, separately from ResetIndexForLabelType. If the second call fails, the
// labels of the type remain without their relations.
Error Repo::DeleteMediaRelationsForLabelType(const Context& ctx, int64_t labelType) {
  return Write(
      [&](Db& db) { return Tx(db, [&](Db& tx) { return db::DeleteMediaRelationsForLabelType(tx, ctx, labelType); }); });
}

// ---- relation writes ----

Error Repo::InsertSearchLabelMedia(const Context& ctx, int64_t labelId, int64_t mediaId) {
  // Dirty = 1 counts for a new or a revived relation. One that is already active keeps its flag,
  // so inserting it again does not queue it for sending.
  return Write(
      [&](Db& db) { return InsertMediaSearchTag(db, ctx, {.MediaID = mediaId, .LabelID = labelId, .Dirty = 1}); });
}

Error Repo::InsertSearchLabelMediaRemote(const Context& ctx, int64_t labelId, int64_t mediaId) {
  // Dirty = 0 because the relation came from the service, so it does not show up in
  // GetPendingSearchTagMedia.
  return Write(
      [&](Db& db) { return InsertMediaSearchTag(db, ctx, {.MediaID = mediaId, .LabelID = labelId, .Dirty = 0}); });
}

Error Repo::InsertSearchLabelMediaBulk(const Context& ctx, const std::vector<LabelMediumRelation>& relations) {
  if (relations.empty()) return {};
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      // This is a different statement from the one behind InsertSearchLabelMedia: it leaves a
      // withdrawn relation withdrawn, where the single insert makes it active again.
      Result<Stmt> stmt = PrepareInsertRemoteMediaSearchTag(tx, ctx);
      if (!stmt) return stmt.error();
      for (const LabelMediumRelation& r : relations) {
        // SQLite undoes only the failing statement; the transaction goes on.
        InsertRemoteMediaSearchTagParams arg{.LabelID = r.LabelId, .MediaID = r.MediaId};
        // A failure is logged with both ids and the loop goes on, so the caller gets success even
        // if some relations were refused. Only prepare, close and transaction errors are returned.
        if (auto done = stmt->ExecContext(ctx, arg); !done) {
          logger_.Error("error inserting search label media", slog::Int64("labelId", r.LabelId),
                        slog::Int64("mediaId", r.MediaId), slog::String("error", done.error().Text()));
        }
      }
      return stmt->Close();
    });
  });
}

Error Repo::DeleteSearchLabelMediaBulk(const Context& ctx, const std::vector<LabelMediumRelation>& relations) {
  if (relations.empty()) return {};
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      Result<Stmt> stmt = PrepareRemoveMediaSearchTag(tx, ctx);
      if (!stmt) return stmt.error();
      for (const LabelMediumRelation& r : relations) {
        // Removing a relation that has no row changes nothing and is not an error, so nothing is
        // logged for it. Real failures are logged and passed over as in the bulk insert.
        if (auto done = stmt->ExecContext(ctx, RemoveMediaSearchTagParams{.MediaID = r.MediaId, .LabelID = r.LabelId});
            !done) {
          logger_.Error("error removing search label media", slog::Int64("labelId", r.LabelId),
                        slog::Int64("mediaId", r.MediaId), slog::String("error", done.error().Text()));
        }
      }
      return stmt->Close();
    });
  });
}

// The medium comes first here, but the label comes first in InsertSearchLabelMedia. Both are
// int64_t, so the compiler accepts them swapped.
Error Repo::RemoveSearchLabelForMedia(const Context& ctx, int64_t mediaId, int64_t labelId) {
  return Write([&](Db& db) { return RemoveMediaSearchTag(db, ctx, {.MediaID = mediaId, .LabelID = labelId}); });
}

// ---- changes still to reach the service ----

Result<std::vector<GetPendingSearchTagMediaRow>> Repo::GetPendingSearchTagMedia(const Context& ctx) {
  return Write([&](Db& db) { return db::GetPendingSearchTagMedia(db, ctx); });
}

Result<std::vector<GetPendingSearchTagMediaRow>> Repo::GetPendingFaceEmbeddingMedia(const Context& ctx) {
  return Read([&](Db& db) -> Result<std::vector<GetPendingSearchTagMediaRow>> {
    auto rows = db::GetPendingFaceEmbeddingMedia(db.Unlogged(), ctx);
    if (!rows) return Fail(Wrap(rows.error(), "error getting pending face embedding media"));
    std::vector<GetPendingSearchTagMediaRow> out;
    // Next returns false at the end of the rows and also when reading fails. The Err check after
    // the loop tells the two apart, so a list cut short is not returned as complete.
    while (rows->Next()) {
      GetPendingSearchTagMediaRow row;
      if (Error err = rows->Scan(row)) {
        return Fail(Wrap(err, "error scanning pending face embedding media"));
      }
      out.push_back(std::move(row));
    }
    if (Error err = rows->Err()) return Fail(err);
    return out;
  });
}

Result<std::vector<FaceEmbedding>> Repo::GetPendingFaceEmbeddingsForMedia(const Context& ctx, int64_t mediaId) {
  return Read([&](Db& db) -> Result<std::vector<FaceEmbedding>> {
    auto rows = db::GetPendingFaceEmbeddingsForMedia(db.Unlogged(), ctx, mediaId);
    if (!rows)
      return Fail(Wrap(rows.error(), fmt::format("error getting pending face embeddings for media {}", mediaId)));
    std::vector<FaceEmbedding> out;
    while (rows->Next()) {
      GetPendingFaceEmbeddingsForMediaRow r;
      if (Error err = rows->Scan(r)) {
        return Fail(Wrap(err, fmt::format("error scanning pending face embedding for media {}", mediaId)));
      }
      // fe refers into r, and r is made anew for each row. A cluster id from the row before can
      // therefore not linger when this row has none.
      FaceEmbedding& fe = r.Face;
      // The vector and the cluster id are scanned beside the face because both need converting
      // first. The blob holds raw float32 values, so 512 bytes become 128 floats.
      fe.Embedding = DeserializeFloat32(r.Embedding);
      // The vector table stores no cluster as 0, never NULL.
      if (r.ClusterID != 0) fe.ClusterID = r.ClusterID;
      out.push_back(std::move(fe));
    }
    if (Error err = rows->Err()) {
      return Fail(Wrap(err, fmt::format("error iterating over pending face embeddings for media {}", mediaId)));
    }
    return out;
  });
}

}  // namespace orvanta::db
