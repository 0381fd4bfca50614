/*
 * Compares the timing wrapper with the desktop platform it wraps, using real files made by vips
 * and ffmpeg. A table runs each operation once through the wrapper and once directly, then
 * compares the answers as text and checks the lines the wrapper logged. Two further tests cover an
 * error that must keep its kind and tasks that must log nothing while they run. The desktop
 * platform and the wrapper log to separate captures, so the lines examined come from the wrapper
 * alone.
 */
#include "platform/measuring_platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/desktop_platform.h"
#include "platform/protobuf/platform.pb.h"
#include "platform/tools_testing.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using temp_dir_testing::TempDir;

// A line that matches the ECMAScript pattern whole (GoogleTest's own patterns know no "\n").
auto Matches(const std::string& pattern) {
  // The regex is compiled once and kept in the matcher. regex_match has to cover the whole line,
  // so anything extra before or after the pattern fails.
  return ::testing::Truly([re = std::regex(pattern)](const std::string& line) { return std::regex_match(line, re); });
}
using tools_testing::MustRun;

// Closing lines as the timing operations write them; a loaded machine may make any call slow.
const std::string kDuration = R"( duration=[0-9]+(\.[0-9]+)?(ns|µs|ms|s)\n)";
// The start line has no variable part, so it is compared as plain text rather than as a pattern.
std::string started(const std::string& label) { return "level=DEBUG msg=\"⏱️ started\" name=" + label + "\n"; }
std::string finished(const std::string& label) {
  // The parentheses limit the alternatives to level and message, so the name and duration are
  // required after either of them.
  return R"((level=DEBUG msg="⏱️ ✅ finished"|level=WARN msg="⏱️🐢 ✅ finished slowly") name=)" + label +
         kDuration;
}
std::string failed(const std::string& label) {
  return R"(level=ERROR msg="⏱️ ❌ failed" name=)" + label + R"( err=".*")" + kDuration;
}

// A result as text, so that the wrapper's and the platform's answers can be compared whole.
template <class T, class F>
std::string show(const Result<T>& r, F describe) {
  // The "error: " prefix is what the table test uses to tell failures from successes. describe
  // runs only when there is a value.
  if (!r) return "error: " + r.error().Text();
  return describe(*r);
}
std::string text(const std::string& s) { return s; }
std::string number(int n) { return std::to_string(n); }
// Tells only whether a task exists, because the two calls build separate tasks whose pointers
// would never be equal.
std::string task(const std::shared_ptr<AsyncTask>& t) { return t ? "a task" : "no task"; }

// dir is declared first because the paths below are initialised from it, and the folder must
// outlive the platforms that use it.
class MeasuringPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The desktop platform gets the quiet logger; if it shared logs, its own lines would mix with
    // those of the wrapper.
    desktop = NewDesktopPlatform("desktop", dir.Join("data"), quiet.logger, false,
                                 ToolFolders{dir.Join("app"), "/usr/bin:/bin"});
    desktop->SetDirectories({{7, sync, std::nullopt}});
    measured = std::make_shared<MeasuringPlatform>(desktop, logs.logger);
    // Has to come before the media commands, which write the photo and the clip into this folder.
    std::filesystem::create_directories(sync);
    MustRun("vips", {"black", dir.Join("black.v"), "40", "30", "--bands", "3"});
    MustRun("vips", {"copy", dir.Join("black.v"), photo});
    MustRun("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.5", "-c:v", "libx264",
                       "-pix_fmt", "yuv420p", clip});
  }

  TempDir dir;
  std::string sync = dir.Join("sync");
  std::string photo = dir.Join("sync/IMG_0001.jpg");
  std::string clip = dir.Join("sync/clip.mp4");
  slog_testing::Capture quiet{slog::LevelError};
  slog_testing::Capture logs{slog::LevelDebug};
  std::shared_ptr<DesktopPlatform> desktop;
  std::shared_ptr<MeasuringPlatform> measured;
};

TEST_F(MeasuringPlatformTest, EveryOperationForwardsAndLogsItsForm) {
  // An archive that cannot be opened, for the failing transcode of one of its members.
  ASSERT_OK(WriteFileAtomic(dir.Join("a.zip"), "not an archive"));
  // The targets under out are never written in this test: the tasks are built, compared and
  // dropped without being started.
  const ResizeSettingList scale{{{20, 15, 80, dir.Join("out/s.webp")}}};
  const ResizeSettingList still{{{32, 32, 85, dir.Join("out/s.jpg")}}};
  struct Case {
    std::string op;
    // Timed expects a start and a finish line, Failing a start and an error line, Untimed nothing,
    // and OnnxLine the single line of RunOnnxModel.
    enum { Timed, Failing, Untimed, OnnxLine } form;
    std::function<std::string(Platform&)> call;
  };
  // An operation may appear twice, once with good input and once with input that makes it fail.
  // Calls take a Platform&, so the same lambda serves wrapper and desktop.
  const Case cases[] = {
      {"CacheDirectory", Case::Timed, [](Platform& p) { return show(p.CacheDirectory(), text); }},
      {"DataDirectory", Case::Timed, [](Platform& p) { return show(p.DataDirectory(), text); }},
      {"DeviceID", Case::Timed, [](Platform& p) { return show(p.DeviceID(), text); }},
      {"GetConnectionType", Case::Untimed, [](Platform& p) { return p.GetConnectionType(); }},
      {"GetCurrenUTCOffsetMinutes", Case::Timed,
       [](Platform& p) { return show(p.GetCurrenUTCOffsetMinutes(), number); }},
      {"GetLocale", Case::Timed, [](Platform& p) { return show(p.GetLocale(), text); }},
      {"GetOriginalImageDimensions", Case::Timed,
       [&](Platform& p) {
         return show(p.GetOriginalImageDimensions(photo),
                     [](const Dimensions& d) { return std::to_string(d.Width) + "x" + std::to_string(d.Height); });
       }},
      {"GetOriginalImageDimensions", Case::Failing,
       [&](Platform& p) {
         // The file does not exist, so the describing lambda is only there to satisfy show and is
         // not run.
         return show(p.GetOriginalImageDimensions(dir.Join("sync/none.jpg")), [](const Dimensions&) { return ""; });
       }},
      {"GetVideoMetaData", Case::Timed,
       [&](Platform& p) { return show(p.GetVideoMetaData(clip), [](const VideoMetaData& v) { return v.String(); }); }},
      {"GetVideoPreview", Case::Timed, [&](Platform& p) { return show(p.GetVideoPreview(clip, still), task); }},
      {"GetVideoPreview", Case::Failing, [&](Platform& p) { return show(p.GetVideoPreview(clip, {}), task); }},
      {"GetWorkerCount", Case::Timed, [](Platform& p) { return show(p.GetWorkerCount(), number); }},
      {"LocalMediaItem", Case::Timed,
       [&](Platform& p) {
         return show(p.LocalMediaItem(photo), [](const platform::LocalMediaItem& i) {
           return i.LocalReference + " " + std::to_string(i.Type) + " " + i.Name + " " + i.Collection + " " +
                  i.DateAdded + " " + std::to_string(i.Size);
         });
       }},
      {"Logger", Case::Untimed, [](Platform& p) { return p.Logger() ? "a logger" : "none"; }},
      {"Name", Case::Timed, [](Platform& p) { return show(p.Name(), text); }},
      {"RescanFolder", Case::Timed,
       [&](Platform& p) {
         // The bytes are parsed back into a message, so that the field that differs between two
         // scans can be removed before comparing.
         return show(p.RescanFolder(sync), [](const std::vector<uint8_t>& bytes) {
           ::platform::LocalMediaItems listing;
           if (!listing.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return std::string("bad");
           listing.clear_next_cursor();  // the time of each scan
           return listing.DebugString();
         });
       }},
      {"RescanFolder", Case::Failing,
       [&](Platform& p) {
         return show(p.RescanFolder(dir.Join("other")),
                     [](const std::vector<uint8_t>&) { return std::string("bytes"); });
       }},
      {"RunOcr", Case::Timed, [](Platform& p) { return show(p.RunOcr("x.jpg"), task); }},
      {"RunOnnxModel", Case::OnnxLine,
       [](Platform& p) {
         auto t = p.RunOnnxModel("face", {1, 2, 3}, NewIntegerList({1, 3}));
         // RunOnnxModel returns a task and no Result, so the missing runner shows up only when the
         // task is started.
         Error err = t->StartTask();
         return err.Text();
       }},
      {"ScaleMediaAll", Case::Timed, [&](Platform& p) { return show(p.ScaleMediaAll(photo, scale), task); }},
      {"TranscodeOriginalVideoH264AAC", Case::Timed,
       [&](Platform& p) { return show(p.TranscodeOriginalVideoH264AAC(clip, dir.Join("out/v.mp4"), 0, 0, 1), task); }},
      {"TranscodeOriginalVideoH264AAC", Case::Failing,
       [&](Platform& p) {
         return show(p.TranscodeOriginalVideoH264AAC(dir.Join("a.zip/v.mp4"), dir.Join("out/v.mp4"), 0, 0, 1), task);
       }},
      {"Version", Case::Timed, [](Platform& p) { return show(p.Version(), text); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // Drops the lines of the previous case; otherwise the exact list checks below would see them
    // too.
    logs.writer->Clear();
    std::string through = c.call(*measured);
    std::vector<std::string> lines = logs.Tails();
    // Runs the operation a second time on the desktop platform itself. This covers errors as well,
    // since show turns their text into part of the string.
    EXPECT_EQ(through, c.call(*desktop));
    const std::string label = "Platform." + c.op;
    switch (c.form) {
      case Case::Timed:
        // Without this check a case meant to succeed could fail in the same way on both sides and
        // still compare equal.
        EXPECT_THAT(through, ::testing::Not(::testing::StartsWith("error: ")));
        EXPECT_THAT(lines, ElementsAre(started(label), Matches(finished(label))));
        break;
      case Case::Failing:
        EXPECT_THAT(through, ::testing::StartsWith("error: "));
        EXPECT_THAT(lines, ElementsAre(started(label), Matches(failed(label))));
        break;
      case Case::Untimed:
        EXPECT_THAT(lines, IsEmpty());
        break;
      case Case::OnnxLine:
        EXPECT_EQ(through, "no ONNX runner attached");
        EXPECT_THAT(lines, ElementsAre("level=DEBUG msg=\"called Platform.RunOnnxModel\" modelName=face\n"));
        break;
    }
  }

  // Classification is not offered on the desktop: the exception passes through after the start.
  logs.writer->Clear();
  EXPECT_THROW((void)measured->GetImageClassification("x.jpg"), std::logic_error);
  EXPECT_THAT(logs.Tails(), ElementsAre(started("Platform.GetImageClassification")));
}

// Goes beyond the table, which compares only text: the error that comes through the wrapper must
// still be recognised as NotExist, so callers can go on branching on its kind.
TEST_F(MeasuringPlatformTest, AFailingRecordKeepsTheErrorAndGivesNoRecord) {
  const std::string missing = dir.Join("sync/missing.mp4");
  Result<VideoMetaData> through = measured->GetVideoMetaData(missing);
  Result<VideoMetaData> direct = desktop->GetVideoMetaData(missing);
  ASSERT_FALSE(through);
  ASSERT_FALSE(direct);
  EXPECT_EQ(through.error().Text(), direct.error().Text());
  EXPECT_TRUE(Is(through.error(), ErrorKind::NotExist));
  const std::vector<std::string> lines = logs.Tails();
  // Stops the test here if the count is wrong, because the lines are indexed next.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], started("Platform.GetVideoMetaData"));
  EXPECT_EQ(
      lines[1].substr(0, lines[1].find(" duration=")),
      "level=ERROR msg=\"⏱️ ❌ failed\" name=Platform.GetVideoMetaData err=\"" + direct.error().Text() + "\"");
}

// Builds two tasks through the wrapper, clears the log and then runs them. The output files prove
// that the work happened in the silent second part.
TEST_F(MeasuringPlatformTest, TasksAreTimedWhenBuiltNotWhenRun) {
  ASSERT_OK(MakeFolders(dir.Join("out"), 0755));
  Result<std::shared_ptr<AsyncTask>> scale = measured->ScaleMediaAll(photo, {{{20, 15, 80, dir.Join("out/s.webp")}}});
  ASSERT_OK(scale);
  Result<std::shared_ptr<AsyncTask>> preview = measured->GetVideoPreview(clip, {{{32, 32, 85, dir.Join("s.jpg")}}});
  ASSERT_OK(preview);
  // Two operations with a start and a closing line each.
  EXPECT_EQ(logs.Tails().size(), 4u);
  logs.writer->Clear();

  // The task came from the desktop platform and is started directly, so the wrapper has no part in
  // the run and nothing may be logged.
  ASSERT_OK((*scale)->StartTask());
  EXPECT_EQ((*scale)->Result(), "ok");
  ASSERT_OK((*preview)->StartTask());
  EXPECT_THAT(logs.Tails(), IsEmpty());
  EXPECT_TRUE(std::filesystem::exists(dir.Join("out/s.webp")));
  EXPECT_TRUE(std::filesystem::exists(dir.Join("s.jpg")));

  // The wrapper hands out the platform it wraps.
  EXPECT_EQ(measured->Delegate(), desktop);
  // The cast shows that the concrete type can be recovered from the delegate, which the wrapper
  // object itself would not allow.
  EXPECT_NE(std::dynamic_pointer_cast<DesktopPlatform>(measured->Delegate()), nullptr);
}

}  // namespace
}  // namespace orvanta::platform
