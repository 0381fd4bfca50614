// The upload queue, state changes, failed attempts, trash, tombstones and deletion.
#include "db/queries_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "db/media_testing.h"
#include "db/queries_media.h"
#include "utils/error_testing.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Runs the upload statements against a small seeded library and checks what they return and what
// they leave in the rows. A test builds rows with `medium`, stores them with the fixture's `Seed`,
// and keeps the returned ids as the expected values. It then compares lists and counts with those
// ids, or reads rows back with `Stored` after a change. An `Error` converts to false on success
// and a `Result` to true, so statements without a value are checked with ASSERT_FALSE and the
// others with ASSERT_TRUE or ASSERT_OK.
class UploadQueriesTest : public media_testing::MediaTest {};

// The limit is exclusive, so a row seeded with 2 errors still takes part and one seeded with
// exactly kLimit is the first to drop out.
constexpr int64_t kLimit = 3;  // the upload loop's error limit

// Takes the state as a number, so that tests can seed with the values listed in the header.
// Nothing is stored until the result goes to `Seed`; fields without a parameter, such as
// `SortOrder`, `Dirty` or `FromShare`, are set by the test before that.
Medium medium(int64_t state, int64_t type = 0, int64_t errors = 0, std::optional<std::string> remoteID = {}) {
  Medium m;
  m.State = MediaState(state);
  m.Type = type;
  m.ErrorCount = errors;
  m.RemoteID = std::move(remoteID);
  return m;
}

// The values differ from the defaults so that a column left out of the insert shows up. `Xxh3` is
// negative to check that the hash keeps its sign, and `MetaData` is present but empty to tell an
// empty blob from NULL.
TEST_F(UploadQueriesTest, InsertMediaUploadStoresItsElevenColumns) {
  const Time ts = Time::Date(2021, 7, 1, 8, 0, 0, 0, 0);
  InsertMediaUploadParams arg{.LocalReference = "content://9",
                              .LocalSize = 99,
                              .FileName = "VID.mp4",
                              .LocalBucket = "Movies",
                              .Type = 1,
                              .State = MediaState::Queued,
                              .Sha1 = Bytes(20, 1),
                              .Xxh3 = -1,
                              .Ts = ts,
                              .MetaData = Bytes{},
                              .Liked = 1};
  auto m = InsertMediaUpload(q(), ctx, arg);
  ASSERT_OK(m);
  EXPECT_EQ(m->LocalReference, "content://9");
  EXPECT_EQ(m->LocalSize, 99);
  EXPECT_EQ(m->FileName, "VID.mp4");
  EXPECT_EQ(m->LocalBucket, "Movies");
  EXPECT_EQ(m->Type, 1);
  EXPECT_EQ(m->State, MediaState::Queued);
  EXPECT_EQ(m->Sha1, arg.Sha1);
  EXPECT_EQ(m->Xxh3, -1);
  EXPECT_EQ(m->Ts, ts);
  EXPECT_EQ(m->MetaData, Bytes{});  // empty, not NULL
  EXPECT_EQ(m->Liked, 1);
  // These three are not parameters of the insert, so the returned row must hold their initial
  // values.
  EXPECT_EQ(m->Hidden, 0);
  EXPECT_EQ(m->SortOrder, 0);
  EXPECT_EQ(m->RemoteID, std::nullopt);
  // Reads the row again, because the returned row alone does not prove that the empty blob was
  // stored as such.
  EXPECT_EQ(Stored(m->ID).MetaData, Bytes{});
}

// The rows to skip are seeded between the wanted ones, each breaking one condition of the queue.
// The wanted ids therefore have gaps, and a page must be filled by matching rows and not by a
// range of ids.
TEST_F(UploadQueriesTest, QueuePagesWalkQueuedRowsByIdBelowTheErrorLimit) {
  std::vector<int64_t> want;
  for (int i = 0; i < 7; i++) {
    want.push_back(Seed(medium(-5, 0, i % 3)));                // errors 0, 1, 2: all below the limit
    if (i == 2) Seed(medium(-5, 0, kLimit));                   // reached the limit
    if (i == 3) Seed(medium(-5, 0, 0, "77"));                  // already has a service id
    if (i == 4) Seed(medium(-5, 1));                           // a video
    if (i == 5) Seed(medium(-6));                              // not queued
    if (i == 6) Seed(medium(-4));                              // in the pipeline
  }

  // Walks the queue as a caller would, starting below the first id. The seven wanted rows come in
  // pages of 3, 3 and 1.
  std::vector<int64_t> seen;
  std::vector<size_t> pageSizes;
  int64_t after = 0;
  for (;;) {
    auto page = GetUnfinishedItems(q(), ctx, {.ErrorCount = kLimit, .Type = 0, .ID = after, .Limit = 3});
    ASSERT_OK(page);
    pageSizes.push_back(page->size());
    for (const Medium& m : *page) seen.push_back(m.ID);
    // A short page ends the walk. This check must come before `back()` below, which is undefined
    // on an empty page; a queue of exactly six rows would end with such a page.
    if (page->size() < 3) break;
    after = page->back().ID;
  }
  EXPECT_THAT(seen, ElementsAreArray(want));
  EXPECT_THAT(pageSizes, ElementsAre(3, 3, 1));

  // A row that leaves the queue between pages neither repeats nor shifts the next page.
  ASSERT_FALSE(SetMediaState(q(), ctx, {.State = MediaState::Processing, .ID = want[0]}));
  // Six rows are left in the queue. Skipping three of them by offset would start at want[4] and
  // lose want[3]; continuing from the id of want[2] starts at want[3].
  auto page = GetUnfinishedItems(q(), ctx, {.ErrorCount = kLimit, .Type = 0, .ID = want[2], .Limit = 2});
  ASSERT_TRUE(page);
  EXPECT_THAT(Ids(*page), ElementsAre(want[3], want[4]));

  page = GetUnfinishedItems(q(), ctx, {.ErrorCount = kLimit, .Type = 1, .ID = 0, .Limit = 100});
  ASSERT_TRUE(page);
  EXPECT_THAT(*page, ::testing::SizeIs(1));
  // No row of this type was seeded; the result is an empty list and not an error.
  page = GetUnfinishedItems(q(), ctx, {.ErrorCount = kLimit, .Type = 2, .ID = 0, .Limit = 100});
  ASSERT_TRUE(page);
  EXPECT_THAT(*page, IsEmpty());
}

TEST_F(UploadQueriesTest, Counts) {
  Seed(medium(-5, 0));
  Seed(medium(-5, 0, 2));
  Seed(medium(-5, 0, kLimit));
  // This row separates the two kinds of count: with kLimit, CountUnfinishedItems includes it and
  // gives 3, while GetUploadCount leaves it out and gives 2.
  Seed(medium(-5, 1, 0, "10"));  // queued with a service id
  Seed(medium(-6, 0));
  Seed(medium(1, 0, 0, "11"));
  Seed(medium(1, 0, 0, "12"));
  Seed(medium(1, 2, 0, "13"));
  // This row and the next are videos with a service id but not in state 1, so the count of
  // uploaded videos stays 0.
  Seed(medium(2, 1, 0, "14"));   // trashed
  Seed(medium(3, 1, 0, "15"));   // tombstone

  struct Case {
    const char* name;
    std::function<Result<int64_t>()> count;
    int64_t want;
  };
  // The limits are tried at their edges. Limit 1 admits just the rows without errors, the first
  // photo and the queued video, which gives 2. Limit 0 admits nothing, since no error count is
  // below 0.
  const Case cases[] = {
      {"unfinished", [&] { return CountUnfinishedItems(q(), ctx, kLimit); }, 3},
      {"unfinished, no errors allowed", [&] { return CountUnfinishedItems(q(), ctx, 1); }, 2},
      {"unfinished photos", [&] { return CountUnfinishedItemsByType(q(), ctx, {.ErrorCount = kLimit, .Type = 0}); }, 2},
      {"unfinished videos", [&] { return CountUnfinishedItemsByType(q(), ctx, {.ErrorCount = kLimit, .Type = 1}); }, 1},
      {"uploads", [&] { return GetUploadCount(q(), ctx, kLimit); }, 2},
      {"uploads, limit 0", [&] { return GetUploadCount(q(), ctx, 0); }, 0},
      {"uploaded photos", [&] { return GetMediaCount(q(), ctx, 0); }, 2},
      {"uploaded videos", [&] { return GetMediaCount(q(), ctx, 1); }, 0},
      {"uploaded motion photos", [&] { return GetMediaCount(q(), ctx, 2); }, 1},
  };
  for (const Case& c : cases) {
    auto n = c.count();
    ASSERT_OK(n) << c.name;
    EXPECT_EQ(*n, c.want) << c.name;
  }
}

// Sort orders do not follow the order of insertion, so a list sorted by id fails the ordered
// cases. The queued rows, for example, are inserted as 100, 300, 200 and must come back as 300,
// 200, 100.
TEST_F(UploadQueriesTest, ListsOfQueuedAndFailedRows) {
  auto seed = [&](int64_t state, int64_t errors, int64_t sortOrder) {
    Medium m = medium(state, 0, errors);
    m.SortOrder = sortOrder;
    return Seed(m);
  };
  const int64_t queuedOld = seed(-5, 0, 100);
  const int64_t queuedNew = seed(-5, 1, 300);
  const int64_t queuedFailed = seed(-5, kLimit, 200);
  const int64_t notQueued = seed(-6, 0, 400);
  // Has 2 errors, so GetUploads for state 1 with limit 1 leaves it out, while GetFailedUploads
  // lists it first for its sort order of 500.
  const int64_t uploadedFailed = seed(1, 2, 500);
  const int64_t uploaded = seed(1, 0, 600);

  struct Case {
    const char* name;
    std::function<Result<std::vector<Medium>>()> list;
    std::vector<int64_t> want;
    // False where the statement promises no order; the ids are then compared as a set.
    bool ordered;
  };
  const Case cases[] = {
      {"uploads newest first",
       [&] { return GetUploads(q(), ctx, {.State = MediaState::Queued, .ErrorCount = kLimit}); },
       {queuedNew, queuedOld},
       true},
      {"uploads in state 1",
       [&] { return GetUploads(q(), ctx, {.State = MediaState::Uploaded, .ErrorCount = 1}); },
       {uploaded},
       true},
      {"with state",
       [&] { return GetAllMediaWithState(q(), ctx, MediaState::Queued); },
       {queuedOld, queuedNew, queuedFailed},
       false},
      {"with unused state", [&] { return GetAllMediaWithState(q(), ctx, MediaState::Trashed); }, {}, false},
      {"failed uploads in any state",
       [&] { return GetFailedUploads(q(), ctx); },
       {uploadedFailed, queuedNew, queuedFailed},
       true},
      {"not on the service",
       [&] { return GetFailedMedia(q(), ctx); },
       {notQueued, queuedNew, queuedFailed, queuedOld},
       true},
  };
  for (const Case& c : cases) {
    auto list = c.list();
    ASSERT_OK(list) << c.name;
    if (c.ordered) {
      EXPECT_THAT(Ids(*list), ElementsAreArray(c.want)) << c.name;
    } else {
      EXPECT_THAT(Ids(*list), ::testing::UnorderedElementsAreArray(c.want)) << c.name;
    }
  }
}

// One state change on a small library; every row's state, error count and dirty flag after it.
TEST_F(UploadQueriesTest, StateTransitions) {
  struct Start {
    int64_t state, errors, dirty;
    bool fromShare;
  };
  // Rows 1..8 of every case.
  const std::vector<Start> library = {
      {-6, 2, 0, false}, {-5, 2, 0, false}, {-4, 0, 0, false}, {-2, 1, 0, false},
      {1, 0, 0, false},  {2, 0, 0, false},  {2, 0, 0, true},   {3, 0, 0, false},
  };
  // The defaulted comparison covers the three fields together, which EXPECT_EQ below relies on.
  struct After {
    int64_t state, errors, dirty;
    bool operator==(const After&) const = default;
  };
  // The library above as it reads back when a change touches nothing; keep the two in step when
  // adding a row.
  const std::vector<After> unchanged = {{-6, 2, 0}, {-5, 2, 0}, {-4, 0, 0}, {-2, 1, 0},
                                        {1, 0, 0},  {2, 0, 0},  {2, 0, 0},  {3, 0, 0}};
  // Builds the expected rows from `unchanged` by replacing those that a case names. Ids start at 1
  // and the vector at 0, hence `id - 1`.
  auto with = [&](std::initializer_list<std::pair<size_t, After>> changes) {
    std::vector<After> out = unchanged;
    for (const auto& [id, after] : changes) out[id - 1] = after;
    return out;
  };
  const Time now = Time::Date(2024, 5, 1, 12, 0, 0, 0, 0);

  struct Case {
    const char* name;
    std::function<Error()> change;
    std::vector<After> want;
  };
  // Row 7 is trash from a received share, so emptying the trash turns just row 6 into {3, 0, 1}.
  // Tombstoning row 2 keeps its 2 errors. Resetting errors shows on rows 1, 2 and 4, the ones
  // seeded with a count above 0, and leaves their states alone.
  const Case cases[] = {
      {"queue one not-queued row",
       [&] {
         return MarkForUpload(q(), ctx, {.State = MediaState::Queued, .ID = 1, .State_2 = MediaState::NotQueued});
       },
       with({{1, {-5, 0, 0}}})},
      {"queue a queued row",
       [&] {
         // Row 2 is already queued and does not match `State_2`, so its error count of 2 must
         // survive as well.
         return MarkForUpload(q(), ctx, {.State = MediaState::Queued, .ID = 2, .State_2 = MediaState::NotQueued});
       },
       unchanged},
      {"queue an uploaded row",
       [&] {
         return MarkForUpload(q(), ctx, {.State = MediaState::Queued, .ID = 5, .State_2 = MediaState::NotQueued});
       },
       unchanged},
      {"queue an unknown row",
       [&] {
         return MarkForUpload(q(), ctx, {.State = MediaState::Queued, .ID = 99, .State_2 = MediaState::NotQueued});
       },
       unchanged},
      {"backup mode manual",
       [&] {
         // Rows 3 and 4 are already in the pipeline and stay there. Unlike MarkForUpload, the swap
         // keeps the error count: row 2 goes from {-5, 2, 0} to {-6, 2, 0}.
         return SwapNotUploadedBackupState(q(), ctx, {.State = MediaState::NotQueued, .State_2 = MediaState::Queued});
       },
       with({{2, {-6, 2, 0}}})},
      {"backup mode all",
       [&] {
         return SwapNotUploadedBackupState(q(), ctx, {.State = MediaState::Queued, .State_2 = MediaState::NotQueued});
       },
       with({{1, {-5, 2, 0}}})},
      {"set a state", [&] { return SetMediaState(q(), ctx, {.State = MediaState::NotQueued, .ID = 5}); },
       with({{5, {-6, 0, 0}}})},
      {"set a state of an unknown row",
       [&] { return SetMediaState(q(), ctx, {.State = MediaState::NotQueued, .ID = 99}); }, unchanged},
      {"empty the trash", [&] { return EmptyTrash(q(), ctx, now); }, with({{6, {3, 0, 1}}})},
      {"tombstone one row", [&] { return TombstoneMediaById(q(), ctx, 2); }, with({{2, {3, 2, 0}}})},
      {"reset errors", [&] { return ResetUploadErrors(q(), ctx); },
       with({{1, {-6, 0, 0}}, {2, {-5, 0, 0}}, {4, {-2, 0, 0}}})},
  };
  for (const Case& c : cases) {
    // The cases address rows by the fixed ids 1 to 8, so each one needs an empty library whose ids
    // start at 1 again.
    ClearLibrary();
    for (const Start& s : library) {
      Medium m = medium(s.state, 0, s.errors);
      m.Dirty = s.dirty;
      m.FromShare = s.fromShare;
      Seed(m);
    }
    ASSERT_FALSE(c.change()) << c.name;
    std::vector<After> got;
    for (int64_t id = 1; id <= int64_t(library.size()); id++) {
      Medium m = Stored(id);
      got.push_back({std::to_underlying(m.State), m.ErrorCount, m.Dirty});
    }
    // Compares every row, including those the case should not touch, so a statement that matches
    // too many rows fails here with the row's number.
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i], c.want[i]) << c.name << ", row " << i + 1 << ": state " << got[i].state << ", errors "
                                   << got[i].errors << ", dirty " << got[i].dirty;
    }
  }
}

TEST_F(UploadQueriesTest, FailedAttemptsAreCountedWithTheirMessage) {
  // An uploaded row with an old failure, to show that listing and resetting failures do not depend
  // on the state.
  Medium uploaded = medium(1, 0, 1, "5");
  uploaded.ErrorMessage = "old failure";
  const int64_t done = Seed(uploaded);
  const int64_t id = Seed(medium(-5));

  ASSERT_FALSE(UploadIncrementError(q(), ctx, {.ErrorMessage = "upload failed: 500", .ID = id}));
  EXPECT_EQ(Stored(id).ErrorCount, 1);
  EXPECT_EQ(Stored(id).ErrorMessage, "upload failed: 500");

  // An absent message replaces the earlier one with NULL, while the count still rises from 1 to 2.
  ASSERT_FALSE(UploadIncrementError(q(), ctx, {.ErrorMessage = std::nullopt, .ID = id}));
  EXPECT_EQ(Stored(id).ErrorCount, 2);
  EXPECT_EQ(Stored(id).ErrorMessage, std::nullopt);

  // Replaces the message without counting another attempt, so the count stays at 2.
  ASSERT_FALSE(SetMediaErrorMessage(q(), ctx, {.ErrorMessage = "file is gone", .ID = id}));
  EXPECT_EQ(Stored(id).ErrorCount, 2);
  EXPECT_EQ(Stored(id).ErrorMessage, "file is gone");

  auto failed = GetFailedUploads(q(), ctx);
  ASSERT_TRUE(failed);
  EXPECT_THAT(Ids(*failed), UnorderedElementsAre(done, id));

  ASSERT_FALSE(ResetUploadErrors(q(), ctx));
  for (int64_t row : {done, id}) {
    EXPECT_EQ(Stored(row).ErrorCount, 0) << row;
    EXPECT_EQ(Stored(row).ErrorMessage, std::nullopt) << row;
  }
  failed = GetFailedUploads(q(), ctx);
  ASSERT_TRUE(failed);
  EXPECT_THAT(*failed, IsEmpty());
}

TEST_F(UploadQueriesTest, TrashBecomesTombstonesAndSentTombstonesGo) {
  Medium own = medium(2, 0, 0, "1");
  // An old time, so that the check below proves EmptyTrash overwrote it.
  own.UpdatedAt = Time::Date(2020, 1, 1, 0, 0, 0, 0, 0);
  const int64_t trashed = Seed(own);
  Medium shared = medium(2, 0, 0, "2");
  shared.FromShare = true;
  const int64_t sharedTrash = Seed(shared);
  const int64_t kept = Seed(medium(1, 0, 0, "3"));

  // Half a second and an offset of one hour, to check that the stored time keeps its fraction and
  // its offset.
  const Time now = Time::Date(2024, 5, 1, 12, 0, 0, 500'000'000, 3600);
  ASSERT_FALSE(EmptyTrash(q(), ctx, now));
  Medium t = Stored(trashed);
  EXPECT_EQ(t.State, MediaState::Deleted);
  EXPECT_EQ(t.Dirty, 1);
  ASSERT_TRUE(t.UpdatedAt);
  EXPECT_EQ(*t.UpdatedAt, now);
  EXPECT_EQ(t.UpdatedAt->Offset(), 3600);
  EXPECT_EQ(Stored(sharedTrash).State, MediaState::Trashed);
  EXPECT_EQ(Stored(sharedTrash).UpdatedAt, std::nullopt);

  // A tombstone whose deletion is not sent yet stays.
  ASSERT_FALSE(ClearTombstoneMedia(q(), ctx));
  // EmptyTrash left the tombstone dirty, so the clearing above removed nothing and the three
  // seeded rows remain.
  EXPECT_EQ(MediaRows(), 3);

  // Clears the dirty flag, which is what lets the next ClearTombstoneMedia delete the row; in the
  // other order it would stay.
  ASSERT_FALSE(TombstoneMediaById(q(), ctx, trashed));
  ASSERT_FALSE(ClearTombstoneMedia(q(), ctx));
  auto all = GetAllMedia(q(), ctx);
  ASSERT_TRUE(all);
  EXPECT_THAT(Ids(*all), UnorderedElementsAre(sharedTrash, kept));
}

TEST_F(UploadQueriesTest, Deletes) {
  const int64_t a = Seed(medium(1, 0, 0, "100"));
  Seed(medium(1, 0, 0, "200"));
  // Has no service id, so it must survive the deletion by an absent service id further down.
  const int64_t c = Seed(medium(-5));
  // Memberships go with the row; an album cover pointing to it is cleared.
  auto r = Library().ExecContext(ctx,
                                 "INSERT INTO collection (id, name, updated_at, cover_media_id) "
                                 "VALUES (1, 'album', '2024-01-01 00:00:00+00:00', ?);"
                                 "INSERT INTO collection_media (media_id, collection_id, updated_at) "
                                 "VALUES (?, 1, '2024-01-01 00:00:00+00:00')",
                                 a, a);
  ASSERT_OK(r);

  ASSERT_FALSE(DeleteMediaById(q(), ctx, a));
  ASSERT_FALSE(DeleteMediaById(q(), ctx, 999));
  // Both variables start at values the checks below reject, so a Scan that wrote nothing could not
  // pass.
  int64_t members = -1;
  std::optional<int64_t> cover = 0;
  ASSERT_FALSE(Library().QueryRowContext(ctx, "SELECT COUNT(*) FROM collection_media").Scan(members));
  ASSERT_FALSE(Library().QueryRowContext(ctx, "SELECT cover_media_id FROM collection").Scan(cover));
  EXPECT_EQ(members, 0);
  EXPECT_EQ(cover, std::nullopt);

  // An absent id must not match rows whose service id is NULL, and an unknown one matches nothing;
  // both succeed and leave two rows, "200" and `c`.
  ASSERT_FALSE(DeleteMediaByRemoteId(q(), ctx, std::nullopt));
  ASSERT_FALSE(DeleteMediaByRemoteId(q(), ctx, "300"));
  EXPECT_EQ(MediaRows(), 2);
  ASSERT_FALSE(DeleteMediaByRemoteId(q(), ctx, "200"));
  auto all = GetAllMedia(q(), ctx);
  ASSERT_TRUE(all);
  EXPECT_THAT(Ids(*all), ElementsAre(c));

  ASSERT_FALSE(ClearAllMedias(q(), ctx));
  EXPECT_EQ(MediaRows(), 0);
}

}  // namespace
}  // namespace orvanta::db
