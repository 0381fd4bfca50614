// Sending long lists in several requests.
//
//   BatchedRequest(ctx, labels,
//       [&](const Context& c, std::span<const SearchLabel> batch) { return api.CreateSearchLabels(c, batch); },
//       [&](const Context& c, const Answer& answer, size_t offset) { return Store(answer, offset); },
//       1000);
//
// The items go out in list order, in batches of batchSize (the last one shorter). After each
// request the on-batch callback gets the answer and the offset of the batch's first item in the
// whole list. The first failure of either callback is returned at once; later batches are not
// sent. A context that is cancelled before a batch stops the run with the cancellation error;
// the batches sent so far have been reported. An empty list sends nothing and succeeds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::api {

namespace detail {
inline Error InvalidBatchSize() { return Error("batch size must be at least 1"); }
struct NoAnswer {};
}  // namespace detail

// request: (const Context&, std::span<const B>) -> Result<R>;
// onBatch: (const Context&, const R&, size_t offset) -> Error.
template <class B, class Request, class OnBatch>
Error BatchedRequest(const Context& ctx, std::span<const B> items, Request&& request, OnBatch&& onBatch,
                     size_t batchSize) {
  if (batchSize == 0) return detail::InvalidBatchSize();
  for (size_t offset = 0; offset < items.size();) {
    if (auto err = ctx.Err()) return err;
    auto batch = items.subspan(offset, std::min(batchSize, items.size() - offset));
    auto answer = request(ctx, batch);
    if (!answer) return answer.error();
    if (auto err = onBatch(ctx, *answer, offset)) return err;
    offset += batch.size();
  }
  return {};
}

template <class B, class Request, class OnBatch>
Error BatchedRequest(const Context& ctx, const std::vector<B>& items, Request&& request, OnBatch&& onBatch,
                     size_t batchSize) {
  return BatchedRequest(ctx, std::span<const B>(items), std::forward<Request>(request),
                        std::forward<OnBatch>(onBatch), batchSize);
}

// request: (const Context&, std::span<const B>) -> Error; onBatch: (const Context&, size_t offset) -> Error.
template <class B, class Request, class OnBatch>
Error BatchedRequestNoResp(const Context& ctx, std::span<const B> items, Request&& request, OnBatch&& onBatch,
                           size_t batchSize) {
  return BatchedRequest(
      ctx, items,
      [&](const Context& c, std::span<const B> batch) -> Result<detail::NoAnswer> {
        if (auto err = request(c, batch)) return err;
        return detail::NoAnswer{};
      },
      [&](const Context& c, const detail::NoAnswer&, size_t offset) { return onBatch(c, offset); }, batchSize);
}

template <class B, class Request, class OnBatch>
Error BatchedRequestNoResp(const Context& ctx, const std::vector<B>& items, Request&& request, OnBatch&& onBatch,
                           size_t batchSize) {
  return BatchedRequestNoResp(ctx, std::span<const B>(items), std::forward<Request>(request),
                              std::forward<OnBatch>(onBatch), batchSize);
}

}  // namespace orvanta::api
