/*
 * Drives the loss of a session end to end against a fake service. A 401 on an account request only
 * sets a mark; the next guarded core operation that finds an account takes it and runs one forced
 * logout before returning. The fixture's helpers provoke the rejection, count logout requests and
 * table rows, and search the captured log. Hooks, injections and library contents must therefore
 * be in place before the first guarded call after a rejection, since that call consumes the mark.
 * The later tests cover the crash guard around such operations, the collecting of internal errors,
 * and the slot for the login request in flight.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "account/service.h"
#include "api/api.h"
#include "core/core.h"
#include "core/core_testing.h"
#include "core/desktop_core_testing.h"
#include "crash/handler.h"
#include "db/database.h"
#include "db/repo.h"
#include "di/di.h"
#include "sync/remote_sync.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"
#include "utils/slog_testing.h"
#include "viewmodels/app_view_model.h"

namespace orvanta::core {
namespace {

using core_testing::CoreAccess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The count is atomic because the hook runs on whichever thread took the mark, which in some tests
// is a worker thread and not the one that reads it.
class recordingHook final : public SessionInvalidatedObserver {
 public:
  void SessionInvalidated() override { calls++; }
  std::atomic<int> calls = 0;
};

class SessionTest : public desktop_core_testing::DesktopCoreTest {
 protected:
  std::vector<std::string> Lines() { return lib->log.Lines(); }
  // Matches by substring and returns whole lines, so a test can check both how often a message was
  // logged and its level or attributes.
  std::vector<std::string> LinesWith(std::string_view text) {
    std::vector<std::string> out;
    for (const std::string& l : Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // The service rejects the session at an account refresh.
  void RejectSession() {
    // Times(1) limits the rejection to this one refresh. The call goes to the account service
    // directly and not through the core, so no guarded operation ends here and the mark stays set
    // until the test runs one.
    lib->fake.Inject("GET", "/api/v1/account", fake::Injection::Answer(401, R"({"code":"unauthorized"})").Times(1));
    EXPECT_TRUE(lib->accountService->FetchCurrentAccountInfo(lib->ctx).Err);
  }
  // Counts requests sent, whatever the answer, so a logout the service refuses still counts as
  // one.
  size_t Logouts() { return lib->fake.RequestsTo("POST", "/api/v1/account/logout").size(); }
  int64_t Count(const std::string& table) {
    // Starts at -1 so that a read which fails without touching n is not mistaken for an empty
    // table.
    int64_t n = -1;
    EXPECT_OK(lib->di->Db.Get()->QueryRowContext(lib->ctx, "SELECT COUNT(*) FROM " + table).Scan(n)) << table;
    return n;
  }
  // Pulls the fake's media into the library, holding the sync lock as a pass does.
  Error Pull() {
    auto sync = lib->di->RemoteSyncService.Get();
    // logoutAccount takes this same lock, so a pull in progress holds the wipe back until it has
    // finished writing.
    return sync->WithSyncLock(lib->ctx, [&]() -> Error {
      auto pulled = sync->SyncRemoteMediaChanges(lib->ctx, nullptr, nullptr);
      return pulled ? Error() : pulled.error();
    });
  }
  int64_t AddRemoteMedium(const std::string& name) {
    api::MediaMetaData md;
    md.Name = name;
    md.Width = 40;
    md.Height = 30;
    md.FileSize = 1234;
    md.Timestamp = Time::Date(2023, 7, 14, 18, 30, 5, 0, 7200);
    auto keys = lib->fake.WithState(
        [&](fake::FakeState& s) { return fake::AddSealedMedia(s, lib->account, fake::FakeMedia{}, md); });
    EXPECT_OK(keys);
    // 0 means the medium could not be added; the expectation above has already recorded the
    // failure.
    return keys ? keys->mediaId : 0;
  }
};

// A 401 to the login request means wrong credentials, not a lost session. If it set the mark, a
// mistyped password would wipe the library of the account already stored.
TEST_F(SessionTest, ARejectedLoginMarksNothing) {
  auto hook = std::make_shared<recordingHook>();
  core->RegisterSessionInvalidatedObserver(hook);
  lib->fake.Inject("POST", "/api/v1/account/login", fake::Injection::Answer(401, R"({"code":"wrong"})"));
  EXPECT_FALSE(lib->client->Login(lib->ctx, api::LoginRequest{}));
  EXPECT_TRUE(core->IsLoggedIn());
  // The second call is the one that proves the account is still there. An operation works out its
  // answer before the session check runs, so the first would return true even if it had then
  // logged out.
  EXPECT_TRUE(core->IsLoggedIn());
  EXPECT_THAT(LinesWith("called SessionInvalidated"), IsEmpty());
  EXPECT_THAT(LinesWith("Session was invalidated"), IsEmpty());
  EXPECT_EQ(Logouts(), 0u);
  EXPECT_EQ(hook->calls, 0);
}

// With and without the host's hook.
class ForcedLogoutTest : public SessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ForcedLogoutTest, ARejectedRefreshLogsOutOnceAtTheNextGuardedOperation) {
  const bool withHook = GetParam();
  auto hook = std::make_shared<recordingHook>();
  if (withHook) core->RegisterSessionInvalidatedObserver(hook);
  AddRemoteMedium("A.JPG");
  ASSERT_OK(Pull());
  ASSERT_EQ(Count("media"), 1);
  auto folder = lib->repo->AddSyncDirectory(lib->ctx, "/photos", true);
  ASSERT_OK(folder);
  // The folder gets a scan time so that its absence after the logout shows a reset and not a value
  // that was empty from the start.
  ASSERT_OK(lib->repo->SetSyncDirectoryLastScan(lib->ctx, folder->ID, Time::Date(2024, 1, 2, 3, 4, 5, 0, 0)));

  // A crash report not sent yet (uploads off) waits in the crash-log folder.
  auto crash = CoreAccess::CrashHandler(*core);
  crash->SendCrashLogs = false;
  crash->CaptureCrashWithTrace("before", "stack");
  std::vector<std::filesystem::path> pending;
  // The path is remembered to check later that this report survives and to tell it from the next
  // one.
  for (const auto& entry : std::filesystem::directory_iterator(crash->LogDirectory())) pending.push_back(entry.path());
  ASSERT_THAT(pending, SizeIs(1));

  RejectSession();
  // The service refuses the logout of a rejected session too.
  lib->fake.Inject("POST", "/api/v1/account/logout", fake::Injection::Answer(401, R"({"code":"unauthorized"})"));
  EXPECT_THAT(LinesWith("called SessionInvalidated"), ElementsAre(HasSubstr("level=DEBUG")));
  EXPECT_THAT(LinesWith("got 401, invalidating session"), ElementsAre(HasSubstr("url=/api/v1/account")));
  EXPECT_EQ(Logouts(), 0u) << "nothing happens on the request's thread";

  // Drops the lines written by the rejection itself, so the searches below see only what the
  // forced logout logs.
  lib->log.writer->Clear();
  EXPECT_TRUE(core->IsLoggedIn()) << "the operation's own answer comes first";
  EXPECT_EQ(Logouts(), 1u);
  EXPECT_EQ(hook->calls, withHook ? 1 : 0);
  EXPECT_EQ(LinesWith("🚨 notify SessionInvalidated").size(), withHook ? 1u : 0u);
  // The refused logout request must not come back as an error from the account service, because
  // handleSessionInvalidation would log this warning for one.
  EXPECT_THAT(LinesWith("error logging out"), IsEmpty());

  // The steps in their order.
  std::vector<std::string> order;
  for (const char* step : {"called handleSessionInvalidation", "Session was invalidated, triggering logout",
                           "called resetSessionInvalidated", "🚨 notify SessionInvalidated"}) {
    for (const std::string& l : Lines()) {
      if (l.find(step) != std::string::npos) order.push_back(step);
    }
  }
  std::vector<std::string> want = {"called handleSessionInvalidation", "Session was invalidated, triggering logout",
                                   "called resetSessionInvalidated"};
  if (withHook) want.push_back("🚨 notify SessionInvalidated");
  EXPECT_EQ(order, want);

  // The library holds nothing of the account; the folder stays with its scan reset.
  EXPECT_FALSE(lib->repo->IsLoggedIn(lib->ctx));
  for (const char* table : {"media", "collection", "collection_media", "search_label"}) EXPECT_EQ(Count(table), 0) << table;
  auto folders = lib->repo->GetSyncDirectories(lib->ctx);
  ASSERT_OK(folders);
  ASSERT_THAT(*folders, SizeIs(1));
  EXPECT_EQ((*folders)[0].Directory, "/photos");
  EXPECT_FALSE((*folders)[0].LastScan);
  // The screens show the login.
  auto app = core->GetViewModels()->AppViewModel;
  ASSERT_TRUE(app);
  // The two checks belong together: the first would also hold with no navigation pending, and the
  // second shows that one is pending and does not lead to the grid.
  EXPECT_FALSE(app->HasPendingNavigationOtherThan("/login"));
  EXPECT_TRUE(app->HasPendingNavigationOtherThan("/maingrid"));
  // The logout's cache wipe keeps the crash-log folder with the report still pending, and the
  // next crash is recorded beside it; the crash context keeps the account.
  ASSERT_TRUE(std::filesystem::exists(pending[0])) << "the pending crash report went with the cache";
  crash->CaptureCrashWithTrace("after", "stack");
  std::vector<std::string> events;
  for (const auto& entry : std::filesystem::directory_iterator(crash->LogDirectory())) {
    if (entry.path() == pending[0]) continue;
    std::ifstream in(entry.path());
    events.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_THAT(events[0], HasSubstr("\"message\":\"after\""));
  EXPECT_THAT(events[0], HasSubstr("\"accountId\":\"" + std::to_string(lib->account.account.id) + "\""));

  // The next guarded operation finds no account and nothing more happens; the refused logout
  // left no mark for a caller that runs the forced logout without that test.
  EXPECT_FALSE(core->IsLoggedIn());
  // With the mark clear, the exchange finds false and the call returns early. A mark left by the
  // 401 to the logout request would start a second run here, and the warning count below would
  // rise to 2.
  CoreAccess::Session(*core).handleSessionInvalidation();
  EXPECT_EQ(Logouts(), 1u);
  EXPECT_EQ(hook->calls, withHook ? 1 : 0);
  EXPECT_THAT(LinesWith("Session was invalidated"), SizeIs(1));
}

INSTANTIATE_TEST_SUITE_P(Hook, ForcedLogoutTest, ::testing::Bool());

// The mark is taken with one atomic exchange, so of several operations ending at once only one
// sees it set. The others find it cleared, or no longer find an account, and return without
// logging out.
TEST_F(SessionTest, GuardedOperationsEndingTogetherLogOutOnce) {
  auto hook = std::make_shared<recordingHook>();
  core->RegisterSessionInvalidatedObserver(hook);
  RejectSession();
  constexpr int kCallers = 4;
  // Holds the threads until all four have started, so that their operations overlap instead of
  // running one after another.
  std::latch start(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; i++) {
    // The index is copied because the loop changes it while the threads run. The rest can be
    // captured by reference since every thread is joined before those locals go away.
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      if (i % 2) {
        core->GetLanguage();
      } else {
        core->IsLoggedIn();
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(Logouts(), 1u);
  EXPECT_EQ(hook->calls, 1);
  EXPECT_THAT(LinesWith("Session was invalidated"), SizeIs(1));
  EXPECT_FALSE(lib->repo->IsLoggedIn(lib->ctx));
}

TEST_F(SessionTest, APullHoldingTheSyncLockFinishesBeforeTheWipe) {
  AddRemoteMedium("A.JPG");
  AddRemoteMedium("B.JPG");
  // The delayed answer keeps the pull inside the sync lock long enough for the forced logout to
  // begin meanwhile.
  lib->fake.Inject("GET", "/api/v1/sync/media", fake::Injection::Delay(std::chrono::milliseconds(1500)).Times(1));
  std::atomic<bool> pulled = false;
  Error pullErr;
  // The pull runs on a plain thread and not as the core's sync task, so waiting for the tasks does
  // not cover it; only the sync lock keeps the wipe behind it.
  std::thread pull([&] {
    pullErr = Pull();
    pulled = true;
  });
  // The request is sent from inside WithSyncLock, so its arrival shows that the lock is already
  // held.
  ASSERT_TRUE(lib->fake.WaitForRequests("GET", "/api/v1/sync/media", 1));
  RejectSession();

  EXPECT_TRUE(core->IsLoggedIn());
  EXPECT_TRUE(pulled) << "the wipe waited for the pull holding the sync lock";
  // pullErr is a plain value written by the other thread, so it may be read only after the join.
  pull.join();
  EXPECT_OK(pullErr);
  EXPECT_EQ(Logouts(), 1u);
  EXPECT_EQ(Count("media"), 0) << "nothing pulled for the old account remains";
  EXPECT_FALSE(lib->repo->IsLoggedIn(lib->ctx));
}

// Here the upload task itself runs the guarded operation, so the forced logout cancels and then
// waits for the task it is running on. WaitFor answers false at once on the task's own thread, and
// the logout request uses a background context, so neither the wait nor the cancellation stops it.
TEST_F(SessionTest, AForcedLogoutOnATasksOwnThreadCompletes) {
  auto hook = std::make_shared<recordingHook>();
  core->RegisterSessionInvalidatedObserver(hook);
  RejectSession();
  DesktopCore* c = core.get();
  std::atomic<bool> answered = false;
  ReentrantGuard& task = CoreAccess::SetUploadTask(*core, [&, c](const Context&) { answered = c->IsLoggedIn(); });
  task.Go(lib->ctx);
  // The bound equals the 30 seconds a logout allows its tasks. A task that spent that time waiting
  // for itself would not be done before this wait ran out.
  ASSERT_TRUE(task.WaitFor(std::chrono::seconds(30))) << "the task waited for itself";
  EXPECT_TRUE(answered);
  EXPECT_EQ(Logouts(), 1u);
  EXPECT_EQ(hook->calls, 1);
  EXPECT_FALSE(lib->repo->IsLoggedIn(lib->ctx));
}

class SignedOutSessionTest : public SessionTest {
 protected:
  // Set in the constructor because GoogleTest runs it before SetUp, so the option is in place when
  // the fixture is set up.
  SignedOutSessionTest() { options.login = fake::LoggedInLibrary::Login::None; }
};

// With no account stored, a guarded operation leaves the mark set. AccountInfo runs the forced
// logout without that check and so takes it, and the direct call afterwards finds nothing: one
// mark, one hook call.
TEST_F(SignedOutSessionTest, AMarkWithoutAnAccountWaitsForTheGuardToFindOne) {
  auto hook = std::make_shared<recordingHook>();
  core->RegisterSessionInvalidatedObserver(hook);
  lib->log.writer->Clear();  // construction's AccountInfo ran the forced logout's first step
  core->SessionInvalidated();
  EXPECT_FALSE(core->IsLoggedIn());
  EXPECT_THAT(LinesWith("called handleSessionInvalidation"), IsEmpty()) << "the guard checks for an account first";
  // A caller that runs the forced logout itself takes the mark.
  EXPECT_FALSE(core->AccountInfo());
  EXPECT_EQ(hook->calls, 1);
  CoreAccess::Session(*core).handleSessionInvalidation();
  EXPECT_EQ(hook->calls, 1);
  EXPECT_THAT(LinesWith("Session was invalidated"), SizeIs(1));
}

// ---- The crash guard ----

// A log writer that fails, throwing, on the lines that contain a marker while armed.
class throwingWriter final : public slog::Writer {
 public:
  // Throws before passing the line on, so a line that triggers the failure does not show up among
  // the recorded ones.
  Error Write(std::string_view line) override {
    if (armed && line.find(marker) != std::string_view::npos) throw std::runtime_error("log writer failed");
    return lines->Write(line);
  }
  std::shared_ptr<slog_testing::MemoryWriter> lines = std::make_shared<slog_testing::MemoryWriter>();
  // Set this before arming: an empty marker is found in every line, so an armed writer without one
  // would throw on each write.
  std::string marker;
  std::atomic<bool> armed = false;
};

class CrashGuardTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so this one must check
    // for itself that a core exists.
    if (!core) return;
    // Passing lines go to the library's own memory writer, so Lines and LinesWith keep working
    // after the core's logger is replaced.
    writer->lines = lib->log.writer;
    CoreAccess::SetLogger(*core, slog::Logger(slog::NewTextHandler(writer, {slog::FixedLevel(slog::LevelDebug)})));
  }

  const std::shared_ptr<throwingWriter> writer = std::make_shared<throwingWriter>();
};

TEST_F(CrashGuardTest, AnExceptionEscapingGetLanguageIsACrashEventAnEmptyTextAndTheSessionCheckRuns) {
  auto hook = std::make_shared<recordingHook>();
  core->RegisterSessionInvalidatedObserver(hook);
  ASSERT_OK(lib->repo->SetSetting(lib->ctx, "language", "de-DE"));
  // Shows that the read works normally, so the empty text further down can only come from the
  // exception.
  EXPECT_EQ(core->GetLanguage(), "de-DE");
  RejectSession();

  writer->marker = "called GetLanguage";
  writer->armed = true;
  // The operation's own debug line throws. The guard records the crash, falls back to an empty
  // string and still runs the session check, which takes the mark RejectSession left.
  EXPECT_EQ(core->GetLanguage(), "");
  writer->armed = false;

  auto events = lib->fake.WithState([](fake::FakeState& s) { return s.crashes.events; });
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_THAT(events[0], HasSubstr("log writer failed"));
  EXPECT_THAT(LinesWith("recovering from panic"), ElementsAre(HasSubstr("level=ERROR")));
  EXPECT_EQ(Logouts(), 1u) << "the session check ran after the recovery";
  EXPECT_EQ(hook->calls, 1);
}

// Each operation would return something other than the guard's fallback, such as 7 against 0 or
// true against false, so a result that slipped past the exception would be noticed. Error and
// Result types carry the panic instead of an empty value.
TEST_F(CrashGuardTest, TheGuardHandsBackThePanicOrTheEmptyResult) {
  const auto boom = [] { throw std::runtime_error("boom"); };
  CoreRuntime& rt = CoreAccess::Runtime(*core);
  EXPECT_EQ(rt.guarded([&]() -> int { boom(); return 7; }), 0);
  EXPECT_EQ(rt.guarded([&]() -> bool { boom(); return true; }), false);
  EXPECT_THAT(rt.guarded([&]() -> std::vector<int> { boom(); return {1}; }), IsEmpty());
  Error err = rt.guarded([&]() -> Error { boom(); return {}; });
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrorKind::Panic));
  Result<int> r = rt.guarded([&]() -> Result<int> { boom(); return 1; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrorKind::Panic));
  rt.crashGuarded(boom);
  EXPECT_EQ(rt.crashGuarded([] { return 5; }), 5);
  // Six calls throw: five through guarded, one for each result type, and one through crashGuarded.
  // The call that returns 5 adds no line.
  EXPECT_THAT(LinesWith("recovering from panic"), SizeIs(6));
}

// ---- Internal errors ----

struct InternalErrorCase {
  bool collect;
  std::string text;  // empty: no error
  // Expected log lines and expected collected errors. An error is logged whether or not collecting
  // is on, so {false, "sync failed"} gives 1 and 0, while an empty text gives 0 and 0 either way.
  size_t lines, kept;
};

class InternalErrorTest : public SessionTest, public ::testing::WithParamInterface<InternalErrorCase> {};

TEST_P(InternalErrorTest, LogsTheTextAndCollectsOnlyWhenSwitchedOn) {
  const InternalErrorCase& c = GetParam();
  CoreAccess::CollectInternalErrors(*core, c.collect);
  // Cleared after the switch is set, so the exact line count below belongs to onInternalError
  // alone.
  lib->log.writer->Clear();
  CoreAccess::Runtime(*core).onInternalError(c.text.empty() ? Error() : Error(c.text));
  EXPECT_EQ(Lines().size(), c.lines);
  if (c.lines) {
    EXPECT_THAT(Lines()[0], HasSubstr("level=ERROR msg=\"" + c.text + "\""));
  }
  EXPECT_EQ(core->GetInternalErrors().size(), c.kept);
  core->ResetInternalErrors();
  EXPECT_THAT(core->GetInternalErrors(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, InternalErrorTest,
                         ::testing::Values(InternalErrorCase{false, "", 0, 0}, InternalErrorCase{true, "", 0, 0},
                                           InternalErrorCase{false, "sync failed", 1, 0},
                                           InternalErrorCase{true, "sync failed", 1, 1}));

// ---- The login request in flight ----

TEST_F(SessionTest, CancellingALoginEndsTheRecordedRequestAndNothingElse) {
  CoreAccess::Session(*core).cancelActiveLogin();  // nothing recorded
  CoreAccess::Session(*core).cancelActiveLogin();

  // Far longer than the test should take, so the request can only end promptly by being cancelled.
  lib->fake.Inject("GET", "/api/v1/account", fake::Injection::Delay(std::chrono::seconds(120)));
  CoreContext login = NewCoreContext();
  // The slot holds its own copy of the context while the request below uses login; cancelling the
  // copy ends the request because both share one cancellation state.
  CoreAccess::Session(*core).setActiveLoginContext(login);
  Error requestErr;
  std::thread request([&] { requestErr = lib->accountService->FetchCurrentAccountInfo(login).Err; });
  // Waits until the request has reached the service, so the cancellation meets a running request
  // and not one yet to start.
  ASSERT_TRUE(lib->fake.WaitForRequests("GET", "/api/v1/account", 1));
  CoreAccess::Session(*core).cancelActiveLogin();
  // The join also makes requestErr, written on the other thread, readable here.
  request.join();
  ASSERT_TRUE(requestErr);
  EXPECT_TRUE(Is(requestErr, ErrorKind::Cancelled)) << requestErr.Text();
  CoreAccess::Session(*core).cancelActiveLogin();  // the slot is empty again

  CoreContext ended = NewCoreContext();
  CoreAccess::Session(*core).setActiveLoginContext(ended);
  // Clearing drops the slot's context without cancelling it, as a login does when it ends by
  // itself, so the cancel that follows finds nothing to act on.
  CoreAccess::Session(*core).clearActiveLoginContext();
  CoreAccess::Session(*core).cancelActiveLogin();
  EXPECT_FALSE(ended.Done()) << "a cleared login is not cancelled";
  // The delay was injected without a limit on its uses, so it is removed before the fixture is
  // torn down.
  lib->fake.ClearInjections();
}

}  // namespace
}  // namespace orvanta::core
