// Sign-in: the login operations and their classification of the service's answers.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "account/service.h"
#include "api/rest.h"
#include "core/observer.h"
#include "core/runtime/runtime.h"
#include "core/session/session_area.h"
#include "db/repo.h"
#include "i18n/translations.h"
#include "utils/executor.h"
#include "utils/measure_time.h"
#include "utils/scope_exit.h"

namespace orvanta::core {
namespace {

// Used for local reads, so that cancelling a login does not make the settings lookups around it
// fail.
Context background() { return Context::Background(); }

// What the logs show of a password or a second factor: nothing of its content or length.
constexpr std::string_view kMasked = "***";

// What a failed login request comes to, from the status of the service's answer or the kind of
// transport failure found anywhere in the chain (the account service wraps both).
enum class loginFailure { TotpRequired, RateLimited, BadCredentials, ServerError, Unreachable, Refused, Other };

// An answer from the service outranks a transport failure: once a RestClientError is found in the
// chain, its status alone decides. A 404, for example, gives Other without a look at the error
// kinds below.
loginFailure classify(const Error& err) {
  if (const auto* rest = As<api::RestClientError>(err)) {
    switch (rest->StatusCode) {
      case 403:
        return loginFailure::TotpRequired;
      case 429:
        return loginFailure::RateLimited;
      case 401:
      case 400:
        return loginFailure::BadCredentials;
      case 500:
      case 503:
        return loginFailure::ServerError;
      default:
        return loginFailure::Other;
    }
  }
  if (Is(err, ErrorKind::Unreachable)) return loginFailure::Unreachable;
  if (Is(err, ErrorKind::ConnectionRefused)) return loginFailure::Refused;
  return loginFailure::Other;
}

// The account service's progress, handed to the host's callback.
class callbackLoginObserver final : public account::LoginObserver {
 public:
  explicit callbackLoginObserver(LoginCallback& callback) : callback_(callback) {}
  void State(std::string_view state) override { callback_.State(std::string(state)); }

 private:
  // Not owned. The observer lives on the stack of loginInBackground(), and the task that calls it
  // holds the callback by shared_ptr.
  LoginCallback& callback_;
};

}  // namespace

std::string normalizeEmail(std::string_view email) {
  std::string out(email);
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // above 127 have where char is signed.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  auto first = std::ranges::find_if_not(out, blank);
  // The backward search stops at first. For " \t " first is the end, so the searched range is
  // empty, last equals first and the result is "". Without that bound last would land before
  // first.
  auto last = std::find_if_not(out.rbegin(), std::make_reverse_iterator(first), blank).base();
  return std::string(first, last);
}

Error SessionArea::Login(const std::string& email, const std::string& password) {
  return MeasureDurationE(rt.logger, "Login", [&] { return LoginTOTP(email, password, ""); });
}

// Makes a context of its own, so the caller has no handle to cancel; while the request runs, the
// context can be reached through the active login slot.
Error SessionArea::LoginTOTP(const std::string& email, const std::string& password, const std::string& totp) {
  CoreContext ctx = NewCoreContext();
  Error err = LoginWithContext(ctx, email, password, totp);
  ctx.Cancel();
  return err;
}

// Answers with translation keys, which the caller has to translate; a cancellation comes back as
// the error itself.
Error SessionArea::LoginWithContext(const CoreContext& ctx, const std::string& email, const std::string& password,
                                    const std::string& totp) {
  return rt.guarded([&] {
    rt.logger.Debug("called login", slog::String("username", email), slog::String("password", kMasked),
                    slog::String("totp", kMasked));
    return MeasureDurationE(rt.logger, "LoginTOTP", [&]() -> Error {
      // Comes before the connection check, so a stored account gets this answer offline as well.
      if (rt.repo->IsLoggedIn(background())) return Error("login.already_logged_in");
      if (rt.requireOnline()) {
        rt.logger.Error("core is offline");
        return Error("common.offline");
      }
      rt.logger.Debug("logging in", slog::String("username", email));
      // Filled only once the checks have passed. The OnExit below empties the slot on each way
      // out, the retry included, so no finished login stays cancellable.
      setActiveLoginContext(ctx);
      OnExit clearSlot([this] { clearActiveLoginContext(); });

      // The e-mail goes out as typed first; the normalized form is tried only after a refusal.
      Error err = rt.accountService->Login(ctx, email, password, totp, nullptr);
      if (!err) {
        loggedIn(email);
        return Error();
      }
      // Must precede classify(), which has no value for a cancellation and would let it end as a
      // server error.
      if (Is(err, ErrorKind::Cancelled)) return err;
      rt.logger.Error("invalid login", slog::String("err", err.Text()));
      switch (classify(err)) {
        case loginFailure::TotpRequired:
          return Error("login.totp_required");
        case loginFailure::RateLimited:
          return Error("common.rate_limit");
        case loginFailure::BadCredentials: {
          const std::string normalized = normalizeEmail(email);
          // Sent even if normalizing changed nothing, so a wrong password is refused twice before
          // the key is returned.
          Error retry = rt.accountService->Login(ctx, normalized, password, totp, nullptr);
          if (!retry) {
            loggedIn(normalized);
            return Error();
          }
          if (Is(retry, ErrorKind::Cancelled)) return retry;
          // Of the retry's failures only a missing second factor is told apart; a 429 or 500 at
          // this point still reads as invalid credentials.
          if (classify(retry) == loginFailure::TotpRequired) return Error("login.totp_required");
          return Error("login.invalid_credentials");
        }
        case loginFailure::ServerError:
          return Error("common.generic_server_error");
        case loginFailure::Unreachable:
        case loginFailure::Refused:
          return Error("common.offline");
        case loginFailure::Other:
          break;
      }
      // Reached through Other, for example on a 404.
      return Error("common.generic_server_error");
    });
  });
}

void SessionArea::LoginAsync(const CoreContext& ctx, const std::string& email, const std::string& password,
                             std::shared_ptr<LoginCallback> callback) {
  LoginWithTOTPAsync(ctx, email, password, "", std::move(callback));
}

// Returns nothing to the caller: the outcome arrives through callback->Result, on the caller's
// thread if an account is already stored, otherwise from the task or, if that cannot start, from
// the refusal below.
void SessionArea::LoginWithTOTPAsync(const CoreContext& ctx, const std::string& email, const std::string& password,
                                     const std::string& totp, std::shared_ptr<LoginCallback> callback) {
  rt.logger.Debug("called login", slog::String("username", email), slog::String("password", kMasked),
                  slog::String("2fa", kMasked));
  if (rt.repo->IsLoggedIn(background())) {
    rt.logger.Error("already logged in");
    callback->Result(LoginResult{.Success = false, .Error = "login.already_logged_in"});
    return;
  }
  // The task captures the strings, the context and the callback by value because the caller's
  // references may be gone when it runs.
  Error started =
      rt.goAsync("LoginWithTOTPAsync", [this, ctx, email, password, totp, callback](const Context& coreCtx) {
        // The login ends with the host's context or when the core closes.
        CoreContext run = NewCoreContextWithParent(ctx);
        CancelHook hook = coreCtx.OnCancel([run] { run.Cancel(); });
        // loginInBackground() always yields a result, so an empty optional means that guarded()
        // broke the run off; value_or() then supplies the general text.
        std::optional<LoginResult> result = rt.guarded(
            [&] { return std::optional<LoginResult>(loginInBackground(run, email, password, totp, *callback)); });
        run.Cancel();
        LoginResult reported =
            result.value_or(LoginResult{.Success = false, .Error = rt.translate("ServerTryAgainLater")});
        // Guarded apart from the login, so an exception from the host's callback cannot be taken
        // for a failed login and answered a second time.
        rt.crashGuarded([&] { callback->Result(reported); });
      });
  if (started) {
    rt.logger.Error("could not start login", slog::String("err", started.Text()));
    const LoginResult refused{.Success = false, .Error = rt.translate("ServerTryAgainLater")};
    // Holds copies of the callback and the result, since refuse() may run it after this method has
    // returned.
    auto answer = [callback, refused] { RunCatchingAll("LoginWithTOTPAsync", [&] { callback->Result(refused); }); };
    if (rt.refuse("LoginWithTOTPAsync", answer)) {
      answer();  // the core is going: answer on the caller's thread
    }
  }
}

// Failure texts are mostly translated here, whereas LoginWithContext() returns keys.
// "login.totp_required" stays a key in both, so a host can recognise it.
LoginResult SessionArea::loginInBackground(const CoreContext& ctx, const std::string& email,
                                           const std::string& password, const std::string& totp,
                                           LoginCallback& callback) {
  // Passes on the text of requireOnline() itself, not the "common.offline" key of the synchronous
  // variant.
  if (Error offline = rt.requireOnline()) return LoginResult{.Success = false, .Error = offline.Text()};
  rt.logger.Debug("logging in", slog::String("username", email));
  setActiveLoginContext(ctx);
  OnExit clearSlot([this] { clearActiveLoginContext(); });

  callbackLoginObserver observer(callback);
  Error err = rt.accountService->Login(ctx, email, password, totp, &observer);
  if (!err) {
    loggedIn(email);
    return LoginResult{.Success = true, .Error = ""};
  }
  // Logs the first attempt's error and wraps the text; the retry branch below does not go through
  // it and logs for itself.
  const auto failed = [&](std::string text) {
    rt.logger.Error("invalid login", slog::String("err", err.Text()));
    return LoginResult{.Success = false, .Error = std::move(text)};
  };
  switch (classify(err)) {
    case loginFailure::TotpRequired:
      return failed("login.totp_required");
    case loginFailure::BadCredentials: {
      rt.logger.Error("invalid login", slog::String("err", err.Text()));
      const std::string normalized = normalizeEmail(email);
      // Takes no observer, so progress is reported for the first attempt alone. Any failure of the
      // retry, a 403 included, gives invalid credentials, unlike in LoginWithContext().
      if (Error retry = rt.accountService->Login(ctx, normalized, password, totp, nullptr)) {
        return LoginResult{.Success = false, .Error = rt.translate("login.invalid_credentials")};
      }
      loggedIn(normalized);
      return LoginResult{.Success = true, .Error = ""};
    }
    case loginFailure::ServerError:
      return failed(rt.translate("ServerTryAgainLater"));
    case loginFailure::Unreachable:
      return failed(rt.translate("ConnectionYouNeedInternet"));
    // These three share the text at the end: a 429 is logged as unexpected and reported as
    // "ServerTryAgainLater".
    case loginFailure::RateLimited:
    case loginFailure::Refused:
    case loginFailure::Other:
      break;
  }
  rt.logger.Error("unexpected login error", slog::String("err", err.Text()));
  return LoginResult{.Success = false, .Error = rt.translate("ServerTryAgainLater")};
}

// Called after the service has accepted the login, with the spelling of the e-mail that it
// accepted. Clearing the mark keeps an invalidation of the previous session from being applied to
// the new one.
void SessionArea::loggedIn(const std::string& email) {
  resetSessionInvalidated();
  // A missing id is logged as an empty string and does not fail the login.
  const std::string accountId = rt.repo->GetSetting(background(), "accountId").value_or("");
  rt.logger.Info("logged in", slog::String("username", email), slog::String("accountId", accountId));
}

}  // namespace orvanta::core
