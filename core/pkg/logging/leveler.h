// The one level threshold that every log back end of the process shares.
#pragma once

#include <atomic>
#include <memory>

#include "utils/slog.h"

namespace orvanta::logging {

// A record is written when its level is at or above the threshold. Read on every log call and
// written rarely, from any thread; one atomic integer, no lock.
class DefaultLeveler final : public slog::Leveler {
 public:
  explicit DefaultLeveler(slog::Level level) : level_(level) {}
  slog::Level Level() const override { return level_.load(std::memory_order_relaxed); }
  void SetLevel(slog::Level level) { level_.store(level, std::memory_order_relaxed); }

 private:
  std::atomic<slog::Level> level_;
};

// A new threshold holder (the shell and the service container start theirs at WARN).
std::shared_ptr<DefaultLeveler> NewDefaultLeveler(slog::Level level);

}  // namespace orvanta::logging
