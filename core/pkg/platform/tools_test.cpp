/*
 * Checks the tool lookup, the argument and error texts and the time limit against fixed cases,
 * then drives real ffmpeg and ffprobe through DesktopPlatform tasks. The ToolsTest fixture hands
 * each test a fresh temp folder, log capture and platform; tests about the lookup write shell
 * scripts as tools and build the platform again with other folders. The real tools must be in
 * /usr/bin, since the fixture searches only there and in /bin and the expected texts name that
 * path. Some tests change the working folder, which belongs to the whole process, so the tests
 * cannot run side by side in threads.
 */
#include "platform/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "exec/exec_testing.h"
#include "platform/desktop_platform.h"
#include "platform/tools_testing.h"
#include "utils/error_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::platform {
namespace {

using namespace std::chrono_literals;
using tools_testing::MustRun;
using tools_testing::ScopedCwd;
using tools_testing::WriteScript;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using temp_dir_testing::TempDir;

// How long a cancelled run may take to return before the test counts it as failed.
constexpr auto kLimit = 60s;

class ToolsTest : public ::testing::Test {
 protected:
  // Nothing creates the app folder here, so the lookup falls through to /usr/bin until a test
  // writes a bundled tool.
  void SetUp() override {
    platform = NewDesktopPlatform("desktop", dir.Join("data"), logs.logger, false, ToolFolders{app, "/usr/bin:/bin"});
    // The cancel test reads the first captured line as its own call, so lines from construction
    // must go.
    logs.writer->Clear();  // the resizer's probe line
  }

  // The result is read only after StartTask has returned, when the output is complete. The error
  // goes out by reference because callers check both.
  std::string runTask(const std::shared_ptr<AsyncTask>& task, Error& err) {
    err = task->StartTask();
    return task->Result();
  }

  // Order matters: app is built from dir, and platform, declared last, is destroyed before the log
  // and the folder that it was given.
  TempDir dir;
  std::string app = dir.Join("app");
  slog_testing::Capture logs{slog::LevelDebug};
  std::shared_ptr<DesktopPlatform> platform;
};

TEST_F(ToolsTest, LookupPrefersTheBundledToolAndNeverTheWorkingFolder) {
  const std::string bin = dir.Join("bin"), work = dir.Join("work");
  WriteScript(bin + "/ffmpeg", "echo from-path");
  WriteScript(work + "/3rdparty/ffmpeg", "echo from-working-folder");
  WriteScript(work + "/ffmpeg", "echo from-working-folder");
  ScopedCwd cwd(work);

  EXPECT_EQ(GetExecutablePath("ffmpeg", {app, bin}), bin + "/ffmpeg");
  // The working folder is work, so "." would find its ffmpeg script if relative entries were
  // searched.
  EXPECT_EQ(GetExecutablePath("ffmpeg", {app, ".:work:" + bin}), bin + "/ffmpeg");
  // ".:" is a relative entry and an empty one, and a shell reads both as the working folder.
  EXPECT_EQ(GetExecutablePath("ffmpeg", {app, ".:"}), "ffmpeg");
  // An empty Beside must not turn into the relative path 3rdparty/ffmpeg, which exists in the
  // working folder.
  EXPECT_EQ(GetExecutablePath("ffmpeg", {"", ""}), "ffmpeg");
  WriteScript(app + "/3rdparty/ffmpeg", "echo bundled \"$@\"");
  EXPECT_EQ(GetExecutablePath("ffmpeg", {app, bin}), app + "/3rdparty/ffmpeg");
  EXPECT_EQ(GetExecutablePath("ffprobe", {app, bin}), "ffprobe");

  // The run uses what the lookup found.
  platform = NewDesktopPlatform("desktop", dir.Join("data"), logs.logger, false, {app, bin});
  Error err;
  EXPECT_EQ(runTask(*platform->CallFFMPEG("ffmpeg", {"a b", "x|||y"}), err), "bundled a b x|||y\n");
  EXPECT_OK(err);
  // A tool found nowhere fails at start; the text names what was looked for.
  platform =
      NewDesktopPlatform("desktop", dir.Join("data"), logs.logger, false, {dir.Join("empty"), dir.Join("empty")});
  std::string out = runTask(*platform->CallFFMPEG("ffprobe", {"-version"}), err);
  EXPECT_EQ(out, "");
  // The bare name stands in the command section because nothing was resolved, and there is no
  // exit_code section because a tool that never started leaves -1.
  EXPECT_EQ(err.Text(), "exec: \"ffprobe\": executable file not found in $PATH\ncommand:\nffprobe -version");
}

TEST_F(ToolsTest, DefaultFoldersAreTheExecutablesAndThePath) {
  ToolFolders where = DefaultToolFolders();
  EXPECT_EQ(where.Beside, std::filesystem::canonical("/proc/self/exe").parent_path().string());
  EXPECT_EQ(where.SearchPath, ::getenv("PATH"));
}

TEST(ArgumentTextTest, JoinsSplitsAndRefusesTheSeparator) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const Case cases[] = {
      {{"-i", "a b.mp4", ""}, "-i|||a b.mp4|||"},
      {{""}, ""},
      {{"a|b", "c||d"}, "a|b|||c||d"},
  };
  // In the first case the empty last argument leaves a trailing "|||", which splits back into
  // three arguments. "c||d" passes because two bars are no separator.
  for (const Case& c : cases) {
    Result<std::string> text = EncodeStringSlice(c.args);
    ASSERT_OK(text);
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(DecodeStringSlice(*text), c.args) << c.text;
  }
  // The split takes the leftmost "|||", so the fourth bar goes to the next piece. "a|" and "b"
  // would join to this same text and come back as "a" and "|b", hence the refusals below.
  EXPECT_EQ(DecodeStringSlice("a||||b"), (std::vector<std::string>{"a", "|b"}));
  // Arguments that would not come back unchanged.
  for (std::string bad : {"x|||y.mp4", "a|", "|b", "|"}) {
    Result<std::string> refused = EncodeStringSlice(std::vector<std::string>{"-i", bad, "z"});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Text(), "argument \"" + bad + "\" cannot be joined with |||");
  }
}

TEST(FileArgumentTest, AbsoluteWithTheFilePrefix) {
  TempDir dir;
  ScopedCwd cwd(dir.Path());
  // Read back rather than taken from dir, since the two differ when the temp folder is reached
  // through a symbolic link.
  const std::string base = std::filesystem::current_path().string();
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"-i.mp4", "file:" + base + "/-i.mp4"},
      {"http:a.mp4", "file:" + base + "/http:a.mp4"},
      {"sub/../a b.mp4", "file:" + base + "/sub/../a b.mp4"},
      {"/abs/x.mov", "file:/abs/x.mov"},
  };
  for (const Case& c : cases) {
    Result<std::string> arg = FileArgument(c.path);
    ASSERT_OK(arg);
    EXPECT_EQ(*arg, c.want);
  }
}

TEST(CommandOutputErrorTest, SectionsInOrderWhenTheyApply) {
  struct Case {
    const char* name;
    Error err;
    int exitCode;
    std::string command;
    std::vector<std::string> args;
    std::string out, errOut;
    std::string want;  // empty: no error
  };
  // Output of " \n" trims to nothing and loses its section, and the command "t" with one empty
  // argument trims to "t". Exit code 0 is shown while -1 is not, and an error with no sections
  // still ends in its line break.
  const Case cases[] = {
      {"success", Error(), 1, "/usr/bin/ffmpeg", {"-x"}, "o", "e", ""},
      {"failed run with error output only", Error("exit status 1"), 1, "/usr/bin/ffmpeg", {"-i", "a b"}, " \n",
       "  boom\nmore\n", "exit status 1\nexit_code:\n1\n\ncommand:\n/usr/bin/ffmpeg -i a b\n\nstderr:\nboom\nmore"},
      {"killed", Cancelled(), -1, "/usr/bin/ffmpeg", {"-f", "null", "-"}, "frame=1\n", "ffmpeg version\n",
       "context canceled\ncommand:\n/usr/bin/ffmpeg -f null -\n\nstdout:\nframe=1\n\nstderr:\nffmpeg version"},
      {"exit code zero, trailing empty argument", Error("odd"), 0, "t", {""}, "", "", "odd\nexit_code:\n0\n\ncommand:\nt"},
      {"nothing to add", Error("start failed"), -1, "", {}, "", "", "start failed\n"},
  };
  for (const Case& c : cases) {
    Error err = wrapCommandOutputError(c.err, c.exitCode, c.command, c.args, c.out, c.errOut);
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.name;
    if (c.err) {
      EXPECT_TRUE(Is(err, c.err)) << c.name;
    }
  }
  EXPECT_TRUE(Is(wrapCommandOutputError(Cancelled(), -1, "x", {}, "", ""), ErrorKind::Cancelled));
}

// ffprobe reads files whose names an option parser or a protocol prefix would misread, given
// through FileArgument; the reader variant reads the same clip from standard input.
TEST_F(ToolsTest, FfprobeReadsAwkwardFileNamesAndStandardInput) {
  const std::string clip = dir.Join("-a \"b\" 'c' |||d: e.mp4");
  // The faststart flag puts the MP4 index before the media data, so the clip can also be read from
  // a pipe, which cannot seek back.
  MustRun("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-c:v",
                     "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", "file:" + clip});
  Result<std::string> arg = FileArgument(clip);
  ASSERT_OK(arg);
  // "csv=p=0" drops the section name, leaving just "64,48".
  const std::vector<std::string> show = {"-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0"};

  std::vector<std::string> args = show;
  args.push_back(*arg);
  Error err;
  EXPECT_EQ(runTask(*platform->CallFFMPEG("ffprobe", args), err), "64,48\n");
  EXPECT_OK(err);

  Result<orvanta::FileReader> file = orvanta::FileReader::Open(clip);
  ASSERT_OK(file);
  args = show;
  args.push_back("pipe:0");
  auto task = platform->CallFFMPEGReader("ffprobe", args, std::make_shared<orvanta::FileReader>(std::move(*file)));
  EXPECT_EQ(runTask(*task, err), "64,48\n");
  EXPECT_OK(err);
}

TEST_F(ToolsTest, AFailedRunGivesTheCauseAndTheSections) {
  Result<std::string> missing = FileArgument(dir.Join("missing.mp4"));
  ASSERT_OK(missing);
  const std::vector<std::string> args = {"-hide_banner", "-v", "error", "-i", *missing};
  Error err;
  std::string out = runTask(*platform->CallFFMPEG("ffmpeg", args), err);
  // The expected text below is built from out itself, so this is the check that pins what the tool
  // said.
  ASSERT_THAT(out, HasSubstr("No such file or directory"));
  // Standard output is empty, so the result is the error output alone.
  const std::string want = "exit status 1\nexit_code:\n1\n\ncommand:\n/usr/bin/ffmpeg -hide_banner -v error -i " +
                           *missing + "\n\nstderr:\n" + out.substr(0, out.find_last_not_of('\n') + 1);
  EXPECT_EQ(err.Text(), want);
}

TEST_F(ToolsTest, ACancelledTaskKillsTheEncodeAndKeepsItsOutput) {
  // The process runner logs to the default logger, not to the platform's, so the default is
  // swapped for the length of the run.
  slog_testing::Capture processLog{slog::LevelDebug};
  slog::Logger previous = slog::Default();
  slog::SetDefault(processLog.logger);
  // An hour of generated frames keeps ffmpeg busy until the cancel arrives.
  auto task = *platform->CallFFMPEG("ffmpeg", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "3600",
                                               "-f", "null", "-"});
  auto running = std::async(std::launch::async, [&] { return task->StartTask(); });
  // Cancelling sooner could kill ffmpeg before it printed its banner, which the stderr checks
  // below need.
  int pid = exec::exec_testing::WaitForWritingChild(30s);
  ASSERT_NE(pid, 0) << "ffmpeg did not start";
  task->CancelTask();
  ASSERT_EQ(running.wait_for(kLimit), std::future_status::ready);
  Error err = running.get();
  slog::SetDefault(previous);
  EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << err.Text();
  // The command section follows the cause directly, as a killed run has no exit code.
  EXPECT_THAT(err.Text(), StartsWith("context canceled\ncommand:\n/usr/bin/ffmpeg -f lavfi"));
  EXPECT_THAT(processLog.Tails(),
              ::testing::ElementsAre(HasSubstr("msg=\"calling /usr/bin/ffmpeg -f lavfi"),
                                     HasSubstr("msg=\"ffmpeg cancelled\" cmd=\"/usr/bin/ffmpeg -f lavfi"),
                                     HasSubstr("msg=\"killing ffmpeg\"")));
  EXPECT_THAT(err.Text(), HasSubstr("\n\nstderr:\nffmpeg version"));
  EXPECT_THAT(task->Result(), StartsWith("ffmpeg version"));
  EXPECT_TRUE(exec::exec_testing::Reaped(pid));
  EXPECT_TRUE(exec::exec_testing::Children().empty());
  // The platform logger saw the call and the output.
  EXPECT_THAT(logs.Lines().front(), HasSubstr("calling ffmpeg -f lavfi"));
}

// A begun MiB counts whole: one byte past 1 MiB is two, so 120 s + 2 * 2 s = 124 s, and 1 GiB is
// 1024, so 120 s + 2048 s = 2168 s. The largest int64_t guards the rounding, where adding mib - 1
// before the division would overflow.
TEST(ToolTimeLimitTest, TheLimitGrowsWithEveryMiBBegun) {
  const ToolTimeLimit limit{.Floor = 120s, .PerMiB = 2s};
  constexpr int64_t mib = 1 << 20;
  struct {
    int64_t bytes;
    std::chrono::milliseconds want;
  } cases[] = {
      {-1, 120s}, {0, 120s}, {1, 122s}, {mib, 122s}, {mib + 1, 124s}, {8 * mib, 136s}, {int64_t{1} << 30, 2168s},
  };
  for (const auto& c : cases) EXPECT_EQ(limit.For(c.bytes), c.want) << c.bytes;
  // No size wraps the limit around.
  EXPECT_GT(limit.For(std::numeric_limits<int64_t>::max()), 2168s);
  EXPECT_EQ(ToolTimeLimit{}.For(0), std::chrono::minutes(2));
}

}  // namespace
}  // namespace orvanta::platform
