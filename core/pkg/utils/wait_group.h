// Counts outstanding work; Wait blocks until the count is back at zero.
//
//   WaitGroup parts;
//   parts.Add(1);
//   threads.Go("part", [&](const Context& ctx) { Upload(ctx); parts.Done(); });
//   parts.Wait();
//
// A count below zero is a broken invariant (std::logic_error "negative wait group counter").
// Thread-safe: any number of threads may add, finish and wait at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvanta {

class WaitGroup {
 public:
  void Add(int n);
  void Done() { Add(-1); }
  // Blocks until the count is zero; returns at once when it is.
  void Wait();
  // Wait for at most limit; true when the count is zero.
  bool WaitFor(std::chrono::steady_clock::duration limit);

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;
};

}  // namespace orvanta
