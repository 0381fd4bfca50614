// The signed-in account, invitations, feature flags and dirty marks in the settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db/queries_settings.h"
#include "db/repo.h"
#include "db/repo_lock_key.h"
#include "db/repo_testing.h"
#include "utils/process_testing.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the repository's account, flag and referral calls against a library from the shared fixture
// and checks each result from two sides: through the repository, which may answer from its cache,
// and straight from the settings table. Failures are provoked with triggers that abort the write
// of one chosen key, so a test can tell which writes came before it and whether they were rolled
// back. Statements run directly on the table change it without the repository knowing, which
// exposes what is cached. Within a test the steps build on each other, and a trigger stays active
// until it is dropped.
const Bytes kIndexKey = {0x01, 0x02, 0xfe, 0xff};
const Bytes kCollectionKey = {0x10, 0x20, 0x30};
const Bytes kLabelKey = {0xaa, 0xbb};
const Bytes kMainKey = {0x00, 0x11, 0x22, 0x33, 0x44};

// Holds one sign-in and one later account update with fixed values, so a test states only the
// flags or the id it cares about.
class RepoAccountTest : public repo_testing::RepoFixture {
 protected:
  // The three storage numbers and the four keys all differ, so a value stored under a neighbour's
  // setting key shows up as a mismatch. A second id lets a repeated login be told from the first.
  Error Login(const std::map<std::string, bool>& flags = {}, const std::string& accountId = "4711") {
    return repo->SetAccount(ctx, {.AccountID = accountId,
                                  .Email = "ada@example.org",
                                  .FirstName = "Ada",
                                  .LastName = "Lovelace",
                                  .SupportToken = "support-token-secret",
                                  .ApiKey = "api-key-secret",
                                  .Language = "de",
                                  .IndexKey = kIndexKey,
                                  .DefaultCollectionKey = kCollectionKey,
                                  .LabelKey = kLabelKey,
                                  .MainKey = kMainKey,
                                  .DefaultCollectionID = "9001",
                                  .StorageUsedByMe = 10,
                                  .StorageUsed = 20,
                                  .StorageAvailable = 30,
                                  .FeatureFlags = flags});
  }

  // The values that both calls write differ from those of Login (11 instead of 10, "Augusta"
  // instead of "Ada"), so a row tells which call wrote it last. The account id and the keys are
  // not part of this update and keep their login values.
  Error Refresh(const std::map<std::string, bool>& flags) {
    return repo->SetAccountUpdates(ctx, "new@example.org", "Augusta", "King", "support-2", "en", 11, 21, 31, flags);
  }

  // The row of a key as (value, dirty); nullopt when it has none.
  std::optional<std::pair<std::string, bool>> Row(const std::string& key) {
    std::optional<std::pair<std::string, bool>> out;
    // Queries the table without going through the repository, so neither its cache nor its
    // decoding of secrets affects the result. A failed query fails the test and then looks like a
    // missing row.
    auto rows = GetAllSettings(lib.Db(), ctx);
    EXPECT_OK(rows);
    if (rows) {
      for (const Setting& s : *rows) {
        if (s.Key == key) out = std::make_pair(s.Value, s.Dirty);
      }
    }
    return out;
  }

  // What the repository itself logs, before the process-wide redaction.
  process_testing::ScopedRedactor unredacted{nullptr};
};

TEST_F(RepoAccountTest, ALoginStoresEveryValueAndNoSecretInTheClear) {
  // Asked before the login on purpose: a miss remembered here must not outlive the login that
  // follows.
  EXPECT_FALSE(repo->IsLoggedIn(ctx));
  ASSERT_OK(Login());
  EXPECT_TRUE(repo->IsLoggedIn(ctx));
  EXPECT_EQ(repo->GetIndexKey(ctx), kIndexKey);
  EXPECT_EQ(repo->GetDefaultCollectionKey(ctx), kCollectionKey);
  EXPECT_EQ(repo->GetLabelKey(ctx), kLabelKey);
  EXPECT_EQ(repo->GetMainKey(ctx), kMainKey);
  EXPECT_EQ(repo->GetApiKey(ctx), "api-key-secret");
  EXPECT_EQ(repo->GetDefaultCollectionId(ctx), api::ID(9001));
  EXPECT_EQ(repo->GetLanguageFormat(), "de");

  // These ten and the six secrets below are the sixteen values a login writes. The empty cursor is
  // expected as a row with an empty value, not as a missing row.
  const std::map<std::string, std::string> plain = {
      {"accountId", "4711"},
      {"email", "ada@example.org"},
      {"firstName", "Ada"},
      {"lastName", "Lovelace"},
      {"language", "de"},
      {"remoteMediaCursor", ""},
      {"defaultCollectionId", "9001"},
      {"remoteStorageUsedByMe", "10"},
      {"remoteStorageUsed", "20"},
      {"remoteStorageAvailable", "30"},
  };
  for (const auto& [key, value] : plain) EXPECT_EQ(Row(key), std::make_pair(value, false)) << key;

  // Each secret is stored, and neither its clear text nor its Base64 form is.
  const std::map<std::string, std::string> secrets = {
      {"apiKey", "api-key-secret"},
      {"supportToken", "support-token-secret"},
      {"indexKey", api::EncodeBinary(kIndexKey)},
      {"defaultCollectionKey", api::EncodeBinary(kCollectionKey)},
      {"labelKey", api::EncodeBinary(kLabelKey)},
      {"mainKey", api::EncodeBinary(kMainKey)},
  };
  // The stored text must not contain the clear form, yet the repository must return exactly that
  // form, so the value is both hidden and recoverable. For the four binary keys the clear form is
  // their Base64 text.
  for (const auto& [key, clear] : secrets) {
    std::optional<std::string> stored = StoredSetting(key);
    ASSERT_TRUE(stored) << key;
    EXPECT_EQ(stored->find(clear), std::string::npos) << key;
    EXPECT_EQ(repo->GetSetting(ctx, key), clear) << key;
  }
  // Both text secrets of Login contain the word "secret", so a single pattern finds either of them
  // in any row, even under an unexpected key.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM settings WHERE value LIKE '%secret%'"), 0);

  // A fresh repository, without the first one's cache, reads the same from the table.
  auto fresh = NewRepoOverLibrary();
  EXPECT_TRUE(fresh->IsLoggedIn(ctx));
  EXPECT_EQ(fresh->GetIndexKey(ctx), kIndexKey);
  EXPECT_EQ(fresh->GetAccountId(), 4711);
}

TEST_F(RepoAccountTest, ALoginWhoseEleventhWriteFailsLeavesTheLibrarySignedOut) {
  // defaultCollectionId is the eleventh entry in the list SetAccount writes, so ten writes have
  // succeeded when this one aborts. The feature flags come after the list and are not reached.
  MustExec(
      "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'defaultCollectionId' "
      "BEGIN SELECT RAISE(ABORT, 'test'); END");
  EXPECT_FALSE(repo->IsLoggedIn(ctx));
  Error err = Login({{"showGpsMap", true}});
  EXPECT_THAT(err.Text(), HasSubstr("test"));
  EXPECT_FALSE(repo->IsLoggedIn(ctx));
  EXPECT_EQ(repo->GetSetting(ctx, "apiKey"), std::nullopt);
  EXPECT_EQ(repo->GetSetting(ctx, "accountId"), std::nullopt);
  EXPECT_EQ(repo->GetSetting(ctx, "showMap"), std::nullopt);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM settings"), 5) << "only the defaults";
  // The missing row gives 0, and that 0 must not be remembered as the id, or the successful login
  // below would still report 0.
  EXPECT_EQ(repo->GetAccountId(), 0);

  // Nothing was kept of the failed attempt: the next login is read.
  MustExec("DROP TRIGGER refuse");
  ASSERT_OK(Login());
  EXPECT_TRUE(repo->IsLoggedIn(ctx));
  EXPECT_EQ(repo->GetAccountId(), 4711);
}

TEST_F(RepoAccountTest, IsLoggedInNeedsAllFourKeys) {
  ASSERT_OK(Login());
  for (const char* key : {"email", "accountId", "defaultCollectionId", "defaultCollectionKey"}) {
    // Takes the value as it lies in the table, so that the sealed collection key can be put back
    // unchanged after the deletion.
    std::optional<std::string> stored = StoredSetting(key);
    ASSERT_TRUE(stored) << key;
    MustExec("DELETE FROM settings WHERE key = ?", std::string(key));
    // A new repository is needed for each question: the row was deleted behind the existing one,
    // which could still answer from its cache.
    EXPECT_FALSE(NewRepoOverLibrary()->IsLoggedIn(ctx)) << key;
    MustExec("INSERT INTO settings (key, value) VALUES (?, ?)", std::string(key), *stored);
    EXPECT_TRUE(NewRepoOverLibrary()->IsLoggedIn(ctx)) << key;
  }
}

TEST_F(RepoAccountTest, TheServicesFeatureSettingsAreMappedAndUnknownOnesLogged) {
  log.writer->Clear();
  // Covers the three service keys that have a setting and one that has none. showGpsMap is stored
  // as plain showMap, while the two face settings get the feature_ prefix.
  ASSERT_OK(Login({{"showGpsMap", true}, {"faceSync", false}, {"faceRecognition", true}, {"holograms", true}}));
  EXPECT_EQ(Row("showMap"), std::make_pair(std::string("true"), false));
  EXPECT_EQ(Row("feature_face_sync"), std::make_pair(std::string("false"), false));
  EXPECT_EQ(Row("feature_face_recognition"), std::make_pair(std::string("true"), false));
  EXPECT_EQ(Row("holograms"), std::nullopt);
  EXPECT_EQ(Row("feature_holograms"), std::nullopt);
  EXPECT_EQ(Row("showGpsMap"), std::nullopt);
  EXPECT_THAT(LogLinesWith("unknown feature flag"), ElementsAre(R"(level=WARN msg="unknown feature flag" key=holograms)"
                                                                "\n"));
  EXPECT_TRUE(repo->IsFeatureEnabled(ctx, "face_recognition"));
  EXPECT_FALSE(repo->IsFeatureEnabled(ctx, "face_sync"));
  EXPECT_TRUE(repo->GetSettingBool(ctx, "showMap"));

  // Cleared again so that the single warning expected below can only come from the account update,
  // which writes flags by a different statement than the login but shares the key mapping.
  log.writer->Clear();
  ASSERT_OK(Refresh({{"showGpsMap", false}, {"faceSync", true}, {"holograms", false}}));
  EXPECT_EQ(Row("showMap"), std::make_pair(std::string("false"), false));
  EXPECT_EQ(Row("feature_face_sync"), std::make_pair(std::string("true"), false));
  EXPECT_FALSE(repo->GetSettingBool(ctx, "showMap"));
  EXPECT_TRUE(repo->IsFeatureEnabled(ctx, "face_sync"));
  EXPECT_THAT(LogLinesWith("unknown feature flag"), ElementsAre(R"(level=WARN msg="unknown feature flag" key=holograms)"
                                                                "\n"));
}

TEST_F(RepoAccountTest, AFailingFlagWriteIsIgnoredAndKeepsTheFormerValue) {
  ASSERT_OK(Login({{"faceSync", true}, {"faceRecognition", true}}));
  ASSERT_TRUE(repo->IsFeatureEnabled(ctx, "face_sync"));
  // The abort undoes only the insert that raised it. A delete of the former row made just before
  // would stand, and the flag would be lost, if the login did not roll back to its savepoint.
  MustExec(
      "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'feature_face_sync' "
      "BEGIN SELECT RAISE(ABORT, 'no flags'); END");

  ASSERT_OK(Login({{"faceSync", false}, {"faceRecognition", false}}, "4712"));
  EXPECT_EQ(Row("feature_face_sync"), std::make_pair(std::string("true"), false)) << "the row was not lost";
  EXPECT_TRUE(repo->IsFeatureEnabled(ctx, "face_sync"));
  // Flags are written in key order, so faceRecognition comes before faceSync. Its new value shows
  // that undoing the refused write does not take the earlier one along.
  EXPECT_EQ(Row("feature_face_recognition"), std::make_pair(std::string("false"), false)) << "the others go on";
  EXPECT_EQ(Row("accountId"), std::make_pair(std::string("4712"), false)) << "and the login commits";

  // The account update changes an existing flag row in place, so this refusal has to hang on
  // UPDATE. faceRecognition sorts before showGpsMap, so the showMap row below proves that the loop
  // goes on after a failure.
  MustExec(
      "CREATE TRIGGER refuseUpdate BEFORE UPDATE ON settings WHEN NEW.key = 'feature_face_recognition' "
      "BEGIN SELECT RAISE(ABORT, 'no flags'); END");
  ASSERT_OK(Refresh({{"faceRecognition", true}, {"showGpsMap", true}}));
  EXPECT_EQ(Row("feature_face_recognition"), std::make_pair(std::string("false"), false));
  EXPECT_EQ(Row("showMap"), std::make_pair(std::string("true"), false));
  EXPECT_EQ(Row("email"), std::make_pair(std::string("new@example.org"), false));
}

TEST_F(RepoAccountTest, AFailingAccountUpdateRollsBackAndKeepsTheCache) {
  ASSERT_OK(Login());
  // Reading the name first puts it in reach of the cache, so the same read after the failure would
  // reveal a cached "Augusta" from the rolled-back transaction.
  EXPECT_EQ(repo->GetSetting(ctx, "firstName"), "Ada");
  // remoteStorageUsed is the seventh of eight values, so the name and remoteStorageUsedByMe were
  // already written when it aborts. Unlike a refused flag, a refused account value fails the whole
  // update.
  MustExec(
      "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'remoteStorageUsed' "
      "BEGIN SELECT RAISE(ABORT, 'full'); END");
  Error err = Refresh({{"showGpsMap", true}});
  EXPECT_THAT(err.Text(), HasSubstr("full"));
  EXPECT_EQ(repo->GetSetting(ctx, "firstName"), "Ada");
  EXPECT_EQ(Row("firstName"), std::make_pair(std::string("Ada"), false));
  EXPECT_EQ(Row("remoteStorageUsedByMe"), std::make_pair(std::string("10"), false));
  EXPECT_EQ(Row("showMap"), std::nullopt);
}

TEST_F(RepoAccountTest, ALocalFlagChangeSurvivesTheServiceUntilItIsSent) {
  ASSERT_OK(repo->SetFeatureEnabled(ctx, "face_sync", true));
  // Setting a flag does not mark it by itself; the caller marks it in a second step.
  EXPECT_EQ(Row("feature_face_sync"), std::make_pair(std::string("true"), false));
  ASSERT_OK(repo->SetFeatureDirty(ctx, "face_sync", true));
  EXPECT_EQ(Row("feature_face_sync"), std::make_pair(std::string("true"), true));

  // The service says false, but the row is marked as not yet sent, so the update passes over it
  // and still reports success.
  ASSERT_OK(Refresh({{"faceSync", false}}));
  EXPECT_EQ(Row("feature_face_sync"), std::make_pair(std::string("true"), true));
  EXPECT_TRUE(repo->IsFeatureEnabled(ctx, "face_sync"));

  auto dirty = repo->GetDirtySettings(ctx);
  ASSERT_OK(dirty);
  ASSERT_EQ(dirty->size(), 1u);
  EXPECT_EQ((*dirty)[0].Key, "feature_face_sync");
  EXPECT_EQ((*dirty)[0].Value, "true");

  // Sent: the mark goes, and the service's next value wins.
  ASSERT_OK(repo->SetSettingsDirty(ctx, {"feature_face_sync"}, false));
  EXPECT_EQ(Row("feature_face_sync"), std::make_pair(std::string("true"), false));
  ASSERT_OK(Refresh({{"faceSync", false}}));
  EXPECT_EQ(Row("feature_face_sync"), std::make_pair(std::string("false"), false));
  EXPECT_FALSE(repo->IsFeatureEnabled(ctx, "face_sync"));
}

TEST_F(RepoAccountTest, DirtyMarksTouchNeitherValuesNorTheCacheNorMissingKeys) {
  ASSERT_OK(repo->SetSetting(ctx, "apiKey", "k-1"));
  ASSERT_OK(repo->SetSettingBool(ctx, "showMap", true));
  EXPECT_TRUE(repo->GetSettingBool(ctx, "showMap"));
  // Makes table and cache disagree: the row says "behind" while the repository still remembers
  // true. The checks below can then tell which of the two a call read or changed.
  MustExec("UPDATE settings SET value = 'behind' WHERE key = 'showMap'");

  // A key without a row is no error and gets no row; the other keys in the list are still marked.
  ASSERT_OK(repo->SetSettingsDirty(ctx, {"showMap", "apiKey", "nowhere"}, true));
  EXPECT_EQ(Row("showMap"), std::make_pair(std::string("behind"), true));
  EXPECT_EQ(Row("nowhere"), std::nullopt);
  EXPECT_TRUE(repo->GetSettingBool(ctx, "showMap")) << "the cache was left alone";

  auto dirty = repo->GetDirtySettings(ctx);
  ASSERT_OK(dirty);
  // Collected by key because the order of the returned rows is not part of what is checked.
  std::map<std::string, std::string> got;
  for (const Setting& s : *dirty) {
    EXPECT_TRUE(s.Dirty);
    got[s.Key] = s.Value;
  }
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"apiKey", "k-1"}, {"showMap", "behind"}}))
      << "secrets are read in the clear";

  // The first failing statement rolls the whole list back.
  MustExec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON settings WHEN NEW.key = 'backupVideos' "
      "BEGIN SELECT RAISE(ABORT, 'marks refused'); END");
  // showMap is unmarked first and backupVideos is refused second, so the mark still found on
  // showMap shows the rollback. The trigger fires only if backupVideos has a row, since an update
  // that matches nothing runs no row trigger.
  Error err = repo->SetSettingsDirty(ctx, {"showMap", "backupVideos"}, false);
  EXPECT_THAT(err.Text(), HasSubstr("marks refused"));
  EXPECT_EQ(Row("showMap"), std::make_pair(std::string("behind"), true));
}

TEST_F(RepoAccountTest, ClearingSentMarksKeepsRowsChangedSinceTheyWereRead) {
  ASSERT_OK(repo->SetSetting(ctx, "apiKey", "k-1"));
  ASSERT_OK(repo->SetSettingBool(ctx, "showMap", true));
  ASSERT_OK(repo->SetFeatureEnabled(ctx, "face_sync", true));
  ASSERT_OK(repo->SetFeatureEnabled(ctx, "debug_logs", true));
  // Each of the four keys stands for one case: a sealed secret, a value changed after the read, an
  // unchanged value, and a row deleted after the read.
  ASSERT_OK(repo->SetSettingsDirty(ctx, {"apiKey", "showMap", "feature_face_sync", "feature_debug_logs"}, true));
  auto read = repo->GetDirtySettings(ctx);
  ASSERT_OK(read);
  ASSERT_EQ(read->size(), 4u);

  // Switched after the read: a new value, marked again.
  ASSERT_OK(repo->SetSettingBool(ctx, "showMap", false));
  ASSERT_OK(repo->SetSettingsDirty(ctx, {"showMap"}, true));
  // Gone after the read: the clearing leaves no row behind.
  MustExec("DELETE FROM settings WHERE key = 'feature_debug_logs'");

  // The list still says "true" for showMap while the row now says "false", so that mark stays and
  // the change can be sent later. The secret was read in the clear but is stored sealed, so its
  // mark is cleared by key without comparing values.
  ASSERT_OK(repo->ClearSettingsDirtyIfUnchanged(ctx, *read));
  EXPECT_EQ(Row("showMap"), std::make_pair(std::string("false"), true));
  EXPECT_EQ(Row("feature_face_sync"), std::make_pair(std::string("true"), false));
  EXPECT_EQ(Row("feature_debug_logs"), std::nullopt);
  auto left = repo->GetDirtySettings(ctx);
  ASSERT_OK(left);
  ASSERT_EQ(left->size(), 1u) << "the sealed secret's mark went too";
  EXPECT_EQ((*left)[0].Key, "showMap");

  // All or nothing.
  MustExec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON settings WHEN NEW.key = 'showMap' "
      "BEGIN SELECT RAISE(ABORT, 'marks refused'); END");
  ASSERT_OK(repo->SetSettingsDirty(ctx, {"feature_face_sync"}, true));
  // The value given for showMap must equal the stored "false": with "true" the update would match
  // no row, the trigger would not fire and the call would succeed. The mark cleared first on
  // feature_face_sync has to come back.
  Error err = repo->ClearSettingsDirtyIfUnchanged(
      ctx, {{.Key = "feature_face_sync", .Value = "true"}, {.Key = "showMap", .Value = "false"}});
  EXPECT_THAT(err.Text(), HasSubstr("marks refused"));
  EXPECT_EQ(Row("feature_face_sync"), std::make_pair(std::string("true"), true));
}

TEST_F(RepoAccountTest, ReferralSettingsStoreTheRedemptionsAsJson) {
  struct Case {
    const char* name;
    std::optional<std::vector<api::ReferralRedemption>> redemptions;
    const char* stored;
  };
  // An absent list and an empty one must stay distinguishable in the stored text, as null and [].
  // In the last case 250,000,000 nanoseconds become ".25" and a whole second has no fraction,
  // while a missing first name is written as null rather than left out.
  const Case cases[] = {
      {"absent", std::nullopt, "null"},
      {"empty", std::vector<api::ReferralRedemption>{}, "[]"},
      {"two",
       std::vector<api::ReferralRedemption>{
           {.FirstName = "Bea",
            .Bytes = 1073741824,
            .Status = "redeemed",
            .Date = Time::Unix(1714557600, 250'000'000).UTC()},
           {.FirstName = std::nullopt, .Bytes = 0, .Status = "pending", .Date = Time::Unix(1714557600, 0).UTC()}},
       R"([{"firstName":"Bea","bytes":1073741824,"status":"redeemed","date":"2024-05-01T10:00:00.25Z"},)"
       R"({"firstName":null,"bytes":0,"status":"pending","date":"2024-05-01T10:00:00Z"}])"},
  };
  for (const Case& c : cases) {
    ASSERT_OK(repo->SetReferralSettings(ctx, "CODE42", "https://example.org/r/CODE42", 500, 1500, c.redemptions))
        << c.name;
    EXPECT_EQ(StoredSetting("referralRedemptions"), c.stored) << c.name;
    EXPECT_EQ(repo->GetSetting(ctx, "referralRedemptions"), c.stored) << c.name;
    EXPECT_EQ(StoredSetting("referralCode"), "CODE42");
    EXPECT_EQ(StoredSetting("referralShareUrl"), "https://example.org/r/CODE42");
    EXPECT_EQ(repo->GetSettingInt(ctx, "referralBonusBytes"), 500);
    EXPECT_EQ(repo->GetSettingInt(ctx, "referralTotalBonusBytes"), 1500);
  }

  // The writes go in order and the first failure rolls them all back.
  MustExec(
      "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'referralTotalBonusBytes' "
      "BEGIN SELECT RAISE(ABORT, 'no referrals'); END");
  Error err = repo->SetReferralSettings(ctx, "OTHER", "https://example.org/r/OTHER", 1, 2, std::nullopt);
  EXPECT_THAT(err.Text(), HasSubstr("no referrals"));
  EXPECT_EQ(repo->GetSetting(ctx, "referralCode"), "CODE42");
  EXPECT_EQ(StoredSetting("referralBonusBytes"), "500");
}

TEST_F(RepoAccountTest, TheAccountIdIsReadOnceAndOnlyOnceThereIsOne) {
  // Neither a missing row nor an unparsable value may be kept as the id, because each later step
  // expects the next call to look at the table again.
  EXPECT_EQ(repo->GetAccountId(), 0);
  MustExec("INSERT INTO settings (key, value) VALUES ('accountId', 'not a number')");
  EXPECT_EQ(repo->GetAccountId(), 0) << "an unreadable id is not kept";
  MustExec("UPDATE settings SET value = '123' WHERE key = 'accountId'");
  EXPECT_EQ(repo->GetAccountId(), 123);
  // Changed behind the repository, so the old id in the next check can only come from memory.
  MustExec("UPDATE settings SET value = '456' WHERE key = 'accountId'");
  EXPECT_EQ(repo->GetAccountId(), 123) << "the second call ran no statement";
}

TEST_F(RepoAccountTest, FeatureFlagsOnTheCallersTransaction) {
  Error err = repo->Write(kRepoLockKey, [&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      if (Error e = repo->SetFeatureEnabledTx(ctx, tx, "share_links", true)) return e;
      // The flag write itself has succeeded by now; only the error returned here makes the
      // transaction roll back. The flag must then be gone from the repository's answers as well as
      // from the table.
      return Error("later step failed");
    });
  });
  EXPECT_EQ(err.Text(), "later step failed");
  EXPECT_FALSE(repo->IsFeatureEnabled(ctx, "share_links"));
  EXPECT_EQ(Row("feature_share_links"), std::nullopt);

  // The same write without the later error, to show that the caller's commit is what makes the
  // flag visible.
  ASSERT_OK(repo->Write(kRepoLockKey, [&](Db& db) {
    return Tx(db, [&](Db& tx) { return repo->SetFeatureEnabledTx(ctx, tx, "share_links", true); });
  }));
  EXPECT_TRUE(repo->IsFeatureEnabled(ctx, "share_links"));
  // A flag that was never stored reads as off.
  EXPECT_FALSE(repo->IsFeatureEnabled(ctx, "no_ai"));
}

}  // namespace
}  // namespace orvanta::db
