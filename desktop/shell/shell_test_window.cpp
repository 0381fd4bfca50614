// The window over test pages and a test call table, for the window tests (shell_test.cpp), which
// start it through WebKit's WebDriver or directly.
//
// Arguments: --log=FILE (the shell's log, DEBUG and up), --marker=FILE (a line "startup" and a line
// "shutdown" as the hooks run), --exit-status=N (the shutdown hook's answer).
//
// Calls: Echo (answers its arguments), Fail (fails with its text), Throw (throws its text), Slow
// (waits for Release, then answers "slow"), Release, Emit ([[name], [name, value], ...] sent in
// order), Listened (how often "stop_import" reached its listener), SetMinimumSize ([width,
// height]), ChooseFolder, OpenAddress, OpenPath, ThreadId (the kernel's id of the thread that runs
// the call), Quiet ([milliseconds, value]: answers the value once that long has passed).
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/shell/shell.h"
#include "utils/slog.h"

namespace {

using orvanta::Error;
using orvanta::Fail;
using orvanta::Result;
using orvanta::desktop::Json;
namespace shell = orvanta::desktop::shell;

constexpr std::string_view kIndex = R"(<!doctype html>
<html lang="de">
<head>
<meta charset="utf-8">
<title>Shell test</title>
<link rel="stylesheet" href="/assets/test.css">
<script src="/assets/bridge.js"></script>
</head>
<body>
<header><img src="/assets/icon.svg" alt=""><h1 id="title">Fenster-Test: Grüße aus der Shell</h1></header>
<main>
<p id="status">waiting</p>
<ol id="events"></ol>
</main>
<script>window.inlineScriptRan = true;</script>
</body>
</html>
)";

constexpr std::string_view kOther = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Other</title><script src="/assets/bridge.js"></script></head>
<body><p id="other">the other page</p></body></html>
)";

// The page's side of the bridge, as the front end speaks it: events, calls (their replies are JSON
// text), page errors.
constexpr std::string_view kBridge = R"JS("use strict";
(() => {
  const post = (message) =>
    window.webkit.messageHandlers.orvanta.postMessage(message)
      .then((reply) => (reply === undefined ? undefined : JSON.parse(reply)));
  const received = [];
  window.__orvanta = {
    emit(name, payloadJson) {
      const value = payloadJson === null ? undefined : JSON.parse(payloadJson);
      received.push({ name, value, hasValue: payloadJson !== null });
      const li = document.createElement("li");
      li.textContent = name + (payloadJson === null ? "" : " " + payloadJson);
      document.getElementById("events")?.append(li);
    },
  };
  const report = (message, source, line, column) =>
    post({ kind: "error", message: String(message), source: source || "", line: line || 0, column: column || 0 });
  window.addEventListener("error", (e) => report(e.message, e.filename, e.lineno, e.colno));
  window.addEventListener("unhandledrejection", (e) => report(String(e.reason), "", 0, 0));
  document.addEventListener("securitypolicyviolation", (e) =>
    report("CSP violation: " + e.violatedDirective + " " + e.blockedURI, e.sourceFile, e.lineNumber, e.columnNumber));
  window.testBridge = {
    post,
    received,
    call: (method, ...args) => post({ kind: "call", method, args }),
    ready: () => post({ kind: "ready" }).then(() => {
      document.getElementById("status").textContent = "ready";
    }),
  };
})();
)JS";

constexpr std::string_view kStyle = R"(body { font-family: sans-serif; margin: 2em; background: #f4f6fb; color: #1d2433; }
header { display: flex; align-items: center; gap: 1em; }
header img { width: 48px; height: 48px; }
#status { font-weight: bold; }
)";

constexpr std::string_view kIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 48"><circle cx="24" cy="24" r="20" fill="#3b6fd4"/></svg>)";

// Font files are served as bytes; nothing here parses them.
constexpr std::string_view kWoff2 = "wOF2 test bytes";
constexpr std::string_view kTtf = "\x00\x01\x00\x00 test bytes";

// Appends each log line to a file.
class FileWriter final : public orvanta::slog::Writer {
 public:
  explicit FileWriter(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {}
  ~FileWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Error Write(std::string_view line) override {
    if (fd_ < 0 || ::write(fd_, line.data(), line.size()) != ssize_t(line.size())) return Error("log write failed");
    return {};
  }

 private:
  int fd_;
};

void mark(const std::string& path, std::string_view line) {
  if (path.empty()) return;
  (void)FileWriter(path).Write(std::string(line) + "\n");
}

// What the calls share.
struct TestState {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::shared_ptr<orvanta::desktop::Shell> shell;
  std::atomic<int> listened = 0;
};

Result<Json> call(TestState& state, std::string_view method, const Json& args) {
  auto arg = [&](size_t i) -> std::string {
    if (!args.is_array() || args.size() <= i || !args[i].is_string()) throw std::invalid_argument("want a text argument");
    return args[i].get<std::string>();
  };
  std::shared_ptr<orvanta::desktop::Shell> shell;
  {
    std::lock_guard lock(state.mu);
    shell = state.shell;
  }
  if (method == "Echo") return args;
  if (method == "Fail") return Fail(Error(arg(0)));
  if (method == "Throw") throw std::runtime_error(arg(0));
  if (method == "Slow") {
    std::unique_lock lock(state.mu);
    if (!state.cv.wait_for(lock, std::chrono::seconds(60), [&] { return state.released; })) {
      return Fail(Error("never released"));
    }
    return Json("slow");
  }
  if (method == "Release") {
    {
      std::lock_guard lock(state.mu);
      state.released = true;
    }
    state.cv.notify_all();
    return Json(nullptr);
  }
  if (method == "Emit") {
    for (const Json& e : args) {
      if (e.size() == 1) {
        shell->Emit(e[0].get<std::string>());
      } else {
        shell->Emit(e[0].get<std::string>(), e[1]);
      }
    }
    return Json(nullptr);
  }
  if (method == "Listened") return Json(state.listened.load());
  if (method == "ThreadId") return Json(int64_t(::syscall(SYS_gettid)));
  if (method == "Quiet") {
    std::this_thread::sleep_for(std::chrono::milliseconds(args.at(0).get<int64_t>()));
    return args.at(1);
  }
  if (method == "SetMinimumSize") {
    shell->SetMinimumSize(args.at(0).get<int>(), args.at(1).get<int>());
    return Json(nullptr);
  }
  if (method == "ChooseFolder") {
    auto folder = shell->ChooseFolder();
    if (!folder) return Fail(folder.error());
    return Json(*folder);
  }
  if (method == "OpenAddress") {
    if (Error err = shell->OpenAddress(arg(0))) return Fail(err);
    return Json(nullptr);
  }
  if (method == "OpenPath") {
    if (Error err = shell->OpenPath(arg(0))) return Fail(err);
    return Json(nullptr);
  }
  return Fail(orvanta::Errorf("unknown method: {}", method));
}

}  // namespace

int main(int argc, char** argv) {
  std::string logPath, markerPath;
  int exitStatus = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--log=")) logPath = a.substr(6);
    if (a.starts_with("--marker=")) markerPath = a.substr(9);
    if (a.starts_with("--exit-status=")) exitStatus = std::stoi(std::string(a.substr(14)));
  }
  if (!logPath.empty()) {
    orvanta::slog::SetDefault(orvanta::slog::Logger(orvanta::slog::NewTextHandler(
        std::make_shared<FileWriter>(logPath), {.level = orvanta::slog::FixedLevel(orvanta::slog::LevelDebug)})));
  }

  auto state = std::make_shared<TestState>();
  shell::Options options;
  options.title = "orvanta";
  options.applicationVersion = "1.6.4";
  options.logger = orvanta::slog::Default();
  options.files = {
      {"/index.html", kIndex},        {"/other.html", kOther},       {"/assets/bridge.js", kBridge},
      {"/assets/test.css", kStyle},   {"/assets/icon.svg", kIcon},   {"/assets/font.woff2", kWoff2},
      {"/assets/font.ttf", kTtf},
  };
  options.call = [state](std::string_view method, const Json& args) { return call(*state, method, args); };
  options.startup = [state, markerPath](std::shared_ptr<orvanta::desktop::Shell> s, orvanta::Context) {
    s->Listen("stop_import", [state] { ++state->listened; });
    {
      std::lock_guard lock(state->mu);
      state->shell = std::move(s);
    }
    mark(markerPath, "startup");
  };
  options.shutdown = [state, markerPath, exitStatus] {
    mark(markerPath, "shutdown");
    // Slow calls end, as App::Close ends the core's work.
    {
      std::lock_guard lock(state->mu);
      state->released = true;
    }
    state->cv.notify_all();
    return exitStatus;
  };
  auto status = shell::Run(std::move(options));
  {
    std::lock_guard lock(state->mu);
    state->shell.reset();
  }
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().Text().c_str());
    return 1;
  }
  return *status;
}
