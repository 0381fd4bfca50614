// Local import: 10,000 files of one folder registered through the core's AddLocalMediaItem in
// backup mode "all" (RegisterFolder: the look-ups, the insert, the folder album and the observer
// hub), against the same rows inserted with the bare Repo::InsertNotImported (BareInserts), in
// the same run. Every iteration starts from a new library; the core is built as the desktop
// builds it, logging at INFO into a sink that drops the lines. Wall-clock time, since SQLite
// waits for the disk.
//
//   scripts/bench.sh local_import
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/core.h"
#include "core/settings.h"
#include "db/repo.h"
#include "di/di.h"
#include "logging/handler.h"
#include "logging/leveler.h"
#include "platform/desktop_platform.h"
#include "utils/context.h"
#include "utils/slog.h"
#include "utils/temp_dir_testing.h"
#include "utils/time.h"

namespace orvanta {
namespace {

constexpr int kFiles = 10'000;
constexpr std::string_view kFolder = "Holiday";

std::string reference(int n) { return fmt::format("/home/user/Pictures/Holiday/IMG_{:05}.jpg", n); }
std::string dateTime(int n) { return Time::Unix(1'714'557'600 + n).UTC().RFC3339(); }

class dropWriter final : public slog::Writer {
 public:
  Error Write(std::string_view) override { return {}; }
};

// A home of its own (HOME and XDG_CONFIG_HOME point into it) with an empty data folder, and the
// desktop platform and logger over it.
struct Home {
  Home() {
    setenv("HOME", dir.Path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.Join(".config").c_str(), 1);
    std::filesystem::create_directories(dataDir);
  }
  temp_dir_testing::TempDir dir{"local_import_bench"};
  std::string dataDir = dir.Join("orvanta");
  std::shared_ptr<logging::DefaultLeveler> leveler = logging::NewDefaultLeveler(slog::LevelInfo);
  slog::Logger logger{logging::NewLogHandler(
      logging::NewConsoleLogger("orvanta", std::make_shared<dropWriter>()), leveler)};
  std::shared_ptr<platform::DesktopPlatform> desktop =
      platform::NewDesktopPlatform("bench-device", dataDir, logger, false);
};

void BM_RegisterFolder(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto home = std::make_unique<Home>();
    auto made = core::NewDesktopCoreWithLogger(home->desktop, home->logger, home->leveler);
    if (!made) {
      state.SkipWithError(made.error().Text().c_str());
      return;
    }
    std::shared_ptr<core::DesktopCore> c = *made;
    c->Settings()->SetBackupMode("all");
    const Context ctx = Context::Background();
    state.ResumeTiming();
    for (int n = 0; n < kFiles; ++n) {
      if (Error err = c->AddLocalMediaItem(ctx, reference(n), dateTime(n), 0, std::string(kFolder))) {
        state.SkipWithError(err.Text().c_str());
        break;
      }
    }
    state.PauseTiming();
    std::optional<core::MediaInfo> counts = c->MediaInfo();
    if (!counts || counts->NotUploaded != kFiles) state.SkipWithError("not every file was registered");
    (void)c->Close();
    c.reset();
    home.reset();
    state.ResumeTiming();
  }
  state.counters["files"] = kFiles;
}
BENCHMARK(BM_RegisterFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BareInserts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto home = std::make_unique<Home>();
    const Context ctx = Context::Background();
    auto container = di::NewDiWithOptions(ctx, home->desktop, {.Logger = home->logger, .Leveler = home->leveler});
    std::shared_ptr<db::Repo> repo = container->Repo.Get();
    state.ResumeTiming();
    for (int n = 0; n < kFiles; ++n) {
      auto row = repo->InsertNotImported(ctx, reference(n), "", *Time::ParseRFC3339(dateTime(n)), 0,
                                         db::MediaState::Queued, std::string(kFolder), {}, false, false);
      if (!row) {
        state.SkipWithError(row.error().Text().c_str());
        break;
      }
    }
    state.PauseTiming();
    (void)repo->Close();
    repo.reset();
    container.reset();
    home.reset();
    state.ResumeTiming();
  }
  state.counters["files"] = kFiles;
}
BENCHMARK(BM_BareInserts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace orvanta
