// Byte strings as standard Base64 text (RFC 4648 section 4) with "=" padding.
//
// Decoding is strict: only the standard alphabet, padding exactly where the length asks for it,
// no line breaks or blanks, and unused bits of the last character zero. Stateless; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace orvanta::api {

// A byte string; its JSON form is the Base64 text.
using Bytes = std::vector<uint8_t>;

std::string EncodeBinary(std::span<const uint8_t> data);

// The bytes, or "illegal base64 data at input byte N" with the offset of the first fault.
Result<std::vector<uint8_t>> DecodeBinary(std::string_view text);

}  // namespace orvanta::api
