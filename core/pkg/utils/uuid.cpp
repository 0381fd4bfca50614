/*
 * Formats libuuid's random bytes as text.
 */
#include "utils/uuid.h"

#include <uuid/uuid.h>

namespace orvanta {

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters plus the terminating zero.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace orvanta
