// Accounts and sessions of the fake service.
//
// Routes (fake_account.cpp): POST /api/v1/account/kdf, POST and GET /api/v1/account/login,
// GET /api/v1/account, GET /api/v1/account/referrals, PUT /api/v1/account/feature-settings,
// POST /api/v1/account/logout, PUT /api/v1/account/reset and GET /api/v1/version.
//
// A login succeeds when the e-mail names an account, the auth token equals the account's and,
// when the account has a second factor, the code matches: then a new API key starts a session.
// A wrong token answers 401, a missing or wrong second factor 403 (as the service does, and as
// the client reads them: wrong e-mail or password, second factor required). Every other account route
// needs the X-API-KEY of a session and answers 401 without one; a logout ends the session.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/time.h"

namespace orvanta::fake {

struct FakeQuota {
  int64_t storageUsed = 0;
  int64_t storageAvailable = 0;
  int64_t storageUsedByMe = 0;
  int32_t accountsUsed = 1;
  int32_t accountsAvailable = 1;
  bool isOwner = true;
  std::string ownerFirstName;
  std::string ownerLastName;
};

struct FakeRedemption {
  std::optional<std::string> firstName;
  int64_t bytes = 0;
  std::string status;
  Time date;
};

struct FakeReferrals {
  std::string code;
  std::string shareUrl;
  int64_t totalBonusBytes = 0;
  int64_t bonusBytes = 0;
  std::vector<FakeRedemption> redemptions;
};

// Byte fields hold raw bytes; the routes write them as Base64.
struct FakeAccount {
  int64_t id = 0;
  std::string email;
  std::string firstName;
  std::string lastName;
  std::string language = "en";
  int32_t status = 0;
  std::string kdfAlgorithm = "PBKDF2-SHA512";
  uint64_t kdfIterations = 1'000'000;
  std::string authToken;
  std::string secondFactor;  // empty: none asked for
  std::string wrappedMainKey;
  int64_t defaultCollection = 0;
  std::string wrappedDefaultCollectionKey;
  std::string supportToken;
  FakeQuota quota;
  std::optional<Time> currentPeriodEnd;
  std::optional<Time> cancellationAt;
  bool cancellationByOwner = false;
  bool newsLetterEnabled = false;
  std::map<std::string, bool> featureFlags;
  FakeReferrals referrals;
};

struct AccountArea {
  std::vector<FakeAccount> accounts;
  std::map<std::string, int64_t> sessions;  // API key -> account id
  std::string version = R"({"version":"1.0.0-fake"})";
  // Key-derivation settings answered for an e-mail without an account, so the answer does not
  // tell which addresses have one.
  uint64_t unknownEmailIterations = 1'000'000;

  FakeAccount& Add(FakeAccount account);
  FakeAccount* FindByEmail(std::string_view email);
  FakeAccount* FindById(int64_t id);
  // The account of a session, or nullptr.
  FakeAccount* BySession(std::string_view apiKey);
  // Starts a session for the account and returns its new API key.
  std::string StartSession(int64_t accountId);
};

}  // namespace orvanta::fake
