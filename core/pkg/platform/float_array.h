// Rows of 32-bit floats as the bytes of a "platform.NestedFloatArray" message: the form in which a
// neural-network run hands its output to the face code. Stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "utils/error.h"

namespace orvanta::platform {

using FloatRows = std::vector<std::vector<float>>;

// One FloatArray per row, in row order. No rows encode to zero bytes.
Result<std::vector<uint8_t>> EncodeFloatsArray(const FloatRows& rows);

// One row per inner array, in order; an inner array without values gives an empty row. Bytes that
// are not the message fail with "proto: cannot parse platform.NestedFloatArray: invalid wire
// format".
Result<FloatRows> DecodeFloatsArray(std::span<const uint8_t> data);

}  // namespace orvanta::platform
