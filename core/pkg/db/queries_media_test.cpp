// Media lookups by identity and the statements of the local import and the import step.
#include "db/queries_media.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "db/media_testing.h"
#include "utils/error_testing.h"
#include "utils/order.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Adds nothing to MediaTest; the helpers used throughout, such as q(), ctx, Seed and Stored, come
// in with it. Tests expect to begin on an empty table: the first insert below must get id 1.
class MediaQueriesTest : public media_testing::MediaTest {};

// Two distinct values of 20 bytes, the length of a SHA-1 digest, so a lookup for one can't be
// satisfied by a row holding the other.
const Bytes kSha1A(20, 0xaa);
const Bytes kSha1B(20, 0xbb);
// SQLite integers are signed 64-bit, so this hash is kept as -0x0123456789abcdf0. A lookup must
// bind the same signed value to find it again.
const int64_t kXxh3 = static_cast<int64_t>(0xfedcba9876543210ULL);  // high bit set: stored negative

// Builds a row in memory only; the tests pass it to Seed, which returns its id. State is a plain
// number so that tables of cases can list codes directly. The shared default file name means a
// search by name has to tell rows apart by their other columns.
Medium medium(int64_t state, std::optional<std::string> remoteID, std::optional<std::string> localRef,
              std::string fileName = "IMG_0001.JPG") {
  Medium m;
  m.State = MediaState(state);
  m.RemoteID = std::move(remoteID);
  m.LocalReference = std::move(localRef);
  m.FileName = std::move(fileName);
  return m;
}

// The insert can't write the final sort key, because the key is computed from the id that the
// insert itself hands out. The test therefore follows both steps: insert, then SetSortOrder with a
// key made from the returned id.
TEST_F(MediaQueriesTest, InsertNotImportedItemStartsAtDefaultsUntilItsSortKeyIsSet) {
  // The quarter second and the two-hour offset are there to show that storage keeps both the
  // fraction and the zone, not just the whole second in UTC.
  const Time ts = Time::Date(2024, 3, 9, 14, 5, 0, 250'000'000, 2 * 3600);
  InsertNotImportedItemParams arg;
  arg.LocalReference = "content://media/external/images/media/17";
  arg.LocalSize = 123456;
  arg.FileName = "IMG_0017.HEIC";
  arg.LocalBucket = "Camera";
  arg.Type = 2;
  arg.State = MediaState::NotQueued;
  arg.Ts = ts;
  arg.MetaData = Bytes{1, 2, 3};
  arg.Hidden = 1;
  arg.Liked = 1;

  auto m = InsertNotImportedItem(q(), ctx, arg);
  ASSERT_OK(m);
  EXPECT_EQ(m->ID, 1);
  EXPECT_EQ(m->LocalReference, arg.LocalReference);
  EXPECT_EQ(m->LocalSize, 123456);
  EXPECT_EQ(m->FileName, "IMG_0017.HEIC");
  EXPECT_EQ(m->LocalBucket, "Camera");
  EXPECT_EQ(m->Type, 2);
  EXPECT_EQ(m->State, MediaState::NotQueued);
  // Stops the test before the next lines dereference an absent time.
  ASSERT_TRUE(m->Ts);
  EXPECT_EQ(*m->Ts, ts);
  // Checked apart from the time itself, so the test holds the zone fixed whatever Time's equality
  // compares.
  EXPECT_EQ(m->Ts->Offset(), 2 * 3600);
  EXPECT_EQ(m->MetaData, arg.MetaData);
  EXPECT_EQ(m->Hidden, 1);
  EXPECT_EQ(m->Liked, 1);
  // Everything else takes the column defaults.
  EXPECT_EQ(m->Sha1, std::nullopt);
  EXPECT_EQ(m->Xxh3, std::nullopt);
  EXPECT_EQ(m->RemoteID, std::nullopt);
  EXPECT_EQ(m->Key, std::nullopt);
  EXPECT_EQ(m->UpdatedAt, std::nullopt);
  EXPECT_EQ(m->ErrorMessage, std::nullopt);
  EXPECT_EQ(m->OwnerID, std::nullopt);
  EXPECT_EQ(m->SortOrder, 0);
  EXPECT_EQ(m->ErrorCount, 0);
  EXPECT_EQ(m->Dirty, 0);
  EXPECT_EQ(m->Version, 0);
  EXPECT_EQ(m->Format, 0);
  EXPECT_FALSE(m->FromShare);

  // Needs m->ID, hence only possible once the row exists.
  const int64_t key = CalculateOrder(ts, m->ID);
  // An Error converts to true when something failed, so ASSERT_FALSE is the check for success here
  // and on the other statements that return a bare Error. A Result works the other way round: true
  // means it holds a value.
  ASSERT_FALSE(SetSortOrder(q(), ctx, {.SortOrder = key, .ID = m->ID}));
  EXPECT_EQ(Stored(m->ID).SortOrder, key);
  // The low bits of the key carry the row id, here 1, which keeps keys distinct for items taken at
  // the same instant.
  EXPECT_EQ(key & kOrderIDMask, m->ID);

  // A second file with the same reference is refused and adds nothing.
  auto again = InsertNotImportedItem(q(), ctx, arg);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsUniqueViolation(again.error())) << again.error().Text();
  EXPECT_EQ(MediaRows(), 1);
}

// A single-row lookup reports a missing row as an error that IsNoRowsError recognises, not as an
// empty value. An absent argument has to end the same way.
TEST_F(MediaQueriesTest, SingleRowLookups) {
  const int64_t both = Seed(medium(1, "101", "content://1"));
  // Bait for the two absent cases: if a lookup treated an absent argument as equal to NULL, it
  // would return this row instead of no row.
  Seed(medium(-5, std::nullopt, std::nullopt));  // NULL in both columns

  // Each lookup is wrapped in a function so that it runs inside the loop, where a failure can be
  // reported with the case's name. Zero can stand for no row because the ids handed out start at
  // 1.
  struct Case {
    const char* name;
    std::function<Result<Medium>()> find;
    int64_t want;  // 0: no row
  };
  const Case cases[] = {
      {"by id", [&] { return FindMediaById(q(), ctx, both); }, both},
      {"unknown id", [&] { return FindMediaById(q(), ctx, 999); }, 0},
      {"by reference", [&] { return FindMediaByLocalReference(q(), ctx, "content://1"); }, both},
      {"unknown reference", [&] { return FindMediaByLocalReference(q(), ctx, "content://2"); }, 0},
      {"absent reference", [&] { return FindMediaByLocalReference(q(), ctx, std::nullopt); }, 0},
      {"by service id", [&] { return FindMediaByRemoteId(q(), ctx, "101"); }, both},
      {"unknown service id", [&] { return FindMediaByRemoteId(q(), ctx, "102"); }, 0},
      {"absent service id", [&] { return FindMediaByRemoteId(q(), ctx, std::nullopt); }, 0},
  };
  for (const Case& c : cases) {
    auto m = c.find();
    if (c.want == 0) {
      ASSERT_FALSE(m) << c.name;
      EXPECT_TRUE(IsNoRowsError(m.error())) << c.name << ": " << m.error().Text();
    } else {
      ASSERT_OK(m) << c.name;
      EXPECT_EQ(m->ID, c.want) << c.name;
      // Both identity columns are checked on each hit, so whichever key was used, the whole row
      // must have been read.
      EXPECT_EQ(m->RemoteID, "101") << c.name;
      EXPECT_EQ(m->LocalReference, "content://1") << c.name;
    }
  }
}

// One set of rows serves all the list queries, with each row differing from a match in one
// respect. Unlike the single-row lookups, a list query without matches succeeds with an empty
// list.
TEST_F(MediaQueriesTest, ListsByHashAndFileName) {
  Medium uploaded = medium(1, "1", "content://1");
  uploaded.Sha1 = kSha1A;
  uploaded.Xxh3 = kXxh3;
  // Shares both hashes with the first row but has no service id and another state, so it belongs
  // in the plain hash lists and not in the one limited to the service.
  Medium queued = medium(-5, std::nullopt, "content://2");
  queued.Sha1 = kSha1A;
  queued.Xxh3 = kXxh3;
  Medium remoteOnly = medium(1, "3", std::nullopt);
  remoteOnly.Sha1 = kSha1B;
  const int64_t a = Seed(uploaded);
  const int64_t b = Seed(queued);
  const int64_t c = Seed(remoteOnly);
  // Differs from the default name in case alone; it must be found under its own spelling and stay
  // out of the results for the upper-case one.
  const int64_t lowerCase = Seed(medium(1, "4", std::nullopt, "img_0001.jpg"));
  Seed(medium(-2, "5", std::nullopt));   // on its way to the service: not remote-only yet
  Seed(medium(2, "6", "content://6"));   // still has its local file
  // State 3 does not hide a row from the search by name: with a service id and no local file it is
  // listed beside c.
  const int64_t tombstone = Seed(medium(3, "7", std::nullopt));
  Seed(medium(-5, std::nullopt, std::nullopt));  // neither service id nor file

  struct Case {
    const char* name;
    std::function<Result<std::vector<Medium>>()> list;
    std::vector<int64_t> want;
  };
  // FindNonLocalBySha1 returns a although that row has a local reference, so it selects by
  // presence on the service and not by a missing file. The name search compares whole names: the
  // prefix without its extension finds nothing.
  const Case cases[] = {
      {"sha1 of two rows", [&] { return FindMediaBySha1(q(), ctx, kSha1A); }, {a, b}},
      {"sha1 of one row", [&] { return FindMediaBySha1(q(), ctx, kSha1B); }, {c}},
      {"unknown sha1", [&] { return FindMediaBySha1(q(), ctx, Bytes(20, 0)); }, {}},
      {"absent sha1", [&] { return FindMediaBySha1(q(), ctx, std::nullopt); }, {}},
      {"xxh3 with the high bit", [&] { return FindMediaByXXH3(q(), ctx, kXxh3); }, {a, b}},
      {"absent xxh3", [&] { return FindMediaByXXH3(q(), ctx, std::nullopt); }, {}},
      {"sha1 on the service", [&] { return FindNonLocalBySha1(q(), ctx, kSha1A); }, {a}},
      {"absent sha1 on the service", [&] { return FindNonLocalBySha1(q(), ctx, std::nullopt); }, {}},
      {"remote only by name", [&] { return FindRemoteOnlyByFileName(q(), ctx, "IMG_0001.JPG"); }, {c, tombstone}},
      {"name in other case", [&] { return FindRemoteOnlyByFileName(q(), ctx, "img_0001.jpg"); }, {lowerCase}},
      {"name prefix", [&] { return FindRemoteOnlyByFileName(q(), ctx, "IMG_0001"); }, {}},
  };
  for (const Case& k : cases) {
    auto list = k.list();
    ASSERT_OK(list) << k.name;
    // Compared without regard to order, so a change in the order of the rows does not break the
    // test. An empty want matches only an empty list.
    EXPECT_THAT(Ids(*list), UnorderedElementsAreArray(k.want)) << k.name;
  }
}

// Four rows give three references: the row whose reference is NULL adds no entry. State plays no
// part, as rows in states 1, -5 and 3 are all listed.
TEST_F(MediaQueriesTest, GetAllLocalIdentifiersListsEachReferenceOnce) {
  Seed(medium(1, "1", "content://1"));
  Seed(medium(-5, std::nullopt, "content://2"));
  Seed(medium(1, "3", std::nullopt));
  Seed(medium(3, "4", "/home/me/Pictures/a b.jpg"));

  auto refs = GetAllLocalIdentifiers(q(), ctx);
  ASSERT_OK(refs);
  // Sorting makes the comparison independent of row order. The path comes first because '/' sorts
  // before 'c'.
  std::sort(refs->begin(), refs->end());
  EXPECT_THAT(*refs, ElementsAre("/home/me/Pictures/a b.jpg", "content://1", "content://2"));
}

// A row is listed when its state is 1 or 2 and at least one of the two hashes is present; either
// hash alone is enough.
TEST_F(MediaQueriesTest, GetMediaHashesReadsUploadedAndTrashedRowsWithAHash) {
  struct Case {
    int64_t state;
    std::optional<Bytes> sha1;
    std::optional<int64_t> xxh3;
    bool listed;
  };
  // The first three cases cover both hashes, SHA-1 only and XXH3 only. The fourth has the right
  // state but no hash, and the last three have both hashes but a state outside 1 and 2.
  const Case cases[] = {
      {1, kSha1A, kXxh3, true},      {2, kSha1B, std::nullopt, true},  {1, std::nullopt, 42, true},
      {1, std::nullopt, std::nullopt, false}, {-5, kSha1A, kXxh3, false}, {-2, kSha1A, kXxh3, false},
      {3, kSha1A, kXxh3, false},
  };
  std::vector<GetMediaHashesRow> want;
  for (const Case& c : cases) {
    Medium m = medium(c.state, std::nullopt, std::nullopt);
    m.Sha1 = c.sha1;
    m.Xxh3 = c.xxh3;
    const int64_t id = Seed(m);
    // Ids rise with each Seed, so want is already in id order and can be compared by index once
    // the result is sorted the same way.
    if (c.listed) want.push_back({id, c.sha1, c.xxh3});
  }

  auto rows = GetMediaHashes(q(), ctx);
  ASSERT_OK(rows);
  std::sort(rows->begin(), rows->end(), [](const auto& x, const auto& y) { return x.ID < y.ID; });
  // Must stop the test on a mismatch, since the loop indexes both vectors up to want.size().
  ASSERT_EQ(rows->size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ((*rows)[i].ID, want[i].ID);
    EXPECT_EQ((*rows)[i].Sha1, want[i].Sha1) << "row " << want[i].ID;
    EXPECT_EQ((*rows)[i].Xxh3, want[i].Xxh3) << "row " << want[i].ID;
  }
}

// Runs the separate import writes one after another on a single row, reading it back after each,
// while a second row serves as witness that the id filter holds.
TEST_F(MediaQueriesTest, ImportWritesChangeOnlyTheirColumns) {
  const int64_t id = Seed(medium(-5, std::nullopt, "content://1"));
  const int64_t other = Seed(medium(-5, std::nullopt, "content://2"));
  // At five hours behind UTC this is already 2024-01-01 04:59:59 in UTC, so losing the offset
  // would move the item into another year.
  const Time ts = Time::Date(2023, 12, 31, 23, 59, 59, 0, -5 * 3600);
  const Time updated = Time::Date(2024, 1, 2, 3, 4, 5, 600'000'000, 0);

  ASSERT_FALSE(SetMediaSha1(q(), ctx, {.Sha1 = kSha1A, .ID = id}));
  ASSERT_FALSE(SetMediaXxh3(q(), ctx, {.Xxh3 = kXxh3, .ID = id}));
  EXPECT_EQ(Stored(id).Sha1, kSha1A);
  EXPECT_EQ(Stored(id).Xxh3, kXxh3);

  // SHA-1 and XXH3 get values other than those written just before, which shows that this
  // statement overwrites them and does not merely fill NULLs.
  SetImportDataParams data{.MetaData = Bytes{9, 8, 7},
                           .Sha1 = kSha1B,
                           .Ts = ts,
                           .SortOrder = CalculateOrder(ts, id),
                           .UpdatedAt = updated,
                           .Xxh3 = 7,
                           .ID = id};
  ASSERT_FALSE(SetImportData(q(), ctx, data));
  Medium m = Stored(id);
  EXPECT_EQ(m.MetaData, data.MetaData);
  EXPECT_EQ(m.Sha1, kSha1B);
  ASSERT_TRUE(m.Ts && m.UpdatedAt);
  EXPECT_EQ(*m.Ts, ts);
  EXPECT_EQ(m.Ts->Offset(), -5 * 3600);
  EXPECT_EQ(*m.UpdatedAt, updated);
  EXPECT_EQ(m.SortOrder, CalculateOrder(ts, id));
  EXPECT_EQ(m.Xxh3, 7);
  // The row was seeded in state -5 and stays there: storing import data does not move it along, so
  // a caller has to change the state separately.
  EXPECT_EQ(m.State, MediaState::Queued);
  EXPECT_EQ(m.LocalReference, "content://1");

  // Absent values store NULL.
  data.Ts.reset();
  data.Xxh3.reset();
  ASSERT_FALSE(SetImportData(q(), ctx, data));
  EXPECT_EQ(Stored(id).Ts, std::nullopt);
  EXPECT_EQ(Stored(id).Xxh3, std::nullopt);

  ASSERT_FALSE(SetMediaLocalBucket(q(), ctx, {.LocalBucket = "Screenshots", .ID = id}));
  EXPECT_EQ(Stored(id).LocalBucket, "Screenshots");

  ASSERT_FALSE(SetMediaLocalReference(q(), ctx, {.LocalReference = "content://moved", .ID = id}));
  EXPECT_EQ(Stored(id).LocalReference, "content://moved");
  // References are unique across rows. The refused update leaves the second row with its old
  // reference, as the check after it shows.
  Error taken = SetMediaLocalReference(q(), ctx, {.LocalReference = "content://moved", .ID = other});
  EXPECT_TRUE(IsUniqueViolation(taken)) << taken.Text();
  EXPECT_EQ(Stored(other).LocalReference, "content://2");
  // Absent clears the column, which detaches the row from its file without deleting the row.
  ASSERT_FALSE(SetMediaLocalReference(q(), ctx, {.LocalReference = std::nullopt, .ID = id}));
  EXPECT_EQ(Stored(id).LocalReference, std::nullopt);

  // The other row saw none of it, and writes to an unknown id succeed without effect.
  EXPECT_EQ(Stored(other).Sha1, std::nullopt);
  EXPECT_EQ(Stored(other).LocalBucket, "");
  EXPECT_FALSE(SetMediaSha1(q(), ctx, {.Sha1 = kSha1A, .ID = 999}));
  // Reuses the earlier values under an id that has no row. The count of 2 below shows that the
  // update does not insert one.
  data.ID = 999;
  EXPECT_FALSE(SetImportData(q(), ctx, data));
  EXPECT_EQ(MediaRows(), 2);
}

// Deletion by reference removes rows in the negative states and leaves states 1, 2 and 3, even
// though the call succeeds in both cases.
TEST_F(MediaQueriesTest, DeleteNotImportedItemKeepsRowsOnTheService) {
  const int64_t states[] = {-6, -5, -4, -3, -2, 1, 2, 3};
  // Each reference spells out its row's state, so the references left at the end name the states
  // that were kept.
  for (int64_t s : states) Seed(medium(s, std::nullopt, "content://" + std::to_string(s)));
  // Has no reference at all, to show that deleting with an absent reference does not sweep up the
  // rows where the column is NULL.
  const int64_t unlinked = Seed(medium(-5, std::nullopt, std::nullopt));

  for (int64_t s : states) {
    // Success says nothing about whether a row was removed; that is only visible from the
    // references read back below.
    EXPECT_FALSE(DeleteNotImportedItem(q(), ctx, "content://" + std::to_string(s))) << s;
  }
  EXPECT_FALSE(DeleteNotImportedItem(q(), ctx, std::nullopt));
  EXPECT_FALSE(DeleteNotImportedItem(q(), ctx, "content://unknown"));

  auto refs = GetAllLocalIdentifiers(q(), ctx);
  ASSERT_TRUE(refs);
  std::sort(refs->begin(), refs->end());
  EXPECT_THAT(*refs, ElementsAre("content://1", "content://2", "content://3"));
  EXPECT_EQ(Stored(unlinked).ID, unlinked);
}

// A row goes only if it has the requested type and a negative state; the returned count covers the
// rows really deleted.
TEST_F(MediaQueriesTest, DeleteNotImportedMediaByTypeReportsTheRowsDeleted) {
  struct Row {
    int64_t type, state;
    bool deleted;
  };
  // For type 0 the states -6, -5 and -2 are deleted, giving the count of 3, while 1 and 2 stay.
  // The rows of types 1 and 2 stay even in state -5.
  const Row rows[] = {{0, -6, true}, {0, -5, true}, {0, -2, true}, {0, 1, false}, {0, 2, false},
                      {1, -5, false}, {1, 1, false}, {2, -5, false}};
  std::vector<int64_t> kept;
  for (const Row& r : rows) {
    Medium m = medium(r.state, std::nullopt, std::nullopt);
    m.Type = r.type;
    const int64_t id = Seed(m);
    if (!r.deleted) kept.push_back(id);
  }

  auto n = DeleteNotImportedMediaByType(q(), ctx, 0);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 3);
  auto all = GetAllMedia(q(), ctx);
  ASSERT_TRUE(all);
  EXPECT_THAT(Ids(*all), UnorderedElementsAreArray(kept));

  // A repeat finds nothing left to delete and reports 0 as a normal result, not an error.
  n = DeleteNotImportedMediaByType(q(), ctx, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

}  // namespace
}  // namespace orvanta::db
