// Fixtures shared by tests that talk to the fake service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fake_account.h"
#include "utils/error.h"

namespace orvanta::fake {

// An account as the service would have made it, with the keys its wrapped fields seal, so a
// test can check what a login unlocks.
struct TestAccount {
  FakeAccount account;  // for FakeState::accounts
  std::string password;
  std::vector<uint8_t> encryptionKey;  // what DerivePreKeys makes of e-mail and password
  std::vector<uint8_t> mainKey;
  std::vector<uint8_t> indexKey;
  std::vector<uint8_t> defaultCollectionKey;
  std::vector<uint8_t> labelKey;
};

// Derives the account's keys from e-mail and password (one password derivation: slow, share the
// result between tests) and seals fresh main and default collection keys with them.
Result<TestAccount> MakeTestAccount(const std::string& email, const std::string& password,
                                    uint64_t iterations = 1'000'000);

// One account for the whole test binary, made on first use ("user@example.com", 1,000,000
// iterations). Thread-safe; aborts the test binary when it cannot be made.
const TestAccount& SharedTestAccount();

}  // namespace orvanta::fake
