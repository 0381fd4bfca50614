// The timeline grid's positions and pages: statements assembled around a grid's source
// (repo_grid.cpp), evaluated afresh on every call.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/grid.h"
#include "db/grid_layout.h"
#include "db/queries_grid.h"
#include "db/queries_listing.h"
#include "db/queries_upload.h"
#include "db/repo.h"
#include "db/sqlite_time.h"
#include "utils/order.h"
#include "utils/text.h"

namespace orvanta::db {

namespace {

// Lists are pre-sized to the caller's limit, but never beyond this: a limit is a bound, not a
// promise of rows.
constexpr int64_t kMaxReserve = 1024;

// A negative n reserves nothing, where a plain cast to size_t would ask for an enormous block.
void reserveFor(auto& list, int64_t n) { list.reserve(size_t(std::clamp<int64_t>(n, 0, kMaxReserve))); }

// Two numbers can overflow only when they have the same sign, so the sign of b alone tells which
// end to stop at: 10 plus the largest int64 stays at the largest int64.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// These two tests mirror the empty-query branch of gridSourceQueryColumns. They must change
// together, or the counted path and the source path would show different media for one grid.
bool isMainTimeline(const GridContext& grid) { return TrimSpace(grid.Query).empty() && grid.CollectionID <= 0; }
bool isAlbumByID(const GridContext& grid) { return TrimSpace(grid.Query).empty() && grid.CollectionID > 0; }

// "day", "week" or "month", as the bucket expression normalises it.
std::string_view normalGrouping(std::string_view grouping) {
  // Must fold unknown words to "month" just as gridBucketExpr does, so that both paths cut the
  // same sections.
  return grouping == "day" ? "day" : grouping == "week" ? "week" : "month";
}

// A capture time that a statement returns as text; NULL is the zero time.
Result<Time> anchorTime(const std::optional<std::string>& text) {
  if (!text) return Time();
  return parseSQLiteTime(*text);
}

// The source's values followed by the statement's own.
std::vector<Arg> withArgs(const GridSource& src, std::initializer_list<int64_t> own) {
  // The source stands at the front of each assembled statement, so its question marks come first
  // and its values must be bound before the statement's own.
  std::vector<Arg> args = src.Args;
  for (int64_t v : own) args.push_back(Arg::Integer(v));
  return args;
}

// The positioned sub-queries over a grid's source: each medium's media row, bucket and whether it
// starts a section (has_header), and the number of sections started up to its row.
std::string positionedCTE(const GridSource& src, std::string_view columns, const std::string& bucket,
                          std::string_view order) {
  // prev_bucket is NULL just on the first row, because media without a time have the bucket '' and
  // not NULL. The first medium therefore starts a section even when it is untimed.
  constexpr std::string_view h = "CASE WHEN prev_bucket IS NULL OR prev_bucket <> bucket THEN 1 ELSE 0 END";
  // A medium's visual position is media_row + header_count, and its section's header sits one
  // above the first medium. For buckets B, B, A the media rows are 0, 1, 2 and the header counts
  // 1, 1, 2, so the media stand at 1, 2 and 4 and the headers at 0 and 3. The steps are separate
  // sub-queries because one window function cannot take another as its argument.
  return fmt::format(
      "WITH source AS ({}),\n"
      "ranked AS (\n"
      "  SELECT {}, ROW_NUMBER() OVER (ORDER BY {}) - 1 AS media_row, {} AS bucket,\n"
      "    LAG({}) OVER (ORDER BY {}) AS prev_bucket\n"
      "  FROM source\n"
      "),\n"
      "positioned AS (\n"
      "  SELECT *, {} AS has_header,\n"
      "    SUM({}) OVER (ORDER BY media_row ROWS UNBOUNDED PRECEDING) AS header_count\n"
      "  FROM ranked\n"
      ")\n",
      src.SQL, columns, order, bucket, bucket, order, h, h);
}

// Every id of the rows (one column each), from a statement assembled here (Rows) or a named one.
template <class Cursor>
Result<std::vector<int64_t>> scanIDs(Result<Cursor> rows, int64_t capacity) {
  // Takes the result of the query itself, so callers can pass a call straight in and a failed
  // statement comes back as this function's error.
  if (!rows) return Fail(rows.error());
  std::vector<int64_t> out;
  reserveFor(out, capacity);
  while (rows->Next()) {
    int64_t id = 0;
    if (Error err = rows->Scan(id)) return Fail(err);
    out.push_back(id);
  }
  // Next also stops on a failure; without this check a list that broke off would pass for a
  // complete one.
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// A media page's medium from its row.
Result<Medium> pageMedium(GridMediaPageRow r) {
  Medium m;
  // A NULL capture time leaves Ts at its default instead of failing the page.
  if (r.Ts) {
    auto ts = parseSQLiteTime(*r.Ts);
    if (!ts) return Fail(ts.error());
    m.Ts = *ts;
  }
  m.ID = r.ID;
  m.Type = r.Type;
  m.State = r.State;
  m.Liked = r.Liked;
  m.Hidden = r.Hidden;
  m.MetaData = std::move(r.MetaData);
  m.OwnerID = r.OwnerID;
  m.LocalSize = r.LocalSize;
  return m;
}

// The media of a page (GridMediaPageRow's columns), from a statement assembled here (Rows) or a
// named one.
template <class Cursor>
Result<std::vector<Medium>> scanGridMediaPageRows(Result<Cursor> rows, int64_t capacity) {
  if (!rows) return Fail(rows.error());
  std::vector<Medium> out;
  reserveFor(out, capacity);
  while (rows->Next()) {
    GridMediaPageRow r;
    if (Error err = rows->Scan(r)) return Fail(err);
    auto m = pageMedium(std::move(r));
    // One unreadable capture time fails the whole page; no row is skipped, since that would shift
    // the rows a caller pages through.
    if (!m) return Fail(m.error());
    out.push_back(std::move(*m));
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// The structure of any grid in one statement over its source. A section's time is that of its
// medium with the highest sort key (the row MAX(sort_order) picks, whose ts SQLite returns beside
// it): its latest instant, whatever the offsets its texts were written in; MAX(ts) would compare
// the texts.
Result<std::vector<GridStructureRow>> structureBySource(Db& db, const Context& ctx, const GridContext& grid,
                                                        const GridGrouping& grouping, const Clock& clock) {
  // The id is not used below, but it must stay in the list: under SELECT DISTINCT two media with
  // the same time and sort key would otherwise merge into one row and be counted once.
  auto src = gridSourceQueryColumns(grid, "m.id, m.ts, m.sort_order", clock);
  if (!src) return Fail(src.error());
  // The expression names plain ts, the source's output column, as the alias m does not exist
  // outside it.
  const std::string bucket = gridBucketExpr(grid, grouping, "ts");
  // A section's index is the media in the sections above it plus one header for each of those
  // sections. With 2 media in the newest bucket and 3 in the next, the indexes are 0 and 2 + 2 - 1
  // = 3, and the total is 5 media + 2 headers = 7. COALESCE is for the first section, whose sum
  // runs over no rows and is NULL.
  const std::string sql = fmt::format(
      "WITH source AS ({}),\n"
      "bucket_counts AS (\n"
      "  SELECT {} AS bucket, MAX(sort_order) AS anchor_key, ts AS anchor_ts, COUNT(*) AS media_count\n"
      "  FROM source\n"
      "  GROUP BY bucket\n"
      "),\n"
      "bucket_positions AS (\n"
      "  SELECT anchor_ts,\n"
      "    COALESCE(SUM(media_count) OVER (ORDER BY bucket DESC ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING), 0)\n"
      "      + ROW_NUMBER() OVER (ORDER BY bucket DESC) - 1 AS visual_index,\n"
      "    SUM(media_count) OVER () + COUNT(*) OVER () AS total_count\n"
      "  FROM bucket_counts\n"
      ")\n"
      "SELECT visual_index, anchor_ts, total_count FROM bucket_positions ORDER BY visual_index",
      src->SQL, bucket);
  auto rows = db.QueryArgs(ctx, sql, src->Args);
  if (!rows) return Fail(rows.error());
  std::vector<GridStructureRow> out;
  while (rows->Next()) {
    GridStructureRow row;
    std::optional<std::string> anchor;
    // The anchor is scanned as optional text, since the section without capture times returns NULL
    // there.
    if (Error err = rows->Scan(row.Index, anchor, row.TotalCount)) return Fail(err);
    auto t = anchorTime(anchor);
    if (!t) return Fail(t.error());
    row.Timestamp = *t;
    out.push_back(row);
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// --- Counted grids: the main timeline and albums by id ---
//
// Their sections come from grid_layout.h: counted from the slots that triggers keep and kept
// between calls while their slots do not change. The main timeline's rows are read by its
// partial indexes from a section's first key; an album's are read by its source.

// Reads a counted grid's layout in a read transaction and hands it, with the transaction's
// handle and counter, to fn. `album` 0 is the main timeline.
template <class R, class Fn>
Result<R> withCounted(Db& db, const Context& ctx, GridLayouts& layouts, int64_t album, std::string_view grouping,
                      Fn&& fn) {
  // The slots, the layout and whatever fn reads share one read transaction, so row numbers taken
  // from the layout still fit the rows fetched with them.
  return ReadTxR(db, [&](Db& tx) -> Result<R> {
    auto grid = album > 0 ? AlbumGrid(tx, ctx, album) : TimelineGrid(tx, ctx);
    if (!grid) return Fail(grid.error());
    auto slots = (*grid)->Slots();
    if (!slots) return Fail(slots.error());
    SlotCounter counter(**grid, std::move(*slots));
    // The key keeps each album's layout apart from the others and from the main timeline's; the
    // grouping is handed over beside it, as one grid has different sections by day, week and
    // month.
    const std::string key = album > 0 ? fmt::format("album:{}", album) : std::string("timeline");
    auto layout = layouts.Layout(key, grouping, **grid, counter);
    if (!layout) return Fail(layout.error());
    // The counter and the transaction's handle are gone once this returns, so fn must return
    // finished values and keep no reference to them.
    return fn(tx, counter, *layout);
  });
}

// Answers from the layout alone; the callback reads no media rows.
Result<std::vector<GridStructureRow>> countedStructure(Db& db, const Context& ctx, GridLayouts& layouts,
                                                       int64_t album, std::string_view grouping) {
  return withCounted<std::vector<GridStructureRow>>(
      db, ctx, layouts, album, grouping,
      [](Db&, SlotCounter&, const GridLayout& layout) -> Result<std::vector<GridStructureRow>> {
        std::vector<GridStructureRow> out;
        out.reserve(layout.Sections.size());
        for (const GridSection& s : layout.Sections) {
          // The grid's total is repeated on each section, the same shape that structureBySource
          // returns and CountGridEntries relies on.
          out.push_back({.Index = s.Index, .Timestamp = s.Anchor, .TotalCount = layout.Total});
        }
        return out;
      });
}

// The main timeline's media rows [r0, r1) in order, each read as Row by the statements `timed`
// (from a key, with a limit and an offset) and `untimed` (a limit and an offset).
template <class Row, class Timed, class Untimed>
Result<std::vector<Row>> timelineRowsOf(Db& tx, const Context& ctx, const GridLayout& layout, int64_t r0, int64_t r1,
                                        Timed timed, Untimed untimed) {
  std::vector<Row> out;
  // The size is just a hint; r1 must already be clipped to the grid by the caller, as the limits
  // below are taken from it unchanged.
  reserveFor(out, r1 - r0);
  auto read = [&](Result<std::vector<Row>> rows) -> Error {
    if (!rows) return rows.error();
    std::move(rows->begin(), rows->end(), std::back_inserter(out));
    return {};
  };
  // Timed media hold the rows [0, TimedRows) and untimed ones follow, so a range may need both
  // statements. With TimedRows 100 and the range [95, 110), the first reads 5 rows and the second
  // 10 from its offset 0.
  if (r0 < layout.TimedRows) {
    // Start the walk at the top of the section holding r0, so the offset stays within it.
    const GridSection* s = nullptr;
    // Keeps the last timed section that starts at or before r0. This relies on the sections being
    // in row order and on one of them starting at or before r0, since s is dereferenced right
    // after.
    for (const GridSection& sec : layout.Sections) {
      if (sec.Timed && sec.FirstRow <= r0) s = &sec;
    }
    // The limit is cut at the end of the timed rows and not at the end of the section, so a single
    // read can run on through the sections below.
    const int64_t end = std::min(r1, layout.TimedRows);
    if (Error err =
            read(timed(tx, ctx, GetTimelineRowsParams{.SortOrder = s->TopKey, .Limit = end - r0, .Offset = r0 - s->FirstRow}))) {
      return Fail(err);
    }
  }
  if (r1 > layout.TimedRows) {
    // When the range begins among the untimed rows, this keeps r0; when it crosses over, it starts
    // at their first row.
    const int64_t from = std::max(r0, layout.TimedRows);
    if (Error err = read(untimed(tx, ctx, GetUntimedTimelineRowsParams{.Limit = r1 - from, .Offset = from - layout.TimedRows}))) {
      return Fail(err);
    }
  }
  return out;
}

// Binds timelineRowsOf to the statements whose rows carry what an entry needs; timelineMediaPage
// uses another pair that fills GridMediaPageRow.
Result<std::vector<TimelineRow>> timelineRows(Db& tx, const Context& ctx, const GridLayout& layout, int64_t r0,
                                              int64_t r1) {
  return timelineRowsOf<TimelineRow>(
      tx, ctx, layout, r0, r1,
      [](Db& tx, const Context& ctx, const GetTimelineRowsParams& p) { return GetTimelineRows(tx, ctx, p); },
      [](Db& tx, const Context& ctx, const GetUntimedTimelineRowsParams& p) {
        return GetUntimedTimelineRows(tx, ctx, p);
      });
}

Result<std::vector<int64_t>> timelineIDs(Db& db, const Context& ctx, GridLayouts& layouts, std::string_view grouping,
                                         int64_t start, int64_t end) {
  return withCounted<std::vector<int64_t>>(
      db, ctx, layouts, 0, grouping,
      [&](Db& tx, SlotCounter&, const GridLayout& layout) -> Result<std::vector<int64_t>> {
        // start and end are visual positions, headers included; RowRange turns them into media
        // rows.
        const auto [r0, r1] = layout.RowRange(start, end);
        std::vector<int64_t> out;
        // A range that covers no media, such as a lone header, needs no statement.
        if (r0 == r1) return out;
        auto rows = timelineRows(tx, ctx, layout, r0, r1);
        if (!rows) return Fail(rows.error());
        out.reserve(rows->size());
        for (const TimelineRow& r : *rows) out.push_back(r.ID);
        return out;
      });
}

// Finds the medium's section by its sort key and counts the media above it there. Its position is
// the section's header index, plus 1 for the header, plus that count: a header at 40 with 3 media
// above gives 44.
Result<GridVisualIndex> timelineVisualIndex(Db& db, const Context& ctx, GridLayouts& layouts,
                                            std::string_view grouping, int64_t mediaId) {
  return withCounted<GridVisualIndex>(
      db, ctx, layouts, 0, grouping,
      [&](Db& tx, SlotCounter& counter, const GridLayout& layout) -> Result<GridVisualIndex> {
        auto member = GetTimelineMember(tx, ctx, mediaId);
        // A medium outside the timeline is an ordinary answer with Found left false, so this has
        // to be tested before other errors are passed on.
        if (!member && IsNoRowsError(member.error())) return GridVisualIndex{};
        if (!member) return Fail(member.error());
        const int64_t key = member->SortOrder;
        if (member->Untimed) {
          auto above = CountUntimedTimelineMediaAbove(tx, ctx, key);
          if (!above) return Fail(above.error());
          // Untimed media form the last section, which is why its header is taken from the back
          // without a search.
          const GridSection& s = layout.Sections.back();
          return GridVisualIndex{.Index = s.Index + 1 + *above, .Found = true};
        }
        for (const GridSection& s : layout.Sections) {
          // Both bounds belong to the section. The untimed section is passed over because its keys
          // may overlap those of timed ones.
          if (!s.Timed || key < s.LoKey || key > s.TopKey) continue;
          // The media above have the keys key + 1 to TopKey. The topmost medium is answered with 0
          // directly, because that range would begin past its own end.
          auto above = key == s.TopKey ? Result<int64_t>(0) : counter.Count(key + 1, s.TopKey);
          if (!above) return Fail(above.error());
          return GridVisualIndex{.Index = s.Index + 1 + *above, .Found = true};
        }
        return GridVisualIndex{};
      });
}

Result<std::vector<GridEntryRow>> timelineEntries(Db& db, const Context& ctx, GridLayouts& layouts,
                                                  std::string_view grouping, int64_t offset, int64_t count) {
  return withCounted<std::vector<GridEntryRow>>(
      db, ctx, layouts, 0, grouping,
      [&](Db& tx, SlotCounter&, const GridLayout& layout) -> Result<std::vector<GridEntryRow>> {
        std::vector<GridEntryRow> out;
        // The start is clamped, but the end is still taken from the offset as given: offset -5
        // with count 10 covers positions 0 to 4, as the bounds in GetGridEntriesPage's statement
        // do for other grids.
        const int64_t start = std::max<int64_t>(offset, 0);
        // Total counts headers and media, so it is the end of the visual positions. The sum
        // saturates, so a huge count means the rest of the grid.
        const int64_t end = std::min(saturatingAdd(offset, count), layout.Total);
        if (start >= end) return out;
        const auto [r0, r1] = layout.RowRange(start, end);
        auto rows = timelineRows(tx, ctx, layout, r0, r1);
        if (!rows) return Fail(rows.error());
        // The loop below takes one row for each position that is not a header and does not check
        // the index; a mismatch would read past the rows or pair media with the wrong positions.
        if (int64_t(rows->size()) != r1 - r0) return Fail(Error("grid rows changed while they were read"));
        reserveFor(out, end - start);
        size_t next = 0;
        for (int64_t v = start; v < end; v++) {
          const GridSection& s = layout.SectionAt(v);
          GridEntryRow e;
          e.Index = v;
          // A section's own index is its header; the positions after it, up to the next section,
          // are its media.
          if (v == s.Index) {
            e.IsHeader = true;
            e.Timestamp = s.Anchor;
          } else {
            // The rows come in visual order, so a running index is enough; headers do not advance
            // it.
            TimelineRow& r = (*rows)[next++];
            Medium m;
            // Without a capture time both the medium's and the entry's time stay at their default.
            if (r.Ts) {
              auto t = parseSQLiteTime(*r.Ts);
              if (!t) return Fail(t.error());
              m.Ts = *t;
              e.Timestamp = *t;
            }
            m.ID = r.ID;
            m.Type = r.Type;
            m.State = r.State;
            m.Liked = r.Liked;
            m.Hidden = r.Hidden;
            m.MetaData = std::move(r.MetaData);
            e.Medium = std::move(m);
          }
          out.push_back(std::move(e));
        }
        return out;
      });
}

// A page of the main timeline in its media order (sort_order DESC), read from the section that
// holds its first row; nullopt when some medium without a capture time has a key above one with
// a time, where that order interleaves the two and the caller must read the source itself.
Result<std::optional<std::vector<Medium>>> timelineMediaPage(Db& db, const Context& ctx, GridLayouts& layouts,
                                                             int64_t offset, int64_t limit) {
  return withCounted<std::optional<std::vector<Medium>>>(
      db, ctx, layouts, 0, "month",
      [&](Db& tx, SlotCounter&, const GridLayout& layout) -> Result<std::optional<std::vector<Medium>>> {
        auto bounds = GetTimelineKeyBounds(tx, ctx);
        if (!bounds) return Fail(bounds.error());
        // With an untimed key of 50 and a lowest timed key of 40, sort_order DESC puts the untimed
        // medium above the timed one, while the layout would list it after all timed media.
        if (bounds->UntimedMax && bounds->TimedMin && *bounds->UntimedMax > *bounds->TimedMin) {
          return std::optional<std::vector<Medium>>();
        }
        // Takes the one header per section out of the total: 7 entries in 2 sections are 5 media.
        const int64_t rows = layout.Total - int64_t(layout.Sections.size());
        const int64_t r0 = std::max<int64_t>(offset, 0);
        const int64_t r1 = std::min(saturatingAdd(r0, limit), rows);
        // An empty page past the end is a real answer and must be a filled optional; nullopt would
        // send the caller to the source statement.
        if (r0 >= r1) return std::optional<std::vector<Medium>>(std::vector<Medium>{});
        auto read = timelineRowsOf<GridMediaPageRow>(
            tx, ctx, layout, r0, r1,
            [](Db& tx, const Context& ctx, const GetTimelineRowsParams& p) { return GetTimelinePageRows(tx, ctx, p); },
            [](Db& tx, const Context& ctx, const GetUntimedTimelineRowsParams& p) {
              return GetUntimedTimelinePageRows(tx, ctx, p);
            });
        if (!read) return Fail(read.error());
        std::vector<Medium> out;
        out.reserve(read->size());
        for (GridMediaPageRow& r : *read) {
          auto m = pageMedium(std::move(r));
          if (!m) return Fail(m.error());
          out.push_back(std::move(*m));
        }
        return std::optional<std::vector<Medium>>(std::move(out));
      });
}

// The columns the positioned statements read from a source: the id, the bucket's time and the
// two keys of the media order.
constexpr StaticSQL kPositionColumns = "m.id, m.ts, m.sort_order, m.local_size";
// Each of these must also be named in the column list given to positionedCTE, or the later steps
// of that statement cannot see it.
constexpr StaticSQL kEntryColumns =
    "m.id, m.ts, m.sort_order, m.local_size, m.type, m.state, m.liked, m.hidden, m.meta_data";
// Holds sort_order although kPageSelect leaves it out: the outer statement orders by it and, in
// the range query, filters on it.
constexpr StaticSQL kPageColumns =
    "m.id, m.ts, m.type, m.state, m.liked, m.hidden, m.meta_data, m.owner_id, m.sort_order, m.local_size";
// Matches the fields scanned into GridMediaPageRow, so a column added here has to be added there
// and to kPageColumns as well.
constexpr std::string_view kPageSelect = "id, ts, type, state, liked, hidden, meta_data, owner_id, local_size";

}  // namespace

// The main timeline and albums by id take their sections from counted layouts; any other grid is
// grouped afresh from its source. Both give the section's index, its time and the grid's total.
Result<std::vector<GridStructureRow>> Repo::GetGridStructure(const Context& ctx, const GridContext& grid,
                                                             const GridGrouping& grouping) {
  return Read([&](Db& db) {
    if (isMainTimeline(grid)) return countedStructure(db, ctx, *gridLayouts_, 0, normalGrouping(grouping));
    if (isAlbumByID(grid)) {
      return countedStructure(db, ctx, *gridLayouts_, grid.CollectionID, normalGrouping(grouping));
    }
    // The grouping goes in as given, because gridBucketExpr normalises it on this path.
    return structureBySource(db, ctx, grid, grouping, *clock_);
  });
}

// The number covers headers as well as media. Each section's row carries the same total, so the
// first is enough, and a grid without rows has no sections and counts 0.
Result<int64_t> Repo::CountGridEntries(const Context& ctx, const GridContext& grid, const GridGrouping& grouping) {
  auto rows = GetGridStructure(ctx, grid, grouping);
  if (!rows) return Fail(rows.error());
  return rows->empty() ? 0 : rows->front().TotalCount;
}

// The same rows as GetGridStructure, and the same cost, without the total.
Result<std::vector<GridSectionAnchorRow>> Repo::GetGridSectionAnchors(const Context& ctx, const GridContext& grid,
                                                                      const GridGrouping& grouping) {
  auto rows = GetGridStructure(ctx, grid, grouping);
  if (!rows) return Fail(rows.error());
  std::vector<GridSectionAnchorRow> out;
  out.reserve(rows->size());
  for (const GridStructureRow& r : *rows) out.push_back({.Index = r.Index, .Timestamp = r.Timestamp});
  return out;
}

// The range is half-open in visual positions and headers in it yield no id, so fewer than end -
// start ids can come back. Albums by id take the assembled statement here, not their counted
// layout.
Result<std::vector<int64_t>> Repo::GetGridMediaIDsInVisualRange(const Context& ctx, const GridContext& grid,
                                                                const GridGrouping& grouping, int64_t start,
                                                                int64_t end) {
  if (isMainTimeline(grid)) {
    return Read([&](Db& db) { return timelineIDs(db, ctx, *gridLayouts_, normalGrouping(grouping), start, end); });
  }
  auto src = gridSourceQueryColumns(grid, kPositionColumns, *clock_);
  if (!src) return Fail(src.error());
  const std::string sql = positionedCTE(*src, "id, ts, sort_order, local_size", gridBucketExpr(grid, grouping, "ts"),
                                        gridMediaOrder(grid)) +
                          "SELECT id FROM positioned\n"
                          "WHERE media_row + header_count >= ? AND media_row + header_count < ?\n"
                          "ORDER BY media_row + header_count";
  const std::vector<Arg> args = withArgs(*src, {start, end});
  int64_t span = 0;
  // The difference can overflow when start is negative and end very large. It only sizes the list,
  // so the maximum will do; reserveFor cuts it down.
  if (end > start && __builtin_sub_overflow(end, start, &span)) span = std::numeric_limits<int64_t>::max();
  return Read([&](Db& db) { return scanIDs(db.QueryArgs(ctx, sql, args), span); });
}

// A medium that is not in the grid gives Found = false and no error, on either path.
Result<GridVisualIndex> Repo::GetGridMediaVisualIndex(const Context& ctx, const GridContext& grid,
                                                      const GridGrouping& grouping, int64_t mediaId) {
  if (isMainTimeline(grid)) {
    return Read(
        [&](Db& db) { return timelineVisualIndex(db, ctx, *gridLayouts_, normalGrouping(grouping), mediaId); });
  }
  auto src = gridSourceQueryColumns(grid, kPositionColumns, *clock_);
  if (!src) return Fail(src.error());
  // The id is tested after the positions are computed. Filtering inside the source would leave a
  // single row, and the medium would come out at position 1 wherever it stands.
  const std::string sql = positionedCTE(*src, "id, ts, sort_order, local_size", gridBucketExpr(grid, grouping, "ts"),
                                        gridMediaOrder(grid)) +
                          "SELECT media_row + header_count FROM positioned WHERE id = ? LIMIT 1";
  const std::vector<Arg> args = withArgs(*src, {mediaId});
  return Read([&](Db& db) -> Result<GridVisualIndex> {
    GridVisualIndex out;
    Error err = db.QueryRowArgs(ctx, sql, args).Scan(out.Index);
    if (IsNoRowsError(err)) return GridVisualIndex{};
    if (err) return Fail(err);
    out.Found = true;
    return out;
  });
}

// Returns headers and media mixed, for the visual positions from offset up to offset + count. A
// header's time is that of the first medium below it.
Result<std::vector<GridEntryRow>> Repo::GetGridEntriesPage(const Context& ctx, const GridContext& grid,
                                                           const GridGrouping& grouping, int64_t offset,
                                                           int64_t count) {
  if (isMainTimeline(grid)) {
    return Read(
        [&](Db& db) { return timelineEntries(db, ctx, *gridLayouts_, normalGrouping(grouping), offset, count); });
  }
  auto src = gridSourceQueryColumns(grid, kEntryColumns, *clock_);
  if (!src) return Fail(src.error());
  // A row that starts a section is used twice, once for its header and once for itself: the first
  // medium has media_row 0 and header_count 1, so its header is at 0 and it is at 1. The NULLs in
  // the header half keep the columns of both halves aligned for the UNION.
  const std::string sql =
      positionedCTE(*src, "id, ts, sort_order, local_size, type, state, liked, hidden, meta_data",
                    gridBucketExpr(grid, grouping, "ts"), gridMediaOrder(grid)) +
      "SELECT visual_index, entry_type, anchor_ts, media_id, media_type, media_state, media_liked, media_hidden,\n"
      "  media_meta_data\n"
      "FROM (\n"
      "  SELECT media_row + header_count - 1 AS visual_index, 'header' AS entry_type, ts AS anchor_ts,\n"
      "    NULL AS media_id, NULL AS media_type, NULL AS media_state, NULL AS media_liked, NULL AS media_hidden,\n"
      "    NULL AS media_meta_data\n"
      "  FROM positioned WHERE has_header = 1\n"
      "  UNION ALL\n"
      "  SELECT media_row + header_count AS visual_index, 'media' AS entry_type, ts AS anchor_ts, id AS media_id,\n"
      "    type AS media_type, state AS media_state, liked AS media_liked, hidden AS media_hidden,\n"
      "    meta_data AS media_meta_data\n"
      "  FROM positioned\n"
      ")\n"
      "WHERE visual_index >= ? AND visual_index < ?\n"
      "ORDER BY visual_index";
  // The saturating sum keeps a very large count from wrapping to a negative bound, which would
  // return an empty page.
  const std::vector<Arg> args = withArgs(*src, {offset, saturatingAdd(offset, count)});
  return Read([&](Db& db) -> Result<std::vector<GridEntryRow>> {
    auto rows = db.QueryArgs(ctx, sql, args);
    if (!rows) return Fail(rows.error());
    std::vector<GridEntryRow> out;
    reserveFor(out, count);
    while (rows->Next()) {
      GridEntryRow e;
      std::string type;
      std::optional<std::string> anchor;
      // Optional because header rows return NULL in these columns.
      std::optional<int64_t> id, mediaType, state, liked, hidden;
      std::optional<Bytes> metaData;
      if (Error err = rows->Scan(e.Index, type, anchor, id, mediaType, state, liked, hidden, metaData)) {
        return Fail(err);
      }
      auto t = anchorTime(anchor);
      if (!t) return Fail(t.error());
      e.Timestamp = *t;
      e.IsHeader = type == "header";
      if (!e.IsHeader) {
        Medium m;
        m.ID = id.value_or(0);
        // The entry's time is set even without a capture time, to the zero time; the medium's is
        // touched only when there is one.
        if (anchor) m.Ts = *t;
        m.Type = mediaType.value_or(0);
        m.State = MediaState(state.value_or(0));
        m.Liked = liked.value_or(0);
        m.Hidden = hidden.value_or(0);
        m.MetaData = std::move(metaData);
        e.Medium = std::move(m);
      }
      out.push_back(std::move(e));
    }
    if (Error err = rows->Err()) return Fail(err);
    return out;
  });
}

// Pages through media without headers, in the grid's media order. The main timeline is read
// through its layout where that gives the same order; the assembled statement serves the rest.
Result<std::vector<Medium>> Repo::GetGridQueryMediaPage(const Context& ctx, const GridContext& grid, int64_t offset,
                                                        int64_t limit) {
  if (limit < 1) return std::vector<Medium>{};
  if (isMainTimeline(grid) && offset >= 0) {
    auto page = Read([&](Db& db) { return timelineMediaPage(db, ctx, *gridLayouts_, offset, limit); });
    if (!page) return Fail(page.error());
    // An empty optional means the layout's order does not fit this timeline, and the call goes on
    // to the source statement below.
    if (*page) return std::move(**page);
  }
  auto src = gridSourceQueryColumns(grid, kPageColumns, *clock_);
  if (!src) return Fail(src.error());
  const std::string sql = fmt::format("WITH source AS ({})\nSELECT {} FROM source\nORDER BY {}\nLIMIT ? OFFSET ?",
                                      src->SQL, kPageSelect, gridMediaOrder(grid));
  // The limit comes before the offset, as in the statement's text.
  const std::vector<Arg> args = withArgs(*src, {limit, offset});
  return Read([&](Db& db) { return scanGridMediaPageRows(db.QueryArgs(ctx, sql, args), limit); });
}

// The range runs over sort keys and not over positions: from is included and to is not, and the
// offset and limit count within it. Rows come by descending sort key in any grid, the largest
// files included.
Result<std::vector<Medium>> Repo::GetGridQueryMediaPageInSortOrderRange(const Context& ctx, const GridContext& grid,
                                                                        int64_t from, int64_t to, int64_t offset,
                                                                        int64_t limit) {
  // Answered before the query text is looked at, so an empty range succeeds even where the grid's
  // identifier would not parse.
  if (limit < 1 || from >= to) return std::vector<Medium>{};
  if (isAlbumByID(grid)) {
    // SortOrder is the lower bound and SortOrder_2 the upper one.
    const GetAlbumMediaPageInSortOrderRangeParams arg{
        .SortOrder = from, .SortOrder_2 = to, .CollectionID = grid.CollectionID, .Limit = limit, .Offset = offset};
    return Read([&](Db& db) {
      return scanGridMediaPageRows(GetAlbumMediaPageInSortOrderRange(db.Unlogged(), ctx, arg), limit);
    });
  }
  auto src = gridSourceQueryColumns(grid, kPageColumns, *clock_);
  if (!src) return Fail(src.error());
  // The range filters what the source has already chosen. For the largest files it therefore picks
  // from those 5000 and does not look for the 5000 largest within the range.
  const std::string sql = fmt::format(
      "WITH source AS ({})\nSELECT {} FROM source\nWHERE sort_order >= ? AND sort_order < ?\n"
      "ORDER BY sort_order DESC\nLIMIT ? OFFSET ?",
      src->SQL, kPageSelect);
  const std::vector<Arg> args = withArgs(*src, {from, to, limit, offset});
  return Read([&](Db& db) { return scanGridMediaPageRows(db.QueryArgs(ctx, sql, args), limit); });
}

Result<std::vector<int64_t>> Repo::GetGridQueryMediaIDsInSortOrderRange(const Context& ctx, const GridContext& grid,
                                                                        int64_t from, int64_t to) {
  if (from >= to) return std::vector<int64_t>{};
  if (isAlbumByID(grid)) {
    const GetAlbumMediaIDsInSortOrderRangeParams arg{
        .SortOrder = from, .SortOrder_2 = to, .CollectionID = grid.CollectionID};
    // The number of ids in a key range is not known beforehand, so 0 is passed and the list grows
    // as it is read.
    return Read([&](Db& db) { return scanIDs(GetAlbumMediaIDsInSortOrderRange(db.Unlogged(), ctx, arg), 0); });
  }
  // The sort key is not returned, but the outer statement filters and orders by it.
  auto src = gridSourceQueryColumns(grid, "m.id, m.sort_order", *clock_);
  if (!src) return Fail(src.error());
  const std::string sql = fmt::format(
      "WITH source AS ({})\nSELECT id FROM source\nWHERE sort_order >= ? AND sort_order < ?\nORDER BY sort_order DESC",
      src->SQL);
  const std::vector<Arg> args = withArgs(*src, {from, to});
  return Read([&](Db& db) { return scanIDs(db.QueryArgs(ctx, sql, args), 0); });
}

// Draws up to count media in random order, none of them twice unless the source repeats it; a
// smaller grid simply returns fewer.
Result<std::vector<Medium>> Repo::GetRandomGridQueryMediaCandidates(const Context& ctx, const GridContext& grid,
                                                                    int64_t count) {
  if (count < 1) return std::vector<Medium>{};
  // The type is read for the filter and not returned, so the media carry just an id, a local
  // reference and a time; their other fields keep their defaults.
  auto src = gridSourceQueryColumns(grid, "m.id, m.local_reference, m.ts, m.type", *clock_);
  if (!src) return Fail(src.error());
  // Types 0 and 2 are those that the photo and motion photo queries select; videos, type 1, are
  // left out. The filter has to precede the LIMIT, or videos would use up part of the count.
  const std::string sql = fmt::format(
      "WITH source AS ({})\nSELECT id, local_reference, ts FROM source\n"
      "WHERE source.type = 0 OR source.type = 2\nORDER BY RANDOM()\nLIMIT ?",
      src->SQL);
  const std::vector<Arg> args = withArgs(*src, {count});
  return Read([&](Db& db) -> Result<std::vector<Medium>> {
    auto rows = db.QueryArgs(ctx, sql, args);
    if (!rows) return Fail(rows.error());
    std::vector<Medium> out;
    reserveFor(out, count);
    while (rows->Next()) {
      Medium m;
      if (Error err = rows->Scan(m.ID, m.LocalReference, m.Ts)) return Fail(err);
      out.push_back(std::move(m));
    }
    if (Error err = rows->Err()) return Fail(err);
    return out;
  });
}

// Any filter word other than these three gives the unfiltered grid, the same fallback that
// CountGridMedia has.
Result<std::vector<Medium>> Repo::GetGridMediaPage(const Context& ctx, std::string_view filter, int64_t offset,
                                                   int64_t limit) {
  const GetMediaGridMediaPageParams page{.Limit = limit, .Offset = offset};
  return Read([&](Db& db) {
    if (filter == "liked") return GetLikedMediaPage(db, ctx, page);
    if (filter == "hidden") return GetHiddenMediaPage(db, ctx, page);
    if (filter == "trashed") return GetTrashedMediaPage(db, ctx, page);
    return GetMediaGridMediaPage(db, ctx, page);
  });
}

Result<std::vector<Medium>> Repo::GetHiddenMedia(const Context& ctx) {
  // The db:: qualifier is needed: inside the class the bare name would find this member function
  // and hide the query of the same name.
  return Read([&](Db& db) { return db::GetHiddenMedia(db, ctx); });
}

Result<std::vector<Medium>> Repo::GetLocalOnlyItems(const Context& ctx) {
  return Read([&](Db& db) { return db::GetLocalOnlyItems(db, ctx); });
}

Error Repo::EmptyTrash(const Context& ctx) {
  // Goes through Write, not Read, because it changes the database; the current time is handed to
  // the query in UTC.
  return Write([&](Db& db) { return db::EmptyTrash(db, ctx, clock_->Now().UTC()); });
}

}  // namespace orvanta::db
