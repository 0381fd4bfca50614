// What a timeline grid shows, and the SQL that selects it: a grid query identifier (or free
// search text) and an album id resolve to one SELECT over `media m` with the values bound to its
// placeholders; beside it the section bucket of a medium and the grid's media order. Pure
// functions of their arguments and the clock; no lock, no statement.
//
// Identifiers (Query, trimmed of Unicode white space, compared case-sensitively):
//   ""                            the main timeline: own, not hidden, state <= 1
//                                 (or the album CollectionID, hidden media included, when > 0)
//   "builtin:videos"              own, not hidden, state <= 1, type 1 (query_photos 0,
//   "builtin:query_photos"        motion_photos 2)
//   "builtin:motion_photos"
//   "builtin:largest"             own, not hidden, state <= 1 with a known local size, largest
//                                 first, at most 5000
//   "builtin:unsorted"            own, not hidden, state <= 1, in no album
//   "builtin:uploaded"            own, not hidden, state 1
//   "builtin:all_local"           state < 1 with a local file, hidden and shared included
//   "builtin:not_uploaded"        not hidden, state < 1, shared included
//   "builtin:query_liked"         own, liked, not hidden, state <= 1
//   "builtin:query_hidden"        own, hidden, state <= 1
//   "builtin:query_trashed"       own, state 2, hidden included
//   "builtin:query_upload_error"  at least one failed upload, any state
//   "builtin:query_on_this_day"   date labels starting with today's local "dd.mm.", not hidden,
//                                 state <= 2 (DISTINCT)
//   "builtin:collection:<n>"      album n without its hidden media, state <= 1
//   "builtin:person:<n>"          media with a face of cluster n, not hidden, state <= 1 (DISTINCT)
//   "builtin:labelid:<n>"         media with search label n, not hidden, state <= 2
//   anything else                 free text: file names containing it, or label texts containing
//                                 its date-normal form (NormalizeDateQuery), not hidden,
//                                 state <= 2
// "Own" means not a received share's item. The search text is bound, never spliced in, and is
// not escaped: "%" and "_" in it act as LIKE wildcards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/models.h"
#include "db/value.h"
#include "utils/clock.h"
#include "utils/error.h"

namespace orvanta::db {

// The visual index model of a grid: its media in the grid's media order are numbered from 0 (the
// media row); a medium starts a section when it is the first or its bucket differs from the one
// before it. A medium's visual index is its media row plus the number of sections started up to
// and including its row; a section's header sits just before its first medium; the grid holds
// media + sections entries. 3 media of one month and 2 of the month before: header 0, media
// 1-3, header 4, media 5-6.

// One section of a grid.
struct GridStructureRow {
  int64_t Index = 0;       // visual index of the section's header
  Time Timestamp;          // the capture time of the section's medium with the highest sort key: its
                           // latest instant (not its greatest text); zero when none has one
  int64_t TotalCount = 0;  // entries of the whole grid, media and headers; the same on every row
};

// A section header's place and time, as GridStructureRow has them.
struct GridSectionAnchorRow {
  int64_t Index = 0;
  Time Timestamp;
};

// One visual entry of a grid.
struct GridEntryRow {
  int64_t Index = 0;
  bool IsHeader = false;
  // A medium's own capture time; for a header the capture time of its section's first medium.
  // Zero when there is none.
  Time Timestamp;
  // Absent for headers; for media only ID, Ts, Type, State, Liked, Hidden and MetaData are set.
  std::optional<db::Medium> Medium;
};

// Where a medium sits in a grid: Found false (and Index 0) when the grid does not hold it.
struct GridVisualIndex {
  int64_t Index = 0;
  bool Found = false;
};

// What a grid shows. CollectionID (an album's local id) counts only when it is greater than 0
// and the trimmed Query is empty.
struct GridContext {
  std::string Query;
  int64_t CollectionID = 0;
};

// SQL text fixed when the program is compiled (a string literal), so that nothing read at run
// time can reach a statement through it.
class StaticSQL {
 public:
  template <size_t N>
  consteval StaticSQL(const char (&text)[N])  // NOLINT: implicit, so calls read as text
      : text_(text, N - 1) {}
  std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

// A grid's source: "SELECT [DISTINCT ]<columns> FROM media m ..." and its bound values in
// placeholder order (64-bit integers and texts, owned by the record).
struct GridSource {
  std::string SQL;
  std::vector<Arg> Args;
};

// The source of `grid` with `columns` between "SELECT " (or "SELECT DISTINCT ") and its FROM
// clause ("m.*", "m.id, m.sort_order", ...). "builtin:query_on_this_day" takes today's date in
// the local zone from `clock`. The only error: an id-bearing identifier whose number does not
// parse (see parseGridQueryID).
Result<GridSource> gridSourceQueryColumns(const GridContext& grid, StaticSQL columns, const Clock& clock);

// The number after `prefix` + ":" in `query`: a signed base-10 64-bit integer (zero and negative
// numbers included). Errors: "invalid query: <query>" when query does not begin with prefix
// and ":"; "invalid query: <query> <parser's error>" (keeping it as the cause) when the rest is
// not such a number, empty included.
Result<int64_t> parseGridQueryID(std::string_view query, std::string_view prefix);

// The SQL expression naming a medium's section: "0" for "builtin:largest" (one section);
// otherwise the bucket of `timeColumn` by the grouping ("day", "week", any other text
// "month"): ov_grid_bucket(ts, 'week'), with '' for a medium whose time is NULL, so that the
// expression is never NULL and never fails on such a row.
std::string gridBucketExpr(const GridContext& grid, std::string_view grouping, StaticSQL timeColumn);

// The grid's media order for ORDER BY: "local_size DESC, sort_order DESC" for
// "builtin:largest", otherwise "sort_order DESC" (newest first, ties by the higher local id).
std::string_view gridMediaOrder(const GridContext& grid);

}  // namespace orvanta::db
