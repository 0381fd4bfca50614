/*
 * Writes the opening and closing log lines of a timed operation. The caller keeps the time point
 * returned by Started, runs the operation and passes that point to either Failed or Finished,
 * which work out the elapsed time. Nothing is stored between the calls.
 */
#include "utils/measure_time.h"

#include "utils/text.h"

namespace orvanta::measure_detail {

namespace {

constexpr std::chrono::milliseconds kSlowThreshold{200};

// U+23F1 U+FE0F, then the rest of the message.
constexpr std::string_view kStarted = "\u23F1\uFE0F started";
constexpr std::string_view kFailed = "\u23F1\uFE0F \u274C failed";
constexpr std::string_view kFinished = "\u23F1\uFE0F \u2705 finished";
constexpr std::string_view kFinishedSlowly = "\u23F1\uFE0F \u2705 finished slowly";
constexpr std::string_view kFinishedSlowlyTurtle = "\u23F1\uFE0F\U0001F422 \u2705 finished slowly";

std::string elapsedText(SteadyClock::time_point start) {
  return DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start));
}

}  // namespace

bool IsSlow(std::chrono::nanoseconds elapsed) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed) > kSlowThreshold;
}

SteadyClock::time_point Started(const slog::Logger& logger, std::string_view name) {
  // Taken before logging, so the time spent writing the opening line counts towards the duration.
  SteadyClock::time_point start = SteadyClock::now();
  logger.Debug(kStarted, slog::String("name", name));
  return start;
}

void Failed(const slog::Logger& logger, std::string_view name, SteadyClock::time_point start, const Error& err) {
  if (!logger.Enabled(slog::LevelError)) return;
  logger.Error(kFailed, slog::String("name", name), slog::Err(err), slog::String("duration", elapsedText(start)));
}

void Finished(const slog::Logger& logger, std::string_view name, SteadyClock::time_point start, bool turtle) {
  // Slowness picks the level, so it must be known before the Enabled check. The duration text
  // reads the clock again and can come out slightly longer than the time judged here.
  bool slow = IsSlow(SteadyClock::now() - start);
  slog::Level level = slow ? slog::LevelWarn : slog::LevelDebug;
  if (!logger.Enabled(level)) return;
  std::string_view msg = !slow ? kFinished : turtle ? kFinishedSlowlyTurtle : kFinishedSlowly;
  logger.Log(level, msg, slog::String("name", name), slog::String("duration", elapsedText(start)));
}

}  // namespace orvanta::measure_detail
