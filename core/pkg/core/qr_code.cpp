/*
 * Turns a text into a JPEG in two steps: libqrencode lays out the modules, then they are painted
 * into a grey pixel buffer that libvips compresses. A text that cannot be encoded ends the call
 * before anything is drawn. What the two C libraries allocate is held by unique_ptrs that release
 * it with the matching free function.
 */
#include "core/qr_code.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <vips/vips8>

#include "platform/image_decode.h"
#include "utils/measure_time.h"

namespace orvanta::core {
namespace {

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// What libqrencode's errno says about a text it refused.
Error encoderError(int err) {
  switch (err) {
    case ERANGE:
      return Error("text too long for any QR code version");
    case ENOMEM:
      return Error("out of memory");
    case EINVAL:
      return Error("invalid input");
    default:
      return Error(std::strerror(err));
  }
}

Result<std::unique_ptr<QRcode, QRcodeFree>> encode(std::string_view text) {
  // c_str() would end at the NUL, so "abc\0def" would quietly become a code of "abc".
  if (text.find('\0') != std::string_view::npos) {
    return Fail(Wrap(Error("text contains a NUL byte"), "could not generate QRCode"));
  }
  const std::string terminated(text);
  // Cleared so that an older failure's value is not taken for this one's; still 0 after a refusal,
  // it counts as EINVAL.
  errno = 0;
  std::unique_ptr<QRcode, QRcodeFree> code(QRcode_encodeString(terminated.c_str(), 0, QR_ECLEVEL_Q, QR_MODE_8, 1));
  if (!code) return Fail(Wrap(encoderError(errno != 0 ? errno : EINVAL), "could not generate QRCode"));
  return code;
}

// The drawn code's JPEG: one grey band, 0 for dark modules and 255 for the rest.
Result<std::vector<uint8_t>> drawJpeg(const QRcode& code) {
  // 21 modules give 21 * 20 + 2 * 40 = 500 pixels.
  const int side = code.width * kQrModulePixels + 2 * kQrBorderPixels;
  // All white at first, so the border and the light modules need no painting.
  std::vector<uint8_t> pixels(size_t(side) * size_t(side), 255);
  for (int y = 0; y < code.width; ++y) {
    for (int x = 0; x < code.width; ++x) {
      // libqrencode keeps one byte per module, and only its lowest bit tells the colour.
      if ((code.data[y * code.width + x] & 1) == 0) continue;
      for (int row = 0; row < kQrModulePixels; ++row) {
        uint8_t* line = pixels.data() + size_t(kQrBorderPixels + y * kQrModulePixels + row) * side;
        std::memset(line + kQrBorderPixels + x * kQrModulePixels, 0, kQrModulePixels);
      }
    }
  }
  platform::InitVips();
  void* buffer = nullptr;
  size_t size = 0;
  try {
    // libvips reads pixels in place without copying, so the vector must live until the image is
    // written.
    vips::VImage image = vips::VImage::new_from_memory(pixels.data(), pixels.size(), side, side, 1, VIPS_FORMAT_UCHAR);
    image.write_to_buffer(".jpg", &buffer, &size, vips::VImage::option()->set("Q", kQrJpegQuality)->set("strip", true));
  } catch (const vips::VError& e) {
    std::string cause = e.what();
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' ')) cause.pop_back();
    return Fail(Wrap(Error(cause.empty() ? "libvips failed" : cause), "failed to write QR code to buffer"));
  }
  std::unique_ptr<void, decltype(&g_free)> owned(buffer, g_free);
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  return std::vector<uint8_t>(bytes, bytes + size);
}

}  // namespace

Result<std::vector<uint8_t>> GenerateQrCode(const slog::Logger& logger, std::string_view text) {
  logger.Debug("called GenerateQrCode");
  return MeasureDurationV(logger, "GenerateQrCode", [&]() -> Result<std::vector<uint8_t>> {
    auto code = encode(text);
    if (!code) return Fail(code.error());
    return drawJpeg(**code);
  });
}

}  // namespace orvanta::core
