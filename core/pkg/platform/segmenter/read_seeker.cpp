/*
 * Implements seekable reading over a file descriptor and over bytes in memory with the same
 * contract. Read returns how many bytes it delivered, which may be fewer than asked for, and 0 at
 * the end. Both kinds keep a position that Read advances and Seek moves: the kernel holds it for a
 * file, pos_ holds it for memory. A file reader owns its descriptor, and -1 marks one that has
 * given it away.
 */
#include "platform/segmenter/read_seeker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace orvanta::platform::segmenter {

namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  // Only a file that does not exist gets its own kind, so callers can tell that case from other
  // system errors.
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)),
               err == ENOENT ? ErrorKind::NotExist : ErrorKind::None);
}

// The target of a seek, or an error when it is before the start or does not fit.
Result<int64_t> seekTarget(int64_t base, int64_t offset) {
  // The overflow test comes before the addition, since signed overflow is undefined. The bases
  // passed in are never negative, so a negative offset cannot overflow.
  if ((offset > 0 && base > std::numeric_limits<int64_t>::max() - offset) || base + offset < 0) {
    return Fail(Errorf("seek: invalid offset {}", offset));
  }
  return base + offset;
}

}  // namespace

Result<FileReadSeeker> FileReadSeeker::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("open", path, errno));
  return FileReadSeeker(fd, path);
}

// The source is left with -1, otherwise both destructors would close the same descriptor.
FileReadSeeker::FileReadSeeker(FileReadSeeker&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

FileReadSeeker& FileReadSeeker::operator=(FileReadSeeker&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed first, as nothing else would close it once it is
    // overwritten.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

FileReadSeeker::~FileReadSeeker() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FileReadSeeker::Read(std::span<uint8_t> dst) {
  if (dst.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, dst.data(), dst.size());
    if (n >= 0) return static_cast<size_t>(n);
    // A signal that arrives before data was read is no failure; the read is tried again.
    if (errno != EINTR) return Fail(sysError("read", path_, errno));
  }
}

Result<int64_t> FileReadSeeker::Seek(int64_t offset, Whence whence) {
  int how = whence == Whence::Start ? SEEK_SET : whence == Whence::Current ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(fd_, static_cast<off_t>(offset), how);
  if (r < 0) return Fail(sysError("seek", path_, errno));
  return static_cast<int64_t>(r);
}

Result<size_t> BytesReadSeeker::Read(std::span<uint8_t> dst) {
  if (dst.empty()) return size_t{0};
  // Seek allows positions past the end. They must be caught here, because the unsigned subtraction
  // below would wrap.
  if (pos_ >= static_cast<int64_t>(data_.size())) return size_t{0};
  size_t n = std::min(dst.size(), data_.size() - static_cast<size_t>(pos_));
  std::memcpy(dst.data(), data_.data() + pos_, n);
  pos_ += static_cast<int64_t>(n);
  return n;
}

Result<int64_t> BytesReadSeeker::Seek(int64_t offset, Whence whence) {
  int64_t base = whence == Whence::Start ? 0 : whence == Whence::Current ? pos_ : static_cast<int64_t>(data_.size());
  auto target = seekTarget(base, offset);
  // A refused seek leaves the position where it was.
  if (!target) return target;
  pos_ = *target;
  return pos_;
}

}  // namespace orvanta::platform::segmenter
