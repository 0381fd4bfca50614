#include "exec/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exec/exec_testing.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::exec {
namespace {

using namespace std::chrono_literals;
using temp_dir_testing::TempDir;

// Time limits that only a hung run reaches.
constexpr auto kLimit = 60s;

Output run(std::string path, std::vector<std::string> args, Reader* in = nullptr) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kLimit);
  return Command{.Path = std::move(path), .Args = std::move(args), .Stdin = in}.Run(ctx);
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 131 + i / 251);
  return v;
}

TEST(CommandTest, ArgumentsReachTheChildUnchanged) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"a b", "", "x|||y", "-n", "--", "'\"`$(id)`;|&", "\\", "ü\t\n"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> full = {"[%s]"};
    full.insert(full.end(), args.begin(), args.end());
    Output out = run("printf", full);
    ASSERT_OK(out.Err);
    std::string want;
    for (const auto& a : args) want += "[" + a + "]";
    if (args.empty()) want = "[]";  // printf applies its format once without arguments
    EXPECT_EQ(out.Stdout, want);
    EXPECT_EQ(out.ExitCode, 0);
  }
}

TEST(CommandTest, OutputsExitStatusAndStartFailures) {
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string stdout_, stderr_;
    int exitCode;
    std::string err;  // empty: no error
    bool started;
  };
  const Case cases[] = {
      {"/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, "out\n", "err\n", 3, "exit status 3", true},
      {"/bin/sh", {"-c", "printf x; exit 0"}, "x", "", 0, "", true},
      {"/bin/sh", {"-c", "echo gone >&2; kill -9 $$"}, "", "gone\n", -1, "signal: killed", true},
      {"/nonexistent/tool", {}, "", "", -1, "fork/exec /nonexistent/tool: No such file or directory", false},
      {"no-such-tool-for-orvanta", {}, "", "", -1,
       "exec: \"no-such-tool-for-orvanta\": executable file not found in $PATH", false},
      {"/bin/echo", {std::string("a\0b", 3)}, "", "", -1, "exec: argument contains a NUL byte", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + (c.args.empty() ? "" : c.args.back()));
    Output out = run(c.path, c.args);
    EXPECT_EQ(out.Stdout, c.stdout_);
    EXPECT_EQ(out.Stderr, c.stderr_);
    EXPECT_EQ(out.ExitCode, c.exitCode);
    EXPECT_EQ(out.Err ? out.Err.Text() : "", c.err);
    EXPECT_EQ(out.Pid != 0, c.started);
    if (c.started) {
      EXPECT_TRUE(exec_testing::Reaped(out.Pid));
    }
  }
  EXPECT_TRUE(Is(run("/nonexistent/tool", {}).Err, ErrorKind::NotExist));
}

TEST(CommandTest, BothPipesAreDrainedWhileTheChildRuns) {
  // Far more than a pipe holds, error output first: a runner that read standard output to its end
  // before standard error would wait forever (the time limit then fails the test).
  Output out = run("/bin/sh", {"-c",
                               "head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero; "
                               "head -c 300000 /dev/zero >&2"});
  ASSERT_OK(out.Err);
  EXPECT_EQ(out.Stdout.size(), 300000u);
  EXPECT_EQ(out.Stderr.size(), 600000u);
}

// Gives `good` bytes, then fails.
class FailingReader final : public Reader {
 public:
  explicit FailingReader(size_t good) : left_(good) {}
  Result<size_t> Read(std::span<uint8_t> dst) override {
    if (left_ == 0) return Fail(Error("source broke"));
    size_t n = std::min(left_, dst.size());
    std::fill_n(dst.begin(), n, uint8_t('z'));
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
};

TEST(CommandTest, StandardInputIsFedAndABrokenPipeIsQuiet) {
  std::vector<uint8_t> data = pattern(3 << 20);
  {
    BytesReader in(data);
    Output out = run("cat", {}, &in);
    ASSERT_OK(out.Err);
    EXPECT_EQ(out.Stdout, std::string(data.begin(), data.end()));
  }
  // Children that stop reading early or never read: the feeding ends quietly.
  for (std::vector<std::string> args : {std::vector<std::string>{"-c", "head -c 10"}, {"-c", "exit 0"}}) {
    BytesReader in(data);
    Output out = run("/bin/sh", args, &in);
    EXPECT_OK(out.Err) << args[1];
    EXPECT_EQ(out.ExitCode, 0);
    EXPECT_EQ(out.Stdout, args[1] == "exit 0" ? "" : std::string(data.begin(), data.begin() + 10));
  }
  {
    // Without input the child reads an empty standard input.
    Output out = run("cat", {});
    ASSERT_OK(out.Err);
    EXPECT_EQ(out.Stdout, "");
  }
  {
    // A failing source is the run's error when the child itself succeeded.
    FailingReader in(100000);
    Output out = run("cat", {}, &in);
    EXPECT_EQ(out.Err ? out.Err.Text() : "", "source broke");
    EXPECT_EQ(out.Stdout, std::string(100000, 'z'));
  }
}

TEST(CommandTest, TheChildInheritsOnlyStandardDescriptors) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  for (int fd : {0, 1, 2}) {
    Output out = run("/usr/bin/test", {"-e", "/proc/self/fd/" + std::to_string(fd)});
    EXPECT_EQ(out.ExitCode, 0) << fd;
  }
  Output out = run("/usr/bin/test", {"-e", "/proc/self/fd/" + std::to_string(leaked)});
  EXPECT_EQ(out.ExitCode, 1) << "descriptor " << leaked << " reached the child";
  ::close(leaked);
}

// The descriptors a child holds, as `ls -l /proc/self/fd/` run as that child lists them: each
// number with what it refers to. ls's own handle on the listed folder is left out.
std::map<int, std::string> ownDescriptors(const Output& out) {
  std::map<int, std::string> fds;
  std::istringstream lines(out.Stdout);
  for (std::string line; std::getline(lines, line);) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;  // "total 0"
    size_t space = line.rfind(' ', arrow - 1);
    int fd = std::stoi(line.substr(space + 1, arrow - space - 1));
    std::string target = line.substr(arrow + 4);
    if (target == "/proc/" + std::to_string(out.Pid) + "/fd") continue;
    fds[fd] = target;
  }
  return fds;
}

TEST(CommandTest, AChildStartedWhileOtherThreadsOpenDescriptorsHoldsOnlyItsStandardOnes) {
  // Descriptors of this process that are not close-on-exec, as a library may leave them: some
  // held for the whole test, more opened and closed by other threads while children start, and
  // the pipes of other runs going on at the same time.
  int heldFile = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  int heldPipe[2];
  ASSERT_GE(heldFile, 3);
  ASSERT_EQ(::pipe(heldPipe), 0);
  std::atomic<bool> stop = false;
  std::vector<std::thread> others;
  for (int i = 0; i < 2; i++) {
    others.emplace_back([&] {
      while (!stop) {
        int f = ::open("/dev/null", O_RDONLY);
        int p[2];
        bool piped = ::pipe(p) == 0;
        if (f >= 0) ::close(f);
        if (piped) {
          ::close(p[0]);
          ::close(p[1]);
        }
      }
    });
  }
  others.emplace_back([&] {
    std::vector<uint8_t> data = pattern(64 << 10);
    while (!stop) {
      BytesReader in(data);
      (void)run("/bin/cat", {}, &in);
    }
  });

  for (int i = 0; i < 40; i++) {
    Output out = run("/bin/ls", {"-l", "/proc/self/fd/"});
    ASSERT_OK(out.Err);
    std::map<int, std::string> fds = ownDescriptors(out);
    EXPECT_EQ(fds.size(), 3u) << out.Stdout;
    for (const auto& [fd, target] : fds) EXPECT_LE(fd, 2) << fd << " -> " << target;
    if (HasFailure()) break;
  }
  stop = true;
  for (auto& t : others) t.join();
  ::close(heldFile);
  ::close(heldPipe[0]);
  ::close(heldPipe[1]);
}

TEST(CommandTest, TheChildStartsWithDefaultSignals) {
  // An ignored SIGPIPE would be inherited across exec: `yes` would then complain about the
  // broken pipe instead of ending quietly.
  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  Output out = run("/bin/sh", {"-c", "yes | head -c 1 >/dev/null; echo done"});
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_OK(out.Err);
  EXPECT_EQ(out.Stdout, "done\n");
  EXPECT_EQ(out.Stderr, "");
}

TEST(CommandTest, CancellationKillsAndReapsTheChild) {
  std::vector<uint8_t> data = pattern(8 << 20);
  for (bool withInput : {false, true}) {
    SCOPED_TRACE(withInput ? "with input" : "without input");
    BytesReader in(data);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The child never reads its input, so with input the feeding blocks on a full pipe.
    Command cmd{.Path = "/bin/sh", .Args = {"-c", "echo started; exec sleep 60"}, .Stdin = withInput ? &in : nullptr};
    auto running = std::async(std::launch::async, [&] { return cmd.Run(ctx); });
    int pid = exec_testing::WaitForWritingChild(30s);
    ASSERT_NE(pid, 0) << "the child did not start";
    cancel();
    ASSERT_EQ(running.wait_for(kLimit), std::future_status::ready);
    Output out = running.get();
    EXPECT_TRUE(Is(out.Err, ErrorKind::Cancelled)) << out.Err.Text();
    EXPECT_EQ(out.Stdout, "started\n");
    EXPECT_EQ(out.ExitCode, -1);
    EXPECT_EQ(out.Pid, pid);
    EXPECT_TRUE(exec_testing::Reaped(pid));
    auto children = exec_testing::Children();
    EXPECT_EQ(std::count(children.begin(), children.end(), pid), 0);
  }
}

TEST(CommandTest, AChildDiesWithTheProcessThatStartedIt) {
  // A program that runs a long, silent ffmpeg through Command from a worker thread. Killed with
  // SIGKILL, it cannot end its child itself; nothing may write on in its name.
  const std::string runnerPath = std::filesystem::canonical(ORVANTA_EXEC_RUN_CHILD).string();
  const std::string ffmpegPath = std::filesystem::canonical("/usr/bin/ffmpeg").string();
  auto [ctx, cancel] = WithTimeout(Context::Background(), kLimit);
  Command runner{.Path = runnerPath,
                 .Args = {ffmpegPath, "-nostdin", "-v", "quiet", "-nostats", "-re", "-f", "lavfi", "-i",
                          "testsrc=size=32x32:rate=5", "-t", "600", "-f", "null", "-"}};
  auto running = std::async(std::launch::async, [&] { return runner.Run(ctx); });
  struct cancelOnExit {
    CancelFunc& cancel;
    ~cancelOnExit() { cancel(); }
  } stopRunner{cancel};

  const int runnerPid = exec_testing::WaitForChildRunning(getpid(), runnerPath, 30s);
  ASSERT_NE(runnerPid, 0) << "the runner did not start";
  const int ffmpegPid = exec_testing::WaitForChildRunning(runnerPid, ffmpegPath, 30s);
  ASSERT_NE(ffmpegPid, 0) << "the runner did not start ffmpeg";
  UniqueFd ffmpeg(int(syscall(SYS_pidfd_open, ffmpegPid, 0)));
  ASSERT_TRUE(ffmpeg) << std::strerror(errno);

  ASSERT_EQ(::kill(runnerPid, SIGKILL), 0);
  ASSERT_EQ(running.wait_for(kLimit), std::future_status::ready);
  Output out = running.get();
  EXPECT_EQ(out.Err ? out.Err.Text() : "", "signal: killed");

  // The runner is gone and reaped; its ffmpeg must end within a second.
  pollfd ended{ffmpeg.Get(), POLLIN, 0};
  const int ready = ::poll(&ended, 1, 1000);
  EXPECT_EQ(ready, 1) << "ffmpeg " << ffmpegPid << " outlived the process that started it";
  if (ready != 1) syscall(SYS_pidfd_send_signal, ffmpeg.Get(), SIGKILL, nullptr, 0);
}

TEST(CommandTest, EndedContexts) {
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    TempDir dir;
    std::string marker = dir.Join("ran");
    Output out = Command{.Path = "/usr/bin/touch", .Args = {marker}}.Run(ctx);
    EXPECT_TRUE(Is(out.Err, ErrorKind::Cancelled));
    EXPECT_EQ(out.Pid, 0);
    EXPECT_EQ(out.ExitCode, -1);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "nothing may start under an ended context";
  }
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
    auto running = std::async(std::launch::async, [&] { return Command{.Path = "/bin/sleep", .Args = {"60"}}.Run(ctx); });
    ASSERT_EQ(running.wait_for(kLimit), std::future_status::ready);
    Output out = running.get();
    EXPECT_TRUE(Is(out.Err, ErrorKind::DeadlineExceeded)) << out.Err.Text();
    EXPECT_TRUE(exec_testing::Reaped(out.Pid));
  }
}

TEST(LookPathTest, OnlyAbsoluteFoldersOfTheSearchPath) {
  TempDir dir;
  auto write = [&](const std::string& name, mode_t mode) {
    std::ofstream(dir.Join(name)) << "#!/bin/sh\n";
    ::chmod(dir.Join(name).c_str(), mode);
  };
  write("tool", 0755);
  write("plain", 0644);
  std::filesystem::create_directory(dir.Join("folder"));
  const std::string d = dir.Path().string();

  struct Case {
    std::string name, searchPath;
    bool found;
  };
  const Case cases[] = {
      {"tool", d, true},
      {"tool", "/nonexistent:" + d, true},
      {"tool", "", false},
      {"tool", ".", false},         // the working folder (set to dir below)
      {"tool", ":" + d + "/..", false},
      {"plain", d, false},          // not executable
      {"folder", d, false},         // not a file
      {"", d, false},
      {"sub/tool", d, false},
  };
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  for (const Case& c : cases) {
    Result<std::string> r = LookPath(c.name, c.searchPath);
    EXPECT_EQ(r.has_value(), c.found) << c.name << " in " << c.searchPath;
    if (c.found && r) {
      EXPECT_EQ(*r, d + "/" + c.name);
    } else if (!c.found && !r) {
      EXPECT_EQ(r.error().Text(), "exec: \"" + c.name + "\": executable file not found in $PATH");
    }
  }
  // A bare program name is never run from the working folder, whatever the search path says.
  Output out = Command{.Path = "tool", .SearchPath = ".:"}.Run(Context::Background());
  EXPECT_EQ(out.Pid, 0);
  EXPECT_EQ(out.Err.Text(), "exec: \"tool\": executable file not found in $PATH");
  std::filesystem::current_path(old);
}

}  // namespace
}  // namespace orvanta::exec
