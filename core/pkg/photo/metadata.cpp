/*
 * Turns a photo's embedded tags into the media record and, separately, into a list of keywords.
 * Both entry points detect the format, rewind the reader and decode, receiving tags through a
 * callback; readPhotoMetadata gathers them by source, and the small helpers then pick values out
 * of those maps. Missing or unusable tags make a helper report absence, after which the next
 * source is tried: another tag, the item's own data or the platform. Failures of the reader, the
 * decoder or the platform's size and offset calls end the extraction with an error. The reader's
 * position is shared state, so the order of seeks matters.
 */
#include "photo/metadata.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "utils/date.h"
#include "utils/file_name.h"
#include "utils/slog.h"
#include "utils/text.h"

namespace orvanta::photo {
namespace {

constexpr size_t kMaxDescriptionBytes = 2000;

// The last path element, either slash counting as a separator.
std::string_view baseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The pointer refers into the map and lasts only as long as the entry does.
const TagValue* tagOf(const TagMap& tags, std::string_view name) {
  auto it = tags.find(name);
  return it == tags.end() ? nullptr : &it->second;
}

// A missing tag, one of another type and an empty text all come back as an empty view. The view
// refers into the map, so the tags must outlive it.
std::string_view textTag(const TagMap& tags, std::string_view name) {
  const std::string* s = TagSets::Get<std::string>(tags, name);
  return s ? std::string_view(*s) : std::string_view();
}

// EXIF "Orientation" as a 16-bit value; 1 when absent.
int orientationOf(const TagSets& tags) {
  const uint16_t* o = TagSets::Get<uint16_t>(tags.Exif, "Orientation");
  return o ? *o : 1;
}

// EXIF orientations 5 to 8 include a quarter turn, so stored width and height trade places for
// display: 4000x3000 with orientation 6 is shown as 3000x4000.
bool transposed(int orientation) { return orientation >= 5 && orientation <= 8; }

// A 16- or 32-bit unsigned EXIF number; 0 when absent.
int64_t unsignedTag(const TagMap& tags, std::string_view name) {
  // EXIF allows both widths for image sizes, and Get matches the exact type, so each has to be
  // tried.
  if (const uint16_t* v = TagSets::Get<uint16_t>(tags, name)) return *v;
  if (const uint32_t* v = TagSets::Get<uint32_t>(tags, name)) return *v;
  return 0;
}

// ISO as a 16-bit value, or the first element of a list of them.
std::optional<uint16_t> isoOf(const TagMap& tags) {
  if (const uint16_t* v = TagSets::Get<uint16_t>(tags, "ISO")) return *v;
  if (const TagList* list = TagSets::Get<TagList>(tags, "ISO"); list && !list->empty()) {
    if (const uint16_t* v = std::get_if<uint16_t>(&list->front())) return *v;
  }
  return std::nullopt;
}

std::optional<std::string> descriptionOf(const TagSets& tags) {
  // The order is the priority: the first source with non-empty text wins, and an empty one passes
  // the choice on.
  const std::pair<const TagMap*, std::string_view> sources[] = {
      {&tags.Exif, "UserComment"}, {&tags.Exif, "ImageDescription"}, {&tags.Xmp, "Description"},
      {&tags.Xmp, "ImageDescription"}, {&tags.Iptc, "Caption-Abstract"},
  };
  for (const auto& [map, name] : sources) {
    std::string_view text = textTag(*map, name);
    if (text.empty()) continue;
    // Cut by bytes, even inside a character: the codec drops the broken bytes.
    return std::string(text.substr(0, kMaxDescriptionBytes));
  }
  return std::nullopt;
}

// Degrees from a list of three rationals (degrees, minutes, seconds).
std::optional<double> degrees(const TagMap& tags, std::string_view name) {
  const TagList* list = TagSets::Get<TagList>(tags, name);
  if (!list || list->size() != 3) return std::nullopt;
  double parts[3];
  for (size_t i = 0; i < 3; i++) {
    const URational* r = std::get_if<URational>(&(*list)[i]);
    // One element of another type or with a zero denominator voids the whole angle, as a partial
    // sum would be a wrong place.
    if (!r || r->Den == 0) return std::nullopt;
    // Divides as doubles, so 61/2 minutes stays 30.5 and is not cut to 30.
    parts[i] = double(r->Num) / double(r->Den);
  }
  // 48, 51 and 30 give 48 + 0.85 + 0.00833 = 48.85833. The sign comes later, from the hemisphere
  // tag.
  return parts[0] + parts[1] / 60 + parts[2] / 3600;
}

// ---- time texts ----

struct cursor {
  // The text being parsed; at is the next unread byte and stays within 0 and s.size(). The reading
  // methods move it only when they succeed.
  std::string_view s;
  size_t at = 0;

  bool done() const { return at == s.size(); }
  // A mismatch consumes nothing, which lets parseForm try '+' and then '-' at the same place.
  bool lit(char c) {
    if (at < s.size() && s[at] == c) {
      at++;
      return true;
    }
    return false;
  }
  // Exactly n digits.
  bool digits(int n, int& out) {
    // Checking the length first keeps the loop inside the text. On failure neither at nor out
    // changes.
    if (at + size_t(n) > s.size()) return false;
    int v = 0;
    for (int i = 0; i < n; i++) {
      char c = s[at + size_t(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    at += size_t(n);
    out = v;
    return true;
  }
  // One or two digits.
  bool digits12(int& out) {
    // Takes a second digit when there is one: "9:05" yields 9 and "12:05" yields 12, both stopping
    // at the colon.
    if (!digits(1, out)) return false;
    int second;
    if (at < s.size() && s[at] >= '0' && s[at] <= '9' && digits(1, second)) out = out * 10 + second;
    return true;
  }
};

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// The month must already be 1 to 12, because it indexes the table.
int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

// One form: date with dateSep, then sep, then the time, a fraction, and a zone when withZone.
// Without zone the wall-clock time is read in the local zone's rules at that date and time.
std::optional<Time> parseForm(std::string_view text, char dateSep, char sep, bool withZone) {
  cursor c{text};
  int year, month, day, hour, minute, second;
  // The || chain stops at the first mismatch, so the numbers are used only after every part has
  // been read.
  if (!c.digits(4, year) || !c.lit(dateSep) || !c.digits(2, month) || !c.lit(dateSep) || !c.digits(2, day) ||
      !c.lit(sep) || !c.digits12(hour) || !c.lit(':') || !c.digits(2, minute) || !c.lit(':') ||
      !c.digits(2, second)) {
    return std::nullopt;
  }
  int64_t nsec = 0;
  // The separator is taken only when a digit follows. In "10:00:00." the dot stays unread and the
  // done() check refuses the text.
  if (c.at + 1 < text.size() && (text[c.at] == '.' || text[c.at] == ',') && text[c.at + 1] >= '0' &&
      text[c.at + 1] <= '9') {
    c.at++;
    // The first digit counts hundreds of millions of nanoseconds: ".25" gives 200,000,000 +
    // 50,000,000. After nine digits scale is 0, so further digits are consumed but add nothing.
    int64_t scale = 100'000'000;
    while (c.at < text.size() && text[c.at] >= '0' && text[c.at] <= '9') {
      nsec += (text[c.at] - '0') * scale;
      scale /= 10;
      c.at++;
    }
  }
  int offset = 0;
  if (withZone) {
    if (c.lit('Z')) {
      offset = 0;
    } else {
      int sign = c.lit('+') ? 1 : c.lit('-') ? -1 : 0;
      int oh, om;
      if (sign == 0 || !c.digits(2, oh) || !c.lit(':') || !c.digits(2, om) || oh > 24 || om > 59) return std::nullopt;
      // Seconds east of UTC: "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
      offset = sign * (oh * 3600 + om * 60);
    }
  }
  // Leftover text fails the form. This is what keeps a zoned text from being accepted by a form
  // without zone, which would lose its offset.
  if (!c.done()) return std::nullopt;
  // The month is tested before daysIn uses it. A leap second, 60, is refused.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(month, year) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  if (!withZone) return Time::DateLocal(year, month, day, hour, minute, second, nsec);
  return Time::Date(year, month, day, hour, minute, second, nsec, offset);
}

}  // namespace

// Tries the dashed form with 'T' and the EXIF form with colons and a space, each with a zone
// first. "2023:05:01 10:00:00+02:00" matches the third form; without its zone it matches the
// fourth and is read as local time.
std::optional<Time> parsePhotoTimestamp(std::string_view text) {
  if (text.empty()) return std::nullopt;
  struct form {
    char dateSep, sep;
    bool withZone;
  };
  static constexpr form kForms[] = {{'-', 'T', true}, {'-', 'T', false}, {':', ' ', true}, {':', ' ', false}};
  for (const form& f : kForms) {
    std::optional<Time> t = parseForm(text, f.dateSep, f.sep, f.withZone);
    // A text that parses but fails IsValidTimestamp is treated like a mismatch, so callers go on
    // to their next source.
    if (t && IsValidTimestamp(*t)) return t;
  }
  return std::nullopt;
}

std::optional<Time> photoTimestamp(const TagSets& tags) {
  // The zone is appended directly to the date. Without a zone tag the text is read as local time;
  // a zone without a date does not parse.
  auto joined = [&](std::string_view date, std::string_view zone) {
    return parsePhotoTimestamp(std::string(textTag(tags.Exif, date)) + std::string(textTag(tags.Exif, zone)));
  };
  std::optional<Time> m = joined("ModifyDate", "OffsetTime");
  std::optional<Time> o = joined("DateTimeOriginal", "OffsetTimeOriginal");
  // With both times present the earlier one wins, and on a tie the modify date is returned. With
  // one present, that one is taken.
  std::optional<Time> result = o ? (!m || o->Before(*m) ? o : m) : m;
  if (result) return result;
  for (std::string_view name : {"DateTimeOriginal", "CreateDate"}) {
    if (auto t = parsePhotoTimestamp(textTag(tags.Xmp, name))) return t;
  }
  std::string_view date = textTag(tags.Iptc, "DateCreated");
  std::string_view time = textTag(tags.Iptc, "TimeCreated");
  if (!date.empty() && !time.empty()) {
    // exiv2 gives the date as "YYYY-MM-DD"; the EXIF form with its zone reads the joined text.
    std::string exifDate(date);
    // The size test comes first so that indexes 4 and 7 exist. A date in another layout is passed
    // on unchanged.
    if (exifDate.size() == 10 && exifDate[4] == '-' && exifDate[7] == '-') exifDate[4] = exifDate[7] = ':';
    return parsePhotoTimestamp(exifDate + " " + std::string(time));
  }
  return std::nullopt;
}

std::optional<api::GpsCoordinates> photoGPSCoordinates(const TagSets& tags) {
  std::optional<double> lat = degrees(tags.Exif, "GPSLatitude");
  std::optional<double> lon = degrees(tags.Exif, "GPSLongitude");
  std::string_view latRef = TrimSpace(textTag(tags.Exif, "GPSLatitudeRef"));
  std::string_view lonRef = TrimSpace(textTag(tags.Exif, "GPSLongitudeRef"));
  // Both hemisphere letters are required, since the angles carry no sign and a guess could mirror
  // the position.
  if (!lat || !lon || (latRef != "N" && latRef != "S") || (lonRef != "E" && lonRef != "W")) return std::nullopt;
  api::GpsCoordinates c{latRef == "S" ? -*lat : *lat, lonRef == "W" ? -*lon : *lon};
  // Exactly 0, 0 counts as no position, the same convention by which ExtractPhotoMetaData reads
  // the item's own coordinates.
  if (c.Latitude == 0 && c.Longitude == 0) return std::nullopt;
  // Degrees, minutes and seconds are any rationals: a sum off the globe is no position.
  if (std::abs(c.Latitude) > 90 || std::abs(c.Longitude) > 180) return std::nullopt;
  return c;
}

// Reads a rational, or the first element of a list, as a float: 1/250 becomes 0.004. A null
// pointer, an empty list and other types come back as absent, so callers can pass tagOf's result
// unchecked.
rationalValue firstRational(const TagValue* value) {
  if (value == nullptr) return {};
  auto fromScalar = [](const auto& v) -> rationalValue {
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, URational> || std::is_same_v<T, SRational>) {
      // A zero denominator is no number: counted as absent rather than stored as infinite.
      if (v.Den == 0) return {};
      return {static_cast<float>(double(v.Num) / double(v.Den)), true};
    } else {
      return {};
    }
  };
  if (const TagList* list = std::get_if<TagList>(value)) {
    if (list->empty()) return {};
    return std::visit(fromScalar, list->front());
  }
  return std::visit(
      [&](const auto& v) -> rationalValue {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, TagList>) {
          return {};
        } else {
          return fromScalar(v);
        }
      },
      *value);
}

// Detection reads from the reader, so it is rewound both before detection and before decoding. A
// format without a metadata counterpart is no error here: the result has no tags and no size, and
// the caller then turns to the platform.
Result<photoMetadata> readPhotoMetadata(ReadSeeker& reader, std::string_view fileName) {
  if (auto at = reader.Seek(0, Whence::Start); !at) return Fail(at.error());
  DetectedFormat detected = DetectFormat(LowerExtension(fileName), reader);
  if (detected.err) return Fail(detected.err);
  auto format = MapImageFormatToMetadataFormat(detected.format);
  if (!format) return photoMetadata{};
  if (auto at = reader.Seek(0, Whence::Start); !at) return Fail(at.error());
  photoMetadata out;
  auto size = DecodeTags(reader, *format, {}, [&](TagSource source, const std::string& name, const TagValue& value) {
    // When a source repeats a name, the last value wins.
    out.tags.Of(source).insert_or_assign(name, value);
  });
  if (!size) return Fail(size.error());
  out.width = size->Width;
  out.height = size->Height;
  slog::Default().Info("image config results", slog::Int64("width", out.width), slog::Int64("height", out.height));
  const bool heif = *format == MetadataFormat::HEIF || *format == MetadataFormat::AVIF;
  // HEIF and AVIF sizes are kept as decoded whatever the orientation tag says; for the other
  // formats the sides are swapped here, so the caller must not swap them again.
  if (!heif && transposed(orientationOf(out.tags))) std::swap(out.width, out.height);
  return out;
}

Result<api::MediaMetaData> ExtractPhotoMetaData(const Context& /*ctx*/, const platform::LocalMediaItem& item,
                                                platform::Platform& platform, ReadSeeker& reader) {
  slog::Logger log = slog::Default();
  auto read = readPhotoMetadata(reader, item.Name);
  if (!read) return Fail(Wrap(read.error(), "failed to decode photo metadata for " + item.Name));
  const TagSets& tags = read->tags;

  api::MediaMetaData md;
  int64_t width = unsignedTag(tags.Exif, "ExifImageWidth");
  int64_t height = unsignedTag(tags.Exif, "ExifImageHeight");
  const std::string* make = TagSets::Get<std::string>(tags.Exif, "Make");
  const std::string* model = TagSets::Get<std::string>(tags.Exif, "Model");
  // One of the two tags is enough for a device entry; the other field is then empty.
  if (make || model) {
    md.Device = api::DeviceInfo{make ? std::string(TrimSpace(*make)) : "", model ? std::string(TrimSpace(*model)) : ""};
  }
  md.Description = descriptionOf(tags);

  rationalValue aperture = firstRational(tagOf(tags.Exif, "FNumber"));
  rationalValue exposure = firstRational(tagOf(tags.Exif, "ExposureTime"));
  rationalValue focal = firstRational(tagOf(tags.Exif, "FocalLength"));
  std::optional<uint16_t> iso = isoOf(tags.Exif);
  bool hasOrientation = TagSets::Get<uint16_t>(tags.Exif, "Orientation") != nullptr;
  // An orientation tag alone is enough to create the record, and values that were absent are
  // stored as 0.
  if (aperture.present || exposure.present || focal.present || iso || hasOrientation) {
    md.PhotoMetaData = api::PhotoMetaData{iso.value_or(0), exposure.value, focal.value, aperture.value};
  }

  // Coordinates supplied with the item take precedence over the tags. One non-zero value is
  // enough, so a point on the equator counts.
  if (item.GPSLatitude != 0 || item.GPSLongitude != 0) {
    md.GpsCoords = api::GpsCoordinates{item.GPSLatitude, item.GPSLongitude};
  } else {
    md.GpsCoords = photoGPSCoordinates(tags);
  }

  // Only the EXIF sizes are turned here. The decoded size replaces them when both sides exceed 1,
  // and it was already turned in readPhotoMetadata.
  if (transposed(orientationOf(tags))) std::swap(width, height);
  if (read->width > 1 && read->height > 1) {
    width = read->width;
    height = read->height;
  }
  log.Debug("extracted image dimensions", slog::String("item", item.Name), slog::Int64("width", width),
            slog::Int64("height", height));

  bool askPlatform = false;
  if (width <= 1 || height <= 1) {
    log.Warn("could not extract image dimensions, falling back to device platform", slog::String("item", item.Name));
    askPlatform = true;
  } else if (auto name = platform.Name(); name && (*name == "desktop" || *name == "cli")) {
    // On "desktop" and "cli" the platform is asked even when a size was found. A failed Name()
    // call just leaves the size as it is.
    askPlatform = true;
  }
  if (askPlatform) {
    auto dims = platform.GetOriginalImageDimensions(item.LocalReference);
    if (!dims) {
      log.Error("could not get image dimensions from platform", slog::String("item", item.Name),
                slog::String("err", dims.error().Text()));
      // This ends the extraction even if the tags or the decoder had given a usable size.
      return Fail(Wrap(dims.error(), "could not get image dimensions from platform"));
    }
    // The platform's answer replaces the size only when both sides are positive, so an answer of
    // 0x0 keeps what was found before.
    if (dims->Width > 0 && dims->Height > 0) {
      width = dims->Width;
      height = dims->Height;
    }
    log.Debug("extracted image dimensions from platform", slog::String("item", item.Name),
              slog::Int64("width", dims->Width), slog::Int64("height", dims->Height));
  }
  md.Width = width;
  md.Height = height;
  md.Name = std::string(baseName(item.Name));

  // The end position is the file size. This leaves the reader at the end, so it has to come after
  // the decoding.
  auto size = reader.Seek(0, Whence::End);
  if (!size) return Fail(Wrap(size.error(), "could not get file size"));
  md.FileSize = static_cast<uint32_t>(static_cast<uint64_t>(*size));

  // The offset serves only the fallback below, yet failing to get it fails the call even when the
  // tags hold a time.
  auto offset = platform.GetCurrenUTCOffsetMinutes();
  if (!offset) return Fail(Wrap(offset.error(), "could not get file offset"));
  if (std::optional<Time> t = photoTimestamp(tags)) {
    md.Timestamp = *t;
  } else {
    md.Timestamp = EnforceTimestamp(Time(), item.DateAdded, item.Name, *offset);
  }
  return md;
}

Result<std::vector<std::string>> ExtractPhotoTags(ReadSeeker& reader, std::string_view extension) {
  DetectedFormat detected = DetectFormat(extension, reader);
  if (detected.err) return Fail(Wrap(detected.err, "failed to detect format"));
  if (auto at = reader.Seek(0, Whence::Start); !at) return Fail(Wrap(at.error(), "failed to reset reader"));
  auto format = MapImageFormatToMetadataFormat(detected.format);
  // Unlike readPhotoMetadata, a format without a metadata counterpart is an error here.
  if (!format) return Fail(format.error());
  std::vector<std::string> keywords;
  auto decoded = DecodeTags(reader, *format, {}, [&](TagSource, const std::string& name, const TagValue& value) {
    // The source is ignored, so a keyword stored under both names, or in two sources, appears
    // twice in the result.
    if (name != "Keywords" && name != "Subject") return;
    if (const TagList* list = std::get_if<TagList>(&value)) {
      for (const TagScalar& element : *list) {
        // List elements are trimmed but not split at commas, and elements that are not text are
        // skipped.
        if (const std::string* s = std::get_if<std::string>(&element)) keywords.emplace_back(TrimSpace(*s));
      }
    } else if (const std::string* text = std::get_if<std::string>(&value)) {
      std::string_view rest = *text;
      for (;;) {
        size_t comma = rest.find(',');
        // Without a comma, substr takes the whole rest and the loop ends. "a, b,,c" yields "a",
        // "b", "" and "c": empty pieces are kept.
        keywords.emplace_back(TrimSpace(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  });
  // Keywords gathered before a decoding failure are dropped; the caller gets just the error.
  if (!decoded) return Fail(decoded.error());
  return keywords;
}

}  // namespace orvanta::photo
