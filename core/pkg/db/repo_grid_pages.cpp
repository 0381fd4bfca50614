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

void reserveFor(auto& list, int64_t n) { list.reserve(size_t(std::clamp<int64_t>(n, 0, kMaxReserve))); }

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

bool isMainTimeline(const GridContext& grid) { return TrimSpace(grid.Query).empty() && grid.CollectionID <= 0; }
bool isAlbumByID(const GridContext& grid) { return TrimSpace(grid.Query).empty() && grid.CollectionID > 0; }

// "day", "week" or "month", as the bucket expression normalises it.
std::string_view normalGrouping(std::string_view grouping) {
  return grouping == "day" ? "day" : grouping == "week" ? "week" : "month";
}

// A capture time that a statement returns as text; NULL is the zero time.
Result<Time> anchorTime(const std::optional<std::string>& text) {
  if (!text) return Time();
  return parseSQLiteTime(*text);
}

// The source's values followed by the statement's own.
std::vector<Arg> withArgs(const GridSource& src, std::initializer_list<int64_t> own) {
  std::vector<Arg> args = src.Args;
  for (int64_t v : own) args.push_back(Arg::Integer(v));
  return args;
}

// The positioned sub-queries over a grid's source: each medium's media row, bucket and whether it
// starts a section (has_header), and the number of sections started up to its row.
std::string positionedCTE(const GridSource& src, std::string_view columns, const std::string& bucket,
                          std::string_view order) {
  constexpr std::string_view h = "CASE WHEN prev_bucket IS NULL OR prev_bucket <> bucket THEN 1 ELSE 0 END";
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
  if (!rows) return Fail(rows.error());
  std::vector<int64_t> out;
  reserveFor(out, capacity);
  while (rows->Next()) {
    int64_t id = 0;
    if (Error err = rows->Scan(id)) return Fail(err);
    out.push_back(id);
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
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
    Medium m;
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
    out.push_back(std::move(m));
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// The structure of any grid in one statement over its source.
Result<std::vector<GridStructureRow>> structureBySource(Db& db, const Context& ctx, const GridContext& grid,
                                                        const GridGrouping& grouping, const Clock& clock) {
  auto src = gridSourceQueryColumns(grid, "m.id, m.ts, m.sort_order", clock);
  if (!src) return Fail(src.error());
  const std::string bucket = gridBucketExpr(grid, grouping, "ts");
  const std::string sql = fmt::format(
      "WITH source AS ({}),\n"
      "bucket_counts AS (\n"
      "  SELECT {} AS bucket, MAX(ts) AS anchor_ts, COUNT(*) AS media_count\n"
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
    if (Error err = rows->Scan(row.Index, anchor, row.TotalCount)) return Fail(err);
    auto t = anchorTime(anchor);
    if (!t) return Fail(t.error());
    row.Timestamp = *t;
    out.push_back(row);
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// --- The main timeline's structure ---
//
// Its media with a capture time sit in idx_media_timeline by sort key, whose high bits are the
// capture time's whole seconds since 1900 (CalculateOrder). A section of such media is therefore
// one range of sort keys: from the key of the first instant of the bucket of its newest medium up
// to that medium's key. The table media_timeline_slot counts these media per run of 2^44 keys;
// a section's count is the sum of the runs that lie wholly inside its range and an index count of
// the keys at its two ends. Media without a capture time form the last section (bucket '').

constexpr int kSlotBits = 44;

// The bucket text of an instant, as ov_grid_bucket gives it.
Result<std::string> bucketOf(const Time& t, std::string_view grouping) {
  return sqliteGridBucket(FormatSQLiteTime(t), grouping);
}

// The first whole second whose bucket is that of t: local midnight of its day, of the Monday of
// its ISO week or of the first of its month, checked against the bucket function and searched
// for second by second (by halving) where the local calendar has no such midnight.
Result<Time> bucketStart(const Time& t, std::string_view grouping) {
  auto want = bucketOf(t, grouping);
  if (!want) return Fail(want.error());
  const Civil c = t.Local().ToCivil();
  Time start;
  if (grouping == "day") {
    start = Time::DateLocal(c.year, c.month, c.day, 0, 0, 0, 0);
  } else if (grouping == "week") {
    const int isoWeekday = c.weekday == 0 ? 7 : c.weekday;
    start = Time::DateLocal(c.year, c.month, c.day - (isoWeekday - 1), 0, 0, 0, 0);
  } else {
    start = Time::DateLocal(c.year, c.month, 1, 0, 0, 0, 0);
  }
  auto same = [&](int64_t sec) -> Result<bool> {
    auto b = bucketOf(Time::Unix(sec), grouping);
    if (!b) return Fail(b.error());
    return *b == *want;
  };
  if (start.Unix() <= t.Unix()) {
    auto inside = same(start.Unix());
    if (!inside) return Fail(inside.error());
    auto before = same(start.Unix() - 1);
    if (!before) return Fail(before.error());
    if (*inside && !*before) return start;
  }
  // The bucket begins after lo (40 days back lies in an earlier month, week or day) and at or
  // before t.
  int64_t lo = t.Unix() - 40 * 86400, hi = t.Unix();
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    auto inside = same(mid);
    if (!inside) return Fail(inside.error());
    (*inside ? hi : lo) = mid;
  }
  return Time::Unix(hi);
}

class timelineCounter {
 public:
  static Result<timelineCounter> Prepare(Db& tx, const Context& ctx) {
    timelineCounter c(ctx);
    for (auto [stmt, prepare] :
         {std::pair{&c.top_, &PrepareGetTimelineTop}, std::pair{&c.count_, &PrepareCountTimelineMedia},
          std::pair{&c.slots_, &PrepareSumTimelineSlots}, std::pair{&c.untimed_, &PrepareCountUntimedTimelineMedia}}) {
      auto s = prepare(tx, ctx);
      if (!s) return Fail(s.error());
      *stmt = std::move(*s);
    }
    return c;
  }

  // The newest medium with a capture time and a key at most `hi`: its key and time text.
  Result<std::optional<GetTimelineTopRow>> Top(int64_t hi) {
    GetTimelineTopRow row;
    Error err = top_.QueryRowContext(ctx_, hi).Scan(row);
    if (IsNoRowsError(err)) return std::nullopt;
    if (err) return Fail(err);
    return row;
  }

  // The media with a capture time and a key in [a, b].
  Result<int64_t> Count(int64_t a, int64_t b) {
    if (a > b) return 0;
    const int64_t sa = a >> kSlotBits, sb = b >> kSlotBits;
    if (sa == sb) return exact(a, b);
    int64_t n = 0;
    auto head = exact(a, ((sa + 1) << kSlotBits) - 1);
    if (!head) return head;
    n += *head;
    if (sa + 1 <= sb - 1) {
      int64_t sum = 0;
      if (Error err =
              slots_.QueryRowContext(ctx_, SumTimelineSlotsParams{.Slot = sa + 1, .Slot_2 = sb - 1}).Scan(sum)) {
        return Fail(err);
      }
      n += sum;
    }
    auto tail = exact(sb << kSlotBits, b);
    if (!tail) return tail;
    return n + *tail;
  }

  Result<int64_t> Untimed() {
    int64_t n = 0;
    if (Error err = untimed_.QueryRowContext(ctx_).Scan(n)) return Fail(err);
    return n;
  }

 private:
  explicit timelineCounter(const Context& ctx) : ctx_(ctx) {}
  Result<int64_t> exact(int64_t a, int64_t b) {
    int64_t n = 0;
    if (Error err = count_.QueryRowContext(ctx_, CountTimelineMediaParams{.SortOrder = a, .SortOrder_2 = b}).Scan(n)) {
      return Fail(err);
    }
    return n;
  }

  Context ctx_;
  Stmt top_, count_, slots_, untimed_;
};

// One section of the main timeline: its header's visual index, its anchor, its media count and
// the media row of its first medium; for media with a capture time also its key range.
struct timelineSection {
  int64_t Index = 0;
  Time Anchor;
  int64_t Count = 0;
  int64_t FirstRow = 0;
  bool Timed = true;
  int64_t LoKey = 0, TopKey = 0;
};

struct timelineLayout {
  std::vector<timelineSection> Sections;
  int64_t TimedRows = 0;  // media rows of the media with a capture time; those without follow
  int64_t Total = 0;      // entries

  // The section holding visual index v (0 <= v < Total).
  const timelineSection& SectionAt(int64_t v) const {
    auto it = std::upper_bound(Sections.begin(), Sections.end(), v,
                               [](int64_t x, const timelineSection& s) { return x < s.Index; });
    return *(it - 1);
  }
  // The media row of the first medium at or after visual index v (Total - sections past the end).
  int64_t RowAtOrAfter(int64_t v) const {
    const timelineSection& s = SectionAt(v);
    return v == s.Index ? s.FirstRow : s.FirstRow + (v - s.Index - 1);
  }
};

// The sections of the main timeline, read in the caller's transaction.
Result<timelineLayout> timelineLayoutTx(timelineCounter& counter, std::string_view grouping) {
  timelineLayout out;
  int64_t index = 0, rows = 0;
  int64_t hi = std::numeric_limits<int64_t>::max();
  for (;;) {
    auto top = counter.Top(hi);
    if (!top) return Fail(top.error());
    if (!*top) break;
    const int64_t key = (*top)->SortOrder;
    const std::string& text = (*top)->Ts;
    auto t = parseSQLiteTime(text);
    if (!t) return Fail(t.error());
    auto start = bucketStart(*t, grouping);
    if (!start) return Fail(start.error());
    // A row whose key lies before its own time would otherwise stall the walk.
    const int64_t lo = std::min(CalculateOrder(*start, 0), key);
    auto n = counter.Count(lo, key);
    if (!n) return Fail(n.error());
    out.Sections.push_back(
        {.Index = index, .Anchor = *t, .Count = *n, .FirstRow = rows, .Timed = true, .LoKey = lo, .TopKey = key});
    index += *n + 1;
    rows += *n;
    if (lo == std::numeric_limits<int64_t>::min()) break;
    hi = lo - 1;
  }
  out.TimedRows = rows;
  auto untimed = counter.Untimed();
  if (!untimed) return Fail(untimed.error());
  if (*untimed > 0) {
    out.Sections.push_back({.Index = index, .Anchor = Time(), .Count = *untimed, .FirstRow = rows, .Timed = false});
    index += *untimed + 1;
  }
  out.Total = index;
  return out;
}

// Reads the main timeline's layout in a read transaction and hands it, with the transaction's
// handle and counter, to fn.
template <class R, class Fn>
Result<R> withTimeline(Db& db, const Context& ctx, std::string_view grouping, Fn&& fn) {
  return ReadTxR(db, [&](Db& tx) -> Result<R> {
    auto counter = timelineCounter::Prepare(tx, ctx);
    if (!counter) return Fail(counter.error());
    auto layout = timelineLayoutTx(*counter, grouping);
    if (!layout) return Fail(layout.error());
    return fn(tx, *counter, *layout);
  });
}

Result<std::vector<GridStructureRow>> timelineStructure(Db& db, const Context& ctx, std::string_view grouping) {
  return withTimeline<std::vector<GridStructureRow>>(
      db, ctx, grouping, [](Db&, timelineCounter&, const timelineLayout& layout) -> Result<std::vector<GridStructureRow>> {
        std::vector<GridStructureRow> out;
        out.reserve(layout.Sections.size());
        for (const timelineSection& s : layout.Sections) {
          out.push_back({.Index = s.Index, .Timestamp = s.Anchor, .TotalCount = layout.Total});
        }
        return out;
      });
}

// The main timeline's media rows [r0, r1) in order.
Result<std::vector<TimelineRow>> timelineRows(Db& tx, const Context& ctx, const timelineLayout& layout, int64_t r0,
                                              int64_t r1) {
  std::vector<TimelineRow> out;
  reserveFor(out, r1 - r0);
  auto read = [&](Result<std::vector<TimelineRow>> rows) -> Error {
    if (!rows) return rows.error();
    std::move(rows->begin(), rows->end(), std::back_inserter(out));
    return {};
  };
  if (r0 < layout.TimedRows) {
    // Start the walk at the top of the section holding r0, so the offset stays within it.
    const timelineSection* s = nullptr;
    for (const timelineSection& sec : layout.Sections) {
      if (sec.Timed && sec.FirstRow <= r0) s = &sec;
    }
    const int64_t end = std::min(r1, layout.TimedRows);
    if (Error err =
            read(GetTimelineRows(tx, ctx, {.SortOrder = s->TopKey, .Limit = end - r0, .Offset = r0 - s->FirstRow}))) {
      return Fail(err);
    }
  }
  if (r1 > layout.TimedRows) {
    const int64_t from = std::max(r0, layout.TimedRows);
    if (Error err = read(GetUntimedTimelineRows(tx, ctx, {.Limit = r1 - from, .Offset = from - layout.TimedRows}))) {
      return Fail(err);
    }
  }
  return out;
}

// The media rows [r0, r1) that the visual range [start, end) holds; r0 == r1 when none.
std::pair<int64_t, int64_t> timelineRowRange(const timelineLayout& layout, int64_t start, int64_t end) {
  start = std::max<int64_t>(start, 0);
  end = std::min(end, layout.Total);
  if (start >= end) return {0, 0};
  const int64_t r0 = layout.RowAtOrAfter(start);
  const timelineSection& last = layout.SectionAt(end - 1);
  const int64_t r1 = end - 1 == last.Index ? last.FirstRow : last.FirstRow + (end - 1 - last.Index);
  return {r0, std::max(r0, r1)};
}

Result<std::vector<int64_t>> timelineIDs(Db& db, const Context& ctx, std::string_view grouping, int64_t start,
                                         int64_t end) {
  return withTimeline<std::vector<int64_t>>(
      db, ctx, grouping,
      [&](Db& tx, timelineCounter&, const timelineLayout& layout) -> Result<std::vector<int64_t>> {
        const auto [r0, r1] = timelineRowRange(layout, start, end);
        std::vector<int64_t> out;
        if (r0 == r1) return out;
        auto rows = timelineRows(tx, ctx, layout, r0, r1);
        if (!rows) return Fail(rows.error());
        out.reserve(rows->size());
        for (const TimelineRow& r : *rows) out.push_back(r.ID);
        return out;
      });
}

Result<GridVisualIndex> timelineVisualIndex(Db& db, const Context& ctx, std::string_view grouping, int64_t mediaId) {
  return withTimeline<GridVisualIndex>(
      db, ctx, grouping,
      [&](Db& tx, timelineCounter& counter, const timelineLayout& layout) -> Result<GridVisualIndex> {
        auto member = GetTimelineMember(tx, ctx, mediaId);
        if (!member && IsNoRowsError(member.error())) return GridVisualIndex{};
        if (!member) return Fail(member.error());
        const int64_t key = member->SortOrder;
        if (member->Untimed) {
          auto above = CountUntimedTimelineMediaAbove(tx, ctx, key);
          if (!above) return Fail(above.error());
          const timelineSection& s = layout.Sections.back();
          return GridVisualIndex{.Index = s.Index + 1 + *above, .Found = true};
        }
        for (const timelineSection& s : layout.Sections) {
          if (!s.Timed || key < s.LoKey || key > s.TopKey) continue;
          auto above = key == s.TopKey ? Result<int64_t>(0) : counter.Count(key + 1, s.TopKey);
          if (!above) return Fail(above.error());
          return GridVisualIndex{.Index = s.Index + 1 + *above, .Found = true};
        }
        return GridVisualIndex{};
      });
}

Result<std::vector<GridEntryRow>> timelineEntries(Db& db, const Context& ctx, std::string_view grouping,
                                                  int64_t offset, int64_t count) {
  return withTimeline<std::vector<GridEntryRow>>(
      db, ctx, grouping,
      [&](Db& tx, timelineCounter&, const timelineLayout& layout) -> Result<std::vector<GridEntryRow>> {
        std::vector<GridEntryRow> out;
        const int64_t start = std::max<int64_t>(offset, 0);
        const int64_t end = std::min(saturatingAdd(offset, count), layout.Total);
        if (start >= end) return out;
        const auto [r0, r1] = timelineRowRange(layout, start, end);
        auto rows = timelineRows(tx, ctx, layout, r0, r1);
        if (!rows) return Fail(rows.error());
        if (int64_t(rows->size()) != r1 - r0) return Fail(Error("grid rows changed while they were read"));
        reserveFor(out, end - start);
        size_t next = 0;
        for (int64_t v = start; v < end; v++) {
          const timelineSection& s = layout.SectionAt(v);
          GridEntryRow e;
          e.Index = v;
          if (v == s.Index) {
            e.IsHeader = true;
            e.Timestamp = s.Anchor;
          } else {
            TimelineRow& r = (*rows)[next++];
            Medium m;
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

// The columns the positioned statements read from a source: the id, the bucket's time and the
// two keys of the media order.
constexpr StaticSQL kPositionColumns = "m.id, m.ts, m.sort_order, m.local_size";
constexpr StaticSQL kEntryColumns =
    "m.id, m.ts, m.sort_order, m.local_size, m.type, m.state, m.liked, m.hidden, m.meta_data";
constexpr StaticSQL kPageColumns =
    "m.id, m.ts, m.type, m.state, m.liked, m.hidden, m.meta_data, m.owner_id, m.sort_order, m.local_size";
constexpr std::string_view kPageSelect = "id, ts, type, state, liked, hidden, meta_data, owner_id, local_size";

}  // namespace

Result<std::vector<GridStructureRow>> Repo::GetGridStructure(const Context& ctx, const GridContext& grid,
                                                             const GridGrouping& grouping) {
  return Read([&](Db& db) {
    if (isMainTimeline(grid)) return timelineStructure(db, ctx, normalGrouping(grouping));
    return structureBySource(db, ctx, grid, grouping, *clock_);
  });
}

Result<int64_t> Repo::CountGridEntries(const Context& ctx, const GridContext& grid, const GridGrouping& grouping) {
  auto rows = GetGridStructure(ctx, grid, grouping);
  if (!rows) return Fail(rows.error());
  return rows->empty() ? 0 : rows->front().TotalCount;
}

Result<std::vector<GridSectionAnchorRow>> Repo::GetGridSectionAnchors(const Context& ctx, const GridContext& grid,
                                                                      const GridGrouping& grouping) {
  auto rows = GetGridStructure(ctx, grid, grouping);
  if (!rows) return Fail(rows.error());
  std::vector<GridSectionAnchorRow> out;
  out.reserve(rows->size());
  for (const GridStructureRow& r : *rows) out.push_back({.Index = r.Index, .Timestamp = r.Timestamp});
  return out;
}

Result<std::vector<int64_t>> Repo::GetGridMediaIDsInVisualRange(const Context& ctx, const GridContext& grid,
                                                                const GridGrouping& grouping, int64_t start,
                                                                int64_t end) {
  if (isMainTimeline(grid)) {
    return Read([&](Db& db) { return timelineIDs(db, ctx, normalGrouping(grouping), start, end); });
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
  if (end > start && __builtin_sub_overflow(end, start, &span)) span = std::numeric_limits<int64_t>::max();
  return Read([&](Db& db) { return scanIDs(db.QueryArgs(ctx, sql, args), span); });
}

Result<GridVisualIndex> Repo::GetGridMediaVisualIndex(const Context& ctx, const GridContext& grid,
                                                      const GridGrouping& grouping, int64_t mediaId) {
  if (isMainTimeline(grid)) {
    return Read([&](Db& db) { return timelineVisualIndex(db, ctx, normalGrouping(grouping), mediaId); });
  }
  auto src = gridSourceQueryColumns(grid, kPositionColumns, *clock_);
  if (!src) return Fail(src.error());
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

Result<std::vector<GridEntryRow>> Repo::GetGridEntriesPage(const Context& ctx, const GridContext& grid,
                                                           const GridGrouping& grouping, int64_t offset,
                                                           int64_t count) {
  if (isMainTimeline(grid)) {
    return Read([&](Db& db) { return timelineEntries(db, ctx, normalGrouping(grouping), offset, count); });
  }
  auto src = gridSourceQueryColumns(grid, kEntryColumns, *clock_);
  if (!src) return Fail(src.error());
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
        if (anchor) m.Ts = *t;
        m.Type = mediaType.value_or(0);
        m.State = state.value_or(0);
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

Result<std::vector<Medium>> Repo::GetGridQueryMediaPage(const Context& ctx, const GridContext& grid, int64_t offset,
                                                        int64_t limit) {
  if (limit < 1) return std::vector<Medium>{};
  auto src = gridSourceQueryColumns(grid, kPageColumns, *clock_);
  if (!src) return Fail(src.error());
  const std::string sql = fmt::format("WITH source AS ({})\nSELECT {} FROM source\nORDER BY {}\nLIMIT ? OFFSET ?",
                                      src->SQL, kPageSelect, gridMediaOrder(grid));
  const std::vector<Arg> args = withArgs(*src, {limit, offset});
  return Read([&](Db& db) { return scanGridMediaPageRows(db.QueryArgs(ctx, sql, args), limit); });
}

Result<std::vector<Medium>> Repo::GetGridQueryMediaPageInSortOrderRange(const Context& ctx, const GridContext& grid,
                                                                        int64_t from, int64_t to, int64_t offset,
                                                                        int64_t limit) {
  if (limit < 1 || from >= to) return std::vector<Medium>{};
  if (isAlbumByID(grid)) {
    const GetAlbumMediaPageInSortOrderRangeParams arg{
        .SortOrder = from, .SortOrder_2 = to, .CollectionID = grid.CollectionID, .Limit = limit, .Offset = offset};
    return Read([&](Db& db) {
      return scanGridMediaPageRows(GetAlbumMediaPageInSortOrderRange(db.Unlogged(), ctx, arg), limit);
    });
  }
  auto src = gridSourceQueryColumns(grid, kPageColumns, *clock_);
  if (!src) return Fail(src.error());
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
    return Read([&](Db& db) { return scanIDs(GetAlbumMediaIDsInSortOrderRange(db.Unlogged(), ctx, arg), 0); });
  }
  auto src = gridSourceQueryColumns(grid, "m.id, m.sort_order", *clock_);
  if (!src) return Fail(src.error());
  const std::string sql = fmt::format(
      "WITH source AS ({})\nSELECT id FROM source\nWHERE sort_order >= ? AND sort_order < ?\nORDER BY sort_order DESC",
      src->SQL);
  const std::vector<Arg> args = withArgs(*src, {from, to});
  return Read([&](Db& db) { return scanIDs(db.QueryArgs(ctx, sql, args), 0); });
}

Result<std::vector<Medium>> Repo::GetRandomGridQueryMediaCandidates(const Context& ctx, const GridContext& grid,
                                                                    int64_t count) {
  if (count < 1) return std::vector<Medium>{};
  auto src = gridSourceQueryColumns(grid, "m.id, m.local_reference, m.ts, m.type", *clock_);
  if (!src) return Fail(src.error());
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
  return Read([&](Db& db) { return db::GetHiddenMedia(db, ctx); });
}

Result<std::vector<Medium>> Repo::GetLocalOnlyItems(const Context& ctx) {
  return Read([&](Db& db) { return db::GetLocalOnlyItems(db, ctx); });
}

Error Repo::EmptyTrash(const Context& ctx) {
  return Write([&](Db& db) { return db::EmptyTrash(db, ctx, clock_->Now().UTC()); });
}

}  // namespace orvanta::db
