#include "platform/motion_photo.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include <exiv2/bmffimage.hpp>
#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>

#include "platform/exiv2_setup.h"
#include "platform/segmenter/av_codecs.h"
#include "utils/id_list.h"
#include "utils/image_format.h"
#include "utils/text.h"

namespace orvanta::platform {

namespace {

// The start of a 24-byte "ftyp" box with major brand "mp42" and minor version 0.
constexpr std::array<uint8_t, 16> kMp4HeaderPattern = {0x00, 0x00, 0x00, 0x18, 'f', 't', 'y', 'p',
                                                       'm',  'p',  '4',  '2',  0x00, 0x00, 0x00, 0x00};

// Separates a namespace from the local name in the names expat hands over; a newline cannot
// appear in a namespace name.
constexpr char kNamespaceSeparator = '\n';

void splitName(const XML_Char* name, std::string& space, std::string& local) {
  std::string_view n(name);
  size_t sep = n.rfind(kNamespaceSeparator);
  if (sep == std::string_view::npos) {
    space.clear();
    local = n;
  } else {
    space = n.substr(0, sep);
    local = n.substr(sep + 1);
  }
}

struct packetParser {
  XML_Parser parser = nullptr;
  Error err;
  xmpPacketResult out;
};

void XMLCALL onStartElement(void* userData, const XML_Char* name, const XML_Char** atts) {
  auto* st = static_cast<packetParser*>(userData);
  std::string space, local;
  splitName(name, space, local);
  std::vector<XMLAttr> attrs;
  for (size_t i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2) {
    XMLAttr a;
    splitName(atts[i], a.space, a.local);
    a.value = atts[i + 1];
    attrs.push_back(std::move(a));
  }
  if (local == "Description") {
    auto flag = parseMotionPhotoFlag(attrs, kCameraNamespace);
    if (!flag) {
      st->err = flag.error();
      XML_StopParser(st->parser, XML_FALSE);
      return;
    }
    if (*flag) st->out.motionPhoto = true;
  } else if (space == kContainerNamespace && local == "Item") {
    auto item = parseContainerItem(attrs);
    if (!item) {
      st->err = item.error();
      XML_StopParser(st->parser, XML_FALSE);
      return;
    }
    st->out.items.push_back(std::move(*item));
  }
}

// exiv2's view of a seekable source: reads go to the source as exiv2 asks for them, so parsing
// the metadata reads the segments or boxes that hold it and seeks past the image data. (exiv2
// maps a file of the TIFF family whole to read it; that family's packet is read by tiffXmpPacket
// instead.) Read-only; the source's last failure is kept in err, which outlives the object exiv2
// owns.
class SourceIo final : public Exiv2::BasicIo {
 public:
  SourceIo(ReadSeeker& src, int64_t size, Error& err) : src_(src), size_(size), err_(err) {}

  int open() override { return seekTo(0); }
  int close() override { return 0; }
  long write(const Exiv2::byte*, long) override { return 0; }
  long write(Exiv2::BasicIo&) override { return 0; }
  int putb(Exiv2::byte) override { return EOF; }
  void transfer(Exiv2::BasicIo&) override { throw Exiv2::Error(Exiv2::kerErrorMessage, "read-only source"); }

  Exiv2::DataBuf read(long rcount) override {
    // A count claimed by the file allocates no more than the file holds.
    const long n = std::clamp<long>(rcount, 0, static_cast<long>(std::max<int64_t>(size_ - pos_, 0)));
    Exiv2::DataBuf buf(n);
    buf.size_ = read(buf.pData_, n);
    return buf;
  }

  long read(Exiv2::byte* buf, long rcount) override {
    long done = 0;
    while (done < rcount) {
      auto n = src_.Read(std::span<uint8_t>(buf + done, static_cast<size_t>(rcount - done)));
      if (!n) {
        err_ = n.error();
        break;
      }
      if (*n == 0) {
        eof_ = true;
        break;
      }
      done += static_cast<long>(*n);
    }
    pos_ += done;
    return done;
  }

  int getb() override {
    Exiv2::byte b = 0;
    return read(&b, 1) == 1 ? b : EOF;
  }

  int seek(long offset, Position whence) override {
    int64_t base = whence == beg ? 0 : whence == cur ? pos_ : size_;
    int64_t target = 0;
    if (__builtin_add_overflow(base, static_cast<int64_t>(offset), &target) || target < 0) return 1;
    if (target > size_) {
      eof_ = true;
      return 1;
    }
    return seekTo(target);
  }

  Exiv2::byte* mmap(bool) override {
    mapped_.assign(static_cast<size_t>(size_), 0);
    const int64_t at = pos_;
    if (seekTo(0) != 0 || read(mapped_.data(), static_cast<long>(size_)) != static_cast<long>(size_)) {
      throw Exiv2::Error(Exiv2::kerFailedToMapFileForReadWrite, path(), err_ ? err_.Text() : "short read");
    }
    (void)seekTo(at);
    return mapped_.data();
  }
  int munmap() override {
    std::vector<Exiv2::byte>().swap(mapped_);
    return 0;
  }

  long tell() const override { return static_cast<long>(pos_); }
  size_t size() const override { return static_cast<size_t>(size_); }
  bool isopen() const override { return true; }
  int error() const override { return err_ ? 1 : 0; }
  bool eof() const override { return eof_; }
  std::string path() const override { return "source"; }

 private:
  int seekTo(int64_t at) {
    auto r = src_.Seek(at, Whence::Start);
    if (!r) {
      err_ = r.error();
      return 1;
    }
    pos_ = at;
    eof_ = false;
    return 0;
  }

  ReadSeeker& src_;
  const int64_t size_;
  int64_t pos_ = 0;
  bool eof_ = false;
  Error& err_;
  std::vector<Exiv2::byte> mapped_;
};

// The size of src from a seek to its end.
Result<int64_t> sourceSize(ReadSeeker& src) {
  auto end = src.Seek(0, Whence::End);
  if (!end) return Fail(end.error());
  if (auto r = src.Seek(0, Whence::Start); !r) return Fail(r.error());
  return *end;
}

// A window of a seekable source: bytes [offset, offset+size) read as a source of their own.
class SectionReader final : public ReadSeeker {
 public:
  SectionReader(ReadSeeker& src, int64_t offset, int64_t size) : src_(src), offset_(offset), size_(size) {}

  Result<size_t> Read(std::span<uint8_t> dst) override {
    if (pos_ >= size_) return size_t{0};
    dst = dst.first(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(dst.size()), size_ - pos_)));
    if (auto r = src_.Seek(offset_ + pos_, Whence::Start); !r) return Fail(r.error());
    auto n = src_.Read(dst);
    if (n) pos_ += static_cast<int64_t>(*n);
    return n;
  }

  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    const int64_t base = whence == Whence::Start ? 0 : whence == Whence::Current ? pos_ : size_;
    int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) {
      return Fail(Errorf("seek: invalid offset {}", offset));
    }
    pos_ = target;
    return pos_;
  }

 private:
  ReadSeeker& src_;
  const int64_t offset_, size_;
  int64_t pos_ = 0;
};

// The position in [0, size) of the last occurrence of the MP4 header pattern that starts within
// the last kMaxMp4ScanBytes bytes, or -1. Reads the source backwards in windows of
// kMp4ScanWindow bytes, each with the first bytes of the window after it so that a pattern across
// the boundary is found.
Result<int64_t> lastMp4Header(ReadSeeker& src, int64_t size) {
  constexpr size_t overlap = kMp4HeaderPattern.size() - 1;
  std::vector<uint8_t> buf(kMp4ScanWindow + overlap);
  size_t carried = 0;  // bytes of the later window kept at the end of this one
  const int64_t first = std::max<int64_t>(size - kMaxMp4ScanBytes, 0);
  int64_t end = size;
  while (end > first) {
    const int64_t start = std::max<int64_t>(end - static_cast<int64_t>(kMp4ScanWindow), first);
    const size_t len = static_cast<size_t>(end - start);
    if (carried > 0) std::memmove(buf.data() + len, buf.data(), carried);
    if (auto r = src.Seek(start, Whence::Start); !r) return Fail(r.error());
    if (Error err = ReadFull(src, std::span(buf).first(len))) return Fail(err);
    const size_t have = len + carried;
    int64_t found = -1;
    for (size_t from = 0; from + kMp4HeaderPattern.size() <= have;) {
      const void* hit =
          ::memmem(buf.data() + from, have - from, kMp4HeaderPattern.data(), kMp4HeaderPattern.size());
      if (hit == nullptr) break;
      const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - buf.data());
      found = start + static_cast<int64_t>(at);
      from = at + 1;
    }
    if (found >= 0) return found;
    carried = std::min(overlap, len);
    end = start;
  }
  return int64_t{-1};
}

// Whether exiv2's type of the content is the metadata format the file was taken for.
bool sameFormat(int exivType, MetadataFormat format) {
  switch (format) {
    case MetadataFormat::JPEG:
      return exivType == Exiv2::ImageType::jpeg;
    case MetadataFormat::PNG:
      return exivType == Exiv2::ImageType::png;
    case MetadataFormat::WebP:
      return exivType == Exiv2::ImageType::webp;
    case MetadataFormat::HEIF:
    case MetadataFormat::AVIF:
      return exivType == Exiv2::ImageType::bmff;
    case MetadataFormat::CR2:
      return exivType == Exiv2::ImageType::cr2 || exivType == Exiv2::ImageType::tiff;
    case MetadataFormat::TIFF:
    case MetadataFormat::DNG:
    case MetadataFormat::NEF:
    case MetadataFormat::ARW:
    case MetadataFormat::PEF:
      return exivType == Exiv2::ImageType::tiff;
  }
  return false;
}

bool tiffFamily(MetadataFormat format) {
  switch (format) {
    case MetadataFormat::TIFF:
    case MetadataFormat::DNG:
    case MetadataFormat::NEF:
    case MetadataFormat::ARW:
    case MetadataFormat::PEF:
    case MetadataFormat::CR2:
      return true;
    default:
      return false;
  }
}

// Bytes of one value of a TIFF field type; 0 for a type TIFF does not define.
uint32_t tiffTypeSize(uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7:  // BYTE, ASCII, SBYTE, UNDEFINED
      return 1;
    case 3: case 8:  // SHORT, SSHORT
      return 2;
    case 4: case 9: case 11: case 13:  // LONG, SLONG, FLOAT, IFD
      return 4;
    case 5: case 10: case 12:  // RATIONAL, SRATIONAL, DOUBLE
      return 8;
    default:
      return 0;
  }
}

// The bytes [at, at + dst.size()) of src, which holds size bytes; false when they lie beyond it.
Result<bool> readAt(ReadSeeker& src, int64_t size, uint64_t at, std::span<uint8_t> dst) {
  if (at > static_cast<uint64_t>(size) || dst.size() > static_cast<uint64_t>(size) - at) return false;
  if (auto r = src.Seek(static_cast<int64_t>(at), Whence::Start); !r) return Fail(r.error());
  if (Error err = ReadFull(src, dst)) return Fail(err);
  return true;
}

// The XMP packet of a file of the TIFF family (the field 700 of its first directory, where exiv2
// takes it from), as exiv2 hands out a packet: parsed and written again compactly; empty when the
// file has none or it does not parse. Reads the header, the first directory and the field's
// bytes, wherever the directory lies, instead of the whole file that exiv2 maps for its parser.
Result<std::string> tiffXmpPacket(ReadSeeker& src, int64_t size) {
  std::array<uint8_t, 8> header{};
  std::array<uint8_t, 2> countBytes{};
  std::vector<uint8_t> entries;
  bool little = false;  // byte order, set once the header is read
  auto u16 = [&](const uint8_t* p) { return little ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]); };
  auto u32 = [&](const uint8_t* p) {
    return little ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                  : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  };
  // The header, the entry count of the first directory and its entries; a directory beyond the
  // file holds nothing, as exiv2 reads it.
  auto got = readAt(src, size, 0, header);
  little = header[0] == 'I';
  if (got && *got) got = readAt(src, size, u32(&header[4]), countBytes);
  if (got && *got) {
    entries.resize(size_t{u16(countBytes.data())} * 12);
    got = readAt(src, size, uint64_t{u32(&header[4])} + 2, entries);
  }
  if (!got) return Fail(got.error());
  if (!*got) return std::string();

  std::string packet;
  for (size_t at = 0; at < entries.size(); at += 12) {
    const uint8_t* e = &entries[at];
    if (u16(e) != 700) continue;
    const uint64_t length = uint64_t{tiffTypeSize(u16(e + 2))} * u32(e + 4);
    if (length == 0 || length > static_cast<uint64_t>(size)) break;
    packet.resize(static_cast<size_t>(length));
    auto* dst = reinterpret_cast<uint8_t*>(packet.data());
    if (length <= 4) {
      std::memcpy(dst, e + 8, static_cast<size_t>(length));
    } else {
      got = readAt(src, size, u32(e + 8), std::span(dst, packet.size()));
      if (!got) return Fail(got.error());
      if (!*got) packet.clear();
    }
    break;
  }
  // Text before the packet's first element is dropped, as exiv2 does.
  const size_t lt = packet.find('<');
  if (lt == std::string::npos) return std::string();
  packet.erase(0, lt);
  Exiv2::XmpData xmp;
  if (Exiv2::XmpParser::decode(xmp, packet) != 0 || xmp.count() == 0) return std::string();
  std::string out;
  if (Exiv2::XmpParser::encode(out, xmp, Exiv2::XmpParser::useCompactFormat | Exiv2::XmpParser::omitAllFormatting) != 0) {
    return std::string();
  }
  return out;
}

// The XMP packet of an image of the given format, read by exiv2 from src (size bytes). Empty
// when the image has none, and when its content is not of that format (nothing of it is read as
// metadata then).
Result<std::string> readXmpPacket(ReadSeeker& src, int64_t size, MetadataFormat format) {
  InitExiv2();
  if (size > static_cast<int64_t>(LONG_MAX)) return Fail(Error("image too large"));
  Error sourceErr;
  auto* io = new SourceIo(src, size, sourceErr);
  Exiv2::BasicIo::AutoPtr owned(io);
  try {
    if (io->open() != 0) return Fail(sourceErr);
    if (!sameFormat(Exiv2::ImageFactory::getType(*io), format)) return std::string();
    if (tiffFamily(format)) return tiffXmpPacket(src, size);
    auto image = Exiv2::ImageFactory::open(owned);
    if (image.get() == nullptr) return Fail(Error("unsupported image"));
    image->readMetadata();
    return image->xmpPacket();
  } catch (const Exiv2::AnyError& e) {
    if (sourceErr) return Fail(sourceErr);
    return Fail(Error(e.what()));
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

}  // namespace

const Error& ErrNoMotionPhotoVideo() {
  static const Error err("no motion photo video stream found");
  return err;
}

Result<bool> parseMotionPhotoFlag(const std::vector<XMLAttr>& attrs, std::string_view space) {
  for (const XMLAttr& a : attrs) {
    if (a.space != space || a.local != "MotionPhoto") continue;
    auto v = ParseInt64(TrimSpace(a.value));
    if (!v) return Fail(Wrap(v.error(), fmt::format("invalid Camera:MotionPhoto value {}", Quote(a.value))));
    return *v == 1;
  }
  return false;
}

Result<motionPhotoContainerItem> parseContainerItem(const std::vector<XMLAttr>& attrs) {
  motionPhotoContainerItem item;
  for (const XMLAttr& a : attrs) {
    if (a.local == "Mime") {
      item.mime = TrimSpace(a.value);
    } else if (a.local == "Semantic") {
      item.semantic = TrimSpace(a.value);
    } else if (a.local == "Length") {
      auto v = ParseInt64(TrimSpace(a.value));
      if (!v) return Fail(Wrap(v.error(), fmt::format("invalid Item:Length value {}", Quote(a.value))));
      item.length = *v;
    }
  }
  return item;
}

Result<xmpPacketResult> parseMotionPhotoXMPPacket(std::span<const uint8_t> packet) {
  while (!packet.empty() && packet.back() == 0) packet = packet.first(packet.size() - 1);
  if (packet.size() > static_cast<size_t>(INT_MAX)) return Fail(Error("XMP packet too large"));
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS(nullptr, kNamespaceSeparator), &XML_ParserFree);
  if (!parser) return Fail(Error("cannot create XML parser"));
  packetParser st;
  st.parser = parser.get();
  XML_SetUserData(parser.get(), &st);
  XML_SetStartElementHandler(parser.get(), onStartElement);
  if (XML_Parse(parser.get(), reinterpret_cast<const char*>(packet.data()), static_cast<int>(packet.size()), XML_TRUE) ==
      XML_STATUS_ERROR) {
    if (st.err) return Fail(st.err);
    XML_Error code = XML_GetErrorCode(parser.get());
    // Text without any element ends like an empty document.
    if (code != XML_ERROR_NO_ELEMENTS) {
      return Fail(Errorf("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(parser.get()), XML_ErrorString(code)));
    }
  }
  return std::move(st.out);
}

Result<xmpOffset> motionPhotoOffsetFromContainer(int64_t fileSize, const std::vector<motionPhotoContainerItem>& items) {
  for (const motionPhotoContainerItem& item : items) {
    if (item.semantic != "MotionPhoto") continue;
    const std::string mime = ToLowerAscii(item.mime);
    if (!mime.empty() && !mime.starts_with("video/")) continue;
    if (item.length <= 0 || item.length > fileSize) {
      return Fail(Errorf("invalid MotionPhoto item length {} for file size {}", item.length, fileSize));
    }
    return xmpOffset{fileSize - item.length, item.mime};
  }
  return xmpOffset{};
}

Result<xmpOffset> extractMotionPhotoOffsetGoogleXmp(ReadSeeker& src, std::string_view extension, int64_t fileSize) {
  DetectedFormat detected = DetectFormat(extension, src);
  if (detected.err) return Fail(Wrap(detected.err, "failed to detect format"));
  if (auto r = src.Seek(0, Whence::Start); !r) return Fail(Wrap(r.error(), "failed to reset reader"));
  auto format = MapImageFormatToMetadataFormat(detected.format);
  if (!format) return Fail(Wrap(format.error(), "failed to map image format"));

  auto size = sourceSize(src);
  if (!size) return Fail(Wrap(size.error(), "failed to decode xmp"));
  auto packet = readXmpPacket(src, *size, *format);
  if (!packet) return Fail(Wrap(packet.error(), "failed to decode xmp"));

  bool flagged = false;
  std::vector<motionPhotoContainerItem> items;
  if (!packet->empty()) {
    auto parsed = parseMotionPhotoXMPPacket(std::span(reinterpret_cast<const uint8_t*>(packet->data()), packet->size()));
    if (!parsed) return Fail(Wrap(parsed.error(), "failed to decode xmp"));
    if (parsed->motionPhoto) {
      flagged = true;
      items = std::move(parsed->items);
    }
  }
  if (!flagged || items.empty()) return xmpOffset{};
  auto offset = motionPhotoOffsetFromContainer(fileSize, items);
  if (!offset) return Fail(Wrap(offset.error(), "failed to extract motion photo offset from container"));
  return offset;
}

Result<int64_t> extractMotionPhotoOffsetMp4HeaderFallback(ReadSeeker& src, int64_t fileSize) {
  auto size = sourceSize(src);
  if (!size) return Fail(Wrap(size.error(), "failed to reset reader"));
  auto pos = lastMp4Header(src, *size);
  if (!pos) return Fail(Wrap(pos.error(), "failed to read file for mp4 fallback scan"));
  if (*pos == -1) return int64_t{-1};
  if (*pos <= 0 || *pos >= fileSize) return Fail(Errorf("invalid mp4 offset {} for file size {}", *pos, fileSize));
  SectionReader payload(src, *pos, *size - *pos);
  auto codecs = segmenter::DetectAVCodecsLoose(payload);
  if (!codecs || codecs->video.empty()) return int64_t{-1};
  return *pos;
}

Result<int64_t> motionPhotoVideoOffset(ReadSeeker& src, std::string_view extension, int64_t fileSize) {
  auto xmp = extractMotionPhotoOffsetGoogleXmp(src, extension, fileSize);
  if (!xmp) return Fail(Wrap(xmp.error(), "failed to extract motion photo offset from google xmp"));
  if (xmp->offset != -1) return xmp->offset;
  auto scanned = extractMotionPhotoOffsetMp4HeaderFallback(src, fileSize);
  if (!scanned) return Fail(Wrap(scanned.error(), "failed to extract motion photo offset from mp4 fallback scan"));
  return scanned;
}

transcodeDecision needsTranscoding(ReadSeeker& src, int64_t size) {
  auto codecs = segmenter::DetectAVCodecsLoose(src);
  if (!codecs) {
    if (Is(codecs.error(), segmenter::ErrNoAVCodecs())) return {false, ErrNoMotionPhotoVideo()};
    return {true, Wrap(codecs.error(), "failed to detect av codecs")};
  }
  if (codecs->video.empty()) return {false, ErrNoMotionPhotoVideo()};
  if (codecs->video == "avc1" && size <= kMaxUntranscodedVideoSize) return {false, {}};
  return {true, {}};
}

}  // namespace orvanta::platform
