#include "crash/event.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

#include "api/json.h"
#include "utils/text.h"

namespace orvanta::crash {

// The JSON keys of an event, in the order they are written.
inline auto JsonFields(std::type_identity<CrashEvent>) {
  namespace json = api::json;
  return json::Record("CrashEvent", json::Field("id", &CrashEvent::Id),
                      json::Field("timestamp", &CrashEvent::Timestamp),
                      json::Field("app_version", &CrashEvent::AppVersion),
                      json::Field("device_info", &CrashEvent::Device), json::Field("runtime", &CrashEvent::Runtime),
                      json::Field("message", &CrashEvent::Message),
                      json::Field("stack_trace", &CrashEvent::StackTrace),
                      json::Field("context", &CrashEvent::Context));
}

// The upload body.
struct CrashEventsRequest {
  std::vector<CrashEvent> Events;
};

inline auto JsonFields(std::type_identity<CrashEventsRequest>) {
  return api::json::Record("CrashEventsRequest", api::json::Field("events", &CrashEventsRequest::Events));
}

std::string MarshalCrashEvent(const CrashEvent& event) {
  auto text = api::json::Marshal(event);
  if (text) return std::move(*text);
  // Only a time outside the years 0 to 9999 has no JSON form; the event goes out without it.
  CrashEvent timeless = event;
  timeless.Timestamp = Time();
  return api::json::Marshal(timeless).value();
}

Result<CrashEvent> UnmarshalCrashEvent(std::string_view text) {
  auto doc = api::json::ParseValue(text);
  if (!doc) return Fail(Wrap(doc.error(), "invalid crash event"));
  if (!doc->is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into a crash event", api::json::detail::JsonTypeName(*doc)));
  }
  // An empty timestamp text reads as no timestamp.
  for (auto& [key, value] : doc->items()) {
    if (EqualFoldAscii(key, "timestamp") && value.is_string() &&
        value.get_ref<const std::string&>().empty()) {
      value = nullptr;
    }
  }
  CrashEvent e;
  if (Error err = api::json::Codec<CrashEvent>::Read(*doc, e)) return Fail(err);
  return e;
}

Result<std::string> MarshalCrashEventsRequest(const std::vector<CrashEvent>& events) {
  return api::json::Marshal(CrashEventsRequest{events});
}

std::string_view TruncateBytes(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t cut = maxBytes;
  // A UTF-8 character is at most 4 bytes: back up over at most 3 continuation bytes.
  for (int i = 0; i < 3 && cut > 0 && (uint8_t(s[cut]) & 0xC0) == 0x80; i++) cut--;
  return s.substr(0, cut);
}

}  // namespace orvanta::crash
