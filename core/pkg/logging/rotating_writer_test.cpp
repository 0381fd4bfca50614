/*
 * Runs the writer on real files in a temporary folder and checks what is left on disk: contents,
 * names, permissions and compression. Small size limits and 40-byte lines make the point of each
 * rotation predictable. The tests call Close before they look at the folder, because it waits for
 * the background pass that may still be compressing or removing backups.
 */
#include "logging/rotating_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "logging/log_files_testing.h"
#include "utils/thread_testing.h"

namespace orvanta::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Everything in the folder except log.txt counts as a backup here, so stray files show up in the
// lists too. The fixed-width stamps make the text order the time order.
struct rotatingFixture : log_files_testing::TempDirTest {
  // Backups in the folder, oldest first.
  std::vector<std::string> backups() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string n = e.path().filename().string();
      if (n != "log.txt") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string read(const std::string& name) const { return log_files_testing::ReadFile(dir / name); }
  std::string gunzip(const std::string& name) const {
    gzFile gz = gzopen((dir / name).c_str(), "rb");
    if (!gz) return "<cannot open>";
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    gzclose(gz);
    return out;
  }
  static std::string line(char c) { return std::string(39, c) + "\n"; }  // 40 bytes

};

const std::regex kBackupName(R"(log-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.txt(\.gz)?)");

// Lines a and b bring the file to 80 bytes; c would make it 120, past 100, so it starts a new
// file. With no limits and no compression the background pass leaves the backup as it is.
TEST_F(rotatingFixture, RotatesBeforeAWriteWouldPassTheSize) {
  RotatingWriter w({.filename = (dir / "log.txt").string(), .maxSizeBytes = 100, .maxBackups = 0,
                    .maxAge = std::chrono::hours(0), .compress = false});
  for (char c : {'a', 'b', 'c'}) ASSERT_FALSE(w.Write(line(c)));
  EXPECT_TRUE(w.Write(std::string(101, 'x'))) << "a line longer than the limit is refused";
  ASSERT_FALSE(w.Close());
  EXPECT_EQ(read("log.txt"), line('c'));
  auto names = backups();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], kBackupName)) << names[0];
  EXPECT_EQ(read(names[0]), line('a') + line('b'));
  EXPECT_EQ(fs::status(dir / "log.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A new writer appends to the existing file while it has room.
  RotatingWriter again({.filename = (dir / "log.txt").string(), .maxSizeBytes = 100, .compress = false});
  ASSERT_FALSE(again.Write(line('d')));
  ASSERT_FALSE(again.Close());
  EXPECT_EQ(read("log.txt"), line('c') + line('d'));
}

TEST_F(rotatingFixture, AMissingFolderIsMadeForTheUserAlone) {
  RotatingWriter w({.filename = (dir / "logs/app/log.txt").string(), .maxSizeBytes = 100, .compress = false});
  ASSERT_FALSE(w.Write(line('a')));
  ASSERT_FALSE(w.Close());
  // Both levels are checked, since neither folder exists beforehand and each has to be made with
  // the private mode.
  for (const char* folder : {"logs", "logs/app"}) {
    EXPECT_EQ(fs::status(dir / folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  }
  EXPECT_EQ(fs::status(dir / "logs/app/log.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Two lines make 80 bytes, past the limit of 50, so each write after the first rotates. That
// leaves a, b, c and d as backups and e in the log; only c and d may survive.
TEST_F(rotatingFixture, KeepsTheNewestBackupsCompressed) {
  RotatingWriter w({.filename = (dir / "log.txt").string(), .maxSizeBytes = 50, .maxBackups = 2, .compress = true});
  for (char c : {'a', 'b', 'c', 'd', 'e'}) ASSERT_FALSE(w.Write(line(c)));  // four rotations, often in one ms
  ASSERT_FALSE(w.Close());
  EXPECT_EQ(read("log.txt"), line('e'));
  auto names = backups();
  ASSERT_EQ(names.size(), 2u);
  for (const auto& n : names) EXPECT_TRUE(std::regex_match(n, kBackupName) && n.ends_with(".gz")) << n;
  EXPECT_EQ(gunzip(names[0]), line('c'));
  EXPECT_EQ(gunzip(names[1]), line('d'));
}

TEST_F(rotatingFixture, TheBackgroundPassEndsItsThreadAndTheNextRotationStartsOne) {
  // Compression stays on because with all three options off the pass would return without doing
  // anything.
  RotatingWriter w({.filename = (dir / "log.txt").string(), .maxSizeBytes = 50, .maxBackups = 0,
                    .maxAge = std::chrono::hours(0), .compress = true});
  auto millThreads = [] { return thread_testing::CountThreadsNamed("log mill"); };
  for (char c : {'a', 'b'}) ASSERT_FALSE(w.Write(line(c)));  // one rotation
  ASSERT_FALSE(w.Close());
  // Close waits for the pass, not for its thread to exit, so the count is polled with a generous
  // deadline.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (millThreads() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(millThreads(), 0u) << "the pass's thread waits on after its pass";
  // This rotation happens while reopening: the 40 bytes on disk plus 40 exceed 50.
  ASSERT_FALSE(w.Write(line('c')));  // the file holds b: a second rotation
  ASSERT_FALSE(w.Close());
  auto names = backups();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(gunzip(names[0]), line('a'));
  EXPECT_EQ(gunzip(names[1]), line('b'));
}

// Many rotations within one millisecond from several threads lose no line.
TEST_F(rotatingFixture, ConcurrentWritesLoseNothing) {
  // Ten lines fill a file to exactly 400 bytes, so 400 lines need 40 files: the log and 39
  // backups. Nothing is removed or compressed, so the plain files can simply be added up.
  RotatingWriter w({.filename = (dir / "log.txt").string(), .maxSizeBytes = 400, .maxBackups = 0,
                    .maxAge = std::chrono::hours(0), .compress = false});
  {
    std::vector<std::jthread> threads;
    for (char c : {'a', 'b', 'c', 'd'}) {
      threads.emplace_back([&w, c] {
        for (int i = 0; i < 100; i++) EXPECT_FALSE(w.Write(line(c)));
      });
    }
  }
  // The jthreads were joined at the end of the block above, so no write can reopen the file after
  // this.
  ASSERT_FALSE(w.Close());
  std::string all = read("log.txt");
  for (const auto& n : backups()) all += read(n);
  EXPECT_EQ(all.size(), 400u * 40);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 400);
  EXPECT_GE(backups().size(), 39u);
}

TEST_F(rotatingFixture, RemovesBackupsPastTheAgeLimitAtFirstOpen) {
  // Both are far past the default limit of 30 days, one plain and one compressed, so both name
  // forms must be recognised. The third backup is an hour old and has to stay.
  const std::string old1 = "log-2000-01-01T00-00-00.000.txt", old2 = "log-2001-05-06T07-08-09.010.txt.gz";
  Civil c = Time::Now().UTC().AddSeconds(-3600).ToCivil();
  const std::string recent =
      fmt::format("log-{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.000.txt", c.year, c.month, c.day, c.hour, c.minute, c.second);
  for (const auto& n : {old1, old2, recent}) std::ofstream(dir / n) << "old\n";
  std::ofstream(dir / "log-notes.txt") << "not a backup\n";

  // The default size limit is far from reached, so no rotation takes place and the pass comes from
  // the first open alone.
  RotatingWriter w({.filename = (dir / "log.txt").string()});
  ASSERT_FALSE(w.Write("level=WARN msg=x\n"));
  ASSERT_FALSE(w.Close());
  // The recent backup is kept but compressed. The notes file shares the prefix and extension but
  // has no time stamp, so it is neither removed nor compressed.
  EXPECT_THAT(backups(), ElementsAre(recent + ".gz", "log-notes.txt"));
  EXPECT_EQ(gunzip(recent + ".gz"), "old\n");
}

}  // namespace
}  // namespace orvanta::logging
