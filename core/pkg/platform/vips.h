// The thumbnail tool `vipsthumbnail`: which formats the installed build reads and writes, and one
// resize. Found and run like the other media tools (platform/tools.h): killed when the context
// ends, reaped before the call returns. Safe to call from any thread; runs share nothing.
#pragma once

#include <string>
#include <vector>

#include "platform/tools.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::platform {

// The size argument of -s: the width when above 0, "x", the height when above 0 (1920, 0 give
// "1920x"; 0, 250 give "x250").
std::string formatSize(int width, int height);

// Runs the tool with these arguments and empty input; logs "calling vipsthumbnail" at DEBUG with
// "binary" and "params". Err is wrapCommandOutputError of the run's error (the context's when it
// was killed, "exit status <n>" for a non-zero exit). A start failure gives exit code -1, empty
// texts and the start error with the "command:" section, so the text names the tool looked for.
ToolOutput CallVips(const Context& ctx, const std::string& tool, const std::vector<std::string>& args,
                    const ToolFolders& where = DefaultToolFolders());

// The formats of `vipsthumbnail --vips-config`, in this order, each when its line says true:
// "png", "heic", "gif", "jpeg", "jxl", "jp2", "webp", "tiff". TIFF and JPEG 2000 are recognised
// under either library name the tool prints ("libtiff-4" or "libtiff", "libopenjp2" or
// "OpenJPEG"). An output without any marker gives an empty list. A failed run: "could not get
// supported formats: <run error>".
Result<std::vector<std::string>> VipsGetSupportedFormats(const Context& ctx,
                                                         const ToolFolders& where = DefaultToolFolders());

// What a resize writes to: the output others read, or a temporary file of the caller's that
// nobody reads before the caller renames it into place.
enum class ResizeOutput { Final, Private };

// Writes output, `quality` passed as given, scaled to width x height (0 for either leaves it to
// the aspect ratio) and, with smartCrop, cropped to the most interesting part, without any of the
// input's metadata (place, maker note, embedded preview, ICC profile). Runs
//   vipsthumbnail <input> [--smartcrop attention] -s <formatSize> -o <output>[Q=<quality>,strip]
// and then removes the "EXIF", "XMP " and "ICCP" chunks of a WebP output, which the tool of
// libvips 8.14.1 keeps despite "strip" (a WebP it wrote malformed fails the call): a Final output
// is replaced atomically (synced), a Private one rewritten in place.
// with both paths made absolute, so a name with a leading "-" is never an option and the output
// does not land relative to the input's folder. Before the run the input's header is read
// (ReadPictureHeader): a header libvips cannot read gives its error, one declaring more than
// kMaxPicturePixels "image too large: <w>x<h> pixels" (both of kind Undecodable, as they are,
// and the tool is not started); an input that cannot be opened is left to the tool. Creates the
// output's missing parent folders (0700): "failed to create resize output directory for
// <output>: <cause>". A failed run: "could not resize with vipsthumbnail <input>: <run error>" (a
// missing input's error text contains "does not exist").
Error VIPSResize(const Context& ctx, const std::string& input, int width, int height, bool smartCrop,
                 const std::string& output, int quality, const ToolFolders& where = DefaultToolFolders(),
                 ResizeOutput use = ResizeOutput::Final);

// VIPSResize to exactly width x height (both above 0), without smart crop: "-s <w>x<h>!". For a
// size computed from the picture's own, so that the tool's rounding does not decide it.
Error VIPSResizeExact(const Context& ctx, const std::string& input, int width, int height, const std::string& output,
                      int quality, const ToolFolders& where = DefaultToolFolders(),
                      ResizeOutput use = ResizeOutput::Final);

}  // namespace orvanta::platform
