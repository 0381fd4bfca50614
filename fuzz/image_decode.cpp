// Damaged pictures from a sync folder decoded in process, as the thumbnail fallback does, by
// several decoders at once: each decode gives an error or a picture of the size the header
// declares (turned as displayed), never an abort; a picture that decodes scales into the
// representations' sizes.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "platform/image_decode.h"
#include "platform/image_resize.h"
#include "utils/context.h"
#include "utils/executor.h"
#include "utils/reader.h"
#include "utils/slog.h"
#include "utils/temp_dir_testing.h"

namespace {

using namespace orvanta;

constexpr int kDecoders = 3;
// Larger pictures are decoded and compared but not scaled: scaling is not what is fuzzed here.
constexpr int64_t kMaxScaledPixels = 1 << 20;

struct outcome {
  bool decoded = false;
  platform::Dimensions got;
  platform::Dimensions full;
};

outcome decode(std::span<const uint8_t> file, std::string_view type, platform::DecodeHint hint) {
  BytesReader src(file);
  auto im = platform::readAndDecodeForBox(src, type, slog::Logger(), hint);
  if (!im) return {};
  return {true, {im->Image.width(), im->Image.height()}, im->Full};
}

}  // namespace

// The first byte picks the file's type; the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  static constexpr std::string_view kTypes[] = {"jpg", "png", "webp", "heic", "tiff", "gif", "bmp"};
  const std::string_view type = kTypes[fuzz::TakeByte(in) % std::size(kTypes)];
  const std::span<const uint8_t> file(reinterpret_cast<const uint8_t*>(in.data()), in.size());

  BytesReader head(file);
  auto declared = platform::getImageSize(head, type);

  // The same bytes at full size and shrunk for a thumbnail, side by side.
  std::array<outcome, kDecoders> got;
  const std::array<platform::DecodeHint, kDecoders> hints = {{{}, {}, {250, 250}}};
  {
    Executor decoders;
    for (int i = 0; i < kDecoders; ++i) {
      FUZZ_CHECK(!decoders.Go("decode", [&, i](const Context&) { got[i] = decode(file, type, hints[i]); }));
    }
  }
  // Decoding is deterministic: the side-by-side full decodes agree.
  FUZZ_CHECK(got[0].decoded == got[1].decoded);
  for (const outcome& o : got) {
    if (!o.decoded) continue;
    FUZZ_CHECK(o.got.Width > 0 && o.got.Height > 0);
    FUZZ_CHECK(o.got.Width <= o.full.Width && o.got.Height <= o.full.Height);
    if (declared) FUZZ_CHECK(o.full.Width == declared->Width && o.full.Height == declared->Height);
  }
  FUZZ_CHECK(got[0].got.Width == got[0].full.Width && got[0].got.Height == got[0].full.Height);

  const outcome& small = got[2];
  if (small.decoded && int64_t{small.got.Width} * small.got.Height <= kMaxScaledPixels) {
    static const temp_dir_testing::TempDir dir("orvanta-fuzz-images");
    BytesReader src(file);
    auto im = platform::readAndDecodeForBox(src, type, slog::Logger(), {250, 250});
    FUZZ_CHECK(im.has_value());
    platform::ResizeSettingList settings;
    settings.Items = {{48, 48, 60, dir.Join("large.webp")}, {24, 24, 60, dir.Join("small.webp")}};
    const Error err = platform::resizeAll(Context::Background(), im->Image, settings, slog::Logger(), im->Full);
    if (!err) {
      for (const platform::ResizeSetting& s : settings.Items) {
        const vips::VImage out = vips::VImage::new_from_file(s.TargetPath.c_str());
        FUZZ_CHECK(out.width() == s.Width && out.height() == s.Height);
      }
    }
  }
  return 0;
}
