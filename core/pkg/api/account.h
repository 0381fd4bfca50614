// Records of the account and login endpoints (the operations are methods of ApiClient).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "api/base64.h"
#include "api/id.h"
#include "utils/error.h"
#include "utils/time.h"

namespace orvanta::api {

// The account's state as the service reports it; passed on without interpretation.
using AccountStatus = int64_t;

inline constexpr std::string_view kKdfAlgorithm = "PBKDF2-SHA512";

struct KdfRequest {
  std::string Email;

  // "email is required", then "email is invalid" unless it is one mail address (RFC 5322, a
  // display name allowed).
  Error Validate() const;
};

struct KdfSettings {
  std::string Algorithm;
  uint64_t Iterations = 0;

  // "invalid kdf algorithm" unless "PBKDF2-SHA512" exactly, then "invalid kdf iterations" for 0.
  Error Validate() const;
};

struct LoginRequest {
  std::string Email;
  std::string AuthToken;  // Base64 of the 32-byte token derived from e-mail and password
  std::string SecondFactor;

  // "email is invalid" unless one mail address, then "invalid auth token" unless 1 to 100 bytes.
  Error Validate() const;
};

struct LoginResponse {
  ID Id;
  std::string FirstName;
  std::string LastName;
  std::string Email;
  Bytes WrappedMainKey;
  ID DefaultCollection;
  Bytes WrappedDefaultCollectionKey;
  std::string Language;
  AccountStatus Status = 0;
  std::optional<std::string> ApiKey;
  api::KdfSettings KdfSettings;
};

struct Quota {
  int64_t StorageUsed = 0;
  int64_t StorageAvailable = 0;
  int64_t StorageUsedByMe = 0;
  int32_t AccountsUsed = 0;
  int32_t AccountsAvailable = 0;
  bool IsOwner = false;
  std::string OwnerFirstName;
  std::string OwnerLastName;
};

struct Account {
  ID Id;
  std::string FirstName;
  std::string LastName;
  std::string Language;
  std::string Email;
  std::string SupportToken;  // a secret: never logged
  api::Quota Quota;
  AccountStatus Status = 0;
  Bytes WrappedDefaultCollectionKey;
  std::optional<Time> CurrentPeriodEnd;
  std::optional<Time> CancellationAt;
  bool CancellationByOwner = false;
  bool NewsLetterEnabled = false;
  std::map<std::string, bool> FeatureFlags;
};

struct ReferralRedemption {
  std::optional<std::string> FirstName;
  int64_t Bytes = 0;
  std::string Status;
  Time Date;
};

struct ReferralInfo {
  std::string Code;
  std::string ShareUrl;
  int64_t TotalBonus = 0;
  int64_t BonusBytes = 0;
  std::vector<ReferralRedemption> Redemptions;
};

struct ChangeFeatureSettingsRequest {
  std::map<std::string, bool> FeatureFlags;
};

// True when text is exactly one mail address: "local@domain" or "Name <local@domain>" (RFC 5322
// address syntax without comments; UTF-8 allowed in atoms).
bool IsMailAddress(std::string_view text);

}  // namespace orvanta::api
