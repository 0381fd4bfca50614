// The repository's upload queue, media states and not-imported items.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "db/repo.h"
#include "db/repo_media_testing.h"
#include "utils/order.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// What a seeded row differs in; everything else takes the column's default.
struct MediaSeed {
  // The default seed is a queued row: -5 reads back as MediaState::Queued, so a test that names no
  // state puts its row in the upload queue.
  int64_t state = -5;
  int64_t type = 0;
  std::optional<std::string> remote = std::nullopt;
  std::optional<std::string> ref = std::nullopt;
  std::string bucket = "";
  int64_t errors = 0;
  int64_t dirty = 0;
  int64_t liked = 0;
  int64_t hidden = 0;
  bool fromShare = false;
  int64_t sortOrder = 0;
};

class RepoUploadTest : public repo_media_testing::RepoMediaFixture {
 protected:
  // Writes the row with plain SQL, so a test can build any mix of state, flags and error count
  // without going through the methods it checks. Version 4 and an update time in 2020 are fixed
  // starting points: a bulk action that raises the version shows as 5. The sort key is stored as
  // given, not derived from the id.
  int64_t Seed(const MediaSeed& s) {
    return Scalar<int64_t>(
        "INSERT INTO media (file_name, type, state, remote_id, local_reference, local_bucket, error_count, dirty, "
        "liked, hidden, from_share, sort_order, version, updated_at) "
        "VALUES ('f.jpg', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 4, '2020-01-01 00:00:00+00:00') RETURNING id",
        s.type, s.state, s.remote, s.ref, s.bucket, s.errors, s.dirty, s.liked, s.hidden, s.fromShare, s.sortOrder);
  }

  bool Exists(int64_t id) { return Scalar<int64_t>("SELECT count(*) FROM media WHERE id = ?", id) == 1; }

  // Keeps the order of the list, so an ElementsAre on the result also checks the query's ordering.
  // A failed query is recorded as a test failure before the empty list is returned, so it can't
  // pass for an empty result.
  static std::vector<int64_t> Ids(const Result<std::vector<Medium>>& list) {
    std::vector<int64_t> ids;
    EXPECT_OK(list);
    if (list) {
      for (const Medium& m : *list) ids.push_back(m.ID);
    }
    return ids;
  }

  // The connection's limit of bound parameters (not the compile-time default the docs name).
  static int64_t VariableLimit() {
    sqlite3* c = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &c), SQLITE_OK);
    // A new limit of -1 makes sqlite3_limit report the current value and leave it unchanged.
    int n = sqlite3_limit(c, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    sqlite3_close(c);
    return n;
  }

  // The quarter second and the two-hour offset are there on purpose: a round trip that dropped the
  // fraction or misread the zone would no longer compare equal.
  const Time capture = Time::Date(2023, 7, 14, 18, 30, 5, 250'000'000, 2 * 3600);
  const Bytes sha1 = Bytes(20, 0xab);
  const Bytes meta = Bytes{1, 2, 3};
};

// ---- inserts ----

TEST_F(RepoUploadTest, QueueInsertsStoreTheRowWithItsSortKey) {
  struct Case {
    const char* name;
    bool ignored;
    bool liked;
    int64_t wantState;
    int64_t wantLiked;
  };
  // The ignored case asks for a like and still expects 0: AddIgnoredUpload drops the flag, while
  // AddUpload keeps it.
  for (const Case& c : {Case{"upload", false, true, -5, 1}, Case{"upload unliked", false, false, -5, 0},
                        Case{"ignored", true, true, -6, 0}}) {
    SCOPED_TRACE(c.name);
    const std::string ref = std::string("/pics/") + c.name;
    // The largest unsigned hash has no equal in SQLite's signed 64-bit integers. Its bits are kept
    // instead, so 2^64-1 is read back as -1 below.
    const std::optional<uint64_t> xxh3 = std::numeric_limits<uint64_t>::max();
    const LocalUpload upload{.LocalReference = ref,
                             .Type = 1,
                             .Size = 4096,
                             .FileName = "a.mp4",
                             .Bucket = "pics",
                             .Sha1 = sha1,
                             .Xxh3 = xxh3,
                             .CaptureTime = capture,
                             .MetaData = meta,
                             .Liked = c.liked};
    auto m = c.ignored ? repo->AddIgnoredUpload(ctx, upload) : repo->AddUpload(ctx, upload);
    ASSERT_OK(m);
    EXPECT_EQ(m->State, MediaState(c.wantState));
    EXPECT_EQ(m->Liked, c.wantLiked);
    // The low bits of the sort key hold the row's own id, which breaks ties between equal capture
    // times. The key can therefore be computed only once the insert has given out the id.
    EXPECT_EQ(m->SortOrder & kOrderIDMask, m->ID);
    EXPECT_EQ(m->SortOrder, CalculateOrder(capture, m->ID));
    // The row is read again because the returned object alone would not show that the sort key
    // reached the table.
    Medium s = Stored(m->ID);
    EXPECT_EQ(s.SortOrder, m->SortOrder);
    EXPECT_EQ(s.State, MediaState(c.wantState));
    EXPECT_EQ(s.Liked, c.wantLiked);
    EXPECT_EQ(s.Xxh3, -1);
    EXPECT_EQ(s.LocalSize, 4096);
    EXPECT_EQ(s.LocalReference, ref);
    EXPECT_EQ(s.LocalBucket, "pics");
    EXPECT_EQ(s.Sha1, sha1);
    EXPECT_EQ(s.MetaData, meta);
    EXPECT_EQ(s.Type, 1);
    EXPECT_EQ(s.Ts, capture);
    EXPECT_EQ(s.ErrorCount, 0);
    EXPECT_EQ(s.Dirty, 0);
    EXPECT_FALSE(s.RemoteID);
  }
  auto noHash = repo->AddUpload(ctx, {.LocalReference = "/pics/nohash",
                                      .Size = 1,
                                      .FileName = "b.jpg",
                                      .Bucket = "pics",
                                      .Sha1 = sha1,
                                      .CaptureTime = capture,
                                      .MetaData = meta});
  ASSERT_OK(noHash);
  // A hash that was not given stays NULL and is not stored as 0, which would be a valid hash
  // value.
  EXPECT_FALSE(Stored(noHash->ID).Xxh3);
}

TEST_F(RepoUploadTest, InsertNotImportedStoresARowWithoutSizeOrHashes) {
  auto m =
      repo->InsertNotImported(ctx, "/pics/1.jpg", "1.jpg", capture, 0, MediaState::NotQueued, "pics", meta, true, true);
  ASSERT_OK(m);
  EXPECT_EQ(m->SortOrder & kOrderIDMask, m->ID);
  EXPECT_EQ(m->SortOrder, CalculateOrder(capture, m->ID));
  Medium s = Stored(m->ID);
  EXPECT_EQ(s.SortOrder, m->SortOrder);
  EXPECT_FALSE(s.LocalSize);
  EXPECT_FALSE(s.Sha1);
  EXPECT_FALSE(s.Xxh3);
  EXPECT_EQ(s.State, MediaState::NotQueued);
  EXPECT_EQ(s.Hidden, 1);
  EXPECT_EQ(s.Liked, 1);
  EXPECT_EQ(s.LocalBucket, "pics");
  EXPECT_EQ(s.MetaData, meta);

  // Same reference and bucket, but another name, state and flags. The insert fails with a
  // constraint error and does not update the row, so callers can tell a known item from other
  // failures.
  auto dup = repo->InsertNotImported(ctx, "/pics/1.jpg", "again.jpg", capture, 0, MediaState::Queued, "pics", meta,
                                     false, false);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsConstraintError(dup.error())) << dup.error().Text();
  EXPECT_EQ(MediaRows(), 1);
}

// A failing sort-key write takes the inserted row back with it.
TEST_F(RepoUploadTest, AFailedSortKeyWriteLeavesNoRow) {
  // The trigger fires on the update of sort_order and lets the INSERT through, so the failure
  // comes after the row exists. RAISE(ABORT) undoes only the failing statement, so the row
  // disappears only if the repository rolls back the whole transaction.
  MustExec(
      "CREATE TRIGGER refuse_sort_order BEFORE UPDATE OF sort_order ON media "
      "BEGIN SELECT RAISE(ABORT, 'sort order refused'); END");
  auto upload = [&](const char* ref) {
    return LocalUpload{.LocalReference = ref,
                       .Size = 1,
                       .FileName = "a",
                       .Bucket = "b",
                       .Sha1 = sha1,
                       .Xxh3 = 7u,
                       .CaptureTime = capture,
                       .MetaData = meta};
  };
  // Each insert uses a reference of its own, so none can fail on a duplicate before it reaches the
  // trigger.
  const std::vector<std::pair<const char*, std::function<Result<Medium>()>>> inserts = {
      {"AddUpload", [&] { return repo->AddUpload(ctx, upload("/a")); }},
      {"AddIgnoredUpload", [&] { return repo->AddIgnoredUpload(ctx, upload("/b")); }},
      {"InsertNotImported",
       [&] {
         return repo->InsertNotImported(ctx, "/c", "c", capture, 0, MediaState::Queued, "b", meta, false, false);
       }},
  };
  for (const auto& [name, insert] : inserts) {
    SCOPED_TRACE(name);
    auto m = insert();
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error().Text(), HasSubstr("sort order refused"));
    // The count is checked after each insert, so a row left behind is reported under the method
    // that left it.
    EXPECT_EQ(MediaRows(), 0);
  }
}

// ---- state moves ----

TEST_F(RepoUploadTest, MarkForUploadQueuesOnlyRowsNotQueued) {
  struct Case {
    int64_t state;
    int64_t wantState;
    int64_t wantErrors;
  };
  // Only the move from -6 to -5 clears the errors. A row already at -5 keeps its count of 2, so
  // marking it again does not give it fresh attempts, and uploaded or trashed rows are not pulled
  // back into the queue.
  for (const Case& c : {Case{-6, -5, 0}, Case{-5, -5, 2}, Case{1, 1, 2}, Case{2, 2, 2}}) {
    SCOPED_TRACE(c.state);
    int64_t id = Seed({.state = c.state, .errors = 2});
    ASSERT_OK(repo->MarkForUpload(ctx, id));
    Medium s = Stored(id);
    EXPECT_EQ(s.State, MediaState(c.wantState));
    EXPECT_EQ(s.ErrorCount, c.wantErrors);
  }
}

TEST_F(RepoUploadTest, SingleRowWritesChangeOnlyTheirColumns) {
  // The row starts dirty to tell the two writes apart: SetMediaState leaves the flag alone, while
  // TombstoneMedia clears it.
  int64_t id = Seed({.state = -5, .dirty = 1});
  int64_t other = Seed({.state = -5});
  ASSERT_OK(repo->SetMediaState(ctx, id, MediaState::Uploading));
  EXPECT_EQ(Stored(id).State, MediaState::Uploading);
  EXPECT_EQ(Stored(id).Dirty, 1);

  ASSERT_OK(repo->TombstoneMedia(ctx, id));
  EXPECT_EQ(Stored(id).State, MediaState::Deleted);
  EXPECT_EQ(Stored(id).Dirty, 0);

  Medium m = Stored(id);
  m.Version = 9;
  m.Liked = 1;
  m.Hidden = 1;
  m.State = MediaState::Trashed;
  m.UpdatedAt = Time::Unix(1700000000);
  m.Dirty = 1;
  // The file name and error count are changed in the object only to show that UpdateMediaItem
  // ignores them; the row keeps f.jpg and 0 below.
  m.FileName = "ignored.jpg";
  m.ErrorCount = 5;
  ASSERT_OK(repo->UpdateMediaItem(ctx, m));
  Medium s = Stored(id);
  EXPECT_EQ(s.Version, 9);
  EXPECT_EQ(s.Liked, 1);
  EXPECT_EQ(s.Hidden, 1);
  EXPECT_EQ(s.State, MediaState::Trashed);
  EXPECT_EQ(s.UpdatedAt, Time::Unix(1700000000));
  EXPECT_EQ(s.Dirty, 1);
  EXPECT_EQ(s.FileName, "f.jpg");
  EXPECT_EQ(s.ErrorCount, 0);

  // Ids without a row are no error.
  EXPECT_OK(repo->SetMediaState(ctx, 999, MediaState::Uploaded));
  EXPECT_OK(repo->TombstoneMedia(ctx, 999));
  // The second row was never named in a call, so a write without its id condition would show here.
  EXPECT_EQ(Stored(other).State, MediaState::Queued);
}

// UpdateMediaItemIfUnchanged works as a compare and swap: it takes the row as it was read and the
// outcome to store, and writes only if the row still matches. Otherwise it returns false without
// an error, and the newer local change stays.
TEST_F(RepoUploadTest, APushOutcomeIsWrittenOnlyWhileTheRowHoldsWhatWasRead) {
  struct Case {
    const char* name;
    std::function<void(int64_t)> changeMeanwhile;  // none: nothing changes
    bool written;
  };
  // The bulk setters also raise the version and the update time, so those cases don't prove which
  // column was compared. The plain UPDATE cases change one column each and show that metadata,
  // version and update time each count by themselves.
  const Case cases[] = {
      {"unchanged", nullptr, true},
      {"liked", [&](int64_t id) { ASSERT_OK(repo->SetMediaLikedBulk(ctx, {id}, true)); }, false},
      {"hidden", [&](int64_t id) { ASSERT_OK(repo->SetMediaHiddenBulk(ctx, {id}, true)); }, false},
      {"trashed", [&](int64_t id) { ASSERT_OK(repo->SetMediaStateBulk(ctx, {id}, MediaState::Trashed)); }, false},
      {"metadata edited", [&](int64_t id) { MustExec("UPDATE media SET meta_data = x'0a01' WHERE id = ?", id); },
       false},
      {"metadata first set", [&](int64_t id) { MustExec("UPDATE media SET meta_data = NULL WHERE id = ?", id); },
       false},
      {"version only", [&](int64_t id) { MustExec("UPDATE media SET version = 5 WHERE id = ?", id); }, false},
      {"update time only",
       [&](int64_t id) { MustExec("UPDATE media SET updated_at = '2021-01-01 00:00:00+00:00' WHERE id = ?", id); },
       false},
      {"deleted", [&](int64_t id) { ASSERT_OK(repo->DeleteMedia(ctx, id)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = Seed({.state = 1, .remote = "77", .dirty = 1});
    // Seed does not set these two columns, and the test needs known values in both to see whether
    // they are overwritten.
    MustExec("UPDATE media SET meta_data = x'0801', format = 1 WHERE id = ?", id);
    const Medium read = Stored(id);
    if (c.changeMeanwhile) c.changeMeanwhile(id);
    // Taken after the change in between, this is what the row must still hold when the write is
    // refused.
    const Medium before = Stored(id);

    // The outcome starts as a copy of the row that was read and differs in each column the write
    // covers. The file name differs too, though it must never be written.
    Medium outcome = read;
    outcome.Version = 8;
    outcome.Liked = 1;
    outcome.Hidden = 1;
    outcome.State = MediaState::Trashed;
    outcome.UpdatedAt = Time::Date(2024, 2, 3, 4, 5, 6, 789'000'000, 3600);
    outcome.Dirty = 0;
    outcome.MetaData = Bytes{0x0a, 0x02, 'o', 'k'};
    outcome.Format = 3;
    outcome.FileName = "not written.jpg";
    auto written = repo->UpdateMediaItemIfUnchanged(ctx, read, outcome);
    ASSERT_OK(written);
    EXPECT_EQ(*written, c.written);

    const Medium after = Stored(id);
    // A written outcome is expected in full, a refused one not at all; a partly written row fails
    // in either case.
    const Medium& want = c.written ? outcome : before;
    EXPECT_EQ(after.ID, before.ID);
    EXPECT_EQ(after.Version, want.Version);
    EXPECT_EQ(after.Liked, want.Liked);
    EXPECT_EQ(after.Hidden, want.Hidden);
    EXPECT_EQ(after.State, want.State);
    EXPECT_EQ(after.UpdatedAt, want.UpdatedAt);
    EXPECT_EQ(after.Dirty, want.Dirty);
    EXPECT_EQ(after.MetaData, want.MetaData);
    EXPECT_EQ(after.Format, want.Format);
    // Compared with the earlier row even when the outcome was written, since the file name is not
    // part of this write.
    EXPECT_EQ(after.FileName, before.FileName);
    // An id of 0 stands for a row that no longer exists, as in the deleted case. Other rows are
    // removed so that the next case can seed the same remote id again.
    if (after.ID != 0) {
      ASSERT_OK(repo->DeleteMedia(ctx, id));
    }
  }
}

// ---- failed attempts ----

TEST_F(RepoUploadTest, ThreeFailedAttemptsDropARowUntilTheCountsAreReset) {
  int64_t id = Seed({.state = -5});
  // The arguments after the context are the type, the id to start after, the page size and the
  // error limit.
  auto listed = [&] { return Ids(repo->GetUnfinishedItems(ctx, 0, 0, 100, 3)); };
  auto notUploaded = [&] {
    auto s = repo->GetSyncStats(ctx);
    EXPECT_OK(s);
    // A failed query gives -1, which can't be mistaken for a real count.
    return s ? s->NotUploaded : -1;
  };
  // The row is listed while its count is 0, 1 and 2, and the third failure brings it to 3. The
  // limit is therefore exclusive: a row stays in the queue only while its count is below it.
  for (int i = 0; i < 3; i++) {
    EXPECT_THAT(listed(), ElementsAre(id));
    EXPECT_EQ(notUploaded(), 1);
    ASSERT_OK(repo->IncrementUploadError(ctx, id, "attempt " + std::to_string(i)));
  }
  EXPECT_THAT(listed(), IsEmpty());
  EXPECT_EQ(notUploaded(), 0);
  EXPECT_EQ(*repo->CountUnfinishedItems(ctx, 3), 0);
  EXPECT_THAT(Ids(repo->GetUploads(ctx)), IsEmpty());
  // A row that used up its attempts moves from the upload list to the failed list, so it can still
  // be shown to the user.
  EXPECT_THAT(Ids(repo->GetFailedUploads(ctx)), ElementsAre(id));
  Medium failed = Stored(id);
  EXPECT_EQ(failed.ErrorCount, 3);
  // Each failure replaces the message of the one before; "attempt 2" is the third, as the loop
  // counts from 0.
  EXPECT_EQ(failed.ErrorMessage, "attempt 2");
  // Giving up does not change the state. The error count alone keeps the row out, which is why
  // resetting the counts is enough to queue it again.
  EXPECT_EQ(failed.State, MediaState::Queued);

  ASSERT_OK(repo->ResetUploadErrors(ctx));
  EXPECT_THAT(listed(), ElementsAre(id));
  EXPECT_EQ(notUploaded(), 1);
  EXPECT_THAT(Ids(repo->GetUploads(ctx)), ElementsAre(id));
  EXPECT_FALSE(Stored(id).ErrorMessage);
  EXPECT_EQ(Stored(id).ErrorCount, 0);
}

TEST_F(RepoUploadTest, StoredErrorMessagesKeepNoAddressQuery) {
  struct Case {
    std::string message;
    std::string want;
  };
  // The cut runs from the first ? or # to the end of the address and needs a scheme, in upper or
  // lower case. Quotes, colons, commas and full stops after the address belong to the message and
  // stay. Text without a scheme is left as it is, even with a query.
  const std::vector<Case> cases = {
      {"plain failure", "plain failure"},
      {"", ""},
      {R"(Put "https://bucket.example/obj/1?X-Amz-Signature=abc&X-Amz-Credential=k": EOF)",
       R"(Put "https://bucket.example/obj/1": EOF)"},
      {"PUT HTTPS://h.example/p?sig=s#frag: status 403", "PUT HTTPS://h.example/p: status 403"},
      {"first http://127.0.0.1:8080/a?t=1, then https://h/b#x.", "first http://127.0.0.1:8080/a, then https://h/b."},
      {"no scheme h.example/p?sig=s stays", "no scheme h.example/p?sig=s stays"},
  };
  // One row serves all six cases, so its count goes past 3; the message is still stored beyond the
  // limit.
  int64_t id = Seed({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_OK(repo->IncrementUploadError(ctx, id, c.message));
    EXPECT_EQ(Stored(id).ErrorMessage, c.want);
    // SetErrorMessage takes the message before the id and must clean it the same way. The added
    // word shows that text after the address survives.
    ASSERT_OK(repo->SetErrorMessage(ctx, c.message + " again", id));
    EXPECT_EQ(Stored(id).ErrorMessage, c.want + " again");
  }
}

// ---- reads ----

TEST_F(RepoUploadTest, QueuePagesByIdAndCountsIgnoreTheServiceIdOnlyInCounts) {
  std::vector<int64_t> photos;
  for (int i = 0; i < 5; i++) photos.push_back(Seed({.state = -5, .type = 0}));
  int64_t video = Seed({.state = -5, .type = 1});
  // This row is queued but already has a service id. The pages leave it out, while the counts and
  // GetNotUploaded include it.
  int64_t withRemote = Seed({.state = -5, .type = 0, .remote = "77"});
  Seed({.state = -6, .type = 0});
  Seed({.state = 1, .type = 0, .remote = "78"});

  // Paging continues from the last id seen, not from an offset, so rows that leave the queue
  // between two pages don't make later ones slip past.
  EXPECT_THAT(Ids(repo->GetUnfinishedItems(ctx, 0, 0, 2, 3)), ElementsAre(photos[0], photos[1]));
  EXPECT_THAT(Ids(repo->GetUnfinishedItems(ctx, 0, photos[1], 2, 3)), ElementsAre(photos[2], photos[3]));
  // The page has room for two but returns one: the queued photo with a service id comes later by
  // id and is still skipped.
  EXPECT_THAT(Ids(repo->GetUnfinishedItems(ctx, 0, photos[3], 2, 3)), ElementsAre(photos[4]));
  EXPECT_THAT(Ids(repo->GetUnfinishedItems(ctx, 1, 0, 10, 3)), ElementsAre(video));
  // Five photos, one video and the row with a service id make 7. The rows in states -6 and 1 are
  // not counted.
  EXPECT_EQ(*repo->CountUnfinishedItems(ctx, 3), 7);  // the row with a service id included
  EXPECT_EQ(*repo->CountUnfinishedItemsByType(ctx, 0, 3), 6);
  EXPECT_EQ(*repo->CountUnfinishedItemsByType(ctx, 1, 3), 1);
  EXPECT_THAT(Ids(repo->GetNotUploaded(ctx)), ::testing::Contains(withRemote));
  EXPECT_EQ(Ids(repo->GetNotUploaded(ctx)).size(), 7u);
  EXPECT_EQ(Ids(repo->GetIgnoredMedia(ctx)).size(), 1u);
}

TEST_F(RepoUploadTest, SyncStatsCountOnlyUploadedRowsPerType) {
  // Two, one and three rows per type, so that counts swapped between types would show.
  for (int64_t type : {0, 0, 1, 2, 2, 2}) Seed({.state = 1, .type = type});
  // One row of each type in every other state. The three in state -5 are the ones that reach the
  // queue figures below.
  for (int64_t state : {2, -5, 3, -6}) {
    for (int64_t type : {0, 1, 2}) Seed({.state = state, .type = type});
  }
  Seed({.state = -5, .remote = "5"});
  // At three errors this row counts as failed but no longer as not uploaded; the one with a single
  // error counts as both.
  const int64_t atLimit = Seed({.state = -5, .errors = 3});
  const int64_t failedOnce = Seed({.state = -5, .errors = 1});
  Seed({.state = -6, .errors = 1});
  Seed({.state = -5, .remote = "6", .errors = 1});
  auto s = repo->GetSyncStats(ctx);
  ASSERT_OK(s);
  EXPECT_EQ(s->Photos, 2);
  EXPECT_EQ(s->Videos, 1);
  EXPECT_EQ(s->LivePhotos, 3);
  // The three queued rows from the loop plus the one that failed once. Waiting and failed add up
  // to 5, not 4, because the failed figure includes rows at the limit.
  EXPECT_EQ(s->NotUploaded, 4);
  EXPECT_EQ(s->Waiting, 3) << "queued, without a service id, never failed";
  EXPECT_EQ(s->Failed, 2) << "queued, without a service id, failed at any count";
  EXPECT_THAT(Ids(repo->GetFailedWaitingUploads(ctx)), ElementsAre(atLimit, failedOnce)) << "the rows counted";

  // A failed query must come back as an error, not as statistics full of zeros.
  auto failed = repo->GetSyncStats(Cancelled());
  EXPECT_FALSE(failed);
}

TEST_F(RepoUploadTest, GridListsLeaveSharesOutButTheNotUploadedOne) {
  // The sort keys rise from 10 to 60 in seeding order, so a list that comes back highest key first
  // is the reverse of it and can't be mistaken for id order.
  int64_t own = Seed({.state = -5, .sortOrder = 10});
  int64_t shared = Seed({.state = -5, .fromShare = true, .sortOrder = 20});
  int64_t uploaded = Seed({.state = 1, .remote = "1", .liked = 1, .sortOrder = 30});
  int64_t trashedLiked = Seed({.state = 2, .remote = "2", .liked = 1, .sortOrder = 40});
  int64_t hidden = Seed({.state = -5, .hidden = 1, .sortOrder = 50});
  int64_t sharedUploaded = Seed({.state = 1, .remote = "3", .fromShare = true, .sortOrder = 60});

  // The main grid drops the trashed, hidden and shared rows, which leaves keys 30 and 10.
  EXPECT_THAT(Ids(repo->GetMediaGridMedia(ctx)), ElementsAre(uploaded, own));
  EXPECT_THAT(Ids(repo->GetMediaGridMediaWhereType(ctx, 0)), ElementsAre(uploaded, own));
  EXPECT_THAT(Ids(repo->GetMediaGridMediaWhereType(ctx, 1)), IsEmpty());
  EXPECT_THAT(Ids(repo->GetMediaGridMediaWithoutCollection(ctx)), ElementsAre(uploaded, own));
  EXPECT_THAT(Ids(repo->GetMediaGridMediaWhereState(ctx, MediaState::Queued)), ElementsAre(own));
  // The one grid list that includes a share: key 20 comes before key 10, and the hidden row stays
  // out.
  EXPECT_THAT(Ids(repo->GetMediaGridMediaWhereStateNotUploaded(ctx)), ElementsAre(shared, own));
  // Trashing does not take a row out of the liked list.
  EXPECT_THAT(Ids(repo->GetLikedMedia(ctx)), ElementsAre(trashedLiked, uploaded));
  EXPECT_THAT(Ids(repo->GetTrashedMedia(ctx)), ElementsAre(trashedLiked));
  // Downloads need a service id and don't care about trash or shares; the order is left open.
  EXPECT_THAT(Ids(repo->GetDownloadableMedia(ctx)), UnorderedElementsAre(uploaded, trashedLiked, sharedUploaded));
  (void)hidden;
}

TEST_F(RepoUploadTest, ModifiedAndLocalRowsAreListed) {
  int64_t dirtyRemote = Seed({.state = 1, .remote = "1", .dirty = 1});
  // Dirty but without a service id, so there is no remote item to send the change to and the row
  // is not listed.
  Seed({.state = -5, .dirty = 1});
  Seed({.state = 1, .remote = "2"});
  int64_t local = Seed({.state = -5, .ref = "/a.jpg"});
  EXPECT_THAT(Ids(repo->GetLocallyModifiedMedia(ctx)), ElementsAre(dirtyRemote));
  EXPECT_THAT(Ids(repo->GetLocalAvailableMedia(ctx)), ElementsAre(local));
}

// ---- bulk actions ----

TEST_F(RepoUploadTest, BulkActionsChangeListedRowsOnly) {
  struct Case {
    const char* name;
    std::function<Error(const std::vector<int64_t>&)> run;
    // Reads the changed column as a number, so that one loop can check flags and states alike.
    std::function<int64_t(const Medium&)> column;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"like", [&](auto& ids) { return repo->SetMediaLikedBulk(ctx, ids, true); }, [](auto& m) { return m.Liked; }, 1},
      {"unlike", [&](auto& ids) { return repo->SetMediaLikedBulk(ctx, ids, false); }, [](auto& m) { return m.Liked; },
       0},
      {"hide", [&](auto& ids) { return repo->SetMediaHiddenBulk(ctx, ids, true); }, [](auto& m) { return m.Hidden; },
       1},
      {"unhide", [&](auto& ids) { return repo->SetMediaHiddenBulk(ctx, ids, false); }, [](auto& m) { return m.Hidden; },
       0},
      {"trash", [&](auto& ids) { return repo->SetMediaStateBulk(ctx, ids, MediaState::Trashed); },
       [](auto& m) { return std::to_underlying(m.State); }, 2},
  };
  int step = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The start value must differ from the wanted one, or an action that did nothing would pass: 1
    // for the cases that want 0, otherwise 0.
    const int64_t start = c.want ? 0 : 1;
    int64_t a = Seed({.state = start, .liked = start, .hidden = start});
    int64_t b = Seed({.state = start, .liked = start, .hidden = start});
    int64_t untouched = Seed({.state = start, .liked = start, .hidden = start});
    const Time now = StartTime().AddSeconds(++step);
    // The clock shows the same instant in a zone one hour ahead. The offset of 0 checked below
    // proves that the action stores the time in UTC.
    clock->Set(now.In(3600));
    // The last id has no row. It must neither fail the call nor create a row, which the row count
    // at the end confirms.
    ASSERT_OK(c.run({a, b, 123456}));
    for (int64_t id : {a, b}) {
      Medium s = Stored(id);
      EXPECT_EQ(c.column(s), c.want);
      // Seeded at 4 and raised once. Together with the dirty flag, this marks the row as changed
      // locally.
      EXPECT_EQ(s.Version, 5);
      EXPECT_EQ(s.Dirty, 1);
      ASSERT_TRUE(s.UpdatedAt);
      EXPECT_EQ(*s.UpdatedAt, now);
      EXPECT_EQ(s.UpdatedAt->Offset(), 0);
    }
    Medium u = Stored(untouched);
    EXPECT_EQ(c.column(u), start);
    EXPECT_EQ(u.Version, 4);
    EXPECT_EQ(u.Dirty, 0);
    // Rows of earlier cases stay in the table, so the total grows by three per case.
    EXPECT_EQ(MediaRows(), 3 * step);
  }
}

TEST_F(RepoUploadTest, UntrashGivesTheLocalOrTheRemoteState) {
  int64_t local = Seed({.state = 2});
  int64_t remote = Seed({.state = 2, .remote = "42"});
  int64_t other = Seed({.state = 2});
  // One call serves both kinds of row: those without a service id get the first state, those with
  // one get the second.
  ASSERT_OK(repo->UntrashMediaBulk(ctx, {local, remote}, MediaState::Queued, MediaState::Uploaded));
  EXPECT_EQ(Stored(local).State, MediaState::Queued);
  EXPECT_EQ(Stored(remote).State, MediaState::Uploaded);
  EXPECT_EQ(Stored(other).State, MediaState::Trashed);
  for (int64_t id : {local, remote}) {
    EXPECT_EQ(Stored(id).Version, 5);
    EXPECT_EQ(Stored(id).Dirty, 1);
    EXPECT_EQ(Stored(id).UpdatedAt, StartTime());
  }
}

TEST_F(RepoUploadTest, EmptyListsRunNothing) {
  // A cancelled context fails every statement, so success shows that none ran.
  const Context done = Cancelled();
  EXPECT_OK(repo->SetMediaLikedBulk(done, {}, true));
  EXPECT_OK(repo->SetMediaHiddenBulk(done, {}, true));
  EXPECT_OK(repo->SetMediaStateBulk(done, {}, MediaState::Trashed));
  EXPECT_OK(repo->UntrashMediaBulk(done, {}, MediaState::Queued, MediaState::Uploaded));
  EXPECT_OK(repo->DeleteNotImported(done, {}));
  // An Error is true when it holds a failure, so this proves that the cancelled context does stop
  // a statement.
  EXPECT_TRUE(repo->SetMediaLikedBulk(done, {1}, true));  // while a list of one does run
}

// One statement per list: a list past the parameter limit fails whole and changes nothing; one
// at the limit goes through.
TEST_F(RepoUploadTest, ListsArePassedWholeUpToTheParameterLimit) {
  const int64_t limit = VariableLimit();
  ASSERT_GT(limit, 3);
  int64_t a = Seed({.state = 2});
  int64_t b = Seed({.state = 2, .remote = "9"});
  // The two real ids come first and the rest, from 1,000,000 up, match no row. The list can thus
  // reach the limit without seeding thousands of rows.
  auto ids = [&](int64_t n) {
    std::vector<int64_t> v = {a, b};
    for (int64_t i = 0; int64_t(v.size()) < n; i++) v.push_back(1'000'000 + i);
    return v;
  };
  // bulkUpdateMedia binds two values before the ids, UntrashMediaBulk three.
  Error err = repo->SetMediaLikedBulk(ctx, ids(limit - 1), true);
  // With the two fixed values, limit - 1 ids need limit + 1 parameters, one too many; limit - 2
  // ids and three values below come to the same.
  EXPECT_TRUE(err);
  err = repo->UntrashMediaBulk(ctx, ids(limit - 2), MediaState::Queued, MediaState::Uploaded);
  EXPECT_TRUE(err);
  EXPECT_EQ(Stored(a).Liked, 0);
  EXPECT_EQ(Stored(a).State, MediaState::Trashed);
  EXPECT_EQ(Stored(a).Version, 4);

  // Now the sums fit exactly: limit - 2 ids plus 2 values, then limit - 3 ids plus 3.
  ASSERT_OK(repo->SetMediaLikedBulk(ctx, ids(limit - 2), true));
  ASSERT_OK(repo->UntrashMediaBulk(ctx, ids(limit - 3), MediaState::Queued, MediaState::Uploaded));
  EXPECT_EQ(Stored(a).Liked, 1);
  EXPECT_EQ(Stored(a).State, MediaState::Queued);
  EXPECT_EQ(Stored(b).State, MediaState::Uploaded);
}

// ---- deletion ----

TEST_F(RepoUploadTest, DeletionsTakeTheFaceVectorsOfExactlyTheDeletedRows) {
  int64_t gone = Seed({.state = 1, .remote = "1"});
  int64_t kept = Seed({.state = 1, .remote = "2"});
  // Faces 1 and 3 belong to the deleted row and face 2 to the other, so removing only one face, or
  // all of them, would show.
  AddFace(1, gone);
  AddFace(2, kept);
  AddFace(3, gone);
  ASSERT_OK(repo->DeleteMedia(ctx, gone));
  EXPECT_FALSE(Exists(gone));
  EXPECT_THAT(FaceMedia(), ElementsAre(kept));
  EXPECT_OK(repo->DeleteMedia(ctx, 999));
  EXPECT_TRUE(Exists(kept));
}

TEST_F(RepoUploadTest, ClearTombstonesKeepsDirtyOnesAndTheirFaces) {
  int64_t sent = Seed({.state = 3, .remote = "1", .dirty = 0});
  // A dirty tombstone still carries a change to push; clearing it would lose the deletion before
  // the service heard of it.
  int64_t pending = Seed({.state = 3, .remote = "2", .dirty = 1});
  int64_t live = Seed({.state = 1, .remote = "3"});
  AddFace(1, sent);
  AddFace(2, pending);
  AddFace(3, live);
  ASSERT_OK(repo->ClearTombstoneMedia(ctx));
  EXPECT_FALSE(Exists(sent));
  EXPECT_TRUE(Exists(pending));
  EXPECT_TRUE(Exists(live));
  EXPECT_THAT(FaceMedia(), ElementsAre(pending, live));
}

// Rows on the service survive every not-imported deletion, even when they match.
TEST_F(RepoUploadTest, NotImportedDeletionsSpareRowsOnTheService) {
  struct Case {
    const char* name;
    std::function<Result<int64_t>()> run;  // the rows deleted, where the operation tells
  };
  const std::vector<Case> cases = {
      {"references",
       [&]() -> Result<int64_t> {
         std::vector<std::string> refs;
         for (int64_t s : {-6, -5, 1, 2, 3}) refs.push_back("/x/" + std::to_string(s));
         refs.push_back("/nowhere");
         if (Error err = repo->DeleteNotImported(ctx, refs)) return Fail(err);
         // DeleteNotImported reports no count, so the expected 2 is returned by hand. For this
         // case the checks on the rows themselves carry the proof.
         return 2;
       }},
      {"type", [&] { return repo->DeleteNotImportedByType(ctx, 1); }},
      {"bucket", [&] { return repo->DeleteNotImportedByCollection(ctx, "cam"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MustExec("DELETE FROM media");
    // Face numbers start again at 1 in each case, so vectors left from the case before would clash
    // or spoil the list.
    MustExec("DELETE FROM face_embeddings");
    std::vector<int64_t> below, above;
    int64_t face = 0;
    // All five rows match the type, the bucket and the listed references. Only their being on the
    // service separates the three that must stay from the two that must go.
    for (int64_t s : {-6, -5, 1, 2, 3}) {
      int64_t id = Seed({.state = s,
                         .type = 1,
                         .remote = s >= 1 ? std::optional<std::string>(std::to_string(s)) : std::nullopt,
                         .ref = "/x/" + std::to_string(s),
                         .bucket = "cam"});
      AddFace(++face, id);
      (s < 1 ? below : above).push_back(id);
    }
    // Differs in type, bucket and reference, so none of the three deletions may reach it.
    int64_t otherBucket = Seed({.state = -5, .type = 0, .ref = "/y", .bucket = "other"});
    AddFace(++face, otherBucket);

    auto deleted = c.run();
    ASSERT_OK(deleted);
    EXPECT_EQ(*deleted, 2);
    for (int64_t id : below) EXPECT_FALSE(Exists(id)) << id;
    for (int64_t id : above) EXPECT_TRUE(Exists(id)) << id;
    EXPECT_TRUE(Exists(otherBucket));
    EXPECT_THAT(FaceMedia(), ElementsAre(above[0], above[1], above[2], otherBucket));
  }
  EXPECT_EQ(*repo->DeleteNotImportedByType(ctx, 2), 0);
  EXPECT_EQ(*repo->DeleteNotImportedByCollection(ctx, "nothing"), 0);
}

TEST_F(RepoUploadTest, DeleteNotImportedStopsAtTheFirstFailure) {
  int64_t first = Seed({.state = -5, .ref = "/1"});
  int64_t second = Seed({.state = -5, .ref = "/2"});
  // The trigger refuses only the second reference, so the first deletion has already succeeded
  // when the call fails.
  MustExec(
      "CREATE TRIGGER refuse_delete BEFORE DELETE ON media WHEN old.local_reference = '/2' "
      "BEGIN SELECT RAISE(ABORT, 'delete refused'); END");
  Error err = repo->DeleteNotImported(ctx, {"/1", "/2"});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("delete refused"));
  // The first row stays deleted: the list is not undone as a whole, and a caller that gets an
  // error must expect part of the work to be done.
  EXPECT_FALSE(Exists(first));
  EXPECT_TRUE(Exists(second));
}

TEST_F(RepoUploadTest, KnownReferencesAreListedOnce) {
  Seed({.ref = "/a"});
  Seed({.ref = "/b"});
  // A row without a reference must not add an empty entry to the list.
  Seed({});
  auto refs = repo->GetAllKnownLocalIdentifiers(ctx);
  ASSERT_OK(refs);
  EXPECT_THAT(*refs, UnorderedElementsAre(std::optional<std::string>("/a"), std::optional<std::string>("/b")));
}

}  // namespace
}  // namespace orvanta::db
