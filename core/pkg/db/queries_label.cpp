/*
 * Holds the SQL for search labels, their memberships in media items and the media searches as
 * compile-time constants, with thin functions that hand a statement and its parameters to Queries.
 * Placeholders stand in the order of the field lists in the parameter structs, so the two must
 * change together. The leading "-- name" line of a statement is an SQL comment and needs its
 * newline, or it would swallow the SQL behind it. Labels and memberships share the `state` and
 * `dirty` scheme: marking functions set it, the pending lists read it and the clean functions
 * clear it. A full reset or a reset by type must delete memberships before labels.
 */
#include "db/queries_label.h"

#include "db/media_columns.h"
#include "db/media_columns_m.h"

namespace orvanta::db {

namespace {

// Serves both the plain reads and the RETURNING clause of insertSearchLabel, so a stored row comes
// back in the same shape as a read one.
#define LABEL_COLUMNS "id, language, label_type, text, autocomplete_order, dirty, state, remote_id, visible"
// The same columns in the same order for joins; the prefix is needed because search_label_media
// also has `state` and `dirty`, which would be ambiguous. The order also matches the field list of
// GetPendingSearchLabelsForMediaRow, which appends the membership's state.
#define SL_LABEL_COLUMNS \
  "sl.id, sl.language, sl.label_type, sl.text, sl.autocomplete_order, sl.dirty, sl.state, sl.remote_id, sl.visible"
#define SELECT_LABELS "SELECT " LABEL_COLUMNS " FROM search_label\n"
// Ends inside the WHERE clause, so a user adds either " AND ..." or a newline. It takes the media
// id as the first parameter; further placeholders come after it.
#define LABELS_OF_MEDIA \
  "FROM search_label sl INNER JOIN search_label_media slm ON slm.label_id = sl.id\nWHERE slm.media_id = ?"
// DISTINCT is needed because an item can match through several labels and the joins yield one row
// for each. Users filter the label through the alias `st`.
#define SELECT_FOUND_MEDIA                                      \
  "SELECT DISTINCT " ORVANTA_M_MEDIA_COLUMNS " FROM media m\n" \
  "INNER JOIN search_label_media slm ON slm.media_id = m.id\n"  \
  "INNER JOIN search_label st ON st.id = slm.label_id\n"
// Starts with a bare condition, so the text before it must end in "AND ". SQLite treats NULL as
// smaller than other values, which is why DESC puts items without `ts` last.
#define FOUND_MEDIA_END "slm.state = 0 AND m.state <= 2 AND m.hidden = 0\nORDER BY m.ts DESC\n"
// Refers to the outer table by its full name, so it only fits statements that use
// search_label_media without an alias. Its placeholder for the type follows the media id.
#define OF_TYPE "EXISTS (SELECT 1 FROM search_label sl WHERE sl.id = search_label_media.label_id AND sl.label_type = ?)"

// ---- Labels ----

constexpr OneQuery findSearchLabelByRemoteId = "-- name: FindSearchLabelByRemoteId :one\n" SELECT_LABELS
                                               "WHERE remote_id = ?\n";

// The conflict target of insertRemoteSearchLabel needs a unique index on these three columns, so
// at most one row matches. The text is bound before the type here, unlike in the inserts.
constexpr OneQuery findSearchLabelExactMatch = "-- name: FindSearchLabelExactMatch :one\n" SELECT_LABELS
                                               "WHERE language = ? AND text = ? AND label_type = ?\n";

// On a conflict the update still yields a row, so RETURNING gives the caller the id in both cases;
// DO NOTHING would return none. Example: a stored row with visible 1 meets an insert with visible
// 0, and 0 OR 1 keeps it at 1.
constexpr OneQuery insertSearchLabel =
    "-- name: InsertSearchLabel :one\n"
    "INSERT INTO search_label (language, label_type, text, autocomplete_order, visible, dirty) VALUES (?, ?, ?, ?, ?, 1)\n"
    "ON CONFLICT DO UPDATE SET autocomplete_order = excluded.autocomplete_order,\n"
    "  visible = (excluded.visible OR search_label.visible)\n"
    "RETURNING " LABEL_COLUMNS "\n";

// Leaves `state` and `remote_id` alone, so a label with a service id, other than a date, then
// turns up in getLocallyModifiedSearchLabels.
constexpr ExecQuery updateSearchLabel = R"(-- name: UpdateSearchLabel :exec
UPDATE search_label SET language = ?1, label_type = ?2, text = ?3, autocomplete_order = ?4, visible = ?5, dirty = 1 WHERE id = ?6
)";

constexpr ExecQuery deleteSearchLabel = R"(-- name: DeleteSearchLabel :exec
DELETE FROM search_label WHERE id = ?
)";

// Keeps the row so the deletion can still be sent: getSearchLabels drops it at once, while
// getLocallyModifiedSearchLabels returns it if it has a service id and is not a date.
constexpr ExecQuery markSearchLabelForDeletion = R"(-- name: MarkSearchLabelForDeletion :exec
UPDATE search_label SET state = 1, dirty = true WHERE id = ?
)";

// Setting state to 0 also lifts a deletion mark, so the order against markSearchLabelForDeletion
// matters: the later of the two decides the state.
constexpr ExecRowsQuery setRemoteSearchLabelInfo = R"(-- name: SetRemoteSearchLabelInfo :execrows
UPDATE search_label SET remote_id = ?, dirty = 0, state = 0 WHERE id = ?
)";

// Clears only the dirty mark. A label with state 1 keeps that state, but no longer appears in
// getLocallyModifiedSearchLabels.
constexpr ExecQuery setSearchLabelClean = R"(-- name: SetSearchLabelClean :exec
UPDATE search_label SET dirty = 0 WHERE id = ?
)";

// The parentheses matter, since AND binds tighter than OR: without them the labels of the asked
// language would skip the visibility and state tests.
constexpr ManyQuery getSearchLabels = "-- name: GetSearchLabels :many\n" SELECT_LABELS
                                      "WHERE (language = ? OR language = 0) AND visible = true AND state = 0\n";

// The doubled percent signs match the same as single ones: "an" becomes "%%an%%" and finds
// "Kansas". An empty search text matches every text, the empty placeholder included.
constexpr ManyQuery getSearchLabelsLike = "-- name: GetSearchLabelsLike :many\n" SELECT_LABELS
                                          "WHERE (language = ? OR language = 0) AND text LIKE CONCAT('%%',?,'%%') "
                                          "AND state = 0\n"
                                          "ORDER BY autocomplete_order ASC\n";

// SQLite reads a negative limit as no limit, while 0, the default in the parameter struct, returns
// nothing. Labels with equal order come in no defined sequence.
constexpr ManyQuery getAutoCompleteForCategory = "-- name: GetAutoCompleteForCategory :many\n" SELECT_LABELS
                                                 "WHERE label_type = ? AND (language = ? OR language = 0)\n"
                                                 "ORDER BY autocomplete_order ASC LIMIT ?\n";

// GLOB must cover the whole text, so "2023" matches and "May 2023" does not. With exactly four
// digits, text order equals number order. Language is not filtered, so a year stored under two
// languages comes twice.
constexpr ManyQuery getYearSearchLabels = "-- name: GetYearSearchLabels :many\n" SELECT_LABELS
                                          "WHERE label_type = 0 AND text GLOB '[0-9][0-9][0-9][0-9]' AND visible = 1\n"
                                          "ORDER BY text DESC LIMIT ?\n";

// Includes rows with state 1, so a caller has to look at `state` to tell a deletion from a change.
constexpr ManyQuery getLocallyModifiedSearchLabels = "-- name: GetLocallyModifiedSearchLabels :many\n" SELECT_LABELS
                                                     "WHERE dirty = 1 AND remote_id IS NOT NULL AND label_type != 0\n";

// The missing service id alone selects a row, without a look at `dirty`. The opposite NULL tests
// keep this list and getLocallyModifiedSearchLabels disjoint.
constexpr ManyQuery getNewLocalSearchLabels = "-- name: GetNewLocalSearchLabels :many\n" SELECT_LABELS
                                              "WHERE remote_id IS NULL AND label_type != 0\n";

// Run deleteMediaRelationsForLabelType first: a single label of the type that still has a
// membership makes the whole statement fail.
constexpr ExecQuery resetIndexForLabelType = R"(-- name: ResetIndexForLabelType :exec
DELETE FROM search_label WHERE label_type = ?
)";

constexpr ExecQuery resetIndexLabel = R"(-- name: ResetIndexLabel :exec
DELETE FROM search_label
)";

constexpr ManyQuery searchLabelDump = "-- name: SearchLabelDump :many\n" SELECT_LABELS;

// ---- Memberships ----

constexpr ExecQuery insertRemoteSearchLabel =
    "-- name: InsertRemoteSearchLabel :exec\n"
    "INSERT INTO search_label(language, label_type, text, autocomplete_order, dirty, state, remote_id, visible) "
    "VALUES (?,?,?,?,0,?,?,?)\n"
    "ON CONFLICT (language, label_type, text) DO UPDATE SET remote_id = excluded.remote_id, dirty = 0, "
    "visible = (excluded.visible OR search_label.visible)\n"
    "WHERE search_label.remote_id IS NULL\n";

// Leaves `dirty` and `state` to the table's defaults. The label id is bound before the media id,
// the reverse of insertMediaSearchTag; both are plain integers, so the compiler would not notice a
// swap.
constexpr ExecQuery insertRemoteMediaSearchTag = R"(-- name: InsertRemoteMediaSearchTag :exec
INSERT INTO search_label_media (label_id, media_id) VALUES (?, ?)
ON CONFLICT DO NOTHING
)";

// The WHERE limits the update to deleted memberships. Example: a row with state 1 and dirty 1,
// inserted again with dirty 0, ends with state 0 and dirty 0; an active row with dirty 1 stays at
// 1.
constexpr ExecQuery insertMediaSearchTag = R"(-- name: InsertMediaSearchTag :exec
INSERT INTO search_label_media (media_id, label_id, dirty) VALUES (?, ?, ?)
ON CONFLICT (media_id, label_id) DO UPDATE SET state = 0, dirty = excluded.dirty
WHERE search_label_media.state != 0
)";

constexpr ExecQuery removeMediaSearchTag = R"(-- name: RemoveMediaSearchTag :exec
DELETE FROM search_label_media WHERE media_id = ? AND label_id = ?
)";

// Leaves `state` alone, so a membership marked deleted remains as a clean row with state 1 until
// it is removed.
constexpr ExecQuery setRemoteMediaSearchTagClean = R"(-- name: SetRemoteMediaSearchTagClean :exec
UPDATE search_label_media SET dirty = 0 WHERE media_id = ? AND label_id = ?
)";

// Keeps the rows so that getPendingSearchLabelsForMedia can report the deletions. A later
// insertMediaSearchTag for the same pair makes the row active again.
constexpr ExecQuery markDeletedMediaSearchTagsForCategory = "-- name: MarkDeletedMediaSearchTagsForCategory :exec\n"
                                                            "UPDATE search_label_media SET state = 1, dirty = 1\n"
                                                            "WHERE media_id = ? AND " OF_TYPE "\n";

constexpr ExecQuery purgeMediaSearchTagsForCategory = "-- name: PurgeMediaSearchTagsForCategory :exec\n"
                                                      "DELETE FROM search_label_media WHERE media_id = ? AND " OF_TYPE
                                                      "\n";

// Finds the type through search_label, so it has to run while the labels still exist.
constexpr ExecQuery deleteMediaRelationsForLabelType = R"(-- name: DeleteMediaRelationsForLabelType :exec
DELETE FROM search_label_media WHERE label_id IN (SELECT id FROM search_label WHERE label_type = ?)
)";

constexpr ExecQuery resetIndexLabelMedia = R"(-- name: ResetIndexLabelMedia :exec
DELETE FROM search_label_media
)";

constexpr OneQuery getSearchLabelMediaCount = R"(-- name: GetSearchLabelMediaCount :one
SELECT COUNT(*) FROM search_label_media WHERE label_id = ?
)";

// Yields one row even for an unknown label, so that case gives 0 and not ErrNoRows. EXISTS can
// stop at the first membership, where the count has to visit them all.
constexpr OneQuery searchLabelHasMedia = R"(-- name: SearchLabelHasMedia :one
SELECT EXISTS(SELECT media_id, label_id, dirty, state FROM search_label_media WHERE label_id = ?)
)";

constexpr ManyQuery dumpSearchLabelMedia = R"(-- name: DumpSearchLabelMedia :many
SELECT media_id, label_id, dirty, state FROM search_label_media
)";

// The test for a non-empty text drops the placeholder labels, which only record that an indexer
// found nothing.
constexpr ManyQuery getSearchLabelForMedia =
    "-- name: GetSearchLabelForMedia :many\n"
    "SELECT " SL_LABEL_COLUMNS "\n" LABELS_OF_MEDIA
    " AND (sl.language = ? OR sl.language = 0) AND sl.visible = 1 AND sl.text != '' AND slm.state = 0\n";

constexpr ManyQuery getAllSearchLabelForMedia = "-- name: GetAllSearchLabelForMedia :many\n"
                                                "SELECT " SL_LABEL_COLUMNS "\n" LABELS_OF_MEDIA "\n";

// The alias keeps the membership's state apart from the label's own `state`, already in the column
// list. The membership's state tells whether the label was added to the item or taken from it.
constexpr ManyQuery getPendingSearchLabelsForMedia =
    "-- name: GetPendingSearchLabelsForMedia :many\n"
    "SELECT " SL_LABEL_COLUMNS ", slm.state AS relation_state\n" LABELS_OF_MEDIA
    " AND slm.dirty = 1 AND sl.label_type != 0 AND sl.remote_id IS NOT NULL\n";

// Does not ask for a service id, unlike getPendingSearchLabelsForMedia. An item can thus be listed
// here while its own pending list is still empty because its labels have no id yet.
constexpr ManyQuery getPendingSearchTagMedia = R"(-- name: GetPendingSearchTagMedia :many
SELECT DISTINCT m.id, m.meta_data FROM media m
INNER JOIN search_label_media slm ON slm.media_id = m.id
INNER JOIN search_label sl ON sl.id = slm.label_id
WHERE slm.dirty = 1 AND sl.label_type != 0
)";

// Needs no join to search_label, since the membership already holds the label id; the label's own
// state therefore plays no part.
constexpr ManyQuery getMediaForLabelId = "-- name: GetMediaForLabelId :many\n"
                                         "SELECT DISTINCT " ORVANTA_M_MEDIA_COLUMNS " FROM media m\n"
                                         "INNER JOIN search_label_media slm ON slm.media_id = m.id\n"
                                         "WHERE slm.label_id = ? AND " FOUND_MEDIA_END;

// With an empty text, every item with an active membership matches if it passes the state and
// hidden tests, even one that only has a placeholder label.
constexpr ManyQuery getMediaWhereLabelLike = "-- name: GetMediaWhereLabelLike :many\n" SELECT_FOUND_MEDIA
                                             "WHERE st.text LIKE CONCAT('%%',?,'%%') AND " FOUND_MEDIA_END;

constexpr ManyQuery getMediaWhereTypeAndLabelStartsWith =
    "-- name: GetMediaWhereTypeAndLabelStartsWith :many\n" SELECT_FOUND_MEDIA
    "WHERE st.label_type = ? AND st.text LIKE CONCAT(?,'%%') AND " FOUND_MEDIA_END;

// A placeholder label counts as a membership, so an item for which nothing was found leaves the
// list too. Marking its memberships of the type deleted brings it back, because the inner query
// takes only state 0.
constexpr ManyQuery getNotIndexedMediaItems =
    "-- name: GetNotIndexedMediaItems :many\n"
    "SELECT " ORVANTA_MEDIA_COLUMNS " FROM media\n"
    "WHERE state > -6 AND state < 3 AND meta_data IS NOT NULL AND NOT from_share AND id NOT IN (\n"
    "  SELECT slm.media_id FROM search_label_media slm INNER JOIN search_label sl ON sl.id = slm.label_id\n"
    "  WHERE slm.state = 0 AND sl.label_type = ?)\n";

// The left joins keep items without labels. For those GROUP_CONCAT gives NULL, which COALESCE
// turns into an empty string because the row's Labels field is not optional. Memberships of any
// state are included, and the texts are joined in no defined order.
constexpr ManyQuery searchLabelMediaDump = R"(-- name: SearchLabelMediaDump :many
SELECT m.id, m.local_reference, COALESCE(GROUP_CONCAT(sl.text, ', '), '') AS labels
FROM media m
LEFT JOIN search_label_media slm ON slm.media_id = m.id
LEFT JOIN search_label sl ON sl.id = slm.label_id
GROUP BY m.id
)";

#undef LABEL_COLUMNS
#undef SL_LABEL_COLUMNS
#undef SELECT_LABELS
#undef LABELS_OF_MEDIA
#undef SELECT_FOUND_MEDIA
#undef FOUND_MEDIA_END
#undef OF_TYPE

}  // namespace

// ---- Labels ----

Result<SearchLabel> FindSearchLabelByRemoteId(const Queries& q, const Context& ctx,
                                              const std::optional<std::string>& remoteID) {
  // An empty optional, bound as NULL, finds nothing even though labels without a service id exist,
  // since "= NULL" is never true in SQL.
  return q.One<SearchLabel>(ctx, findSearchLabelByRemoteId, remoteID);
}

Result<SearchLabel> FindSearchLabelExactMatch(const Queries& q, const Context& ctx,
                                              const FindSearchLabelExactMatchParams& arg) {
  return q.One<SearchLabel>(ctx, findSearchLabelExactMatch, arg);
}

Result<SearchLabel> InsertSearchLabel(const Queries& q, const Context& ctx, const InsertSearchLabelParams& arg) {
  return q.One<SearchLabel>(ctx, insertSearchLabel, arg);
}

Error UpdateSearchLabel(const Queries& q, const Context& ctx, const UpdateSearchLabelParams& arg) {
  return q.Exec(ctx, updateSearchLabel, arg);
}

Error DeleteSearchLabel(const Queries& q, const Context& ctx, int64_t id) {
  return q.Exec(ctx, deleteSearchLabel, id);
}

Error MarkSearchLabelForDeletion(const Queries& q, const Context& ctx, int64_t id) {
  return q.Exec(ctx, markSearchLabelForDeletion, id);
}

Result<int64_t> SetRemoteSearchLabelInfo(const Queries& q, const Context& ctx,
                                         const SetRemoteSearchLabelInfoParams& arg) {
  return q.ExecRows(ctx, setRemoteSearchLabelInfo, arg);
}

Error SetSearchLabelClean(const Queries& q, const Context& ctx, int64_t id) {
  return q.Exec(ctx, setSearchLabelClean, id);
}

// A local twin keeps its own order and state; the pulled values for these are not applied. If the
// twin already has a service id, the update's WHERE skips it and the call succeeds without a
// change.
Error InsertRemoteSearchLabel(const Queries& q, const Context& ctx, const InsertRemoteSearchLabelParams& arg) {
  return q.Exec(ctx, insertRemoteSearchLabel, arg);
}

// Prepares the very text that InsertRemoteSearchLabel runs, so bulk and single inserts follow the
// same conflict rules. The caller binds the values in the order of InsertRemoteSearchLabelParams.
Result<Stmt> PrepareInsertRemoteSearchLabel(DBTX& db, const Context& ctx) {
  return db.PrepareContext(ctx, insertRemoteSearchLabel.Text());
}

Result<Stmt> PrepareSetSearchLabelClean(DBTX& db, const Context& ctx) {
  return db.PrepareContext(ctx, setSearchLabelClean.Text());
}

Result<Stmt> PrepareDeleteSearchLabel(DBTX& db, const Context& ctx) {
  return db.PrepareContext(ctx, deleteSearchLabel.Text());
}

Result<std::vector<SearchLabel>> GetSearchLabels(const Queries& q, const Context& ctx, int64_t language) {
  return q.Many<SearchLabel>(ctx, getSearchLabels, language);
}

Result<std::vector<SearchLabel>> GetSearchLabelsLike(const Queries& q, const Context& ctx,
                                                     const GetSearchLabelsLikeParams& arg) {
  return q.Many<SearchLabel>(ctx, getSearchLabelsLike, arg);
}

Result<std::vector<SearchLabel>> GetAutoCompleteForCategory(const Queries& q, const Context& ctx,
                                                            const GetAutoCompleteForCategoryParams& arg) {
  return q.Many<SearchLabel>(ctx, getAutoCompleteForCategory, arg);
}

Result<std::vector<SearchLabel>> GetYearSearchLabels(const Queries& q, const Context& ctx, int64_t limit) {
  return q.Many<SearchLabel>(ctx, getYearSearchLabels, limit);
}

Result<std::vector<SearchLabel>> GetLocallyModifiedSearchLabels(const Queries& q, const Context& ctx) {
  return q.Many<SearchLabel>(ctx, getLocallyModifiedSearchLabels);
}

Result<std::vector<SearchLabel>> GetNewLocalSearchLabels(const Queries& q, const Context& ctx) {
  return q.Many<SearchLabel>(ctx, getNewLocalSearchLabels);
}

Error ResetIndexForLabelType(const Queries& q, const Context& ctx, int64_t labelType) {
  return q.Exec(ctx, resetIndexForLabelType, labelType);
}

Error ResetIndexLabel(const Queries& q, const Context& ctx) { return q.Exec(ctx, resetIndexLabel); }

Result<std::vector<SearchLabel>> SearchLabelDump(const Queries& q, const Context& ctx) {
  return q.Many<SearchLabel>(ctx, searchLabelDump);
}

// ---- Memberships ----

Error InsertMediaSearchTag(const Queries& q, const Context& ctx, const InsertMediaSearchTagParams& arg) {
  return q.Exec(ctx, insertMediaSearchTag, arg);
}

Error InsertRemoteMediaSearchTag(const Queries& q, const Context& ctx, const InsertRemoteMediaSearchTagParams& arg) {
  return q.Exec(ctx, insertRemoteMediaSearchTag, arg);
}

// The caller binds the label id first and the media id second.
Result<Stmt> PrepareInsertRemoteMediaSearchTag(DBTX& db, const Context& ctx) {
  return db.PrepareContext(ctx, insertRemoteMediaSearchTag.Text());
}

// Deletes the row itself, so nothing is left for the pending lists to report; marking by category
// is the way to keep a deletion that must still be sent.
Error RemoveMediaSearchTag(const Queries& q, const Context& ctx, const RemoveMediaSearchTagParams& arg) {
  return q.Exec(ctx, removeMediaSearchTag, arg);
}

// Here the media id is bound first, the reverse of PrepareInsertRemoteMediaSearchTag.
Result<Stmt> PrepareRemoveMediaSearchTag(DBTX& db, const Context& ctx) {
  return db.PrepareContext(ctx, removeMediaSearchTag.Text());
}

Error SetRemoteMediaSearchTagClean(const Queries& q, const Context& ctx,
                                   const SetRemoteMediaSearchTagCleanParams& arg) {
  return q.Exec(ctx, setRemoteMediaSearchTagClean, arg);
}

Error MarkDeletedMediaSearchTagsForCategory(const Queries& q, const Context& ctx,
                                            const MarkDeletedMediaSearchTagsForCategoryParams& arg) {
  return q.Exec(ctx, markDeletedMediaSearchTagsForCategory, arg);
}

Error PurgeMediaSearchTagsForCategory(const Queries& q, const Context& ctx,
                                      const PurgeMediaSearchTagsForCategoryParams& arg) {
  return q.Exec(ctx, purgeMediaSearchTagsForCategory, arg);
}

Error DeleteMediaRelationsForLabelType(const Queries& q, const Context& ctx, int64_t labelType) {
  return q.Exec(ctx, deleteMediaRelationsForLabelType, labelType);
}

Error ResetIndexLabelMedia(const Queries& q, const Context& ctx) { return q.Exec(ctx, resetIndexLabelMedia); }

Result<int64_t> GetSearchLabelMediaCount(const Queries& q, const Context& ctx, int64_t labelID) {
  return q.One<int64_t>(ctx, getSearchLabelMediaCount, labelID);
}

Result<int64_t> SearchLabelHasMedia(const Queries& q, const Context& ctx, int64_t labelID) {
  return q.One<int64_t>(ctx, searchLabelHasMedia, labelID);
}

Result<std::vector<SearchLabelMedium>> DumpSearchLabelMedia(const Queries& q, const Context& ctx) {
  return q.Many<SearchLabelMedium>(ctx, dumpSearchLabelMedia);
}

Result<std::vector<SearchLabel>> GetSearchLabelForMedia(const Queries& q, const Context& ctx,
                                                        const GetSearchLabelForMediaParams& arg) {
  return q.Many<SearchLabel>(ctx, getSearchLabelForMedia, arg);
}

Result<std::vector<SearchLabel>> GetAllSearchLabelForMedia(const Queries& q, const Context& ctx, int64_t mediaID) {
  return q.Many<SearchLabel>(ctx, getAllSearchLabelForMedia, mediaID);
}

Result<std::vector<GetPendingSearchLabelsForMediaRow>> GetPendingSearchLabelsForMedia(const Queries& q,
                                                                                      const Context& ctx,
                                                                                      int64_t mediaID) {
  return q.Many<GetPendingSearchLabelsForMediaRow>(ctx, getPendingSearchLabelsForMedia, mediaID);
}

Result<std::vector<GetPendingSearchTagMediaRow>> GetPendingSearchTagMedia(const Queries& q, const Context& ctx) {
  return q.Many<GetPendingSearchTagMediaRow>(ctx, getPendingSearchTagMedia);
}

Result<std::vector<Medium>> GetMediaForLabelId(const Queries& q, const Context& ctx, int64_t labelID) {
  return q.Many<Medium>(ctx, getMediaForLabelId, labelID);
}

Result<std::vector<Medium>> GetMediaWhereLabelLike(const Queries& q, const Context& ctx, const std::string& text) {
  return q.Many<Medium>(ctx, getMediaWhereLabelLike, text);
}

// The prefix gets its wildcard only at the end: "Ber" finds "Berlin" but not "Amberg". An empty
// prefix matches every label of the type.
Result<std::vector<Medium>> GetMediaWhereTypeAndLabelStartsWith(const Queries& q, const Context& ctx,
                                                                const GetMediaWhereTypeAndLabelStartsWithParams& arg) {
  return q.Many<Medium>(ctx, getMediaWhereTypeAndLabelStartsWith, arg);
}

Result<std::vector<Medium>> GetNotIndexedMediaItems(const Queries& q, const Context& ctx, int64_t labelType) {
  return q.Many<Medium>(ctx, getNotIndexedMediaItems, labelType);
}

Result<std::vector<SearchLabelMediaDumpRow>> SearchLabelMediaDump(const Queries& q, const Context& ctx) {
  return q.Many<SearchLabelMediaDumpRow>(ctx, searchLabelMediaDump);
}

}  // namespace orvanta::db
