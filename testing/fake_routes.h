// What the route files of the fake service share: the router, one call's view of its request,
// the answer forms and the JSON conventions of the service (bytes as padded standard Base64,
// identifiers as quoted decimals, times as RFC 3339).
//
// An area adds its routes in a function `Add<Area>Routes(Router&)` (declared at the end of this
// file) that FakeService::Start calls. Handlers run under the state lock and must not block.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "fake_state.h"
#include "utils/time.h"

namespace orvanta::fake {

using Json = nlohmann::ordered_json;

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply JsonReply(const Json& body, int status = 200);
Reply EmptyReply(int status = 204);
// A plain-text error answer such as the service gives for a refused request.
Reply ErrorReply(int status, std::string_view message);

struct Call {
  const httplib::Request& request;
  FakeState& state;
  FakeAccount* account = nullptr;  // the session's account on authenticated routes

  // Capture group i of the route's pattern.
  std::string Match(size_t i) const { return request.matches[i].str(); }
  // The body as a JSON object, or nothing when it is not one.
  std::optional<nlohmann::json> JsonBody() const;
};

class Router {
 public:
  using Handler = std::function<Reply(Call&)>;
  // Runs first for every request, once its body is read: records it and applies injections.
  // True when it has answered the request itself.
  using Intake = std::function<bool(const httplib::Request&, httplib::Response&)>;

  Router(httplib::Server& server, std::mutex& mu, FakeState& state, Intake intake)
      : server_(server), mu_(mu), state_(state), intake_(std::move(intake)) {}

  // Serves method + pattern (a regular expression over the whole path).
  void Public(std::string_view method, const std::string& pattern, Handler handler);
  // Same, but answers 401 unless X-API-KEY names a session; the call carries its account.
  void Authed(std::string_view method, const std::string& pattern, Handler handler);
  // Answers 404 to whatever no route took; added after every area's routes.
  void NotFound();

 private:
  void add(std::string_view method, const std::string& pattern, bool authed, Handler handler);
  void on(std::string_view method, const std::string& pattern, httplib::Server::Handler serve);
  httplib::Server& server_;
  std::mutex& mu_;
  FakeState& state_;
  Intake intake_;
};

// JSON forms of the service.
std::string Base64(std::string_view bytes);
std::optional<std::string> FromBase64(std::string_view text);
inline std::string IdJson(int64_t id) { return std::to_string(id); }
inline std::string TimeJson(const Time& t) { return t.RFC3339(); }
Json OptionalTimeJson(const std::optional<Time>& t);
// A text member of a JSON object, or nothing when it is missing or not text.
std::optional<std::string> TextMember(const nlohmann::json& object, std::string_view key);

// Route tables, one per area.
void AddAccountRoutes(Router& router);
void AddCrashRoutes(Router& router);
void AddMediaRoutes(Router& router);
void AddStorageRoutes(Router& router);
void AddSyncRoutes(Router& router);
void AddCollectionRoutes(Router& router);
void AddGeodataRoutes(Router& router);

}  // namespace orvanta::fake
