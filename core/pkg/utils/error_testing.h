// Test support for errors: assertions that a call succeeded, and how GoogleTest prints an Error.
//
//   ASSERT_OK(repo.Save(ctx, item));         // an Error
//   auto r = Parse(text);  ASSERT_OK(r);      // a Result<T>
//   EXPECT_OK(err) << "while saving " << id;  // more context, streamed as usual
//
// A failure names the expression and the error's full text.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <ostream>

#include "utils/error.h"

namespace orvanta {

// GoogleTest prints an Error as its text, or "<nil>" for success.
inline void PrintTo(const Error& err, std::ostream* os) { *os << (err ? err.Text() : "<nil>"); }

namespace error_testing {

inline ::testing::AssertionResult okResult(const char* expr, const Error& err) {
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.Text();
}

inline ::testing::AssertionResult IsOk(const char* expr, const Error& err) { return okResult(expr, err); }

template <class T>
::testing::AssertionResult IsOk(const char* expr, const std::expected<T, Error>& result) {
  return okResult(expr, result ? Error() : result.error());
}

}  // namespace error_testing
}  // namespace orvanta

// Passes when the Error is empty or the Result holds a value; otherwise fails with the error's text.
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::orvanta::error_testing::IsOk, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::orvanta::error_testing::IsOk, expr)
