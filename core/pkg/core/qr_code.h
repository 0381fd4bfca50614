// QR codes of share and invitation links, drawn as square JPEG images.
//
// The code holds the text's bytes at error-correction level Q in the smallest version that
// holds them, with the encoding modes the encoder picks (case kept). Every module is a square of
// kQrModulePixels, dark ones #000000 and light ones #ffffff, inside a white border of
// kQrBorderPixels on every side: an image of (modules + 4) x 20 pixels square, a longer text only
// adding modules. JPEG at quality kQrJpegQuality, grey, without metadata.
//
// A link may carry a share password after "#": the text never appears in a log line or an error.
// A plain function, safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::core {

inline constexpr int kQrModulePixels = 20;
inline constexpr int kQrBorderPixels = 40;
inline constexpr int kQrJpegQuality = 75;

// The JPEG bytes of text's QR code (GenerateQrCode is the system's name). Logs "called
// GenerateQrCode" at DEBUG, then runs timed as "GenerateQrCode" (utils/measure_time.h). Errors:
// "could not generate QRCode: %w" when the encoder refuses the text (too long for any version,
// out of memory) or the text holds a NUL byte, which a code of the text could not hold; "failed to
// write QR code to buffer: %w" when the JPEG cannot be written.
Result<std::vector<uint8_t>> GenerateQrCode(const slog::Logger& logger, std::string_view text);

}  // namespace orvanta::core
