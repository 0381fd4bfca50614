// Export: a library of 10,000 media in 100 albums (a tenth of the media in a second album, some
// trashed, some in no album), each original 8 KiB, on the fake service.
//
// - BM_FirstExport: the export into a fresh folder (the iteration's time), against a raw loop in
//   the same iteration into another fresh folder: four workers, as many as the export's, that
//   each ask the service for an original (its redirect to storage), fetch it from storage,
//   decrypt it and write the plain bytes to a new file (counter raw_ms). Counter ratio = export
//   time / raw time. The two alternate which runs first.
// - BM_ReExport: an export into a folder that holds everything already, so that it writes nothing
//   (the iteration's time), against the first export into that fresh folder in the same iteration
//   (counter first_ms). Counter ratio = re-export time / first export time.
// - BM_AlbumTree: the album tree of an export whose originals are present, rebuilt into fresh
//   collections folders (RestoreCollectionsCtx, the iteration's time), against `cp -al` of that
//   tree into a fresh folder in the same iteration (counter cp_al_ms); counter ratio = restore
//   time / cp time, which should stay within 1.2.
//
// The library has pulled the account before the first benchmark runs, so no export here pulls
// more than the service's "nothing new". Wall-clock time, since the fake answers on threads of
// its own. It needs the fake service, which only a tree with the tests builds; scripts/bench.sh
// builds it in build/bench-fake:
//   scripts/bench.sh export --benchmark_repetitions=5 --benchmark_report_aggregates_only=false
#include <benchmark/benchmark.h>

#include <fcntl.h>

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

#include "api/api.h"
#include "api/http.h"
#include "core/core.h"
#include "core/export_testing.h"
#include "core/task_observer.h"
#include "crypto/envelope.h"
#include "exec/exec.h"
#include "platform/desktop_platform.h"
#include "testing/logged_in_library.h"
#include "utils/bytes.h"
#include "utils/executor.h"
#include "utils/fs.h"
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
        originals.push_back({m->id, m->key});
        if (n % 20 == 3) continue;  // in no album
        albums[size_t(n % kAlbums)].push_back(*m);
        if (n % 10 == 0) albums[size_t((n + 1) % kAlbums)].push_back(*m);
      }
      for (int a = 0; a < kAlbums; ++a) {
        core::export_testing::AddAlbum(s, lib->account, fmt::format("20{:02}|||Album {}", a / 10, a),
                                       albums[size_t(a)]);
      }
    });
    api = lib->di->ApiClient.Get();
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
  // What the raw loop needs of each original: its service id and media key.
  struct Original {
    int64_t id = 0;
    Bytes key;
  };
  std::vector<Original> originals;
  std::shared_ptr<api::ApiClient> api;
  temp_dir_testing::TempDir dir{"export_bench"};
  std::string exported;
};

Library& library() {
  static Library l;
  return l;
}

// The first export into a fresh folder; fails the benchmark unless every original came.
bool exportInto(benchmark::State& state, Library& l, const std::string& folder) {
  core::NilTaskObserver nobody;
  auto report = l.core->Export(core::NewCoreContext(), folder, nobody);
  if (!report) {
    state.SkipWithError(report.error().Text().c_str());
    return false;
  }
  if (report->DownloadedIds.size() != size_t(kMedia) || !report->FailedIds.empty()) {
    state.SkipWithError("not every original was exported");
    return false;
  }
  return true;
}

// The raw loop: every original asked of the service, fetched from storage where it redirects,
// decrypted and written to <folder>/<id>, by kTransfers workers; the first failure's text.
std::string downloadRaw(Library& l, const std::string& folder) {
  const api::HttpClient& service = l.api->GetHttpClient();
  const api::HttpClient storage;
  std::atomic<size_t> next = 0;
  std::mutex mu;
  std::string failure;
  auto fail = [&](std::string text) {
    std::lock_guard lock(mu);
    if (failure.empty()) failure = std::move(text);
  };
  auto one = [&](const Context& ctx, const Library::Original& o) {
    auto redirect = service.Do(
        ctx, api::HttpRequest{.url = fmt::format("{}/api/v1/media/url?id={}&rep=orig", l.api->GetBaseUrl(), o.id)});
    if (!redirect) return fail(redirect.error().Text());
    const std::string* location = redirect->headers.Get("Location");
    if (redirect->status != 302 || !location) return fail(fmt::format("status {}", redirect->status));
    auto answer = storage.Do(ctx, api::HttpRequest{.url = *location});
    if (!answer) return fail(answer.error().Text());
    if (answer->status != 200) return fail(fmt::format("status {}", answer->status));
    auto plain = crypto::Decrypt(
        std::span(reinterpret_cast<const uint8_t*>(answer->body.data()), answer->body.size()), o.key);
    if (!plain) return fail(plain.error().Text());
    const std::string path = fmt::format("{}/{}", folder, o.id);
    auto file = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (!file) return fail(file.error().Text());
    if (Error err = WriteAll(file->Get(), std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()),
                             path)) {
      return fail(err.Text());
    }
    if (Error err = file->Close(path)) fail(err.Text());
  };
  std::latch done(kTransfers);
  Executor transfers;  // its Close cancels: every transfer ends before it goes
  for (int t = 0; t < kTransfers; ++t) {
    (void)transfers.Go("fetch", [&](const Context& ctx) {
      for (size_t i = next++; i < l.originals.size(); i = next++) one(ctx, l.originals[i]);
      done.count_down();
    });
  }
  done.wait();
  return failure;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_FirstExport(benchmark::State& state) {
  Library& l = library();
  double exportSeconds = 0, rawSeconds = 0;
  for (auto _ : state) {
    const temp_dir_testing::TempDir exported("export_bench_first"), raw("export_bench_raw");
    double e = 0, r = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (state.iterations() % 2 == 0)) {
        const Clock::time_point start = Clock::now();
        if (!exportInto(state, l, exported.Path().string())) return;
        e = secondsSince(start);
      } else {
        const Clock::time_point start = Clock::now();
        if (std::string failure = downloadRaw(l, raw.Path().string()); !failure.empty()) {
          state.SkipWithError(("a raw download failed: " + failure).c_str());
          return;
        }
        r = secondsSince(start);
      }
    }
    exportSeconds += e;
    rawSeconds += r;
    state.SetIterationTime(e);
  }
  const double n = double(state.iterations());
  state.counters["media"] = kMedia;
  state.counters["raw_ms"] = rawSeconds / n * 1000;
  state.counters["ratio"] = exportSeconds / rawSeconds;
}
BENCHMARK(BM_FirstExport)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

void BM_ReExport(benchmark::State& state) {
  Library& l = library();
  double firstSeconds = 0, againSeconds = 0;
  for (auto _ : state) {
    const temp_dir_testing::TempDir folder("export_bench_again");
    const std::string E = folder.Path().string();
    Clock::time_point start = Clock::now();
    if (!exportInto(state, l, E)) return;
    const double first = secondsSince(start);
    core::NilTaskObserver nobody;
    start = Clock::now();
    auto report = l.core->Export(core::NewCoreContext(), E, nobody);
    const double again = secondsSince(start);
    if (!report) {
      state.SkipWithError(report.error().Text().c_str());
      return;
    }
    if (!report->DownloadedIds.empty() || !report->DownloadedPaths.empty() || !report->FailedIds.empty()) {
      state.SkipWithError("the export again wrote or missed something");
      return;
    }
    firstSeconds += first;
    againSeconds += again;
    state.SetIterationTime(again);
  }
  const double n = double(state.iterations());
  state.counters["first_ms"] = firstSeconds / n * 1000;
  state.counters["ratio"] = againSeconds / firstSeconds;
}
BENCHMARK(BM_ReExport)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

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
