/*
 * Tests a view model holder by wrapping it around a small message: a change edits the fields under
 * the holder's lock, the end of the change renders them once into a shared state, and the
 * registered callbacks get that state after the lock is released. stagesModel supplies the
 * changes, and countingMutex lets a test ask whether a lock is held at a given moment. The cases
 * go from ids and callback lists through nested changes and exceptions to several threads at once.
 * The last two tests check StateRecorder and StateWaiter, helpers that register callbacks of their
 * own.
 */
#include "viewmodels/view_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utils/executor.h"
#include "utils/gate_testing.h"
#include "utils/process_testing.h"
#include "viewmodels/view_model_testing.h"
#include "viewmodels/wait_testing.h"
#include "viewmodels/viewmodels.pb.h"

namespace orvanta::viewmodels {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using google::protobuf::util::MessageDifferencer;
using process_testing::ScopedUncaughtHandler;
using view_model_testing::StateRecorder;

using StateRef = std::shared_ptr<const OnboardingState>;

// A lock that counts the locks held by the current thread and by all threads.
struct countingMutex {
  // The counters move only while the mutex is held: up after locking, down before unlocking.
  // heldHere is per thread, so the unlock must come from the thread that locked.
  void lock() {
    m.lock();
    ++heldHere;
    ++heldAnywhere;
  }
  void unlock() {
    --heldHere;
    --heldAnywhere;
    m.unlock();
  }
  std::mutex m;
  static inline thread_local int heldHere = 0;
  static inline std::atomic<int> heldAnywhere{0};
};

constexpr const char* kRenderFails = "render fails";

// How the test view model renders: a correct render copies its fields into a new message; the
// wrong one publishes the message that holds its fields, which later changes edit in place.
enum class renderMode { copy, publishFields };

// A small view model whose fields are a list of stages; its render throws while the first
// stage's label is kRenderFails.
class stagesModel {
 public:
  // Stage 0 gets id s0 and label "stage 0", but no count label, so complete() is false for a fresh
  // model until SetAll has run.
  explicit stagesModel(renderMode mode = renderMode::copy, int stages = 3) : mode_(mode) {
    for (int i = 0; i < stages; ++i) {
      auto* s = fields_.add_stages();
      s->set_id("s" + std::to_string(i));
      s->set_label("stage " + std::to_string(i));
    }
  }

  int64_t SetHandler(std::function<void(const StateRef&)> callback) { return vm_->SetHandler(std::move(callback)); }
  bool UnsetHandler(int64_t id) { return vm_->UnsetHandler(id); }
  StateRef Render() { return vm_->Render(); }
  bool hasHandlers() { return vm_->hasHandlers(); }

  // One change of several fields: every stage's label and count label become text.
  void SetAll(const std::string& text) {
    // The scope takes the lock here and publishes when it ends, so an exception from the render or
    // from a callback leaves SetAll after its last statement.
    ChangeScope change(*vm_);
    setAll(text);
  }
  void SetLabel(int i, const std::string& text) {
    ChangeScope change(*vm_);
    fields_.mutable_stages(i)->set_label(text);
  }
  // A change that observers do not see: a plain release.
  void SetAllUnpublished(const std::string& text) {
    // lock_guard ends with a plain unlock, so nothing is rendered and the new text waits for the
    // next Render or published change.
    std::lock_guard lock(*vm_);
    setAll(text);
  }
  // A change that fails after it changed the fields.
  void SetAllThenThrow(const std::string& text) {
    ChangeScope change(*vm_);
    setAll(text);
    // The scope ends while this exception unwinds the stack, and it still publishes the text set
    // above.
    throw std::runtime_error("operation failed");
  }
  // The shape of an operation that calls out between two changes.
  void SetAllAroundCall(const std::string& before, const std::function<void()>& call, const std::string& after) {
    ChangeScope change(*vm_);
    setAll(before);
    // Notify publishes the first text and gives up the lock, so call() may use the model itself.
    // Lock takes it back before the second edit, and the end of the scope publishes that one.
    change.Notify();
    call();
    change.Lock();
    setAll(after);
  }

  int Renders() const { return renders_.load(); }

 private:
  // Takes no lock: the caller holds it for the whole loop, which is what keeps a half-changed
  // message out of a render.
  void setAll(const std::string& text) {
    for (auto& s : *fields_.mutable_stages()) {
      s.set_label(text);
      s.set_count_label(text);
    }
  }

  StateRef render() {
    ++renders_;
    if (fields_.stages_size() > 0 && fields_.stages(0).label() == kRenderFails) throw std::runtime_error("render failed");
    // An aliasing pointer with no owner: it points at fields_ itself and keeps nothing alive, so
    // such a state must not be used after the model has ended.
    if (mode_ == renderMode::publishFields) return StateRef(StateRef(), &fields_);
    return std::make_shared<const OnboardingState>(fields_);
  }

  // The lambda keeps this, which stays valid because the atomic member makes the model neither
  // copyable nor movable. It reads mode_ and fields_, which are declared later, so it must not run
  // before the constructor has set them up.
  std::unique_ptr<viewModel<StateRef, countingMutex>> vm_ = newViewModel<countingMutex>([this] { return render(); });
  renderMode mode_;
  OnboardingState fields_;
  std::atomic<int> renders_{0};
};

std::string label(const StateRef& s) { return s->stages(0).label(); }

// True when the state was rendered from one change: every label and count label alike.
bool complete(const OnboardingState& s) {
  if (s.stages_size() == 0) return false;
  for (const auto& stage : s.stages()) {
    // Stage 0's label is the reference for both texts of each stage; a render that ran between two
    // edits of setAll would show the old text in a later stage and fail here.
    if (stage.label() != s.stages(0).label() || stage.count_label() != s.stages(0).label()) return false;
  }
  return true;
}

// The text of the std::exception that fn throws, or "" when it throws none.
std::string thrown(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

const auto noop = [](const StateRef&) {};

TEST(ViewModelTest, IdsStartAt101AndAreNeverReused) {
  stagesModel m;
  EXPECT_EQ(m.SetHandler(noop), 101);
  EXPECT_EQ(m.SetHandler(noop), 102);
  EXPECT_TRUE(m.UnsetHandler(101));
  EXPECT_EQ(m.SetHandler(noop), 103);
  EXPECT_FALSE(m.UnsetHandler(101));
  EXPECT_TRUE(m.UnsetHandler(103));
  EXPECT_FALSE(m.UnsetHandler(103));
  EXPECT_EQ(m.SetHandler(noop), 104);  // the newest id removed is not handed out again

  stagesModel fresh;
  EXPECT_FALSE(fresh.UnsetHandler(7));
  EXPECT_FALSE(fresh.UnsetHandler(0));
  EXPECT_FALSE(fresh.UnsetHandler(101));
  EXPECT_EQ(fresh.SetHandler(noop), 101);
}

TEST(ViewModelTest, NullCallbackRegistersNothing) {
  void (*nullFunction)(const StateRef&) = nullptr;
  const std::vector<std::pair<const char*, std::function<void(const StateRef&)>>> cases = {
      {"empty function", {}},
      {"nullptr", nullptr},
      {"null function pointer", nullFunction},
  };
  for (const auto& [name, callback] : cases) {
    SCOPED_TRACE(name);
    stagesModel m;
    EXPECT_EQ(m.SetHandler(callback), 0);
    EXPECT_FALSE(m.hasHandlers());
    m.SetAll("changed");
    EXPECT_EQ(m.Renders(), 0);
    // The refused registration took no id, so the first real one still gets 101.
    EXPECT_EQ(m.SetHandler(noop), 101);
  }
}

TEST(ViewModelTest, HasHandlersFollowsRegistrations) {
  stagesModel m;
  EXPECT_FALSE(m.hasHandlers());
  const int64_t a = m.SetHandler(noop);
  EXPECT_TRUE(m.hasHandlers());
  const int64_t b = m.SetHandler(noop);
  EXPECT_TRUE(m.UnsetHandler(a));
  EXPECT_TRUE(m.hasHandlers());
  EXPECT_TRUE(m.UnsetHandler(b));
  EXPECT_FALSE(m.hasHandlers());
}

TEST(ViewModelTest, OneRenderPerChangeSharedByEveryCallback) {
  stagesModel m;
  m.SetAll("unobserved");
  m.SetLabel(1, "unobserved");
  EXPECT_EQ(m.Renders(), 0);

  // Six callbacks: more than the copy keeps without allocating.
  std::vector<std::pair<int64_t, StateRef>> got;
  std::vector<int64_t> ids;
  int lockHeld = 0;
  for (int i = 0; i < 6; ++i) {
    // The callback needs its own id, which SetHandler returns only after the callback has been
    // built; the shared cell is filled then and read at delivery.
    auto id = std::make_shared<int64_t>(0);
    *id = m.SetHandler([&got, &lockHeld, id](const StateRef& s) {
      got.emplace_back(*id, s);
      // Adds the locks this thread holds at each of the six calls, so the sum is zero only if none
      // of them ran under the lock.
      lockHeld += countingMutex::heldHere;
    });
    ids.push_back(*id);
  }
  m.SetAll("observed");
  EXPECT_EQ(m.Renders(), 1);
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, ids[i]) << "callbacks run in the order of their ids";
    EXPECT_EQ(got[i].second.get(), got[0].second.get()) << "callback " << i << " got another message";
  }
  EXPECT_EQ(label(got[0].second), "observed");
  EXPECT_EQ(lockHeld, 0) << "callbacks run without the lock";
}

TEST(ViewModelTest, RenderInsideCallbackGivesAnEqualNewState) {
  stagesModel m;
  StateRef given, rendered;
  m.SetHandler([&](const StateRef& s) {
    given = s;
    rendered = m.Render();
  });
  m.SetAll("x");
  ASSERT_TRUE(given && rendered);
  EXPECT_NE(given.get(), rendered.get());
  EXPECT_TRUE(MessageDifferencer::Equals(*given, *rendered));
  EXPECT_EQ(countingMutex::heldAnywhere, 0);
}

TEST(ViewModelTest, NestedChangeIsDeliveredBeforeTheOuterNotificationGoesOn) {
  stagesModel m;
  std::vector<std::string> log;
  m.SetHandler([&](const StateRef& s) {
    log.push_back("first:" + label(s));
    if (label(s) == "outer") m.SetAll("inner");
  });
  m.SetHandler([&](const StateRef& s) { log.push_back("second:" + label(s)); });
  m.SetAll("outer");
  // SetAll("inner") delivers to both callbacks before it returns, and only then does the outer
  // notification reach the second one. That callback thus sees the older state last.
  EXPECT_THAT(log, ElementsAre("first:outer", "first:inner", "second:inner", "second:outer"));
}

TEST(ViewModelTest, CallbacksOfANotificationAreFixedWhenCopied) {
  stagesModel m;
  std::vector<std::string> log;
  int64_t removed = 0;
  bool first = true;
  m.SetHandler([&](const StateRef& s) {
    log.push_back("a:" + label(s));
    if (!first) return;
    first = false;
    // The notification of "1" already holds its copy of both callbacks, so the one removed here
    // still runs for it, and the one added next first runs for "2".
    EXPECT_TRUE(m.UnsetHandler(removed));
    m.SetHandler([&](const StateRef& s) { log.push_back("added:" + label(s)); });
  });
  removed = m.SetHandler([&](const StateRef& s) { log.push_back("removed:" + label(s)); });
  m.SetAll("1");
  m.SetAll("2");
  EXPECT_THAT(log, ElementsAre("a:1", "removed:1", "a:2", "added:2"));
}

TEST(ViewModelTest, ExceptionsReachTheChangeAndLeaveTheLockFree) {
  struct testCase {
    const char* name;
    std::function<void(stagesModel&)> call;
    std::string wantThrown;
    std::vector<std::string> wantDelivered;
  };
  const std::vector<testCase> cases = {
      {"render throws in a change", [](stagesModel& m) { m.SetAll(kRenderFails); }, "render failed", {}},
      {"render throws in Render",
       [](stagesModel& m) {
         m.SetAllUnpublished(kRenderFails);
         m.Render();
       },
       "render failed",
       {}},
      {"callback throws", [](stagesModel& m) { m.SetAll("callback fails"); }, "callback failed", {"callback fails"}},
      {"operation throws after its change",
       [](stagesModel& m) { m.SetAllThenThrow("then throws"); },
       "operation failed",
       {"then throws"}},
      {"render throws after a call-out",
       [](stagesModel& m) { m.SetAllAroundCall("before", [] {}, kRenderFails); },
       "render failed",
       {"before"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    stagesModel m;
    std::vector<std::string> delivered;
    m.SetHandler([&](const StateRef& s) {
      delivered.push_back(label(s));
      if (label(s) == "callback fails") throw std::runtime_error("callback failed");
    });
    EXPECT_EQ(thrown([&] { tc.call(m); }), tc.wantThrown);
    // ASSERT rather than EXPECT, because the next change would hang on a lock that is still held.
    ASSERT_EQ(countingMutex::heldAnywhere, 0) << "the lock is still held";
    EXPECT_EQ(delivered, tc.wantDelivered);

    // The view model goes on working.
    m.SetAll("after");
    ASSERT_FALSE(delivered.empty());
    EXPECT_EQ(delivered.back(), "after");
    EXPECT_EQ(label(m.Render()), "after");
  }
}

TEST(ViewModelTest, NotificationThatThrowsWhileUnwindingIsReported) {
  std::vector<std::string> reported;
  ScopedUncaughtHandler handler(
      [&](std::string_view where, std::string_view what) { reported.emplace_back(std::string(where) + ": " + std::string(what)); });

  stagesModel m;
  std::vector<std::string> delivered;
  m.SetHandler([&](const StateRef& s) {
    delivered.push_back(label(s));
    throw std::runtime_error("callback failed");
  });
  // Two exceptions are under way here: the operation's own, and the callback's, thrown while the
  // scope publishes during unwinding. A second one leaving a destructor at that point would end
  // the process, so it goes to the uncaught handler and the caller still gets the first.
  EXPECT_EQ(thrown([&] { m.SetAllThenThrow("x"); }), "operation failed");
  EXPECT_THAT(delivered, ElementsAre("x"));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_THAT(reported[0], HasSubstr("callback failed"));
  EXPECT_EQ(countingMutex::heldAnywhere, 0);
}

TEST(ViewModelTest, ChangeScopeNotifiesReleasesAndLocksAgain) {
  stagesModel m;
  StateRecorder<OnboardingState> rec(m);
  bool lockFreeDuringCall = false;
  size_t deliveredBeforeCall = 0;
  m.SetAllAroundCall(
      "before",
      [&] {
        lockFreeDuringCall = countingMutex::heldAnywhere == 0;
        deliveredBeforeCall = rec.Count();
      },
      "after");
  EXPECT_TRUE(lockFreeDuringCall);
  EXPECT_EQ(deliveredBeforeCall, 1u);
  ASSERT_EQ(rec.Count(), 2u);
  EXPECT_EQ(label(rec.State(0)), "before");
  EXPECT_EQ(label(rec.State(1)), "after");

  // Misuse is a broken invariant: notifying without the lock, locking twice.
  int renders = 0;
  auto vm = newViewModel<countingMutex>([&] {
    ++renders;
    return std::make_shared<const OnboardingState>();
  });
  vm->SetHandler([](const StateRef&) {});
  {
    ChangeScope change(*vm);
    EXPECT_TRUE(change.Held());
    change.Notify();
    EXPECT_FALSE(change.Held());
    EXPECT_THROW(change.Notify(), std::logic_error);
    change.Lock();
    // The refused second Lock leaves the scope holding the lock from the first, so its end still
    // publishes and renders goes from 1 to 2.
    EXPECT_THROW(change.Lock(), std::logic_error);
    EXPECT_EQ(renders, 1);
  }
  EXPECT_EQ(renders, 2);
  EXPECT_EQ(countingMutex::heldAnywhere, 0);
}

TEST(ViewModelTest, ChangesFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kChanges = 300;
  stagesModel m(renderMode::copy, 4);
  m.SetAll("start");  // complete from the start: Render may come before the first change

  std::atomic<int> firstDelivered{0}, incomplete{0}, lockHeldInCallback{0};
  auto check = [&](const OnboardingState& s) {
    if (!complete(s)) ++incomplete;
    if (countingMutex::heldHere != 0) ++lockHeldInCallback;
  };
  m.SetHandler([&](const StateRef& s) {
    check(*s);
    ++firstDelivered;
  });
  m.SetHandler([&](const StateRef& s) {
    check(*s);
    // Runs after the counting callback and before the recorder, as their ids rise in that order,
    // so a throw here keeps the state from the recorder but not from the counter.
    if (label(s).ends_with("/cb")) throw std::runtime_error("callback failed");
  });
  StateRecorder<OnboardingState> rec(m);

  std::atomic<int> renderFailures{0}, callbackFailures{0}, otherFailures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChanges; ++i) {
        std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
        // Of 300 changes, 43 have i % 7 == 3 and fail to render; 27 have i % 11 == 5, but 4 of
        // these (38, 115, 192 and 269) are already taken by the first test, which leaves 23
        // failing callbacks. The order of the two tests must match the counting loop after the
        // joins.
        if (i % 7 == 3) text = kRenderFails;
        else if (i % 11 == 5) text += "/cb";
        const std::string what = thrown([&] { m.SetAll(text); });
        if (what == "render failed") ++renderFailures;
        else if (what == "callback failed") ++callbackFailures;
        else if (!what.empty()) ++otherFailures;
        if (countingMutex::heldHere != 0) ++lockHeldInCallback;
      }
    });
  }
  // Meanwhile callbacks come and go and the state is read.
  std::thread churn([&] {
    while (!done) {
      const int64_t id = m.SetHandler([&](const StateRef& s) { check(*s); });
      const std::string what = thrown([&] {
        if (!complete(*m.Render())) ++incomplete;
      });
      // A failing label stays in the fields until the next change, so Render may meet it at this
      // moment; that failure is expected and not counted.
      if (!what.empty() && what != "render failed") ++otherFailures;
      if (!m.UnsetHandler(id)) ++otherFailures;
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  churn.join();

  int wantRenderFailures = 0, wantCallbackFailures = 0;
  for (int i = 0; i < kChanges; ++i) {
    if (i % 7 == 3) ++wantRenderFailures;
    else if (i % 11 == 5) ++wantCallbackFailures;
  }
  EXPECT_EQ(renderFailures, kThreads * wantRenderFailures);
  EXPECT_EQ(callbackFailures, kThreads * wantCallbackFailures);
  EXPECT_EQ(otherFailures, 0);
  // 4 * (300 - 43) = 1028 deliveries: a change whose later callback throws has already reached the
  // first one.
  EXPECT_EQ(firstDelivered, kThreads * (kChanges - wantRenderFailures)) << "every rendered change reaches the first callback";
  EXPECT_EQ(incomplete, 0);
  EXPECT_EQ(lockHeldInCallback, 0);
  EXPECT_EQ(countingMutex::heldAnywhere, 0);
  // 4 * (300 - 43 - 23) = 936 states, as the recorder comes after the callback that throws.
  EXPECT_EQ(rec.Count(), size_t(kThreads * (kChanges - wantRenderFailures - wantCallbackFailures)));
  EXPECT_TRUE(rec.Unchanged());
}

TEST(StateRecorderTest, FlagsARenderThatPublishesWhatTheViewModelEdits) {
  const struct {
    const char* name;
    renderMode mode;
    bool wantUnchanged;
  } cases[] = {
      {"copying render", renderMode::copy, true},
      {"render that publishes its fields", renderMode::publishFields, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    stagesModel m(tc.mode);
    {
      StateRecorder<OnboardingState> rec(m);
      EXPECT_EQ(rec.ID(), 101);
      m.SetLabel(0, "first");
      rec.Keep(m.Render());
      EXPECT_TRUE(rec.Unchanged()) << "nothing changed since the last state";
      m.SetLabel(0, "second");
      ASSERT_EQ(rec.Count(), 3u);
      EXPECT_EQ(label(rec.Last()), "second");
      const auto result = rec.Unchanged();
      EXPECT_EQ(bool(result), tc.wantUnchanged) << result.message();
      if (!tc.wantUnchanged) {
        // In the publishing mode state 0 is the live fields_, which now read "second", while the
        // recorder's copy still reads "first".
        EXPECT_THAT(result.message(), HasSubstr("state 0 changed"));
        EXPECT_THAT(result.message(), HasSubstr("\"first\""));
      }
    }
    EXPECT_FALSE(m.hasHandlers()) << "the recorder removes its callback";
  }
}

// The view model calls copies of its callbacks after releasing its lock, so a notification can
// still be on its way to a recorder's or a waiter's callback when that helper has unset it and
// ended; the late call must reach nothing that ended with the helper.
TEST(StateRecorderTest, ANotificationUnderWayWhenTheHelperEndsReachesNothingOfIt) {
  stagesModel m;
  gate_testing::Gate release;
  std::atomic<int> calls{0};
  // Registered first, so called first: holds the notification before the helpers' callbacks.
  m.SetHandler([&](const StateRef&) {
    ++calls;
    EXPECT_TRUE(release.Wait());
  });
  auto rec = std::make_unique<StateRecorder<OnboardingState>>(m);
  auto waiter = std::make_unique<wait_testing::StateWaiter<OnboardingState>>(m);
  // The change needs a thread of its own, because its first callback blocks until the gate opens.
  std::thread notifier([&] { m.SetLabel(0, "changed"); });
  // Once the first callback has arrived at the gate, the callbacks have been copied, so the resets
  // below come too late to take the helpers' callbacks out of this notification.
  ASSERT_TRUE(release.WaitArrived(1));
  rec.reset();
  waiter.reset();
  release.Open();
  notifier.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(label(m.Render()), "changed");
}

}  // namespace
}  // namespace orvanta::viewmodels
