// The three representations of a 12-megapixel JPEG with an EXIF block (1920 x 1440, 333 x 250 and a 150 x 150
// square, WebP at quality 85), made three ways in the same run: the resizer's in-process path,
// three `vipsthumbnail` runs, and one bare libvips pipeline (one decode, three resizes, three
// WebP saves) as the floor of what libvips needs for the work.
//
// BM_ToolPath: the resizer's tool path (the tool found on the search path) and, in the same
// iterations (taking turns at going first), the three `vipsthumbnail` commands it runs, each
// spawned bare (posix_spawn and a wait, no pipes):
//   vs_bare  tool path time / bare runs time
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <vips/vips8>

#include "platform/image_decode.h"
#include "platform/resizer.h"
#include "platform/vips.h"
#include "utils/slog.h"
#include "utils/temp_dir_testing.h"

namespace {

using orvanta::platform::ResizeSetting;
using orvanta::platform::ResizeSettingList;

struct Fixture {
  Fixture() {
    orvanta::platform::InitVips();
    // Blurred noise: texture that an encoder has to work for, without the cost of pure noise.
    vips::VImage noise = vips::VImage::gaussnoise(400, 300, vips::VImage::option()->set("sigma", 40)->set("mean", 128));
    vips::VImage rgb = vips::VImage::bandjoin({noise, noise.rot(VIPS_ANGLE_D180), noise.flip(VIPS_DIRECTION_HORIZONTAL)});
    vips::VImage photo = rgb.resize(10, vips::VImage::option()->set("kernel", VIPS_KERNEL_CUBIC))
                             .cast(VIPS_FORMAT_UCHAR)
                             .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    // An EXIF block, as a camera's photo has one (the tool copies it into its WebP outputs).
    photo.set(VIPS_META_ORIENTATION, 1);
    photo.set("exif-ifd0-Make", "Orvanta bench camera");
    photo.jpegsave(source.c_str(), vips::VImage::option()->set("Q", 90));
    if (vips::VImage::new_from_file(source.c_str()).get_typeof("exif-data") == 0) std::abort();
    std::filesystem::create_directories(dir.Join("out"));
    for (auto [w, h, name] : {std::tuple{1920, 1440, "1920le"}, {333, 250, "250h"}, {150, 150, "150sq"}}) {
      settings.Items.push_back(ResizeSetting{w, h, 85, dir.Join(std::string("out/") + name + ".webp")});
    }
  }
  orvanta::temp_dir_testing::TempDir dir{"orvanta-resize-bench"};
  std::string source = dir.Join("photo.jpg");
  ResizeSettingList settings;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_InProcess(benchmark::State& state) {
  Fixture& f = fixture();
  orvanta::Context ctx;
  auto resizer = orvanta::platform::NewDesktopResizer(ctx, orvanta::slog::Logger(), orvanta::platform::NewOriginalOpener(),
                                                      {f.dir.Join("none"), f.dir.Join("none")});
  for (auto _ : state) {
    if (orvanta::Error err = resizer->ResizeAll(ctx, f.source, f.settings)) throw std::runtime_error(err.Text());
  }
}
BENCHMARK(BM_InProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VipsthumbnailRuns(benchmark::State& state) {
  Fixture& f = fixture();
  orvanta::Context ctx;
  orvanta::platform::ToolFolders tools{f.dir.Join("none"), "/usr/bin:/bin"};
  for (auto _ : state) {
    for (const ResizeSetting& s : f.settings.Items) {
      orvanta::Error err = orvanta::platform::VIPSResize(ctx, f.source, s.Width, s.Height, s.Width == s.Height,
                                                         s.TargetPath, s.Quality, tools);
      if (err) throw std::runtime_error(err.Text());
    }
  }
}
BENCHMARK(BM_VipsthumbnailRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareLibvips(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    vips::VImage in = vips::VImage::new_from_file(f.source.c_str(),
                                                  vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL))
                          .copy_memory();
    for (const ResizeSetting& s : f.settings.Items) {
      vips::VImage cur = in;
      if (s.Width == s.Height) {
        int side = std::min(cur.width(), cur.height());
        cur = cur.smartcrop(side, side, vips::VImage::option()->set("interesting", VIPS_INTERESTING_ATTENTION));
      }
      double scale = double(s.Height) / cur.height();
      cur.resize(scale, vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3))
          .webpsave(s.TargetPath.c_str(), vips::VImage::option()->set("Q", s.Quality)->set("strip", true));
    }
  }
}
BENCHMARK(BM_BareLibvips)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs the tool with these arguments, its output to /dev/null; aborts on failure.
void spawnBare(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

void BM_ToolPath(benchmark::State& state) {
  Fixture& f = fixture();
  orvanta::Context ctx;
  auto resizer = orvanta::platform::NewDesktopResizer(ctx, orvanta::slog::Logger(), orvanta::platform::NewOriginalOpener(),
                                                      {f.dir.Join("none"), "/usr/bin:/bin"});
  if (!resizer->VipsAvailable()) return state.SkipWithError("vipsthumbnail not found");
  // The commands the tool path runs for these settings: exact sizes for the boxes, a smart crop
  // for the square.
  const std::string out = f.dir.Join("bare");
  std::filesystem::create_directories(out);
  const std::vector<std::vector<std::string>> bare = {
      {"/usr/bin/vipsthumbnail", f.source, "-s", "1920x1440!", "-o", out + "/1920le.webp[Q=85,strip]"},
      {"/usr/bin/vipsthumbnail", f.source, "-s", "333x250!", "-o", out + "/250h.webp[Q=85,strip]"},
      {"/usr/bin/vipsthumbnail", f.source, "--smartcrop", "attention", "-s", "150x150", "-o",
       out + "/150sq.webp[Q=85,strip]"},
  };
  double tool = 0, bareTime = 0;
  bool bareFirst = false;
  auto timeBare = [&] {
    const auto t = std::chrono::steady_clock::now();
    for (const auto& args : bare) spawnBare(args);
    bareTime += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  for (auto _ : state) {
    if (bareFirst) timeBare();
    const auto t = std::chrono::steady_clock::now();
    if (orvanta::Error err = resizer->ResizeAll(ctx, f.source, f.settings)) throw std::runtime_error(err.Text());
    const double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    tool += d;
    state.SetIterationTime(d);
    if (!bareFirst) timeBare();
    bareFirst = !bareFirst;
  }
  if (resizer->UsesFallback("jpg")) state.SkipWithError("the tool path fell back");
  state.counters["vs_bare"] = tool / bareTime;
}
BENCHMARK(BM_ToolPath)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
