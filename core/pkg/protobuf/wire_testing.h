// Wire bytes as text for tests: the space-separated lower-case hex form ("0a 05 08 01") that
// known-answer tables compare encoded messages against.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Not in orvanta::protobuf: that name would hide the generated ::protobuf package inside orvanta.
namespace orvanta::wire_testing {

inline std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

inline std::string Hex(std::string_view bytes) {
  return Hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The bytes of a Hex text.
inline std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 3) out += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

}  // namespace orvanta::wire_testing
