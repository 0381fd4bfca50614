// Session loss, both logouts and the login request in flight.
#include "core/session/session_area.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "account/service.h"
#include "api/rest.h"
#include "core/cache_requests/cache_area.h"
#include "core/observer.h"
#include "core/runtime/runtime.h"
#include "core/viewmodels_registry.h"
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

// The REST client's observer: it holds the mark, not the area, so a request that ends after the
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

SessionArea::SessionArea(CoreRuntime& rt, CacheArea& cache, Hooks hooks)
    : rt(rt), cache_(cache), hooks_(std::move(hooks)) {}

void SessionArea::observeSession() {
  rt.apiClient->SetObserver(std::make_shared<sessionMark>(rt.logger, sessionInvalidated_));
}

void SessionArea::SessionInvalidated() { markSession(rt.logger, *sessionInvalidated_); }

void SessionArea::RegisterSessionInvalidatedObserver(std::shared_ptr<SessionInvalidatedObserver> observer) {
  onInvalidateSession_.store(std::move(observer));
}

void SessionArea::resetSessionInvalidated() {
  rt.logger.Debug("called resetSessionInvalidated");
  sessionInvalidated_->store(false);
}

void SessionArea::handleSessionInvalidation() {
  rt.logger.Debug("called handleSessionInvalidation");
  if (!sessionInvalidated_->exchange(false)) return;
  rt.logger.Warn("Session was invalidated, triggering logout");

  if (const auto& vms = rt.viewModels) {
    if (vms->LoginViewModel) vms->LoginViewModel->SetLoggedOut();
    if (vms->OnboardingViewModel) vms->OnboardingViewModel->Reset();
    if (vms->AppViewModel) vms->AppViewModel->NavigateTo("/login", "", true);
  }
  // The mark was cleared when it was taken above.
  rt.logger.Debug("called resetSessionInvalidated");
  // The old account's cache requests go with it.
  cache_.resetCacheWorker();

  // Nothing of the old account may be written once the wipe starts.
  if (const auto& sync = rt.task(coreTask::sync)) sync->Cancel();
  if (const auto& upload = rt.task(coreTask::upload)) upload->Cancel();
  waitForSyncAndUploadTasks();
  if (Error err = logoutAccount()) rt.logger.Warn("error logging out", slog::String("error", err.Text()));
  // The old session's requests, the logout's own among them, may have marked it again: that
  // mark is spent, and left in place it would end the next login's session.
  sessionInvalidated_->store(false);

  if (auto hook = onInvalidateSession_.load()) {
    rt.logger.Debug("🚨 notify SessionInvalidated");
    hook->SessionInvalidated();
  }
}

// ---- Both logouts ----

void SessionArea::waitForSyncAndUploadTasks() {
  // A task never waits for itself: WaitFor answers false at once on its own thread.
  const std::pair<const char*, ReentrantGuard*> tasks[] = {{"sync", rt.task(coreTask::sync).get()},
                                                           {"upload", rt.task(coreTask::upload).get()}};
  const auto deadline = std::chrono::steady_clock::now() + logoutTaskLimit_;
  for (const auto& [name, task] : tasks) {
    if (!task) continue;
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), SteadyClock::duration::zero());
    if (!task->WaitFor(left)) rt.logger.Warn("task still running while logging out", slog::String("task", name));
  }
}

Error SessionArea::logoutAccount() {
  // The sync lock is what every push and pull takes.
  const Context ctx = Context::Background();
  const auto logout = [&] { return rt.accountService->Logout(ctx); };
  Error err = rt.remoteSyncService ? rt.remoteSyncService->WithSyncLock(ctx, logout) : logout();
  hooks_.forgetSettings();
  return err;
}

// ---- The login request in flight ----

void SessionArea::setActiveLoginContext(CoreContext ctx) {
  std::lock_guard lock(loginRequestMu_);
  loginRequestCtx_ = std::make_shared<CoreContext>(std::move(ctx));
}

void SessionArea::clearActiveLoginContext() {
  std::lock_guard lock(loginRequestMu_);
  loginRequestCtx_.reset();
}

void SessionArea::cancelActiveLogin() {
  std::shared_ptr<CoreContext> taken;
  {
    std::lock_guard lock(loginRequestMu_);
    taken = std::move(loginRequestCtx_);
    loginRequestCtx_.reset();
  }
  if (taken) taken->Cancel();
}

}  // namespace orvanta::core
