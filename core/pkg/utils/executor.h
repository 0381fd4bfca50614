// Threads that never outlive their owner.
//
// `Executor` runs work "on a new thread" under a context of its own; Close() (and the
// destructor) cancels that context and joins every thread. Its reusing form keeps a bounded set
// of threads instead: finished threads wait a while for more work, so a burst of short work
// starts few threads. `RunCatchingAll` is the entry
// wrapper of every thread: whatever escapes the work is handed to the process's uncaught
// handler instead of reaching std::terminate. Threads carry the name of their work
// (SetCurrentThreadName), so debuggers and `top -H` show what runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "utils/context.h"

namespace orvanta {

class OnDemandThreads;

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
  // The reusing form: work goes to a thread that waits for work, or to a new thread when none
  // waits, up to limit threads; work beyond the limit waits in order for the first thread to
  // come free. A thread that has waited idleLimit for work ends. A waiting thread carries
  // the name idleName.
  struct Reuse {
    std::string idleName;
    size_t limit = 0;  // below 1 counts as 1
    std::chrono::milliseconds idleLimit{0};
  };

  // A new thread for every Go.
  explicit Executor(const Context& parent = Context::Background());
  Executor(const Context& parent, Reuse reuse);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs fn with the executor's context on a thread named name: a new one, or in the reusing form
  // one that waits for work. Work accepted here runs exactly once: in the reusing form, work still
  // waiting for a thread when Close comes runs then, under the cancelled context. After Close()
  // nothing is accepted and the error is "executor closed".
  Error Go(std::string name, std::function<void(const Context&)> fn);
  // Cancels the context and joins every thread. Idempotent and safe from several threads at
  // once: every call returns once the threads have ended. From one of the executor's own
  // threads it cancels and refuses later work but joins nothing (its caller is one of them).
  void Close();
  const Context& Ctx() const { return ctx_; }

  // Threads alive now, busy or waiting; of them, those waiting for work (only in the reusing
  // form). For tests and diagnostics.
  size_t Threads();
  size_t WaitingThreads();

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
  std::string idleName_;
  std::unique_ptr<OnDemandThreads> pool_;  // the reusing form's threads
};

}  // namespace orvanta
