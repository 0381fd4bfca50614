// The logout wipe and the local account reset over a library with a row of every kind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db/repo.h"
#include "db/repo_testing.h"
#include "utils/process_testing.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The tables either wipe empties; the sync folders, settings and users are checked apart.
const char* const kWipedTables[] = {
    "media",      "search_label",      "search_label_media", "collection",
    "collection_media", "log",          "cache_access_stat",  "face_embeddings",
    "clusters",   "face_cluster_exclusions",
};

// Each test starts from one filled library and then checks two sides of a wipe: the rows left in
// the tables and what the repository still answers, since a value read before the wipe may be
// cached.
class RepoWipeTest : public repo_testing::RepoFixture {
 protected:
  // FillLibrary's ASSERT_OK returns from that function alone. That is enough here: nothing follows
  // the call, and googletest skips the test body after a fatal failure in SetUp.
  void SetUp() override { FillLibrary(); }

  // A signed-in account with its sync positions, and a row in every table.
  void FillLibrary() {
    // The id goes in as text and comes back from GetAccountId as the number 4711. The storage
    // figures are non-zero so that a reset to 0 shows.
    ASSERT_OK(repo->SetAccount(ctx, {.AccountID = "4711",
                                     .Email = "ada@example.org",
                                     .FirstName = "Ada",
                                     .LastName = "Lovelace",
                                     .SupportToken = "support-token",
                                     .ApiKey = "api-key",
                                     .Language = "de",
                                     .IndexKey = {1, 2},
                                     .DefaultCollectionKey = {3, 4},
                                     .LabelKey = {5, 6},
                                     .MainKey = {7, 8},
                                     .DefaultCollectionID = "9001",
                                     .StorageUsedByMe = 10,
                                     .StorageUsed = 20,
                                     .StorageAvailable = 30,
                                     .FeatureFlags = {{"faceRecognition", true}}}));
    // Each value repeats its key, so remoteMediaCursor holds "at-remoteMediaCursor" and a mixed-up
    // or leftover cursor is recognisable.
    for (const char* key : {"remoteSearchLabelCursor", "remoteMediaCursor", "remoteCollectionMediaCursor",
                            "remoteCollectionCursor", "initialRemoteMediaCursor", "initialRemoteHasNext"}) {
      ASSERT_OK(repo->SetSetting(ctx, key, std::string("at-") + key));
    }
    ASSERT_OK(repo->SetVeryFirstQueryTime(ctx, StartTime()));
    // Both settings differ from what Clear puts back, which is kBackupModeManual and 3 columns.
    // With the defaults here, the tests could not tell a kept value from a restored one.
    ASSERT_OK(repo->SetBackupMode(ctx, std::string(kBackupModeAll)));
    ASSERT_OK(repo->SetGridColumnCount(ctx, 5));

    for (const char* dir : {"/home/ada/Pictures", "/home/ada/Videos"}) {
      auto f = repo->AddSyncDirectory(ctx, dir, true);
      ASSERT_OK(f);
      ASSERT_OK(repo->SetSyncDirectoryLastScan(ctx, f->ID, StartTime()));
    }

    // Referenced rows go in before the rows that point at them: this user before media 2, the
    // labels and the collection before their links.
    MustExec("INSERT INTO user (remote_id, first_name, last_name) VALUES (77, 'Grace', 'Hopper')");
    // Media 1 has no owner; media 2 comes from a share and belongs to user 77. The wipes thus
    // delete a media row whose owner has to stay.
    MustExec(
        "INSERT INTO media (id, ts, remote_id, type, state, updated_at, file_name, sort_order, owner_id, from_share) "
        "VALUES (1, '2024-01-01 00:00:00+00:00', '500', 0, 1, '2024-01-01 00:00:00+00:00', 'a.jpg', 1, NULL, 0), "
        "(2, '2024-01-02 00:00:00+00:00', '501', 0, 1, '2024-01-02 00:00:00+00:00', 'b.jpg', 2, 77, 1)");
    MustExec("INSERT INTO search_label (id, language, label_type, text, autocomplete_order) "
             "VALUES (1, 0, 1, 'Berlin', 1), (2, 0, 4, 'Ada', 2)");
    MustExec("INSERT INTO search_label_media (media_id, label_id) VALUES (1, 1), (1, 2)");
    MustExec("INSERT INTO collection (id, name, updated_at) VALUES (1, 'Trip', '2024-01-01 00:00:00+00:00')");
    MustExec("INSERT INTO collection_media (media_id, collection_id, updated_at) "
             "VALUES (1, 1, '2024-01-01 00:00:00+00:00')");
    MustExec("INSERT INTO log (ts, level, message, attributes) VALUES (1, 8, 'boom', '')");
    MustExec("INSERT INTO cache_access_stat (type, reference, part, size) VALUES (10, 1, 0, 3), (70, 1, 0, 4)");
    MustExec("INSERT INTO clusters (id, name) VALUES (1, 'Ada')");
    // 128 floats fill the embedding column's fixed width; the blob is their raw bytes, 128 * 4 =
    // 512 of them.
    std::vector<float> v(128, 0.25f);
    Bytes blob(reinterpret_cast<const uint8_t*>(v.data()), reinterpret_cast<const uint8_t*>(v.data() + v.size()));
    MustExec(
        "INSERT INTO face_embeddings (embedding, id, media_id, model, representation, topleft_x, topleft_y, width, "
        "height, cluster_id, dirty, state, core) VALUES (?, 11, 1, 1, 'r', 0.1, 0.2, 0.3, 0.4, 1, 0, 0, 1)",
        blob);
    // This gives the exclusions table its row. A delete trigger fires per row, so on an empty
    // table the rollback cases for it would not fail.
    MustExec("INSERT INTO face_cluster_exclusions (face_id, cluster_id) VALUES (11, 1)");
  }

  int64_t Count(const std::string& table) { return Scalar<int64_t>("SELECT count(*) FROM " + table); }

  // The row count of every table, the settings as stored and the folders' last scans: what a
  // failed wipe must leave as it was.
  std::map<std::string, std::vector<std::string>> Snapshot() {
    std::map<std::string, std::vector<std::string>> out;
    for (const char* t : kWipedTables) out[t] = {std::to_string(Count(t))};
    out["user"] = {std::to_string(Count("user"))};
    // The query text doubles as the map key. coalesce is needed because joining NULL with || makes
    // the whole text NULL: an unscanned folder reads "/home/ada/Videos@-".
    for (const char* sql : {"SELECT key || '=' || value || '/' || dirty FROM settings ORDER BY key",
                            "SELECT directory || '@' || coalesce(last_scan, '-') FROM sync_folder ORDER BY id"}) {
      out[sql] = ScanAll<std::string>(sql);
    }
    return out;
  }

  std::vector<std::optional<std::string>> LastScans() {
    return ScanAll<std::optional<std::string>>("SELECT last_scan FROM sync_folder ORDER BY id");
  }

  void ExpectWipedTablesEmpty() {
    // EXPECT lets the loop go on after a failure, so one run names every table that still has
    // rows.
    for (const char* t : kWipedTables) EXPECT_EQ(Count(t), 0) << t;
    EXPECT_EQ(Count("user"), 1);
  }
};

TEST_F(RepoWipeTest, ClearLeavesTheDefaultsTheFoldersAndTheUsers) {
  // These reads have to come before the wipe: an answer remembered from here would show up as a
  // wrong result after Clear.
  ASSERT_EQ(repo->GetAccountId(), 4711);
  ASSERT_TRUE(repo->IsLoggedIn(ctx));
  ASSERT_EQ(repo->GetSetting(ctx, "remoteMediaCursor"), "at-remoteMediaCursor");

  ASSERT_OK(repo->Clear(ctx));

  auto all = repo->GetAllSettings(ctx);
  ASSERT_OK(all);
  std::map<std::string, std::string> settings;
  for (const Setting& s : *all) settings[s.Key] = s.Value;
  // Comparing the whole map also fails on a setting too many, such as a leftover email or cursor,
  // and not just on a missing default.
  EXPECT_EQ(settings, (std::map<std::string, std::string>{{"backupCamera", "true"},
                                                          {"backupVideos", "true"},
                                                          {"gridGrouping", "month"},
                                                          {"gridColumnCount", "3"},
                                                          {"remoteStorageUsedByMe", "0"},
                                                          {"remoteStorageUsed", "0"},
                                                          {"remoteStorageAvailable", "0"}}));
  EXPECT_FALSE(repo->IsLoggedIn(ctx));
  EXPECT_EQ(repo->GetSetting(ctx, "remoteMediaCursor"), std::nullopt);
  EXPECT_EQ(repo->GetGridColumnCount(ctx), 3);
  EXPECT_EQ(repo->GetBackupMode(ctx), kBackupModeManual);
  // installDate is no part of the defaults that Clear restores, so it stays absent until a new
  // repository is made below.
  EXPECT_EQ(repo->GetSetting(ctx, "installDate"), std::nullopt);
  EXPECT_THAT(LastScans(), ElementsAre(std::nullopt, std::nullopt));
  ExpectWipedTablesEmpty();

  // The account id is read again: another login answers its own id.
  ASSERT_OK(repo->SetAccount(ctx, {.AccountID = "815",
                                   .Email = "grace@example.org",
                                   .FirstName = "Grace",
                                   .LastName = "Hopper",
                                   .SupportToken = "t",
                                   .ApiKey = "k",
                                   .Language = "en",
                                   .IndexKey = {1},
                                   .DefaultCollectionKey = {2},
                                   .LabelKey = {3},
                                   .MainKey = {4},
                                   .DefaultCollectionID = "9002"}));
  EXPECT_EQ(repo->GetAccountId(), 815);

  // installDate is written again by the next repository over the library.
  auto next = NewRepoOverLibrary();
  EXPECT_NE(next->GetSetting(ctx, "installDate"), std::nullopt);
}

TEST_F(RepoWipeTest, ADefaultThatCannotBeRestoredIsLoggedAndTheWipeGoesOn) {
  process_testing::ScopedRedactor unredacted{nullptr};  // the key as the repository logs it, before redaction
  // The trigger refuses the insert of this one key; the WHEN clause lets the other defaults
  // through.
  MustExec("CREATE TRIGGER no_grid_grouping BEFORE INSERT ON settings WHEN NEW.key = 'gridGrouping' "
           "BEGIN SELECT RAISE(ABORT, 'grid grouping refused'); END");
  ASSERT_EQ(repo->GetGridGrouping(ctx), "month");  // cached before the wipe

  ASSERT_OK(repo->Clear(ctx));

  // Seven defaults less the refused one.
  EXPECT_EQ(Count("settings"), 6);
  EXPECT_EQ(StoredSetting("gridGrouping"), std::nullopt);
  // "month" was read before the wipe, so this fails if the repository answers from an outdated
  // cache instead of the table.
  EXPECT_EQ(repo->GetSetting(ctx, "gridGrouping"), std::nullopt);
  EXPECT_EQ(repo->GetSetting(ctx, "backupCamera"), "true");
  ExpectWipedTablesEmpty();
  auto lines = LogLinesWith("failed to restore setting default after clear");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=ERROR"));
  EXPECT_THAT(lines[0], HasSubstr("key=gridGrouping"));
  EXPECT_THAT(lines[0], HasSubstr("grid grouping refused"));
}

TEST_F(RepoWipeTest, ResetAccountKeepsTheAccountAndDropsTheFoldersAndCursors) {
  ASSERT_EQ(repo->GetSetting(ctx, "remoteMediaCursor"), "at-remoteMediaCursor");  // now cached
  ASSERT_TRUE(repo->GetVeryFirstQueryTime(ctx));

  ASSERT_OK(repo->ResetAccount(ctx));

  EXPECT_TRUE(repo->IsLoggedIn(ctx));
  EXPECT_EQ(repo->GetAccountId(), 4711);
  EXPECT_EQ(repo->GetApiKey(ctx), "api-key");
  // 5 is the stored choice and 3 the default, so this tells keeping from resetting.
  EXPECT_EQ(repo->GetGridColumnCount(ctx), 5);
  EXPECT_EQ(repo->GetBackupMode(ctx), kBackupModeAll);
  // The flag was stored as faceRecognition and is asked for as face_recognition, so the lookup has
  // to match the two spellings.
  EXPECT_TRUE(repo->IsFeatureEnabled(ctx, "face_recognition"));
  EXPECT_NE(repo->GetSetting(ctx, "installDate"), std::nullopt);
  // The six cursors from FillLibrary and the first query time. Each is checked through the
  // repository and in storage, so neither a cached copy nor a row may remain.
  for (const char* key : {"remoteSearchLabelCursor", "remoteMediaCursor", "remoteCollectionMediaCursor",
                          "remoteCollectionCursor", "veryFirstQueryTime", "initialRemoteMediaCursor",
                          "initialRemoteHasNext"}) {
    EXPECT_EQ(repo->GetSetting(ctx, key), std::nullopt) << key;
    EXPECT_EQ(StoredSetting(key), std::nullopt) << key;
  }
  // Storage figures go back to "0" from 10, 20 and 30 instead of disappearing like the cursors.
  for (const char* key : {"remoteStorageUsedByMe", "remoteStorageUsed", "remoteStorageAvailable"}) {
    EXPECT_EQ(repo->GetSetting(ctx, key), "0") << key;
  }
  EXPECT_EQ(Count("sync_folder"), 0);
  ExpectWipedTablesEmpty();
}

TEST_F(RepoWipeTest, AFailingStatementRollsTheWholeWipeBack) {
  // A failure at the last step is the hardest case: the other deletions have already run and must
  // all be undone.
  const struct {
    const char* name;
    const char* trigger;  // makes one statement of the wipe fail
    bool clear;           // Clear, else ResetAccount
  } cases[] = {
      {"media deletion in Clear", "BEFORE DELETE ON media", true},
      {"exclusions, the last step, in ResetAccount", "BEFORE DELETE ON face_cluster_exclusions", false},
      {"exclusions, the last step, in Clear", "BEFORE DELETE ON face_cluster_exclusions", true},
  };
  // The cases share one library, so a case that did not roll back fully would also spoil the next
  // one's starting values.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MustExec(std::string("CREATE TRIGGER refuse ") + c.trigger + " BEGIN SELECT RAISE(ABORT, 'wipe refused'); END");
    // Cached before the wipe: a rollback must not leave them forgotten or changed.
    ASSERT_EQ(repo->GetSetting(ctx, "remoteMediaCursor"), "at-remoteMediaCursor");
    ASSERT_EQ(repo->GetSetting(ctx, "email"), "ada@example.org");
    const auto before = Snapshot();

    Error err = c.clear ? repo->Clear(ctx) : repo->ResetAccount(ctx);
    ASSERT_TRUE(err);
    // The text proves that the wipe failed through the trigger and not for some other reason.
    EXPECT_THAT(err.Text(), HasSubstr("wipe refused"));

    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(repo->GetSetting(ctx, "email"), "ada@example.org");
    EXPECT_EQ(repo->GetSetting(ctx, "remoteMediaCursor"), "at-remoteMediaCursor");
    EXPECT_EQ(repo->GetSetting(ctx, "remoteStorageUsed"), "20");
    EXPECT_TRUE(repo->IsLoggedIn(ctx));
    EXPECT_EQ(repo->GetAccountId(), 4711);
    MustExec("DROP TRIGGER refuse");
  }
}

}  // namespace
}  // namespace orvanta::db
