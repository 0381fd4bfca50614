// The app-wide model above the screens: start route, the one pending navigation, the wake lock,
// a pending share link, and the host's app-level events; plus routes and derived contexts.
//
// Navigation handshake: every NavigateTo makes a new `NavigationCommand` with the next sequence
// number (1, 2, ...), replacing an unconfirmed older one. Every rendered `AppState` repeats the
// pending command until the host reports, as a "navigationRoute" event, exactly the command's
// route; a report of any other route only records it as the current route. A published command
// is never changed.
//
// Signed in means: the current route (before the host reported one, the start route) is neither
// "/login" nor "/onboarding".
//
// Intents handled by HandleEvent, by exact name:
//   "open_widget_media"    signed in and a delegate set: the parameter is "query|id" (split at
//                          the first "|") or "id"; an id above 0 (decimal, unreadable gives 0)
//                          calls OpenWidgetMedia(query, id). No state change.
//   "open_receive_share"   signed in: receiveShareUrl = the parameter, OpenShare(parameter) with
//                          the lock held, notify.
//   "clear_receive_share"  always: ClearReceiveShareUrl.
//   "navigate_on_this_day" signed in: NavigateTo("/maingrid", "on_this_day", reset back stack).
//
// Locking: OpenShare is called with this model's lock held, so the delegate must not call back
// into this model from it. NavigateTo may be called with another view model's lock held (the
// onboarding model's); observers of this model must not call into such a caller.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "utils/context.h"
#include "viewmodels/delegate.h"
#include "viewmodels/view_model.h"
#include "viewmodels/viewmodels.pb.h"

namespace orvanta::viewmodels {

// App-level host operations, implemented by the core. Called without this model's lock, except
// OpenShare (see above).
class AppDelegate {
 public:
  virtual ~AppDelegate() = default;
  virtual void AppResumed() = 0;
  virtual void AppSuspended() = 0;
  virtual void NetworkChanged(NetworkConnectivity connectivity) = 0;
  // Must return at once: it runs with the app model's lock held.
  virtual void OpenShare(const std::string& link) = 0;
  virtual void OpenWidgetMedia(const std::string& query, int64_t mediaID) = 0;
};

// A navigation text such as "/album/7", split at every "/": with three or more parts it has a
// parameter, the third part ("/x/y/z" gives "/x" and "y"); "album/7", without the leading "/",
// has none. A parameter may hold other separators: "/searchcategory/12|||Paris".
class Route {
 public:
  explicit Route(std::string text) : text_(std::move(text)) {}

  const std::string& Text() const { return text_; }
  bool HasParam() const;
  // With a parameter "/" and the second part, otherwise the whole text.
  std::string Name() const;
  // With a parameter the third part, otherwise empty.
  std::string Param() const;

 private:
  std::string text_;
};

class AppViewModel {
 public:
  using State = std::shared_ptr<const AppState>;

  // initialScreen is the start route, fixed for the model's life.
  explicit AppViewModel(std::string initialScreen);
  AppViewModel(const AppViewModel&) = delete;
  AppViewModel& operator=(const AppViewModel&) = delete;

  int64_t SetHandler(std::function<void(const State&)> callback) { return vm_->SetHandler(std::move(callback)); }
  bool UnsetHandler(int64_t id) { return vm_->UnsetHandler(id); }
  State Render() { return vm_->Render(); }
  bool HasHandlers() { return vm_->hasHandlers(); }

  // Stores the delegate (may be null); nothing is rendered.
  void SetDelegate(std::shared_ptr<AppDelegate> delegate);

  // A new pending command for route, or route + "/" + param when param is not empty; notifies.
  void NavigateTo(std::string_view route, std::string_view param, bool resetBackStack);
  // Whether a command is pending and its route differs from route.
  bool HasPendingNavigationOtherThan(std::string_view route);
  void SetWakeLockActive(bool active);
  void ClearReceiveShareUrl();

  // navigationRoute: records the current route and drops a pending command of exactly that
  // route; notifies. appLifecycle, networkChanged: the delegate's operation, no notification.
  // onIntent: see the top of this file. No payload: nothing.
  void HandleEvent(const AppEvent& event);

 private:
  State render() const;
  bool isLoggedIn() const;  // with the lock held
  void handleIntent(const Intent& intent);

  const std::string initialScreen_;
  bool wakeLockActive_ = false;
  std::optional<NavigationCommand> pendingNavigation_;
  int64_t navSeq_ = 0;
  std::string receiveShareUrl_;
  std::string currentRoute_;

  delegateSlot<AppDelegate> delegate_;

  std::unique_ptr<viewModel<State>> vm_;
};

std::shared_ptr<AppViewModel> NewAppViewModel(std::string initialScreen);

// A cancellable context derived from a parent that also ends when a second context ends: it is
// done when the parent is done, when the second context is done, when Cancel is called, or when
// this object is destroyed. No thread waits for it: a hook on the second context cancels it, and
// that hook is dropped when the derived context ends, so nothing of it outlives this object.
// Move-only; Cancel may be called from any thread.
class DerivedContext {
 public:
  DerivedContext() = default;
  DerivedContext(DerivedContext&&) = default;
  DerivedContext& operator=(DerivedContext&& o) noexcept;
  ~DerivedContext() { Cancel(); }

  const Context& Ctx() const { return ctx_; }
  void Cancel() const { cancel_(); }

 private:
  struct link;
  friend DerivedContext deriveCancelableContext(const Context& parent, const Context& second);

  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<link> link_;
  CancelHook onDerived_;
};

// The background context stands for an absent parent or second context.
DerivedContext deriveCancelableContext(const Context& parent, const Context& second);

// Whether ctx has ended (cancelled or past its deadline); false for the background context.
inline bool contextCanceled(const Context& ctx) { return ctx.Done(); }

}  // namespace orvanta::viewmodels
