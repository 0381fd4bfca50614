/*
 * Wraps OpenSSL's generator as a callable byte source and turns four bytes at a time from such a
 * source into an unbiased number below n.
 */
#include "geocoding/random_draw.h"

#include <array>
#include <stdexcept>
#include <string>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace orvanta::geocoding {

RandomSource SecureRandom() {
  return [](std::span<uint8_t> out) -> Error {
    if (out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return {};
    std::string text = "crypto/rand: cannot read from the secure random source";
    std::string sep = ": ";
    // Empties this thread's OpenSSL error queue, so that old entries do not turn up in the text of
    // a later failure.
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
      std::array<char, 256> buf{};
      ERR_error_string_n(code, buf.data(), buf.size());
      text += sep + buf.data();
      sep = "; ";
    }
    return Error(text);
  };
}

Result<uint32_t> UniformBelow(const RandomSource& source, uint32_t n) {
  if (n == 0) throw std::invalid_argument("UniformBelow: n must be at least 1");
  constexpr uint64_t kRange = uint64_t{1} << 32;
  // For n = 10 the limit is 4294967290: the six numbers from there up would favour remainders 0 to
  // 5.
  const uint64_t limit = kRange - kRange % n;  // numbers at or above it are thrown away
  for (;;) {
    std::array<uint8_t, 4> b{};
    if (auto err = source(b)) return Fail(err);
    uint64_t x = (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
    if (x < limit) return static_cast<uint32_t>(x % n);
  }
}

}  // namespace orvanta::geocoding
