// Retrying a failing step a fixed number of times.
#pragma once

#include <functional>

#include "utils/context.h"
#include "utils/error.h"

namespace orvanta {

// Calls f up to n times until it returns no error; returns the last error unchanged (nothing is
// wrapped or logged), or no error when n <= 0. After failed attempt i (from 0) it sleeps
// i x 100 ms when i >= 2, after the last attempt too: n = 3 sleeps 200 ms once, n = 5 sleeps
// 200, 300 and 400 ms. Once ctx has ended no further attempt starts and a sleep ends at once;
// Retry then returns ctx's error.
Error Retry(const Context& ctx, const std::function<Error()>& f, int n);

}  // namespace orvanta
