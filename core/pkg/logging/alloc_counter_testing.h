// Test and benchmark support: counts every allocation of the binary that includes this header (in
// exactly one of its files), for checks that a code path allocates nothing.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

// GCC pairs the replaced operators below with the library's when it inlines them and warns of a
// mismatch that is not there: both sides use malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::logging::alloc_counter_testing {
inline std::atomic<long> gAllocations{0};
}  // namespace orvanta::logging::alloc_counter_testing

void* operator new(std::size_t n) {
  orvanta::logging::alloc_counter_testing::gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
