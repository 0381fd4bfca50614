// Test support for crash-consistency tests: runs a child program again and again, killing it at a
// seeded random moment, until a run ends by itself.
//
//   kill_runs_testing::Plan plan{.Program = path, .Args = {...}, .Seed = seed, .Span = undisturbed.Took,
//                                .MaxKills = 8, .Budget = 3min, .RunLimit = 5min, .OutputDir = dir};
//   kill_runs_testing::Outcome out = kill_runs_testing::RunUntilDone(plan);
//   ASSERT_OK(out.Err) << kill_runs_testing::Describe(out);
//
// A kill is SIGKILL to the child's process group: the child and every program it started (image
// and video tools) end at once, as when the machine loses power, and nothing of the child runs
// into the next run. Each child starts in a process group of its own, with standard input from
// /dev/null and standard output and error into one file per run (OutputDir/run-<n>.log), so the
// test can show what a run had done when it was killed.
//
// For a kill at a chosen moment (a request the fake service saw), Child starts one run and the
// test kills it when it likes:
//
//   kill_runs_testing::Child child = kill_runs_testing::Child::Start(path, args, dir + "/held.log");
//   ASSERT_TRUE(fake.WaitForRequests("PUT", "/api/v1/media/confirm-upload", 1));
//   kill_runs_testing::Run run = child.Finish();  // run.Killed
//
// The kill delays come from the seed alone: a plan with the same seed and span draws the same
// delays in the same order (the budget may end the killing earlier on a slower machine). Not
// thread-safe: one plan at a time per process, from one thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "utils/error.h"

extern char** environ;

namespace orvanta::exec::kill_runs_testing {

using Millis = std::chrono::milliseconds;

// One run of the child.
struct Run {
  std::optional<Millis> KillAfter;  // the delay drawn for it; none for an undisturbed run
  bool Killed = false;              // its limit (the delay, or the run limit) passed first
  int ExitCode = -1;                // the status it exited with when it ended by itself; -1 otherwise
  int Signal = 0;                   // the signal that ended it when not killed by us
  Millis Took{0};
  std::string OutputPath;  // its standard output and error
  Error Err;               // it could not be started, or not waited for (it was killed then)

  // What it wrote, read from OutputPath.
  std::string Output() const {
    std::ifstream in(OutputPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

struct Plan {
  std::string Program;
  std::vector<std::string> Args{};
  uint64_t Seed = 0;
  // Kill delays are drawn uniformly from [0, Span): give the length of an undisturbed run, so
  // that kills reach every stage of it.
  Millis Span{1000};
  // At most this many runs are killed; after that, or once Budget has passed since the first
  // run began, runs go on undisturbed.
  int MaxKills = 8;
  Millis Budget{std::chrono::minutes(3)};
  // An undisturbed run that lasts longer is killed and fails the plan.
  Millis RunLimit{std::chrono::minutes(5)};
  std::string OutputDir;
  // Called before each run with its number (from 1): a test takes stock there of what the runs
  // before left, to tell what the next one did.
  std::function<void(int)> BeforeRun{};
};

struct Outcome {
  std::vector<Run> Runs;
  int Kills = 0;
  // Empty when the last run exited with status 0. Otherwise "run <n> could not be run: ...",
  // "run <n> exited with status <s>", "run <n> ended by signal <s>" or "run <n> passed the run
  // limit of <ms>ms".
  Error Err;
};

namespace detail {

// Whether a process of the group is still there (zombies, which nobody may reap, do not count).
inline bool groupAlive(pid_t pgid) {
  DIR* dir = opendir("/proc");
  if (!dir) return false;
  bool alive = false;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold anything, so read after its last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == pgid && state != 'Z') {
      alive = true;
      break;
    }
  }
  closedir(dir);
  return alive;
}

// Kills the group and waits, up to a few seconds, until none of it runs any more (a process in
// uninterruptible sleep ends only when its call returns).
inline void killGroup(pid_t pgid) {
  ::kill(-pgid, SIGKILL);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (groupAlive(pgid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(Millis(5));
  }
}

}  // namespace detail

// One started child, for a test that kills it on an event of its own (a request the fake
// service saw) rather than after a delay. Start it, Wait for it with a limit as often as needed,
// then Finish: its group is killed (also after a child that ended by itself, so nothing it
// started outlives it) and the child reaped. Destroying an unfinished child finishes it.
class Child {
 public:
  // A child that could not be started finishes at once with Run::Err set.
  static Child Start(const std::string& program, const std::vector<std::string>& args, const std::string& outputPath) {
    Child c;
    c.run_.OutputPath = outputPath;
    const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
      c.run_.Err = Errorf("open {}: {}", outputPath, std::strerror(errno));
      return c;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    c.start_ = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out);
    if (rc != 0) {
      c.run_.Err = Errorf("posix_spawn {}: {}", program, std::strerror(rc));
      return c;
    }
    c.pid_ = pid;
    // The child's end shows on a descriptor of its own, so a wait has a limit without polling.
    c.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (c.pidfd_ < 0) c.waited_ = Errorf("pidfd_open: {}", std::strerror(errno));
    return c;
  }

  Child(Child&& other) noexcept
      : run_(std::move(other.run_)),
        pid_(std::exchange(other.pid_, 0)),
        pidfd_(std::exchange(other.pidfd_, -1)),
        start_(other.start_),
        ended_(other.ended_),
        waited_(std::move(other.waited_)) {}
  Child& operator=(Child&&) = delete;
  ~Child() {
    if (pid_ > 0) (void)Finish();
  }

  // Waits up to `limit` for the child to end by itself; true when it has.
  bool Wait(Millis limit) {
    if (ended_ || pid_ <= 0 || waited_) return ended_;
    pollfd p{.fd = pidfd_, .events = POLLIN, .revents = 0};
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
      if (left <= Millis(0)) return false;
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) return ended_ = true;
      if (n < 0 && errno != EINTR) {
        waited_ = Errorf("poll: {}", std::strerror(errno));
        return false;
      }
    }
  }

  // Kills the child's group, reaps it and gives the run's record: Killed when it had not ended by
  // itself, else its exit status or signal.
  Run Finish() {
    if (pid_ <= 0) return run_;
    run_.Killed = !ended_ && !waited_;
    detail::killGroup(pid_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
    run_.Took = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start_);
    if (WIFEXITED(status)) {
      run_.ExitCode = WEXITSTATUS(status);
      run_.Killed = false;  // it exited in the moment before the kill
    } else if (WIFSIGNALED(status) && !run_.Killed && !waited_) {
      run_.Signal = WTERMSIG(status);
    }
    run_.Err = waited_;
    return run_;
  }

 private:
  Child() = default;
  Run run_;
  pid_t pid_ = 0;
  int pidfd_ = -1;
  std::chrono::steady_clock::time_point start_{};
  bool ended_ = false;
  Error waited_;
};

// Runs the program once, killing it with its group when `limit` passes first.
inline Run RunOnce(const std::string& program, const std::vector<std::string>& args, Millis limit,
                   const std::string& outputPath) {
  Child child = Child::Start(program, args, outputPath);
  child.Wait(limit);
  return child.Finish();
}

// Runs the plan: killed runs until MaxKills or Budget, then undisturbed ones, until a run ends by
// itself. The first run that fails ends the plan (see Outcome::Err).
inline Outcome RunUntilDone(const Plan& plan) {
  Outcome outcome;
  std::mt19937_64 rng(plan.Seed);
  const auto begin = std::chrono::steady_clock::now();
  const uint64_t span = static_cast<uint64_t>(std::max<int64_t>(plan.Span.count(), 1));
  for (int n = 1;; n++) {
    const bool mayKill = outcome.Kills < plan.MaxKills && std::chrono::steady_clock::now() - begin < plan.Budget;
    // Drawn from the seed alone (not through a distribution, whose results the library may
    // change), so a seed replays on any build.
    const std::optional<Millis> delay = mayKill ? std::optional(Millis(rng() % span)) : std::nullopt;
    if (plan.BeforeRun) plan.BeforeRun(n);
    Run run = RunOnce(plan.Program, plan.Args, delay.value_or(plan.RunLimit),
                      fmt::format("{}/run-{:02d}.log", plan.OutputDir, n));
    run.KillAfter = delay;
    outcome.Runs.push_back(run);
    if (run.Err) {
      outcome.Err = Errorf("run {} could not be run: {}", n, run.Err.Text());
      return outcome;
    }
    if (run.Killed) {
      if (!delay) {
        outcome.Err = Errorf("run {} passed the run limit of {}ms", n, plan.RunLimit.count());
        return outcome;
      }
      outcome.Kills++;
      continue;
    }
    if (run.Signal != 0) {
      outcome.Err = Errorf("run {} ended by signal {}", n, run.Signal);
    } else if (run.ExitCode != 0) {
      outcome.Err = Errorf("run {} exited with status {}", n, run.ExitCode);
    }
    return outcome;
  }
}

// One line per run: its number, the delay drawn, how it ended and how long it took, and the last
// line it wrote (where a killed run was).
inline std::string Describe(const Outcome& outcome) {
  std::string text;
  int n = 0;
  for (const Run& run : outcome.Runs) {
    n++;
    std::string last = run.Output();
    last.erase(last.find_last_not_of('\n') + 1);
    last.erase(0, last.rfind('\n') + 1);  // npos + 1 is 0: a single line stays whole
    const std::string how = run.Killed        ? "killed"
                            : run.Err         ? "not run: " + run.Err.Text()
                            : run.Signal != 0 ? fmt::format("signal {}", run.Signal)
                                              : fmt::format("exit {}", run.ExitCode);
    text += fmt::format("run {:2d}: delay {:>7} {:<8} after {:6}ms | {}\n", n,
                        run.KillAfter ? fmt::format("{}ms", run.KillAfter->count()) : "-", how, run.Took.count(), last);
  }
  return text;
}

// A seeded sequence is replayed by setting ORVANTA_KILL_SEED and ORVANTA_KILL_SPAN_MS to what an
// earlier run printed: the same seed over the same span draws the same kill delays.
//
// The replayed span, or none when ORVANTA_KILL_SPAN_MS is unset (the test then measures an
// undisturbed run).
inline std::optional<Millis> ReplaySpan() {
  const char* v = std::getenv("ORVANTA_KILL_SPAN_MS");
  if (!v || !*v) return std::nullopt;
  return Millis(std::stoll(v));
}

// The sequence's seed (ORVANTA_KILL_SEED, else a fresh one), printed with the span so that the
// sequence can be replayed.
inline uint64_t SequenceSeed(Millis span) {
  const char* v = std::getenv("ORVANTA_KILL_SEED");
  const uint64_t seed = v && *v ? std::stoull(v) : uint64_t(std::random_device{}());
  fmt::print("kill sequence: ORVANTA_KILL_SEED={} ORVANTA_KILL_SPAN_MS={}\n", seed, span.count());
  return seed;
}

}  // namespace orvanta::exec::kill_runs_testing
