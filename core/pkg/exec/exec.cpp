#include "exec/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "utils/executor.h"
#include "utils/fs.h"
#include "utils/text.h"

extern char** environ;

namespace orvanta::exec {
namespace {

constexpr size_t kChunk = 64 * 1024;

Error errnoError(std::string_view op, int err) { return Errorf("{}: {}", op, std::strerror(err)); }

// A descriptor at 3 or above, close-on-exec, so that the spawn's dup2 onto 0, 1 and 2 never
// overwrites a descriptor that a later dup2 still needs.
Error liftAboveStdio(UniqueFd& fd) {
  if (fd.Get() > 2) return {};
  int moved = fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return errnoError("fcntl", errno);
  fd = UniqueFd(moved);
  return {};
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(errnoError("pipe", errno));
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (Error err = liftAboveStdio(p.read)) return Fail(err);
  if (Error err = liftAboveStdio(p.write)) return Fail(err);
  return p;
}

Error setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errnoError("fcntl", errno);
  return {};
}

// Reads what is available from a non-blocking descriptor into out. Returns false once the
// descriptor is at its end or failed (the caller stops watching it).
bool readAvailable(int fd, std::string& out, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      out.append(buf.data(), size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

void wake(int fd) {
  uint64_t one = 1;
  // A full counter already wakes the reader; nothing to do on failure.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

std::string signalName(int sig) {
  const char* name = strsignal(sig);
  std::string s = name ? name : fmt::format("signal {}", sig);
  if (!s.empty()) s[0] = LowerAscii(s[0]);
  return s;
}

// What the child needs between its start and the program's, prepared by the parent. The child
// runs in the parent's memory (on a stack of its own) while the parent's thread waits, so it
// only reads this record and makes raw system calls: no allocation, no library state, no
// sanitizer hooks.
struct childSetup {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdio[3] = {-1, -1, -1};  // become descriptors 0, 1 and 2
  pid_t parent = 0;             // this process
  int fdLimit = 0;              // for closing descriptors where close_range is missing
  volatile int err = 0;         // the errno of the step that failed; written before the child ends
};

// The kernel's struct sigaction. SIG_DFL is 0, so the record that sets a signal's default is all
// zeroes whatever the architecture's field order.
struct kernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void childFailed(childSetup* s, int err) {
  s->err = err;
  for (;;) syscall(SYS_exit_group, 127);
}

__attribute__((no_sanitize("address", "undefined"))) int childMain(void* arg) {
  auto* s = static_cast<childSetup*>(arg);
  // Every signal is blocked (the parent blocked them before the start): no handler of the
  // parent can run here. Reset them all to their defaults before anything is unblocked.
  kernelSigaction dfl;
  dfl.handler = SIG_DFL;
  dfl.flags = 0;
  dfl.restorer = nullptr;
  dfl.mask = 0;
  for (int sig = 1; sig < 65; sig++) {
    if (sig != SIGKILL && sig != SIGSTOP) syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
  // The child dies with the thread that started it, which Run holds until the child is reaped:
  // so it dies when this process does, however that ends. When the process already went before
  // the signal was armed, the child has been handed to another parent: it stops here.
  if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) childFailed(s, errno);
  if (pid_t(syscall(SYS_getppid)) != s->parent) childFailed(s, ESRCH);
  for (int fd = 0; fd < 3; fd++) {
    if (syscall(SYS_dup3, s->stdio[fd], fd, 0) < 0) childFailed(s, errno);
  }
  // Nothing above 2 reaches the program, whichever thread opened it and however.
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    for (int fd = 3; fd < s->fdLimit; fd++) syscall(SYS_close, fd);
  }
  uint64_t none = 0;
  if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) != 0) childFailed(s, errno);
  syscall(SYS_execve, s->program, s->argv, s->envp);
  childFailed(s, errno);
}

// Starts the child on the caller's thread, which is suspended until the child has started the
// program or failed. The child's pid, or the errno of its start ("fork/exec") or of the set-up
// that preceded it (another text); a child that failed has been reaped.
Result<pid_t> startChild(childSetup& setup, const std::string& program) {
  constexpr size_t kStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return Fail(errnoError("mmap", errno));
  rlimit files{};
  setup.fdLimit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < (1u << 20) ? int(files.rlim_cur) : 1 << 20;
  setup.parent = ::getpid();
  setup.err = 0;

  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone(childMain, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  const int cloneErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);

  if (pid < 0) return Fail(PathError("fork/exec", program, cloneErr));
  if (int err = setup.err; err != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(PathError("fork/exec", program, err));
  }
  return pid;
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Copies the reader into fd until the reader ends or the child stops reading. Runs on its own
// thread with SIGPIPE blocked, so a write to a closed pipe fails with EPIPE instead of raising
// the signal; a SIGPIPE left pending on this thread is taken before it ends.
Error feed(Reader& in, UniqueFd fd) {
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);

  Error result;
  bool broken = false;
  std::vector<uint8_t> buf(kChunk);
  while (!broken) {
    Result<size_t> n = in.Read(buf);
    if (!n) {
      result = n.error();
      break;
    }
    if (*n == 0) break;
    size_t off = 0;
    while (off < *n) {
      ssize_t w = ::write(fd.Get(), buf.data() + off, *n - off);
      if (w >= 0) {
        off += size_t(w);
      } else if (errno == EINTR) {
        continue;
      } else {
        if (errno == EPIPE) {
          broken = true;
        } else {
          result = errnoError("write standard input", errno);
        }
        break;
      }
    }
    if (result) break;
  }
  fd = UniqueFd();  // the child sees the end of its input
  if (broken) {
    timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
    }
  }
  return result;
}

}  // namespace

Result<std::string> LookPath(const std::string& name, const std::string& searchPath) {
  if (!name.empty() && name.find('/') == std::string::npos) {
    size_t start = 0;
    for (;;) {
      size_t end = searchPath.find(':', start);
      std::string_view dir = std::string_view(searchPath).substr(start, end == std::string::npos ? end : end - start);
      // Only absolute folders: an empty or relative entry would mean the working folder.
      if (!dir.empty() && dir.front() == '/') {
        std::string candidate = fmt::format("{}/{}", dir, name);
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
            ::access(candidate.c_str(), X_OK) == 0) {
          return candidate;
        }
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return Fail(Errorf("exec: \"{}\": executable file not found in $PATH", name));
}

Output Command::Run(const Context& ctx) const {
  Output out;
  if (ctx.Done()) {
    out.Err = ctx.Err();
    return out;
  }
  if (hasNul(Path)) {
    out.Err = Error("exec: argument contains a NUL byte");
    return out;
  }
  for (const std::string& a : Args) {
    if (hasNul(a)) {
      out.Err = Error("exec: argument contains a NUL byte");
      return out;
    }
  }

  std::string program = Path;
  if (Path.find('/') == std::string::npos) {
    const char* envPath = ::getenv("PATH");
    Result<std::string> found = LookPath(Path, SearchPath ? *SearchPath : std::string(envPath ? envPath : ""));
    if (!found) {
      out.Err = found.error();
      return out;
    }
    program = std::move(*found);
  }

  // Every descriptor made here is close-on-exec from its creation; the child's ends reach it
  // only through dup2 onto 0, 1 and 2.
  auto failed = [&out](Error err) {
    out.Err = std::move(err);
    return out;
  };
  Result<Pipe> stdoutPipe = makePipe();
  if (!stdoutPipe) return failed(stdoutPipe.error());
  Result<Pipe> stderrPipe = makePipe();
  if (!stderrPipe) return failed(stderrPipe.error());
  UniqueFd childIn;
  UniqueFd feedFd;
  if (Stdin) {
    Result<Pipe> p = makePipe();
    if (!p) return failed(p.error());
    childIn = std::move(p->read);
    feedFd = std::move(p->write);
  } else {
    Result<UniqueFd> devNull = OpenFile("/dev/null", O_RDONLY);
    if (!devNull) return failed(devNull.error());
    childIn = std::move(*devNull);
    if (Error err = liftAboveStdio(childIn)) return failed(err);
  }
  for (int fd : {stdoutPipe->read.Get(), stderrPipe->read.Get()}) {
    if (Error err = setNonBlocking(fd)) return failed(err);
  }
  UniqueFd wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd) return failed(errnoError("eventfd", errno));

  std::vector<char*> argv;
  argv.reserve(Args.size() + 2);
  argv.push_back(const_cast<char*>(Path.c_str()));
  for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  childSetup setup;
  setup.program = program.c_str();
  setup.argv = argv.data();
  setup.envp = environ;
  setup.stdio[0] = childIn.Get();
  setup.stdio[1] = stdoutPipe->write.Get();
  setup.stdio[2] = stderrPipe->write.Get();
  Result<pid_t> started = startChild(setup, program);
  if (!started) return failed(started.error());
  const pid_t pid = *started;
  out.Pid = pid;
  // Only the child holds these ends now, so its exit ends the pipes.
  childIn = UniqueFd();
  stdoutPipe->write = UniqueFd();
  stderrPipe->write = UniqueFd();

  Error feedErr;
  std::thread feeder;
  if (Stdin) {
    feeder = std::thread([&, fd = std::move(feedFd)]() mutable {
      RunCatchingAll("exec stdin", [&] { feedErr = feed(*Stdin, std::move(fd)); });
    });
  }

  // Waits for the child's end without reaping it, so the pid stays ours (and safe to kill)
  // until this thread reaps it below.
  std::atomic<bool> exited = false;
  std::thread waiter([&] {
    RunCatchingAll("exec wait", [&] {
      siginfo_t info;
      while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
    });
    exited.store(true, std::memory_order_release);
    wake(wakeFd.Get());
  });

  CancelHook hook = ctx.OnCancel([w = wakeFd.Get()] { wake(w); });

  bool killed = false;
  std::vector<char> buf(kChunk);
  pollfd fds[3] = {{stdoutPipe->read.Get(), POLLIN, 0}, {stderrPipe->read.Get(), POLLIN, 0}, {wakeFd.Get(), POLLIN, 0}};
  std::string* sinks[2] = {&out.Stdout, &out.Stderr};
  while (!exited.load(std::memory_order_acquire)) {
    if (!killed && ctx.Done()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      // Cannot watch the pipes any more: end the child rather than wait blind.
      if (!killed) ::kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd >= 0 && fds[i].revents != 0 && !readAvailable(fds[i].fd, *sinks[i], buf)) fds[i].fd = -1;
    }
    if (fds[2].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wakeFd.Get(), &count, sizeof count);
    }
  }
  hook.Reset();
  waiter.join();
  // Everything the child wrote before it ended is in the pipes; take it without waiting for
  // any process that may have inherited the write ends.
  for (int i = 0; i < 2; i++) {
    if (fds[i].fd >= 0) readAvailable(fds[i].fd, *sinks[i], buf);
  }

  int status = 0;
  pid_t reaped;
  while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (feeder.joinable()) feeder.join();

  if (reaped < 0) {
    out.Err = errnoError("wait", errno);
    return out;
  }
  if (WIFEXITED(status)) out.ExitCode = WEXITSTATUS(status);
  if (killed) {
    out.Err = ctx.Err();
  } else if (WIFEXITED(status) && out.ExitCode != 0) {
    out.Err = Errorf("exit status {}", out.ExitCode);
  } else if (WIFSIGNALED(status)) {
    out.Err = Errorf("signal: {}{}", signalName(WTERMSIG(status)), WCOREDUMP(status) ? " (core dumped)" : "");
  } else {
    out.Err = feedErr;
  }
  return out;
}

}  // namespace orvanta::exec
