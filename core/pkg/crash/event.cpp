#include "crash/event.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvanta::crash {

namespace {

using Json = nlohmann::ordered_json;

Json eventJson(const CrashEvent& e) {
  Json context = Json::object();
  for (const auto& [k, v] : e.Context) context[k] = v;
  return Json{{"id", e.Id},
              {"timestamp", e.Timestamp.RFC3339()},
              {"app_version", e.AppVersion},
              {"device_info", e.Device},
              {"runtime", e.Runtime},
              {"message", e.Message},
              {"stack_trace", e.StackTrace},
              {"context", std::move(context)}};
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member for key: an exact match, else the first that differs only in ASCII case.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

Error typeError(std::string_view key, const nlohmann::json& v, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field CrashEvent.{} of type {}", v.type_name(), key, want);
}

Error readText(const nlohmann::json& object, std::string_view key, std::string& out) {
  const nlohmann::json* v = member(object, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return typeError(key, *v, "string");
  out = v->get<std::string>();
  return {};
}

}  // namespace

std::string MarshalCrashEvent(const CrashEvent& event) { return dump(eventJson(event)); }

Result<CrashEvent> UnmarshalCrashEvent(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail(Error("invalid crash event: not JSON"));
  if (!j.is_object()) return Fail(Errorf("json: cannot unmarshal {} into a crash event", j.type_name()));

  CrashEvent e;
  for (auto [key, field] : {std::pair{"id", &e.Id}, {"app_version", &e.AppVersion}, {"device_info", &e.Device},
                            {"runtime", &e.Runtime}, {"message", &e.Message}, {"stack_trace", &e.StackTrace}}) {
    if (Error err = readText(j, key, *field)) return Fail(err);
  }
  std::string timestamp;
  if (Error err = readText(j, "timestamp", timestamp)) return Fail(err);
  if (!timestamp.empty()) {
    auto t = Time::ParseRFC3339(timestamp);
    if (!t) return Fail(t.error());
    e.Timestamp = *t;
  }
  if (const nlohmann::json* ctx = member(j, "context"); ctx && !ctx->is_null()) {
    if (!ctx->is_object()) return Fail(typeError("context", *ctx, "map[string]string"));
    for (const auto& [k, v] : ctx->items()) {
      if (v.is_null()) {
        e.Context[k] = "";
      } else if (v.is_string()) {
        e.Context[k] = v.get<std::string>();
      } else {
        return Fail(typeError("context", v, "string"));
      }
    }
  }
  return e;
}

Result<std::string> MarshalCrashEventsRequest(const std::vector<CrashEvent>& events) {
  try {
    Json list = Json::array();
    for (const auto& e : events) list.push_back(eventJson(e));
    return dump(Json{{"events", std::move(list)}});
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

std::string NewUUID() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), int(b.size())) != 1) throw std::runtime_error("crash: random source failed");
  b[6] = uint8_t((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = uint8_t((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

std::string_view TruncateBytes(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t cut = maxBytes;
  // A UTF-8 character is at most 4 bytes: back up over at most 3 continuation bytes.
  for (int i = 0; i < 3 && cut > 0 && (uint8_t(s[cut]) & 0xC0) == 0x80; i++) cut--;
  return s.substr(0, cut);
}

}  // namespace orvanta::crash
