/*
 * Resolves external media tools, builds their arguments and runs them. A call turns the tool name
 * into a path, logs the command line at debug level and lets runResolved start the process and
 * collect its output, exit code and error. That error carries no command or output text;
 * wrapCommandOutputError adds both when given the parts of the result. Folders are passed in
 * through ToolFolders, and the environment is read only by DefaultToolFolders.
 */
#include "platform/tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "exec/exec.h"
#include "utils/fs.h"
#include "utils/slog.h"
#include "utils/text.h"

namespace orvanta::platform {
namespace {

constexpr std::string_view kSeparator = "|||";

void logCall(const std::string& program, std::span<const std::string> args) {
  slog::Logger log = slog::Default();
  // Asked first so that the line is not joined when debug logging is off.
  if (log.Enabled(slog::LevelDebug)) log.Debug("calling " + detail::joinCommand(program, args));
}

}  // namespace

ToolFolders DefaultToolFolders() {
  const char* path = ::getenv("PATH");
  return ToolFolders{ExecutableFolder().value_or(""), path ? path : ""};
}

std::string GetExecutablePath(const std::string& name, const ToolFolders& where) {
  if (!where.Beside.empty()) {
    // A copy in the 3rdparty folder wins over the search path. When neither has the tool, the bare
    // name is returned and running it has to report the failure.
    std::string bundled = fmt::format("{}/3rdparty/{}", where.Beside, name);
    struct stat st;
    if (::stat(bundled.c_str(), &st) == 0) return bundled;
  }
  if (Result<std::string> found = exec::LookPath(name, where.SearchPath)) return *found;
  return name;
}

Result<std::string> EncodeStringSlice(std::span<const std::string> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    // A "|" at either end would merge with the separator ("a|" then "b" gives "a||||b", which
    // splits as "a", "|b"), so such an argument is refused along with one holding "|||".
    const std::string& a = args[i];
    if (a.find(kSeparator) != std::string::npos || (!a.empty() && (a.front() == '|' || a.back() == '|'))) {
      return Fail(Errorf("argument {} cannot be joined with |||", Quote(a)));
    }
    // No separator is written for an empty slice, so it encodes to "", as does a slice holding one
    // empty string; "" decodes to one empty string.
    if (i > 0) out += kSeparator;
    out += args[i];
  }
  return out;
}

std::vector<std::string> DecodeStringSlice(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    size_t at = text.find(kSeparator);
    // Without a further separator this takes the whole rest. "a||||||b" gives "a", "" and "b".
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + kSeparator.size());
  }
}

Result<std::string> FileArgument(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return Fail(Errorf("could not make {} absolute: {}", Quote(path), ec.message()));
  // With the prefix ffmpeg takes the rest as a file path, so a name with a colon or a leading dash
  // is not read as a protocol or an option.
  return "file:" + abs.string();
}

std::vector<std::string> MediaInputOptions(bool fromStandardInput) {
  // These are ffmpeg input options and must stand before the input they apply to.
  return {"-protocol_whitelist", fromStandardInput ? "file,pipe" : "file", "-format_whitelist",
          std::string(kMediaInputFormats)};
}

Error wrapCommandOutputError(const Error& err, int exitCode, const std::string& command,
                             std::span<const std::string> args, std::string_view out, std::string_view errOut) {
  if (!err) return {};
  std::vector<std::string> sections;
  // A negative exit code stands for no exit status and leaves the section out; blank texts are
  // dropped likewise below.
  if (exitCode >= 0) sections.push_back(fmt::format("exit_code:\n{}", exitCode));
  std::string line = detail::joinCommand(command, args);
  if (std::string_view cmd = TrimSpace(line); !cmd.empty()) sections.push_back(fmt::format("command:\n{}", cmd));
  if (std::string_view o = TrimSpace(out); !o.empty()) sections.push_back(fmt::format("stdout:\n{}", o));
  if (std::string_view e = TrimSpace(errOut); !e.empty()) sections.push_back(fmt::format("stderr:\n{}", e));
  return WrapAs(err, fmt::format("{}\n{}", err.Text(), fmt::join(sections, "\n\n")));
}

std::chrono::milliseconds ToolTimeLimit::For(int64_t inputBytes) const {
  constexpr int64_t mib = int64_t{1} << 20;
  if (inputBytes <= 0) return Floor;
  // Rounds up without an addition that could overflow: 1 byte counts as 1 MiB, 1 MiB and 1 byte as
  // 2.
  const int64_t started = inputBytes / mib + (inputBytes % mib != 0 ? 1 : 0);
  // Saturates rather than wraps for a size no medium has.
  const int64_t most = (std::chrono::milliseconds::max() - Floor).count() / std::max<int64_t>(PerMiB.count(), 1);
  // With a Floor of 60 s and a PerMiB of 2 s, an input of 3 MiB gives 66 s.
  return Floor + PerMiB * std::min(started, most);
}

ToolOutput CallFFMPEG(const Context& ctx, const std::string& tool, const std::vector<std::string>& args,
                      const ToolFolders& where) {
  std::string program = GetExecutablePath(tool, where);
  logCall(program, args);
  return detail::runResolved(ctx, "ffmpeg", program, args, nullptr, where);
}

ToolOutput CallFFMPEGReader(const Context& ctx, Reader& in, const std::string& tool,
                            const std::vector<std::string>& args, const ToolFolders& where) {
  std::string program = GetExecutablePath(tool, where);
  logCall(program, args);
  return detail::runResolved(ctx, "ffmpeg", program, args, &in, where);
}

namespace detail {

std::string joinCommand(const std::string& program, std::span<const std::string> args) {
  std::string line = program;
  for (const std::string& a : args) {
    line += ' ';
    line += a;
  }
  // Arguments are not quoted, so the line suits logs and messages only; the process gets them as a
  // list.
  return line;
}

ToolOutput runResolved(const Context& ctx, std::string_view label, const std::string& program,
                       const std::vector<std::string>& args, Reader* in, const ToolFolders& where) {
  exec::Output run = exec::Command{.Path = program, .Args = args, .Stdin = in, .SearchPath = where.SearchPath}.Run(ctx);
  // A Pid of 0 means that no process was started, so a context that ended earlier is not logged as
  // a kill.
  bool killed = run.Pid != 0 && (Is(run.Err, ErrorKind::Cancelled) || Is(run.Err, ErrorKind::DeadlineExceeded));
  if (killed) {
    slog::Logger log = slog::Default();
    log.Debug(fmt::format("{} cancelled", label), slog::String("cmd", joinCommand(program, args)));
    log.Debug(fmt::format("killing {}", label));
  }
  return ToolOutput{program, std::move(run.Stdout), std::move(run.Stderr), run.ExitCode, std::move(run.Err)};
}

}  // namespace detail
}  // namespace orvanta::platform
