// Child processes: one program started with an argument vector (never through a shell), its
// output and error output captured, its input optionally fed from a Reader, and the child killed
// when the caller's context ends.
//
//   exec::Command cmd{.Path = "/usr/bin/ffprobe", .Args = {"-v", "error", "file:/tmp/a.mp4"}};
//   exec::Output out = cmd.Run(ctx);
//   if (out.Err) ...  // out.Stdout and out.Stderr hold what the child wrote either way
//
// What Run guarantees:
//  - The child gets exactly Path and Args as its argument vector; nothing is split or quoted.
//  - It inherits only descriptors 0 to 2: standard input is /dev/null or a pipe fed from Stdin,
//    standard output and standard error are pipes that Run drains as the child writes (so a
//    chatty child never blocks on a full pipe). Every other descriptor of this process is closed
//    in the child before the program runs, close-on-exec or not, whichever thread opened it
//    while the child started; the run's own descriptors are close-on-exec from their creation.
//    It starts with default signal dispositions and an empty signal mask, whatever the caller's
//    process has set.
//  - Stdin is copied on a thread of its own. When the child stops reading (it exits or closes
//    its input), the copy ends quietly: the broken pipe neither raises SIGPIPE in this process
//    nor becomes the run's error.
//  - When the context ends while the child runs, the child is killed (SIGKILL).
//  - When this process ends while the child runs, however it ends (killed, crashed), the child
//    is killed too (SIGKILL): it is started with the parent-death signal armed, and its parent
//    in that sense is the thread that called Run, which Run holds until the child is reaped. So
//    the signal fires only when the process goes, never because a worker thread ended. A child
//    whose process went before the signal was armed ends before running the program.
//  - Run returns only after the child has been reaped and every thread it started has ended: no
//    child, zombie or thread outlives it.
//
// Thread safety: a Command is a plain value; any number of runs may go on at once on different
// threads. Stdin is read by one thread of the run and must not be used elsewhere meanwhile.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/context.h"
#include "utils/error.h"
#include "utils/reader.h"

namespace orvanta::exec {

struct Output {
  std::string Stdout;
  std::string Stderr;
  // The child's exit status; -1 when it never started or was ended by a signal (killed on
  // cancellation included).
  int ExitCode = -1;
  // The child's process id once started, else 0 (for diagnostics; the process is reaped).
  int Pid = 0;
  // Empty when the child exited with status 0. Otherwise, in this order of precedence:
  //  - nothing started: the context's error when it had already ended; a NUL byte in the path
  //    or an argument: "exec: argument contains a NUL byte"; a bare name not found on the search path:
  //    `exec: "<name>": executable file not found in $PATH`; a failed set-up of pipes or the
  //    child's descriptors: "<call>: <reason>" ("pipe: ...", "mmap: ..."); a failed start, its
  //    descriptors included: "fork/exec <path>: <reason>" (kind NotExist when the program does
  //    not exist);
  //  - killed because the context ended: the context's error itself (Cancelled or
  //    DeadlineExceeded), so that callers can test it by kind;
  //  - "exit status <n>" for a non-zero status, "signal: <name>" for a child ended by a signal;
  //  - the Stdin reader's error, when the child exited with status 0.
  Error Err;
};

struct Command {
  // The program. A path with a "/" is run as it is; a bare name is looked up with LookPath on
  // SearchPath (or $PATH when that is absent).
  std::string Path{};
  // The arguments after the program's own name (argv[1] onwards).
  std::vector<std::string> Args{};
  // Standard input; /dev/null when null. Must stay valid until Run returns.
  Reader* Stdin = nullptr;
  std::optional<std::string> SearchPath{};

  // Starts the program and waits for it (or kills it when ctx ends first); see above.
  Output Run(const Context& ctx) const;
};

// The first executable regular file called `name` in the folders of `searchPath` (separated by
// ":"). Empty and relative entries (such as "" or ".") are skipped, so the working folder is
// never searched. Fails with `exec: "<name>": executable file not found in $PATH`.
Result<std::string> LookPath(const std::string& name, const std::string& searchPath);

}  // namespace orvanta::exec
