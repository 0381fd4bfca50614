// A bounded last-in-first-out queue with a second, deferred list.
//
// Normal items are handed out newest first. A deferred item is handed out only while no normal
// item is queued or in service (handed out and not yet marked Done) and fewer than
// `maxActiveDeferred` deferred items are in service. Each list holds at most `maxSize` items
// (0 or less: unbounded); a push onto a full list displaces that list's oldest item, which the
// caller receives back.
//
// After Close nothing is accepted, and Pop hands out what the lists still hold (deferred items
// under the same rule) before it answers none. Every operation is thread-safe; Pop blocks,
// PopWithin for at most a given wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvanta::cache {

template <class T>
class LIFOWithDeferredQueue {
 public:
  struct PushResult {
    bool Accepted = false;
    std::optional<T> Displaced;  // the oldest item of a full list, pushed out by this one
  };
  struct PopResult {
    std::optional<T> Item;  // none once the queue is closed and drained
    bool Deferred = false;
    bool TimedOut = false;  // PopWithin: none, for the wait ended first
  };

  LIFOWithDeferredQueue(int maxSize, int maxActiveDeferred)
      : maxSize_(maxSize), maxActiveDeferred_(maxActiveDeferred) {}
  LIFOWithDeferredQueue(const LIFOWithDeferredQueue&) = delete;
  LIFOWithDeferredQueue& operator=(const LIFOWithDeferredQueue&) = delete;

  PushResult Push(T item) { return push(items_, std::move(item)); }
  PushResult PushDeferred(T item) { return push(deferredItems_, std::move(item)); }

  PopResult Pop() { return pop(std::nullopt); }
  // As Pop, but answers none with TimedOut once it has waited for wait without an item it may take.
  PopResult PopWithin(std::chrono::steady_clock::duration wait) { return pop(std::chrono::steady_clock::now() + wait); }

  // Whether a Pop would answer at once: an item it may take is queued, or the queue is closed and
  // drained.
  bool Ready() {
    std::lock_guard lock(mu_);
    return readyLocked();
  }

  // Marks one handed-out item of that kind finished.
  void Done(bool deferred) {
    {
      std::lock_guard lock(mu_);
      int& active = deferred ? activeDeferredItems_ : activeItems_;
      if (active > 0) --active;
    }
    cond_.notify_all();
  }

  // The Pop calls blocked now for want of an item they may take; for tests and diagnostics.
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cond_.notify_all();
  }

 private:
  // deadline none: waits as long as it takes.
  PopResult pop(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!items_.empty()) {
        T item = std::move(items_.back());
        items_.pop_back();
        ++activeItems_;
        return {std::move(item), false};
      }
      if (canPopDeferredLocked()) {
        T item = std::move(deferredItems_.back());
        deferredItems_.pop_back();
        ++activeDeferredItems_;
        return {std::move(item), true};
      }
      if (closed_ && deferredItems_.empty()) return {};
      ++waiting_;
      bool timedOut = false;
      if (deadline) {
        timedOut = cond_.wait_until(lock, *deadline) == std::cv_status::timeout;
      } else {
        cond_.wait(lock);
      }
      --waiting_;
      if (timedOut && !readyLocked()) return {std::nullopt, false, true};
    }
  }

  bool readyLocked() const {
    return !items_.empty() || canPopDeferredLocked() || (closed_ && deferredItems_.empty());
  }

  PushResult push(std::deque<T>& list, T item) {
    PushResult result;
    {
      std::lock_guard lock(mu_);
      if (closed_) return result;
      if (maxSize_ > 0 && list.size() >= static_cast<size_t>(maxSize_)) {
        result.Displaced = std::move(list.front());
        list.pop_front();
      }
      list.push_back(std::move(item));
      result.Accepted = true;
    }
    cond_.notify_one();
    return result;
  }

  bool canPopDeferredLocked() const {
    return !deferredItems_.empty() && activeItems_ == 0 && activeDeferredItems_ < maxActiveDeferred_;
  }

  std::mutex mu_;
  std::condition_variable cond_;
  std::deque<T> items_;          // oldest first
  std::deque<T> deferredItems_;  // oldest first
  bool closed_ = false;
  const int maxSize_;
  int activeItems_ = 0;
  int activeDeferredItems_ = 0;
  const int maxActiveDeferred_;
  int waiting_ = 0;  // Pop calls in cond_.wait
};

template <class T>
std::shared_ptr<LIFOWithDeferredQueue<T>> NewLIFOWithDeferredQueue(int maxSize, int maxActiveDeferred) {
  return std::make_shared<LIFOWithDeferredQueue<T>>(maxSize, maxActiveDeferred);
}

}  // namespace orvanta::cache
