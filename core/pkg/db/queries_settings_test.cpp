// Settings with their dirty marks and the sync folders against the migrated library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "db/queries_settings.h"
#include "db/statement_testing.h"
#include "utils/error_testing.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class SettingsTest : public statement_testing::StatementTest {
 protected:
  // Reads the row with its own SQL, because GetSetting gives the value without the dirty mark. A
  // missing key is reported as a failure under its name and the test goes on with whatever s
  // holds.
  Setting StoredSetting(const std::string& key) {
    Setting s;
    Error err = Library().QueryRowContext(ctx, "SELECT key, value, dirty FROM settings WHERE key = ?", key).Scan(s);
    EXPECT_OK(err) << key;
    return s;
  }
  // Both branches are plain inserts, so the key must not exist yet. ASSERT_OK leaves just this
  // helper on failure, not the calling test, though the failure is recorded.
  void Put(const std::string& key, const std::string& value, bool dirty) {
    Error err = dirty ? SetSettingToSync(q(), ctx, {.Key = key, .Value = value})
                      : SetSetting(q(), ctx, {.Key = key, .Value = value});
    ASSERT_OK(err);
  }
  // Uses EXPECT because ASSERT cannot return from a function with a result; a failed insert yields
  // a default SyncFolder.
  SyncFolder Folder(const std::string& dir, bool enabled = true) {
    auto f = InsertSyncFolder(q(), ctx, {.Directory = dir, .Enabled = enabled});
    EXPECT_OK(f);
    return f.value_or(SyncFolder{});
  }
  SyncFolder Read(int64_t id) {
    auto f = GetSyncFolder(q(), ctx, id);
    EXPECT_OK(f);
    return f.value_or(SyncFolder{});
  }
};

// Keeps the order of the list. The list itself has no defined order, so comparisons of several
// keys use UnorderedElementsAre.
std::vector<std::string> Keys(const std::vector<Setting>& settings) {
  std::vector<std::string> out;
  for (const Setting& s : settings) out.push_back(s.Key);
  return out;
}

// ---- Settings ----

TEST_F(SettingsTest, PlainInsertsAndTheirDirtyMarks) {
  Put("gridGrouping", "month", false);
  Put("backupVideos", "true", true);
  EXPECT_FALSE(StoredSetting("gridGrouping").Dirty);
  EXPECT_TRUE(StoredSetting("backupVideos").Dirty);

  // An existing key refuses both inserts and keeps its value.
  for (Error err : {SetSetting(q(), ctx, {.Key = "gridGrouping", .Value = "day"}),
                    SetSettingToSync(q(), ctx, {.Key = "gridGrouping", .Value = "day"})}) {
    // The extended code shows that the primary key on key refused the insert, and not some other
    // constraint.
    EXPECT_EQ(SqliteCode(err), SQLITE_CONSTRAINT_PRIMARYKEY) << err.Text();
  }
  EXPECT_EQ(StoredSetting("gridGrouping").Value, "month");

  auto value = GetSetting(q(), ctx, "backupVideos");
  ASSERT_OK(value);
  EXPECT_EQ(*value, "true");
  auto missing = GetSetting(q(), ctx, "nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRowsError(missing.error()));

  auto dirty = GetDirtySettings(q(), ctx);
  ASSERT_OK(dirty);
  EXPECT_THAT(Keys(*dirty), ElementsAre("backupVideos"));
  // An Error is true when it holds a failure, so ASSERT_FALSE means success here. A Result is the
  // other way round: true when it holds a value, as in the checks on missing and dirty.
  ASSERT_FALSE(SetSettinDirty(q(), ctx, {.Dirty = false, .Key = "backupVideos"}));
  ASSERT_FALSE(SetSettinDirty(q(), ctx, {.Dirty = true, .Key = "gridGrouping"}));
  // The unknown key is neither an error nor created: the dirty list below holds gridGrouping
  // alone.
  ASSERT_FALSE(SetSettinDirty(q(), ctx, {.Dirty = true, .Key = "nothing"}));
  dirty = GetDirtySettings(q(), ctx);
  ASSERT_TRUE(dirty);
  EXPECT_THAT(Keys(*dirty), ElementsAre("gridGrouping"));

  auto all = GetAllSettings(q(), ctx);
  ASSERT_OK(all);
  EXPECT_THAT(Keys(*all), UnorderedElementsAre("gridGrouping", "backupVideos"));

  ASSERT_FALSE(ClearSetting(q(), ctx, "gridGrouping"));
  // Deleting a key that is not there succeeds as well, and backupVideos is left untouched.
  ASSERT_FALSE(ClearSetting(q(), ctx, "nothing"));
  EXPECT_THAT(Keys(GetAllSettings(q(), ctx).value()), ElementsAre("backupVideos"));
  ASSERT_FALSE(ClearAllSettings(q(), ctx));
  EXPECT_THAT(GetAllSettings(q(), ctx).value(), IsEmpty());
  EXPECT_THAT(GetDirtySettings(q(), ctx).value(), IsEmpty());
}

TEST_F(SettingsTest, ValuesFromTheServiceRespectLocalChanges) {
  struct Case {
    const char* name;
    // Without a value the key is absent before the remote write, which exercises the insert part
    // of the statement.
    std::optional<std::pair<std::string, bool>> stored;  // value, dirty
    std::string remote;
    std::string wantValue;
    bool wantDirty;
  };
  // The cases cover a missing key, a clean one, and a dirty one with an equal or a different
  // value. Just the last keeps the stored row: it is dirty, and "off" differs from "on", so the
  // update is skipped.
  const std::vector<Case> cases = {
      {"new key", std::nullopt, "on", "on", false},
      {"clean key is overwritten", std::pair<std::string, bool>{"off", false}, "on", "on", false},
      {"dirty key with the same value becomes clean", std::pair<std::string, bool>{"on", true}, "on", "on", false},
      {"dirty key with another value stays", std::pair<std::string, bool>{"off", true}, "on", "off", true},
  };
  for (const Case& c : cases) {
    // The cases share the key "flag", and Put would fail on a row left by the previous one.
    ASSERT_FALSE(ClearAllSettings(q(), ctx));
    if (c.stored) Put("flag", c.stored->first, c.stored->second);
    ASSERT_FALSE(SetOrUpdateRemoteSetting(q(), ctx, {.Key = "flag", .Value = c.remote}));
    Setting s = StoredSetting("flag");
    EXPECT_EQ(s.Value, c.wantValue) << c.name;
    EXPECT_EQ(s.Dirty, c.wantDirty) << c.name;
  }
}

TEST_F(SettingsTest, ReplaceIsDeleteAndInsertInOneStatement) {
  // The key does not exist yet, so this takes the insert part and shows that the default of dirty
  // is false.
  ASSERT_FALSE(ReplaceSetting(q(), ctx, {.Key = "installDate", .Value = "2024-01-01T00:00:00Z"}));
  Setting s = StoredSetting("installDate");
  EXPECT_EQ(s.Value, "2024-01-01T00:00:00Z");
  EXPECT_FALSE(s.Dirty);

  // A dirty key ends clean with the new value, as after deleting and inserting it.
  Put("backupCamera", "true", true);
  // Now the key exists and is dirty, so the conflict part runs and has to clear the mark.
  ASSERT_FALSE(ReplaceSetting(q(), ctx, {.Key = "backupCamera", .Value = "false"}));
  s = StoredSetting("backupCamera");
  EXPECT_EQ(s.Value, "false");
  EXPECT_FALSE(s.Dirty);

  // Inside a caller's transaction, and rolled back with it: the old value is never lost.
  Error err = Tx(Library(), [&](Db& tx) -> Error {
    // Writes through tx, so the read on the next line sees "maybe" before anything is committed.
    if (Error e = ReplaceSetting(tx, ctx, {.Key = "backupCamera", .Value = "maybe"})) return e;
    EXPECT_EQ(GetSetting(tx, ctx, "backupCamera").value_or(""), "maybe");
    // Returning an error makes Tx roll back and hand the same error on, which is why "abort" is
    // expected afterwards.
    return Error("abort");
  });
  EXPECT_EQ(err.Text(), "abort");
  EXPECT_EQ(StoredSetting("backupCamera").Value, "false");
  // installDate and backupCamera: the repeated replacements updated the second row and added none.
  EXPECT_EQ(Number("SELECT COUNT(*) FROM settings"), 2);
}

// ---- Sync folders ----

TEST_F(SettingsTest, AddingAFolder) {
  SyncFolder f = Folder("/home/ada/Pictures", false);
  // The first row of an empty table gets id 1.
  EXPECT_EQ(f.ID, 1);
  EXPECT_EQ(f.Directory, "/home/ada/Pictures");
  EXPECT_EQ(f.Status, "NEW");
  EXPECT_FALSE(f.LastScan);
  EXPECT_EQ(f.ImageCount + f.VideoCount + f.LivePhotoCount + f.IgnoredCount, 0);
  EXPECT_FALSE(f.Enabled);
  EXPECT_TRUE(Folder("/home/ada/Videos").Enabled);

  // The core recognises a folder added twice by SQLite's text.
  auto twice = InsertSyncFolder(q(), ctx, {.Directory = "/home/ada/Pictures", .Enabled = true});
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error().Text(), HasSubstr("UNIQUE constraint failed"));
  EXPECT_EQ(Number("SELECT COUNT(*) FROM sync_folder"), 2);

  auto byName = GetSyncFolderByName(q(), ctx, "/home/ada/Pictures");
  ASSERT_OK(byName);
  EXPECT_EQ(byName->ID, f.ID);
  // Each text differs from the stored one in a single respect: case, a trailing separator, or a %
  // that would match if the lookup used LIKE.
  for (const char* other : {"/home/ada/pictures", "/home/ada/Pictures/", "/home/ada/Pictures%"}) {
    auto r = GetSyncFolderByName(q(), ctx, other);
    ASSERT_FALSE(r) << other;
    EXPECT_TRUE(IsNoRowsError(r.error()));
  }
  auto missing = GetSyncFolder(q(), ctx, 99);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRowsError(missing.error()));
}

TEST_F(SettingsTest, FolderUpdatesAndScans) {
  SyncFolder a = Folder("/a");
  SyncFolder b = Folder("/b");
  // A quarter of a second and an offset of 3600 seconds (+01:00) show below whether storing keeps
  // both the fraction and the zone.
  const Time scan = Time::Date(2024, 3, 9, 14, 5, 0, 250'000'000, 3600);

  // The four counts differ from one another, so two swapped placeholders would show up in the
  // reads below.
  ASSERT_FALSE(UpdateSyncFolderCounts(
      q(), ctx, {.ImageCount = 10, .VideoCount = 2, .LivePhotoCount = 3, .IgnoredCount = 4, .ID = a.ID}));
  ASSERT_FALSE(UpdateSyncFolderEnabled(q(), ctx, {.Enabled = false, .ID = a.ID}));
  ASSERT_FALSE(UpdateSyncFolderStatus(q(), ctx, {.Status = "SCANNED", .ID = a.ID}));
  for (int64_t id : {a.ID, b.ID}) ASSERT_FALSE(UpdateSyncFolderLastScan(q(), ctx, {.LastScan = scan, .ID = id}));

  SyncFolder got = Read(a.ID);
  EXPECT_EQ(got.ImageCount, 10);
  EXPECT_EQ(got.VideoCount, 2);
  EXPECT_EQ(got.LivePhotoCount, 3);
  EXPECT_EQ(got.IgnoredCount, 4);
  EXPECT_FALSE(got.Enabled);
  EXPECT_EQ(got.Status, "SCANNED");
  ASSERT_TRUE(got.LastScan);
  EXPECT_EQ(*got.LastScan, scan);
  // Checked apart from the time itself, so that the stored offset is covered too and not just the
  // instant.
  EXPECT_EQ(got.LastScan->Offset(), 3600);

  // Clears one folder's scan by an absent time; folder a keeps its scan, so ResetLastScan below
  // still has something to clear.
  ASSERT_FALSE(UpdateSyncFolderLastScan(q(), ctx, {.LastScan = std::nullopt, .ID = b.ID}));
  EXPECT_FALSE(Read(b.ID).LastScan);
  EXPECT_TRUE(Read(b.ID).Enabled);

  // Updates of an unknown id change nothing and succeed; reading it back is the caller's check.
  ASSERT_FALSE(UpdateSyncFolderStatus(q(), ctx, {.Status = "X", .ID = 99}));
  ASSERT_FALSE(UpdateSyncFolderCounts(q(), ctx, {.ImageCount = 1, .ID = 99}));

  // Forgetting the last scans keeps everything else.
  ASSERT_FALSE(ResetLastScan(q(), ctx));
  auto all = GetSyncFolders(q(), ctx);
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 2u);
  // The list has no defined order, so folder a is picked out by its id.
  for (const SyncFolder& f : *all) {
    EXPECT_FALSE(f.LastScan) << f.Directory;
    if (f.ID == a.ID) {
      EXPECT_EQ(f.Status, "SCANNED");
      EXPECT_EQ(f.ImageCount, 10);
      EXPECT_FALSE(f.Enabled);
    }
  }
}

TEST_F(SettingsTest, RemovingFolders) {
  SyncFolder a = Folder("/a");
  Folder("/b");
  Folder("/c");
  ASSERT_FALSE(DeleteSyncFolder(q(), ctx, a.ID));
  ASSERT_FALSE(DeleteSyncFolderByName(q(), ctx, "/B"));  // exact text only
  ASSERT_FALSE(DeleteSyncFolder(q(), ctx, 99));
  std::vector<std::string> dirs;
  auto folders = GetSyncFolders(q(), ctx);
  ASSERT_OK(folders);
  for (const SyncFolder& f : *folders) dirs.push_back(f.Directory);
  EXPECT_THAT(dirs, UnorderedElementsAre("/b", "/c"));
  ASSERT_FALSE(DeleteSyncFolderByName(q(), ctx, "/b"));
  EXPECT_EQ(Number("SELECT COUNT(*) FROM sync_folder"), 1);

  ASSERT_FALSE(ClearAllSyncDirectories(q(), ctx));
  EXPECT_EQ(Number("SELECT COUNT(*) FROM sync_folder"), 0);
  // The first clear emptied the table; without a new row the second clear would pass without
  // deleting anything.
  Folder("/d");
  ASSERT_FALSE(ClearSyncFolders(q(), ctx));
  EXPECT_EQ(Number("SELECT COUNT(*) FROM sync_folder"), 0);
}

}  // namespace
}  // namespace orvanta::db
