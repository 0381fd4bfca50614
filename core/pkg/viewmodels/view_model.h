// The observable holder that every view model embeds.
//
// A view model keeps the state of one screen in its own fields and publishes it as a state
// message. Its holder `viewModel<T>` owns the lock that guards those fields, the callbacks that
// hosts register, and the render function that builds a new state message from the fields.
// T is the published state, a `std::shared_ptr<const M>` of a protobuf message M. The holder has
// no thread, queue or timer: a notification runs on the thread that made the change.
//
// Protocol of a view model's operations
// - A change takes the lock, changes fields and ends with exactly one `notifyChange`, which
//   renders once under the lock, releases it and then hands that one message to every callback.
//   `ChangeScope` does both and notifies on every exit of its scope, an exception included:
//
//     void AppViewModel::SetWakeLockActive(bool active) {
//       ChangeScope change(*vm_);  // locks
//       wakeLockActive_ = active;
//     }                            // notifies; the lock is released
//
// - A read takes the lock and releases it on every exit; the holder is BasicLockable:
//     std::lock_guard lock(*vm_);
// - An operation that calls out (a delegate, a slow service) changes fields, calls
//   `change.Notify()` (which releases the lock), makes the call without the lock and takes the
//   lock again with `change.Lock()` for the next change, which is notified at the end of the scope.
// - Nothing that holds the lock may call Render, SetHandler, UnsetHandler or hasHandlers of the
//   same holder, nor call a delegate: the lock is not recursive.
//
// Rules for a render function (it is called only by the holder, with the lock held)
// - It reads fields only: it calls no delegate, takes no other lock, formats no number, date or
//   text (every text was made by the operation that set the field) and cannot fail.
// - It returns a new message every time.
// - It never publishes an object that the view model changes later: a message the view model
//   keeps (a navigation command, a list entry that operations edit in place) goes into the state
//   as a copy, so a state delivered earlier never changes. `StateRecorder`
//   (view_model_testing.h) checks this.
//
// Callbacks
// - Run without the lock, on the thread that made the change, one after the other in the order
//   of their ids; all callbacks of one notification receive the same message and only read it.
// - May call Render or another operation of the same view model; a change made there notifies
//   again, nested on the same thread, before the outer notification reaches its next callback.
// - The callbacks of a notification are fixed when it copies them after rendering: one removed
//   later may still receive that notification, one added later does not.
// - Notifications of changes on different threads are independent and may reach a host in the
//   opposite order of the changes; a host that needs the newest state asks Render.
//
// Exceptions: Render and notifyChange release the lock on every exit. An exception thrown by the
// render function or by a callback propagates to the operation that made the change; callbacks
// after the one that threw do not receive that notification.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/error.h"
#include "utils/executor.h"

namespace orvanta::viewmodels {

template <class T>
struct isStateRef : std::false_type {};
template <class M>
struct isStateRef<std::shared_ptr<const M>> : std::true_type {};

// A published state: a shared reference to a message that nobody changes.
template <class T>
concept StateRef = isStateRef<T>::value;

// Mutex is std::mutex; tests put in a lock that knows its holder.
template <StateRef T, class Mutex = std::mutex>
class viewModel {
 public:
  using Handler = std::function<void(const T&)>;
  using RenderFunc = std::function<T()>;

  explicit viewModel(RenderFunc render) : render_(std::move(render)) {}
  viewModel(const viewModel&) = delete;
  viewModel& operator=(const viewModel&) = delete;

  // Acquires the lock over the holder and the view model's fields.
  void lock() { mu_.lock(); }
  // Plain release, for an operation that changed nothing observers are to see.
  void unlock() { mu_.unlock(); }

  // Registers a callback and returns its id: 101 for the first, then one more for each, never
  // reused. A null callback registers nothing and returns 0.
  int64_t SetHandler(Handler callback) {
    if (!callback) return 0;
    auto stored = std::make_shared<const Handler>(std::move(callback));
    std::lock_guard lock(mu_);
    const int64_t id = nextHandlerID_++;
    handlers_.emplace(id, std::move(stored));
    return id;
  }

  // Removes the callback with this id; false when it is not registered.
  bool UnsetHandler(int64_t id) {
    std::shared_ptr<const Handler> removed;  // destroyed after the lock is released
    std::lock_guard lock(mu_);
    auto it = handlers_.find(id);
    if (it == handlers_.end()) return false;
    removed = std::move(it->second);
    handlers_.erase(it);
    return true;
  }

  // The current state, rendered anew; the caller may keep it.
  T Render() {
    std::lock_guard lock(mu_);
    return render_();
  }

  // Whether at least one callback is registered.
  bool hasHandlers() {
    std::lock_guard lock(mu_);
    return !handlers_.empty();
  }

  // Entered with the lock held; returns with it released. Without callbacks it only releases.
  // Otherwise it renders once, copies the callbacks, releases the lock and calls each callback
  // with that state on this thread.
  void notifyChange() {
    std::unique_lock lock(mu_, std::adopt_lock);
    if (handlers_.empty()) return;
    const T state = render_();
    handlerList callbacks;
    for (const auto& entry : handlers_) callbacks.push(entry.second);
    lock.unlock();
    for (std::size_t i = 0; i < callbacks.size(); ++i) (*callbacks[i])(state);
  }

 private:
  // The callbacks of one notification: four fit without allocation.
  class handlerList {
   public:
    void push(const std::shared_ptr<const Handler>& h) {
      if (size_ < fixed_.size()) {
        fixed_[size_] = h;
      } else {
        more_.push_back(h);
      }
      ++size_;
    }
    std::size_t size() const { return size_; }
    const std::shared_ptr<const Handler>& operator[](std::size_t i) const {
      return i < fixed_.size() ? fixed_[i] : more_[i - fixed_.size()];
    }

   private:
    std::array<std::shared_ptr<const Handler>, 4> fixed_;
    std::vector<std::shared_ptr<const Handler>> more_;
    std::size_t size_ = 0;
  };

  Mutex mu_;
  std::map<int64_t, std::shared_ptr<const Handler>> handlers_;
  RenderFunc render_;
  int64_t nextHandlerID_ = 101;
};

// A new holder over a view model's render operation; the state type is what render returns.
template <class Mutex = std::mutex, class F>
  requires StateRef<std::invoke_result_t<F&>>
std::unique_ptr<viewModel<std::invoke_result_t<F&>, Mutex>> newViewModel(F render) {
  return std::make_unique<viewModel<std::invoke_result_t<F&>, Mutex>>(std::move(render));
}

// One change of a view model: locks on construction and notifies at the end of the scope,
// also when the scope is left by an exception. An exception from that notification propagates,
// except while another exception is already unwinding the scope: then the notification's
// exception is reported as uncaught (ReportUncaught) and the first one goes on.
// Not thread-safe: one scope belongs to the operation that made it.
template <StateRef T, class Mutex>
class ChangeScope {
 public:
  explicit ChangeScope(viewModel<T, Mutex>& vm) : vm_(vm), uncaught_(std::uncaught_exceptions()) {
    vm_.lock();
    held_ = true;
  }
  ChangeScope(const ChangeScope&) = delete;
  ChangeScope& operator=(const ChangeScope&) = delete;

  ~ChangeScope() noexcept(false) {
    if (!held_) return;
    held_ = false;
    if (std::uncaught_exceptions() <= uncaught_) {
      vm_.notifyChange();
      return;
    }
    try {
      vm_.notifyChange();
    } catch (...) {
      ReportUncaught("view model notification", CurrentExceptionText());
    }
  }

  // Notifies now and releases the lock; the end of the scope then does nothing unless Lock is
  // called again. Throws std::logic_error when the lock is not held.
  void Notify() {
    if (!held_) throw std::logic_error("view model change notified without its lock");
    held_ = false;
    vm_.notifyChange();
  }

  // Takes the lock again for the next change. Throws std::logic_error when it is held already.
  void Lock() {
    if (held_) throw std::logic_error("view model change locked twice");
    vm_.lock();
    held_ = true;
  }

  bool Held() const { return held_; }

 private:
  viewModel<T, Mutex>& vm_;
  int uncaught_;
  bool held_ = false;
};

}  // namespace orvanta::viewmodels
