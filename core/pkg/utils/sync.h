// A value behind a reader-writer lock.
//
// Readers get a copy, so no caller ever holds the lock; many readers run at once, one writer at
// a time, and a reader never sees a mix of two writes. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace orvanta {

template <class T>
class SyncValue {
 public:
  explicit SyncValue(T v) : value_(std::move(v)) {}
  SyncValue(const SyncValue&) = delete;
  SyncValue& operator=(const SyncValue&) = delete;

  void SetValue(T v) {
    std::unique_lock lock(mutex_);
    value_ = std::move(v);
  }

  T Value() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

template <class T>
std::shared_ptr<SyncValue<T>> NewSyncValue(T v) {
  return std::make_shared<SyncValue<T>>(std::move(v));
}

}  // namespace orvanta
