// The sync folders: adding, reading, the setters and their unknown ids, resets and removal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/repo.h"
#include "db/repo_testing.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

class RepoSyncFoldersTest : public repo_testing::RepoFixture {
 protected:
  SyncFolder Add(const std::string& dir, bool enabled = true) {
    // A failed add is recorded as a test failure, but the test goes on with an empty folder, so
    // the missing result is never dereferenced.
    auto f = repo->AddSyncDirectory(ctx, dir, enabled);
    EXPECT_OK(f) << dir;
    return f ? *f : SyncFolder{};
  }

  // Every folder as the table holds it, by id.
  std::map<int64_t, SyncFolder> All() {
    // Keying by id lets the tests look folders up without depending on the order in which the
    // query returns them.
    std::map<int64_t, SyncFolder> out;
    auto all = repo->GetSyncDirectories(ctx);
    EXPECT_OK(all);
    if (all) {
      // The key is taken from f before the assignment moves its contents away, so the id is still
      // intact.
      for (SyncFolder& f : *all) out[f.ID] = std::move(f);
    }
    return out;
  }
};

// Compares the folders field by field, so a test can show that a call left a row wholly untouched.
// A field added to SyncFolder has to be added here too, or changes to it go unnoticed.
bool Same(const SyncFolder& a, const SyncFolder& b) {
  return a.ID == b.ID && a.Directory == b.Directory && a.Status == b.Status && a.LastScan == b.LastScan &&
         a.ImageCount == b.ImageCount && a.VideoCount == b.VideoCount && a.LivePhotoCount == b.LivePhotoCount &&
         a.IgnoredCount == b.IgnoredCount && a.Enabled == b.Enabled;
}

TEST_F(RepoSyncFoldersTest, ANewFolderIsNewNeverScannedAndEmpty) {
  for (bool enabled : {true, false}) {
    // Each round needs its own directory, because adding the same one twice is refused.
    const std::string dir = enabled ? "/home/ada/Pictures" : "/home/ada/Videos";
    SyncFolder f = Add(dir, enabled);
    EXPECT_GT(f.ID, 0);
    EXPECT_EQ(f.Directory, dir);
    EXPECT_EQ(f.Status, "NEW");
    EXPECT_EQ(f.LastScan, std::nullopt);
    EXPECT_EQ(f.ImageCount + f.VideoCount + f.LivePhotoCount + f.IgnoredCount, 0);
    EXPECT_EQ(f.Enabled, enabled);

    auto byId = repo->GetSyncDirectory(ctx, f.ID);
    ASSERT_OK(byId);
    EXPECT_TRUE(Same(*byId, f));
    auto byName = repo->GetSyncDirectoryByName(ctx, dir);
    ASSERT_OK(byName);
    EXPECT_TRUE(Same(*byName, f));
  }
  EXPECT_EQ(All().size(), 2u);
}

TEST_F(RepoSyncFoldersTest, ADirectoryIsAddedOnce) {
  SyncFolder first = Add("/data/photos", false);
  // Distinct counts and the disabled flag make the row recognisable: if the second add, which asks
  // for enabled, overwrote it, the comparison below would fail.
  ASSERT_OK(repo->SetSyncDirectoryCounts(ctx, first.ID, 1, 2, 3, 4));
  // The folder returned by Add predates the counts, so it is read again to serve as the expected
  // value.
  first = *repo->GetSyncDirectory(ctx, first.ID);

  auto again = repo->AddSyncDirectory(ctx, "/data/photos", true);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Text(), HasSubstr("UNIQUE constraint failed"));
  EXPECT_TRUE(IsConstraintError(again.error()));
  EXPECT_FALSE(IsNoRowsError(again.error()));

  auto all = All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(Same(all[first.ID], first));

  // Exact text: another spelling is another folder.
  EXPECT_NE(Add("/data/photos/").ID, first.ID);
}

TEST_F(RepoSyncFoldersTest, UnknownFoldersAreTold) {
  SyncFolder f = Add("/data/a");
  // A last scan is set so that a call which wrongly clears or overwrites this row is noticed.
  ASSERT_OK(repo->SetSyncDirectoryLastScan(ctx, f.ID, StartTime()));
  f = *repo->GetSyncDirectory(ctx, f.ID);
  // The table holds a single folder, so an id 100 higher matches nothing.
  const int64_t unknown = f.ID + 100;

  struct Case {
    const char* name;
    std::function<Error()> call;
    // The three setters that read the row back report an unknown id. Changing the enabled flag and
    // the two removals succeed silently when nothing matches.
    bool noRows;  // else no error
  };
  const Case cases[] = {
      {"status", [&] { return repo->SetSyncDirectoryStatus(ctx, unknown, "SCANNED"); }, true},
      {"last scan", [&] { return repo->SetSyncDirectoryLastScan(ctx, unknown, StartTime()); }, true},
      {"counts", [&] { return repo->SetSyncDirectoryCounts(ctx, unknown, 1, 1, 1, 1); }, true},
      {"enabled", [&] { return repo->SetSyncDirectoryEnabled(ctx, unknown, false); }, false},
      {"remove", [&] { return repo->RemoveSyncDirectory(ctx, "/data/none"); }, false},
      {"delete", [&] { return repo->DeleteSyncDirectory(ctx, unknown); }, false},
  };
  for (const Case& c : cases) {
    Error err = c.call();
    if (c.noRows) {
      EXPECT_TRUE(IsNoRowsError(err)) << c.name << ": " << err.Text();
    } else {
      EXPECT_OK(err) << c.name;
    }
    auto all = All();
    ASSERT_EQ(all.size(), 1u) << c.name;
    // The known folder is compared after each call, which would catch a statement that touches
    // rows other than the one asked for.
    EXPECT_TRUE(Same(all[f.ID], f)) << c.name;
  }
  EXPECT_TRUE(IsNoRowsError(repo->GetSyncDirectory(ctx, unknown).error()));
  EXPECT_TRUE(IsNoRowsError(repo->GetSyncDirectoryByName(ctx, "/data/none").error()));
}

TEST_F(RepoSyncFoldersTest, TheSettersChangeTheirOwnFolderOnly) {
  SyncFolder a = Add("/data/a");
  SyncFolder b = Add("/data/b");
  // The 123 milliseconds check that the stored time keeps its fraction; the comparison below is in
  // nanoseconds.
  const Time scanned = Time::Unix(1714560000, 123'000'000);
  ASSERT_OK(repo->SetSyncDirectoryStatus(ctx, a.ID, "SCANNED"));
  ASSERT_OK(repo->SetSyncDirectoryLastScan(ctx, a.ID, scanned));
  // Four different numbers, so that counts stored in each other's columns would show.
  ASSERT_OK(repo->SetSyncDirectoryCounts(ctx, a.ID, 10, 20, 3, 4));
  ASSERT_OK(repo->SetSyncDirectoryEnabled(ctx, a.ID, false));

  auto all = All();
  const SyncFolder& got = all[a.ID];
  EXPECT_EQ(got.Status, "SCANNED");
  ASSERT_TRUE(got.LastScan);
  EXPECT_EQ(got.LastScan->UnixNano(), scanned.UnixNano());
  EXPECT_EQ(got.ImageCount, 10);
  EXPECT_EQ(got.VideoCount, 20);
  EXPECT_EQ(got.LivePhotoCount, 3);
  EXPECT_EQ(got.IgnoredCount, 4);
  EXPECT_FALSE(got.Enabled);
  // Folder b must still equal what Add returned, although all four setters ran on its neighbour.
  EXPECT_TRUE(Same(all[b.ID], b));
}

TEST_F(RepoSyncFoldersTest, AFailingUpdateIsWrapped) {
  SyncFolder f = Add("/data/a");
  // The trigger fires for each row about to be updated, so the folder has to exist first; an
  // update that matches no row would not fail.
  MustExec("CREATE TRIGGER frozen BEFORE UPDATE ON sync_folder BEGIN SELECT RAISE(ABORT, 'folders are frozen'); END");
  struct Case {
    std::function<Error()> call;
    std::string text;
  };
  const Case cases[] = {
      {[&] { return repo->SetSyncDirectoryStatus(ctx, f.ID, "X"); }, "error updating sync directory status: "},
      {[&] { return repo->SetSyncDirectoryLastScan(ctx, f.ID, StartTime()); },
       "error updating sync directory last-scan: "},
      {[&] { return repo->SetSyncDirectoryCounts(ctx, f.ID, 1, 2, 3, 4); },
       "error updating sync directory counts " + std::to_string(f.ID) + ": "},
      {[&] { return repo->SetSyncDirectoryEnabled(ctx, f.ID, false); }, "error updating sync directory enabled: "},
  };
  for (const Case& c : cases) {
    Error err = c.call();
    // The text must begin with the setter's own prefix, with the cause after it. For the counts
    // the prefix also carries the folder's id.
    EXPECT_TRUE(err.Text().starts_with(c.text)) << err.Text();
    EXPECT_THAT(err.Text(), HasSubstr("folders are frozen"));
    // The error comes from the update itself and not from reading the row afterwards.
    EXPECT_FALSE(IsNoRowsError(err));
  }
  // The aborted updates must have left the row as it was added.
  EXPECT_TRUE(Same(All()[f.ID], f));
}

TEST_F(RepoSyncFoldersTest, AResetForgetsEveryLastScanAndKeepsTheCounts) {
  SyncFolder a = Add("/data/a");
  SyncFolder b = Add("/data/b");
  // This folder gets neither a scan nor counts, so it shows that the reset leaves an untouched row
  // alone.
  SyncFolder c = Add("/data/c");
  for (const SyncFolder& f : {a, b}) {
    ASSERT_OK(repo->SetSyncDirectoryLastScan(ctx, f.ID, StartTime()));
    // The image count is the folder's own id, so it differs between a and b, and values mixed up
    // between the rows would be noticed.
    ASSERT_OK(repo->SetSyncDirectoryCounts(ctx, f.ID, f.ID, 2, 3, 4));
  }
  ASSERT_OK(repo->ResetSyncFoldersLastScan(ctx));
  auto all = All();
  ASSERT_EQ(all.size(), 3u);
  for (const SyncFolder& f : {a, b}) {
    EXPECT_EQ(all[f.ID].LastScan, std::nullopt);
    EXPECT_EQ(all[f.ID].ImageCount, f.ID);
    EXPECT_EQ(all[f.ID].IgnoredCount, 4);
  }
  EXPECT_TRUE(Same(all[c.ID], c));
}

// What the scans know is read by folder: a path below it at any depth, not one of a folder whose
// name only begins the same; a file remembered again replaces what was known of it.
TEST_F(RepoSyncFoldersTest, KnownFilesAreReadBelowTheirFolderAndRememberedOncePerPath) {
  // Only the first two paths lie below "/data/a", one of them two levels deeper. The other two
  // merely begin with the same text and must not be returned for it.
  const LocalFile files[] = {
      {.Path = "/data/a/x.jpg", .Size = 1, .Modified = 2, .Changed = 3},
      {.Path = "/data/a/2024/deep/y.mp4", .Size = 4, .Modified = 5, .Changed = 6},
      {.Path = "/data/ab/z.jpg", .Size = 7, .Modified = 8, .Changed = 9},
      {.Path = "/data/a.jpg", .Size = 10, .Modified = 11, .Changed = 12},
  };
  ASSERT_OK(repo->RememberLocalFiles(ctx, {std::begin(files), std::end(files)}));
  // Sorting by path makes the expected lists independent of the query's order. The deep file comes
  // first because '2' sorts before 'x'.
  auto sorted = [&](const std::string& directory) {
    auto known = repo->GetKnownLocalFiles(ctx, directory);
    EXPECT_OK(known);
    std::vector<LocalFile> out = known ? *known : std::vector<LocalFile>{};
    std::sort(out.begin(), out.end(), [](const LocalFile& x, const LocalFile& y) { return x.Path < y.Path; });
    return out;
  };
  EXPECT_THAT(sorted("/data/a"), ElementsAre(files[1], files[0]));
  EXPECT_THAT(sorted("/data/a/"), ElementsAre(files[1], files[0]));
  EXPECT_THAT(sorted("/data/ab"), ElementsAre(files[2]));
  // The parent folder covers all four, including those left out for "/data/a".
  EXPECT_THAT(sorted("/data"), SizeIs(4));

  // It has the path of files[0] with different values in the other fields, so the next check shows
  // a replacement and not a second entry.
  const LocalFile changed{.Path = "/data/a/x.jpg", .Size = 100, .Modified = 200, .Changed = 300};
  ASSERT_OK(repo->RememberLocalFiles(ctx, {changed}));
  EXPECT_THAT(sorted("/data/a"), ElementsAre(files[1], changed));

  ASSERT_OK(repo->ForgetLocalFile(ctx, "/data/a/x.jpg"));
  ASSERT_OK(repo->ForgetLocalFile(ctx, "/data/a/never.jpg"));
  EXPECT_THAT(sorted("/data/a"), ElementsAre(files[1]));
}

TEST_F(RepoSyncFoldersTest, MediaCountsAreTheLibrarysRowsBelowTheFolder) {
  struct Row {
    std::string reference;
    int64_t type, state;
  };
  // Five rows of type 0 lie below the folder, but 4 images are expected because trash is left out;
  // clip.mp4 and live.heic add one video and one live photo. Pictures2, Pictures.jpg and Picture
  // only resemble the folder's name and fall outside its range.
  const Row rows[] = {
      {"/home/ada/Pictures/a.jpg", 0, -5},        {"/home/ada/Pictures/Trip/b.jpg", 0, 1},
      {"/home/ada/Pictures/c.jpg", 0, -6},        {"/home/ada/Pictures/clip.mp4", 1, -5},
      {"/home/ada/Pictures/live.heic", 2, 1},     {"/home/ada/Pictures/old.jpg", 0, 2},
      {"/home/ada/Pictures2/d.jpg", 0, -5},       {"/home/ada/Pictures.jpg", 0, -5},
      {"/home/ada/Pictures/x.zip/e.jpg", 0, -5},  {"/home/ada/Picture/f.jpg", 0, -5},
  };
  for (const Row& r : rows) {
    ASSERT_OK(repo->InsertNotImported(ctx, r.reference, "n", Time::Unix(1700000000), r.type, MediaState(r.state), "",
                                      {}, false, false));
  }
  // Both spellings must give the same counts, as trailing slashes are dropped before the range is
  // built.
  for (const std::string dir : {"/home/ada/Pictures", "/home/ada/Pictures/"}) {
    SCOPED_TRACE(dir);
    // This folder is never added to the table: counting needs only its directory. The id 7 and the
    // status are there to show that the other fields come back unchanged.
    SyncFolder folder{.ID = 7, .Directory = dir, .Status = "NEW"};
    auto counted = repo->CountSyncDirectoryMedia(ctx, folder);
    ASSERT_OK(counted);
    EXPECT_EQ(counted->ImageCount, 4) << "below it at any depth and inside its archives, trash left out";
    EXPECT_EQ(counted->VideoCount, 1);
    EXPECT_EQ(counted->LivePhotoCount, 1);
    EXPECT_EQ(counted->IgnoredCount, 1);
    EXPECT_EQ(counted->ID, 7);
    EXPECT_EQ(counted->Status, "NEW");
  }
  // With no media below the folder the call still succeeds and gives zeros, not a no-rows error.
  auto empty = repo->CountSyncDirectoryMedia(ctx, SyncFolder{.Directory = "/srv/none"});
  ASSERT_OK(empty);
  EXPECT_EQ(empty->ImageCount + empty->VideoCount + empty->LivePhotoCount + empty->IgnoredCount, 0);
}

TEST_F(RepoSyncFoldersTest, FoldersAreRemovedByDirectoryOrId) {
  SyncFolder a = Add("/data/a");
  SyncFolder b = Add("/data/b");
  SyncFolder c = Add("/data/c");
  // One folder goes by directory and one by id, so b is the only one that may remain.
  ASSERT_OK(repo->RemoveSyncDirectory(ctx, "/data/a"));
  ASSERT_OK(repo->DeleteSyncDirectory(ctx, c.ID));
  auto all = All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(Same(all[b.ID], b));
  // The removal by directory has to make the folder's id unknown as well.
  EXPECT_TRUE(IsNoRowsError(repo->GetSyncDirectory(ctx, a.ID).error()));

  // A removed directory can be added again.
  EXPECT_EQ(Add("/data/a").Directory, "/data/a");
}

}  // namespace
}  // namespace orvanta::db
