// Starting the window: from the moment the WebDriver session asks for the program until the page
// shows what the user first sees.
//
// - BM_OrvantaToLoginForm: `orvanta` over a data folder whose library was made and migrated by a
//   first start (not timed), logged out, until the login form is in the page.
// - BM_ShellTestWindowToPage: the shell's test program, which serves its one test page through
//   the same "orvanta" scheme from memory, until that page's title element is there.
// The counter ratio (on BM_OrvantaToLoginForm, against the mean of BM_ShellTestWindowToPage run
// before it) should stay within 1.5. Each iteration starts a new process through WebKit's
// WebDriver and ends it before the next; wall-clock time.
//
// Needs the window's test support, which a tree configured with the tests builds, and a display
// of its own (the window tests' world); scripts/bench.sh gives it both:
//   scripts/bench.sh window_start
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "testing/webdriver.h"
#include "utils/context.h"

namespace {

using namespace std::chrono_literals;
using orvanta::Context;
using orvanta::webdriver::Driver;
using orvanta::webdriver::Session;

// One driver for the run, over a HOME of its own (the driver passes its environment on).
struct world {
  std::filesystem::path home;
  std::unique_ptr<Driver> driver;
  double shellMeanSeconds = 0;

  world() {
    home = std::filesystem::temp_directory_path() / ("window_start_bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    auto d = Driver::Start(Context::Background());
    if (!d) throw std::runtime_error("WebKitWebDriver: " + d.error().Text());
    driver = std::move(*d);
  }
  ~world() {
    driver.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
};

world& theWorld() {
  static world w;
  return w;
}

// Whether a process of binary runs with this run's HOME.
bool running(const std::string& binary) {
  const std::string home = "HOME=" + theWorld().home.string();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code linkErr;
    if (std::filesystem::read_symlink(entry.path() / "exe", linkErr) != std::filesystem::path(binary)) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    for (std::string var; std::getline(in, var, '\0');) {
      if (var == home) return true;
    }
  }
  return false;
}

// Starts binary through the driver and waits for css; the seconds it took. The window is closed
// (the program's own shutdown) and the program has ended before this returns.
double startUntil(const std::string& binary, const std::string& css) {
  const auto start = std::chrono::steady_clock::now();
  auto session = Session::New(Context::Background(), *theWorld().driver, binary, {});
  if (!session) throw std::runtime_error("session: " + session.error().Text());
  if (auto found = (*session)->WaitFor(css, 120s); !found) {
    throw std::runtime_error(css + ": " + found.error().Text());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (auto err = (*session)->CloseWindow()) throw std::runtime_error("close: " + err.Text());
  for (const auto until = std::chrono::steady_clock::now() + 60s; running(binary);) {
    if (std::chrono::steady_clock::now() >= until) throw std::runtime_error(binary + " did not end");
    std::this_thread::sleep_for(20ms);
  }
  return seconds;
}

void BM_ShellTestWindowToPage(benchmark::State& state) {
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const double s = startUntil(SHELL_TEST_WINDOW, "#title");
    state.SetIterationTime(s);
    total += s;
    ++n;
  }
  if (n > 0) theWorld().shellMeanSeconds = total / double(n);
}

void BM_OrvantaToLoginForm(benchmark::State& state) {
  // The first start makes and migrates the library; the timed ones open it.
  startUntil(ORVANTA_BINARY, "[data-test=login-form]");
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const double s = startUntil(ORVANTA_BINARY, "[data-test=login-form]");
    state.SetIterationTime(s);
    total += s;
    ++n;
  }
  if (n > 0 && theWorld().shellMeanSeconds > 0) {
    state.counters["ratio"] = (total / double(n)) / theWorld().shellMeanSeconds;
  }
}

BENCHMARK(BM_ShellTestWindowToPage)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrvantaToLoginForm)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
