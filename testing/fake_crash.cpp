/*
 * Takes crash reports posted without a session and keeps each event's JSON text in the state's
 * crash area.
 */
#include "fake_crash.h"

#include <algorithm>

#include "fake_routes.h"

namespace orvanta::fake {

void AddCrashRoutes(Router& router) {
  router.Public("POST", "/api/v1/crash", [](Call& call) {
    auto body = call.JsonBody();
    const nlohmann::json* events = nullptr;
    if (body) {
      if (auto it = body->find("events"); it != body->end() && it->is_array()) events = &*it;
    }
    // Checks the whole list before the first push, so one bad entry keeps nothing; an empty list
    // passes.
    if (!events || !std::all_of(events->begin(), events->end(), [](const auto& e) { return e.is_object(); })) {
      return ErrorReply(400, "invalid crash report");
    }
    for (const auto& e : *events) call.state.crashes.events.push_back(e.dump());
    return JsonReply(Json::object());
  });
}

}  // namespace orvanta::fake
