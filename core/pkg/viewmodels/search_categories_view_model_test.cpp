/*
 * Drives both view models through events, route changes and direct calls, and checks the states
 * they publish as well as what Render shows. Fake delegates count or log their calls and can be
 * held midway; the categories fake parks each indexer run in a heldRun until the test finishes it
 * or, by default, its context ends, so tests decide when progress and completion arrive. Threads
 * are ordered by gates and bounded waits, not by sleeping. A recorder sees only states published
 * after it was attached, so the expected counts depend on where it is created.
 */
#include "viewmodels/search_categories_view_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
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
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using gate_testing::Gate;
using gate_testing::kWaitLimit;
using view_model_testing::StateRecorder;
using wait_testing::CallLog;
using wait_testing::StateWaiter;

// Derives the fields from the id so that a mix-up shows: id 2 gives "thumb/2", media id 20 and
// query "q:2". The item count is 3 for each sample.
SearchSampleData sample(int64_t id, std::string name) {
  return SearchSampleData{id, std::move(name), 3, "thumb/" + std::to_string(id), id * 10, "q:" + std::to_string(id)};
}

// Only the "person" category takes the given name, so a reload is visible as "People" turning into
// "Persons"; "years" stays the same and covers a category without samples.
std::vector<SearchCategoryData> categoriesNamed(const std::string& name) {
  return {{"person", name, {sample(1, "Anna"), sample(2, "Ben")}}, {"years", "Years", {}}};
}

// One RunIndexer call, held until the test ends it.
struct heldRun {
  Context ctx;
  IndexerProgressFunc progress;
  Gate release;  // the call returns once this is open
  Gate ended;    // opened when the run's thread has ended
  Error result;  // set before release opens
};

// Closes a run's ended gate when its thread ends.
struct threadEnd {
  std::shared_ptr<heldRun> run;
  ~threadEnd() {
    if (run) run->ended.Open();
  }
};

class fakeCategoriesDelegate final : public SearchCategoriesDelegate {
 public:
  // The load is counted and announced before it waits, so WaitForLoads means started, not
  // finished. The gate is copied under mu_ and waited on without it, which leaves the other
  // methods of the fake usable. Result and error are read after the wait, so a test can still
  // change them while the load is held.
  Result<std::vector<SearchCategoryData>> LoadSearchCategories() override {
    std::shared_ptr<Gate> hold;
    {
      std::lock_guard lock(mu_);
      ++loads_;
      hold = loadHold_;
    }
    cv_.notify_all();
    if (hold) {
      EXPECT_TRUE(hold->Wait()) << "load never released";
    }
    std::lock_guard lock(mu_);
    if (loadErr_) return loadErr_;
    return categories_;
  }

  Error RunIndexer(const Context& ctx, IndexerProgressFunc progress) override {
    auto run = std::make_shared<heldRun>();
    run->ctx = ctx;
    run->progress = std::move(progress);
    // Being thread_local, end is destroyed when the thread exits, not when this call returns. A
    // test that has waited for ended therefore knows that finishIndexer and any reload it made are
    // over as well. This counts on one thread per run: reusing a thread would replace end.run
    // without opening the earlier gate.
    thread_local threadEnd end;
    end.run = run;
    bool endOnCancel;
    {
      std::lock_guard lock(mu_);
      runs_.push_back(run);
      endOnCancel = endRunsOnCancel_;
    }
    cv_.notify_all();
    CancelHook hook;
    if (endOnCancel) hook = ctx.OnCancel([run] { run->release.Open(); });
    EXPECT_TRUE(run->release.Wait()) << "indexer run never released";
    std::lock_guard lock(mu_);
    // An error given through Finish wins over the context's error; a cancelled run without one
    // returns ctx.Err(), but only while runs end on cancel.
    if (endOnCancel && ctx.Done() && !run->result) return ctx.Err();
    return run->result;
  }

  void Set(std::vector<SearchCategoryData> categories, Error err = {}) {
    std::lock_guard lock(mu_);
    categories_ = std::move(categories);
    loadErr_ = std::move(err);
  }
  // Loads wait on the gate until it opens; null: they return at once.
  void HoldLoads(std::shared_ptr<Gate> gate) {
    // A load that is already waiting keeps its own copy of the gate, so a change here affects only
    // loads that have yet to take theirs.
    std::lock_guard lock(mu_);
    loadHold_ = std::move(gate);
  }
  void EndRunsOnCancel(bool v) {
    std::lock_guard lock(mu_);
    endRunsOnCancel_ = v;
  }
  int Loads() {
    std::lock_guard lock(mu_);
    return loads_;
  }
  bool WaitForLoads(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWaitLimit, [&] { return loads_ >= n; });
  }
  std::size_t Runs() {
    std::lock_guard lock(mu_);
    return runs_.size();
  }
  // The i-th run once it has started; null when it did not start in time.
  std::shared_ptr<heldRun> WaitForRun(std::size_t i) {
    std::unique_lock lock(mu_);
    // Counts recorded runs, so index 1 needs two of them. The predicate is tested before any
    // waiting, and a run that started earlier is returned at once.
    if (!cv_.wait_for(lock, kWaitLimit, [&] { return runs_.size() > i; })) return nullptr;
    return runs_[i];
  }
  void Finish(heldRun& run, Error result) {
    {
      // Stored under mu_ and before the gate opens, so the woken run cannot read an old result.
      std::lock_guard lock(mu_);
      run.result = std::move(result);
    }
    run.release.Open();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SearchCategoryData> categories_ = categoriesNamed("People");
  Error loadErr_;
  std::shared_ptr<Gate> loadHold_;
  // On by default, so closing the model at the end of a test ends a held run through its context
  // instead of leaving Close to wait out the gate's limit.
  bool endRunsOnCancel_ = true;
  int loads_ = 0;
  std::vector<std::shared_ptr<heldRun>> runs_;
};

SearchCategoriesEvent refreshEvent(bool v = true) {
  SearchCategoriesEvent e;
  // A payload set to false still counts as present, so refreshEvent(false) reaches the model's
  // kRefresh branch and tests the flag there, while a plain SearchCategoriesEvent() tests the
  // branch without payload.
  e.set_refresh(v);
  return e;
}
SearchCategoriesEvent triggerEvent(bool v = true) {
  SearchCategoriesEvent e;
  e.set_trigger_indexer(v);
  return e;
}
SearchCategoriesEvent cancelEvent(bool v = true) {
  SearchCategoriesEvent e;
  e.set_cancel_indexer(v);
  return e;
}

std::vector<std::string> categoryNames(const SearchCategoriesState& s) {
  std::vector<std::string> out;
  for (const auto& c : s.categories()) out.push_back(c.id() + ":" + c.name());
  return out;
}

// "running finished/total message" of a state's indexer part.
std::string indexerText(const SearchCategoriesState& s) {
  // A run with no report yet gives "running 0/0 ", with a trailing space before the empty message;
  // the expectations include that space.
  return std::string(s.is_indexer_running() ? "running " : "idle ") + std::to_string(s.indexer_finished()) + "/" +
         std::to_string(s.indexer_total()) + " " + s.indexer_message();
}

class SearchCategoriesViewModelTest : public ::testing::Test {
 protected:
  SearchCategoriesViewModelTest() { vm->SetDelegate(delegate); }

  std::shared_ptr<AppViewModel> app = NewAppViewModel("/maingrid");
  std::shared_ptr<fakeCategoriesDelegate> delegate = std::make_shared<fakeCategoriesDelegate>();
  // Last: closed and destroyed first.
  std::shared_ptr<SearchCategoriesViewModel> vm = NewSearchCategoriesViewModel(app);
};

TEST_F(SearchCategoriesViewModelTest, RouteSyncLoadsWithIndicatorOnceUntilInvalidated) {
  StateRecorder<SearchCategoriesState> rec(*vm);
  vm->SyncNavigationRoute(APP_ROUTE_SETTINGS, "");
  EXPECT_EQ(delegate->Loads(), 0);
  EXPECT_EQ(rec.Count(), 0u);

  vm->SyncNavigationRoute(APP_ROUTE_SEARCH_CATEGORIES, "");
  // One state with the indicator, one with the result. The sample's fields are compared one by one
  // below, which covers the copying done by setSample.
  ASSERT_EQ(rec.Count(), 2u);
  EXPECT_TRUE(rec.State(0)->is_loading());
  EXPECT_THAT(categoryNames(*rec.State(0)), IsEmpty());
  const auto loaded = rec.State(1);
  EXPECT_FALSE(loaded->is_loading());
  EXPECT_THAT(categoryNames(*loaded), ElementsAre("person:People", "years:Years"));
  const SearchSampleItem& anna = loaded->categories(0).samples(0);
  EXPECT_EQ(anna.id(), 1);
  EXPECT_EQ(anna.name(), "Anna");
  EXPECT_EQ(anna.item_count(), 3);
  EXPECT_EQ(anna.thumb_file(), "thumb/1");
  EXPECT_EQ(anna.media_id(), 10);
  EXPECT_EQ(anna.query(), "q:1");

  vm->SyncNavigationRoute(APP_ROUTE_SEARCH_CATEGORIES, "");
  EXPECT_EQ(delegate->Loads(), 1);
  EXPECT_EQ(rec.Count(), 2u);

  // Invalidating publishes nothing; the next route sync shows the old categories while it loads.
  vm->InvalidateCache();
  EXPECT_EQ(rec.Count(), 2u);
  delegate->Set(categoriesNamed("Persons"));
  vm->SyncNavigationRoute(APP_ROUTE_SEARCH_CATEGORIES, "");
  ASSERT_EQ(rec.Count(), 4u);
  EXPECT_TRUE(rec.State(2)->is_loading());
  EXPECT_THAT(categoryNames(*rec.State(2)), ElementsAre("person:People", "years:Years"));
  EXPECT_FALSE(rec.State(3)->is_loading());
  EXPECT_THAT(categoryNames(*rec.State(3)), ElementsAre("person:Persons", "years:Years"));
  EXPECT_TRUE(rec.Unchanged());
}

TEST_F(SearchCategoriesViewModelTest, PreloadLoadsWithoutIndicatorOnlyWhenNotCurrent) {
  StateRecorder<SearchCategoriesState> rec(*vm);
  StateWaiter<SearchCategoriesState> waiter(*vm);
  vm->PreloadInBackground();
  ASSERT_TRUE(waiter.WaitFor([](const auto& s) { return s.categories_size() == 2; }));
  // The awaited state is published in the same change that clears loadInProgress_, so the second
  // preload cannot be swallowed as a load asked for while another runs.
  vm->InvalidateCache();
  delegate->Set(categoriesNamed("Persons"));
  vm->PreloadInBackground();
  ASSERT_TRUE(waiter.WaitFor([](const auto& s) { return s.categories(0).name() == "Persons"; }));
  vm->Close();  // joins the preloads
  vm->PreloadInBackground();
  // Two preloads ran; the third came after Close and was refused. One state per load means the
  // indicator never had a state of its own.
  EXPECT_EQ(delegate->Loads(), 2);
  ASSERT_EQ(rec.Count(), 2u);
  for (std::size_t i = 0; i < rec.Count(); ++i) EXPECT_FALSE(rec.State(i)->is_loading()) << i;

  // A preload of current categories loads nothing.
  auto fresh = NewSearchCategoriesViewModel(app);
  fresh->SetDelegate(delegate);
  // This load on the caller's thread makes the categories current before the preload starts, so it
  // alone adds to the count: 2 becomes 3.
  fresh->SyncNavigationRoute(APP_ROUTE_SEARCH_CATEGORIES, "");
  fresh->PreloadInBackground();
  fresh->Close();
  EXPECT_EQ(delegate->Loads(), 3);
}

TEST_F(SearchCategoriesViewModelTest, OneLoadAtATimeLaterAsksOnlyShowTheIndicator) {
  struct testCase {
    std::string name;
    std::function<void()> first;  // starts the held load
    // The second ask is a refresh on a model without categories, so it wants the indicator. After
    // a first refresh that is already on and nothing is published; after a preload, which runs
    // without it, one state turns it on.
    bool secondShowsIndicator;
  };
  const std::vector<testCase> cases = {
      {"two refreshes", [&] { vm->HandleEvent(refreshEvent()); }, false},
      {"preload, then refresh", [&] { vm->PreloadInBackground(); }, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new model per case starts without categories and with an open executor. The delegate is
    // shared, so its loads are counted from loadsBefore.
    vm = NewSearchCategoriesViewModel(app);
    vm->SetDelegate(delegate);
    const int loadsBefore = delegate->Loads();
    auto hold = std::make_shared<Gate>();
    delegate->HoldLoads(hold);
    std::jthread first(tc.first);
    // Once the load is held, the first ask has published whatever it publishes before its result,
    // so the recorder below sees only the effect of the second ask.
    ASSERT_TRUE(delegate->WaitForLoads(loadsBefore + 1));

    StateRecorder<SearchCategoriesState> rec(*vm);
    vm->HandleEvent(refreshEvent());
    if (tc.secondShowsIndicator) {
      ASSERT_EQ(rec.Count(), 1u);
      EXPECT_TRUE(rec.State(0)->is_loading());
    } else {
      EXPECT_EQ(rec.Count(), 0u);
    }
    // Attached before the gate opens, so the closing state cannot slip by unseen.
    StateWaiter<SearchCategoriesState> waiter(*vm);
    hold->Open();
    first.join();
    ASSERT_TRUE(waiter.WaitFor([](const auto& s) { return s.categories_size() == 2 && !s.is_loading(); }));
    vm->Close();
    EXPECT_EQ(delegate->Loads(), loadsBefore + 1);
    delegate->HoldLoads(nullptr);
  }
}

TEST_F(SearchCategoriesViewModelTest, RefreshIsForcedAndShowsIndicatorOnlyWithoutCategories) {
  vm->HandleEvent(refreshEvent());
  EXPECT_EQ(delegate->Loads(), 1);
  StateRecorder<SearchCategoriesState> rec(*vm);
  vm->HandleEvent(refreshEvent(false));
  vm->HandleEvent(SearchCategoriesEvent());
  EXPECT_EQ(delegate->Loads(), 1);
  EXPECT_EQ(rec.Count(), 0u);

  delegate->Set(categoriesNamed("Persons"));
  vm->HandleEvent(refreshEvent());
  EXPECT_EQ(delegate->Loads(), 2);
  ASSERT_EQ(rec.Count(), 1u);
  EXPECT_FALSE(rec.State(0)->is_loading());
  EXPECT_THAT(categoryNames(*rec.State(0)), ElementsAre("person:Persons", "years:Years"));
}

TEST_F(SearchCategoriesViewModelTest, FailedLoadKeepsCategoriesAndShowsItsError) {
  vm->HandleEvent(refreshEvent());
  // The fake returns the error instead of the empty list given with it, and the model must keep
  // the categories of the first load.
  delegate->Set({}, Error("database is locked"));
  vm->HandleEvent(refreshEvent());
  auto s = vm->Render();
  EXPECT_EQ(s->error_message(), "database is locked");
  EXPECT_FALSE(s->is_loading());
  EXPECT_THAT(categoryNames(*s), ElementsAre("person:People", "years:Years"));

  delegate->Set(categoriesNamed("Persons"));
  vm->HandleEvent(refreshEvent());
  s = vm->Render();
  EXPECT_EQ(s->error_message(), "");
  EXPECT_THAT(categoryNames(*s), ElementsAre("person:Persons", "years:Years"));
}

TEST_F(SearchCategoriesViewModelTest, WithoutDelegateLoadsEndEmptyAndNoRunStarts) {
  vm = NewSearchCategoriesViewModel(app);
  StateRecorder<SearchCategoriesState> rec(*vm);
  // triggerIndexer returns at its delegate check before it changes a field, so no state follows.
  // The route sync differs: it publishes the indicator first and then a second state that ends it.
  vm->HandleEvent(triggerEvent());
  EXPECT_EQ(rec.Count(), 0u);
  vm->SyncNavigationRoute(APP_ROUTE_SEARCH_CATEGORIES, "");
  ASSERT_EQ(rec.Count(), 2u);
  EXPECT_TRUE(rec.State(0)->is_loading());
  EXPECT_FALSE(rec.State(1)->is_loading());
  EXPECT_THAT(categoryNames(*rec.State(1)), IsEmpty());
  EXPECT_EQ(rec.State(1)->error_message(), "");
}

TEST_F(SearchCategoriesViewModelTest, LoadWhoseContextEndsPublishesNothingButEnds) {
  auto [done, cancelDone] = WithCancel(Context::Background());
  cancelDone();
  StateRecorder<SearchCategoriesState> rec(*vm);
  vm->HandleEventWithContext(done, refreshEvent());
  EXPECT_EQ(delegate->Loads(), 0);
  EXPECT_EQ(rec.Count(), 0u);

  auto hold = std::make_shared<Gate>();
  delegate->HoldLoads(hold);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread load([&, ctx = ctx] { vm->HandleEventWithContext(ctx, refreshEvent()); });
  ASSERT_TRUE(delegate->WaitForLoads(1));
  // The order matters: cancelled while the delegate is held, the context has ended by the time the
  // load makes its second check.
  cancel();
  hold->Open();
  load.join();
  ASSERT_EQ(rec.Count(), 1u);  // only the indicator
  EXPECT_TRUE(rec.State(0)->is_loading());
  // The flag was cleared without a publish, so Render shows it off although the last recorded
  // state has it on.
  EXPECT_FALSE(vm->Render()->is_loading());
  EXPECT_THAT(categoryNames(*vm->Render()), IsEmpty());

  delegate->HoldLoads(nullptr);
  vm->SyncNavigationRoute(APP_ROUTE_SEARCH_CATEGORIES, "");
  // The cancelled load gave up its claim and did not mark the categories as current, so this one
  // reaches the delegate.
  EXPECT_EQ(delegate->Loads(), 2);
  EXPECT_EQ(vm->Render()->categories_size(), 2);
}

TEST_F(SearchCategoriesViewModelTest, NavigatesWithoutResettingTheBackStack) {
  struct testCase {
    SearchCategoriesEvent event;
    std::string route;
  };
  const auto toCategory = [](const std::string& id, const std::string& name) {
    SearchCategoriesEvent e;
    e.mutable_navigate_to_category()->set_category_id(id);
    e.mutable_navigate_to_category()->set_category_name(name);
    return e;
  };
  SearchCategoriesEvent toGrid;
  toGrid.set_navigate_to_grid("label:12");
  // The app model gives back the route, a slash and the parameter, so these strings check how the
  // parameter is built too. In the third case the name itself holds the separator and is passed on
  // unescaped.
  const std::vector<testCase> cases = {
      {toCategory("person", ""), "/searchcategory/person"},
      {toCategory("person", "Anna"), "/searchcategory/person|||Anna"},
      {toCategory("location", "A|||B"), "/searchcategory/location|||A|||B"},
      {toGrid, "/maingrid/label:12"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.route);
    vm->HandleEvent(tc.event);
    const auto s = app->Render();
    ASSERT_TRUE(s->has_pendingnavigation());
    EXPECT_EQ(s->pendingnavigation().route(), tc.route);
    EXPECT_FALSE(s->pendingnavigation().reset_back_stack());
  }
  EXPECT_EQ(vm->Render()->categories_size(), 0);
}

TEST_F(SearchCategoriesViewModelTest, RunPublishesProgressIgnoresSecondTriggerAndReloadsAfterFailure) {
  vm->SyncNavigationRoute(APP_ROUTE_SEARCH_CATEGORIES, "");
  // Makes the categories stale, so the end of the run leads to a load; with current ones it would
  // not, as the second part shows.
  vm->InvalidateCache();
  delegate->Set(categoriesNamed("Persons"));
  StateRecorder<SearchCategoriesState> rec(*vm);

  vm->HandleEvent(triggerEvent());
  EXPECT_EQ(indexerText(*vm->Render()), "running 0/0 ");
  auto run = delegate->WaitForRun(0);
  ASSERT_TRUE(run);
  vm->HandleEvent(triggerEvent());
  run->progress({3, 10, "indexing_time"});
  EXPECT_EQ(indexerText(*vm->Render()), "running 3/10 indexing_time");

  // The error shows as the run ends; the reload that follows replaces the categories and, as
  // every successful load does, clears it.
  delegate->Finish(*run, Error("geodata unavailable"));
  ASSERT_TRUE(run->ended.Wait());
  // Four states: the start, one progress report, the end of the run and the reload. The second
  // trigger published none. Waiting for ended makes the count final, since the reload runs on the
  // run's own thread.
  ASSERT_EQ(rec.Count(), 4u);
  EXPECT_EQ(indexerText(*rec.State(2)), "idle 3/10 indexing_time");
  EXPECT_EQ(rec.State(2)->error_message(), "geodata unavailable");
  EXPECT_THAT(categoryNames(*rec.State(2)), ElementsAre("person:People", "years:Years"));
  EXPECT_THAT(categoryNames(*rec.State(3)), ElementsAre("person:Persons", "years:Years"));
  EXPECT_EQ(delegate->Loads(), 2);
  EXPECT_EQ(delegate->Runs(), 1u);

  // Over current categories a finished run loads nothing, and its error stays; a new run does
  // not clear it.
  vm->HandleEvent(triggerEvent());
  run = delegate->WaitForRun(1);
  ASSERT_TRUE(run);
  delegate->Finish(*run, Error("geodata unavailable again"));
  ASSERT_TRUE(run->ended.Wait());
  EXPECT_EQ(vm->Render()->error_message(), "geodata unavailable again");
  EXPECT_EQ(delegate->Loads(), 2);
  vm->HandleEvent(triggerEvent());
  EXPECT_TRUE(vm->Render()->is_indexer_running());
  EXPECT_EQ(vm->Render()->error_message(), "geodata unavailable again");
  run = delegate->WaitForRun(2);
  ASSERT_TRUE(run);
  delegate->Finish(*run, Error());
  ASSERT_TRUE(run->ended.Wait());
  EXPECT_FALSE(vm->Render()->is_indexer_running());
  EXPECT_TRUE(rec.Unchanged());
}

TEST_F(SearchCategoriesViewModelTest, CancelledRunShowsNoErrorAndDoesNotReload) {
  StateRecorder<SearchCategoriesState> rec(*vm);
  vm->HandleEvent(cancelEvent());  // no run: still publishes cleared progress
  ASSERT_EQ(rec.Count(), 1u);
  EXPECT_EQ(indexerText(*rec.State(0)), "idle 0/0 ");
  vm->HandleEvent(cancelEvent(false));
  EXPECT_EQ(rec.Count(), 1u);

  // Stopped by the user.
  vm->HandleEvent(triggerEvent());
  auto run = delegate->WaitForRun(0);
  ASSERT_TRUE(run);
  run->progress({2, 5, "indexing_geo"});
  vm->HandleEvent(cancelEvent());
  EXPECT_EQ(indexerText(*vm->Render()), "idle 0/0 ");
  EXPECT_TRUE(run->ctx.Done());
  ASSERT_TRUE(run->ended.Wait());  // the fake returns "context canceled"

  // Ended with the event's context.
  auto [ctx, cancel] = WithCancel(Context::Background());
  vm->HandleEventWithContext(ctx, triggerEvent());
  run = delegate->WaitForRun(1);
  ASSERT_TRUE(run);
  // Unlike a stop, this leaves cancelIndexer_ in place, so finishIndexer is the one to clear the
  // running flag. It sees the ended context and skips both the error and the reload.
  cancel();
  ASSERT_TRUE(run->ended.Wait());
  const auto s = vm->Render();
  EXPECT_FALSE(s->is_indexer_running());
  EXPECT_EQ(s->error_message(), "");
  EXPECT_EQ(delegate->Loads(), 0);

  // A context that has ended starts nothing.
  vm->HandleEventWithContext(ctx, triggerEvent());
  EXPECT_FALSE(vm->Render()->is_indexer_running());
  EXPECT_EQ(delegate->Runs(), 2u);
}

TEST_F(SearchCategoriesViewModelTest, StoppedRunEndingLateLeavesTheNewerRunStoppable) {
  // The stopped run stays inside the delegate until Finish, which makes room for a second run
  // while the first is still out.
  delegate->EndRunsOnCancel(false);
  vm->HandleEvent(triggerEvent());
  auto old = delegate->WaitForRun(0);
  ASSERT_TRUE(old);
  vm->HandleEvent(cancelEvent());
  EXPECT_TRUE(old->ctx.Done());

  vm->HandleEvent(triggerEvent());
  auto current = delegate->WaitForRun(1);
  ASSERT_TRUE(current);
  // cancelIndexer_ now holds number 2, so the report of run 1 is dropped and 1/4 from run 2
  // stands. The same check keeps the old run's error out when it finishes.
  old->progress({7, 7, "late"});
  current->progress({1, 4, "indexing_face"});
  delegate->Finish(*old, Error("old run failed"));
  ASSERT_TRUE(old->ended.Wait());

  const auto s = vm->Render();
  EXPECT_EQ(indexerText(*s), "running 1/4 indexing_face");
  EXPECT_EQ(s->error_message(), "");
  // Had the late end of the old run cleared cancelIndexer_, this stop would find nothing to
  // cancel.
  vm->HandleEvent(cancelEvent());
  EXPECT_TRUE(current->ctx.Done());
  EXPECT_FALSE(vm->Render()->is_indexer_running());
  // The context does not end this run here, so it needs a Finish before the fixture closes the
  // model.
  delegate->Finish(*current, Error());
  ASSERT_TRUE(current->ended.Wait());
}

TEST_F(SearchCategoriesViewModelTest, CloseCancelsAHeldRunAndJoinsItsThread) {
  vm->HandleEvent(triggerEvent());
  auto run = delegate->WaitForRun(0);
  ASSERT_TRUE(run);
  // Close ends the run's context, which opens the fake's release gate; the run then finishes as
  // cancelled and clears its own state. The ended gate must be open at once, without waiting,
  // because Close has joined the thread.
  vm->Close();
  EXPECT_TRUE(run->ctx.Done());
  EXPECT_TRUE(run->ended.IsOpen());
  EXPECT_FALSE(vm->Render()->is_indexer_running());

  // Nothing starts after Close.
  vm->HandleEvent(triggerEvent());
  // The trigger marks the run as started before the executor refuses it, so this checks that the
  // start was rolled back.
  EXPECT_FALSE(vm->Render()->is_indexer_running());
  vm->PreloadInBackground();
  vm->Close();
  EXPECT_EQ(delegate->Runs(), 1u);
  EXPECT_EQ(delegate->Loads(), 0);
}

TEST_F(SearchCategoriesViewModelTest, CloseTwiceAndFromTwoThreadsAtOnceReturnsOnceTheRunHasEnded) {
  delegate->EndRunsOnCancel(false);  // the run goes on until the test finishes it
  vm->HandleEvent(triggerEvent());
  auto run = delegate->WaitForRun(0);
  ASSERT_TRUE(run);
  EXPECT_EQ(thread_testing::CountThreadsNamed("search indexer"), 1u);

  std::atomic<bool> endedAtReturn[2] = {false, false};
  // Starts at 99 so that a slot never written fails the check for 0.
  std::atomic<size_t> threadsAtReturn[2] = {99, 99};
  {
    auto closer = [&](int i) {
      // i is captured by value because closer's parameter is gone once the thread object is
      // returned; the references go to variables that outlive the threads.
      return std::jthread([&, i] {
        vm->Close();
        endedAtReturn[i] = run->ended.IsOpen();
        threadsAtReturn[i] = thread_testing::CountThreadsNamed("search indexer");
      });
    };
    std::jthread a = closer(0), b = closer(1);
    // Shows that a Close is under way and has cancelled the run, which still sits in the delegate,
    // so neither closer may return before the Finish below.
    ASSERT_TRUE(run->ctx.WaitFor(kWaitLimit)) << "Close did not cancel the run";
    delegate->Finish(*run, run->ctx.Err());
  }
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(endedAtReturn[i]) << "Close returned while the run still went on";
    EXPECT_EQ(threadsAtReturn[i].load(), 0u) << "Close returned before the run's thread ended";
  }
  vm->Close();

  // A later run is refused.
  vm->HandleEvent(triggerEvent());
  EXPECT_FALSE(vm->Render()->is_indexer_running());
  EXPECT_EQ(delegate->Runs(), 1u);
}

// ---- Category detail ---------------------------------------------------------------------------

class fakeDetailDelegate final : public SearchCategoryDetailDelegate, public CallLog {
 public:
  Result<std::vector<SearchSampleData>> LoadSearchSamples(const std::string& id) override {
    add("load " + id);
    // Called without mu_, so a test's hook may block or cancel here while another thread gets
    // through the fake.
    if (onLoad) onLoad(id);
    std::lock_guard lock(mu_);
    if (auto it = loadErr.find(id); it != loadErr.end()) return it->second;
    // An id without an entry gives an empty list and still succeeds, as the empty id in the route
    // test does.
    return samples[id];
  }
  Error MergePersons(const std::vector<int64_t>& ids) override {
    {
      std::lock_guard lock(mu_);
      merged = ids;
    }
    add("merge");
    return mergeErr;
  }
  Error RenameSearchSample(int64_t id, const std::string& name) override {
    add("rename " + std::to_string(id) + " " + name);
    return renameErr;
  }
  // Tests set these fields directly, without mu_, while no delegate call is running.
  std::map<std::string, std::vector<SearchSampleData>> samples;
  std::map<std::string, Error> loadErr;
  Error mergeErr, renameErr;
  std::vector<int64_t> merged;
  std::function<void(const std::string&)> onLoad;

 private:
  std::mutex mu_;
};

SearchCategoryDetailEvent loadEvent(const std::string& id, const std::string& name = "") {
  SearchCategoryDetailEvent e;
  e.mutable_load_category()->set_category_id(id);
  e.mutable_load_category()->set_category_name(name);
  return e;
}
SearchCategoryDetailEvent toggleEvent(int64_t id) {
  SearchCategoryDetailEvent e;
  e.set_toggle_selection(id);
  return e;
}
SearchCategoryDetailEvent mergeEvent() {
  SearchCategoryDetailEvent e;
  e.set_merge_persons(true);
  return e;
}
SearchCategoryDetailEvent renameEvent(int64_t id, const std::string& name) {
  SearchCategoryDetailEvent e;
  e.mutable_update_sample()->set_sample_id(id);
  e.mutable_update_sample()->set_new_name(name);
  return e;
}

std::vector<std::string> sampleNames(const SearchCategoryDetailState& s) {
  std::vector<std::string> out;
  for (const auto& x : s.samples()) out.push_back(x.name());
  return out;
}

class SearchCategoryDetailViewModelTest : public ::testing::Test {
 protected:
  SearchCategoryDetailViewModelTest() {
    delegate->samples["person"] = {sample(1, "Anna"), sample(2, "Ben"), sample(5, "Cleo"), sample(9, "Dan")};
    delegate->samples["things"] = {sample(40, "Bicycle")};
    vm->SetDelegate(delegate);
  }

  std::shared_ptr<AppViewModel> app = NewAppViewModel("/maingrid");
  std::shared_ptr<fakeDetailDelegate> delegate = std::make_shared<fakeDetailDelegate>();
  std::shared_ptr<SearchCategoryDetailViewModel> vm = NewSearchCategoryDetailViewModel(app);
};

TEST_F(SearchCategoryDetailViewModelTest, RouteSyncSplitsAtTheFirstSeparator) {
  struct testCase {
    std::string param, id, name;
  };
  const std::vector<testCase> cases = {
      {"person", "person", ""},
      {"|||Anna", "", "Anna"},
      {"person|||Anna", "person", "Anna"},
      {"person|||A|||B", "person", "A|||B"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.param);
    // "person" is the id in three of the cases; without this the later ones would be served from
    // the cache and log no call.
    vm->InvalidateCache();
    vm->SyncNavigationRoute(APP_ROUTE_SEARCH_CATEGORY_DETAIL, tc.param);
    const auto s = vm->Render();
    EXPECT_EQ(s->category_id(), tc.id);
    EXPECT_EQ(s->category_name(), tc.name);
    // For "|||Anna" the separator is at 0, so the id is empty and the logged call is "load " with
    // nothing after it.
    EXPECT_EQ(delegate->Calls().back(), "load " + tc.id);
  }
  const std::size_t calls = delegate->Calls().size();
  vm->SyncNavigationRoute(APP_ROUTE_SEARCH_CATEGORIES, "things");
  EXPECT_EQ(delegate->Calls().size(), calls);
  // Left from the last case: another route changes nothing, even with a parameter that names a
  // category the fake knows.
  EXPECT_EQ(vm->Render()->category_id(), "person");
}

TEST_F(SearchCategoryDetailViewModelTest, CachedCategoryOpensWithoutDelegateAndEmptiesSelection) {
  StateRecorder<SearchCategoryDetailState> rec(*vm);
  auto s = vm->Render();
  EXPECT_THAT(s->samples(), IsEmpty());
  EXPECT_THAT(s->selected_ids(), IsEmpty());

  vm->HandleEvent(loadEvent("person", "People"));
  ASSERT_EQ(rec.Count(), 2u);
  EXPECT_TRUE(rec.State(0)->is_loading());
  EXPECT_EQ(rec.State(0)->category_name(), "People");
  EXPECT_FALSE(rec.State(1)->is_loading());
  EXPECT_THAT(sampleNames(*rec.State(1)), ElementsAre("Anna", "Ben", "Cleo", "Dan"));

  vm->HandleEvent(toggleEvent(5));
  vm->HandleEvent(toggleEvent(9));
  EXPECT_THAT(vm->Render()->selected_ids(), UnorderedElementsAre(5, 9));
  vm->HandleEvent(toggleEvent(5));
  EXPECT_THAT(vm->Render()->selected_ids(), ElementsAre(9));

  vm->HandleEvent(loadEvent("things"));
  vm->HandleEvent(toggleEvent(40));
  const std::size_t before = rec.Count();
  vm->HandleEvent(loadEvent("person", "People"));
  // A cached category takes one state where the first load took two, as the indicator never goes
  // on.
  ASSERT_EQ(rec.Count(), before + 1);  // shown at once
  s = rec.Last();
  EXPECT_FALSE(s->is_loading());
  EXPECT_EQ(s->category_id(), "person");
  EXPECT_THAT(sampleNames(*s), ElementsAre("Anna", "Ben", "Cleo", "Dan"));
  EXPECT_THAT(s->selected_ids(), IsEmpty());
  EXPECT_THAT(delegate->Calls(), ElementsAre("load person", "load things"));

  vm->InvalidateCache();
  EXPECT_EQ(rec.Count(), before + 1);
  vm->HandleEvent(loadEvent("person", "People"));
  EXPECT_THAT(delegate->Calls(), ElementsAre("load person", "load things", "load person"));

  vm->HandleEvent(toggleEvent(1));
  SearchCategoryDetailEvent unselect;
  unselect.set_unselect_all(false);
  vm->HandleEvent(unselect);
  EXPECT_THAT(vm->Render()->selected_ids(), ElementsAre(1));
  unselect.set_unselect_all(true);
  vm->HandleEvent(unselect);
  EXPECT_THAT(vm->Render()->selected_ids(), IsEmpty());
  EXPECT_TRUE(rec.Unchanged());
}

TEST_F(SearchCategoryDetailViewModelTest, FailedOrCancelledLoadsKeepTheSamples) {
  vm->HandleEvent(loadEvent("person"));
  // The first load filled the cache, so without this the failing load would never reach the
  // delegate.
  vm->InvalidateCache();
  delegate->loadErr["person"] = Error("no such table: cluster");
  vm->HandleEvent(loadEvent("person"));
  auto s = vm->Render();
  EXPECT_FALSE(s->is_loading());
  EXPECT_EQ(s->error_message(), "no such table: cluster");
  EXPECT_THAT(sampleNames(*s), ElementsAre("Anna", "Ben", "Cleo", "Dan"));

  // The context ends while the delegate works: nothing more is published.
  delegate->loadErr.clear();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels from inside the delegate call: the context is live at the load's first check and ended
  // at the one after the delegate returns.
  delegate->onLoad = [cancel = cancel](const std::string&) { cancel(); };
  StateRecorder<SearchCategoryDetailState> rec(*vm);
  vm->HandleEventWithContext(ctx, loadEvent("person"));
  // Just the state published before the delegate call. It already has the old error cleared and
  // still shows the earlier samples.
  ASSERT_EQ(rec.Count(), 1u);
  EXPECT_TRUE(rec.State(0)->is_loading());
  EXPECT_EQ(rec.State(0)->error_message(), "");
  EXPECT_THAT(sampleNames(*rec.State(0)), ElementsAre("Anna", "Ben", "Cleo", "Dan"));

  // A context that has ended loads nothing.
  const std::size_t calls = delegate->Calls().size();
  vm->HandleEventWithContext(ctx, loadEvent("things"));
  EXPECT_EQ(delegate->Calls().size(), calls);
  EXPECT_EQ(rec.Count(), 1u);
}

TEST_F(SearchCategoryDetailViewModelTest, LoadOvertakenByAnotherCategoryOnlyFillsTheCache) {
  // Being able to open this from the cache is what lets the main thread get ahead while the other
  // load is held.
  vm->HandleEvent(loadEvent("things"));  // cached
  Gate release, entered;
  delegate->onLoad = [&](const std::string& id) {
    if (id != "person") return;
    entered.Open();
    EXPECT_TRUE(release.Wait());
  };
  std::jthread slow([&] { vm->HandleEvent(loadEvent("person", "People")); });
  // By now the slow load has made "person" the current category, so the next event really does
  // overtake it.
  ASSERT_TRUE(entered.Wait());
  vm->HandleEvent(loadEvent("things", "Things"));
  release.Open();
  slow.join();
  auto s = vm->Render();
  EXPECT_EQ(s->category_id(), "things");
  EXPECT_THAT(sampleNames(*s), ElementsAre("Bicycle"));
  EXPECT_FALSE(s->is_loading());

  vm->HandleEvent(loadEvent("person", "People"));
  EXPECT_THAT(sampleNames(*vm->Render()), ElementsAre("Anna", "Ben", "Cleo", "Dan"));
  // Opening "person" again added no call, because the overtaken load had stored its samples.
  EXPECT_THAT(delegate->Calls(), ElementsAre("load things", "load person"));
}

TEST_F(SearchCategoryDetailViewModelTest, MergeSendsTheSelectionAndReloads) {
  vm->HandleEvent(loadEvent("person", "People"));
  StateRecorder<SearchCategoryDetailState> rec(*vm);
  vm->HandleEvent(mergeEvent());  // nothing selected
  EXPECT_EQ(rec.Count(), 0u);
  EXPECT_THAT(delegate->Calls(), ElementsAre("load person"));

  vm->HandleEvent(toggleEvent(2));
  vm->HandleEvent(toggleEvent(9));
  // Ben stands before Anna here: the model must keep the delegate's order and not sort by id or
  // name.
  delegate->samples["person"] = {sample(2, "Ben"), sample(1, "Anna")};
  vm->InvalidateCache();  // as the core does before the merge returns
  vm->HandleEvent(mergeEvent());
  EXPECT_THAT(delegate->merged, UnorderedElementsAre(2, 9));
  EXPECT_THAT(delegate->Calls(), ElementsAre("load person", "merge", "load person"));
  // Indexes 0 and 1 are the two toggles and 2 is the start of the merge; how many states follow is
  // left open.
  ASSERT_GE(rec.Count(), 3u);
  EXPECT_TRUE(rec.State(2)->is_loading());
  EXPECT_THAT(rec.State(2)->selected_ids(), IsEmpty());
  auto s = vm->Render();
  EXPECT_FALSE(s->is_loading());
  EXPECT_EQ(s->category_name(), "People");
  EXPECT_THAT(sampleNames(*s), ElementsAre("Ben", "Anna"));

  delegate->mergeErr = Error("cluster not found");
  vm->HandleEvent(toggleEvent(1));
  vm->HandleEvent(mergeEvent());
  s = vm->Render();
  EXPECT_FALSE(s->is_loading());
  EXPECT_EQ(s->error_message(), "cluster not found");
  // The selection was emptied before the delegate was asked, and the failure does not bring it
  // back.
  EXPECT_THAT(s->selected_ids(), IsEmpty());
  EXPECT_THAT(sampleNames(*s), ElementsAre("Ben", "Anna"));
}

TEST_F(SearchCategoryDetailViewModelTest, RenameReloadsOnSuccessAndLeavesTheLoadingFlagOnFailure) {
  vm->HandleEvent(loadEvent("person", "People"));
  delegate->samples["person"] = {sample(1, "Annabel")};
  // Needed for the new name to show: the reload would otherwise find the four old samples in the
  // cache.
  vm->InvalidateCache();
  vm->HandleEvent(renameEvent(1, "Annabel"));
  EXPECT_THAT(sampleNames(*vm->Render()), ElementsAre("Annabel"));
  EXPECT_THAT(delegate->Calls(), ElementsAre("load person", "rename 1 Annabel", "load person"));

  // A load whose context ended left the indicator on; a failed rename does not touch it.
  auto [ctx, cancel] = WithCancel(Context::Background());
  delegate->onLoad = [cancel = cancel](const std::string&) { cancel(); };
  vm->InvalidateCache();
  vm->HandleEventWithContext(ctx, loadEvent("person", "People"));
  delegate->onLoad = nullptr;
  ASSERT_TRUE(vm->Render()->is_loading());
  delegate->renameErr = Error("name too long");
  StateRecorder<SearchCategoryDetailState> rec(*vm);
  // The fake does not look at the length; the failure comes from renameErr.
  vm->HandleEvent(renameEvent(1, std::string(300, 'x')));
  ASSERT_EQ(rec.Count(), 2u);  // the unchanged state, then the error
  EXPECT_EQ(rec.State(0)->error_message(), "");
  const auto s = rec.State(1);
  EXPECT_EQ(s->error_message(), "name too long");
  EXPECT_TRUE(s->is_loading());
  EXPECT_THAT(sampleNames(*s), ElementsAre("Annabel"));
}

TEST_F(SearchCategoryDetailViewModelTest, WithoutDelegateLoadsEndEmptyAndMergeAndRenameDoNothing) {
  vm = NewSearchCategoryDetailViewModel(app);
  vm->HandleEvent(loadEvent("person", "People"));
  auto s = vm->Render();
  EXPECT_FALSE(s->is_loading());
  EXPECT_THAT(s->samples(), IsEmpty());
  // Selecting works without a delegate, so the merge gets past its check for an empty selection
  // and has to turn off the indicator it has just turned on.
  vm->HandleEvent(toggleEvent(3));
  vm->HandleEvent(mergeEvent());
  s = vm->Render();
  EXPECT_FALSE(s->is_loading());
  EXPECT_THAT(s->selected_ids(), IsEmpty());
  vm->HandleEvent(renameEvent(3, "Ann"));
  EXPECT_EQ(vm->Render()->error_message(), "");
  // The fake was given only to the fixture's first model, so it must stay unused.
  EXPECT_THAT(delegate->Calls(), IsEmpty());
}

TEST_F(SearchCategoryDetailViewModelTest, NavigatesBackAndToTheGrid) {
  SearchCategoryDetailEvent back;
  back.set_navigate_back(false);
  vm->HandleEvent(back);
  EXPECT_FALSE(app->Render()->has_pendingnavigation());
  back.set_navigate_back(true);
  vm->HandleEvent(back);
  EXPECT_EQ(app->Render()->pendingnavigation().route(), "/searchcategories");
  EXPECT_FALSE(app->Render()->pendingnavigation().reset_back_stack());
  SearchCategoryDetailEvent grid;
  grid.set_navigate_to_grid("person:4");
  vm->HandleEvent(grid);
  EXPECT_EQ(app->Render()->pendingnavigation().route(), "/maingrid/person:4");
  EXPECT_FALSE(app->Render()->pendingnavigation().reset_back_stack());
}

}  // namespace
}  // namespace orvanta::viewmodels
