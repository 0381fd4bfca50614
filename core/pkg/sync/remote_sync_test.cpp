/*
 * Exercises the sync service against an in-process fake server and a migrated library copy: its
 * counters, its lock, the onboarding stages it publishes, pending share links, the repair of
 * anonymous uploads, and pulls whose cursor repeats. The main fixture registers an account on the
 * fake, starts it and points the client at it; tests then call the service and check its result,
 * the requests the fake recorded and the states the view model published. Lock tests add threads
 * held at a gate, so the order of events is forced and not timed. The repair and cursor fixtures
 * prepare fake data or canned pages before the call.
 */
#include "sync/remote_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cache/access_cache.h"
#include "cache/file_cache.h"
#include "crypto/envelope.h"
#include "crypto/keys.h"
#include "crypto/protect.h"
#include "db/library_testing.h"
#include "db/repo.h"
#include "i18n/translations.h"
#include "search/index_service.h"
#include "sync/collection_sync_testing.h"
#include "testing/fake_service.h"
#include "testing/fixtures.h"
#include "utils/error_testing.h"
#include "utils/gate_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"
#include "viewmodels/onboarding_view_model.h"

namespace orvanta::sync {
namespace {

using namespace std::chrono_literals;
using temp_dir_testing::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Polls cond until it holds, at most 10 seconds.
bool eventually(const std::function<bool()>& cond) {
  // The condition is tested before the first sleep, so one that already holds costs no wait. The
  // extra call after the loop catches a condition that became true during the last sleep.
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// What a pull shows on the onboarding stages, state by state: the media pull's counts of its one
// (empty) page, three times, then the stages.
const std::vector<std::string> kPullStages = {
    "search=P media=P collections=P labels=P", "search=P media=D collections=P labels=P",
    "search=P media=D collections=I labels=P", "search=P media=D collections=D labels=P",
    "search=P media=D collections=D labels=I",
};

// The onboarding stages of every state an onboarding model publishes, as "search=P media=D ..."
// (P pending, I in progress, D done); a state that changes only counts adds no line.
class StageRecorder {
 public:
  // The handler keeps a plain pointer to this recorder, so the model must publish nothing once the
  // recorder is gone.
  explicit StageRecorder(viewmodels::OnboardingViewModel& ovm) {
    ovm.SetHandler([this](const viewmodels::OnboardingViewModel::State& s) {
      std::string line;
      for (const auto& stage : s->stages()) {
        const char* status = stage.status() == ::INITIAL_SYNC_STAGE_STATUS_DONE          ? "D"
                             : stage.status() == ::INITIAL_SYNC_STAGE_STATUS_IN_PROGRESS ? "I"
                                                                                         : "P";
        // The separator goes in only when the line already has text: a first stage gives
        // "search=P", the next one appends " media=P".
        line += fmt::format("{}{}={}", line.empty() ? "" : " ", stage.id(), status);
      }
      std::lock_guard lock(mu_);
      // Only neighbours are compared, so a stage line that comes back after a different one is
      // recorded again. The comparison must come before the move, which empties the line.
      if (states_.empty() || states_.back() != line) states_.push_back(std::move(line));
    });
  }
  // Returns a copy made under the lock, because a test thread may read the list while a pull on
  // another thread is still publishing.
  std::vector<std::string> States() const {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> states_;
};

// A service over a migrated library, logged in on the fake with `account`.
class RemoteSyncTest : public ::testing::Test {
 protected:
  // The account and its session exist on the fake before it starts, and the address is read only
  // after the start. The service was already built with this client in the member initialisers, so
  // the tests rely on the address and key set here reaching it.
  void SetUp() override {
    fake.WithState([&](fake::FakeState& s) {
      s.accounts.Add(account);
      session = s.accounts.StartSession(account.id);
    });
    ASSERT_FALSE(fake.Start());
    client.SetBaseUrl(fake.BaseUrl());
    client.SetApiKey(session);
    // The album pulls need the account's default collection, as a login stores it.
    ASSERT_OK(repo->SetSetting(ctx, "defaultCollectionId", std::to_string(account.defaultCollection)));
  }

  static fake::FakeAccount PlainAccount() {
    fake::FakeAccount a;
    a.id = 5001;
    a.email = "sync@example.com";
    a.defaultCollection = 5101;
    return a;
  }

  std::shared_ptr<viewmodels::OnboardingViewModel> NewOnboarding() {
    // The callback owns a copy of the shared translations pointer, so the model can translate even
    // if it outlives the fixture.
    return viewmodels::NewOnboardingViewModel([tr = tr](std::string_view key) { return tr->GetTranslation(key); },
                                              false);
  }

  // Every request the service made that could change something on the service.
  std::vector<std::string> Writes() const {
    // Anything other than a GET counts, and an entry reads like "POST /api/v1/media/default-key".
    std::vector<std::string> out;
    for (const auto& r : fake.Requests()) {
      if (r.method != "GET") out.push_back(r.method + " " + r.path);
    }
    return out;
  }

  // Members are built in the order they are declared, and the later initialisers use the earlier
  // members: the repo needs the library, log and key directory, the service needs the client,
  // repo, cache directory and translations. Destruction runs backwards, so the fixture lets go of
  // the service before the library and directories. Keep this order when adding members.
  fake::FakeAccount account = PlainAccount();
  fake::FakeService fake;
  std::string session;
  Context ctx;
  slog_testing::Capture log{slog::LevelDebug};
  std::shared_ptr<i18n::Translations> tr = i18n::NewTranslations();
  TempDir keys{"sync_keys"};
  TempDir cacheDir{"sync_cache"};
  db::library_testing::LibraryCopy lib;
  std::shared_ptr<db::Repo> repo =
      db::NewRepo(lib.Db(), log.logger, std::make_shared<crypto::KeyFileProtector>(keys.Join("protection.key")));
  api::ApiClient client{std::make_shared<api::RestClient>("", "orvanta/test", log.logger)};
  std::shared_ptr<RemoteSyncService> service =
      NewRemoteSyncService(client, repo, log.logger,
                           cache::NewAccessCache(repo, std::make_shared<cache::FileSystemCache>(cacheDir.Join("cache")),
                                                 cache::kDefaultMaxCacheSize, log.logger),
                           std::make_shared<search::IndexService>(repo, log.logger, tr, 1));
  NilMediaObserver mediaObserver;
  NilCollectionObserver collectionObserver;
};

// Seven different values make a swapped pair of counters show up. The whole text is compared, so
// its order (added, deleted, updated) and its labels are fixed too, and zero counters are still
// printed.
TEST(RemoteSyncStatsTest, StringNamesEveryCounter) {
  RemoteSyncStats s{
      .Updated = 1, .Deleted = 2, .Added = 3, .ItemsReceived = 4, .Failed = 5, .FacesAdded = 6, .LabelsAdded = 7};
  EXPECT_EQ(s.String(), "Added: 3, Deleted: 2, Updated: 1, Recieved: 4, Failed: 5, Faces: 6, Labels: 7");
  EXPECT_EQ(RemoteSyncStats{}.String(),
            "Added: 0, Deleted: 0, Updated: 0, Recieved: 0, Failed: 0, Faces: 0, Labels: 0");
}

// Received, failed, face and label counts do not count as changes, however large. The row of -1
// values rules out a plain "not zero" test: the count has to be positive.
TEST(RemoteSyncStatsTest, OnlyUpdatesDeletionsAndAdditionsAreChanges) {
  const struct {
    RemoteSyncStats stats;
    bool changes;
  } cases[] = {
      {{}, false},
      {{.Updated = 1}, true},
      {{.Deleted = 1}, true},
      {{.Added = 1}, true},
      {{.ItemsReceived = 9, .Failed = 9, .FacesAdded = 9, .LabelsAdded = 9}, false},
      {{.Updated = -1, .Deleted = -1, .Added = -1}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.stats.HasChanges(), c.changes) << c.stats.String();
}

// The repo, access cache and index service are all null here, so this pins the exception type but
// not which argument is checked first.
TEST(RemoteSyncServiceTest, NeedsItsCollaborators) {
  slog::Logger logger;
  api::ApiClient client(std::make_shared<api::RestClient>("", "orvanta/test", logger));
  EXPECT_THROW((void)RemoteSyncService(client, nullptr, logger, nullptr, nullptr), std::invalid_argument);
}

using ServiceLockTest = RemoteSyncTest;

// The context is cancelled before the push starts, so the push ends without publishing a stage.
// The pull that follows uses a live context: if the push had kept the lock, that pull would wait
// for it without end.
TEST_F(ServiceLockTest, CancelledPushLeavesTheLockFreeForAPull) {
  auto ovm = NewOnboarding();
  StageRecorder stages(*ovm);
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  Error err = service->SyncLocalChanges(cancelled, ovm.get(), false);
  EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << err.Text();
  EXPECT_THAT(stages.States(), IsEmpty());

  EXPECT_OK(service->SyncRemoteChanges(ctx, &mediaObserver, collectionObserver, nullptr));
}

TEST_F(ServiceLockTest, PullWaitsWhileTheLockIsHeldAndGivesUpWhenCancelled) {
  // The holder thread signals its arrival at the gate from inside the locked function and stays
  // there until the gate opens. Waiting for one arrival therefore proves the lock is taken before
  // the puller starts.
  gate_testing::Gate release;
  std::thread holder([&] {
    Error err = service->WithSyncLock(ctx, [&] {
      EXPECT_TRUE(release.Wait());
      return Error("wiped");
    });
    EXPECT_EQ(err.Text(), "wiped");  // fn's own result
  });
  ASSERT_TRUE(release.WaitArrived(1));

  auto ovm = NewOnboarding();
  StageRecorder stages(*ovm);
  auto [pullCtx, cancel] = WithCancel(ctx);
  // Written by the puller thread and read only after its join, so it needs no lock.
  Error pulled;
  std::thread puller([&] {
    auto r = service->SyncRemoteChanges(pullCtx, &mediaObserver, collectionObserver, ovm.get());
    pulled = r ? Error() : r.error();
  });
  // Cancelling before the puller is counted as a waiter would only test a context cancelled in
  // advance. With the count at 1, the cancellation has to wake a pull already blocked on the lock.
  ASSERT_TRUE(eventually([&] { return service->SyncLockWaiters() == 1; }));
  cancel();
  puller.join();
  EXPECT_TRUE(Is(pulled, ErrorKind::Cancelled)) << pulled.Text();
  EXPECT_THAT(stages.States(), IsEmpty());  // no step ran

  // The lock was still held up to this point, so the pull above can only have returned because of
  // its cancellation. The final pull shows that the abandoned wait did not upset the lock.
  release.Open();
  holder.join();
  EXPECT_OK(service->SyncRemoteChanges(ctx, &mediaObserver, collectionObserver, ovm.get()));
}

TEST_F(ServiceLockTest, PullRunsOnceTheHolderLetsGo) {
  gate_testing::Gate release;
  // A gate that opens in time gives an empty error, which counts as success; a wait that fails
  // gives "late" and so fails the check in this thread.
  std::thread holder(
      [&] { EXPECT_OK(service->WithSyncLock(ctx, [&] { return release.Wait() ? Error() : Error("late"); })); });
  ASSERT_TRUE(release.WaitArrived(1));

  auto ovm = NewOnboarding();
  StageRecorder stages(*ovm);
  std::atomic<bool> done = false;
  std::thread puller([&] {
    EXPECT_OK(service->SyncRemoteChanges(ctx, nullptr, collectionObserver, ovm.get()));
    done = true;
  });
  // Once the puller is counted as waiting, it must be neither done nor have published a stage, so
  // stages may start to change only after the lock is obtained.
  ASSERT_TRUE(eventually([&] { return service->SyncLockWaiters() == 1; }));
  EXPECT_FALSE(done);
  EXPECT_THAT(stages.States(), IsEmpty());
  release.Open();
  holder.join();
  puller.join();
  EXPECT_EQ(stages.States(), kPullStages);
  // The waiter count has to drop again when a waiter gets the lock, not only when it gives up.
  EXPECT_EQ(service->SyncLockWaiters(), 0);
}

// Nobody holds the lock here, so taking it would succeed at once. The cancelled context must still
// win, and the function must not run.
TEST_F(ServiceLockTest, WithSyncLockRunsNothingOnceCancelled) {
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  bool ran = false;
  Error err = service->WithSyncLock(cancelled, [&] {
    ran = true;
    return Error();
  });
  EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << err.Text();
  EXPECT_FALSE(ran);
}

// The lock is freed when fn fails by an exception too.
TEST_F(ServiceLockTest, WithSyncLockFreesTheLockWhenFnThrows) {
  // The exception passes through to the caller unchanged in type. The push after it has a live
  // context and would block if the lock were still held.
  EXPECT_THROW((void)service->WithSyncLock(ctx, []() -> Error { throw std::runtime_error("broken"); }),
               std::runtime_error);
  EXPECT_OK(service->SyncLocalChanges(ctx, nullptr, false));
}

using SyncStagesTest = RemoteSyncTest;

// With true as the last argument the push still reads the search labels once, which moves the
// search stage from in progress to done, but it sends nothing except GET requests.
TEST_F(SyncStagesTest, RemoteOnlyPushFinishesSearchAndSendsNothing) {
  auto ovm = NewOnboarding();
  StageRecorder stages(*ovm);
  EXPECT_OK(service->SyncLocalChanges(ctx, ovm.get(), true));
  // In progress (the label pull's count changes no stage), done.
  EXPECT_THAT(stages.States(),
              ElementsAre("search=I media=P collections=P labels=P", "search=D media=P collections=P labels=P"));
  EXPECT_THAT(fake.RequestsTo("GET", "/api/v1/sync/search-label"), SizeIs(1));
  EXPECT_THAT(Writes(), IsEmpty());
}

// The fake holds no media, so the pull succeeds without changes and still walks through the
// stages. Search stays pending because no push ran on this model, and labels stay in progress when
// the pull returns.
TEST_F(SyncStagesTest, PullFinishesMediaAndCollectionsAndLeavesLabelsInProgress) {
  auto ovm = NewOnboarding();
  StageRecorder stages(*ovm);
  auto stats = service->SyncRemoteChanges(ctx, &mediaObserver, collectionObserver, ovm.get());
  ASSERT_OK(stats);
  EXPECT_FALSE(stats->HasChanges());
  EXPECT_EQ(stages.States(), kPullStages);
}

// The recorder listens to a model that is never handed to the service. Null must be accepted by
// the push, with either flag, and by the pull.
TEST_F(SyncStagesTest, WithoutAViewModelNoStageChanges) {
  auto ovm = NewOnboarding();
  StageRecorder stages(*ovm);
  EXPECT_OK(service->SyncLocalChanges(ctx, nullptr, true));
  EXPECT_OK(service->SyncLocalChanges(ctx, nullptr, false));
  EXPECT_OK(service->SyncRemoteChanges(ctx, nullptr, collectionObserver, nullptr));
  EXPECT_THAT(stages.States(), IsEmpty());
}

// Links are kept per id, and taking one removes it. Id 42 is set to a and then b, so the first
// take gives b and the second an empty string; id 43 is untouched by this. An id that was never
// set also gives an empty string.
TEST_F(RemoteSyncTest, LaterPendingLinkReplacesTheEarlierOne) {
  service->SetPendingShareLink("42", "https://share.example/a");
  service->SetPendingShareLink("43", "https://share.example/c");
  service->SetPendingShareLink("42", "https://share.example/b");
  EXPECT_EQ(service->TakePendingShareLink("42"), "https://share.example/b");
  EXPECT_EQ(service->TakePendingShareLink("42"), "");  // taken
  EXPECT_EQ(service->TakePendingShareLink("43"), "https://share.example/c");
  EXPECT_EQ(service->TakePendingShareLink("44"), "");
}

// The shared test account, its keys in the library as a login stores them.
class RepairTest : public RemoteSyncTest {
 protected:
  // The constructor runs before SetUp, so the base fixture registers this account on the fake in
  // place of the plain one. The keys_ reference has its initialiser and is bound before this body
  // runs.
  RepairTest() { account = keys_.account; }

  void SetUp() override {
    // The base setup has to come first, because it creates the session that is stored below as the
    // API key.
    RemoteSyncTest::SetUp();
    db::AccountLogin login;
    login.AccountID = std::to_string(account.id);
    login.Email = account.email;
    login.ApiKey = session;
    login.IndexKey = keys_.indexKey;
    login.DefaultCollectionKey = keys_.defaultCollectionKey;
    login.LabelKey = keys_.labelKey;
    login.MainKey = keys_.mainKey;
    login.DefaultCollectionID = std::to_string(account.defaultCollection);
    ASSERT_OK(repo->SetAccount(ctx, login));
  }

  // n anonymous uploads on the fake, named IMG_0.JPG, IMG_1.JPG, ...
  std::vector<fake::AnonymousUploadKeys> AddUploads(int n) {
    // An upload that cannot be added fails the test and is left out, so the result can be shorter
    // than n. Tests that index into it check its size first.
    std::vector<fake::AnonymousUploadKeys> out;
    for (int i = 0; i < n; ++i) {
      api::MediaMetaData md;
      md.Name = fmt::format("IMG_{}.JPG", i);
      md.Width = 4000;
      md.Height = 3000;
      auto k = fake.WithState([&](fake::FakeState& s) { return fake::AddAnonymousUpload(s, keys_, {}, md); });
      EXPECT_OK(k);
      if (k) out.push_back(*k);
    }
    return out;
  }

  // The body of every POST to the default-key address, parsed.
  std::vector<nlohmann::json> DefaultKeyRequests() const {
    // A body that is not valid JSON makes parse throw, which fails the test.
    std::vector<nlohmann::json> out;
    for (const auto& r : fake.RequestsTo("POST", "/api/v1/media/default-key"))
      out.push_back(nlohmann::json::parse(r.body));
    return out;
  }

  // Positions the progress callback was told.
  std::vector<int32_t> told;
  // Writes to told without a lock, so the tests rely on the callback having finished by the time
  // the repair returns.
  std::function<void(int32_t)> progress = [this](int32_t i) { told.push_back(i); };

 private:
  const fake::TestAccount& keys_ = fake::SharedTestAccount();
};

// The listing is asked for once and comes back empty; the repair then stops before the log line,
// the callback and the request.
TEST_F(RepairTest, NothingToRepairSendsNothing) {
  EXPECT_OK(service->RepairAnonymousUploads(ctx, progress));
  EXPECT_THAT(told, IsEmpty());
  EXPECT_EQ(fake.RequestsTo("GET", "/api/v1/sync/media/anonymous-uploads").size(), 1u);
  EXPECT_THAT(Writes(), IsEmpty());
  EXPECT_THAT(log.Tails(), Not(Contains(HasSubstr("fixing anonymous uploads"))));
}

TEST_F(RepairTest, KeysAreSealedWithTheDefaultCollectionKeyInOneRequest) {
  auto uploads = AddUploads(3);
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_OK(service->RepairAnonymousUploads(ctx, progress));
  EXPECT_THAT(told, ElementsAre(0, 1, 2));

  auto sent = DefaultKeyRequests();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 3u) << sent[0];
  // The entries in the request follow the order of the uploads, with the media id as a string.
  // Opening the stored item with the account's keys must give the same media key as before: the
  // repair seals the existing key anew and does not make another, otherwise the metadata could no
  // longer be read.
  for (size_t i = 0; i < uploads.size(); ++i) {
    EXPECT_EQ(sent[0][i]["mediaId"], std::to_string(uploads[i].mediaId)) << sent[0];
    const fake::FakeMedia item =
        fake.WithState([&](fake::FakeState& s) { return s.media.media.at(uploads[i].mediaId); });
    auto opened = fake::OpenFakeMedia(fake::SharedTestAccount(), item);
    ASSERT_OK(opened);
    EXPECT_EQ(opened->mediaKey, uploads[i].mediaKey);
    EXPECT_EQ(opened->metadata.Name, fmt::format("IMG_{}.JPG", i));
  }
  EXPECT_THAT(log.Tails(), Contains(StartsWith("level=INFO msg=\"fixing anonymous uploads\" count=3")));
  // Nothing is left to repair.
  told.clear();
  // The request count includes the first run, so a total still at 1 means this second run sent
  // nothing.
  EXPECT_OK(service->RepairAnonymousUploads(ctx, progress));
  EXPECT_THAT(told, IsEmpty());
  EXPECT_EQ(DefaultKeyRequests().size(), 1u);
}

TEST_F(RepairTest, AnEntryThatDoesNotOpenSendsNothing) {
  // A well-formed key that is simply not the right one, so sealing succeeds and the failure
  // appears only when the service tries to open the result.
  const auto wrongKey = crypto::NewKey();
  struct Case {
    const char* name;
    // Breaks the second upload's keys on the fake; gives the expected error's start.
    std::function<std::string(fake::FakeState&, const fake::AnonymousUploadKeys&)> breakIt;
  };
  const Case cases[] = {
      {"collection key sealed with another index key",
       [&](fake::FakeState& s, const fake::AnonymousUploadKeys& k) {
         // Replaces the sealed collection key of this upload. The returned text ends in ": "
         // because the cause follows it in the error.
         auto sealed = crypto::Encrypt(k.collectionKey, wrongKey);
         EXPECT_OK(sealed);
         s.collections.collections.at(k.collectionId).cryKey = std::string(sealed->begin(), sealed->end());
         return fmt::format("could not decrypt collection key for collectionId {}: ", k.collectionId);
       }},
      {"media key sealed with another collection key",
       [&](fake::FakeState& s, const fake::AnonymousUploadKeys& k) {
         auto sealed = crypto::Encrypt(k.mediaKey, wrongKey);
         EXPECT_OK(sealed);
         // The media key is stored sealed on the membership, not on the media item, so the entry
         // is found by its media id.
         for (auto& m : s.collections.memberships) {
           if (m.mediaId == k.mediaId) m.cryKey = std::string(sealed->begin(), sealed->end());
         }
         return fmt::format("could not decrypt collection key for mediaId {}: ", k.mediaId);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake lives through both cases. Without this clearing, uploads from the first case, one
    // of them broken, would be listed again in the second.
    fake.WithState([](fake::FakeState& s) {
      s.media.media.clear();
      s.collections.collections.clear();
      s.collections.memberships.clear();
    });
    told.clear();
    auto uploads = AddUploads(3);
    ASSERT_EQ(uploads.size(), 3u);
    // Breaking the middle one of three shows where the repair stops: upload 0 opens and is
    // reported, upload 1 fails before its position is reported, and upload 2 is not reached. No
    // key is sent, not even the good first one, because the request goes out only after all
    // entries have opened.
    const std::string want = fake.WithState([&](fake::FakeState& s) { return c.breakIt(s, uploads[1]); });

    Error err = service->RepairAnonymousUploads(ctx, progress);
    EXPECT_THAT(err.Text(), StartsWith(want));
    EXPECT_EQ(err.Cause().Text(), "message authentication failed");
    EXPECT_THAT(told, ElementsAre(0));
    EXPECT_THAT(DefaultKeyRequests(), IsEmpty());
  }
}

TEST_F(RepairTest, FailingRequestsAreTheResult) {
  AddUploads(1);
  // The failure answers one request only, so the second repair below gets past the listing and
  // reaches the POST.
  fake.Inject("GET", "/api/v1/sync/media/anonymous-uploads", fake::Injection::Answer(500, "down").Times(1));
  Error err = service->RepairAnonymousUploads(ctx, progress);
  EXPECT_THAT(err.Text(), StartsWith("could not get anonymous uploads: "));
  EXPECT_TRUE(Is(err, ErrorKind::RestStatus)) << err.Text();
  EXPECT_THAT(told, IsEmpty());

  // Here the upload has been opened and reported before the request fails, so position 0 is told.
  // The listing error carries a prefix, while this one must come back as the REST error itself.
  fake.Inject("POST", "/api/v1/media/default-key", fake::Injection::Answer(500, "down").Times(1));
  err = service->RepairAnonymousUploads(ctx, progress);
  EXPECT_TRUE(Is(err, ErrorKind::RestStatus)) << err.Text();
  EXPECT_EQ(err.Kind(), ErrorKind::RestStatus) << "unwrapped: " << err.Text();
  EXPECT_THAT(told, ElementsAre(0));
}

// The callback is checked before any request goes out, even though there is nothing to repair.
TEST_F(RepairTest, NeedsAProgressCallback) {
  EXPECT_THROW((void)service->RepairAnonymousUploads(ctx, nullptr), std::invalid_argument);
  EXPECT_THAT(fake.Requests(), IsEmpty());
}

// A listing whose next cursor does not move, or comes back to an earlier one, ends each pull with
// an error that names the cursor, instead of asking for the same pages without end.
class RepeatedCursorTest : public collection_sync_testing::SyncFixture {
 protected:
  // Every page of path answers empty with the next cursors in turn, "more to come" each time;
  // after them the fake's own listing answers (which refuses these cursors).
  void AnswerCursors(const std::string& path, const std::vector<std::string>& next) {
    // A pull that stops early leaves answers unused: with four "c1" pages only two are taken. Left
    // in place, they would be served to a later case.
    fake.ClearInjections();
    // Later injections come first: the last answer is injected first.
    for (auto it = next.rbegin(); it != next.rend(); ++it) {
      // The page has no entries but promises more, so the cursor alone decides whether the pull
      // goes on.
      const nlohmann::json page{{"nextCursor", *it},
                                {"hasNext", true},
                                {"result", nlohmann::json::array()},
                                {"queryTime", Time::Now().UTC().RFC3339()}};
      fake.Inject("GET", path, fake::Injection::Answer(200, page.dump()).Times(1));
    }
  }
  // The cursors sent to path, in order.
  std::vector<std::string> CursorsSent(const std::string& path) {
    std::vector<std::string> out;
    for (const fake::RecordedRequest& r : fake.RequestsTo("GET", path)) {
      const size_t at = r.query.find("cursor=");
      // Without a cursor, at is npos and the result is an empty string, the same as for an empty
      // cursor. If the cursor is the last parameter, end is npos and substr stops at the end of
      // the text. For "cursor=c1&x=1", at is 0 and end is 9, so 9 - 0 - 7 = 2 characters, "c1",
      // are taken; 7 is the length of "cursor=".
      const size_t end = r.query.find('&', at);
      out.push_back(at == std::string::npos ? "" : r.query.substr(at + 7, end - at - 7));
    }
    return out;
  }
};

TEST_F(RepeatedCursorTest, EveryPagedPullEndsWithAnErrorNamingTheRepeatedCursor) {
  struct listingCase {
    const char* path;
    const char* cursorSetting;
    std::function<Error()> pull;
  };
  // The lambdas reduce the different result types to one Error. The two share rows run the same
  // pull: for the media row the received listing is left to the fake's own answer, and the pull
  // has to get past it to reach the canned pages.
  const listingCase listings[] = {
      {"/api/v1/sync/media", "remoteMediaCursor",
       [&] {
         auto stats = service->SyncRemoteMediaChanges(ctx, nullptr, {});
         return stats ? Error() : stats.error();
       }},
      {"/api/v1/sync/collection", "remoteCollectionCursor",
       [&] { return service->SyncRemoteCollections(ctx, observer, nullptr); }},
      {"/api/v1/sync/collection/media", "remoteCollectionMediaCursor",
       [&] {
         auto received = service->SyncRemoteCollectionMedia(ctx, observer, nullptr);
         return received ? Error() : received.error();
       }},
      {"/api/v1/sync/search-label", "remoteSearchLabelCursor",
       [&] { return service->SyncRemoteSearchLabels(ctx, nullptr); }},
      {"/api/v1/sync/share/received", "remoteShareCursor", [&] { return service->SyncReceivedShares(ctx, observer); }},
      {"/api/v1/sync/share/media", "remoteShareMediaCursor", [&] { return service->SyncReceivedShares(ctx, observer); }},
  };
  struct cursorCase {
    const char* name;
    std::vector<std::string> answered;  // the next cursor of each page, in turn
    std::vector<std::string> sent;
    const char* error;
  };
  // The starting cursor counts as seen. In the second case "" is answered with a, a with b, and b
  // with a again, so the pull stops after sending "", a and b. In the third, the first answer
  // already repeats the empty start, so one request is made. The spare answers would show a pull
  // that carried on as extra entries in the sent list.
  const cursorCase cursors[] = {
      {"a cursor that does not move", {"c1", "c1", "c1", "c1"}, {"", "c1"}, "listing repeated its cursor \"c1\""},
      {"a cursor that comes back", {"a", "b", "a", "b"}, {"", "a", "b"}, "listing repeated its cursor \"a\""},
      {"the first cursor again", {"", "", ""}, {""}, "listing repeated its cursor \"\""},
  };
  for (const listingCase& l : listings) {
    for (const cursorCase& c : cursors) {
      SCOPED_TRACE(fmt::format("{}: {}", l.path, c.name));
      // A pull starts from its stored cursor, and the expected lists begin with an empty one. All
      // the settings are reset, not just this row's, because a share pull goes through two
      // listings.
      for (const listingCase& each : listings) ASSERT_OK(repo->SetSetting(ctx, each.cursorSetting, ""));
      AnswerCursors(l.path, c.answered);
      // Drops the requests of earlier cases, so the cursors compared below belong to this pull
      // alone.
      fake.ClearRequests();

      Error err = l.pull();

      EXPECT_THAT(err.Text(), HasSubstr(c.error));
      EXPECT_EQ(CursorsSent(l.path), c.sent);
    }
  }
}

}  // namespace
}  // namespace orvanta::sync
