/*
 * Puts a level threshold on the heap, jointly owned by its holders.
 */
#include "logging/leveler.h"

#include "logging/redact.h"

namespace orvanta::logging {

std::shared_ptr<DefaultLeveler> NewDefaultLeveler(slog::Level level) {
  return std::make_shared<DefaultLeveler>(level);
}

}  // namespace orvanta::logging
