// The window application's start and end (desktop/startup.cpp), called by main.
//
// onReady, in this order: the process's build information; the data folder ~/orvanta and its
// "cache" folder (a failure is logged on standard error and start-up goes on); the data folder's
// lock (platform/data_folder_lock.h), held until the process ends; cache/log.txt emptied
// (created 0600) and from then on written by a rotating writer (50 MB, 20 files, 30 days, gzip)
// under the text handler, at the shared level holder's threshold (WARN at start), and in a "dev"
// build also to standard output (a log file that cannot be opened leaves the standard-error
// logger); the runtime check; the desktop platform ("desktop"); the core; the platform's store of
// known files pointed at the core (AttachKnownFilesToCore); NewApp; the window (title "orvanta",
// 1280 x 800, the embedded front end, App's start-up hook and bound methods). Closing the window
// runs the shutdown hook: App::Close, status 0, or its error logged and status 1.
//
// Exit statuses: the shutdown hook's; 75 when another process holds the data folder's lock
// ("Error: the library in <dir> is in use by another orvanta process ..." on standard error,
// nothing else done); 1 when the lock cannot be taken otherwise, when the runtime check finds
// no display (its reason on standard error), when the build carries no front end, when the
// platform, the core or App cannot be built, or when the window cannot run ("Error: <text>" on
// standard error; what was built is closed again).
#pragma once

#include <string>

#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::desktop {

// The web view runtime in use (WebKitGTK's version, "2.44.3") and whether a window can be shown:
// an error that says why not ("no display: ...") when GTK cannot open one.
struct WebViewRuntime {
  std::string version;
  int major = 0;
  int minor = 0;
  Error display;
};
WebViewRuntime webView2Installed();

// The runtime check: logs the WebKitGTK version at INFO ("web view runtime") and an ERROR below
// 2.40 ("web view runtime too old"); there is nothing to install at run time. Returns the
// display's error, so that start-up can end with it.
Error ensureWebView2(const slog::Logger& logger);

// Starts the window application and returns the process's exit status.
int onReady();

}  // namespace orvanta::desktop
