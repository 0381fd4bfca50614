/*
 * Runs the real window against a fake service and gives tests the means to act on it and see what
 * it did. Page content is reached through the WebDriver session, while the GTK folder dialog lies
 * outside the page and is worked with xdotool on the X display. Start must succeed before
 * OpenWindow, which uses the driver it made. HOME ties the parts together: Start sets it for the
 * driver, and the log path and the process search are built on the same folder. Actions hand
 * failures back as Error or Result, whereas Screenshot and LogRecords record gtest failures
 * themselves.
 */
#include "desktop/window_e2e_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "exec/exec.h"
#include "utils/error_testing.h"

namespace orvanta::desktop::window_e2e_testing {

using namespace std::chrono_literals;
using webdriver::Json;
namespace fs = std::filesystem;

namespace {

// Drops the value of a finished wait and keeps only its error, so that waits fit the `if (Error
// err = ...)` chains below.
Error waited(const Result<Json>& r) { return r ? Error() : r.error(); }
Error waited(const Result<std::string>& r) { return r ? Error() : r.error(); }

}  // namespace

Error WindowWorld::Start() {
  service_.WithState([&](fake::FakeState& s) { s.accounts.Add(Account().account); });
  if (Error err = service_.Start(kLocalPort)) return err;
  home_ = dir_.Path().string();
  // The driver passes its environment on to the window it starts.
  ::setenv("HOME", home_.c_str(), 1);
  auto driver = webdriver::Driver::Start(Context::Background());
  if (!driver) return driver.error();
  driver_ = std::move(*driver);
  return {};
}

WindowWorld::~WindowWorld() {
  // Runs before the members are destroyed, so the temporary folder and the driver's output can
  // still be read. Any failure in the current test counts, not only one seen through this object.
  if (::testing::Test::HasFailure()) std::cerr << "--- the window's log ---\n" << Log() << "\n";
}

const fake::TestAccount& WindowWorld::Account() const { return fake::SharedTestAccount(); }

std::string WindowWorld::LogPath() const { return home_ + "/orvanta/cache/log.txt"; }

// Also works after a Start that failed early: an unreadable log file reads as empty, and a driver
// that was not created adds no output.
std::string WindowWorld::Log() const {
  // The windows' standard error reaches the driver's output; sanitizer reports land there.
  return ReadFile(LogPath()) + "\n--- driver and window output ---\n" +
         ShownOutput(driver_ ? driver_->Output() : std::string());
}

Result<std::unique_ptr<webdriver::Session>> WindowWorld::OpenWindow() {
  return webdriver::Session::New(Context::Background(), *driver_, ORVANTA_BINARY, {});
}

std::string ShownOutput(const std::string& output) {
  constexpr size_t kShown = 16 * 1024;
  // Start of the last 16384 bytes: an output of 20000 bytes gives 3616, a shorter one gives 0 and
  // is shown whole.
  const size_t tail = output.size() > kShown ? output.size() - kShown : 0;
  size_t report = std::string::npos;
  for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error: "}) {
    // find gives npos, the largest size_t, for an absent marker, so min keeps the earliest marker
    // that is present.
    report = std::min(report, output.find(marker));
  }
  // A report that begins inside the tail is shown by the tail alone.
  if (report == std::string::npos || report >= tail) return output.substr(tail);
  // The marker may stand in the middle of its line, so the cut moves back to that line's start, or
  // to 0 on the first line.
  const size_t line = output.rfind('\n', report);
  const size_t from = line == std::string::npos ? 0 : line + 1;
  // When the two pieces would touch or overlap, one piece is returned so nothing appears twice.
  // With from 3000 and tail 10000, 3000 + 16384 passes 10000 and everything from 3000 on is shown;
  // with tail 83616, bytes 3000 to 19383 come first, then the gap mark and the tail.
  if (from + kShown >= tail) return output.substr(from);
  return output.substr(from, kShown) + "\n[...]\n" + output.substr(tail);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // Streams until end of file instead of asking for the size first, which matters for /proc files:
  // they report size 0 although they have content.
  s << in.rdbuf();
  return s.str();
}

std::vector<pid_t> OrvantaProcesses(const std::string& home) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes; this also keeps stoi below to numeric
    // names.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkErr;
    // A process that has ended, or whose link may not be read, gives an empty path and is passed
    // over. The kernel's link is absolute, so ORVANTA_BINARY has to be an absolute path too.
    if (fs::read_symlink(entry.path() / "exe", linkErr) != fs::path(ORVANTA_BINARY)) continue;
    const std::string env = ReadFile(entry.path().string() + "/environ");
    // Entries in environ end with a NUL. The first has none before it, hence two searches, and the
    // closing NUL keeps /tmp/a from matching /tmp/ab. The explicit length 6 is needed because the
    // literal itself begins with a NUL.
    if (env.find(std::string("HOME=") + home + '\0') == 0 ||
        env.find(std::string("\0HOME=", 6) + home + '\0') != std::string::npos) {
      out.push_back(pid_t(std::stoi(name)));
    }
  }
  return out;
}

bool WaitForNoProcess(const std::string& home, std::chrono::milliseconds limit) {
  for (const auto until = std::chrono::steady_clock::now() + limit;;) {
    // Looks before testing the deadline, so even a limit of 0 checks once.
    if (OrvantaProcesses(home).empty()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

void Screenshot(webdriver::Session& session, const std::string& name) {
  EXPECT_OK(session.WaitUntil(
      "document.getAnimations().every((a) => a.playState !== 'running' || "
      "a.effect.getComputedTiming().endTime === Infinity)",
      kWait));
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
  exec::Output out = exec::Command{.Path = "ffmpeg",
                                   .Args = {"-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1280x800",
                                            "-i", display, "-frames:v", "1", name}}
                         .Run(ctx);
  cancel();
  ASSERT_OK(out.Err) << out.Stderr;
  // A PNG file starts with the byte 0x89 and then the letters PNG, so the comparison begins at
  // index 1.
  EXPECT_EQ(ReadFile(name).substr(1, 3), "PNG") << name;
}

std::vector<logging::Message> LogRecords(const std::string& home) {
  auto records = logging::ReadLogFile(home + "/orvanta/cache/log.txt", slog::LevelDebug);
  EXPECT_TRUE(records) << records.error().Text();
  return records ? *records : std::vector<logging::Message>{};
}

std::string PageErrors(const std::vector<logging::Message>& records) {
  std::string out;
  for (const auto& m : records) {
    // Only the time is copied, not the error's details; an empty result means that no page error
    // was logged.
    if (m.Msg == "page error") out += m.Time + " page error\n";
  }
  return out;
}

Result<std::string> Xdotool(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  // One context spans all runs, so repeated searches share the limit instead of each getting a new
  // one.
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  for (;;) {
    exec::Output out = exec::Command{.Path = "xdotool", .Args = args}.Run(ctx);
    if (!out.Err) return out.Stdout;
    // A window that went away while a search walked the window tree (a BadWindow reply) ends it
    // with an X error; the search is run again while time is left.
    const bool searchRaced = !args.empty() && args.front() == "search" &&
                             out.Stderr.find("X Error of failed request") != std::string::npos;
    // Only searches are repeated, as they change nothing; running a key or type command again
    // could enter its input twice.
    if (!searchRaced || ctx.Err()) {
      return Fail(Errorf("xdotool: {} {}", out.Err.Text(), out.Stderr));
    }
  }
}

Error AnswerFolderDialog(const std::string& folder) {
  constexpr const char* kTitle = "Choose a folder";
  // Only once it is mapped: focusing a dialog whose window exists but is not yet viewable fails
  // with BadMatch, which a busy machine made happen.
  auto id = Xdotool({"search", "--sync", "--onlyvisible", "--name", kTitle});
  if (!id) return id.error();
  // Xvfb has no window manager to focus the dialog.
  const std::string window = id->substr(0, id->find('\n'));
  // The key commands below name no window and go to whichever has the focus, so the focus must
  // have arrived first.
  if (auto r = Xdotool({"windowfocus", "--sync", window}); !r) return r.error();
  const std::vector<std::vector<std::string>> keys =
      folder.empty() ? std::vector<std::vector<std::string>>{{"key", "--clearmodifiers", "Escape"}}
                     : std::vector<std::vector<std::string>>{{"key", "--clearmodifiers", "ctrl+l"},
                                                             {"type", folder},
                                                             {"key", "--clearmodifiers", "Return"}};
  for (const auto& k : keys) {
    if (auto r = Xdotool(k); !r) return r.error();
  }
  // The first Return may only enter the folder: another one chooses it.
  bool pressedAgain = folder.empty();
  for (const auto until = std::chrono::steady_clock::now() + kWait;;) {
    // Without --sync, a search that matches nothing fails at once, and that failure is the sign
    // that the dialog has gone.
    if (!Xdotool({"search", "--name", kTitle}, 10s)) return {};
    if (std::chrono::steady_clock::now() >= until) return Error("the folder dialog did not close");
    // until is the start plus 60 s, so this becomes true 2 s after the loop began, and the flag
    // limits it to one extra Return.
    if (!pressedAgain && std::chrono::steady_clock::now() + kWait - 2s >= until) {
      pressedAgain = true;
      if (auto r = Xdotool({"key", "--clearmodifiers", "Return"}); !r) return r.error();
    }
    std::this_thread::sleep_for(100ms);
  }
}

std::string TextOf(webdriver::Session& session, const std::string& css) {
  auto e = session.Find(css);
  if (!e) return "<" + e.error().Text() + ">";
  auto t = session.Text(*e);
  return t ? *t : "<" + t.error().Text() + ">";
}

std::string ContentOf(webdriver::Session& session, const std::string& css) {
  // The selector travels as a script argument, so its quotes need no escaping.
  auto r = session.Execute("const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : '<none>';",
                           Json::array({css}));
  return r ? r->get<std::string>() : "<" + r.error().Text() + ">";
}

Error TypeInto(webdriver::Session& session, const std::string& css, const std::string& text,
               const std::string& value) {
  auto field = session.WaitFor(css, kWait);
  if (!field) return field.error();
  // The field is not cleared first, so value may differ from text, for instance when the field
  // already held something.
  if (Error err = session.SendKeys(*field, text)) return err;
  // dump() writes both strings as quoted, escaped literals, so they can stand inside the script.
  return waited(session.WaitUntil(
      "document.querySelector(" + Json(css).dump() + ").value === " + Json(value).dump(), kWait));
}

Error ClickOn(webdriver::Session& session, const std::string& css) {
  auto e = session.WaitFor(css, kWait);
  if (!e) return e.error();
  return session.Click(*e);
}

Result<Json> CallBound(webdriver::Session& session, const std::string& method, const Json& args,
                       std::chrono::milliseconds limit) {
  // WebDriver adds its completion callback as the last argument. Both outcomes of the promise call
  // it, so a rejected call comes back as err at once instead of running into the limit. A method
  // without a result gives null.
  auto r = session.ExecuteAsync(
      "const done = arguments[arguments.length - 1];"
      "window.webkit.messageHandlers.orvanta.postMessage({kind: 'call', method: arguments[0], args: arguments[1]})"
      ".then((v) => done({ok: v === undefined ? null : JSON.parse(v)}),"
      " (e) => done({err: String(e && e.message || e)}));",
      Json::array({method, args}), limit);
  // A failure of the script run itself is returned unchanged; only a rejection by the method gets
  // its name in front.
  if (!r) return r;
  if (r->contains("err")) return Fail(Errorf("{}: {}", method, (*r)["err"].get<std::string>()));
  return (*r)["ok"];
}

Error ChooseLocalEnvironment(webdriver::Session& session) {
  auto logo = session.WaitFor("[data-test=login-logo]", kWait);
  if (!logo) return logo.error();
  for (int i = 0; i < 10; ++i) {
    if (Error err = session.Click(*logo)) return err;
  }
  return waited(session.WaitUntil(
      "document.querySelector('[data-test=login-logo-image]').getAttribute('src').includes('logo-local')", kWait));
}

Error LogIn(webdriver::Session& session, const fake::TestAccount& account) {
  if (Error err = waited(session.WaitFor("[data-test=login-form]", kWait))) return err;
  // Comes before the credentials are sent, because the account is registered only with the fake
  // behind the LOCAL environment.
  if (Error err = ChooseLocalEnvironment(session)) return err;
  if (Error err = TypeInto(session, "[data-test=login-email]", account.account.email, account.account.email)) {
    return err;
  }
  if (Error err = TypeInto(session, "[data-test=login-password]", account.password, account.password)) return err;
  // A click on a disabled button does nothing, so the form must have accepted both fields first.
  if (Error err = waited(session.WaitUntil("!document.querySelector('[data-test=login-submit]').disabled", kWait))) {
    return err;
  }
  if (Error err = ClickOn(session, "[data-test=login-submit]")) return err;
  // The first sync behind the onboarding screen takes its time on a loaded machine.
  return waited(session.WaitFor("[data-test=nav]", 2 * kWait));
}

}  // namespace orvanta::desktop::window_e2e_testing
