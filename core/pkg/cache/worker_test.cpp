/*
 * Tests the deferred queue, the cache worker and ValueCache. The queue tests use plain ints and
 * pops on second threads to show when a call blocks. The worker tests run real threads against a
 * file cache in a temporary folder, with a scripted supplier that can hold, fail and record calls,
 * and an observer that records reported paths. They steer timing by waiting for a state, such as a
 * number of running calls or blocked pops, instead of sleeping for a fixed time.
 */
#include "cache/worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/cache_testing.h"
#include "cache/queue.h"
#include "cache/value_cache.h"
#include "utils/bytes_testing.h"
#include "utils/error_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"
#include "utils/thread_testing.h"

namespace orvanta::cache {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using bytes_testing::AsBytes;
using cache_testing::WriteFileOrDie;
using temp_dir_testing::TempDir;

// An upper bound for waits that should succeed; a passing run goes on as soon as the awaited state
// is there.
constexpr auto kLimit = 30s;

template <class T>
bool Ready(std::future<T>& f, std::chrono::milliseconds d = kLimit) {
  // With 0ms this is a plain check of whether the result is there already.
  return f.wait_for(d) == std::future_status::ready;
}

// Polls until cond holds; false when kLimit passes first.
bool Eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + kLimit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return cond();
}

// ---------------------------------------------------------------------------------------------
// The queue

using Queue = LIFOWithDeferredQueue<int>;

// Blocks like Pop. An answer without an item becomes -1, which is distinct because the tests push
// positive numbers only.
std::pair<int, bool> PopNow(Queue& q) {
  auto r = q.Pop();
  return {r.Item.value_or(-1), r.Deferred};
}

// With a bound of 3, pushing 4 displaces 1 and leaves 2, 3, 4; the deferred list then takes 10 to
// 12 in full, and 13 displaces 10.
TEST(LIFOWithDeferredQueueTest, HandsOutNewestFirstWithEachListBoundedOnItsOwn) {
  Queue q(3, 9);
  for (int i = 1; i <= 3; ++i) {
    auto r = q.Push(i);
    EXPECT_TRUE(r.Accepted);
    EXPECT_FALSE(r.Displaced);
  }
  auto full = q.Push(4);
  EXPECT_TRUE(full.Accepted);
  EXPECT_EQ(full.Displaced, 1);
  for (int i = 10; i <= 12; ++i) EXPECT_FALSE(q.PushDeferred(i).Displaced) << "the normal list's size counted";
  EXPECT_EQ(q.PushDeferred(13).Displaced, 10);

  std::vector<std::pair<int, bool>> got;
  for (int i = 0; i < 6; ++i) {
    got.push_back(PopNow(q));
    // Without this the three normal items would stay in service and the fourth pop would block, as
    // only deferred items are left.
    q.Done(got.back().second);
  }
  EXPECT_THAT(
      got, ElementsAre(Pair(4, false), Pair(3, false), Pair(2, false), Pair(13, true), Pair(12, true), Pair(11, true)));
}

TEST(LIFOWithDeferredQueueTest, ANormalItemInServiceHoldsDeferredItemsBack) {
  Queue q(0, 9);
  q.PushDeferred(2);
  q.Push(1);
  EXPECT_EQ(PopNow(q), std::make_pair(1, false));
  auto next = std::async(std::launch::async, [&] { return PopNow(q); });
  // One waiting call proves that the pop has looked at both lists and found nothing it may take,
  // which an unfinished future alone would not show.
  ASSERT_TRUE(Eventually([&] { return q.Waiting() == 1; }))
      << "a deferred item went out while a normal one was in service";
  EXPECT_FALSE(Ready(next, 0ms));
  q.Done(false);
  ASSERT_TRUE(Ready(next));
  EXPECT_EQ(next.get(), std::make_pair(2, true));
}

TEST(LIFOWithDeferredQueueTest, AtMostMaxActiveDeferredAndDoneNeverGoesBelowZero) {
  Queue q(0, 9);
  // If Done could go below zero, two calls would give -2; nine pops would raise that to 7, still
  // under the limit of 9, and the tenth item would go out.
  q.Done(true);  // nothing in service: must not make room for a tenth
  q.Done(true);
  for (int i = 1; i <= 10; ++i) q.PushDeferred(i);
  // Newest first, nine pops give 10 down to 2 and leave item 1 behind.
  for (int i = 10; i >= 2; --i) EXPECT_EQ(PopNow(q), std::make_pair(i, true));
  auto tenth = std::async(std::launch::async, [&] { return PopNow(q); });
  ASSERT_TRUE(Eventually([&] { return q.Waiting() == 1; })) << "a tenth deferred item went out";
  EXPECT_FALSE(Ready(tenth, 0ms));
  // Lowers the count from 9 to 8, which makes room for item 1.
  q.Done(true);
  ASSERT_TRUE(Ready(tenth));
  EXPECT_EQ(tenth.get(), std::make_pair(1, true));
}

TEST(LIFOWithDeferredQueueTest, CloseRefusesNewItemsAndDrainsTheRest) {
  Queue q(1, 9);
  // May run before or after the push below; it gets item 1 in both cases.
  auto waiting = std::async(std::launch::async, [&] { return PopNow(q); });
  q.Push(1);
  ASSERT_TRUE(Ready(waiting));
  EXPECT_EQ(waiting.get(), std::make_pair(1, false));
  q.Done(false);

  q.Push(2);
  q.PushDeferred(3);
  q.Close();
  // The normal list is full at size 1, so this push would displace item 2 if the closed state were
  // not checked first.
  auto refused = q.Push(4);
  EXPECT_FALSE(refused.Accepted);
  EXPECT_FALSE(refused.Displaced) << "a refused push displaced a queued item";
  EXPECT_FALSE(q.PushDeferred(5).Accepted);

  EXPECT_EQ(PopNow(q), std::make_pair(2, false));
  // Item 2 is still in service, so item 3 has to wait although the queue is closed.
  auto deferred = std::async(std::launch::async, [&] { return PopNow(q); });
  ASSERT_TRUE(Eventually([&] { return q.Waiting() == 1; })) << "closing lifted the deferred rule";
  EXPECT_FALSE(Ready(deferred, 0ms));
  q.Done(false);
  ASSERT_TRUE(Ready(deferred));
  EXPECT_EQ(deferred.get(), std::make_pair(3, true));
  // Closed with both lists empty, Pop answers none at once, even though item 3 was never marked
  // Done.
  EXPECT_EQ(PopNow(q), std::make_pair(-1, false));
}

TEST(LIFOWithDeferredQueueTest, PopWithinGivesUpOnlyWhileNothingItMayTakeIsQueued) {
  Queue q(0, 1);
  // Nothing is queued and the queue is open, so the wait itself has to run out.
  auto r = q.PopWithin(1ms);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_FALSE(r.Item);
  EXPECT_FALSE(q.Ready());

  q.PushDeferred(2);
  q.Push(1);
  EXPECT_TRUE(q.Ready());
  r = q.PopWithin(1ms);
  EXPECT_EQ(r.Item, 1);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_FALSE(q.Ready()) << "the deferred item waits for the normal one in service";
  // Item 2 is queued but may not be taken yet, and a wait for it times out just as on an empty
  // queue.
  EXPECT_TRUE(q.PopWithin(1ms).TimedOut);
  q.Done(false);
  EXPECT_TRUE(q.Ready());
  r = q.PopWithin(1ms);
  EXPECT_EQ(r.Item, 2);
  EXPECT_TRUE(r.Deferred);
  q.Done(true);

  // A wait gets an item pushed while it waits.
  auto later = std::async(std::launch::async, [&] { return q.PopWithin(kLimit); });
  ASSERT_TRUE(Eventually([&] { return q.Waiting() == 1; }));
  q.Push(3);
  ASSERT_TRUE(Ready(later));
  r = later.get();
  EXPECT_EQ(r.Item, 3);
  EXPECT_FALSE(r.TimedOut);
  q.Done(false);

  // Closed and drained: none at once, not a timeout.
  q.Close();
  EXPECT_TRUE(q.Ready());
  // The wait of an hour is far longer than kLimit, so a prompt answer can only come from the
  // closed state.
  auto closed = std::async(std::launch::async, [&] { return q.PopWithin(std::chrono::hours(1)); });
  ASSERT_TRUE(Ready(closed));
  r = closed.get();
  EXPECT_FALSE(r.Item);
  EXPECT_FALSE(r.TimedOut);
}

// ---------------------------------------------------------------------------------------------
// The worker

// Records observer calls.
class RecordingObserver final : public Observer {
 public:
  // Runs on worker threads while the test reads, hence the lock here and the copy that Calls
  // returns.
  void ItemCached(int64_t id, const std::string& path) override {
    std::lock_guard lock(mu_);
    calls_.emplace_back(id, path);
  }
  std::vector<std::pair<int64_t, std::string>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<int64_t, std::string>> calls_;
};

// A supplier that answers "content-<id>", records every call and can hold chosen ids until they
// are released.
class ScriptedSupplier {
 public:
  struct Call {
    int64_t id;
    std::string rep;
    bool cancelled;  // the context was done when the call started
  };

  // The function keeps a pointer to this object, so the worker must end first. In the tests the
  // worker is a local of the test body and goes before the fixture's members.
  Supplier Fn() {
    return [this](const Context& ctx, const Request& r) -> Result<Bytes> {
      // Wakes a held call when the worker's context ends; it goes after the lock is released.
      CancelHook wake = ctx.OnCancel([this] {
        // Notifying under the lock keeps the wake-up from falling between a held call's check of
        // its condition and its sleep, where it would be lost.
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      // Recorded before the call is held, so Calls and Ids already show requests that are still
      // running.
      calls_.push_back({r.Id, r.Rep, ctx.Done()});
      ++active_;
      // The supplier cannot see how a request was queued, so the tests use ids from 100 up for
      // deferred ones. The displacement test goes past 100 with normal requests but does not read
      // these counters.
      if (r.Id >= 100) maxDeferredActive_ = std::max(maxDeferredActive_, ++deferredActive_);
      // Checked only when a deferred call starts: the queue lets a normal request start while
      // deferred ones run, so that order is no overlap.
      if (r.Id >= 100 && normalActive_ > 0) overlap_ = true;
      if (r.Id < 100) ++normalActive_;
      cv_.notify_all();
      // The wait gives up the lock, so other calls can enter and be counted while this one is
      // held. Release or a cancelled context ends it.
      cv_.wait(lock, [&] { return !held_.contains(r.Id) || ctx.Done(); });
      // The count falls before the worker stores the result, so no running calls does not yet mean
      // that the entry is cached.
      --active_;
      if (r.Id >= 100) --deferredActive_;
      if (r.Id < 100) --normalActive_;
      if (failing_.contains(r.Id)) return orvanta::Fail(Error("supplier broke"));
      return AsBytes("content-" + std::to_string(r.Id));
    };
  }

  void Hold(int64_t id) {
    std::lock_guard lock(mu_);
    held_.insert(id);
  }
  void Release(int64_t id) {
    std::lock_guard lock(mu_);
    held_.erase(id);
    cv_.notify_all();
  }
  void FailFor(int64_t id) {
    std::lock_guard lock(mu_);
    failing_.insert(id);
  }
  // Waits until `n` calls are running at once; false after the time limit.
  bool WaitActive(int n) {
    std::unique_lock lock(mu_);
    // The match is exact and a starting call notifies, so this suits a count that climbs to n and
    // is kept there by Hold.
    return cv_.wait_for(lock, kLimit, [&] { return active_ == n; });
  }
  // The calls running now.
  int Active() {
    std::lock_guard lock(mu_);
    return active_;
  }

  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<int64_t> Ids() {
    std::vector<int64_t> ids;
    for (const Call& c : Calls()) ids.push_back(c.id);
    return ids;
  }
  int MaxDeferredActive() {
    std::lock_guard lock(mu_);
    return maxDeferredActive_;
  }
  bool Overlap() {
    std::lock_guard lock(mu_);
    return overlap_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::set<int64_t> held_, failing_;
  int active_ = 0, deferredActive_ = 0, normalActive_ = 0, maxDeferredActive_ = 0;
  bool overlap_ = false;
};

class CacheWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = NewFileSystemCache(dir.Join("cache"));
    // A fatal failure in SetUp makes the test framework skip the test body, so files is set
    // whenever a test runs.
    ASSERT_OK(c);
    files = *c;
  }

  // Returns the worker unstarted, so a test can fill the queue first and get a fixed order. The
  // default idle limit applies, and nine deferred requests may run at once.
  std::shared_ptr<Worker> Make(int threads, int maxSize = 300) {
    return NewCacheWorker(threads, supplier.Fn(), NewLIFOWithDeferredQueue<Request>(maxSize, 9), files, observer,
                          log.logger);
  }

  // WaitForCompletion within the time limit.
  static bool Completes(Worker& w) {
    auto done = std::async(std::launch::async, [&] { w.WaitForCompletion(); });
    return Ready(done);
  }

  std::string Read(const Key& k) {
    auto bytes = GetByteSlice(*files, k);
    // An error comes back as its text in angle brackets, so a failed comparison shows why the read
    // went wrong.
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<" + bytes.error().Text() + ">";
  }

  // Counts the log lines that contain the fragment, not its occurrences.
  int Count(std::string_view fragment) {
    auto lines = log.Lines();
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(fragment) != l.npos; }));
  }

  TempDir dir;
  std::shared_ptr<FileSystemCache> files;
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  ScriptedSupplier supplier;
  slog_testing::Capture log;
};

TEST_F(CacheWorkerTest, ServesQueuedRequestsNewestFirstAndReportsTheStoredFiles) {
  auto w = Make(1);
  // All three are queued before the single thread exists, which makes the order 3, 2, 1 certain.
  for (int64_t id : {1, 2, 3}) w->Request(id, "250h");
  w->Start();
  ASSERT_TRUE(Completes(*w));
  EXPECT_THAT(supplier.Ids(), ElementsAre(3, 2, 1));
  for (int64_t id : {1, 2, 3}) EXPECT_EQ(Read(NewPhotoRepKey("250h", id)), "content-" + std::to_string(id));
  EXPECT_THAT(observer->Calls(), ElementsAre(Pair(3, files->Reference(NewPhotoRepKey("250h", 3))),
                                             Pair(2, files->Reference(NewPhotoRepKey("250h", 2))),
                                             Pair(1, files->Reference(NewPhotoRepKey("250h", 1)))));
  EXPECT_EQ(Count("msg=\"💾 successfully cached\""), 3);
}

TEST_F(CacheWorkerTest, HitsSkipTheSupplierAndFaceThumbnailsNeverReachTheObserver) {
  ASSERT_OK(PutByteSlice(*files, AsBytes("cached"), NewPhotoRepKey("250h", 5)));
  ASSERT_OK(PutByteSlice(*files, AsBytes("crop"), NewFaceKey(6)));
  auto w = Make(1);
  w->Request(5, "250h");
  w->Request(6, "face_thumbnail");  // a hit
  w->Request(7, "face_thumbnail");  // a miss: supplied and stored as a face crop
  w->Start();
  ASSERT_TRUE(Completes(*w));
  // Ids 5 and 6 are already stored, so only 7 reaches the supplier.
  EXPECT_THAT(supplier.Ids(), ElementsAre(7));
  EXPECT_EQ(Read(NewFaceKey(7)), "content-7");
  EXPECT_EQ(Read(NewPhotoRepKey("250h", 5)), "cached");
  // Id 5 is reported although it was a hit; 6 and 7 are face crops and are left out.
  EXPECT_THAT(observer->Calls(), ElementsAre(Pair(5, files->Reference(NewPhotoRepKey("250h", 5)))));
  EXPECT_EQ(Count("msg=\"💾 cache-hit\""), 2);
}

TEST_F(CacheWorkerTest, SupplierAndStoreFailuresAreLoggedAndNotReported) {
  supplier.FailFor(1);
  // A file where the "1920le" folder belongs makes every store there fail.
  std::filesystem::remove_all(dir.Join("cache/1920le"));
  // Request 2 gets its bytes but cannot be stored, while request 1 fails in the supplier: one
  // request for each way to fail.
  WriteFileOrDie(dir.Join("cache/1920le"), "x", 0600);
  auto w = Make(1);
  w->Request(1, "250h");
  w->Request(2, "1920le");
  w->Start();
  // Failed requests count as served too, otherwise this wait would not end.
  ASSERT_TRUE(Completes(*w));
  EXPECT_THAT(supplier.Ids(), ElementsAre(2, 1));
  EXPECT_THAT(observer->Calls(), IsEmpty());
  EXPECT_FALSE(files->Has(NewPhotoRepKey("250h", 1)));
  EXPECT_THAT(log.Tails(), Contains(AllOf(HasSubstr("level=WARN msg=\"failed to fetch cache item\" id=1"),
                                          HasSubstr("supplier broke"))));
  EXPECT_THAT(log.Tails(), Contains(HasSubstr("level=ERROR msg=\"failed to create cache directory for key")));
}

TEST_F(CacheWorkerTest, ADisplacedRequestIsNeitherServedNorWaitedFor) {
  auto w = Make(1);
  // The queue holds 300, so request 301 displaces id 1. Of the 301 counted requests one is settled
  // at once, and 300 are left to serve.
  for (int64_t id = 1; id <= 301; ++id) w->Request(id, "150sq");
  w->Start();
  ASSERT_TRUE(Completes(*w));
  auto ids = supplier.Ids();
  EXPECT_EQ(ids.size(), 300u);
  EXPECT_EQ(ids.front(), 301);
  EXPECT_THAT(ids, Not(Contains(1)));
}

TEST_F(CacheWorkerTest, ADeferredDuplicateIsDroppedUntilTheFirstHasEnded) {
  supplier.Hold(100);
  // Two threads, so a duplicate that slipped through would have a free thread to run on.
  auto w = Make(2);
  w->RequestDeferred(100, "250h");
  w->RequestDeferred(100, "250h");  // queued
  EXPECT_EQ(Count("cache deferred request already queued or running"), 1);
  w->Start();
  // Makes sure that the first request has left the queue, so the next duplicate meets one in
  // service.
  ASSERT_TRUE(supplier.WaitActive(1));
  w->RequestDeferred(100, "250h");  // in service
  EXPECT_EQ(Count("cache deferred request already queued or running"), 2);
  supplier.Release(100);

  // Once the first has ended, the same request is accepted again and served (as a hit now).
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  // Release does not tell when the worker has dropped its reservation, so requests are repeated;
  // those that come too early are dropped as duplicates.
  while (observer->Calls().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    w->RequestDeferred(100, "250h");
    std::this_thread::sleep_for(1ms);
  }
  // Drains and joins first, so the calls read below are final.
  w->Stop();
  EXPECT_GE(observer->Calls().size(), 2u);
  // The later requests found the stored file, so the supplier ran once.
  EXPECT_THAT(supplier.Ids(), ElementsAre(100));
}

TEST_F(CacheWorkerTest, DeferredRequestsWaitForNormalOnesAndNeverRunMoreThanNine) {
  // Ten threads against a limit of nine, so it is the queue and not the thread count that stops
  // the tenth deferred request.
  auto w = Make(10);
  supplier.Hold(1);
  for (int64_t id = 100; id < 110; ++id) supplier.Hold(id);
  w->Start();
  w->Request(1, "250h");
  ASSERT_TRUE(supplier.WaitActive(1));
  // Queued while request 1 is held; they must all wait for its release.
  for (int64_t id = 100; id < 110; ++id) w->RequestDeferred(id, "250h");
  supplier.Release(1);
  ASSERT_TRUE(supplier.WaitActive(9));  // nine deferred calls, a tenth thread idle
  // Newest first, 109 to 101 are running and 100 is still queued. Its hold is lifted too, so it
  // runs straight through later.
  for (int64_t id = 100; id < 110; ++id) supplier.Release(id);
  w->Stop();
  EXPECT_FALSE(supplier.Overlap()) << "a deferred request ran while a normal one was served";
  EXPECT_EQ(supplier.MaxDeferredActive(), 9);
  // One normal and ten deferred calls: the limit delays requests but loses none.
  EXPECT_EQ(supplier.Calls().size(), 11u);
}

TEST_F(CacheWorkerTest, StopDrainsTheQueueUnderACancelledContextAndRefusesLaterRequests) {
  supplier.Hold(1);
  auto w = Make(1);
  w->Start();
  w->Request(1, "250h");
  // The first call must have started before the stop, or it would record a cancelled context.
  ASSERT_TRUE(supplier.WaitActive(1));
  w->Request(2, "250h");
  w->RequestDeferred(103, "250h");
  // Nothing releases id 1, so only the cancelled context can end its call and let the stop finish.
  auto stopped = std::async(std::launch::async, [&] { w->Stop(); });
  ASSERT_TRUE(Ready(stopped)) << "the held call did not end with the worker's context";
  auto calls = supplier.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].cancelled);
  // The normal request 2 is drained before the deferred 103, as in normal running.
  EXPECT_EQ(calls[1].id, 2);
  EXPECT_TRUE(calls[1].cancelled);
  EXPECT_EQ(calls[2].id, 103);
  EXPECT_TRUE(calls[2].cancelled);

  w->Request(4, "250h");
  w->RequestDeferred(105, "250h");
  EXPECT_TRUE(Completes(*w)) << "a refused request is counted";
  w->Stop();
  EXPECT_EQ(supplier.Calls().size(), 3u);
  // The second Stop finds the worker not running and returns before it logs.
  EXPECT_EQ(Count("cache worker stopped"), 1);
}

TEST_F(CacheWorkerTest, StopOfAWorkerNeverStartedDoesNothing) {
  auto w = Make(3);
  w->Request(1, "250h");
  // Returns early, as nothing was started, and leaves the queue open.
  w->Stop();
  EXPECT_EQ(Count("cache worker stopped"), 0);
  w->Start();  // the queue stayed open: the request is still served
  ASSERT_TRUE(Completes(*w));
  EXPECT_THAT(supplier.Ids(), ElementsAre(1));
  EXPECT_EQ(Count("cache worker started"), 3);
}

TEST_F(CacheWorkerTest, IdleThreadsEndAndRequestsStartThemAgainUpToTheCount) {
  auto w = NewCacheWorker(2, supplier.Fn(), NewLIFOWithDeferredQueue<Request>(300, 9), files, observer, log.logger,
                          20ms);
  w->Start();
  // No request has come, so both threads that Start launched run into the 20ms limit and end.
  ASSERT_TRUE(Eventually([] { return thread_testing::CountThreadsNamed("cache worker") == 0; }))
      << "idle threads stay";

  // Three held requests: two threads start again, the third request waits for one of them.
  for (int64_t id : {1, 2, 3}) supplier.Hold(id);
  for (int64_t id : {1, 2, 3}) w->Request(id, "250h");
  // The count is 2, so the third request starts no thread and stays queued until one of the held
  // calls ends.
  ASSERT_TRUE(supplier.WaitActive(2));
  EXPECT_EQ(thread_testing::CountThreadsNamed("cache worker"), 2u);
  EXPECT_EQ(supplier.Ids().size(), 2u);
  for (int64_t id : {1, 2, 3}) supplier.Release(id);
  ASSERT_TRUE(Completes(*w));
  EXPECT_THAT(supplier.Ids(), UnorderedElementsAre(1, 2, 3));

  // Idle again, a deferred request starts one too.
  ASSERT_TRUE(Eventually([] { return thread_testing::CountThreadsNamed("cache worker") == 0; }));
  w->RequestDeferred(100, "250h");
  // Three earlier calls and the deferred one make 4.
  ASSERT_TRUE(Eventually([&] { return supplier.Ids().size() == 4; }));
  EXPECT_EQ(supplier.Ids().back(), 100);
  w->Close();
  EXPECT_EQ(thread_testing::CountThreadsNamed("cache worker"), 0u);
  // The threads started again by requests add no such line, so the count stays at the two from
  // Start.
  EXPECT_EQ(Count("cache worker started"), 2) << "only Start logs its threads";
}

TEST_F(CacheWorkerTest, CloseTwiceAndFromTwoThreadsAtOnceEndsEveryThreadBeforeReturning) {
  supplier.Hold(1);
  auto w = Make(3);
  w->Start();
  w->Request(1, "250h");
  ASSERT_TRUE(supplier.WaitActive(1));
  // All three threads must be seen running first, or a count of none after Close would prove
  // little.
  ASSERT_TRUE(Eventually([] { return thread_testing::CountThreadsNamed("cache worker") == 3; }));

  // The starting values -1 and 99 differ from the expected zeros, so a closer that recorded
  // nothing fails the checks.
  std::atomic<int> activeAtReturn[2] = {-1, -1};
  std::atomic<size_t> threadsAtReturn[2] = {99, 99};
  {
    auto closer = [&](int i) {
      // The index is copied, since the parameter is gone once closer returns while the thread
      // still uses it.
      return std::jthread([&, i] {
        w->Close();
        activeAtReturn[i] = supplier.Active();
        threadsAtReturn[i] = thread_testing::CountThreadsNamed("cache worker");
      });
    };
    // Both threads join at the end of this block, so the arrays are complete when they are read.
    std::jthread a = closer(0), b = closer(1);
  }
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(activeAtReturn[i].load(), 0) << "Close returned while the held call still ran";
    EXPECT_EQ(threadsAtReturn[i].load(), 0u) << "Close returned while a thread still ran";
  }
  w->Close();
  EXPECT_EQ(Count("cache worker stopped"), 1);

  // Later requests are refused and never served.
  w->Request(2, "250h");
  w->RequestDeferred(102, "250h");
  // Completes because a refused request is taken off the count again at once.
  EXPECT_TRUE(Completes(*w));
  EXPECT_THAT(supplier.Ids(), ElementsAre(1));
}

// ---------------------------------------------------------------------------------------------
// ValueCache

TEST(ValueCacheTest, FillsOnceAndAgainAfterInvalidateOrRefresh) {
  int calls = 0;
  // The value carries the number of the fill, so each check shows which call of the filler
  // produced it.
  ValueCache<std::vector<std::string>> c([&]() -> std::optional<std::vector<std::string>> {
    ++calls;
    return std::vector<std::string>{"bucket-" + std::to_string(calls)};
  });
  EXPECT_EQ(c.Get(), std::vector<std::string>{"bucket-1"});
  EXPECT_EQ(c.Get(), std::vector<std::string>{"bucket-1"});
  EXPECT_EQ(calls, 1);
  c.Invalidate();
  EXPECT_EQ(calls, 1) << "Invalidate filled";
  EXPECT_EQ(c.Get(), std::vector<std::string>{"bucket-2"});
  c.Refresh();
  // Refresh calls the filler itself; the Get that follows returns the held value and leaves the
  // count at 3.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(c.Get(), std::vector<std::string>{"bucket-3"});
}

TEST(ValueCacheTest, AFillerThatGivesNoneIsCalledOnEveryGet) {
  int calls = 0;
  auto c = NewValueCache<int>([&]() -> std::optional<int> {
    ++calls;
    return std::nullopt;
  });
  EXPECT_EQ(c->Get(), std::nullopt);
  EXPECT_EQ(c->Get(), std::nullopt);
  // An empty result is not remembered, so two Gets make two calls.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace orvanta::cache
