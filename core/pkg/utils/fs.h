// Files and folders on the local file system, with errors that name the path.
//
// Every error reads like Go's os package: "<op> <path>: <reason>", of kind NotExist when the
// reason is ENOENT. Texts never carry file contents. All functions are safe to call from any
// thread; UniqueFd is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/reader.h"

namespace orvanta {

// "<op> <path>: <strerror(err)>", of kind NotExist for ENOENT.
Error PathError(std::string_view op, std::string_view path, int err);

// Owns a file descriptor and closes it when destroyed (a close error there is ignored: call
// Close to see it). Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership; the descriptor is left open.
  int Release();
  // Closes now: "close <path>: <reason>" on failure. The descriptor is gone either way.
  Error Close(std::string_view path);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added, retried on EINTR: "open <path>: <reason>" on failure.
Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode = 0);

// Creates the folder and its missing parents with `mode` (before the umask, as mkdir(2) does);
// an existing folder is no error, an existing file in its place is "mkdir <path>: Not a
// directory". An empty path does nothing.
Error MakeFolders(const std::string& dir, mode_t mode);

// What tells one version of a file from another without reading it: its size and modification
// time ("<bytes>:<nanoseconds since the epoch>"), following links; empty when it cannot be
// queried. A path that names something below a regular file (a member of an archive,
// "a.zip/b/c.jpg") has that file's fingerprint: the member changes only with its archive.
std::string FileFingerprint(const std::string& path);

// Writes all of data to fd, retrying short writes and EINTR: "write <path>: <reason>".
Error WriteAll(int fd, std::string_view data, std::string_view path);

// The whole content of a file: "open <path>: ..." or "read <path>: ...".
Result<std::string> ReadFile(const std::string& path);

// Replaces the file at path with data so that readers see either the old or the new content,
// never a part: writes a temporary file beside it, flushes it to disk, gives it exactly `mode`
// (whatever the umask), renames it over path and flushes the folder. On failure nothing is left
// behind: the temporary file is removed and path is untouched. Errors name path ("write
// <path>: ..."), never the data.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Like WriteFileAtomic with the content streamed from src up to its end, never held whole in
// memory. A read error of src passes through unchanged; nothing is left behind then.
Error WriteFileAtomicFrom(const std::string& path, Reader& src, mode_t mode = 0600);
// The same with the temporary file named by tempName in path's folder instead of
// "<path>.tmp-XXXXXX": a name element ending in "XXXXXX", which mkstemp fills.
Error WriteFileAtomicFrom(const std::string& path, Reader& src, mode_t mode, std::string_view tempName);

// Like WriteFileAtomic, but never replaces an existing file: returns true when this call made
// the file, false when one was already there (its content is then not compared). Of several
// racing callers exactly one makes the file; the others get false and read the winner's file.
Result<bool> CreateFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// The folder of the running executable ("/proc/self/exe" resolved), without a trailing slash
// ("/" for an executable in the root). Error: "readlink /proc/self/exe: <reason>".
Result<std::string> ExecutableFolder();

}  // namespace orvanta
