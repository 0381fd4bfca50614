/*
 * Reads bytes from memory or from a regular file through one Reader interface, with ReadFull on
 * top to fill a whole buffer. A read of 0 bytes into a non-empty buffer means the end, and
 * ReadFull turns that into one of two errors. BytesReader works on a span that may point into its
 * own vector, which its copies and moves must keep valid. FileReader owns a descriptor, and -1
 * marks it closed or moved from.
 */
#include "utils/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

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

// Repeats short reads until dst is full. With 10 bytes wanted and 4 left, the first read gives 4,
// the next 0, and the result is ErrUnexpectedEOF; with none left it is ErrEOF. An empty dst
// succeeds without reading.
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

BytesReader BytesReader::Owning(std::vector<uint8_t> bytes) {
  BytesReader r;
  r.owned_ = std::move(bytes);
  // Must follow the move, so that the span refers to the buffer r now holds.
  r.data_ = r.owned_;
  return r;
}

BytesReader::BytesReader(const BytesReader& o) : owned_(o.owned_), data_(o.data_), pos_(o.pos_) {
  // The copied span still points into o's buffer when o owns its bytes, and would dangle once o is
  // gone. A borrowing reader keeps sharing the outside bytes.
  if (o.data_.data() == o.owned_.data() && !o.owned_.empty()) data_ = owned_;
}

BytesReader& BytesReader::operator=(const BytesReader& o) {
  // Copies into a temporary, then move-assigns it, so the span fix of the copy constructor applies
  // here too.
  if (this != &o) *this = BytesReader(o);
  return *this;
}

// A moved vector keeps its buffer, so a span into owned_ stays valid.
BytesReader::BytesReader(BytesReader&& o) noexcept
    : owned_(std::move(o.owned_)), data_(std::exchange(o.data_, {})), pos_(std::exchange(o.pos_, 0)) {}

BytesReader& BytesReader::operator=(BytesReader&& o) noexcept {
  if (this != &o) {
    owned_ = std::move(o.owned_);
    data_ = std::exchange(o.data_, {});
    pos_ = std::exchange(o.pos_, 0);
  }
  return *this;
}

size_t BytesReader::Remaining() const {
  auto size = static_cast<int64_t>(data_.size());
  // Seek may leave pos_ past the end; the plain difference would then be negative and turn into a
  // huge size_t.
  return pos_ >= size ? 0 : static_cast<size_t>(size - pos_);
}

Result<size_t> BytesReader::Read(std::span<uint8_t> dst) {
  size_t n = std::min(dst.size(), Remaining());
  if (n > 0) std::memcpy(dst.data(), data_.data() + pos_, n);
  pos_ += static_cast<int64_t>(n);
  return n;
}

Result<int64_t> BytesReader::Seek(int64_t offset, Whence whence) {
  int64_t base = whence == Whence::Start ? 0 : whence == Whence::Current ? pos_ : static_cast<int64_t>(data_.size());
  // base is never negative, so only a positive offset can overflow. With 10 bytes, -3 from the end
  // gives 7 and +5 gives 15, where Read returns 0. A refused seek leaves pos_ as it was.
  if ((offset > 0 && base > std::numeric_limits<int64_t>::max() - offset) || base + offset < 0) {
    return Fail(Errorf("seek: invalid offset {}", offset));
  }
  pos_ = base + offset;
  return pos_;
}

Result<FileReader> FileReader::Open(const std::string& path) {
  // Without O_NONBLOCK, opening a named pipe waits for a writer that may never come.
  Result<UniqueFd> fd = OpenFile(path, O_RDONLY | O_NONBLOCK);
  auto notRegular = [&] { return Error("open " + path + ": not a regular file", ErrorKind::Undecodable); };
  struct stat st {};
  if (!fd) {
    // A socket, or a device without its driver, cannot be opened at all.
    return Fail(::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) ? notRegular() : fd.error());
  }
  // Asks the open descriptor, not the path, so the check holds for the very file that will be
  // read.
  if (::fstat(fd->Get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(notRegular());
  // O_NONBLOCK was needed only for the open; the other flags are kept.
  const int flags = ::fcntl(fd->Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail(PathError("fcntl", path, errno));
  return FileReader(fd->Release(), path);
}

// Leaves -1 behind, so the source's destructor does not close the descriptor now held here.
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
  if (fd_ < 0) return Fail(PathError("read", path_, EBADF));
  // Returned before the system call, so this 0 does not mean end of file.
  if (dst.empty()) return size_t{0};
  ssize_t n;
  do {
    n = ::read(fd_, dst.data(), dst.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(PathError("read", path_, errno));
  return static_cast<size_t>(n);
}

Result<int64_t> FileReader::Seek(int64_t offset, Whence whence) {
  if (fd_ < 0) return Fail(PathError("seek", path_, EBADF));
  int how = whence == Whence::Start ? SEEK_SET : whence == Whence::Current ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(fd_, static_cast<off_t>(offset), how);
  if (r < 0) return Fail(PathError("seek", path_, errno));
  return static_cast<int64_t>(r);
}

Result<int64_t> FileReader::Size() const {
  struct stat st {};
  if (fd_ < 0) return Fail(PathError("stat", path_, EBADF));
  if (::fstat(fd_, &st) != 0) return Fail(PathError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

// fd_ becomes -1 even when close fails, so a second Close returns no error and the destructor
// cannot close a number the system has since reused.
Error FileReader::Close() {
  if (fd_ < 0) return {};
  // Linux releases the descriptor even when close fails, so it is never retried.
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? Error() : PathError("close", path_, errno);
}

}  // namespace orvanta
