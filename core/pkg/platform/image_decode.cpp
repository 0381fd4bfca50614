#include "platform/image_decode.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <fmt/format.h>
#include <vips/vector.h>

#include "platform/exiv2_setup.h"
#include "utils/fs.h"
#include "utils/image_format.h"

namespace orvanta::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A libvips source over the bytes already read followed by the rest of a reader. It cannot seek:
// libvips reads such a source front to back and buffers it whole for formats that need more.
class prefixedSource {
 public:
  prefixedSource(std::span<const uint8_t> prefix, Reader& rest) : prefix_(prefix), rest_(rest) {}

  vips::VSource Make() {
    VipsSourceCustom* custom = vips_source_custom_new();
    g_signal_connect(custom, "read", G_CALLBACK(&prefixedSource::onRead), this);
    return vips::VSource(VIPS_SOURCE(custom), vips::STEAL);
  }
  // The reader's error that ended a read, if any.
  const Error& Err() const { return err_; }

 private:
  static gint64 onRead(VipsSourceCustom*, void* buffer, gint64 length, void* self) {
    return static_cast<prefixedSource*>(self)->read(static_cast<uint8_t*>(buffer), length);
  }
  gint64 read(uint8_t* dst, gint64 length) {
    if (length <= 0) return 0;
    if (used_ < prefix_.size()) {
      size_t n = std::min(prefix_.size() - used_, static_cast<size_t>(length));
      std::memcpy(dst, prefix_.data() + used_, n);
      used_ += n;
      return static_cast<gint64>(n);
    }
    Result<size_t> n = rest_.Read(std::span<uint8_t>(dst, static_cast<size_t>(length)));
    if (!n) {
      err_ = n.error();
      return -1;
    }
    return static_cast<gint64>(*n);
  }

  std::span<const uint8_t> prefix_;
  size_t used_ = 0;
  Reader& rest_;
  Error err_;
};

// One Read call into a buffer of kDetectBufferSize bytes (zeros beyond what was read).
struct sniffed {
  std::array<uint8_t, kDetectBufferSize> buf{};
  size_t n = 0;
  std::span<const uint8_t> Bytes() const { return std::span(buf).first(n); }
};

Result<sniffed> sniff(Reader& source) {
  sniffed s;
  Result<size_t> n = source.Read(s.buf);
  if (!n) return Fail(n.error());
  s.n = *n;
  return s;
}

// An unnamed file in the temporary folder, readable by this user alone, gone once closed.
Result<UniqueFd> privateTempFile() {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec) dir = "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFd(fd);
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Fail(PathError("open", dir, errno));
  // A file system without unnamed files: a named one, removed at once.
  std::string name = dir + "/.orvanta-image-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", name, errno));
  ::unlink(name.c_str());
  return UniqueFd(fd);
}

// The whole of a source, for decoders that seek in it or take it at once: in memory up to
// kMaxImageSourceInMemory bytes, beyond that in a private temporary file, so that a large
// original (an archive member above all, which cannot be read in place) costs disk instead of
// memory. libvips maps the file and reads only the parts a decoder asks for.
class wholeSource {
 public:
  static Result<std::unique_ptr<wholeSource>> Read(std::span<const uint8_t> prefix, Reader& rest) {
    auto out = std::unique_ptr<wholeSource>(new wholeSource());
    out->mem_.assign(prefix.begin(), prefix.end());
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      Result<size_t> n = rest.Read(buf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      if (Error err = out->append(std::span(buf).first(*n))) return Fail(err);
    }
    out->size_ = out->file_ ? out->size_ : out->mem_.size();
    return out;
  }

  ~wholeSource() {
    if (map_ != nullptr) ::munmap(map_, size_);
  }
  wholeSource(const wholeSource&) = delete;
  wholeSource& operator=(const wholeSource&) = delete;

  // A libvips source over the bytes, seekable and mappable; it must not outlive this object.
  vips::VSource Source() const {
    VipsSource* src = file_ ? vips_source_new_from_descriptor(file_.Get()) : vips_source_new_from_memory(mem_.data(), mem_.size());
    if (src == nullptr) throw vips::VError();
    return vips::VSource(src, vips::STEAL);
  }
  // The bytes, mapped from the file when they lie in one. Valid as long as this object.
  Result<std::span<const uint8_t>> Bytes() {
    if (!file_) return std::span<const uint8_t>(mem_);
    if (size_ == 0) return std::span<const uint8_t>();
    if (map_ == nullptr) {
      void* m = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file_.Get(), 0);
      if (m == MAP_FAILED) return Fail(Errorf("map temporary image file: {}", std::strerror(errno)));
      map_ = m;
    }
    return std::span<const uint8_t>(static_cast<const uint8_t*>(map_), size_);
  }

 private:
  wholeSource() = default;

  Error append(std::span<const uint8_t> bytes) {
    if (!file_ && mem_.size() + bytes.size() <= kMaxImageSourceInMemory) {
      // One allocation of the limit once the source outgrows its first read: untouched pages
      // cost nothing, and no reallocation holds two copies at once.
      if (mem_.capacity() < kMaxImageSourceInMemory && mem_.size() + bytes.size() > mem_.capacity()) {
        mem_.reserve(kMaxImageSourceInMemory);
      }
      mem_.insert(mem_.end(), bytes.begin(), bytes.end());
      return {};
    }
    if (!file_) {
      Result<UniqueFd> fd = privateTempFile();
      if (!fd) return fd.error();
      file_ = std::move(*fd);
      if (Error err = write(mem_)) return err;
      std::vector<uint8_t>().swap(mem_);
    }
    return write(bytes);
  }
  Error write(std::span<const uint8_t> bytes) {
    size_ += bytes.size();
    return WriteAll(file_.Get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                    "temporary image file");
  }

  std::vector<uint8_t> mem_;
  UniqueFd file_;
  size_t size_ = 0;
  void* map_ = nullptr;
};

bool generalFormat(std::string_view f) {
  return f == "png" || f == "jpg" || f == "jpeg" || f == "gif" || f == "bmp" || f == "tiff";
}
bool heifFormat(std::string_view f) { return f == "heic" || f == "heif"; }

// libvips' error of a failed operation as an Error (prefixed by the reader's error when the
// source failed underneath it).
Error vipsError(const vips::VError& e, const Error& readErr = {}) {
  if (readErr) return readErr;
  std::string text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Every byte was read: what libvips refuses is the content.
  return Error(text.empty() ? "libvips failed" : text, ErrorKind::Undecodable);
}

vips::VOption* sequential() { return vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL); }

// Formats whose decoders seek in the file or take it whole; the others are streamed.
bool readWhole(std::string_view f) { return f == "webp" || f == "tiff" || f == "gif" || f == "bmp" || heifFormat(f); }

// The loader of a format over the whole source. ImageMagick (BMP) takes a buffer only: the
// mapped file when the bytes lie in one. The image reads from whole lazily: whole must outlive
// it, or the image be copied to memory first.
vips::VImage loadWhole(std::string_view format, wholeSource& whole) {
  if (format == "bmp") {
    Result<std::span<const uint8_t>> bytes = whole.Bytes();
    if (!bytes) throw vips::VError(bytes.error().Text());
    VipsBlob* blob = vips_blob_new(nullptr, bytes->data(), bytes->size());
    try {
      vips::VImage out = vips::VImage::magickload_buffer(blob, sequential());
      vips_area_unref(VIPS_AREA(blob));
      return out;
    } catch (...) {
      vips_area_unref(VIPS_AREA(blob));
      throw;
    }
  }
  vips::VSource src = whole.Source();
  if (format == "webp") return vips::VImage::webpload_source(src, sequential());
  if (format == "gif") return vips::VImage::gifload_source(src, sequential());
  if (format == "tiff") return vips::VImage::tiffload_source(src, sequential());
  return vips::VImage::heifload_source(src, sequential());
}

// The loader of a streamed format.
vips::VImage loadStreamed(std::string_view format, prefixedSource& ps) {
  vips::VSource src = ps.Make();
  if (format == "png") return vips::VImage::pngload_source(src, sequential());
  return vips::VImage::jpegload_source(src, sequential());
}

// The EXIF block that libvips found while loading, or an empty span.
std::span<const uint8_t> exifBlock(const vips::VImage& im) {
  if (im.get_typeof("exif-data") == 0) return {};
  size_t len = 0;
  const void* data = im.get_blob("exif-data", &len);
  return {static_cast<const uint8_t*>(data), len};
}

// The orientation by which the pixels of a loaded (header-only is enough) image are turned, as
// the thumbnail tool turns them: JPEG, PNG and WebP by the EXIF block their container holds
// (getExifOrientation's rules and errors), TIFF by its own Orientation tag as libtiff reads it;
// GIF and BMP carry none, and libheif turns a HEIF itself.
Result<int> displayOrientation(const vips::VImage& im, std::string_view format) {
  if (format == "jpg" || format == "jpeg" || format == "png" || format == "webp") return getExifOrientation(exifBlock(im));
  if (format == "tiff" && im.get_typeof(VIPS_META_ORIENTATION) != 0) return im.get_int(VIPS_META_ORIENTATION);
  return 1;
}

// The largest JPEG shrink (1, 2, 4 or 8) that leaves the box of hint covered, for a stored
// image of w x h shown with orientation.
int jpegShrink(int w, int h, int orientation, DecodeHint hint) {
  if (hint.Width <= 0 && hint.Height <= 0) return 1;
  if (orientation >= 5 && orientation <= 8) std::swap(w, h);
  // How many stored pixels the smallest side the box fixes may shrink by.
  double limit;
  if (hint.Width > 0 && hint.Width == hint.Height) {
    limit = double(std::min(w, h)) / hint.Width;
  } else if (hint.Width > 0 && hint.Height > 0) {
    // computeTargetSize scales by the smaller of the two ratios.
    limit = std::max(double(w) / hint.Width, double(h) / hint.Height);
  } else if (hint.Width > 0) {
    limit = double(w) / hint.Width;
  } else {
    limit = double(h) / hint.Height;
  }
  int shrink = 1;
  while (shrink < 8 && shrink * 2 <= limit) shrink *= 2;
  return shrink;
}

// Refuses to decode an image whose header declares more than kMaxDecodePixels.
Error checkDecodeSize(const vips::VImage& im) { return CheckPixelCount({im.width(), im.height()}, kMaxDecodePixels); }

}  // namespace

Error CheckPixelCount(Dimensions size, int64_t limit) {
  if (int64_t{size.Width} * size.Height <= limit) return {};
  return Error::WithPayload(fmt::format("image too large: {}x{} pixels", size.Width, size.Height),
                            ErrorKind::Undecodable, ImageTooLarge{size});
}

Dimensions PictureHeader::Shown() const {
  if (Orientation >= 5 && Orientation <= 8) return {Stored.Height, Stored.Width};
  return Stored;
}

Result<PictureHeader> ReadPictureHeader(const std::string& path) {
  InitVips();
  Result<UniqueFd> fd = OpenFile(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return Fail(fd.error());
  try {
    VipsSource* raw = vips_source_new_from_descriptor(fd->Get());
    if (raw == nullptr) throw vips::VError();
    vips::VSource src(raw, vips::STEAL);
    vips::VImage im = vips::VImage::new_from_source(src, "", sequential());
    PictureHeader out{{im.width(), im.height()}};
    if (im.get_typeof(VIPS_META_ORIENTATION) != 0) out.Orientation = im.get_int(VIPS_META_ORIENTATION);
    return out;
  } catch (const vips::VError& e) {
    return Fail(vipsError(e));
  }
}

void InitVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("orvanta") != 0) throw std::runtime_error("libvips failed to start: " + std::string(vips_error_buffer()));
    // Nothing is decoded twice on purpose; a cache would only hold large images in memory.
    vips_cache_set_max(0);
    // One worker per pipeline. The thread pool of libvips 8.14 can trip its own assertion
    // ("!pool->stop") and abort the process when a worker fails while others of the same pool
    // still run, as a damaged file makes it; with one worker there are no others. Images are
    // decoded side by side by the callers' own workers, so little is lost, and each decode no
    // longer starts a thread per core.
    vips_concurrency_set(1);
    // No run-time compiled vector code: liborc's code allocator is not safe when pipelines are
    // built on several threads at once (a resize built beside another crashed in
    // orc_code_allocate_codemem under the damaged-decode stress test). The plain C paths cost a
    // few per cent.
    vips_vector_set_enabled(FALSE);
  });
}

Result<int> getExifOrientation(std::span<const uint8_t> bytes) {
  InitExiv2();
  size_t at = std::string::npos;
  for (size_t i = 0; i + 4 <= bytes.size(); i++) {
    const uint8_t* p = bytes.data() + i;
    if ((p[0] == 'I' && p[1] == 'I' && p[2] == 0x2a && p[3] == 0) ||
        (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && p[3] == 0x2a)) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) return 1;
  Exiv2::ExifData exif;
  try {
    Exiv2::ExifParser::decode(exif, bytes.data() + at, static_cast<uint32_t>(bytes.size() - at));
  } catch (const std::exception& e) {
    return Fail(Errorf("exif: {}", e.what()));
  }
  int orientation = 1;
  for (const Exiv2::Exifdatum& d : exif) {
    if (d.tagName() != "Orientation" || d.groupName() == "Thumbnail") continue;
    if (d.typeId() != Exiv2::unsignedShort || d.count() == 0) continue;
    orientation = static_cast<int>(d.toLong(0));
  }
  return orientation;
}

vips::VImage applyOrientation(const vips::VImage& im, int orientation) {
  switch (orientation) {
    case 2:
      return im.flip(VIPS_DIRECTION_HORIZONTAL);
    case 3:
      return im.rot(VIPS_ANGLE_D180);
    case 4:
      return im.flip(VIPS_DIRECTION_VERTICAL);
    case 5:
      return im.rot(VIPS_ANGLE_D90).flip(VIPS_DIRECTION_HORIZONTAL);
    case 6:
      return im.rot(VIPS_ANGLE_D90);
    case 7:
      return im.rot(VIPS_ANGLE_D270).flip(VIPS_DIRECTION_HORIZONTAL);
    case 8:
      return im.rot(VIPS_ANGLE_D270);
    default:
      return im;
  }
}

Result<vips::VImage> fixOrientation(const vips::VImage& im, std::span<const uint8_t> exif) {
  Result<int> orientation = getExifOrientation(exif);
  if (!orientation) return Fail(orientation.error());
  try {
    return applyOrientation(im, *orientation);
  } catch (const vips::VError& e) {
    return Fail(vipsError(e));
  }
}

Result<vips::VImage> readAndDecode(Reader& source, std::string_view type, const slog::Logger& logger) {
  Result<DecodedImage> decoded = readAndDecodeForBox(source, type, logger, {});
  if (!decoded) return Fail(decoded.error());
  return std::move(decoded->Image);
}

Result<DecodedImage> readAndDecodeForBox(Reader& source, std::string_view type, const slog::Logger& logger,
                                         DecodeHint hint) {
  InitVips();
  Result<sniffed> head = sniff(source);
  if (!head) return Fail(head.error());
  const std::string format = DetectFormatFromHeader(type, head->Bytes());
  const Clock::time_point start = Clock::now();
  // An image decoded at its full size.
  auto shown = [](const vips::VImage& im) { return DecodedImage{im, {im.width(), im.height()}}; };
  auto logDone = [&](std::string_view msg, Clock::time_point since) {
    logger.Debug(msg, slog::String("format", format), slog::Duration("duration", Clock::now() - since));
  };

  if (readWhole(format)) {
    Result<std::unique_ptr<wholeSource>> whole = wholeSource::Read(head->Bytes(), source);
    if (!whole) return Fail(whole.error());
    try {
      vips::VImage im = loadWhole(format, **whole);
      if (Error err = checkDecodeSize(im)) return Fail(err);
      im = im.copy_memory();
      if (format != "webp") {
        // An orientation that cannot be read leaves the picture as stored.
        if (int orientation = displayOrientation(im, format).value_or(1); orientation != 1) {
          im = applyOrientation(im, orientation).copy_memory();
        }
        logDone("done decoding", start);
        return shown(im);
      }
      logDone("done decoding", start);
      const Clock::time_point fixStart = Clock::now();
      // The orientation of the EXIF chunk that the WebP container holds; none without one.
      Result<vips::VImage> fixed = fixOrientation(im, exifBlock(im));
      if (!fixed) return Fail(fixed.error());
      vips::VImage out = fixed->copy_memory();
      logDone("done fixing orientation", fixStart);
      return shown(out);
    } catch (const vips::VError& e) {
      return Fail(vipsError(e));
    }
  }

  if (generalFormat(format)) {
    prefixedSource ps(head->Bytes(), source);
    try {
      vips::VImage im;
      int orientation = 1;
      std::optional<Dimensions> full;
      if (format == "jpg" || format == "jpeg") {
        vips::VSource src = ps.Make();
        im = vips::VImage::jpegload_source(src, sequential());
        // An orientation that cannot be read leaves the picture as stored.
        orientation = displayOrientation(im, format).value_or(1);
        full = Dimensions{im.width(), im.height()};
        if (orientation >= 5 && orientation <= 8) std::swap(full->Width, full->Height);
        // Still within the header: libvips reads the source again from its start.
        if (int shrink = jpegShrink(im.width(), im.height(), orientation, hint); shrink > 1) {
          im = vips::VImage::jpegload_source(src, sequential()->set("shrink", shrink));
        }
      } else {
        im = loadStreamed(format, ps);
        orientation = displayOrientation(im, format).value_or(1);
      }
      if (Error err = checkDecodeSize(im)) return Fail(err);
      im = im.copy_memory();
      // libvips takes a failed read for the end of the file and fills in the rest.
      if (Error err = ps.Err()) return Fail(err);
      if (orientation != 1) im = applyOrientation(im, orientation).copy_memory();
      logDone("done decoding", start);
      return full ? DecodedImage{im, *full} : shown(im);
    } catch (const vips::VError& e) {
      return Fail(vipsError(e, ps.Err()));
    }
  }
  return Fail(Error(fmt::format("unsupported image format: {}", format), ErrorKind::Undecodable));
}

Result<Dimensions> getImageSize(Reader& source, std::string_view type) {
  InitVips();
  Result<sniffed> head = sniff(source);
  if (!head) return Fail(head.error());
  const std::string format = DetectFormatFromHeader(type, head->buf);
  if (!generalFormat(format) && !readWhole(format)) return Fail(Error("unsupported format", ErrorKind::Undecodable));

  Dimensions d;
  std::vector<uint8_t> exif;
  Result<int> orientation = 1;
  if (readWhole(format)) {
    Result<std::unique_ptr<wholeSource>> whole = wholeSource::Read(head->Bytes(), source);
    if (!whole) return Fail(heifFormat(format) ? Wrap(whole.error(), "failed to read heic file") : whole.error());
    try {
      vips::VImage im = loadWhole(format, **whole);
      d = {im.width(), im.height()};
      std::span<const uint8_t> block = exifBlock(im);
      exif.assign(block.begin(), block.end());
      orientation = displayOrientation(im, format);
    } catch (const vips::VError& e) {
      return Fail(heifFormat(format) ? Wrap(vipsError(e), "failed to read heic config") : vipsError(e));
    }
  } else {
    prefixedSource ps(head->Bytes(), source);
    try {
      vips::VImage im = loadStreamed(format, ps);
      d = {im.width(), im.height()};
      orientation = displayOrientation(im, format);
    } catch (const vips::VError& e) {
      return Fail(vipsError(e, ps.Err()));
    }
  }

  if (heifFormat(format)) {
    // libheif reports the size after its own rotation; the EXIF orientation describes the same
    // turn and is not applied again. A damaged block still fails, as it does for the metadata.
    if (!exif.empty()) {
      if (Result<int> o = getExifOrientation(exif); !o) return Fail(Wrap(o.error(), "failed to extract exif from heic file"));
    }
    return d;
  }
  // The size of the pixels as both engines hand them out.
  if (!orientation) return Fail(orientation.error());
  if (*orientation >= 5 && *orientation <= 8) std::swap(d.Width, d.Height);
  return d;
}

Result<RGBAImage> ToRGBAImage(const vips::VImage& im) {
  InitVips();
  try {
    vips::VImage rgb = im;
    if (rgb.interpretation() != VIPS_INTERPRETATION_sRGB) rgb = rgb.colourspace(VIPS_INTERPRETATION_sRGB);
    if (rgb.format() == VIPS_FORMAT_USHORT) rgb = (rgb >> 8).cast(VIPS_FORMAT_UCHAR);
    if (rgb.format() != VIPS_FORMAT_UCHAR) rgb = rgb.cast(VIPS_FORMAT_UCHAR);
    if (rgb.bands() == 3) {
      rgb = rgb.bandjoin_const({255});
    } else if (rgb.bands() == 4) {
      rgb = rgb.premultiply().cast(VIPS_FORMAT_UCHAR);
    } else {
      return Fail(Errorf("unexpected band count {}", rgb.bands()));
    }
    rgb = rgb.copy_memory();
    RGBAImage out(rgb.width(), rgb.height());
    std::memcpy(out.Pix(), rgb.data(), out.Stride() * size_t(out.Height()));
    return out;
  } catch (const vips::VError& e) {
    return Fail(vipsError(e));
  }
}

}  // namespace orvanta::platform
