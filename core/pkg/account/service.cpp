/*
 * Carries out sign-in, sign-out, account refreshes and the environment and language choices by
 * driving the service client, the repository and the file cache in a fixed order. Login turns the
 * password into keys, opens the key chain in the answer and hands the result to the repository in
 * one call. Whether an account is logged in is asked of the repository each time, so there is no
 * flag to keep current. The client's API key and base address, however, have to be kept in step
 * with the stored settings by these methods.
 */
#include "account/service.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "account/crypto.h"
#include "api/base64.h"
#include "cache/access_cache.h"
#include "crypto/keys.h"
#include "db/repo.h"

namespace orvanta::account {
namespace {

// Must stay in step with GetBaseUrlForEnv: a name added only here would pass the check in
// SetEnvironment, be stored, and then make that function throw.
constexpr std::string_view kEnvironments[] = {kEnvProd, kEnvTest, kEnvLocal, kEnvLocalNonDocker};

// Compares exactly, so "prod" does not match "PROD".
bool oneOf(std::string_view value, std::span<const std::string_view> allowed) {
  return std::ranges::find(allowed, value) != allowed.end();
}

// "text for EMAIL: cause", keeping the cause.
Error forEmail(const Error& cause, std::string_view text, std::string_view email) {
  return WrapAs(cause, fmt::format("{} for {}: {}", text, email, cause.Text()));
}

void tell(LoginObserver* observer, std::string_view state) {
  if (observer) observer->State(state);
}

}  // namespace

std::string GetBaseUrlForEnv(std::string_view name) {
  if (name == kEnvProd) return std::string(kProdBaseUrl);
  if (name == kEnvTest) return std::string(kTestBaseUrl);
  if (name == kEnvLocal || name == kEnvLocalNonDocker) return std::string(kLocalBaseUrl);
  throw std::invalid_argument("unknown environment");
}

std::string GetEnvForBaseUrl(std::string_view baseUrl) {
  if (baseUrl == kLocalBaseUrl) return std::string(kEnvLocal);
  if (baseUrl == kTestBaseUrl) return std::string(kEnvTest);
  return std::string(kEnvProd);
}

std::string derefString(const std::optional<std::string>& text) { return text.value_or(""); }

Service::Service(api::ApiClient client, std::shared_ptr<db::Repo> repo, std::shared_ptr<cache::AccessCache> cache,
                 slog::Logger logger)
    : client_(std::move(client)), repo_(std::move(repo)), cache_(std::move(cache)), logger_(std::move(logger)) {}

Result<std::shared_ptr<Service>> NewService(api::ApiClient client, std::shared_ptr<db::Repo> repo,
                                            std::shared_ptr<cache::AccessCache> cache, slog::Logger logger) {
  const Context& ctx = Context::Background();
  if (repo->IsLoggedIn(ctx)) {
    client.SetApiKey(repo->GetApiKey(ctx));
  } else {
    if (Error err = repo->SetSetting(ctx, "environment", std::string(kEnvProd))) return Fail(err);
    client.SetBaseUrl(GetBaseUrlForEnv(kEnvProd));
  }
  // The constructor is private and open to this friend function only, which std::make_shared could
  // not use; hence the plain new.
  return std::shared_ptr<Service>(new Service(std::move(client), std::move(repo), std::move(cache), std::move(logger)));
}

bool Service::IsLoggedIn(const Context& ctx) { return repo_->IsLoggedIn(ctx); }

std::optional<LocalAccountInfo> Service::AccountInfo(const Context& ctx) {
  if (!IsLoggedIn(ctx)) return std::nullopt;
  auto setting = [&](const char* key) { return derefString(repo_->GetSetting(ctx, key)); };
  return LocalAccountInfo{
      .Email = setting("email"),
      .FirstName = setting("firstName"),
      .LastName = setting("lastName"),
      .AccountID = setting("accountId"),
      .Language = setting("language"),
      .SupportToken = setting("supportToken"),
  };
}

std::optional<QuotaInfo> Service::QuotaInfo(const Context& ctx) {
  if (!IsLoggedIn(ctx)) return std::nullopt;
  // Qualified because inside the class the plain name QuotaInfo means this method, not the struct.
  return account::QuotaInfo{
      .RemoteStorageAvailable = repo_->GetSettingInt(ctx, "remoteStorageAvailable").value_or(0),
      .RemoteStorageUsed = repo_->GetSettingInt(ctx, "remoteStorageUsed").value_or(0),
  };
}

Result<std::string> Service::ServerInfo(const Context& ctx) { return client_.ServerInfo(ctx); }

FetchedAccountInfo Service::FetchCurrentAccountInfo(const Context& ctx) {
  Result<api::Account> answer = client_.AccountInfo(ctx);
  if (!answer) return {.Answer = std::nullopt, .Err = answer.error()};
  // Refers into the answer, so the answer may be moved away only in the final return.
  const api::Quota& quota = answer->Quota;
  logger_.Info(fmt::format("Updating account infos, storage used: {}, available: {}", quota.StorageUsed,
                           quota.StorageAvailable));
  if (Error err = repo_->SetAccountUpdates(ctx, answer->Email, answer->FirstName, answer->LastName,
                                           answer->SupportToken, answer->Language, quota.StorageUsedByMe,
                                           quota.StorageUsed, quota.StorageAvailable, answer->FeatureFlags)) {
    return {.Answer = std::nullopt, .Err = Wrap(err, "could not update account info")};
  }
  // The account is already stored at this point, so a referral failure is returned beside the
  // answer and undoes nothing.
  Error referralErr = updateReferralSettings(ctx);
  return {.Answer = std::move(*answer), .Err = std::move(referralErr)};
}

Error Service::updateReferralSettings(const Context& ctx) {
  Result<api::ReferralInfo> info = client_.GetReferrals(ctx);
  if (!info) return Wrap(info.error(), "could not get referral info");
  // Relies on Wrap leaving a success as a success, since the callers test the returned Error to
  // detect a failure.
  return Wrap(repo_->SetReferralSettings(ctx, info->Code, info->ShareUrl, info->BonusBytes, info->TotalBonus,
                                         std::move(info->Redemptions)),
              "could not update referral info");
}

Error Service::Login(const Context& ctx, std::string_view email, std::string_view password,
                     std::string_view secondFactor, LoginObserver* observer) {
  Result<api::KdfSettings> kdf = client_.KdfParams(ctx, email);
  if (!kdf) return forEmail(kdf.error(), "could not get kdf params", email);

  tell(observer, "shuffling");
  Result<crypto::PreKeys> pre = crypto::DerivePreKeys(email, password, kdf->Iterations);
  if (!pre) return forEmail(pre.error(), "could not derive pre keys", email);

  api::LoginRequest request{
      .Email = std::string(email),
      .AuthToken = api::EncodeBinary(pre->AuthToken),
      .SecondFactor = std::string(secondFactor),
  };
  tell(observer, "login");
  Result<api::LoginResponse> login = client_.Login(ctx, request);
  if (!login) return Wrap(login.error(), "invalid e-mail or password");

  // The key chain opens with the encryption key of the answer's e-mail and iteration count;
  // when they are those just used, that derivation is not run a second time.
  Result<Account> keys = login->Email == email && login->KdfSettings.Iterations == kdf->Iterations
                             ? detail::UnlockKeyChain(*login, pre->EncryptionKey)
                             : DecryptAccountFromLoginResponse(*login, password);
  if (!keys) return Wrap(keys.error(), "could not decrypt account infos");

  client_.SetApiKey(login->ApiKey);
  // From here on a failure ends the session it started: nothing is stored, so nothing may send
  // its key.
  Result<api::Account> info = client_.AccountInfo(ctx);
  if (!info) {
    client_.SetApiKey(std::nullopt);
    return Wrap(info.error(), "could not get account info");
  }
  // Merges two answers: identity, language, API key and keys come from the login, while support
  // token, storage numbers and feature flags come from the account request. The e-mail stored is
  // the service's spelling, not the typed one.
  db::AccountLogin stored{
      .AccountID = keys->Id.String(),
      .Email = keys->Email,
      .FirstName = keys->FirstName,
      .LastName = keys->LastName,
      .SupportToken = info->SupportToken,
      .ApiKey = derefString(login->ApiKey),
      .Language = login->Language,
      .IndexKey = keys->IndexKey,
      .DefaultCollectionKey = keys->DefaultCollectionKey,
      .LabelKey = keys->LabelKey,
      .MainKey = keys->MainKey,
      .DefaultCollectionID = login->DefaultCollection.String(),
      .StorageUsedByMe = info->Quota.StorageUsedByMe,
      .StorageUsed = info->Quota.StorageUsed,
      .StorageAvailable = info->Quota.StorageAvailable,
      .FeatureFlags = info->FeatureFlags,
  };
  if (Error err = repo_->SetAccount(ctx, stored)) {
    client_.SetApiKey(std::nullopt);
    return Wrap(err, "could not set account");
  }

  // The library already counts as logged in, so returning this error would report a failed login
  // for an account that is in place.
  if (Error err = updateReferralSettings(ctx)) {
    logger_.Warn("could not update referral settings after login", slog::Err("error", err));
  }
  // The name is worked out from the address, not from the earlier setting. After SetEnvironment
  // with "LOCALNONDOCKER" the client holds the local address, so a login stores "LOCAL".
  std::string env = GetEnvForBaseUrl(client_.GetBaseUrl());
  if (env != kEnvProd) {
    if (Error err = repo_->SetSetting(ctx, "environment", env)) {
      logger_.Error("could not persist environment after login", slog::Err(err));
    }
  }
  return {};
}

Error Service::Logout(const Context& ctx) {
  // The request goes out before the key is cleared, because that key is what identifies the
  // session to end.
  if (Error err = client_.Logout(ctx)) logger_.Error("could not log out: " + err.Text());
  client_.SetApiKey(std::nullopt);
  // Both stores are emptied before either result is looked at, so a cache failure does not leave
  // the account in the library.
  Error cacheErr = cache_->ClearAll();
  Error repoErr = Wrap(repo_->Clear(ctx), "could not clear repo");
  return JoinErrors({cacheErr, repoErr});
}

Error Service::SetEnvironment(const Context& ctx, std::string_view name) {
  if (!oneOf(name, kEnvironments)) return Errorf("invalid environment: {}", name);
  // The API key and stored keys of a logged-in account belong to the service it signed in to, and
  // nothing in this method clears them.
  if (IsLoggedIn(ctx)) return Error("cannot change environment after account is logged in, logout first");
  if (repo_->SetSetting(ctx, "environment", std::string(name))) return Error("failed to set environment");
  // Comes last so that a failed store leaves the client on its old address. The name has passed
  // the list check, so the lookup does not throw.
  client_.SetBaseUrl(GetBaseUrlForEnv(name));
  return {};
}

std::string Service::GetEnvironment(const Context& ctx) { return derefString(repo_->GetSetting(ctx, "environment")); }

// The choice is stored locally and not sent to the service. Login and FetchCurrentAccountInfo hand
// the repository the service's own language, which then takes the place of this one.
Error Service::SetLanguage(const Context& ctx, std::string_view locale) {
  if (!oneOf(locale, kSupportedLanguages)) return Errorf("locale {} not supported", locale);
  if (repo_->SetSetting(ctx, "language", std::string(locale))) return Error("failed to set locale");
  return {};
}

std::string Service::GetLanguage(const Context& ctx) { return derefString(repo_->GetSetting(ctx, "language")); }

}  // namespace orvanta::account
