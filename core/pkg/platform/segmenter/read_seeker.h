// Seekable byte sources for the segmenter: the progressive MP4 is read box by box and its sample
// bytes by seeking, so the media data never has to fit in memory.
//
// A ReadSeeker is used by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "utils/error.h"
#include "utils/reader.h"

namespace orvanta::platform::segmenter {

enum class Whence { Start, Current, End };

class ReadSeeker : public Reader {
 public:
  // Moves the position and returns the new one, counted from the start. A position before the
  // start fails; one past the end is allowed (reads there give EOF).
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

// A file opened for reading; closed when destroyed.
class FileReadSeeker final : public ReadSeeker {
 public:
  static Result<FileReadSeeker> Open(const std::string& path);
  FileReadSeeker(FileReadSeeker&& o) noexcept;
  FileReadSeeker& operator=(FileReadSeeker&& o) noexcept;
  FileReadSeeker(const FileReadSeeker&) = delete;
  FileReadSeeker& operator=(const FileReadSeeker&) = delete;
  ~FileReadSeeker() override;

  Result<size_t> Read(std::span<uint8_t> dst) override;
  Result<int64_t> Seek(int64_t offset, Whence whence) override;

 private:
  FileReadSeeker(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Bytes in memory that must outlive the reader.
class BytesReadSeeker final : public ReadSeeker {
 public:
  explicit BytesReadSeeker(std::span<const uint8_t> data) : data_(data) {}
  Result<size_t> Read(std::span<uint8_t> dst) override;
  Result<int64_t> Seek(int64_t offset, Whence whence) override;

 private:
  std::span<const uint8_t> data_;
  int64_t pos_ = 0;
};

}  // namespace orvanta::platform::segmenter
