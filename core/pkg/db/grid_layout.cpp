#include "db/grid_layout.h"

#include <stdlib.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "db/database.h"
#include "db/sqlite_time.h"
#include "utils/order.h"

namespace orvanta::db {

namespace {

constexpr int kSlotBits = 44;
constexpr int64_t kSlotSpan = (int64_t{1} << kSlotBits) - 1;  // keys in a slot after its first

int64_t slotStart(int64_t slot) { return slot * (int64_t{1} << kSlotBits); }
int64_t slotEnd(int64_t slot) { return slotStart(slot) + kSlotSpan; }

// The bucket text of an instant, as ov_grid_bucket gives it.
Result<std::string> bucketOf(const Time& t, std::string_view grouping) {
  return sqliteGridBucket(FormatSQLiteTime(t), grouping);
}

Result<std::optional<GetTimelineTopRow>> optionalRow(Stmt& stmt, const Context& ctx, int64_t lo, int64_t hi,
                                                     std::optional<int64_t> album) {
  GetTimelineTopRow row;
  Error err = album ? stmt.QueryRowContext(ctx, lo, hi, *album).Scan(row) : stmt.QueryRowContext(ctx, lo, hi).Scan(row);
  if (IsNoRowsError(err)) return std::nullopt;
  if (err) return Fail(err);
  return row;
}

class timelineGrid final : public CountedGrid {
 public:
  timelineGrid(Db& tx, const Context& ctx) : tx_(tx), ctx_(ctx) {}
  Error Prepare() {
    for (auto [stmt, prepare] :
         {std::pair{&top_, &PrepareGetTimelineTopInRange}, std::pair{&count_, &PrepareCountTimelineMedia}}) {
      auto s = prepare(tx_, ctx_);
      if (!s) return s.error();
      *stmt = std::move(*s);
    }
    return {};
  }
  Result<std::vector<GridSlotRow>> Slots() override { return GetTimelineSlots(tx_, ctx_); }
  Result<std::optional<GetTimelineTopRow>> Top(int64_t lo, int64_t hi) override {
    return optionalRow(top_, ctx_, lo, hi, std::nullopt);
  }
  Result<int64_t> Exact(int64_t lo, int64_t hi) override {
    int64_t n = 0;
    if (Error err = count_.QueryRowContext(ctx_, lo, hi).Scan(n)) return Fail(err);
    return n;
  }
  Result<int64_t> Untimed() override { return CountUntimedTimelineMedia(tx_, ctx_); }

 private:
  Db& tx_;
  Context ctx_;
  Stmt top_, count_;
};

class albumGrid final : public CountedGrid {
 public:
  albumGrid(Db& tx, const Context& ctx, int64_t album) : tx_(tx), ctx_(ctx), album_(album) {}
  Error Prepare() {
    for (auto [stmt, prepare] :
         {std::pair{&top_, &PrepareGetAlbumTopInRange}, std::pair{&count_, &PrepareCountAlbumMediaInRange}}) {
      auto s = prepare(tx_, ctx_);
      if (!s) return s.error();
      *stmt = std::move(*s);
    }
    return {};
  }
  Result<std::vector<GridSlotRow>> Slots() override {
    auto slots = GetAlbumSlots(tx_, ctx_, album_);
    if (!slots) return slots;
    untimed_ = 0;
    if (!slots->empty() && slots->back().Slot == kAlbumUntimedSlot) {
      untimed_ = slots->back().MediaCount;
      slots->pop_back();
    }
    return slots;
  }
  Result<std::optional<GetTimelineTopRow>> Top(int64_t lo, int64_t hi) override {
    return optionalRow(top_, ctx_, lo, hi, album_);
  }
  Result<int64_t> Exact(int64_t lo, int64_t hi) override {
    int64_t n = 0;
    if (Error err = count_.QueryRowContext(ctx_, lo, hi, album_).Scan(n)) return Fail(err);
    return n;
  }
  // As the slots read last counted them.
  Result<int64_t> Untimed() override { return untimed_; }

 private:
  Db& tx_;
  Context ctx_;
  int64_t album_;
  Stmt top_, count_;
  int64_t untimed_ = 0;
};

// One section found by the walk at position hi, or none when no medium lies at or below it.
Result<std::optional<GridSection>> sectionAt(SlotCounter& counter, std::string_view grouping, int64_t hi) {
  auto top = counter.Top(hi);
  if (!top) return Fail(top.error());
  if (!*top) return std::nullopt;
  const int64_t key = (*top)->SortOrder;
  auto t = parseSQLiteTime((*top)->Ts);
  if (!t) return Fail(t.error());
  auto start = bucketStart(*t, grouping);
  if (!start) return Fail(start.error());
  // A row whose key lies before its own time would otherwise stall the walk.
  const int64_t lo = std::min(CalculateOrder(*start, 0), key);
  auto n = counter.Count(lo, key);
  if (!n) return Fail(n.error());
  return GridSection{.Anchor = *t, .Count = *n, .Timed = true, .Hi = hi, .LoKey = lo, .TopKey = key};
}

// Key ranges [first, second] of the slots that differ between two readings, ascending.
std::vector<std::pair<int64_t, int64_t>> changedKeys(const std::vector<GridSlotRow>& was,
                                                     const std::vector<GridSlotRow>& now) {
  std::vector<std::pair<int64_t, int64_t>> out;
  auto mark = [&](int64_t slot) {
    if (!out.empty() && out.back().second != std::numeric_limits<int64_t>::max() &&
        out.back().second + 1 == slotStart(slot)) {
      out.back().second = slotEnd(slot);
    } else {
      out.emplace_back(slotStart(slot), slotEnd(slot));
    }
  };
  size_t i = 0, j = 0;
  while (i < was.size() || j < now.size()) {
    if (j == now.size() || (i < was.size() && was[i].Slot < now[j].Slot)) {
      if (was[i].MediaCount != 0 || was[i].Changes != 0) mark(was[i].Slot);
      i++;
    } else if (i == was.size() || now[j].Slot < was[i].Slot) {
      if (now[j].MediaCount != 0 || now[j].Changes != 0) mark(now[j].Slot);
      j++;
    } else {
      if (was[i].MediaCount != now[j].MediaCount || was[i].Changes != now[j].Changes) mark(now[j].Slot);
      i++;
      j++;
    }
  }
  return out;
}

bool intersects(const std::vector<std::pair<int64_t, int64_t>>& ranges, int64_t lo, int64_t hi) {
  auto it = std::lower_bound(ranges.begin(), ranges.end(), lo,
                             [](const std::pair<int64_t, int64_t>& r, int64_t x) { return r.second < x; });
  return it != ranges.end() && it->first <= hi;
}

// The timed sections by the walk, taking over the kept ones that no changed slot touches.
Result<std::vector<GridSection>> walk(SlotCounter& counter, std::string_view grouping,
                                      const std::vector<GridSection>* kept,
                                      const std::vector<std::pair<int64_t, int64_t>>& changed) {
  std::vector<GridSection> out;
  int64_t hi = std::numeric_limits<int64_t>::max();
  size_t k = 0;  // the next kept section that may be taken over
  for (;;) {
    if (kept) {
      // Kept sections are ordered by Hi, descending: find the one the walk stands at.
      auto it = std::lower_bound(kept->begin() + ptrdiff_t(std::min(k, kept->size())), kept->end(), hi,
                                 [](const GridSection& s, int64_t x) { return s.Hi > x; });
      k = size_t(it - kept->begin());
      if (it != kept->end() && it->Hi == hi && !intersects(changed, it->LoKey, it->Hi)) {
        out.push_back(*it);
        k++;
        if (it->LoKey == std::numeric_limits<int64_t>::min()) break;
        hi = it->LoKey - 1;
        continue;
      }
    }
    auto section = sectionAt(counter, grouping, hi);
    if (!section) return Fail(section.error());
    if (!*section) break;
    out.push_back(**section);
    if ((*section)->LoKey == std::numeric_limits<int64_t>::min()) break;
    hi = (*section)->LoKey - 1;
  }
  return out;
}

// Visual indexes and media rows of the timed sections, then the untimed section.
GridLayout numbered(std::vector<GridSection> timed, int64_t untimed) {
  GridLayout out;
  out.Sections = std::move(timed);
  int64_t index = 0, rows = 0;
  for (GridSection& s : out.Sections) {
    s.Index = index;
    s.FirstRow = rows;
    index += s.Count + 1;
    rows += s.Count;
  }
  out.TimedRows = rows;
  if (untimed > 0) {
    out.Sections.push_back({.Index = index, .Anchor = Time(), .Count = untimed, .FirstRow = rows, .Timed = false});
    index += untimed + 1;
  }
  out.Total = index;
  return out;
}

}  // namespace

// --- GridLayout ---

const GridSection& GridLayout::SectionAt(int64_t v) const {
  auto it = std::upper_bound(Sections.begin(), Sections.end(), v,
                             [](int64_t x, const GridSection& s) { return x < s.Index; });
  return *(it - 1);
}

int64_t GridLayout::RowAtOrAfter(int64_t v) const {
  const GridSection& s = SectionAt(v);
  return v == s.Index ? s.FirstRow : s.FirstRow + (v - s.Index - 1);
}

std::pair<int64_t, int64_t> GridLayout::RowRange(int64_t start, int64_t end) const {
  start = std::max<int64_t>(start, 0);
  end = std::min(end, Total);
  if (start >= end) return {0, 0};
  const int64_t r0 = RowAtOrAfter(start);
  const GridSection& last = SectionAt(end - 1);
  const int64_t r1 = end - 1 == last.Index ? last.FirstRow : last.FirstRow + (end - 1 - last.Index);
  return {r0, std::max(r0, r1)};
}

// --- the grids ---

Result<std::unique_ptr<CountedGrid>> TimelineGrid(Db& tx, const Context& ctx) {
  auto grid = std::make_unique<timelineGrid>(tx, ctx);
  if (Error err = grid->Prepare()) return Fail(err);
  return std::unique_ptr<CountedGrid>(std::move(grid));
}

Result<std::unique_ptr<CountedGrid>> AlbumGrid(Db& tx, const Context& ctx, int64_t collectionID) {
  auto grid = std::make_unique<albumGrid>(tx, ctx, collectionID);
  if (Error err = grid->Prepare()) return Fail(err);
  return std::unique_ptr<CountedGrid>(std::move(grid));
}

// --- SlotCounter ---

SlotCounter::SlotCounter(CountedGrid& grid, std::vector<GridSlotRow> slots) : grid_(grid), slots_(std::move(slots)) {
  prefix_.reserve(slots_.size() + 1);
  lastFilled_.reserve(slots_.size());
  prefix_.push_back(0);
  ptrdiff_t last = -1;
  for (size_t i = 0; i < slots_.size(); i++) {
    prefix_.push_back(prefix_.back() + slots_[i].MediaCount);
    if (slots_[i].MediaCount > 0) last = ptrdiff_t(i);
    lastFilled_.push_back(last);
  }
}

int64_t SlotCounter::countOf(int64_t slot) const {
  auto it =
      std::lower_bound(slots_.begin(), slots_.end(), slot, [](const GridSlotRow& s, int64_t x) { return s.Slot < x; });
  return it != slots_.end() && it->Slot == slot ? it->MediaCount : 0;
}

ptrdiff_t SlotCounter::lastFilledAtOrBelow(int64_t slot) const {
  auto it =
      std::upper_bound(slots_.begin(), slots_.end(), slot, [](int64_t x, const GridSlotRow& s) { return x < s.Slot; });
  if (it == slots_.begin()) return -1;
  return lastFilled_[size_t(it - slots_.begin()) - 1];
}

Result<std::optional<GetTimelineTopRow>> SlotCounter::Top(int64_t hi) {
  for (ptrdiff_t i = lastFilledAtOrBelow(hi >> kSlotBits); i >= 0; i = i == 0 ? -1 : lastFilled_[size_t(i) - 1]) {
    const int64_t slot = slots_[size_t(i)].Slot;
    auto row = grid_.Top(slotStart(slot), std::min(hi, slotEnd(slot)));
    if (!row || *row) return row;
  }
  return std::nullopt;
}

Result<int64_t> SlotCounter::Count(int64_t a, int64_t b) {
  if (a > b) return 0;
  // The media of one slot in [lo, hi]: from the slot's count when the range covers it.
  auto part = [&](int64_t slot, int64_t lo, int64_t hi) -> Result<int64_t> {
    const int64_t n = countOf(slot);
    if (n == 0) return 0;
    if (lo == slotStart(slot) && hi == slotEnd(slot)) return n;
    return grid_.Exact(lo, hi);
  };
  const int64_t sa = a >> kSlotBits, sb = b >> kSlotBits;
  if (sa == sb) return part(sa, a, b);
  auto head = part(sa, a, slotEnd(sa));
  if (!head) return head;
  auto tail = part(sb, slotStart(sb), b);
  if (!tail) return tail;
  // The slots wholly between the two ends.
  auto first =
      std::upper_bound(slots_.begin(), slots_.end(), sa, [](int64_t x, const GridSlotRow& s) { return x < s.Slot; });
  auto end =
      std::lower_bound(slots_.begin(), slots_.end(), sb, [](const GridSlotRow& s, int64_t x) { return s.Slot < x; });
  int64_t middle = 0;
  if (first < end) middle = prefix_[size_t(end - slots_.begin())] - prefix_[size_t(first - slots_.begin())];
  return *head + middle + *tail;
}

// --- GridLayouts ---

Result<GridLayout> GridLayouts::Layout(const std::string& key, std::string_view grouping, CountedGrid& grid,
                                       SlotCounter& counter) {
  // The bucket of a time depends on the local zone.
  const char* tz = getenv("TZ");
  const std::string fullKey = key + "|" + std::string(grouping) + "|" + (tz ? tz : "");
  std::shared_ptr<const Kept> was;
  {
    std::lock_guard lock(mu_);
    auto it = kept_.find(fullKey);
    if (it != kept_.end()) {
      was = it->second.kept;
      it->second.used = ++uses_;
    }
  }
  auto untimed = grid.Untimed();
  if (!untimed) return Fail(untimed.error());

  std::vector<std::pair<int64_t, int64_t>> changed;
  if (was) changed = changedKeys(was->slots, counter.Slots());
  std::vector<GridSection> timed;
  if (was && changed.empty()) {
    timed = was->timed;
  } else {
    auto walked = walk(counter, grouping, was ? &was->timed : nullptr, changed);
    if (!walked) return Fail(walked.error());
    timed = std::move(*walked);
    auto now = std::make_shared<const Kept>(Kept{.slots = counter.Slots(), .timed = timed});
    std::lock_guard lock(mu_);
    kept_[fullKey] = Entry{.kept = std::move(now), .used = ++uses_};
    if (kept_.size() > kMaxKept) {
      auto oldest = std::min_element(kept_.begin(), kept_.end(),
                                     [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      kept_.erase(oldest);
    }
  }
  return numbered(std::move(timed), *untimed);
}

// --- buckets ---

// Local midnight of its day, of the Monday of its ISO week or of the first of its month, checked
// against the bucket function and searched for second by second (by halving) where the local
// calendar has no such midnight.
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

}  // namespace orvanta::db
