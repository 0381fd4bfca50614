// The repository's settings store: defaults, the cache, the typed accessors, protected secrets
// and the backup mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "api/base64.h"
#include "crypto/protect.h"
#include "db/queries_settings.h"
#include "db/repo.h"
#include "db/repo_lock_key.h"
#include "db/repo_testing.h"
#include "utils/process_testing.h"

namespace orvanta::db {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The helpers here work on the tables directly, past the repository and its cache. That lets a
// test make the table and the cache disagree and then see which of the two an accessor answers
// from.
class RepoSettingsTest : public repo_testing::RepoFixture {
 protected:
  // Every row of settings: key -> (value, dirty).
  std::map<std::string, std::pair<std::string, bool>> Rows() {
    std::map<std::string, std::pair<std::string, bool>> out;
    // This is the free query function, not Repo::GetAllSettings, so secrets appear in their sealed
    // form and rows that cannot be opened are still listed.
    auto rows = GetAllSettings(lib.Db(), ctx);
    EXPECT_OK(rows);
    if (rows) {
      for (const Setting& s : *rows) out[s.Key] = {s.Value, s.Dirty};
    }
    return out;
  }

  // REPLACE overwrites an existing row, dirty mark included. The repository is not told, so a
  // value it has cached for the key stays cached.
  void Put(const std::string& key, const std::string& value, bool dirty = false) {
    MustExec("INSERT OR REPLACE INTO settings (key, value, dirty) VALUES (?, ?, ?)", key, value, dirty);
  }

  // A media row in `state`; its id.
  int64_t Medium(int64_t state) {
    // The sha1 is just the low byte of the state, for example 0xfa for -6, so two media in the
    // same state share it.
    return Scalar<int64_t>("INSERT INTO media (sha1, file_name, type, state) VALUES (?, 'a', 0, ?) RETURNING id",
                           Bytes{uint8_t(state & 0xff)}, state);
  }
  int64_t MediaIn(int64_t state) { return Scalar<int64_t>("SELECT count(*) FROM media WHERE state = ?", state); }

  // What the repository itself logs, before the process-wide redaction (which turns every
  // attribute named "key" into "redacted").
  process_testing::ScopedRedactor unredacted{nullptr};
};

// ---- defaults ----

TEST_F(RepoSettingsTest, DefaultsAreWrittenOnceAndNeverChangedAgain) {
  using Row = std::pair<std::string, bool>;
  // The bool of each pair is the dirty mark: defaults are written clean. The install date comes
  // from the fixture's clock, which makes it an exact value here.
  const std::map<std::string, Row> defaults = {
      {"backupCamera", {"true", false}},
      {"backupVideos", {"true", false}},
      {"gridGrouping", {"month", false}},
      {"gridColumnCount", {"3", false}},
      {"installDate", {"2024-05-01T10:00:00.5Z", false}},
  };
  EXPECT_EQ(Rows(), defaults);
  EXPECT_THAT(LogLinesWith("level=ERROR"), IsEmpty());

  // Both the value and the dirty mark are changed, so a default written over this row would show
  // up in either of them.
  MustExec("UPDATE settings SET value = 'false', dirty = true WHERE key = 'backupCamera'");
  MustExec("UPDATE settings SET value = '5' WHERE key = 'gridColumnCount'");
  auto before = Rows();
  // Forty days on, an install date written a second time would differ from the first.
  clock->Advance(std::chrono::hours(24 * 40));
  // A second repository over the same library goes through the defaults again, now with the rows
  // present.
  auto again = NewRepoOverLibrary();
  EXPECT_EQ(Rows(), before);

  // A missing default comes back; the others, installDate included, stay.
  MustExec("DELETE FROM settings WHERE key = 'backupVideos'");
  again = NewRepoOverLibrary();
  EXPECT_EQ(Rows(), before);
}

// ---- the cache ----

TEST_F(RepoSettingsTest, CachedValuesAndCachedAbsenceAreServedWithoutReadingTheTable) {
  // This read finds no row and caches the absence, which the row inserted next must not disturb.
  EXPECT_EQ(repo->GetSetting(ctx, "email"), std::nullopt);
  Put("email", "behind@example.org");
  EXPECT_EQ(repo->GetSetting(ctx, "email"), std::nullopt) << "a missing key is remembered";

  ASSERT_OK(repo->SetSetting(ctx, "email", "a@example.org"));
  EXPECT_EQ(repo->GetSetting(ctx, "email"), "a@example.org");
  // Changed behind the repository, so the old value can only come from the cache.
  MustExec("UPDATE settings SET value = 'changed@example.org' WHERE key = 'email'");
  EXPECT_EQ(repo->GetSetting(ctx, "email"), "a@example.org") << "a value is remembered";

  // The cache path takes no lock: it answers inside a writer's callback.
  Error err = repo->Write(kRepoLockKey, [&](Db&) -> Error {
    EXPECT_EQ(repo->GetSetting(ctx, "email"), "a@example.org");
    return {};
  });
  EXPECT_OK(err);
}

TEST_F(RepoSettingsTest, AFailedReadAnswersAbsentForThatCallAlone) {
  Put("apiFlag", "on");
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  // One key has a row and the other has none. With a cancelled context neither read may leave an
  // absence in the cache, since the read did not establish that the row is missing.
  const std::string keys[] = {"apiFlag", "notYetThere"};
  for (const std::string& key : keys) EXPECT_EQ(repo->GetSetting(cancelled, key), std::nullopt) << key;

  // Had the cancelled read been remembered as missing, the lookup of this new row would still
  // answer nullopt.
  Put("notYetThere", "now");
  EXPECT_EQ(repo->GetSetting(ctx, "apiFlag"), "on");
  EXPECT_EQ(repo->GetSetting(ctx, "notYetThere"), "now");
}

TEST_F(RepoSettingsTest, ALocalWriteLeavesTheRowCleanAndLogsOnlyTheKeyBelowDebug) {
  Put("firstName", "Old", true);
  // Drops what was logged so far, so that the comparison below sees the lines of this one write.
  log.writer->Clear();
  ASSERT_OK(repo->SetSetting(ctx, "firstName", "Secretive Name"));
  EXPECT_EQ(Rows()["firstName"], std::make_pair(std::string("Secretive Name"), false));
  // DEBUG is -4 in slog, so the trace level of -8 prints as DEBUG-4. The exact match also shows
  // that the value is not logged.
  EXPECT_THAT(log.Tails(), ElementsAre(R"(level=DEBUG-4 msg="repo setSetting" key=firstName)" "\n"));

  // The flag writes log nothing.
  log.writer->Clear();
  // SetSettingBool and SetSettingBoolTx go straight to setSettingTx and so skip the log line that
  // SetSetting writes.
  ASSERT_OK(repo->SetSettingBool(ctx, "showMap", true));
  ASSERT_OK(repo->Write(kRepoLockKey, [&](Db& db) {
    return Tx(db, [&](Db& tx) { return repo->SetSettingBoolTx(ctx, tx, "backupVideos", false); });
  }));
  EXPECT_THAT(log.Lines(), IsEmpty());
  EXPECT_EQ(StoredSetting("showMap"), "true");
  EXPECT_EQ(StoredSetting("backupVideos"), "false");
  EXPECT_FALSE(repo->GetSettingBool(ctx, "backupVideos"));
}

TEST_F(RepoSettingsTest, AWriteInTheCallersTransactionReachesTheCacheOnlyOnCommit) {
  // Puts "Before" in the cache, so that the read inside the transaction below is a cache hit.
  ASSERT_OK(repo->SetSetting(ctx, "lastName", "Before"));
  Error err = repo->Write(kRepoLockKey, [&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      if (Error e = repo->SetSettingTx(ctx, tx, "lastName", "During")) return e;
      EXPECT_EQ(repo->GetSetting(ctx, "lastName"), "Before") << "not committed yet";
      // Returning an error rolls the transaction back, and the commit callback that would have
      // stored "During" does not run.
      return Error("the caller gives up");
    });
  });
  EXPECT_EQ(err.Text(), "the caller gives up");
  EXPECT_EQ(StoredSetting("lastName"), "Before");
  EXPECT_EQ(repo->GetSetting(ctx, "lastName"), "Before");

  err = repo->Write(kRepoLockKey, [&](Db& db) {
    return Tx(db, [&](Db& tx) { return repo->SetSettingTx(ctx, tx, "lastName", "After"); });
  });
  ASSERT_OK(err);
  // With the table changed by hand, "After" can only be read if the commit put it in the cache; a
  // table read would give "behind".
  MustExec("UPDATE settings SET value = 'behind' WHERE key = 'lastName'");
  EXPECT_EQ(repo->GetSetting(ctx, "lastName"), "After") << "the commit stored the value in the cache";
}

TEST_F(RepoSettingsTest, AFlagFromTheServiceLeavesALocalChangeAlone) {
  // The dirty mark stands for a local change, which a flag from the service must not overwrite.
  // The second row is clean and may be updated.
  Put("showMap", "false", true);
  Put("feature_places", "false", false);
  // These two reads put "false" in the cache, so the later checks can tell whether the update
  // dropped the entries.
  EXPECT_EQ(repo->GetSetting(ctx, "showMap"), "false");
  EXPECT_EQ(repo->GetSetting(ctx, "feature_places"), "false");

  ASSERT_OK(repo->Write(kRepoLockKey, [&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      if (Error e = repo->UpdateRemoteSettingBoolTx(ctx, tx, "showMap", true)) return e;
      if (Error e = repo->UpdateRemoteFeatureFlagTx(ctx, tx, "places", true)) return e;
      // There is no row for this flag yet, so this covers the insert, while the two calls before
      // it meet existing rows.
      return repo->UpdateRemoteFeatureFlagTx(ctx, tx, "faces", false);
    });
  }));
  auto rows = Rows();
  // The row keeps its value and also its dirty mark, so the local change is still recognisable as
  // one.
  EXPECT_EQ(rows["showMap"], std::make_pair(std::string("false"), true));
  EXPECT_EQ(rows["feature_places"], std::make_pair(std::string("true"), false));
  EXPECT_EQ(rows["feature_faces"], std::make_pair(std::string("false"), false));
  EXPECT_FALSE(repo->GetSettingBool(ctx, "showMap"));
  EXPECT_TRUE(repo->GetSettingBool(ctx, "feature_places")) << "the stale cached value was dropped";

  // The handle is passed without a transaction; the secret check comes first, so the call returns
  // before the handle is used.
  Error secret =
      repo->Write(kRepoLockKey, [&](Db& db) { return repo->UpdateRemoteSettingBoolTx(ctx, db, "apiKey", true); });
  EXPECT_EQ(secret.Text(), "cannot store secret setting apiKey from the service");
  EXPECT_EQ(StoredSetting("apiKey"), std::nullopt);
}

TEST_F(RepoSettingsTest, GetAllSettingsAnswersEveryRowInTheClear) {
  ASSERT_OK(repo->SetSetting(ctx, "apiKey", "key-123"));
  Put("email", "a@example.org", true);
  auto all = repo->GetAllSettings(ctx);
  ASSERT_OK(all);
  std::map<std::string, std::pair<std::string, bool>> got;
  for (const Setting& s : *all) got[s.Key] = {s.Value, s.Dirty};
  EXPECT_EQ(got["apiKey"], std::make_pair(std::string("key-123"), false));
  EXPECT_EQ(got["email"], std::make_pair(std::string("a@example.org"), true));
  // Five defaults plus the two keys written here make seven.
  EXPECT_EQ(got.size(), 7u);
}

TEST_F(RepoSettingsTest, ConcurrentReadersNeverSeeAValueGoBack) {
  // Each writer counts from 0 to 39 in a key of its own, so a reader may miss values but must
  // never see a smaller one after a larger one.
  constexpr int kWriters = 3, kReaders = 3, kWrites = 40;
  std::atomic<int> faults{0};
  std::atomic<bool> done{false};
  {
    // The threads live in this inner block so that leaving it joins the readers, and `faults` is
    // final when it is checked below.
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; w++) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < kWrites; i++) {
          if (repo->SetSetting(ctx, "counter" + std::to_string(w), std::to_string(i))) faults++;
        }
      });
    }
    for (int r = 0; r < kReaders; r++) {
      threads.emplace_back([&] {
        // An absent key counts as -1, below every written number. A key that goes missing after it
        // was seen is therefore a fault too, just like a 4 read after a 5.
        int last[kWriters] = {-1, -1, -1};
        while (!done) {
          for (int w = 0; w < kWriters; w++) {
            std::optional<std::string> v = repo->GetSetting(ctx, "counter" + std::to_string(w));
            int n = v ? std::stoi(*v) : -1;
            if (n < last[w]) faults++;
            last[w] = n;
          }
        }
      });
    }
    // The writers were added first, so the first kWriters elements are theirs. They are joined
    // before `done` is set because the readers loop until then and should overlap with the whole
    // run of writes.
    for (int w = 0; w < kWriters; w++) threads[size_t(w)].join();
    done = true;
  }
  EXPECT_EQ(faults, 0);
  for (int w = 0; w < kWriters; w++) {
    const std::string key = "counter" + std::to_string(w);
    // The last write is 39, and the cache and the table must agree on it.
    EXPECT_EQ(repo->GetSetting(ctx, key), std::to_string(kWrites - 1));
    EXPECT_EQ(StoredSetting(key), std::to_string(kWrites - 1));
  }
}

// ---- typed accessors ----

TEST_F(RepoSettingsTest, GridColumnCountIsClampedOnReadAndWrite) {
  // Numbers out of range move to the nearest bound, while text that is no integer, such as "4.5"
  // or the empty string, gives the default of 3. A nullopt stands for a missing row.
  const struct {
    std::optional<std::string> stored;
    int count;
  } reads[] = {
      {"0", 1}, {"-5", 1}, {"1", 1}, {"4", 4}, {"6", 6}, {"7", 6}, {"abc", 3}, {"", 3}, {"4.5", 3}, {std::nullopt, 3},
  };
  for (const auto& c : reads) {
    if (c.stored) {
      // Writing past the cache works here because the column count is read from the table on each
      // call.
      Put("gridColumnCount", *c.stored);
    } else {
      MustExec("DELETE FROM settings WHERE key = 'gridColumnCount'");
    }
    EXPECT_EQ(repo->GetGridColumnCount(ctx), c.count) << c.stored.value_or("<missing>");
  }

  // `after` is the text in the table once SetGridColumnCount has run, so it tells a skipped write
  // from one that stores the clamped number.
  const struct {
    std::string stored;
    int n;
    std::string after;
  } writes[] = {
      {"3", 9, "6"}, {"3", 0, "1"}, {"3", -2, "1"}, {"3", 5, "5"},
      {"7", 9, "7"},  // already reads 6: nothing is written
      {"6", 6, "6"},
  };
  for (const auto& c : writes) {
    Put("gridColumnCount", c.stored);
    ASSERT_OK(repo->SetGridColumnCount(ctx, c.n));
    EXPECT_EQ(StoredSetting("gridColumnCount"), c.after) << c.stored << " then " << c.n;
  }
}

TEST_F(RepoSettingsTest, TextFlagsAndGroupingsReadOnlyTheirExactForms) {
  // Each text is tried both as a flag and as a grouping. Only the exact "true" sets the flag, and
  // whatever is neither "day" nor "week" reads as "month".
  const struct {
    std::optional<std::string> value;
    bool flag;
    std::string grouping;
  } cases[] = {
      {"true", true, "month"},    {"TRUE", false, "month"}, {"1", false, "month"},  {"false", false, "month"},
      {"day", false, "day"},      {"week", false, "week"},  {"Week", false, "month"}, {"month", false, "month"},
      {" day", false, "month"},   {std::nullopt, false, "month"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A fresh key per case, so every value is read from the table once.
    std::string key = "flag" + std::to_string(i++);
    if (c.value) {
      ASSERT_OK(repo->SetSetting(ctx, key, *c.value));
    }
    EXPECT_EQ(repo->GetSettingBool(ctx, key), c.flag) << c.value.value_or("<missing>");
    EXPECT_EQ(repo->GetBoolSetting(ctx, key), c.flag) << c.value.value_or("<missing>");
    if (!c.value) continue;  // NewRepo writes the grouping's default: it is never missing for long
    // SetSetting does not check what it is given, so odd texts such as " day" do reach the table
    // and the fallback happens on reading.
    ASSERT_OK(repo->SetSetting(ctx, "gridGrouping", *c.value));
    EXPECT_EQ(repo->GetGridGrouping(ctx), c.grouping) << c.value.value_or("<missing>");
  }
}

TEST_F(RepoSettingsTest, NumbersAreReadFromTheTableNotTheCache) {
  // The limits matter most: 9223372036854775808 is one more than INT64_MAX, so it fails as an
  // integer but is fine as a double, and 1e400 is beyond a double as well. Spaces around a number
  // are not trimmed.
  const struct {
    std::string text;
    std::optional<int64_t> integer;
    std::optional<double> real;
  } cases[] = {
      {"42", 42, 42.0},
      {"-7", -7, -7.0},
      {"+3", 3, 3.0},
      {"9223372036854775807", INT64_MAX, 9223372036854775807.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808.0},
      {"-9223372036854775808", INT64_MIN, -9223372036854775808.0},
      {"1.5", std::nullopt, 1.5},
      {"-2e3", std::nullopt, -2000.0},
      {".25", std::nullopt, 0.25},
      {"1e400", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The same key is reused for each case and changed behind the cache, which works only because
    // both accessors read the table.
    Put("remoteStorageUsed", c.text);
    EXPECT_EQ(repo->GetSettingInt(ctx, "remoteStorageUsed"), c.integer) << c.text;
    EXPECT_EQ(repo->GetSettingFloat(ctx, "remoteStorageUsed"), c.real) << c.text;
  }
  MustExec("DELETE FROM settings WHERE key = 'remoteStorageUsed'");
  EXPECT_EQ(repo->GetSettingInt(ctx, "remoteStorageUsed"), std::nullopt);
  EXPECT_EQ(repo->GetSettingFloat(ctx, "remoteStorageUsed"), std::nullopt);

  // The cache holds "1"; the table "2".
  ASSERT_OK(repo->SetSetting(ctx, "remoteStorageUsed", "1"));
  Put("remoteStorageUsed", "2");
  EXPECT_EQ(repo->GetSetting(ctx, "remoteStorageUsed"), "1");
  EXPECT_EQ(repo->GetSettingInt(ctx, "remoteStorageUsed"), 2);
  EXPECT_EQ(repo->GetSettingFloat(ctx, "remoteStorageUsed"), 2.0);

  // A cancelled read answers nullopt even though the row exists and the cache holds a value: the
  // numeric accessors do not fall back on the cache.
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  EXPECT_EQ(repo->GetSettingInt(cancelled, "remoteStorageUsed"), std::nullopt);
}

TEST_F(RepoSettingsTest, LanguageIsReadFromTheTableAndDefaultsToEnglish) {
  EXPECT_EQ(repo->GetLanguageFormat(), "en");
  // The remembered absence would make a cached lookup miss the row inserted next, so reading "de"
  // afterwards proves that the table is consulted.
  EXPECT_EQ(repo->GetSetting(ctx, "language"), std::nullopt);  // now cached as missing
  Put("language", "de");
  EXPECT_EQ(repo->GetLanguageFormat(), "de");
}

TEST_F(RepoSettingsTest, TimesIdsAndKeyMaterialHaveTheirForms) {
  EXPECT_EQ(repo->GetVeryFirstQueryTime(ctx), std::nullopt);
  // 1700000000 is 22:13:20 UTC on 14 November 2023. With an offset of 3600 seconds it is stored as
  // 23:13:20+01:00, and the fraction survives the round trip.
  const Time t = Time::Unix(1700000000, 123'000'000).In(3600);
  ASSERT_OK(repo->SetVeryFirstQueryTime(ctx, t));
  EXPECT_EQ(StoredSetting("veryFirstQueryTime"), "2023-11-14T23:13:20.123+01:00");
  auto read = repo->GetVeryFirstQueryTime(ctx);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, t);
  // Text that is present but is no RFC 3339 time reads as absent, not as an error.
  ASSERT_OK(repo->SetSetting(ctx, "veryFirstQueryTime", "yesterday"));
  EXPECT_EQ(repo->GetVeryFirstQueryTime(ctx), std::nullopt);

  EXPECT_EQ(repo->GetDefaultCollectionId(ctx), std::nullopt);
  // The largest unsigned 64-bit number wraps to -1. Unparsable and negative texts give ID 0, so a
  // caller that only checks for presence will take them for an ID.
  const struct {
    std::string text;
    int64_t id;
  } ids[] = {{"1234567890123", 1234567890123}, {"18446744073709551615", -1}, {"abc", 0}, {"-5", 0}};
  for (const auto& c : ids) {
    ASSERT_OK(repo->SetSetting(ctx, "defaultCollectionId", c.text));
    EXPECT_EQ(repo->GetDefaultCollectionId(ctx), api::ID(c.id)) << c.text;
  }

  EXPECT_EQ(repo->GetApiKey(ctx), std::nullopt);
  ASSERT_OK(repo->SetSetting(ctx, "apiKey", "api-key-1"));
  EXPECT_EQ(repo->GetApiKey(ctx), "api-key-1");

  // A zero byte and bytes above 0x7f would be damaged if the material were handled as plain text
  // instead of being encoded.
  const std::vector<uint8_t> bytes = {0, 1, 2, 0xfe, 0xff};
  // Pointers to the getters let the four keys go through the same steps: absent, written and read
  // back, then undecodable.
  const struct {
    const char* key;
    std::vector<uint8_t> (Repo::*get)(const Context&);
  } keys[] = {{"mainKey", &Repo::GetMainKey},
              {"indexKey", &Repo::GetIndexKey},
              {"labelKey", &Repo::GetLabelKey},
              {"defaultCollectionKey", &Repo::GetDefaultCollectionKey}};
  for (const auto& k : keys) {
    // This read also caches the absence, so the next check shows that a write replaces it.
    EXPECT_THAT((repo.get()->*k.get)(ctx), IsEmpty()) << k.key;
    ASSERT_OK(repo->SetSetting(ctx, k.key, api::EncodeBinary(bytes)));
    EXPECT_EQ((repo.get()->*k.get)(ctx), bytes) << k.key;
    ASSERT_OK(repo->SetSetting(ctx, k.key, "not base64!"));
    EXPECT_THAT((repo.get()->*k.get)(ctx), IsEmpty()) << k.key;
  }
}

// ---- secrets ----

TEST_F(RepoSettingsTest, SecretsAreNeverStoredInTheClear) {
  // Looping over the list itself means that a secret added to it later is covered without touching
  // this test.
  for (std::string_view key : kSecretSettings) {
    // The key is part of the value, so each secret has a distinctive text to search for in the
    // table and the log.
    const std::string k(key), value = "clear-" + k + "-value";
    log.writer->Clear();
    ASSERT_OK(repo->SetSetting(ctx, k, value));
    std::optional<std::string> stored = StoredSetting(k);
    ASSERT_TRUE(stored) << k;
    EXPECT_TRUE(stored->starts_with(crypto::kProtectedTextMarker)) << k;
    EXPECT_THAT(*stored, Not(HasSubstr(value)));
    for (const std::string& line : log.Lines()) EXPECT_THAT(line, Not(HasSubstr(value)));
    // Answered from the cache, which holds the clear value after the write.
    EXPECT_EQ(repo->GetSetting(ctx, k), value) << k;
    // From the table, by a repository that has not cached it.
    EXPECT_EQ(NewRepoOverLibrary()->GetSetting(ctx, k), value) << k;
  }
  ASSERT_OK(repo->Write(kRepoLockKey, [&](Db& db) {
    return Tx(db, [&](Db& tx) { return repo->SetSettingTx(ctx, tx, "supportToken", "token-in-tx"); });
  }));
  // A missing row would pass this check as empty text; the read that follows is what proves the
  // token was stored.
  EXPECT_THAT(StoredSetting("supportToken").value_or(""), Not(HasSubstr("token-in-tx")));
  EXPECT_EQ(NewRepoOverLibrary()->GetSetting(ctx, "supportToken"), "token-in-tx");
  // Other keys are stored as they are.
  ASSERT_OK(repo->SetSetting(ctx, "email", "a@example.org"));
  EXPECT_EQ(StoredSetting("email"), "a@example.org");
}

TEST_F(RepoSettingsTest, AClearSecretFromBeforeProtectionReadsUnchanged) {
  // Put stores the text without the marker, the form a secret has when it was never sealed.
  Put("apiKey", "old-clear-key");
  Put("mainKey", api::EncodeBinary(std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(repo->GetApiKey(ctx), "old-clear-key");
  EXPECT_EQ(repo->GetMainKey(ctx), (std::vector<uint8_t>{9, 8, 7}));
  auto all = repo->GetAllSettings(ctx);
  ASSERT_OK(all);
  bool found = false;
  for (const Setting& s : *all) found |= s.Key == "apiKey" && s.Value == "old-clear-key";
  EXPECT_TRUE(found);
  // Clear text under a secret key is a normal case to read, so it must not raise the warning meant
  // for secrets that fail to open.
  EXPECT_THAT(LogLinesWith("level=WARN"), IsEmpty());
}

TEST_F(RepoSettingsTest, ASecretSealedUnderAnotherKeyReadsAbsentWithOneWarning) {
  // This protector has its own key file, so what it seals is well formed but cannot be opened by
  // the repository under test.
  crypto::KeyFileProtector other(keys.Join("other/protection.key"));
  auto foreign = crypto::ProtectText(other, "foreign-secret");
  ASSERT_OK(foreign);
  Put("apiKey", *foreign);
  // The second kind of failure: the marker is there, but what follows it is not a sealed value.
  Put("labelKey", std::string(crypto::kProtectedTextMarker) + "!!!");
  // A secret that opens, to show later that the failures of the other two do not affect it.
  ASSERT_OK(repo->SetSetting(ctx, "indexKey", "aW5kZXg="));

  EXPECT_EQ(repo->GetApiKey(ctx), std::nullopt);
  // The first call cached the absence, so this one adds no second warning.
  EXPECT_EQ(repo->GetApiKey(ctx), std::nullopt);
  EXPECT_THAT(repo->GetLabelKey(ctx), IsEmpty());
  // One line per failing key, naming the key but containing neither the secret nor the stored
  // text.
  EXPECT_THAT(LogLinesWith("level=WARN"),
              ElementsAre(AllOf(HasSubstr("key=apiKey"), Not(HasSubstr("foreign-secret")), Not(HasSubstr(*foreign))),
                          AllOf(HasSubstr("key=labelKey"), Not(HasSubstr("!!!")))));

  log.writer->Clear();
  // GetAllSettings goes to the table and not to the cached absences, so each bad row is warned
  // about again and left out of the result.
  auto all = repo->GetAllSettings(ctx);
  ASSERT_OK(all);
  for (const Setting& s : *all) EXPECT_TRUE(s.Key != "apiKey" && s.Key != "labelKey") << s.Key;
  EXPECT_THAT(LogLinesWith("level=WARN"), ElementsAre(HasSubstr("key=apiKey"), HasSubstr("key=labelKey")));

  // Written again, it reads.
  ASSERT_OK(repo->SetSetting(ctx, "apiKey", "new-key"));
  EXPECT_EQ(repo->GetApiKey(ctx), "new-key");
  EXPECT_EQ(repo->GetSetting(ctx, "indexKey"), "aW5kZXg=");
}

// Fails in both directions with one fixed message, so a test can tell that the protector's own
// error is what reaches the caller.
class FailingProtector final : public crypto::DataProtector {
 public:
  Result<std::vector<uint8_t>> Protect(std::span<const uint8_t>) override { return Fail(Error("no key today")); }
  Result<std::vector<uint8_t>> Unprotect(std::span<const uint8_t>) override { return Fail(Error("no key today")); }
};

TEST_F(RepoSettingsTest, ASecretThatCannotBeProtectedIsNotWritten) {
  ASSERT_OK(repo->SetSetting(ctx, "apiKey", "first"));
  // Kept to show later that the row is still the very same sealed text, not merely one that opens
  // to the same value.
  const std::optional<std::string> sealed = StoredSetting("apiKey");
  const struct {
    const char* name;
    std::shared_ptr<crypto::DataProtector> protector;
    std::string error;
  } cases[] = {
      {"no protector", nullptr, "cannot store secret setting apiKey without a data protector"},
      {"a failing protector", std::make_shared<FailingProtector>(), "no key today"},
  };
  for (const auto& c : cases) {
    // Works on the same database as the fixture's repository but with its own cache and the
    // protector under test.
    auto other = NewRepo(lib.Db(), log.logger, c.protector, clock);
    EXPECT_EQ(other->SetSetting(ctx, "apiKey", "second").Text(), c.error) << c.name;
    Error inTx = other->Write(kRepoLockKey, [&](Db& db) {
      return Tx(db, [&](Db& tx) { return other->SetSettingTx(ctx, tx, "apiKey", "second"); });
    });
    EXPECT_EQ(inTx.Text(), c.error) << c.name;
    // Sealing fails before the old row is deleted, so even the write in a caller's transaction
    // leaves it untouched.
    EXPECT_EQ(StoredSetting("apiKey"), sealed) << c.name;
    EXPECT_EQ(other->GetApiKey(ctx), std::nullopt) << c.name << ": a sealed value it cannot open";
    // Other keys are written as usual.
    EXPECT_OK(other->SetSetting(ctx, "email", c.name));
  }
  // The fixture's repository still answers its own value after the failed attempts of the others.
  EXPECT_EQ(repo->GetApiKey(ctx), "first");
}

// ---- backup mode ----

TEST_F(RepoSettingsTest, BackupModeMovesTheMediaNotQueuedOnce) {
  // There is no default row for the mode, so "manual" comes from the accessor's fallback.
  EXPECT_EQ(repo->GetBackupMode(ctx), "manual");
  const int64_t a = Medium(-6), b = Medium(-6);
  // One medium is already in the target state and one is in a state that the swap does not
  // concern.
  Medium(-5);
  Medium(1);
  ASSERT_OK(repo->SetBackupMode(ctx, "all"));
  EXPECT_EQ(StoredSetting("backupMode"), "all");
  EXPECT_EQ(repo->GetBackupMode(ctx), "all");
  EXPECT_EQ(MediaIn(-6), 0);
  // The two moved media and the one that was already there make three.
  EXPECT_EQ(MediaIn(-5), 3);
  EXPECT_EQ(MediaIn(1), 1);

  // The same mode again writes nothing.
  MustExec("UPDATE media SET state = -6 WHERE id = ?", a);
  ASSERT_OK(repo->SetBackupMode(ctx, "all"));
  EXPECT_EQ(Scalar<int64_t>("SELECT state FROM media WHERE id = ?", a), -6);
  EXPECT_EQ(Scalar<int64_t>("SELECT state FROM media WHERE id = ?", b), -5);

  ASSERT_OK(repo->SetBackupMode(ctx, "manual"));
  EXPECT_EQ(StoredSetting("backupMode"), "manual");
  // All three go to -6, including the one that began at -5: switching back moves by state and does
  // not restore where each medium was.
  EXPECT_EQ(MediaIn(-6), 3);
  EXPECT_EQ(MediaIn(-5), 0);
  EXPECT_EQ(MediaIn(1), 1);
}

TEST_F(RepoSettingsTest, AFailedBackupModeChangeLeavesModeMediaAndCacheAsTheyWere) {
  // The two triggers break the change at different steps: one after the new mode has been written,
  // the other between the deletion of the old mode and the insertion of the new one.
  const struct {
    const char* name;
    const char* trigger;
    std::string error;
  } cases[] = {
      {"the move fails",
       "CREATE TRIGGER frozen BEFORE UPDATE ON media BEGIN SELECT RAISE(ABORT, 'media are frozen'); END",
       "media are frozen"},
      {"the setting fails",
       "CREATE TRIGGER frozen BEFORE INSERT ON settings WHEN NEW.key = 'backupMode' "
       "BEGIN SELECT RAISE(ABORT, 'settings are frozen'); END",
       "error setting backup mode: settings are frozen"},
  };
  const int64_t id = Medium(-6);
  for (const auto& c : cases) {
    // The previous round ended in "all", so the mode is set back, in the table and the cache,
    // before the trigger exists.
    ASSERT_OK(repo->SetSetting(ctx, "backupMode", "manual"));
    MustExec(c.trigger);
    Error err = repo->SetBackupMode(ctx, "all");
    EXPECT_EQ(err.Text(), c.error) << c.name;
    // Dropped before the next steps, as it would block the successful change below and clash with
    // the trigger of the next round.
    MustExec("DROP TRIGGER frozen");
    // The old row had already been deleted inside the transaction, so finding "manual" here shows
    // that the deletion was rolled back.
    EXPECT_EQ(StoredSetting("backupMode"), "manual") << c.name;
    EXPECT_EQ(repo->GetBackupMode(ctx), "manual") << c.name;
    EXPECT_EQ(Scalar<int64_t>("SELECT state FROM media WHERE id = ?", id), -6) << c.name;
    // And it can be changed afterwards.
    ASSERT_OK(repo->SetBackupMode(ctx, "all"));
    EXPECT_EQ(Scalar<int64_t>("SELECT state FROM media WHERE id = ?", id), -5) << c.name;
    // Returns the medium to its starting state for the next round.
    MustExec("UPDATE media SET state = -6 WHERE id = ?", id);
  }
}

}  // namespace
}  // namespace orvanta::db
