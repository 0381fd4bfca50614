// Crash capture and crash reports.
//
// A `CrashHandler` turns exceptions that escape guarded operations, and crashes that a host
// reports, into crash event files "<ms>_<uuid>.log" in its folder (0700, also when it existed
// with another mode; files 0600),
// and uploads every pending event in one POST to its endpoint. Files whose events the service
// accepted (any 2xx) are deleted; a refused or failed upload (a status, a transport error, the
// 2-second limit) leaves them for the next attempt. Attempts happen at construction and after
// every capture, on the calling thread; nothing runs in the background.
//
//   auto handler = NewCrashHandler(cacheDir + "/crash_logs", baseUrl + "/api/v1/crash",
//                                  ProcessBuildInfo().String(), "desktop");
//   if (!handler) return Fail(handler.error());
//   try { Work(); } catch (...) { return (*handler)->Recover(); }
//
// Everything is logged through the process-wide logger (slog::Default()).
//
// Thread safety: every operation may be called from any thread at once. Context entries and the
// endpoint are guarded by a reader-writer lock, and an event keeps its own copy of the context.
// At most one upload runs at a time: an attempt while one runs is skipped at once (its event
// file was already written and goes with the next attempt). Concurrent captures never collide,
// since every file name carries its own UUID.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "crash/event.h"
#include "utils/error.h"

namespace orvanta::crash {

class CrashHandler;

// Creates `folder` and its missing parents (0700) and sets the folder's mode to 0700 (also when it
// existed), then tries once, on the calling thread, to send the pending events (up to 2 seconds;
// its failure is dropped). `endpoint` is the full
// address events are posted to; empty means nothing is sent. The only error is a folder that
// cannot be created: "could not create crash logs directory <folder>: <cause>".
Result<std::shared_ptr<CrashHandler>> NewCrashHandler(std::string folder, std::string endpoint,
                                                      std::string appVersion, std::string device);

class CrashHandler {
 public:
  CrashHandler(const CrashHandler&) = delete;
  CrashHandler& operator=(const CrashHandler&) = delete;

  const std::string AppVersion;  // copied into every event ("app_version")
  const std::string Device;      // copied into every event ("device_info")
  const std::string Runtime;     // "linux-amd64: gcc 12.2.0" (RuntimeDescription())
  // Whether uploads happen; true from construction.
  std::atomic<bool> SendCrashLogs{true};

  const std::string& LogDirectory() const { return logDirectory_; }

  // Context entries copied into every later event.
  void SetContext(std::string key, std::string value);
  void ClearContext();
  // The upload address from now on (empty: do not send).
  void SetEndpoint(std::string address);
  // Runs at the end of every capture, also when the capture failed with an exception (which
  // then goes on). Empty: none.
  void SetOnCrash(std::function<void()> onCrash);

  // The guard of an operation, called in its catch block (or with a caught exception). With no
  // exception it does nothing and returns an empty error. Otherwise it turns the exception into
  // an error of kind Panic (an exception or text with "panic: <text>", a thrown Error keeps its
  // own text), logs "recovering from panic" with `err` and then the stack trace (of the place
  // that caught it) at ERROR, captures it (CaptureCrashWithTrace) and returns that error: the
  // exception goes no further, and the operation hands the error to its caller instead of
  // reporting success.
  Error Recover(std::exception_ptr exception = std::current_exception());

  // Builds an event (message cut to 1,000 bytes and stack to 16,384, never inside a UTF-8
  // character), writes its file (a failure is logged at ERROR), tries to upload the pending
  // events (a failure is logged at DEBUG) and runs the OnCrash callback. No error reaches the
  // caller; only a failing random source throws.
  void CaptureCrashWithTrace(std::string_view message, std::string_view stackTrace);

  // Writes the event's file "<ms of its timestamp>_<id>.log": the event as compact JSON and a
  // line feed. Errors: "failed to create new crash log <path>: <cause>", "failed to serialize new
  // crash log <path>: <cause>".
  Error PersistCrashLog(const CrashEvent& event) const;

  // Deletes every entry of the folder, ignoring errors.
  void Clear() const;

  // Uploads every readable event of the folder in one request, earliest timestamp first, and
  // deletes their files once the service answered 2xx. Files that do not read or decode stay.
  // No error when another upload runs, uploads are off, the endpoint is empty or nothing is
  // pending. Errors: "failed to marshal crash reports: ...", "creating request failed: ...",
  // "sending crash reports failed: ..." (transport, the 2-second limit), "POST <endpoint>
  // backend returned status <n>".
  Error trySendingCrashReports();

 private:
  friend Result<std::shared_ptr<CrashHandler>> NewCrashHandler(std::string, std::string, std::string, std::string);
  CrashHandler(std::string folder, std::string endpoint, std::string appVersion, std::string device);

  const std::string logDirectory_;
  mutable std::shared_mutex mutex_;  // guards endpoint_, context_ and onCrash_
  std::string endpoint_;
  std::map<std::string, std::string> context_;
  std::function<void()> onCrash_;
  std::mutex sendMutex_;  // only ever try-locked
};

// The operating system, "-", the architecture, ": " and the compiler that built the program.
std::string RuntimeDescription();

// The calling thread's stack, one frame per line, names demangled where known.
std::string CurrentStackTrace();

}  // namespace orvanta::crash
