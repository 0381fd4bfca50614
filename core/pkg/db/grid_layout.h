// The sections of a counted grid (the main timeline, an album by id) and the layouts the
// repository keeps between calls. Internal to the repository's grid code.
//
// A counted grid's media with a capture time are counted per slot (a run of 2^44 sort keys,
// about 4.5 hours, by the sort key's high bits) in a table that triggers keep, together with a
// counter of the changes in each slot. Its sections are found by a walk from the highest key
// down: the newest medium at or below the walk's position opens a section that reaches from the
// first instant of that medium's bucket (day, week or month) up to its key; its count comes from
// the slots that lie wholly inside that range and an index count of the keys at its two ends.
// Media without a capture time form the last section.
//
// A layout is kept with the slots it was computed from. The next call reads the slots again (in
// its own read transaction): sections whose key range, and the range the walk looked at to find
// them, hold no slot that changed are kept; the walk runs again only where slots changed, until
// it meets a kept section again. So an unchanged grid is answered from the slots alone, and a
// write costs a walk over the sections around it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/queries_grid.h"
#include "utils/error.h"
#include "utils/time.h"

namespace orvanta::db {

class Db;

// One section of a counted grid.
struct GridSection {
  int64_t Index = 0;     // visual index of its header
  Time Anchor;           // the capture time of its newest medium; zero for the untimed section
  int64_t Count = 0;     // its media
  int64_t FirstRow = 0;  // media row of its first medium
  bool Timed = true;
  int64_t Hi = 0;                 // the walk's position when it found the section
  int64_t LoKey = 0, TopKey = 0;  // its keys (media with a capture time)
};

struct GridLayout {
  std::vector<GridSection> Sections;  // timed sections by key, highest first; the untimed one last
  int64_t TimedRows = 0;              // media rows of the media with a capture time; those without follow
  int64_t Total = 0;                  // entries: media and headers

  // The section holding visual index v (0 <= v < Total).
  const GridSection& SectionAt(int64_t v) const;
  // The media row of the first medium at or after visual index v.
  int64_t RowAtOrAfter(int64_t v) const;
  // The media rows [r0, r1) that the visual range [start, end) holds; r0 == r1 when none.
  std::pair<int64_t, int64_t> RowRange(int64_t start, int64_t end) const;
};

// The statements behind a counted grid, run in the caller's read transaction.
class CountedGrid {
 public:
  virtual ~CountedGrid() = default;
  // Every slot, lowest first; slots that count media without a capture time are left to Untimed.
  virtual Result<std::vector<GridSlotRow>> Slots() = 0;
  // The newest medium with a capture time and a key in [lo, hi].
  virtual Result<std::optional<GetTimelineTopRow>> Top(int64_t lo, int64_t hi) = 0;
  // The media with a capture time and a key in [lo, hi], counted row by row.
  virtual Result<int64_t> Exact(int64_t lo, int64_t hi) = 0;
  // The media without a capture time.
  virtual Result<int64_t> Untimed() = 0;
};

// The main timeline's statements (prepared once per call) on a read transaction.
Result<std::unique_ptr<CountedGrid>> TimelineGrid(Db& tx, const Context& ctx);
// An album's (by id) statements on a read transaction.
Result<std::unique_ptr<CountedGrid>> AlbumGrid(Db& tx, const Context& ctx, int64_t collectionID);

// Counts of a grid's media with a capture time over its slots, read once.
class SlotCounter {
 public:
  SlotCounter(CountedGrid& grid, std::vector<GridSlotRow> slots);
  // The newest medium with a capture time and a key at most hi.
  Result<std::optional<GetTimelineTopRow>> Top(int64_t hi);
  // The media with a capture time and a key in [a, b].
  Result<int64_t> Count(int64_t a, int64_t b);
  const std::vector<GridSlotRow>& Slots() const { return slots_; }

 private:
  int64_t countOf(int64_t slot) const;
  // The index of the last slot at or below `slot` that holds media; -1 when none.
  ptrdiff_t lastFilledAtOrBelow(int64_t slot) const;

  CountedGrid& grid_;
  std::vector<GridSlotRow> slots_;
  std::vector<int64_t> prefix_;        // prefix_[i]: the media of slots_[0, i)
  std::vector<ptrdiff_t> lastFilled_;  // lastFilled_[i]: the last slot at or before i with media
};

// Layouts kept between calls, by grid, grouping and local zone; a bounded number of them.
// Thread-safe: a layout is computed outside the lock, on the caller's transaction.
class GridLayouts {
 public:
  // The layout of the grid named `key` by `grouping` ("day", "week" or "month") as the caller's
  // read transaction sees it, from a kept layout where the slots allow.
  Result<GridLayout> Layout(const std::string& key, std::string_view grouping, CountedGrid& grid, SlotCounter& counter);

  static constexpr size_t kMaxKept = 16;

 private:
  struct Kept {
    std::vector<GridSlotRow> slots;  // as read when the sections were computed
    std::vector<GridSection> timed;  // the timed sections, numbered
  };
  struct Entry {
    std::shared_ptr<const Kept> kept;
    uint64_t used = 0;  // the use count when it was last taken
  };

  std::mutex mu_;
  uint64_t uses_ = 0;
  std::map<std::string, Entry, std::less<>> kept_;
};

// The first whole second whose bucket ("day", "week" or "month" in the local zone) is that of t.
Result<Time> bucketStart(const Time& t, std::string_view grouping);

}  // namespace orvanta::db
