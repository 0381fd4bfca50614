// The orvanta executable end to end: the real window driven through WebKit's WebDriver, against
// the fake service on the LOCAL environment's address (window_e2e_testing.h), and started directly
// for its command line, signals and log file. Screenshots go to the test's working folder in the
// build tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/window_e2e_testing.h"
#include "exec/exec.h"
#include "logging/read_log.h"
#include "testing/fake_service.h"
#include "testing/fixtures.h"
#include "testing/webdriver.h"
#include "utils/build_constants.h"
#include "utils/error_testing.h"
#include "utils/temp_dir_testing.h"

extern char** environ;

namespace orvanta::desktop {
namespace {

using namespace std::chrono_literals;
using namespace window_e2e_testing;
using temp_dir_testing::TempDir;
using webdriver::Json;
namespace fs = std::filesystem;

// Starts orvanta with args and the environment with env's NAME=VALUE pairs put in; its id.
pid_t spawnOrvanta(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> words = {ORVANTA_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> envWords;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool drop = false;
    for (const auto& name : env) drop |= kv.starts_with(name.substr(0, name.find('=') + 1));
    if (!drop) envWords.emplace_back(kv);
  }
  envWords.insert(envWords.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envWords) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  return pid;
}

// Waits up to limit for the process to end: its wait status, or nothing (then it is killed).
std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds limit = 60s) {
  int status = 0;
  for (const auto until = std::chrono::steady_clock::now() + limit;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return std::nullopt;
}

bool submitDisabled(webdriver::Session& s) {
  auto r = s.Execute("return document.querySelector('[data-test=login-submit]').disabled;");
  EXPECT_TRUE(r) << r.error().Text();
  return r && r->is_boolean() && r->get<bool>();
}

constexpr const char* kBackspace = "\xee\x80\x83";  // WebDriver's key U+E003

// One window session after another over one HOME, against the fake on the LOCAL address.
TEST(OrvantaWindowTest, LogsInThroughTheScreensAndOpensLoggedInAfterARestart) {
  WindowWorld world;
  // The first sync's listing waits a little, so that the onboarding screen stays to be seen.
  world.Service().Inject("GET", "/api/v1/sync/media", fake::Injection::Delay(3s).Times(1));
  ASSERT_OK(world.Start());
  const fake::TestAccount& account = world.Account();
  const std::string& h = world.Home();

  {
    auto s = world.OpenWindow();
    ASSERT_TRUE(s) << s.error().Text() << "\n" << world.Log();
    webdriver::Session& session = **s;
    EXPECT_EQ(session.Capabilities().value("browserVersion", ""), build::kVersion);

    // The login screen shows the version.
    ASSERT_OK(session.WaitFor("[data-test=login-form]", 60s)) << world.Log();
    ASSERT_OK(session.WaitUntil("document.querySelector('[data-test=login-version]').textContent.trim() !== ''", 60s));
    EXPECT_EQ(TextOf(session, "[data-test=login-version]"), build::kVersion);
    Screenshot(session, "orvanta_login.png");

    // Ten quick taps on the logo: PROD, TEST, LOCAL.
    ASSERT_OK(ChooseLocalEnvironment(session));
    Screenshot(session, "orvanta_login_local.png");

    // The button waits for both fields.
    auto email = session.Find("[data-test=login-email]");
    auto password = session.Find("[data-test=login-password]");
    ASSERT_OK(email);
    ASSERT_OK(password);
    EXPECT_TRUE(submitDisabled(session));
    ASSERT_OK(session.SendKeys(*email, account.account.email));
    ASSERT_OK(session.WaitUntil(
        "document.querySelector('[data-test=login-email]').value === " + Json(account.account.email).dump(), 60s));
    EXPECT_TRUE(submitDisabled(session));
    const std::string wrong = "not-" + account.password;
    ASSERT_OK(session.SendKeys(*password, wrong));
    ASSERT_OK(session.WaitUntil("!document.querySelector('[data-test=login-submit]').disabled", 60s));

    // A wrong password: the message, and both fields ringed in red.
    ASSERT_OK(session.Click(*session.Find("[data-test=login-submit]")));
    ASSERT_OK(session.WaitFor("[data-test=login-error]", 60s)) << world.Log();
    EXPECT_EQ(TextOf(session, "[data-test=login-error]"), "Invalid username or password");
    auto rings = session.Execute(
        "return ['email', 'password'].map((f) => getComputedStyle("
        "document.querySelector(`[data-test=login-${f}]`)).boxShadow);");
    ASSERT_OK(rings);
    ASSERT_EQ(rings->size(), 2u);
    for (const Json& ring : *rings) EXPECT_NE(ring.get<std::string>().find("rgb(220, 38, 38)"), std::string::npos) << ring;
    Screenshot(session, "orvanta_login_wrong_password.png");

    // The right password: the onboarding screen with its stages, then the main screen.
    ASSERT_OK(session.Execute(R"JS(
      window.__seen = { onboarding: false, stages: [] };
      new MutationObserver(() => {
        const labels = [...document.querySelectorAll('[data-test=onboarding-stage-label]')].map((e) => e.textContent);
        if (document.querySelector('[data-test=onboarding]')) window.__seen.onboarding = true;
        if (labels.length > window.__seen.stages.length) window.__seen.stages = labels;
      }).observe(document.body, { childList: true, subtree: true, characterData: true });
    )JS"));
    auto length = session.Execute("return document.querySelector('[data-test=login-password]').value.length;");
    ASSERT_OK(length);
    std::string erase;
    for (int i = 0; i < length->get<int>(); ++i) erase += kBackspace;
    ASSERT_OK(session.SendKeys(*password, erase + account.password));
    ASSERT_OK(session.WaitUntil(
        "document.querySelector('[data-test=login-password]').value === " + Json(account.password).dump(), 60s));
    ASSERT_OK(session.Click(*session.Find("[data-test=login-submit]")));
    if (session.WaitFor("[data-test=onboarding-stage]", 60s)) Screenshot(session, "orvanta_onboarding.png");
    ASSERT_OK(session.WaitFor("[data-test=nav]", 120s)) << world.Log();
    auto seen = session.Execute("return window.__seen;");
    ASSERT_OK(seen);
    EXPECT_TRUE((*seen)["onboarding"].get<bool>()) << seen->dump();
    EXPECT_GE((*seen)["stages"].size(), 2u) << seen->dump();
    for (const Json& label : (*seen)["stages"]) EXPECT_NE(label.get<std::string>(), "") << seen->dump();
    ASSERT_OK(session.WaitUntil("document.querySelector('[data-test=nav-name]').textContent.trim() !== ''", 60s));
    EXPECT_EQ(TextOf(session, "[data-test=nav-name]"), account.account.firstName);
    Screenshot(session, "orvanta_main.png");

    // Closing the window closes the library: its write-ahead log is gone once the process ends.
    ASSERT_OK(session.CloseWindow());
  }
  ASSERT_TRUE(WaitForNoProcess(h)) << world.Log();
  int libraries = 0;
  for (const auto& e : fs::recursive_directory_iterator(h + "/orvanta")) {
    if (!e.is_regular_file()) continue;
    EXPECT_FALSE(e.path().filename().string().ends_with("-wal")) << e.path();
    libraries += ReadFile(e.path().string()).starts_with(std::string("SQLite format 3\0", 16));
  }
  EXPECT_GE(libraries, 1);
  EXPECT_EQ(PageErrors(LogRecords(h)), "");

  // Started again with the same HOME, the window opens on the main screen without a login.
  {
    auto s = world.OpenWindow();
    ASSERT_TRUE(s) << s.error().Text() << "\n" << world.Log();
    webdriver::Session& session = **s;
    ASSERT_OK(session.WaitFor("[data-test=nav]", 60s)) << world.Log();
    EXPECT_FALSE(session.Find("[data-test=login-form]"));
    Screenshot(session, "orvanta_main_restarted.png");
    ASSERT_OK(session.CloseWindow());
  }
  ASSERT_TRUE(WaitForNoProcess(h)) << world.Log();
  EXPECT_EQ(PageErrors(LogRecords(h)), "");
}

// A failed window test shows the first sanitizer report from its first line, however long the
// stack after it, and the output's tail; without a report, the tail alone.
TEST(OrvantaWindowTest, AFailureShowsTheFirstSanitizerReportAndTheTail) {
  constexpr size_t kShown = 16 * 1024;
  std::string frames;  // demangled frames, each a long line
  for (int i = 1; i <= 40; i++) frames += "    #" + std::to_string(i) + " in " + std::string(1000, 'f') + "\n";
  const std::string before = std::string(3 * kShown, 'x') + "\n";
  const std::string tail = "last line of the output\n";
  struct Case {
    std::string name, report;
  } cases[] = {
      {"asan", "==42==ERROR: AddressSanitizer: SEGV on unknown address 0x000000000000\n"},
      {"lsan", "==42==ERROR: LeakSanitizer: detected memory leaks\n"},
      {"ubsan", "../../desktop/app.cpp:122:12: runtime error: store to null pointer of type 'int'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = before + c.report + "    #0 in orvanta::desktop::App::GetVersion()\n" + frames + tail;
    const std::string shown = ShownOutput(output);
    EXPECT_TRUE(shown.starts_with(c.report));
    EXPECT_NE(shown.find("#0 in orvanta::desktop::App::GetVersion()"), std::string::npos);
    EXPECT_TRUE(shown.ends_with(output.substr(output.size() - kShown)));
    EXPECT_EQ(shown.find(std::string(100, 'x')), std::string::npos);
  }
  const std::string plain = before + frames + tail;
  EXPECT_EQ(ShownOutput(plain), plain.substr(plain.size() - kShown));
  EXPECT_EQ(ShownOutput(tail), tail);
}

// orvanta started directly: unlisted first arguments start the window, a second start on the
// same data folder ends at once with status 75, SIGTERM ends the window with status 0, each start
// empties the log file (0600) and keeps rotated files; without a display it says why and ends
// with status 1.
TEST(OrvantaCommandLineTest, StartsTheWindowEndsOnSignalAndKeepsItsLogFile) {
  TempDir home;
  const std::string h = home.Path().string();
  const std::string cache = h + "/orvanta/cache";
  fs::create_directories(cache);
  // An old log file of wide rights, and a rotated file of yesterday.
  std::ofstream(cache + "/log.txt") << "time=2026-01-01T00:00:00.000Z level=ERROR msg=\"from the last run\"\n";
  ::chmod((cache + "/log.txt").c_str(), 0644);
  const std::time_t yesterday = std::time(nullptr) - 24 * 3600;
  std::tm tm{};
  gmtime_r(&yesterday, &tm);
  char rotated[64];
  std::strftime(rotated, sizeof rotated, "log-%Y-%m-%dT%H-%M-%S.000.txt.gz", &tm);
  std::ofstream(cache + "/" + rotated) << "\x1f\x8b";

  for (const std::string arg : {"-x", "--Help"}) {
    SCOPED_TRACE(arg);
    const pid_t pid = spawnOrvanta({arg}, {"HOME=" + h});
    // The window shows; its signal handlers are in place before it is mapped.
    auto window = Xdotool({"search", "--sync", "--onlyvisible", "--name", "^orvanta$"}, 60s);
    ASSERT_TRUE(window) << window.error().Text() << "\n" << ReadFile(cache + "/log.txt");

    // A second start on the same data folder ends at once with its own status and leaves the
    // first one's log file as it is.
    std::ofstream(cache + "/log.txt", std::ios::app) << "time=2026-01-01T00:00:00.000Z level=WARN msg=mark\n";
    {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
      exec::Output second = exec::Command{.Path = "/usr/bin/env", .Args = {"HOME=" + h, ORVANTA_BINARY}}.Run(ctx);
      cancel();
      EXPECT_EQ(second.ExitCode, 75) << second.Stderr;
      EXPECT_TRUE(second.Stderr.starts_with("Error: the library in " + h + "/orvanta is in use by another orvanta "
                                            "process (pid " + std::to_string(pid) + "); only one process may use it "
                                            "at a time\n"))
          << second.Stderr;
      EXPECT_NE(ReadFile(cache + "/log.txt").find("msg=mark\n"), std::string::npos);
    }

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    auto status = waitForExit(pid);
    ASSERT_TRUE(status) << "orvanta did not end on SIGTERM";
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    struct stat st {};
    ASSERT_EQ(::stat((cache + "/log.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(cache + "/log.txt").find("from the last run"), std::string::npos);
    EXPECT_TRUE(fs::exists(cache + "/" + rotated));
    // This run's lines read back, each with its time.
    const std::vector<logging::Message> records = LogRecords(h);
    EXPECT_FALSE(records.empty());
    for (const auto& m : records) EXPECT_NE(m.Time, "") << m.Msg;
    EXPECT_EQ(PageErrors(records), "");
  }

  // Without a display: the runtime check's reason, status 1.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  exec::Output out = exec::Command{.Path = "/usr/bin/env",
                                   .Args = {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "HOME=" + h, ORVANTA_BINARY}}
                         .Run(ctx);
  cancel();
  EXPECT_EQ(out.ExitCode, 1);
  EXPECT_NE(out.Stderr.find("Error: no display: neither DISPLAY nor WAYLAND_DISPLAY is set"), std::string::npos)
      << out.Stderr;
}

// orvanta doctor in a network of its own: the report with the unreachable service, a verdict and
// exit status that say a check failed (only the first argument counts), and no test file left
// behind.
TEST(OrvantaCommandLineTest, DoctorPrintsTheReportAndItsVerdict) {
  // doctor(args, env): the output of "orvanta <args>" in a home of its own.
  auto doctor = [](const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& h) {
    std::vector<std::string> command = env;
    command.push_back("HOME=" + h);
    command.push_back(ORVANTA_BINARY);
    command.insert(command.end(), args.begin(), args.end());
    auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
    exec::Output out = exec::Command{.Path = "/usr/bin/env", .Args = command}.Run(ctx);
    cancel();
    EXPECT_EQ(out.ExitCode, 2) << out.Stderr;
    const std::string& text = out.Stdout;
    EXPECT_TRUE(text.starts_with("orvanta desktop doctor - Health Check\n========================================\n\n"
                                 "Version: "))
        << text;
    EXPECT_NE(text.find("\n\n❌ Doctor check complete: "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(" failed\n")) << text;
    EXPECT_TRUE(fs::is_empty(h + "/orvanta/cache")) << text;
    return text;
  };
  {
    TempDir home;
    const std::string text = doctor({"doctor"}, {}, home.Path().string());
    EXPECT_NE(text.find("  ⚠️  Could not check for updates: "), std::string::npos) << text;
    EXPECT_NE(text.find("  ❌ orvanta API:  Unable to reach https://api.orvanta.app/api/v1/version ("), std::string::npos)
        << text;
    for (const std::string header : {"🖥️  OS Information:\n", "🔧 Processing Tools:\n", "🧪 Processing Tests:\n"}) {
      EXPECT_NE(text.find(header), std::string::npos) << header;
    }
    EXPECT_NE(text.find("  ✅ vips resize\n"), std::string::npos) << text;
  }
  {
    // Words after the command are ignored. No tool is on the search path here, so that the
    // processing tests, which the run above has made in full, fail at once.
    SCOPED_TRACE("doctor extra");
    TempDir home;
    const std::string text = doctor({"doctor", "extra"}, {"PATH=" + home.Path().string()}, home.Path().string());
    EXPECT_NE(text.find("  ❌ vips resize: could not resize with vipsthumbnail "), std::string::npos) << text;
  }

  // A data folder that cannot hold a cache folder: the reason and status 1.
  TempDir home;
  const std::string h = home.Path().string();
  std::ofstream(h + "/orvanta") << "not a folder";
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  exec::Output out = exec::Command{.Path = "/usr/bin/env", .Args = {"HOME=" + h, ORVANTA_BINARY, "doctor"}}.Run(ctx);
  cancel();
  EXPECT_EQ(out.ExitCode, 1);
  EXPECT_TRUE(out.Stdout.starts_with("Error creating cache directory: ")) << out.Stdout;
}

// --version and --help (and their short forms) print on standard output, so that they can be
// piped, and end with status 0 without a window.
TEST(OrvantaCommandLineTest, VersionAndHelpPrintOnStandardOutput) {
  const struct {
    std::string arg;
    std::string starts;
  } cases[] = {
      {"--version", std::string("orvanta desktop version: ") + build::kVersion + "\n"},
      {"-v", std::string("orvanta desktop version: ") + build::kVersion + "\n"},
      {"--help", "orvanta desktop - End-to-end encrypted photo and video backup\n"},
      {"-h", "orvanta desktop - End-to-end encrypted photo and video backup\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    TempDir home;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    exec::Output out = exec::Command{.Path = "/usr/bin/env",
                                     .Args = {"-u", "DISPLAY", "HOME=" + home.Path().string(), ORVANTA_BINARY, c.arg}}
                           .Run(ctx);
    cancel();
    EXPECT_EQ(out.ExitCode, 0) << out.Stderr;
    EXPECT_TRUE(out.Stdout.starts_with(c.starts)) << out.Stdout;
    EXPECT_EQ(out.Stderr, "");
  }
}

// scripts/run.sh sets up and builds before it starts the program: what those steps print goes to
// standard error, so that the program's own output can be piped (run.sh --version | head -1). The
// script runs in a tree of its own, whose set-up and build print as the real ones do and whose
// program is the one built here.
TEST(OrvantaCommandLineTest, TheStartScriptLeavesStandardOutputToTheProgram) {
  TempDir tree;
  const fs::path root = tree.Path();
  fs::create_directories(root / "scripts");
  fs::create_directories(root / "build/release/bin");
  fs::copy_file(ORVANTA_RUN_SCRIPT, root / "scripts/run.sh");
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"scripts/setup.sh", "echo 'setup: installing ffmpeg'\n"},
      {"scripts/build.sh",
       "echo '[1/2] Building CXX object desktop/CMakeFiles/orvanta.dir/main.cpp.o'\n"
       "echo '[2/2] Linking CXX executable bin/orvanta'\n"},
  };
  for (const auto& [name, body] : steps) {
    std::ofstream(root / name) << "#!/bin/sh\n" << body;
    fs::permissions(root / name, fs::perms::owner_all);
  }
  fs::create_symlink(ORVANTA_BINARY, root / "build/release/bin/orvanta");

  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  const std::vector<std::string> args = {
      "-u", "DISPLAY", "HOME=" + root.string(), "bash", (root / "scripts/run.sh").string(), "--version"};
  exec::Output out = exec::Command{.Path = "/usr/bin/env", .Args = args}.Run(ctx);
  cancel();
  ASSERT_OK(out.Err) << out.Stderr;
  EXPECT_TRUE(out.Stdout.starts_with(std::string("orvanta desktop version: ") + build::kVersion + "\n")) << out.Stdout;
  EXPECT_EQ(out.Stderr,
            "setup: installing ffmpeg\n[1/2] Building CXX object desktop/CMakeFiles/orvanta.dir/main.cpp.o\n"
            "[2/2] Linking CXX executable bin/orvanta\n");
}

}  // namespace
}  // namespace orvanta::desktop
