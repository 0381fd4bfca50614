// A value filled lazily by a function and kept until invalidated.
//
// Get answers the held value, filling it first when none is held; a filler that gives none
// leaves the cache empty, so the next Get calls it again. The filler runs under the write lock:
// readers wait for it, and two Gets on an empty cache fill it once. Thread-safe; the filler must
// not call back into the same ValueCache.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace orvanta::cache {

template <class T>
class ValueCache {
 public:
  using Filler = std::function<std::optional<T>()>;

  explicit ValueCache(Filler filler) : filler_(std::move(filler)) {}
  ValueCache(const ValueCache&) = delete;
  ValueCache& operator=(const ValueCache&) = delete;

  std::optional<T> Get() {
    {
      std::shared_lock lock(mutex_);
      if (value_) return value_;
    }
    {
      std::unique_lock lock(mutex_);
      if (!value_) value_ = filler_();
    }
    std::shared_lock lock(mutex_);
    return value_;
  }

  // Drops the value; the next Get fills it again.
  void Invalidate() {
    std::unique_lock lock(mutex_);
    value_.reset();
  }

  // Replaces the value by a fresh result of the filler (none empties the cache).
  void Refresh() {
    std::unique_lock lock(mutex_);
    value_ = filler_();
  }

 private:
  std::optional<T> value_;
  std::shared_mutex mutex_;
  Filler filler_;
};

template <class T>
std::unique_ptr<ValueCache<T>> NewValueCache(typename ValueCache<T>::Filler filler) {
  return std::make_unique<ValueCache<T>>(std::move(filler));
}

}  // namespace orvanta::cache
