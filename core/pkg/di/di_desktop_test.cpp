/*
 * Checks the desktop wiring with DesktopPlatform objects in a temporary folder: which platforms
 * get an ONNX runner, how a missing model is reported, and which platforms the media provider
 * refuses and with what text. The fixture supplies the folder, a captured log and the timing
 * wrapper. NamedPlatform changes nothing but the name, so the name check can be tried apart from
 * the type check.
 */
#include "di/di_desktop.h"

#include <filesystem>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media_cache/provider.h"
#include "ml/onnx_models_testing.h"
#include "ml/onnx_runner.h"
#include "platform/desktop_platform.h"
#include "platform/float_array.h"
#include "platform/measuring_platform.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::di {
namespace {

namespace fs = std::filesystem;
using ml::onnx_models_testing::FirstBytes;
using ml::onnx_models_testing::ModelRoot;
using ml::onnx_models_testing::Pattern;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using temp_dir_testing::TempDir;

// Resolved through Linux's /proc; canonical throws where that link does not exist.
std::string exeDir() { return fs::canonical("/proc/self/exe").parent_path().string(); }

// A desktop platform under another name, or whose name cannot be read.
class NamedPlatform final : public platform::DesktopPlatform {
 public:
  NamedPlatform(Result<std::string> name, std::string data, const slog::Logger& log)
      : DesktopPlatform("device", std::move(data), log, false), name_(std::move(name)) {}
  // Hands out the stored result on each call, so a platform made with a failure fails the same way
  // however often it is asked.
  Result<std::string> Name() override { return name_; }

 private:
  Result<std::string> name_;
};

class DesktopWiringTest : public ::testing::Test {
 protected:
  // Adds one layer per call, so measured(measured(p)) is the doubly wrapped platform that the
  // provider test expects to be refused.
  std::shared_ptr<platform::MeasuringPlatform> measured(std::shared_ptr<platform::Platform> p) {
    return std::make_shared<platform::MeasuringPlatform>(std::move(p), log.logger);
  }

  TempDir dir;
  slog_testing::Capture log;
};

TEST_F(DesktopWiringTest, InitializingADesktopPlatformAttachesOneRunner) {
  for (bool isCli : {false, true}) {
    auto p = platform::NewDesktopPlatform("desktop", dir.Join(isCli ? "cli" : "gui"), log.logger, isCli);
    InitializeDesktopPlatform(*p, ModelRoot() + "/models");
    ASSERT_NE(p->AttachedOnnxRunner(), nullptr);
    // Holding the pointer keeps the first runner alive, so a replacement could not land at the
    // same address and pass for it.
    auto first = p->AttachedOnnxRunner();
    InitializeDesktopPlatform(*p, ModelRoot() + "/models");
    EXPECT_EQ(p->AttachedOnnxRunner(), first) << "a second call replaced the runner";
    // The input is 112 * 112 * 3 = 37632 bytes, matching the shape. Running a model shows that the
    // attached runner really works with the folder passed in, not merely that a pointer was set.
    auto task = p->RunOnnxModel("facenet", Pattern(112 * 112 * 3), platform::NewIntegerList({112, 112, 3}));
    ASSERT_OK(task->StartTask());
    auto rows = platform::DecodeFloatsArray(task->Result());
    ASSERT_OK(rows);
    EXPECT_EQ(*rows, FirstBytes(Pattern(128), 1, 128));
  }
}

TEST_F(DesktopWiringTest, InitializingLeavesOtherPlatformsAlone) {
  auto mobile = std::make_shared<NamedPlatform>("mobile", dir.Join("mobile"), log.logger);
  auto nameless = std::make_shared<NamedPlatform>(Fail(Error("no name")), dir.Join("nameless"), log.logger);
  auto wrapped = platform::NewDesktopPlatform("desktop", dir.Join("wrapped"), log.logger, false);
  // The first two are desktop platforms and are stopped by their names. The third is stopped by
  // its type, although the platform inside it would qualify.
  const std::shared_ptr<platform::Platform> platforms[] = {mobile, nameless, measured(wrapped)};
  for (const auto& p : platforms) InitializeDesktopPlatform(*p, ModelRoot() + "/models");
  EXPECT_EQ(mobile->AttachedOnnxRunner(), nullptr);
  EXPECT_EQ(nameless->AttachedOnnxRunner(), nullptr);
  EXPECT_EQ(wrapped->AttachedOnnxRunner(), nullptr) << "the timing wrapper is no desktop platform";
}

TEST_F(DesktopWiringTest, TheAttachedRunnersFailuresReachTheCaller) {
  // No model in the folder, nor beside the executable.
  fs::create_directories(dir.Join("empty"));
  auto p = platform::NewDesktopPlatform("desktop", dir.Join("home/orvanta"), log.logger, false);
  InitializeDesktopPlatform(*p, dir.Join("empty"));
  // The data fits its shape, 640 * 640 * 3 = 1228800 bytes, so the error expected below is about
  // the model file and not about the input.
  const std::vector<uint8_t> face = Pattern(640 * 640 * 3);
  auto missing = p->RunOnnxModel("yolov5s", face, platform::NewIntegerList({640, 640, 3}));
  // Making the task does not report the missing model; starting it does.
  Error err = missing->StartTask();
  // The text runs from the outermost context to the cause. It names the path beside the
  // executable, not the empty folder passed in, and the reason after the last colon is left open.
  EXPECT_THAT(err.Text(),
              StartsWith("failed to run ONNX model yolov5s: failed to get ONNX model data: failed to read ONNX "
                         "yolov5s model from " + exeDir() + "/yolov5sprepost.onnx: "));
  EXPECT_THAT(missing->Result(), IsEmpty());
}

TEST_F(DesktopWiringTest, TheMediaProviderNeedsTheTimingWrapperAroundADesktopPlatform) {
  auto desktop = platform::NewDesktopPlatform("desktop", dir.Join("data"), log.logger, false);
  // The bare and the doubly wrapped platform pass the name check and fail at the unwrapping. The
  // other two are wrapped correctly and fail earlier, at the name, so the texts also show the
  // order of the checks.
  struct {
    std::shared_ptr<platform::Platform> platform;
    const char* what;
  } refused[] = {
      {desktop, "media provider needs the timing wrapper around the desktop platform"},
      {measured(std::make_shared<NamedPlatform>("mobile", dir.Join("data-m"), log.logger)), "unsupported platform"},
      {measured(std::make_shared<NamedPlatform>(Fail(Error("no name")), dir.Join("data-n"), log.logger)), "no name"},
      {measured(measured(desktop)), "media provider needs the timing wrapper around the desktop platform"},
  };
  for (const auto& c : refused) {
    try {
      // The null cache plays no part in these refusals, because the platform is checked before the
      // cache is handed on.
      NewMediaProvider(nullptr, c.platform, log.logger);
      ADD_FAILURE() << "no exception: " << c.what;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
  }

  // The prefix is what counts, so "cli-test" is accepted like "cli".
  auto cli = std::make_shared<NamedPlatform>("cli-test", dir.Join("data-c"), log.logger);
  EXPECT_NO_THROW(NewMediaProvider(nullptr, measured(cli), log.logger));

  // The provider calls the host through the wrapper and reads originals from the desktop platform.
  auto wrapper = measured(desktop);
  auto provider = NewMediaProvider(nullptr, wrapper, log.logger);
  EXPECT_EQ(provider->Platform, wrapper);
  ASSERT_OK(WriteFileAtomic(dir.Join("a.jpg"), "12345", 0600));
  // This provider has no access cache, so the size has to come from the file itself: "12345" is 5
  // bytes.
  auto size = provider->GetOriginalSize(dir.Join("a.jpg"));
  ASSERT_OK(size);
  EXPECT_EQ(*size, 5);
}

}  // namespace
}  // namespace orvanta::di
