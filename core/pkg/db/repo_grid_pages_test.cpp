// The timeline grid's positions and pages against an oracle: the visual index model computed in
// plain C++ from every row of a seeded library, compared with what the repository answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/grid.h"
#include "db/repo.h"
#include "db/repo_testing.h"
#include "db/sqlite_time.h"
#include "utils/order.h"
#include "utils/process_testing.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A media row as the oracle reads it back.
struct Row {
  // Plain integers rather than enums, because the seed also writes negative states (-5 and -6) and
  // the model compares states as numbers, such as state <= 1.
  int64_t id = 0;
  std::optional<std::string> ts;
  int64_t sortOrder = 0;
  int64_t type = 0, state = 0, hidden = 0, liked = 0;
  bool fromShare = false;
  // Absent and zero differ here: the model drops a medium without a local size from the largest
  // grid, and the page checks expect an absent owner or size to come back absent.
  std::optional<int64_t> localSize, ownerID;
  std::optional<Bytes> metaData;
  // The fields are listed in the column order of the SELECT in Rows(); keep the two lists in step
  // when adding a column.
  ORVANTA_DB_FIELDS(id, ts, sortOrder, type, state, hidden, liked, fromShare, localSize, ownerID, metaData)
};

// One entry of the model.
struct Entry {
  // Position in the grid counted from 0, with headers taking a number of their own just like
  // media.
  int64_t index = 0;
  bool header = false;
  // Points into the fixture's rows_, so an entry is usable until the next Compute() replaces that
  // vector.
  const Row* row = nullptr;  // the medium, or the section's first medium for a header
};

// The visual index model of one grid, computed from its rows.
struct Model {
  // Kept in visual order without gaps, so entries[k].index == k. Three media in May and two in
  // April give headers at 0 and 4, media at 1, 2, 3, 5 and 6, and seven entries.
  std::vector<Entry> entries;
  std::vector<GridStructureRow> structure;
  // A medium outside the grid has no key here, which ExpectModel reads as "not found, index 0".
  std::map<int64_t, int64_t> indexOf;  // media id -> visual index
};

// A medium without a capture time maps to the zero Time, the value expected for the section and
// entries of untimed media.
Time timeOf(const std::optional<std::string>& ts) { return ts ? parseSQLiteTime(*ts).value() : Time(); }

// Builds a library through SQL, recomputes each grid from the raw rows in Compute(), and compares
// that with the repository's answers. ExpectModel() checks the positioned queries and pages,
// ExpectStructure() the sections alone, and the two slot checks compare the stored counters with
// counts of the rows. A test seeds first, then writes, then calls these; Compute() rereads the
// rows each time, so no model has to be updated by hand.
class RepoGridPagesTest : public repo_testing::RepoFixture {
 protected:
  // These are the owners the tests refer to: SeedLibrary() gives out 40 + i % 3, that is 40, 41
  // and 42, and the test of the page fields uses 7.
  RepoGridPagesTest() {
    MustExec("INSERT INTO user (remote_id, first_name, last_name) VALUES (7, 'a', 'b'), (40, 'c', 'd'), (41, 'e', 'f'), "
             "(42, 'g', 'h')");
  }
  // Inserts a medium at t (none: no capture time) with a consistent sort key; its id.
  int64_t Add(std::optional<Time> t, Row r = {}) {
    // The sort key contains the id, which exists only after the insert, so the row is written
    // first and its key set by a second statement. A default Row has state 0 and no flags, which
    // the main timeline shows.
    int64_t id = Scalar<int64_t>(
        "INSERT INTO media (ts, type, state, hidden, liked, from_share, local_size, owner_id, meta_data) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
        t ? std::optional<std::string>(FormatSQLiteTime(*t)) : std::nullopt, r.type, r.state, r.hidden, r.liked,
        r.fromShare, r.localSize, r.ownerID, r.metaData);
    // Without a capture time the key is below every medium that has one.
    MustExec("UPDATE media SET sort_order = ? WHERE id = ?", t ? CalculateOrder(*t, id) : OrderWithoutTime(id), id);
    return id;
  }

  // Reads the whole table without filter or order. Compute() does both itself, and ExpectModel
  // needs the excluded rows too, to ask for media that a grid must not find.
  std::vector<Row> Rows() {
    return ScanAll<Row>(
        "SELECT id, ts, sort_order, type, state, hidden, liked, from_share, local_size, owner_id, meta_data FROM media");
  }
  // A row with another state stays in the table but does not count as membership; the seed writes
  // such rows with state 1.
  std::vector<int64_t> Members(int64_t album) {
    return ScanAll<int64_t>("SELECT media_id FROM collection_media WHERE collection_id = ? AND state = 0", album);
  }
  // Same rule as for albums: a label row counts while its state is 0.
  std::vector<int64_t> Labelled(int64_t label) {
    return ScanAll<int64_t>("SELECT media_id FROM search_label_media WHERE label_id = ? AND state = 0", label);
  }

  // The model of a grid: the rows it holds (filter), in its order, bucketed and numbered.
  Model Compute(const GridContext& grid, const std::string& grouping) {
    // The rows go into the member, not a local, because the returned model points at them. A
    // second Compute() invalidates the pointers of the model before it, so finish with one model
    // before making the next.
    rows_ = Rows();
    std::vector<const Row*> in;
    // Three special cases are modelled: an album, the largest media and a label. Any other query
    // falls through to the main timeline's rule below, so do not pass, say, builtin:videos to this
    // function and expect its own filter.
    const bool largest = grid.Query == "builtin:largest";
    const bool label = grid.Query.starts_with("builtin:labelid:");
    std::vector<int64_t> members, labelled;
    if (grid.CollectionID > 0) members = Members(grid.CollectionID);
    // The prefix "builtin:labelid:" is 16 characters long, so the rest is the label's number.
    if (label) labelled = Labelled(std::stoll(grid.Query.substr(16)));
    auto has = [](const std::vector<int64_t>& ids, int64_t id) { return std::count(ids.begin(), ids.end(), id) > 0; };
    for (const Row& r : rows_) {
      bool keep = false;
      // The album is tested before the query text. It keeps hidden and shared media and asks for
      // membership and a state of at most 1, which admits the negative states.
      if (grid.CollectionID > 0) {
        keep = has(members, r.id) && r.state <= 1;
      } else if (largest) {
        // The timeline's rule plus a known local size; the sort below dereferences the size and
        // relies on this.
        keep = r.state <= 1 && !r.hidden && !r.fromShare && r.localSize;
      } else if (label) {
        // Labels reach one state further than the timeline, to 2, and do not look at fromShare.
        keep = has(labelled, r.id) && r.state <= 2 && !r.hidden;
      } else {
        keep = r.state <= 1 && !r.hidden && !r.fromShare;
      }
      if (keep) in.push_back(&r);
    }
    // Newest key first, or biggest file first for the largest grid with the key deciding between
    // equal sizes. The sizes can be dereferenced because the filter let in no row without one.
    std::sort(in.begin(), in.end(), [&](const Row* a, const Row* b) {
      if (largest && a->localSize != b->localSize) return *a->localSize > *b->localSize;
      return a->sortOrder > b->sortOrder;
    });
    // Names the section a medium belongs to. The largest grid gets one constant name and thus a
    // single section; media without a time share the empty name, which sorts below the others and
    // so comes last in descending order.
    auto bucketOf = [&](const Row* r) -> std::string {
      if (largest) return "0";
      if (!r->ts) return "";
      return sqliteGridBucket(*r->ts, grouping == "day" || grouping == "week" ? grouping : "month").value();
    };

    Model m;
    std::vector<std::string> buckets;
    const Row* top = nullptr;  // the section's medium with the highest key: its latest instant
    for (size_t i = 0; i < in.size(); i++) {
      const std::string b = bucketOf(in[i]);
      // The first medium opens a section unconditionally; testing i == 0 first also keeps back()
      // from being called on an empty vector.
      if (i == 0 || b != buckets.back()) {
        buckets.push_back(b);
        // Before this header stand i media and the headers of the earlier sections, buckets.size()
        // - 1 after the push. With three media in May, April's header comes at i = 3 with two
        // buckets: 3 + 2 - 1 = 4.
        m.entries.push_back({int64_t(i + buckets.size()) - 1, true, in[i]});
        m.structure.push_back({.Index = int64_t(i + buckets.size()) - 1});
        top = nullptr;
      }
      // One more than a header would get at the same i, since the section's own header now stands
      // before the medium: April's first medium is at 3 + 2 = 5.
      const int64_t index = int64_t(i + buckets.size());
      m.entries.push_back({index, false, in[i]});
      m.indexOf[in[i]->id] = index;
      // In key order the section's first medium already has the highest key and this changes
      // nothing later. In size order a newer medium may follow a bigger one, and then the
      // section's time has to move on to it.
      if (!top || in[i]->sortOrder > top->sortOrder) top = in[i];
      m.structure.back().Timestamp = timeOf(top->ts);
    }
    // The total covers headers and media and is known only after the loop, so it is copied into
    // the sections at the end.
    for (GridStructureRow& s : m.structure) s.TotalCount = int64_t(m.entries.size());
    // The seed keeps every bucket in one run of the media order, the one case where sections by
    // bucket text and sections by media order agree.
    EXPECT_TRUE(std::is_sorted(buckets.rbegin(), buckets.rend()) &&
                std::adjacent_find(buckets.begin(), buckets.end()) == buckets.end())
        << "seed error: buckets out of order";
    return m;
  }

  // Every answer of the repository for the grid against the model.
  void ExpectModel(const GridContext& grid, const std::string& grouping) {
    SCOPED_TRACE("grid \"" + grid.Query + "\" album " + std::to_string(grid.CollectionID) + " by " + grouping);
    // A failed ASSERT in this helper leaves the helper alone, not the calling test, so callers go
    // on to their next grid.
    const Model m = Compute(grid, grouping);
    const int64_t total = int64_t(m.entries.size());

    auto structure = repo->GetGridStructure(ctx, grid, grouping);
    ASSERT_OK(structure);
    // The sizes must agree before the loop, which indexes the repository's vector with the model's
    // positions.
    ASSERT_EQ(structure->size(), m.structure.size());
    for (size_t i = 0; i < m.structure.size(); i++) {
      EXPECT_EQ((*structure)[i].Index, m.structure[i].Index) << "section " << i;
      EXPECT_EQ((*structure)[i].Timestamp, m.structure[i].Timestamp) << "section " << i;
      EXPECT_EQ((*structure)[i].TotalCount, total) << "section " << i;
    }
    // Headers are counted as entries here as well: five media in two sections make 7.
    auto count = repo->CountGridEntries(ctx, grid, grouping);
    ASSERT_OK(count);
    EXPECT_EQ(*count, total);
    auto anchors = repo->GetGridSectionAnchors(ctx, grid, grouping);
    ASSERT_OK(anchors);
    ASSERT_EQ(anchors->size(), m.structure.size());
    for (size_t i = 0; i < m.structure.size(); i++) {
      EXPECT_EQ((*anchors)[i].Index, m.structure[i].Index);
      EXPECT_EQ((*anchors)[i].Timestamp, m.structure[i].Timestamp);
    }

    // Visual ranges: the whole grid, one past it, and windows of 1, 6 and 25 from every 5th index.
    std::vector<std::pair<int64_t, int64_t>> ranges = {{0, total}, {-3, total + 4}, {total, total + 10}};
    for (int64_t start = 0; start < total; start += 5) {
      for (int64_t len : {1, 6, 25}) ranges.emplace_back(start, start + len);
    }
    // Ranges are half-open. A header inside one takes up an index but yields no id, and bounds
    // below 0 or beyond the total must simply cut off.
    for (auto [start, end] : ranges) {
      std::vector<int64_t> want;
      for (const Entry& e : m.entries) {
        if (!e.header && e.index >= start && e.index < end) want.push_back(e.row->id);
      }
      auto ids = repo->GetGridMediaIDsInVisualRange(ctx, grid, grouping, start, end);
      ASSERT_OK(ids);
      EXPECT_THAT(*ids, ElementsAreArray(want)) << "[" << start << ", " << end << ")";
    }

    // Walks the whole table, so media left out of the grid are asked for too. They must give Found
    // = false with Index 0, a position that belongs to a header in any grid with media and so
    // cannot be a medium's own.
    for (const Row& r : rows_) {
      auto at = repo->GetGridMediaVisualIndex(ctx, grid, grouping, r.id);
      ASSERT_OK(at);
      auto it = m.indexOf.find(r.id);
      EXPECT_EQ(at->Found, it != m.indexOf.end()) << "medium " << r.id;
      EXPECT_EQ(at->Index, it != m.indexOf.end() ? it->second : 0) << "medium " << r.id;
    }

    // Running to total + 10 makes the last request start at or past the end: with 25 entries the
    // offsets are 0, 10, 20 and 30, and the page at 30 must be empty.
    for (int64_t offset = 0; offset < total + 10; offset += 10) {
      auto page = repo->GetGridEntriesPage(ctx, grid, grouping, offset, 10);
      ASSERT_OK(page);
      std::vector<const Entry*> want;
      for (const Entry& e : m.entries) {
        if (e.index >= offset && e.index < offset + 10) want.push_back(&e);
      }
      ASSERT_EQ(page->size(), want.size()) << "offset " << offset;
      for (size_t i = 0; i < want.size(); i++) {
        const GridEntryRow& got = (*page)[i];
        const Entry& e = *want[i];
        EXPECT_EQ(got.Index, e.index);
        EXPECT_EQ(got.IsHeader, e.header) << "entry " << e.index;
        // For a header, e.row is the section's first medium, so its time is expected here, not the
        // section's latest. The two differ in the largest grid.
        EXPECT_EQ(got.Timestamp, timeOf(e.row->ts)) << "entry " << e.index;
        // Stops before the dereferences below if a header came with a medium or a medium's entry
        // without one.
        ASSERT_EQ(got.Medium.has_value(), !e.header) << "entry " << e.index;
        if (e.header) continue;
        EXPECT_EQ(got.Medium->ID, e.row->id);
        EXPECT_EQ(got.Medium->Ts, e.row->ts ? std::optional<Time>(timeOf(e.row->ts)) : std::nullopt);
        EXPECT_EQ(got.Medium->Type, e.row->type);
        EXPECT_EQ(got.Medium->State, MediaState(e.row->state));
        EXPECT_EQ(got.Medium->Liked, e.row->liked);
        EXPECT_EQ(got.Medium->Hidden, e.row->hidden);
        EXPECT_EQ(got.Medium->MetaData, e.row->metaData);
        EXPECT_EQ(got.Medium->SortOrder, 0) << "not filled";
      }
    }

    // Plain pages in the grid's order.
    std::vector<int64_t> order;
    // Plain pages know no headers, so their offsets count media alone, and the expected order is
    // the model with its headers taken out.
    for (const Entry& e : m.entries) {
      if (!e.header) order.push_back(e.row->id);
    }
    std::vector<int64_t> paged;
    // The bound is inclusive: with a number of media divisible by 40, the last request starts
    // exactly at the end and must add nothing.
    for (int64_t offset = 0; offset <= int64_t(order.size()); offset += 40) {
      auto page = repo->GetGridQueryMediaPage(ctx, grid, offset, 40);
      ASSERT_OK(page);
      for (const Medium& md : *page) paged.push_back(md.ID);
    }
    EXPECT_THAT(paged, ElementsAreArray(order));
  }

  // Fills the library with 260 timed media and one without a time, an album under the fixed id
  // kAlbum and one label. The i-th time gets ids_[i], and type, state, flags and memberships
  // follow from i by remainders, so a test can work out from the index what a given medium is.
  // Call it once per test, before using ids_, untimed_ or label_.
  void SeedLibrary() {
    // Dense runs around the month, week and day edges that matter: the last second before local
    // midnight and midnight itself, the spring and autumn clock changes (skipping the repeated
    // autumn hour, whose stored texts do not sort like their instants), the ISO week 2025-W01
    // that begins on 30 December 2024, and a medium stored in UTC that is already July here.
    std::vector<Time> times = {
        Time::DateLocal(2024, 6, 30, 23, 59, 59, 500'000'000),
        Time::DateLocal(2024, 7, 1, 0, 0, 0, 0),
        Time::Date(2024, 8, 31, 22, 30, 0, 0, 0),  // 00:30 on 1 September in Berlin
        Time::DateLocal(2024, 3, 31, 1, 59, 59, 0),
        Time::DateLocal(2024, 3, 31, 3, 0, 0, 0),
        Time::DateLocal(2024, 3, 31, 23, 59, 59, 0),
        Time::DateLocal(2024, 4, 1, 0, 0, 0, 0),
        Time::DateLocal(2024, 10, 27, 1, 30, 0, 0),
        Time::DateLocal(2024, 10, 27, 3, 30, 0, 0),
        Time::DateLocal(2024, 10, 26, 23, 59, 59, 0),
        Time::DateLocal(2024, 12, 29, 23, 59, 59, 0),
        Time::DateLocal(2024, 12, 30, 0, 0, 0, 0),
        Time::DateLocal(2024, 12, 31, 23, 59, 59, 0),
        Time::DateLocal(2025, 1, 1, 0, 0, 0, 0),
        Time::DateLocal(2025, 1, 5, 23, 59, 59, 0),
        Time::DateLocal(2025, 1, 6, 0, 0, 0, 0),
    };
    // The rest spread over 14 months, at whole minutes outside the repeated hour.
    uint64_t x = 12345;
    // The start value is fixed, so each run draws the same library and a failure can be repeated.
    while (times.size() < 260) {
      // Unsigned arithmetic wraps around by definition, which this generator depends on. The low
      // bits of such a sequence repeat quickly, so the draw below uses the high ones.
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      // 425 days from 1 January 2024 cover the leap year's 366 and 59 more, so the draws end with
      // 28 February 2025.
      const int64_t minute = int64_t((x >> 33) % (425 * 24 * 60));
      Time t = Time::DateLocal(2024, 1, 1, 0, 0, 0, 0).AddSeconds(minute * 60).Local();
      const Civil c = t.ToCivil();
      // Drops both passes of the hour. As an example, 02:10+01:00 is 20 minutes after 02:50+02:00,
      // yet its text sorts before it, and the model's buckets and keys are meant to run the same
      // way.
      if (c.year == 2024 && c.month == 10 && c.day == 27 && c.hour == 2) continue;
      times.push_back(t);
    }
    for (size_t i = 0; i < times.size(); i++) {
      Row r;
      r.type = int64_t(i % 3);
      // The first matching test wins. Index 3 gets state 2, index 4 gets 3, 5 gets -5, 6 gets -6
      // and 0 gets 1; index 69 meets both of the first two tests and gets 2. States 2 and 3 keep a
      // medium out of the timeline, the negative ones do not.
      r.state = i % 11 == 3 ? 2 : i % 13 == 4 ? 3 : i % 7 == 5 ? -5 : i % 17 == 6 ? -6 : 1;
      r.hidden = i % 9 == 2;
      r.liked = i % 5 == 1;
      r.fromShare = i % 15 == 7;
      // Every fourth medium has no size and is therefore missing from the largest grid. The others
      // lie between 1000 and 5999, with no two alike, because 7919 shares no factor with 5000.
      if (i % 4 != 0) r.localSize = int64_t(1000 + (i * 7919) % 5000);
      if (i % 6 != 0) r.ownerID = int64_t(40 + i % 3);
      // Odd indexes keep no metadata at all. The even ones hold a zero byte in the middle, so a
      // value read as a terminated string would come back cut short.
      if (i % 2 == 0) r.metaData = Bytes{uint8_t(i), 0, 7};
      ids_.push_back(Add(times[i], r));
    }
    // Larger than any seeded size, so this medium opens the largest grid. The header there then
    // carries no time, while the section's own time is still that of the latest medium.
    untimed_ = Add(std::nullopt, {.localSize = 99'999});

    MustExec(
        "INSERT INTO collection (id, name, updated_at) VALUES (?, 'album', '2024-01-01 00:00:00+00:00')", kAlbum);
    // The label's id is assigned by the database, so grids that use it have to be built after
    // seeding.
    label_ = Scalar<int64_t>(
        "INSERT INTO search_label (language, label_type, text, autocomplete_order) VALUES (0, 1, 'dog', 0) "
        "RETURNING id");
    // Indexes divisible by 3 get an album row. Those with i % 12 == 9, such as 9 and 21, get it in
    // state 1, which leaves a row that must not count as membership.
    for (size_t i = 0; i < ids_.size(); i++) {
      if (i % 3 == 0) {
        MustExec(
            "INSERT INTO collection_media (media_id, collection_id, state, updated_at) "
            "VALUES (?, ?, ?, '2024-01-01 00:00:00+00:00')",
            ids_[i], kAlbum, i % 12 == 9 ? 1 : 0);
      }
      // Labels go to 1, 5, 9 and so on; 5, 21 and the others with i % 16 == 5 have a row in state
      // 1 and stay outside the label's grid.
      if (i % 4 == 1) {
        MustExec("INSERT INTO search_label_media (media_id, label_id, state) VALUES (?, ?, ?)", ids_[i], label_,
                 i % 16 == 5 ? 1 : 0);
      }
    }
    // Gives the album a last section without a time as well, and its slot counts an entry in the
    // slot for untimed media.
    MustExec(
        "INSERT INTO collection_media (media_id, collection_id, state, updated_at) "
        "VALUES (?, ?, 0, '2024-01-01 00:00:00+00:00')",
        untimed_, kAlbum);
  }

  // The counts the triggers keep, against a count of the rows.
  void ExpectSlotsMatchRows() {
    // Reads a two-column result into a map, so the order of the rows does not matter. A failed
    // query is reported and gives an empty map.
    auto counts = [&](std::string_view sql) {
      std::map<int64_t, int64_t> out;
      auto rows = lib.Db().QueryContext(ctx, sql);
      EXPECT_OK(rows);
      while (rows && rows->Next()) {
        int64_t slot = 0, n = 0;
        EXPECT_OK(rows->Scan(slot, n));
        out[slot] = n;
      }
      return out;
    };
    // A slot is the sort key shifted right by 44 bits. Slots counting zero are left out on the
    // stored side, because a GROUP BY over the media yields no row for an empty slot. Media
    // without a time are not part of these counts, though the timeline shows them.
    EXPECT_EQ(counts("SELECT slot, media_count FROM media_timeline_slot WHERE media_count != 0"),
              counts("SELECT sort_order >> 44, COUNT(*) FROM media WHERE state <= 1 AND hidden = 0 AND NOT "
                     "from_share AND ts IS NOT NULL GROUP BY 1"));
  }

  // The album counts the triggers keep (media with a capture time per slot, the others in the
  // last slot), against a count of the album's media.
  void ExpectAlbumSlotsMatchRows() {
    // Keyed by album and slot together, since the query spans all albums at once.
    auto counts = [&](std::string_view sql) {
      std::map<std::pair<int64_t, int64_t>, int64_t> out;
      auto rows = lib.Db().QueryContext(ctx, sql);
      EXPECT_OK(rows);
      while (rows && rows->Next()) {
        int64_t album = 0, slot = 0, n = 0;
        EXPECT_OK(rows->Scan(album, slot, n));
        out[{album, slot}] = n;
      }
      return out;
    };
    // The conditions match the album's rule in Compute(): a membership in state 0 and a medium in
    // state 1 or below, with hidden and shared media counted.
    EXPECT_EQ(counts("SELECT collection_id, slot, media_count FROM collection_media_slot WHERE media_count != 0"),
              counts("SELECT cm.collection_id, CASE WHEN m.ts IS NULL THEN 9223372036854775807 ELSE "
                     "m.sort_order >> 44 END, COUNT(*) FROM collection_media cm JOIN media m ON m.id = cm.media_id "
                     "WHERE cm.state = 0 AND m.state <= 1 GROUP BY 1, 2"));
  }

  // Moves a medium's capture time (and key) one minute later: within its slot (unless it sits in
  // the slot's last minute), so that only the slot's change count shows the write; for the newest
  // medium of a grid its first section's time changes.
  void MoveByAMinute(int64_t id) {
    // The medium must have a capture time; the callers select one with ts IS NOT NULL.
    const Time t = timeOf(Scalar<std::string>("SELECT ts FROM media WHERE id = ?", id)).AddSeconds(60);
    // Time and key change in one statement, so the triggers and the repository do not see a time
    // paired with the old key.
    MustExec("UPDATE media SET ts = ?, sort_order = ? WHERE id = ?", FormatSQLiteTime(t), CalculateOrder(t, id), id);
  }

  // The structure of the grid by the grouping against the model.
  void ExpectStructure(const GridContext& grid, const std::string& grouping) {
    // Covers just the sections, their times and the total, for use after each of many writes;
    // ExpectModel() is the thorough check. A failed ASSERT returns from here and lets the test run
    // on.
    const Model m = Compute(grid, grouping);
    auto structure = repo->GetGridStructure(ctx, grid, grouping);
    ASSERT_OK(structure);
    ASSERT_EQ(structure->size(), m.structure.size()) << grouping;
    for (size_t i = 0; i < m.structure.size(); i++) {
      EXPECT_EQ((*structure)[i].Index, m.structure[i].Index) << grouping << " section " << i;
      EXPECT_EQ((*structure)[i].Timestamp, m.structure[i].Timestamp) << grouping << " section " << i;
      EXPECT_EQ((*structure)[i].TotalCount, int64_t(m.entries.size())) << grouping;
    }
  }

  static constexpr int64_t kAlbum = 3;
  // The grid tests compute local buckets: they pin the zone whatever the caller set.
  process_testing::ScopedTZ tz_{"Europe/Berlin"};
  // Ids by seed index. Deleting a medium does not remove its id, so later entries keep their
  // positions.
  std::vector<int64_t> ids_;
  int64_t untimed_ = 0;
  int64_t label_ = 0;
  // The storage behind the Row pointers of the latest model, overwritten by each Compute().
  std::vector<Row> rows_;
};

TEST_F(RepoGridPagesTest, EveryGridAgreesWithTheModel) {
  SeedLibrary();
  ExpectSlotsMatchRows();
  // Covers the branches of the model's filter: timeline, album, largest and label.
  const std::vector<GridContext> grids = {
      {"", 0}, {"", kAlbum}, {"builtin:largest", 0}, {"builtin:labelid:" + std::to_string(label_), 0}};
  for (const GridContext& grid : grids) {
    for (const char* grouping : {"day", "week", "month"}) ExpectModel(grid, grouping);
  }
}

TEST_F(RepoGridPagesTest, TheMainTimelineFollowsEveryKindOfWrite) {
  SeedLibrary();
  // Each write moves media into, out of or within the timeline; the structure is counted from
  // what the triggers keep, so each must show at once.
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"hide",
       [&] {
         // ids_[20] is hidden from the start (20 % 9 == 2), so ids_[1] alone leaves the timeline;
         // hiding the other again must not lower its slot's count a second time. The next write
         // unhides ids_[2], also hidden by the seed, which makes it appear.
         ASSERT_OK(repo->SetMediaHiddenBulk(ctx, {ids_[1], ids_[20]}, true));
       }},
      {"unhide", [&] { ASSERT_OK(repo->SetMediaHiddenBulk(ctx, {ids_[2]}, false)); }},
      {"trash",
       [&] {
         // ids_[30] is seeded in state 3 (30 % 13 == 4) and thus outside the timeline before and
         // after; the other two drop out of it.
         ASSERT_OK(repo->SetMediaStateBulk(ctx, {ids_[0], ids_[30], ids_[31]}, MediaState::Trashed));
       }},
      {"new time",
       [&] {
         // Earlier than any seeded time, so the medium leaves its old section and opens a new one
         // behind those of 2024.
         const Time t = Time::DateLocal(2023, 5, 5, 12, 0, 0, 0);
         MustExec("UPDATE media SET ts = ?, sort_order = ? WHERE id = ?", FormatSQLiteTime(t),
                  CalculateOrder(t, ids_[40]), ids_[40]);
       }},
      {"time removed",
       [&] {
         // The medium leaves the slot counts but not the grid: it joins untimed_ in the section
         // without a time, so the totals must still include it.
         MustExec("UPDATE media SET ts = NULL, sort_order = ? WHERE id = ?", OrderWithoutTime(ids_[41]), ids_[41]);
       }},
      {"a minute later",
       [&] {
         // Picks the newest medium that the timeline shows, by the timeline's own conditions.
         MoveByAMinute(Scalar<int64_t>("SELECT id FROM media WHERE state <= 1 AND hidden = 0 AND NOT from_share AND "
                                       "ts IS NOT NULL ORDER BY sort_order DESC LIMIT 1"));
       }},
      {"received", [&] { MustExec("UPDATE media SET from_share = 1 WHERE id = ?", ids_[42]); }},
      {"empty trash", [&] { ASSERT_OK(repo->EmptyTrash(ctx)); }},
      {"delete", [&] { ASSERT_OK(repo->DeleteMedia(ctx, ids_[50])); }},
      {"found file",
       [&] {
         // A new row rather than a changed one: the insert has to be counted too, without any
         // earlier state to compare with.
         ASSERT_OK(repo->InsertNotImported(ctx, "/new.jpg", "new.jpg", Time::DateLocal(2025, 2, 1, 9, 0, 0, 0), 0,
                                           MediaState::Queued, "b", {}, false, false));
       }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    // An ASSERT inside a write leaves just that lambda. The checks below still run, and the trace
    // names the write that caused a failure.
    write();
    ExpectSlotsMatchRows();
    for (const char* grouping : {"day", "month"}) {
      // The default context, with no query and no album, is the main timeline.
      const Model m = Compute({}, grouping);
      auto structure = repo->GetGridStructure(ctx, {}, grouping);
      ASSERT_OK(structure);
      ASSERT_EQ(structure->size(), m.structure.size()) << grouping;
      for (size_t i = 0; i < m.structure.size(); i++) {
        EXPECT_EQ((*structure)[i].Index, m.structure[i].Index) << grouping << " section " << i;
        EXPECT_EQ((*structure)[i].Timestamp, m.structure[i].Timestamp) << grouping << " section " << i;
        EXPECT_EQ((*structure)[i].TotalCount, int64_t(m.entries.size())) << grouping;
      }
    }
  }
  // After them all, every positioned answer of the timeline, two media without a time included.
  for (const char* grouping : {"day", "week"}) ExpectModel({}, grouping);
}

TEST_F(RepoGridPagesTest, AlbumsFollowEveryKindOfWrite) {
  SeedLibrary();
  ExpectAlbumSlotsMatchRows();
  MustExec("INSERT INTO collection (id, name, updated_at) VALUES (8, 'other', '2024-01-01 00:00:00+00:00')");
  // ids_[i] is a member when i % 3 == 0 (removed again when i % 12 == 9).
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"added", [&] { ASSERT_OK(repo->AddMediaToCollection(ctx, kAlbum, ids_[1])); }},
      {"added elsewhere", [&] { ASSERT_OK(repo->AddMediaToCollection(ctx, 8, ids_[3])); }},
      {"removed", [&] { ASSERT_OK(repo->RemoveMediaFromCollection(ctx, kAlbum, ids_[6])); }},
      {"back again", [&] { ASSERT_OK(repo->SetCollectionMediaState(ctx, kAlbum, ids_[9], CollectionMediaState::Member)); }},
      {"row deleted", [&] { ASSERT_OK(repo->DeleteCollectionMediaFromDb(ctx, ids_[12], kAlbum)); }},
      {"hidden (the album keeps it)",
       [&] {
         // Unlike in the timeline, hiding must change neither the album's counts nor its sections.
         ASSERT_OK(repo->SetMediaHiddenBulk(ctx, {ids_[15], ids_[18]}, true));
       }},
      {"trashed",
       [&] {
         // Trashing takes a medium's state above 1 and so out of the album, although its
         // membership row stays as it is; the next write brings ids_[24] back without touching
         // that row.
         ASSERT_OK(repo->SetMediaStateBulk(ctx, {ids_[21], ids_[24]}, MediaState::Trashed));
       }},
      {"restored", [&] { ASSERT_OK(repo->SetMediaStateBulk(ctx, {ids_[24]}, MediaState::Uploaded)); }},
      {"new time",
       [&] {
         // 27 is divisible by 3, so the medium is in the album and must move to a section of May
         // 2023 there.
         const Time t = Time::DateLocal(2023, 5, 5, 12, 0, 0, 0);
         MustExec("UPDATE media SET ts = ?, sort_order = ? WHERE id = ?", FormatSQLiteTime(t),
                  CalculateOrder(t, ids_[27]), ids_[27]);
       }},
      {"time removed",
       [&] {
         MustExec("UPDATE media SET ts = NULL, sort_order = ? WHERE id = ?", OrderWithoutTime(ids_[30]), ids_[30]);
       }},
      {"a minute later",
       [&] {
         // Takes the newest medium the album shows, which may be hidden or shared, since the album
         // keeps those.
         MoveByAMinute(Scalar<int64_t>("SELECT m.id FROM media m JOIN collection_media cm ON cm.media_id = m.id "
                                       "WHERE cm.collection_id = ? AND cm.state = 0 AND m.state <= 1 AND m.ts IS NOT NULL "
                                       "ORDER BY m.sort_order DESC LIMIT 1",
                                       kAlbum));
       }},
      {"medium deleted", [&] { ASSERT_OK(repo->DeleteMedia(ctx, ids_[33])); }},
      {"medium deleted from both albums", [&] { ASSERT_OK(repo->DeleteMedia(ctx, ids_[3])); }},
      {"other album deleted", [&] { MustExec("DELETE FROM collection WHERE id = 8"); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    write();
    ExpectAlbumSlotsMatchRows();
    // The album's structure is checked after the writes to the other album as well: those must
    // leave this one unchanged.
    for (const char* grouping : {"day", "month"}) ExpectStructure({"", kAlbum}, grouping);
  }
  // ExpectAlbumSlotsMatchRows() passes over slots that count zero, so this asks separately that no
  // row of the deleted album is left.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM collection_media_slot WHERE collection_id = 8"), 0);
  for (const char* grouping : {"week", "day"}) ExpectModel({"", kAlbum}, grouping);
}

TEST_F(RepoGridPagesTest, KeptSectionsFollowWritesAnywhere) {
  SeedLibrary();
  // Asks for the structures once before any write, so that there are sections from an earlier call
  // for the first write to make outdated.
  for (const char* grouping : {"day", "week", "month"}) {
    ExpectStructure({}, grouping);
    ExpectStructure({"", kAlbum}, grouping);
  }
  // Writes at random places, each followed by every structure of the two counted grids: the
  // sections kept from the call before must give way exactly where the write landed.
  uint64_t x = 777;
  // The same generator as in the seed with a fixed start, so the 24 steps repeat from run to run.
  // Each call advances x: adding or removing a draw changes the steps after it.
  auto next = [&](uint64_t n) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return (x >> 33) % n;
  };
  for (int step = 0; step < 24; step++) {
    // May pick a medium that an earlier step deleted, as its id stays in ids_; the calls below
    // have to succeed in that case too.
    const int64_t id = ids_[next(ids_.size())];
    switch (next(5)) {
      case 0:
        ASSERT_OK(repo->SetMediaHiddenBulk(ctx, {id}, next(2) == 0));
        break;
      case 1:
        ASSERT_OK(repo->SetMediaStateBulk(ctx, {id}, next(2) == 0 ? MediaState::Uploaded : MediaState::Trashed));
        break;
      case 2: {
        // To another minute of the same 14 months, outside the repeated autumn hour.
        Time t = Time::DateLocal(2024, 1, 1, 0, 0, 0, 0).AddSeconds(int64_t(next(425 * 24 * 60)) * 60).Local();
        if (t.ToCivil().month == 10 && t.ToCivil().day == 27 && t.ToCivil().hour == 2) t = t.AddSeconds(3600);
        MustExec("UPDATE media SET ts = ?, sort_order = ? WHERE id = ?", FormatSQLiteTime(t), CalculateOrder(t, id),
                 id);
        break;
      }
      case 3:
        // The new medium has state 0 and no flags, so it shows in the timeline at once. Its id
        // joins ids_, and later steps can draw it; half of the draws also put it into the album.
        ids_.push_back(Add(Time::DateLocal(2024, 1, 1, 0, 0, 0, 0).AddSeconds(int64_t(next(425 * 24 * 60)) * 60).Local()));
        if (next(2) == 0) {
          ASSERT_OK(repo->AddMediaToCollection(ctx, kAlbum, ids_.back()));
        }
        break;
      default:
        ASSERT_OK(repo->DeleteMedia(ctx, id));
        break;
    }
    SCOPED_TRACE("step " + std::to_string(step));
    for (const char* grouping : {"day", "week", "month"}) {
      ExpectStructure({}, grouping);
      ExpectStructure({"", kAlbum}, grouping);
    }
    // The helpers' ASSERTs do not end the test, so this stops at the first step that went wrong
    // instead of reporting the same difference after each later write.
    if (HasFailure()) break;
  }
  ExpectSlotsMatchRows();
  ExpectAlbumSlotsMatchRows();
  // The same grids in another zone have other sections.
  process_testing::ScopedTZ utc("UTC");
  // A medium at midnight on 1 July in Berlin lies at 22:00 on 30 June in UTC and changes both day
  // and month. Sections kept for the old zone must not be given out here.
  for (const char* grouping : {"day", "month"}) {
    ExpectStructure({}, grouping);
    ExpectStructure({"", kAlbum}, grouping);
  }
  ExpectModel({}, "day");
}

// For each zone, stores one medium seconds away from local midnight and one at noon of the same
// day through AddUpload(), then requires both to appear in a single day section with their times
// unchanged.
TEST_F(RepoGridPagesTest, CaptureTimesInLocalMeanTimeKeepTheirInstantAndTheirDay) {
  // Zones whose offset had seconds in 1901, and a time of day that the offset's seconds would
  // move across midnight if the stored text dropped them.
  struct Case {
    const char* zone;
    int hour, minute, second;
  };
  const Case cases[] = {
      {"Europe/Amsterdam", 23, 59, 50},  // +00:19:32
      {"Asia/Kolkata", 23, 59, 55},      // +05:21:10
      {"Pacific/Apia", 0, 0, 30},        // -11:26:56
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    process_testing::ScopedTZ zone(c.zone);
    // Removes the media of the zone before, which would otherwise add entries to the single
    // section expected here.
    MustExec("DELETE FROM media");
    // Only the local calendar date of this instant is used; the two capture times are built on it.
    const Civil day = Time::Unix(-2174700000).Local().ToCivil();
    const Time edge = Time::DateLocal(day.year, day.month, day.day, c.hour, c.minute, c.second, 0);
    const Time noon = Time::DateLocal(day.year, day.month, day.day, 12, 0, 0, 0);
    // A precondition of the case: were the offset a whole number of minutes, dropping its seconds
    // would go unnoticed.
    ASSERT_NE(edge.Offset() % 60, 0) << "the zone's offset has no seconds here";
    int64_t n = 0;
    std::vector<int64_t> ids;
    // The edge is stored first, so ids[0] is the edge and ids[1] the noon medium, whichever is
    // later.
    for (const Time& t : {edge, noon}) {
      auto m = repo->AddUpload(ctx, {.LocalReference = "/lmt/" + std::to_string(n++), .CaptureTime = t});
      ASSERT_OK(m);
      EXPECT_EQ(m->Ts, t) << "as stored";
      EXPECT_EQ(m->SortOrder, CalculateOrder(t, m->ID));
      ids.push_back(m->ID);
    }
    // Both in one day, that of their keys; the section's time is the later one, to the second.
    const std::vector<int64_t> order = c.hour == 0 ? std::vector<int64_t>{ids[1], ids[0]} : ids;
    auto structure = repo->GetGridStructure(ctx, {}, "day");
    ASSERT_OK(structure);
    ASSERT_EQ(structure->size(), 1u);
    // One header and two media.
    EXPECT_EQ(structure->front().TotalCount, 3);
    EXPECT_EQ(structure->front().Timestamp, c.hour == 0 ? noon : edge);
    auto entries = repo->GetGridEntriesPage(ctx, {}, "day", 0, 10);
    ASSERT_OK(entries);
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[1].Medium->ID, order[0]);
    EXPECT_EQ((*entries)[2].Medium->ID, order[1]);
    // In Apia the edge is 00:00:30, before noon, so it is the second medium at entry 2. In the
    // other two zones it falls seconds before midnight and stands at entry 1, right after the
    // header.
    EXPECT_EQ((*entries)[c.hour == 0 ? 2 : 1].Timestamp, edge);
    auto page = repo->GetGridQueryMediaPage(ctx, {}, 0, 10);
    ASSERT_OK(page);
    ASSERT_EQ(page->size(), 2u);
    EXPECT_EQ((*page)[0].ID, order[0]);
    // Plain pages have no header, so the same medium sits one position lower than in the entries.
    EXPECT_EQ((*page)[c.hour == 0 ? 1 : 0].Ts, edge);
    ExpectModel({}, "day");
  }
}

// Compares the repository's answers with each other instead of with Compute(), whose model
// requires the buckets to form one descending run of texts. This also lets it include queries that
// the model has no filter for.
TEST_F(RepoGridPagesTest, EverySourceAgreesWithItselfForFarDatesAndMixedOffsets) {
  SeedLibrary();
  // The zero date of damaged metadata and a date past the sort key's range, each a visible,
  // liked, labelled album member; and, in one day of the library, a later instant written in an
  // offset whose text sorts before the earlier one's ("09:30+00:00" after "10:00+02:00").
  const Row plain{.state = 1, .liked = 1, .localSize = 5000};
  // far[0] is the date of 1601 and far[1] that of 2200; the checks at the end tell them apart by
  // these positions.
  std::vector<int64_t> far = {Add(Time::Date(1601, 1, 1, 0, 0, 0, 0, 0), plain),
                              Add(Time::Date(2200, 3, 1, 0, 0, 0, 0, 0), plain)};
  const int64_t earlier = Add(Time::Date(2024, 6, 10, 10, 0, 0, 0, 2 * 3600), plain);
  const int64_t later = Add(Time::Date(2024, 6, 10, 9, 30, 0, 0, 0), plain);
  // With state 1, no hidden or shared flag and a size, these four belong to the timeline and the
  // largest grid already; this adds them to the album and the label.
  for (int64_t id : {far[0], far[1], earlier, later}) {
    ASSERT_OK(repo->AddMediaToCollection(ctx, kAlbum, id));
    MustExec("INSERT INTO search_label_media (media_id, label_id, state) VALUES (?, ?, 0)", id, label_);
  }
  // The last query is free text equal to the seeded label's text.
  const std::vector<GridContext> grids = {
      {"", 0},
      {"", kAlbum},
      {"builtin:videos", 0},
      {"builtin:query_photos", 0},
      {"builtin:motion_photos", 0},
      {"builtin:largest", 0},
      {"builtin:unsorted", 0},
      {"builtin:uploaded", 0},
      {"builtin:all_local", 0},
      {"builtin:not_uploaded", 0},
      {"builtin:query_liked", 0},
      {"builtin:query_hidden", 0},
      {"builtin:query_trashed", 0},
      {"builtin:query_upload_error", 0},
      {"builtin:collection:" + std::to_string(kAlbum), 0},
      {"builtin:labelid:" + std::to_string(label_), 0},
      {"dog", 0},
  };
  for (const GridContext& grid : grids) {
    for (const std::string grouping : {"day", "week", "month"}) {
      SCOPED_TRACE("\"" + grid.Query + "\" album " + std::to_string(grid.CollectionID) + " by " + grouping);
      const bool largest = grid.Query == "builtin:largest";
      auto structure = repo->GetGridStructure(ctx, grid, grouping);
      ASSERT_OK(structure);
      // A grid without media has no sections, so its total cannot be read from the first one and
      // is 0.
      const int64_t total = structure->empty() ? 0 : structure->front().TotalCount;
      // Asks for five more than the total, so that surplus entries would show up in the size
      // check.
      auto entries = repo->GetGridEntriesPage(ctx, grid, grouping, 0, total + 5);
      ASSERT_OK(entries);
      ASSERT_EQ(int64_t(entries->size()), total);
      // Headers exactly where the structure has them, with its times.
      size_t section = 0;
      std::vector<int64_t> ids;
      std::map<int64_t, Time> timeOfId;
      for (const GridEntryRow& e : *entries) {
        // The structure lists its headers in ascending order, so it is enough to compare with the
        // next one not yet seen. The size test comes first because after the last header there is
        // none.
        const bool header = section < structure->size() && e.Index == (*structure)[section].Index;
        ASSERT_EQ(e.IsHeader, header) << "entry " << e.Index;
        if (header) {
          // A header carries its first medium's time: by size, not the latest one.
          ASSERT_LT(size_t(e.Index) + 1, entries->size());
          EXPECT_EQ(e.Timestamp, (*entries)[size_t(e.Index) + 1].Timestamp) << "section " << section;
          // Left out by size: the biggest file comes first and may be older than the section's
          // latest.
          if (!largest) {
            EXPECT_EQ(e.Timestamp, (*structure)[section].Timestamp) << "section " << section;
          }
          section++;
          continue;
        }
        ids.push_back(e.Medium->ID);
        timeOfId[e.Medium->ID] = e.Timestamp;
      }
      // Equality means that no section of the structure went without its header among the entries.
      ASSERT_EQ(section, structure->size());
      // Each section's media share one bucket, which the next section's differs from, and its
      // time is the latest instant among them.
      std::string previous = "none";
      // A section's media run from just after its header to the next header or, in the last
      // section, to the total. With headers at 0 and 4 and a total of 7 these are [1, 4) and [5,
      // 7).
      for (size_t k = 0; k < structure->size(); k++) {
        const int64_t from = (*structure)[k].Index + 1;
        const int64_t to = k + 1 < structure->size() ? (*structure)[k + 1].Index : total;
        std::set<std::string> buckets;
        Time latest;
        for (int64_t v = from; v < to; v++) {
          const GridEntryRow& e = (*entries)[size_t(v)];
          const bool timed = e.Medium->Ts.has_value();
          buckets.insert(largest ? "0" : timed ? sqliteGridBucket(FormatSQLiteTime(*e.Medium->Ts), grouping).value() : "");
          // A zero time means that none was taken yet. In a section without times it stays zero,
          // which is then what the structure must report.
          if (timed && (latest.IsZero() || *e.Medium->Ts > latest)) latest = *e.Medium->Ts;
        }
        // Fails for a section with mixed buckets and for an empty one, whose set would have no
        // element.
        ASSERT_EQ(buckets.size(), 1u) << "section " << k;
        // Compares neighbours only: two adjacent sections of one bucket would mean that a section
        // was split.
        EXPECT_NE(*buckets.begin(), previous) << "section " << k;
        previous = *buckets.begin();
        EXPECT_EQ((*structure)[k].Timestamp, latest) << "section " << k;
      }
      // The same media in the same order by visual range, by index and in plain pages.
      auto ranged = repo->GetGridMediaIDsInVisualRange(ctx, grid, grouping, 0, total);
      ASSERT_OK(ranged);
      EXPECT_EQ(*ranged, ids);
      // The limit lies well above the 265 media of this library, so one page holds the whole grid.
      auto page = repo->GetGridQueryMediaPage(ctx, grid, 0, 10'000);
      ASSERT_OK(page);
      std::vector<int64_t> paged;
      for (const Medium& m : *page) paged.push_back(m.ID);
      // For the largest grid just the presence of the added media is compared, further down; the
      // four of them tie there at size 5000.
      if (!largest) {
        EXPECT_EQ(paged, ids);
      }
      for (int64_t id : {far[0], far[1], later}) {
        // Some grids, such as the hidden or trashed media, hold none of these. The expected answer
        // is therefore taken from the entries, and the other sources must agree with it.
        const bool held = std::count(ids.begin(), ids.end(), id) == 1;
        EXPECT_EQ(std::count(paged.begin(), paged.end(), id), held ? 1 : 0) << id;
        auto at = repo->GetGridMediaVisualIndex(ctx, grid, grouping, id);
        ASSERT_OK(at);
        EXPECT_EQ(at->Found, held) << id;
        if (held) {
          // The index counts headers, so it can be used directly as a position in the entries,
          // which were read from offset 0.
          EXPECT_EQ((*entries)[size_t(at->Index)].Medium->ID, id);
          // Compared as seconds since the epoch, so a far date that was clamped or shifted on the
          // way would show.
          EXPECT_EQ(timeOfId[id].Unix(), id == far[0] ? Time::Date(1601, 1, 1, 0, 0, 0, 0, 0).Unix()
                                          : id == far[1] ? Time::Date(2200, 3, 1, 0, 0, 0, 0, 0).Unix()
                                                         : Time::Date(2024, 6, 10, 9, 30, 0, 0, 0).Unix());
        }
      }
    }
  }
}

// Three media in May and two in April 2024.
class RepoGridSmallTest : public RepoGridPagesTest {
 protected:
  // Inserted newest first, so ids rise while times fall: a query that ordered by id would return
  // the reverse of the expected lists.
  void SetUp() override {
    const Row uploaded{.state = 1};
    may = {Add(Time::DateLocal(2024, 5, 20, 10, 0, 0, 0), uploaded), Add(Time::DateLocal(2024, 5, 9, 10, 0, 0, 0), uploaded),
           Add(Time::DateLocal(2024, 5, 2, 10, 0, 0, 0), uploaded)};
    april = {Add(Time::DateLocal(2024, 4, 28, 10, 0, 0, 0), uploaded),
             Add(Time::DateLocal(2024, 4, 3, 10, 0, 0, 0), uploaded)};
  }
  // Both run from newest to oldest, so the timeline is may[0], may[1], may[2], april[0], april[1].
  std::vector<int64_t> may, april;
};

TEST_F(RepoGridSmallTest, TheVisualIndexModelOfTwoMonths) {
  // Both grids hold the same five media, all in state 1, so they must give identical answers.
  for (const GridContext& grid : {GridContext{"", 0}, GridContext{"builtin:uploaded", 0}}) {
    SCOPED_TRACE(grid.Query);
    auto structure = repo->GetGridStructure(ctx, grid, "month");
    ASSERT_OK(structure);
    ASSERT_EQ(structure->size(), 2u);
    EXPECT_EQ((*structure)[0].Index, 0);
    EXPECT_EQ((*structure)[0].Timestamp, Time::DateLocal(2024, 5, 20, 10, 0, 0, 0));
    // Five media and two headers.
    EXPECT_EQ((*structure)[0].TotalCount, 7);
    EXPECT_EQ((*structure)[1].Index, 4);
    EXPECT_EQ((*structure)[1].Timestamp, Time::DateLocal(2024, 4, 28, 10, 0, 0, 0));
    EXPECT_EQ((*structure)[1].TotalCount, 7);

    auto all = repo->GetGridMediaIDsInVisualRange(ctx, grid, "month", 0, 7);
    ASSERT_OK(all);
    EXPECT_THAT(*all, ElementsAre(may[0], may[1], may[2], april[0], april[1]));
    // The range [0, 1) covers May's header and nothing else, so no id comes back.
    auto header = repo->GetGridMediaIDsInVisualRange(ctx, grid, "month", 0, 1);
    ASSERT_OK(header);
    EXPECT_THAT(*header, IsEmpty());

    auto fourth = repo->GetGridMediaVisualIndex(ctx, grid, "month", april[0]);
    ASSERT_OK(fourth);
    // Three media and two headers stand before the fourth medium.
    EXPECT_EQ(fourth->Index, 5);
    EXPECT_TRUE(fourth->Found);

    // Entries 3 to 5 span the edge between the months: May's last medium, April's header and
    // April's first medium.
    auto page = repo->GetGridEntriesPage(ctx, grid, "month", 3, 3);
    ASSERT_OK(page);
    ASSERT_EQ(page->size(), 3u);
    EXPECT_FALSE((*page)[0].IsHeader);
    EXPECT_EQ((*page)[0].Medium->ID, may[2]);
    EXPECT_TRUE((*page)[1].IsHeader);
    EXPECT_EQ((*page)[1].Timestamp, Time::DateLocal(2024, 4, 28, 10, 0, 0, 0));
    EXPECT_EQ((*page)[2].Medium->ID, april[0]);
    EXPECT_EQ((*page)[2].Index, 5);
  }
}

TEST_F(RepoGridSmallTest, VisualRangesAsWideAsTheIntegersHoldEveryMedium) {
  for (const GridContext& grid : {GridContext{"", 0}, GridContext{"builtin:uploaded", 0}}) {
    SCOPED_TRACE(grid.Query);
    // The width of this range does not fit into an int64_t, so end - start would overflow; the
    // bounds have to be cut to the grid before any such arithmetic.
    auto all = repo->GetGridMediaIDsInVisualRange(ctx, grid, "month", INT64_MIN, INT64_MAX);
    ASSERT_OK(all);
    EXPECT_THAT(*all, ElementsAre(may[0], may[1], may[2], april[0], april[1]));
    // Of the indexes below 1, only 0 exists, and it is a header.
    auto before = repo->GetGridMediaIDsInVisualRange(ctx, grid, "month", INT64_MIN, 1);
    ASSERT_OK(before);
    EXPECT_THAT(*before, IsEmpty());
  }
}

TEST_F(RepoGridSmallTest, EmptyGridsAndMediaOutsideAGrid) {
  // State 0 would admit this medium to the timeline; the hidden flag alone keeps it out.
  const int64_t hidden = Add(Time::DateLocal(2024, 5, 1, 0, 0, 0, 0), {.hidden = 1});
  for (const GridContext& grid : {GridContext{"", 0}, GridContext{"builtin:videos", 0}}) {
    auto at = repo->GetGridMediaVisualIndex(ctx, grid, "day", hidden);
    ASSERT_OK(at);
    EXPECT_FALSE(at->Found);
    EXPECT_EQ(at->Index, 0);
  }
  // A grid without media has no sections at all, not one header with nothing under it.
  auto structure = repo->GetGridStructure(ctx, {"builtin:videos", 0}, "month");
  ASSERT_OK(structure);
  EXPECT_THAT(*structure, IsEmpty());
  auto count = repo->CountGridEntries(ctx, {"builtin:videos", 0}, "month");
  ASSERT_OK(count);
  EXPECT_EQ(*count, 0);
  // State 2 is outside the timeline, so the grid that just had five media must now count none.
  MustExec("UPDATE media SET state = 2");
  count = repo->CountGridEntries(ctx, {}, "week");
  ASSERT_OK(count);
  EXPECT_EQ(*count, 0);
}

TEST_F(RepoGridSmallTest, LargestIsOneSectionBySize) {
  // Later ids get bigger files, which makes the order by size the exact reverse of the order by
  // time.
  MustExec("UPDATE media SET local_size = id * 10");
  auto structure = repo->GetGridStructure(ctx, {"builtin:largest", 0}, "day");
  ASSERT_OK(structure);
  ASSERT_EQ(structure->size(), 1u);
  EXPECT_EQ((*structure)[0].Index, 0);
  // One header and five media; the grouping by day has no effect on this grid.
  EXPECT_EQ((*structure)[0].TotalCount, 6);
  auto ids = repo->GetGridMediaIDsInVisualRange(ctx, {"builtin:largest", 0}, "day", 0, 10);
  ASSERT_OK(ids);
  EXPECT_THAT(*ids, ElementsAre(april[1], april[0], may[2], may[1], may[0]));
  // The range pages keep the sort order even here.
  auto range = repo->GetGridQueryMediaIDsInSortOrderRange(ctx, {"builtin:largest", 0}, 0, INT64_MAX);
  ASSERT_OK(range);
  EXPECT_THAT(*range, ElementsAre(may[0], may[1], may[2], april[0], april[1]));
}

TEST_F(RepoGridSmallTest, PagesFillTheirFieldsAndKeepNullsAbsent) {
  // Fills the optional columns of the newest medium and leaves the next one without them, so one
  // page of two shows both cases.
  MustExec("UPDATE media SET owner_id = 7, local_size = 300, meta_data = x'0102', liked = 1 WHERE id = ?", may[0]);
  auto page = repo->GetGridQueryMediaPage(ctx, {}, 0, 2);
  ASSERT_OK(page);
  ASSERT_EQ(page->size(), 2u);
  const Medium& a = (*page)[0];
  EXPECT_EQ(a.ID, may[0]);
  EXPECT_EQ(a.Ts, Time::DateLocal(2024, 5, 20, 10, 0, 0, 0));
  EXPECT_EQ(a.OwnerID, 7);
  EXPECT_EQ(a.LocalSize, 300);
  EXPECT_EQ(a.MetaData, (Bytes{1, 2}));
  EXPECT_EQ(a.Liked, 1);
  EXPECT_EQ(a.State, MediaState::Uploaded);
  EXPECT_EQ(a.SortOrder, 0) << "not filled";
  EXPECT_EQ(a.FileName, "");
  // The columns that are NULL must come back as absent, not as zero or an empty value.
  const Medium& b = (*page)[1];
  EXPECT_EQ(b.OwnerID, std::nullopt);
  EXPECT_EQ(b.LocalSize, std::nullopt);
  EXPECT_EQ(b.MetaData, std::nullopt);

  // Offsets count media without headers, so offset 4 leaves just the fifth, and offset 5 is past
  // the end.
  auto second = repo->GetGridQueryMediaPage(ctx, {}, 4, 10);
  ASSERT_OK(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].ID, april[1]);
  auto past = repo->GetGridQueryMediaPage(ctx, {}, 5, 10);
  ASSERT_OK(past);
  EXPECT_THAT(*past, IsEmpty());
}

TEST_F(RepoGridSmallTest, PagesFollowTheSortKeyWhereAMediumWithoutTimeSortsAboveOthers) {
  const int64_t untimed = Add(std::nullopt);
  const std::vector<int64_t> below = {may[0], may[1], may[2], april[0], april[1], untimed};
  // Below every medium with a time, as the timeline's sections have it; then above one of them.
  const int64_t above = CalculateOrder(Time::DateLocal(2024, 5, 5, 0, 0, 0, 0), untimed);
  const std::vector<int64_t> among = {may[0], may[1], untimed, may[2], april[0], april[1]};
  // The first key is the bare id, which lies below the keys of the timed media.
  for (const auto& [key, want] : {std::pair{untimed, below}, std::pair{above, among}}) {
    MustExec("UPDATE media SET sort_order = ? WHERE id = ?", key, untimed);
    // Different page sizes put the untimed medium first, in the middle or last on a page; joined
    // together, the pages must show it exactly once.
    for (int64_t size : {1, 2, 4, 10}) {
      std::vector<int64_t> got;
      // Runs past the six media, so requests at or beyond the end must add nothing.
      for (int64_t offset = 0; offset < 8; offset += size) {
        auto page = repo->GetGridQueryMediaPage(ctx, {}, offset, size);
        ASSERT_OK(page);
        for (const Medium& m : *page) got.push_back(m.ID);
      }
      EXPECT_THAT(got, ElementsAreArray(want)) << "key " << key << ", pages of " << size;
    }
  }
}

TEST_F(RepoGridSmallTest, EmptyRequestsRunNoStatement) {
  // A cancelled context fails every statement: an empty answer shows that none ran.
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  auto page = repo->GetGridQueryMediaPage(cancelled, {}, 0, 0);
  ASSERT_OK(page);
  EXPECT_THAT(*page, IsEmpty());
  // The key range excludes its end, so [5, 5) holds nothing.
  auto range = repo->GetGridQueryMediaPageInSortOrderRange(cancelled, {}, 5, 5, 0, 10);
  ASSERT_OK(range);
  EXPECT_THAT(*range, IsEmpty());
  // A negative limit has to count as empty. SQLite itself takes a negative LIMIT as no limit, so
  // passing it on would return the whole range.
  auto albumRange = repo->GetGridQueryMediaPageInSortOrderRange(cancelled, {"", 3}, 0, 10, 0, -1);
  ASSERT_OK(albumRange);
  EXPECT_THAT(*albumRange, IsEmpty());
  // A range that ends before it begins is an empty answer, not an error.
  auto ids = repo->GetGridQueryMediaIDsInSortOrderRange(cancelled, {}, 9, 2);
  ASSERT_OK(ids);
  EXPECT_THAT(*ids, IsEmpty());
  auto random = repo->GetRandomGridQueryMediaCandidates(cancelled, {}, 0);
  ASSERT_OK(random);
  EXPECT_THAT(*random, IsEmpty());
}

TEST_F(RepoGridSmallTest, FailuresComeBackWithoutRows) {
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  // The part after the prefix should be a number, so parsing this query fails.
  const GridContext bad{"builtin:person:x", 0};
  const std::string badText = "invalid query: builtin:person:x strconv.ParseInt: parsing \"x\": invalid syntax";
  struct Case {
    std::string name;
    std::function<Error(const Context&, const GridContext&)> call;
  };
  // Reduces any result to its error, or to an empty Error on success, so calls with different
  // return types fit into one table.
  auto err = [](const auto& r) { return r ? Error() : r.error(); };
  const Case cases[] = {
      {"structure", [&](const Context& c, const GridContext& g) { return err(repo->GetGridStructure(c, g, "day")); }},
      {"count", [&](const Context& c, const GridContext& g) { return err(repo->CountGridEntries(c, g, "day")); }},
      {"anchors", [&](const Context& c, const GridContext& g) { return err(repo->GetGridSectionAnchors(c, g, "day")); }},
      {"ids", [&](const Context& c, const GridContext& g) {
         return err(repo->GetGridMediaIDsInVisualRange(c, g, "day", 0, 9));
       }},
      {"index", [&](const Context& c, const GridContext& g) {
         return err(repo->GetGridMediaVisualIndex(c, g, "day", may[0]));
       }},
      {"entries", [&](const Context& c, const GridContext& g) {
         return err(repo->GetGridEntriesPage(c, g, "day", 0, 9));
       }},
      {"page", [&](const Context& c, const GridContext& g) { return err(repo->GetGridQueryMediaPage(c, g, 0, 9)); }},
      {"range page", [&](const Context& c, const GridContext& g) {
         return err(repo->GetGridQueryMediaPageInSortOrderRange(c, g, 0, INT64_MAX, 0, 9));
       }},
      {"range ids", [&](const Context& c, const GridContext& g) {
         return err(repo->GetGridQueryMediaIDsInSortOrderRange(c, g, 0, INT64_MAX));
       }},
      {"random", [&](const Context& c, const GridContext& g) {
         return err(repo->GetRandomGridQueryMediaCandidates(c, g, 3));
       }},
  };
  for (const Case& c : cases) {
    // One built-in grid and one free text search, so both must report the cancellation.
    for (const GridContext& grid : {GridContext{"", 0}, GridContext{"beach", 0}}) {
      Error e = c.call(cancelled, grid);
      EXPECT_TRUE(Is(e, ErrorKind::Cancelled)) << c.name << " \"" << grid.Query << "\": " << e.Text();
    }
    // Uses the live context, so the query itself is the sole reason for the failure, and the whole
    // text has to match.
    EXPECT_EQ(c.call(ctx, bad).Text(), badText) << c.name;
  }
  // A capture time that no layout reads.
  MustExec("UPDATE media SET ts = 'yesterday' WHERE id = ?", may[0]);
  for (const GridContext& grid : {GridContext{"", 0}, GridContext{"builtin:uploaded", 0}}) {
    EXPECT_EQ(err(repo->GetGridStructure(ctx, grid, "day")).Text(), "failed to parse sqlite time \"yesterday\"")
        << grid.Query;
  }
  EXPECT_EQ(err(repo->GetGridQueryMediaPage(ctx, {}, 0, 9)).Text(), "failed to parse sqlite time \"yesterday\"");
}

TEST_F(RepoGridSmallTest, AlbumsByIDShowTheirHiddenMedia) {
  MustExec("INSERT INTO collection (id, name, updated_at) VALUES (12, 'a', '2024-01-01 00:00:00+00:00')");
  for (int64_t id : {may[0], may[1], april[0]}) {
    MustExec(
        "INSERT INTO collection_media (media_id, collection_id, updated_at) VALUES (?, 12, '2024-01-01 00:00:00+00:00')",
        id);
  }
  // may[1] becomes hidden and april[0] shared, which separates the filters: the album keeps both,
  // the query by collection id loses just the hidden one, and the timeline loses both.
  MustExec("UPDATE media SET hidden = 1 WHERE id = ?", may[1]);
  MustExec("UPDATE media SET from_share = 1 WHERE id = ?", april[0]);
  struct Case {
    GridContext grid;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {{"", 12}, {may[0], may[1], april[0]}},
      {{"builtin:collection:12", 0}, {may[0], april[0]}},
  };
  for (const Case& c : cases) {
    // The arguments after the grid are the first key, the end key (exclusive), the offset and the
    // limit.
    auto page = repo->GetGridQueryMediaPageInSortOrderRange(ctx, c.grid, 0, INT64_MAX, 0, 10);
    ASSERT_OK(page);
    std::vector<int64_t> got;
    for (const Medium& m : *page) got.push_back(m.ID);
    EXPECT_THAT(got, ElementsAreArray(c.want)) << c.grid.Query;
    auto ids = repo->GetGridQueryMediaIDsInSortOrderRange(ctx, c.grid, 0, INT64_MAX);
    ASSERT_OK(ids);
    EXPECT_THAT(*ids, ElementsAreArray(c.want)) << c.grid.Query;
  }
  // One section of May: from its first key, to the first key of June (exclusive); paged.
  const int64_t mayFrom = CalculateOrder(Time::DateLocal(2024, 5, 1, 0, 0, 0, 0), 0);
  const int64_t juneFrom = CalculateOrder(Time::DateLocal(2024, 6, 1, 0, 0, 0, 0), 0);
  // Offset 1 counts within the key range: the album has two media in May, and skipping may[0]
  // leaves may[1].
  auto second = repo->GetGridQueryMediaPageInSortOrderRange(ctx, {"", 12}, mayFrom, juneFrom, 1, 5);
  ASSERT_OK(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].ID, may[1]);
  auto timeline = repo->GetGridQueryMediaIDsInSortOrderRange(ctx, {}, mayFrom, juneFrom);
  ASSERT_OK(timeline);
  // may[1] is hidden and so missing here, while may[2] appears without being in the album. April
  // lies below the range.
  EXPECT_THAT(*timeline, ElementsAre(may[0], may[2]));
}

TEST_F(RepoGridSmallTest, RandomCandidatesArePhotosAndLivePhotos) {
  const int64_t video = Add(Time::DateLocal(2024, 5, 3, 0, 0, 0, 0), {.type = 1});
  const int64_t live = Add(Time::DateLocal(2024, 5, 4, 0, 0, 0, 0), {.type = 2});
  MustExec("UPDATE media SET local_reference = '/p/' || id WHERE id = ?", may[0]);
  // Asks for more than there are: each eligible medium must come back once, with none repeated to
  // reach 100.
  auto picks = repo->GetRandomGridQueryMediaCandidates(ctx, {}, 100);
  ASSERT_OK(picks);
  std::vector<int64_t> got;
  for (const Medium& m : *picks) {
    got.push_back(m.ID);
    EXPECT_TRUE(m.Ts.has_value());
    EXPECT_EQ(m.LocalReference.has_value(), m.ID == may[0]);
    // Holds for the medium of type 2 as well, because the type is not read into the result.
    EXPECT_EQ(m.Type, 0) << "only ID, LocalReference and Ts";
  }
  // The order is random, so the comparison ignores it.
  std::vector<int64_t> want = {may[0], may[1], may[2], april[0], april[1], live};
  EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(want));
  EXPECT_EQ(std::count(got.begin(), got.end(), video), 0);
  auto two = repo->GetRandomGridQueryMediaCandidates(ctx, {}, 2);
  ASSERT_OK(two);
  EXPECT_EQ(two->size(), 2u);
}

TEST_F(RepoGridSmallTest, ListsAndEmptyTrash) {
  const int64_t trashed = Add(Time::DateLocal(2024, 5, 3, 0, 0, 0, 0), {.state = 2});
  const int64_t sharedTrash = Add(Time::DateLocal(2024, 5, 4, 0, 0, 0, 0), {.state = 2, .fromShare = true});
  // State -5 is below 1, so it is the flag that keeps this medium out of the timeline.
  const int64_t hidden = Add(Time::DateLocal(2024, 5, 5, 0, 0, 0, 0), {.state = -5, .hidden = 1});
  MustExec("UPDATE media SET local_reference = '/h' WHERE id = ?", hidden);
  const Time now = Time::Date(2025, 1, 2, 3, 4, 5, 0, 0);
  // Set before emptying the trash, so that the updated_at it writes can be compared exactly.
  clock->Set(now);

  ASSERT_OK(repo->EmptyTrash(ctx));
  // Emptying marks the row with state 3 and as dirty; it is still there to be read.
  EXPECT_EQ(Scalar<int64_t>("SELECT state FROM media WHERE id = ?", trashed), 3);
  EXPECT_EQ(Scalar<int64_t>("SELECT dirty FROM media WHERE id = ?", trashed), 1);
  EXPECT_EQ(Scalar<Time>("SELECT updated_at FROM media WHERE id = ?", trashed), now);
  // The trashed medium from a share is passed over and keeps state 2.
  EXPECT_EQ(Scalar<int64_t>("SELECT state FROM media WHERE id = ?", sharedTrash), 2);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM media WHERE state = 1 AND dirty = 0"), 5) << "others untouched";
  EXPECT_EQ(Scalar<int64_t>("SELECT state FROM media WHERE id = ?", hidden), -5);

  // A failed call gives an empty list, which the non-empty expectations below then reject.
  auto ids = [](const Result<std::vector<Medium>>& r) {
    std::vector<int64_t> out;
    if (r) {
      for (const Medium& m : *r) out.push_back(m.ID);
    }
    return out;
  };
  EXPECT_THAT(ids(repo->GetHiddenMedia(ctx)), ElementsAre(hidden));
  EXPECT_THAT(ids(repo->GetLocalOnlyItems(ctx)), ElementsAre(hidden));
  EXPECT_THAT(ids(repo->GetGridMediaPage(ctx, "hidden", 0, 10)), ElementsAre(hidden));
  // The three media added here date from 3 to 5 May, between may[1] and may[2]; these two
  // following each other shows that none of the three takes a place in the page.
  EXPECT_THAT(ids(repo->GetGridMediaPage(ctx, "", 1, 2)), ElementsAre(may[1], may[2]));
  MustExec("UPDATE media SET liked = 1 WHERE id = ?", april[1]);
  EXPECT_THAT(ids(repo->GetGridMediaPage(ctx, "liked", 0, 10)), ElementsAre(april[1]));
  MustExec("UPDATE media SET state = 2 WHERE id = ?", may[2]);
  // The medium emptied above is in state 3 by now and the shared one is left out, so may[2] stands
  // alone.
  EXPECT_THAT(ids(repo->GetGridMediaPage(ctx, "trashed", 0, 10)), ElementsAre(may[2]));
}

}  // namespace
}  // namespace orvanta::db
