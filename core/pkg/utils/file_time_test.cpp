/*
 * Checks the picking rules on fixed times, then the reading functions on a real file whose
 * modification time is set into the past. The second test must hold whether or not the file system
 * reports a birth time.
 */
#include "utils/file_time.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>

#include "utils/error_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta {
namespace {

using temp_dir_testing::TempDir;

TEST(FileTimeTest, RulesOnKnownTimes) {
  const Time early = Time::Date(2020, 1, 1, 0, 0, 0, 0, 0);
  const Time late = Time::Date(2021, 1, 1, 0, 0, 0, 0, 0);
  struct Case {
    const char* name;
    Time created, modified, mostRecent, oldest;
  };
  const Case cases[] = {
      {"copied file: created after written", late, early, late, early},
      {"created before written", early, late, late, early},
      {"same time", early, early, early, early},
      {"creation unknown", Time(), late, late, late},
      {"modification unknown", early, Time(), early, early},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MostRecentOf(c.created, c.modified), c.mostRecent) << c.name;
    EXPECT_EQ(OldestOf(c.created, c.modified), c.oldest) << c.name;
  }
}

TEST(FileTimeTest, ReadsTheFileSystem) {
  TempDir tmp("file_time_test");
  const auto dir = tmp.Path();
  const std::string path = (dir / "copied.jpg").string();
  // The unnamed stream closes at the end of this statement, so its write cannot touch the
  // modification time after utimensat has set it.
  std::ofstream(path) << "x";
  // A modification time long before the file was created, as a copy keeps it.
  const struct timespec times[2] = {{1500000000, 0}, {1500000000, 250000000}};
  // The first entry is the access time, the second the modification time. They differ by a quarter
  // of a second, so mixing them up or losing the nanoseconds fails the comparison below.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const Time modified = Time::Unix(1500000000, 250000000);

  auto oldest = OldestTime(path);
  ASSERT_OK(oldest);
  // A birth time is later than the time set above, and a missing one is skipped, so both cases
  // give the modification time.
  EXPECT_EQ(*oldest, modified);
  auto recent = MostRecentUpdate(path);
  ASSERT_OK(recent);
  EXPECT_FALSE(recent->Before(modified));  // the birth time where the file system has one

  const std::string missing = (dir / "missing.jpg").string();
  auto err = OldestTime(missing);
  ASSERT_FALSE(err);
  EXPECT_TRUE(Is(err.error(), ErrorKind::NotExist));
  EXPECT_EQ(err.error().Text(), "stat " + missing + ": No such file or directory");
  EXPECT_FALSE(MostRecentUpdate(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace orvanta
