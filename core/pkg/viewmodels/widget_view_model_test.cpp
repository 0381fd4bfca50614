/*
 * Runs whole refreshes of WidgetViewModel against a fake delegate and checks the published states
 * and the questions the delegate was asked. The fake holds the media to load and a map of cached
 * pictures; tests change both while a refresh runs on another thread, so one mutex guards them. A
 * test that must act during the wait first blocks on WaitForAsked, which shows that the refresh
 * has loaded its media and found a picture missing. A picture then arrives in two steps, Cache on
 * the delegate and after it MediaChanged on the model.
 */
#include "viewmodels/widget_view_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/error_testing.h"
#include "utils/gate_testing.h"
#include "viewmodels/view_model_testing.h"
#include "viewmodels/wait_testing.h"

namespace orvanta::viewmodels {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using gate_testing::Gate;
using gate_testing::kWaitLimit;
using view_model_testing::StateRecorder;

// Answers as the core does: random media whose address is set only when the picture is cached;
// Cache stands for the cache worker storing a picture.
class fakeWidgetDelegate final : public WidgetDelegate {
 public:
  std::string GetMediaURL(int64_t id) override {
    std::string url;
    {
      std::lock_guard lock(mu_);
      if (auto it = cached_.find(id); it != cached_.end()) url = it->second;
      // One entry per question, with its answer: "1:" while picture 1 is missing,
      // "1:/cache/1.webp" once it is cached. Lookup and entry share the lock, so the order here is
      // the order of the answers.
      asked_.push_back(std::to_string(id) + ":" + url);
    }
    cv_.notify_all();
    return url;
  }
  bool IsLoggedIn() override {
    std::lock_guard lock(mu_);
    return loggedIn_;
  }
  Result<std::vector<WidgetMediaData>> LoadRandomMedia(const Context&, const std::string& query,
                                                       int64_t count) override {
    std::lock_guard lock(mu_);
    loads_.push_back(query + " " + std::to_string(count));
    if (loadErr_) return loadErr_;
    std::vector<WidgetMediaData> out = media_;
    // A medium that is not cached keeps the address given to SetMedia, which is how a test can
    // hand out id 0 with a picture.
    for (auto& m : out) {
      if (auto it = cached_.find(m.ID); it != cached_.end()) m.ImageURL = it->second;
    }
    return out;
  }

  // The media the next loads return; their addresses come from the cache.
  void SetMedia(std::vector<WidgetMediaData> media, Error err = {}) {
    std::lock_guard lock(mu_);
    media_ = std::move(media);
    loadErr_ = std::move(err);
  }
  void SetLoggedIn(bool v) {
    std::lock_guard lock(mu_);
    loggedIn_ = v;
  }
  void Cache(int64_t id) {
    std::lock_guard lock(mu_);
    cached_[id] = "/cache/" + std::to_string(id) + ".webp";
  }
  void Uncache() {
    std::lock_guard lock(mu_);
    cached_.clear();
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::vector<std::string> Loads() {
    std::lock_guard lock(mu_);
    return loads_;
  }
  // Waits until GetMediaURL was asked n times in all.
  bool WaitForAsked(std::size_t n) {
    std::unique_lock lock(mu_);
    // Gives false when kWaitLimit passes first. asked_ only grows, so the count includes the
    // questions of earlier refreshes.
    return cv_.wait_for(lock, kWaitLimit, [&] { return asked_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WidgetMediaData> media_;
  Error loadErr_;
  bool loggedIn_ = true;
  std::map<int64_t, std::string> cached_;
  std::vector<std::string> asked_;
  std::vector<std::string> loads_;
};

WidgetEvent refreshEvent(const std::string& query, int32_t count) {
  WidgetEvent e;
  // Setting the query, even to an empty text, is what makes the event a refresh; an event with
  // only item_count does nothing.
  e.set_refreshquery(query);
  e.set_item_count(count);
  return e;
}

// "id url label" per item.
std::vector<std::string> itemTexts(const WidgetState& s) {
  std::vector<std::string> out;
  for (const auto& i : s.items()) out.push_back(std::to_string(i.media_id()) + " " + i.image_url() + " " + i.label());
  return out;
}

constexpr auto kLongWait = std::chrono::hours(1);

class WidgetViewModelTest : public ::testing::Test {
 protected:
  // Takes the delegate the fixture holds at this moment, so a test that replaces `delegate` must
  // do it before this call.
  std::shared_ptr<WidgetViewModel> newModel(SteadyClock::duration wait) {
    auto vm = NewWidgetViewModel(wait);
    vm->SetDelegate(delegate);
    return vm;
  }
  // Refreshes with a context that ends after the test's wait limit, so that a refresh that
  // waited for its timer where it should not cannot hang the test.
  void refresh(WidgetViewModel& vm, const std::string& query = "", int32_t count = 4) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kWaitLimit);
    EXPECT_OK(vm.HandleEventWithContext(ctx, refreshEvent(query, count)));
    // Has to come before cancel(), after which Done() would be true in any case.
    EXPECT_FALSE(ctx.Done()) << "the refresh waited until its context ended";
    cancel();
  }

  std::shared_ptr<fakeWidgetDelegate> delegate = std::make_shared<fakeWidgetDelegate>();
};

TEST_F(WidgetViewModelTest, CountIsKeptWithinOneTo24) {
  delegate->SetMedia({{1, "", "1 Jan 2024"}});
  delegate->Cache(1);
  auto vm = newModel(kLongWait);
  const std::vector<int32_t> counts = {0, -5, std::numeric_limits<int32_t>::min(), 1, 24, 25, 100,
                                       std::numeric_limits<int32_t>::max()};
  for (const int32_t n : counts) refresh(*vm, " beach ", n);
  // Values below 1 become 1 and values above 24 become 24. The query arrives with its blanks, so "
  // beach ", the fake's separator and "1" make " beach  1".
  EXPECT_THAT(delegate->Loads(), ElementsAre(" beach  1", " beach  1", " beach  1", " beach  1", " beach  24",
                                             " beach  24", " beach  24", " beach  24"));
}

TEST_F(WidgetViewModelTest, CachedPicturesArePublishedAtOnceInTheDelegatesOrder) {
  // The ids are out of order to show that nothing sorts them. Id 0 has an address and is still
  // left out of the published items.
  delegate->SetMedia({{3, "", "3 Mar"}, {0, "/cache/zero.webp", "none"}, {1, "", "1 Jan"}, {2, "", "2 Feb"}});
  for (int64_t id : {1, 2, 3}) delegate->Cache(id);
  auto vm = newModel(kLongWait);
  StateRecorder<WidgetState> rec(*vm);
  refresh(*vm);
  ASSERT_EQ(rec.Count(), 2u);
  EXPECT_TRUE(rec.State(0)->loading());
  EXPECT_FALSE(rec.State(1)->loading());
  EXPECT_EQ(rec.State(1)->error_message(), "");
  EXPECT_THAT(itemTexts(*rec.State(1)),
              ElementsAre("3 /cache/3.webp 3 Mar", "1 /cache/1.webp 1 Jan", "2 /cache/2.webp 2 Feb"));
  // The load already brought every address, so there was no missing picture to ask for.
  EXPECT_THAT(delegate->Asked(), IsEmpty());

  // The next refresh keeps the items while it loads.
  refresh(*vm);
  ASSERT_EQ(rec.Count(), 4u);
  EXPECT_TRUE(rec.State(2)->loading());
  EXPECT_EQ(rec.State(2)->items_size(), 3);
  EXPECT_TRUE(rec.Unchanged());
}

TEST_F(WidgetViewModelTest, FailuresEmptyTheItemsAndReachNoCaller) {
  struct testCase {
    std::string name;
    std::function<void(WidgetViewModel&)> arrange;
    std::string want;
  };
  // The lambdas reach `delegate` through the fixture when they are called, not when the table is
  // built, so each acts on the delegate its own round of the loop has just made.
  const std::vector<testCase> cases = {
      {"no delegate", [](WidgetViewModel& vm) { vm.SetDelegate(nullptr); }, "widget delegate unavailable"},
      {"signed out", [&](WidgetViewModel&) { delegate->SetLoggedIn(false); }, "not_logged_in"},
      {"load fails", [&](WidgetViewModel&) { delegate->SetMedia({}, Error("database is locked")); },
       "database is locked"},
      {"nothing found", [&](WidgetViewModel&) { delegate->SetMedia({}); }, "no_media"},
      {"only id 0", [&](WidgetViewModel&) { delegate->SetMedia({{0, "/cache/0.webp", "x"}}); }, "image_unavailable"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    delegate = std::make_shared<fakeWidgetDelegate>();
    delegate->SetMedia({{1, "", "1 Jan"}});
    delegate->Cache(1);
    auto vm = newModel(kLongWait);
    refresh(*vm);
    ASSERT_EQ(vm->Render()->items_size(), 1);
    tc.arrange(*vm);
    // Attached after the first refresh, so the two states counted belong to the failing one. The
    // first still shows the old item; the second proves that the failure removed it.
    StateRecorder<WidgetState> rec(*vm);
    refresh(*vm);
    ASSERT_EQ(rec.Count(), 2u);
    EXPECT_TRUE(rec.State(0)->loading());
    EXPECT_EQ(rec.State(0)->items_size(), 1);
    EXPECT_FALSE(rec.State(1)->loading());
    EXPECT_EQ(rec.State(1)->error_message(), tc.want);
    EXPECT_THAT(rec.State(1)->items(), IsEmpty());
  }

  // A model that never got a delegate.
  auto bare = NewWidgetViewModel(kLongWait);
  refresh(*bare);
  EXPECT_EQ(bare->Render()->error_message(), "widget delegate unavailable");
}

TEST_F(WidgetViewModelTest, PictureThatNeverArrivesIsDroppedAfterTheWait) {
  auto vm = newModel(std::chrono::milliseconds(20));
  delegate->SetMedia({{1, "", "1 Jan"}, {2, "", "2 Feb"}});
  delegate->Cache(2);
  refresh(*vm);
  auto s = vm->Render();
  EXPECT_THAT(itemTexts(*s), ElementsAre("2 /cache/2.webp 2 Feb"));
  EXPECT_EQ(s->error_message(), "");
  EXPECT_EQ(delegate->Asked().front(), "1:");

  // Picture 2 no longer fills the gap. One missing picture among others is dropped without an
  // error, but when no entry is left the refresh ends with "image_unavailable".
  delegate->SetMedia({{1, "", "1 Jan"}});
  refresh(*vm);
  s = vm->Render();
  EXPECT_THAT(s->items(), IsEmpty());
  EXPECT_EQ(s->error_message(), "image_unavailable");
  EXPECT_FALSE(s->loading());
}

TEST_F(WidgetViewModelTest, PicturesReportedFromOtherThreadsEndTheWaitWithoutTheTimer) {
  auto vm = newModel(kLongWait);
  delegate->SetMedia({{1, "", "1 Jan"}, {2, "", "2 Feb"}, {3, "", "3 Mar"}});
  delegate->Cache(3);
  std::jthread refreshing([&] { refresh(*vm); });
  ASSERT_TRUE(delegate->WaitForAsked(2));  // the first pass: the refresh waits now

  vm->MediaChanged(99);  // not awaited
  std::jthread worker1([&] {
    // Cache must come before MediaChanged: the report makes the refresh ask again, and in the
    // other order it could find nothing and wait for a report that never follows.
    delegate->Cache(1);
    vm->MediaChanged(1);
  });
  std::jthread worker2([&] {
    delegate->Cache(2);
    vm->MediaChanged(2);
    vm->MediaChanged(2);
  });
  refreshing.join();
  const auto s = vm->Render();
  EXPECT_THAT(itemTexts(*s), ElementsAre("1 /cache/1.webp 1 Jan", "2 /cache/2.webp 2 Feb", "3 /cache/3.webp 3 Mar"));

  // Each re-check asks only for the pictures still missing; 3 was never missing.
  const auto asked = delegate->Asked();
  EXPECT_THAT(std::vector<std::string>(asked.begin(), asked.begin() + 2), ElementsAre("1:", "2:"));
  // How often a missing picture is asked for after the first pass depends on the threads' timing.
  // The loop therefore checks only that an answer like "1:/cache/1.webp" exists and that no
  // question for that id follows it.
  for (const std::string id : {"1:", "2:"}) {
    const auto found = std::find(asked.begin(), asked.end(), id + "/cache/" + id.substr(0, 1) + ".webp");
    ASSERT_NE(found, asked.end()) << id;
    for (auto it = found + 1; it != asked.end(); ++it) EXPECT_NE(it->substr(0, 2), id) << "asked again after found";
  }
  for (const auto& a : asked) EXPECT_NE(a.substr(0, 2), "3:");
}

TEST_F(WidgetViewModelTest, CancellationEndsTheWaitWithWhatIsThere) {
  auto vm = newModel(kLongWait);
  delegate->SetMedia({{1, "", "1 Jan"}, {2, "", "2 Feb"}});
  delegate->Cache(2);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Calls the model directly, because the fixture's refresh() expects its context to be still open
  // at the end. EXPECT_OK shows that a cancelled wait is no error for the caller.
  std::jthread refreshing([&, ctx = ctx] { EXPECT_OK(vm->HandleEventWithContext(ctx, refreshEvent("", 2))); });
  ASSERT_TRUE(delegate->WaitForAsked(1));
  cancel();
  refreshing.join();
  EXPECT_THAT(itemTexts(*vm->Render()), ElementsAre("2 /cache/2.webp 2 Feb"));
}

TEST_F(WidgetViewModelTest, ChangesAndEventsWithoutARefreshNotifyNobody) {
  auto vm = newModel(kLongWait);
  StateRecorder<WidgetState> rec(*vm);
  vm->MediaChanged(1);
  WidgetEvent noQuery;
  noQuery.set_item_count(5);
  EXPECT_OK(vm->HandleEventWithContext(Context::Background(), noQuery));
  EXPECT_EQ(rec.Count(), 0u);
  EXPECT_THAT(delegate->Loads(), IsEmpty());
}

TEST_F(WidgetViewModelTest, SecondRefreshStartsAfterTheFirstHasPublished) {
  auto vm = newModel(kLongWait);
  StateRecorder<WidgetState> rec(*vm);
  delegate->SetMedia({{1, "", "1 Jan"}});
  std::jthread first([&] { refresh(*vm, "first"); });
  ASSERT_TRUE(delegate->WaitForAsked(1));  // the first waits for picture 1

  // The first refresh has loaded its media already, so this list reaches only the second. Picture
  // 2 is cached at once, so the second refresh has nothing to wait for.
  delegate->SetMedia({{2, "", "2 Feb"}});
  delegate->Cache(2);
  Gate secondStarted;
  std::jthread second([&] {
    // Shows that the second thread runs, not that it is blocked yet; the expected order holds
    // whether or not it has reached the model by then.
    secondStarted.Open();
    refresh(*vm, "second");
  });
  ASSERT_TRUE(secondStarted.Wait());
  delegate->Cache(1);
  vm->MediaChanged(1);
  first.join();
  second.join();

  ASSERT_EQ(rec.Count(), 4u);
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < rec.Count(); ++i) {
    const auto s = rec.State(i);
    seen.push_back(s->loading() ? "loading" : itemTexts(*s).at(0));
  }
  EXPECT_THAT(seen, ElementsAre("loading", "1 /cache/1.webp 1 Jan", "loading", "2 /cache/2.webp 2 Feb"));
  EXPECT_THAT(delegate->Loads(), ElementsAre("first 4", "second 4"));
}

TEST_F(WidgetViewModelTest, ConcurrentCacheReportsDuringRefreshesAreSafe) {
  auto vm = newModel(kLongWait);
  std::atomic<bool> stop = false;
  std::vector<std::jthread> noise;
  for (int t = 0; t < 3; ++t) {
    noise.emplace_back([&, t] {
      // The ids run from 0 to 4, so the noise reports awaited pictures before they are cached as
      // well as ids 0 and 4, which no refresh awaits.
      for (int64_t i = 0; !stop; ++i) vm->MediaChanged((i + t) % 5);
    });
  }
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    delegate->Uncache();
    delegate->SetMedia({{1, "", "a"}, {2, "", "b"}, {3, "", "c"}});
    std::jthread refreshing([&] { refresh(*vm); });
    std::vector<std::jthread> workers;
    for (int64_t id : {1, 2, 3}) {
      workers.emplace_back([&, id] {
        delegate->Cache(id);
        vm->MediaChanged(id);
      });
    }
    // Destroying the jthreads joins them, so all three pictures are cached and reported before the
    // refresh is joined.
    workers.clear();
    refreshing.join();
    EXPECT_EQ(vm->Render()->items_size(), 3);
  }
  // The noise loops watch this flag, not the stop token of jthread. It must be set before `noise`
  // is destroyed, as the destructors join and would otherwise wait for ever.
  stop = true;
}

}  // namespace
}  // namespace orvanta::viewmodels
