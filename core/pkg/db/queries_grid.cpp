/*
 * Supplies the counts, positions and rows for a grid of the main timeline or of an album. Slot
 * statements read stored counts, range statements find the top medium and the count between two
 * keys, and row statements fetch the media themselves. The timeline statements repeat the same
 * membership conditions, for media with a capture time and for those without; these have to change
 * together, or counts and rows no longer agree. A statement with INDEXED BY fails to prepare when
 * SQLite cannot use the named index.
 */
#include "db/queries_grid.h"

namespace orvanta::db {

namespace {

// BETWEEN includes both ends, so neighbouring ranges must not share a key: slot 3 runs from
// 52776558133248 (3 * 2^44) to 70368744177663 (4 * 2^44 - 1). A NULL in state, hidden or
// from_share fails its condition, and the medium is not counted.
constexpr OneQuery countTimelineMedia =
    "-- name: CountTimelineMedia :one\n"
    "SELECT COUNT(*) FROM media m INDEXED BY idx_media_timeline "
    "WHERE m.state <= 1 AND m.hidden = 0 AND NOT m.from_share AND m.ts IS NOT NULL "
    "AND m.sort_order BETWEEN ? AND ?\n";

constexpr OneQuery countUntimedTimelineMedia =
    "-- name: CountUntimedTimelineMedia :one\n"
    "SELECT COUNT(*) FROM media m INDEXED BY idx_media_timeline_untimed "
    "WHERE m.state <= 1 AND m.hidden = 0 AND NOT m.from_share AND m.ts IS NULL\n";

// Starting at a key keeps OFFSET small, as SQLite steps over skipped rows one by one. With keys
// 90, 80, 70 and 60, a SortOrder of 80, Limit 2 and Offset 1 give 70 and 60.
constexpr ManyQuery getTimelineRows =
    "-- name: GetTimelineRows :many\n"
    "SELECT m.id, m.ts, m.type, m.state, m.liked, m.hidden, m.meta_data FROM media m INDEXED BY idx_media_timeline "
    "WHERE m.state <= 1 AND m.hidden = 0 AND NOT m.from_share AND m.ts IS NOT NULL AND m.sort_order <= ? "
    "ORDER BY m.sort_order DESC LIMIT ? OFFSET ?\n";

constexpr ManyQuery getUntimedTimelineRows =
    "-- name: GetUntimedTimelineRows :many\n"
    "SELECT m.id, m.ts, m.type, m.state, m.liked, m.hidden, m.meta_data FROM media m "
    "INDEXED BY idx_media_timeline_untimed "
    "WHERE m.state <= 1 AND m.hidden = 0 AND NOT m.from_share AND m.ts IS NULL "
    "ORDER BY m.sort_order DESC LIMIT ? OFFSET ?\n";

// Leaves out the ts condition, so one lookup covers both halves of the timeline, and m.ts IS NULL
// (0 or 1) tells which half the medium is in. A hidden medium, a share's item or an unknown id
// gives no row.
constexpr OneQuery getTimelineMember =
    "-- name: GetTimelineMember :one\n"
    "SELECT m.sort_order, m.ts IS NULL FROM media m "
    "WHERE m.id = ? AND m.state <= 1 AND m.hidden = 0 AND NOT m.from_share\n";

// Turns a key into an offset for GetUntimedTimelineRows: with untimed keys 50, 40 and 30, two lie
// above 30, and Offset 2 there starts at 30.
constexpr OneQuery countUntimedTimelineMediaAbove =
    "-- name: CountUntimedTimelineMediaAbove :one\n"
    "SELECT COUNT(*) FROM media m INDEXED BY idx_media_timeline_untimed "
    "WHERE m.state <= 1 AND m.hidden = 0 AND NOT m.from_share AND m.ts IS NULL AND m.sort_order > ?\n";

// The changes column shows what the count cannot: one medium added and one removed leave
// media_count at 5 but move changes.
constexpr ManyQuery getTimelineSlots =
    "-- name: GetTimelineSlots :many\n"
    "SELECT slot, media_count, changes FROM media_timeline_slot ORDER BY slot\n";

// The ts condition also guarantees a value for GetTimelineTopRow.Ts, which has no room for a NULL.
// A range without media gives no row, so callers need a case for that.
constexpr OneQuery getTimelineTopInRange =
    "-- name: GetTimelineTopInRange :one\n"
    "SELECT m.sort_order, m.ts FROM media m INDEXED BY idx_media_timeline "
    "WHERE m.state <= 1 AND m.hidden = 0 AND NOT m.from_share AND m.ts IS NOT NULL "
    "AND m.sort_order BETWEEN ? AND ? ORDER BY m.sort_order DESC LIMIT 1\n";

// Conditions and order are those of getTimelineRows, with two columns added at the end. Keep them
// alike, or the same key and offset would land on different media.
constexpr ManyQuery getTimelinePageRows =
    "-- name: GetTimelinePageRows :many\n"
    "SELECT m.id, m.ts, m.type, m.state, m.liked, m.hidden, m.meta_data, m.owner_id, m.local_size "
    "FROM media m INDEXED BY idx_media_timeline "
    "WHERE m.state <= 1 AND m.hidden = 0 AND NOT m.from_share AND m.ts IS NOT NULL AND m.sort_order <= ? "
    "ORDER BY m.sort_order DESC LIMIT ? OFFSET ?\n";

constexpr ManyQuery getUntimedTimelinePageRows =
    "-- name: GetUntimedTimelinePageRows :many\n"
    "SELECT m.id, m.ts, m.type, m.state, m.liked, m.hidden, m.meta_data, m.owner_id, m.local_size "
    "FROM media m INDEXED BY idx_media_timeline_untimed "
    "WHERE m.state <= 1 AND m.hidden = 0 AND NOT m.from_share AND m.ts IS NULL "
    "ORDER BY m.sort_order DESC LIMIT ? OFFSET ?\n";

// Two scalar subqueries always make one row, with NULL for an empty half. Untimed keys 5 and 9 and
// timed keys 100 and 200 give (9, 100): here the untimed media lie wholly below the timed ones.
constexpr OneQuery getTimelineKeyBounds =
    "-- name: GetTimelineKeyBounds :one\n"
    "SELECT (SELECT m.sort_order FROM media m INDEXED BY idx_media_timeline_untimed "
    "WHERE m.state <= 1 AND m.hidden = 0 AND NOT m.from_share AND m.ts IS NULL ORDER BY m.sort_order DESC LIMIT 1), "
    "(SELECT m.sort_order FROM media m INDEXED BY idx_media_timeline "
    "WHERE m.state <= 1 AND m.hidden = 0 AND NOT m.from_share AND m.ts IS NOT NULL ORDER BY m.sort_order LIMIT 1)\n";

// Slots taken from a key's high bits reach 524287 at most (2^63 - 1 shifted right by 44), so they
// cannot collide with kAlbumUntimedSlot. An album without slots gives an empty list.
constexpr ManyQuery getAlbumSlots =
    "-- name: GetAlbumSlots :many\n"
    "SELECT slot, media_count, changes FROM collection_media_slot WHERE collection_id = ? ORDER BY slot\n";

// Walks the media by key from the top of the range and tests each for an active membership,
// stopping at the first hit. Unlike the timeline statements, it does not test hidden or
// from_share.
constexpr OneQuery getAlbumTopInRange =
    "-- name: GetAlbumTopInRange :one\n"
    "SELECT m.sort_order, m.ts FROM media m INDEXED BY idx_sort_order "
    "WHERE m.sort_order BETWEEN ? AND ? AND m.state <= 1 AND m.ts IS NOT NULL "
    "AND EXISTS (SELECT 1 FROM collection_media cm WHERE cm.media_id = m.id AND cm.collection_id = ? "
    "AND cm.state = 0) "
    "ORDER BY m.sort_order DESC LIMIT 1\n";

// EXISTS counts a medium once even if it had two active membership rows in the album; a join would
// count it twice.
constexpr OneQuery countAlbumMediaInRange =
    "-- name: CountAlbumMediaInRange :one\n"
    "SELECT COUNT(*) FROM media m INDEXED BY idx_sort_order "
    "WHERE m.sort_order BETWEEN ? AND ? AND m.state <= 1 AND m.ts IS NOT NULL "
    "AND EXISTS (SELECT 1 FROM collection_media cm WHERE cm.media_id = m.id AND cm.collection_id = ? "
    "AND cm.state = 0)\n";

// The upper end is left out here but included in CountAlbumMediaInRange: for 100 to 200, key 200
// is counted there and not returned here, so pass 201 to cover the same keys. Without a ts
// condition, media lacking a capture time come along too.
constexpr ManyQuery getAlbumMediaPageInSortOrderRange =
    "-- name: GetAlbumMediaPageInSortOrderRange :many\n"
    "SELECT m.id, m.ts, m.type, m.state, m.liked, m.hidden, m.meta_data, m.owner_id, m.local_size\n"
    "FROM media m INDEXED BY idx_sort_order\n"
    "WHERE m.sort_order >= ?\n"
    "  AND m.sort_order < ?\n"
    "  AND m.state <= 1\n"
    "  AND EXISTS (SELECT 1 FROM collection_media cm WHERE cm.media_id = m.id "
    "AND cm.collection_id = ? AND cm.state = 0)\n"
    "ORDER BY m.sort_order DESC\n"
    "LIMIT ? OFFSET ?\n";

// Has the page statement's conditions and order but no LIMIT, so with distinct keys an id's index
// in this result is its Offset there.
constexpr ManyQuery getAlbumMediaIDsInSortOrderRange =
    "-- name: GetAlbumMediaIDsInSortOrderRange :many\n"
    "SELECT m.id\n"
    "FROM media m INDEXED BY idx_sort_order\n"
    "WHERE m.sort_order >= ?\n"
    "  AND m.sort_order < ?\n"
    "  AND m.state <= 1\n"
    "  AND EXISTS (SELECT 1 FROM collection_media cm WHERE cm.media_id = m.id "
    "AND cm.collection_id = ? AND cm.state = 0)\n"
    "ORDER BY m.sort_order DESC\n";

}  // namespace

Result<int64_t> CountTimelineMedia(const Queries& q, const Context& ctx, const CountTimelineMediaParams& arg) {
  return q.One<int64_t>(ctx, countTimelineMedia, arg);
}

Result<Stmt> PrepareCountTimelineMedia(DBTX& db, const Context& ctx) {
  return db.PrepareContext(ctx, countTimelineMedia.Text());
}

Result<int64_t> CountUntimedTimelineMedia(const Queries& q, const Context& ctx) {
  return q.One<int64_t>(ctx, countUntimedTimelineMedia);
}

Result<std::vector<GetTimelineRowsRow>> GetTimelineRows(const Queries& q, const Context& ctx,
                                                        const GetTimelineRowsParams& arg) {
  return q.Many<GetTimelineRowsRow>(ctx, getTimelineRows, arg);
}

Result<std::vector<GetUntimedTimelineRowsRow>> GetUntimedTimelineRows(const Queries& q, const Context& ctx,
                                                                      const GetUntimedTimelineRowsParams& arg) {
  return q.Many<GetUntimedTimelineRowsRow>(ctx, getUntimedTimelineRows, arg);
}

Result<GetTimelineMemberRow> GetTimelineMember(const Queries& q, const Context& ctx, int64_t id) {
  return q.One<GetTimelineMemberRow>(ctx, getTimelineMember, id);
}

Result<int64_t> CountUntimedTimelineMediaAbove(const Queries& q, const Context& ctx, int64_t sortOrder) {
  return q.One<int64_t>(ctx, countUntimedTimelineMediaAbove, sortOrder);
}

Result<std::vector<GridSlotRow>> GetTimelineSlots(const Queries& q, const Context& ctx) {
  return q.Many<GridSlotRow>(ctx, getTimelineSlots);
}

Result<GetTimelineTopRow> GetTimelineTopInRange(const Queries& q, const Context& ctx, const KeyRangeParams& arg) {
  return q.One<GetTimelineTopRow>(ctx, getTimelineTopInRange, arg);
}

Result<Stmt> PrepareGetTimelineTopInRange(DBTX& db, const Context& ctx) {
  return db.PrepareContext(ctx, getTimelineTopInRange.Text());
}

Result<std::vector<GridMediaPageRow>> GetTimelinePageRows(const Queries& q, const Context& ctx,
                                                          const GetTimelineRowsParams& arg) {
  return q.Many<GridMediaPageRow>(ctx, getTimelinePageRows, arg);
}

Result<std::vector<GridMediaPageRow>> GetUntimedTimelinePageRows(const Queries& q, const Context& ctx,
                                                                 const GetUntimedTimelineRowsParams& arg) {
  return q.Many<GridMediaPageRow>(ctx, getUntimedTimelinePageRows, arg);
}

Result<GetTimelineKeyBoundsRow> GetTimelineKeyBounds(const Queries& q, const Context& ctx) {
  return q.One<GetTimelineKeyBoundsRow>(ctx, getTimelineKeyBounds);
}

Result<std::vector<GridSlotRow>> GetAlbumSlots(const Queries& q, const Context& ctx, int64_t collectionID) {
  return q.Many<GridSlotRow>(ctx, getAlbumSlots, collectionID);
}

Result<GetTimelineTopRow> GetAlbumTopInRange(const Queries& q, const Context& ctx, const AlbumKeyRangeParams& arg) {
  return q.One<GetTimelineTopRow>(ctx, getAlbumTopInRange, arg);
}

// Runs bind the lowest key, the highest key and then the album, whose placeholder comes last,
// inside the EXISTS.
Result<Stmt> PrepareGetAlbumTopInRange(DBTX& db, const Context& ctx) {
  return db.PrepareContext(ctx, getAlbumTopInRange.Text());
}

Result<int64_t> CountAlbumMediaInRange(const Queries& q, const Context& ctx, const AlbumKeyRangeParams& arg) {
  return q.One<int64_t>(ctx, countAlbumMediaInRange, arg);
}

Result<Stmt> PrepareCountAlbumMediaInRange(DBTX& db, const Context& ctx) {
  return db.PrepareContext(ctx, countAlbumMediaInRange.Text());
}

Result<RowsOf<GetAlbumMediaPageInSortOrderRangeRow>> GetAlbumMediaPageInSortOrderRange(
    const Queries& q, const Context& ctx, const GetAlbumMediaPageInSortOrderRangeParams& arg) {
  return q.Cursor<GetAlbumMediaPageInSortOrderRangeRow>(ctx, getAlbumMediaPageInSortOrderRange, arg);
}

// One column is selected, so the row type is a bare int64_t and needs no record.
Result<RowsOf<int64_t>> GetAlbumMediaIDsInSortOrderRange(const Queries& q, const Context& ctx,
                                                         const GetAlbumMediaIDsInSortOrderRangeParams& arg) {
  return q.Cursor<int64_t>(ctx, getAlbumMediaIDsInSortOrderRange, arg);
}

}  // namespace orvanta::db
