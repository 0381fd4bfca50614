// External media tools: finding `ffmpeg`, `ffprobe` and `vipsthumbnail`, running one with its
// output captured, and the one error text of a failed run. Previews, transcoding, metadata probes
// and thumbnails all run their tools through here (platform/ff_probes.h, platform/vips.h and the
// tasks of DesktopPlatform).
//
// Arguments travel as vectors from the caller to the child's argv: no shell, no joining and
// splitting, so an argument may hold spaces, quotes or "|||". A file name given to ffmpeg or
// ffprobe goes through FileArgument, so that a name with ":" or a leading "-" is never read as a
// protocol or an option, and every run that reads a medium names its input formats and
// protocols (MediaInputOptions), so that the tool reads that one input and nothing it names.
//
// Everything here is safe to call from any thread; runs share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/context.h"
#include "utils/error.h"
#include "utils/reader.h"

namespace orvanta::platform {

// Where tools are looked up.
struct ToolFolders {
  // Bundled tools live in the folder "3rdparty" inside this one (the executable's folder).
  std::string Beside;
  // Then the folders of this ":"-separated list, like $PATH; empty and relative entries are
  // skipped, so the working folder is never searched.
  std::string SearchPath;
};

// The running executable's folder (empty when it cannot be determined) and $PATH as it is now.
ToolFolders DefaultToolFolders();

// Beside/3rdparty/<name> when it exists, else the first executable <name> in the search path's
// folders, else the bare name, whose run then fails at start as not found.
std::string GetExecutablePath(const std::string& name, const ToolFolders& where = DefaultToolFolders());

// The arguments joined with "|||", for a caller that must carry them as one text. Refuses an
// argument that contains "|||" or begins or ends with "|" ("argument %q cannot be joined with
// |||"), since DecodeStringSlice would not give it back unchanged.
Result<std::string> EncodeStringSlice(std::span<const std::string> args);
// The text split at every "|||"; the empty text is one empty argument.
std::vector<std::string> DecodeStringSlice(std::string_view text);

// "file:" followed by the path made absolute (against the working folder, not normalised): the
// form in which ffmpeg and ffprobe read a path argument as a plain file whatever its name. Fails
// only when the working folder cannot be read.
Result<std::string> FileArgument(const std::string& path);

// The containers a medium can be, as ffmpeg names its demuxers: QuickTime and MPEG-4 (with 3GP,
// 3G2 and Motion JPEG 2000), Matroska and WebM, AVI, MPEG transport and program streams and
// MPEG video: the video extensions of the platform's media types (platform/media_type.h) and
// the videos of live and motion photos.
inline constexpr std::string_view kMediaInputFormats =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mpegts,mpeg,mpegvideo";

// The options that confine ffmpeg or ffprobe to the one medium it is given, placed before that
// input: "-protocol_whitelist" "file" ("file,pipe" when the medium is fed on standard input)
// and "-format_whitelist" kMediaInputFormats. A playlist or concat list that names other files
// or addresses is then refused with the tool's error ("Format not on whitelist") instead of
// read, and so is anything else that is no container of a medium.
std::vector<std::string> MediaInputOptions(bool fromStandardInput = false);

// How long one run of a tool may take: Floor, and PerMiB more for every MiB of its input begun.
// A damaged or hostile medium can keep a tool busy for good; past its limit the run is killed.
struct ToolTimeLimit {
  std::chrono::milliseconds Floor = std::chrono::minutes(2);
  std::chrono::milliseconds PerMiB = std::chrono::seconds(2);

  // The limit of a run over inputBytes; Floor for 0 or less or an unknown size.
  std::chrono::milliseconds For(int64_t inputBytes) const;
};

// What one run of a tool left.
struct ToolOutput {
  // The resolved program (GetExecutablePath), as the error text's "command:" section names it.
  std::string Command;
  std::string Stdout;
  std::string Stderr;
  // -1 when the tool never started or was killed.
  int ExitCode = -1;
  // As exec::Output::Err: the start error, the context's error when the run was killed because
  // the context ended, "exit status <n>" for a non-zero exit, ...
  Error Err;
};

// The process runner of ffmpeg and ffprobe: resolves the tool, logs "calling <path> <args>" at
// DEBUG on the default logger, runs it under ctx (killed when ctx ends, reaped before return) and
// returns what it captured. The reader variant feeds `in` to the tool's standard input; without
// it the input is empty. Err is the runner's own error, not yet wrapped.
ToolOutput CallFFMPEG(const Context& ctx, const std::string& tool, const std::vector<std::string>& args,
                      const ToolFolders& where = DefaultToolFolders());
ToolOutput CallFFMPEGReader(const Context& ctx, Reader& in, const std::string& tool,
                            const std::vector<std::string>& args, const ToolFolders& where = DefaultToolFolders());

// The error of a run: empty when err is. Otherwise err's text, a line break and these sections
// joined by a blank line, each only when it applies:
//   "exit_code:\n<n>"       when exitCode is 0 or more
//   "command:\n<command and args joined by spaces, trimmed>"   when that is not empty
//   "stdout:\n<out trimmed>"  when that is not empty
//   "stderr:\n<errOut trimmed>"  when that is not empty
// err stays the cause, so a cancellation still tests as one.
Error wrapCommandOutputError(const Error& err, int exitCode, const std::string& command,
                             std::span<const std::string> args, std::string_view out, std::string_view errOut);

namespace detail {

// Runs the resolved program under ctx with the search path of `where` for a bare name. When ctx
// ends while it runs, logs "<label> cancelled" (attribute cmd) and "killing <label>" at DEBUG on
// the default logger after the kill.
ToolOutput runResolved(const Context& ctx, std::string_view label, const std::string& program,
                       const std::vector<std::string>& args, Reader* in, const ToolFolders& where);

// The program and its arguments joined by single spaces.
std::string joinCommand(const std::string& program, std::span<const std::string> args);

}  // namespace detail

}  // namespace orvanta::platform
