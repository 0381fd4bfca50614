// What the route files of the fake service share: the router, one call's view of its request,
// the answer forms and the JSON conventions of the service (bytes as padded standard Base64,
// identifiers as quoted decimals, times as RFC 3339).
//
// An area adds its routes in a function `Add<Area>Routes(Router&)` (declared at the end of this
// file) that FakeService::Start calls. Handlers run under the state lock and must not block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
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

// A request body that a streamed route read in pieces.
struct StreamedBody {
  std::string bytes;      // the bytes read, when kept
  bool kept = true;       // whether `bytes` holds them
  int64_t size = 0;       // bytes read
  uint64_t xxh3 = 0;      // XXH3 of the bytes read
  bool complete = false;  // read up to the end that the request announced
};

// How a streamed route reads one body; decided under the state lock before the body is read.
struct StreamPlan {
  bool keepBytes = true;
  // A stall: reading stops after this many bytes (-1: none), the request is recorded, its
  // connection held for `hold` (or until the service stops) and then dropped without an answer.
  int64_t stallAfter = -1;
  std::chrono::milliseconds hold{0};
};

class Router {
 public:
  using Handler = std::function<Reply(Call&)>;
  using StreamHandler = std::function<Reply(Call&, const StreamedBody&)>;
  using Planner = std::function<StreamPlan(const httplib::Request&, FakeState&)>;

  // What the service does around every route, in this order, once a request's body is read.
  struct Hooks {
    // Records the request; a streamed body comes apart from it (the request's own is empty).
    std::function<void(const httplib::Request&, const StreamedBody*)> record;
    // Applies the injections; true when it has answered the request itself.
    std::function<bool(const httplib::Request&, httplib::Response&)> inject;
    // Waits for a while, or less when the service stops.
    std::function<void(std::chrono::milliseconds)> wait;
    // After a route has run: holds its answer as long as the injection that applied asks
    // (Injection::HoldAnswer), or less when the service stops.
    std::function<void()> holdAnswer;
  };

  Router(httplib::Server& server, std::mutex& mu, FakeState& state, Hooks hooks)
      : server_(server), mu_(mu), state_(state), hooks_(std::move(hooks)) {}

  // Serves method + pattern (a regular expression over the whole path).
  void Public(std::string_view method, const std::string& pattern, Handler handler);
  // Same, but answers 401 unless X-API-KEY names a session; the call carries its account.
  void Authed(std::string_view method, const std::string& pattern, Handler handler);
  // Serves PUT + pattern without a session, reading the body in pieces before the state lock is
  // taken, so a large or slow upload neither holds the lock nor (without its bytes) memory:
  // `plan` runs under the lock first, then the body is read and recorded, the injections apply,
  // and `handler` runs under the lock. A body that ends before its announced end is recorded as
  // far as it came and answered 400 without a body, as the server answers such a request; a
  // stalled one as the plan says.
  void StreamedPut(const std::string& pattern, Planner plan, StreamHandler handler);
  // Answers 404 to whatever no route took; added after every area's routes.
  void NotFound();

 private:
  void add(std::string_view method, const std::string& pattern, bool authed, Handler handler);
  void on(std::string_view method, const std::string& pattern, httplib::Server::Handler serve);
  httplib::Server& server_;
  std::mutex& mu_;
  FakeState& state_;
  Hooks hooks_;
};

// JSON forms of the service.
std::string Base64(std::string_view bytes);
std::optional<std::string> FromBase64(std::string_view text);
inline std::string IdJson(int64_t id) { return std::to_string(id); }
inline std::string TimeJson(const Time& t) { return t.RFC3339(); }
Json OptionalTimeJson(const std::optional<Time>& t);
// A text member of a JSON object, or nothing when it is missing or not text.
std::optional<std::string> TextMember(const nlohmann::json& object, std::string_view key);

// The answer to a GET of a stored file: its bytes, 410 when they were not kept, 404 when the
// key holds nothing.
Reply StoredObject(const StorageArea& storage, const std::string& key);

// Route tables, one per area.
void AddAccountRoutes(Router& router);
void AddCrashRoutes(Router& router);
void AddMediaRoutes(Router& router);
void AddStorageRoutes(Router& router);
void AddSyncRoutes(Router& router);
void AddCollectionRoutes(Router& router);
void AddGeodataRoutes(Router& router);
void AddDownloadsRoutes(Router& router);

}  // namespace orvanta::fake
