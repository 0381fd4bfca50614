#include "platform/video_metadata.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "platform/video_metadata_json.h"
#include "utils/async_wrapper.h"
#include "utils/id_list.h"
#include "utils/numeric.h"
#include "utils/text.h"

namespace orvanta::platform {
namespace {

const std::vector<std::string> kProbeArgs = {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams"};

// num / den, or 0 where the quotient is not a finite rate.
double ratio(double num, double den) {
  if (den == 0) return 0;
  double q = num / den;
  return std::isfinite(q) ? q : 0;
}

std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find('/');
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::optional<Stream> firstOfType(const std::vector<Stream>& streams, std::string_view type) {
  for (const Stream& s : streams) {
    if (s.CodecType == type) return s;
  }
  return std::nullopt;
}

int digitsAt(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; i++) v = v * 10 + (s[i] - '0');
  return v;
}

// "2006-01-02T15:04:05-0700" (with an optional fraction after the seconds), as time.Parse reads
// that layout; nothing when s has another form or a field out of range.
std::optional<Time> parseCompactOffset(std::string_view s) {
  auto isDigits = [&](size_t at, size_t n) {
    if (at + n > s.size()) return false;
    for (size_t i = at; i < at + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
  };
  if (!isDigits(0, 4) || s.size() < 19 || s[4] != '-' || !isDigits(5, 2) || s[7] != '-' || !isDigits(8, 2) ||
      s[10] != 'T' || !isDigits(11, 2) || s[13] != ':' || !isDigits(14, 2) || s[16] != ':' || !isDigits(17, 2)) {
    return std::nullopt;
  }
  size_t at = 19;
  int64_t nsec = 0;
  if (at < s.size() && s[at] == '.') {
    size_t n = 0;
    while (at + 1 + n < s.size() && s[at + 1 + n] >= '0' && s[at + 1 + n] <= '9') n++;
    if (n == 0 || n > 9) return std::nullopt;
    nsec = digitsAt(s, at + 1, n);
    for (size_t i = n; i < 9; i++) nsec *= 10;
    at += 1 + n;
  }
  if (s.size() != at + 5 || (s[at] != '+' && s[at] != '-') || !isDigits(at + 1, 4)) return std::nullopt;
  int year = digitsAt(s, 0, 4), month = digitsAt(s, 5, 2), day = digitsAt(s, 8, 2);
  int hour = digitsAt(s, 11, 2), minute = digitsAt(s, 14, 2), second = digitsAt(s, 17, 2);
  int offHours = digitsAt(s, at + 1, 2), offMinutes = digitsAt(s, at + 3, 2);
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) || hour > 23 ||
      minute > 59 || second > 59 || offHours > 24 || offMinutes > 59) {
    return std::nullopt;
  }
  int32_t offset = (offHours * 3600 + offMinutes * 60) * (s[at] == '-' ? -1 : 1);
  return Time::Date(year, month, day, hour, minute, second, nsec, offset);
}

// RFC 3339 to the second with the time's own offset ("Z" for UTC).
std::string rfc3339Seconds(const Time& t) {
  Civil c = t.ToCivil();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     t.OffsetText(true));
}

// Sets the position from an ISO 6709 text; a text without that form is only logged.
Error applyISO6709(std::string_view text, VideoMetaData& md, const slog::Logger& logger) {
  static const RE2 pattern(R"((?P<lat>[+-][\d.]+)(?P<long>[+-][\d.]+)(?P<height>[+-][\d.]+)?/)");
  re2::StringPiece lat, lon;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern, &lat, &lon)) {
    logger.Warn(fmt::format("ignoring invalid iso6709 location tag: {}", text));
    return {};
  }
  Result<double> latitude = ParseFloat(std::string_view(lat.data(), lat.size()), 32);
  if (!latitude) return latitude.error();
  Result<double> longitude = ParseFloat(std::string_view(lon.data(), lon.size()), 32);
  if (!longitude) return longitude.error();
  if (std::abs(*latitude) > 90 || std::abs(*longitude) > 180) {
    logger.Warn(fmt::format("ignoring invalid iso6709 location tag: {}", text));
    return {};
  }
  md.GpsCoordinates = GPSCoordinates{*latitude, *longitude};
  return {};
}

const std::string* tag(const std::map<std::string, std::string>& tags, const std::string& key) {
  auto it = tags.find(key);
  return it == tags.end() ? nullptr : &it->second;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The tool prints a number that is not finite as its C text ("-nan", "inf"), which is no JSON.
// Outside strings, such a word becomes null; everything else is kept as it is.
std::string nonFiniteAsNull(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '-' || c == '+' || isLetter(c)) {
      size_t from = i + (isLetter(c) ? 0 : 1), to = from;
      while (to < text.size() && isLetter(text[to])) to++;
      std::string_view word = text.substr(from, to - from);
      if (EqualFoldAscii(word, "nan") || EqualFoldAscii(word, "inf") || EqualFoldAscii(word, "infinity")) {
        out += "null";
        i = to - 1;
        continue;
      }
      // Any other word (true, false, null, an exponent) is copied as it is.
      out.append(text.substr(i, to - i));
      i = to - 1;
      continue;
    }
    out += c;
  }
  return out;
}

// A display matrix's rotation as a multiple of 90 degrees: a finite rotation within a full turn
// rounded to the nearest one; anything else, such as the rotation of a matrix of zeros, is 0.
int displayRotation(const RotationDegrees& rotation, const slog::Logger& logger) {
  double r = rotation.Value;
  if (!std::isfinite(r) || std::abs(r) > 360) {
    logger.Warn(fmt::format("ignoring invalid display matrix rotation: {}", r));
    return 0;
  }
  return static_cast<int>(std::lround(r / 90)) * 90;
}

Result<FFMpegData> parseDocument(std::string_view text, std::string_view name) {
  Result<FFMpegData> data = ParseFFMpegData(text);
  if (!data) return Fail(Wrap(data.error(), fmt::format("error unmarshalling json for {} ", name)));
  return data;
}

// Runs the tool task under ctx and returns its standard output.
Result<std::string> runProbe(const Context& ctx, const std::shared_ptr<ToolTask>& task) {
  if (Error err = AsyncTaskWrapper(ctx, task).Run()) return Fail(err);
  return task->Stdout();
}

}  // namespace

double Stream::GetFPS() const {
  std::vector<std::string_view> parts = splitSlash(AvgFrameRate);
  if (parts.size() != 2) return 0;
  Result<int64_t> num = ParseInt64(parts[0]), den = ParseInt64(parts[1]);
  if (!num || !den) return 0;
  return ratio(static_cast<double>(*num), static_cast<double>(*den));
}

std::optional<Stream> FFMpegData::GetVideoStream() const { return firstOfType(Streams, "video"); }

std::optional<Stream> FFMpegData::GetAudioStream() const { return firstOfType(Streams, "audio"); }

Result<FFMpegData> ParseFFMpegData(std::string_view text) {
  Result<api::json::Value> doc = api::json::ParseValue(nonFiniteAsNull(text));
  if (!doc) return Fail(doc.error());
  FFMpegData out;
  if (Error err = api::json::Codec<FFMpegData>::Read(*doc, out)) return Fail(err);
  return out;
}

Result<FFMpegData> ExtractProbeData(const Context& ctx, const std::string& path, DesktopPlatform& platform) {
  Result<std::string> file = FileArgument(path);
  if (!file) return Fail(file.error());
  std::vector<std::string> args = kProbeArgs;
  std::vector<std::string> confined = MediaInputOptions();
  args.insert(args.end(), confined.begin(), confined.end());
  args.push_back(*file);
  std::error_code ec;
  const auto bytes = static_cast<int64_t>(std::filesystem::file_size(path, ec));
  Result<std::shared_ptr<ToolTask>> task = platform.CallFFMPEG("ffprobe", std::move(args), ec ? 0 : bytes);
  if (!task) return Fail(task.error());
  Result<std::string> out = runProbe(ctx, *task);
  // The probe ran to its end and refused the file: its content is no medium it can read, and
  // stays so until the file changes.
  if (!out && (*task)->ExitCode() > 0) return Fail(Error(out.error().Text(), ErrorKind::Undecodable));
  if (!out) return Fail(out.error());
  return parseDocument(*out, path);
}

Result<VideoMetaData> ExtractVideoMetaDataReader(const Context& ctx, const LocalMediaItem& item,
                                                 std::shared_ptr<Reader> in, int64_t size, DesktopPlatform& platform) {
  std::vector<std::string> args = kProbeArgs;
  std::vector<std::string> confined = MediaInputOptions(true);
  args.insert(args.end(), confined.begin(), confined.end());
  args.insert(args.end(), {"-i", "pipe:0"});
  Result<std::shared_ptr<ToolTask>> task = platform.CallFFMPEGReader("ffprobe", std::move(args), std::move(in), size);
  if (!task) return Fail(Wrap(task.error(), "call to ffmpeg failed"));
  Result<std::string> out = runProbe(ctx, *task);
  if (!out) return Fail(Wrap(out.error(), "call to ffmpeg failed"));
  Result<FFMpegData> data = parseDocument(*out, item.Name);
  if (!data) return Fail(data.error());
  return convertFFMpegDataToVideoMetaData(*data, item, size, platform.DesktopLogger());
}

Result<VideoMetaData> convertFFMpegDataToVideoMetaData(const FFMpegData& data, const LocalMediaItem& item, int64_t size,
                                                       const slog::Logger& logger) {
  VideoMetaData md;
  md.Name = item.Name;
  md.Size = size;

  for (const Stream& s : data.Streams) {
    if (s.CodecType == "video") {
      // The document may come from a hostile file: no size or time is negative.
      md.Width = std::max(s.Width, 0);
      md.Height = std::max(s.Height, 0);
      Result<double> duration = ParseFloat(s.Duration, 64);
      md.DurationInSeconds = duration && std::isfinite(*duration) && *duration > 0 ? *duration : 0;
      if (!s.AvgFrameRate.empty()) {
        std::vector<std::string_view> parts = splitSlash(s.AvgFrameRate);
        if (parts.size() >= 2) {
          Result<double> num = ParseFloat(parts[0], 64), den = ParseFloat(parts[1], 64);
          // A rate the tool does not know ("0/0") reads as 0, never as NaN or infinity.
          if (num && den) md.Fps = std::max(ratio(*num, *den), 0.0);
        }
      }
      if (s.BitRate.Value > 0) md.BitsPerSecond = s.BitRate.Value;
      const std::string* created = tag(s.Tags, "creation_time");
      md.Timestamp = created ? *created : "";
      for (const SideDataItem& side : s.SideDataList) {
        if (side.SideDataType != "Display Matrix") continue;
        int rotation = displayRotation(side.Rotation, logger);
        if (rotation == 90 || rotation == -90) std::swap(md.Width, md.Height);
      }
    } else if (!s.Duration.empty()) {
      Result<double> duration = ParseFloat(s.Duration, 32);
      if (duration && std::isfinite(*duration) && *duration > md.DurationInSeconds) md.DurationInSeconds = *duration;
    }
  }

  const auto& tags = data.Format.Tags;
  if (const std::string* model = tag(tags, "com.apple.quicktime.model")) {
    if (!md.DeviceInfo) md.DeviceInfo.emplace();
    md.DeviceInfo->Model = *model;
  }
  if (const std::string* make = tag(tags, "com.apple.quicktime.make")) {
    if (!md.DeviceInfo) md.DeviceInfo.emplace();
    md.DeviceInfo->Maker = *make;
  }
  for (const char* key : {"com.apple.quicktime.location.ISO6709", "location"}) {
    if (const std::string* location = tag(tags, key)) {
      if (Error err = applyISO6709(*location, md, logger)) return Fail(err);
    }
  }
  if (const std::string* created = tag(tags, "com.apple.quicktime.creationdate")) {
    std::optional<Time> at = parseCompactOffset(*created);
    if (!at) {
      Result<Time> rfc = Time::ParseRFC3339(*created);
      if (!rfc) return Fail(rfc.error());
      at = *rfc;
    }
    md.Timestamp = rfc3339Seconds(*at);
  } else if (const std::string* created = tag(tags, "creation_time")) {
    md.Timestamp = *created;
  }

  if (md.BitsPerSecond == 0 && md.DurationInSeconds > 0) {
    auto seconds = TruncSaturating<int64_t>(std::ceil(md.DurationInSeconds));
    // The size is what the container or archive claims; one too large to count in bits is no size at all.
    if (size >= 0 && size <= std::numeric_limits<int64_t>::max() / 8) md.BitsPerSecond = size * 8 / seconds;
  }
  return md;
}

}  // namespace orvanta::platform
