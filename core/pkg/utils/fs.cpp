/*
 * Wraps Linux file calls so that a failure comes back as an Error naming the path, and builds
 * atomic file creation and replacement on them. The atomic writers share one order: tempFile
 * creates a file beside the target, fills, flushes and closes it, then a rename or link gives it
 * the final name, and the folder is flushed last. Descriptors sit in a UniqueFd and the temporary
 * name in a tempFile, so an early return closes the one and removes the other.
 */
#include "utils/fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "utils/text.h"

namespace orvanta {

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)),
               err == ENOENT ? ErrorKind::NotExist : ErrorKind::None);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this check a move onto itself would close the descriptor and then keep its number as
  // if it were open.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// The -1 left behind is what makes the destructor and Close of a moved-from object do nothing.
int UniqueFd::Release() { return std::exchange(fd_, -1); }

Error UniqueFd::Close(std::string_view path) {
  if (fd_ < 0) return {};
  // Linux releases the descriptor even when close fails, so it is never retried.
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? Error() : PathError("close", path, errno);
}

Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return UniqueFd(fd);
}

// Recurses up to the nearest ancestor that exists, then creates folders on the way back down. With
// only "a" present, "a/b/c" first makes "a/b" and then itself. A file in the way stops it there,
// and the error names that file, not the deeper path.
Error MakeFolders(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : PathError("mkdir", dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  // A bare name such as "a" and a folder right below the root such as "/a" have no parent to make.
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeFolders(dir.substr(0, slash), mode)) return err;
  }
  // EEXIST counts as done: another thread or process may have made the folder since the stat, and
  // for "a/b/" the recursion has already made "a/b".
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  return {};
}

Error WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  Result<UniqueFd> fd = OpenFile(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  std::string out;
  // Reads to the end without asking for the size first, so files that report a size of 0, as many
  // in /proc do, still come back whole.
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) return out;
    out.append(buf, size_t(n));
  }
}

namespace {

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Flushes a folder's entries, so that a rename in it survives a crash.
Error syncFolder(const std::string& dir) {
  Result<UniqueFd> fd = OpenFile(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return fd.error();
  // fsync gives EINVAL where the file system cannot flush a folder, which is not treated as a
  // failure.
  if (::fsync(fd->Get()) != 0 && errno != EINVAL) return PathError("sync", dir, errno);
  return fd->Close(dir);
}

// A temporary file beside path holding data, flushed, with exactly `mode`. Errors name path.
class tempFile {
 public:
  explicit tempFile(const std::string& path) : path_(path), pattern_(path + ".tmp-XXXXXX") {}
  // The temporary file named by a pattern of mkstemp's (ending in "XXXXXX") in path's folder.
  tempFile(const std::string& path, std::string_view name)
      : path_(path), pattern_(folderOf(path) + "/" + std::string(name)) {}
  ~tempFile() {
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  tempFile(const tempFile&) = delete;
  tempFile& operator=(const tempFile&) = delete;

  // fill writes the content to the descriptor it is given.
  template <class Fill>
  Error Write(mode_t mode, Fill&& fill) {
    // mkostemp overwrites the X's in place, so it works on a copy. name_ is set after it succeeds,
    // which keeps the destructor from unlinking a file this object did not create.
    std::string name = pattern_;
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return PathError("open", path_, errno);
    name_ = std::move(name);
    UniqueFd file(fd);
    // fchmod ignores the umask, and the file is still empty here, so the content is never stored
    // under another mode.
    if (::fchmod(file.Get(), mode) != 0) return PathError("chmod", path_, errno);
    if (Error err = fill(file.Get())) return err;
    // The flush must come before the caller's rename, or a crash could leave the final name on a
    // file whose content never reached the disk.
    if (::fsync(file.Get()) != 0) return PathError("sync", path_, errno);
    return file.Close(path_);
  }
  Error Write(std::string_view data, mode_t mode) {
    return Write(mode, [&](int fd) { return WriteAll(fd, data, path_); });
  }
  const std::string& Name() const { return name_; }
  // The file now lives under another name (or is gone): nothing to remove.
  void Forget() { name_.clear(); }

 private:
  // A reference: the string passed to the constructor must outlive this object.
  const std::string& path_;
  const std::string pattern_;
  std::string name_;
};

}  // namespace

std::string FileFingerprint(const std::string& path) {
  struct stat st {};
  std::string file = path;
  // A path that goes on below a file (an archive member) is the version of that file.
  while (::stat(file.c_str(), &st) != 0) {
    // ENOTDIR means that an element before the last is not a folder, so the last one is cut off:
    // "a.zip/b/c.jpg" becomes "a.zip/b", then "a.zip", which stat finds. Another error, such as
    // ENOENT, ends the search with an empty result.
    const size_t slash = errno == ENOTDIR ? file.find_last_of('/') : std::string::npos;
    if (slash == std::string::npos || slash == 0) return "";
    file.resize(slash);
  }
  // A shortened path counts only if it ends at a regular file. A path found at once may be a
  // folder too and gets a fingerprint.
  if (file.size() != path.size() && !S_ISREG(st.st_mode)) return "";
  const int64_t ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return std::to_string(int64_t(st.st_size)) + ":" + std::to_string(ns);
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  tempFile tmp(path);
  if (Error err = tmp.Write(data, mode)) return err;
  if (::rename(tmp.Name().c_str(), path.c_str()) != 0) return PathError("rename", path, errno);
  // The temporary name is free again after the rename; without this the destructor could unlink a
  // file that another writer has since made under it.
  tmp.Forget();
  return syncFolder(folderOf(path));
}

namespace {

// The caller owns tmp and so chooses its name; when this returns an error before the rename, the
// caller's destructor removes the file.
Error writeAtomicFrom(tempFile& tmp, const std::string& path, Reader& src, mode_t mode) {
  Error err = tmp.Write(mode, [&](int fd) -> Error {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      Result<size_t> n = src.Read(buf);
      if (!n) return n.error();
      if (*n == 0) return {};
      Error werr = WriteAll(fd, std::string_view(reinterpret_cast<const char*>(buf.data()), *n), path);
      if (werr) return werr;
    }
  });
  if (err) return err;
  if (::rename(tmp.Name().c_str(), path.c_str()) != 0) return PathError("rename", path, errno);
  tmp.Forget();
  return syncFolder(folderOf(path));
}

}  // namespace

Error WriteFileAtomicFrom(const std::string& path, Reader& src, mode_t mode) {
  tempFile tmp(path);
  return writeAtomicFrom(tmp, path, src, mode);
}

Error WriteFileAtomicFrom(const std::string& path, Reader& src, mode_t mode, std::string_view tempName) {
  tempFile tmp(path, tempName);
  return writeAtomicFrom(tmp, path, src, mode);
}

// The content is written in full before the target is looked at; link then decides in one step who
// made the file. After a link both names lead to the same file, so the destructor merely drops the
// temporary one, while the rename below uses that name up and needs Forget.
Result<bool> CreateFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  tempFile tmp(path);
  if (Error err = tmp.Write(data, mode)) return Fail(err);
  // link() fails with EEXIST instead of replacing; the temporary name is removed either way.
  if (::link(tmp.Name().c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return Fail(PathError("link", path, errno));
    // File systems without hard links: a rename that refuses to replace.
    if (::renameat2(AT_FDCWD, tmp.Name().c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) return false;
      return Fail(PathError("rename", path, errno));
    }
    tmp.Forget();
  }
  if (Error err = syncFolder(folderOf(path))) return Fail(err);
  return true;
}

Result<std::string> ExecutableFolder() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(PathError("readlink", "/proc/self/exe", errno));
    // readlink cuts a long target without an error and adds no NUL, so a full buffer may hold a
    // part. A target of 300 bytes fills the first 256, and the retry with 512 gets it whole.
    if (size_t(n) < buf.size()) {
      buf.resize(size_t(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  const size_t slash = buf.rfind('/');
  if (slash == std::string::npos) return Fail(Errorf("unexpected executable path {}", Quote(buf)));
  // "/opt/x/app" is cut to "/opt/x"; "/app" keeps its one slash.
  buf.resize(slash == 0 ? 1 : slash);
  return buf;
}

}  // namespace orvanta
