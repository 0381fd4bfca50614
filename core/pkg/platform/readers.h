// Readers of originals on disk and in memory.
//
// FileReader and PathReadCloserSizer read a file in place and can seek (they are ReadSeekers);
// GetBufferReadSeeker holds a bounded prefix of any source in memory. Readers of zip archive
// members are in platform/zip_reader.h. Each reader is used by one thread at a time; whoever
// obtains one closes or releases it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "media/read_closer_with_size.h"
#include "utils/error.h"
#include "utils/reader.h"

namespace orvanta::platform {

// One file opened read-only.
class FileReader : public media::ReadCloserWithSize, public ReadSeeker {
 public:
  explicit FileReader(orvanta::FileReader file) : file_(std::move(file)) {}

  // Closes the file; once closed it does nothing and reports no error.
  Error Close() override;
  // The file's own; after Close, "read <path>: Bad file descriptor" (Seek alike).
  Result<size_t> Read(std::span<uint8_t> dst) override;
  // Closes the file and always reports success.
  Error Release() override;
  // Seeks to the first byte; the seek's error.
  Error Reset() override;
  // The size from a status query of the open file, or -1 when that query fails.
  int64_t Size() override;
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  // The file underneath, for copies the kernel makes; the reader keeps it.
  const orvanta::FileReader& File() const { return file_; }

 private:
  orvanta::FileReader file_;
};

// A FileReader together with the path it was opened from.
class PathReadCloserSizer final : public FileReader {
 public:
  PathReadCloserSizer(orvanta::FileReader file, std::string path)
      : FileReader(std::move(file)), path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

 private:
  const std::string path_;
};

// Open the file read-only; the open error unchanged ("open <path>: No such file or directory",
// of kind NotExist, for a missing file).
Result<std::unique_ptr<FileReader>> NewFileReader(const std::string& path);
Result<std::unique_ptr<PathReadCloserSizer>> NewPathReadCloserSizer(const std::string& path);

// Reads at most limit bytes of r into memory and returns a seekable reader over exactly those
// bytes. Input beyond the limit is neither read nor reported; a negative limit gives an empty
// reader without reading. A read failure gives "failed to read: <cause>" (cause kept). Callers
// bound the limit by the source's size.
Result<BytesReader> GetBufferReadSeeker(Reader& r, int64_t limit);

}  // namespace orvanta::platform
