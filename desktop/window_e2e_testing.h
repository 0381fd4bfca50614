// The shared set-up of the executable's window tests: the real orvanta window driven through
// WebKit's WebDriver against the fake service on the LOCAL environment's address, with the
// shared test account, a HOME of its own and the helpers the tests look through (screenshots,
// the log file, the page's errors, xdotool for the GTK dialogs).
//
// The tests run under testing/window_test_env.sh (a private network namespace, so port 8383 is
// the test's own). ORVANTA_BINARY names the executable. Every wait is bounded: 60 s unless said.
//
//   WindowWorld world;
//   ASSERT_OK(world.Start());
//   auto session = world.OpenWindow();
//   ASSERT_OK(LogIn(**session, world.Account()));
//   Screenshot(**session, "main.png");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "logging/read_log.h"
#include "testing/fake_service.h"
#include "testing/fixtures.h"
#include "testing/webdriver.h"
#include "utils/error.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::desktop::window_e2e_testing {

inline constexpr int kLocalPort = 8383;  // the LOCAL environment's service address
inline constexpr std::chrono::seconds kWait{60};

// The fake with the shared account on the LOCAL address, a temporary HOME put into the process's
// environment (the driver passes it on to every window it starts) and a running WebDriver.
class WindowWorld {
 public:
  WindowWorld() = default;
  // After a failed check, prints Log(): every failure of a window test shows what the window did.
  ~WindowWorld();
  WindowWorld(const WindowWorld&) = delete;
  WindowWorld& operator=(const WindowWorld&) = delete;

  // Starts the fake (the account registered) and the driver.
  Error Start();

  fake::FakeService& Service() { return service_; }
  const fake::TestAccount& Account() const;
  const std::string& Home() const { return home_; }
  // HOME/orvanta/cache/log.txt, the window's log file.
  std::string LogPath() const;
  // What the log file holds now and the tail of what the driver and its windows wrote to their
  // standard error (for failure messages).
  std::string Log() const;
  webdriver::Driver& Driver() { return *driver_; }

  // Starts orvanta in a new window session.
  Result<std::unique_ptr<webdriver::Session>> OpenWindow();

 private:
  fake::FakeService service_;
  temp_dir_testing::TempDir dir_;
  std::string home_;
  std::unique_ptr<webdriver::Driver> driver_;
};

// A file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// What of the driver's output a failure shows: its last 16 KiB, and, before them, the first
// sanitizer report from its first line on. A report's first lines name the fault; the demangled
// frames of its stack are long enough to push them out of any tail.
std::string ShownOutput(const std::string& output);

// The ids of the running orvanta processes whose HOME is home.
std::vector<pid_t> OrvantaProcesses(const std::string& home);
// Waits up to limit until no orvanta process of home runs; whether none does.
bool WaitForNoProcess(const std::string& home, std::chrono::milliseconds limit = kWait);

// Saves what the X display shows as name (a PNG in the working folder, the build tree), once the
// screens' fades have ended (endless animations, such as a spinner, go on).
void Screenshot(webdriver::Session& session, const std::string& name);

// Every record of home's log file, and the page errors among them ("<time> page error" lines).
std::vector<logging::Message> LogRecords(const std::string& home);
std::string PageErrors(const std::vector<logging::Message>& records);

// Runs xdotool with args within limit: its standard output. A search that fails because a window
// went away while it walked the window tree is run again.
Result<std::string> Xdotool(const std::vector<std::string>& args, std::chrono::milliseconds limit = kWait);

// Answers the GTK folder dialog once it shows with folder (typed into its location field) and
// waits until the dialog has gone; empty folder: cancels it.
Error AnswerFolderDialog(const std::string& folder);

// The first element matching css: its text, or "<the failure's text>".
std::string TextOf(webdriver::Session& session, const std::string& css);
// The first element matching css: its text content, trimmed, "<none>" or "<the failure's text>". Unlike
// TextOf it does not depend on how the element shows: one still fading in reads whole.
std::string ContentOf(webdriver::Session& session, const std::string& css);
// Types text into the element matching css and waits until the field holds exactly value.
Error TypeInto(webdriver::Session& session, const std::string& css, const std::string& text,
               const std::string& value);
// Clicks the first element matching css, once it is there.
Error ClickOn(webdriver::Session& session, const std::string& css);
// Calls a bound method through the page's bridge, as the front end does (the reply is the
// result's JSON text), and waits up to limit for its answer: the method's result, or an error
// "<method>: <the failure's text>".
Result<webdriver::Json> CallBound(webdriver::Session& session, const std::string& method,
                                  const webdriver::Json& args = webdriver::Json::array(),
                                  std::chrono::milliseconds limit = kWait);

// On the login screen: ten quick taps on the logo switch PROD -> TEST -> LOCAL; waits for the
// local logo.
Error ChooseLocalEnvironment(webdriver::Session& session);
// From the login screen to the main screen against the LOCAL fake: environment, e-mail and
// password, the onboarding screen, until the navigation bar shows.
Error LogIn(webdriver::Session& session, const fake::TestAccount& account);

}  // namespace orvanta::desktop::window_e2e_testing
