/*
 * Turns the platform's value types into text and holds their bounds checks and rotated sizes. The
 * String methods send their floats through one helper, so that values without digits read alike
 * everywhere, and the text of a video nests those of its position and device.
 */
#include "platform/types.h"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "utils/text.h"

namespace orvanta::platform {
namespace {

// A float in fixed notation with the given decimals, with Go's texts for the values that have no
// digits ("NaN", "+Inf", "-Inf").
std::string fixed(double v, int decimals) {
  // fmt would write "nan" and "inf" in lower case and without a plus sign.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.{}f}", v, decimals);
}

}  // namespace

std::string GPSCoordinates::String() const {
  return fmt::format("lat={}, long={}", fixed(Latitude, 6), fixed(Longitude, 6));
}

std::string DeviceInfo::String() const { return fmt::format("Model: {}, Maker: {}", Model, Maker); }

// A 1920x1080 video with Rotation 90 gives 1080 here and 1920 as its height. Both getters must
// test the same condition, or the pair no longer matches.
int VideoMetaData::GetCorrectedWidth() const { return Rotation != 0 && Rotation != 180 ? Height : Width; }

int VideoMetaData::GetCorrectedHeight() const { return Rotation != 0 && Rotation != 180 ? Width : Height; }

// Doubled braces print as single ones.
std::string VideoMetaData::String() const {
  return fmt::format(
      "VideoMetaData {{\n"
      "  Name: {}\n"
      "  Width: {}\n"
      "  Height: {}\n"
      "  DurationInSeconds: {}\n"
      "  Size: {} bytes\n"
      "  GpsCoordinates: {}\n"
      "  DeviceInfo: {}\n"
      "  Timestamp: {}\n"
      "  Codec: {}\n"
      "  BitsPerSecond: {}\n"
      "  Rotation: {}°\n"
      "  Fps: {}\n"
      "}}",
      Quote(Name), Width, Height, fixed(DurationInSeconds, 2), Size,
      GpsCoordinates ? GpsCoordinates->String() : "nil", DeviceInfo ? DeviceInfo->String() : "nil", Timestamp, Codec,
      BitsPerSecond, Rotation, fixed(Fps, 2));
}

// The reference points into Items, so it is valid only until the list changes or goes away.
const ResizeSetting& ResizeSettingList::Get(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= Items.size()) {
    throw std::out_of_range(fmt::format("resize setting {} outside a list of {}", i, Items.size()));
  }
  return Items[static_cast<size_t>(i)];
}

// A stored 0 and an index outside the list look the same, so callers that must tell them apart
// compare with Size() first.
int64_t IntegerList::Get(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= items_.size()) return 0;
  return items_[static_cast<size_t>(i)];
}

IntegerList NewIntegerList(std::vector<int64_t> items) { return IntegerList(std::move(items)); }

std::string EncodingSettings::String() const {
  return fmt::format("EncodingSettings{{Codec={}, Mbps={}, Fps={}, Resolution={}x{}}}", Codec, fixed(Mbps, 2),
                     fixed(Fps, 2), Width, Height);
}

}  // namespace orvanta::platform
