// Log files read back for the log screen: any content gives a list or an error, never a fault,
// and every message keeps to the documented forms.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "check.h"
#include "logging/read_log.h"

namespace {

// One scratch file per process, removed at exit.
const std::string& scratchPath() {
  static const std::string path = [] {
    std::string p = "/tmp/orvanta-fuzz-log-XXXXXX";
    int fd = mkstemp(p.data());
    FUZZ_CHECK(fd >= 0);
    close(fd);
    std::atexit([] { std::remove(scratchPath().c_str()); });
    return p;
  }();
  return path;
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

  FILE* f = std::fopen(scratchPath().c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(in.data(), 1, in.size(), f) == in.size());
  FUZZ_CHECK(std::fclose(f) == 0);

  auto messages = logging::ReadLogFile(scratchPath(), minLevel);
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
