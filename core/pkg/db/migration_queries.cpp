/*
 * Each function hands one fixed statement to Queries, which runs it as Many, One or Exec and gives
 * back rows, a value or an error. SQL and row or parameter structs are tied by order: the select
 * lists and placeholders follow the ORVANTA_DB_FIELDS lists in the header, so a change to one
 * needs the same change in the other.
 */
#include "db/migration_queries.h"

namespace orvanta::db {

namespace {

// Shares GetMediaIdAndSortOrderRow with the two queries below, so all three must keep the same
// columns in the same order.
constexpr ManyQuery getMediaIdAndSortOrder = R"(-- name: GetMediaIdAndSortOrder :many
SELECT id, sort_order, ts FROM media
)";

// Capture times that may lie outside the range of the sort key (1627-10-18 to 2172-03-15); the
// text's year decides, a few in-range days of those years included.
constexpr ManyQuery getMediaWithFarCaptureTimes = R"(-- name: GetMediaWithFarCaptureTimes :many
SELECT id, sort_order, ts FROM media WHERE ts IS NOT NULL AND (ts < '1628' OR ts >= '2172')
)";

constexpr ManyQuery getMediaWithoutCaptureTime = R"(-- name: GetMediaWithoutCaptureTime :many
SELECT id, sort_order, ts FROM media WHERE ts IS NULL
)";

// A row drops out of this result once its xxh3 is set, so a repeated run sees only what is left.
constexpr ManyQuery getItemsWithoutXxh3 = R"(-- name: GetItemsWithoutXxh3 :many
SELECT id, sha1, ts, remote_id, local_reference, local_size, key, meta_data, type, state, updated_at, file_name, sort_order, error_count, version, format, error_message, local_bucket, liked, hidden, dirty, xxh3 FROM media
WHERE xxh3 IS NULL AND (state == 1 OR state == 2) AND meta_data IS NOT NULL
)";

// Names from_share and owner_id, so it can run only after kSharedCollections has added them.
constexpr ManyQuery getAllMedia = R"(-- name: GetAllMedia :many
SELECT id, sha1, ts, remote_id, local_reference, local_size, key, meta_data, type, state, updated_at, file_name, sort_order, error_count, version, format, error_message, local_bucket, liked, hidden, dirty, xxh3, from_share, owner_id FROM media
)";

// Once the slot triggers exist, this also moves a timeline row's count: from sort key 5 * 2^44 to
// 7 * 2^44, slot 5 loses one and slot 7 gains one. Writing an unchanged key still fires both
// triggers and raises the slot's changes by 2.
constexpr ExecQuery setSortOrder = R"(-- name: SetSortOrder :exec
UPDATE media SET sort_order = ? WHERE id = ?
)";

constexpr ExecQuery setMediaXxh3 = R"(-- name: SetMediaXxh3 :exec
UPDATE media SET xxh3 = ? WHERE id = ?
)";

constexpr OneQuery getSetting = R"(-- name: GetSetting :one
SELECT value FROM settings WHERE key = ?
)";

// Leaves out dirty, so the statement works both before and after kSyncableSettings adds that
// column, whose default is FALSE. To replace a value, clear the key first.
constexpr ExecQuery setSetting = R"(-- name: SetSetting :exec
INSERT INTO settings (key, value) VALUES (?, ?)
)";

// Removes the row instead of blanking the value, so a later GetSetting finds no row rather than an
// empty string. Deleting an absent key is no SQL error.
constexpr ExecQuery clearSetting = R"(-- name: ClearSetting :exec
DELETE FROM settings WHERE key = ?
)";

}  // namespace

Result<std::vector<GetMediaIdAndSortOrderRow>> GetMediaIdAndSortOrder(const Queries& q, const Context& ctx) {
  return q.Many<GetMediaIdAndSortOrderRow>(ctx, getMediaIdAndSortOrder);
}

Result<std::vector<GetMediaIdAndSortOrderRow>> GetMediaWithFarCaptureTimes(const Queries& q, const Context& ctx) {
  return q.Many<GetMediaIdAndSortOrderRow>(ctx, getMediaWithFarCaptureTimes);
}

Result<std::vector<GetMediaIdAndSortOrderRow>> GetMediaWithoutCaptureTime(const Queries& q, const Context& ctx) {
  return q.Many<GetMediaIdAndSortOrderRow>(ctx, getMediaWithoutCaptureTime);
}

Result<std::vector<GetItemsWithoutXxh3Row>> GetItemsWithoutXxh3(const Queries& q, const Context& ctx) {
  return q.Many<GetItemsWithoutXxh3Row>(ctx, getItemsWithoutXxh3);
}

Result<std::vector<Medium>> GetAllMedia(const Queries& q, const Context& ctx) {
  return q.Many<Medium>(ctx, getAllMedia);
}

Error SetSortOrder(const Queries& q, const Context& ctx, const SetSortOrderParams& arg) {
  return q.Exec(ctx, setSortOrder, arg);
}

Error SetMediaXxh3(const Queries& q, const Context& ctx, const SetMediaXxh3Params& arg) {
  return q.Exec(ctx, setMediaXxh3, arg);
}

Result<std::string> GetSetting(const Queries& q, const Context& ctx, const std::string& key) {
  return q.One<std::string>(ctx, getSetting, key);
}

Error SetSetting(const Queries& q, const Context& ctx, const SetSettingParams& arg) {
  return q.Exec(ctx, setSetting, arg);
}

Error ClearSetting(const Queries& q, const Context& ctx, const std::string& key) {
  return q.Exec(ctx, clearSetting, key);
}

}  // namespace orvanta::db
