// Byte sources read front to back (Go's io.Reader), with a memory and a file implementation.
//
// A Reader is used by one thread at a time. Read never blocks longer than its source does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "utils/error.h"

namespace orvanta {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to dst.size() bytes into dst. Returns the count read, which is at least 1 when dst
  // is not empty, 0 at the end of the input, or an error.
  virtual Result<size_t> Read(std::span<uint8_t> dst) = 0;
};

// "EOF": the input ended before ReadFull read its first byte.
const Error& ErrEOF();
// "unexpected EOF": the input ended after ReadFull read some bytes but not all.
const Error& ErrUnexpectedEOF();

// Reads exactly dst.size() bytes (Go's io.ReadFull): ErrEOF() when the input ends before the
// first byte, ErrUnexpectedEOF() when it ends later, or the reader's own error.
Error ReadFull(Reader& r, std::span<uint8_t> dst);

// Reads from a byte span that must outlive the reader.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::span<const uint8_t> data) : data_(data) {}
  Result<size_t> Read(std::span<uint8_t> dst) override;
  size_t Remaining() const { return data_.size(); }

 private:
  std::span<const uint8_t> data_;
};

// Reads a file opened for reading; closes it when destroyed. Errors read like Go's
// ("open <path>: no such file or directory", kind NotExist when the file is missing).
class FileReader final : public Reader {
 public:
  static Result<FileReader> Open(const std::string& path);
  FileReader(FileReader&& o) noexcept;
  FileReader& operator=(FileReader&& o) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader() override;

  Result<size_t> Read(std::span<uint8_t> dst) override;

 private:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace orvanta
