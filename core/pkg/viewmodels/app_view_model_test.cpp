/*
 * Checks route splitting, the app model's navigation handshake, intents and delegate calls, and
 * the lifetime of derived contexts. Most model tests build a fresh model, attach a StateRecorder
 * or a recording delegate, feed events through HandleEvent, and compare recorded lines and states.
 * Counting states matters as much as reading them, because several rules concern whether observers
 * are told at all. The context tests cancel each side in turn and end with a race between an owner
 * and another thread.
 */
#include "viewmodels/app_view_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "viewmodels/view_model_testing.h"
#include "viewmodels/wait_testing.h"

namespace orvanta::viewmodels {
namespace {

using ::testing::ElementsAre;
using view_model_testing::StateRecorder;
using wait_testing::CallLog;

// Records every delegate call as a line; optionally also into a shared log with the states.
class recordingAppDelegate final : public AppDelegate, public CallLog {
 public:
  void AppResumed() override { add("resumed"); }
  void AppSuspended() override { add("suspended"); }
  void NetworkChanged(NetworkConnectivity c) override { add("network " + NetworkConnectivity_Name(c)); }
  void OpenShare(const std::string& link) override { add("share " + link); }
  void OpenWidgetMedia(const std::string& query, int64_t mediaID) override {
    add("widget [" + query + "] " + std::to_string(mediaID));
  }

  // Points to a vector owned by the test, which must outlive the calls made here; null keeps the
  // lines in CallLog only.
  std::vector<std::string>* log = nullptr;

 private:
  void add(std::string line) {
    {
      // Guards the push into the shared vector and is released before CallLog::add runs.
      std::lock_guard lock(mu_);
      if (log) log->push_back(line);
    }
    CallLog::add(std::move(line));
  }
  std::mutex mu_;
};

AppEvent routeEvent(const std::string& route) {
  AppEvent e;
  e.set_navigationroute(route);
  return e;
}

// mutable_onintent selects the intent payload, so even an empty parameter arrives as an intent and
// not as an event without payload.
AppEvent intentEvent(const std::string& name, const std::string& param) {
  AppEvent e;
  e.mutable_onintent()->set_name(name);
  e.mutable_onintent()->set_param(param);
  return e;
}

// The pending command of a state as "route seq reset", or "none".
std::string pending(const AppViewModel::State& s) {
  if (!s->has_pendingnavigation()) return "none";
  const auto& c = s->pendingnavigation();
  return c.route() + " " + std::to_string(c.seq()) + (c.reset_back_stack() ? " reset" : "");
}

TEST(RouteTest, SplitsAtEverySlash) {
  struct testCase {
    std::string text;
    bool hasParam;
    std::string name;
    std::string param;
  };
  // "/maingrid/" has a parameter that is empty, so HasParam and not an empty Param tells it from
  // "/maingrid". In "/x/y/z" the fourth part is ignored, and the bars in "12|||Paris" do not
  // split.
  const std::vector<testCase> cases = {
      {"/album/7", true, "/album", "7"},
      {"/maingrid", false, "/maingrid", ""},
      {"/maingrid/liked", true, "/maingrid", "liked"},
      {"/login", false, "/login", ""},
      {"/x/y/z", true, "/x", "y"},
      {"album/7", false, "album/7", ""},
      {"/searchcategory/12|||Paris", true, "/searchcategory", "12|||Paris"},
      {"/maingrid/", true, "/maingrid", ""},
      {"", false, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    const Route r(tc.text);
    EXPECT_EQ(r.HasParam(), tc.hasParam);
    EXPECT_EQ(r.Name(), tc.name);
    EXPECT_EQ(r.Param(), tc.param);
  }
}

TEST(AppViewModelTest, StartStateHasNoPendingNavigation) {
  auto vm = NewAppViewModel("/onboarding");
  const auto s = vm->Render();
  EXPECT_EQ(s->initialroute(), "/onboarding");
  EXPECT_FALSE(s->has_pendingnavigation());
  EXPECT_FALSE(s->wakelockactive());
  EXPECT_EQ(s->receiveshareurl(), "");
  // With nothing pending the answer is false for any route, not true because the routes differ.
  EXPECT_FALSE(vm->HasPendingNavigationOtherThan("/maingrid"));
}

// Two commands in a row without a host report: the second replaces the first and takes number 2,
// while the state recorded first must still show number 1.
TEST(AppViewModelTest, NewerNavigationReplacesOlderAndPublishedCommandsStay) {
  auto vm = NewAppViewModel("/maingrid");
  StateRecorder<AppState> rec(*vm);
  vm->NavigateTo("/album", "7", false);
  vm->NavigateTo("/maingrid", "", true);
  ASSERT_EQ(rec.Count(), 2u);
  EXPECT_EQ(pending(rec.State(0)), "/album/7 1");
  EXPECT_EQ(pending(rec.State(1)), "/maingrid 2 reset");
  const auto now = vm->Render();
  EXPECT_EQ(pending(now), "/maingrid 2 reset");
  EXPECT_EQ(now->initialroute(), "/maingrid");
  // Fails if a later navigation wrote into a command that an earlier state already carries.
  EXPECT_TRUE(rec.Unchanged());
}

// Five notifications are expected in all: one for NavigateTo and one for each of the four route
// reports, whether or not the report settles the command.
TEST(AppViewModelTest, RouteReportDropsOnlyItsOwnCommand) {
  auto vm = NewAppViewModel("/maingrid");
  StateRecorder<AppState> rec(*vm);
  vm->NavigateTo("/maingrid", "", false);
  EXPECT_TRUE(vm->HasPendingNavigationOtherThan("/album/7"));
  EXPECT_FALSE(vm->HasPendingNavigationOtherThan("/maingrid"));

  vm->HandleEvent(routeEvent("/album/7"));
  // A different route is recorded and observers are told, but the pending command survives with
  // its number unchanged.
  ASSERT_EQ(rec.Count(), 2u);
  EXPECT_EQ(pending(rec.Last()), "/maingrid 1");

  vm->HandleEvent(routeEvent("/maingrid/liked"));  // not exactly the pending route
  EXPECT_EQ(pending(rec.Last()), "/maingrid 1");

  vm->HandleEvent(routeEvent("/maingrid"));
  ASSERT_EQ(rec.Count(), 4u);
  // Only the exact text "/maingrid" drops the command; "/maingrid/liked" above shares its start
  // and does not.
  EXPECT_EQ(pending(rec.Last()), "none");
  EXPECT_FALSE(vm->HasPendingNavigationOtherThan("/album/7"));

  vm->HandleEvent(routeEvent("/maingrid"));  // nothing changed, still told
  EXPECT_EQ(rec.Count(), 5u);
  EXPECT_TRUE(rec.Unchanged());
}

TEST(AppViewModelTest, IntentsFollowTheSignedInRoute) {
  struct testCase {
    const char* name;
    std::string start;
    std::optional<std::string> reported;  // a route the host reported before the intent
    std::string intent;
    std::string param;
    std::vector<std::string> wantCalls;
    std::string wantPending;
    std::string wantShareUrl;
  };
  // Each row uses its own model, so a navigation gets number 1. "q|7|8" splits into query "q" and
  // id "7|8", which does not parse as a whole and gives 0, hence no call. Rows with a reported
  // route show it overruling the start route in both directions: "/maingrid" opens a model started
  // at "/login", and "/login" or "/onboarding" closes one started at "/maingrid".
  const std::vector<testCase> cases = {
      {"widget media with a query",
       "/maingrid",
       {},
       "open_widget_media",
       "builtin:query_liked|42",
       {"widget [builtin:query_liked] 42"},
       "none",
       ""},
      {"widget media id alone", "/maingrid", {}, "open_widget_media", "42", {"widget [] 42"}, "none", ""},
      {"widget media split at the first bar", "/maingrid", {}, "open_widget_media", "q|7|8", {}, "none", ""},
      {"widget media unreadable id", "/maingrid", {}, "open_widget_media", "abc", {}, "none", ""},
      {"widget media id 0", "/maingrid", {}, "open_widget_media", "0", {}, "none", ""},
      {"widget media negative id", "/maingrid", {}, "open_widget_media", "q|-3", {}, "none", ""},
      {"widget media before sign-in", "/login", {}, "open_widget_media", "q|42", {}, "none", ""},
      {"widget media after the report of a screen",
       "/login",
       "/maingrid",
       "open_widget_media",
       "q|42",
       {"widget [q] 42"},
       "none",
       ""},
      {"widget media on the onboarding screen", "/maingrid", "/onboarding", "open_widget_media", "42", {}, "none", ""},
      {"receive share",
       "/maingrid",
       {},
       "open_receive_share",
       "https://s/x#k",
       {"share https://s/x#k"},
       "none",
       "https://s/x#k"},
      {"receive share on the login screen", "/maingrid", "/login", "open_receive_share", "https://s/x", {}, "none", ""},
      {"on this day", "/maingrid", {}, "navigate_on_this_day", "", {}, "/maingrid/on_this_day 1 reset", ""},
      {"on this day before sign-in", "/login", {}, "navigate_on_this_day", "", {}, "none", ""},
      {"on this day while onboarding", "/maingrid", "/onboarding", "navigate_on_this_day", "", {}, "none", ""},
      {"unknown intent", "/maingrid", {}, "open_something", "1", {}, "none", ""},
      {"names compare exactly", "/maingrid", {}, "Navigate_On_This_Day", "", {}, "none", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto vm = NewAppViewModel(tc.start);
    auto d = std::make_shared<recordingAppDelegate>();
    vm->SetDelegate(d);
    // Must come before the intent, because the sign-in check reads the route recorded at that
    // moment.
    if (tc.reported) vm->HandleEvent(routeEvent(*tc.reported));
    vm->HandleEvent(intentEvent(tc.intent, tc.param));
    // Compares the complete call list, so an extra call fails a row as surely as a missing one.
    EXPECT_EQ(d->Calls(), tc.wantCalls);
    const auto s = vm->Render();
    EXPECT_EQ(pending(s), tc.wantPending);
    EXPECT_EQ(s->receiveshareurl(), tc.wantShareUrl);
  }
}

// Starting at "/login" makes each sign-in check fail. The share intent is the delicate one, as it
// returns while its guard still owns the lock and so must release it without notifying.
TEST(AppViewModelTest, IntentsThatChangeNothingNotifyNobody) {
  auto vm = NewAppViewModel("/login");
  vm->SetDelegate(std::make_shared<recordingAppDelegate>());
  StateRecorder<AppState> rec(*vm);
  vm->HandleEvent(intentEvent("open_widget_media", "q|42"));
  vm->HandleEvent(intentEvent("open_receive_share", "https://s/x"));
  vm->HandleEvent(intentEvent("navigate_on_this_day", ""));
  // An event with no payload set reaches PAYLOAD_NOT_SET and returns.
  vm->HandleEvent(AppEvent());
  EXPECT_EQ(rec.Count(), 0u);
}

// The delegate and the observer write to one vector, which makes their relative order visible.
TEST(AppViewModelTest, ShareLinkIsStoredAndPassedOnBeforeObserversHearOfIt) {
  auto vm = NewAppViewModel("/maingrid");
  auto d = std::make_shared<recordingAppDelegate>();
  std::vector<std::string> log;
  d->log = &log;
  vm->SetDelegate(d);
  vm->SetHandler([&](const AppViewModel::State& s) { log.push_back("state " + s->receiveshareurl()); });
  vm->HandleEvent(intentEvent("open_receive_share", "https://s/a"));
  // The delegate's line comes first because notifyChange runs after OpenShare returns. The exact
  // match also shows that SetHandler alone delivered no state.
  EXPECT_THAT(log, ElementsAre("share https://s/a", "state https://s/a"));

  // Cleared even on the login screen, where a new link is not taken.
  vm->HandleEvent(routeEvent("/login"));
  // Clearing has no sign-in check, unlike storing; otherwise a link could not be removed after the
  // user lands on the login screen.
  vm->HandleEvent(intentEvent("clear_receive_share", ""));
  EXPECT_EQ(vm->Render()->receiveshareurl(), "");
  // The route report pushed a state still carrying the old link, so only the last line is
  // compared.
  EXPECT_EQ(log.back(), "state ");
}

// The two intents treat a missing delegate differently: the widget one returns early, while the
// share one still stores the link and notifies, which accounts for the single recorded state.
TEST(AppViewModelTest, WidgetMediaWithoutDelegateDoesNothing) {
  auto vm = NewAppViewModel("/maingrid");
  StateRecorder<AppState> rec(*vm);
  vm->HandleEvent(intentEvent("open_widget_media", "q|42"));
  vm->HandleEvent(intentEvent("open_receive_share", "https://s/a"));  // stored, no one to tell
  EXPECT_EQ(rec.Count(), 1u);
  EXPECT_EQ(vm->Render()->receiveshareurl(), "https://s/a");
}

TEST(AppViewModelTest, LifecycleAndNetworkGoToTheDelegateOnly) {
  auto vm = NewAppViewModel("/maingrid");
  StateRecorder<AppState> rec(*vm);
  AppEvent suspended, resumed, unknown, cellular, offline;
  suspended.set_applifecycle(APP_SUSPENDED);
  resumed.set_applifecycle(APP_RESUMED);
  // A value that is neither suspended nor resumed still selects the lifecycle payload, and
  // HandleEvent then calls nothing.
  unknown.set_applifecycle(static_cast<AppLifecycle>(7));
  cellular.set_networkchanged(CELLULAR);
  offline.set_networkchanged(OFFLINE);
  const std::vector<AppEvent> events = {suspended, resumed, unknown, cellular, offline};

  for (const auto& e : events) vm->HandleEvent(e);  // no delegate yet: skipped
  auto d = std::make_shared<recordingAppDelegate>();
  vm->SetDelegate(d);
  for (const auto& e : events) vm->HandleEvent(e);
  // Five events give four calls, since the unknown lifecycle value is dropped. The first round
  // leaves no trace, as events are not queued for a delegate set later.
  EXPECT_THAT(d->Calls(), ElementsAre("suspended", "resumed", "network CELLULAR", "network OFFLINE"));
  // These events never open a ChangeScope, so both rounds together render nothing for observers.
  EXPECT_EQ(rec.Count(), 0u);
}

TEST(AppViewModelTest, WakeLockIsRendered) {
  auto vm = NewAppViewModel("/maingrid");
  StateRecorder<AppState> rec(*vm);
  vm->SetWakeLockActive(true);
  vm->SetWakeLockActive(false);
  // Each call notifies on its own, so both values reach the recorder as separate states.
  ASSERT_EQ(rec.Count(), 2u);
  EXPECT_TRUE(rec.State(0)->wakelockactive());
  EXPECT_FALSE(rec.State(1)->wakelockactive());
}

TEST(DeriveCancelableContextTest, EndsWithEitherContextButNeverEndsThem) {
  struct testCase {
    const char* name;
    bool cancelParent, cancelSecond, cancelDerived;
    bool wantDerived;
  };
  // Each row cancels at most one of the three contexts; the derived one must end whenever any of
  // them does.
  const std::vector<testCase> cases = {
      {"nothing cancelled", false, false, false, false},
      {"second cancelled", false, true, false, true},
      {"parent cancelled", true, false, false, true},
      {"derived cancelled", false, false, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [parent, cancelParent] = WithCancel(Context::Background());
    auto [second, cancelSecond] = WithCancel(Context::Background());
    DerivedContext d = deriveCancelableContext(parent, second);
    if (tc.cancelParent) cancelParent();
    if (tc.cancelSecond) cancelSecond();
    if (tc.cancelDerived) d.Cancel();
    EXPECT_EQ(d.Ctx().Done(), tc.wantDerived);
    EXPECT_EQ(contextCanceled(d.Ctx()), tc.wantDerived);
    // Cancellation flows one way: ending the derived context, or the second one, leaves the parent
    // running.
    EXPECT_EQ(parent.Done(), tc.cancelParent);
    EXPECT_EQ(second.Done(), tc.cancelSecond);
    // The second context ending later reaches the derived one only.
    cancelSecond();
    // In the first row this is what ends the derived context; in the others it is already done and
    // a further cancel must do no harm.
    EXPECT_TRUE(d.Ctx().Done());
    EXPECT_EQ(parent.Done(), tc.cancelParent);
  }
}

// Covers the path where the hook on the second context runs during construction, before
// deriveCancelableContext has stored it.
TEST(DeriveCancelableContextTest, SecondAlreadyEndedOrAbsent) {
  auto [second, cancelSecond] = WithCancel(Context::Background());
  cancelSecond();
  DerivedContext ended = deriveCancelableContext(Context::Background(), second);
  EXPECT_TRUE(ended.Ctx().Done());
  EXPECT_TRUE(Is(ended.Ctx().Err(), ErrorKind::Cancelled));

  // With two background contexts nothing outside can end the derived one, so its own Cancel is the
  // only way left before destruction.
  DerivedContext alone = deriveCancelableContext(Context::Background(), Context::Background());
  EXPECT_FALSE(alone.Ctx().Done());
  EXPECT_FALSE(contextCanceled(Context::Background()));
  alone.Cancel();
  EXPECT_TRUE(alone.Ctx().Done());
}

TEST(DeriveCancelableContextTest, EndsWithItsOwner) {
  auto [second, cancelSecond] = WithCancel(Context::Background());
  // Holds a copy of the derived context beyond its owner, so its end can still be observed after
  // the block.
  Context kept;
  {
    DerivedContext d = deriveCancelableContext(Context::Background(), second);
    kept = d.Ctx();
    // The new owner takes over the cancel function and the hooks, so the context must go on
    // unended until the block closes.
    DerivedContext moved = std::move(d);
    EXPECT_FALSE(kept.Done()) << "a move does not end it";
  }
  EXPECT_TRUE(kept.Done());
  cancelSecond();  // its hook is gone: nothing runs against the ended context
  EXPECT_TRUE(second.Done());

  // A second context cancelled on another thread while the owner ends its derived context.
  for (int i = 0; i < 50; ++i) {
    auto [other, cancelOther] = WithCancel(Context::Background());
    std::optional<DerivedContext> d = deriveCancelableContext(Context::Background(), other);
    // Copied out first, because reset destroys the object that Ctx refers to.
    const Context ctx = d->Ctx();
    std::thread t([cancel = cancelOther] { cancel(); });
    d.reset();
    // Joined before the check, so the other thread has finished cancelling and no thread outlives
    // its round.
    t.join();
    EXPECT_TRUE(ctx.Done());
  }
}

}  // namespace
}  // namespace orvanta::viewmodels
