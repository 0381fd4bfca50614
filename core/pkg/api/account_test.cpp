/*
 * Runs the account and login methods of a real ApiClient against a fake service that is started
 * anew for each test, and checks the validation of the request records without any service. SetUp
 * fills the fake with two accounts and points the client at it; LogIn then stores the returned API
 * key, which the calls behind a login depend on. The tests look at both ends: the decoded records
 * on the client side, and the request bodies and account state that the fake recorded. An observer
 * counts lost sessions, so that a refused login can be told from a session that ended.
 */
#include "api/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/account_json.h"
#include "api/api.h"
#include "testing/fake_service.h"
#include "utils/error_testing.h"

namespace orvanta::api {
namespace {

using ::testing::HasSubstr;
using fake::FakeAccount;
using fake::FakeService;
using fake::Injection;

// Counts how often the client reports a lost session. The counter is atomic because client methods
// may run on any thread, and a report may come from there.
class CountingObserver : public ApiClientObserver {
 public:
  void SessionInvalidated() override { ++calls; }
  std::atomic<int> calls{0};
};

// 32 bytes, which Base64 turns into 44 characters: ten groups "dHR0" for three bytes each, then
// "dHQ=" for the last two. The login test compares against that text.
const std::string kToken(32, 't');  // what the account's password derives to

class AccountApiTest : public ::testing::Test {
 protected:
  // One FakeAccount serves for both entries: only id, email and secondFactor change before the
  // second Add, so the two accounts share token, keys and flags. A failed ASSERT here keeps the
  // test body from running.
  void SetUp() override {
    FakeAccount a;
    a.id = 4711;
    a.email = "user@example.com";
    a.firstName = "Ada";
    a.lastName = "Lovelace";
    a.language = "de";
    a.status = 3;
    a.authToken = kToken;
    // The length is given because the value starts with a zero byte; built from the bare literal,
    // the string would end there and be empty.
    a.wrappedMainKey = std::string("\x00\x01\xfe", 3);
    a.defaultCollection = 9001;
    a.wrappedDefaultCollectionKey = "dck";
    a.supportToken = "support-1";
    a.quota = {100, 2000, 50, 2, 5, false, "Owen", "Owner"};
    a.currentPeriodEnd = Time::Date(2026, 3, 1, 0, 0, 0, 0, 0);
    a.newsLetterEnabled = true;
    a.featureFlags = {{"faceSync", true}};
    a.referrals = {"CODE1", "https://example.com/r/CODE1", 300, 100, {{std::nullopt, 100, "pending", Time::Date(2025, 1, 2, 3, 4, 5, 0, 0)}}};
    fake.WithState([&](fake::FakeState& s) {
      s.accounts.Add(a);
      a.id = 4712;
      a.email = "2fa@example.com";
      a.secondFactor = "123456";
      s.accounts.Add(a);
    });
    ASSERT_FALSE(fake.Start());
    // The client is constructed with an empty base URL, so this has to come before the first
    // request, and after Start, when the fake is running.
    client.SetBaseUrl(fake.BaseUrl());
    client.SetObserver(observer);
  }

  // Logs in and, on success, puts the returned key into the client, so that later calls are
  // authenticated. A refused login leaves the key the client had before.
  Result<LoginResponse> LogIn(const std::string& email = "user@example.com", const std::string& code = "") {
    auto res = client.Login(ctx, LoginRequest{email, EncodeBinary(std::vector<uint8_t>(kToken.begin(), kToken.end())), code});
    if (res) client.SetApiKey(res->ApiKey);
    return res;
  }

  // Body of the latest matching request. If none was sent, the result is a JSON null, so a
  // comparison fails with a readable message instead of reading from an empty list.
  nlohmann::json LastBody(std::string_view method, std::string_view path) {
    auto sent = fake.RequestsTo(method, path);
    return sent.empty() ? nlohmann::json() : nlohmann::json::parse(sent.back().body);
  }

  // Declared before the client and therefore destroyed after it, so the service outlives the
  // client that talks to it.
  FakeService fake;
  ApiClient client{std::make_shared<RestClient>("", "orvanta/test", slog::Logger())};
  std::shared_ptr<CountingObserver> observer = std::make_shared<CountingObserver>();
  Context ctx;
};

TEST_F(AccountApiTest, KdfParamsSendsOnlyTheEmail) {
  auto kdf = client.KdfParams(ctx, "user@example.com");
  ASSERT_OK(kdf);
  EXPECT_EQ(kdf->Algorithm, "PBKDF2-SHA512");
  EXPECT_EQ(kdf->Iterations, 1'000'000u);
  // Comparing the whole object, not one key, is what shows that nothing besides the email is sent.
  EXPECT_EQ(LastBody("POST", "/api/v1/account/kdf"), nlohmann::json({{"email", "user@example.com"}}));
}

TEST_F(AccountApiTest, LoginDecodesTheWholeAnswer) {
  auto res = LogIn();
  ASSERT_OK(res);
  // The JSON comparison ignores the order of keys but fails on an extra or missing one; the empty
  // secondFactor must be present.
  EXPECT_EQ(LastBody("POST", "/api/v1/account/login"),
            nlohmann::json({{"email", "user@example.com"}, {"authToken", "dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHQ="},
                            {"secondFactor", ""}}));
  EXPECT_EQ(res->Id, ID(4711));
  EXPECT_EQ(res->FirstName, "Ada");
  EXPECT_EQ(res->LastName, "Lovelace");
  EXPECT_EQ(res->Email, "user@example.com");
  EXPECT_EQ(res->WrappedMainKey, (Bytes{0, 1, 0xfe}));
  EXPECT_EQ(res->DefaultCollection, ID(9001));
  EXPECT_EQ(res->WrappedDefaultCollectionKey, (Bytes{'d', 'c', 'k'}));
  EXPECT_EQ(res->Language, "de");
  EXPECT_EQ(res->Status, 3);
  ASSERT_TRUE(res->ApiKey);
  EXPECT_FALSE(res->ApiKey->empty());
  EXPECT_EQ(res->KdfSettings.Algorithm, "PBKDF2-SHA512");
  EXPECT_EQ(res->KdfSettings.Iterations, 1'000'000u);

  // Works without further setup because LogIn has stored the API key in the client.
  auto info = client.GetLoginInfo(ctx);
  ASSERT_OK(info);
  EXPECT_EQ(info->Id, ID(4711));
  EXPECT_FALSE(info->ApiKey) << "no key in the answer: absent";
}

TEST_F(AccountApiTest, RefusedLoginsNameTheirStatusAndKeepTheSession) {
  // The token has an accepted length, 32 characters before encoding, but the wrong content, so it
  // is the service that refuses it.
  auto res = client.Login(ctx, LoginRequest{"user@example.com", EncodeBinary(std::vector<uint8_t>(32, 'x')), ""});
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(),
              HasSubstr("unexpected status code from POST " + fake.BaseUrl() + "/api/v1/account/login: 401"));
  EXPECT_EQ(observer->calls, 0) << "a 401 on the login path is not a lost session";

  res = LogIn("2fa@example.com");  // second factor missing: 403
  ASSERT_FALSE(res);
  EXPECT_EQ(As<RestClientError>(res.error())->StatusCode, 403);
  EXPECT_EQ(observer->calls, 0);
  // The same account and token pass once the code is given, which shows that the 403 above came
  // from the missing second factor alone.
  EXPECT_TRUE(LogIn("2fa@example.com", "123456"));

  // Without a session the login info answers 401 as well, and still invalidates nothing.
  client.SetApiKey(std::nullopt);
  // GetLoginInfo uses the same path as Login, with GET, so the exception for 401 answers covers it
  // too.
  EXPECT_EQ(As<RestClientError>(client.GetLoginInfo(ctx).error())->StatusCode, 401);
  EXPECT_EQ(observer->calls, 0);
}

TEST_F(AccountApiTest, AccountAndReferrals) {
  ASSERT_TRUE(LogIn());
  auto acc = client.AccountInfo(ctx);
  ASSERT_OK(acc);
  EXPECT_EQ(acc->Id, ID(4711));
  EXPECT_EQ(acc->Language, "de");
  EXPECT_EQ(acc->SupportToken, "support-1");
  EXPECT_EQ(acc->Quota.StorageUsed, 100);
  EXPECT_EQ(acc->Quota.StorageAvailable, 2000);
  EXPECT_EQ(acc->Quota.StorageUsedByMe, 50);
  EXPECT_EQ(acc->Quota.AccountsUsed, 2);
  EXPECT_EQ(acc->Quota.AccountsAvailable, 5);
  EXPECT_FALSE(acc->Quota.IsOwner);
  EXPECT_EQ(acc->Quota.OwnerFirstName, "Owen");
  EXPECT_EQ(acc->Quota.OwnerLastName, "Owner");
  EXPECT_EQ(acc->Status, 3);
  EXPECT_EQ(acc->WrappedDefaultCollectionKey, (Bytes{'d', 'c', 'k'}));
  ASSERT_TRUE(acc->CurrentPeriodEnd);
  EXPECT_EQ(*acc->CurrentPeriodEnd, Time::Date(2026, 3, 1, 0, 0, 0, 0, 0));
  EXPECT_FALSE(acc->CancellationAt);
  EXPECT_FALSE(acc->CancellationByOwner);
  EXPECT_TRUE(acc->NewsLetterEnabled);
  EXPECT_EQ(acc->FeatureFlags, (std::map<std::string, bool>{{"faceSync", true}}));

  // AccountInfo and GetAccount share one endpoint. The count of 2 shows that each call sends its
  // own request and no earlier answer is reused.
  auto again = client.GetAccount(ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(fake.RequestsTo("GET", "/api/v1/account").size(), 2u);

  auto ref = client.GetReferrals(ctx);
  ASSERT_OK(ref);
  EXPECT_EQ(ref->Code, "CODE1");
  EXPECT_EQ(ref->ShareUrl, "https://example.com/r/CODE1");
  EXPECT_EQ(ref->TotalBonus, 300);
  EXPECT_EQ(ref->BonusBytes, 100);
  ASSERT_EQ(ref->Redemptions.size(), 1u);
  // SetUp gives this redemption no first name, so the optional member must stay empty rather than
  // hold an empty string.
  EXPECT_FALSE(ref->Redemptions[0].FirstName);
  EXPECT_EQ(ref->Redemptions[0].Bytes, 100);
  EXPECT_EQ(ref->Redemptions[0].Status, "pending");
  EXPECT_EQ(ref->Redemptions[0].Date, Time::Date(2025, 1, 2, 3, 4, 5, 0, 0));
}

TEST_F(AccountApiTest, FeatureSettingsResetAndVersion) {
  ASSERT_TRUE(LogIn());
  ASSERT_FALSE(client.UpdateSettings(ctx, {{{"showGpsMap", false}, {"faceRecognition", true}}}));
  // The flags are given in the other order, but nlohmann::json keeps object keys sorted, so dump()
  // puts faceRecognition first whatever order was sent.
  EXPECT_EQ(LastBody("PUT", "/api/v1/account/feature-settings").dump(),
            R"({"featureFlags":{"faceRecognition":true,"showGpsMap":false}})");
  auto flags = fake.WithState([](fake::FakeState& s) { return s.accounts.FindById(4711)->featureFlags; });
  // faceSync comes from SetUp and was not in the request: an update merges into the stored flags
  // and does not replace them.
  EXPECT_EQ(flags, (std::map<std::string, bool>{{"faceRecognition", true}, {"faceSync", true}, {"showGpsMap", false}}));

  EXPECT_FALSE(client.ResetAccount(ctx));
  EXPECT_EQ(fake.RequestsTo("PUT", "/api/v1/account/reset").size(), 1u);

  // The text is deliberately not valid JSON, so the test would fail if ServerInfo parsed the body
  // instead of returning it as it is.
  fake.WithState([](fake::FakeState& s) { s.accounts.version = "v2 {not json"; });
  auto version = client.ServerInfo(ctx);
  ASSERT_OK(version);
  EXPECT_EQ(*version, "v2 {not json");
}

TEST_F(AccountApiTest, LogoutEndsTheSessionAndTheNext401InvalidatesIt) {
  ASSERT_TRUE(LogIn());
  // The injected answer is used once and stands in for the fake's own logout, so the second Logout
  // below is the one that ends the session.
  fake.Inject("POST", "/api/v1/account/logout", Injection::Answer(200, "{}").Times(1));
  Error err = client.Logout(ctx);
  ASSERT_NE(As<RestClientError>(err), nullptr);
  EXPECT_EQ(As<RestClientError>(err)->StatusCode, 200) << "only 204 is success";

  ASSERT_FALSE(client.Logout(ctx));
  auto acc = client.AccountInfo(ctx);
  ASSERT_FALSE(acc);
  EXPECT_EQ(As<RestClientError>(acc.error())->StatusCode, 401);
  // The 401 came from the account path, not the login path, so it counts as a lost session,
  // exactly once.
  EXPECT_EQ(observer->calls, 1);
}

TEST(AccountValidateTest, KdfSettings) {
  struct Case {
    KdfSettings s;
    const char* error;
  };
  // The algorithm name is case-sensitive and is checked before the iterations: with both wrong, as
  // in {"", 0}, the algorithm is reported.
  const Case cases[] = {
      {{"PBKDF2-SHA512", 1'000'000}, nullptr},
      {{"pbkdf2-sha512", 1'000'000}, "invalid kdf algorithm"},
      {{"", 0}, "invalid kdf algorithm"},
      {{"PBKDF2-SHA512", 0}, "invalid kdf iterations"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.Validate().Text(), c.error ? c.error : "") << c.s.Algorithm;
}

TEST(AccountValidateTest, Requests) {
  struct Case {
    std::string email;
    const char* kdfError;
    const char* loginError;  // with a valid token
  };
  // An address may carry a display name, but there must be exactly one address and nothing after
  // it. The two requests differ only for the empty email, where KdfRequest says it is required and
  // LoginRequest calls it invalid.
  const Case cases[] = {
      {"user@example.com", nullptr, nullptr},
      {"Ada Lovelace <ada@example.com>", nullptr, nullptr},
      {"\"Lovelace, Ada\" <ada@example.com>", nullptr, nullptr},
      {"<ada@example.com>", nullptr, nullptr},
      {"first.last+tag@sub.example.co", nullptr, nullptr},
      {"\"quoted local\"@example.com", nullptr, nullptr},
      {"user@[192.168.0.1]", nullptr, nullptr},
      {"jörg@bücher.de", nullptr, nullptr},
      {"", "email is required", "email is invalid"},
      {"plainaddress", "email is invalid", "email is invalid"},
      {"@example.com", "email is invalid", "email is invalid"},
      {"user@", "email is invalid", "email is invalid"},
      {"a..b@example.com", "email is invalid", "email is invalid"},
      {"a@b@c", "email is invalid", "email is invalid"},
      {"a@example.com, b@example.com", "email is invalid", "email is invalid"},
      {"Ada <ada@example.com", "email is invalid", "email is invalid"},
      {"user@example.com trailing", "email is invalid", "email is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    EXPECT_EQ(KdfRequest{c.email}.Validate().Text(), c.kdfError ? c.kdfError : "");
    EXPECT_EQ((LoginRequest{c.email, "token", ""}.Validate().Text()), c.loginError ? c.loginError : "");
  }
  // The lengths just outside the accepted range of 1 to 100; the check after the loop covers the
  // upper limit itself.
  for (size_t len : {0, 101}) {
    EXPECT_EQ((LoginRequest{"user@example.com", std::string(len, 'a'), ""}.Validate().Text()), "invalid auth token")
        << len;
  }
  EXPECT_FALSE((LoginRequest{"user@example.com", std::string(100, 'a'), ""}.Validate()));
}

}  // namespace
}  // namespace orvanta::api
