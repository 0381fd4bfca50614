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

#include "cache/access_cache.h"
#include "cache/file_cache.h"
#include "crypto/protect.h"
#include "db/library_testing.h"
#include "db/repo.h"
#include "i18n/translations.h"
#include "search/index_service.h"
#include "testing/fake_service.h"
#include "utils/error_testing.h"
#include "utils/gate_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"
#include "viewmodels/onboarding_view_model.h"

namespace orvanta::sync {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Polls cond until it holds, at most 10 seconds.
bool eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// What a pull shows on the onboarding stages, state by state.
const std::vector<std::string> kPullStages = {
    "search=P media=D collections=P labels=P",
    "search=P media=D collections=I labels=P",
    "search=P media=D collections=D labels=P",
    "search=P media=D collections=D labels=I",
};

// The onboarding stages of every state an onboarding model publishes, as "search=P media=D ..."
// (P pending, I in progress, D done).
class StageRecorder {
 public:
  explicit StageRecorder(viewmodels::OnboardingViewModel& ovm) {
    ovm.SetHandler([this](const viewmodels::OnboardingViewModel::State& s) {
      std::string line;
      for (const auto& stage : s->stages()) {
        const char* status = stage.status() == ::INITIAL_SYNC_STAGE_STATUS_DONE          ? "D"
                             : stage.status() == ::INITIAL_SYNC_STAGE_STATUS_IN_PROGRESS ? "I"
                                                                                         : "P";
        line += fmt::format("{}{}={}", line.empty() ? "" : " ", stage.id(), status);
      }
      std::lock_guard lock(mu_);
      states_.push_back(std::move(line));
    });
  }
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
  void SetUp() override {
    fake.WithState([&](fake::FakeState& s) {
      s.accounts.Add(account);
      session = s.accounts.StartSession(account.id);
    });
    ASSERT_FALSE(fake.Start());
    client.SetBaseUrl(fake.BaseUrl());
    client.SetApiKey(session);
  }

  static fake::FakeAccount PlainAccount() {
    fake::FakeAccount a;
    a.id = 5001;
    a.email = "sync@example.com";
    return a;
  }

  std::shared_ptr<viewmodels::OnboardingViewModel> NewOnboarding() {
    return viewmodels::NewOnboardingViewModel([tr = tr](std::string_view key) { return tr->GetTranslation(key); },
                                              false);
  }

  // Every request the service made that could change something on the service.
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    for (const auto& r : fake.Requests()) {
      if (r.method != "GET") out.push_back(r.method + " " + r.path);
    }
    return out;
  }

  fake::FakeAccount account = PlainAccount();
  fake::FakeService fake;
  std::string session;
  Context ctx;
  slog_testing::Capture log{slog::LevelDebug};
  std::shared_ptr<i18n::Translations> tr = i18n::NewTranslations();
  TempDir keys{"sync_keys"};
  TempDir cacheDir{"sync_cache"};
  db::testing::LibraryCopy lib;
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

TEST(RemoteSyncStatsTest, StringNamesEveryCounter) {
  RemoteSyncStats s{
      .Updated = 1, .Deleted = 2, .Added = 3, .ItemsReceived = 4, .Failed = 5, .FacesAdded = 6, .LabelsAdded = 7};
  EXPECT_EQ(s.String(), "Added: 3, Deleted: 2, Updated: 1, Recieved: 4, Failed: 5, Faces: 6, Labels: 7");
  EXPECT_EQ(RemoteSyncStats{}.String(),
            "Added: 0, Deleted: 0, Updated: 0, Recieved: 0, Failed: 0, Faces: 0, Labels: 0");
}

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

TEST(RemoteSyncServiceTest, NeedsItsCollaborators) {
  slog::Logger logger;
  api::ApiClient client(std::make_shared<api::RestClient>("", "orvanta/test", logger));
  EXPECT_THROW((void)RemoteSyncService(client, nullptr, logger, nullptr, nullptr), std::invalid_argument);
}

using ServiceLockTest = RemoteSyncTest;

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
  Error pulled;
  std::thread puller([&] {
    auto r = service->SyncRemoteChanges(pullCtx, &mediaObserver, collectionObserver, ovm.get());
    pulled = r ? Error() : r.error();
  });
  ASSERT_TRUE(eventually([&] { return service->SyncLockWaiters() == 1; }));
  cancel();
  puller.join();
  EXPECT_TRUE(Is(pulled, ErrorKind::Cancelled)) << pulled.Text();
  EXPECT_THAT(stages.States(), IsEmpty());  // no step ran

  release.Open();
  holder.join();
  EXPECT_OK(service->SyncRemoteChanges(ctx, &mediaObserver, collectionObserver, ovm.get()));
}

TEST_F(ServiceLockTest, PullRunsOnceTheHolderLetsGo) {
  gate_testing::Gate release;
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
  ASSERT_TRUE(eventually([&] { return service->SyncLockWaiters() == 1; }));
  EXPECT_FALSE(done);
  EXPECT_THAT(stages.States(), IsEmpty());
  release.Open();
  holder.join();
  puller.join();
  EXPECT_EQ(stages.States(), kPullStages);
  EXPECT_EQ(service->SyncLockWaiters(), 0);
}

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
  EXPECT_THROW((void)service->WithSyncLock(ctx, []() -> Error { throw std::runtime_error("broken"); }),
               std::runtime_error);
  EXPECT_OK(service->SyncLocalChanges(ctx, nullptr, false));
}

using SyncStagesTest = RemoteSyncTest;

TEST_F(SyncStagesTest, RemoteOnlyPushFinishesSearchAndSendsNothing) {
  auto ovm = NewOnboarding();
  StageRecorder stages(*ovm);
  EXPECT_OK(service->SyncLocalChanges(ctx, ovm.get(), true));
  EXPECT_THAT(stages.States(),
              ElementsAre("search=I media=P collections=P labels=P", "search=D media=P collections=P labels=P"));
  EXPECT_THAT(Writes(), IsEmpty());
}

TEST_F(SyncStagesTest, PullFinishesMediaAndCollectionsAndLeavesLabelsInProgress) {
  auto ovm = NewOnboarding();
  StageRecorder stages(*ovm);
  auto stats = service->SyncRemoteChanges(ctx, &mediaObserver, collectionObserver, ovm.get());
  ASSERT_OK(stats);
  EXPECT_FALSE(stats->HasChanges());
  EXPECT_EQ(stages.States(), kPullStages);
}

TEST_F(SyncStagesTest, WithoutAViewModelNoStageChanges) {
  auto ovm = NewOnboarding();
  StageRecorder stages(*ovm);
  EXPECT_OK(service->SyncLocalChanges(ctx, nullptr, true));
  EXPECT_OK(service->SyncLocalChanges(ctx, nullptr, false));
  EXPECT_OK(service->SyncRemoteChanges(ctx, nullptr, collectionObserver, nullptr));
  EXPECT_THAT(stages.States(), IsEmpty());
}

TEST_F(RemoteSyncTest, LaterPendingLinkReplacesTheEarlierOne) {
  service->SetPendingShareLink("42", "https://share.example/a");
  service->SetPendingShareLink("43", "https://share.example/c");
  service->SetPendingShareLink("42", "https://share.example/b");
  EXPECT_EQ(service->TakePendingShareLink("42"), "https://share.example/b");
  EXPECT_EQ(service->TakePendingShareLink("42"), "");  // taken
  EXPECT_EQ(service->TakePendingShareLink("43"), "https://share.example/c");
  EXPECT_EQ(service->TakePendingShareLink("44"), "");
}

}  // namespace
}  // namespace orvanta::sync
