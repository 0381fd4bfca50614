/*
 * Checks the three field parsers on tables of single lines, then the file reader on real files in
 * a fresh folder. The round trip writes records through the captured text logger, so it also ties
 * the parsers to the format that logger produces. The last test covers the missing file, the
 * length limit and a folder given as a path.
 */
#include "logging/read_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "logging/log_files_testing.h"
#include "utils/error_testing.h"
#include "utils/slog_testing.h"

namespace orvanta::logging {
namespace {

namespace fs = std::filesystem;

TEST(ReadLogTest, ParseLevel) {
  // A bad offset counts as 0 and leaves the base level: "DEBUG+x" stays at -4, while "DEBUG-2"
  // gives -4 - 2 = -6.
  const std::pair<std::string, slog::Level> cases[] = {
      {"time=x level=WARN+2 msg=m", 6}, {"level=ERROR+8 msg=crash", 16}, {"level=DEBUG-2", -6},
      {"level=INFO msg=m", 0},          {"level=WARN msg=m", 4},        {"level=DEBUG", -4},
      {"level=ERROR", 8},               {"level=TRACE msg=m", 0},       {"msg=no level", 0},
      {"level=DEBUG+x msg=m", -4},      {"level=INFO+-1", 0},           {"level=WARN-1", 3},
      {"level=", 0},                    {"", 0},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(ParseLogLevel(line), want) << line;
}

TEST(ReadLogTest, ParseTime) {
  // The clock time stays in the written offset: 03:04 at +01:00 is not moved to 02:04. Digits past
  // the milliseconds are cut, not rounded, so .123456789 gives .123.
  const std::pair<std::string, std::string> cases[] = {
      {"time=2026-01-02T03:04:05.006+01:00 level=INFO", "03:04:05.006"},
      {"time=\"2026-01-02T23:59:59.123456789Z\" level=INFO", "23:59:59.123"},
      {"time=2026-07-01T14:03:09-02:30 level=INFO", "14:03:09.000"},
      {"time=yesterday level=INFO", ""},
      {"level=INFO msg=m", ""},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(ParseLogTime(line), want) << line;
}

TEST(ReadLogTest, ParseMessage) {
  // A string that does not unquote, through a missing end quote or an unknown escape, comes back
  // raw with its opening quote.
  const std::pair<std::string, std::string> cases[] = {
      {R"(time=t level=INFO msg="hello world" n=1)", "hello world n=1"},
      {"level=INFO msg=plain k=v", "plain k=v"},
      {"no message field", "no message field"},
      {R"(msg="a\"b\\c\n\t\u00e9\x41" k=1)", "a\"b\\c\n\t\u00e9A k=1"},
      {R"(msg="unterminated k=1)", R"("unterminated k=1)"},
      {R"(msg="bad \q escape" k=1)", R"("bad \q escape" k=1)"},
      {R"(msg="" k=1)", " k=1"},
      {R"(msg="a" "b")", "a \"b\""},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(ParseLogMessage(line), want) << line;
}

using fileFixture = log_files_testing::TempDirTest;

// What the text back end writes reads back newest first, filtered, with crashes at 16.
TEST_F(fileFixture, ReadsBackWhatTheTextBackEndWrote) {
  slog_testing::Capture cap;
  cap.logger.Debug("debug line");
  cap.logger.Info("info line", slog::Int("n", 1));
  cap.logger.Warn("disk \"almost\" full", slog::String("path", "/a b"));
  cap.logger.Log(16, "crash", slog::Err(Error("boom")));
  cap.logger.Log(5, "odd level");
  {
    std::ofstream out(dir / "log.txt");
    // Captured lines carry their own newline, so none is added here.
    for (const auto& l : cap.Lines()) out << l;
    out << "\r\n";  // an empty CRLF line reads as level 0
  }
  auto all = ReadLogFile((dir / "log.txt").string(), slog::LevelDebug);
  ASSERT_OK(all);
  // Five records and the blank line.
  ASSERT_EQ(all->size(), 6u);
  EXPECT_EQ((*all)[0].Msg, "");
  EXPECT_EQ((*all)[0].Level, 0);
  EXPECT_EQ((*all)[5].Msg, "debug line");

  auto warn = ReadLogFile((dir / "log.txt").string(), slog::LevelWarn);
  ASSERT_TRUE(warn.has_value());
  // Levels 4, 16 and 5 reach the threshold of 4; -4, 0 and the blank line's 0 do not.
  ASSERT_EQ(warn->size(), 3u);
  EXPECT_EQ((*warn)[0].Level, 5);
  EXPECT_EQ((*warn)[0].Msg, "odd level");
  EXPECT_EQ((*warn)[1].Level, 16);
  EXPECT_EQ((*warn)[1].Msg, "crash err=boom");
  EXPECT_EQ((*warn)[2].Level, 4);
  EXPECT_EQ((*warn)[2].Msg, "disk \"almost\" full path=\"/a b\"");
  // "HH:MM:SS.mmm" is 12 characters.
  EXPECT_EQ((*warn)[2].Time.size(), 12u);
  EXPECT_EQ((*warn)[2].Time, ParseLogTime(cap.Lines()[2]));
}

TEST_F(fileFixture, MissingFileLongLineAndFolder) {
  auto missing = ReadLogFile((dir / "none.txt").string(), slog::LevelDebug);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());

  {
    std::ofstream out(dir / "long.txt");
    // One byte under the limit; the newline is not counted.
    out << "level=WARN msg=short\n" << std::string((1 << 20) - 1, 'x') << "\n";
  }
  auto fits = ReadLogFile((dir / "long.txt").string(), slog::LevelDebug);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), 2u);
  {
    std::ofstream out(dir / "long.txt", std::ios::app);
    out << std::string(1 << 20, 'y') << "\nlevel=WARN msg=after\n";
  }
  auto tooLong = ReadLogFile((dir / "long.txt").string(), slog::LevelDebug);
  // One oversized line fails the whole read, although the lines before it were good.
  EXPECT_FALSE(tooLong.has_value());

  EXPECT_FALSE(ReadLogFile(dir.string(), slog::LevelDebug).has_value()) << "a folder cannot be read";
}

}  // namespace
}  // namespace orvanta::logging
