// Runs a function when a scope ends, however it ends (return, error, exception).
#pragma once

#include <utility>

namespace orvanta {

template <class F>
class OnExit {
 public:
  explicit OnExit(F fn) : fn_(std::move(fn)) {}
  ~OnExit() { fn_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F fn_;
};

}  // namespace orvanta
