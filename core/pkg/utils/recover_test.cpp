/*
 * Checks that exceptions become errors of kind Panic with one log line, whether RecoverFunction is
 * called directly, through RunRecovering or for a wrapped async task. Each test first installs a
 * LogCapture as the default logger and then compares the records it kept. Each recovery also
 * writes a stack trace to standard error, which is no sign of a failed test.
 */
#include "utils/recover.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/async_wrapper.h"
#include "utils/process_testing.h"
#include "utils/slog.h"

namespace orvanta {
namespace {

using process_testing::ScopedDefaultLogger;

// Installs a default logger that keeps every record; restores the previous one on destruction.
class LogCapture {
 public:
  // Holds its own copies of the text, so records can be compared after the logging call has
  // returned.
  struct Line {
    slog::Level level;
    std::string msg;
    std::vector<std::pair<std::string, std::string>> attrs;
  };

  LogCapture() : handler_(std::make_shared<Handler>()), installed_(slog::Logger(handler_)) {}

  std::vector<Line> Lines() const {
    std::lock_guard lock(handler_->mu);
    return handler_->lines;
  }

 private:
  struct Handler : slog::Handler {
    bool Enabled(slog::Level) const override { return true; }
    Error Handle(const slog::Record& r) const override {
      Line line{r.level, std::string(r.message), {}};
      for (const auto& a : r.attrs) line.attrs.emplace_back(std::string(a.Key()), a.value.ToText());
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
      return {};
    }
    // The same handler comes back and the attributes are dropped, so derived loggers record here
    // without them.
    std::shared_ptr<const slog::Handler> WithAttrs(std::span<const slog::Attr>) const override {
      return shared_from_this();
    }
    std::shared_ptr<const slog::Handler> WithGroup(std::string_view) const override { return shared_from_this(); }

    // Mutable because Handle is const but has to lock and append.
    mutable std::mutex mu;
    mutable std::vector<Line> lines;
  };

  // Declared before installed_, which is built from it and is destroyed first.
  std::shared_ptr<Handler> handler_;
  ScopedDefaultLogger installed_;
};

// A failed ASSERT leaves only this helper, in time to keep lines[0] from being read on an empty
// list.
void ExpectOnePanicLine(const LogCapture& log, const std::string& what) {
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, slog::LevelError);
  EXPECT_EQ(lines[0].msg, "💥💥💥 recovering from panic");
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(lines[0].attrs, (Attrs{{"err", what}}));
}

TEST(RecoverTest, OutsideACatchBlockNothingHappens) {
  LogCapture log;
  EXPECT_FALSE(RecoverFunction());
  EXPECT_TRUE(log.Lines().empty());
}

TEST(RecoverTest, ExceptionsBecomePanicErrorsAndOneLogLine) {
  struct Case {
    const char* name;
    void (*thrower)();
    const char* what;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("index out of range"); }, "index out of range"},
      {"string", [] { throw std::string("plain text"); }, "plain text"},
      {"unknown type", [] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    // A capture per case keeps earlier lines out of the count.
    LogCapture log;
    Error err;
    try {
      c.thrower();
    } catch (...) {
      err = RecoverFunction();
    }
    EXPECT_TRUE(Is(err, ErrorKind::Panic)) << c.name;
    EXPECT_EQ(err.Text(), std::string("panic: ") + c.what) << c.name;
    ExpectOnePanicLine(log, c.what);
  }
}

TEST(RecoverTest, RunRecoveringPassesErrorsThrough) {
  LogCapture log;
  EXPECT_FALSE(RunRecovering([] {}));
  EXPECT_EQ(RunRecovering([] { return Errorf("plain failure"); }).Text(), "plain failure");
  // Neither success nor a returned error logs, so the one line checked below comes from the
  // exception.
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(Is(RunRecovering([] { throw std::logic_error("bug"); }), ErrorKind::Panic));
  ExpectOnePanicLine(log, "bug");
}

TEST(RecoverTest, WrappedTaskThatThrowsIsLoggedOnItsThread) {
  LogCapture log;
  auto task = NewDefaultAsyncTask([](const Context&) -> Result<std::string> {
    throw std::runtime_error("decoder crashed");
  });
  Error err = NewAsyncTaskWrapper(Context::Background(), task)->Run();
  EXPECT_TRUE(Is(err, ErrorKind::Panic));
  ExpectOnePanicLine(log, "decoder crashed");
}

}  // namespace
}  // namespace orvanta
