#include "platform/motion_photo.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <climits>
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

// Reads what is left of src into memory.
Result<std::vector<uint8_t>> readAll(ReadSeeker& src) {
  std::vector<uint8_t> data;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return data;
    data.insert(data.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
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

// The XMP packet of an image of the given format, read by exiv2. Empty when the image has none,
// and when its content is not of that format (nothing of it is read as metadata then).
Result<std::string> readXmpPacket(const std::vector<uint8_t>& data, MetadataFormat format) {
  InitExiv2();
  if (data.size() > static_cast<size_t>(LONG_MAX)) return Fail(Error("image too large"));
  try {
    const auto* bytes = reinterpret_cast<const Exiv2::byte*>(data.data());
    if (!sameFormat(Exiv2::ImageFactory::getType(bytes, static_cast<long>(data.size())), format)) return std::string();
    auto image = Exiv2::ImageFactory::open(bytes, static_cast<long>(data.size()));
    if (image.get() == nullptr) return Fail(Error("unsupported image"));
    image->readMetadata();
    return image->xmpPacket();
  } catch (const Exiv2::AnyError& e) {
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

  auto data = readAll(src);
  if (!data) return Fail(Wrap(data.error(), "failed to decode xmp"));
  auto packet = readXmpPacket(*data, *format);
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
  if (auto r = src.Seek(0, Whence::Start); !r) return Fail(Wrap(r.error(), "failed to reset reader"));
  auto data = readAll(src);
  if (!data) return Fail(Wrap(data.error(), "failed to read file for mp4 fallback scan"));
  auto it = std::find_end(data->begin(), data->end(), kMp4HeaderPattern.begin(), kMp4HeaderPattern.end());
  if (it == data->end()) return int64_t{-1};
  const int64_t pos = it - data->begin();
  if (pos <= 0 || pos >= fileSize) return Fail(Errorf("invalid mp4 offset {} for file size {}", pos, fileSize));
  const std::span<const uint8_t> tail = std::span<const uint8_t>(*data).subspan(static_cast<size_t>(pos));
  BytesReader payload(tail);
  auto codecs = segmenter::DetectAVCodecsLoose(payload);
  if (!codecs || codecs->video.empty()) return int64_t{-1};
  return pos;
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
