/*
 * Exercises the cache area through a real core with a fake service: requests by host name, the
 * worker's queue limits, the supplier's choice of source, replacing the worker and cacheItems.
 * Where timing matters, a recording supplier is put in front of the core's own and holds chosen
 * calls at a gate, so a test can fill the queue, reset or cancel while the threads are known to be
 * busy. The hold rule has to be set before UseHeldSupplier, which installs the supplier and
 * replaces the worker. Results are read from the supplier's recorded calls, the log lines, the
 * access cache and the fake's request list.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cache/access_cache.h"
#include "cache/key.h"
#include "cache/worker.h"
#include "core/cache_requests/cache_area.h"
#include "core/core.h"
#include "core/task_observer_testing.h"
#include "core/core_testing.h"
#include "core/media_core_testing.h"
#include "crypto/envelope.h"
#include "db/database.h"
#include "db/models.h"
#include "db/repo.h"
#include "di/di.h"
#include "platform/desktop_platform.h"
#include "platform/tools_testing.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"
#include "utils/fs_testing.h"
#include "utils/gate_testing.h"
#include "utils/model_image.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::core {
namespace {

using core_testing::CoreAccess;
using media_core_testing::BytesOf;
using media_core_testing::MediaCoreTest;
using media_core_testing::MediaKey;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Bounds the waits at the gate and for the worker, so a stuck thread fails the test and does not
// hang it.
constexpr auto kLimit = std::chrono::seconds(20);

using recordingTaskObserver = task_observer_testing::RecordingTaskObserver;

// A supplier in front of the core's own: records every call, and holds the calls `hold` picks
// until the test opens `release` or the worker's context ends.
struct heldSupplier {
  // Guards calls only. hold is read on the worker's threads without it, so it has to be set before
  // the worker that uses it starts.
  std::mutex mu;
  std::vector<cache::Request> calls;
  gate_testing::Gate release;
  // Called with the request and its number, counted from 1; by default no call is held and the
  // supplier only records.
  std::function<bool(const cache::Request&, size_t callNo)> hold = [](const cache::Request&, size_t) { return false; };

  // The returned supplier refers to this object and to the area, so both have to outlive each
  // worker made with it.
  cache::Supplier Wrap(CacheArea& area) {
    return [this, &area](const Context& ctx, const cache::Request& r) -> Result<Bytes> {
      size_t n = 0;
      {
        std::lock_guard lock(mu);
        calls.push_back(r);
        // Read under the same lock as the push, so every call gets a number of its own even when
        // ten threads arrive together.
        n = calls.size();
      }
      // Runs after the lock is released; otherwise one held call would keep the other threads from
      // being recorded.
      if (hold(r, n)) {
        // Stopping the worker ends ctx, which opens the gate for all held calls. Without this hook
        // Stop would have to wait until the test opened the gate or kLimit ran out.
        CancelHook onStop = ctx.OnCancel([this] { release.Open(); });
        // An EXPECT, because an ASSERT returns without a value and cannot be used in a lambda that
        // returns a Result.
        EXPECT_TRUE(release.Wait(kLimit));
      }
      // A call released by a stop goes on with a cancelled context, so the core's supplier finds
      // no medium and fetches nothing.
      return area.cacheSupplyFunction(ctx, r);
    };
  }
  // Counts calls and not successes, and makes no difference between normal and deferred requests.
  size_t Count(int64_t id, const std::string& rep) {
    std::lock_guard lock(mu);
    return size_t(std::count(calls.begin(), calls.end(), cache::Request{id, rep}));
  }
};

// Blocker requests: ids no medium has.
constexpr int64_t kBlocker = 1'000'000;
// Strictly greater, which fits the ids HoldAllThreads uses: 1,000,001 to 1,000,010.
bool isBlocker(const cache::Request& r, size_t) { return r.Id > kBlocker; }

// Adds to the media fixture one picture shared by the suite, direct access to the cache area and
// the means to hold its worker.
class CacheRequestsTest : public MediaCoreTest {
 protected:
  static void SetUpTestSuite() {
    media_ = new temp_dir_testing::TempDir("cache_requests_media");
    // ffmpeg draws a single 320x240 frame from its built-in test source, once for all tests, so no
    // picture has to be kept with the sources.
    platform::tools_testing::MustRun("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                                "testsrc=size=320x240", "-frames:v", "1", media_->Join("photo.jpg")});
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  static std::string photoFile() { return media_->Join("photo.jpg"); }

  // A photo row in state 1; the new id.
  int64_t Seed(std::optional<std::string> localReference, std::optional<int64_t> remoteID) {
    // Hides the base's Seed, whose first argument is always 0 in these tests.
    return MediaCoreTest::Seed(0, std::move(localReference), remoteID);
  }

  static std::string remoteBytes(int64_t remoteID, const std::string& rep) {
    return fmt::format("{} of {} from the service", rep, remoteID);
  }


  CacheArea& Cache() { return CoreAccess::Cache(*core); }

  bool Cached(const std::string& rep, int64_t id) { return lib->accessCache->Has(cache::NewPhotoRepKey(rep, id)); }

  // Waits, at most kLimit, until the worker has served every normal request; stops it when the
  // limit passes, so the waiting thread ends.
  ::testing::AssertionResult WorkerDone() {
    auto worker = Cache().currentCacheWorker();
    // Declared before the waiter, so that the thread is joined before the latch it counts down is
    // destroyed.
    std::latch done(1);
    std::jthread waiter([&] {
      worker->WaitForCompletion();
      done.count_down();
    });
    const auto until = std::chrono::steady_clock::now() + kLimit;
    // std::latch has no wait with a time limit, so the latch is polled every 5 ms.
    while (!done.try_wait()) {
      if (std::chrono::steady_clock::now() > until) {
        // Has to come before the return: leaving the scope joins the waiter, which would hang as
        // long as the worker is not done.
        worker->Stop();
        return ::testing::AssertionFailure() << "the worker did not finish";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ::testing::AssertionSuccess();
  }

  // A fresh worker whose supplier is `held` in front of the core's.
  void UseHeldSupplier() {
    // The supplier is set first, because a worker takes it when it is made and the reset is what
    // makes the new one.
    Cache().setCacheSupplier(held.Wrap(Cache()));
    Cache().resetCacheWorker();
  }

  // Holds all ten threads of the worker with blocker requests.
  ::testing::AssertionResult HoldAllThreads() {
    // Needs isBlocker as the hold rule. Ten requests match the worker's ten threads; with fewer
    // held, a free thread would serve what a test means to leave in the queue.
    for (int64_t i = 1; i <= 10; ++i) core->RequestCache(kBlocker + i, "large");
    // Waits until all ten have reached the gate, so none of the blockers still takes up a place in
    // the queue.
    if (!held.release.WaitArrived(10)) {
      return ::testing::AssertionFailure() << held.release.Arrived() << " threads held";
    }
    return ::testing::AssertionSuccess();
  }

  static temp_dir_testing::TempDir* media_;
  // Outlives the core, which TearDown closes: no worker thread is left in it.
  heldSupplier held;
};

temp_dir_testing::TempDir* CacheRequestsTest::media_ = nullptr;

// ---- The worker ----

TEST_F(CacheRequestsTest, TheCoreStartsTenCacheThreadsWhateverItsWorkerCount) {
  // Each thread logs its own start line, while the worker as a whole logs one "cache-worker" line.
  EXPECT_EQ(LinesWith("msg=\"cache worker started\"").size(), 10u);
  EXPECT_THAT(LinesWith("msg=cache-worker"), ElementsAre(HasSubstr("workers=10")));
}

// ---- Requests by host name ----

struct NameCase {
  std::string name;
  std::string queued;  // the representation queued; empty: none
};

class RequestCacheNameTest : public CacheRequestsTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(RequestCacheNameTest, QueuesOnlyTheTwoHostNames) {
  const NameCase& c = GetParam();
  // Has neither a file nor a service id, so the supplier fails for it; the test looks only at what
  // was queued and logged.
  const int64_t id = Seed(std::nullopt, std::nullopt);
  // Drops the lines logged while the core started, so the exact matches below see only this
  // request.
  lib->log.writer->Clear();
  core->RequestCache(id, c.name);
  ASSERT_TRUE(WorkerDone());
  auto requested = LinesWith("msg=\"cache requested\"");
  auto invalid = LinesWith("requested invalid cache representation");
  if (c.queued.empty()) {
    EXPECT_THAT(requested, IsEmpty());
    EXPECT_THAT(invalid, ElementsAre(AllOf(HasSubstr("level=ERROR"), HasSubstr("rep=" + c.name),
                                           HasSubstr("id=" + std::to_string(id)))));
  } else {
    EXPECT_THAT(requested, ElementsAre(AllOf(HasSubstr("id=" + std::to_string(id)), HasSubstr("rep=" + c.queued))));
    EXPECT_THAT(invalid, IsEmpty());
  }
}

// "orig" and "1920le" are valid names inside the cache but not for a host, so they are refused
// like the empty name.
INSTANTIATE_TEST_SUITE_P(Names, RequestCacheNameTest,
                         ::testing::Values(NameCase{"large", "1920le"}, NameCase{"thumb_square", "150sq"},
                                           NameCase{"orig", ""}, NameCase{"1920le", ""}, NameCase{"", ""}));

TEST_F(CacheRequestsTest, ADeferredRequestAlreadyQueuedIsDroppedButANormalOneForTheSameEntryIsQueued) {
  held.hold = isBlocker;
  UseHeldSupplier();
  // With every thread held, the requests below stay in the queue, and the second deferred one
  // meets the first still waiting there.
  ASSERT_TRUE(HoldAllThreads());

  Cache().queueCacheRequest(5, "large", true);
  Cache().queueCacheRequest(5, "large", true);
  Cache().queueCacheRequest(5, "large", false);
  EXPECT_THAT(LinesWith("cache deferred request already queued or running"), ElementsAre(HasSubstr("id=5")));

  held.release.Open();
  // Stopping drains the queue, deferred requests too.
  Cache().currentCacheWorker()->Stop();
  // The supplier records a call before the medium is looked up, so no row with id 5 is needed for
  // the count.
  EXPECT_EQ(held.Count(5, "1920le"), 2u) << "one deferred and one normal request";
}

TEST_F(CacheRequestsTest, The301stWaitingNormalRequestPushesTheFirstOut) {
  held.hold = isBlocker;
  UseHeldSupplier();
  ASSERT_TRUE(HoldAllThreads());

  // The blockers are already running, so these 301 alone compete for 300 places: request 301
  // pushes out id 1, the one that has waited longest.
  for (int64_t id = 1; id <= 301; ++id) core->RequestCache(id, "large");
  held.release.Open();
  ASSERT_TRUE(WorkerDone());
  EXPECT_EQ(held.Count(1, "1920le"), 0u);
  // No rows exist for these ids and every call fails, but each one left in the queue must reach
  // the supplier exactly once.
  for (int64_t id = 2; id <= 301; ++id) EXPECT_EQ(held.Count(id, "1920le"), 1u) << id;
}

// ---- The supplier ----

struct SupplyCase {
  std::string label;
  bool onDisk;     // a local reference to an existing file
  bool onService;  // a service id with the representation stored
  bool offline;
  std::string rep;
  // Local means the original file unchanged, Remote the bytes from the service, and Webp a smaller
  // picture made from the file.
  enum { Local, Remote, Webp, Fails } want;
  std::string error;  // for Fails
};

class SupplyTest : public CacheRequestsTest, public ::testing::WithParamInterface<SupplyCase> {};

TEST_P(SupplyTest, PicksTheSourceByConnectionAndWhereTheMediumIs) {
  const SupplyCase& c = GetParam();
  constexpr int64_t kRemote = 7001;
  // Stores only the representation under test, so asking the service for another one would fail.
  if (c.onService) Upload(kRemote, {{c.rep, remoteBytes(kRemote, c.rep)}});
  const int64_t id =
      Seed(c.onDisk ? std::optional(photoFile()) : std::nullopt, c.onService ? std::optional(kRemote) : std::nullopt);
  platform->offline = c.offline;

  // Calls the supplier on the test's own thread, without the worker, so the result and the error
  // can be read directly.
  auto got = Cache().cacheSupplyFunction(lib->ctx, cache::Request{id, c.rep});
  switch (c.want) {
    case SupplyCase::Local:
      ASSERT_OK(got);
      EXPECT_EQ(*got, fs_testing::ReadBytes(photoFile())) << "the original's bytes";
      break;
    case SupplyCase::Remote:
      ASSERT_OK(got);
      EXPECT_EQ(*got, BytesOf(remoteBytes(kRemote, c.rep)));
      break;
    case SupplyCase::Webp:
      ASSERT_OK(got);
      // A WebP file starts with a 12-byte RIFF header whose last four bytes are "WEBP"; the size
      // check keeps the read below in range.
      ASSERT_GE(got->size(), 12u);
      EXPECT_EQ(std::string(got->begin() + 8, got->begin() + 12), "WEBP");
      break;
    case SupplyCase::Fails:
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      break;
  }
  // Local and failing cases must not ask the service at all, so a hidden download attempt shows up
  // here.
  EXPECT_EQ(lib->fake.RequestsTo("GET", "/api/v1/media/url").size(), c.want == SupplyCase::Remote ? 1u : 0u);
}

// The first two cases differ only in the connection and show that it decides for a medium found in
// both places. "NowhereOffline" shows that without a service id the error is not "offline", even
// without a connection.
INSTANTIATE_TEST_SUITE_P(
    Sources, SupplyTest,
    ::testing::Values(
        SupplyCase{"UploadedAndOnDiskOnline", true, true, false, "1920le", SupplyCase::Remote, ""},
        SupplyCase{"UploadedAndOnDiskOffline", true, true, true, "1920le", SupplyCase::Local, ""},
        SupplyCase{"OnDiskOnly", true, false, false, "1920le", SupplyCase::Local, ""},
        SupplyCase{"OnDiskOnlyMadeSmaller", true, false, false, "250h", SupplyCase::Webp, ""},
        SupplyCase{"UploadedOnly", false, true, false, "250h", SupplyCase::Remote, ""},
        SupplyCase{"UploadedOnlyOffline", false, true, true, "1920le", SupplyCase::Fails, "offline"},
        SupplyCase{"Nowhere", false, false, false, "1920le", SupplyCase::Fails, "no-local-and-remote"},
        SupplyCase{"NowhereOffline", false, false, true, "150sq", SupplyCase::Fails, "no-local-and-remote"}),
    [](const auto& info) { return info.param.label; });

TEST_F(CacheRequestsTest, TheSupplierFallsThroughAMissingLocalFileAndFailsUnknownMediaAndFaces) {
  constexpr int64_t kRemote = 7002;
  Upload(kRemote, {{"1920le", remoteBytes(kRemote, "1920le")}});
  // Neither of the two files is ever created, so the local branch is entered for both media and
  // fails on the read.
  const int64_t uploaded = Seed(lib->home.Join("gone.jpg"), kRemote);
  const int64_t local = Seed(lib->home.Join("gone too.jpg"), std::nullopt);

  platform->offline = true;
  // The local attempt fails first, then the service id leads to the offline check. The second
  // medium has no service id and so gets past that check to the last error.
  auto offline = Cache().cacheSupplyFunction(lib->ctx, {uploaded, "1920le"});
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().Text(), "offline");
  auto nowhere = Cache().cacheSupplyFunction(lib->ctx, {local, "1920le"});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().Text(), "no-local-and-remote");
  EXPECT_THAT(LinesWith("would supply cache for remote, but we are offline"),
              ElementsAre(HasSubstr("remoteId=" + std::to_string(kRemote))));

  auto unknown = Cache().cacheSupplyFunction(lib->ctx, {987654, "1920le"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "no such media with id 987654 or ctx cancelled");

  // A child context, so cancelling it leaves the library's own context usable for the rest of the
  // test.
  auto [cancelled, cancel] = WithCancel(lib->ctx);
  cancel();
  auto whileCancelled = Cache().cacheSupplyFunction(cancelled, {uploaded, "1920le"});
  ASSERT_FALSE(whileCancelled);
  // The medium exists, yet the answer is the one for an unknown id, since a cancelled lookup also
  // returns nothing.
  EXPECT_EQ(whileCancelled.error().Text(), fmt::format("no such media with id {} or ctx cancelled", uploaded));

  // Here the Id is that of a face. The text is the thumbnail provider's own error, which the
  // supplier passes on unchanged.
  auto noFace = Cache().cacheSupplyFunction(lib->ctx, {4242, cache::kFaceThumbnailRep});
  ASSERT_FALSE(noFace);
  EXPECT_EQ(noFace.error().Text(), "face with id 4242 not found");
}

TEST_F(CacheRequestsTest, TheSupplierAnswersAFaceCropAsAJpeg) {
  const int64_t photo = Seed(photoFile(), std::nullopt);
  ASSERT_OK(lib->repo->InsertFaceRecognition(lib->ctx, photo, RelativeRectangle{{0.2, 0.2}, {0.5, 0.6}},
                                             std::vector<float>(128, 0.1f), 1, "1920le"));
  // The request needs the id of the face row, not that of the photo, so it is read back from the
  // table.
  int64_t faceID = 0;
  ASSERT_OK(lib->di->Db.Get()->QueryRowContext(lib->ctx, "SELECT id FROM face_embeddings WHERE media_id = ?", photo)
                .Scan(faceID));
  auto crop = Cache().cacheSupplyFunction(lib->ctx, {faceID, cache::kFaceThumbnailRep});
  ASSERT_OK(crop);
  ASSERT_GE(crop->size(), 3u);
  // 0xFF 0xD8 is the marker every JPEG file starts with.
  EXPECT_EQ((*crop)[0], 0xFF);
  EXPECT_EQ((*crop)[1], 0xD8);
  // The bytes returned must equal the file kept under the face's key in the access cache.
  EXPECT_EQ(*crop, fs_testing::ReadBytes(lib->accessCache->Reference(cache::NewFaceKey(faceID))));
}

// ---- Replacing the worker ----

TEST_F(CacheRequestsTest, RequestsQueuedBeforeAResetAreNotServedAndOneMadeAfterItIs) {
  held.hold = isBlocker;
  UseHeldSupplier();
  std::vector<int64_t> before;
  for (int64_t remote : {8001, 8002}) {
    // Both media can be downloaded, so an empty cache after the reset is due to the cancelled
    // context and not to missing data.
    Upload(remote, {{"1920le", remoteBytes(remote, "1920le")}});
    before.push_back(Seed(std::nullopt, remote));
  }
  Upload(8003, {{"1920le", remoteBytes(8003, "1920le")}});
  const int64_t after = Seed(std::nullopt, 8003);

  // Keeps the two requests below waiting in the queue until the reset, instead of being served at
  // once.
  ASSERT_TRUE(HoldAllThreads());
  for (int64_t id : before) core->RequestCache(id, "large");
  // Holding this pointer keeps the old worker's memory in use, so the fresh one cannot get the
  // same address and the comparison below means something.
  auto old = Cache().currentCacheWorker();
  Cache().resetCacheWorker();  // the held threads go on once the old worker's context ends
  EXPECT_NE(Cache().currentCacheWorker(), old);
  for (int64_t id : before) {
    // The drained requests still pass through the supplier once each, but their lookups fail, so
    // nothing is stored and no download is made.
    EXPECT_EQ(held.Count(id, "1920le"), 1u) << "drained under the cancelled context";
    EXPECT_FALSE(Cached("1920le", id)) << id;
  }
  EXPECT_THAT(lib->fake.RequestsTo("GET", "/api/v1/media/url"), IsEmpty());

  // The fresh worker has the same held supplier, but this id is no blocker and goes straight
  // through.
  core->RequestCache(after, "large");
  ASSERT_TRUE(WorkerDone());
  EXPECT_TRUE(Cached("1920le", after));
  EXPECT_EQ(fs_testing::ReadBytes(lib->accessCache->Reference(cache::NewPhotoRepKey("1920le", after))),
            BytesOf(remoteBytes(8003, "1920le")));

  // Once the core is closed a reset starts nothing.
  EXPECT_OK(core->Close());
  // Closing stops the worker without clearing the pointer, so the unchanged pointer shows that the
  // reset made no replacement.
  auto closed = Cache().currentCacheWorker();
  Cache().resetCacheWorker();
  EXPECT_EQ(Cache().currentCacheWorker(), closed);
}

// ---- Caching every uploaded medium ----

TEST_F(CacheRequestsTest, CacheItemsQueuesTheMissingEntriesAndReportsEachThenTheCount) {
  std::vector<int64_t> missing;
  // 250 items take the loop past its waits at j = 0, 100 and 200 and leave 49 requests for the
  // final wait.
  for (int64_t remote = 9000; remote < 9250; ++remote) {
    Upload(remote, {{"250h", remoteBytes(remote, "250h")}});
    missing.push_back(Seed(std::nullopt, remote));
  }
  // Two more whose entry exists already: skipped.
  for (int64_t remote : {9900, 9901}) {
    Upload(remote, {{"250h", remoteBytes(remote, "250h")}});
    const int64_t id = Seed(std::nullopt, remote);
    // Any stored bytes count as present, because cacheItems asks only whether the entry exists;
    // the total is therefore 250 and not 252.
    ASSERT_OK(cache::PutByteSlice(*lib->accessCache, BytesOf("cached"), cache::NewPhotoRepKey("250h", id)));
  }

  recordingTaskObserver observer;
  Cache().cacheItems(lib->ctx, "250h", observer);

  std::vector<std::string> want = {"message Downloading", "total 250"};
  // The loop reports its zero-based index, so the events run from "finished 0" to "finished 249",
  // while the closing message gives the full count.
  for (int j = 0; j < 250; ++j) want.push_back("finished " + std::to_string(j));
  want.push_back("message finished, cached 250 items");
  EXPECT_THAT(observer.Events(), ElementsAreArray(want));
  // Needs no WorkerDone, since cacheItems returns uncancelled only after the worker has finished.
  for (int64_t id : missing) EXPECT_TRUE(Cached("250h", id)) << id;
  EXPECT_EQ(lib->fake.RequestsTo("GET", "/api/v1/media/url").size(), 250u);
  EXPECT_THAT(LinesWith("waiting for cacheItems to finish"), ElementsAre(HasSubstr("level=DEBUG")));
}

// One early end of cacheItems: the message for the observer and, where there is one, the line
// expected in the log.
struct EarlyEndCase {
  std::string label;
  std::string rep;
  bool offline;
  std::string message;
  std::string logged;  // the ERROR line, if any
};

class CacheItemsEarlyEndTest : public CacheRequestsTest, public ::testing::WithParamInterface<EarlyEndCase> {};

TEST_P(CacheItemsEarlyEndTest, EndsWithItsMessageAndZeroCounts) {
  const EarlyEndCase& c = GetParam();
  Upload(9500, {{"1920le", remoteBytes(9500, "1920le")}});
  // This entry is missing, so without the early end there would be a request to log, and the empty
  // list at the end of the test means something.
  Seed(std::nullopt, 9500);
  platform->offline = c.offline;
  lib->log.writer->Clear();
  recordingTaskObserver observer;
  Cache().cacheItems(lib->ctx, c.rep, observer);
  EXPECT_THAT(observer.Events(), ElementsAre("message " + c.message, "total 0", "finished 0"));
  if (!c.logged.empty()) {
    EXPECT_THAT(LinesWith(c.logged), ElementsAre(AllOf(HasSubstr("level=ERROR"), HasSubstr("rep=" + c.rep))));
  }
  EXPECT_THAT(LinesWith("msg=\"cache requested\""), IsEmpty());
}

// "orig" is accepted by CacheAllReps but not here. The offline case leaves the log text empty,
// because that end logs no error.
INSTANTIATE_TEST_SUITE_P(
    Ends, CacheItemsEarlyEndTest,
    ::testing::Values(
        EarlyEndCase{"Orig", "orig", false, "Invalid representation", "invalid rep value for cacheItems"},
        EarlyEndCase{"HostName", "large", false, "Invalid representation", "invalid rep value for cacheItems"},
        EarlyEndCase{"Offline", "1920le", true, "Offline: cannot download", ""}),
    [](const auto& info) { return info.param.label; });

TEST_F(CacheRequestsTest, CacheItemsReportsAFailedListing) {
  // Makes the listing query fail. Unlike CacheAllReps, which returns the error, cacheItems reports
  // it only through the observer and the log.
  ASSERT_TRUE(lib->di->Db.Get()->ExecContext(lib->ctx, "ALTER TABLE media RENAME TO media_elsewhere"));
  recordingTaskObserver observer;
  Cache().cacheItems(lib->ctx, "150sq", observer);
  EXPECT_THAT(observer.Events(), ElementsAre("message Failed to scan media", "total 0", "finished 0"));
  EXPECT_THAT(LinesWith("failed to get cacheable media"), ElementsAre(HasSubstr("err=")));
  ASSERT_TRUE(lib->di->Db.Get()->ExecContext(lib->ctx, "ALTER TABLE media_elsewhere RENAME TO media"));
}

TEST_F(CacheRequestsTest, ACancelledCacheItemsStopsQueuingOrWaitingWithoutAFinalMessage) {
  for (int64_t remote : {9600, 9601}) {
    Upload(remote, {{"1920le", remoteBytes(remote, "1920le")}});
    Seed(std::nullopt, remote);
  }

  // Cancelled once the candidates are counted, before the first request.
  {
    auto [ctx, cancel] = WithCancel(lib->ctx);
    recordingTaskObserver observer;
    observer.onEvent = [cancel](const std::string& e) {
      // The hook fires inside SetTotal, so the loop's first look at ctx already finds it cancelled
      // and no request is made.
      if (e.starts_with("total")) cancel();
    };
    Cache().cacheItems(ctx, "1920le", observer);
    EXPECT_THAT(observer.Events(), ElementsAre("message Downloading", "total 2"));
    EXPECT_THAT(LinesWith("cacheItems cancelled by context"), ElementsAre(HasSubstr("level=INFO")));
    EXPECT_THAT(LinesWith("msg=\"cache requested\""), IsEmpty());
  }

  // Cancelled in the final wait: the second request is held by the supplier.
  held.hold = [](const cache::Request&, size_t n) { return n == 2; };
  // The first part cached nothing, so both media are still missing and the total is 2 again.
  UseHeldSupplier();
  auto [ctx, cancel] = WithCancel(lib->ctx);
  recordingTaskObserver observer;
  // On a thread of its own, because the call blocks in its final wait while the test cancels it.
  std::jthread run([&] { Cache().cacheItems(ctx, "1920le", observer); });
  // The call may not have reported "finished 1" yet, but ctx is tested only at the top of the
  // loop, so that event comes in any case.
  ASSERT_TRUE(held.release.WaitArrived(1));
  cancel();
  // The call returns while the worker is still held, which shows that a cancelled caller does not
  // wait for it.
  run.join();
  EXPECT_THAT(observer.Events(), ElementsAre("message Downloading", "total 2", "finished 0", "finished 1"));
  EXPECT_THAT(LinesWith("cacheItems wait cancelled by context"), ElementsAre(HasSubstr("level=INFO")));
  // Lets the held request finish, so that the core's waiting task can end as well.
  held.release.Open();
}

}  // namespace
}  // namespace orvanta::core
