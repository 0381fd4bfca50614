// The window: one GTK window holding one WebKit web view that shows the embedded front end,
// answers its calls and carries events both ways. It implements `Shell` (desktop/app.h) for App.
//
// Serving: the front end's files come from an in-memory table under the scheme "orvanta" (host
// "app"); the start page is "orvanta://app/index.html". A file's MIME type follows its extension
// (MimeTypeOf); an unknown path or another host fails the request. Every answer carries the
// Content-Security-Policy kContentSecurityPolicy. Navigation (of any frame) is allowed only to
// "orvanta://app/" addresses; new windows never open.
//
// The page talks to the shell through the script message handler "orvanta" with replies
// (`window.webkit.messageHandlers.orvanta.postMessage(message)` answers a promise). A reply is a
// text, the JSON of the value below, which the page parses; the shell builds no JavaScript value
// but that text, in the context WebKit reads replies in. Messages:
//   {kind: "call", method, args: [...]}  -> the call function's JSON result, or a rejection with
//                                           its failure text;
//   {kind: "event", name}                -> null, once the listeners of name (Shell::Listen) ran;
//   {kind: "open", url}                  -> null once the default program was asked to open the
//                                           http(s) address url (OpenAddress), or a rejection with
//                                           OpenAddress's failure text ("not a web address: ...");
//   {kind: "ready"}                      -> null; events are sent from now on, until the page goes;
//   {kind: "error", message, source, line, column}
//                                        -> null; logged at ERROR "page error";
//   anything else                        -> a rejection "unknown message".
// A message that arrives while the view shows anything but the app is refused with
// "message refused: the page is not the app" and a WARN line.
//
// Events (Shell::Emit) go out in order on the main thread as
// `window.__orvanta.emit(name, payload)`, name and payload (the value's JSON text) passed as
// arguments, never pasted into the script; an event without a value calls
// `window.__orvanta.emit(name, null)`. Events before the page said "ready", or once
// the window is closing, are dropped.
//
// Threads: Run runs GTK's main loop on the calling thread (the process's main thread). Each call
// and each page event runs off the main thread on a thread of an owned Executor that reuses its
// threads (up to kCallThreads, named "call <method>" while they run one), so calls overlap; the
// answer goes back on the main thread exactly once. An exception from the call function is
// caught on its thread, logged and answered as a failure. Every Shell method may be called from
// any thread; ChooseFolder blocks its caller (never the main thread) while the dialog is open.
//
// Life cycle: Run makes the window, calls the start-up hook once (the window exists, the start
// page has not loaded yet), loads the start page and runs until the window closes: the window's
// close button, the view's "close" signal, SIGTERM or SIGINT. Closing, once, on the main thread:
// no message is answered and no event sent any more; an open folder dialog answers ""; the
// shutdown hook runs and gives the exit status; the call threads are joined within
// `joinLimit` (past it the process ends at once with that status, as running calls cannot be
// joined). Run then returns the status.
//
// Test access: when WebKit's own inspector variable WEBKIT_INSPECTOR_SERVER is set (WebKit's
// WebDriver sets it for the browser it starts), automation is allowed, the session learns the
// application's name and version, and the session's new web view is the window's view,
// controlled by automation from the start. Nothing else reads the environment.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/app.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::desktop::shell {

// The policy sent with every file: the app's own scripts, styles and fonts; images, media and
// connections also from the core's loopback media service.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; "
    "img-src 'self' data: blob: http://127.0.0.1:*; media-src 'self' blob: http://127.0.0.1:*; "
    "connect-src 'self' http://127.0.0.1:*; base-uri 'none'; form-action 'none'; frame-src 'none'; "
    "object-src 'none'";

inline constexpr std::string_view kStartPage = "orvanta://app/index.html";

// The most threads that run calls and page events at once; more calls wait in order for the
// first thread to come free. Far above what the page keeps under way, so a long call (an export,
// a login, an open dialog) holds up no other.
inline constexpr size_t kCallThreads = 64;
// How long a call thread with nothing to do waits for the next call before it ends.
inline constexpr std::chrono::seconds kCallThreadIdleLimit{30};

// The MIME type of a front-end file by its extension, without regard to case ("text/html",
// "text/javascript", "text/css", "image/svg+xml", "font/woff2", "font/ttf", ...);
// "application/octet-stream" for an unknown one.
std::string_view MimeTypeOf(std::string_view path);

// Answers one call of the front end: the method's name and its positional arguments (the JSON
// the page sent as `args`) -> its JSON result or failure. Runs on one of the call threads, beside
// other calls.
using CallFunc = std::function<Result<Json>(std::string_view method, const Json& args)>;

// The binding table (desktop/app_binding.h) over app.
CallFunc BoundCalls(std::shared_ptr<App> app);

struct Options {
  std::string title = "orvanta";
  int width = 1280;
  int height = 800;
  // The front end's files by their path below the bundle root ("/index.html",
  // "/assets/index-1a2b.js"). The bytes must outlive Run.
  std::map<std::string, std::string_view, std::less<>> files;
  CallFunc call;
  // The start-up hook: the window's Shell and the shell's context (cancelled when the window
  // starts closing). May be empty. What it throws is reported as uncaught; the window goes on.
  std::function<void(std::shared_ptr<Shell> shell, Context ctx)> startup;
  // The shutdown hook: runs once on the main thread when the window closes; its answer is the
  // process's exit status. Empty: status 0; an exception: logged, status 1.
  std::function<int()> shutdown;
  // What an automation session is told.
  std::string applicationName = "orvanta";
  std::string applicationVersion;  // "major.minor.micro"
  // How long closing waits for running calls.
  std::chrono::milliseconds joinLimit{10000};
  slog::Logger logger = slog::Default();
};

// Runs the window until it closes and returns the shutdown hook's status. Fails when GTK cannot
// open the display or the options lack a call function. Once per process, on the main thread.
Result<int> Run(Options options);

}  // namespace orvanta::desktop::shell
