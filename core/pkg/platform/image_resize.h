// The in-process half of the resizer: the cascade of outputs over a decoded upright image and
// the WebP writer, with libvips. Safe to call from any thread.
#pragma once

#include <string>

#include <vips/vips8>

#include "platform/types.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::platform {

// Encodes im as lossy WebP at quality (0 to 100), with the encoder settings of libvips' saver and
// no metadata, and puts it at path: missing parent folders
// 0700 ("mkdir: <cause>"), the encoding ("webp encode: <cause>"), a temporary file beside path
// renamed over it, mode 0600 ("create <path>: <cause>"). Logs "preparing file done" and "done
// webp encode" at DEBUG with "path" and "duration".
Error writeWebP(const std::string& path, const vips::VImage& im, const slog::Logger& logger, int quality);

// The cascade over a decoded upright image. The first setting is made from im: a square
// (Width == Height) is first cut to the most interesting 1:1 part ("couldn't find crop for
// <W>x<H>: <cause>"), then scaled with Lanczos-3 to computeTargetSize of the picture's full
// size and written ("couldn't write <w>x<h> scaled image to <path>: <cause>", target size). The
// full size is `full` when im was shrunk while decoding (readAndDecodeForBox), else im's own:
// the target follows from the whole picture, and the shrunk image is scaled to exactly that
// size. Every later setting is made from
// the first result: a square cut in the same way, then scaled to Height keeping the aspect ratio
// (width rounded, at least 1) and written (the error names the setting's Width x Height). The
// context is checked between steps; an ended context returns its error. Quality is clamped to
// 0..100.
Error resizeAll(const Context& ctx, const vips::VImage& im, const ResizeSettingList& settings,
                const slog::Logger& logger, Dimensions full = {});

}  // namespace orvanta::platform
