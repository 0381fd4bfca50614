#include "platform/vips.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/image_decode.h"
#include "utils/fs.h"
#include "utils/slog.h"

namespace orvanta::platform {
namespace {

struct Marker {
  std::string_view text;
  std::string_view name;
};

// In the order the formats are listed; a format may be announced in more than one wording.
constexpr Marker kMarkers[] = {
    {"PNG load/save with libpng: true", "png"},
    {"HEIC/AVIF load/save with libheif: true", "heic"},
    {"GIF save with cgif: true", "gif"},
    {"JPEG load/save with libjpeg: true", "jpeg"},
    {"JXL load/save with libjxl: true", "jxl"},
    {"JPEG2000 load/save with libopenjp2: true", "jp2"},
    {"JPEG2000 load/save with OpenJPEG: true", "jp2"},
    {"WebP load/save with libwebp: true", "webp"},
    {"TIFF load/save with libtiff-4: true", "tiff"},
    {"TIFF load/save with libtiff: true", "tiff"},
};

std::string absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

}  // namespace

std::string formatSize(int width, int height) {
  std::string out;
  if (width > 0) out += std::to_string(width);
  out += 'x';
  if (height > 0) out += std::to_string(height);
  return out;
}

ToolOutput CallVips(const Context& ctx, const std::string& tool, const std::vector<std::string>& args,
                    const ToolFolders& where) {
  std::string program = GetExecutablePath(tool, where);
  if (slog::Logger log = slog::Default(); log.Enabled(slog::LevelDebug)) {
    std::string params = fmt::format("{}", fmt::join(args, " "));
    log.Debug("calling vipsthumbnail", slog::String("binary", program), slog::String("params", params));
  }
  ToolOutput run = detail::runResolved(ctx, "vipsthumbnail", program, args, nullptr, where);
  run.Err = wrapCommandOutputError(run.Err, run.ExitCode, run.Command, args, run.Stdout, run.Stderr);
  return run;
}

Result<std::vector<std::string>> VipsGetSupportedFormats(const Context& ctx, const ToolFolders& where) {
  ToolOutput run = CallVips(ctx, "vipsthumbnail", {"--vips-config"}, where);
  if (run.Err) return Fail(Wrap(run.Err, "could not get supported formats"));
  std::vector<std::string> out;
  for (const Marker& m : kMarkers) {
    if (run.Stdout.find(m.text) == std::string::npos) continue;
    if (std::find(out.begin(), out.end(), m.name) == out.end()) out.emplace_back(m.name);
  }
  return out;
}

namespace {

uint32_t le32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}
void putLE32(std::string& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; i++) b[at + i] = static_cast<char>(v >> (8 * i));
}

// Removes the metadata chunks ("EXIF", "XMP ", "ICCP") of the WebP file at path and clears their
// flags in "VP8X"; a file that is no WebP, or none at all, is left alone. The tool keeps the
// input's EXIF block even when asked to strip it (libvips 8.14.1), so its output is cleaned here:
// replaced atomically (synced) for a final output, rewritten in place for a private one.
Error dropWebPMetadata(const std::string& path, ResizeOutput use) {
  Result<std::string> file = ReadFile(path);
  if (!file) return Is(file.error(), ErrorKind::NotExist) ? Error() : file.error();
  const std::string& in = *file;
  if (in.size() < 12 || in.compare(0, 4, "RIFF") != 0 || in.compare(8, 4, "WEBP") != 0) return {};
  std::string out = in.substr(0, 12);
  bool dropped = false;
  for (size_t at = 12; at < in.size();) {
    if (in.size() - at < 8) return Errorf("{}: truncated WebP chunk at {}", path, at);
    const std::string_view fourcc(in.data() + at, 4);
    const uint64_t size = le32(in, at + 4);
    const uint64_t whole = 8 + size + (size & 1);
    if (whole > in.size() - at) return Errorf("{}: WebP chunk {} runs past the end", path, fourcc);
    if (fourcc == "EXIF" || fourcc == "XMP " || fourcc == "ICCP") {
      dropped = true;
    } else {
      out.append(in, at, whole);
    }
    at += whole;
  }
  if (!dropped) return {};
  // VP8X flags: ICC profile 0x20, EXIF 0x08, XMP 0x04.
  if (out.size() >= 21 && out.compare(12, 4, "VP8X") == 0) out[20] = static_cast<char>(uint8_t(out[20]) & ~0x2Cu);
  putLE32(out, 4, static_cast<uint32_t>(out.size() - 8));
  if (use == ResizeOutput::Final) return WriteFileAtomic(path, out, 0600);
  Result<UniqueFd> fd = OpenFile(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (!fd) return fd.error();
  if (Error err = WriteAll(fd->Get(), out, path)) return err;
  return fd->Close(path);
}

// The picture refused before the tool sees it: a header that declares more than kMaxPicturePixels
// or that libvips cannot read, as the in-process engine refuses them. A file that cannot be
// opened here is left to the tool, whose error says why.
Error refusal(const std::string& input) {
  Result<PictureHeader> header = ReadPictureHeader(input);
  if (!header) return Is(header.error(), ErrorKind::Undecodable) ? header.error() : Error();
  return CheckPixelCount(header->Stored, kMaxPicturePixels);
}

Error resize(const Context& ctx, const std::string& input, const std::string& size, bool smartCrop,
             const std::string& output, int quality, const ToolFolders& where, ResizeOutput use) {
  std::string in = absolute(input);
  if (Error err = refusal(in)) return err;
  std::string outPath = absolute(output);
  std::string parent = std::filesystem::path(outPath).parent_path().string();
  if (Error err = MakeFolders(parent, 0700)) {
    return Wrap(err, fmt::format("failed to create resize output directory for {}", outPath));
  }
  std::vector<std::string> args = {in};
  if (smartCrop) {
    args.emplace_back("--smartcrop");
    args.emplace_back("attention");
  }
  args.emplace_back("-s");
  args.push_back(size);
  args.emplace_back("-o");
  // Without the original's metadata (place, maker note, embedded preview), as the in-process
  // engine writes its outputs.
  args.push_back(fmt::format("{}[Q={},strip]", outPath, quality));
  ToolOutput run = CallVips(ctx, "vipsthumbnail", args, where);
  if (run.Err) return Wrap(run.Err, fmt::format("could not resize with vipsthumbnail {}", in));
  if (Error err = dropWebPMetadata(outPath, use)) {
    return Wrap(err, fmt::format("could not resize with vipsthumbnail {}", in));
  }
  return {};
}

}  // namespace

Error VIPSResize(const Context& ctx, const std::string& input, int width, int height, bool smartCrop,
                 const std::string& output, int quality, const ToolFolders& where, ResizeOutput use) {
  return resize(ctx, input, formatSize(width, height), smartCrop, output, quality, where, use);
}

Error VIPSResizeExact(const Context& ctx, const std::string& input, int width, int height, const std::string& output,
                      int quality, const ToolFolders& where, ResizeOutput use) {
  return resize(ctx, input, formatSize(width, height) + "!", false, output, quality, where, use);
}

}  // namespace orvanta::platform
