/*
 * Builds real platforms over a temporary folder and checks what callers see: folder modes,
 * getters, log lines, error texts and the tasks handed back. The fixture's make() uses the same
 * data folder on every call and drops the log lines of construction, so a test starts from an
 * empty log. Umask, environment and CPU affinity belong to the whole process, so they are changed
 * through scoped objects around the construction that reads them. Two fakes stand in for the OCR
 * and ONNX runners and record their calls, which shows whether work happens when a task is built
 * or when it is started.
 */
#include "platform/desktop_platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/float_array.h"
#include "platform/host_testing.h"
#include "utils/build.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/process_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::platform {
namespace {

using host_testing::AllowedCpus;
using host_testing::ScopedAffinity;
using process_testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using temp_dir_testing::TempDir;

// Gives the permission bits without the file type, so results compare directly with octal modes. A
// path that cannot be read gives 0, which fails each comparison made here instead of passing
// unnoticed.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the umask and puts the old one back at scope end, also when an ASSERT leaves the test
// early; otherwise the mask would leak into later tests of the process.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class DesktopPlatformTest : public ::testing::Test {
 protected:
  // The lines the platform logs later, without the resizer's probe line of the construction.
  std::shared_ptr<DesktopPlatform> make(bool isCli = false) {
    auto p = NewDesktopPlatform("desktop", dir.Join("home/orvanta"), logs.logger, isCli);
    logs.writer->Clear();
    return p;
  }

  TempDir dir;
  slog_testing::Capture logs{slog::LevelDebug};
};

TEST_F(DesktopPlatformTest, ConstructionMakesTheFoldersAndFillsTheGetters) {
  // Fixes the mask so that the 0755 expected of the parent does not depend on who runs the test:
  // under a mask of 077 the same mkdir would give 0700.
  ScopedUmask mask(022);
  auto p = make();
  const std::string data = dir.Join("home/orvanta");
  EXPECT_EQ(modeOf(dir.Join("home")), 0755u);
  // The data folder and all below it are the user's alone.
  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_EQ(modeOf(data + "/cache"), 0700u);

  EXPECT_EQ(p->DataDirectory().value(), data);
  EXPECT_EQ(p->CacheDirectory().value(), data + "/cache");
  EXPECT_EQ(p->DeviceID().value(), "desktop");
  EXPECT_EQ(p->Name().value(), "desktop");
  EXPECT_EQ(p->GetConnectionType(), "wifi");
  EXPECT_EQ(p->Version().value(), ProcessBuildInfo().String());
  EXPECT_FALSE(p->AutoUpdateSupported());
  EXPECT_GE(p->GetWorkerCount().value(), 2);
  EXPECT_THAT(p->Directories(), IsEmpty());

  // This second platform is built on the folders the first one made, while the first is still
  // alive.
  EXPECT_EQ(make(true)->Name().value(), "cli");  // existing folders are fine
}

TEST_F(DesktopPlatformTest, FoldersOfAnExistingDataFolderAreMadePrivate) {
  ScopedUmask mask(022);
  const std::string data = dir.Join("home/orvanta");
  ASSERT_OK(MakeFolders(data + "/cache", 0755));
  ASSERT_OK(MakeFolders(data + "/other", 0755));
  // Guards the premise: if the folder were private already, the checks below would prove nothing.
  ASSERT_EQ(modeOf(data), 0755u);
  auto p = make();
  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_EQ(modeOf(data + "/cache"), 0700u);
  EXPECT_EQ(modeOf(dir.Join("home")), 0755u) << "the folders above are not the platform's";
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

// A data folder given as "data/" must give "data/cache", without a doubled slash, and the folder
// must really exist under that name.
TEST_F(DesktopPlatformTest, CacheFolderOfADataFolderWithATrailingSlash) {
  auto p = NewDesktopPlatform("desktop", dir.Join("data/"), logs.logger, false);
  EXPECT_EQ(p->CacheDirectory().value(), dir.Join("data/cache"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("data/cache").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Puts a plain file first where a parent folder is needed, then where the cache folder belongs. In
// both cases the message names the element that is in the way, not the folder asked for.
TEST_F(DesktopPlatformTest, ConstructionThrowsWhenAFolderCannotBeMade) {
  ASSERT_OK(WriteFileAtomic(dir.Join("file"), "x"));
  ASSERT_OK(MakeFolders(dir.Join("data"), 0755));
  ASSERT_OK(WriteFileAtomic(dir.Join("data/cache"), "x"));
  struct Case {
    std::string dataDir, want;
  };
  const Case cases[] = {
      {dir.Join("file/orvanta"), "mkdir " + dir.Join("file") + ": Not a directory"},
      {dir.Join("data"), "mkdir " + dir.Join("data/cache") + ": Not a directory"},
  };
  for (const Case& c : cases) {
    try {
      (void)NewDesktopPlatform("desktop", c.dataDir, logs.logger, false);
      // Records the failure without leaving the loop, so the second case still runs.
      ADD_FAILURE() << "no exception for " << c.dataDir;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

TEST_F(DesktopPlatformTest, WorkerCountIsAtLeastTwo) {
  std::vector<int> cpus = AllowedCpus();
  {
    // Pinned to one processor, the count must still be 2, which shows the floor and not the
    // machine's size.
    ScopedAffinity one({cpus.front()});
    EXPECT_EQ(make()->GetWorkerCount().value(), 2);
  }
  // Needs three processors, because with two the real count and the floor are the same number and
  // could not be told apart. Smaller machines skip this half.
  if (cpus.size() >= 3) {
    ScopedAffinity three({cpus[0], cpus[1], cpus[2]});
    EXPECT_EQ(make()->GetWorkerCount().value(), 3);
  }
}

TEST_F(DesktopPlatformTest, LocaleAndOffsetAreReadOnceAndReplacedBySetters) {
  std::shared_ptr<DesktopPlatform> p;
  {
    // LC_ALL and LC_MESSAGES take precedence over LANG, so they are removed. POSIX TZ offsets
    // count westward: 0:01:30 is 90 seconds behind UTC, and -90 / 60 cut toward zero gives -1,
    // where rounding down would give -2.
    ScopedEnv env({{"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", "de_AT.UTF-8"},
                   {"TZ", "<-000130>0:01:30"}});
    p = make();
  }
  EXPECT_EQ(p->GetLocale().value(), "de-AT");
  EXPECT_EQ(p->GetCurrenUTCOffsetMinutes().value(), -1);  // -90 s, toward zero
  {
    // The changed environment must not reach the platform already built, while a new one reads it:
    // -5:30 lies east of UTC, so 5 * 60 + 30 = 330.
    ScopedEnv env({{"LANG", "fr_FR.UTF-8"}, {"TZ", "<+0530>-5:30"}});
    EXPECT_EQ(p->GetLocale().value(), "de-AT");
    EXPECT_EQ(p->GetCurrenUTCOffsetMinutes().value(), -1);
    EXPECT_EQ(make()->GetCurrenUTCOffsetMinutes().value(), 330);
  }
  p->SetLocale("it-IT");
  p->SetTimeZoneMinutes(-300);
  EXPECT_EQ(p->GetLocale().value(), "it-IT");
  EXPECT_EQ(p->GetCurrenUTCOffsetMinutes().value(), -300);
}

TEST_F(DesktopPlatformTest, LibraryDirectoryIsTheFirstFolder) {
  auto p = make();
  EXPECT_EQ(p->LibraryDirectory(), "");
  EXPECT_THAT(logs.Tails(),
              ElementsAre("level=WARN msg=\"LibraryDirectory called without a library directory, returning empty "
                          "string\" logger=desktop\n"));
  logs.writer->Clear();
  p->SetDirectories({{7, "/home/u/Pictures", std::nullopt}, {9, "/home/u/Videos", std::nullopt}});
  EXPECT_EQ(p->LibraryDirectory(), "/home/u/Pictures");
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

TEST_F(DesktopPlatformTest, DirectoriesAndLastScanTimes) {
  auto p = make();
  const Time t = Time::Date(2024, 3, 1, 12, 0, 0, 5, 0);
  // Folder 9 starts with an older time, so the call must replace a value and not just fill a gap;
  // folder 7 shows that the others stay untouched. No folder has the id 8.
  p->SetDirectories({{7, "/a", std::nullopt}, {9, "/b", Time::Date(2020, 1, 1, 0, 0, 0, 0, 0)}});
  EXPECT_TRUE(p->SetLastScan(9, t));
  EXPECT_FALSE(p->SetLastScan(8, t));
  EXPECT_EQ(p->Directories(),
            (std::vector<SyncDirectory>{{7, "/a", std::nullopt}, {9, "/b", t}}));
  p->SetDirectories({});
  EXPECT_FALSE(p->SetLastScan(9, t));
  EXPECT_THAT(p->Directories(), IsEmpty());
}

// Under the sanitizer build an unguarded list shows as a use after free: the reader walks a list
// that the writer has just freed. Each copy the reader gets must be one whole list of one round.
TEST_F(DesktopPlatformTest, ReplacingDirectoriesWhileScanTimesAreWritten) {
  auto p = make();
  constexpr int kRounds = 2000;
  auto list = [](int round) {
    std::vector<SyncDirectory> dirs;
    // The paths are long enough to live on the heap rather than inside the string object, so a
    // stale read touches freed memory. Each also carries its round number, which exposes a copy
    // mixed from two rounds.
    for (int64_t id = 1; id <= 8; id++) {
      dirs.push_back({id, "/home/someone/a/rather/long/folder/name/" + std::to_string(round) + "/" + std::to_string(id),
                      std::nullopt});
    }
    return dirs;
  };
  // Set before the writer starts, so the reader never meets an empty list.
  p->SetDirectories(list(0));
  std::atomic<bool> done{false};
  // Declared after all it captures: should an ASSERT below return early, the jthread joins in its
  // destructor before those variables go.
  std::jthread writer([&] {
    for (int r = 1; r < kRounds; r++) p->SetDirectories(list(r));
    done = true;
  });
  // Runs as long as the writer does, and at least 100 times in case the writer finishes first. The
  // id 1 + r % 8 goes through 1 to 8.
  for (int r = 0; !done || r < 100; r++) {
    p->SetLastScan(1 + r % 8, Time::Unix(1700000000 + r));
    std::vector<SyncDirectory> dirs = p->Directories();
    ASSERT_EQ(dirs.size(), 8u);
    // Keeps the path up to its last slash, so ".../12/1" gives ".../12/", the prefix that all
    // eight entries must share.
    std::string round = dirs[0].Path.substr(0, dirs[0].Path.rfind('/') + 1);
    for (size_t i = 0; i < dirs.size(); i++) {
      EXPECT_EQ(dirs[i].ID, int64_t(i + 1));
      EXPECT_EQ(dirs[i].Path, round + std::to_string(i + 1));
      // The time just set may be missing, since the writer can replace the list between the two
      // calls.
      if (dirs[i].LastScan) {
        EXPECT_GE(dirs[i].LastScan->Unix(), 1700000000);
      }
    }
    EXPECT_EQ(p->LibraryDirectory().rfind("/home/someone/", 0), 0u);
  }
  writer.join();
  std::vector<SyncDirectory> last = p->Directories();
  // The reader may have stamped the final list after the writer's last round, so the times are
  // dropped before comparing.
  for (SyncDirectory& d : last) d.LastScan.reset();
  EXPECT_EQ(last, list(kRounds - 1));
}

// Hands out one and the same task for every call, so a test can check by pointer that the platform
// passes it on unwrapped.
class fakeOcr final : public platform::OcrRunner {
 public:
  Result<std::shared_ptr<AsyncTask>> RunOcr(const std::string& path) override {
    paths.push_back(path);
    return task;
  }
  std::vector<std::string> paths;
  std::shared_ptr<AsyncTask> task = NewDefaultAsyncTask([](const Context&) -> Result<std::string> { return "text"; });
};

TEST_F(DesktopPlatformTest, RunOcrWithoutARunnerFails) {
  auto p = make();
  // The call itself succeeds without a runner; the error comes only when the task is started.
  auto task = p->RunOcr("/a.jpg");
  ASSERT_OK(task);
  EXPECT_THAT(logs.Tails(), ElementsAre("level=WARN msg=\"RunOcr called without a ocrRunner, returning dummy error "
                                        "task\" logger=desktop\n"));
  Error err = (*task)->StartTask();
  EXPECT_EQ(err.Text(), "not available");
  EXPECT_EQ((*task)->Result(), "");
}

TEST_F(DesktopPlatformTest, RunOcrGoesToTheAttachedRunner) {
  auto p = make();
  auto ocr = std::make_shared<fakeOcr>();
  p->AttachOcrRunner(ocr);
  auto task = p->RunOcr("/a.jpg");
  ASSERT_OK(task);
  EXPECT_EQ(task->get(), ocr->task.get());
  EXPECT_THAT(ocr->paths, ElementsAre("/a.jpg"));
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

TEST_F(DesktopPlatformTest, ImageClassificationIsNotOffered) {
  auto p = make();
  try {
    (void)p->GetImageClassification("/a.jpg");
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "not implemented");
  }
}

// Copies the input and the shape, because spans only point at memory of the caller. A call is
// recorded even when err makes it fail.
class fakeOnnx final : public platform::OnnxRunner {
 public:
  Result<FloatRows> RunOnnx(const std::string& modelName, std::span<const uint8_t> input,
                            std::span<const int64_t> shape) override {
    models.push_back(modelName);
    inputs.emplace_back(input.begin(), input.end());
    shapes.emplace_back(shape.begin(), shape.end());
    if (err) return Fail(err);
    return rows;
  }
  std::vector<std::string> models;
  std::vector<std::vector<uint8_t>> inputs;
  std::vector<std::vector<int64_t>> shapes;
  FloatRows rows;
  Error err;
};

TEST_F(DesktopPlatformTest, RunOnnxModelWithoutARunnerFails) {
  auto p = make();
  auto task = p->RunOnnxModel("yolov5s", {1, 2, 3}, NewIntegerList({3}));
  Error err = task->StartTask();
  EXPECT_EQ(err.Text(), "no ONNX runner attached");
  EXPECT_THAT(task->Result(), IsEmpty());
}

TEST_F(DesktopPlatformTest, RunOnnxModelRunsWhenStartedWithTheShapeOfTheCall) {
  auto p = make();
  auto onnx = std::make_shared<fakeOnnx>();
  // The empty row in the middle checks that row boundaries survive the encoding, not just the
  // sequence of values.
  onnx->rows = {{0.5f, 1.5f}, {}, {2.5f}};
  p->AttachOnnxRunner(onnx);
  std::shared_ptr<AsyncDataTask> task;
  {
    IntegerList shape = NewIntegerList({1, 2, 3});
    std::vector<uint8_t> input(6, 7);
    task = p->RunOnnxModel("facenet", std::move(input), shape);
  }  // the shape and the input are gone before the task starts
  // Building the task must not have called the runner yet.
  EXPECT_THAT(onnx->models, IsEmpty());
  ASSERT_OK(task->StartTask());
  EXPECT_THAT(onnx->models, ElementsAre("facenet"));
  EXPECT_THAT(onnx->inputs, ElementsAre(std::vector<uint8_t>(6, 7)));
  EXPECT_THAT(onnx->shapes, ElementsAre(std::vector<int64_t>{1, 2, 3}));
  auto rows = DecodeFloatsArray(task->Result());
  ASSERT_OK(rows);
  EXPECT_EQ(*rows, onnx->rows);
}

TEST_F(DesktopPlatformTest, RunOnnxModelKeepsTheRunnersError) {
  auto p = make();
  auto onnx = std::make_shared<fakeOnnx>();
  // The kind and the later Is check show that the cause itself is kept beneath the added text, not
  // only its wording.
  const Error cause("failed to create input tensor: wrong size", ErrorKind::NotExist);
  onnx->err = cause;
  p->AttachOnnxRunner(onnx);
  auto task = p->RunOnnxModel("yolov5s", {}, NewIntegerList({}));
  Error err = task->StartTask();
  EXPECT_EQ(err.Text(), "failed to run ONNX model yolov5s: failed to create input tensor: wrong size");
  EXPECT_TRUE(Is(err, cause));
  EXPECT_THAT(task->Result(), IsEmpty());
}

TEST_F(DesktopPlatformTest, RunOnnxModelWithNoRowsLeavesNoBytes) {
  auto p = make();
  p->AttachOnnxRunner(std::make_shared<fakeOnnx>());
  auto task = p->RunOnnxModel("yolov5s", {0}, NewIntegerList({1}));
  ASSERT_OK(task->StartTask());
  EXPECT_THAT(task->Result(), IsEmpty());
}

TEST_F(DesktopPlatformTest, LoggerWritesTaggedLinesToStandardOutput) {
  auto p = NewDesktopPlatform("laptop-7", dir.Join("data"), logs.logger, false);
  auto log = p->Logger();
  ::testing::internal::CaptureStdout();
  // The last two levels, 2 and -8, match no tag, which leaves a space before the colon. They are
  // printed all the same: this logger drops no level.
  for (slog::Level l : {slog::LevelInfo, slog::LevelWarn, slog::LevelError, slog::LevelDebug, 2, -8}) {
    log->Log(l, "hello");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "laptop-7 ℹ️ INFO: hello\n"
            "laptop-7 ⚠️ WARNING: hello\n"
            "laptop-7 🔴 ERROR: hello\n"
            "laptop-7 🪲 DEBUG: hello\n"
            "laptop-7 : hello\n"
            "laptop-7 : hello\n");
}

TEST_F(DesktopPlatformTest, ReportCrashAndSessionInvalidation) {
  auto p = make();
  EXPECT_OK(p->ReportCrash("a", "b"));  // nothing attached
  std::vector<std::pair<std::string, std::string>> got;
  p->AttachCrashHandler([&](const std::string& a, const std::string& b) { got.emplace_back(a, b); });
  EXPECT_OK(p->ReportCrash("boom", "stack"));
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, std::string>("boom", "stack")));

  EXPECT_FALSE(p->SessionInvalid);
  p->SessionInvalidated();
  EXPECT_TRUE(p->SessionInvalid);
}

}  // namespace
}  // namespace orvanta::platform
