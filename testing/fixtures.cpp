#include "fixtures.h"

#include <stdexcept>

#include "crypto/envelope.h"
#include "crypto/keys.h"

namespace orvanta::fake {
namespace {

std::string AsText(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

}  // namespace

Result<TestAccount> MakeTestAccount(const std::string& email, const std::string& password, uint64_t iterations) {
  auto pre = crypto::DerivePreKeys(email, password, iterations);
  if (!pre) return Fail(pre.error());
  TestAccount t;
  t.password = password;
  t.encryptionKey = pre->EncryptionKey;
  t.mainKey = crypto::NewKey();
  t.defaultCollectionKey = crypto::NewKey();
  auto index = crypto::Hkdf(t.mainKey, "indexKey", 32);
  if (!index) return Fail(index.error());
  t.indexKey = *index;
  auto label = crypto::Hkdf(t.indexKey, "searchLabelKey", 32);
  if (!label) return Fail(label.error());
  t.labelKey = *label;
  auto wrappedMain = crypto::Encrypt(t.mainKey, pre->EncryptionKey);
  if (!wrappedMain) return Fail(wrappedMain.error());
  auto wrappedCollection = crypto::Encrypt(t.defaultCollectionKey, t.indexKey);
  if (!wrappedCollection) return Fail(wrappedCollection.error());

  FakeAccount& a = t.account;
  a.id = 7001;
  a.email = email;
  a.firstName = "Test";
  a.lastName = "User";
  a.kdfIterations = iterations;
  a.authToken = AsText(pre->AuthToken);
  a.wrappedMainKey = AsText(*wrappedMain);
  a.defaultCollection = 7101;
  a.wrappedDefaultCollectionKey = AsText(*wrappedCollection);
  a.supportToken = "support-7001";
  a.quota.storageAvailable = int64_t{10} << 30;
  return t;
}

const TestAccount& SharedTestAccount() {
  static const TestAccount account = [] {
    auto made = MakeTestAccount("user@example.com", "correct horse battery staple");
    if (!made) throw std::runtime_error("cannot make the shared test account: " + made.error().Text());
    return *std::move(made);
  }();
  return account;
}

}  // namespace orvanta::fake
