// The timeline grid's sources, section buckets and media order, and the grid counts.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "db/grid.h"
#include "db/queries_listing.h"
#include "db/repo.h"
#include "utils/date_text.h"
#include "utils/id_list.h"
#include "utils/text.h"

namespace orvanta::db {

namespace {

// Compared by value in the source, the bucket expression and the media order; the three must
// agree, as this grid is one section ranked by size.
constexpr std::string_view kLargest = "builtin:largest";
constexpr int64_t kLargestLimit = 5000;
constexpr int64_t kDateLabelType = 0;

// The sources of the fixed identifiers: no value bound but those listed.
constexpr std::string_view kVisibleOfType =
    "FROM media m WHERE m.state <= 1 AND m.hidden = 0 AND m.type = ? AND NOT m.from_share";

// Unlike kCollection, this does not test m.hidden, so an album opened by its id also lists its
// hidden media.
constexpr std::string_view kAlbumByID =
    "FROM media m INNER JOIN collection_media cm ON cm.media_id = m.id "
    "WHERE cm.collection_id = ? AND cm.state = 0 AND m.state <= 1";
constexpr std::string_view kTimeline = "FROM media m WHERE m.state <= 1 AND m.hidden = 0 AND NOT m.from_share";
// The text ends in an open LIMIT that gridSourceQueryColumns completes with kLargestLimit. The
// ORDER BY has to stand inside the source, since it decides which rows the limit keeps.
constexpr std::string_view kLargestSource =
    "FROM media m WHERE m.state <= 1 AND m.hidden = 0 AND NOT m.from_share AND m.local_size IS NOT NULL "
    "ORDER BY m.local_size DESC, m.sort_order DESC LIMIT ";
// The link's state is tested in the ON clause, so a medium whose links all have another state
// still counts as unsorted. In the WHERE clause the test could never hold together with
// cm.media_id IS NULL.
constexpr std::string_view kUnsorted =
    "FROM media m LEFT JOIN collection_media cm ON cm.media_id = m.id AND cm.state = 0 "
    "WHERE cm.media_id IS NULL AND m.state <= 1 AND m.hidden = 0 AND NOT m.from_share";
constexpr std::string_view kUploaded = "FROM media m WHERE m.state = 1 AND m.hidden = 0 AND NOT m.from_share";
constexpr std::string_view kAllLocal = "FROM media m WHERE m.local_reference IS NOT NULL AND m.state < 1";
constexpr std::string_view kNotUploaded = "FROM media m WHERE m.state < 1 AND m.hidden = 0";
constexpr std::string_view kLiked =
    "FROM media m WHERE m.liked = 1 AND m.hidden = 0 AND m.state <= 1 AND NOT m.from_share";
constexpr std::string_view kHidden = "FROM media m WHERE m.hidden = 1 AND m.state <= 1 AND NOT m.from_share";
constexpr std::string_view kTrashed = "FROM media m WHERE m.state = 2 AND NOT m.from_share";
constexpr std::string_view kUploadError = "FROM media m WHERE m.error_count > 0";
// Binds the label type first, then the day and month as a prefix: "05.03." matches a label such as
// "05.03.2021". The doubled percent sign reaches SQLite as written, where LIKE matches it like a
// single one.
constexpr std::string_view kOnThisDay =
    "FROM media m INNER JOIN search_label_media slm ON m.id = slm.media_id "
    "INNER JOIN search_label sl ON slm.label_id = sl.id "
    "WHERE sl.label_type = ? AND sl.text LIKE CONCAT(?,'%%') AND m.state <= 2 AND m.hidden = 0 AND slm.state = 0";
constexpr std::string_view kCollection =
    "FROM media m INNER JOIN collection_media cm ON cm.media_id = m.id "
    "WHERE cm.collection_id = ? AND cm.state = 0 AND m.state <= 1 AND m.hidden = 0";
constexpr std::string_view kPerson =
    "FROM media m INNER JOIN face_embeddings fe ON fe.media_id = m.id "
    "WHERE fe.cluster_id = ? AND m.state <= 1 AND m.hidden = 0";
constexpr std::string_view kLabelID =
    "FROM media m INNER JOIN search_label_media slm ON m.id = slm.media_id "
    "WHERE slm.label_id = ? AND m.state <= 2 AND m.hidden = 0 AND slm.state = 0";
// Takes two values, the file name's pattern and then the label's. EXISTS keeps one row per medium
// however many labels match, so no DISTINCT is needed.
constexpr std::string_view kFreeText =
    "FROM media m WHERE (m.file_name LIKE CONCAT('%%',?,'%%') OR EXISTS ("
    "SELECT 1 FROM search_label_media slm INNER JOIN search_label sl ON slm.label_id = sl.id "
    "WHERE slm.media_id = m.id AND slm.state = 0 AND sl.text LIKE CONCAT('%%',?,'%%'))) "
    "AND m.state <= 2 AND m.hidden = 0";

// The columns must name the media table as m, the alias in each source. The args must follow the
// order of the question marks in `from`, as they are bound by position.
GridSource source(StaticSQL columns, bool distinct, std::string_view from, std::vector<Arg> args = {}) {
  GridSource s;
  s.SQL = fmt::format("{}{} {}", distinct ? "SELECT DISTINCT " : "SELECT ", columns.Text(), from);
  s.Args = std::move(args);
  return s;
}

// Today's day and month in the local zone: "05.03.".
std::string localDayAndMonth(const Clock& clock) {
  Civil c = clock.Now().Local().ToCivil();
  return fmt::format("{:02d}.{:02d}.", c.day, c.month);
}

// The identifiers that carry a number, in the order they are tried.
struct IDSource {
  std::string_view prefix;
  // Set where the join can repeat a medium: two faces of one cluster in a picture give two rows,
  // which would count it twice.
  bool distinct;
  std::string_view from;
};
constexpr IDSource kIDSources[] = {
    {"builtin:collection", false, kCollection},
    {"builtin:person", true, kPerson},
    {"builtin:labelid", false, kLabelID},
};

}  // namespace

// Reads the number after the prefix and a colon: "builtin:person:42" with the prefix
// "builtin:person" gives 42. Testing for the colon apart from the prefix keeps a longer word that
// merely begins alike from being accepted.
Result<int64_t> parseGridQueryID(std::string_view query, std::string_view prefix) {
  if (!query.starts_with(prefix) || !query.substr(prefix.size()).starts_with(':')) {
    return Fail(Errorf("invalid query: {}", query));
  }
  auto id = ParseInt64(query.substr(prefix.size() + 1));
  if (!id) return Fail(WrapAs(id.error(), fmt::format("invalid query: {} {}", query, id.error().Text())));
  return *id;
}

// Tries the trimmed query as empty, then as a fixed identifier, then as one with a number, and
// takes what is left as free text. An unknown "builtin:" word is therefore searched for as text,
// not refused.
Result<GridSource> gridSourceQueryColumns(const GridContext& grid, StaticSQL columns, const Clock& clock) {
  const std::string_view q = TrimSpace(grid.Query);
  if (q.empty()) {
    // The collection id counts only while the query is empty; any query text takes precedence over
    // it.
    if (grid.CollectionID > 0) return source(columns, false, kAlbumByID, {Arg::Integer(grid.CollectionID)});
    return source(columns, false, kTimeline);
  }
  if (q == "builtin:videos") return source(columns, false, kVisibleOfType, {Arg::Integer(1)});
  if (q == "builtin:query_photos") return source(columns, false, kVisibleOfType, {Arg::Integer(0)});
  if (q == "builtin:motion_photos") return source(columns, false, kVisibleOfType, {Arg::Integer(2)});
  if (q == kLargest) return source(columns, false, fmt::format("{}{}", kLargestSource, kLargestLimit));
  if (q == "builtin:unsorted") return source(columns, false, kUnsorted);
  if (q == "builtin:uploaded") return source(columns, false, kUploaded);
  if (q == "builtin:all_local") return source(columns, false, kAllLocal);
  if (q == "builtin:not_uploaded") return source(columns, false, kNotUploaded);
  if (q == "builtin:query_liked") return source(columns, false, kLiked);
  if (q == "builtin:query_hidden") return source(columns, false, kHidden);
  if (q == "builtin:query_trashed") return source(columns, false, kTrashed);
  if (q == "builtin:query_upload_error") return source(columns, false, kUploadError);
  if (q == "builtin:query_on_this_day") {
    // One medium can carry several matching labels, hence the DISTINCT.
    return source(columns, true, kOnThisDay, {Arg::Integer(kDateLabelType), Arg::OwnedText(localDayAndMonth(clock))});
  }
  for (const IDSource& s : kIDSources) {
    // Without the colon the text falls through to the free text search; with it the number must
    // parse, so "builtin:person:x" is an error, not a search.
    if (!q.starts_with(s.prefix) || !q.substr(s.prefix.size()).starts_with(':')) continue;
    auto id = parseGridQueryID(q, s.prefix);
    if (!id) return Fail(id.error());
    return source(columns, s.distinct, s.from, {Arg::Integer(*id)});
  }
  // File names are matched against the text as typed, labels against its date-normalised form.
  return source(columns, false, kFreeText, {Arg::OwnedText(std::string(q)), Arg::OwnedText(NormalizeDateQuery(q))});
}

// Media without a time get the bucket '', which sorts below any other text, so a descending order
// of buckets puts their section last.
std::string gridBucketExpr(const GridContext& grid, std::string_view grouping, StaticSQL timeColumn) {
  // A constant bucket keeps the largest files in one section; with dates the size order would
  // start a new section at almost each change of day, week or month.
  if (TrimSpace(grid.Query) == kLargest) return "0";
  // A closed set: nothing of the caller's text reaches the statement.
  std::string_view g = grouping == "day" ? "day" : grouping == "week" ? "week" : "month";
  const std::string_view col = timeColumn.Text();
  return fmt::format("CASE WHEN {} IS NULL THEN '' ELSE ov_grid_bucket({}, '{}') END", col, col, g);
}

// Names the source's output columns without the m alias, because it is used outside the source.
// Equal sizes fall back to the sort key.
std::string_view gridMediaOrder(const GridContext& grid) {
  return TrimSpace(grid.Query) == kLargest ? "local_size DESC, sort_order DESC" : "sort_order DESC";
}

// Takes the same filter words as GetGridMediaPage, so a count and its pages describe the same
// list; any other word means the unfiltered grid.
Result<int64_t> Repo::CountGridMedia(const Context& ctx, std::string_view filter) {
  return Read([&](Db& db) {
    if (filter == "liked") return CountLikedMedia(db, ctx);
    if (filter == "hidden") return CountHiddenMedia(db, ctx);
    if (filter == "trashed") return CountTrashedMedia(db, ctx);
    return CountMediaGridMedia(db, ctx);
  });
}

}  // namespace orvanta::db
