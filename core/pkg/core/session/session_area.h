// The session area: sign-in, the loss of the session and the forced logout it brings, the
// host's logout, and the connection type the host reports.
//
// Owns the session-invalidated mark (shared with the REST client's observer, which may outlive
// the core), the host's session hook, the login request in flight, the last connection type and
// the bound a logout waits for the tasks; reads every other collaborator from the runtime at each
// use and reaches the sync and upload tasks' starts and checks through the core's hooks.
// Threads: hosts and delegates call the operations on their own threads; the asynchronous login
// and the uploads a new connection starts run on the runtime's executor; handleSessionInvalidation
// is the runtime's session check, run at the end of every guarded operation on its thread; the
// REST client's request threads set the mark.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/core_types.h"
#include "core/types.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::core {

namespace core_testing {
class CoreAccess;
}
class CacheArea;
class CoreRuntime;
class LoginCallback;
class SessionInvalidatedObserver;

class SessionArea {
 public:
  // What the area asks of the core's other parts.
  struct Hooks {
    // StartSync, resp. StopSync: start the sync task; cancel the sync and upload tasks without
    // waiting.
    std::function<void()> startSync;
    std::function<void()> stopSync;
    // StarUploads: start the upload task.
    std::function<void()> startUploads;
    // Whether the sync task, resp. the upload task, may run now (both ask the platform).
    std::function<bool()> shouldSyncRemote;
    std::function<bool()> shouldUpload;
    // The library's counts (MediaInfo); none when they cannot be read.
    std::function<std::optional<core::MediaInfo>()> mediaCounts;
    // The settings forget their cached values.
    std::function<void()> forgetSettings;
  };

  // cache: its worker is replaced when an account goes.
  SessionArea(CoreRuntime& rt, CacheArea& cache, Hooks hooks);
  SessionArea(const SessionArea&) = delete;
  SessionArea& operator=(const SessionArea&) = delete;

  // ---- Session loss (session_area.cpp) ----

  // Registers the REST client's observer that sets the mark as SessionInvalidated does (it skips
  // the login request); once, at construction.
  void observeSession();
  // The service rejected the session: DEBUG "called SessionInvalidated" and the mark is set.
  // Nothing else happens on the caller's thread.
  void SessionInvalidated();
  // The host's hook, told at the end of a forced logout; replaces an earlier one.
  void RegisterSessionInvalidatedObserver(std::shared_ptr<SessionInvalidatedObserver> observer);
  // The forced logout, when the mark is set: DEBUG "called handleSessionInvalidation", then the
  // mark is taken with one exchange (one mark, one run however many callers end at once), WARN
  // "Session was invalidated, triggering logout", the login screen logged out, onboarding reset
  // and the app on "/login" with no back stack, DEBUG "called resetSessionInvalidated"; a fresh
  // cache worker; the sync and upload tasks are cancelled and waited for (within one bound of 30
  // seconds, never the task this runs on); the account service's logout (request, file cache,
  // library) runs holding the sync lock, so no push or pull writes during the wipe (a failure:
  // WARN "error logging out" with `error`); the mark is cleared again; last, with a hook
  // registered, DEBUG "🚨 notify SessionInvalidated" and the hook. The crash context and
  // `syncOnboardingDone` stay. Must not run holding the sync lock.
  void handleSessionInvalidation();
  // DEBUG "called resetSessionInvalidated" and the mark cleared.
  void resetSessionInvalidated();

  // ---- The login request in flight (session_area.cpp) ----
  //
  // A login records its context before its request and clears the slot when it ends;
  // cancelActiveLogin empties the slot and cancels what it held (after releasing the slot's
  // lock), and does nothing when it is empty.
  void setActiveLoginContext(CoreContext ctx);
  void clearActiveLoginContext();
  void cancelActiveLogin();

  // ---- Sign-in (login.cpp) ----
  //
  // Each logs DEBUG "called login" with `username` (as given) and the password and second factor
  // masked as "***" whatever their length (`totp` here, `2fa` in the asynchronous variant). While
  // the login request runs its context is the active login context, cleared on every way out.
  // Success clears the session-invalidated mark, then logs INFO "logged in" with `username` and
  // `accountId`.

  // Timed as "Login": LoginTOTP with an empty second factor.
  Error Login(const std::string& email, const std::string& password);
  // LoginWithContext under a fresh cancellable context.
  Error LoginTOTP(const std::string& email, const std::string& password, const std::string& totp);
  // Guarded, timed as "LoginTOTP". Fails with an error whose whole text is the key the login
  // screen shows; a cancellation comes back as the cancellation itself. An account stored:
  // "login.already_logged_in" (no request); offline: ERROR "core is offline", "common.offline".
  // Else the account service's login; a failure logs ERROR "invalid login" (`err`) and is
  // classified by the service's answer status: 403 "login.totp_required", 429
  // "common.rate_limit"; 401 or 400 retry once with normalizeEmail(email) (a retry answered 403:
  // "login.totp_required", another failure "login.invalid_credentials"); 500 or 503
  // "common.generic_server_error"; a service that cannot be reached (not resolved, refused, no
  // route) "common.offline"; anything else "common.generic_server_error".
  Error LoginWithContext(const CoreContext& ctx, const std::string& email, const std::string& password,
                         const std::string& totp);
  // The asynchronous login: reports exactly one LoginResult to callback, which is also the
  // account service's login observer on the first attempt. An account stored: ERROR "already
  // logged in" and "login.already_logged_in" at once on the caller's thread. Otherwise a task of
  // the runtime's executor (ending with recoverFunction; its context ends with ctx or when the
  // core closes) reports: offline, requireOnline's text; 403 "login.totp_required"; 401/400
  // retried as above, a failed retry the translated "login.invalid_credentials"; 500/503 the
  // translated "ServerTryAgainLater"; no route to the service the translated
  // "ConnectionYouNeedInternet"; anything else (a rate limit, a refused connection, a
  // cancellation) ERROR "unexpected login error" (`err`) and the translated
  // "ServerTryAgainLater". After Close: ERROR "could not start login" and the translated
  // "ServerTryAgainLater" from a thread of its own.
  void LoginWithTOTPAsync(const CoreContext& ctx, const std::string& email, const std::string& password,
                          const std::string& totp, std::shared_ptr<LoginCallback> callback);
  void LoginAsync(const CoreContext& ctx, const std::string& email, const std::string& password,
                  std::shared_ptr<LoginCallback> callback);

  // ---- Connection changes and logout (connection.cpp) ----

  // The host reports its connection: "cellular", "wifi" or "offline"; any other value is a broken
  // invariant and throws std::invalid_argument("invalid connection type: " + type), changing
  // nothing. Then INFO "SetConnectionType" (`connection`), and the rest is guarded.
  //
  // A type equal to the last one logs DEBUG "ignoring set connection type because it is not a
  // change" (`connection`) and does nothing else; the comparison and the replacement are one step
  // under a lock, so overlapping calls never both see the same previous type. With an account
  // stored, a running sync task that may no longer run (shouldSyncRemote) is cancelled (INFO
  // "should no longer sync, cancelling"), and so is a running upload task that may no longer run
  // (ShouldUpload; INFO "should no longer upload, cancelling"); both ask the platform, not the
  // value passed. A change from "offline" to "wifi" or "cellular" with WouldUpload logs INFO
  // "connection became available, starting uploads" and starts one task on the runtime's
  // executor that runs StartSync, waits for the sync task and then StarUploads (nothing once the
  // core closes); the caller does not wait for it. Last, with or without an account, the settings
  // and sync screens get the type.
  void SetConnectionType(const std::string& type);
  // DEBUG "GetConnectionType": the platform's connection type.
  std::string GetConnectionType();
  // ShouldUpload, and at least one medium not yet uploaded; false when the counts do not read.
  bool WouldUpload();
  // Guarded, timed as "Logout"; DEBUG "called Logout". The screens go to their logged-out state
  // first (login screen logged out, onboarding reset, `syncOnboardingDone` switched off on the
  // settings screen, the app on "/login" with no back stack); without a stored account that is
  // all (no error). Otherwise: a fresh cache worker; StopSync, then the sync and upload tasks are
  // waited for (within one bound, never the task this runs on); the crash context is cleared;
  // the account service's logout (request, file cache, library) runs holding the sync lock; the
  // settings forget their cached values. Returns the account service's error.
  Error Logout();

 private:
  friend class core_testing::CoreAccess;

  // The asynchronous login's work on its task: the result to report.
  LoginResult loginInBackground(const CoreContext& ctx, const std::string& email, const std::string& password,
                                const std::string& totp, LoginCallback& callback);
  // A login succeeded: the session mark cleared, INFO "logged in".
  void loggedIn(const std::string& email);
  // Both logouts: waits for the sync and upload tasks, already cancelled, within
  // logoutTaskLimit_ (a task never waits for itself; WARN "task still running while logging out"
  // with `task` when the bound passes) ...
  void waitForSyncAndUploadTasks();
  // ... then the account service's logout holding the sync lock, so no push or pull writes during
  // the wipe, and the settings' cached values forgotten. The logout's error.
  Error logoutAccount();

  CoreRuntime& rt;
  CacheArea& cache_;
  const Hooks hooks_;
  // Shared with the REST client's observer, which may outlive the core.
  const std::shared_ptr<std::atomic<bool>> sessionInvalidated_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::shared_ptr<SessionInvalidatedObserver>> onInvalidateSession_;
  std::shared_ptr<CoreContext> loginRequestCtx_;
  std::mutex loginRequestMu_;  // guards loginRequestCtx_
  std::string lastConnectionType_ = "offline";
  std::mutex lastConnectionTypeMu_;  // guards lastConnectionType_
  // How long a logout waits for the sync and upload tasks.
  std::chrono::steady_clock::duration logoutTaskLimit_ = std::chrono::seconds(30);
};

}  // namespace orvanta::core
