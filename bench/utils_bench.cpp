/*
 * Times two small calls on inputs built once before the timed loop: asking a cancellable context
 * for Done, and quoting 256 plain letters.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "utils/context.h"
#include "utils/text.h"

namespace {

void BM_ContextDone(benchmark::State& state) {
  auto [ctx, cancel] = orvanta::WithCancel(orvanta::Context::Background());
  for (auto _ : state) benchmark::DoNotOptimize(ctx.Done());
}
BENCHMARK(BM_ContextDone);

void BM_QuoteAscii(benchmark::State& state) {
  std::string s(256, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(orvanta::Quote(s));
}
BENCHMARK(BM_QuoteAscii);

}  // namespace
