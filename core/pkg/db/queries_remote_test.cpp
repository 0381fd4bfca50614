// Remote inserts and overwrites, metadata reads and edits, flags, and the rows to push.
#include "db/queries_remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/media_testing.h"
#include "utils/error_testing.h"

namespace orvanta::db {
namespace {

using ::testing::UnorderedElementsAre;

// Gives these tests their own suite name; the database, the context and the seeding helpers come
// from MediaTest.
class RemoteQueriesTest : public media_testing::MediaTest {};

// In UTC this is 2019-07-01 01:30:15, a different day and month, so a lost offset would show.
const Time kTs = Time::Date(2019, 6, 30, 18, 30, 15, 0, -7 * 3600);
// A leap day with a fraction of 123 milliseconds, to be read back exactly.
const Time kUpdated = Time::Date(2024, 2, 29, 10, 0, 0, 123'000'000, 0);

// Fills every parameter, nearly all with values other than the defaults, so that a column left out
// of the insert shows up as a mismatch. INT64_MIN is the hash with only its top bit set, the
// lowest number the column can hold. Liked and hidden differ, which would reveal the two being
// swapped.
InsertRemoteMediaParams remoteMedium(std::string remoteID) {
  return {.Sha1 = Bytes(20, 0x11),
          .Xxh3 = INT64_MIN,
          .FileName = "PXL_20190630.jpg",
          .Ts = kTs,
          .RemoteID = std::move(remoteID),
          .Key = Bytes(32, 0x42),
          .MetaData = Bytes{10, 20, 30},
          .Type = 2,
          .State = MediaState::Uploaded,
          .UpdatedAt = kUpdated,
          .Version = 7,
          .Format = 3,
          .Liked = 1,
          .Hidden = 0};
}

// Checks the returned row in two groups: what was passed in, and the columns the insert doesn't
// name, which must come back with their defaults.
TEST_F(RemoteQueriesTest, InsertRemoteMediaMirrorsTheService) {
  const InsertRemoteMediaParams arg = remoteMedium("482");
  auto m = InsertRemoteMedia(q(), ctx, arg);
  ASSERT_OK(m);
  EXPECT_EQ(m->Sha1, arg.Sha1);
  EXPECT_EQ(m->Xxh3, INT64_MIN);
  EXPECT_EQ(m->FileName, arg.FileName);
  // Both times have to be present before they are dereferenced below.
  ASSERT_TRUE(m->Ts && m->UpdatedAt);
  EXPECT_EQ(*m->Ts, kTs);
  EXPECT_EQ(m->Ts->Offset(), -7 * 3600);
  EXPECT_EQ(*m->UpdatedAt, kUpdated);
  EXPECT_EQ(m->RemoteID, "482");
  EXPECT_EQ(m->Key, arg.Key);
  EXPECT_EQ(m->MetaData, arg.MetaData);
  EXPECT_EQ(m->Type, 2);
  EXPECT_EQ(m->State, MediaState::Uploaded);
  EXPECT_EQ(m->Version, 7);
  EXPECT_EQ(m->Format, 3);
  EXPECT_EQ(m->Liked, 1);
  EXPECT_EQ(m->Hidden, 0);
  EXPECT_EQ(m->LocalReference, std::nullopt);
  EXPECT_EQ(m->LocalSize, std::nullopt);
  EXPECT_EQ(m->LocalBucket, "");
  EXPECT_EQ(m->SortOrder, 0);
  EXPECT_EQ(m->Dirty, 0);
  EXPECT_EQ(m->ErrorCount, 0);
  EXPECT_FALSE(m->FromShare);

  // The same arguments again carry the same service id, which is unique; the second insert is
  // refused and the row count stays at 1.
  auto again = InsertRemoteMedia(q(), ctx, arg);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsUniqueViolation(again.error())) << again.error().Text();
  EXPECT_EQ(MediaRows(), 1);
}

// Starts from a row with a local file, a recorded error and an unsent change, then overwrites it
// with the service's data. This is the case of a local item meeting its counterpart on the
// service.
TEST_F(RemoteQueriesTest, SetRemoteMediaInformationKeepsLocalColumnsAndDirty) {
  Medium local;
  local.State = MediaState::Confirming;
  local.LocalReference = "content://3";
  local.LocalSize = 333;
  local.LocalBucket = "Camera";
  local.ErrorCount = 1;
  local.ErrorMessage = "timeout";
  local.Dirty = 1;
  local.FileName = "IMG_3.jpg";
  const int64_t id = Seed(local);
  // Holds a service id that the last update of this test tries to take over.
  Medium taken;
  taken.RemoteID = "taken";
  const int64_t other = Seed(taken);

  // The file name and state differ from the seeded ones, and the rest are values the seeded row
  // was not given, so each check below shows a column that was really written.
  SetRemoteMediaInformationParams arg{.FileName = "IMG_3 renamed.jpg",
                                      .Sha1 = Bytes(20, 3),
                                      .Xxh3 = 33,
                                      .Ts = kTs,
                                      .SortOrder = 12345,
                                      .RemoteID = "900",
                                      .Key = Bytes(32, 9),
                                      .MetaData = Bytes{1},
                                      .Type = 1,
                                      .State = MediaState::Uploaded,
                                      .UpdatedAt = kUpdated,
                                      .Version = 2,
                                      .Format = 1,
                                      .Liked = 1,
                                      .Hidden = 1,
                                      .ID = id};
  auto n = SetRemoteMediaInformation(q(), ctx, arg);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  Medium m = Stored(id);
  EXPECT_EQ(m.FileName, arg.FileName);
  EXPECT_EQ(m.Sha1, arg.Sha1);
  EXPECT_EQ(m.Xxh3, 33);
  EXPECT_EQ(m.Ts, kTs);
  EXPECT_EQ(m.SortOrder, 12345);
  EXPECT_EQ(m.RemoteID, "900");
  EXPECT_EQ(m.Key, arg.Key);
  EXPECT_EQ(m.MetaData, arg.MetaData);
  EXPECT_EQ(m.Type, 1);
  EXPECT_EQ(m.State, MediaState::Uploaded);
  EXPECT_EQ(m.UpdatedAt, kUpdated);
  EXPECT_EQ(m.Version, 2);
  EXPECT_EQ(m.Format, 1);
  EXPECT_EQ(m.Liked, 1);
  EXPECT_EQ(m.Hidden, 1);
  // What the service does not know stays.
  EXPECT_EQ(m.LocalReference, "content://3");
  EXPECT_EQ(m.LocalSize, 333);
  EXPECT_EQ(m.LocalBucket, "Camera");
  EXPECT_EQ(m.ErrorCount, 1);
  EXPECT_EQ(m.ErrorMessage, "timeout");
  // The unsent change must still be marked, or it would drop out of GetLocallyModifiedMedia and
  // never be sent.
  EXPECT_EQ(m.Dirty, 1);
  EXPECT_FALSE(m.FromShare);

  arg.ID = 999;
  // An unknown id is not an error: the call succeeds and reports 0 rows, so callers have to look
  // at the count.
  n = SetRemoteMediaInformation(q(), ctx, arg);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 0);

  arg.ID = id;
  arg.RemoteID = "taken";
  // Only the service id differs from the first call. The unique constraint fails the whole
  // statement, and the row keeps "900".
  n = SetRemoteMediaInformation(q(), ctx, arg);
  ASSERT_FALSE(n);
  EXPECT_TRUE(IsUniqueViolation(n.error())) << n.error().Text();
  EXPECT_EQ(Stored(id).RemoteID, "900");
  EXPECT_EQ(Stored(other).FileName, "");
}

// Three answers have to stay distinct: a value, which may be of zero length, an absent value for
// NULL, and an error when no row has the id.
TEST_F(RemoteQueriesTest, GetMetaDataTellsNullFromEmptyAndMissing) {
  Medium withData;
  withData.MetaData = Bytes{7, 7};
  Medium empty;
  empty.MetaData = Bytes{};
  const int64_t a = Seed(withData);
  const int64_t b = Seed(empty);
  const int64_t c = Seed(Medium{});

  auto md = GetMetaData(q(), ctx, a);
  ASSERT_OK(md);
  EXPECT_EQ(*md, (Bytes{7, 7}));
  md = GetMetaData(q(), ctx, b);
  ASSERT_OK(md);
  // A zero-length blob comes back as present but empty; if it turned into NULL, it could not be
  // told from the next case.
  EXPECT_EQ(*md, Bytes{});
  md = GetMetaData(q(), ctx, c);
  ASSERT_OK(md);
  EXPECT_EQ(*md, std::nullopt);
  md = GetMetaData(q(), ctx, 999);
  ASSERT_FALSE(md);
  EXPECT_TRUE(IsNoRowsError(md.error())) << md.error().Text();
}

// The statement has no rule of its own for `dirty`: it stores what it is given. A caller passing 0
// drops the mark of an unsent change, and one making a local edit has to pass 1.
TEST_F(RemoteQueriesTest, UpdateMediaItemWritesTheFlagsAsGiven) {
  Medium m;
  m.State = MediaState::Uploaded;
  m.RemoteID = "1";
  m.Dirty = 1;
  m.FileName = "keep.jpg";
  const int64_t id = Seed(m);

  ASSERT_FALSE(UpdateMediaItem(q(), ctx,
                               {.Version = 4,
                                .Liked = 1,
                                .Hidden = 1,
                                .State = MediaState::Trashed,
                                .UpdatedAt = kUpdated,
                                .Dirty = 0,
                                .ID = id}));
  Medium got = Stored(id);
  EXPECT_EQ(got.Version, 4);
  EXPECT_EQ(got.Liked, 1);
  EXPECT_EQ(got.Hidden, 1);
  EXPECT_EQ(got.State, MediaState::Trashed);
  EXPECT_EQ(got.UpdatedAt, kUpdated);
  EXPECT_EQ(got.Dirty, 0);  // cleared although the change was never sent
  EXPECT_EQ(got.FileName, "keep.jpg");

  // The way back: flags return to 0, an absent time replaces the stored one with NULL, and `dirty`
  // is set again.
  ASSERT_FALSE(UpdateMediaItem(q(), ctx,
                               {.Version = 4,
                                .Liked = 0,
                                .Hidden = 0,
                                .State = MediaState::Uploaded,
                                .UpdatedAt = std::nullopt,
                                .Dirty = 1,
                                .ID = id}));
  got = Stored(id);
  EXPECT_EQ(got.Liked, 0);
  EXPECT_EQ(got.UpdatedAt, std::nullopt);
  EXPECT_EQ(got.Dirty, 1);
}

// A row is listed if it is dirty and has a service id; neither its state nor its share flag
// matters.
TEST_F(RemoteQueriesTest, GetLocallyModifiedMediaListsDirtyRowsOnTheService) {
  // Returns the id of the seeded row, so the three expected rows can be named and the others left
  // anonymous.
  auto seed = [&](int64_t state, int64_t dirty, std::optional<std::string> remoteID, bool fromShare = false) {
    Medium m;
    m.State = MediaState(state);
    m.Dirty = dirty;
    m.RemoteID = std::move(remoteID);
    m.FromShare = fromShare;
    return Seed(m);
  };
  const int64_t edited = seed(1, 1, "1");
  const int64_t tombstone = seed(3, 1, "2");
  const int64_t shared = seed(1, 1, "3", true);
  // Fails on `dirty` alone, as does the last row; the one between them is dirty but has no service
  // id to send the change to.
  seed(1, 0, "4");
  seed(-5, 1, std::nullopt);  // never uploaded
  seed(3, 0, "5");            // deletion already sent

  auto list = GetLocallyModifiedMedia(q(), ctx);
  ASSERT_OK(list);
  EXPECT_THAT(Ids(*list), UnorderedElementsAre(edited, tombstone, shared));
}

// Runs the same edits on an own row and on a row of a received share. Both statements skip the
// share without an error, but only UpdateMetaData reveals it, through its count.
TEST_F(RemoteQueriesTest, MetadataEditsMarkOwnRowsDirtyAndSkipShares) {
  Medium own;
  own.State = MediaState::Uploaded;
  own.RemoteID = "1";
  own.MetaData = Bytes{1};
  // Copied from the own row so that the two differ just in the share flag and the service id,
  // which has to change because it is unique.
  Medium shared = own;
  shared.RemoteID = "2";
  shared.FromShare = true;
  const int64_t a = Seed(own);
  const int64_t b = Seed(shared);

  auto n = UpdateMetaData(q(), ctx, {.MetaData = Bytes{2, 2}, .ID = a});
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Stored(a).MetaData, (Bytes{2, 2}));
  EXPECT_EQ(Stored(a).Dirty, 1);

  // A share and an unknown id give the same count of 0, so a caller can't tell the two apart from
  // the result.
  for (int64_t id : {b, int64_t{999}}) {
    n = UpdateMetaData(q(), ctx, {.MetaData = Bytes{3}, .ID = id});
    ASSERT_OK(n);
    EXPECT_EQ(*n, 0) << id;
  }
  EXPECT_EQ(Stored(b).MetaData, Bytes{1});
  EXPECT_EQ(Stored(b).Dirty, 0);

  // Nine hours ahead of UTC, where it is still 2001-09-08 16:46:40; the check of the offset below
  // shows that the zone is stored with the time.
  const Time moved = Time::Date(2001, 9, 9, 1, 46, 40, 0, 9 * 3600);
  // Succeeds although nothing is written; that the share was skipped shows only in the row read
  // back, which still has no time and its seeded metadata.
  ASSERT_FALSE(UpdateTimestamp(q(), ctx, {.Ts = moved, .MetaData = Bytes{4}, .SortOrder = 777, .ID = b}));
  Medium s = Stored(b);
  EXPECT_EQ(s.Ts, std::nullopt);
  EXPECT_EQ(s.MetaData, Bytes{1});
  EXPECT_EQ(s.SortOrder, 0);
  EXPECT_EQ(s.Dirty, 0);

  // The same values on the own row: time, metadata and sort key arrive together, and the metadata
  // written by the earlier edit is replaced.
  ASSERT_FALSE(UpdateTimestamp(q(), ctx, {.Ts = moved, .MetaData = Bytes{4}, .SortOrder = 777, .ID = a}));
  Medium m = Stored(a);
  ASSERT_TRUE(m.Ts);
  EXPECT_EQ(*m.Ts, moved);
  EXPECT_EQ(m.Ts->Offset(), 9 * 3600);
  EXPECT_EQ(m.MetaData, Bytes{4});
  EXPECT_EQ(m.SortOrder, 777);
  EXPECT_EQ(m.Dirty, 1);
}

}  // namespace
}  // namespace orvanta::db
