/*
 * Turns a text log into messages, newest first. The reader pulls in fixed-size chunks, joins the
 * pieces of a line that spans several of them, and hands each finished line to the three field
 * parsers. These search the same line independently, so a field that fails to parse leaves the
 * others intact.
 */
#include "logging/read_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "utils/fs.h"
#include "utils/text.h"
#include "utils/time.h"

namespace orvanta::logging {

namespace {

constexpr size_t kMaxLine = 1 << 20;

// The value after the first occurrence of key, up to the next space.
std::string_view tokenValue(std::string_view line, std::string_view key) {
  size_t at = line.find(key);
  if (at == std::string_view::npos) return {};
  std::string_view v = line.substr(at + key.size());
  // With no space after the value, find gives npos and substr keeps the rest of the line.
  return v.substr(0, v.find(' '));
}

// A signed decimal ("+2", "-1", "3"); 0 when empty or not a number.
slog::Level parseLevelOffset(std::string_view s) {
  bool negative = false;
  if (s.starts_with('+') || s.starts_with('-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars takes a minus of its own, so "+-1" would pass as -1 once the plus is gone; the
  // front check makes it 0. Trailing text, as in "+2x", gives 0 too.
  if (s.empty() || s.front() == '-' || ec != std::errc() || end != s.data() + s.size()) return 0;
  return negative ? -v : v;
}

}  // namespace

slog::Level ParseLogLevel(std::string_view line) {
  std::string_view v = tokenValue(line, "level=");
  const std::pair<std::string_view, slog::Level> names[] = {
      {"DEBUG", slog::LevelDebug}, {"INFO", slog::LevelInfo}, {"WARN", slog::LevelWarn}, {"ERROR", slog::LevelError}};
  for (const auto& [name, base] : names) {
    if (v.starts_with(name)) return base + parseLevelOffset(v.substr(name.size()));
  }
  return 0;
}

std::string ParseLogTime(std::string_view line) {
  std::string_view v = tokenValue(line, "time=");
  while (v.starts_with('"')) v.remove_prefix(1);
  while (v.ends_with('"')) v.remove_suffix(1);
  Result<Time> t = Time::ParseRFC3339(v);
  if (!t) return {};
  Civil c = t->ToCivil();
  return fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", c.hour, c.minute, c.second, c.nanosecond / 1'000'000);
}

std::string ParseLogMessage(std::string_view line) {
  size_t at = line.find("msg=");
  if (at == std::string_view::npos) return std::string(line);
  std::string_view rest = line.substr(at + 4);
  // The length counts the raw text, quotes and escapes included, so the rest begins right after
  // the closing quote.
  if (std::optional<QuotedPrefix> q = UnquotePrefix(rest)) return q->value.append(rest.substr(q->length));
  return std::string(rest);
}

Result<std::vector<Message>> ReadLogFile(const std::string& path, slog::Level minLevel) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<Message>{};
    return PathError("open", path, errno);
  }
  std::vector<Message> out;
  auto take = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    slog::Level level = ParseLogLevel(line);
    // The level is checked first, so filtered lines cost no time or message parsing.
    if (level >= minLevel) out.push_back(Message{ParseLogTime(line), level, ParseLogMessage(line)});
  };
  std::string line;
  line.reserve(4096);
  char buf[64 * 1024];
  Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = PathError("read", path, errno);
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buf, size_t(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      line.append(chunk.substr(0, nl));
      // Checked before the newline is known, so an endless line cannot fill memory. 1048575 bytes
      // pass, 1048576 fail.
      if (line.size() >= kMaxLine) {
        err = Errorf("read {}: line too long", path);
        break;
      }
      // The unfinished piece stays in `line` for the next chunk to complete.
      if (nl == std::string_view::npos) break;
      take(line);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
    if (err) break;
  }
  ::close(fd);
  if (err) return err;
  // A last line without a newline still counts.
  if (!line.empty()) take(line);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace orvanta::logging
