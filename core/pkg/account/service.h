// The account service: signs the user in and out, answers the stored account and quota,
// refreshes them from the service, and keeps the two account-level choices made outside the
// account itself: the service environment and the interface language.
//
// State. The service keeps none of its own: "logged in" is the presence of the settings email,
// accountId, defaultCollectionId and defaultCollectionKey in the library (db::Repo::IsLoggedIn),
// and the session is the API key the service client sends. A login moves the library from logged
// out to logged in in one repository transaction; a logout empties the file cache and the
// library even when the service cannot be told. Whenever a session ends or a login fails after
// the client took the new key (reading or storing the account), the client's key is cleared, so
// that no later request carries the key of an ended or half-made session.
//
// Secrets. The password, the derived keys, the API key and the support token appear in no error
// text and no log line; the e-mail may appear in error texts.
//
// Thread safety: no lock of its own. Operations run on the callers' threads; the repository
// serialises its reads and writes, and the client replaces its API key and base address as whole
// values while other threads send requests (each request sees the old or the new one).
//
// Ownership: the service container builds one service (NewService) and hands it out shared; the
// service holds the repository and the access cache shared and a handle on the shared service
// client. It starts no thread and needs no Close.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/account.h"
#include "api/api.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::db {
class Repo;
}
namespace orvanta::cache {
class AccessCache;
}

namespace orvanta::account {

// ---- environments ----
//
// The environment names SetEnvironment accepts and the service addresses they stand for.
inline constexpr std::string_view kEnvProd = "PROD";
inline constexpr std::string_view kEnvTest = "TEST";
inline constexpr std::string_view kEnvLocal = "LOCAL";
inline constexpr std::string_view kEnvLocalNonDocker = "LOCALNONDOCKER";

inline constexpr std::string_view kProdBaseUrl = "https://api.orvanta.app";
inline constexpr std::string_view kTestBaseUrl = "https://api.test.orvanta.app";
// The development server on the local machine (the fake service listens here by default).
inline constexpr std::string_view kLocalBaseUrl = "http://localhost:8383";
// The download server that publishes the releases of every component (core/update_check.h).
inline constexpr std::string_view kDownloadBaseUrl = "https://downloads.orvanta.app";

// The base address of an environment: PROD, TEST, and LOCAL and LOCALNONDOCKER alike (the local
// address). Any other name (case matters) is a broken invariant of the caller: throws
// std::invalid_argument("unknown environment").
std::string GetBaseUrlForEnv(std::string_view name);
// The environment of a base address: exactly the local address gives "LOCAL" (so LOCALNONDOCKER
// comes back as LOCAL), exactly the test address "TEST", any other address "PROD".
std::string GetEnvForBaseUrl(std::string_view baseUrl);

// The languages SetLanguage accepts, exactly so.
inline constexpr std::string_view kSupportedLanguages[] = {"en-US", "de-DE", "de-AT"};

// `derefString` is the system's name: the text, or the empty text when absent.
std::string derefString(const std::optional<std::string>& text);

// ---- records ----

// What a running login has reached. Called on the login's thread; may be absent.
class LoginObserver {
 public:
  virtual ~LoginObserver() = default;
  // "shuffling" while the password keys are derived, "login" while the login request runs.
  virtual void State(std::string_view state) = 0;
};

// Does nothing; for a login nobody watches.
class NilLoginObserver final : public LoginObserver {
 public:
  void State(std::string_view) override {}
};

// The stored account as the core hands it on (its JSON keys, where it travels as JSON, are
// email, firstName, lastName, accountId, language, supportToken). A setting missing from a
// library that counts as logged in reads as the empty text.
struct LocalAccountInfo {
  std::string Email;
  std::string FirstName;
  std::string LastName;
  std::string AccountID;  // the service id in decimal
  std::string Language;
  std::string SupportToken;  // a secret: never logged; empty when none is stored
};

// The stored storage quota in bytes; a value missing or not a decimal reads as 0.
struct QuotaInfo {
  int64_t RemoteStorageAvailable = 0;
  int64_t RemoteStorageUsed = 0;
};

// What FetchCurrentAccountInfo got: the service's answer, stored, and the failure. A failed
// referral refresh comes with the answer; any earlier failure without it.
struct FetchedAccountInfo {
  std::optional<api::Account> Answer;
  Error Err;
};

class Service {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool IsLoggedIn(const Context& ctx);
  // Nothing while not logged in (whatever settings exist); else the settings email, firstName,
  // lastName, accountId, language and supportToken.
  std::optional<LocalAccountInfo> AccountInfo(const Context& ctx);
  // Nothing while not logged in; else the settings remoteStorageUsed and remoteStorageAvailable.
  std::optional<account::QuotaInfo> QuotaInfo(const Context& ctx);

  // Refreshes the stored account from GET /api/v1/account (its failure returned as it is): logs
  // INFO "Updating account infos, storage used: U, available: A", stores e-mail, names, support
  // token, language, the three storage numbers and the feature flags ("could not update account
  // info: <cause>"), then refreshes the referral settings as Login does; a failure of that last
  // refresh comes back with the answer.
  FetchedAccountInfo FetchCurrentAccountInfo(const Context& ctx);
  // GET /api/v1/version: the answer body as it is.
  Result<std::string> ServerInfo(const Context& ctx);

  // Signs in and stores the account. The first failure ends the login and comes back wrapped
  // with what failed: "could not get kdf params for EMAIL" (the e-mail as typed), "could not
  // derive pre keys for EMAIL" (fewer than 1,000,000 iterations are refused there), "invalid
  // e-mail or password" (any failure of POST /api/v1/account/login, its api::RestClientError
  // kept; a 401 here does not mark the session invalid), "could not decrypt account infos",
  // "could not get account info" (GET /api/v1/account), "could not set account" (one
  // transaction). The observer hears "shuffling" before the key derivation and "login" before the
  // request, which sends the auth token in standard Base64 and the second factor as given. The
  // answer's API key goes to the client (none: the empty key) before the account is read; a
  // failure after that clears the key again and stores nothing.
  // After the account is stored, two refreshes do not fail the login: the referral settings (GET
  // /api/v1/account/referrals, "could not get referral info" / "could not update referral info";
  // WARN "could not update referral settings after login" with `error`) and, when the client's
  // base address is not PROD's, its environment as `environment` (ERROR "could not persist
  // environment after login" with `err`).
  Error Login(const Context& ctx, std::string_view email, std::string_view password, std::string_view secondFactor,
              LoginObserver* observer);
  // Signs out: POST /api/v1/account/logout (a failure is logged at ERROR as "could not log out: "
  // and its text, and the logout goes on), the client's key cleared, then the file cache emptied
  // (cache::AccessCache::ClearAll) and the library emptied (db::Repo::Clear: "could not clear
  // repo: <cause>"). Returns those two failures joined, one line each, or success.
  Error Logout(const Context& ctx);

  // Checked in this order: the name must be one of the four ("invalid environment: NAME"); no
  // account may be logged in ("cannot change environment after account is logged in, logout
  // first"); the setting `environment` is stored ("failed to set environment", the cause not
  // kept); then the client is switched to the environment's address.
  Error SetEnvironment(const Context& ctx, std::string_view name);
  // The setting `environment`; empty when missing.
  std::string GetEnvironment(const Context& ctx);
  // One of kSupportedLanguages ("locale LOCALE not supported"), stored as the setting
  // `language` ("failed to set locale"); nothing else changes.
  Error SetLanguage(const Context& ctx, std::string_view locale);
  // The setting `language`; empty when missing.
  std::string GetLanguage(const Context& ctx);

 private:
  friend Result<std::shared_ptr<Service>> NewService(api::ApiClient, std::shared_ptr<db::Repo>,
                                                     std::shared_ptr<cache::AccessCache>, slog::Logger);
  Service(api::ApiClient client, std::shared_ptr<db::Repo> repo, std::shared_ptr<cache::AccessCache> cache,
          slog::Logger logger);

  // The referral settings read and stored, as after a login, without its WARN.
  Error updateReferralSettings(const Context& ctx);

  api::ApiClient client_;
  std::shared_ptr<db::Repo> repo_;
  std::shared_ptr<cache::AccessCache> cache_;
  slog::Logger logger_;
};

// The service over its collaborators. With an account logged in, the stored API key goes to the
// client (a missing key: the empty key). Otherwise the setting `environment` becomes "PROD" and
// the client is pointed at the production address, so that the stored choice and the address
// agree; a failure to store is returned and no service is made.
Result<std::shared_ptr<Service>> NewService(api::ApiClient client, std::shared_ptr<db::Repo> repo,
                                            std::shared_ptr<cache::AccessCache> cache, slog::Logger logger);

}  // namespace orvanta::account
