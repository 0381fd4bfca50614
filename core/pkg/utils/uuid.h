// Random identifiers.
#pragma once

#include <string>

namespace orvanta {

// A fresh random (version 4) UUID as its 36-character lower-case text, from libuuid. Safe to
// call from any thread.
std::string NewUUID();

}  // namespace orvanta
