/*
 * Works out an image's format from its leading bytes and falls back on the file extension when no
 * signature matches. The stream reader fills a buffer of at most 512 bytes and passes it to the
 * header check, which tries fixed signatures first, then the TIFF family, then ISO media brands. A
 * separate table maps format names to metadata kinds.
 */
#include "utils/image_format.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "utils/text.h"

namespace orvanta {

namespace {

constexpr size_t kSniffLen = 512;

std::string lowerWithoutDot(std::string_view s) {
  if (s.starts_with('.')) s.remove_prefix(1);
  return ToLowerAscii(s);
}

std::string normaliseExtension(std::string_view ext) {
  std::string e = lowerWithoutDot(ext);
  if (e == "jpg") return "jpeg";
  if (e == "tif") return "tiff";
  return e;
}

bool hasPrefix(std::span<const uint8_t> b, std::string_view sig) {
  return b.size() >= sig.size() && std::memcmp(b.data(), sig.data(), sig.size()) == 0;
}

bool at(std::span<const uint8_t> b, size_t off, std::string_view sig) {
  return b.size() >= off + sig.size() && std::memcmp(b.data() + off, sig.data(), sig.size()) == 0;
}

// Needs off + len within b, which the callers check first, and len of at most 8; bytes 00 00 00 18
// give 24.
uint64_t bigEndian(std::span<const uint8_t> b, size_t off, size_t len) {
  uint64_t v = 0;
  for (size_t i = 0; i < len; i++) v = v << 8 | b[off + i];
  return v;
}

// The image kind of an ISO base media file by its "ftyp" brands, or empty.
std::string_view detectISOImageFormat(std::span<const uint8_t> b) {
  const size_t n = b.size();
  if (n < 16 || !at(b, 4, "ftyp")) return {};
  uint64_t size = bigEndian(b, 0, 4);
  size_t start = 8;
  // A 32-bit size of 1 means that the real size is the 64-bit number after the type, which moves
  // the brands from offset 8 to 16.
  if (size == 1) {
    if (n < 24) return {};
    size = bigEndian(b, 8, 8);
    start = 16;
  } else if (size == 0) {
    size = n;
  }
  if (size < start + 8) return {};
  std::string_view mark;
  // The second bound guards the buffer, as size is merely what the file claims.
  for (size_t off = start; off + 4 <= size && off + 4 <= n; off += 4) {
    if (off == start + 4) continue;  // minor version
    std::string_view brand(reinterpret_cast<const char*>(b.data() + off), 4);
    if (brand == "avif" || brand == "avis") return "avif";
    if (brand == "heic" || brand == "heix" || brand == "hevc" || brand == "hevx" || brand == "heim" ||
        brand == "heis" || brand == "hevm" || brand == "hevs") {
      // Keeps looking, since a later AVIF brand still wins; heic outranks mif1 in either order.
      mark = "heic";
    } else if ((brand == "mif1" || brand == "msf1") && mark != "heic") {
      mark = "heif";
    }
  }
  return mark;
}

}  // namespace

std::string DetectFormatFromHeader(std::string_view extension, std::span<const uint8_t> b) {
  if (b.size() > kSniffLen) b = b.first(kSniffLen);
  std::string ext = normaliseExtension(extension);

  if (hasPrefix(b, "\x89PNG\r\n\x1a\n")) return "png";
  if (hasPrefix(b, "\xff\xd8\xff")) return "jpeg";
  if (hasPrefix(b, "RIFF") && at(b, 8, "WEBPVP")) return "webp";

  // The explicit length keeps the zero byte, at which a plain literal would end.
  if (hasPrefix(b, std::string_view("II\x2a\x00", 4)) || hasPrefix(b, std::string_view("MM\x00\x2a", 4))) {
    if (at(b, 8, std::string_view("CR\x02\x00", 4))) return "cr2";
    // These raw formats share the TIFF header, so the extension decides between them.
    if (ext == "dng" || ext == "nef" || ext == "pef" || ext == "arw" || ext == "cr2") return ext;
    return "tiff";
  }
  if (auto iso = detectISOImageFormat(b); !iso.empty()) return std::string(iso);
  return ext;
}

DetectedFormat DetectFormat(std::string_view extension, Reader& source) {
  std::array<uint8_t, kSniffLen> buf;
  size_t n = 0;
  // A read may return fewer bytes than asked for, so reading goes on until the buffer is full or a
  // read gives 0.
  while (n < buf.size()) {
    auto r = source.Read(std::span(buf).subspan(n));
    // On failure the extension goes back as given, not normalised, and the bytes read so far are
    // ignored.
    if (!r) return {std::string(extension), r.error()};
    if (*r == 0) break;
    n += *r;
  }
  return {DetectFormatFromHeader(extension, std::span(buf).first(n)), Error()};
}

Result<MetadataFormat> MapImageFormatToMetadataFormat(std::string_view name) {
  struct Entry {
    std::string_view name;
    MetadataFormat kind;
  };
  // Both spellings are listed because the lookup just drops one leading dot and lowercases: .JPG
  // becomes jpg, not jpeg.
  static constexpr Entry kKinds[] = {
      {"jpg", MetadataFormat::JPEG}, {"jpeg", MetadataFormat::JPEG}, {"tif", MetadataFormat::TIFF},
      {"tiff", MetadataFormat::TIFF}, {"png", MetadataFormat::PNG},   {"webp", MetadataFormat::WebP},
      {"heic", MetadataFormat::HEIF}, {"heif", MetadataFormat::HEIF}, {"avif", MetadataFormat::AVIF},
      {"dng", MetadataFormat::DNG},   {"cr2", MetadataFormat::CR2},   {"nef", MetadataFormat::NEF},
      {"arw", MetadataFormat::ARW},   {"pef", MetadataFormat::PEF},
  };
  const std::string n = lowerWithoutDot(name);
  for (const auto& e : kKinds) {
    if (e.name == n) return e.kind;
  }
  return Fail(Errorf("unsupported image format: {}", n));
}

}  // namespace orvanta
