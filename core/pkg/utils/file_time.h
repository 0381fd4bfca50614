// Creation and modification times of files.
//
// The creation time is the file system's birth time (statx) where it reports one, else it is
// unknown (the zero Time). Times are shown in the local zone; when statx itself fails, the
// modification time from stat is returned in UTC.
#pragma once

#include <string>

#include "utils/error.h"
#include "utils/time.h"

namespace orvanta {

// The later of the creation and modification times. Errors like Go's os.Stat
// ("stat <path>: no such file or directory", kind NotExist).
Result<Time> MostRecentUpdate(const std::string& path);
// The earlier of the two times that are set.
Result<Time> OldestTime(const std::string& path);

// The rules above on known times; a zero Time means not set.
Time MostRecentOf(const Time& created, const Time& modified);
Time OldestOf(const Time& created, const Time& modified);

}  // namespace orvanta
