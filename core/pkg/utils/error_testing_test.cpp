/*
 * Checks the test helpers themselves: the success macros, the printing of an Error, and the
 * temporary folder. Deliberate failures are captured by GoogleTest's own macros, which expect one
 * failure containing the given text.
 */
#include "utils/error_testing.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "utils/temp_dir_testing.h"

namespace orvanta {
namespace {

using temp_dir_testing::TempDir;

// A free function, because the statement inside EXPECT_FATAL_FAILURE cannot use a test's local
// variables.
Result<int> failedResult() { return Wrap(Error("disk full"), "saving"); }
Result<int> goodResult() { return 7; }

TEST(ErrorTesting, OkPassesOnSuccess) {
  EXPECT_OK(Error());
  ASSERT_OK(goodResult());
  ASSERT_OK(Result<void>());
}

TEST(ErrorTesting, FailureNamesExpressionAndText) {
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(Error("disk full")), "Error(\"disk full\") failed: disk full");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(failedResult()), "failedResult() failed: saving: disk full");
  EXPECT_FATAL_FAILURE(ASSERT_OK(failedResult()), "saving: disk full");
  EXPECT_FATAL_FAILURE(ASSERT_OK(Result<void>(Error("gone"))), "gone");
}

TEST(ErrorTesting, PrintsErrorAsText) {
  EXPECT_EQ(::testing::PrintToString(Error("a: b")), "a: b");
  EXPECT_EQ(::testing::PrintToString(Error()), "<nil>");
}

TEST(TempDir, PrivateFolderRemovedWithItsFiles) {
  // Declared outside the block so the path is still known once dir has been destroyed.
  std::filesystem::path kept;
  {
    TempDir dir("error_testing");
    kept = dir.Path();
    struct stat st{};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits; 0700 leaves access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(kept.filename().string().rfind("error_testing.", 0), 0u);
    std::filesystem::create_directories(dir.Path() / "a");
    std::ofstream(dir.Join("a/b.txt")) << "x";
    EXPECT_TRUE(std::filesystem::exists(dir.Path() / "a" / "b.txt"));
    // The first folder still exists here, so the same prefix must lead to a different name.
    TempDir other("error_testing");
    EXPECT_NE(other.Path(), kept);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace orvanta
