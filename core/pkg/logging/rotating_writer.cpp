/*
 * Appends log lines to one file, moves a full file aside under a time-stamped name and tidies
 * those backups on a background thread. Writes and rotations hold mu_, which guards the descriptor
 * and the running size; after a close, the next write opens the file again. Opening and rotating
 * ask for a clean-up pass, which reads only the folder and the constant options and so needs no
 * mu_. millMu_ guards the two pass flags and may be taken while mu_ is held, never the other way
 * round.
 */
#include "logging/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "logging/redact.h"
#include "utils/fs.h"
#include "utils/time.h"

namespace orvanta::logging {

namespace {

constexpr std::string_view kGzip = ".gz";
constexpr size_t kStampLen = 23;  // 2006-01-02T15-04-05.000

struct nameParts {
  std::string dir;     // "" or "/a/b/"
  std::string prefix;  // "log-"
  std::string ext;     // ".txt"
};

// "/a/b/log.txt" gives "/a/b/", "log-" and ".txt". A base name with no dot, or only a leading one,
// has no extension.
nameParts splitName(const std::string& filename) {
  nameParts p;
  size_t slash = filename.find_last_of('/');
  p.dir = slash == std::string::npos ? "" : filename.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? filename : filename.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot == std::string::npos || dot == 0) dot = base.size();
  p.prefix = base.substr(0, dot) + "-";
  p.ext = base.substr(dot);
  return p;
}

// Fixed width and UTC, so names sort as text in time order.
std::string stamp(const Time& t) {
  Civil c = t.UTC().ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, c.nanosecond / 1'000'000);
}

// The time in a backup's name, or nothing when the name is not a backup's.
std::optional<Time> backupTime(const nameParts& p, std::string_view name) {
  if (name.ends_with(kGzip)) name.remove_suffix(kGzip.size());
  if (!name.starts_with(p.prefix) || !name.ends_with(p.ext)) return std::nullopt;
  name.remove_prefix(p.prefix.size());
  name.remove_suffix(p.ext.size());
  // The exact length keeps the indexing below in range and turns away names such as
  // "log-notes.txt".
  if (name.size() != kStampLen) return std::nullopt;
  int v[7];
  // Start and length of each field, year to millisecond; seps[i] must follow field i. In
  // "2026-01-02T03-04-05.006" the day is at 8 and its "T" at 10.
  const int pos[7] = {0, 5, 8, 11, 14, 17, 20}, len[7] = {4, 2, 2, 2, 2, 2, 3};
  const char seps[] = "--T--.";
  for (int i = 0; i < 7; i++) {
    v[i] = 0;
    for (int j = 0; j < len[i]; j++) {
      char c = name[size_t(pos[i] + j)];
      if (c < '0' || c > '9') return std::nullopt;
      v[i] = v[i] * 10 + (c - '0');
    }
    if (i < 6 && name[size_t(pos[i] + len[i])] != seps[i]) return std::nullopt;
  }
  return Time::Date(v[0], v[1], v[2], v[3], v[4], v[5], int64_t(v[6]) * 1'000'000, 0);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes src only once dst is written and closed, so a failure before that leaves the plain
// backup for a later pass, whose O_TRUNC overwrites a partial dst.
Error gzipFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return PathError("open", src, errno);
  struct stat st {};
  mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 0777) : 0600;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    Error err = PathError("open", dst, errno);
    ::close(in);
    return err;
  }
  // From here gz owns out and gzclose closes it; only a failed gzdopen leaves that to this
  // function.
  gzFile gz = gzdopen(out, "wb");
  if (!gz) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return Errorf("gzip {}: cannot start", dst);
  }
  Error err;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = PathError("read", src, errno);
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf, unsigned(n)) != int(n)) {
      err = Errorf("gzip {}: write failed", dst);
      break;
    }
  }
  ::close(in);
  // Needed after an error too, to free gz and close out. It also flushes buffered data, so a full
  // disk may show only here.
  if (gzclose(gz) != Z_OK && !err) err = Errorf("gzip {}: close failed", dst);
  if (err) {
    ::unlink(dst.c_str());
    return err;
  }
  if (::unlink(src.c_str()) != 0) return PathError("remove", src, errno);
  return {};
}

}  // namespace

RotatingWriter::RotatingWriter(RotatingWriterOptions options)
    : opt_(std::move(options)) {}

RotatingWriter::~RotatingWriter() { (void)Close(); }

Error RotatingWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (int64_t(line.size()) > opt_.maxSizeBytes) {
    return Errorf("write length {} exceeds maximum file size {}", line.size(), opt_.maxSizeBytes);
  }
  if (fd_ < 0) {
    if (Error err = openExistingOrNew(line.size())) return err;
  }
  // A file may be filled exactly: with a limit of 100, 60 bytes take a line of 40 but not one of
  // 41.
  if (size_ + int64_t(line.size()) > opt_.maxSizeBytes) {
    if (Error err = rotateLocked()) return err;
  }
  Error err = WriteAll(fd_, line, opt_.filename);
  if (!err) size_ += int64_t(line.size());
  return err;
}

Error RotatingWriter::Rotate() {
  std::lock_guard lock(mu_);
  return rotateLocked();
}

Error RotatingWriter::Close() {
  Error err;
  {
    std::lock_guard lock(mu_);
    err = closeLocked();
  }
  // mu_ is released by now, so other threads can write during the wait.
  std::unique_lock lock(millMu_);
  millCv_.wait(lock, [&] { return !millPending_ && !millBusy_; });
  return err;
}

Error RotatingWriter::closeLocked() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // Cleared even when close fails, so the descriptor is not closed twice.
  fd_ = -1;
  return rc == 0 ? Error() : PathError("close", opt_.filename, errno);
}

// Needs mu_ held. With no file open it still moves an existing log aside, since openNew looks at
// the disk.
Error RotatingWriter::rotateLocked() {
  if (Error err = closeLocked()) return err;
  if (Error err = openNew()) return err;
  wakeMill();
  return {};
}

Error RotatingWriter::openExistingOrNew(size_t writeLen) {
  // Asked for first, so backups of an earlier run are tidied even if this one never rotates.
  wakeMill();
  struct stat st {};
  if (::stat(opt_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return PathError("stat", opt_.filename, errno);
  }
  // Stricter than the check in Write: 60 bytes plus 40 reach a limit of 100 and rotate here.
  if (st.st_size + int64_t(writeLen) >= opt_.maxSizeBytes) return rotateLocked();
  int fd = ::open(opt_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

Error RotatingWriter::openNew() {
  nameParts p = splitName(opt_.filename);
  // The log's folder is private, as every folder of the data folder.
  if (Error err = MakeFolders(p.dir.empty() ? "" : p.dir.substr(0, p.dir.size() - 1), 0700)) return err;
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(opt_.filename.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    // Two rotations within one millisecond must not overwrite a backup.
    Time t = Time::Now();
    std::string backup;
    // Both forms are checked because a pass may already have compressed a backup; if .005 exists
    // as ".gz", .006 is tried.
    for (;; t = t.Add(std::chrono::milliseconds(1))) {
      backup = p.dir + p.prefix + stamp(t) + p.ext;
      if (!exists(backup) && !exists(backup + std::string(kGzip))) break;
    }
    if (::rename(opt_.filename.c_str(), backup.c_str()) != 0) return PathError("rename", opt_.filename, errno);
  }
  int fd = ::open(opt_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", opt_.filename, errno);
  fd_ = fd;
  size_ = 0;
  return {};
}

void RotatingWriter::wakeMill() {
  {
    std::lock_guard lock(millMu_);
    if (millPending_) return;  // a pass that has not begun yet covers this one too
    // Set before the task is queued, so a Close right after a rotation waits for it.
    millPending_ = true;
  }
  // Refused only once the runner is closed, which the destructor does after Close.
  (void)mill_.Post([this] { millPass(); });
}

void RotatingWriter::millPass() {
  {
    std::lock_guard lock(millMu_);
    // Both flags change under one lock, or Close could see neither set and return early. Pending
    // is cleared before the folder is read, so a rotation during the pass queues another.
    millPending_ = false;
    millBusy_ = true;
  }
  // An escaping exception would leave millBusy_ set and Close waiting for ever.
  try {
    millOnce();
  } catch (...) {
    // Clean-up is best effort; the next rotation tries again.
  }
  {
    std::lock_guard lock(millMu_);
    millBusy_ = false;
  }
  millCv_.notify_all();
}

void RotatingWriter::millOnce() {
  if (opt_.maxBackups <= 0 && opt_.maxAge.count() <= 0 && !opt_.compress) return;
  nameParts p = splitName(opt_.filename);
  std::string dir = p.dir.empty() ? "." : p.dir;
  std::vector<std::pair<Time, std::string>> files;  // backups, newest first
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::optional<Time> t = backupTime(p, e->d_name)) files.emplace_back(*t, e->d_name);
    }
    ::closedir(d);
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  std::vector<std::string> remaining;
  std::set<std::string> kept;  // backup names without ".gz"
  Time cutoff = Time::Now().Add(-std::chrono::duration_cast<Duration>(opt_.maxAge));
  for (const auto& [t, name] : files) {
    std::string plain = name.ends_with(kGzip) ? name.substr(0, name.size() - kGzip.size()) : name;
    // A plain file and its ".gz" count as one backup. With maxBackups 2 and backups d, c, b, a
    // from the newest, the set reaches 3 at b, so b and a go.
    kept.insert(plain);
    bool tooMany = opt_.maxBackups > 0 && int(kept.size()) > opt_.maxBackups;
    bool tooOld = opt_.maxAge.count() > 0 && t < cutoff;
    if (tooMany || tooOld) {
      ::unlink((p.dir + name).c_str());
    } else {
      remaining.push_back(name);
    }
  }
  if (!opt_.compress) return;
  for (const std::string& name : remaining) {
    // A failed compression is ignored; the plain file stays for the next pass.
    if (!name.ends_with(kGzip)) (void)gzipFile(p.dir + name, p.dir + name + std::string(kGzip));
  }
}

}  // namespace orvanta::logging
