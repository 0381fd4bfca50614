#include "platform/resizer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <webp/encode.h>

#include "platform/image_decode.h"
#include "platform/image_resize.h"
#include "platform/originals.h"
#include "platform/vips.h"
#include "platform/zip_reader.h"
#include "utils/file_name.h"
#include "utils/fs.h"

namespace orvanta::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr mode_t kFolderMode = 0700;

class originalOpener final : public PlatformOriginalReader {
 public:
  Result<std::unique_ptr<media::ReadCloserWithSize>> GetOriginalReader(const std::string& reference) override {
    return OpenOriginal(reference);
  }
};

slog::Attr since(Clock::time_point start) { return slog::Duration("duration", Clock::now() - start); }

Error vipsError(const vips::VError& e) {
  std::string text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return Error(text.empty() ? "libvips failed" : text);
}

std::string parentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// An empty file beside path with a name of its own ending in suffix, mode 0600.
Result<std::pair<std::string, UniqueFd>> tempBeside(const std::string& path, std::string_view suffix) {
  std::string dir = parentOf(path);
  // ".tmp-" as the cache's temporary names, so that opening the cache sweeps one that a killed
  // process left there.
  std::string name = (dir.empty() ? std::string() : dir + "/") + ".tmp-resize-XXXXXX" + std::string(suffix);
  // Close-on-exec from its creation: a tool started by another thread meanwhile must not get it.
  int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", name, errno));
  return std::pair<std::string, UniqueFd>(std::move(name), UniqueFd(fd));
}

// Lanczos-3 to exactly w x h; alpha is scaled premultiplied.
vips::VImage scaleTo(const vips::VImage& im, int w, int h) {
  double hs = double(w) / im.width(), vs = double(h) / im.height();
  auto opts = [vs] { return vips::VImage::option()->set("vscale", vs)->set("kernel", VIPS_KERNEL_LANCZOS3); };
  if (im.has_alpha()) return im.premultiply().resize(hs, opts()).unpremultiply().cast(im.format());
  return im.resize(hs, opts());
}

// The most interesting square of im (libvips' attention measure).
Result<vips::VImage> smartSquare(const vips::VImage& im, const ResizeSetting& s) {
  int side = std::min(im.width(), im.height());
  try {
    return im.smartcrop(side, side, vips::VImage::option()->set("interesting", VIPS_INTERESTING_ATTENTION));
  } catch (const vips::VError& e) {
    return Fail(Wrap(vipsError(e), fmt::format("couldn't find crop for {}x{}", s.Width, s.Height)));
  }
}

int clampQuality(int q) { return std::clamp(q, 0, 100); }

// The displayed size of a file as the thumbnail tool sees it: libvips' header, swapped for the
// orientations 5 to 8 by which libvips turns it.
std::optional<Dimensions> shownToTheTool(const std::string& path) {
  Result<PictureHeader> header = ReadPictureHeader(path);
  if (!header) return std::nullopt;
  Dimensions d = header->Shown();
  if (d.Width <= 0 || d.Height <= 0) return std::nullopt;
  return d;
}

constexpr std::string_view kCopyFolderPrefix = "orvanta-resize-";

std::string temporaryFolder() {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  return ec ? std::string("/tmp") : dir;
}

// A private copy of an archive member for the tool, which reads files only: "original" in a
// fresh folder of the temporary folder ($TMPDIR or /tmp), the folder 0700 and the file 0600, both
// removed when this object goes. The folder is held with a shared flock for as long as the copy
// lives: a folder that nobody holds was left by a process that ended during its copy, and
// sweepMemberCopies takes it away.
class memberCopy {
 public:
  static Result<std::unique_ptr<memberCopy>> Make(const Context& ctx, Reader& member) {
    const std::string dir = temporaryFolder();
    std::unique_ptr<memberCopy> out;
    while (!out) {
      std::string folder = dir + "/" + std::string(kCopyFolderPrefix) + "XXXXXX";
      if (::mkdtemp(folder.data()) == nullptr) return Fail(PathError("mkdtemp", folder, errno));
      Result<UniqueFd> held = OpenFile(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!held) return Fail(held.error());
      int rc;
      do {
        rc = ::flock(held->Get(), LOCK_SH);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) return Fail(PathError("flock", folder, errno));
      // A sweep of another process may have taken the folder before it was held: make another.
      struct stat st {};
      if (::fstat(held->Get(), &st) != 0) return Fail(PathError("stat", folder, errno));
      if (st.st_nlink == 0) continue;
      out.reset(new memberCopy(std::move(folder), std::move(*held)));
    }
    Result<UniqueFd> fd = OpenFile(out->path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) return Fail(fd.error());
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      if (ctx.Done()) return Fail(ctx.Err());
      Result<size_t> n = member.Read(buf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      if (Error err =
              WriteAll(fd->Get(), std::string_view(reinterpret_cast<const char*>(buf.data()), *n), out->path_)) {
        return Fail(err);
      }
    }
    if (Error err = fd->Close(out->path_)) return Fail(err);
    return out;
  }
  ~memberCopy() {
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
  }
  memberCopy(const memberCopy&) = delete;
  memberCopy& operator=(const memberCopy&) = delete;

  const std::string& Path() const { return path_; }

 private:
  memberCopy(std::string folder, UniqueFd held)
      : folder_(std::move(folder)), path_(folder_ + "/original"), held_(std::move(held)) {}

  const std::string folder_;
  const std::string path_;
  const UniqueFd held_;
};

// Removes the copies of memberCopy in the temporary folder that no living process holds.
void sweepMemberCopies(const slog::Logger& logger) {
  const std::string dir = temporaryFolder();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kCopyFolderPrefix)) continue;
    const std::string folder = it->path().string();
    Result<UniqueFd> held = OpenFile(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!held) continue;
    struct stat st {};
    if (::fstat(held->Get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (::flock(held->Get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlinkat(held->Get(), "original", 0) != 0 && errno != ENOENT) {
      logger.Warn("cannot remove a leftover copy", slog::Err(PathError("remove", folder + "/original", errno)));
      continue;
    }
    if (::rmdir(folder.c_str()) != 0) {
      logger.Warn("cannot remove a leftover copy", slog::Err(PathError("remove", folder, errno)));
      continue;
    }
    logger.Info("removed a leftover copy", slog::String("path", folder));
  }
}

}  // namespace

std::pair<int, int> computeTargetSize(int sw, int sh, int W, int H) {
  auto r = [](double x) { return std::max(1, static_cast<int>(x + 0.5)); };
  if (W > 0 && H > 0) {
    double s = std::min(double(W) / sw, double(H) / sh);
    if (!(s > 0)) return {1, 1};
    return {r(sw * s), r(sh * s)};
  }
  if (W > 0) return {std::max(1, W), r(double(W) / sw * sh)};
  if (H <= 0) H = 1;
  return {r(double(H) / sh * sw), H};
}

namespace {

// The pixels the WebP encoder takes: 8-bit sRGB, three bands or four with alpha, in memory.
vips::VImage webpPixels(const vips::VImage& im) {
  vips::VImage out = im;
  if (out.coding() != VIPS_CODING_NONE || out.interpretation() != VIPS_INTERPRETATION_sRGB || out.bands() < 3) {
    out = out.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (out.bands() > 4) out = out.extract_band(0, vips::VImage::option()->set("n", 4));
  if (out.format() != VIPS_FORMAT_UCHAR) out = out.cast(VIPS_FORMAT_UCHAR, vips::VImage::option()->set("shift", out.format() == VIPS_FORMAT_USHORT));
  return out.copy_memory();
}

std::string_view webpErrorText(WebPEncodingError code) {
  switch (code) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_ENC_ERROR_BAD_DIMENSION:
      return "bad image dimensions";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_PARTITION_OVERFLOW:
      return "partition overflow";
    case VP8_ENC_ERROR_FILE_TOO_BIG:
      return "file too big";
    default:
      return "unable to encode";
  }
}

// Lossy WebP bytes of im, or "webp encode: <cause>". libwebp's settings are those of libvips'
// saver (default preset at the quality, effort 4, full alpha quality, plain RGB to YUV), so the
// bitstream is the one it would write; the analysis pass runs on a second thread, which leaves
// the bitstream unchanged. No metadata is written.
Result<std::vector<uint8_t>> encodeWebP(const vips::VImage& im, int quality, const std::string& path,
                                        const slog::Logger& logger) {
  Clock::time_point start = Clock::now();
  vips::VImage px;
  try {
    px = webpPixels(im);
  } catch (const vips::VError& e) {
    return Fail(Wrap(vipsError(e), "webp encode"));
  }
  WebPConfig config;
  if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, float(quality))) return Fail(Error("webp encode: config version error"));
  config.lossless = 0;
  config.alpha_quality = 100;
  config.method = 4;
  config.thread_level = 1;
  if (!WebPValidateConfig(&config)) return Fail(Error("webp encode: invalid configuration"));

  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return Fail(Error("webp encode: picture version error"));
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  struct release {
    WebPPicture& pic;
    WebPMemoryWriter& writer;
    ~release() {
      WebPPictureFree(&pic);
      WebPMemoryWriterClear(&writer);
    }
  } guard{pic, writer};
  pic.use_argb = 0;
  pic.width = px.width();
  pic.height = px.height();
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  const auto* pixels = static_cast<const uint8_t*>(px.data());
  const int stride = static_cast<int>(VIPS_IMAGE_SIZEOF_LINE(px.get_image()));
  if (px.width() > WEBP_MAX_DIMENSION || px.height() > WEBP_MAX_DIMENSION) {
    return Fail(Error("webp encode: image too large"));
  }
  const bool imported = px.bands() == 4 ? WebPPictureImportRGBA(&pic, pixels, stride) : WebPPictureImportRGB(&pic, pixels, stride);
  if (!imported) return Fail(Error("webp encode: picture memory error"));
  if (!WebPEncode(&config, &pic)) return Fail(Errorf("webp encode: {}", webpErrorText(pic.error_code)));
  std::vector<uint8_t> out(writer.mem, writer.mem + writer.size);
  logger.Debug("done webp encode", slog::String("path", path), since(start));
  return out;
}

// Puts bytes at path through a temporary file beside it.
Error putFile(const std::string& path, const std::vector<uint8_t>& bytes, const slog::Logger& logger) {
  Clock::time_point start = Clock::now();
  if (Error err = MakeFolders(parentOf(path), kFolderMode)) return Wrap(err, "mkdir");
  auto temp = tempBeside(path, ".webp");
  if (!temp) return Wrap(temp.error(), fmt::format("create {}", path));
  auto& [tempPath, fd] = *temp;
  logger.Debug("preparing file done", slog::String("path", path), since(start));
  Error err = WriteAll(fd.Get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), tempPath);
  if (!err) err = fd.Close(tempPath);
  if (!err && ::rename(tempPath.c_str(), path.c_str()) != 0) err = PathError("rename", path, errno);
  if (err) {
    ::unlink(tempPath.c_str());
    return Wrap(err, fmt::format("create {}", path));
  }
  return {};
}

}  // namespace

Error writeWebP(const std::string& path, const vips::VImage& im, const slog::Logger& logger, int quality) {
  Result<std::vector<uint8_t>> bytes = encodeWebP(im, quality, path, logger);
  if (!bytes) return bytes.error();
  return putFile(path, *bytes, logger);
}

Error resizeAll(const Context& ctx, const vips::VImage& im, const ResizeSettingList& settings,
                const slog::Logger& logger, Dimensions full) {
  if (settings.Size() == 0) return {};
  // The outputs are encoded first, the first one on a thread of its own while the later ones are
  // made from its scaled image, and written in list order once all are encoded, so a failure
  // still leaves the outputs of the settings before it only.
  struct output {
    int w = 0, h = 0;  // as the error names them
    Result<std::vector<uint8_t>> bytes = std::vector<uint8_t>();
  };
  std::vector<output> outs(static_cast<size_t>(settings.Size()));
  std::jthread firstEncoder;
  auto finish = [&](int made) -> Error {
    if (firstEncoder.joinable()) firstEncoder.join();
    for (int k = 0; k < made; k++) {
      const ResizeSetting& s = settings.Get(k);
      output& o = outs[size_t(k)];
      Error err = o.bytes ? putFile(s.TargetPath, *o.bytes, logger) : o.bytes.error();
      if (err) return Wrap(err, fmt::format("couldn't write {}x{} scaled image to {}", o.w, o.h, s.TargetPath));
    }
    return {};
  };
  // A failure at setting i: the outputs before it are written, as if made one after the other.
  auto stop = [&](int at, Error err) -> Error {
    Error written = finish(at);
    return written ? written : err;
  };
  int i = 0;
  try {
    vips::VImage first;
    for (; i < settings.Size(); i++) {
      const ResizeSetting& s = settings.Get(i);
      const bool square = s.Width == s.Height;
      const int quality = clampQuality(s.Quality);
      if (ctx.Done()) return stop(i, ctx.Err());
      if (i == 0) {
        vips::VImage cur = im;
        // The size of the picture that cur shows, which may be larger than cur itself.
        Dimensions shown = full.Width > 0 && full.Height > 0 ? full : Dimensions{im.width(), im.height()};
        if (square) {
          Clock::time_point start = Clock::now();
          Result<vips::VImage> crop = smartSquare(cur, s);
          if (!crop) return crop.error();
          if (ctx.Done()) return ctx.Err();
          cur = *crop;
          const int side = std::min(shown.Width, shown.Height);
          shown = {side, side};
          logger.Debug("first smart crop done", since(start));
        }
        auto [w, h] = computeTargetSize(shown.Width, shown.Height, s.Width, s.Height);
        if (ctx.Done()) return ctx.Err();
        Clock::time_point start = Clock::now();
        first = scaleTo(cur, w, h).copy_memory();
        logger.Debug("done first resize", since(start));
        if (ctx.Done()) return ctx.Err();
        outs[0].w = w;
        outs[0].h = h;
        firstEncoder = std::jthread([&o = outs[0], first, quality, &s, &logger] {
          try {
            o.bytes = encodeWebP(first, quality, s.TargetPath, logger);
          } catch (...) {
            o.bytes = Fail(Error("webp encode: " + CurrentExceptionText()));
          }
        });
        continue;
      }
      output& o = outs[size_t(i)];
      o.w = s.Width;
      o.h = s.Height;
      vips::VImage cur = first;
      if (square) {
        Clock::time_point start = Clock::now();
        Result<vips::VImage> crop = smartSquare(cur, s);
        if (!crop) return stop(i, crop.error());
        if (ctx.Done()) return stop(i, ctx.Err());
        logger.Debug("smart crop done", since(start));
        cur = *crop;
        logger.Debug("subimage done", since(start));
      }
      if (ctx.Done()) return stop(i, ctx.Err());
      Clock::time_point start = Clock::now();
      const int h = std::max(1, s.Height);
      const int w = std::max(1, static_cast<int>(std::lround(double(cur.width()) * h / cur.height())));
      vips::VImage scaled = scaleTo(cur, w, h);
      if (ctx.Done()) return stop(i, ctx.Err());
      logger.Debug("resize done", since(start));
      o.bytes = encodeWebP(scaled, quality, s.TargetPath, logger);
    }
    return finish(settings.Size());
  } catch (const vips::VError& e) {
    return stop(i, vipsError(e));
  }
}

std::string settingsText(const ResizeSettingList& settings) {
  std::vector<std::string> parts;
  for (const ResizeSetting& s : settings.Items) {
    parts.push_back(fmt::format("{}x{} q{} {}", s.Width, s.Height, s.Quality, s.TargetPath));
  }
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

namespace {

// What a successful probe learnt of one binary.
struct VipsAnswer {
  std::string version;
  std::vector<std::string> formats;
};

// Successful probes by binary: its path and a hash of its bytes, so that a binary replaced or
// rewritten is asked again. A process that builds several platforms over one installed tool (the
// tests build one or two per case) starts it twice per platform otherwise, at more cost than the
// rest of a platform's start.
class vipsAnswers {
 public:
  static std::optional<std::string> keyOf(const std::string& program) {
    Result<std::string> bytes = ReadFile(program);
    if (!bytes) return std::nullopt;
    return fmt::format("{}\n{:x}\n{}", program, std::hash<std::string>{}(*bytes), bytes->size());
  }
  std::optional<VipsAnswer> Find(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = known_.find(key);
    if (it == known_.end()) return std::nullopt;
    return it->second;
  }
  void Keep(const std::string& key, const VipsAnswer& answer) {
    std::lock_guard lock(mu_);
    known_.insert_or_assign(key, answer);
  }

 private:
  std::mutex mu_;
  std::map<std::string, VipsAnswer> known_;
};

vipsAnswers& answers() {
  static vipsAnswers* all = new vipsAnswers;  // outlives every platform, never destroyed
  return *all;
}

}  // namespace

DesktopResizer::DesktopResizer(const Context& ctx, const slog::Logger& logger,
                               std::shared_ptr<PlatformOriginalReader> platformReader, ToolFolders tools)
    : logger(logger), platformReader(std::move(platformReader)), tools_(std::move(tools)) {
  sweepMemberCopies(this->logger);
  const std::optional<std::string> key = vipsAnswers::keyOf(GetExecutablePath("vipsthumbnail", tools_));
  std::optional<VipsAnswer> known = key ? answers().Find(*key) : std::nullopt;
  if (!known) {
    ToolOutput version = CallVips(ctx, "vipsthumbnail", {"--version"}, tools_);
    if (version.Err) {
      this->logger.Info("vipsthumbnail not available, always using fallback ", slog::String("stdout", version.Stdout),
                        slog::String("stderr", version.Stderr), slog::Err(version.Err));
      return;
    }
    Result<std::vector<std::string>> formats = VipsGetSupportedFormats(ctx, tools_);
    if (!formats) {
      this->logger.Warn("could not get supported formats from vipsthumbnail, always using fallback " +
                        formats.error().Text());
      return;
    }
    known = VipsAnswer{version.Stdout, std::move(*formats)};
    if (key) answers().Keep(*key, *known);
  }
  const VipsAnswer& answer = *known;
  const std::vector<std::string>* formats = &answer.formats;
  if (formats->empty()) {
    this->logger.Warn("vipsthumbnail does not support any formats, always using fallback");
    return;
  }
  this->logger.Info("vipsthumbnail available", slog::String("version", answer.version),
                    slog::String("supported_formats", fmt::format("{}", fmt::join(*formats, ", "))));
  auto has = [&](std::string_view f) { return std::find(formats->begin(), formats->end(), f) != formats->end(); };
  if (!has("heic")) toolLacks_.insert({"heic", "heif"});
  if (!has("webp")) toolLacks_.insert("webp");
  useVIPSFallbackForFileType.insert(toolLacks_.begin(), toolLacks_.end());
  vipsAvailable = true;
}

std::shared_ptr<DesktopResizer> NewDesktopResizer(const Context& ctx, const slog::Logger& logger,
                                                  std::shared_ptr<PlatformOriginalReader> platformReader,
                                                  ToolFolders tools) {
  return std::make_shared<DesktopResizer>(ctx, logger, std::move(platformReader), std::move(tools));
}

std::shared_ptr<PlatformOriginalReader> NewOriginalOpener() { return std::make_shared<originalOpener>(); }

bool DesktopResizer::UsesFallback(const std::string& type) const {
  std::lock_guard lock(mu_);
  return useVIPSFallbackForFileType.contains(type);
}

Error DesktopResizer::ResizeAll(const Context& ctx, const std::string& reference, const ResizeSettingList& settings) {
  const std::string type = LowerExtension(reference);
  const bool fallback = UsesFallback(type);
  if (logger.Enabled(slog::LevelDebug)) {
    logger.Debug("resizing", slog::String("uri", reference), slog::String("format", type),
                 slog::String("settings", settingsText(settings)), slog::Bool("vips available", vipsAvailable),
                 slog::Bool("useVIPSFallbackForFileType", fallback));
  }
  if (settings.Size() == 0) return Error("no resize settings provided");
  // The tool cannot read archive members, and it would expand a "%" in an output folder's name.
  const bool percent = std::any_of(settings.Items.begin(), settings.Items.end(), [](const ResizeSetting& s) {
    return parentOf(s.TargetPath).find('%') != std::string::npos;
  });
  if (!vipsAvailable || fallback || percent || IsArchiveMember(reference)) {
    Error err = resizeInProcess(ctx, reference, settings);
    // The tool scales while it reads, so a picture too large to decode here is its work, when it
    // reads the type (an archive member through a private copy).
    if (err && As<ImageTooLarge>(err) != nullptr && vipsAvailable && !percent && !toolLacks_.contains(type)) {
      logger.Info("image too large to decode in process, resizing with vipsthumbnail", slog::String("uri", reference),
                  slog::Err(err));
      return resizeLargeWithTool(ctx, reference, settings);
    }
    return err;
  }
  bool fellBack = false;
  Error err = resizeWithTool(ctx, reference, reference, settings, &fellBack);
  if (fellBack) return ResizeAll(ctx, reference, settings);
  return err;
}

Error DesktopResizer::resizeLargeWithTool(const Context& ctx, const std::string& reference,
                                          const ResizeSettingList& settings) {
  if (!IsArchiveMember(reference)) return resizeWithTool(ctx, reference, reference, settings, nullptr);
  auto reader = platformReader->GetOriginalReader(reference);
  if (!reader) return Wrap(reader.error(), fmt::format("couldn't get original reader for {}", reference));
  Result<std::unique_ptr<memberCopy>> copy = memberCopy::Make(ctx, **reader);
  (void)(*reader)->Close();
  if (!copy) {
    if (ctx.Done()) return ctx.Err();
    return Wrap(copy.error(), fmt::format("couldn't copy {} for vipsthumbnail", reference));
  }
  return resizeWithTool(ctx, reference, (*copy)->Path(), settings, nullptr);
}

Error DesktopResizer::resizeWithTool(const Context& ctx, const std::string& reference, const std::string& input,
                                     const ResizeSettingList& settings, bool* fellBack) {
  // Boxes that are no squares get the size computeTargetSize gives for the picture, exactly,
  // instead of the tool's own rounding; a picture whose header libvips cannot read here leaves
  // the box to the tool, which then reports why.
  std::optional<Dimensions> shown;
  if (std::any_of(settings.Items.begin(), settings.Items.end(), [](const ResizeSetting& s) { return s.Width != s.Height; })) {
    shown = shownToTheTool(input);
  }
  for (const ResizeSetting& s : settings.Items) {
    if (ctx.Done()) return ctx.Err();
    std::error_code ec;
    const std::string target = std::filesystem::absolute(s.TargetPath, ec).string();
    if (ec) return Error(fmt::format("resolve target {}: {}", s.TargetPath, ec.message()));
    if (Error err = MakeFolders(parentOf(target), kFolderMode)) {
      return Wrap(err, fmt::format("failed to create resize output directory for {}", target));
    }
    // The tool expands "%s" in its output name; a temporary name of our own holds none.
    Result<std::pair<std::string, UniqueFd>> temp = tempBeside(target, ".webp");
    Error err = temp ? Error() : temp.error();
    if (!err) {
      (void)temp->second.Close(temp->first);
      if (s.Width != s.Height && shown) {
        auto [w, h] = computeTargetSize(shown->Width, shown->Height, s.Width, s.Height);
        err = VIPSResizeExact(ctx, input, w, h, temp->first, s.Quality, tools_, ResizeOutput::Private);
      } else {
        err = VIPSResize(ctx, input, s.Width, s.Height, s.Width == s.Height, temp->first, s.Quality, tools_,
                         ResizeOutput::Private);
      }
      if (!err && ::rename(temp->first.c_str(), target.c_str()) != 0) err = PathError("rename", target, errno);
      if (err) ::unlink(temp->first.c_str());
    }
    if (!err) continue;
    if (Is(err, ErrorKind::Cancelled) || Is(err, ErrorKind::DeadlineExceeded)) return ctx.Done() ? ctx.Err() : err;
    // Refused for its header before the tool ran: the picture's fault, not the tool's.
    if (Is(err, ErrorKind::Undecodable)) return Wrap(err, fmt::format("couldn't decode image {}", reference));
    const std::string& text = err.Text();
    if (text.find("does not exist") != std::string::npos || text.find("No such file or directory") != std::string::npos) {
      return WrapAs(err, fmt::format("couldn't resize non-existing file: {}: {}", reference, text));
    }
    if (fellBack == nullptr) return Wrap(err, fmt::format("couldn't resize {}", reference));
    logger.Warn("vipsthumbnail failed, resizing in process", slog::String("uri", reference),
                slog::Int("width", s.Width), slog::Int("height", s.Height), slog::String("target", s.TargetPath),
                slog::Err(err));
    {
      std::lock_guard lock(mu_);
      useVIPSFallbackForFileType.insert(LowerExtension(reference));
    }
    *fellBack = true;
    return {};
  }
  return {};
}

Error DesktopResizer::resizeInProcess(const Context& ctx, const std::string& reference,
                                      const ResizeSettingList& settings) {
  auto reader = platformReader->GetOriginalReader(reference);
  if (!reader) return Wrap(reader.error(), fmt::format("couldn't get original reader for {}", reference));
  struct closer {
    media::ReadCloserWithSize& r;
    ~closer() { (void)r.Close(); }
  } close{**reader};
  const ResizeSetting& first = settings.Get(0);
  Result<DecodedImage> im = readAndDecodeForBox(**reader, LowerExtension(reference), logger, {first.Width, first.Height});
  if (!im) return Wrap(im.error(), fmt::format("couldn't decode image {}", reference));
  if (ctx.Done()) return ctx.Err();
  return resizeAll(ctx, im->Image, settings, logger, im->Full);
}

}  // namespace orvanta::platform
