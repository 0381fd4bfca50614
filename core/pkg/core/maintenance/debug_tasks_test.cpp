/*
 * Runs the maintenance tasks by name through the core's RunTaskCtx and checks what they leave
 * behind: database rows, cache folders and entries, requests and crash events at the fake service,
 * invalidations and log lines. Tests plant photos, faces, labels and cached files through the
 * fixture, whose Run hands one shared recorder to the task as its observer. Log lines and
 * invalidations pile up over a test, so later checks count in the earlier runs. Counting is also
 * driven directly, with a step short enough for a test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cache/access_cache.h"
#include "cache/file_cache.h"
#include "cache/key.h"
#include "core/core.h"
#include "core/core_testing.h"
#include "core/maintenance/maintenance_area.h"
#include "core/search_core_testing.h"
#include "core/task_observer_testing.h"
#include "db/repo.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"

namespace orvanta::core {
namespace {

using core_testing::CoreAccess;
using task_observer_testing::RecordingTaskObserver;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Cuts at each comma and keeps blanks, so "a, b" gives "a" and " b". The piece after the last
// comma is added after the loop; text without a comma comes back whole as one piece, and a
// trailing comma adds an empty one.
std::vector<std::string> splitAtCommas(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
    out.push_back(text.substr(start, comma - start));
  }
  out.push_back(text.substr(start));
  return out;
}

class DebugTasksTest : public search_core_testing::SearchCoreTest {
 protected:
  Error Run(const std::string& name) { return core->RunTaskCtx(lib->ctx, name, rec); }
  size_t CrashEvents() {
    return lib->fake.WithState([](fake::FakeState& s) { return s.crashes.events.size(); });
  }
  int64_t Count(const std::string& sql) { return std::stoll(Query(sql)); }
  std::string CacheDir() { return lib->DataDirectory() + "/cache"; }
  void Cache(const cache::Key& key) {
    const std::string bytes = "cached bytes";
    ASSERT_OK(cache::PutByteSlice(*lib->accessCache,
                                  std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), key));
  }
  // A folder of the cache folder with one file in it.
  void Folder(const std::string& name) {
    std::filesystem::create_directories(CacheDir() + "/" + name);
    std::ofstream(CacheDir() + "/" + name + "/file") << "x";
  }

  RecordingTaskObserver rec;
};

TEST_F(DebugTasksTest, TaskNamesListsTheTwentyOneNamesInOrder) {
  const std::vector<std::string> want = {
      "Reset Local Cursor",     "Run Search Indexer",          "Clear Search Index",
      "Clear Tombstones",       "Reset Remote Cursor",         "Clear media cache",
      "Reset face clusters",    "Cluster unclustered faces",   "Delete duplicate media",
      "Boom!",                  "Send Crash Report",           "Cache square thumbnails",
      "Cache 1920le thumbnails", "Purge cache",                "Clean OCR Labels",
      "Reindex OCR Labels",     "Clean Classification Labels", "Reindex Classification Labels",
      "Remove all Face Data",   "Repair Time Machine",         "Count 100",
  };
  const std::string names = core->TaskNames();
  EXPECT_THAT(splitAtCommas(names), ElementsAreArray(want));
  EXPECT_THAT(names, Not(HasSubstr(", ")));
  EXPECT_THAT(LinesWith("called TaskNames"), SizeIs(1));
}

TEST_F(DebugTasksTest, ANameMustMatchExactly) {
  // Near misses in letter case, in blanks before, after and inside the name, and in a missing "!":
  // nothing is trimmed or folded to a real task.
  for (const char* name : {"", "count 100", "Count 100 ", " Count 100", "Count  100", "Boom", "BOOM!"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Run(name).Text(), "invalid task name");
  }
  EXPECT_THAT(LinesWith("called RunTask"), Contains(HasSubstr("taskName=\"count 100\"")));
  // The name is resolved before the observer is touched, so a wrong one reports not even a total.
  EXPECT_THAT(rec.Events(), IsEmpty());
}

TEST_F(DebugTasksTest, CountingReportsEachStepAndStopsAtOnceWhenCancelled) {
  // Cancelled while the third step waits: 0 and 1 are reported, then the cancellation.
  auto [ctx, cancel] = WithCancel(lib->ctx);
  // The recorder calls this with each event, so the cancellation comes right after step 1 is
  // reported and before step 2 is. The init-capture gives the callback its own copy of cancel.
  rec.onEvent = [cancel = cancel](const std::string& e) {
    if (e == "message Counting 1") cancel();
  };
  Error err = CoreAccess::Maintenance(*core).Count100(ctx, rec, std::chrono::milliseconds(5));
  EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << err.Text();
  // Each step gives two events, the number and then the message. Step 2 is missing, so the
  // cancellation is seen before another step is reported.
  EXPECT_THAT(rec.Events(), ElementsAre("total 100", "finished 0", "message Counting 0", "finished 1", "message Counting 1"));

  // Uncancelled it counts to 99 and succeeds.
  RecordingTaskObserver full;
  ASSERT_OK(CoreAccess::Maintenance(*core).Count100(lib->ctx, full, std::chrono::microseconds(10)));
  auto events = full.Events();
  // One total and two events for each of the 100 steps: 1 + 2 * 100 = 201. It is an ASSERT because
  // the next line steps back two from the end.
  ASSERT_THAT(events, SizeIs(201));
  EXPECT_THAT(std::vector(events.end() - 2, events.end()), ElementsAre("finished 99", "message Counting 99"));

  // By name, with the one-second step, a cancelled context returns before the first step.
  RecordingTaskObserver named;
  auto [done, stop] = WithCancel(lib->ctx);
  stop();
  err = core->RunTaskCtx(done, "Count 100", named);
  EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << err.Text();
  // The total is reported even so; the cancellation is seen before step 0.
  EXPECT_THAT(named.Events(), ElementsAre("total 100"));
}

TEST_F(DebugTasksTest, CrashTasksEachLeaveOneCrashEventAndSucceed) {
  const struct {
    const char* name;
    const char* message;
  } cases[] = {
      {"Send Crash Report", "something stupid happened"},
      {"Boom!", "FailingMethod"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps the first case's event while the second runs, so each case is measured
    // against the count just before it.
    const size_t before = CrashEvents();
    EXPECT_OK(Run(c.name));
    auto events = lib->fake.WithState([](fake::FakeState& s) { return s.crashes.events; });
    ASSERT_THAT(events, SizeIs(before + 1));
    EXPECT_THAT(events.back(), HasSubstr(c.message));
  }
}

TEST_F(DebugTasksTest, AnExceptionInATaskIsRecordedAndItsPanicReachesTheCaller) {
  // Makes the recorder throw from its total callback, which Count 100 calls before its first step.
  // Unlike the crash tasks above, whose Run succeeds, this failure comes back as a Panic error and
  // is recorded as well, both with the same text.
  rec.throwOnTotal = true;
  Error err = Run("Count 100");
  EXPECT_TRUE(Is(err, ErrorKind::Panic)) << err.Text();
  EXPECT_THAT(err.Text(), HasSubstr("observer broke"));
  auto events = lib->fake.WithState([](fake::FakeState& s) { return s.crashes.events; });
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_THAT(events[0], HasSubstr("observer broke"));
}

TEST_F(DebugTasksTest, ClearingTheMediaCacheEvictsOnlyTheLeastRecentlyUsedEvictableEntry) {
  const int64_t a = Photo(), b = Photo();
  Cache(cache::NewPhotoRepKey("150sq", a));
  ASSERT_OK(Run("Clear media cache")) << "square thumbnails are never evicted";
  EXPECT_TRUE(lib->accessCache->Has(cache::NewPhotoRepKey("150sq", a)));

  Cache(cache::NewPhotoRepKey("1920le", a));
  Cache(cache::NewPhotoRepKey("1920le", b));
  ASSERT_OK(Run("Clear media cache"));
  // Each Has gives 0 or 1: a sum of 2 would mean nothing was evicted, 0 that both were. The check
  // takes either survivor, as the two entries were cached one right after the other.
  const int left = int(lib->accessCache->Has(cache::NewPhotoRepKey("1920le", a))) +
                   int(lib->accessCache->Has(cache::NewPhotoRepKey("1920le", b)));
  EXPECT_EQ(left, 1);
  EXPECT_TRUE(lib->accessCache->Has(cache::NewPhotoRepKey("150sq", a)));
}

TEST_F(DebugTasksTest, PurgingTheCacheEmptiesItsFoldersAndSucceedsWithoutThem) {
  // The test has made no folder yet: a missing one still gets its log line and is no failure.
  ASSERT_OK(Run("Purge cache"));
  // The access stats, then the five folders.
  EXPECT_THAT(LinesWith("purging "), SizeIs(6));
  EXPECT_THAT(LinesWith("failed to clear cache"), IsEmpty());

  const int64_t a = Photo();
  Cache(cache::NewPhotoRepKey("1920le", a));
  for (const char* f : {"150sq", "250h", "chunks", "orig"}) Folder(f);
  ASSERT_OK(Run("Purge cache"));
  EXPECT_FALSE(lib->accessCache->Has(cache::NewPhotoRepKey("1920le", a)));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cache_access_stat"), 0);
  for (const char* f : {"150sq", "250h", "1920le", "chunks", "orig"}) {
    EXPECT_FALSE(std::filesystem::exists(CacheDir() + "/" + f)) << f;
  }
  // The first run's six lines are still in the log: 6 + 6 = 12.
  EXPECT_THAT(LinesWith("purging "), SizeIs(12));
  EXPECT_THAT(LinesWith("failed to clear cache"), IsEmpty());
}

TEST_F(DebugTasksTest, RemovingAllFaceDataDeletesThePersonsOnTheServiceAndHere) {
  // Without persons the removal is still sent, with no ids.
  ASSERT_OK(Run("Remove all Face Data"));
  auto removals = lib->fake.RequestsTo("DELETE", "/api/v1/search-label");
  ASSERT_THAT(removals, SizeIs(1));
  EXPECT_EQ(removals[0].target, "/api/v1/search-label?id=");
  EXPECT_THAT(lib->fake.RequestsTo("DELETE", "/api/v1/search-label/purge"), SizeIs(1));

  const int64_t m = Photo();
  const int64_t anna = Person("Anna"), ben = Person("Ben");
  Face(1, m, anna);
  Face(2, m, ben);
  const int64_t owner = lib->account.account.id;
  lib->fake.WithState([&](fake::FakeState& s) {
    // The service's side of the two persons, owned by the logged-in account; these ids must match
    // the remote ids set in the update below.
    for (int64_t id : {9101, 9102}) s.labels.labels[id] = fake::FakeSearchLabel{.id = id, .owner = owner};
  });
  // Maps the first person to 9101 and the next to 9102 whatever their local ids: with anna = 4 the
  // parameter is 3, so 9100 + 4 - 3 = 9101 and, for ben = 5, 9102. This relies on the two ids
  // being consecutive.
  ASSERT_OK(Library().ExecContext(lib->ctx, "UPDATE clusters SET remote_id = CAST(9100 + id - ? AS TEXT)", anna - 1));
  Folder("face");
  Folder("clusters");
  // Drops the first run's requests, so the SizeIs(1) below counts this run's removal alone.
  lib->fake.ClearRequests();

  ASSERT_OK(Run("Remove all Face Data"));
  removals = lib->fake.RequestsTo("DELETE", "/api/v1/search-label");
  ASSERT_THAT(removals, SizeIs(1));
  EXPECT_THAT(removals[0].query, ::testing::AnyOf("id=9101,9102", "id=9102,9101"));
  EXPECT_EQ(lib->fake.WithState([](fake::FakeState& s) { return s.labels.labels.size(); }), 0u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM face_embeddings"), 0);
  EXPECT_FALSE(std::filesystem::exists(CacheDir() + "/face"));
  EXPECT_FALSE(std::filesystem::exists(CacheDir() + "/clusters"));
  // One for each run: the run without persons invalidates too.
  EXPECT_THAT(Invalidations(), ElementsAre("face data cleaned", "face data cleaned"));
}

TEST_F(DebugTasksTest, AFailedFaceDataRemovalStopsThereAndStillInvalidates) {
  const struct {
    const char* path;
    const char* prefix;
    int64_t removals;  // DELETE requests to the search labels
  } cases[] = {
      {"/api/v1/search-label", "failed to remove clusters from server: ", 1},
      {"/api/v1/search-label/purge", "failed to purge deleted clusters from server: ", 1},
  };
  const int64_t m = Photo();
  Face(1, m, Person("Anna"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Without this the first case's 500 would still hit the removal in the second case, and the
    // purge would not be reached.
    lib->fake.ClearInjections();
    lib->fake.Inject("DELETE", c.path, fake::Injection::Answer(500, "{}"));
    Error err = Run("Remove all Face Data");
    EXPECT_THAT(err.Text(), ::testing::StartsWith(c.prefix));
    // Holds for both cases, so the local rows go only after the service has accepted the removal
    // and the purge.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM face_embeddings"), 1) << "nothing cleared here";
  }
  EXPECT_THAT(Invalidations(), ElementsAre("face data cleaned", "face data cleaned"));
}

TEST_F(DebugTasksTest, CleaningALabelTypeLeavesTheOthersAndRepairingTheDatesRebuildsThem) {
  const int64_t a = Photo(), b = Photo();
  // The first argument is the label type the queries below filter on: 2 for text recognition, 3
  // for classification and 0 for dates.
  Label(2, 1, "stop", {a, b});
  Label(3, 1, "dog", {a});
  Label(0, 0, "1999", {a});
  const struct {
    const char* task;
    int64_t type;
  } cases[] = {{"Clean OCR Labels", 2}, {"Clean Classification Labels", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    ASSERT_OK(Run(c.task));
    EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM search_label WHERE label_type = {}", c.type)), 0);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM search_label WHERE label_type = 0"), 1);
  EXPECT_THAT(Invalidations(), ElementsAre("search labels cleared", "search labels cleared"));

  // The date labels come back from the media's capture times, not the planted "1999".
  ASSERT_OK(Run("Repair Time Machine"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM search_label WHERE label_type = 0 AND text = '1999'"), 0);
  // The list still starts with the two entries from the cleaning runs; the repair adds a clearing
  // and then the reindexing.
  EXPECT_THAT(Invalidations(), ElementsAre("search labels cleared", "search labels cleared", "search labels cleared",
                                           "label type reindexed"));
}

TEST_F(DebugTasksTest, ReindexingTextRecognitionFailsOnTheDesktop) {
  // The 2 is the type that "Clean OCR Labels" clears in the test above: cleaning works without an
  // indexer, reindexing needs one.
  EXPECT_EQ(Run("Reindex OCR Labels").Text(), "indexer 2 not found");
}

TEST_F(DebugTasksTest, CursorResetsEmptyTheirSettings) {
  const std::vector<std::string> remote = {"remoteCollectionCursor", "remoteMediaCursor", "remoteSearchLabelCursor",
                                           "remoteCollectionMediaCursor"};
  for (const std::string& key : remote) ASSERT_OK(lib->repo->SetSetting(lib->ctx, key, "cursor-" + key));
  ASSERT_OK(lib->repo->SetSetting(lib->ctx, "localMediaCursor", "local"));
  auto folder = lib->repo->AddSyncDirectory(lib->ctx, "/photos", true);
  ASSERT_OK(folder);
  ASSERT_OK(lib->repo->SetSyncDirectoryLastScan(lib->ctx, folder->ID, Time::Now()));

  ASSERT_OK(Run("Reset Remote Cursor"));
  // A setting that is gone reads as <absent> and fails, so the reset has to keep the entry.
  for (const std::string& key : remote) EXPECT_EQ(lib->repo->GetSetting(lib->ctx, key).value_or("<absent>"), "") << key;
  EXPECT_EQ(lib->repo->GetSetting(lib->ctx, "localMediaCursor"), std::optional<std::string>("local"));

  ASSERT_OK(Run("Reset Local Cursor"));
  EXPECT_EQ(lib->repo->GetSetting(lib->ctx, "localMediaCursor"), std::optional<std::string>(""));
  auto folders = lib->repo->GetSyncDirectories(lib->ctx);
  ASSERT_OK(folders);
  // The folder itself outlives the reset; only its scan time goes. The ASSERT guards the index
  // below.
  ASSERT_THAT(*folders, SizeIs(1));
  EXPECT_FALSE((*folders)[0].LastScan.has_value());
}

TEST_F(DebugTasksTest, ClearingTombstonesAndTheSearchIndexRemovesThem) {
  const int64_t gone = Photo(), kept = Photo();
  Label(3, 1, "dog", {kept});
  ASSERT_OK(lib->repo->TombstoneMedia(lib->ctx, gone));
  ASSERT_OK(Run("Clear Tombstones"));
  EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM media WHERE id = {}", gone)), 0);
  EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM media WHERE id = {}", kept)), 1);

  ASSERT_OK(Run("Clear Search Index"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM search_label"), 0);
  EXPECT_THAT(LinesWith("name=ResetSearchIndex"), Not(IsEmpty()));
}

TEST_F(DebugTasksTest, TheLongTasksRunWhatTheirNamesSay) {
  const struct {
    const char* name;
    const char* line;  // a log line only that task's callee writes
  } cases[] = {
      {"Run Search Indexer", "Starting face clustering"},
      {"Reset face clusters", "face clustering rebuilt"},
      {"Cluster unclustered faces", "face clustering finished"},
      {"Delete duplicate media", "deduplication finished"},
      {"Cache square thumbnails", "rep=150sq"},
      {"Cache 1920le thumbnails", "rep=1920le"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log spans the whole loop, so this fails if an earlier case already wrote the line and
    // the check after Run would prove nothing. A new case needs a line that none of the cases
    // before it writes.
    EXPECT_THAT(LinesWith(c.line), IsEmpty());
    EXPECT_OK(Run(c.name));
    EXPECT_THAT(LinesWith(c.line), Not(IsEmpty()));
  }
}

}  // namespace
}  // namespace orvanta::core
