// The account's key chain, unlocked from the service's login answer and the user's password.
//
//   password --DerivePreKeys(email, iterations)--> encryption key
//   encryption key --Decrypt "wrappedMainKey"--> main key
//   main key --Hkdf "indexKey"--> index key
//   index key --Decrypt "wrappedDefaultCollectionKey"--> default collection key
//   index key --Hkdf "searchLabelKey"--> label key
//
// Pure functions, safe on any thread; one call takes the time of one password derivation (at
// least a million PBKDF2 iterations). The keys in an Account are secrets: never log them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/account.h"
#include "api/id.h"
#include "utils/error.h"

namespace orvanta::account {

struct Account {
  api::ID Id;
  std::string FirstName;
  std::string LastName;
  api::ID DefaultCollection;  // the service id of the account's default collection
  std::string Email;
  std::vector<uint8_t> IndexKey;
  std::vector<uint8_t> DefaultCollectionKey;
  std::vector<uint8_t> LabelKey;
  std::vector<uint8_t> MainKey;
};

// Unlocks the key chain with the response's e-mail and iteration count. Each step's failure is
// returned with its cause and the response's e-mail:
//   "could not derive encryption key for EMAIL: ..."
//   "could not decrypt main key for EMAIL: ..."
//   "could not derive index key for EMAIL: ..."
//   "could not decrypt default collection key for EMAIL: ..."
//   "could not derive label key for EMAIL: ..."
Result<Account> DecryptAccountFromLoginResponse(const api::LoginResponse& response, std::string_view password);

// The label key: Hkdf of the index key with "searchLabelKey", 32 bytes.
Result<std::vector<uint8_t>> DeriveSearchLabelKey(std::span<const uint8_t> indexKey);

namespace detail {
// The steps after the password derivation, from the encryption key it yields.
Result<Account> UnlockKeyChain(const api::LoginResponse& response, std::span<const uint8_t> encryptionKey);
}  // namespace detail

}  // namespace orvanta::account
