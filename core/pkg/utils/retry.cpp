/*
 * Repeats a failing step, pausing longer after each failure from the third on.
 */
#include "utils/retry.h"

#include <chrono>

namespace orvanta {

Error Retry(const Context& ctx, const std::function<Error()>& f, int n) {
  Error err;
  for (int i = 0; i < n; i++) {
    // The first attempt runs even under an ended ctx.
    if (i > 0 && ctx.Done()) return ctx.Err();
    err = f();
    if (!err) return {};
    if (i >= 2 && ctx.WaitFor(std::chrono::milliseconds(100) * i)) return ctx.Err();
  }
  return err;
}

}  // namespace orvanta
