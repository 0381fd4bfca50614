// Timing of named operations.
//
// Each form logs "⏱️ started" at DEBUG with `name`, runs the operation on the caller's thread and
// then writes exactly one closing line with `name` and the elapsed time as Go duration text in
// `duration`: "⏱️ ❌ failed" at ERROR (with `err`) when it returned an error, "⏱️ ✅ finished
// slowly" at WARN when it took more than 200 whole milliseconds (the value and reference forms
// write "⏱️🐢 ✅ finished slowly"), else "⏱️ ✅ finished" at DEBUG. The operation's error is
// returned unchanged. An exception from the operation passes through and no closing line is written.
//
// Operations return `Error` (MeasureDurationE), a `Result<T>` (MeasureDurationV) or a
// `Result<std::shared_ptr<T>>` (MeasureDurationR, where a null reference is a valid value); the
// result is handed back as it was returned.
//
//   Error err = MeasureDurationE(log, "Logout", [&] { return core.logout(ctx); });
//   Result<std::string> url = MeasureDurationV(log, "GetMediaUrl", [&] { return mediaUrl(id); });
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta {

namespace measure_detail {

using SteadyClock = std::chrono::steady_clock;

// More than 200 whole milliseconds: 200.9 ms is not slow, 201 ms is.
bool IsSlow(std::chrono::nanoseconds elapsed);

SteadyClock::time_point Started(const slog::Logger& logger, std::string_view name);
void Failed(const slog::Logger& logger, std::string_view name, SteadyClock::time_point start, const Error& err);
void Finished(const slog::Logger& logger, std::string_view name, SteadyClock::time_point start, bool turtle);

template <class T>
struct isResult : std::false_type {};
template <class T>
struct isResult<Result<T>> : std::true_type {};

template <class F>
auto measure(const slog::Logger& logger, std::string_view name, F&& op) {
  SteadyClock::time_point start = Started(logger, name);
  auto result = std::forward<F>(op)();
  static_assert(isResult<decltype(result)>::value, "the operation returns a Result<T>");
  if (!result) {
    Failed(logger, name, start, result.error());
  } else {
    Finished(logger, name, start, true);
  }
  return result;
}

}  // namespace measure_detail

// op: () -> Error.
template <class F>
Error MeasureDurationE(const slog::Logger& logger, std::string_view name, F&& op) {
  auto start = measure_detail::Started(logger, name);
  Error err = std::forward<F>(op)();
  if (err) {
    measure_detail::Failed(logger, name, start, err);
  } else {
    measure_detail::Finished(logger, name, start, false);
  }
  return err;
}

// op: () -> Result<T>; the same Result is returned.
template <class F>
auto MeasureDurationV(const slog::Logger& logger, std::string_view name, F&& op) {
  return measure_detail::measure(logger, name, std::forward<F>(op));
}

// op: () -> Result<std::shared_ptr<T>>; the same Result is returned.
template <class F>
auto MeasureDurationR(const slog::Logger& logger, std::string_view name, F&& op) {
  return measure_detail::measure(logger, name, std::forward<F>(op));
}

}  // namespace orvanta
