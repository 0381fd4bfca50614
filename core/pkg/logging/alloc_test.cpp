// A disabled log call must not allocate. This binary counts every allocation.
#include <gtest/gtest.h>

#include "logging/alloc_counter_testing.h"
#include "logging/handler.h"
#include "logging/redact.h"
#include "utils/slog_testing.h"

namespace orvanta::logging {
namespace {

using alloc_counter_testing::gAllocations;

class nullSink final : public PlatformLogger {
 public:
  void Log(slog::Level, std::string_view) override {}
};

// The threshold is WARN, so Debug and Info calls have to be turned away before any argument is
// copied to the heap, both through the package's handler and through the plain text handler.
TEST(AllocTest, DisabledCallsAllocateNothing) {
  InstallRedaction();
  auto leveler = NewDefaultLeveler(slog::LevelWarn);
  slog::Logger viaHandler(NewLogHandler(std::make_shared<nullSink>(), leveler));
  slog::Logger viaText(slog::NewTextHandler(std::make_shared<slog_testing::MemoryWriter>(), {leveler}));
  // 200 characters outgrow a string's inline buffer, so a copy of the path would show up in the
  // count.
  const std::string path(200, 'p');
  const Error err("failed with a long enough error text to be on the heap");

  // Read after the setup, whose own allocations thus stay out of the difference.
  long before = gAllocations.load();
  for (const slog::Logger* log : {&viaHandler, &viaText}) {
    log->Debug("upload started", slog::String("path", path), slog::Int64("size", 1 << 20), slog::Err(err),
               slog::Duration("took", std::chrono::milliseconds(12)), slog::Bool("retry", false));
    log->Info("info", slog::String("name", std::string_view(path)));
  }
  EXPECT_EQ(gAllocations.load() - before, 0);

  // Guards against a zero that only means the replaced operator new was not linked in.
  viaText.Warn("enabled", slog::String("path", path));
  EXPECT_GT(gAllocations.load() - before, 0) << "the counter works";
}

}  // namespace
}  // namespace orvanta::logging
