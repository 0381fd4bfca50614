// Cancellation contexts.
//
// A `Context` is a cheap, copyable handle to shared state. A context is done once it is
// cancelled, its deadline passes or its parent is done; it never becomes undone. Children are
// cancelled with their parent. Hooks registered with OnCancel run once, when the context
// becomes done, so a blocked SQLite statement, curl transfer or child process can be woken.
// All operations are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "utils/error.h"

namespace orvanta {

using SteadyClock = std::chrono::steady_clock;

namespace detail {
struct ContextState;
}

class CancelHook;

class Context {
 public:
  // The background context: never done.
  Context();
  static Context Background() { return Context(); }

  // True once the context is done.
  bool Done() const;
  // Empty while not done; then Cancelled() ("context canceled") or DeadlineExceeded()
  // ("context deadline exceeded"), or the parent's error.
  Error Err() const;
  std::optional<SteadyClock::time_point> Deadline() const;

  // Blocks until done.
  void Wait() const;
  // Blocks until done or the time has passed; true when done. Use this for sleeps that must end
  // early on cancellation.
  bool WaitFor(SteadyClock::duration d) const;
  bool WaitUntil(SteadyClock::time_point t) const;

  // Runs fn once when the context becomes done (at once, on this thread, when it already is).
  // The hook runs on the thread that cancels. Destroying the returned handle unregisters the
  // hook and waits for it if it is running on another thread.
  [[nodiscard]] CancelHook OnCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;

  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context& parent, SteadyClock::time_point deadline);
};

// Cancels its context; safe to call any number of times from any thread. Copies cancel the same
// context. Dropping it does not cancel.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyClock::time_point deadline);
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyClock::time_point deadline);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, SteadyClock::duration timeout) {
  return WithDeadline(parent, SteadyClock::now() + timeout);
}

// Registration of an on-cancel hook; unregisters on destruction.
class CancelHook {
 public:
  CancelHook() = default;
  CancelHook(CancelHook&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) { o.id_ = 0; }
  CancelHook& operator=(CancelHook&& o) noexcept;
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  ~CancelHook() { Reset(); }
  void Reset();

 private:
  CancelHook(std::shared_ptr<detail::ContextState> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  std::shared_ptr<detail::ContextState> s_;
  uint64_t id_ = 0;
  friend class Context;
};

}  // namespace orvanta
