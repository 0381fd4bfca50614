// Export: a library of 10,000 media in 100 albums (a tenth of the media in a second album, some
// trashed, some in no album), each original 8 KiB, on the fake service.
//
// - BM_FirstExport: the export into a fresh folder (every original downloaded and decrypted by
//   the export's four workers, then the album tree), against BM_FetchObjects: the same 10,000
//   stored objects fetched from the fake's storage with four parallel transfers of the HTTP
//   client, nothing decrypted or written.
// - BM_AlbumTree: the album tree of an export whose originals are present, rebuilt into fresh
//   collections folders (RestoreCollectionsCtx, the iteration's time), against `cp -al` of that
//   tree into a fresh folder in the same iteration (counter cp_al_ms); counter ratio = restore
//   time / cp time, which should stay within 1.2.
//
// The library has pulled the account before the first benchmark runs, so no export here pulls
// more than the service's "nothing new". Wall-clock time, since the fake answers on threads of
// its own. Needs the fake service, which a tree configured with the tests builds:
//   scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -- bench_export
//   build/release/bin/bench_export
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/http.h"
#include "core/core.h"
#include "core/export_testing.h"
#include "core/task_observer.h"
#include "exec/exec.h"
#include "platform/desktop_platform.h"
#include "testing/logged_in_library.h"
#include "utils/executor.h"
#include "utils/temp_dir_testing.h"

namespace {

using namespace orvanta;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMedia = 10'000;
constexpr int kAlbums = 100;
constexpr int kTransfers = 4;

std::string original(int n) {
  std::string bytes(8 * 1024, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 131 + size_t(n) * 7 + 17);
  return bytes;
}

// The library logged in to the fake with the account's media and albums, pulled once.
struct Library {
  Library() {
    auto made = fake::LoggedInLibrary::Make();
    if (!made) throw std::runtime_error(made.error().Text());
    lib = std::move(*made);
    lib->fake.WithState([&](fake::FakeState& s) {
      std::vector<std::vector<core::export_testing::RemoteMedium>> albums(kAlbums);
      for (int n = 0; n < kMedia; ++n) {
        auto m = core::export_testing::AddMedium(
            s, lib->account,
            {.fileName = fmt::format("IMG_{:05}.JPG", n), .original = original(n), .status = n % 50 == 7 ? 2 : 1});
        if (!m) throw std::runtime_error(m.error().Text());
        keys.push_back(fmt::format("{}/orig", m->id));
        if (n % 20 == 3) continue;  // in no album
        albums[size_t(n % kAlbums)].push_back(*m);
        if (n % 10 == 0) albums[size_t((n + 1) % kAlbums)].push_back(*m);
      }
      for (int a = 0; a < kAlbums; ++a) {
        core::export_testing::AddAlbum(s, lib->account, fmt::format("20{:02}|||Album {}", a / 10, a),
                                       albums[size_t(a)]);
      }
    });
    auto c = core::NewOrvantaCoreWithComponents(lib->platform, *lib->di);
    if (!c) throw std::runtime_error(c.error().Text());
    core = *c;
    if (auto pulled = core->GetEstimatedExportSize(core::NewCoreContext()); !pulled) {
      throw std::runtime_error(pulled.error().Text());
    }
  }
  ~Library() {
    if (core) (void)core->Close();
  }

  // An export folder whose originals are all present (made by the first call).
  const std::string& Exported() {
    if (exported.empty()) {
      core::NilTaskObserver nobody;
      auto report = core->Export(core::NewCoreContext(), dir.Path().string(), nobody);
      if (!report) throw std::runtime_error(report.error().Text());
      exported = dir.Path().string();
    }
    return exported;
  }

  std::unique_ptr<fake::LoggedInLibrary> lib;
  std::shared_ptr<core::OrvantaCore> core;
  std::vector<std::string> keys;  // the storage keys of the originals
  temp_dir_testing::TempDir dir{"export_bench"};
  std::string exported;
};

Library& library() {
  static Library l;
  return l;
}

void BM_FirstExport(benchmark::State& state) {
  Library& l = library();
  std::vector<std::unique_ptr<temp_dir_testing::TempDir>> folders;  // removed after the timing
  core::NilTaskObserver nobody;
  for (auto _ : state) {
    state.PauseTiming();
    folders.push_back(std::make_unique<temp_dir_testing::TempDir>("export_bench_first"));
    state.ResumeTiming();
    auto report = l.core->Export(core::NewCoreContext(), folders.back()->Path().string(), nobody);
    if (!report) {
      state.SkipWithError(report.error().Text().c_str());
      return;
    }
    if (report->DownloadedIds.size() != size_t(kMedia) || !report->FailedIds.empty()) {
      state.SkipWithError("not every original was exported");
      return;
    }
  }
  state.counters["media"] = kMedia;
}
BENCHMARK(BM_FirstExport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_FetchObjects(benchmark::State& state) {
  Library& l = library();
  std::vector<std::string> urls;
  l.lib->fake.WithState([&](fake::FakeState& s) {
    for (const std::string& key : l.keys) urls.push_back(l.lib->fake.BaseUrl() + s.storage.PresignedPath("GET", key));
  });
  const api::HttpClient client;
  for (auto _ : state) {
    std::atomic<size_t> next = 0;
    std::atomic<int64_t> bytes = 0;
    std::mutex mu;
    std::string failure;
    {
      std::latch done(kTransfers);
      Executor transfers;  // its Close cancels: every transfer ends before it goes
      for (int t = 0; t < kTransfers; ++t) {
        (void)transfers.Go("fetch", [&](const Context& ctx) {
          for (size_t i = next++; i < urls.size(); i = next++) {
            auto answer = client.Do(ctx, api::HttpRequest{.url = urls[i]});
            if (!answer || answer->status != 200) {
              std::lock_guard lock(mu);
              failure = answer ? fmt::format("status {}: {}", answer->status, answer->body) : answer.error().Text();
            }
            if (answer) bytes += int64_t(answer->body.size());
          }
          done.count_down();
        });
      }
      done.wait();
    }
    if (!failure.empty()) {
      state.SkipWithError(("a fetch failed: " + failure).c_str());
      return;
    }
    benchmark::DoNotOptimize(bytes.load());
  }
  state.counters["media"] = kMedia;
}
BENCHMARK(BM_FetchObjects)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_AlbumTree(benchmark::State& state) {
  Library& l = library();
  const std::string& E = l.Exported();
  const std::string collections = E + "/collections";
  const std::string copy = E + "/cp_al";
  core::NilTaskObserver nobody;
  double restoreSeconds = 0, cpSeconds = 0;
  for (auto _ : state) {
    fs::remove_all(collections);
    fs::remove_all(copy);
    const Clock::time_point start = Clock::now();
    if (Error err = l.core->RestoreCollectionsCtx(Context::Background(), E, nobody)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    const Clock::time_point restored = Clock::now();
    exec::Output out = exec::Command{.Path = "cp", .Args = {"-al", collections, copy}}.Run(Context::Background());
    const Clock::time_point copied = Clock::now();
    if (out.Err) {
      state.SkipWithError(("cp -al: " + out.Err.Text() + " " + out.Stderr).c_str());
      return;
    }
    const double r = std::chrono::duration<double>(restored - start).count();
    restoreSeconds += r;
    cpSeconds += std::chrono::duration<double>(copied - restored).count();
    state.SetIterationTime(r);
  }
  const double n = double(state.iterations());
  state.counters["restore_ms"] = restoreSeconds / n * 1000;
  state.counters["cp_al_ms"] = cpSeconds / n * 1000;
  state.counters["ratio"] = restoreSeconds / cpSeconds;
}
BENCHMARK(BM_AlbumTree)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace
