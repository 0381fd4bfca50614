// Session loss, both logouts and the login request in flight.
#include <algorithm>
#include <chrono>
#include <utility>

#include "account/service.h"
#include "api/rest.h"
#include "core/cache_requests/cache_area.h"
#include "core/core.h"
#include "core/settings.h"
#include "db/repo.h"
#include "sync/remote_sync.h"
#include "viewmodels/app_view_model.h"
#include "viewmodels/login_view_model.h"
#include "viewmodels/onboarding_view_model.h"

namespace orvanta::core {

namespace {

void markSession(const slog::Logger& logger, std::atomic<bool>& mark) {
  logger.Debug("called SessionInvalidated");
  mark.store(true);
}

}  // namespace

// The REST client's observer: it holds the mark, not the core, so a request that ends after the
// core is gone touches nothing of it.
class sessionMark final : public api::ApiClientObserver {
 public:
  sessionMark(slog::Logger logger, std::shared_ptr<std::atomic<bool>> mark)
      : logger_(std::move(logger)), mark_(std::move(mark)) {}
  void SessionInvalidated() override { markSession(logger_, *mark_); }

 private:
  const slog::Logger logger_;
  const std::shared_ptr<std::atomic<bool>> mark_;
};

void OrvantaCore::observeSession() {
  apiClient->SetObserver(std::make_shared<sessionMark>(logger, sessionInvalidated_));
}

void OrvantaCore::SessionInvalidated() { markSession(logger, *sessionInvalidated_); }

void OrvantaCore::RegisterSessionInvalidatedObserver(std::shared_ptr<SessionInvalidatedObserver> observer) {
  onInvalidateSession.store(std::move(observer));
}

void OrvantaCore::resetSessionInvalidated() {
  logger.Debug("called resetSessionInvalidated");
  sessionInvalidated_->store(false);
}

void OrvantaCore::handleSessionInvalidation() {
  logger.Debug("called handleSessionInvalidation");
  if (!sessionInvalidated_->exchange(false)) return;
  logger.Warn("Session was invalidated, triggering logout");

  if (viewModels) {
    if (viewModels->LoginViewModel) viewModels->LoginViewModel->SetLoggedOut();
    if (viewModels->OnboardingViewModel) viewModels->OnboardingViewModel->Reset();
    if (viewModels->AppViewModel) viewModels->AppViewModel->NavigateTo("/login", "", true);
  }
  // The mark was cleared when it was taken above.
  logger.Debug("called resetSessionInvalidated");
  // The old account's cache requests go with it.
  cacheArea_->resetCacheWorker();

  // Nothing of the old account may be written once the wipe starts.
  if (syncTask) syncTask->Cancel();
  if (uploadTask) uploadTask->Cancel();
  waitForSyncAndUploadTasks();
  if (Error err = logoutAccount()) logger.Warn("error logging out", slog::String("error", err.Text()));
  // The old session's requests, the logout's own among them, may have marked it again: that
  // mark is spent, and left in place it would end the next login's session.
  sessionInvalidated_->store(false);

  if (auto hook = onInvalidateSession.load()) {
    logger.Debug("🚨 notify SessionInvalidated");
    hook->SessionInvalidated();
  }
}

// ---- Both logouts ----

void OrvantaCore::waitForSyncAndUploadTasks() {
  // A task never waits for itself: WaitFor answers false at once on its own thread.
  const std::pair<const char*, ReentrantGuard*> tasks[] = {{"sync", syncTask.get()}, {"upload", uploadTask.get()}};
  const auto deadline = std::chrono::steady_clock::now() + logoutTaskLimit_;
  for (const auto& [name, task] : tasks) {
    if (!task) continue;
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), SteadyClock::duration::zero());
    if (!task->WaitFor(left)) logger.Warn("task still running while logging out", slog::String("task", name));
  }
}

Error OrvantaCore::logoutAccount() {
  // The sync lock is what every push and pull takes.
  const Context ctx = Context::Background();
  const auto logout = [&] { return accountService->Logout(ctx); };
  Error err = remoteSyncService ? remoteSyncService->WithSyncLock(ctx, logout) : logout();
  if (settings_) settings_->Reset();
  return err;
}

// ---- The login request in flight ----

void OrvantaCore::setActiveLoginContext(CoreContext ctx) {
  std::lock_guard lock(loginRequestMu);
  loginRequestCtx = std::make_shared<CoreContext>(std::move(ctx));
}

void OrvantaCore::clearActiveLoginContext() {
  std::lock_guard lock(loginRequestMu);
  loginRequestCtx.reset();
}

void OrvantaCore::cancelActiveLogin() {
  std::shared_ptr<CoreContext> taken;
  {
    std::lock_guard lock(loginRequestMu);
    taken = std::move(loginRequestCtx);
    loginRequestCtx.reset();
  }
  if (taken) taken->Cancel();
}

}  // namespace orvanta::core
