// The library's views, their pages and counts, and the walks over the library.
#include "db/queries_listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "db/media_testing.h"
#include "utils/error_testing.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Fixture that seeds one fixed library before each test and lets the tests refer to its rows by
// name instead of by id.
class ListingQueriesTest : public media_testing::MediaTest {
 protected:
  struct ViewCase {
    std::string name;
    // The raw number that SetUp turns into a MediaState. The table uses negative values for rows
    // not uploaded, 1 for uploaded, 2 for trashed and 3 for tombstones.
    int64_t state;
    // The tests take 0 as photo, 1 as video and 2 as motion photo.
    int64_t type = 0;
    int64_t hidden = 0;
    int64_t liked = 0;
    bool fromShare = false;
    bool local = false;   // has a local file
    bool remote = false;  // has a service id
  };

  // A library with one row of every kind that the views tell apart. Sort keys grow with the
  // position, so newest first is the reverse of this order, except the row whose key is 0.
  void SetUp() override {
    MediaTest::SetUp();
    // The position of a row decides its sort key and with it the expected lists below. A row put
    // in the middle keeps the order of the others, but must be added to the expectation of every
    // view it matches.
    const ViewCase views[] = {
        {"queued", -5, 0, 0, 0, false, true, false},
        {"not queued video", -6, 1, 0, 0, false, true, false},
        {"uploading", -3, 0, 0, 0, false, true, false},
        {"uploaded", 1, 0, 0, 0, false, true, true},
        {"uploaded remote only", 1, 0, 0, 0, false, false, true},
        {"uploaded video", 1, 1, 0, 0, false, false, true},
        {"uploaded motion photo", 1, 2, 0, 0, false, false, true},
        {"liked", 1, 0, 0, 1, false, false, true},
        {"hidden", 1, 0, 1, 0, false, false, true},
        {"hidden queued", -5, 0, 1, 0, false, true, false},
        {"trashed", 2, 0, 0, 0, false, false, true},
        {"trashed hidden liked", 2, 0, 1, 1, false, false, true},
        {"tombstone liked", 3, 0, 0, 1, false, false, true},
        {"tombstone hidden", 3, 0, 1, 0, false, false, true},
        {"shared", 1, 0, 0, 0, true, false, true},
        {"shared liked hidden", 1, 0, 1, 1, true, false, true},
        {"shared trashed", 2, 0, 0, 0, true, false, true},
        {"shared not uploaded", -5, 0, 0, 0, true, true, false},
        {"not uploaded without key", -5, 0, 0, 0, false, true, false},
    };
    int64_t n = 0;
    for (const ViewCase& s : views) {
      n++;
      Medium m;
      m.State = MediaState(s.state);
      m.Type = s.type;
      m.Hidden = s.hidden;
      m.Liked = s.liked;
      m.FromShare = s.fromShare;
      m.FileName = s.name;
      if (s.local) m.LocalReference = "content://" + std::to_string(n);
      if (s.remote) m.RemoteID = std::to_string(1000 + n);
      // The position fills the high bits, so keys grow with n: row 2 gets 2147483650. The last row
      // gets 0 instead and must therefore come last in a newest-first list, although it was seeded
      // after the others.
      m.SortOrder = s.name == "not uploaded without key" ? 0 : (n << 30) | n;
      // Names must be unique in the table, since a second row of the same name would replace the
      // id of the first.
      ids_[s.name] = Seed(m);
    }
  }

  // Ids of the named rows, in the order given.
  std::vector<int64_t> ids(std::initializer_list<const char*> names) {
    std::vector<int64_t> out;
    // at() throws for a name that is not in the table, so a misspelt name fails the test instead
    // of quietly adding an id of 0.
    for (const char* n : names) out.push_back(ids_.at(n));
    return out;
  }

  // Row name to database id, filled by SetUp. Its size is also the number of seeded rows, which
  // the last test compares with the whole table.
  std::map<std::string, int64_t> ids_;
};

// Checks the exact content and order of every sorted view. In the liked view, for example, rows
// 13, 12 and 8 are expected in that order, while row 16 is liked too but came through a share.
TEST_F(ListingQueriesTest, Views) {
  struct Case {
    const char* name;
    std::function<Result<std::vector<Medium>>()> list;
    std::vector<int64_t> want;  // newest first
  };
  const Case cases[] = {
      {"visible library", [&] { return GetMediaGridMedia(q(), ctx); },
       ids({"liked", "uploaded motion photo", "uploaded video", "uploaded remote only", "uploaded", "uploading",
            "not queued video", "queued", "not uploaded without key"})},
      {"liked in any state", [&] { return GetLikedMedia(q(), ctx); },
       ids({"tombstone liked", "trashed hidden liked", "liked"})},
      {"hidden in any state", [&] { return GetHiddenMedia(q(), ctx); },
       ids({"tombstone hidden", "trashed hidden liked", "hidden queued", "hidden"})},
      {"trashed, hidden or not", [&] { return GetTrashedMedia(q(), ctx); }, ids({"trashed hidden liked", "trashed"})},
      {"photos", [&] { return GetMediaGridMediaWhereType(q(), ctx, 0); },
       ids({"liked", "uploaded remote only", "uploaded", "uploading", "queued", "not uploaded without key"})},
      {"videos", [&] { return GetMediaGridMediaWhereType(q(), ctx, 1); }, ids({"uploaded video", "not queued video"})},
      {"motion photos", [&] { return GetMediaGridMediaWhereType(q(), ctx, 2); }, ids({"uploaded motion photo"})},
      {"uploaded", [&] { return GetMediaGridMediaWhereState(q(), ctx, MediaState::Uploaded); },
       ids({"liked", "uploaded motion photo", "uploaded video", "uploaded remote only", "uploaded"})},
      {"exactly queued", [&] { return GetMediaGridMediaWhereState(q(), ctx, MediaState::Queued); },
       ids({"queued", "not uploaded without key"})},
      {"not uploaded, shared too", [&] { return GetMediaGridMediaWhereStateNotUploaded(q(), ctx); },
       ids({"shared not uploaded", "uploading", "not queued video", "queued", "not uploaded without key"})},
      {"local only, hidden and shared too", [&] { return GetLocalOnlyItems(q(), ctx); },
       ids({"shared not uploaded", "hidden queued", "uploading", "not queued video", "queued",
            "not uploaded without key"})},
  };
  for (const Case& c : cases) {
    auto list = c.list();
    // Stops before the list is dereferenced when the query failed.
    ASSERT_OK(list) << c.name;
    // Compares in order and in full, so a row too many fails the case just as a missing or
    // misplaced one does.
    EXPECT_THAT(Ids(*list), ElementsAreArray(c.want)) << c.name;
  }
}

// Takes the whole list as the reference for the count and the pages of the same view, which shows
// that the three statements select the same rows.
TEST_F(ListingQueriesTest, PagesAndCountsFollowTheirWholeLists) {
  using Page = std::function<Result<std::vector<Medium>>(int64_t limit, int64_t offset)>;
  struct Case {
    const char* name;
    std::function<Result<std::vector<Medium>>()> whole;
    Page page;
    std::function<Result<int64_t>()> count;
  };
  const Case cases[] = {
      {"visible library", [&] { return GetMediaGridMedia(q(), ctx); },
       [&](int64_t l, int64_t o) { return GetMediaGridMediaPage(q(), ctx, {.Limit = l, .Offset = o}); },
       [&] { return CountMediaGridMedia(q(), ctx); }},
      {"liked", [&] { return GetLikedMedia(q(), ctx); },
       [&](int64_t l, int64_t o) { return GetLikedMediaPage(q(), ctx, {.Limit = l, .Offset = o}); },
       [&] { return CountLikedMedia(q(), ctx); }},
      {"hidden", [&] { return GetHiddenMedia(q(), ctx); },
       [&](int64_t l, int64_t o) { return GetHiddenMediaPage(q(), ctx, {.Limit = l, .Offset = o}); },
       [&] { return CountHiddenMedia(q(), ctx); }},
      {"trashed", [&] { return GetTrashedMedia(q(), ctx); },
       [&](int64_t l, int64_t o) { return GetTrashedMediaPage(q(), ctx, {.Limit = l, .Offset = o}); },
       [&] { return CountTrashedMedia(q(), ctx); }},
  };
  for (const Case& c : cases) {
    auto whole = c.whole();
    ASSERT_TRUE(whole) << c.name;
    const std::vector<int64_t> want = Ids(*whole);
    // An empty view would pass the comparisons below without testing anything.
    ASSERT_FALSE(want.empty()) << c.name;

    auto count = c.count();
    ASSERT_OK(count) << c.name;
    EXPECT_EQ(*count, int64_t(want.size())) << c.name;

    // Pages of 3 cover the list in order; the last may be shorter, and past the end is empty.
    std::vector<int64_t> paged;
    // The loop has no bound of its own and ends at the first empty page. The visible library has 9
    // rows, so offsets 0, 3 and 6 give full pages and 9 ends it; the hidden view has 4 and gives
    // pages of 3 and 1.
    for (int64_t offset = 0;; offset += 3) {
      auto page = c.page(3, offset);
      ASSERT_OK(page) << c.name;
      if (page->empty()) break;
      EXPECT_LE(page->size(), 3u) << c.name;
      for (const Medium& m : *page) paged.push_back(m.ID);
    }
    // A row skipped or repeated at a page border shows up here. The comparison can be exact
    // because no two seeded rows share a sort key.
    EXPECT_THAT(paged, ElementsAreArray(want)) << c.name;
    // Starts well past the end, not just at it: offset 19 for the 9 visible rows.
    auto beyond = c.page(3, int64_t(want.size()) + 10);
    ASSERT_TRUE(beyond);
    EXPECT_THAT(*beyond, IsEmpty()) << c.name;
  }
}

TEST_F(ListingQueriesTest, WalksOverTheLibrary) {
  auto local = GetLocalAvailableMedia(q(), ctx);
  ASSERT_OK(local);
  // These walks have no ORDER BY, so the comparison ignores order.
  EXPECT_THAT(Ids(*local), UnorderedElementsAreArray(ids({"queued", "not queued video", "uploading", "uploaded",
                                                          "hidden queued", "shared not uploaded",
                                                          "not uploaded without key"})));

  auto downloadable = GetDownloadableMedia(q(), ctx);
  ASSERT_OK(downloadable);
  // One set serves both walks, because every seeded row with a service id has state 1 or higher,
  // where "1 or 2" and "below 3" mean the same. The two tombstones have a service id as well and
  // must be missing.
  const std::vector<int64_t> onService =
      ids({"uploaded", "uploaded remote only", "uploaded video", "uploaded motion photo", "liked", "hidden", "trashed",
           "trashed hidden liked", "shared", "shared liked hidden", "shared trashed"});
  EXPECT_THAT(Ids(*downloadable), UnorderedElementsAreArray(onService));

  auto cacheable = GetCacheableMedia(q(), ctx);
  ASSERT_OK(cacheable);
  EXPECT_THAT(*cacheable, UnorderedElementsAreArray(onService));

  auto all = GetAllMedia(q(), ctx);
  ASSERT_OK(all);
  // The whole table includes tombstones and shared rows, so every seeded row is expected back.
  ASSERT_EQ(all->size(), ids_.size());
  for (const Medium& m : *all) {
    // The file name was seeded from the row name, so it leads back to the id that Seed gave.
    EXPECT_EQ(m.ID, ids_.at(m.FileName)) << m.FileName;
  }
}

}  // namespace
}  // namespace orvanta::db
