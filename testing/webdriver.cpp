/*
 * Drives a browser binary over the W3C WebDriver protocol. Driver::Start launches WebKitWebDriver
 * on a free loopback port and polls it until it reports ready; Session::New then has that driver
 * start the binary and keeps the session's URL. Session methods go through command to exchange,
 * which sends one JSON request and returns the answer's value or an Error. A Session should be
 * destroyed before its Driver, because its destructor may still send a delete request to the
 * driver's process.
 */
#include "testing/webdriver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "api/base64.h"

// POSIX leaves this declaration to the program. Passing it to posix_spawnp gives the driver the
// test's own environment.
extern char** environ;

namespace orvanta::webdriver {

namespace {

// The W3C name of an element reference in answers and arguments.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// The pause between attempts in Driver::Start, Session::WaitFor and Session::WaitUntil.
constexpr auto kPollEvery = std::chrono::milliseconds(50);

// A port of 127.0.0.1 that nothing listens on now.
Result<int> freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error("socket failed"));
  // Zeroed, so sin_port is 0 and bind lets the kernel choose a port; getsockname then tells which
  // one it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  if (port < 0) return Fail(Error("no free port"));
  return port;
}

api::HttpClient newClient() {
  return api::HttpClient{.transport = api::NewTransport({.noProxy = true})};
}

// Sends one command and unwraps its answer. what prefixes the error texts, and limit bounds this
// one request within ctx.
Result<Json> exchange(const Context& ctx, const api::HttpClient& http, const char* what, const std::string& method,
                      const std::string& url, const std::optional<Json>& body, std::chrono::milliseconds limit) {
  api::HttpRequest request;
  request.method = method;
  request.url = url;
  // Without a body, neither content nor a Content-Type header is set.
  if (body) {
    request.body = body->dump();
    request.headers.Set("Content-Type", "application/json; charset=utf-8");
  }
  auto [bounded, cancel] = WithTimeout(ctx, limit);
  auto response = http.Do(bounded, std::move(request));
  cancel();
  if (!response) return Fail(Wrap(response.error(), what));
  // With exceptions turned off, bad JSON gives a discarded value instead of a throw, and is
  // reported below with the first 200 bytes of the body.
  Json answer = Json::parse(response->body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    return Fail(Errorf("{}: status {}, not JSON: {}", what, response->status, response->body.substr(0, 200)));
  }
  // An answer without "value" counts as null.
  Json value = answer.contains("value") ? answer["value"] : Json();
  // WebDriver puts "error" and "message" inside value on failure. A 404 to "find element" with
  // error "no such element" and message "x" becomes "find element: no such element: x"; with
  // neither given it becomes "find element: status 404: ".
  if (response->status != 200) {
    std::string error = value.is_object() ? value.value("error", "") : "";
    std::string message = value.is_object() ? value.value("message", "") : "";
    return Fail(Errorf("{}: {}: {}", what, error.empty() ? fmt::format("status {}", response->status) : error, message));
  }
  return value;
}

}  // namespace

// ---- Driver ----

Result<std::unique_ptr<Driver>> Driver::Start(const Context& ctx, std::chrono::milliseconds limit) {
  auto port = freePort();
  if (!port) return Fail(port.error());
  std::unique_ptr<Driver> driver(new Driver());
  driver->url_ = fmt::format("http://127.0.0.1:{}", *port);
  std::string output = (std::filesystem::temp_directory_path() / "webdriver.XXXXXX").string();
  // mkstemp writes the real name over the X's, so output holds the created file's path afterwards.
  int fd = ::mkstemp(output.data());
  if (fd < 0) return Fail(Error("webdriver: cannot make its output file"));
  ::close(fd);
  // Set before anything else can fail, so that the destructor removes the file on every later
  // return.
  driver->outputPath_ = output;

  std::vector<std::string> args = {"WebKitWebDriver", fmt::format("--port={}", *port), "--host=127.0.0.1"};
  std::vector<char*> argv;
  // The pointers refer into the strings of args, which must therefore stay unchanged until the
  // spawn. The list has to end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_APPEND, 0);
  // The actions run in the order added: stdout must already point at the file when stderr is made
  // a duplicate of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return Fail(Errorf("webdriver: cannot start WebKitWebDriver: {}", std::strerror(rc)));
  driver->pid_ = pid;

  api::HttpClient http = newClient();
  const auto until = SteadyClock::now() + limit;
  Error last;
  // A single status request may take up to 2 seconds, so the last attempt can run past limit. The
  // latest failure is kept in last for the final message.
  while (SteadyClock::now() < until) {
    auto status = exchange(ctx, http, "status", "GET", driver->url_ + "/status", std::nullopt, std::chrono::seconds(2));
    if (status && status->value("ready", false)) return driver;
    last = status ? Error("driver not ready") : status.error();
    if (ctx.WaitFor(kPollEvery)) return Fail(ctx.Err());
  }
  return Fail(Wrap(last, fmt::format("WebKitWebDriver did not start within {}ms: {}", limit.count(), driver->Output())));
}

Driver::~Driver() {
  // Asks the process to end and polls for 5 seconds, then kills it. waitpid with WNOHANG returns 0
  // only while the child still runs; the blocking wait after SIGKILL reaps it so that no zombie
  // remains.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto until = SteadyClock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (SteadyClock::now() >= until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!outputPath_.empty()) ::unlink(outputPath_.c_str());
}

// Reads the whole file anew on each call; a file that cannot be opened gives an empty string.
std::string Driver::Output() const {
  std::ifstream in(outputPath_, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- Session ----

Result<std::unique_ptr<Session>> Session::New(const Context& ctx, const Driver& driver, const std::string& binary,
                                              const std::vector<std::string>& args,
                                              std::chrono::milliseconds commandLimit) {
  std::unique_ptr<Session> s(new Session());
  s->ctx_ = ctx;
  s->http_ = newClient();
  s->commandLimit_ = commandLimit;
  Json capabilities = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  auto value = exchange(ctx, s->http_, "new session", "POST", driver.Url() + "/session", capabilities, commandLimit);
  if (!value) return Fail(value.error());
  // A missing id reads as empty and is turned into an error below, since base_ and thus all later
  // commands depend on it.
  s->id_ = value->value("sessionId", "");
  if (value->contains("capabilities")) s->capabilities_ = (*value)["capabilities"];
  if (s->id_.empty()) return Fail(Error("new session: no session id"));
  s->base_ = driver.Url() + "/session/" + s->id_;
  return s;
}

Session::~Session() {
  // The flag is set by Delete and by a successful CloseWindow, so an ended session is not deleted
  // twice. A destructor cannot report the error, so it is dropped.
  if (!ended_) (void)Delete();
}

Result<Json> Session::command(const char* what, const std::string& method, const std::string& path,
                              std::optional<Json> body, std::chrono::milliseconds limit) {
  return exchange(ctx_, http_, what, method, base_ + path, body, limit);
}

Error Session::Navigate(const std::string& url) {
  auto v = command("navigate", "POST", "/url", Json{{"url", url}});
  return v ? Error() : v.error();
}

Result<std::string> Session::CurrentUrl() {
  auto v = command("current url", "GET", "/url");
  if (!v) return Fail(v.error());
  // An answer that is not a string gives an empty text, not an error; Title and Text do the same.
  return v->is_string() ? v->get<std::string>() : std::string();
}

Result<std::string> Session::Title() {
  auto v = command("title", "GET", "/title");
  if (!v) return Fail(v.error());
  return v->is_string() ? v->get<std::string>() : std::string();
}

// Returns the driver's reference to the element, which Click, SendKeys and Text put into their
// request paths.
Result<std::string> Session::Find(const std::string& css) {
  auto v = command("find element", "POST", "/element", Json{{"using", "css selector"}, {"value", css}});
  if (!v) return Fail(v.error());
  if (!v->is_object() || !v->contains(kElementKey)) return Fail(Errorf("find element {}: no reference", css));
  return (*v)[kElementKey].get<std::string>();
}

// Looks at least once, even with a zero limit, and on timeout returns the error of the last Find.
// Errors other than a lost session are retried until then.
Result<std::string> Session::WaitFor(const std::string& css, std::chrono::milliseconds limit) {
  const auto until = SteadyClock::now() + limit;
  for (;;) {
    auto found = Find(css);
    // A session that is gone (its window ended) never finds anything: say so at once.
    if (found || SteadyClock::now() >= until || found.error().Text().find("invalid session id") != std::string::npos) {
      return found;
    }
    if (ctx_.WaitFor(kPollEvery)) return Fail(ctx_.Err());
  }
}

Error Session::Click(const std::string& element) {
  // WebDriver expects a JSON object as the body of a POST, so an empty one is sent.
  auto v = command("click", "POST", "/element/" + element + "/click", Json::object());
  return v ? Error() : v.error();
}

Error Session::SendKeys(const std::string& element, const std::string& text) {
  auto v = command("send keys", "POST", "/element/" + element + "/value", Json{{"text", text}});
  return v ? Error() : v.error();
}

Result<std::string> Session::Text(const std::string& element) {
  auto v = command("element text", "GET", "/element/" + element + "/text");
  if (!v) return Fail(v.error());
  return v->is_string() ? v->get<std::string>() : std::string();
}

Result<Json> Session::Execute(const std::string& script, const Json& args) {
  return command("execute", "POST", "/execute/sync", Json{{"script", script}, {"args", args}});
}

// Sets the driver's script timeout to limit first; that setting stays in force for later scripts
// of the session. The request itself gets commandLimit_ on top, so the driver can report its own
// timeout first: with 10 s and 5 s, the script has 10 s and the request 15 s.
Result<Json> Session::ExecuteAsync(const std::string& script, const Json& args, std::chrono::milliseconds limit) {
  auto timeouts = command("timeouts", "POST", "/timeouts", Json{{"script", limit.count()}});
  if (!timeouts) return Fail(timeouts.error());
  return command("execute async", "POST", "/execute/async", Json{{"script", script}, {"args", args}},
                 limit + commandLimit_);
}

Result<Json> Session::WaitUntil(const std::string& expression, std::chrono::milliseconds limit) {
  const auto until = SteadyClock::now() + limit;
  for (;;) {
    // The script is run as a function body, so the expression needs the return to yield its value.
    // An error from it ends the wait at once instead of being retried.
    auto v = Execute("return (" + expression + ");");
    if (!v) return v;
    // Follows JavaScript truthiness for JSON values: null, false, 0 and the empty string keep
    // waiting, while an empty array or object counts as true.
    const bool truthy = !(v->is_null() || (v->is_boolean() && !v->get<bool>()) ||
                          (v->is_number() && v->get<double>() == 0) || (v->is_string() && v->get<std::string>().empty()));
    if (truthy) return v;
    if (SteadyClock::now() >= until) return Fail(Errorf("not true within {}ms: {}", limit.count(), expression));
    if (ctx_.WaitFor(kPollEvery)) return Fail(ctx_.Err());
  }
}

Result<std::string> Session::Screenshot() {
  auto v = command("screenshot", "GET", "/screenshot");
  if (!v) return Fail(v.error());
  if (!v->is_string()) return Fail(Error("screenshot: not a text"));
  // The driver sends the image as base64 text; callers get the decoded bytes.
  auto bytes = api::DecodeBinary(v->get<std::string>());
  if (!bytes) return Fail(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

Error Session::CloseWindow() {
  auto v = command("close window", "DELETE", "/window");
  if (!v) return v.error();
  // Set only on success, so that after a failed close the destructor still deletes the session.
  ended_ = true;
  return {};
}

Error Session::Delete() {
  // Set before the request, unlike in CloseWindow, so that a failed delete is not tried again by
  // the destructor.
  ended_ = true;
  auto v = command("delete session", "DELETE", "");
  return v ? Error() : v.error();
}

}  // namespace orvanta::webdriver
