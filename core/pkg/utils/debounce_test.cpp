#include "utils/debounce.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace orvanta {
namespace {

using namespace std::chrono_literals;

// The timeout is far above the time between two calls of a burst, so the burst ends before any
// timer could fire; the tests wait on signals, never on the clock.
constexpr auto kTimeout = 300ms;

TEST(DebouncerTest, OnlyTheLastCallOfABurstRuns) {
  std::atomic<int> first = 0, second = 0, last = 0;
  std::latch ran(1);
  {
    auto d = NewDebouncer(kTimeout);
    d->Debounce([&](const Context&) { first++; });
    d->Debounce([&](const Context&) { second++; });
    d->Debounce([&](const Context& ctx) {
      EXPECT_FALSE(ctx.Done());
      last++;
      ran.count_down();
    });
    ran.wait();
  }  // joins every timer thread
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 0);
  EXPECT_EQ(last.load(), 1);
}

TEST(DebouncerTest, CancelDropsThePendingRun) {
  std::atomic<int> runs = 0;
  {
    auto d = NewDebouncer(kTimeout);
    d->Debounce([&](const Context&) { runs++; });
    d->Cancel();
    d->Cancel();  // nothing stored: does nothing
  }
  EXPECT_EQ(runs.load(), 0);
}

TEST(DebouncerTest, DebounceAfterStartCancelsTheRunningOne) {
  std::latch started(1), secondRan(1);
  Context firstCtx;
  auto d = NewDebouncer(1ms);
  d->Debounce([&](const Context& ctx) {
    firstCtx = ctx;
    started.count_down();
    ctx.Wait();  // goes on until it notices
  });
  started.wait();
  EXPECT_FALSE(firstCtx.Done());
  d->Debounce([&](const Context& ctx) {
    EXPECT_FALSE(ctx.Done());
    secondRan.count_down();
  });
  EXPECT_TRUE(Is(firstCtx.Err(), ErrorKind::Cancelled));
  secondRan.wait();
}

TEST(DebouncerTest, CancelAfterStartCancelsTheRun) {
  std::latch started(1);
  Context runCtx;
  auto d = NewDebouncer(1ms);
  d->Debounce([&](const Context& ctx) {
    runCtx = ctx;
    started.count_down();
    ctx.Wait();
  });
  started.wait();
  EXPECT_FALSE(runCtx.Done());
  d->Cancel();
  EXPECT_TRUE(runCtx.Done());
}

}  // namespace
}  // namespace orvanta
