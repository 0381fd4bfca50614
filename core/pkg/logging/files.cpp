/*
 * Turns POSIX file calls into `Error` values: failures carry the operation, the path and the errno
 * text, and an empty `Error` means success.
 */
#include "logging/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvanta::logging {

Error OSError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)),
               err == ENOENT ? ErrorKind::NotExist : ErrorKind::None);
}

Error MakeFolders(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : OSError("mkdir", dir, ENOTDIR);
  }
  // Parents come first: for "/a/b/c" with only "/a" present, the recursion makes "/a/b", then
  // "/a/b/c".
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeFolders(dir.substr(0, slash), mode)) return err;
  }
  // EEXIST covers a folder that someone else created since the stat above.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return OSError("mkdir", dir, errno);
  return {};
}

Error WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OSError("write", path, errno);
    }
    // A write may be partial: after 6 of 10 bytes, the loop goes on with the last 4.
    data.remove_prefix(size_t(n));
  }
  return {};
}

}  // namespace orvanta::logging
