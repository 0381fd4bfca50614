// A first backup of 10,000 photos from the window (testing/backup_driver.cpp: scan, registration,
// hashes, representations, sealing, transfer, confirmation, indexing, in a process of its own)
// against a bare loop over the same files in the same run, which does only the essential work
// with the same number of photos at once: the SHA-1 and XXH3 of the file, the three
// representations in one call of the platform's resizer, the seal of the file and of each
// representation while it is sent in one PUT to the fake service's storage (sync/transfer.h);
// and against the same loop without the representations (hashes, seal and PUT: the floor of the
// transfer). The fake service runs in this process, keeps no bytes, and serves both.
//
//   backup_photos_per_s, bare_photos_per_s, floor_photos_per_s   the three rates
//   vs_bare     the backup's rate / the bare loop's rate
//   peak_mib    the driver's peak resident size (VmHWM of /proc/<pid>/status)
//   confirmed   the backup's items confirmed on the fake at the end of the run
//
// The photos (distinct 1600 x 1200 JPEGs with a capture time) are made once into a kept folder:
// ORVANTA_BACKUP_BENCH_PHOTOS (default "$TMPDIR/orvanta_backup_bench_photos"), reused when it
// holds a complete set; ORVANTA_BACKUP_BENCH_COUNT sets how many (default 10000). They are read
// once before the measured runs, so every run finds them in the page cache.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <fmt/format.h>
#include <vips/vips8>

#include "crypto/envelope.h"
#include "crypto/hash.h"
#include "db/database.h"
#include "db/library_testing.h"
#include "db/repo.h"
#include "di/di.h"
#include "platform/desktop_platform.h"
#include "platform/host.h"
#include "platform/readers.h"
#include "sync/transfer.h"
#include "sync/upload_service.h"
#include "testing/fake_service.h"
#include "testing/fixtures.h"
#include "testing/logged_in_library.h"
#include "utils/async_wrapper.h"
#include "utils/context.h"
#include "utils/executor.h"
#include "utils/process_testing.h"
#include "utils/size.h"
#include "utils/slog.h"
#include "utils/temp_dir_testing.h"
#include "utils/wait_group.h"

#ifndef ORVANTA_BACKUP_DRIVER
#error "ORVANTA_BACKUP_DRIVER names the driver program"
#endif

extern char** environ;

namespace {

using namespace orvanta;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr int kWidth = 1600;
constexpr int kHeight = 1200;
constexpr int kQuality = 85;  // the representations'
// Bare-loop items get ids far above the fake's own.
constexpr int64_t kBareIds = 50'000'000;

double seconds(SteadyClock::time_point start) { return std::chrono::duration<double>(SteadyClock::now() - start).count(); }

int photoCount() {
  const char* v = std::getenv("ORVANTA_BACKUP_BENCH_COUNT");
  return v && *v ? std::stoi(v) : 10'000;
}

std::string photoFolder() {
  if (const char* v = std::getenv("ORVANTA_BACKUP_BENCH_PHOTOS"); v && *v) return v;
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/orvanta_backup_bench_photos";
}

std::string photoPath(const std::string& folder, int i) { return fmt::format("{}/IMG_{:05d}.jpg", folder, i); }

// Runs fn(i) for i in [0, n) on `width` threads of an owned executor; the first error wins.
Error forEach(int n, int width, const std::function<Error(int)>& fn) {
  std::atomic<int> next{0};
  std::mutex mu;
  Error first;
  WaitGroup done;
  Executor threads;
  for (int w = 0; w < width; w++) {
    done.Add(1);
    Error started = threads.Go("bench", [&](const Context&) {
      for (int i = next++; i < n; i = next++) {
        if (Error err = fn(i)) {
          std::lock_guard lock(mu);
          if (!first) first = err;
        }
      }
      done.Done();
    });
    if (started) {
      done.Done();
      return started;
    }
  }
  done.Wait();
  threads.Close();
  return first;
}

// The photos, made once: a blurred-noise texture (work for a JPEG encoder, like a photo), each
// photo marked with its number in a row of black and white squares, and a capture time in its
// EXIF block.
void ensurePhotos(const std::string& folder, int n) {
  // A complete set of at least n photos holds these n: photo i is the same whatever the count.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".complete-") && std::stoi(name.substr(10)) >= n) return;
  }
  const std::string complete = fmt::format("{}/.complete-{}", folder, n);
  fs::create_directories(folder);
  std::cerr << fmt::format("making {} photos in {}\n", n, folder);
  vips::VImage noise = vips::VImage::gaussnoise(kWidth / 8, kHeight / 8, vips::VImage::option()->set("sigma", 40)->set("mean", 128));
  size_t bytes = 0;
  void* pixels = vips::VImage::bandjoin({noise, noise.rot(VIPS_ANGLE_D180), noise.flip(VIPS_DIRECTION_HORIZONTAL)})
                     .resize(8, vips::VImage::option()->set("kernel", VIPS_KERNEL_CUBIC))
                     .cast(VIPS_FORMAT_UCHAR)
                     .write_to_memory(&bytes);
  const std::vector<uint8_t> base(static_cast<uint8_t*>(pixels), static_cast<uint8_t*>(pixels) + bytes);
  g_free(pixels);
  Error err = forEach(n, 3, [&](int i) -> Error {
    const std::string path = photoPath(folder, i);
    // A picture of its own: drawing changes its pixels in place.
    VipsImage* own = vips_image_new_from_memory_copy(base.data(), base.size(), kWidth, kHeight, 3, VIPS_FORMAT_UCHAR);
    if (!own) return Error(vips_error_buffer());
    vips::VImage im = vips::VImage(own).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    im = im.copy_memory();
    for (int bit = 0; bit < 16; bit++) {
      const double v = (i >> bit) & 1 ? 255 : 0;
      im.draw_rect({v, v, v}, 40 + bit * 40, 40 + (i % 7) * 30, 36, 36, vips::VImage::option()->set("fill", true));
    }
    im.jpegsave((path + ".tmp").c_str(), vips::VImage::option()->set("Q", 90));
    auto img = Exiv2::ImageFactory::open(path + ".tmp");
    img->readMetadata();
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "Orvanta";
    exif["Exif.Image.Model"] = "Bench One";
    exif["Exif.Photo.DateTimeOriginal"] =
        fmt::format("2023:{:02d}:{:02d} {:02d}:{:02d}:{:02d}", 1 + i % 12, 1 + i % 28, i / 3600 % 24, i / 60 % 60, i % 60);
    img->setExifData(exif);
    img->writeMetadata();
    fs::rename(path + ".tmp", path);
    return {};
  });
  if (err) throw std::runtime_error(err.Text());
  std::ofstream(complete) << n << "\n";
}

// Reads every photo once, so that every measured run finds them in the page cache.
void readAll(const std::string& folder, int n) {
  std::vector<char> buffer(1 << 20);
  for (int i = 0; i < n; i++) {
    std::ifstream in(photoPath(folder, i), std::ios::binary);
    while (in.read(buffer.data(), std::streamsize(buffer.size()))) {
    }
  }
}

// The fake service with the shared test account, keeping no bytes.
struct Service {
  Service() {
    const fake::TestAccount& account = fake::SharedTestAccount();
    session = fake.WithState([&](fake::FakeState& s) {
      s.storage.keepBytes = false;
      s.accounts.Add(account.account);
      return s.accounts.StartSession(account.account.id);
    });
    if (Error err = fake.Start()) throw std::runtime_error(err.Text());
  }
  // The account's items on the service.
  int64_t Confirmed() {
    const int64_t owner = fake::SharedTestAccount().account.id;
    return fake.WithState([&](fake::FakeState& s) {
      return std::count_if(s.media.media.begin(), s.media.media.end(),
                           [&](const auto& m) { return m.second.owner == owner && m.second.status == 1; });
    });
  }
  fake::FakeService fake;
  std::string session;
};

struct DriverRun {
  int status = -1;
  double seconds = 0;
  double peakMiB = 0;
  std::string logPath;
};

// VmHWM of a live process in KiB; 0 once it is gone.
int64_t highWaterKiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return 0;
}

// A home logged in to the service, the driver run over it on a folder of the first n photos
// (hard links into the kept set, which may hold more).
DriverRun backUp(Service& service, const std::string& kept, int n) {
  temp_dir_testing::TempDir home("orvanta_backup_bench_home");
  DriverRun run{.logPath = home.Join("driver.log")};
  const std::string photos = home.Join("Pictures");
  fs::create_directories(photos);
  for (int i = 0; i < n; i++) {
    std::error_code ec;
    fs::create_hard_link(photoPath(kept, i), photoPath(photos, i), ec);
    if (ec) fs::copy_file(photoPath(kept, i), photoPath(photos, i));
  }
  {
    process_testing::ScopedEnv env{{"HOME", home.Path().string()}, {"XDG_CONFIG_HOME", home.Join(".config")}};
    const std::string data = home.Join("orvanta");
    fs::create_directories(data);
    fs::copy_file(db::library_testing::MigratedTemplate(), db::DefaultDatabase(data));
    const Context ctx;
    auto platform = platform::NewDesktopPlatform("bench", data, slog::Logger(), false);
    auto container = di::NewDiWithOptions(ctx, platform, {.Logger = slog::Logger(), .ServiceAddress = service.fake.BaseUrl()});
    auto db = container->Db.Get();
    if (Error err = container->Repo.Get()->SetAccount(ctx, fake::StoredLogin(fake::SharedTestAccount(), service.session))) {
      throw std::runtime_error(err.Text());
    }
    container.reset();
    if (Error err = db->Close()) throw std::runtime_error(err.Text());
  }

  const std::vector<std::string> args = {ORVANTA_BACKUP_DRIVER, home.Path().string(), service.fake.BaseUrl(), photos};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, run.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const auto start = SteadyClock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(fmt::format("posix_spawn {}: {}", argv[0], rc));
  int64_t peak = 0;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    peak = std::max(peak, highWaterKiB(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.seconds = seconds(start);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.peakMiB = double(peak) / 1024;
  if (run.status != 0) {
    std::ifstream log(run.logPath);
    std::string text((std::istreambuf_iterator<char>(log)), {});
    std::cerr << text.substr(text.size() > 8000 ? text.size() - 8000 : 0);
  }
  return run;
}

// The bare loop over the photos, `width` at once; with representations or without.
double bareLoop(Service& service, const std::string& photos, int n, int width, bool representations) {
  temp_dir_testing::TempDir work("orvanta_backup_bench_bare");
  auto platform = platform::NewDesktopPlatform("bench", work.Join("orvanta"), slog::Logger(), false);
  const api::HttpClient client = sync::SetupUploadClient();
  std::vector<uint8_t> key(32);
  if (RAND_bytes(key.data(), int(key.size())) != 1) throw std::runtime_error("no random bytes");
  const std::string base = service.fake.BaseUrl();
  const Context ctx;
  static std::atomic<int64_t> round{0};
  const int64_t first = kBareIds + round.fetch_add(1) * n;

  const auto start = SteadyClock::now();
  Error err = forEach(n, width, [&](int i) -> Error {
    const std::string path = photoPath(photos, i);
    const int64_t id = first + i;
    auto digests = crypto::HashFile(path);
    if (!digests) return digests.error();

    std::vector<std::pair<std::string, std::string>> files = {{"orig", path}};  // rep -> path
    if (representations) {
      platform::ResizeSettingList settings;
      for (const char* rep : {"1920le", "250h", "150sq"}) {
        auto size = CalculateWidthHeight(kWidth, kHeight, rep);
        if (!size) return size.error();
        const std::string target = work.Join(fmt::format("{}-{}.webp", id, rep));
        settings.Items.push_back({size->width, size->height, kQuality, target});
        files.emplace_back(rep, target);
      }
      auto task = platform->ScaleMediaAll(path, settings);
      if (!task) return task.error();
      if (Error e = AsyncTaskWrapper(ctx, *task).Run()) return e;
    }

    // Announced as the service's creation would, then each file sealed while it is sent.
    std::vector<sync::UploadFile> uploads;
    service.fake.WithState([&](fake::FakeState& s) {
      fake::FakeMedia& m = s.media.media[id];
      m.id = id;
      for (const auto& [rep, file] : files) {
        const std::string storageKey = fmt::format("{}/{}", id, rep);
        const int64_t size = crypto::EncryptedSize(int64_t(fs::file_size(file)));
        m.objects[storageKey] = size;
        uploads.push_back({.openSource = [file]() -> Result<std::shared_ptr<media::ReadCloserWithSize>> {
                             auto r = platform::NewPathReadCloserSizer(file);
                             if (!r) return Fail(r.error());
                             return std::shared_ptr<media::ReadCloserWithSize>(std::move(*r));
                           },
                           .Name = storageKey,
                           .Url = base + s.storage.PresignedPath("PUT", storageKey),
                           .Size = size,
                           .ProgressKey = storageKey,
                           .S3Key = storageKey});
      }
    });
    for (const sync::UploadFile& f : uploads) {
      auto sent = f.UploadEncrypted(slog::Logger(), ctx, client, key, {});
      if (!sent) return sent.error();
    }
    for (size_t f = 1; f < files.size(); f++) fs::remove(files[f].second);
    return {};
  });
  const double took = seconds(start);
  if (err) throw std::runtime_error(err.Text());
  return took;
}

void BM_FirstBackup(benchmark::State& state) {
  const int n = photoCount();
  const std::string photos = photoFolder();
  if (VIPS_INIT("backup_bench")) return state.SkipWithError("libvips did not start");
  ensurePhotos(photos, n);
  readAll(photos, n);
  Service service;
  // As the upload loop in fast mode: the processor count (at least 2) of workers, at most five
  // photos at once.
  const int width = std::min(std::max(platform::AvailableProcessorCount(), 2), 5);

  for (auto _ : state) {
    const double bare = bareLoop(service, photos, n, width, true);
    const DriverRun backup = backUp(service, photos, n);
    const double floor = bareLoop(service, photos, n, width, false);
    if (backup.status != 0) return state.SkipWithError(fmt::format("the driver exited with {}", backup.status).c_str());
    state.SetIterationTime(backup.seconds);
    state.counters["photos"] = n;
    state.counters["width"] = width;
    state.counters["backup_photos_per_s"] = n / backup.seconds;
    state.counters["bare_photos_per_s"] = n / bare;
    state.counters["floor_photos_per_s"] = n / floor;
    state.counters["vs_bare"] = bare / backup.seconds;
    state.counters["peak_mib"] = backup.peakMiB;
    state.counters["confirmed"] = double(service.Confirmed());
    if (service.Confirmed() != n) {
      return state.SkipWithError(fmt::format("{} of {} photos confirmed", service.Confirmed(), n).c_str());
    }
  }
}
BENCHMARK(BM_FirstBackup)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
