#include "platform/image_decode.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <fmt/format.h>

#include "platform/exiv2_setup.h"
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

Result<std::vector<uint8_t>> readRest(std::span<const uint8_t> prefix, Reader& source) {
  std::vector<uint8_t> all(prefix.begin(), prefix.end());
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    Result<size_t> n = source.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return all;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

// A read error met inside a loader.
struct readFailure {
  Error err;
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
  return Error(text.empty() ? "libvips failed" : text);
}

vips::VOption* sequential() { return vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL); }

// The loader of a general format. libvips streams all but BMP, which only its buffer loader
// reads: that one gets the whole file.
vips::VImage loadGeneral(std::string_view format, prefixedSource& ps, std::span<const uint8_t> prefix, Reader& source,
                         vips::VOption* opts) {
  if (format == "bmp") {
    Result<std::vector<uint8_t>> all = readRest(prefix, source);
    if (!all) throw readFailure(all.error());
    VipsBlob* blob = vips_blob_new(nullptr, all->data(), all->size());
    try {
      vips::VImage out = vips::VImage::magickload_buffer(blob, opts).copy_memory();
      vips_area_unref(VIPS_AREA(blob));
      return out;
    } catch (...) {
      vips_area_unref(VIPS_AREA(blob));
      throw;
    }
  }
  vips::VSource src = ps.Make();
  if (format == "png") return vips::VImage::pngload_source(src, opts);
  if (format == "gif") return vips::VImage::gifload_source(src, opts);
  if (format == "tiff") return vips::VImage::tiffload_source(src, opts);
  return vips::VImage::jpegload_source(src, opts);
}

// The EXIF block that libvips found while loading, or an empty span.
std::span<const uint8_t> exifBlock(const vips::VImage& im) {
  if (im.get_typeof("exif-data") == 0) return {};
  size_t len = 0;
  const void* data = im.get_blob("exif-data", &len);
  return {static_cast<const uint8_t*>(data), len};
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

}  // namespace

void InitVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("orvanta") != 0) throw std::runtime_error("libvips failed to start: " + std::string(vips_error_buffer()));
    // Nothing is decoded twice on purpose; a cache would only hold large images in memory.
    vips_cache_set_max(0);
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

Result<vips::VImage> readAndDecode(Reader& source, std::string_view type, const slog::Logger& logger,
                                   DecodeHint hint) {
  InitVips();
  Result<sniffed> head = sniff(source);
  if (!head) return Fail(head.error());
  const std::string format = DetectFormatFromHeader(type, head->Bytes());
  const Clock::time_point start = Clock::now();
  auto logDone = [&](std::string_view msg, Clock::time_point since) {
    logger.Debug(msg, slog::String("format", format), slog::Duration("duration", Clock::now() - since));
  };

  if (generalFormat(format)) {
    prefixedSource ps(head->Bytes(), source);
    try {
      vips::VImage im;
      int orientation = 1;
      if (format == "jpg" || format == "jpeg") {
        vips::VSource src = ps.Make();
        im = vips::VImage::jpegload_source(src, sequential());
        // A JPEG's orientation that cannot be read leaves it as stored.
        orientation = getExifOrientation(exifBlock(im)).value_or(1);
        // Still within the header: libvips reads the source again from its start.
        if (int shrink = jpegShrink(im.width(), im.height(), orientation, hint); shrink > 1) {
          im = vips::VImage::jpegload_source(src, sequential()->set("shrink", shrink));
        }
      } else {
        im = loadGeneral(format, ps, head->Bytes(), source, sequential());
      }
      im = im.copy_memory();
      // libvips takes a failed read for the end of the file and fills in the rest.
      if (Error err = ps.Err()) return Fail(err);
      if (orientation != 1) im = applyOrientation(im, orientation).copy_memory();
      logDone("done decoding", start);
      return im;
    } catch (const vips::VError& e) {
      return Fail(vipsError(e, ps.Err()));
    } catch (const readFailure& e) {
      return Fail(e.err);
    }
  }

  if (format == "webp" || heifFormat(format)) {
    Result<std::vector<uint8_t>> all = readRest(head->Bytes(), source);
    if (!all) return Fail(all.error());
    try {
      VipsBlob* blob = vips_blob_new(nullptr, all->data(), all->size());
      vips::VImage im;
      try {
        im = format == "webp" ? vips::VImage::webpload_buffer(blob, sequential())
                              : vips::VImage::heifload_buffer(blob, sequential());
        im = im.copy_memory();
      } catch (...) {
        vips_area_unref(VIPS_AREA(blob));
        throw;
      }
      vips_area_unref(VIPS_AREA(blob));
      logDone("done decoding", start);
      if (heifFormat(format)) return im;  // libheif has turned it already
      const Clock::time_point fixStart = Clock::now();
      // The orientation of the EXIF chunk as the WebP container holds it.
      std::span<const uint8_t> exif = exifBlock(im);
      Result<vips::VImage> fixed = fixOrientation(im, exif.empty() ? std::span<const uint8_t>(*all) : exif);
      if (!fixed) return Fail(fixed.error());
      vips::VImage out = fixed->copy_memory();
      logDone("done fixing orientation", fixStart);
      return out;
    } catch (const vips::VError& e) {
      return Fail(vipsError(e));
    }
  }
  return Fail(Errorf("unsupported image format: {}", format));
}

Result<Dimensions> getImageSize(Reader& source, std::string_view type) {
  InitVips();
  Result<sniffed> head = sniff(source);
  if (!head) return Fail(head.error());
  const std::string format = DetectFormatFromHeader(type, head->buf);

  if (heifFormat(format)) {
    Result<std::vector<uint8_t>> all = readRest(head->Bytes(), source);
    if (!all) return Fail(Wrap(all.error(), "failed to read heic file"));
    Dimensions d;
    std::vector<uint8_t> exif;
    try {
      VipsBlob* blob = vips_blob_new(nullptr, all->data(), all->size());
      vips::VImage im;
      try {
        im = vips::VImage::heifload_buffer(blob, sequential());
      } catch (...) {
        vips_area_unref(VIPS_AREA(blob));
        throw;
      }
      vips_area_unref(VIPS_AREA(blob));
      d = {im.width(), im.height()};
      std::span<const uint8_t> block = exifBlock(im);
      exif.assign(block.begin(), block.end());
    } catch (const vips::VError& e) {
      return Fail(Wrap(vipsError(e), "failed to read heic config"));
    }
    // libheif reports the size after its own rotation; the EXIF orientation describes the same
    // turn and is not applied again. A damaged block still fails, as it does for the metadata.
    if (!exif.empty()) {
      if (Result<int> o = getExifOrientation(exif); !o) return Fail(Wrap(o.error(), "failed to extract exif from heic file"));
    }
    return d;
  }

  Dimensions d;
  if (generalFormat(format) || format == "webp") {
    prefixedSource ps(head->Bytes(), source);
    try {
      vips::VImage im;
      if (format == "webp") {
        vips::VSource src = ps.Make();
        im = vips::VImage::webpload_source(src, sequential());
      } else {
        im = loadGeneral(format, ps, head->Bytes(), source, sequential());
      }
      d = {im.width(), im.height()};
    } catch (const vips::VError& e) {
      return Fail(vipsError(e, ps.Err()));
    } catch (const readFailure& e) {
      return Fail(e.err);
    }
  } else {
    return Fail(Error("unsupported format"));
  }
  // The size of the pixels the decoder hands out: the other general formats are not turned.
  if (format != "jpg" && format != "jpeg" && format != "webp") return d;
  Result<int> orientation = getExifOrientation(head->buf);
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
