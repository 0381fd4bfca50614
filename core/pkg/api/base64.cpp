/*
 * Converts bytes to Base64 text and back, three bytes to four characters at a time, both
 * directions sharing one alphabet. The decoder looks characters up in a table derived from that
 * alphabet at compile time, and stops at the first fault with its offset, so a failed call returns
 * no partial bytes.
 */
#include "api/base64.h"

#include <array>

namespace orvanta::api {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

// Values run from 0 to 63, so kInvalid can mark the remaining entries without clashing with one.
constexpr std::array<uint8_t, 256> decodeTable() {
  std::array<uint8_t, 256> t{};
  t.fill(kInvalid);
  for (uint8_t i = 0; i < 64; i++) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = decodeTable();

Error illegalAt(size_t pos) { return Errorf("illegal base64 data at input byte {}", pos); }

}  // namespace

std::string EncodeBinary(std::span<const uint8_t> data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.resize((data.size() + 2) / 3 * 4);
  size_t o = 0, i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[v >> 12 & 63];
    out[o++] = kAlphabet[v >> 6 & 63];
    out[o++] = kAlphabet[v & 63];
  }
  if (const size_t rest = data.size() - i; rest > 0) {
    // Missing bytes count as zero bits. For "f" (0x66) the top six bits are 25, "Z", and the next
    // six are 32, "g", giving "Zg==".
    const uint32_t v = uint32_t(data[i]) << 16 | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0);
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[v >> 12 & 63];
    out[o++] = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

Result<std::vector<uint8_t>> DecodeBinary(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t q = 0; q < text.size(); q += 4) {
    const bool last = q + 4 >= text.size();
    uint8_t d[4] = {};
    size_t have = 0;  // characters before any padding
    for (size_t k = 0; k < 4; k++) {
      const size_t pos = q + k;
      if (pos >= text.size()) return Fail(illegalAt(pos));  // a truncated group
      const char c = text[pos];
      if (c == '=') {
        // Padding only in the last group, after at least two characters, and only to its end.
        if (!last || k < 2) return Fail(illegalAt(pos));
        for (size_t p = pos + 1; p < q + 4; p++) {
          if (p >= text.size() || text[p] != '=') return Fail(illegalAt(p));
        }
        break;
      }
      d[k] = kDecode[static_cast<uint8_t>(c)];
      if (d[k] == kInvalid) return Fail(illegalAt(pos));
      have++;
    }
    out.push_back(uint8_t(d[0] << 2 | d[1] >> 4));
    if (have == 2) {
      // In "Zh==" the "h" is 33, whose low four bits are 1, so the fault is at byte 1.
      if (d[1] & 0x0F) return Fail(illegalAt(q + 1));  // bits that no byte uses
      break;
    }
    out.push_back(uint8_t(d[1] << 4 | d[2] >> 2));
    if (have == 3) {
      if (d[2] & 0x03) return Fail(illegalAt(q + 2));
      break;
    }
    out.push_back(uint8_t(d[2] << 6 | d[3]));
  }
  return out;
}

}  // namespace orvanta::api
