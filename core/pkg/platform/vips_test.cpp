/*
 * Checks the vips wrappers by starting real child processes: the installed vips tools, or a shell
 * script that takes the place of vipsthumbnail. The fixture's tool folders name the app folder
 * next to the system path, so a test that writes the script gets the script, and one that does not
 * gets the installed tool. Argument lists, parsing of the format report and cancellation are
 * checked with the script; image sizes and the tool's own failures with the installed one.
 */
#include "platform/vips.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "exec/exec_testing.h"
#include "platform/tools_testing.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::platform {
namespace {

using namespace std::chrono_literals;
using tools_testing::MustRun;
using tools_testing::ScopedCwd;
using tools_testing::WriteScript;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using temp_dir_testing::TempDir;

class VipsTest : public ::testing::Test {
 protected:
  // A stand-in vipsthumbnail beside the executable.
  void fakeVips(std::string_view body) { WriteScript(app + "/3rdparty/vipsthumbnail", body); }
  // "WxH" of an image, read by the real tool.
  static std::string sizeOf(const std::string& path) {
    // Each answer is cut at its first newline, so "100\n" and "75\n" join to "100x75". Without a
    // newline, find gives npos and substr keeps the whole text.
    std::string w = MustRun("vipsheader", {"-f", "width", path});
    std::string h = MustRun("vipsheader", {"-f", "height", path});
    return w.substr(0, w.find('\n')) + "x" + h.substr(0, h.find('\n'));
  }

  // Members are initialised in the order written, and app and real take their paths from dir, so
  // dir has to stay first.
  TempDir dir;
  std::string app = dir.Join("app");
  ToolFolders real{dir.Join("app"), "/usr/bin:/bin"};
  Context ctx;
};

TEST(FormatSizeTest, OmitsSidesThatAreNotAboveZero) {
  struct Case {
    int w, h;
    std::string want;
  };
  // In the last case neither side is above zero, so -1 and 0 leave only the separator, "x".
  const Case cases[] = {{1920, 0, "1920x"}, {0, 250, "x250"}, {150, 150, "150x150"}, {-1, 0, "x"}};
  for (const Case& c : cases) EXPECT_EQ(formatSize(c.w, c.h), c.want) << c.w << "," << c.h;
}

TEST_F(VipsTest, SupportedFormats) {
  // No script has been written yet, so the installed tool answers here; the exact list holds only
  // where its build has all eight formats.
  Result<std::vector<std::string>> formats = VipsGetSupportedFormats(ctx, real);
  ASSERT_OK(formats);
  EXPECT_THAT(*formats, ElementsAre("png", "heic", "gif", "jpeg", "jxl", "jp2", "webp", "tiff"));

  struct Case {
    std::string output;
    std::vector<std::string> want;
  };
  // The result has an order of its own: the first case prints JPEG before PNG and still wants png
  // first. One "true" line is enough for a format, as PNG counts through libpng although libspng
  // is false.
  const Case cases[] = {
      {"JPEG load/save with libjpeg: true\nPNG load/save with libspng: false\nPNG load/save with libpng: true",
       {"png", "jpeg"}},
      {"PNG load/save with libpng: false\nenable debug: false", {}},
      {"TIFF load/save with libtiff-4: true\nJPEG2000 load/save with libopenjp2: true", {"jp2", "tiff"}},
  };
  for (const Case& c : cases) {
    // The quoted 'EOF' makes the shell print the text as it stands, without expanding anything in
    // it.
    fakeVips("cat <<'EOF'\n" + c.output + "\nEOF");
    formats = VipsGetSupportedFormats(ctx, real);
    ASSERT_OK(formats);
    EXPECT_EQ(*formats, c.want) << c.output;
  }

  ToolFolders none{dir.Join("none"), dir.Join("none")};
  ToolOutput run = CallVips(ctx, "vipsthumbnail", {"--vips-config"}, none);
  EXPECT_EQ(run.ExitCode, -1);
  formats = VipsGetSupportedFormats(ctx, none);
  ASSERT_FALSE(formats);
  EXPECT_EQ(formats.error().Text(),
            "could not get supported formats: exec: \"vipsthumbnail\": executable file not found in $PATH\n"
            "command:\nvipsthumbnail --vips-config");
}

TEST_F(VipsTest, ResizeArguments) {
  // The script writes each argument on its own line to a file beside itself, so arguments that
  // were split or joined wrongly show up as different lines.
  fakeVips("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"");
  ScopedCwd cwd(dir.Path());
  // The folder is asked back from the system, because a temporary folder reached through a
  // symbolic link has another real path than dir holds.
  const std::string base = std::filesystem::current_path().string();
  struct Case {
    bool smartCrop;
    int w, h, quality;
    std::vector<std::string> want;
  };
  // The input name starts with a dash; made absolute, it cannot be taken for an option. Quality
  // 101 is handed on as given.
  const Case cases[] = {
      {false, 1920, 0, 85, {base + "/-in.jpg", "-s", "1920x", "-o", base + "/out/a.webp[Q=85,strip]"}},
      {true, 150, 150, 101,
       {base + "/-in.jpg", "--smartcrop", "attention", "-s", "150x150", "-o", base + "/out/a.webp[Q=101,strip]"}},
  };
  // The script truncates its file on each run, so this shows the arguments of the latest call
  // only.
  auto argsSeen = [&] {
    Result<std::string> args = ReadFile(app + "/3rdparty/args");
    EXPECT_OK(args);
    return args.value_or("");
  };
  auto lines = [](const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += a + "\n";
    return out;
  };
  for (const Case& c : cases) {
    ASSERT_OK(VIPSResize(ctx, "-in.jpg", c.w, c.h, c.smartCrop, "out/a.webp", c.quality, real));
    EXPECT_EQ(argsSeen(), lines(c.want));
  }
  // An exact size, never cropped.
  ASSERT_OK(VIPSResizeExact(ctx, "-in.jpg", 1912, 62, "out/a.webp", 85, real));
  // The trailing "!" tells vipsthumbnail to ignore the aspect ratio.
  EXPECT_EQ(argsSeen(), lines({base + "/-in.jpg", "-s", "1912x62!", "-o", base + "/out/a.webp[Q=85,strip]"}));
}

TEST_F(VipsTest, ResizeWritesAWebpOfTheAskedSize) {
  const std::string input = dir.Join("black.png");
  MustRun("vips", {"black", input, "400", "300"});
  struct Case {
    int w, h;
    bool smartCrop;
    std::string want;
  };
  // The input is 400x300: width 100 is a quarter, which makes the height 75; height 60 is a fifth,
  // which makes the width 80. A square differs in shape from the input, so 64x64 needs the crop.
  const Case cases[] = {{100, 0, false, "100x75"}, {0, 60, false, "80x60"}, {64, 64, true, "64x64"}};
  for (const Case& c : cases) {
    const std::string out = dir.Join("cache/new/" + std::to_string(c.w) + ".webp");
    ASSERT_OK(VIPSResize(ctx, input, c.w, c.h, c.smartCrop, out, 85, real));
    Result<std::string> bytes = ReadFile(out);
    ASSERT_OK(bytes);
    // WebP is a RIFF container: "RIFF", a four byte length, then "WEBP" at offset 8.
    EXPECT_EQ(bytes->substr(0, 4), "RIFF");
    EXPECT_EQ(bytes->substr(8, 4), "WEBP");
    EXPECT_EQ(sizeOf(out), c.want);
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("cache/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Error err = VIPSResize(ctx, dir.Join("missing.jpg"), 100, 0, false, dir.Join("out.webp"), 85, real);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("could not resize with vipsthumbnail " + dir.Join("missing.jpg") + ": exit status"));
  EXPECT_THAT(err.Text(), HasSubstr("does not exist"));

  // The output's folder cannot be made under a file.
  err = VIPSResize(ctx, input, 100, 0, false, input + "/sub/out.webp", 85, real);
  EXPECT_THAT(err.Text(), StartsWith("failed to create resize output directory for " + input + "/sub/out.webp: "));
}

TEST_F(VipsTest, CancellationKillsTheTool) {
  // The line on stderr shows that the child is running. exec replaces the shell by sleep, so the
  // process that gets killed is the one that sleeps and no grandchild is left behind.
  fakeVips("echo working >&2; exec sleep 60");
  auto [run, cancel] = WithCancel(ctx);
  // CallVips blocks until the tool ends, so it runs on a second thread while this one cancels. The
  // future is declared after run and cancel, so on an early return its destructor waits for the
  // thread while both still exist.
  auto running = std::async(std::launch::async, [&] { return CallVips(run, "vipsthumbnail", {"-s", "1x"}, real); });
  int pid = exec::exec_testing::WaitForWritingChild(30s);
  ASSERT_NE(pid, 0) << "the tool did not start";
  cancel();
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  ToolOutput out = running.get();
  EXPECT_TRUE(Is(out.Err, ErrorKind::Cancelled)) << out.Err.Text();
  // The error text drops the final newline of stderr, which out.Stderr keeps.
  EXPECT_EQ(out.Err.Text(), "context canceled\ncommand:\n" + app + "/3rdparty/vipsthumbnail -s 1x\n\nstderr:\nworking");
  EXPECT_EQ(out.Stderr, "working\n");
  EXPECT_EQ(out.ExitCode, -1);
  // Killing is not enough: a child that nobody waits for would remain as a zombie.
  EXPECT_TRUE(exec::exec_testing::Reaped(pid));
  EXPECT_TRUE(exec::exec_testing::Children().empty());
}

}  // namespace
}  // namespace orvanta::platform
