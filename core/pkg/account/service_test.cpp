// The account service against the fake service in process and a real library. Only the Login
// tests derive password keys; every other test stores the account through the repository and
// starts a session on the fake.
#include "account/service.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api.h"
#include "cache/access_cache.h"
#include "cache/file_cache.h"
#include "cache/key.h"
#include "db/repo.h"
#include "db/repo_testing.h"
#include "testing/fake_service.h"
#include "testing/fixtures.h"
#include "utils/error_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::account {
namespace {

using temp_dir_testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The fake keeps this id as a number, while the library stores it as the text "4242", so
// StoreSession converts it and the tests compare against the text.
constexpr int64_t kAnnaId = 4242;

// The amounts differ from one another (1500 used, 1200 of it by Anna, 2048 total bonus against
// 1024 bonus), so a test that reads the wrong field sees a wrong number. Tests change the copy
// inside the fake, not this function.
fake::FakeAccount Anna() {
  fake::FakeAccount a;
  a.id = kAnnaId;
  a.email = "anna@example.com";
  a.firstName = "Anna";
  a.lastName = "Berg";
  a.language = "de";
  a.supportToken = "support-token-of-anna";
  a.quota.storageUsed = 1500;
  a.quota.storageAvailable = 10000;
  a.quota.storageUsedByMe = 1200;
  a.featureFlags = {{"faceRecognition", true}};
  a.referrals = {
      .code = "ANNA1",
      .shareUrl = "https://example.com/r/ANNA1",
      .totalBonusBytes = 2048,
      .bonusBytes = 1024,
      .redemptions = {{.firstName = "Ben", .bytes = 1024, .status = "done", .date = Time::Unix(1714557600)}}};
  return a;
}

// The key a recorded request carried; empty when it carried none (the fake drops an empty one).
std::string KeySent(const fake::RecordedRequest& r) {
  const std::string* key = r.Header("X-API-KEY");
  return key ? *key : "";
}

// Collects the login states in the order they arrive. The mutex covers both sides, and States
// returns a copy, so a test compares a snapshot that a later State call cannot change.
class RecordingLoginObserver final : public LoginObserver {
 public:
  void State(std::string_view state) override {
    std::lock_guard lock(mu_);
    states_.emplace_back(state);
  }
  std::vector<std::string> States() const {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> states_;
};

// Counts reports of a lost session. The second-factor test installs it on the client to show that
// a refused login is not taken for one. The counter is atomic, so it does not matter which thread
// reports.
class CountingSessionObserver final : public api::ApiClientObserver {
 public:
  void SessionInvalidated() override { ++count; }
  std::atomic<int> count{0};
};

// Puts the fake service, a client, a file cache and a real library together for each test. Members
// used but not declared here, such as repo, ctx and log, come from the base fixture.
class AccountServiceTest : public db::repo_testing::RepoFixture {
 protected:
  void SetUp() override {
    // Anna is known to the fake but has no session yet; StoreSession or a login starts one.
    fake.WithState([](fake::FakeState& s) { s.accounts.Add(Anna()); });
    ASSERT_OK(fake.Start());
    // The client is built with the production address, so this line must run before a test sends
    // its first request. It follows Start because the address belongs to the running fake.
    client.SetBaseUrl(fake.BaseUrl());
    auto files = cache::NewFileSystemCache(cacheDir.Join("cache"));
    ASSERT_OK(files);
    accessCache = cache::NewAccessCache(repo, *files, cache::kDefaultMaxCacheSize, log.logger);
  }

  // The service as the container makes it, then pointed at the fake again (a logged-out library
  // moves the client to the production address).
  std::shared_ptr<Service> MakeService(std::shared_ptr<db::Repo> over = nullptr) {
    // A null argument means the fixture's own repo. Tests that edit the library through SQL pass a
    // second one instead.
    auto made = NewService(client, over ? over : repo, accessCache, log.logger);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
    // stand in a function that has one. A failure therefore comes back as null, which callers
    // check with ASSERT_TRUE before use.
    EXPECT_OK(made);
    client.SetBaseUrl(fake.BaseUrl());
    return made ? *made : nullptr;
  }

  // A session on the fake, and Anna's account stored as a login stores it.
  std::string StoreSession() {
    // The same key goes into the fake's session table and into the library, so a service built
    // afterwards sends requests that the fake recognises. No request is made here, which is why
    // this also works while the fake has just been told to fail.
    std::string key = fake.WithState([](fake::FakeState& s) { return s.accounts.StartSession(kAnnaId); });
    // The four 32-byte keys are filled with different values and fit no wrapped key of the fake.
    // That is enough for tests that store and clear an account without decrypting anything.
    db::AccountLogin a{
        .AccountID = std::to_string(kAnnaId),
        .Email = "anna@example.com",
        .FirstName = "Anna",
        .LastName = "Berg",
        .SupportToken = "support-token-of-anna",
        .ApiKey = key,
        .Language = "de",
        .IndexKey = Bytes(32, 1),
        .DefaultCollectionKey = Bytes(32, 2),
        .LabelKey = Bytes(32, 3),
        .MainKey = Bytes(32, 4),
        .DefaultCollectionID = "77",
        .StorageUsedByMe = 1200,
        .StorageUsed = 1500,
        .StorageAvailable = 10000,
    };
    EXPECT_OK(repo->SetAccount(ctx, a));
    return key;
  }

  // The key the next request to the service carries.
  std::string KeyOfNextRequest(Service& service) {
    // Clearing first leaves exactly one version request to look at, whatever the test sent before.
    fake.ClearRequests();
    EXPECT_OK(service.ServerInfo(ctx));
    auto sent = fake.RequestsTo("GET", "/api/v1/version");
    // An empty result means a request without a key. The marker keeps "nothing was sent" apart
    // from that, so a test expecting "" cannot pass when no request arrived.
    return sent.size() == 1 ? KeySent(sent[0]) : "<no request>";
  }

  std::vector<std::string> LinesAt(std::string_view level) const {
    return LogLinesWith(std::string("level=") + std::string(level));
  }

  // Members are destroyed in reverse order: the cache reference goes before the directory it works
  // in, and the client goes before the fake it talks to.
  fake::FakeService fake;
  api::ApiClient client{std::make_shared<api::RestClient>(std::string(kProdBaseUrl), "orvanta/test", log.logger)};
  TempDir cacheDir{"account_cache"};
  std::shared_ptr<cache::AccessCache> accessCache;
};

// ---- addresses, names and languages ----

TEST(EnvironmentTest, NamesAndAddressesMapBothWays) {
  struct Case {
    std::string_view env;
    std::string_view url;
    std::string_view back;
  };
  const Case cases[] = {
      {"PROD", kProdBaseUrl, "PROD"},
      {"TEST", kTestBaseUrl, "TEST"},
      {"LOCAL", "http://localhost:8383", "LOCAL"},
      {"LOCALNONDOCKER", "http://localhost:8383", "LOCAL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetBaseUrlForEnv(c.env), c.url) << c.env;
    EXPECT_EQ(GetEnvForBaseUrl(GetBaseUrlForEnv(c.env)), c.back) << c.env;
  }
  EXPECT_THAT(std::string(kProdBaseUrl), StartsWith("https://"));
  EXPECT_THAT(std::string(kTestBaseUrl), StartsWith("https://"));
  for (std::string_view other : {"http://127.0.0.1:8383", "http://localhost:8383/", "https://example.com", ""}) {
    EXPECT_EQ(GetEnvForBaseUrl(other), "PROD") << other;
  }
  // Names are matched by case and without trimming, and an unknown one throws instead of falling
  // back, unlike the lookup by address.
  for (std::string_view bad : {"prod", "Test", "LOCAL ", ""}) {
    try {
      (void)GetBaseUrlForEnv(bad);
      // Reached when the call returns normally. An exception of another type is not caught here
      // and fails the test through the framework.
      ADD_FAILURE() << "no exception for \"" << bad << "\"";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "unknown environment");
    }
  }
  EXPECT_EQ(derefString(std::nullopt), "");
  EXPECT_EQ(derefString("x"), "x");
}

TEST_F(AccountServiceTest, SetEnvironmentChecksTheNameThenTheLogin) {
  auto service = MakeService();
  ASSERT_TRUE(service);
  // PROD comes last on purpose of the later check: after the rejected names the setting must still
  // read PROD, the value of the last accepted call.
  for (std::string_view env : {"TEST", "LOCAL", "LOCALNONDOCKER", "PROD"}) {
    ASSERT_OK(service->SetEnvironment(ctx, env));
    // The name is stored as given, so LOCALNONDOCKER reads back unchanged here, although a login
    // at the same address stores LOCAL.
    EXPECT_EQ(service->GetEnvironment(ctx), env);
    EXPECT_EQ(client.GetBaseUrl(), GetBaseUrlForEnv(env));
  }
  for (std::string_view bad : {"local", "Prod", ""}) {
    EXPECT_EQ(service->SetEnvironment(ctx, bad).Text(), "invalid environment: " + std::string(bad));
  }
  EXPECT_EQ(service->GetEnvironment(ctx), "PROD");

  // The loop left the client at the production address. Moving it to the fake gives the last line
  // of the test an address that a refused change would visibly overwrite.
  client.SetBaseUrl(fake.BaseUrl());
  StoreSession();
  EXPECT_EQ(service->SetEnvironment(ctx, "LOCAL").Text(),
            "cannot change environment after account is logged in, logout first");
  // While logged in, a bad name still gets the name error, which shows that the name is checked
  // before the login state.
  EXPECT_EQ(service->SetEnvironment(ctx, "local").Text(), "invalid environment: local");
  EXPECT_EQ(service->GetEnvironment(ctx), "PROD");
  EXPECT_EQ(client.GetBaseUrl(), fake.BaseUrl());
}

TEST_F(AccountServiceTest, SetLanguageAcceptsExactlyTheThreeLocales) {
  auto service = MakeService();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->GetLanguage(ctx), "");
  // The last accepted locale, de-AT, is what the final check expects after five refused ones, so a
  // refusal must not touch the stored value.
  for (std::string_view locale : {"en-US", "de-DE", "de-AT"}) {
    ASSERT_OK(service->SetLanguage(ctx, locale));
    EXPECT_EQ(service->GetLanguage(ctx), locale);
  }
  // Neither a bare language nor another letter case is accepted: "de-at" fails although "de-AT"
  // passes.
  for (std::string_view bad : {"de", "en", "de-at", "fr-FR", ""}) {
    EXPECT_EQ(service->SetLanguage(ctx, bad).Text(), "locale " + std::string(bad) + " not supported");
  }
  EXPECT_EQ(service->GetLanguage(ctx), "de-AT");
}

TEST_F(AccountServiceTest, SettingsThatCannotBeStoredFailWithoutCause) {
  auto service = MakeService();
  ASSERT_TRUE(service);
  // Closed after the service is built, because construction on a logged-out library has to write
  // the environment itself and would fail first.
  ASSERT_OK(repo->Close());
  Error env = service->SetEnvironment(ctx, "TEST");
  EXPECT_EQ(env.Text(), "failed to set environment");
  // The database error is not attached, so a caller sees the short text alone.
  EXPECT_FALSE(env.Cause());
  // The client still points at the fake: the address changes only once the setting has been
  // stored.
  EXPECT_EQ(client.GetBaseUrl(), fake.BaseUrl());
  Error lang = service->SetLanguage(ctx, "de-DE");
  EXPECT_EQ(lang.Text(), "failed to set locale");
  EXPECT_FALSE(lang.Cause());
}

// ---- construction ----

TEST_F(AccountServiceTest, NewServiceOnALoggedOutLibraryChoosesProductionForSettingAndClient) {
  // Both the setting and the client start on TEST, so the switch to PROD is visible in each of
  // them.
  ASSERT_OK(repo->SetSetting(ctx, "environment", "TEST"));
  client.SetBaseUrl(std::string(kTestBaseUrl));
  // Calls NewService directly, since MakeService would point the client at the fake again and hide
  // the address under test.
  auto made = NewService(client, repo, accessCache, log.logger);
  ASSERT_OK(made);
  EXPECT_EQ((*made)->GetEnvironment(ctx), "PROD");
  EXPECT_EQ(client.GetBaseUrl(), kProdBaseUrl);
}

TEST_F(AccountServiceTest, NewServiceOnALoggedInLibraryLoadsTheStoredKey) {
  // The session must be stored before the service is made, because the constructor function reads
  // the login state and the key at that moment.
  std::string key = StoreSession();
  ASSERT_OK(repo->SetSetting(ctx, "environment", "TEST"));
  // A wrong key in the client beforehand proves that the key on the next request came from the
  // library.
  client.SetApiKey("stale");
  auto service = MakeService();
  ASSERT_TRUE(service);
  // TEST survives because the library is logged in; the logged-out case above resets the same
  // setting to PROD.
  EXPECT_EQ(service->GetEnvironment(ctx), "TEST");
  EXPECT_EQ(KeyOfNextRequest(*service), key);

  // A logged-in library without a key gives the empty key.
  MustExec("DELETE FROM settings WHERE key = 'apiKey'");
  client.SetApiKey("stale");
  // The row was deleted by SQL behind the first repo's back. A new repo over the same library
  // reads what is there now, whatever the first one may still hold.
  auto keyless = MakeService(NewRepoOverLibrary());
  ASSERT_TRUE(keyless);
  EXPECT_EQ(KeyOfNextRequest(*keyless), "");
}

TEST_F(AccountServiceTest, NewServiceFailsWhenTheEnvironmentCannotBeStored) {
  ASSERT_OK(repo->Close());
  auto made = NewService(client, repo, accessCache, log.logger);
  ASSERT_FALSE(made);
  // The database error is passed on without a prefix. The client's address is unchanged, so
  // storing the setting comes before switching the client.
  EXPECT_EQ(made.error().Text(), "sql: database is closed");
  EXPECT_EQ(client.GetBaseUrl(), fake.BaseUrl());
}

// ---- the stored account ----

TEST_F(AccountServiceTest, AccountAndQuotaAreNothingWhileLoggedOut) {
  auto service = MakeService();
  ASSERT_TRUE(service);
  // Three of the four settings a login stores, and a quota.
  const std::pair<std::string, std::string> partial[] = {
      {"email", "anna@example.com"}, {"accountId", "4242"}, {"defaultCollectionId", "77"}, {"remoteStorageUsed", "10"}};
  // Written after the service exists, so the login state is judged on the settings at the time of
  // the call. An incomplete set gives no account and no quota, even though an e-mail and a used
  // amount are present.
  for (const auto& [key, value] : partial) ASSERT_OK(repo->SetSetting(ctx, key, value));
  EXPECT_FALSE(service->IsLoggedIn(ctx));
  EXPECT_EQ(service->AccountInfo(ctx), std::nullopt);
  EXPECT_EQ(service->QuotaInfo(ctx), std::nullopt);
}

TEST_F(AccountServiceTest, AccountAndQuotaReadTheStoredAccount) {
  StoreSession();
  auto service = MakeService();
  ASSERT_TRUE(service);
  EXPECT_TRUE(service->IsLoggedIn(ctx));
  auto info = service->AccountInfo(ctx);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Email, "anna@example.com");
  EXPECT_EQ(info->FirstName, "Anna");
  EXPECT_EQ(info->LastName, "Berg");
  EXPECT_EQ(info->AccountID, "4242");
  EXPECT_EQ(info->Language, "de");
  EXPECT_EQ(info->SupportToken, "support-token-of-anna");
  auto quota = service->QuotaInfo(ctx);
  ASSERT_TRUE(quota);
  EXPECT_EQ(quota->RemoteStorageUsed, 1500);
  EXPECT_EQ(quota->RemoteStorageAvailable, 10000);

  // Values missing from a library that counts as logged in read as empty and 0.
  MustExec("DELETE FROM settings WHERE key IN ('firstName', 'supportToken', 'remoteStorageUsed')");
  // Text that is no number reads as 0, the same result as the deleted remoteStorageUsed row.
  MustExec("UPDATE settings SET value = 'lots' WHERE key = 'remoteStorageAvailable'");
  auto reread = MakeService(NewRepoOverLibrary());
  ASSERT_TRUE(reread);
  info = reread->AccountInfo(ctx);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->FirstName, "");
  EXPECT_EQ(info->SupportToken, "");
  // The e-mail row was left alone, so it shows that the empty fields come from the missing rows
  // and not from a failed read.
  EXPECT_EQ(info->Email, "anna@example.com");
  quota = reread->QuotaInfo(ctx);
  ASSERT_TRUE(quota);
  EXPECT_EQ(quota->RemoteStorageUsed, 0);
  EXPECT_EQ(quota->RemoteStorageAvailable, 0);
}

TEST_F(AccountServiceTest, ServerInfoIsTheVersionAnswer) {
  auto service = MakeService();
  ASSERT_TRUE(service);
  auto version = service->ServerInfo(ctx);
  ASSERT_OK(version);
  // The answer is handed over as raw text, JSON braces included, and is not parsed.
  EXPECT_EQ(*version, R"({"version":"1.0.0-fake"})");
}

// ---- refreshing the account ----

TEST_F(AccountServiceTest, FetchStoresTheAnswerAndTheReferrals) {
  StoreSession();
  auto service = MakeService();
  ASSERT_TRUE(service);
  // Changed after StoreSession, so the library still holds Anna and 1500 until the fetch replaces
  // them with Annika and 2500.
  fake.WithState([](fake::FakeState& s) {
    fake::FakeAccount* a = s.accounts.FindById(kAnnaId);
    a->firstName = "Annika";
    a->quota.storageUsed = 2500;
  });
  FetchedAccountInfo got = service->FetchCurrentAccountInfo(ctx);
  ASSERT_OK(got.Err);
  ASSERT_TRUE(got.Answer);
  EXPECT_EQ(got.Answer->FirstName, "Annika");
  EXPECT_EQ(repo->GetSetting(ctx, "firstName"), "Annika");
  EXPECT_EQ(repo->GetSettingInt(ctx, "remoteStorageUsed"), 2500);
  // The service's flag name faceRecognition becomes face_recognition in the library.
  EXPECT_TRUE(repo->IsFeatureEnabled(ctx, "face_recognition"));
  EXPECT_EQ(repo->GetSetting(ctx, "referralCode"), "ANNA1");
  // This is the fake's bonusBytes (1024), not its totalBonusBytes (2048).
  EXPECT_EQ(repo->GetSettingInt(ctx, "referralBonusBytes"), 1024);
  EXPECT_THAT(repo->GetSetting(ctx, "referralRedemptions").value_or(""), HasSubstr("\"Ben\""));
  // ElementsAre with one matcher also demands that nothing else was logged at this level.
  EXPECT_THAT(LinesAt("INFO"),
              ElementsAre(HasSubstr("msg=\"Updating account infos, storage used: 2500, available: 10000\"")));
}

TEST_F(AccountServiceTest, FetchReturnsAReferralFailureWithTheAnswer) {
  StoreSession();
  auto service = MakeService();
  ASSERT_TRUE(service);
  fake.WithState([](fake::FakeState& s) { s.accounts.FindById(kAnnaId)->quota.storageUsed = 2500; });
  fake.Inject("GET", "/api/v1/account/referrals", fake::Injection::Answer(500, "down"));
  FetchedAccountInfo got = service->FetchCurrentAccountInfo(ctx);
  // Answer and error are both set here. The account was stored before the referrals were
  // requested, so the new 2500 is in the library while the referral code is still absent.
  ASSERT_TRUE(got.Answer);
  EXPECT_EQ(got.Answer->Email, "anna@example.com");
  EXPECT_THAT(got.Err.Text(), StartsWith("could not get referral info: unexpected status code from GET "));
  // The prefix wraps the client's error without replacing it, so the HTTP status stays readable
  // underneath.
  ASSERT_NE(As<api::RestClientError>(got.Err), nullptr);
  EXPECT_EQ(As<api::RestClientError>(got.Err)->StatusCode, 500);
  EXPECT_EQ(repo->GetSettingInt(ctx, "remoteStorageUsed"), 2500);
  EXPECT_EQ(repo->GetSetting(ctx, "referralCode"), std::nullopt);
}

TEST_F(AccountServiceTest, FetchFailuresBeforeTheReferralsComeWithoutAnswer) {
  StoreSession();
  auto service = MakeService();
  ASSERT_TRUE(service);

  // Limited to one answer, so that the second fetch gets a proper account and reaches the step
  // that stores it.
  fake.Inject("GET", "/api/v1/account", fake::Injection::Answer(500, "down").Times(1));
  FetchedAccountInfo failed = service->FetchCurrentAccountInfo(ctx);
  EXPECT_FALSE(failed.Answer);
  EXPECT_THAT(failed.Err.Text(), StartsWith("unexpected status code from GET "));
  EXPECT_TRUE(Is(failed.Err, ErrorKind::RestStatus));

  ASSERT_OK(repo->Close());
  FetchedAccountInfo unstored = service->FetchCurrentAccountInfo(ctx);
  EXPECT_FALSE(unstored.Answer);
  EXPECT_EQ(unstored.Err.Text(), "could not update account info: sql: database is closed");
  // Covers both fetches: neither the failed request nor the failed store was followed by a
  // referral request.
  EXPECT_THAT(fake.RequestsTo("GET", "/api/v1/account/referrals"), IsEmpty());
}

// ---- logout ----

TEST_F(AccountServiceTest, LogoutEmptiesCacheAndLibraryAndDropsTheKeyWhateverTheServiceSays) {
  enum class Peer { Answers, Fails, Stopped };
  struct Case {
    const char* name;
    Peer peer;
  };
  // The stopped service comes last: it stays stopped.
  const Case cases[] = {{"answered", Peer::Answers}, {"answered 500", Peer::Fails}, {"stopped", Peer::Stopped}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rounds share one fixture, so the log and the injected answers of the previous round must
    // go before the counts below mean anything. The session, service and cache entry are new as
    // well, since the previous logout removed them.
    log.writer->Clear();
    fake.ClearInjections();
    std::string key = StoreSession();
    auto service = MakeService();
    ASSERT_TRUE(service);
    const cache::Key cached = cache::NewPhotoRepKey("1920le", 7);
    ASSERT_OK(cache::PutByteSlice(*accessCache, Bytes{1, 2, 3}, cached));
    if (c.peer == Peer::Fails) fake.Inject("POST", "/api/v1/account/logout", fake::Injection::Answer(500, "down"));
    if (c.peer == Peer::Stopped) fake.Stop();

    // Logout succeeds in all three rounds. A refusing or unreachable service costs one ERROR line
    // and does not stop the local clean-up.
    ASSERT_OK(service->Logout(ctx));
    EXPECT_FALSE(service->IsLoggedIn(ctx));
    EXPECT_EQ(repo->GetApiKey(ctx), std::nullopt);
    EXPECT_FALSE(accessCache->Has(cached));
    // A failed size query becomes -1 and so cannot pass for an empty cache.
    EXPECT_EQ(repo->CacheGetTotalSize(ctx).value_or(-1), 0);
    if (c.peer == Peer::Answers) {
      EXPECT_THAT(LinesAt("ERROR"), IsEmpty());
      auto sent = fake.RequestsTo("POST", "/api/v1/account/logout");
      ASSERT_FALSE(sent.empty());
      // The logout request still carried the key, so the client drops it after sending, not
      // before; otherwise the service could not tell which session to end.
      EXPECT_EQ(KeySent(sent.back()), key);
      EXPECT_EQ(fake.WithState([&](fake::FakeState& s) { return s.accounts.BySession(key); }), nullptr);
    } else {
      EXPECT_THAT(LinesAt("ERROR"), ElementsAre(HasSubstr("msg=\"could not log out: ")));
    }
    // A stopped fake cannot answer the version request that the helper sends.
    if (c.peer != Peer::Stopped) {
      EXPECT_EQ(KeyOfNextRequest(*service), "");
    }
  }
}

TEST_F(AccountServiceTest, LogoutJoinsTheCacheAndLibraryFailures) {
  StoreSession();
  auto service = MakeService();
  ASSERT_TRUE(service);
  ASSERT_OK(repo->Close());
  Error err = service->Logout(ctx);
  // Both clean-up steps run although the first fails. The cache's error comes first without a
  // prefix, then the library's with one, joined by a line break.
  EXPECT_EQ(err.Text(), "sql: database is closed\ncould not clear repo: sql: database is closed");
  EXPECT_EQ(err.Joined().size(), 2u);
  // The client forgets the key even when nothing local could be cleared.
  EXPECT_EQ(KeyOfNextRequest(*service), "");
}

// ---- login ----

// Anna's account with the shared test account's keys, so that a login can open them.
fake::FakeAccount KeyedAnna(const fake::TestAccount& t) {
  // Id, e-mail, token, iteration count and wrapped keys belong together and must come from the
  // same test account, or the password would not open the keys. Names, quota, flags and referrals
  // stay Anna's, and the login tests look for them.
  fake::FakeAccount a = Anna();
  a.id = t.account.id;
  a.email = t.account.email;
  a.authToken = t.account.authToken;
  a.kdfIterations = t.account.kdfIterations;
  a.wrappedMainKey = t.account.wrappedMainKey;
  a.defaultCollection = t.account.defaultCollection;
  a.wrappedDefaultCollectionKey = t.account.wrappedDefaultCollectionKey;
  return a;
}

// The fake's sessions of the account.
std::vector<std::string> SessionsOf(fake::FakeService& f, int64_t accountId) {
  // The keys are copied out inside the call, so the result does not depend on the fake's state
  // afterwards.
  return f.WithState([&](fake::FakeState& s) {
    std::vector<std::string> keys;
    for (const auto& [key, id] : s.accounts.sessions) {
      if (id == accountId) keys.push_back(key);
    }
    return keys;
  });
}

TEST_F(AccountServiceTest, LoginFailuresBeforeTheLoginRequest) {
  auto service = MakeService();
  ASSERT_TRUE(service);
  // Used up by the first login, so the next one receives real parameters.
  fake.Inject("POST", "/api/v1/account/kdf", fake::Injection::Answer(500, "down").Times(1));
  RecordingLoginObserver kdfFailed;
  Error err = service->Login(ctx, "anna@example.com", "pw", "", &kdfFailed);
  EXPECT_THAT(err.Text(),
              StartsWith("could not get kdf params for anna@example.com: unexpected status code from POST "));
  // No state is reported before the parameters have arrived.
  EXPECT_THAT(kdfFailed.States(), IsEmpty());

  // The parameters arrive, but derivation rejects 1000 iterations. "shuffling" has been reported
  // by then, so it marks the start of derivation and not its success.
  fake.WithState([](fake::FakeState& s) { s.accounts.FindById(kAnnaId)->kdfIterations = 1000; });
  RecordingLoginObserver weak;
  err = service->Login(ctx, "anna@example.com", "pw", "", &weak);
  EXPECT_EQ(err.Text(), "could not derive pre keys for anna@example.com: invalid iteration count: 1000");
  EXPECT_THAT(weak.States(), ElementsAre("shuffling"));
  // The observer is optional: a null one must not crash on the path that reports a state.
  EXPECT_FALSE(service->Login(ctx, "anna@example.com", "pw", "", nullptr).Ok());
  EXPECT_THAT(fake.RequestsTo("POST", "/api/v1/account/login"), IsEmpty());
}

TEST_F(AccountServiceTest, LoginWithSecondFactor) {
  const fake::TestAccount& t = fake::SharedTestAccount();
  fake::FakeAccount anna = KeyedAnna(t);
  anna.secondFactor = "123456";
  fake.WithState([&](fake::FakeState& s) { s.accounts.Add(anna); });
  auto sessionLost = std::make_shared<CountingSessionObserver>();
  client.SetObserver(sessionLost);
  auto service = MakeService();
  ASSERT_TRUE(service);
  // Chosen before: the fake's address counts as PROD, so the login leaves it.
  ASSERT_OK(repo->SetSetting(ctx, "environment", "TEST"));

  RecordingLoginObserver without;
  // The password is right and the second factor is empty, so the fake refuses with 403 after
  // "shuffling" and "login" were reported.
  Error err = service->Login(ctx, anna.email, t.password, "", &without);
  EXPECT_THAT(err.Text(), StartsWith("invalid e-mail or password: unexpected status code from POST "));
  const api::RestClientError* refused = As<api::RestClientError>(err);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->StatusCode, 403);
  // A 403 on the login request must not be reported as a lost session, since there was none.
  EXPECT_EQ(sessionLost->count.load(), 0);
  EXPECT_THAT(without.States(), ElementsAre("shuffling", "login"));
  EXPECT_FALSE(service->IsLoggedIn(ctx));

  // Makes the last step of the login fail. The login still succeeds, leaves the referral code
  // unset and writes one warning.
  fake.Inject("GET", "/api/v1/account/referrals", fake::Injection::Answer(500, "down"));
  RecordingLoginObserver with;
  ASSERT_OK(service->Login(ctx, anna.email, t.password, "123456", &with));
  EXPECT_THAT(with.States(), ElementsAre("shuffling", "login"));
  auto sessions = SessionsOf(fake, anna.id);
  // Exactly one session also shows that the refused attempt started none.
  ASSERT_EQ(sessions.size(), 1u);
  const std::string& key = sessions[0];

  EXPECT_TRUE(service->IsLoggedIn(ctx));
  EXPECT_EQ(repo->GetApiKey(ctx), key);
  EXPECT_EQ(repo->GetSetting(ctx, "accountId"), std::to_string(anna.id));
  EXPECT_EQ(repo->GetSetting(ctx, "email"), anna.email);
  EXPECT_EQ(repo->GetSetting(ctx, "firstName"), "Anna");
  EXPECT_EQ(repo->GetSetting(ctx, "language"), "de");
  EXPECT_EQ(repo->GetSetting(ctx, "supportToken"), "support-token-of-anna");
  EXPECT_EQ(repo->GetDefaultCollectionId(ctx), api::ID(anna.defaultCollection));
  // These four are the unwrapped keys, compared with the test account's plain ones, so the whole
  // chain from password to label key has worked.
  EXPECT_EQ(repo->GetMainKey(ctx), t.mainKey);
  EXPECT_EQ(repo->GetIndexKey(ctx), t.indexKey);
  EXPECT_EQ(repo->GetDefaultCollectionKey(ctx), t.defaultCollectionKey);
  EXPECT_EQ(repo->GetLabelKey(ctx), t.labelKey);
  EXPECT_EQ(repo->GetSettingInt(ctx, "remoteStorageAvailable"), 10000);
  EXPECT_TRUE(repo->IsFeatureEnabled(ctx, "face_recognition"));
  EXPECT_EQ(repo->GetSetting(ctx, "referralCode"), std::nullopt);
  EXPECT_EQ(service->GetEnvironment(ctx), "TEST");
  EXPECT_THAT(LinesAt("WARN"), ElementsAre(HasSubstr("msg=\"could not update referral settings after login\" error=")));
  EXPECT_EQ(KeyOfNextRequest(*service), key);

  // Searches the complete log of both attempts, including the warning, for the password, the
  // session key and the support token.
  for (const std::string& line : log.Lines()) {
    for (const std::string& secret : {t.password, key, std::string("support-token-of-anna")}) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr(secret)));
    }
  }
}

TEST_F(AccountServiceTest, LoginWhoseAccountRequestFailsStoresNothingAndDropsTheKey) {
  const fake::TestAccount& t = fake::SharedTestAccount();
  fake.WithState([&](fake::FakeState& s) { s.accounts.Add(KeyedAnna(t)); });
  auto service = MakeService();
  ASSERT_TRUE(service);
  // The login request itself succeeds, so the fake holds a session while the library must stay
  // without an account.
  fake.Inject("GET", "/api/v1/account", fake::Injection::Answer(500, "down"));

  Error err = service->Login(ctx, t.account.email, t.password, "", nullptr);
  EXPECT_THAT(err.Text(), StartsWith("could not get account info: unexpected status code from GET "));
  EXPECT_EQ(SessionsOf(fake, t.account.id).size(), 1u) << "the service started a session";
  EXPECT_FALSE(service->IsLoggedIn(ctx));
  EXPECT_EQ(StoredSetting("apiKey"), std::nullopt);
  EXPECT_EQ(StoredSetting("email"), std::nullopt);
  // The client had to use the new key for the account request, so it has to be taken back after
  // the failure.
  EXPECT_EQ(KeyOfNextRequest(*service), "");
}

TEST_F(AccountServiceTest, LoginAtTheLocalDevelopmentAddressStoresLocal) {
  const fake::TestAccount& t = fake::SharedTestAccount();
  fake::FakeService local;
  local.WithState([&](fake::FakeState& s) { s.accounts.Add(KeyedAnna(t)); });
  // The port is fixed by the address that LOCAL stands for. If another process holds it, the test
  // is skipped, not failed.
  if (Error err = local.Start(8383)) {
    GTEST_SKIP() << "the local development address needs port 8383, which is taken: " << err.Text();
  }
  auto service = MakeService();
  ASSERT_TRUE(service);
  // Must follow MakeService, which points the client at the fixture's own fake; this moves it to
  // the one on port 8383.
  ASSERT_OK(service->SetEnvironment(ctx, "LOCALNONDOCKER"));
  ASSERT_EQ(client.GetBaseUrl(), "http://localhost:8383");

  ASSERT_OK(service->Login(ctx, t.account.email, t.password, "", nullptr));
  // The login derives the name from the client's address, so the chosen LOCALNONDOCKER is replaced
  // by LOCAL.
  EXPECT_EQ(service->GetEnvironment(ctx), "LOCAL");
  EXPECT_EQ(repo->GetSetting(ctx, "referralCode"), "ANNA1");
  EXPECT_THAT(LinesAt("WARN"), IsEmpty());
  // The fixture's fake saw no login, so the requests went to the local one.
  EXPECT_THAT(fake.RequestsTo("POST", "/api/v1/account/login"), IsEmpty());
}

}  // namespace
}  // namespace orvanta::account
