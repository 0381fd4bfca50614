/*
 * Keeps the app-wide state that observers see as rendered AppState messages, and routes host
 * events into it or on to a delegate. State changes go through the view model held in vm_: a
 * method changes fields under its lock, and observers then get a state built by render. Intents
 * other than the clearing one first pass a sign-in check that compares the current route with two
 * fixed routes. Route splits navigation texts on demand. The last part builds a context that ends
 * with either of two others, using hooks that remove each other instead of a waiting thread.
 */
#include "viewmodels/app_view_model.h"

#include <charconv>
#include <utility>

namespace orvanta::viewmodels {
namespace {

constexpr std::string_view kLoginRoute = "/login";
constexpr std::string_view kOnboardingRoute = "/onboarding";

// The parts of text between its "/" separators, as far as the third one.
struct routeParts {
  std::string_view second;
  std::string_view third;
  int count = 0;  // capped at 3
};

// Counts the empty part before a leading slash, so "/album/7" gives "", "album", "7" and count 3,
// while "album/7" stops at 2. A trailing slash yields an empty last part, because substr accepts a
// start equal to the size.
routeParts splitRoute(std::string_view text) {
  routeParts parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    const std::string_view part = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
    ++parts.count;
    if (parts.count == 2) parts.second = part;
    if (parts.count == 3) {
      parts.third = part;
      return parts;
    }
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// A decimal 64-bit number with an optional sign; anything else gives 0.
int64_t parseID(std::string_view text) {
  // std::from_chars accepts a minus but no plus sign, so the plus is removed by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The end check rejects trailing text such as "7|8", and a number outside 64 bits sets ec; both
  // give 0, which handleIntent ignores.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return id;
}

}  // namespace

bool Route::HasParam() const { return splitRoute(text_).count >= 3; }

std::string Route::Name() const {
  const routeParts parts = splitRoute(text_);
  if (parts.count < 3) return text_;
  return "/" + std::string(parts.second);
}

std::string Route::Param() const {
  const routeParts parts = splitRoute(text_);
  return parts.count < 3 ? std::string() : std::string(parts.third);
}

// The render callback captures this, so the model must stay at one address. vm_ is declared last,
// so the fields that render reads are already built when it is created.
AppViewModel::AppViewModel(std::string initialScreen)
    : initialScreen_(std::move(initialScreen)), vm_(newViewModel([this] { return render(); })) {}

std::shared_ptr<AppViewModel> NewAppViewModel(std::string initialScreen) {
  return std::make_shared<AppViewModel>(std::move(initialScreen));
}

AppViewModel::State AppViewModel::render() const {
  auto state = std::make_shared<AppState>();
  state->set_initialroute(initialScreen_);
  state->set_wakelockactive(wakeLockActive_);
  // Copies the command into a new state, so a later NavigateTo or reset leaves states already
  // handed out untouched.
  if (pendingNavigation_) *state->mutable_pendingnavigation() = *pendingNavigation_;
  state->set_receiveshareurl(receiveShareUrl_);
  return state;
}

void AppViewModel::SetDelegate(std::shared_ptr<AppDelegate> delegate) { delegate_.Set(std::move(delegate)); }

bool AppViewModel::isLoggedIn() const {
  // An empty reported route falls back to the start route. Both branches are views of members,
  // valid only while the lock keeps them from changing.
  const std::string_view route = currentRoute_.empty() ? std::string_view(initialScreen_) : currentRoute_;
  return route != kLoginRoute && route != kOnboardingRoute;
}

void AppViewModel::NavigateTo(std::string_view route, std::string_view param, bool resetBackStack) {
  ChangeScope change(*vm_);
  // Rises even when the route is the same as before, so the host can tell a repeated request from
  // one it has seen.
  ++navSeq_;
  NavigationCommand cmd;
  std::string target(route);
  if (!param.empty()) {
    target += '/';
    target += param;
  }
  cmd.set_route(std::move(target));
  cmd.set_reset_back_stack(resetBackStack);
  cmd.set_seq(navSeq_);
  pendingNavigation_ = std::move(cmd);
}

bool AppViewModel::HasPendingNavigationOtherThan(std::string_view route) {
  std::lock_guard lock(*vm_);
  return pendingNavigation_ && pendingNavigation_->route() != route;
}

void AppViewModel::SetWakeLockActive(bool active) {
  ChangeScope change(*vm_);
  wakeLockActive_ = active;
}

void AppViewModel::ClearReceiveShareUrl() {
  ChangeScope change(*vm_);
  receiveShareUrl_.clear();
}

void AppViewModel::HandleEvent(const AppEvent& event) {
  switch (event.payload_case()) {
    case AppEvent::kNavigationRoute: {
      ChangeScope change(*vm_);
      // Recorded before the comparison, and kept even if no command matches, since isLoggedIn
      // depends on it.
      currentRoute_ = event.navigationroute();
      if (pendingNavigation_ && pendingNavigation_->route() == currentRoute_) pendingNavigation_.reset();
      return;
    }
    case AppEvent::kAppLifecycle: {
      auto d = delegate_.Get();
      if (!d) return;
      if (event.applifecycle() == APP_SUSPENDED) {
        d->AppSuspended();
      } else if (event.applifecycle() == APP_RESUMED) {
        d->AppResumed();
      }
      return;
    }
    case AppEvent::kNetworkChanged:
      if (auto d = delegate_.Get()) d->NetworkChanged(event.networkchanged());
      return;
    case AppEvent::kOnIntent:
      handleIntent(event.onintent());
      return;
    case AppEvent::PAYLOAD_NOT_SET:
      return;
  }
}

void AppViewModel::handleIntent(const Intent& intent) {
  const std::string& name = intent.name();
  const std::string& param = intent.param();
  if (name == "open_widget_media") {
    auto d = delegate_.Get();
    if (!d) return;
    {
      // The lock covers only the sign-in check, so OpenWidgetMedia below runs without it.
      std::lock_guard lock(*vm_);
      if (!isLoggedIn()) return;
    }
    std::string_view query;
    std::string_view id = param;
    // "q|42" gives query "q" and id "42"; with no bar the whole parameter is the id and the query
    // stays empty.
    if (const std::size_t bar = id.find('|'); bar != std::string_view::npos) {
      query = id.substr(0, bar);
      id.remove_prefix(bar + 1);
    }
    const int64_t mediaID = parseID(id);
    if (mediaID > 0) d->OpenWidgetMedia(std::string(query), mediaID);
  } else if (name == "open_receive_share") {
    std::unique_lock lock(*vm_);
    if (!isLoggedIn()) return;  // nothing changed: a plain release
    receiveShareUrl_ = param;
    // Gives up ownership without unlocking. The assignment above comes earlier so that, if it
    // throws, the guard still unlocks.
    lock.release();  // from here notifyChange releases it, on every way out
    try {
      if (auto d = delegate_.Get()) d->OpenShare(param);
    } catch (...) {
      // Without this call an exception from OpenShare would leave the lock held for good. The link
      // stays stored and observers still hear of it.
      vm_->notifyChange();
      throw;
    }
    vm_->notifyChange();
  } else if (name == "clear_receive_share") {
    ClearReceiveShareUrl();
  } else if (name == "navigate_on_this_day") {
    {
      // Ends before NavigateTo, which opens its own ChangeScope on the same view model.
      std::lock_guard lock(*vm_);
      if (!isLoggedIn()) return;
    }
    NavigateTo("/maingrid", "on_this_day", true);
  }
}

// Owned by the DerivedContext and reached only weakly from the hook on the derived context.
struct DerivedContext::link {
  std::mutex mu;
  CancelHook onSecond;  // guarded by mu
};

DerivedContext& DerivedContext::operator=(DerivedContext&& o) noexcept {
  if (this != &o) {
    // Ends the context held so far before it is replaced; a defaulted move would drop it
    // uncancelled. The self check keeps an object from cancelling itself.
    Cancel();
    ctx_ = std::move(o.ctx_);
    cancel_ = std::move(o.cancel_);
    link_ = std::move(o.link_);
    onDerived_ = std::move(o.onDerived_);
  }
  return *this;
}

DerivedContext deriveCancelableContext(const Context& parent, const Context& second) {
  DerivedContext d;
  std::tie(d.ctx_, d.cancel_) = WithCancel(parent);
  d.link_ = std::make_shared<DerivedContext::link>();
  // Drops the hook on the second context once the derived one has ended. The hook destroyed
  // here waits for a hook that runs on another thread, so it is destroyed without the lock.
  auto dropSecond = [weak = std::weak_ptr(d.link_)] {
    if (auto l = weak.lock()) {
      CancelHook hook;
      {
        std::lock_guard lock(l->mu);
        hook = std::move(l->onSecond);
      }
    }
  };
  d.onDerived_ = d.ctx_.OnCancel(dropSecond);
  // Runs at once when the second context has already ended.
  CancelHook onSecond = second.OnCancel([cancel = d.cancel_] { cancel(); });
  {
    // If the second context had already ended, dropSecond has run and found no hook, so the one
    // stored here is removed by the check below.
    std::lock_guard lock(d.link_->mu);
    d.link_->onSecond = std::move(onSecond);
  }
  // The derived context may have ended before the hook was stored.
  if (d.ctx_.Done()) dropSecond();
  return d;
}

}  // namespace orvanta::viewmodels
