#include "utils/retry.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvanta {
namespace {

TEST(RetryTest, AttemptsAndResult) {
  struct Case {
    const char* name;
    int n;
    int failures;  // attempts that fail before one succeeds
    int wantCalls;
    const char* wantErr;  // "" for success
  };
  // Cases that would sleep are kept short: only n = 3 with every attempt failing sleeps (200 ms).
  const Case cases[] = {
      {"zero attempts", 0, 100, 0, ""},
      {"negative count", -2, 100, 0, ""},
      {"one attempt, fails", 1, 100, 1, "attempt 0"},
      {"first succeeds", 3, 0, 1, ""},
      {"second succeeds", 3, 1, 2, ""},
      {"third succeeds", 3, 2, 3, ""},
      {"all fail, last error", 3, 100, 3, "attempt 2"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    Error first = Errorf("attempt 0");
    Error err = Retry(Context::Background(), [&]() -> Error {
      int i = calls++;
      if (i >= c.failures) return {};
      return i == 0 ? first : Errorf("attempt {}", i);
    }, c.n);
    EXPECT_EQ(calls, c.wantCalls) << c.name;
    EXPECT_EQ(err ? err.Text() : "", c.wantErr) << c.name;
    if (c.wantCalls == 1 && err) {
      EXPECT_TRUE(err.SameAs(first)) << c.name << ": the error is returned unchanged";
    }
  }
}

TEST(RetryTest, CancellationEndsTheSleepAndStopsRetrying) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  // Five attempts would sleep 200 + 300 + 400 ms; the third attempt cancels, so the sleep that
  // follows it ends at once and no fourth attempt starts.
  Error err = Retry(ctx, [&, cancel = cancel]() -> Error {
    if (++calls == 3) cancel();
    return Errorf("upload failed");
  }, 5);
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << err.Text();
}

TEST(RetryTest, NoAttemptStartsAfterCancellation) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  Error err = Retry(ctx, [&, cancel = cancel]() -> Error {
    calls++;
    cancel();
    return Errorf("failed");
  }, 3);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(Is(err, ErrorKind::Cancelled));
}

}  // namespace
}  // namespace orvanta
