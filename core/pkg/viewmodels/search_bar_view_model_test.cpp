/*
 * Drives the search bar model through its public calls and checks the states it publishes against
 * the calls its delegate receives. A recording delegate with a gate can hold a suggestion job in
 * mid-call, which lets tests act while the job is running. The fixture builds models whose handler
 * writes to a shared log that outlives them. Tests often destroy the model before the final
 * checks, because that joins the job and no further call or state can follow.
 */
#include "viewmodels/search_bar_view_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/gate_testing.h"
#include "utils/thread_testing.h"
#include "viewmodels/view_model_testing.h"
#include "viewmodels/wait_testing.h"

namespace orvanta::viewmodels {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using gate_testing::kWaitLimit;
using view_model_testing::StateRecorder;
using wait_testing::CallLog;

using namespace std::chrono_literals;

// Records every call as a line. Suggestions wait while the gate is closed (at most 10 s).
class recordingSearchDelegate final : public SearchBarDelegate, public CallLog {
 public:
  // Ignores ctx while waiting, so a cancelled job stays here until the gate opens. This lets tests
  // check that the model itself drops an answer that comes too late.
  std::vector<SearchBarItemData> GetSearchAutocomplete(const Context& ctx, const std::string& text) override {
    {
      // Stored before the call is logged, so a test woken by the "suggest" line finds this call's
      // context in LastContext.
      std::lock_guard lock(mu_);
      lastCtx_ = ctx;
    }
    add("suggest " + text);
    std::unique_lock lock(mu_);
    // The list is read after the wait, so suggestions set while the gate is closed still reach the
    // waiting job. After a timeout the call returns them as well.
    cv_.wait_for(lock, 10s, [&] { return open_; });
    return suggestions_;
  }
  std::vector<SearchBarItemData> GetSearchFilter() override {
    add("filters");
    std::lock_guard lock(mu_);
    return filters_;
  }
  void SearchRequested(const std::string& query) override { add("search [" + query + "]"); }

  // The flag changes under the mutex that the waiter holds when it tests it, so opening the gate
  // cannot slip between that test and the wait.
  void SetGate(bool open) {
    {
      std::lock_guard lock(mu_);
      open_ = open;
    }
    cv_.notify_all();
  }
  void SetFilters(std::vector<SearchBarItemData> f) {
    std::lock_guard lock(mu_);
    filters_ = std::move(f);
  }
  void SetSuggestions(std::vector<SearchBarItemData> s) {
    std::lock_guard lock(mu_);
    suggestions_ = std::move(s);
  }
  // The context of the last suggestion call.
  Context LastContext() {
    std::lock_guard lock(mu_);
    return lastCtx_;
  }
  // Runs on every call, outside the delegate's lock.
  std::function<void(const std::string&)> onCall;

 private:
  // Runs the hook before recording the line. Once WaitFor sees a line, whatever the hook wrote for
  // it is therefore complete.
  void add(const std::string& line) {
    if (onCall) onCall(line);
    CallLog::add(line);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // Open from the start, so tests that don't use the gate are not held up.
  bool open_ = true;
  Context lastCtx_;
  std::vector<SearchBarItemData> filters_, suggestions_;
};

// States delivered to a handler, readable after the model is gone.
struct stateLog {
  // Needed because states arrive both on the test's thread and on the debouncer's.
  std::mutex mu;
  std::vector<SearchBarViewModel::State> states;
  size_t Count() {
    std::lock_guard lock(mu);
    return states.size();
  }
  std::vector<SearchBarViewModel::State> All() {
    std::lock_guard lock(mu);
    return states;
  }
};

// Builds items whose three texts share a key: items("f", 2) gives f0-type, f0-text, f0-query and
// the same for f1. Checks can thus tell which field of which item was used.
std::vector<SearchBarItemData> items(const std::string& prefix, int n) {
  std::vector<SearchBarItemData> out;
  for (int i = 0; i < n; ++i) {
    const std::string k = prefix + std::to_string(i);
    out.push_back({k + "-type", k + "-text", k + "-query"});
  }
  return out;
}

SearchBarEvent typed(const std::string& text) {
  SearchBarEvent e;
  e.set_texttyped(text);
  return e;
}

SearchBarEvent button(const std::string& b) {
  SearchBarEvent e;
  e.mutable_buttonpressed()->set_button(b);
  return e;
}

SearchBarEvent selectIndex(int32_t i) {
  SearchBarEvent e;
  e.set_filterselected(i);
  return e;
}

// One delegate serves every model made within a test, so a case that changes its gate, hook or
// lists must restore them before the next case. log belongs to the model made last.
class SearchBarViewModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three filters and two suggestions put the filters at indexes 0 to 2 and the suggestions at 3
    // and 4, which the expected ids below rely on.
    delegate->SetFilters(items("f", 3));
    delegate->SetSuggestions(items("s", 2));
  }
  // The handler is set after SetDelegate and the calls are cleared at the end, so a test starts
  // without the "filters" call made during setup.
  std::shared_ptr<SearchBarViewModel> newModel(SteadyClock::duration debounce = 20ms) {
    auto vm = NewSearchBarViewModel(debounce);
    vm->SetDelegate(delegate);
    log = std::make_shared<stateLog>();
    // Holds its own reference to the log, so a model still alive when log is replaced keeps
    // writing to its own.
    vm->SetHandler([l = log](const SearchBarViewModel::State& s) {
      std::lock_guard lock(l->mu);
      l->states.push_back(s);
    });
    delegate->ClearCalls();
    return vm;
  }
  // A model whose suggestions for "abc" have arrived.
  std::shared_ptr<SearchBarViewModel> withSuggestions() {
    auto vm = newModel();
    vm->HandleEvent(typed("abc"));
    // The search is the last step of the job, so by then the suggestions are stored.
    EXPECT_TRUE(delegate->WaitFor("search [abc]"));
    delegate->ClearCalls();
    return vm;
  }

  std::shared_ptr<recordingSearchDelegate> delegate = std::make_shared<recordingSearchDelegate>();
  std::shared_ptr<stateLog> log;
};

TEST_F(SearchBarViewModelTest, TypingSearchesShortTextAtOnceAndLongTextAfterItsSuggestions) {
  struct testCase {
    std::string text;
    bool delayed;
  };
  // Lengths count bytes: "äö" is two letters of four bytes, "ä" one of two.
  const std::vector<testCase> cases = {
      {"ab", false}, {"", false}, {"ä", false}, {"abc", true}, {"äö", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto vm = withSuggestions();
    const size_t before = log->Count();
    // With the gate closed a delayed job stops inside the delegate, which keeps its suggestions
    // out of the states examined first.
    delegate->SetGate(false);
    size_t statesAtSuggest = 0;
    // Notes how many states had been delivered when the job asked for suggestions. The hook refers
    // to locals of this loop pass, so it is removed before the pass ends.
    delegate->onCall = [&](const std::string& line) {
      if (line.starts_with("suggest")) statesAtSuggest = log->Count();
    };
    vm->HandleEvent(typed(tc.text));
    // The typing event publishes at once (a delayed job may publish again meanwhile).
    ASSERT_GE(log->Count(), before + 1);
    // Index before is the first state after the event. Taking the last one instead could pick up
    // what the job published.
    auto s = log->All()[before];
    EXPECT_TRUE(s->focused());
    EXPECT_EQ(s->description(), tc.text);
    EXPECT_EQ(s->type(), "");
    if (!tc.delayed) {
      // Short text is searched inside HandleEvent, so the call can be checked without waiting.
      EXPECT_THAT(delegate->Calls(), ElementsAre("search [" + tc.text + "]"));
      EXPECT_THAT(s->autocompleteitems(), IsEmpty());
      delegate->SetGate(true);
      delegate->onCall = nullptr;
      continue;
    }
    // The suggestions shown so far stay until the new ones arrive.
    EXPECT_EQ(s->autocompleteitems_size(), 2);
    ASSERT_TRUE(delegate->WaitFor("suggest " + tc.text));
    // One state comes from typing and one from the job: with before at 4, the count is 6 when the
    // delegate is asked.
    EXPECT_EQ(statesAtSuggest, before + 2);  // the job published once before asking
    EXPECT_THAT(delegate->Calls(), ElementsAre("suggest " + tc.text));
    delegate->SetGate(true);
    ASSERT_TRUE(delegate->WaitFor("search [" + tc.text + "]"));
    vm.reset();  // joins the job
    // Cleared only after the join, as the job's thread would otherwise read the hook while it is
    // being replaced.
    delegate->onCall = nullptr;
    EXPECT_THAT(delegate->Calls(), ElementsAre("suggest " + tc.text, "search [" + tc.text + "]"));
    s = log->All().back();
    ASSERT_EQ(s->autocompleteitems_size(), 2);
    EXPECT_EQ(s->autocompleteitems(0).id(), 3);  // after the three filters
    EXPECT_EQ(s->autocompleteitems(1).id(), 4);
    EXPECT_EQ(s->autocompleteitems(1).description(), "s1-text");
  }
}

TEST_F(SearchBarViewModelTest, QuickTypingRunsOneJobForTheLastText) {
  // Uses the 300 ms pause rather than the fixture's 20 ms, so that the three keystrokes fall well
  // within a single pause even on a slow machine.
  auto vm = newModel(SearchBarDebounce);
  for (const char* t : {"abc", "abcd", "abcde"}) vm->HandleEvent(typed(t));
  ASSERT_TRUE(delegate->WaitFor("search [abcde]"));
  vm.reset();
  EXPECT_THAT(delegate->Calls(), ElementsAre("suggest abcde", "search [abcde]"));
}

// Each case lets the job reach the delegate, cancels it there and then opens the gate. The job
// returns with suggestions in hand, and neither they nor its search may show up.
TEST_F(SearchBarViewModelTest, ACancelledJobAppliesNothing) {
  struct testCase {
    std::string name;
    std::function<void(SearchBarViewModel&, const CancelFunc&)> cancel;
    std::vector<std::string> wantCalls;
  };
  const std::vector<testCase> cases = {
      {"the typing event's context", [](SearchBarViewModel&, const CancelFunc& c) { c(); }, {"suggest abc"}},
      {"CancelPending", [](SearchBarViewModel& vm, const CancelFunc&) { vm.CancelPending(); }, {"suggest abc"}},
      {"a shorter text",
       [](SearchBarViewModel& vm, const CancelFunc&) { vm.HandleEvent(typed("ab")); },
       {"suggest abc", "search [ab]"}},
      // The newer job runs with no suggestions and searches for its own text.
      {"a newer long text",
       [](SearchBarViewModel& vm, const CancelFunc&) { vm.HandleEvent(typed("abcd")); },
       {"suggest abc", "suggest abcd", "search [abcd]"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto vm = newModel();
    delegate->SetGate(false);
    auto [ctx, cancel] = WithCancel(Context::Background());
    vm->HandleEventWithContext(ctx, typed("abc"));
    ASSERT_TRUE(delegate->WaitFor("suggest abc"));
    tc.cancel(*vm, cancel);
    // The newer job enters the delegate while the older one is still held, so the two overlap. The
    // list is emptied before the gate opens because the newer job may show its answer, and the
    // check below expects no suggestions in any state.
    if (tc.name == "a newer long text") {
      ASSERT_TRUE(delegate->WaitFor("suggest abcd"));
      delegate->SetSuggestions({});
    }
    delegate->SetGate(true);
    // In the first two cases this line is already logged and the wait returns at once. The join
    // that follows is what rules out a later search.
    ASSERT_TRUE(delegate->WaitFor(tc.wantCalls.back()));
    vm.reset();  // joins the job
    EXPECT_THAT(delegate->Calls(), ElementsAreArray(tc.wantCalls));
    for (const auto& s : log->All()) EXPECT_THAT(s->autocompleteitems(), IsEmpty());
    delegate->SetSuggestions(items("s", 2));
  }
}

// Covers both ends of each list and the spellings that a button may use for an index. An ignored
// event must leave no state and no call, which can be checked at once because selection runs on
// the calling thread.
TEST_F(SearchBarViewModelTest, SelectionByIndexAndButton) {
  struct testCase {
    std::string name;
    SearchBarEvent event;
    std::string want;  // the description chosen; empty: nothing happens
  };
  const std::vector<testCase> cases = {
      {"first filter", selectIndex(0), "f0-text"},
      {"last filter", selectIndex(2), "f2-text"},
      {"one past the filters", selectIndex(3), "s0-text"},
      {"last suggestion", selectIndex(4), "s1-text"},
      {"beyond both", selectIndex(5), ""},
      {"negative", selectIndex(-1), ""},
      {"button 4", button("4"), "s1-text"},
      {"button +1", button("+1"), "f1-text"},
      {"button -0", button("-0"), "f0-text"},
      {"button -1", button("-1"), ""},
      {"button x", button("x"), ""},
      {"button 1.5", button("1.5"), ""},
      {"button with a space", button(" 1"), ""},
      {"button ++1", button("++1"), ""},
      {"button too large", button("99999999999999999999"), ""},
      {"button empty", button(""), ""},
      {"no payload", SearchBarEvent(), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new model for each case, since a selection changes the text, type and focus that the next
    // case would start from.
    auto vm = withSuggestions();
    const size_t before = log->Count();
    vm->HandleEvent(tc.event);
    if (tc.want.empty()) {
      EXPECT_EQ(log->Count(), before);
      EXPECT_THAT(delegate->Calls(), IsEmpty());
      continue;
    }
    const auto s = vm->Render();
    EXPECT_FALSE(s->focused());
    EXPECT_EQ(s->description(), tc.want);
    // The first two characters are the item's key: "s1-text" gives "s1", so the type must be
    // "s1-type" and the search "s1-query", not the text shown.
    const std::string key = tc.want.substr(0, 2);
    EXPECT_EQ(s->type(), key + "-type");
    EXPECT_THAT(delegate->Calls(), ElementsAre("search [" + key + "-query]"));
    EXPECT_EQ(log->Count(), before + 1);
  }

  // A button "7" selects index 7.
  delegate->SetFilters(items("f", 8));
  auto vm = newModel();
  // Eight filters make 7 the last valid index; focusing fetches them again before the selection.
  vm->HandleEvent(button("focus"));
  vm->HandleEvent(button("7"));
  EXPECT_EQ(vm->Render()->description(), "f7-text");
}

TEST_F(SearchBarViewModelTest, FocusSubmitAndClear) {
  auto vm = newModel(1h);  // no suggestion job runs
  // Set after the model took its f filters, so the two g items can only come from the fetch on
  // focus.
  delegate->SetFilters(items("g", 2));
  vm->HandleEvent(button("focus"));
  auto s = vm->Render();
  EXPECT_TRUE(s->focused());
  ASSERT_EQ(s->filteritems_size(), 2);
  EXPECT_EQ(s->filteritems(1).id(), 1);
  EXPECT_EQ(s->filteritems(1).type(), "g1-type");
  EXPECT_THAT(delegate->Calls(), ElementsAre("filters"));

  // Free text: searched trimmed, the field keeps it.
  delegate->ClearCalls();
  // These 7 bytes arm the debouncer, but with a pause of an hour the job does not start. Submit
  // cancels it, which leaves one search, for "sea".
  vm->HandleEvent(typed("  sea \t"));
  vm->HandleEvent(button("submit"));
  EXPECT_THAT(delegate->Calls(), ElementsAre("search [sea]"));
  s = vm->Render();
  EXPECT_FALSE(s->focused());
  EXPECT_EQ(s->description(), "  sea \t");

  // A chosen filter: submit only clears the focus.
  vm->HandleEvent(selectIndex(0));
  vm->HandleEvent(button("focus"));
  delegate->ClearCalls();
  const size_t before = log->Count();
  vm->HandleEvent(button("submit"));
  EXPECT_THAT(delegate->Calls(), IsEmpty());
  EXPECT_EQ(log->Count(), before + 1);
  EXPECT_FALSE(vm->Render()->focused());
  EXPECT_EQ(vm->Render()->type(), "g0-type");

  vm->HandleEvent(button("clear"));
  s = vm->Render();
  EXPECT_FALSE(s->focused());
  EXPECT_EQ(s->description(), "");
  EXPECT_EQ(s->type(), "");
  EXPECT_THAT(s->autocompleteitems(), IsEmpty());
  // Submit added nothing after the last ClearCalls, so the empty search from clear stands alone.
  EXPECT_THAT(delegate->Calls(), ElementsAre("search []"));
}

TEST_F(SearchBarViewModelTest, RouteSyncAndFilterByType) {
  auto vm = withSuggestions();
  // Gives the model a chosen type first, so the clearing by the route below is visible.
  vm->HandleEvent(selectIndex(1));
  delegate->ClearCalls();

  // "/maingrid" without a parameter clears and searches for nothing.
  vm->SyncNavigationRoute("/maingrid");
  EXPECT_THAT(delegate->Calls(), ElementsAre("search []"));
  EXPECT_EQ(vm->Render()->type(), "");

  // A parameter that matches no filter type replaces the filters and publishes nothing.
  delegate->ClearCalls();
  delegate->SetFilters(items("h", 1));
  size_t before = log->Count();
  // "liked" is compared with "h0-type" and fails. The fetched list is kept all the same, which the
  // render afterwards shows.
  vm->SyncNavigationRoute("/maingrid/liked");
  EXPECT_EQ(log->Count(), before);
  EXPECT_THAT(delegate->Calls(), ElementsAre("filters"));
  EXPECT_EQ(vm->Render()->filteritems(0).type(), "h0-type");

  // A matching one selects that filter.
  delegate->ClearCalls();
  vm->SyncNavigationRoute("/maingrid/h0-type");
  EXPECT_THAT(delegate->Calls(), ElementsAre("filters", "search [h0-query]"));
  EXPECT_EQ(vm->Render()->description(), "h0-text");
  EXPECT_TRUE(vm->SelectFilterByType("h0-type"));
  // The comparison is exact, so a capital H finds nothing.
  EXPECT_FALSE(vm->SelectFilterByType("H0-type"));

  // Other routes are ignored.
  delegate->ClearCalls();
  before = log->Count();
  vm->SyncNavigationRoute("/album/7");
  // The leading slash is part of the name compared, so this text is not the grid's route.
  vm->SyncNavigationRoute("maingrid");
  EXPECT_EQ(log->Count(), before);
  EXPECT_THAT(delegate->Calls(), IsEmpty());
}

TEST_F(SearchBarViewModelTest, SetDelegateKeepsFiltersAlreadyPresent) {
  // Built directly rather than with newModel, so that the recorder is in place before the first
  // SetDelegate and would catch a state published by it.
  auto vm = NewSearchBarViewModel(20ms);
  StateRecorder<SearchBarState> rec(*vm);
  vm->SetDelegate(delegate);
  EXPECT_EQ(vm->Render()->filteritems_size(), 3);
  auto other = std::make_shared<recordingSearchDelegate>();
  other->SetFilters(items("o", 1));
  vm->SetDelegate(other);
  // The second delegate is asked although its answer is then dropped, because f0 to f2 are already
  // held.
  EXPECT_THAT(other->Calls(), ElementsAre("filters"));
  EXPECT_EQ(vm->Render()->filteritems(0).type(), "f0-type");
  EXPECT_EQ(rec.Count(), 0u);
  // The new delegate is the one asked.
  vm->HandleEvent(typed("x"));
  EXPECT_THAT(other->Calls(), ElementsAre("filters", "search [x]"));
}

TEST_F(SearchBarViewModelTest, CloseTwiceAndFromTwoThreadsAtOnceJoinsTheRunningJob) {
  auto vm = newModel();
  delegate->SetGate(false);  // the job stays in the delegate whatever its context says
  vm->HandleEvent(typed("abc"));
  ASSERT_TRUE(delegate->WaitFor("suggest abc"));
  // Starts at 99 so that a closer that stored nothing cannot pass for the expected 0.
  std::atomic<size_t> threadsAtReturn[2] = {99, 99};
  {
    auto closer = [&](int i) {
      // i is copied because the parameter of closer is gone by the time the thread runs. The
      // references stay good, as both threads are joined at the end of this block.
      return std::jthread([&, i] {
        vm->Close();
        threadsAtReturn[i] = thread_testing::CountThreadsNamed("debounce");
      });
    };
    std::jthread a = closer(0), b = closer(1);
    // Waits for the cancellation before opening the gate. Both closers can return only once the
    // job has ended, so opening it first would not show that Close cancels a running job.
    EXPECT_TRUE(delegate->LastContext().WaitFor(kWaitLimit)) << "Close did not cancel the job";
    delegate->SetGate(true);
  }
  EXPECT_EQ(threadsAtReturn[0].load(), 0u) << "Close returned before the job's and the timer's threads ended";
  EXPECT_EQ(threadsAtReturn[1].load(), 0u) << "Close returned before the job's and the timer's threads ended";
  vm->Close();

  // Typing still shows the text, but arms no timer.
  vm->HandleEvent(typed("abcd"));
  EXPECT_EQ(vm->Render()->description(), "abcd");
  EXPECT_EQ(thread_testing::CountThreadsNamed("debounce"), 0u);
  // The held job returned after its context ended, so it did not search, and "abcd" reached a
  // closed debouncer, so no second suggestion call was made.
  EXPECT_THAT(delegate->Calls(), ElementsAre("suggest abc")) << "the cancelled job searched";
}

}  // namespace
}  // namespace orvanta::viewmodels
