/*
 * Converts rows of floats to and from protobuf bytes by way of a temporary message, keeping row
 * order and empty rows, and reports failures as errors.
 */
#include "platform/float_array.h"

#include <algorithm>
#include <climits>

#include "platform/protobuf/platform.pb.h"

namespace orvanta::platform {

Result<std::vector<uint8_t>> EncodeFloatsArray(const FloatRows& rows) {
  ::platform::NestedFloatArray msg;
  // Reserve takes an int, so the count is capped before the cast.
  msg.mutable_inner_arrays()->Reserve(static_cast<int>(std::min<size_t>(rows.size(), INT_MAX)));
  for (const std::vector<float>& row : rows) {
    msg.add_inner_arrays()->mutable_data()->Add(row.begin(), row.end());
  }
  size_t size = msg.ByteSizeLong();
  if (size > INT_MAX) return Fail(Errorf("proto: platform.NestedFloatArray of {} bytes is too large", size));
  std::vector<uint8_t> out(size);
  // No rows give size 0, where out.data() may be null, so serializing is skipped.
  if (size > 0 && !msg.SerializeToArray(out.data(), static_cast<int>(size))) {
    return Fail(Error("proto: cannot serialize platform.NestedFloatArray"));
  }
  return out;
}

Result<FloatRows> DecodeFloatsArray(std::span<const uint8_t> data) {
  ::platform::NestedFloatArray msg;
  // The size is tested first, so the cast to int cannot change its value.
  if (data.size() > INT_MAX || !msg.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return Fail(Error("proto: cannot parse platform.NestedFloatArray: invalid wire format"));
  }
  FloatRows rows;
  rows.reserve(static_cast<size_t>(msg.inner_arrays_size()));
  for (const ::platform::FloatArray& inner : msg.inner_arrays()) {
    rows.emplace_back(inner.data().begin(), inner.data().end());
  }
  return rows;
}

}  // namespace orvanta::platform
