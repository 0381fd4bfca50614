/*
 * Checks the key chain against a shared fixture account whose keys are known beforehand. One test
 * opens the whole chain, and the others break a single step and compare the full error text. Apart
 * from the iteration-count test, they start at detail::UnlockKeyChain with the fixture's
 * encryption key and so skip the slow password derivation.
 */
#include "account/crypto.h"

#include <functional>

#include <gtest/gtest.h>

#include "crypto/envelope.h"
#include "testing/fixtures.h"
#include "utils/error_testing.h"

namespace orvanta::account {
namespace {

using fake::SharedTestAccount;

std::vector<uint8_t> Raw(const std::string& s) { return {s.begin(), s.end()}; }

// The login answer the fake service gives for the shared account.
api::LoginResponse ResponseFor(const fake::TestAccount& t) {
  const auto& a = t.account;
  api::LoginResponse r;
  r.Id = api::ID(a.id);
  r.FirstName = a.firstName;
  r.LastName = a.lastName;
  r.Email = a.email;
  r.WrappedMainKey = Raw(a.wrappedMainKey);
  r.DefaultCollection = api::ID(a.defaultCollection);
  r.WrappedDefaultCollectionKey = Raw(a.wrappedDefaultCollectionKey);
  r.KdfSettings = {std::string(api::kKdfAlgorithm), a.kdfIterations};
  return r;
}

TEST(KeyChainTest, UnlocksEveryKeyAndCopiesTheIdentity) {
  const auto& t = SharedTestAccount();
  auto acc = detail::UnlockKeyChain(ResponseFor(t), t.encryptionKey);
  ASSERT_OK(acc);
  EXPECT_EQ(acc->Id, api::ID(t.account.id));
  EXPECT_EQ(acc->FirstName, "Test");
  EXPECT_EQ(acc->LastName, "User");
  EXPECT_EQ(acc->DefaultCollection, api::ID(t.account.defaultCollection));
  EXPECT_EQ(acc->Email, t.account.email);
  EXPECT_EQ(acc->MainKey, t.mainKey);
  EXPECT_EQ(acc->IndexKey, t.indexKey);
  EXPECT_EQ(acc->DefaultCollectionKey, t.defaultCollectionKey);
  EXPECT_EQ(acc->LabelKey, t.labelKey);
  // Derives the label key on its own as well, so that the public function and the chain are held
  // to the same value.
  auto label = DeriveSearchLabelKey(t.indexKey);
  ASSERT_TRUE(label);
  EXPECT_EQ(*label, t.labelKey);
}

TEST(KeyChainTest, IterationCountBelowTheMinimumFailsFirstStep) {
  api::LoginResponse r;
  r.Email = "user@example.com";
  // One below the minimum of 1,000,000. The wrapped keys can stay empty because the chain ends
  // before it reads them.
  r.KdfSettings = {std::string(api::kKdfAlgorithm), 999'999};
  auto acc = DecryptAccountFromLoginResponse(r, "password");
  ASSERT_FALSE(acc);
  EXPECT_EQ(acc.error().Text(), "could not derive encryption key for user@example.com: invalid iteration count: 999999");
}

TEST(KeyChainTest, EachLaterStepNamesItselfAndKeepsTheCause) {
  const auto& t = SharedTestAccount();
  // Encrypted under the right key, so decryption succeeds and the 31-byte length only fails in the
  // index key derivation.
  auto shortMain = crypto::Encrypt(std::vector<uint8_t>(31, 7), t.encryptionKey);
  ASSERT_TRUE(shortMain);
  // A key of full length, so that the failure comes from authentication and not from a length
  // check.
  std::vector<uint8_t> otherKey(32, 1);

  struct Case {
    const char* name;
    std::function<void(api::LoginResponse&, std::vector<uint8_t>&)> change;
    std::string text;
  };
  // The cases follow the order of the chain. The last one flips the lowest bit of the final byte,
  // which leaves the length intact but breaks authentication.
  const Case cases[] = {
      {"wrong password", [&](auto&, auto& key) { key = otherKey; }, "could not decrypt main key for user@example.com: message authentication failed"},
      {"empty wrapped main key", [](auto& r, auto&) { r.WrappedMainKey.clear(); },
       "could not decrypt main key for user@example.com: invalid data to decrypt"},
      {"main key of 31 bytes", [&](auto& r, auto&) { r.WrappedMainKey = *shortMain; },
       "could not derive index key for user@example.com: invalid base key length: 31"},
      {"altered collection key", [](auto& r, auto&) { r.WrappedDefaultCollectionKey.back() ^= 1; },
       "could not decrypt default collection key for user@example.com: message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own copies of response and key, so one change cannot leak into the next.
    auto r = ResponseFor(t);
    auto key = t.encryptionKey;
    c.change(r, key);
    auto acc = detail::UnlockKeyChain(r, key);
    ASSERT_FALSE(acc);
    EXPECT_EQ(acc.error().Text(), c.text);
    EXPECT_TRUE(acc.error().Cause()) << "the cause is kept";
  }
}

}  // namespace
}  // namespace orvanta::account
