#include "api/time_info.h"

#include <algorithm>
#include <limits>

#include "api/id.h"
#include "utils/date.h"

namespace orvanta::api {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / kNanosPerSecond;
// Zone offsets in use stay within +-14 h; a stored offset of a day or more is not a zone.
constexpr int64_t kOffsetLimit = 24 * 3600;

}  // namespace

std::optional<::protobuf::TimeInfo> EncodeTimeInfo(const Time& t) {
  if (!IsValidTimestamp(t)) return std::nullopt;
  const int64_t span = t.Sub(Epoch()).count();  // saturates at the int64 limits
  const double seconds = double(span / kNanosPerSecond) + double(span % kNanosPerSecond) / 1e9;
  ::protobuf::TimeInfo info;
  info.set_secondssinceepochutc(static_cast<uint64_t>(static_cast<int64_t>(seconds)));
  info.set_secondsutcoffset(t.Offset());
  return info;
}

Time DecodeTimeInfo(const ::protobuf::TimeInfo* info) {
  if (!info) return Time();
  const auto seconds = std::clamp(static_cast<int64_t>(info->secondssinceepochutc()), -kMaxSeconds, kMaxSeconds);
  const int64_t offset = info->secondsutcoffset();
  const bool zoneOk = offset > -kOffsetLimit && offset < kOffsetLimit;
  const Time t = Epoch().AddSeconds(seconds).In(zoneOk ? static_cast<int32_t>(offset) : 0);
  // What the encoder would leave out reads as unknown, so a decoded time encodes back to itself.
  return IsValidTimestamp(t) ? t : Time();
}

}  // namespace orvanta::api
