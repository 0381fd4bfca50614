// The three representations of a 12-megapixel JPEG (1920 x 1440, 333 x 250 and a 150 x 150
// square, WebP at quality 85), made three ways in the same run: the resizer's in-process path,
// three `vipsthumbnail` runs, and one bare libvips pipeline (one decode, three resizes, three
// WebP saves) as the floor of what libvips needs for the work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <tuple>
#include <string>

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
    photo.jpegsave(source.c_str(), vips::VImage::option()->set("Q", 90));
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

}  // namespace
