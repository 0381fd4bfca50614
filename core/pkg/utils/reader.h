// Byte sources read front to back (Go's io.Reader), sources that can also seek (io.ReadSeeker),
// and their memory and file implementations.
//
// A Reader is used by one thread at a time. Read never blocks longer than its source does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "utils/error.h"

namespace orvanta {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to dst.size() bytes into dst. Returns the count read, which is at least 1 when dst
  // is not empty, 0 at the end of the input, or an error.
  virtual Result<size_t> Read(std::span<uint8_t> dst) = 0;
};

enum class Whence { Start, Current, End };

// A source that can also move its position. Reader is a virtual base, so a type may be both a
// ReadSeeker and another kind of Reader (media/read_closer_with_size.h); whether a reader can
// seek is then found out with dynamic_cast.
class ReadSeeker : public virtual Reader {
 public:
  // Moves the position and returns the new one, counted from the start. A position before the
  // start fails; one past the end is allowed (reads there give 0).
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

// "EOF": the input ended before ReadFull read its first byte.
const Error& ErrEOF();
// "unexpected EOF": the input ended after ReadFull read some bytes but not all.
const Error& ErrUnexpectedEOF();

// Reads exactly dst.size() bytes (Go's io.ReadFull): ErrEOF() when the input ends before the
// first byte, ErrUnexpectedEOF() when it ends later, or the reader's own error.
Error ReadFull(Reader& r, std::span<uint8_t> dst);

// Reads bytes in memory: a span that must outlive the reader, or bytes the reader owns
// (Owning). Seeking past the end is allowed; a seek before the start or beyond the int64 range
// fails with "seek: invalid offset <offset>".
class BytesReader final : public ReadSeeker {
 public:
  explicit BytesReader(std::span<const uint8_t> data) : data_(data) {}
  static BytesReader Owning(std::vector<uint8_t> bytes);
  BytesReader(const BytesReader& o);
  BytesReader& operator=(const BytesReader& o);
  BytesReader(BytesReader&& o) noexcept;
  BytesReader& operator=(BytesReader&& o) noexcept;

  Result<size_t> Read(std::span<uint8_t> dst) override;
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  // Bytes from the position to the end (0 when the position is past the end).
  size_t Remaining() const;
  // Every byte, whatever the position.
  std::span<const uint8_t> Bytes() const { return data_; }

 private:
  BytesReader() = default;
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> data_;  // into owned_ when the reader owns its bytes
  int64_t pos_ = 0;
};

// Reads a file opened for reading; closes it when destroyed or by Close. Errors read like Go's
// ("open <path>: no such file or directory", kind NotExist when the file is missing). Only a
// regular file (or a link to one) opens: anything else (a folder, a named pipe, a socket, a
// device) gives "open <path>: not a regular file" of kind Undecodable at once, without waiting
// for a pipe's writer.
class FileReader final : public ReadSeeker {
 public:
  static Result<FileReader> Open(const std::string& path);
  FileReader(FileReader&& o) noexcept;
  FileReader& operator=(FileReader&& o) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader() override;

  // After Close, Read and Seek fail with "<op> <path>: Bad file descriptor".
  Result<size_t> Read(std::span<uint8_t> dst) override;
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  // The size from a status query of the open file: "stat <path>: <reason>" when it fails or the
  // file is closed.
  Result<int64_t> Size() const;
  // Closes the file: "close <path>: <reason>" on failure, the descriptor is gone either way. A
  // closed reader closes nothing and reports no error.
  Error Close();
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }
  // The open descriptor (-1 once closed), for copies the kernel makes; the reader keeps it.
  int Fd() const { return fd_; }

 private:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace orvanta
