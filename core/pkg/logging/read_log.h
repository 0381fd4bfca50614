// Reading a text log file back for the log screen.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::logging {

struct Message {
  std::string Time;  // "14:03:09.250" in the offset the line was written in, or empty
  slog::Level Level = 0;
  std::string Msg;
};

// The file's records at or above `minLevel`, newest (last line) first. A missing file gives an
// empty list; another open error, a read error or a line of 1 MiB or more gives that error and no
// list.
Result<std::vector<Message>> ReadLogFile(const std::string& path, slog::Level minLevel);

// The parts of one line. A level reads back from its name and signed offset ("WARN+2" is 6,
// "ERROR+8" is 16); a missing or unknown level is 0. A time that does not parse is empty. The
// message is what follows "msg=", unquoted when it starts with a quoted string (the rest of the
// line stays appended), or the whole line when there is no "msg=".
slog::Level ParseLogLevel(std::string_view line);
std::string ParseLogTime(std::string_view line);
std::string ParseLogMessage(std::string_view line);

}  // namespace orvanta::logging
