// Sync: a first pull of 20,000 media, ten pages of 2000 from the fake service, stored into a fresh
// library (FirstPull), against fetching and decrypting the same pages without storing anything
// (FetchAndDecrypt), in the same run. Each medium carries a photo's metadata record. Wall-clock
// time, since the fake answers on threads of its own.
//
// Needs the fake service, which a tree configured with the tests builds:
//   scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -- bench_media_pull
//   build/release/bin/bench_media_pull
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/api.h"
#include "cache/access_cache.h"
#include "cache/file_cache.h"
#include "crypto/protect.h"
#include "db/library_testing.h"
#include "db/repo.h"
#include "i18n/translations.h"
#include "search/index_service.h"
#include "sync/media_pull.h"
#include "sync/remote_sync.h"
#include "testing/fake_service.h"
#include "testing/fixtures.h"
#include "utils/temp_dir_testing.h"

namespace {

using namespace orvanta;

// With the request count of 2000 used below, this is ten full pages. Both benchmarks compare what
// they handled with it, so a partial run is reported as an error and not as a fast time.
constexpr int kMedia = 20'000;

// Builds the record from n alone, so each run seals the same data. Names keep six digits (n = 0
// gives IMG_100000.JPG, n = 19,999 gives IMG_119999.JPG) and timestamps lie 60 seconds apart. The
// SHA1Hash bytes are n modulo 256 and so repeat, while XXH3Hash differs for each n: the product is
// unsigned, wraps modulo 2^64, and its factor is odd.
api::MediaMetaData metadata(int n) {
  api::MediaMetaData md;
  md.Name = "IMG_" + std::to_string(100000 + n) + ".JPG";
  md.FileSize = 3'000'000 + n;
  md.Width = 4032;
  md.Height = 3024;
  md.Timestamp = Time::Unix(1'600'000'000 + n * 60).In(3600);
  md.SHA1Hash = std::vector<uint8_t>(20, uint8_t(n));
  md.XXH3Hash = 0x9E37'79B9'7F4A'7C15ull * (n + 1);
  md.Device = api::DeviceInfo{.Maker = "Camera Maker", .Model = "Model 7"};
  return md;
}

// The fake with the account's 20,000 media, made once for the run.
struct Service {
  // Accounts, session and media are in place before Start, so no client can see a half-filled
  // listing. A failure throws, which leaves the static in service() unbuilt.
  Service() {
    fake.WithState([&](fake::FakeState& s) {
      s.accounts.Add(account.account);
      session = s.accounts.StartSession(account.account.id);
      for (int n = 0; n < kMedia; ++n) {
        if (!fake::AddSealedMedia(s, account, fake::FakeMedia{}, metadata(n))) throw std::runtime_error("sealing");
      }
    });
    if (fake.Start()) throw std::runtime_error("cannot start the fake service");
  }
  api::ApiClient Client(const slog::Logger& logger) const {
    api::ApiClient client(std::make_shared<api::RestClient>(fake.BaseUrl(), "orvanta/bench", logger));
    client.SetApiKey(session);
    return client;
  }

  const fake::TestAccount& account = fake::SharedTestAccount();
  fake::FakeService fake;
  std::string session;
};

// Built on the first call. Both benchmarks call it ahead of their timing loop, which keeps the
// sealing of the media out of the measured time.
Service& service() {
  static Service s;
  return s;
}

void BM_FetchAndDecrypt(benchmark::State& state) {
  Service& s = service();
  const api::ApiClient client = s.Client(slog::Logger());
  const Context ctx;
  for (auto _ : state) {
    // Made anew in each iteration: a cursor left from the previous one would not start at the
    // first page.
    api::PageRequest request{.Count = 2000, .SortField = "updatedAt", .SortDirection = "asc"};
    int64_t opened = 0;
    for (;;) {
      auto page = client.SyncMedia(ctx, request);
      if (!page) {
        state.SkipWithError(page.error().Text().c_str());
        return;
      }
      for (const api::MediaWithKey& entry : page->Result) {
        auto media = sync::DecryptMediaFromApi(s.account.defaultCollectionKey, entry);
        if (!media) {
          state.SkipWithError(media.error().Text().c_str());
          return;
        }
        benchmark::DoNotOptimize(media->MetaData.data());
        ++opened;
      }
      if (!page->HasNext) break;
      request.Cursor = page->NextCursor;
    }
    if (opened != kMedia) state.SkipWithError("not every medium was listed");
  }
  state.counters["media"] = kMedia;
}
BENCHMARK(BM_FetchAndDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A library as a login leaves it, and a sync service over it.
struct Library {
  // The body runs after the member initialisers, so repo and sync already exist when the account
  // is stored. The keys are those of the account the media were sealed for.
  explicit Library(const Service& s) {
    db::AccountLogin login;
    login.AccountID = std::to_string(s.account.account.id);
    login.Email = s.account.account.email;
    login.ApiKey = s.session;
    login.IndexKey = s.account.indexKey;
    login.DefaultCollectionKey = s.account.defaultCollectionKey;
    login.LabelKey = s.account.labelKey;
    login.MainKey = s.account.mainKey;
    login.DefaultCollectionID = std::to_string(s.account.account.defaultCollection);
    if (repo->SetAccount(Context(), login)) throw std::runtime_error("cannot store the account");
  }

  // Declaration order matters from here on: repo uses lib, logger and dir, and sync uses repo.
  // Destruction runs in reverse, so the folder goes last, after everything that was given paths in
  // it.
  temp_dir_testing::TempDir dir{"media_pull_bench"};
  db::library_testing::LibraryCopy lib;
  slog::Logger logger;
  std::shared_ptr<db::Repo> repo =
      db::NewRepo(lib.Db(), logger, std::make_shared<crypto::KeyFileProtector>(dir.Join("protection.key")));
  std::shared_ptr<sync::RemoteSyncService> sync = sync::NewRemoteSyncService(
      service().Client(logger), repo, logger,
      cache::NewAccessCache(repo, std::make_shared<cache::FileSystemCache>(dir.Join("cache")),
                            cache::kDefaultMaxCacheSize, logger),
      std::make_shared<search::IndexService>(repo, logger, i18n::NewTranslations(), 1));
};

void BM_FirstPull(benchmark::State& state) {
  Service& s = service();
  const Context ctx;
  for (auto _ : state) {
    state.PauseTiming();
    auto library = std::make_unique<Library>(s);
    state.ResumeTiming();
    // Starts as a failure, so a callback that never ran cannot pass for a pull. The callback
    // itself returns no error; a failed pull shows only in stats, which is why both are checked.
    Result<sync::RemoteSyncStats> stats = Fail(Error("not run"));
    Error err = library->sync->WithSyncLock(ctx, [&] {
      stats = library->sync->SyncRemoteMediaChanges(ctx, nullptr, {});
      return Error();
    });
    state.PauseTiming();
    if (err || !stats) {
      state.SkipWithError((err ? err : stats.error()).Text().c_str());
      return;
    }
    // The library was new, so each medium must count as added.
    if (stats->Added != kMedia || stats->Failed != 0) state.SkipWithError(stats->String().c_str());
    // Destroyed while the timer is paused, to keep the teardown out of the result.
    library.reset();
    state.ResumeTiming();
  }
  state.counters["media"] = kMedia;
}
BENCHMARK(BM_FirstPull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
