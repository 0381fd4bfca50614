// The whole login against the fake service: key-derivation settings, pre-keys, login, key chain.
#include <gtest/gtest.h>

#include "account/crypto.h"
#include "api/api.h"
#include "crypto/keys.h"
#include "testing/fake_service.h"
#include "testing/fixtures.h"
#include "utils/error_testing.h"

namespace orvanta::account {
namespace {

// Walks through the client's calls one by one and then compares every key with the fixture, so a
// failure shows which stage broke.
TEST(LoginTest, PasswordUnlocksTheKeyChainThroughTheService) {
  const auto& t = fake::SharedTestAccount();
  fake::FakeService fake;
  fake.WithState([&](fake::FakeState& s) { s.accounts.Add(t.account); });
  // An Error tests true when it holds a failure, so ASSERT_FALSE means success here and for
  // Validate.
  ASSERT_FALSE(fake.Start());
  api::ApiClient client(std::make_shared<api::RestClient>(fake.BaseUrl(), "orvanta/test", slog::Logger()));
  Context ctx;

  auto kdf = client.KdfParams(ctx, t.account.email);
  ASSERT_OK(kdf);
  ASSERT_FALSE(kdf->Validate());
  auto pre = crypto::DerivePreKeys(t.account.email, t.password, kdf->Iterations);
  ASSERT_OK(pre);
  api::LoginRequest req{t.account.email, api::EncodeBinary(pre->AuthToken), ""};
  ASSERT_FALSE(req.Validate());
  auto login = client.Login(ctx, req);
  ASSERT_OK(login);
  ASSERT_TRUE(login->ApiKey);

  // Runs the derivation a second time from the e-mail and iteration count in the login answer,
  // showing that the answer and the password are enough.
  auto acc = DecryptAccountFromLoginResponse(*login, t.password);
  ASSERT_OK(acc);
  EXPECT_EQ(acc->Id, api::ID(t.account.id));
  EXPECT_EQ(acc->Email, t.account.email);
  EXPECT_EQ(acc->MainKey, t.mainKey);
  EXPECT_EQ(acc->IndexKey, t.indexKey);
  EXPECT_EQ(acc->DefaultCollectionKey, t.defaultCollectionKey);
  EXPECT_EQ(acc->LabelKey, t.labelKey);

  // The key from the login answer must open the same account that the key chain named.
  client.SetApiKey(login->ApiKey);
  auto info = client.AccountInfo(ctx);
  ASSERT_OK(info);
  EXPECT_EQ(info->Id, acc->Id);
}

}  // namespace
}  // namespace orvanta::account
