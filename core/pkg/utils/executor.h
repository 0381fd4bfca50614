// Threads that never outlive their owner.
//
// `Executor` runs work "on a new thread" under a context of its own; Close() (and the
// destructor) cancels that context and joins every thread. `RunCatchingAll` is the entry
// wrapper of every thread: whatever escapes the work is handed to the process's uncaught
// handler instead of reaching std::terminate. Threads carry the name of their work
// (SetCurrentThreadName), so debuggers and `top -H` show what runs.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "utils/context.h"

namespace orvanta {

// Receives the text of an exception that escaped a thread's work. The crash component installs
// its own; the default writes one line to standard error. Thread-safe.
using UncaughtHandler = std::function<void(std::string_view where, std::string_view what)>;
void SetUncaughtHandler(UncaughtHandler handler);
UncaughtHandler GetUncaughtHandler();
void ReportUncaught(std::string_view where, std::string_view what) noexcept;

// Runs fn and reports anything it throws; never throws itself.
template <class F>
void RunCatchingAll(std::string_view where, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
  } catch (...) {
    ReportUncaught(where, CurrentExceptionText());
  }
}

// Names the calling thread: the first 15 bytes of name (the kernel's limit), cut before a UTF-8
// sequence that would not fit whole. An empty name leaves the thread's name as it is.
void SetCurrentThreadName(std::string_view name);

class Executor {
 public:
  explicit Executor(const Context& parent = Context::Background());
  ~Executor() { Close(); }
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Starts fn on a new thread named name, with the executor's context. After Close() nothing
  // starts and the error is "executor closed".
  Error Go(std::string name, std::function<void(const Context&)> fn);
  // Cancels the context and joins every thread. Idempotent and safe from several threads at
  // once: every call returns once the threads have ended. From one of the executor's own
  // threads it cancels and refuses later work but joins nothing (its caller is one of them).
  void Close();
  const Context& Ctx() const { return ctx_; }

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;
  };
  Context ctx_;
  CancelFunc cancel_;
  std::mutex closeMu_;  // held by Close while it joins
  std::mutex mu_;
  std::list<Worker> workers_;
  bool closed_ = false;
};

}  // namespace orvanta
