// The window, driven through WebKit's WebDriver: the test program (shell_test_window.cpp) runs the
// shell over test pages and a test call table. Runs under testing/window_test_env.sh.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/shell.h"
#include "exec/exec.h"
#include "testing/webdriver.h"
#include "utils/error_testing.h"
#include "utils/temp_dir_testing.h"

extern char** environ;

namespace orvanta::desktop::shell {
namespace {

using namespace std::chrono_literals;
using temp_dir_testing::TempDir;
using webdriver::Json;

// The bound of every wait: generous, since the window starts slowly under the sanitizers on a busy
// machine; a wait ends as soon as its condition holds.
constexpr auto kWait = 60s;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits up to limit until the file holds text; the file's content then (or at the limit).
std::string waitForText(const std::string& path, const std::string& text, std::chrono::milliseconds limit = kWait) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string content = readFile(path);
    if (content.find(text) != std::string::npos || std::chrono::steady_clock::now() >= until) return content;
    std::this_thread::sleep_for(20ms);
  }
}

// The lines of the shell's log that hold text.
std::vector<std::string> linesWith(const std::string& log, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

// Calls method through the page's bridge: {"ok": result} or {"err": text, "isError": bool}.
constexpr const char* kCallScript = R"JS(
const done = arguments[arguments.length - 1];
testBridge.call(arguments[0], ...arguments[1]).then(
  (v) => done({ ok: v === undefined ? "undefined" : v }),
  (e) => done({ err: e instanceof Error ? e.message : String(e), isError: e instanceof Error }));
)JS";

// Posts a raw message: {"ok": result} or {"err": text}.
constexpr const char* kPostScript = R"JS(
const done = arguments[arguments.length - 1];
testBridge.post(arguments[0]).then(
  (v) => done({ ok: v === undefined ? "undefined" : v }),
  (e) => done({ err: e instanceof Error ? e.message : String(e) }));
)JS";

// Runs xdotool with args within limit: its standard output.
Result<std::string> xdotool(const std::vector<std::string>& args, std::chrono::milliseconds limit = kWait) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  exec::Output out = exec::Command{.Path = "xdotool", .Args = args}.Run(ctx);
  cancel();
  if (out.Err) return Fail(Errorf("xdotool {}: {} {}", args.empty() ? "" : args[0], out.Err.Text(), out.Stderr));
  return out.Stdout;
}

// Focuses the folder dialog once it shows (Xvfb has no window manager to do it) and presses keys
// ("type:<text>" types the text). The dialog is named before it is mapped, and focusing a window
// that is not viewable yet fails (BadMatch): only a visible one is taken.
Error answerDialog(const std::vector<std::string>& keys) {
  auto id = xdotool({"search", "--sync", "--onlyvisible", "--name", "Choose a folder"});
  if (!id) return id.error();
  const std::string window = id->substr(0, id->find('\n'));
  if (auto r = xdotool({"windowfocus", "--sync", window}); !r) return r.error();
  for (const std::string& k : keys) {
    auto r = k.starts_with("type:") ? xdotool({"type", k.substr(5)}) : xdotool({"key", "--clearmodifiers", k});
    if (!r) return r.error();
  }
  return {};
}

// One driver and one window for the suite; each test starts on a fresh start page.
class ShellWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    registerOpener();
    auto d = webdriver::Driver::Start(Context::Background());
    ASSERT_TRUE(d) << d.error().Text();
    driver = d->release();
    auto s = webdriver::Session::New(Context::Background(), *driver, SHELL_TEST_WINDOW,
                                     {"--log=" + logPath(), "--marker=" + dir->Path().string() + "/marker"});
    ASSERT_TRUE(s) << s.error().Text() << "\n" << readFile(logPath());
    session = s->release();
  }
  static void TearDownTestSuite() {
    delete session;
    session = nullptr;
    delete driver;
    driver = nullptr;
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(session, nullptr);
    ASSERT_OK(session->Navigate("orvanta://app/index.html"));
    auto title = session->WaitFor("#title", kWait);
    ASSERT_TRUE(title) << title.error().Text() << "\n" << readFile(logPath());
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "shell log:\n" << readFile(logPath());
  }

  static std::string logPath() { return dir->Path().string() + "/shell.log"; }
  static std::string openedPath() { return dir->Path().string() + "/opened"; }

  // The default program for web addresses, folders and JPEG files, in the window's own XDG
  // folders (the driver passes its environment on): a script that writes down what it opens.
  static void registerOpener() {
    const std::string root = dir->Path().string();
    std::filesystem::create_directories(root + "/data/applications");
    std::filesystem::create_directories(root + "/config");
    const std::string script = root + "/opener.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << openedPath() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::ofstream(root + "/data/applications/orvanta-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Opener\nExec=" << script << " %u\n"
        << "MimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;image/jpeg;\n";
    std::ofstream(root + "/config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=orvanta-test-opener.desktop\n"
        << "x-scheme-handler/https=orvanta-test-opener.desktop\ninode/directory=orvanta-test-opener.desktop\n"
        << "image/jpeg=orvanta-test-opener.desktop\n";
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  }

  Json call(const std::string& method, Json args = Json::array()) {
    auto r = session->ExecuteAsync(kCallScript, Json::array({method, args}));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Json();
  }
  Json post(const Json& message) {
    auto r = session->ExecuteAsync(kPostScript, Json::array({message}));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Json();
  }
  void ready() {
    auto r = session->ExecuteAsync("testBridge.ready().then(() => arguments[arguments.length - 1](true));");
    ASSERT_TRUE(r) << r.error().Text();
  }
  // The events the page received, as {name, value, hasValue}.
  Json received() {
    auto r = session->Execute("return testBridge.received;");
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Json();
  }

  static inline TempDir* dir = nullptr;
  static inline webdriver::Driver* driver = nullptr;
  static inline webdriver::Session* session = nullptr;
};

TEST_F(ShellWindowTest, AttachesReadsTheStartPageAndSavesAScreenshot) {
  // The session learned the application's name and version.
  EXPECT_EQ(session->Capabilities().value("browserName", ""), "orvanta");
  EXPECT_EQ(session->Capabilities().value("browserVersion", ""), "1.6.4");
  // One window titled "orvanta", 1280 x 800.
  auto window = xdotool({"search", "--name", "^orvanta$"});
  ASSERT_OK(window);
  auto geometry = xdotool({"getwindowgeometry", window->substr(0, window->find('\n'))});
  ASSERT_OK(geometry);
  EXPECT_NE(geometry->find("Geometry: 1280x800"), std::string::npos) << *geometry;

  auto title = session->Find("#title");
  ASSERT_OK(title);
  auto text = session->Text(*title);
  ASSERT_OK(text);
  EXPECT_EQ(*text, "Fenster-Test: Grüße aus der Shell");
  auto url = session->CurrentUrl();
  ASSERT_OK(url);
  EXPECT_EQ(*url, "orvanta://app/index.html");

  // WebKit's WebDriver takes no screenshot of a view without hardware acceleration: the picture
  // is taken from the X display, as a person would see the window.
  ready();
  call("Emit", Json::array({Json::array({"greeting", "Hallo, Fenster"})}));
  ASSERT_OK(session->WaitUntil("document.querySelectorAll('#events li').length === 1", kWait));
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
  exec::Output out = exec::Command{.Path = "ffmpeg",
                                   .Args = {"-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1280x800", "-i",
                                            display, "-frames:v", "1", "shell_window.png"}}
                         .Run(ctx);
  cancel();
  ASSERT_OK(out.Err) << out.Stderr;
  std::string png = readFile("shell_window.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
}

TEST_F(ShellWindowTest, CallsAnswerTheirResultsAndFailureTexts) {
  struct Case {
    std::string method;
    Json args;
    Json want;
  };
  const Json mixed = Json::array({1, "zwei", Json{{"drei", Json::array({3.5, nullptr})}}, true, "Grüße \"</script>\"\n"});
  const std::vector<Case> cases = {
      {"Echo", mixed, Json{{"ok", mixed}}},
      {"Echo", Json::array(), Json{{"ok", Json::array()}}},
      {"Fail", Json::array({"not today"}), Json{{"err", "not today"}, {"isError", true}}},
      {"Throw", Json::array({"thrown away"}), Json{{"err", "thrown away"}, {"isError", true}}},
      {"Nope", Json::array(), Json{{"err", "unknown method: Nope"}, {"isError", true}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.method, c.args), c.want) << c.method;
  }
  EXPECT_EQ(linesWith(waitForText(logPath(), "call raised"), "thrown away").size(), 1u);
}

TEST_F(ShellWindowTest, OtherMessagesAndPageEvents) {
  struct Case {
    Json message;
    Json want;
  };
  const std::vector<Case> cases = {
      {Json{{"kind", "event"}, {"name", "stop_import"}}, Json{{"ok", nullptr}}},
      {Json{{"kind", "ready"}}, Json{{"ok", nullptr}}},
      {Json{{"kind", "teleport"}}, Json{{"err", "unknown message"}}},
      {Json{{"kind", "call"}}, Json{{"err", "unknown message"}}},
      {Json("call"), Json{{"err", "unknown message"}}},
      {Json{{"kind", "error"}, {"message", "boom in the page"}, {"source", "orvanta://app/x.js"}, {"line", 7},
            {"column", 3}},
       Json{{"ok", nullptr}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(post(c.message), c.want) << c.message.dump();
  }
  EXPECT_EQ(call("Listened"), (Json{{"ok", 1}}));
  auto lines = linesWith(waitForText(logPath(), "boom in the page"), "boom in the page");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR msg=\"page error\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("source=orvanta://app/x.js line=7"), std::string::npos) << lines[0];
}

TEST_F(ShellWindowTest, ASlowCallHoldsUpNeitherAFastOneNorTheMainLoop) {
  ready();
  auto started = session->Execute("window.slow = testBridge.call('Slow'); return true;");
  ASSERT_OK(started);
  // The fast call and an event travel while the slow call waits on its thread.
  EXPECT_EQ(call("Echo", Json::array({"fast"})), (Json{{"ok", Json::array({"fast"})}}));
  call("Emit", Json::array({Json::array({"while_slow"})}));
  ASSERT_OK(session->WaitUntil("testBridge.received.length === 1", kWait));
  auto pending = session->Execute(
      "let state = 'pending'; window.slow.then(() => state = 'done'); "
      "return Promise.resolve().then(() => state);");
  ASSERT_OK(pending);
  EXPECT_EQ(*pending, "pending");
  call("Release");
  auto slow = session->ExecuteAsync("window.slow.then(arguments[arguments.length - 1]);");
  ASSERT_OK(slow);
  EXPECT_EQ(*slow, "slow");
}

TEST_F(ShellWindowTest, ABurstOfCallsRunsOnBoundedReusedThreads) {
  constexpr int kCalls = 300;
  auto ids = session->ExecuteAsync(
      "const done = arguments[arguments.length - 1];"
      "Promise.all(Array.from({length: arguments[0]}, () => testBridge.call('ThreadId')))"
      ".then(done, (e) => done(String(e)));",
      Json::array({kCalls}));
  ASSERT_OK(ids);
  ASSERT_TRUE(ids->is_array()) << ids->dump();
  ASSERT_EQ(ids->size(), size_t(kCalls));
  std::set<int64_t> threads;
  for (const Json& id : *ids) threads.insert(id.get<int64_t>());
  RecordProperty("callThreads", int(threads.size()));
  EXPECT_LE(threads.size(), kCallThreads) << "calls ran on " << threads.size() << " threads";
}

// Replies come back whole however many and however large, also once the page has been quiet
// for longer than WebKit keeps the context it reads replies in, and the window keeps answering.
TEST_F(ShellWindowTest, LargeRepliesComeBackWholeAndTheWindowKeepsAnswering) {
  // An array of records of all kinds, some with text that needs escaping.
  Json records = Json::array();
  for (int i = 0; i < 200; ++i) {
    records.push_back(Json{{"id", i},
                           {"directory", "/home/ü/Fotos \"" + std::to_string(i) + "\"</script>"},
                           {"last_scan", i % 2 ? Json(nullptr) : Json("2024-03-09T10:11:12Z")},
                           {"counts", Json::array({i, 2.5 * i, i % 3 == 0})},
                           {"nested", Json{{"a", Json{{"b", Json::array({Json::object(), Json::array()})}}}}}});
  }
  const Json args = Json::array({records});
  // Rounds of calls at once; each answer compared in the page, so that only a count travels back.
  constexpr int kRounds = 40;
  constexpr int kCalls = 10;
  auto rounds = session->ExecuteAsync(R"JS(
    const done = arguments[arguments.length - 1];
    const [args, rounds, calls] = arguments;
    // Keys in order: a message's objects reach the shell with their keys in any order.
    const canonical = (value) =>
      JSON.stringify(value, (_, v) =>
        v && typeof v === 'object' && !Array.isArray(v) ? Object.fromEntries(Object.entries(v).sort()) : v);
    const want = canonical(args);
    (async () => {
      let same = 0;
      for (let r = 0; r < rounds; r++) {
        const got = await Promise.all(Array.from({ length: calls }, () => testBridge.call('Echo', ...args)));
        same += got.filter((v) => canonical(v) === want).length;
      }
      return same;
    })().then(done, (e) => done(String(e)));
  )JS",
                                      Json::array({args, kRounds, kCalls}), 3 * kWait);
  ASSERT_OK(rounds) << readFile(logPath());
  EXPECT_EQ(*rounds, kRounds * kCalls);

  // Quiet for longer than WebKit keeps its context: the call's answer still comes back whole.
  auto quiet = session->ExecuteAsync(kCallScript, Json::array({"Quiet", Json::array({12000, args})}), kWait);
  ASSERT_OK(quiet) << readFile(logPath());
  EXPECT_EQ(*quiet, (Json{{"ok", args}}));
  EXPECT_EQ(call("Echo", Json::array({"still here"})), (Json{{"ok", Json::array({"still here"})}}));
}

TEST_F(ShellWindowTest, EventsBeforeReadyAreDroppedLaterOnesArriveInOrderWithTheirPayloads) {
  call("Emit", Json::array({Json::array({"too_early", 1})}));
  ready();
  const Json payloads = Json::array({
      "she said \"hi\" and left",
      "</script><script>window.injected = true</script>",
      "line one\nline two\r\n\ttabbed",
      "Grüße, ✓, 😀, 日本",
      Json{{"nested", Json::array({1, 2.5, nullptr, false, "x"})}},
      nullptr,
      42,
  });
  Json emits = Json::array();
  Json want = Json::array();
  for (size_t i = 0; i < payloads.size(); ++i) {
    const std::string name = "event_" + std::to_string(i);
    emits.push_back(Json::array({name, payloads[i]}));
    want.push_back(Json{{"name", name}, {"value", payloads[i]}, {"hasValue", true}});
  }
  emits.push_back(Json::array({"no_value"}));
  // WebDriver answers undefined as null.
  want.push_back(Json{{"name", "no_value"}, {"value", nullptr}, {"hasValue", false}});
  call("Emit", emits);
  ASSERT_OK(session->WaitUntil("testBridge.received.length >= " + std::to_string(want.size()), kWait));
  EXPECT_EQ(received(), want);
  auto injected = session->Execute("return window.injected === undefined;");
  ASSERT_OK(injected);
  EXPECT_EQ(*injected, true);
}

TEST_F(ShellWindowTest, FilesComeWithTheirTypesAndThePolicy) {
  auto got = session->ExecuteAsync(R"JS(
    const done = arguments[arguments.length - 1];
    Promise.all(arguments[0].map((p) => fetch(p).then(
      (r) => [p, r.status, r.headers.get("content-type"), r.headers.get("content-security-policy")],
      () => [p, "failed"]))).then(done);
  )JS",
                                     Json::array({Json::array({"/index.html", "/assets/bridge.js", "/assets/test.css",
                                                               "/assets/icon.svg", "/assets/font.woff2",
                                                               "/assets/font.ttf", "/assets/missing.js"})}));
  ASSERT_OK(got);
  // The policy agreed with the front end, letter for letter.
  const std::string csp =
      "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data: blob: "
      "http://127.0.0.1:*; media-src 'self' blob: http://127.0.0.1:*; connect-src 'self' http://127.0.0.1:*; "
      "base-uri 'none'; form-action 'none'; frame-src 'none'; object-src 'none'";
  const Json want = Json::array({
      Json::array({"/index.html", 200, "text/html", csp}),
      Json::array({"/assets/bridge.js", 200, "text/javascript", csp}),
      Json::array({"/assets/test.css", 200, "text/css", csp}),
      Json::array({"/assets/icon.svg", 200, "image/svg+xml", csp}),
      Json::array({"/assets/font.woff2", 200, "font/woff2", csp}),
      Json::array({"/assets/font.ttf", 200, "font/ttf", csp}),
      Json::array({"/assets/missing.js", "failed"}),
  });
  EXPECT_EQ(*got, want);
}

TEST_F(ShellWindowTest, AnInlineScriptIsBlockedAndReported) {
  auto ran = session->Execute("return window.inlineScriptRan === undefined;");
  ASSERT_OK(ran);
  EXPECT_EQ(*ran, true);
  auto lines = linesWith(waitForText(logPath(), "CSP violation: script-src"), "CSP violation: script-src");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("level=ERROR msg=\"page error\""), std::string::npos) << lines[0];
}

// A loopback web server that counts what reaches it.
class CountingServer {
 public:
  CountingServer() {
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content("<p id=\"outside\">outside</p>", "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~CountingServer() {
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int Requests() const { return requests_; }

 private:
  httplib::Server server_;
  std::atomic<int> requests_ = 0;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ShellWindowTest, NavigationAndFramesLeaveTheAppNever) {
  CountingServer server;
  // The view stays on the app; nothing reaches the server.
  ASSERT_OK(session->Execute("location.href = arguments[0]; return true;", Json::array({server.Url()})));
  EXPECT_FALSE(linesWith(waitForText(logPath(), "navigation refused"), server.Url()).empty());
  auto url = session->CurrentUrl();
  ASSERT_OK(url);
  EXPECT_EQ(*url, "orvanta://app/index.html");

  auto framed = session->Execute(
      "const f = document.createElement('iframe'); f.src = arguments[0]; document.body.append(f); return true;",
      Json::array({server.Url() + "framed"}));
  ASSERT_OK(framed);
  EXPECT_FALSE(linesWith(waitForText(logPath(), "CSP violation: frame-src"), "CSP violation: frame-src").empty());

  // A link clicked to open in a new window opens nothing.
  ASSERT_OK(session->Execute(
      "const a = document.createElement('a'); a.id = 'away'; a.href = arguments[0]; a.target = '_blank';"
      "a.textContent = 'away'; document.body.append(a); return true;",
      Json::array({server.Url() + "popup"})));
  auto link = session->Find("#away");
  ASSERT_OK(link);
  ASSERT_OK(session->Click(*link));
  EXPECT_FALSE(linesWith(waitForText(logPath(), "new window refused"), server.Url() + "popup").empty());
  EXPECT_EQ(server.Requests(), 0);
}

TEST_F(ShellWindowTest, TheFolderDialogAnswersTheTypedPathOrNothingWhenCancelled) {
  const std::string folder = dir->Path().string() + "/Fotos 2020";
  std::filesystem::create_directory(folder);
  auto settled = [&](std::chrono::milliseconds limit) { return session->WaitUntil("window.chosen.settled", limit); };
  const char* start =
      "window.chosen = { settled: false }; testBridge.call('ChooseFolder').then("
      "(v) => Object.assign(window.chosen, { settled: true, value: v }),"
      "(e) => Object.assign(window.chosen, { settled: true, error: e.message })); return true;";

  ASSERT_OK(session->Execute(start));
  ASSERT_OK(answerDialog({"ctrl+l", "type:" + folder, "Return"}));
  // The first Return may only enter the folder.
  if (!settled(2s)) {
    ASSERT_OK(xdotool({"key", "Return"}));
  }
  ASSERT_OK(settled(kWait));
  auto chosen = session->Execute("return window.chosen;");
  ASSERT_OK(chosen);
  EXPECT_EQ(*chosen, (Json{{"settled", true}, {"value", folder}}));

  ASSERT_OK(session->Execute(start));
  ASSERT_OK(answerDialog({"Escape"}));
  ASSERT_OK(settled(kWait));
  chosen = session->Execute("return window.chosen;");
  ASSERT_OK(chosen);
  EXPECT_EQ(*chosen, (Json{{"settled", true}, {"value", ""}}));
}

TEST_F(ShellWindowTest, AddressesAndPathsOpenWithTheirDefaultProgram) {
  const std::string folder = dir->Path().string() + "/Urlaub 2021";
  std::filesystem::create_directory(folder);
  const std::string photo = folder + "/Strand.jpg";
  std::ofstream(photo) << "\xff\xd8\xff\xe0";
  EXPECT_EQ(call("OpenAddress", Json::array({"https://example.org/help?topic=sync"})), (Json{{"ok", nullptr}}));
  EXPECT_EQ(call("OpenPath", Json::array({folder})), (Json{{"ok", nullptr}}));
  EXPECT_EQ(call("OpenPath", Json::array({photo})), (Json{{"ok", nullptr}}));
  // The page's own links to outside go as an "open" message.
  EXPECT_EQ(post(Json{{"kind", "open"}, {"url", "http://example.org/about"}}), (Json{{"ok", nullptr}}));
  // The default program runs on its own, once per opening, in any order; GIO hands it local
  // files as paths.
  std::vector<std::string> opened;
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (opened.size() < 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    opened = linesWith(readFile(openedPath()), "");
  }
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{folder, photo, "http://example.org/about",
                                              "https://example.org/help?topic=sync"}));
}

TEST_F(ShellWindowTest, OpeningRefusesWhatIsNoWebAddressOrExistingAbsolutePath) {
  struct Case {
    std::string method;
    std::string arg;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"OpenAddress", "file:///etc/passwd", "not a web address: \"file:///etc/passwd\""},
      {"OpenAddress", "javascript:alert(1)", "not a web address: \"javascript:alert(1)\""},
      {"OpenAddress", "https://", "not a web address: \"https://\""},
      {"OpenAddress", "--help", "not a web address: \"--help\""},
      {"OpenPath", "relative/file.jpg", "not an existing absolute path: \"relative/file.jpg\""},
      {"OpenPath", "/no/such/file.jpg", "not an existing absolute path: \"/no/such/file.jpg\""},
      {"OpenPath", "", "not an existing absolute path: \"\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.method, Json::array({c.arg})), (Json{{"err", c.want}, {"isError", true}})) << c.arg;
  }
  // The same refusals for the page's "open" message; one without an address is no message.
  EXPECT_EQ(post(Json{{"kind", "open"}, {"url", "file:///etc/passwd"}}),
            (Json{{"err", "not a web address: \"file:///etc/passwd\""}}));
  EXPECT_EQ(post(Json{{"kind", "open"}, {"url", "javascript:alert(1)"}}),
            (Json{{"err", "not a web address: \"javascript:alert(1)\""}}));
  EXPECT_EQ(post(Json{{"kind", "open"}}), (Json{{"err", "unknown message"}}));
}

TEST_F(ShellWindowTest, TheWindowKeepsItsMinimumSize) {
  auto window = xdotool({"search", "--name", "^orvanta$"});
  ASSERT_OK(window);
  const std::string id = window->substr(0, window->find('\n'));
  call("SetMinimumSize", Json::array({660, 700}));
  // Made smaller from outside, the window grows back to its minimum.
  ASSERT_OK(xdotool({"windowsize", "--sync", id, "300", "300"}));
  std::string geometry;
  for (const auto until = std::chrono::steady_clock::now() + kWait;;) {
    auto g = xdotool({"getwindowgeometry", id});
    ASSERT_OK(g);
    geometry = *g;
    if (geometry.find("Geometry: 660x700") != std::string::npos || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(geometry.find("Geometry: 660x700"), std::string::npos) << geometry;
  ASSERT_OK(xdotool({"windowsize", "--sync", id, "1280", "800"}));
}

TEST_F(ShellWindowTest, AMessageWhileTheViewIsNotOnTheAppIsRefused) {
  // Navigation never leaves the app's files; a same-document change of the address to the bare
  // host is the one way the view shows something else.
  auto moved = session->Execute("history.pushState(null, '', 'orvanta://app'); return location.href;");
  ASSERT_OK(moved);
  ASSERT_EQ(*moved, "orvanta://app");
  EXPECT_EQ(call("Echo", Json::array({1})), (Json{{"err", "message refused: the page is not the app"}, {"isError", true}}));
  EXPECT_EQ(post(Json{{"kind", "ready"}}), (Json{{"err", "message refused: the page is not the app"}}));
  auto lines = linesWith(waitForText(logPath(), "message refused"), "message refused");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("uri=orvanta://app"), std::string::npos) << lines[0];
}

// Closing through WebDriver (the view's "close") with a folder dialog open: the dialog answers "",
// the shutdown hook runs once and every call thread ends within the bound.
TEST(ShellCloseTest, ClosingTheViewAnswersTheDialogAndRunsTheShutdownHookOnce) {
  TempDir dir;
  const std::string log = dir.Path().string() + "/shell.log", marker = dir.Path().string() + "/marker";
  auto driver = webdriver::Driver::Start(Context::Background());
  ASSERT_TRUE(driver) << driver.error().Text();
  auto session = webdriver::Session::New(Context::Background(), **driver, SHELL_TEST_WINDOW,
                                         {"--log=" + log, "--marker=" + marker});
  ASSERT_TRUE(session) << session.error().Text();
  ASSERT_OK((*session)->WaitFor("#title", kWait));
  ASSERT_OK((*session)->Execute("testBridge.call('ChooseFolder'); return true;"));
  ASSERT_OK(xdotool({"search", "--sync", "--name", "Choose a folder"}));
  ASSERT_OK((*session)->CloseWindow());
  const std::string closed = waitForText(log, "window closed");
  EXPECT_EQ(linesWith(closed, "window closed").size(), 1u) << closed;
  EXPECT_TRUE(linesWith(closed, "calls still running").empty()) << closed;
  EXPECT_EQ(readFile(marker), "startup\nshutdown\n");
}

// The window started directly (no automation) ends on a signal through the shutdown hook, with
// the hook's status.
TEST(ShellSignalTest, ASignalRunsTheShutdownHookOnceAndExitsWithItsStatus) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    const std::string marker = dir.Path().string() + "/marker", log = dir.Path().string() + "/shell.log";
    std::vector<std::string> args = {SHELL_TEST_WINDOW, "--marker=" + marker, "--log=" + log, "--exit-status=7"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    EXPECT_EQ(waitForText(marker, "startup"), "startup\n");
    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + kWait;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    if (done == 0) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the window did not end on signal " << sig << "\n" << readFile(log);
    }
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig;
    EXPECT_EQ(WEXITSTATUS(status), 7) << "signal " << sig;
    EXPECT_EQ(readFile(marker), "startup\nshutdown\n") << "signal " << sig;
    EXPECT_EQ(linesWith(readFile(log), "window closed").size(), 1u) << "signal " << sig;
  }
}

}  // namespace
}  // namespace orvanta::desktop::shell
