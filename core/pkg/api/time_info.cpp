#include "api/time_info.h"

#include <limits>

#include "api/id.h"
#include "utils/date.h"

namespace orvanta::api {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / kNanosPerSecond;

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
  const auto seconds = static_cast<int64_t>(info->secondssinceepochutc());
  Time instant;
  if (seconds > kMaxSeconds) {
    instant = Epoch().Add(Duration::max());
  } else if (seconds < -kMaxSeconds) {
    instant = Epoch().Add(Duration::min());
  } else {
    instant = Epoch().AddSeconds(seconds);
  }
  return instant.In(info->secondsutcoffset());
}

}  // namespace orvanta::api
