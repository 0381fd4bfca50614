/*
 * Tests the handler through a logger, by direct calls and through the logger-level file functions.
 * A recording sink keeps what the platform would receive, and a temporary folder holds the log
 * files, which are read back as raw text or parsed by ReadLogFile. The cases cover line format,
 * threshold, redaction, the file's life from off to reopened to deleted, concurrent use and file
 * errors.
 */
#include "logging/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "logging/log_files_testing.h"
#include "logging/read_log.h"
#include "utils/slog_testing.h"

namespace orvanta::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Stores "<level number>|<line>", so a WARN record "x" becomes "4|x ". The lock is needed because
// the concurrency test logs from several threads, and Lines returns a copy for the same reason.
class recordingSink final : public PlatformLogger {
 public:
  void Log(slog::Level level, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(fmt::format("{}|{}", level, message));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

using log_files_testing::ReadFile;

// Declaration order matters: the handler is built from the sink and the leveler, and the logger
// from the handler.
struct handlerFixture : log_files_testing::TempDirTest {
  std::shared_ptr<recordingSink> sink = std::make_shared<recordingSink>();
  std::shared_ptr<DefaultLeveler> leveler = NewDefaultLeveler(slog::LevelWarn);
  std::shared_ptr<Handler> handler = NewLogHandler(sink, leveler);
  slog::Logger log{handler};
};

TEST_F(handlerFixture, PlatformTextAndSharedThreshold) {
  log.Info("dropped at WARN");
  log.Warn("no attributes");
  // The group name "grp" must not show up in the key: the expected line has plain "n=1".
  log.With(slog::String("logger", "core")).WithGroup("grp").Error("with attrs", slog::Int("n", 1),
                                                                   slog::Group("g", slog::Bool("b", true)));
  // Changes the threshold after the logger was built, which shows that the handler reads the
  // shared leveler at each call and keeps no copy.
  leveler->SetLevel(slog::LevelDebug);
  EXPECT_TRUE(log.Enabled(slog::LevelDebug));
  log.Debug("now on", slog::Duration("d", std::chrono::milliseconds(1500)));
  log.Log(16, "crash");
  // Two spaces come before the first attribute and one trails a message without any. The dropped
  // Info record leaves no line, and 1500 ms prints as "1.5s".
  EXPECT_THAT(sink->Lines(), ElementsAre("4|no attributes ", "8|with attrs  logger=core n=1 g=[b=true]",
                                         "-4|now on  d=1.5s", "16|crash "));
}

// One attribute set goes in through WithAttrs and the other with the record, so both redaction
// paths are covered, along with the message text and a key nested in a group.
TEST_F(handlerFixture, HandleRedactsMessageAndAttributesItself) {
  // Called directly, without the logger's pipeline.
  auto h = handler->WithAttrs(std::vector<slog::Attr>{slog::String("token_key", "x"), slog::String("secret", "S1")});
  slog::Attr attrs[] = {slog::String("url", "https://a/b#frag"), slog::Int("code", 9),
                        slog::Group("g", slog::String("x-api-key", "K"))};
  (void)h->Handle(slog::Record{Time::Now(), slog::LevelError, "auth password=hunter2", attrs});
  // Redaction goes by key and by content: "token_key" keeps its value, "code" loses its number,
  // and the URL loses only its fragment.
  EXPECT_THAT(sink->Lines(), ElementsAre("8|auth password=redacted  token_key=x secret=redacted "
                                         "url=https://a/b#redacted code=redacted g=[x-api-key=redacted]"));
}

TEST_F(handlerFixture, FileLogLifecycle) {
  fs::path file = dir / "cache" / "log.txt";
  // An `Error` converts to true when it holds a failure, so EXPECT_FALSE means success here.
  EXPECT_FALSE(SetLoggerLogFile(log, file.string()));
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // The path is already set at this point, so a missing file can only come from the switch being
  // off.
  log.Warn("before on");
  EXPECT_FALSE(fs::exists(file)) << "the file log starts off";

  SetLoggerFileLoggingEnabled(log, true);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  log.With(slog::String("logger", "core")).Warn("first", slog::String("password", "p"), slog::Int("n", 1));
  log.Log(16, "crash \"x\"");
  // Level 16 has no name and prints relative to ERROR, which is 8: 16 - 8 gives "ERROR+8". A
  // message with spaces or quotes is quoted and escaped.
  EXPECT_THAT(ReadFile(file), ::testing::MatchesRegex(
                                  "time=[-0-9T:.+Z]+ level=WARN msg=first logger=core password=redacted n=1\n"
                                  "time=[-0-9T:.+Z]+ level=ERROR\\+8 msg=\"crash \\\\\"x\\\\\"\"\n"));
  EXPECT_EQ(sink->Lines().size(), 3u) << "the platform still gets every line";

  // Closing keeps the file log on: the next record reopens and appends.
  EXPECT_FALSE(CloseLoggerLogFile(log));
  log.Error("after close");
  auto msgs = ReadLogFile(file.string(), slog::LevelDebug);
  ASSERT_TRUE(msgs.has_value());
  ASSERT_EQ(msgs->size(), 3u);
  // ReadLogFile returns the newest record first: index 0 is the line written after the close, and
  // index 1 is the crash record at level 16.
  EXPECT_EQ((*msgs)[0].Msg, "after close");
  EXPECT_EQ((*msgs)[1].Level, 16);

  // Off deletes the file; on again starts a new, empty one.
  SetLoggerFileLoggingEnabled(log, false);
  EXPECT_FALSE(fs::exists(file));
  log.Error("while off");
  SetLoggerFileLoggingEnabled(log, true);
  // Switching on opens the file at once, without waiting for a record, and the path set at the
  // start is still known.
  EXPECT_EQ(ReadFile(file), "");
  log.Error("fresh");
  EXPECT_THAT(ReadFile(file), HasSubstr("msg=fresh\n"));
  EXPECT_THAT(ReadFile(file), ::testing::Not(HasSubstr("while off")));

  // A new path while on switches files.
  fs::path other = dir / "other" / "core.txt";
  EXPECT_FALSE(handler->SetLogFile(other.string()));
  log.Error("to other");
  EXPECT_THAT(ReadFile(other), HasSubstr("msg=\"to other\"\n"));
  EXPECT_THAT(ReadFile(file), ::testing::Not(HasSubstr("to other")));
}

// Four threads write 100 records each while a fifth closes the file 20 times. Each close may fall
// between two records, and the next one has to reopen the file and append, so all 400 must be in
// both the file and the sink.
TEST_F(handlerFixture, ConcurrentRecordsWhileTheFileIsClosedAndReopened) {
  fs::path file = dir / "log.txt";
  ASSERT_FALSE(handler->SetLogFile(file.string()));
  handler->SetFileLoggingEnabled(true);
  {
    // The jthreads join when this block ends, so the counts below are taken after all writing is
    // done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; i++) log.Warn("line", slog::Int("t", t), slog::Int("i", i));
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 20; i++) EXPECT_FALSE(handler->CloseLogFile());
    });
  }
  auto msgs = ReadLogFile(file.string(), slog::LevelWarn);
  ASSERT_TRUE(msgs.has_value());
  EXPECT_EQ(msgs->size(), 400u);
  EXPECT_EQ(sink->Lines().size(), 400u);
}

TEST_F(handlerFixture, FileFailuresOnlyLoseTheFileCopy) {
  // On without a path: platform only.
  handler->SetFileLoggingEnabled(true);
  log.Warn("no path");
  // A path below a plain file cannot be opened.
  std::ofstream(dir / "plain") << "x";
  // The parent "plain" is a regular file, so making the folder fails and SetLogFile returns before
  // it stores the path. The next record therefore still reaches the platform sink alone.
  EXPECT_TRUE(handler->SetLogFile((dir / "plain" / "log.txt").string()));
  log.Warn("unopenable");
  EXPECT_THAT(sink->Lines(), ElementsAre("4|no path ", "4|unopenable "));
}

// Covers both a logger with a foreign back end and a default-built one. The calls report no error,
// and the file must not appear even after a record is logged.
TEST_F(handlerFixture, OperationsOnOtherBackEndsDoNothing) {
  slog_testing::Capture cap;
  fs::path file = dir / "log.txt";
  EXPECT_FALSE(SetLoggerLogFile(cap.logger, file.string()));
  SetLoggerFileLoggingEnabled(cap.logger, true);
  cap.logger.Warn("x");
  EXPECT_FALSE(CloseLoggerLogFile(cap.logger));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(SetLoggerLogFile(slog::Logger(), file.string()));
}

TEST_F(handlerFixture, ClearLogFiles) {
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "log.txt") << "line\n";
  EXPECT_FALSE(ClearLogFiles((dir / "log.txt").string()));
  EXPECT_FALSE(fs::exists(dir / "log.txt"));
  EXPECT_FALSE(ClearLogFiles((dir / "log.txt").string())) << "a missing file is no error";
  // unlink refuses a directory, and only a missing file counts as success, so this error is
  // reported.
  EXPECT_TRUE(ClearLogFiles((dir / "sub").string())) << "a folder cannot be deleted as a file";
}

TEST(ConsoleLoggerTest, LevelLabels) {
  auto out = std::make_shared<slog_testing::MemoryWriter>();
  auto l = NewConsoleLogger("desktop", out);
  // The last two levels, 16 and 1, have no label. They show that a level between or above the
  // named ones is not rounded to a neighbour.
  for (slog::Level level : {0, 4, 8, -4, 16, 1}) l->Log(level, "m");
  EXPECT_THAT(out->Lines(), ElementsAre("desktop ℹ️ INFO: m\n", "desktop ⚠️ WARNING: m\n", "desktop 🔴 ERROR: m\n",
                                        "desktop 🪲 DEBUG: m\n", "desktop : m\n", "desktop : m\n"));
}

}  // namespace
}  // namespace orvanta::logging
