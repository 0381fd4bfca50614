// A byte buffer for outputs that are overwritten whole: it grows without zero fill and keeps its
// storage across uses, so a caller that seals many parts in a row touches fresh memory only for
// the largest. Not thread-safe; movable, not copyable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace orvanta::crypto {

class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&&) noexcept = default;
  Buffer& operator=(Buffer&&) noexcept = default;

  // Sets the size to n. Bytes beyond the previous size are indeterminate; storage is replaced
  // (not copied) only when n exceeds the capacity.
  std::span<uint8_t> Resize(size_t n) {
    if (n > capacity_) {
      data_ = std::make_unique_for_overwrite<uint8_t[]>(n);
      capacity_ = n;
    }
    size_ = n;
    return {data_.get(), size_};
  }

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::span<const uint8_t> Bytes() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace orvanta::crypto
