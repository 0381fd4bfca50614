// The account and login endpoints of ApiClient; their records are in account.cpp.
#include "api/account.h"
#include "api/account_json.h"
#include "api/api.h"
#include "api/rest_json.h"

namespace orvanta::api {

Result<KdfSettings> ApiClient::KdfParams(const Context& ctx, std::string_view email) const {
  // The address travels in the POST body, not in the path.
  return RequestWithBody<KdfSettings>(ctx, *rest_, "POST", "/api/v1/account/kdf", KdfRequest{std::string(email)});
}

// The session key, if the service grants one, comes back in the optional ApiKey field; putting it
// to use is left to the caller.
Result<LoginResponse> ApiClient::Login(const Context& ctx, const LoginRequest& request) const {
  return RequestWithBody<LoginResponse>(ctx, *rest_, "POST", "/api/v1/account/login", request);
}

Result<LoginResponse> ApiClient::GetLoginInfo(const Context& ctx) const {
  // Same path and record as Login, but a GET without credentials in a body.
  return GetRequest<LoginResponse>(ctx, *rest_, "/api/v1/account/login", 200);
}

Result<Account> ApiClient::AccountInfo(const Context& ctx) const {
  // Passes 200 as the expected status; the service tests see a 500 come back as an error.
  return GetRequest<Account>(ctx, *rest_, "/api/v1/account", 200);
}

// A second name for AccountInfo, with the same request and result.
Result<Account> ApiClient::GetAccount(const Context& ctx) const { return AccountInfo(ctx); }

Result<ReferralInfo> ApiClient::GetReferrals(const Context& ctx) const {
  return GetRequest<ReferralInfo>(ctx, *rest_, "/api/v1/account/referrals", 200);
}

Error ApiClient::UpdateSettings(const Context& ctx, const ChangeFeatureSettingsRequest& request) const {
  return RequestWithBodyNoResponse(ctx, *rest_, "PUT", "/api/v1/account/feature-settings", request);
}

Error ApiClient::Logout(const Context& ctx) const {
  // Sends no body, so the session is identified by the key in the request header.
  return RequestNoBodyNoResponse(ctx, *rest_, "POST", "/api/v1/account/logout");
}

Error ApiClient::ResetAccount(const Context& ctx) const {
  return RequestNoBodyNoResponse(ctx, *rest_, "PUT", "/api/v1/account/reset");
}

Result<std::string> ApiClient::ServerInfo(const Context& ctx) const {
  // Returns the body as text, without JSON decoding.
  return GetStringRequest(ctx, *rest_, "/api/v1/version", 200);
}

}  // namespace orvanta::api
