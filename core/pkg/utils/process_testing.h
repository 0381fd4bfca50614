// Test support: restorers of the process-wide state (utils/process.h). Each sets a value and puts
// the previous one back when it goes out of scope.
//
//   slog_testing::Capture cap;
//   process_testing::ScopedDefaultLogger logs(cap.logger);
#pragma once

#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "utils/process.h"

namespace orvanta::process_testing {

class ScopedDefaultLogger {
 public:
  explicit ScopedDefaultLogger(slog::Logger logger) : previous_(slog::Default()) { slog::SetDefault(std::move(logger)); }
  ~ScopedDefaultLogger() { slog::SetDefault(previous_); }
  ScopedDefaultLogger(const ScopedDefaultLogger&) = delete;
  ScopedDefaultLogger& operator=(const ScopedDefaultLogger&) = delete;

 private:
  slog::Logger previous_;
};

// The redactor is not owned: it must outlive this object.
class ScopedRedactor {
 public:
  explicit ScopedRedactor(const slog::Redactor* redactor) : previous_(slog::GetRedactor()) { slog::SetRedactor(redactor); }
  ~ScopedRedactor() { slog::SetRedactor(previous_); }
  ScopedRedactor(const ScopedRedactor&) = delete;
  ScopedRedactor& operator=(const ScopedRedactor&) = delete;

 private:
  const slog::Redactor* previous_;
};

class ScopedUncaughtHandler {
 public:
  explicit ScopedUncaughtHandler(UncaughtHandler handler) : previous_(GetUncaughtHandler()) {
    SetUncaughtHandler(std::move(handler));
  }
  ~ScopedUncaughtHandler() { SetUncaughtHandler(std::move(previous_)); }
  ScopedUncaughtHandler(const ScopedUncaughtHandler&) = delete;
  ScopedUncaughtHandler& operator=(const ScopedUncaughtHandler&) = delete;

 private:
  UncaughtHandler previous_;
};

class ScopedProcessBuildInfo {
 public:
  explicit ScopedProcessBuildInfo(BuildInfo info) : previous_(ProcessBuildInfo()) { SetProcessBuildInfo(std::move(info)); }
  ~ScopedProcessBuildInfo() { SetProcessBuildInfo(std::move(previous_)); }
  ScopedProcessBuildInfo(const ScopedProcessBuildInfo&) = delete;
  ScopedProcessBuildInfo& operator=(const ScopedProcessBuildInfo&) = delete;

 private:
  BuildInfo previous_;
};

// Sets the TZ environment variable (and tzset) for one scope; the previous value, or its
// absence, is restored. Not thread-safe: no other thread may read the zone meanwhile.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = ::getenv("TZ")) previous_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace orvanta::process_testing

// Until the library database's test support follows this naming, its tests name these
// unqualified.
namespace orvanta::db {
using process_testing::ScopedRedactor;
using process_testing::ScopedTZ;
}  // namespace orvanta::db
