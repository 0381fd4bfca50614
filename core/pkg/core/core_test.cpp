/*
 * Checks the pieces the core is assembled from (private folders, contexts, the adapters that turn
 * hub events into view-model calls) and then the whole core over a library signed in to a fake
 * service. The adapter tests hand in fakes that append one line per call to a shared list, so a
 * single comparison covers both the calls and their order. The core tests reach inside through
 * CoreAccess and judge by log lines, HTTP answers and the fake's state. Where a run must be in
 * progress, they first wait for a request, a gate or a latch, and only then close or destroy the
 * core.
 */
#include "core/core.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/service.h"
#include "crash/handler.h"
#include "db/database.h"
#include "db/repo.h"
#include "di/di.h"
#include "testing/logged_in_library.h"
#include "logging/leveler.h"
#include "platform/desktop_platform.h"
#include "search/face/cluster.h"
#include "sync/remote_sync.h"
#include "sync/upload_service.h"
#include "utils/error_testing.h"
#include "utils/gate_testing.h"
#include "utils/temp_dir_testing.h"
#include "webservice/media_web_service.h"
#include "core/core_testing.h"

namespace orvanta::core {
namespace {

using core_testing::CoreAccess;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// ---- setupDirectories ----

struct DirCase {
  std::string blocked;  // which folder's parent is a plain file; empty: none
  std::string text;     // the error's start
  std::vector<bool> made;  // data, cache, crash logs afterwards
};

class SetupDirectoriesTest : public ::testing::TestWithParam<DirCase> {};

TEST_P(SetupDirectoriesTest, MakesThePrivateFoldersInOrderAndStopsAtTheFirstFailure) {
  temp_dir_testing::TempDir tmp("setup_dirs");
  // Creating a folder below a plain file has to fail, so this file serves as the parent of the
  // blocked folder.
  std::ofstream(tmp.Join("file")) << "x";
  const auto path = [&](const std::string& name) {
    // With blocked "cache" the paths are a/data, file/cache and a/crash. The folder "a" does not
    // exist yet, so setupDirectories also has to create missing parents.
    return GetParam().blocked == name ? tmp.Join("file") + "/" + name : tmp.Join("a/" + name);
  };
  const std::string data = path("data"), cacheDir = path("cache"), crash = path("crash");
  Error err = setupDirectories(data, cacheDir, crash);
  if (GetParam().blocked.empty()) {
    EXPECT_OK(err);
  } else {
    ASSERT_TRUE(err);
    const std::string blockedPath = path(GetParam().blocked);
    // The message is the case's text, the full path and then the cause, as in "error creating
    // cache directory <path>: ...".
    EXPECT_THAT(err.Text(), HasSubstr(GetParam().text + " " + blockedPath + ": "));
    EXPECT_FALSE(err.Cause().Text().empty()) << "the cause stays attached";
  }
  const std::string all[] = {data, cacheDir, crash};
  for (size_t i = 0; i < 3; i++) {
    // Folders after the blocked one are checked too: with "cache" blocked, crash has a usable path
    // and must still be absent, which shows the work stopped at the failure.
    EXPECT_EQ(std::filesystem::is_directory(all[i]), GetParam().made[i]) << all[i];
    if (GetParam().made[i]) {
      struct stat st {};
      ASSERT_EQ(::stat(all[i].c_str(), &st), 0);
      // The low nine mode bits must be exactly 0700, so neither group nor others may enter.
      EXPECT_EQ(st.st_mode & 0777, 0700u) << all[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, SetupDirectoriesTest,
    ::testing::Values(DirCase{"", "", {true, true, true}},
                      DirCase{"data", "error creating data directory", {false, false, false}},
                      DirCase{"cache", "error creating cache directory", {true, false, false}},
                      DirCase{"crash", "error creating crashLogs directory", {true, true, false}}));

TEST(FolderNamePatternTest, MatchesEachForbiddenCharacterAlone) {
  for (char c : std::string(R"(/\?%*:|"<>,;=)")) {
    // FullMatch needs the pattern to cover the whole text, so each character is tried as a string
    // of length one.
    EXPECT_TRUE(re2::RE2::FullMatch(std::string(1, c), folderNamePattern())) << c;
  }
  for (const char* ok : {"a", " ", ".", "-", "_", "é", "ab"}) {
    EXPECT_FALSE(re2::RE2::FullMatch(ok, folderNamePattern())) << ok;
  }
}

// ---- Contexts ----

TEST(CoreContextTest, ForwardsToItsContextAndCancels) {
  // Two contexts are compared: child hangs on parent, while own has no link to it. Cancelling the
  // parent must therefore end child and leave own running until its own Cancel.
  auto [parent, cancelParent] = WithCancel(Context::Background());
  CoreContext child = NewCoreContextWithParent(parent);
  CoreContext own = NewCoreContext();
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(child.Deadline());
  cancelParent();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrorKind::Cancelled));
  EXPECT_FALSE(own.Done());
  // The cancellation has to be visible through the base reference as well, since code that takes a
  // Context sees only that.
  const Context& asContext = own;
  own.Cancel();
  EXPECT_TRUE(asContext.Done());
  EXPECT_TRUE(Is(own.Err(), ErrorKind::Cancelled));
}

// ---- Hub adapters ----

// Records the view-model calls the adapters make, in order.
struct Calls {
  std::mutex mu;
  std::vector<std::string> list;
  // Only the append is locked. The tests read list directly, so they must do it after the calls
  // have returned.
  void add(std::string s) {
    std::lock_guard lock(mu);
    list.push_back(std::move(s));
  }
};

class recordingGrid final : public GridViewModel {
 public:
  // Calls is held by reference and has to outlive the recorder and the adapter that owns it.
  explicit recordingGrid(Calls& c) : c_(c) {}
  void ReloadCollectionGrid(int64_t id) override { c_.add("grid.ReloadCollectionGrid " + std::to_string(id)); }
  void MediaChanged(int64_t id) override { c_.add("grid.MediaChanged " + std::to_string(id)); }
  void MediaHideChanged(int64_t id, bool h) override {
    // std::to_string prints a bool as 0 or 1, so hiding media 5 is recorded as
    // "grid.MediaHideChanged 5 1".
    c_.add("grid.MediaHideChanged " + std::to_string(id) + " " + std::to_string(h));
  }
  void MediaLikeChanged(int64_t id, bool l) override {
    c_.add("grid.MediaLikeChanged " + std::to_string(id) + " " + std::to_string(l));
  }
  void MediaStateUpdated(int64_t id, db::MediaState s) override {
    // The state is written as its underlying number, which is why the expected line for Uploading
    // ends in -3.
    c_.add("grid.MediaStateUpdated " + std::to_string(id) + " " + std::to_string(std::to_underlying(s)));
  }
  void MediaUploadProgressUpdated(int64_t id, int64_t u, int64_t t) override {
    c_.add("grid.MediaUploadProgressUpdated " + std::to_string(id) + " " + std::to_string(u) + "/" + std::to_string(t));
  }
  void ReloadGrid() override { c_.add("grid.ReloadGrid"); }
  void ScheduleReloadGrid() override { c_.add("grid.ScheduleReloadGrid"); }
  void SyncNavigationRoute(std::string_view route) override { c_.add("grid.SyncNavigationRoute " + std::string(route)); }
  void OpenViewerAndNavigateAtMedia(int64_t id) override { c_.add("grid.OpenViewer " + std::to_string(id)); }

 private:
  Calls& c_;
};

class recordingAlbum final : public AlbumRefresher {
 public:
  explicit recordingAlbum(Calls& c) : c_(c) {}
  void RefreshInBackgroundIfActive() override { c_.add("album.Refresh"); }
  void RefreshCoverInBackgroundIfActive(int64_t id) override { c_.add("album.RefreshCover " + std::to_string(id)); }

 private:
  Calls& c_;
};

class recordingWidget final : public MediaChangedReceiver {
 public:
  explicit recordingWidget(Calls& c) : c_(c) {}
  void MediaChanged(int64_t id) override { c_.add("widget.MediaChanged " + std::to_string(id)); }

 private:
  Calls& c_;
};

struct CacheCase {
  // Which view models are handed to the observer; an absent one is passed as a null pointer.
  bool grid, album, widget;
  std::vector<std::string> calls;
};

class ViewModelCacheObserverTest : public ::testing::TestWithParam<CacheCase> {};

TEST_P(ViewModelCacheObserverTest, ReachesThePresentViewModelsInOrder) {
  Calls calls;
  const CacheCase& c = GetParam();
  // All recorders write to the same list, so the comparison below also fixes the order grid,
  // album, widget.
  viewModelCacheObserver o(c.grid ? std::make_shared<recordingGrid>(calls) : nullptr,
                           c.album ? std::make_shared<recordingAlbum>(calls) : nullptr,
                           c.widget ? std::make_shared<recordingWidget>(calls) : nullptr);
  o.ItemCached(7, "/cache/7");
  EXPECT_EQ(calls.list, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Presence, ViewModelCacheObserverTest,
    ::testing::Values(
        CacheCase{true, true, true, {"grid.MediaChanged 7", "album.RefreshCover 7", "widget.MediaChanged 7"}},
        CacheCase{false, true, true, {"album.RefreshCover 7", "widget.MediaChanged 7"}},  // the desktop
        CacheCase{true, false, false, {"grid.MediaChanged 7"}}, CacheCase{false, false, false, {}}));

TEST(GridMediaChangedObserverTest, ForwardsEachEventAndRefreshesTheAlbumOnlyWhenPresent) {
  // Both turns use a fresh list. The expected calls differ by one line only, the album refresh.
  for (bool withAlbum : {true, false}) {
    SCOPED_TRACE(withAlbum);
    Calls calls;
    gridMediaChangedObserver o(std::make_shared<recordingGrid>(calls),
                               withAlbum ? std::make_shared<recordingAlbum>(calls) : nullptr);
    EXPECT_EQ(o.Identifier(), "grid_viewmodel");
    // Adding media only schedules a grid reload, whereas removing it reloads at once. This is why
    // "grid.ReloadGrid" stands twice in the expected list: once for MediaRemoved and once for the
    // direct ReloadGrid.
    o.MediaThumbUpdated(1, "/t");
    o.MediaAdded(MediaItem{});
    o.MediaRemoved(2);
    o.ReloadGrid();
    o.MediaStateUpdated(3, db::MediaState::Uploading);
    o.MediaLikeChanged(4, true);
    o.MediaHideChanged(5, true);
    o.UploadProgress(6, 10, 20);
    std::vector<std::string> want = {"grid.MediaChanged 1",      "grid.ScheduleReloadGrid",   "grid.ReloadGrid",
                                     "grid.ReloadGrid",          "grid.MediaStateUpdated 3 -3", "grid.MediaLikeChanged 4 1",
                                     "grid.MediaHideChanged 5 1"};
    // The album refresh belongs to the hide change, so it has to be inserted before the upload
    // progress line to keep the order.
    if (withAlbum) want.push_back("album.Refresh");
    want.push_back("grid.MediaUploadProgressUpdated 6 10/20");
    EXPECT_EQ(calls.list, want);
  }
}

TEST(CollectionAdaptersTest, GridReloadsTheAlbumOfMembershipChangesAndTheAlbumScreenRefreshesOnEveryEvent) {
  Calls calls;
  gridCollectionChangedObserver grid(std::make_shared<recordingGrid>(calls));
  albumCollectionChangedObserver album(std::make_shared<recordingAlbum>(calls));
  EXPECT_EQ(grid.Identifier(), "grid_collection_viewmodel");
  EXPECT_EQ(album.Identifier(), "album_collection_viewmodel");
  // The grid adapter receives all five events before the album adapter gets its first, so the
  // grid's lines come first in the list.
  for (CollectionObserver* o : std::initializer_list<CollectionObserver*>{&grid, &album}) {
    o->OnCollectionCreated(1);
    o->OnCollectionUpdated(2);
    o->OnCollectionDeleted(3);
    // The collection id and the media id differ on purpose: the expected
    // "grid.ReloadCollectionGrid 4" shows that the collection is reloaded, not media 40. Created,
    // updated and deleted collections leave no grid line.
    o->OnMediaAdded(4, 40);
    o->OnMediaRemoved(5, 50);
  }
  EXPECT_EQ(calls.list, (std::vector<std::string>{"grid.ReloadCollectionGrid 4", "grid.ReloadCollectionGrid 5",
                                                   "album.Refresh", "album.Refresh", "album.Refresh", "album.Refresh",
                                                   "album.Refresh"}));
}

// ---- The core over a library signed in to the fake ----

int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // substr(8) drops "Threads:", and stoi skips the blanks before the number, so "Threads: 12"
    // gives 12.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  // Reached when the status file cannot be read or has no such line.
  return -1;
}

// Waits (at most 20 seconds) until the process runs `n` threads or fewer.
bool threadsBackTo(int n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (threadCount() > n) {
    // The limit is tested only while there are still too many threads, so a count that is already
    // low enough returns true without sleeping.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The HTTP status of a GET, 0 when nothing answers.
long httpStatus(const std::string& url) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The limit covers the whole transfer. A request that runs into it fails and is reported as 0,
  // like a refused connection.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  // The body is discarded, but its full size has to be returned: curl treats a smaller count as a
  // write error and fails the transfer. The plus sign turns the lambda into a plain function
  // pointer, which the variadic setopt call needs.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

// The desktop platform with another name, as a mobile host reports one.
class namedPlatform final : public platform::DesktopPlatform {
 public:
  namedPlatform(std::string name, std::string dataDir, const slog::Logger& log)
      : DesktopPlatform("test-device", std::move(dataDir), log, false), name_(std::move(name)) {}
  Result<std::string> Name() override { return name_; }

 private:
  std::string name_;
};

class CoreTest : public fake::LoggedInLibraryTest {
 protected:
  std::shared_ptr<DesktopCore> Build() {
    // A failed build is recorded without stopping the test and gives null, so callers check the
    // pointer with ASSERT_TRUE before using it.
    auto made = NewDesktopCoreWithComponents(lib->platform, *lib->di);
    EXPECT_TRUE(made) << made.error().Text();
    return made ? *made : nullptr;
  }
  std::vector<std::string> LinesWith(std::string_view text) { return lib->log.LinesWith(text); }
  std::vector<std::string> CrashEvents() {
    // The lambda returns the events by value, so the test goes on with a copy and not with the
    // fake's live state.
    return lib->fake.WithState([](fake::FakeState& s) { return s.crashes.events; });
  }
  void ExpectLibraryClosed() {
    // A write is used as the probe: once the library is closed it must fail with an error that
    // says so. The ASSERT leaves only this helper, not the calling test.
    Error err = lib->repo->SetSetting(lib->ctx, "probe", "1");
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), HasSubstr("closed"));
  }
};

TEST_F(CoreTest, BuildsOverTheContainerInOrderServesWithTheTokenAndClosesCleanly) {
  auto core = Build();
  ASSERT_TRUE(core);

  // What the core resolved is the container's, and the services it built first came in its order.
  EXPECT_EQ(CoreAccess::Repo(*core), lib->repo);
  EXPECT_EQ(CoreAccess::ApiClient(*core), lib->client);
  EXPECT_EQ(CoreAccess::AccountService(*core), lib->accountService);
  EXPECT_EQ(CoreAccess::MediaWebService(*core), lib->di->MediaWebService.Get());
  EXPECT_EQ(CoreAccess::FaceClusterService(*core), lib->di->FaceClusterService.Get());
  std::vector<std::string> built;
  for (const std::string& l : LinesWith("msg=\"service built\"")) {
    // Log lines come in build order and each adds at most one of these names, so built holds them
    // in the order they were made. Lines about other services are ignored.
    for (const char* s : {"Translations", "FaceClusterService", "UploadService", "RemoteSyncService",
                          "MediaWebService", "SearchService"}) {
      if (l.find(std::string("service=") + s) != std::string::npos) built.push_back(s);
    }
  }
  EXPECT_EQ(built, (std::vector<std::string>{"Translations", "FaceClusterService", "UploadService",
                                             "RemoteSyncService", "MediaWebService", "SearchService"}));
  EXPECT_EQ(CoreAccess::PlatformName(*core), "desktop");
  EXPECT_EQ(CoreAccess::LastConnectionType(*core), "offline");
  EXPECT_EQ(core->desktopPlatform, lib->platform);
  EXPECT_TRUE(core->GetViewModels());

  auto initialized = LinesWith("initialized orvanta ^°^ core ");
  // ElementsAre with one matcher also requires that the line was logged exactly once.
  ASSERT_THAT(initialized, ElementsAre(AllOf(HasSubstr("level=INFO"), HasSubstr("locale="),
                                             HasSubstr("dataDir=" + lib->DataDirectory()), HasSubstr("cacheDir="),
                                             HasSubstr("baseUrl=" + lib->fake.BaseUrl()), HasSubstr("cores="))));
  EXPECT_THAT(LinesWith("iOS"), IsEmpty()) << "only a platform named iOS says so";

  // The loopback service answers only with the token.
  auto web = CoreAccess::MediaWebService(*core);
  EXPECT_EQ(httpStatus(web->BaseUrl() + "/api/v1/face?id=1"), 401);
  // Only the token check matters here, so any status but 401 will do, whatever the service says
  // about face 1.
  EXPECT_NE(httpStatus(web->BaseUrl() + "/api/v1/face?id=1&token=" + web->Secret()), 401);

  // On the desktop no grid adapter is filed on the hub.
  CoreAccess::Observer(*core)->ReloadGrid();
  CoreAccess::Observer(*core)->MediaHideChanged(1, true);
  EXPECT_THAT(LinesWith("grid_viewmodel"), IsEmpty());

  EXPECT_OK(core->Close());
  EXPECT_OK(core->Close()) << "a second Close answers as the first";
  // The same address and token that got past the check above now give 0, so nothing listens there
  // any more. The web pointer taken earlier is still held, which lets the test ask for them after
  // Close.
  EXPECT_EQ(httpStatus(web->BaseUrl() + "/api/v1/face?id=1&token=" + web->Secret()), 0);
  ExpectLibraryClosed();
  EXPECT_THAT(LinesWith("failed to close"), IsEmpty());
  EXPECT_THAT(LinesWith("still running at shutdown"), IsEmpty());
}

TEST_F(CoreTest, CloseCancelsABlockedTaskAndEndsItsThread) {
  auto core = Build();
  ASSERT_TRUE(core);
  // Counted before the task is set, so the final check requires its thread to be gone too.
  const int before = threadCount();
  // The answer is held back for two minutes, longer than any wait in this test, so the run can end
  // in time only by cancellation.
  lib->fake.Inject("GET", "/api/v1/account", fake::Injection::Delay(std::chrono::seconds(120)));
  std::atomic<bool> cancelled = false;
  auto account = CoreAccess::AccountService(*core);
  ReentrantGuard& task = CoreAccess::SetUploadTask(*core, [&](const Context& ctx) {
    auto fetched = account->FetchCurrentAccountInfo(ctx);
    // True only if the context has ended and the request failed as well; a plain network error
    // would leave it false.
    cancelled = ctx.Done() && fetched.Err;
  });
  task.Go(Context::Background());
  // Close must find the task inside its request. Without this wait it could cancel a run that had
  // not got there yet.
  ASSERT_TRUE(lib->fake.WaitForRequests("GET", "/api/v1/account", 1));

  EXPECT_OK(core->Close());
  // task refers to a guard of the core, which is closed here but still alive.
  EXPECT_FALSE(task.IsRunning());
  EXPECT_TRUE(cancelled);
  EXPECT_THAT(LinesWith("still running at shutdown"), IsEmpty());
  ExpectLibraryClosed();
  EXPECT_TRUE(threadsBackTo(before)) << threadCount() << " threads, " << before << " with the task";
}

TEST_F(CoreTest, DestroyingTheCoreWithoutCloseJoinsEveryTaskBeforeItsMembersGo) {
  auto core = Build();
  ASSERT_TRUE(core);
  // Each task is inside a slow step (a request the service holds), then does what a pass does at
  // its end: the sync pass starts the uploads, and each refreshes the settings screen.
  lib->fake.Inject("GET", "/api/v1/account", fake::Injection::Delay(std::chrono::seconds(120)));
  auto account = CoreAccess::AccountService(*core);
  // The runs get a raw pointer: a shared one would keep the core alive, and the reset below would
  // destroy nothing.
  OrvantaCore* raw = core.get();
  std::atomic<int> ended = 0;
  for (const char* name : {"sync", "gridRemoteSync", "index", "upload"}) {
    // string_view compares the text; comparing the bare pointers would not.
    const bool sync = std::string_view(name) == "sync";
    ReentrantGuard& task = CoreAccess::SetTask(*core, name, [account, raw, sync, &ended](const Context& ctx) {
      (void)account->FetchCurrentAccountInfo(ctx);
      // This start arrives while the core is being destroyed, and startUploads itself may wait for
      // the upload task or start it again. The destruction has to cope with both.
      if (sync) raw->StarUploads();
      raw->RefreshSettingsViewModel();
      ended++;
    });
    task.Go(Context::Background());
  }
  // Four requests mean that all four tasks are inside their slow step before the core is
  // destroyed.
  ASSERT_TRUE(lib->fake.WaitForRequests("GET", "/api/v1/account", 4));

  // The runs end, and their guards' threads are joined, before the destruction returns.
  core.reset();
  // At least four, not exactly: the start made by the sync run can send the upload body round once
  // more.
  EXPECT_GE(ended.load(), 4) << "every run ended before the core went";
  EXPECT_THAT(LinesWith("still running at shutdown"), IsEmpty());
  EXPECT_THAT(LinesWith("core kept"), IsEmpty());
}

TEST_F(CoreTest, ATaskThatOutlivesTheBoundKeepsTheCoreItUses) {
  auto core = Build();
  ASSERT_TRUE(core);
  // Both Close and the destruction use up this limit while the run is held, so a short one keeps
  // the test quick.
  CoreAccess::SetTaskShutdownLimit(*core, std::chrono::milliseconds(300));
  // A run deaf to cancellation, held until the test lets it go; then it uses the core.
  gate_testing::Gate inside, release, finished;
  OrvantaCore* raw = core.get();
  ReentrantGuard& task = CoreAccess::SetTask(*core, "index", [&, raw](const Context&) {
    inside.Open();
    // The run ignores its context and waits for the gate alone. The 60 seconds only keep a failed
    // test from hanging.
    EXPECT_TRUE(release.Wait(std::chrono::seconds(60)));
    // By now the test has dropped its pointer to the core, so this call and the next are valid
    // only because the core was kept.
    raw->RefreshSettingsViewModel();
    EXPECT_TRUE(raw->GetViewModels());
    finished.Open();
  });
  task.Go(Context::Background());
  ASSERT_TRUE(inside.Wait(std::chrono::seconds(60)));

  // Close waits for it within its bound, then closes the library under it.
  EXPECT_OK(core->Close());
  EXPECT_THAT(LinesWith("core task still running at shutdown"), ElementsAre(HasSubstr("task=index")));
  ExpectLibraryClosed();
  // The destruction waits within the bound too, and then keeps the core for the run.
  core.reset();
  // The first line came from Close and the second from the destruction, which waited again for the
  // same run.
  EXPECT_THAT(LinesWith("core task still running at shutdown"), SizeIs(2));
  EXPECT_THAT(LinesWith("core kept for the rest of the process: a task is still running"),
              ElementsAre(HasSubstr("level=ERROR")));
  // The run is still held at its gate, so the destruction returned without waiting for its end.
  EXPECT_FALSE(finished.IsOpen());

  release.Open();
  // The run uses gates that live in this function, so the test must not return before the run has
  // passed its last one.
  EXPECT_TRUE(finished.Wait(std::chrono::seconds(60)));
}

TEST_F(CoreTest, TheCrashContextCarriesTheStoredAccount) {
  auto core = Build();
  ASSERT_TRUE(core);
  CoreAccess::CrashHandler(*core)->CaptureCrashWithTrace("boom", "stack");
  auto events = CrashEvents();
  // The count is asserted, not just expected, because the next line reads the first event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0], HasSubstr("\"accountId\":\"" + std::to_string(lib->account.account.id) + "\""));
  EXPECT_OK(core->Close());
}

class SignedOutCoreTest : public CoreTest {
 protected:
  // GoogleTest constructs the fixture before it calls SetUp, so the option is already in place
  // there.
  SignedOutCoreTest() { options.login = fake::LoggedInLibrary::Login::None; }
};

TEST_F(SignedOutCoreTest, TheCrashContextHasNoAccountWithoutOne) {
  auto core = Build();
  ASSERT_TRUE(core);
  CoreAccess::CrashHandler(*core)->CaptureCrashWithTrace("boom", "stack");
  auto events = CrashEvents();
  ASSERT_EQ(events.size(), 1u);
  // Without an account the key itself must be missing; an empty or zero id would fail this check.
  EXPECT_THAT(events[0], Not(HasSubstr("accountId")));
  EXPECT_OK(core->Close());
}

TEST_F(CoreTest, OnlyAPlatformNamedIOSLogsTheThreadLimit) {
  auto ios = std::make_shared<namedPlatform>("iOS", lib->DataDirectory(), lib->log.logger);
  // Built with the general factory, not the desktop one the other tests use, and with a platform
  // whose name alone makes it count as iOS.
  auto made = NewOrvantaCoreWithComponents(ios, *lib->di);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_THAT(LinesWith("iOS platform detected"), ElementsAre(HasSubstr("level=INFO")));
  EXPECT_EQ(CoreAccess::PlatformName(**made), "iOS");
  EXPECT_OK((*made)->Close());
}

TEST_F(CoreTest, AFailureAtTheViewModelsLeavesNoListenerAndTheLibraryClosed) {
  // Renaming the table makes the build fail at a step that reads sync_folder, by which time
  // earlier parts of the core already exist and have to be taken down again.
  ASSERT_TRUE(lib->di->Db.Get()->ExecContext(lib->ctx, "ALTER TABLE sync_folder RENAME TO sync_folder_elsewhere"));
  auto made = NewDesktopCoreWithComponents(lib->platform, *lib->di);
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().Text(), HasSubstr("sync_folder"));
  // The container still hands out the web service after the failed build, so its address and token
  // can be used to show that nothing answers.
  auto web = lib->di->MediaWebService.Get();
  EXPECT_EQ(httpStatus(web->BaseUrl() + "/api/v1/face?id=1&token=" + web->Secret()), 0);
  ExpectLibraryClosed();
}

struct FlagCase {
  // The two flags are stored before the call; start is the level in force at that moment and want
  // the level expected after it.
  bool recordLogs, debugLogs;
  slog::Level start, want;
};

class LoggingFlagsTest : public CoreTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(LoggingFlagsTest, RecordOrDebugLogsRaiseTheLevelToDebugAndNeverLowerIt) {
  auto core = Build();
  ASSERT_TRUE(core);
  const FlagCase& c = GetParam();
  ASSERT_OK(lib->repo->SetFeatureEnabled(lib->ctx, "record_logs", c.recordLogs));
  ASSERT_OK(lib->repo->SetFeatureEnabled(lib->ctx, "debug_logs", c.debugLogs));
  auto leveler = CoreAccess::Leveler(*core);
  leveler->SetLevel(c.start);
  // Cleared after the build, so that only lines from the call below are counted.
  lib->log.writer->Clear();
  CoreAccess::ApplyLoggingFeatureFlags(*core);
  EXPECT_EQ(leveler->Level(), c.want);
  // One line if either flag is on, none otherwise. With both flags off the level stays as it was:
  // Debug stays Debug and Warn stays Warn.
  EXPECT_EQ(LinesWith("debug logs enabled due to feature flag").size(), c.recordLogs || c.debugLogs ? 1u : 0u);
  EXPECT_OK(core->Close());
}

INSTANTIATE_TEST_SUITE_P(Flags, LoggingFlagsTest,
                         ::testing::Values(FlagCase{true, false, slog::LevelWarn, slog::LevelDebug},
                                           FlagCase{false, true, slog::LevelInfo, slog::LevelDebug},
                                           FlagCase{false, false, slog::LevelDebug, slog::LevelDebug},
                                           FlagCase{false, false, slog::LevelWarn, slog::LevelWarn}));

// ---- Asynchronous calls ----

class recordingCallback final : public asyncCallback<int> {
 public:
  void Error(const std::string& message) override { done("error " + message); }
  void Result(const int& result) override { done("result " + std::to_string(result)); }

  std::string outcome;
  std::thread::id thread;
  // Counts down once, so a callback object serves a single call. outcome and thread are written
  // before the count-down, and whoever has seen the latch open can read them without a lock.
  std::latch finished{1};

 private:
  void done(std::string s) {
    outcome = std::move(s);
    thread = std::this_thread::get_id();
    finished.count_down();
  }
};

bool waitFor(std::latch& l) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // std::latch has no wait with a time limit, so it is polled. try_wait may now and then answer
  // false although the latch is open; the next turn corrects that.
  while (!l.try_wait()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(CoreTest, WrapSyncCallReportsFromItsOwnTaskAndIsRefusedAfterClose) {
  auto core = Build();
  ASSERT_TRUE(core);
  std::function<Result<int>(const Context&, const int&)> twice = [](const Context&, const int& n) -> Result<int> {
    // Together the two inputs cover both callback methods: 21 arrives as Result 42, and -1 as
    // Error "negative".
    if (n < 0) return Fail(Error("negative"));
    return 2 * n;
  };
  for (auto [param, want] : {std::pair{21, "result 42"}, std::pair{-1, "error negative"}}) {
    auto cb = std::make_shared<recordingCallback>();
    CoreAccess::Runtime(*core).wrapSyncCall<int, int>(Context::Background(), param, twice, cb);
    ASSERT_TRUE(waitFor(cb->finished));
    EXPECT_EQ(cb->outcome, want);
    // The callback must not run on the thread that made the call.
    EXPECT_NE(cb->thread, std::this_thread::get_id());
  }

  // A call still running when the core closes sees its context end.
  std::latch started(1);
  std::function<Result<int>(const Context&, const int&)> blocking = [&](const Context& ctx, const int&) -> Result<int> {
    started.count_down();
    // The caller passes the background context, which never ends by itself, so this wait ends only
    // when closing the core cancels the context the call was given.
    ctx.Wait();
    return Fail(ctx.Err());
  };
  auto running = std::make_shared<recordingCallback>();
  CoreAccess::Runtime(*core).wrapSyncCall<int, int>(Context::Background(), 0, blocking, running);
  // The call has to be running before Close. One that had not started could be refused instead,
  // like the late call below, and would report another error.
  started.wait();
  EXPECT_OK(core->Close());
  ASSERT_TRUE(waitFor(running->finished));
  EXPECT_EQ(running->outcome, "error context canceled");

  auto late = std::make_shared<recordingCallback>();
  CoreAccess::Runtime(*core).wrapSyncCall<int, int>(Context::Background(), 1, twice, late);
  ASSERT_TRUE(waitFor(late->finished));
  // A refused call is still answered through its callback, again from another thread, so a caller
  // that waits for an outcome gets one even after Close.
  EXPECT_EQ(late->outcome, "error executor closed");
  EXPECT_NE(late->thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace orvanta::core
