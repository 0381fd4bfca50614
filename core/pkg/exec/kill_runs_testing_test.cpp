/*
 * Runs real /bin/sh children through RunUntilDone and Child to pin down how a sequence ends, what
 * output survives, that a seed repeats its delays, and that a kill reaches the child's own
 * children. The fixture supplies a common plan and a directory for logs, and each test overrides
 * the settings its result depends on. Scripts meant to be killed sleep for 30 seconds, far beyond
 * the delays and limits set against them.
 */
#include "exec/kill_runs_testing.h"

#include <chrono>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utils/error_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::exec::kill_runs_testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class KillRunsTest : public ::testing::Test {
 protected:
  // Kill delays come from rng() % 50, so 0 to 49ms. The plan is returned by value, so a test can
  // change its fields freely.
  Plan plan(const std::string& script) {
    return {.Program = "/bin/sh",
            .Args = {"-c", script},
            .Seed = 42,
            .Span = 50ms,
            .MaxKills = 3,
            .Budget = 1min,
            .RunLimit = 1min,
            .OutputDir = dir.Path().string()};
  }
  temp_dir_testing::TempDir dir{"kill_runs"};
};

TEST_F(KillRunsTest, HowTheSequenceEnds) {
  struct Case {
    std::string name;
    std::string script;
    // Doubles as the expected number of kills, so a case with kills needs a script that outlasts
    // its drawn delays.
    int maxKills;
    std::string err;  // empty: the last run exited with status 0
    size_t runs;
  };
  const std::vector<Case> cases = {
      {"ends by itself", "echo started; exit 0", 0, "", 1},
      {"fails", "echo broken >&2; exit 3", 0, "run 1 exited with status 3", 1},
      {"ends by a signal of its own", "kill -TERM $$", 0, "run 1 ended by signal 15", 1},
      {"never ends: killed, then past the run limit", "sleep 30", 3, "run 4 passed the run limit of 300ms", 4},
      {"cannot start", "", 0, "run 1 could not be run: posix_spawn /nonexistent", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p = plan(c.script);
    // An empty script marks the case whose program does not exist; posix_spawn then fails and no
    // child is left to wait for.
    if (c.script.empty()) p.Program = "/nonexistent";
    p.MaxKills = c.maxKills;
    // In the never-ending case runs 1 to 3 die at their drawn delays, and run 4, which has none,
    // is killed at 300ms. That last kill is not counted, so Kills stays 3 with four runs.
    p.RunLimit = 300ms;
    std::vector<int> before;
    p.BeforeRun = [&](int n) { before.push_back(n); };
    const Outcome out = RunUntilDone(p);
    if (c.err.empty()) {
      EXPECT_OK(out.Err);
    } else {
      EXPECT_THAT(out.Err.Text(), HasSubstr(c.err));
    }
    // Must be fatal: the checks below index Runs and call back() on it.
    ASSERT_EQ(out.Runs.size(), c.runs);
    std::vector<int> numbers(c.runs);
    std::iota(numbers.begin(), numbers.end(), 1);
    EXPECT_EQ(before, numbers) << "BeforeRun once before each run, with its number";
    EXPECT_EQ(out.Kills, c.maxKills);
    for (int i = 0; i < c.maxKills; i++) {
      EXPECT_TRUE(out.Runs[i].Killed);
      EXPECT_TRUE(out.Runs[i].KillAfter.has_value());
    }
    EXPECT_FALSE(out.Runs.back().KillAfter.has_value()) << "runs after the last kill are undisturbed";
  }
}

TEST_F(KillRunsTest, OutputOfEachRunIsKept) {
  // No kill: a drawn delay could land before the child has written, however short its script.
  Plan p = plan("echo out; echo err >&2");
  // With no kills allowed, the first run gets no delay and has the whole run limit of a minute to
  // finish.
  p.MaxKills = 0;
  const Outcome out = RunUntilDone(p);
  ASSERT_OK(out.Err);
  ASSERT_EQ(out.Runs.size(), 1u);
  EXPECT_EQ(out.Runs[0].Output(), "out\nerr\n");
  EXPECT_EQ(out.Runs[0].OutputPath, dir.Join("run-01.log"));
  EXPECT_THAT(Describe(out), HasSubstr("exit 0"));
  // Describe shows only the last line written: "out\nerr\n" loses its final newline, then
  // everything up to the remaining one.
  EXPECT_THAT(Describe(out), HasSubstr("| err"));

  // A killed run keeps what it wrote: the kill comes only once the child is known to have written.
  kill_runs_testing::Run seen;
  seen.OutputPath = dir.Join("held.log");
  Child held = Child::Start("/bin/sh", {"-c", "echo out; echo err >&2; exec sleep 30"}, seen.OutputPath);
  // Rereads the log until both lines are there. Wait(5ms) paces the loop and also notices a child
  // that ended too soon.
  for (const auto until = std::chrono::steady_clock::now() + 1min; seen.Output() != "out\nerr\n";) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the child never wrote";
    ASSERT_FALSE(held.Wait(5ms)) << "the child ended early";
  }
  const kill_runs_testing::Run killed = held.Finish();
  EXPECT_TRUE(killed.Killed);
  EXPECT_EQ(killed.Output(), "out\nerr\n");
}

TEST_F(KillRunsTest, TheSameSeedDrawsTheSameDelays) {
  auto delays = [&](uint64_t seed) {
    Plan p = plan("sleep 30");
    p.Seed = seed;
    p.Span = 40ms;
    // Only the fourth, undisturbed run uses this limit, so each sequence ends soon after its third
    // kill.
    p.RunLimit = 10ms;
    std::vector<Millis> out;
    for (const auto& r : RunUntilDone(p).Runs) {
      if (r.KillAfter) out.push_back(*r.KillAfter);
    }
    return out;
  };
  const std::vector<Millis> first = delays(7);
  ASSERT_EQ(first.size(), 3u);
  for (Millis d : first) EXPECT_LT(d, 40ms);
  EXPECT_EQ(delays(7), first);
  // Two seeds could draw the same three delays, but both seeds are fixed and the generator's
  // output is set by the standard, so the result does not vary.
  EXPECT_NE(delays(8), first);
}

TEST_F(KillRunsTest, AChildFinishedWhenTheTestLikes) {
  Child sleeping = Child::Start("/bin/sh", {"-c", "echo started; sleep 30"}, dir.Join("sleeping.log"));
  EXPECT_FALSE(sleeping.Wait(20ms));
  EXPECT_FALSE(sleeping.Wait(20ms)) << "waiting again goes on waiting";
  const auto killed = sleeping.Finish();
  EXPECT_TRUE(killed.Killed);
  EXPECT_OK(killed.Err);

  Child quick = Child::Start("/bin/sh", {"-c", "exit 4"}, dir.Join("quick.log"));
  EXPECT_TRUE(quick.Wait(1min));
  const auto ended = quick.Finish();
  EXPECT_FALSE(ended.Killed);
  EXPECT_EQ(ended.ExitCode, 4);
  // The first Finish reaped the child and cleared its pid, so this one returns the stored record.
  EXPECT_EQ(quick.Finish().ExitCode, 4) << "a finished child stays finished";

  Child missing = Child::Start("/nonexistent", {}, dir.Join("missing.log"));
  // Returns false at once, since no process was started; the minute is not spent.
  EXPECT_FALSE(missing.Wait(1min));
  EXPECT_THAT(missing.Finish().Err.Text(), HasSubstr("posix_spawn /nonexistent"));
}

TEST_F(KillRunsTest, AKillTakesWhatTheChildStarted) {
  // The child starts a process of its own, tells its id and waits; the kill must end both.
  const std::string pidFile = dir.Join("grandchild.pid");
  Plan p = plan("sleep 30 & echo $! > " + pidFile + "; wait");
  p.MaxKills = 0;
  // Long enough for the shell to write the pid file before the limit kills the group.
  p.RunLimit = 2s;
  const Outcome out = RunUntilDone(p);
  EXPECT_THAT(out.Err.Text(), HasSubstr("passed the run limit"));
  int pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0) << out.Runs.back().Output();
  // Killed with the child: gone, or a zombie nobody reaped yet; either way it runs no more.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    // The three characters after the last ')' are a space, the state letter and a space, such as "
    // Z ".
    EXPECT_THAT(line.substr(line.rfind(')') + 1, 3), HasSubstr("Z"));
  }
}

}  // namespace
}  // namespace orvanta::exec::kill_runs_testing
