// The desktop platform's lazy runs of ffmpeg and ffprobe.
#include <fmt/format.h>

#include "platform/desktop_platform.h"

namespace orvanta::platform {

ToolTask::ToolTask(slog::Logger logger, ToolFolders where, std::string tool, std::vector<std::string> args,
                   std::shared_ptr<Reader> in, std::chrono::milliseconds limit)
    : logger_(std::move(logger)),
      where_(std::move(where)),
      tool_(std::move(tool)),
      args_(std::move(args)),
      in_(std::move(in)),
      limit_(limit) {
  // Made here rather than in StartTask, so CancelTask has a function to call before the run
  // begins. A cancel that comes first leaves StartTask with a context that has already ended.
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

void ToolTask::CancelTask() { cancel_(); }

// Stdout comes first and stderr follows with no separator: "ab" and "cd" give "abcd". StartTask
// stores both under the same lock, so a reader never sees one without the other.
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

int ToolTask::ExitCode() {
  std::lock_guard lock(mu_);
  return exitCode_;
}

// Runs the tool on the calling thread and takes mu_ only to store the outcome, so the getters do
// not wait for a run in progress.
Error ToolTask::StartTask() {
  bool debug = logger_.Enabled(slog::LevelDebug);
  if (debug) logger_.Debug("calling " + detail::joinCommand(tool_, args_));
  // The limit counts from here, not from the task's construction. As a child of ctx_, this context
  // also ends when CancelTask is called.
  auto [ctx, stop] = WithTimeout(ctx_, limit_);
  ToolOutput run = in_ ? platform::CallFFMPEGReader(ctx, *in_, tool_, args_, where_)
                       : platform::CallFFMPEG(ctx, tool_, args_, where_);
  stop();
  // Only a timeout gets this text; a cancelled run keeps its own error. A limit of 1500 ms reads
  // as "1.5s".
  if (Is(run.Err, ErrorKind::DeadlineExceeded)) {
    run.Err = Wrap(run.Err, fmt::format("{} ran past its time limit of {:g}s", tool_, std::chrono::duration<double>(limit_).count()));
  }
  // The output itself stays out of the log: it names files and carries every tag of the media, positions included.
  if (debug) {
    logger_.Debug(tool_ + " finished", slog::Int("exit", run.ExitCode), slog::Int("stdout_bytes", static_cast<int64_t>(run.Stdout.size())),
                  slog::Int("stderr_bytes", static_cast<int64_t>(run.Stderr.size())));
  }
  // Must come before the moves below, since it reads both outputs. They are stored for a failed
  // run too.
  Error err = wrapCommandOutputError(run.Err, run.ExitCode, run.Command, args_, run.Stdout, run.Stderr);
  std::lock_guard lock(mu_);
  stdout_ = std::move(run.Stdout);
  stderr_ = std::move(run.Stderr);
  exitCode_ = run.ExitCode;
  return err;
}

// The null reader makes StartTask run the tool without an input stream. The time limit is fixed
// now, from inputBytes, so a later SetToolLimit does not change this task.
Result<std::shared_ptr<ToolTask>> DesktopPlatform::CallFFMPEG(const std::string& tool, std::vector<std::string> args,
                                                              int64_t inputBytes) {
  // The task holds copies, not the platform, so it may outlive it.
  return std::make_shared<ToolTask>(logger_, tools_, tool, std::move(args), nullptr, ToolLimit().For(inputBytes));
}

Result<std::shared_ptr<ToolTask>> DesktopPlatform::CallFFMPEGReader(const std::string& tool,
                                                                    std::vector<std::string> args,
                                                                    std::shared_ptr<Reader> in, int64_t inputBytes) {
  return std::make_shared<ToolTask>(logger_, tools_, tool, std::move(args), std::move(in),
                                    ToolLimit().For(inputBytes));
}

void DesktopPlatform::SetToolLimit(ToolTimeLimit limit) {
  std::lock_guard lock(mu_);
  toolLimit_ = limit;
}

ToolTimeLimit DesktopPlatform::ToolLimit() const {
  std::lock_guard lock(mu_);
  return toolLimit_;
}

}  // namespace orvanta::platform
