// Log files read back for the log screen: any content gives a list or an error, never a fault,
// and every message keeps to the documented forms.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "check.h"
#include "logging/read_log.h"

namespace {

// One scratch file per process, in memory (a memfd read back through /proc/self/fd): no disk
// I/O per input.
struct scratch {
  int fd;
  std::string path;
};

const scratch& scratchFile() {
  static const scratch s = [] {
    int fd = memfd_create("orvanta-fuzz-log", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    return scratch{fd, "/proc/self/fd/" + std::to_string(fd)};
  }();
  return s;
}

void writeScratch(std::string_view content) {
  const scratch& s = scratchFile();
  FUZZ_CHECK(ftruncate(s.fd, 0) == 0);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = pwrite(s.fd, content.data() + done, content.size() - done, off_t(done));
    FUZZ_CHECK(n > 0);
    done += size_t(n);
  }
}

bool isClock(std::string_view t) {
  // "14:03:09.250"
  if (t.size() != 12 || t[2] != ':' || t[5] != ':' || t[8] != '.') return false;
  for (size_t i : {0, 1, 3, 4, 6, 7, 9, 10, 11}) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanta;
  std::string_view in = fuzz::AsText(data, size);
  const auto minLevel = static_cast<slog::Level>(static_cast<int8_t>(fuzz::TakeByte(in)));

  writeScratch(in);
  auto messages = logging::ReadLogFile(scratchFile().path, minLevel);
  FUZZ_CHECK(messages.has_value());  // short inputs: no line reaches the 1 MiB limit
  size_t lines = 0;
  for (char c : in) lines += c == '\n';
  if (!in.empty() && in.back() != '\n') lines++;
  FUZZ_CHECK(messages->size() <= lines);
  for (const logging::Message& m : *messages) {
    FUZZ_CHECK(m.Level >= minLevel);
    FUZZ_CHECK(m.Time.empty() || isClock(m.Time));
  }

  for (size_t start = 0; start <= in.size();) {
    size_t end = in.find('\n', start);
    if (end == std::string_view::npos) end = in.size();
    std::string_view line = in.substr(start, end - start);
    (void)logging::ParseLogLevel(line);
    std::string t = logging::ParseLogTime(line);
    FUZZ_CHECK(t.empty() || isClock(t));
    (void)logging::ParseLogMessage(line);
    start = end + 1;
  }
  return 0;
}
