// Test support for bytes: bytes from text and from hex, and a reader that hands bytes out in
// pieces and then ends or fails.
//
//   bytes_testing::ChunkReader src(bytes_testing::AsBytes("abc"), 1, Error("disk on fire"));
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "utils/bytes.h"
#include "utils/error.h"
#include "utils/reader.h"

namespace orvanta::bytes_testing {

// The bytes of a text, as they are.
inline Bytes AsBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The bytes of lower-case hex digits ("00ff"); throws on any other character.
inline Bytes FromHex(std::string_view hex) {
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
    throw std::invalid_argument("bad hex digit");
  };
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); i++) out[i] = uint8_t(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

// Yields its data in pieces of at most `piece` bytes, then ends or fails with `failAtEnd`.
// Records where it was asked to write.
class ChunkReader final : public Reader {
 public:
  ChunkReader(Bytes data, size_t piece, Error failAtEnd = {})
      : data_(std::move(data)), piece_(piece), fail_(std::move(failAtEnd)) {}

  Result<size_t> Read(std::span<uint8_t> dst) override {
    if (!firstDst_) firstDst_ = dst.data();
    if (pos_ == data_.size()) {
      if (fail_) return Fail(fail_);
      return size_t{0};
    }
    size_t n = std::min({dst.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.begin() + ptrdiff_t(pos_), n, dst.begin());
    pos_ += n;
    return n;
  }

  const uint8_t* FirstDestination() const { return firstDst_; }

 private:
  Bytes data_;
  size_t piece_;
  size_t pos_ = 0;
  Error fail_;
  const uint8_t* firstDst_ = nullptr;
};

}  // namespace orvanta::bytes_testing
