// One process per library: a program that opens the library of a data folder holds the folder's
// lock for as long as it runs, taken before it touches anything there (the log file, the
// database), so that a second program on the same folder ends at once instead of uploading the
// same files again beside the first.
//
// The lock is an exclusive flock(2) on the file "orvanta.lock" in the data folder (created 0600,
// never removed; it holds the holder's process id as decimal text). The kernel releases it when
// the holder's descriptor closes, which includes every way a process ends, SIGKILL too, so a
// killed program never leaves the library locked. The descriptor is close-on-exec: child
// processes do not hold the lock. flock locks belong to an open file, so a second Take in the
// same process is refused as well.
//
// The doctor does not take the lock: it opens no library and runs beside the window.
#pragma once

#include <cstdint>
#include <string>

#include "utils/error.h"

namespace orvanta::platform {

// The lock file's name in the data folder.
inline constexpr const char* kDataFolderLockFile = "orvanta.lock";

// The exit status of a program that ends because another process holds its data folder's lock
// (sysexits' EX_TEMPFAIL: the same command may succeed later).
inline constexpr int kExitDataFolderInUse = 75;

// The payload of Take's error when another process holds the lock.
struct DataFolderInUse {
  int64_t Pid = 0;  // the holder's process id as it wrote it; 0 when it cannot be read
};

class DataFolderLock {
 public:
  // Takes the lock of dataDirectory, which must exist, without waiting. Errors: "the library in
  // <dir> is in use by another orvanta process (pid <n>); only one process may use it at a time"
  // (without the pid part when it cannot be read) with a DataFolderInUse payload; "lock <path>:
  // <reason>" when the file cannot be opened or locked.
  static Result<DataFolderLock> Take(const std::string& dataDirectory);

  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  // Releases the lock.
  ~DataFolderLock();

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace orvanta::platform
