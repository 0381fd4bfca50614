// Takeout import at scale: a generated export of 512, 1024 or 2048 MB (the benchmark's argument)
// in four archives (JPEG photos made by libvips, each with a sidecar, album folders with their
// metadata files, and a copy of every album photo in the year folder, so that duplicates cross
// archives) imported through App::Import into a new library (ImportThroughApp), against
// extracting the same archives with libzip and copying the extracted tree (ExtractAndCopy), in the
// same run. Both report the export's bytes per second. Wall-clock time, since both wait for the
// disk. Each export is made once per process and removed at its end.
//
// ImportThroughApp also extracts the export with the unzip tool to the same disk in every
// iteration, outside its timing, and reports:
//   over_unzip    the import's wall-clock time over unzip's;
//   peak_rss_mb   how far the process's peak resident set grew during the import (VmHWM after it
//                 minus VmRSS before it, the heap trimmed and the peak reset just before; the
//                 library's setup before the import is not counted);
//   unzip_rss_mb  unzip's own peak resident set.
//
//   scripts/bench.sh takeout_import [--benchmark_filter=/1024]
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <vips/vips8>

#include "core/core.h"
#include "core/settings.h"
#include "desktop/app.h"
#include "logging/handler.h"
#include "logging/leveler.h"
#include "platform/desktop_platform.h"
#include "platform/image_decode.h"
#include "run_tool.h"
#include "utils/context.h"
#include "utils/slog.h"
#include "utils/temp_dir_testing.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

constexpr int kArchives = 4;
constexpr int kAlbums = 20;
constexpr int kBasePhotos = 8;

// Distinct JPEGs of about 2 MB: noise, so that they do not compress.
std::vector<std::string> basePhotos() {
  platform::InitVips();
  std::vector<std::string> out;
  for (int i = 0; i < kBasePhotos; ++i) {
    vips::VImage im = vips::VImage::gaussnoise(1800, 1200, vips::VImage::option()->set("mean", 128)->set("sigma", 40 + i))
                          .cast(VIPS_FORMAT_UCHAR);
    im = im.bandjoin({im, im});
    void* buf = nullptr;
    size_t size = 0;
    im.write_to_buffer(".jpg", &buf, &size, vips::VImage::option()->set("Q", 90));
    out.emplace_back(static_cast<const char*>(buf), size);
    g_free(buf);
  }
  return out;
}

// One archive being written: members are a shared photo followed by a short text of their own
// (after the JPEG's end, which readers ignore), so no member is held whole in memory.
class archiveWriter {
 public:
  explicit archiveWriter(const std::string& path) {
    int err = 0;
    za_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za_) throw std::runtime_error("zip_open " + path);
  }
  void add(const std::string& name, std::string_view head, std::string tail = {}) {
    texts_.push_back(std::move(tail));
    const std::string& t = texts_.back();
    zip_buffer_fragment_t parts[2] = {{reinterpret_cast<zip_uint8_t*>(const_cast<char*>(head.data())), head.size()},
                                      {reinterpret_cast<zip_uint8_t*>(const_cast<char*>(t.data())), t.size()}};
    zip_source_t* src = zip_source_buffer_fragment(za_, parts, t.empty() ? 1 : 2, 0);
    if (!src) throw std::runtime_error("zip_source_buffer_fragment");
    zip_int64_t idx = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      throw std::runtime_error("zip_file_add " + name);
    }
    zip_set_file_compression(za_, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    bytes_ += static_cast<int64_t>(head.size() + t.size());
  }
  // Adds a member whose bytes are all its own.
  void addText(const std::string& name, std::string text) {
    texts_.push_back(std::move(text));
    add(name, texts_.back());
  }
  int64_t close() {
    if (zip_close(za_) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(za_));
    za_ = nullptr;
    return bytes_;
  }

 private:
  zip_t* za_ = nullptr;
  std::deque<std::string> texts_;  // stable addresses until close
  int64_t bytes_ = 0;
};

std::string sidecar(int n) {
  return fmt::format(R"({{"title": "IMG_{:05}.jpg", "description": "photo {}",)"
                     R"( "photoTakenTime": {{"timestamp": "{}", "formatted": ""}},)"
                     R"( "geoDataExif": {{"latitude": 48.2, "longitude": 16.37, "altitude": 0}}, "favorited": {}}})",
                     n, n, 1'500'000'000 + n * 60, n % 7 == 0 ? "true" : "false");
}

// An export of about mb megabytes.
struct Export {
  explicit Export(int64_t mb) {
    const int64_t target = mb * 1024 * 1024;
    const std::vector<std::string> photos = basePhotos();
    const int64_t perPhoto = static_cast<int64_t>(photos[0].size());
    // Each base photo has one file, one album photo in ten a second copy.
    const int count = static_cast<int>(target / perPhoto * 10 / 11);
    const int perArchive = (count + kArchives - 1) / kArchives;
    fs::create_directories(folder);
    int n = 0;
    std::vector<archiveWriter> writers;
    for (int a = 0; a < kArchives; ++a) {
      writers.emplace_back(fmt::format("{}/takeout-20240102T030405Z-{:03}.zip", folder, a + 1));
    }
    for (int a = 0; a < kAlbums; ++a) {
      writers[a % kArchives].addText(fmt::format("Takeout/Google Photos/Album {:02}/metadata.json", a),
                                     fmt::format(R"({{"title": "Album {:02}", "date": {{"timestamp": "1500000000"}}}})", a));
    }
    for (; n < count; ++n) {
      archiveWriter& w = writers[n / perArchive];
      const std::string tail = fmt::format("orvanta-bench-{:08}", n);
      const std::string& photo = photos[n % kBasePhotos];
      // Every tenth photo lies in an album, its copy in the year folder of the next archive.
      const bool inAlbum = n % 10 == 0;
      const std::string dir = inAlbum ? fmt::format("Takeout/Google Photos/Album {:02}", n / 10 % kAlbums)
                                      : "Takeout/Google Photos/Photos from 2019";
      const std::string name = fmt::format("{}/IMG_{:05}.jpg", dir, n);
      w.add(name, photo, tail);
      w.addText(n % 3 == 0 ? name + ".supplemental-metadata.json" : name + ".json", sidecar(n));
      ++files;
      if (inAlbum) {
        archiveWriter& copy = writers[(n / perArchive + 1) % kArchives];
        const std::string copied = fmt::format("Takeout/Google Photos/Photos from 2019/IMG_{:05}.jpg", n);
        copy.add(copied, photo, tail);
        copy.addText(copied + ".json", sidecar(n));
      }
    }
    for (archiveWriter& w : writers) bytes += w.close();
  }
  ~Export() { fs::remove_all(dir.Path()); }

  temp_dir_testing::TempDir dir{"takeout_import_bench"};
  std::string folder = dir.Join("export");
  int64_t bytes = 0;
  int64_t files = 0;  // distinct media files
};

// The export of the benchmark's size, made on first use.
Export& theExport(const benchmark::State& state) {
  static std::map<int64_t, std::unique_ptr<Export>> made;
  std::unique_ptr<Export>& e = made[state.range(0)];
  if (!e) e = std::make_unique<Export>(state.range(0));
  return *e;
}

// A number of kB from /proc/self/status ("VmRSS", "VmHWM").
int64_t statusKb(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::atoll(line.c_str() + key.size() + 1);
    }
  }
  throw std::runtime_error("no " + std::string(key) + " in /proc/self/status");
}

// Sets the process's peak resident set back to its current one, after handing the heap's free
// pages back to the system, so that the import cannot hide its growth in pages the export's
// making left resident.
void resetPeakRss() {
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  if (!clear.flush()) throw std::runtime_error("cannot reset the peak resident set");
}

// Extracts every archive of the export with the unzip tool into a fresh folder on the same disk
// and removes it again; the extraction's wall-clock seconds and unzip's largest peak RSS in kB.
std::pair<double, int64_t> unzipExport(const Export& e) {
  temp_dir_testing::TempDir work("takeout_unzip_bench");
  const std::string into = work.Join("extracted");
  std::vector<std::string> archives;
  for (const auto& entry : fs::directory_iterator(e.folder)) archives.push_back(entry.path().string());
  int64_t rss = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& archive : archives) {
    rss = std::max(rss, bench::RunTool({"unzip", "-qq", "-o", archive, "-d", into}).maxRssKb);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fs::remove_all(work.Path());
  return {seconds, rss};
}

// Extracts every member of the archive below into (folders made as needed).
void extract(const std::string& archive, const fs::path& into) {
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!za) throw std::runtime_error("zip_open " + archive);
  std::vector<char> buf(1 << 16);
  const zip_int64_t entries = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const fs::path target = into / zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    fs::create_directories(target.parent_path());
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (!f) throw std::runtime_error("zip_fopen_index");
    std::ofstream out(target, std::ios::binary);
    for (zip_int64_t got; (got = zip_fread(f, buf.data(), buf.size())) > 0;) out.write(buf.data(), got);
    zip_fclose(f);
    if (!out) throw std::runtime_error("write " + target.string());
  }
  zip_close(za);
}

void BM_ExtractAndCopy(benchmark::State& state) {
  Export& e = theExport(state);
  for (auto _ : state) {
    temp_dir_testing::TempDir work("takeout_extract_bench");
    const fs::path extracted = work.Join("extracted"), copied = work.Join("copied");
    for (const auto& entry : fs::directory_iterator(e.folder)) extract(entry.path().string(), extracted);
    fs::copy(extracted, copied, fs::copy_options::recursive);
    state.PauseTiming();
    fs::remove_all(work.Path());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * e.bytes);
}
BENCHMARK(BM_ExtractAndCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Arg(512)->Arg(1024)->Arg(2048);

class dropWriter final : public slog::Writer {
 public:
  Error Write(std::string_view) override { return {}; }
};

// A window that shows nothing: it counts the imported files and never sends "stop_import".
class countingShell final : public desktop::Shell {
 public:
  void Emit(std::string_view) override {}
  void Emit(std::string_view name, const desktop::Json&) override {
    if (name == "takeout_import_filename") ++imported;
  }
  int64_t Listen(std::string_view, std::function<void()>) override { return ++ids; }
  void StopListening(int64_t) override {}
  Result<std::string> ChooseFolder() override { return std::string(); }
  Error OpenAddress(const std::string&) override { return {}; }
  Error OpenPath(const std::string&) override { return {}; }
  void SetMinimumSize(int, int) override {}

  std::atomic<int64_t> imported = 0;
  std::atomic<int64_t> ids = 0;
};

// A home of its own with an empty data folder, and the desktop platform and logger over it.
struct Home {
  Home() {
    setenv("HOME", dir.Path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.Join(".config").c_str(), 1);
    fs::create_directories(dataDir);
  }
  temp_dir_testing::TempDir dir{"takeout_import_home"};
  std::string dataDir = dir.Join("orvanta");
  std::shared_ptr<logging::DefaultLeveler> leveler = logging::NewDefaultLeveler(slog::LevelWarn);
  slog::Logger logger{
      logging::NewLogHandler(logging::NewConsoleLogger("orvanta", std::make_shared<dropWriter>()), leveler)};
  std::shared_ptr<platform::DesktopPlatform> desktop =
      platform::NewDesktopPlatform("bench-device", dataDir, logger, false);
};

void BM_ImportThroughApp(benchmark::State& state) {
  Export& e = theExport(state);
  double importSeconds = 0, unzipSeconds = 0;
  int64_t peakGrowthKb = 0, unzipRssKb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto home = std::make_unique<Home>();
    slog::SetDefault(home->logger);
    auto made = core::NewDesktopCoreWithLogger(home->desktop, home->logger, home->leveler);
    if (!made) {
      state.SkipWithError(made.error().Text().c_str());
      return;
    }
    std::shared_ptr<core::DesktopCore> c = *made;
    // A user who backs up photos, as after the onboarding.
    c->Settings()->EnableCamera(true);
    c->Settings()->SetBackupMode("all");
    auto app = desktop::NewApp(home->desktop, c);
    if (!app) {
      state.SkipWithError(app.error().Text().c_str());
      return;
    }
    auto shell = std::make_shared<countingShell>();
    (*app)->startup(shell, Context::Background());
    resetPeakRss();
    const int64_t rssBefore = statusKb("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    state.ResumeTiming();
    (*app)->Import(e.folder);
    state.PauseTiming();
    importSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peakGrowthKb = std::max(peakGrowthKb, statusKb("VmHWM") - rssBefore);
    // Each announcement follows a successful registration.
    if (shell->imported != e.files) {
      state.SkipWithError(fmt::format("{} files announced, {} expected", shell->imported.load(), e.files).c_str());
    }
    (void)(*app)->Close();
    app->reset();
    c.reset();
    home.reset();
    auto [seconds, rss] = unzipExport(e);
    unzipSeconds += seconds;
    unzipRssKb = std::max(unzipRssKb, rss);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * e.bytes);
  state.counters["files"] = static_cast<double>(e.files);
  state.counters["over_unzip"] = importSeconds / unzipSeconds;
  state.counters["peak_rss_mb"] = static_cast<double>(peakGrowthKb) / 1024;
  state.counters["unzip_rss_mb"] = static_cast<double>(unzipRssKb) / 1024;
}
BENCHMARK(BM_ImportThroughApp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Arg(512)->Arg(1024)->Arg(2048);

}  // namespace
}  // namespace orvanta
