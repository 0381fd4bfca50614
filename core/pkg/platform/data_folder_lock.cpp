/*
 * Owns a data folder's lock through one file descriptor. Take opens the lock file and tries the
 * lock without waiting; success puts the descriptor into the returned object, whose moves pass it
 * on and whose destructor closes it. A refused caller reads the holder's process id from the same
 * file for its message.
 */
#include "platform/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace orvanta::platform {
namespace {

// The process id the holder wrote into the lock file; 0 when there is none yet.
int64_t holderPid(int fd) {
  char text[32];
  const ssize_t n = ::pread(fd, text, sizeof text, 0);
  int64_t pid = 0;
  // Parsing stops at the newline, so "4312\n" gives 4312; an empty or unreadable file leaves 0.
  if (n > 0) std::from_chars(text, text + n, pid);
  return pid > 0 ? pid : 0;
}

}  // namespace

Result<DataFolderLock> DataFolderLock::Take(const std::string& dataDirectory) {
  const std::string path = dataDirectory + "/" + kDataFolderLockFile;
  // No O_TRUNC: the file is opened before the lock is won, and truncating it would erase the
  // holder's id.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("lock {}: {}", path, std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may change errno, so it is saved first.
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return Fail(Errorf("lock {}: {}", path, std::strerror(err)));
    }
    const int64_t pid = holderPid(fd);
    ::close(fd);
    std::string text = fmt::format("the library in {} is in use by another orvanta process", dataDirectory);
    if (pid > 0) text += fmt::format(" (pid {})", pid);
    text += "; only one process may use it at a time";
    return Fail(Error::WithPayload(std::move(text), ErrorKind::None, DataFolderInUse{.Pid = pid}));
  }
  // The holder's id, for the message of the next one; the lock holds without it.
  const std::string pid = fmt::format("{}\n", ::getpid());
  // Emptied first, so a shorter id leaves no old digits behind.
  if (::ftruncate(fd, 0) == 0) {
    const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    (void)written;
  }
  return DataFolderLock(fd);
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orvanta::platform
