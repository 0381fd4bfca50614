/*
 * Checks how recorded values become a BuildInfo, how it is printed, and that the process copy
 * starts as the built one and can be replaced for a while.
 */
#include "utils/build.h"

#include <gtest/gtest.h>

#include "utils/build_constants.h"
#include "utils/process_testing.h"

namespace orvanta {
namespace {

using process_testing::ScopedProcessBuildInfo;

TEST(BuildTest, FromRecordedValues) {
  const BuildInfo full = BuildInfoFrom("1a2b3c4d5e6f", "2026-01-02T03:04:05Z", "linux", "arm64");
  EXPECT_EQ(full.Commit, "1a2b3c4");
  EXPECT_EQ(full.Version, "1a2b3c4");
  EXPECT_EQ(full.BuildTime, "2026-01-02T03:04:05Z");
  EXPECT_FALSE(full.ToolchainVersion.empty());
  EXPECT_EQ(full.OperatingSystem, "linux");
  EXPECT_EQ(full.Architecture, "arm64");

  // A revision shorter than seven characters is kept whole.
  EXPECT_EQ(BuildInfoFrom("abc", "", "linux", "amd64").Commit, "abc");
  EXPECT_EQ(BuildInfoFrom("abc", "", "linux", "amd64").BuildTime, "UNKNOWN");
  EXPECT_EQ(BuildInfoFrom("abc", "unknown", "linux", "amd64").BuildTime, "UNKNOWN");

  for (std::string_view none : {"", "unknown"}) {
    const BuildInfo b = BuildInfoFrom(none, "2026-01-02T03:04:05Z", "linux", "amd64");
    // The fields are given in declaration order: commit, build time, version, toolchain version.
    // The valid build time passed in must be dropped when there is no revision.
    EXPECT_EQ(b, (BuildInfo{"none", "", "", "", "linux", "amd64"})) << none;
  }
}

TEST(BuildTest, String) {
  const BuildInfo b{"1a2b3c4", "2026-01-02", "1.6.4", "12.2.0", "linux", "amd64"};
  const std::string s = b.String();
  const std::string prefix = "os: linux, arch: amd64, version: 1.6.4, commit: 1a2b3c4, built on: 2026-01-02, with ";
  // The compiler's name sits between the two compared ends and depends on the build, so it is left
  // out.
  EXPECT_EQ(s.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(s.ends_with(" version: 12.2.0")) << s;

}

TEST(BuildTest, ProcessBuildInfo) {
  const BuildInfo built = GetBuildInfo();
  EXPECT_EQ(built.OperatingSystem, build::kOS);
  EXPECT_EQ(built.Architecture, build::kArch);
  EXPECT_EQ(ProcessBuildInfo(), built);

  BuildInfo shell = built;
  shell.Version = build::kVersion;
  {
    // The replacement lasts until this block ends; the last check relies on the old value being
    // back.
    ScopedProcessBuildInfo replaced(shell);
    EXPECT_EQ(ProcessBuildInfo().Version, build::kVersion);
  }
  EXPECT_EQ(ProcessBuildInfo(), built);
}

}  // namespace
}  // namespace orvanta
