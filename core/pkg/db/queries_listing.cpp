/*
 * Lists and counts media rows with fixed SQL statements that the compiler joins from shared string
 * macros. A view's whole list, page and count are built on the same condition macro, so a change
 * to the condition reaches the three together. Each function hands its statement to the caller's
 * Queries with the type a row is read into: Medium for full rows, int64_t for counts and bare ids.
 * Values from the caller travel as bound parameters and are never pasted into the text. No state
 * is kept between calls.
 */
#include "db/queries_listing.h"

#include "db/media_columns.h"

namespace orvanta::db {

namespace {

// The pieces join by literal concatenation, so the spacing is part of each one: this ends in a
// newline and a WHERE can follow directly, while the conditions below carry no outer spaces and
// their users add them.
#define LIST_SELECT_MEDIA "SELECT " ORVANTA_MEDIA_COLUMNS " FROM media\n"
#define LIST_NEWEST_FIRST "ORDER BY sort_order DESC"

// Any state up to 1 passes, the negative ones included: -5, 0 and 1 are in, 2 and 3 are out. The
// condition is a plain chain of ANDs, which lets a statement append "AND type = ?" to it; an OR
// added here would need parentheses.
#define LIST_VISIBLE "state <= 1 AND hidden = 0 AND NOT from_share"
// Neither state nor hidden is tested, so one row can be in several views: a liked, hidden row with
// state 2 is listed as liked, as hidden and as trashed.
#define LIST_LIKED "liked = 1 AND NOT from_share"
#define LIST_HIDDEN "hidden = 1 AND NOT from_share"
#define LIST_TRASHED "state = 2 AND NOT from_share"

// The leading "-- name:" line is an SQL comment. The newline that closes it must stay, or the
// SELECT behind it would become part of the comment.
constexpr ManyQuery getMediaGridMedia = "-- name: GetMediaGridMedia :many\n" LIST_SELECT_MEDIA
                                        "WHERE " LIST_VISIBLE " " LIST_NEWEST_FIRST "\n";
// The two placeholders are filled in the order in which the parameter struct lists its fields,
// Limit and then Offset. Limit 3 with Offset 6 gives the seventh to ninth rows.
constexpr ManyQuery getMediaGridMediaPage = "-- name: GetMediaGridMediaPage :many\n" LIST_SELECT_MEDIA
                                            "WHERE " LIST_VISIBLE " " LIST_NEWEST_FIRST " LIMIT ? OFFSET ?\n";
// COUNT(*) yields one row even when nothing matches, so an empty view counts as 0 and not as a
// missing row.
constexpr OneQuery countMediaGridMedia = "-- name: CountMediaGridMedia :one\n"
                                         "SELECT COUNT(*) FROM media WHERE " LIST_VISIBLE "\n";

constexpr ManyQuery getLikedMedia = "-- name: GetLikedMedia :many\n" LIST_SELECT_MEDIA "WHERE " LIST_LIKED " " LIST_NEWEST_FIRST "\n";
constexpr ManyQuery getLikedMediaPage = "-- name: GetLikedMediaPage :many\n" LIST_SELECT_MEDIA
                                        "WHERE " LIST_LIKED " " LIST_NEWEST_FIRST " LIMIT ? OFFSET ?\n";
constexpr OneQuery countLikedMedia = "-- name: CountLikedMedia :one\n"
                                     "SELECT COUNT(*) FROM media WHERE " LIST_LIKED "\n";

constexpr ManyQuery getHiddenMedia = "-- name: GetHiddenMedia :many\n" LIST_SELECT_MEDIA
                                     "WHERE " LIST_HIDDEN " " LIST_NEWEST_FIRST "\n";
constexpr ManyQuery getHiddenMediaPage = "-- name: GetHiddenMediaPage :many\n" LIST_SELECT_MEDIA
                                         "WHERE " LIST_HIDDEN " " LIST_NEWEST_FIRST " LIMIT ? OFFSET ?\n";
constexpr OneQuery countHiddenMedia = "-- name: CountHiddenMedia :one\n"
                                      "SELECT COUNT(*) FROM media WHERE " LIST_HIDDEN "\n";

constexpr ManyQuery getTrashedMedia = "-- name: GetTrashedMedia :many\n" LIST_SELECT_MEDIA
                                      "WHERE " LIST_TRASHED " " LIST_NEWEST_FIRST "\n";
constexpr ManyQuery getTrashedMediaPage = "-- name: GetTrashedMediaPage :many\n" LIST_SELECT_MEDIA
                                          "WHERE " LIST_TRASHED " " LIST_NEWEST_FIRST " LIMIT ? OFFSET ?\n";
constexpr OneQuery countTrashedMedia = "-- name: CountTrashedMedia :one\n"
                                       "SELECT COUNT(*) FROM media WHERE " LIST_TRASHED "\n";

// The type narrows the visible condition, so trashed, hidden and shared rows stay out whatever
// type is asked for.
constexpr ManyQuery getMediaGridMediaWhereType = "-- name: GetMediaGridMediaWhereType :many\n" LIST_SELECT_MEDIA
                                                 "WHERE " LIST_VISIBLE " AND type = ? " LIST_NEWEST_FIRST "\n";
// The shared visible condition does not fit here, because its state <= 1 would rule out state 2 or
// 3. The remaining two tests are therefore written out and must be kept in step with it by hand.
constexpr ManyQuery getMediaGridMediaWhereState = "-- name: GetMediaGridMediaWhereState :many\n" LIST_SELECT_MEDIA
                                                  "WHERE state = ? AND hidden = 0 AND NOT from_share " LIST_NEWEST_FIRST
                                                  "\n";
// Unlike the grid statements above, this one has no from_share test, so received rows that are not
// uploaded are listed too.
constexpr ManyQuery getMediaGridMediaWhereStateNotUploaded =
    "-- name: GetMediaGridMediaWhereStateNotUploaded :many\n" LIST_SELECT_MEDIA
    "WHERE state < 1 AND hidden = 0 " LIST_NEWEST_FIRST "\n";
constexpr ManyQuery getLocalOnlyItems = "-- name: GetLocalOnlyItems :many\n" LIST_SELECT_MEDIA
                                        "WHERE local_reference IS NOT NULL AND state < 1 " LIST_NEWEST_FIRST "\n";
// Without an ORDER BY the database is free to choose the order, and callers must not rely on the
// one they see.
constexpr ManyQuery getLocalAvailableMedia = "-- name: GetLocalAvailableMedia :many\n" LIST_SELECT_MEDIA
                                             "WHERE local_reference IS NOT NULL\n";

// Both tests count: a tombstone may still have its remote_id and is kept out by its state, and a
// row with state 1 but no remote_id is kept out as well.
constexpr ManyQuery getDownloadableMedia = "-- name: GetDownloadableMedia :many\n" LIST_SELECT_MEDIA
                                           "WHERE state in (1,2) AND remote_id IS NOT NULL\n";
// Selects the id alone, which is why its function returns int64_t values and no metadata is
// loaded. The state test has no lower bound, so a row below state 1 would be included once it has
// a remote_id.
constexpr ManyQuery getCacheableMedia = R"(-- name: GetCacheableMedia :many
SELECT id FROM media WHERE remote_id IS NOT NULL AND state < 3
)";

#undef LIST_SELECT_MEDIA
#undef LIST_NEWEST_FIRST
#undef LIST_VISIBLE
#undef LIST_LIKED
#undef LIST_HIDDEN
#undef LIST_TRASHED

}  // namespace

Result<std::vector<Medium>> GetMediaGridMedia(const Queries& q, const Context& ctx) {
  return q.Many<Medium>(ctx, getMediaGridMedia);
}

Result<std::vector<Medium>> GetMediaGridMediaPage(const Queries& q, const Context& ctx,
                                                  const GetMediaGridMediaPageParams& arg) {
  return q.Many<Medium>(ctx, getMediaGridMediaPage, arg);
}

Result<int64_t> CountMediaGridMedia(const Queries& q, const Context& ctx) {
  return q.One<int64_t>(ctx, countMediaGridMedia);
}

Result<std::vector<Medium>> GetLikedMedia(const Queries& q, const Context& ctx) {
  return q.Many<Medium>(ctx, getLikedMedia);
}

Result<std::vector<Medium>> GetLikedMediaPage(const Queries& q, const Context& ctx,
                                              const GetLikedMediaPageParams& arg) {
  return q.Many<Medium>(ctx, getLikedMediaPage, arg);
}

Result<int64_t> CountLikedMedia(const Queries& q, const Context& ctx) { return q.One<int64_t>(ctx, countLikedMedia); }

Result<std::vector<Medium>> GetHiddenMedia(const Queries& q, const Context& ctx) {
  return q.Many<Medium>(ctx, getHiddenMedia);
}

Result<std::vector<Medium>> GetHiddenMediaPage(const Queries& q, const Context& ctx,
                                               const GetHiddenMediaPageParams& arg) {
  return q.Many<Medium>(ctx, getHiddenMediaPage, arg);
}

Result<int64_t> CountHiddenMedia(const Queries& q, const Context& ctx) {
  return q.One<int64_t>(ctx, countHiddenMedia);
}

Result<std::vector<Medium>> GetTrashedMedia(const Queries& q, const Context& ctx) {
  return q.Many<Medium>(ctx, getTrashedMedia);
}

Result<std::vector<Medium>> GetTrashedMediaPage(const Queries& q, const Context& ctx,
                                                const GetTrashedMediaPageParams& arg) {
  return q.Many<Medium>(ctx, getTrashedMediaPage, arg);
}

Result<int64_t> CountTrashedMedia(const Queries& q, const Context& ctx) {
  return q.One<int64_t>(ctx, countTrashedMedia);
}

Result<std::vector<Medium>> GetMediaGridMediaWhereType(const Queries& q, const Context& ctx, int64_t type) {
  return q.Many<Medium>(ctx, getMediaGridMediaWhereType, type);
}

// The state is matched exactly and not as an upper bound: asking for 1 leaves out rows at -5, and
// asking for 2 gives the trashed rows that are not hidden.
Result<std::vector<Medium>> GetMediaGridMediaWhereState(const Queries& q, const Context& ctx, MediaState state) {
  return q.Many<Medium>(ctx, getMediaGridMediaWhereState, state);
}

Result<std::vector<Medium>> GetMediaGridMediaWhereStateNotUploaded(const Queries& q, const Context& ctx) {
  return q.Many<Medium>(ctx, getMediaGridMediaWhereStateNotUploaded);
}

Result<std::vector<Medium>> GetLocalOnlyItems(const Queries& q, const Context& ctx) {
  return q.Many<Medium>(ctx, getLocalOnlyItems);
}

Result<std::vector<Medium>> GetLocalAvailableMedia(const Queries& q, const Context& ctx) {
  return q.Many<Medium>(ctx, getLocalAvailableMedia);
}

Result<std::vector<Medium>> GetDownloadableMedia(const Queries& q, const Context& ctx) {
  return q.Many<Medium>(ctx, getDownloadableMedia);
}

Result<std::vector<int64_t>> GetCacheableMedia(const Queries& q, const Context& ctx) {
  return q.Many<int64_t>(ctx, getCacheableMedia);
}

}  // namespace orvanta::db
