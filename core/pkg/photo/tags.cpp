/*
 * Turns the metadata exiv2 finds in an image into named, typed values and passes them to a
 * callback. DecodeTags measures the source by seeking to its end, wraps it in a readerIo and lets
 * newImage choose the exiv2 class that parses it. The parsed EXIF, IPTC and XMP entries are walked
 * in that order: lookup translates a key or drops the entry, and a value function converts what is
 * left. One Error variable, shared by readerIo and DecodeTags, tells a failing source from bad
 * content.
 */
#include "photo/tags.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <exiv2/bmffimage.hpp>
#include <exiv2/cr2image.hpp>
#include <exiv2/exiv2.hpp>
#include <exiv2/jpgimage.hpp>
#include <exiv2/pngimage.hpp>
#include <exiv2/tiffimage.hpp>
#include <exiv2/webpimage.hpp>

#include "platform/exiv2_setup.h"

namespace orvanta::photo {
namespace {

// exiv2's key to the common tag name, per source.
struct tagName {
  const char* key;
  const char* name;
};

constexpr tagName kExifNames[] = {
    {"Exif.Image.Make", "Make"},
    {"Exif.Image.Model", "Model"},
    {"Exif.Image.DateTime", "ModifyDate"},
    {"Exif.Image.Orientation", "Orientation"},
    {"Exif.Image.ImageDescription", "ImageDescription"},
    {"Exif.Photo.DateTimeOriginal", "DateTimeOriginal"},
    {"Exif.Photo.OffsetTime", "OffsetTime"},
    {"Exif.Photo.OffsetTimeOriginal", "OffsetTimeOriginal"},
    {"Exif.Photo.FNumber", "FNumber"},
    {"Exif.Photo.ExposureTime", "ExposureTime"},
    {"Exif.Photo.FocalLength", "FocalLength"},
    {"Exif.Photo.ISOSpeedRatings", "ISO"},
    {"Exif.Photo.PixelXDimension", "ExifImageWidth"},
    {"Exif.Photo.PixelYDimension", "ExifImageHeight"},
    {"Exif.Photo.UserComment", "UserComment"},
    {"Exif.GPSInfo.GPSLatitudeRef", "GPSLatitudeRef"},
    {"Exif.GPSInfo.GPSLatitude", "GPSLatitude"},
    {"Exif.GPSInfo.GPSLongitudeRef", "GPSLongitudeRef"},
    {"Exif.GPSInfo.GPSLongitude", "GPSLongitude"},
};

constexpr tagName kXmpNames[] = {
    {"Xmp.dc.description", "Description"},     {"Xmp.tiff.ImageDescription", "ImageDescription"},
    {"Xmp.exif.DateTimeOriginal", "DateTimeOriginal"}, {"Xmp.xmp.CreateDate", "CreateDate"},
    {"Xmp.dc.subject", "Subject"},             {"Xmp.pdf.Keywords", "Keywords"},
};

constexpr tagName kIptcNames[] = {
    {"Iptc.Application2.Caption", "Caption-Abstract"},
    {"Iptc.Application2.Keywords", "Keywords"},
    {"Iptc.Application2.DateCreated", "DateCreated"},
    {"Iptc.Application2.TimeCreated", "TimeCreated"},
};

template <size_t N>
const char* lookup(const tagName (&table)[N], const std::string& key) {
  for (const tagName& t : table) {
    if (key == t.key) return t.name;
  }
  return nullptr;
}

// Bytes TIFF-based images may be read whole into memory.
constexpr size_t kMaxMappedSize = size_t(1) << 30;

// exiv2's view of a ReadSeeker: read-only, position kept here and handed to the reader before
// each read. The reader's first failure goes to readErr, which, like the reader, outlives the
// image that owns this object.
class readerIo final : public Exiv2::BasicIo {
 public:
  readerIo(ReadSeeker& reader, int64_t size, Error& readErr) : reader_(reader), size_(size), readErr_(readErr) {}

  int open() override {
    pos_ = 0;
    eof_ = false;
    return 0;
  }
  // Frees the in-memory copy, which invalidates pointers that mmap returned; the reader stays open
  // for its owner.
  int close() override {
    munmap();
    return 0;
  }
  long write(const Exiv2::byte*, long) override { return 0; }
  long write(Exiv2::BasicIo&) override { return 0; }
  int putb(Exiv2::byte) override { return EOF; }
  void transfer(Exiv2::BasicIo&) override { throw Exiv2::Error(Exiv2::kerFunctionNotSupported, "transfer"); }

  Exiv2::DataBuf read(long rcount) override {
    // Never allocate beyond what is left of the source, whatever a damaged header asks for.
    long n = std::clamp<long>(rcount, 0, static_cast<long>(std::max<int64_t>(size_ - pos_, 0)));
    Exiv2::DataBuf buf(n);
    // A short read shrinks the reported size to the bytes that arrived. With size_ 100 and pos_
    // 90, a request for 50 allocates 10 bytes.
    buf.size_ = read(buf.pData_, n);
    return buf;
  }

  // Fills buf as far as possible and returns the byte count; a failure keeps the bytes gathered
  // before it. Both a failure and the end give a short count, and error() and eof() tell them
  // apart.
  long read(Exiv2::byte* buf, long rcount) override {
    if (rcount <= 0) return 0;
    if (pos_ >= size_) {
      eof_ = true;
      return 0;
    }
    // Consecutive reads need no seek; one is made only after a jump, and before the first read,
    // when readerPos_ is still -1 and the reader stands at the end after DecodeTags measured it.
    if (readerPos_ != pos_) {
      auto at = reader_.Seek(pos_, Whence::Start);
      if (!at) {
        failed(at.error());
        return 0;
      }
      readerPos_ = *at;
    }
    long total = 0;
    while (total < rcount) {
      auto n = reader_.Read(std::span<uint8_t>(buf + total, static_cast<size_t>(rcount - total)));
      if (!n) {
        failed(n.error());
        break;
      }
      if (*n == 0) {
        eof_ = true;
        break;
      }
      total += static_cast<long>(*n);
    }
    pos_ += total;
    readerPos_ = pos_;
    return total;
  }

  int getb() override {
    Exiv2::byte b = 0;
    return read(&b, 1) == 1 ? b : EOF;
  }

  // Returns 0 on success and 1 on failure. A target before the start changes nothing; one past the
  // end parks the position at the end and sets eof: with size_ 100 and pos_ 90, an offset of 20
  // from cur gives 110, so pos_ becomes 100. Landing exactly on size_ succeeds.
  int seek(long offset, Position whence) override {
    int64_t base = whence == beg ? 0 : whence == cur ? pos_ : size_;
    int64_t next = base + offset;
    if (next < 0) return 1;
    eof_ = false;
    if (next > size_) {
      pos_ = size_;
      eof_ = true;
      return 1;
    }
    pos_ = next;
    return 0;
  }

  // Not a real mapping but a copy of the whole source, made on the first call and handed out again
  // until munmap frees it. The size is checked before the allocation.
  Exiv2::byte* mmap(bool isWriteable) override {
    if (isWriteable) throw Exiv2::Error(Exiv2::kerFunctionNotSupported, "mmap");
    if (static_cast<uint64_t>(size_) > kMaxMappedSize) throw std::runtime_error("image too large to read its metadata");
    if (!mapped_) {
      std::vector<uint8_t> all(static_cast<size_t>(size_));
      // read works from pos_, so the position is set to the start and put back afterwards; callers
      // see no movement.
      int64_t keep = pos_;
      pos_ = 0;
      long n = read(all.data(), static_cast<long>(all.size()));
      pos_ = keep;
      eof_ = false;
      if (n != static_cast<long>(all.size())) throw Exiv2::Error(Exiv2::kerFailedToReadImageData);
      mapped_ = std::move(all);
    }
    return mapped_->data();
  }
  int munmap() override {
    mapped_.reset();
    return 0;
  }

  long tell() const override { return static_cast<long>(pos_); }
  size_t size() const override { return static_cast<size_t>(size_); }
  bool isopen() const override { return true; }
  int error() const override { return error_; }
  bool eof() const override { return eof_; }
  std::string path() const override { return "reader"; }

 private:
  void failed(const Error& err) {
    error_ = 1;
    if (!readErr_) readErr_ = err;
  }

  ReadSeeker& reader_;
  const int64_t size_;
  Error& readErr_;
  int64_t pos_ = 0;
  // Where the reader itself stands, -1 before the first seek; it can differ from pos_, since seek
  // moves only pos_.
  int64_t readerPos_ = -1;
  bool eof_ = false;
  int error_ = 0;
  std::optional<std::vector<uint8_t>> mapped_;
};

// The caller names the format; nothing is sniffed here. The image takes ownership of io, and the
// false argument tells exiv2 to open existing data and not to create a blank image.
std::unique_ptr<Exiv2::Image> newImage(Exiv2::BasicIo::AutoPtr io, MetadataFormat format) {
  switch (format) {
    case MetadataFormat::JPEG:
      return std::make_unique<Exiv2::JpegImage>(io, false);
    case MetadataFormat::PNG:
      return std::make_unique<Exiv2::PngImage>(io, false);
    case MetadataFormat::WebP:
      return std::make_unique<Exiv2::WebPImage>(io);
    case MetadataFormat::HEIF:
    case MetadataFormat::AVIF:
      return std::make_unique<Exiv2::BmffImage>(io, false);
    case MetadataFormat::CR2:
      return std::make_unique<Exiv2::Cr2Image>(io, false);
    case MetadataFormat::TIFF:
    case MetadataFormat::DNG:
    case MetadataFormat::NEF:
    case MetadataFormat::ARW:
    case MetadataFormat::PEF:
      return std::make_unique<Exiv2::TiffImage>(io, false);
  }
  throw Exiv2::Error(Exiv2::kerUnsupportedImageType, "unknown");
}

std::string textOf(const Exiv2::Value& v) {
  std::string s = v.toString();
  // EXIF texts end in a zero byte that exiv2 may keep.
  if (size_t z = s.find('\0'); z != std::string::npos) s.resize(z);
  return s;
}

std::optional<TagScalar> scalar(const Exiv2::Value& v, long i) {
  switch (v.typeId()) {
    case Exiv2::unsignedShort:
      return TagScalar(static_cast<uint16_t>(v.toLong(i)));
    case Exiv2::unsignedLong:
      return TagScalar(static_cast<uint32_t>(v.toLong(i)));
    case Exiv2::unsignedRational: {
      // Exiv2::Rational is a signed pair, so the casts return it to unsigned: a stored 4294967295
      // that comes as -1 is restored.
      Exiv2::Rational r = v.toRational(i);
      return TagScalar(URational{static_cast<uint32_t>(r.first), static_cast<uint32_t>(r.second)});
    }
    case Exiv2::signedRational: {
      Exiv2::Rational r = v.toRational(i);
      return TagScalar(SRational{r.first, r.second});
    }
    default:
      return std::nullopt;
  }
}

// A numeric EXIF value: one scalar, or a list when it holds several.
std::optional<TagValue> numeric(const Exiv2::Value& v) {
  long n = v.count();
  if (n == 0) return std::nullopt;
  if (n == 1) {
    auto s = scalar(v, 0);
    if (!s) return std::nullopt;
    // TagScalar and TagValue are different variants, so the held alternative is unpacked and
    // wrapped again. An aperture stored as 28/10 comes out as URational{28, 10}, not reduced.
    return std::visit([](auto&& x) { return TagValue(x); }, *s);
  }
  TagList list;
  for (long i = 0; i < n; i++) {
    auto s = scalar(v, i);
    // One component of an unsupported type discards the whole tag, so a list is never shorter than
    // the stored value.
    if (!s) return std::nullopt;
    list.push_back(std::move(*s));
  }
  return TagValue(std::move(list));
}

std::optional<TagValue> exifValue(const Exiv2::Exifdatum& d, std::string_view name) {
  if (name == "UserComment") {
    // The character-set prefix (8 bytes) goes; the comment's text stays as written.
    std::vector<Exiv2::byte> raw(static_cast<size_t>(d.size()));
    // The bytes are copied out and parsed again as a CommentValue, whatever value type exiv2 gave
    // the entry; both steps use the same byte order.
    if (!raw.empty()) d.copy(raw.data(), Exiv2::littleEndian);
    Exiv2::CommentValue comment;
    comment.read(raw.data(), static_cast<long>(raw.size()), Exiv2::littleEndian);
    return TagValue(comment.comment());
  }
  if (d.typeId() == Exiv2::asciiString) return TagValue(textOf(d.value()));
  return numeric(d.value());
}

std::optional<TagValue> xmpValue(const Exiv2::Xmpdatum& d) {
  const Exiv2::Value& v = d.value();
  switch (v.typeId()) {
    case Exiv2::xmpText:
      return TagValue(v.toString());
    case Exiv2::langAlt: {
      const auto& alt = dynamic_cast<const Exiv2::LangAltValue&>(v);
      // x-default wins; without it the first entry in the map's order is used, and an empty
      // alternative yields no tag.
      auto it = alt.value_.find("x-default");
      if (it == alt.value_.end()) it = alt.value_.begin();
      if (it == alt.value_.end()) return std::nullopt;
      return TagValue(it->second);
    }
    case Exiv2::xmpBag:
    case Exiv2::xmpSeq:
    case Exiv2::xmpAlt: {
      // Stays a list even with one item, unlike numeric, so a single subject arrives as a TagList
      // of one; an empty bag arrives as an empty list.
      TagList list;
      for (long i = 0; i < v.count(); i++) list.emplace_back(v.toString(i));
      return TagValue(std::move(list));
    }
    default:
      return std::nullopt;
  }
}

std::optional<TagValue> iptcValue(const Exiv2::Iptcdatum& d) {
  const Exiv2::Value& v = d.value();
  switch (v.typeId()) {
    case Exiv2::string:
    case Exiv2::date:
    case Exiv2::time:
      return TagValue(v.toString());
    case Exiv2::unsignedShort:
      return TagValue(static_cast<uint16_t>(v.toLong(0)));
    default:
      return std::nullopt;
  }
}

}  // namespace

TagMap& TagSets::Of(TagSource source) {
  switch (source) {
    case TagSource::Exif:
      return Exif;
    case TagSource::Iptc:
      return Iptc;
    case TagSource::Xmp:
      return Xmp;
  }
  return Exif;
}

Result<PixelSize> DecodeTags(ReadSeeker& reader, MetadataFormat format, TagSourceSet sources,
                             const TagHandler& handler) {
  auto size = reader.Seek(0, Whence::End);
  if (!size) return Fail(Wrap(size.error(), "failed to get image size"));
  if (*size > LONG_MAX) return Fail(Error("image too large to read its metadata"));
  platform::InitExiv2();
  // A failure to read is the reader's; exiv2 refusing bytes it has read is the content's.
  Error readErr;
  try {
    std::unique_ptr<Exiv2::Image> image =
        newImage(Exiv2::BasicIo::AutoPtr(new readerIo(reader, *size, readErr)), format);
    // Parses the metadata at once, whatever sources asks for; the flags only choose what is
    // delivered. A failure to parse therefore comes before the first handler call.
    image->readMetadata();
    if (sources.Exif) {
      for (const Exiv2::Exifdatum& d : image->exifData()) {
        const char* name = lookup(kExifNames, d.key());
        if (name == nullptr) continue;
        // The name is turned into a temporary string for the call, and v ends with the statement,
        // so a handler must copy what it wants to keep.
        if (auto v = exifValue(d, name)) handler(TagSource::Exif, name, *v);
      }
    }
    if (sources.Iptc) {
      for (const Exiv2::Iptcdatum& d : image->iptcData()) {
        // IPTC repeats the Keywords entry for each keyword, so handler can get the same name
        // several times, with one value per call.
        const char* name = lookup(kIptcNames, d.key());
        if (name == nullptr) continue;
        if (auto v = iptcValue(d)) handler(TagSource::Iptc, name, *v);
      }
    }
    if (sources.Xmp) {
      for (const Exiv2::Xmpdatum& d : image->xmpData()) {
        const char* name = lookup(kXmpNames, d.key());
        if (name == nullptr) continue;
        if (auto v = xmpValue(d)) handler(TagSource::Xmp, name, *v);
      }
    }
    return PixelSize{image->pixelWidth(), image->pixelHeight()};
  } catch (const Exiv2::AnyError& e) {
    // AnyError derives from std::exception, so its handler has to come first. A recorded read
    // failure outranks exiv2's complaint, which may be only its consequence.
    if (readErr) return Fail(readErr);
    return Fail(Error(e.what(), ErrorKind::Undecodable));
  } catch (const std::exception& e) {
    // Also reached by the size limit in mmap and by a standard exception thrown from handler,
    // which becomes a returned error.
    if (readErr) return Fail(readErr);
    return Fail(Error(e.what()));
  }
}

}  // namespace orvanta::photo
