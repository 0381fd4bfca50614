// A small W3C WebDriver client for the window tests, over the project's HTTP client: WebKit's own
// driver (WebKitWebDriver) started on a free loopback port, and one session whose browser is a
// program of ours (`webkitgtk:browserOptions` {binary, args}).
//
//   auto driver = webdriver::Driver::Start(ctx);
//   auto session = webdriver::Session::New(ctx, **driver, "/path/to/window", {"--log=/tmp/l"});
//   auto title = session->WaitFor("#title", 10s);
//
// Errors: a command the driver refuses fails with "<command>: <error>: <message>" (the W3C error
// code and the driver's message); a transport failure with the HTTP client's error. Every
// command is bounded by the session's command limit; waits by their own limit.
//
// A Session is used from one thread at a time; the Driver outlives its sessions.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::webdriver {

using Json = nlohmann::json;

// A running WebKitWebDriver, ended with this object (SIGTERM, then SIGKILL after 5 s). Its output
// goes to a file of its own, not to a pipe that the browsers it starts would keep open.
class Driver {
 public:
  // Starts WebKitWebDriver (found on $PATH) on a free port of 127.0.0.1 and waits, up to limit,
  // until it answers its status as ready.
  static Result<std::unique_ptr<Driver>> Start(const Context& ctx,
                                               std::chrono::milliseconds limit = std::chrono::seconds(20));
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // "http://127.0.0.1:<port>"
  const std::string& Url() const { return url_; }
  // What the driver wrote so far (for failure messages).
  std::string Output() const;

 private:
  Driver() = default;
  std::string url_;
  int pid_ = 0;
  std::string outputPath_;
};

class Session {
 public:
  // Creates a session whose browser is binary run with args.
  static Result<std::unique_ptr<Session>> New(const Context& ctx, const Driver& driver, const std::string& binary,
                                              const std::vector<std::string>& args,
                                              std::chrono::milliseconds commandLimit = std::chrono::seconds(90));
  // Deletes the session (the driver ends the browser) unless Delete or CloseWindow ran.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& ID() const { return id_; }
  // The capabilities the driver answered the new session with (browserName, browserVersion, ...).
  const Json& Capabilities() const { return capabilities_; }

  Error Navigate(const std::string& url);
  Result<std::string> CurrentUrl();
  Result<std::string> Title();

  // The first element matching the CSS selector: its element reference.
  Result<std::string> Find(const std::string& css);
  // Find, tried again until it succeeds or limit passes.
  Result<std::string> WaitFor(const std::string& css, std::chrono::milliseconds limit);
  Error Click(const std::string& element);
  Error SendKeys(const std::string& element, const std::string& text);
  Result<std::string> Text(const std::string& element);

  // Runs script as a function body with args (`arguments[i]`); its return value.
  Result<Json> Execute(const std::string& script, const Json& args = Json::array());
  // As Execute; the script ends by calling its last argument (`arguments[arguments.length - 1]`)
  // with the result, within limit.
  Result<Json> ExecuteAsync(const std::string& script, const Json& args = Json::array(),
                            std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Execute of script (an expression) tried again until it is truthy or limit passes; its value.
  Result<Json> WaitUntil(const std::string& expression, std::chrono::milliseconds limit);

  // The window's picture as PNG bytes. WebKit answers it only for a view with hardware
  // acceleration; the window's view has none, so its tests take the picture from the display.
  Result<std::string> Screenshot();
  // Closes the window (the browser's view gets "close"); the session ends with it.
  Error CloseWindow();
  // Ends the session; the driver ends the browser.
  Error Delete();

 private:
  Session() = default;
  Result<Json> command(const char* what, const std::string& method, const std::string& path,
                       std::optional<Json> body, std::chrono::milliseconds limit);
  Result<Json> command(const char* what, const std::string& method, const std::string& path,
                       std::optional<Json> body = std::nullopt) {
    return command(what, method, path, std::move(body), commandLimit_);
  }

  Context ctx_;
  api::HttpClient http_;
  std::string base_;  // driver URL + "/session/<id>"
  std::string id_;
  Json capabilities_;
  std::chrono::milliseconds commandLimit_{0};
  bool ended_ = false;
};

}  // namespace orvanta::webdriver
