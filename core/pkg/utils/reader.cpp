#include "utils/reader.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "utils/fs.h"

namespace orvanta {

const Error& ErrEOF() {
  static const Error e("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e("unexpected EOF");
  return e;
}

Error ReadFull(Reader& r, std::span<uint8_t> dst) {
  size_t done = 0;
  while (done < dst.size()) {
    auto n = r.Read(dst.subspan(done));
    if (!n) return n.error();
    if (*n == 0) return done == 0 ? ErrEOF() : ErrUnexpectedEOF();
    done += *n;
  }
  return {};
}

Result<size_t> BytesReader::Read(std::span<uint8_t> dst) {
  size_t n = std::min(dst.size(), data_.size());
  if (n > 0) std::memcpy(dst.data(), data_.data(), n);
  data_ = data_.subspan(n);
  return n;
}

Result<FileReader> FileReader::Open(const std::string& path) {
  Result<UniqueFd> fd = OpenFile(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  return FileReader(fd->Release(), path);
}

FileReader::FileReader(FileReader&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

FileReader& FileReader::operator=(FileReader&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FileReader::Read(std::span<uint8_t> dst) {
  if (dst.empty()) return size_t{0};
  ssize_t n;
  do {
    n = ::read(fd_, dst.data(), dst.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(PathError("read", path_, errno));
  return static_cast<size_t>(n);
}

}  // namespace orvanta
