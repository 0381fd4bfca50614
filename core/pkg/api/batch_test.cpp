/*
 * Tests how a list is split into batches and what ends a run early: a failed request, a failed
 * callback or a cancelled context. Callbacks record what they receive, so each test can compare
 * the batches sent with the offsets reported.
 */
#include "api/batch.h"

#include <numeric>

#include <gtest/gtest.h>

namespace orvanta::api {
namespace {

struct BatchRun {
  std::vector<size_t> sent;     // sizes of the batches requested
  std::vector<size_t> offsets;  // offsets reported
  Error err;
};

// BatchedRequest over n items; the request with index failAt (0-based) fails.
BatchRun Batch(const Context& ctx, size_t n, size_t batchSize, int failAt = -1) {
  std::vector<int> items(n);
  // Each item equals its index, so the first item of a batch is also its offset in the list.
  std::iota(items.begin(), items.end(), 0);
  BatchRun run;
  run.err = BatchedRequest(
      ctx, items,
      [&](const Context&, std::span<const int> batch) -> Result<int> {
        // Checked before the batch is recorded, so sent holds successful requests only. The
        // default of -1 matches no index.
        if (static_cast<int>(run.sent.size()) == failAt) return Error("request failed");
        run.sent.push_back(batch.size());
        return batch.front();  // answer: the first item, which must equal the offset
      },
      [&](const Context&, const int& first, size_t offset) {
        EXPECT_EQ(static_cast<size_t>(first), offset);
        run.offsets.push_back(offset);
        return Error();
      },
      batchSize);
  return run;
}

TEST(BatchTest, SplitsInListOrderAndReportsOffsets) {
  BatchRun r = Batch(Context(), 2500, 1000);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.sent, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(r.offsets, (std::vector<size_t>{0, 1000, 2000}));

  r = Batch(Context(), 0, 1000);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.sent.empty());

  // Without this refusal the offset would never advance and the loop would not end.
  EXPECT_TRUE(Batch(Context(), 3, 0).err) << "a batch size of 0 is refused";
}

TEST(BatchTest, AFailingBatchStopsTheRun) {
  BatchRun r = Batch(Context(), 2500, 1000, /*failAt=*/1);
  EXPECT_EQ(r.err.Text(), "request failed");
  EXPECT_EQ(r.sent, (std::vector<size_t>{1000}));
  EXPECT_EQ(r.offsets, (std::vector<size_t>{0}));

  std::vector<int> items(5);
  int requests = 0;
  Error err = BatchedRequestNoResp(
      Context(), items,
      [&](const Context&, std::span<const int>) {
        ++requests;
        return Error();
      },
      [&](const Context&, size_t offset) { return offset == 2 ? Error("store failed") : Error(); }, 2);
  EXPECT_EQ(err.Text(), "store failed");
  EXPECT_EQ(requests, 2);
}

TEST(BatchTest, CancellationStopsBeforeTheNextBatchAndIsReturned) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  BatchRun r = Batch(ctx, 10, 3);
  EXPECT_TRUE(Is(r.err, ErrorKind::Cancelled));
  EXPECT_TRUE(r.sent.empty());
  // The context is checked once per batch, so an empty list succeeds even when it is already
  // cancelled.
  EXPECT_FALSE(Batch(ctx, 0, 3).err) << "nothing to send";

  auto [ctx2, cancel2] = WithCancel(Context());
  std::vector<int> items(10);
  std::vector<size_t> offsets;
  Error err = BatchedRequestNoResp(
      ctx2, items, [](const Context&, std::span<const int>) { return Error(); },
      [&, cancel2 = cancel2](const Context&, size_t offset) {
        offsets.push_back(offset);
        // Cancelling inside the callback does not undo the first batch: its offset stays reported,
        // and the check before offset 4 ends the run.
        cancel2();
        return Error();
      },
      4);
  EXPECT_TRUE(Is(err, ErrorKind::Cancelled));
  EXPECT_EQ(offsets, (std::vector<size_t>{0}));
}

}  // namespace
}  // namespace orvanta::api
