/*
 * Reads a file's birth and modification times and picks the later or the earlier. Both functions
 * that take a path go through readTimes and hand its result to a rule on plain values, so the
 * rules work without a file. An unknown creation time travels as the zero Time, and both rules let
 * it lose to a set modification time.
 */
#include "utils/file_time.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "utils/fs.h"

namespace orvanta {

namespace {

struct FileTimes {
  Time created;  // zero when unknown
  Time modified;
};

// Both times, or the modification time alone (in UTC) when statx fails.
Result<FileTimes> readTimes(const std::string& path) {
  // c_str() ends at the first NUL, so "a\0b" would otherwise give the times of the file "a".
  if (path.find('\0') != std::string::npos) return Fail(Error("invalid argument"));
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME | STATX_BTIME, &sx) == 0) {
    FileTimes t;
    t.modified = Time::Unix(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    // The mask tells whether the file system filled in the birth time; one of exactly zero counts
    // as unknown too.
    if ((sx.stx_mask & STATX_BTIME) && (sx.stx_btime.tv_sec != 0 || sx.stx_btime.tv_nsec != 0)) {
      t.created = Time::Unix(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    }
    return t;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return FileTimes{Time(), Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).UTC()};
}

}  // namespace

Time MostRecentOf(const Time& created, const Time& modified) {
  return created.After(modified) ? created : modified;
}

Time OldestOf(const Time& created, const Time& modified) {
  // With modified unset and created set, neither half holds and created is returned.
  if (created.IsZero() || (!modified.IsZero() && !created.Before(modified))) return modified;
  return created;
}

Result<Time> MostRecentUpdate(const std::string& path) {
  auto t = readTimes(path);
  if (!t) return Fail(t.error());
  return MostRecentOf(t->created, t->modified);
}

Result<Time> OldestTime(const std::string& path) {
  auto t = readTimes(path);
  if (!t) return Fail(t.error());
  return OldestOf(t->created, t->modified);
}

}  // namespace orvanta
