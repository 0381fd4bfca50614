// The slot in which a view model keeps its delegate.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace orvanta::viewmodels {

// Set by the core (usually once, before the screen is shown) and read by operations on any
// thread, independently of the view model's own lock. Get hands out a reference that keeps the
// delegate alive for the call even when it is replaced meanwhile. Thread-safe.
template <class D>
class delegateSlot {
 public:
  void Set(std::shared_ptr<D> delegate) {
    std::lock_guard lock(mu_);
    delegate_ = std::move(delegate);
  }
  std::shared_ptr<D> Get() const {
    std::lock_guard lock(mu_);
    return delegate_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<D> delegate_;
};

}  // namespace orvanta::viewmodels
