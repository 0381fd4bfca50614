/*
 * Drives the runner against sets of small models kept under ModelRoot and compares the returned
 * rows with values built from the input bytes. The tests share one process, so the runtime
 * environment made by one is still there for the next, while sessions belong to the runner that
 * made them. That is why the environment test stands first and the others count sessions only.
 * Path tests need neither the runtime nor a session. The fixture gives its tests private copies of
 * the sets, so model files can be moved without touching the originals.
 */
#include "ml/onnx_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exec/exec.h"
#include "ml/onnx_models_testing.h"
#include "platform/float_array.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/process_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::ml {
namespace {

namespace fs = std::filesystem;
using onnx_models_testing::FirstBytes;
using onnx_models_testing::ModelRoot;
using onnx_models_testing::Pattern;
using platform::FloatRows;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using process_testing::ScopedDefaultLogger;
using temp_dir_testing::TempDir;

const std::vector<int64_t> detectorShape{640, 640, 3};
const std::vector<int64_t> embedderShape{112, 112, 3};

// Resolves the /proc link to the test binary's real folder, which is where lookups end when the
// given folder lacks a file.
std::string exeDir() { return fs::canonical("/proc/self/exe").parent_path().string(); }

// A copy of one model set in a folder of the test's own, so that files can be removed.
void copySet(const std::string& set, const std::string& to) {
  // The target folder must exist before the copy; overwrite_existing lets the same set be copied
  // twice into one folder.
  fs::create_directories(to);
  fs::copy(ModelRoot() + "/" + set, to, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
}

// First in the file: the environment exists once per process, so this must see the first run.
TEST(OnnxEnvironmentTest, AFailedLoadIsRetriedAndConcurrentFirstRunsMakeOneEnvironment) {
  // The count never returns to 0 within a process, so a repeated run in the same process skips
  // instead of failing.
  if (OnnxEnvironmentsCreated() != 0) GTEST_SKIP() << "the environment was made by an earlier test";
  TempDir dir;
  copySet("models", dir.Join("bad"));
  // A regular file of that name wins over the library beside the executable, so the load itself
  // has to fail on these bytes.
  ASSERT_OK(WriteFileAtomic(dir.Join("bad/libonnxruntime.so.1"), "not a library", 0644));
  auto bad = NewDefaultOnnxRunner(dir.Join("bad"));
  auto failed = bad->RunOnnx("facenet", Pattern(112 * 112 * 3), embedderShape);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), StartsWith("failed to initialize ONNX Runtime: "));
  EXPECT_EQ(OnnxEnvironmentsCreated(), 0);
  EXPECT_EQ(bad->SessionCount(), 0u);

  // Records a new library path in place of the bad one. The retry can succeed only because the
  // failed load left nothing behind.
  auto runner = NewDefaultOnnxRunner(ModelRoot() + "/models");
  // Holds both threads until the second arrives, so that their first runs compete for the
  // environment and for the session.
  std::latch start(2);
  Result<FloatRows> results[2];
  {
    // The jthreads join at the end of the block, so both results are complete before the loop
    // below reads them.
    std::jthread a([&] { start.arrive_and_wait(); results[0] = runner->RunOnnx("facenet", Pattern(112 * 112 * 3), embedderShape); });
    std::jthread b([&] { start.arrive_and_wait(); results[1] = runner->RunOnnx("facenet", Pattern(112 * 112 * 3), embedderShape); });
  }
  for (auto& r : results) {
    ASSERT_OK(r);
    EXPECT_EQ(*r, FirstBytes(Pattern(128), 1, 128));
  }
  EXPECT_EQ(OnnxEnvironmentsCreated(), 1);
  // Two runs but one session: the lock covers creation, so the second run finds the first one's
  // session.
  EXPECT_EQ(runner->SessionCount(), 1u);
}

TEST(OnnxPathsTest, LibraryIsTakenFromTheGivenFolderOnlyAsARegularFile) {
  TempDir dir;
  fs::create_directories(dir.Join("file"));
  ASSERT_OK(WriteFileAtomic(dir.Join("file/libonnxruntime.so.1"), "x", 0644));
  // A folder bearing the library's name: a plain existence check would accept it, the regular-file
  // check must not.
  fs::create_directories(dir.Join("directory/libonnxruntime.so.1"));
  fs::create_directories(dir.Join("none"));
  const std::string beside = exeDir() + "/libonnxruntime.so.1";
  struct {
    std::string folder, want;
  } cases[] = {
      {dir.Join("file"), dir.Join("file/libonnxruntime.so.1")},
      {dir.Join("directory"), beside},
      {dir.Join("none"), beside},
      {dir.Join("missing"), beside},
      {"", beside},
  };
  for (const auto& c : cases) EXPECT_EQ(GetOnnxLibPath(c.folder), c.want) << c.folder;
}

TEST(OnnxPathsTest, TheWorkingFolderIsNeverSearched) {
  TempDir dir;
  fs::create_directories(dir.Join("work"));
  // Seen from the working folder, the planted files lie in ../core/pkg/ml/onnx, so a lookup
  // through that relative path would find them.
  fs::create_directories(dir.Join("core/pkg/ml/onnx"));
  for (const char* f : {"libonnxruntime.so.1", "yolov5sprepost.onnx", "mobilefacenet_pre.onnx"}) {
    ASSERT_OK(WriteFileAtomic(dir.Join(std::string("core/pkg/ml/onnx/") + f), "planted", 0644));
  }
  const fs::path previous = fs::current_path();
  fs::current_path(dir.Join("work"));
  const std::string lib = GetOnnxLibPath();
  const std::string model = GetONNXModelPath("yolov5s");
  // The working folder belongs to the whole process, so it is restored before the checks and
  // before dir is destroyed.
  fs::current_path(previous);
  EXPECT_EQ(lib, exeDir() + "/libonnxruntime.so.1");
  EXPECT_EQ(model, exeDir() + "/yolov5sprepost.onnx");
}

TEST(OnnxPathsTest, ModelFilesAndUnknownNames) {
  EXPECT_THAT(GetONNXModelPath("facenet"), ::testing::EndsWith("/mobilefacenet_pre.onnx"));
  EXPECT_THAT(GetONNXModelPath("yolov5s"), ::testing::EndsWith("/yolov5sprepost.onnx"));
  EXPECT_EQ(GetONNXModelPath("yolov5s", ModelRoot() + "/models"), ModelRoot() + "/models/yolov5sprepost.onnx");
  // Near misses of the two names: a trailing space, other case, a shortened name and a model
  // file's stem. The match must be exact.
  for (const char* name : {"", "yolov5x", "facenet ", "Facenet", "YOLOV5S", "yolov5", "mobilefacenet_pre"}) {
    try {
      (void)GetONNXModelPath(name);
      ADD_FAILURE() << "no exception for " << name;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "unknown model") << name;
    }
  }
}

TEST(OnnxPathsTest, ModelDataIsTheWholeFileOrAnErrorNamingModelAndPath) {
  TempDir dir;
  auto data = GetONNXModelData("facenet", ModelRoot() + "/models");
  ASSERT_OK(data);
  auto file = ReadFile(ModelRoot() + "/models/mobilefacenet_pre.onnx");
  ASSERT_OK(file);
  EXPECT_EQ(std::string(data->begin(), data->end()), *file);

  // The folder exists but is empty, so the lookup moves on and the error names the path beside the
  // executable. The test therefore needs that place to hold no detector model.
  auto missing = GetONNXModelData("yolov5s", dir.Join(""));
  ASSERT_FALSE(missing);
  const std::string path = exeDir() + "/yolov5sprepost.onnx";
  EXPECT_THAT(missing.error().Text(), StartsWith("failed to read ONNX yolov5s model from " + path + ": "));
}

// Fixture for the tests that open sessions. The runner helper may be called several times in a
// test, since each set gets its own subfolder of dir.
class OnnxRunnerTest : public ::testing::Test {
 protected:
  // A runner over a private copy of the set.
  std::shared_ptr<OnnxSessionRunner> runner(const std::string& set) {
    copySet(set, dir.Join(set));
    // This also records the copy's library path, which has an effect only while the process has
    // not yet loaded the library.
    return NewDefaultOnnxRunner(dir.Join(set));
  }

  TempDir dir;
  // 640 * 640 * 3 = 1,228,800 bytes, exactly what detectorShape covers.
  const std::vector<uint8_t> face = Pattern(640 * 640 * 3);
};

TEST_F(OnnxRunnerTest, AModelIsCheckedAsItWouldBeReadWithoutReadingIt) {
  auto present = runner("models");
  for (const char* model : {"yolov5s", "facenet"}) EXPECT_OK(present->CheckModel(model)) << model;
  fs::create_directories(dir.Join("none"));
  auto absent = NewDefaultOnnxRunner(dir.Join("none"));
  for (const char* model : {"yolov5s", "facenet"}) {
    Error err = absent->CheckModel(model);
    // The real read supplies the expected text, so the check and the read cannot drift apart in
    // wording or in the path they name.
    auto read = GetONNXModelData(model, dir.Join("none"));
    ASSERT_FALSE(read) << model;
    EXPECT_EQ(err.Text(), read.error().Text()) << model;
    EXPECT_TRUE(Is(err, ErrorKind::NotExist)) << model;
  }
  EXPECT_EQ(present->SessionCount(), 0u) << "no session was made";
}

TEST_F(OnnxRunnerTest, RowsAreTheModelsOutputForTheGivenBytes) {
  // The capture must be installed before the runs. ElementsAre below also fails on an extra line,
  // so a run may log just its one completion line at this level.
  slog_testing::Capture cap(slog::LevelDebug);
  ScopedDefaultLogger logs(cap.logger);
  auto r = runner("models");
  auto detected = r->RunOnnx("yolov5s", face, detectorShape);
  ASSERT_OK(detected);
  EXPECT_EQ(*detected, FirstBytes(face, 2, 16));
  auto embedded = r->RunOnnx("facenet", Pattern(112 * 112 * 3), embedderShape);
  ASSERT_OK(embedded);
  EXPECT_EQ(*embedded, FirstBytes(Pattern(128), 1, 128));
  EXPECT_THAT(cap.Tails(), ElementsAre(HasSubstr("msg=\"ONNX model run completed\" model=yolov5s shape=\"[2, 16]\""),
                                       HasSubstr("msg=\"ONNX model run completed\" model=facenet shape=\"[1, 128]\"")));
}

// One input goes through three sets whose outputs differ in row count. Zero rows is a successful,
// empty result and not an error.
TEST_F(OnnxRunnerTest, RowCountFollowsTheOutputsFirstDimension) {
  struct {
    std::string set;
    size_t rows;
  } cases[] = {{"empty", 0}, {"three", 3}, {"models", 2}};
  for (const auto& c : cases) {
    // The runner is a temporary that is gone after this statement; the rows stay usable because
    // they are copies.
    auto rows = runner(c.set)->RunOnnx("yolov5s", face, detectorShape);
    ASSERT_OK(rows);
    EXPECT_EQ(*rows, FirstBytes(face, c.rows, 16)) << c.set;
  }
}

TEST_F(OnnxRunnerTest, ASessionIsMadeOnceAndAgainAfterClose) {
  auto r = runner("models");
  const std::string file = dir.Join("models/yolov5sprepost.onnx");
  ASSERT_OK(r->RunOnnx("yolov5s", face, detectorShape));
  EXPECT_EQ(r->SessionCount(), 1u);
  // The kept session never reads the file again.
  fs::rename(file, file + ".away");
  ASSERT_OK(r->RunOnnx("yolov5s", face, detectorShape));
  EXPECT_EQ(r->SessionCount(), 1u);

  // With the private copy still renamed, the next run has to read the file again and falls back to
  // the path beside the executable.
  r->Close();
  EXPECT_EQ(r->SessionCount(), 0u);
  auto missing = r->RunOnnx("yolov5s", face, detectorShape);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(),
              StartsWith("failed to get ONNX model data: failed to read ONNX yolov5s model from " + exeDir() +
                         "/yolov5sprepost.onnx: "));
  // A failed creation must leave no entry in the map, or the run after the file's return would not
  // start afresh.
  EXPECT_EQ(r->SessionCount(), 0u);

  fs::rename(file + ".away", file);
  auto restored = r->RunOnnx("yolov5s", face, detectorShape);
  ASSERT_OK(restored);
  EXPECT_EQ(*restored, FirstBytes(face, 2, 16));
  EXPECT_EQ(r->SessionCount(), 1u);
}

TEST_F(OnnxRunnerTest, ShapeMustCoverExactlyTheInputBytes) {
  auto r = runner("models");
  const size_t n = face.size();
  // The byte count alone cannot decide. -640 * -640 * 3 gives the right product from negative
  // sizes, a trailing 0 makes the product 0, and four times 2^30 is 2^120, which wraps to 0 in 64
  // bits.
  struct {
    std::vector<int64_t> shape;
    size_t bytes;
  } cases[] = {
      {{640, 640, 3}, n - 1},
      {{640, 640, 2}, n},  // smaller than the buffer: the runtime itself would take it
      {{640, 640, 3}, n + 1},
      {{-640, -640, 3}, n},
      {{640, 640, 3, 0}, n},
      {{1 << 30, 1 << 30, 1 << 30, 1 << 30}, n},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> input(c.bytes, 1);
    auto rows = r->RunOnnx("yolov5s", input, c.shape);
    ASSERT_FALSE(rows) << c.bytes;
    EXPECT_THAT(rows.error().Text(), StartsWith("failed to create input tensor: ")) << c.bytes;
  }
  // The session is made before the input tensor, so the first refused shape already leaves one,
  // and the later cases reuse it.
  EXPECT_EQ(r->SessionCount(), 1u);
  ASSERT_OK(r->RunOnnx("yolov5s", face, detectorShape));
}

TEST_F(OnnxRunnerTest, WrongInputForTheModelFailsTheRunAndKeepsTheSession) {
  auto r = runner("models");
  // Shape and bytes agree here, 112 * 112 * 3, so the tensor is created and it is the model that
  // refuses the input.
  auto rows = r->RunOnnx("yolov5s", Pattern(112 * 112 * 3), embedderShape);
  ASSERT_FALSE(rows);
  EXPECT_THAT(rows.error().Text(), StartsWith("failed to run session: "));
  EXPECT_EQ(r->SessionCount(), 1u);
}

TEST_F(OnnxRunnerTest, OutputsThatAreNotFloatMatrices) {
  auto flat = runner("flat")->RunOnnx("yolov5s", face, detectorShape);
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().Text(), "ONNX model output has fewer than two dimensions");
  // Enough dimensions but no values: 5 rows of 16 would need 80 floats, so reading rows by the
  // first two dimensions would run past the data.
  auto hollow = runner("hollow")->RunOnnx("yolov5s", face, detectorShape);
  ASSERT_FALSE(hollow);
  EXPECT_EQ(hollow.error().Text(), "ONNX model output of shape [5, 16, 0] holds 0 values, fewer than 5 rows of 16");

  auto r = runner("bytes");
  for (int i = 0; i < 2; i++) {  // the second run would hang if the lock were still held
    EXPECT_THROW((void)r->RunOnnx("yolov5s", face, detectorShape), std::logic_error);
  }
}

TEST_F(OnnxRunnerTest, UnknownModelThrowsAndLeavesTheRunnerUsable) {
  auto r = runner("models");
  for (int i = 0; i < 2; i++) {
    try {
      (void)r->RunOnnx("yolov5n", face, detectorShape);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "unknown model");
    }
  }
  // The name is refused before a session is stored, and the run below shows that the lock was
  // released by the exception.
  EXPECT_EQ(r->SessionCount(), 0u);
  ASSERT_OK(r->RunOnnx("yolov5s", face, detectorShape));
}

}  // namespace
}  // namespace orvanta::ml
