// Test support: restorers of process-wide state (that of utils/process.h, and environment
// variables). Each sets a value and puts the previous one back when it goes out of scope.
//
//   slog_testing::Capture cap;
//   process_testing::ScopedDefaultLogger logs(cap.logger);
#pragma once

#include <stdlib.h>

#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Sets (a value) or unsets (nullopt) environment variables for one scope; restores them, or
// their absence, when destroyed. A change of TZ takes effect at once (tzset). Not thread-safe: no
// other thread may read the environment meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = ::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
    ::tzset();
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set(it->first, it->second);
    ::tzset();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Sets TZ for one scope, as ScopedEnv does.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) : env_({{"TZ", tz}}) {}

 private:
  ScopedEnv env_;
};

}  // namespace orvanta::process_testing
