// Test support for App: a Shell that records what App sends and asks, and a fixture with an App
// over a real desktop core on the logged-in library (testing/logged_in_library.h).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core.h"
#include "desktop/app.h"
#include "platform/desktop_platform.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"
#include "utils/slog.h"

namespace orvanta::desktop::app_testing {

// One event as the front end would get it: its name and its value, if any.
struct Event {
  std::string name;
  std::optional<Json> value;
  bool operator==(const Event&) const = default;
};

// A value as the page gets it from the window: written as text, invalid UTF-8 repaired.
inline Json ThroughThePage(const Json& value) {
  return Json::parse(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

class RecordingShell final : public Shell {
 public:
  void Emit(std::string_view name) override { record({std::string(name), std::nullopt}); }
  void Emit(std::string_view name, const Json& value) override { record({std::string(name), value}); }
  // The most Emit calls that were running at once.
  int MaxConcurrentEmits() const { return maxInFlight_.load(); }

  int64_t Listen(std::string_view name, std::function<void()> callback) override {
    std::lock_guard lock(mu_);
    listeners_[++nextID_] = {std::string(name), std::move(callback)};
    return nextID_;
  }
  void StopListening(int64_t id) override {
    std::lock_guard lock(mu_);
    listeners_.erase(id);
  }
  // The front end sends name: every listener of it runs, on this thread.
  void Send(std::string_view name) {
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, l] : listeners_) {
        if (l.first == name) calls.push_back(l.second);
      }
    }
    for (auto& c : calls) c();
  }

  Result<std::string> ChooseFolder() override { return folder; }
  Error OpenAddress(const std::string& url) override {
    std::lock_guard lock(mu_);
    opened_.push_back(url);
    return {};
  }
  Error OpenPath(const std::string& path) override {
    std::lock_guard lock(mu_);
    openedPaths_.push_back(path);
    return {};
  }
  void SetMinimumSize(int width, int height) override {
    std::lock_guard lock(mu_);
    minimumSize_ = {width, height};
  }

  // What OpenAddress and OpenPath were asked to open, in order.
  std::vector<std::string> OpenedAddresses() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::string> OpenedPaths() const {
    std::lock_guard lock(mu_);
    return openedPaths_;
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The events named name, in order.
  std::vector<Event> EventsNamed(std::string_view name) const {
    std::vector<Event> out;
    for (Event& e : Events()) {
      if (e.name == name) out.push_back(std::move(e));
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // Waits, within limit, until at least n events named name have arrived.
  bool WaitFor(std::string_view name, size_t n = 1,
               std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      size_t count = 0;
      for (const Event& e : events_) count += e.name == name;
      return count >= n;
    });
  }
  std::optional<std::pair<int, int>> MinimumSize() const {
    std::lock_guard lock(mu_);
    return minimumSize_;
  }

  // What ChooseFolder answers.
  Result<std::string> folder = std::string();
  // Runs after each event is recorded, on the sending thread (a test acting as the user would on
  // seeing it). Set before App's startup.
  std::function<void(std::string_view name)> afterEmit;

 private:
  void record(Event e) {
    const std::string name = e.name;
    const int now = ++inFlight_;
    for (int seen = maxInFlight_.load(); now > seen && !maxInFlight_.compare_exchange_weak(seen, now);) {
    }
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    --inFlight_;
    cv_.notify_all();
    if (afterEmit) afterEmit(name);
  }

  std::atomic<int> inFlight_ = 0;
  std::atomic<int> maxInFlight_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::map<int64_t, std::pair<std::string, std::function<void()>>> listeners_;
  int64_t nextID_ = 0;
  std::vector<std::string> opened_;
  std::vector<std::string> openedPaths_;
  std::optional<std::pair<int, int>> minimumSize_;
};

// An App over a desktop core on the logged-in library, its logger the library's capture; the
// shell is not started (Start does).
class AppTest : public fake::LoggedInLibraryTest {
 protected:
  void SetUp() override {
    fake::LoggedInLibraryTest::SetUp();
    if (HasFatalFailure()) return;
    previousLogger = slog::Default();
    slog::SetDefault(lib->log.logger);
    auto made = core::NewDesktopCoreWithComponents(lib->platform, *lib->di);
    ASSERT_TRUE(made) << made.error().Text();
    core = *made;
    auto app = NewApp(lib->platform, core);
    ASSERT_TRUE(app) << app.error().Text();
    this->app = *app;
  }
  void TearDown() override {
    if (app) {
      EXPECT_OK(app->Close());
    }
    app.reset();
    if (core) {
      EXPECT_OK(core->Close());
    }
    core.reset();
    if (previousLogger) slog::SetDefault(*previousLogger);
    fake::LoggedInLibraryTest::TearDown();
  }

  // The start-up hook with the recording shell.
  void Start() { app->startup(shell, Context::Background()); }

  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<core::DesktopCore> core;
  std::shared_ptr<App> app;
  std::optional<slog::Logger> previousLogger;
};

}  // namespace orvanta::desktop::app_testing
