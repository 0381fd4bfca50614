// Test support for the statement logger: the record of a statement with a given duration, so
// that tests of the thresholds need not wait. logDbQuery measures and calls it.
#pragma once

#include <string_view>

#include "utils/slog.h"
#include "utils/time.h"

namespace orvanta::db {

void LogDbQueryElapsed(Duration elapsed, const slog::Logger& logger, std::string_view query);

}  // namespace orvanta::db
