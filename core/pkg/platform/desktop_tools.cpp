// The desktop platform's lazy runs of ffmpeg and ffprobe.
#include <fmt/format.h>

#include "platform/desktop_platform.h"

namespace orvanta::platform {

ToolTask::ToolTask(slog::Logger logger, ToolFolders where, std::string tool, std::vector<std::string> args,
                   std::shared_ptr<Reader> in)
    : logger_(std::move(logger)),
      where_(std::move(where)),
      tool_(std::move(tool)),
      args_(std::move(args)),
      in_(std::move(in)) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

void ToolTask::CancelTask() { cancel_(); }

std::string ToolTask::Result() {
  std::lock_guard lock(mu_);
  return stdout_ + stderr_;
}

std::string ToolTask::Stdout() {
  std::lock_guard lock(mu_);
  return stdout_;
}

std::string ToolTask::Stderr() {
  std::lock_guard lock(mu_);
  return stderr_;
}

Error ToolTask::StartTask() {
  bool debug = logger_.Enabled(slog::LevelDebug);
  if (debug) logger_.Debug("calling " + detail::joinCommand(tool_, args_));
  ToolOutput run = in_ ? platform::CallFFMPEGReader(ctx_, *in_, tool_, args_, where_)
                       : platform::CallFFMPEG(ctx_, tool_, args_, where_);
  // The output itself stays out of the log: it names files and carries every tag of the media, positions included.
  if (debug) {
    logger_.Debug(tool_ + " finished", slog::Int("exit", run.ExitCode), slog::Int("stdout_bytes", static_cast<int64_t>(run.Stdout.size())),
                  slog::Int("stderr_bytes", static_cast<int64_t>(run.Stderr.size())));
  }
  Error err = wrapCommandOutputError(run.Err, run.ExitCode, run.Command, args_, run.Stdout, run.Stderr);
  std::lock_guard lock(mu_);
  stdout_ = std::move(run.Stdout);
  stderr_ = std::move(run.Stderr);
  return err;
}

Result<std::shared_ptr<ToolTask>> DesktopPlatform::CallFFMPEG(const std::string& tool, std::vector<std::string> args) {
  // The task holds copies, not the platform, so it may outlive it.
  return std::make_shared<ToolTask>(logger_, tools_, tool, std::move(args), nullptr);
}

Result<std::shared_ptr<ToolTask>> DesktopPlatform::CallFFMPEGReader(const std::string& tool,
                                                                    std::vector<std::string> args,
                                                                    std::shared_ptr<Reader> in) {
  return std::make_shared<ToolTask>(logger_, tools_, tool, std::move(args), std::move(in));
}

}  // namespace orvanta::platform
