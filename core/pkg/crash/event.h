// The crash event record and its JSON form.
//
// Keys are snake_case and written in field order as one compact object; context entries are
// written with sorted keys; invalid UTF-8 in a text becomes U+FFFD. Reading takes one JSON
// object, matches keys exactly or else without regard to ASCII case, ignores unknown keys and
// leaves a field alone when its value is null. Stateless and safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/time.h"

namespace orvanta::crash {

struct CrashEvent {
  std::string Id;          // "id": version 4 UUID, lower-case with hyphens
  Time Timestamp;          // "timestamp": RFC 3339, fraction as far as needed
  std::string AppVersion;  // "app_version"
  std::string Device;      // "device_info"
  std::string Runtime;     // "runtime"
  std::string Message;     // "message"
  std::string StackTrace;  // "stack_trace"
  std::map<std::string, std::string> Context;  // "context": object of texts, {} when empty

  friend bool operator==(const CrashEvent&, const CrashEvent&) = default;
};

// The event as one compact JSON object (no line feed).
std::string MarshalCrashEvent(const CrashEvent& event);

// An event from the text of one JSON object. Fails on a syntax error, a value that is not an
// object, a field of the wrong type or a timestamp that is not RFC 3339.
Result<CrashEvent> UnmarshalCrashEvent(std::string_view text);

// The upload body: {"events":[...]} in the order given.
Result<std::string> MarshalCrashEventsRequest(const std::vector<CrashEvent>& events);

// s cut to at most maxBytes, moved back to the start of a UTF-8 character so that no character
// is split.
std::string_view TruncateBytes(std::string_view s, size_t maxBytes);

}  // namespace orvanta::crash
