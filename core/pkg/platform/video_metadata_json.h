// The JSON form of ffprobe's document (platform/video_metadata.h): the keys ffprobe prints, a
// bit rate as a string of decimal digits.
#pragma once

#include <charconv>
#include <cmath>
#include <limits>

#include "api/json.h"
#include "platform/video_metadata.h"

namespace orvanta::api::json {

// A string holding an optional "-" and decimal digits that fit 64 bits; null leaves the value.
template <>
struct Codec<platform::QuotedInt64> {
  static Error Write(const platform::QuotedInt64& v, Value& out) {
    out = std::to_string(v.Value);
    return {};
  }
  static Error Read(const Value& in, platform::QuotedInt64& v) {
    if (in.is_null()) return {};
    if (!in.is_string()) return detail::TypeError(in, Name());
    const std::string& s = in.get_ref<const std::string&>();
    int64_t x = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
    // from_chars takes no "+" and no blanks; an empty text or trailing bytes fail here.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
      return Error("json: invalid number in string-encoded int64");
    }
    v.Value = x;
    return {};
  }
  static bool IsEmpty(const platform::QuotedInt64& v) { return v.Value == 0; }
  static std::string Name() { return "string-encoded int64"; }
};

// Any number as it is; null or any other value NaN, never an error: a rotation the tool could not
// compute must not fail the document. Written as a number, one that is not finite as null.
template <>
struct Codec<platform::RotationDegrees> {
  static Error Write(const platform::RotationDegrees& v, Value& out) {
    if (!std::isfinite(v.Value)) {
      out = nullptr;
      return {};
    }
    return Codec<double>::Write(v.Value, out);
  }
  static Error Read(const Value& in, platform::RotationDegrees& v) {
    v.Value = in.is_number() ? in.get<double>() : std::numeric_limits<double>::quiet_NaN();
    return {};
  }
  static bool IsEmpty(const platform::RotationDegrees& v) { return v.Value == 0; }
  static std::string Name() { return "rotation"; }
};

}  // namespace orvanta::api::json

namespace orvanta::platform {

inline auto JsonFields(std::type_identity<SideDataItem>) {
  namespace json = api::json;
  return json::Record("SideDataItem", json::Field("side_data_type", &SideDataItem::SideDataType),
                      json::Field("rotation", &SideDataItem::Rotation));
}

inline auto JsonFields(std::type_identity<Stream>) {
  namespace json = api::json;
  return json::Record("Stream", json::Field("index", &Stream::Index), json::Field("codec_name", &Stream::CodecName),
                      json::Field("codec_type", &Stream::CodecType), json::Field("width", &Stream::Width),
                      json::Field("height", &Stream::Height), json::Field("duration", &Stream::Duration),
                      json::Field("avg_frame_rate", &Stream::AvgFrameRate), json::Field("bit_rate", &Stream::BitRate),
                      json::Field("tags", &Stream::Tags), json::Field("side_data_list", &Stream::SideDataList));
}

inline auto JsonFields(std::type_identity<Format>) {
  namespace json = api::json;
  return json::Record("Format", json::Field("tags", &Format::Tags), json::Field("nb_streams", &Format::NbStreams),
                      json::Field("format_name", &Format::FormatName));
}

inline auto JsonFields(std::type_identity<FFMpegData>) {
  namespace json = api::json;
  return json::Record("FFMpegData", json::Field("streams", &FFMpegData::Streams),
                      json::Field("format", &FFMpegData::Format));
}

}  // namespace orvanta::platform
