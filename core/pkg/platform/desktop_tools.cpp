// The desktop platform's lazy runs of ffmpeg and ffprobe.
#include <fmt/format.h>

#include "platform/desktop_platform.h"

namespace orvanta::platform {
namespace {

std::shared_ptr<AsyncTask> toolTask(slog::Logger logger, ToolFolders where, std::string tool,
                                    std::vector<std::string> args, std::shared_ptr<Reader> in) {
  // The task holds copies, not the platform, so it may outlive it.
  return NewDefaultAsyncTask([logger = std::move(logger), where = std::move(where), tool = std::move(tool),
                              args = std::move(args), in = std::move(in)](const Context& ctx) {
    bool debug = logger.Enabled(slog::LevelDebug);
    if (debug) logger.Debug("calling " + detail::joinCommand(tool, args));
    ToolOutput run = in ? CallFFMPEGReader(ctx, *in, tool, args, where) : CallFFMPEG(ctx, tool, args, where);
    if (debug) logger.Debug(run.Stdout + " " + run.Stderr);
    Error err = wrapCommandOutputError(run.Err, run.ExitCode, run.Command, args, run.Stdout, run.Stderr);
    return JobOutput<std::string>{run.Stdout + run.Stderr, std::move(err)};
  });
}

}  // namespace

Result<std::shared_ptr<AsyncTask>> DesktopPlatform::CallFFMPEG(const std::string& tool, std::vector<std::string> args) {
  return toolTask(logger_, Tools, tool, std::move(args), nullptr);
}

Result<std::shared_ptr<AsyncTask>> DesktopPlatform::CallFFMPEGReader(const std::string& tool,
                                                                     std::vector<std::string> args,
                                                                     std::shared_ptr<Reader> in) {
  return toolTask(logger_, Tools, tool, std::move(args), std::move(in));
}

}  // namespace orvanta::platform
