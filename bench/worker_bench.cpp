/*
 * Measures what a worker pool costs per job, using jobs that do nothing but raise a shared
 * counter.
 */
#include <benchmark/benchmark.h>

#include <atomic>

#include "worker/worker.h"

namespace {

using orvanta::Context;
using orvanta::worker::NewWorkerPoolWithLimits;

constexpr int kJobs = 100'000;

// One pool per iteration: start, 100k tiny jobs, Wait. Arguments: workers, global limit (0: none).
void BM_WorkerPoolTinyJobs(benchmark::State& state) {
  const int workers = int(state.range(0));
  const int global = int(state.range(1));
  for (auto _ : state) {
    std::atomic<int> done = 0;
    auto pool = NewWorkerPoolWithLimits(Context::Background(), workers, 0, global);
    pool->Start();
    for (int i = 0; i < kJobs; i++) {
      // The job refers to this iteration's counter, so Wait has to return before the counter goes
      // out of scope. Relaxed order is enough for a plain count.
      auto job = [&done](const Context&) { done.fetch_add(1, std::memory_order_relaxed); };
      if (global > 0) {
        pool->SubmitPhoto(job);
      } else {
        pool->Submit(job);
      }
    }
    pool->Wait();
    benchmark::DoNotOptimize(done.load());
  }
  // Turns the time into a jobs-per-second rate: 3 iterations count as 300,000 items.
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_WorkerPoolTinyJobs)
    ->ArgNames({"workers", "global"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Args({8, 0})
    ->Args({8, 5})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
