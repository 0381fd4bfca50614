#include "fake_service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <xxhash.h>

#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "fake_routes.h"
#include "utils/context.h"
#include "utils/on_demand_threads.h"
#include "utils/text.h"

namespace orvanta::fake {

namespace {

// What the injection that applied to the request this server thread serves asks: its answer
// held this long (Injection::HoldAnswer). Set by the injections, taken once the route has run.
thread_local std::chrono::milliseconds heldAnswer{0};

}  // namespace

const std::string* RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return &v;
  }
  return nullptr;
}

Injection Injection::Answer(int status, std::string body, std::string contentType) {
  Injection in;
  in.status = status;
  in.body = std::move(body);
  in.contentType = std::move(contentType);
  return in;
}

Injection Injection::Delay(std::chrono::milliseconds delay) { return Injection().After(delay); }

Injection Injection::HoldAnswer(std::chrono::milliseconds hold) {
  Injection in;
  in.holdAnswer = hold;
  return in;
}

Injection Injection::After(std::chrono::milliseconds d) const {
  Injection in = *this;
  in.delay = d;
  return in;
}

Injection Injection::Header(std::string name, std::string value) const {
  Injection in = *this;
  in.headers.emplace_back(std::move(name), std::move(value));
  return in;
}

Injection Injection::Chunked() const {
  Injection in = *this;
  in.chunked = true;
  return in;
}

Injection Injection::CutAfter(size_t n, std::chrono::milliseconds hold) const {
  Injection in = *this;
  in.cutAfter = n;
  in.cutHold = hold;
  return in;
}

Injection Injection::Repeat(int64_t times) const {
  Injection in = *this;
  in.repeat = times;
  return in;
}

Injection Injection::Pace(std::chrono::milliseconds d) const {
  Injection in = *this;
  in.pace = d;
  return in;
}

Injection Injection::Pieces(size_t n) const {
  Injection in = *this;
  in.pieces = n;
  return in;
}

Injection Injection::Skip(int n) const {
  Injection in = *this;
  in.skip = n;
  return in;
}

Injection Injection::Times(int n) const {
  Injection in = *this;
  in.times = n;
  return in;
}

struct FakeService::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  size_t keptConnections = 0;  // KeepAlive: connections served at once; 0: one request each
  std::chrono::seconds keptIdle{0};
  std::pair<Context, CancelFunc> stopCtx = WithCancel(Context::Background());

  std::mutex stateMu;
  FakeState state;

  mutable std::mutex logMu;
  mutable std::condition_variable logged;  // notified with every recorded request
  std::vector<RecordedRequest> requests;

  size_t countLocked(std::string_view method, std::string_view path) const {
    return size_t(std::count_if(requests.begin(), requests.end(),
                                [&](const RecordedRequest& r) { return r.method == method && r.path == path; }));
  }

  struct Rule {
    std::string method, path;
    Injection injection;
    int seen = 0;
  };
  std::mutex injectMu;
  std::list<Rule> rules;

  void record(const httplib::Request& req, const StreamedBody* streamed) {
    RecordedRequest r{req.method, req.path, req.target, "", {}, req.body};
    r.bodySize = static_cast<int64_t>(req.body.size());
    if (streamed != nullptr) {
      r.body = streamed->bytes;
      r.bodySize = streamed->size;
      r.bodyXxh3 = streamed->xxh3;
    }
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // httplib adds the peer's address as headers of its own; they were not sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    {
      std::lock_guard lock(logMu);
      requests.push_back(std::move(r));
    }
    logged.notify_all();
  }

  // The injection that applies to this request, counting it against every matching rule's skip.
  std::optional<Injection> match(const httplib::Request& req) {
    std::lock_guard lock(injectMu);
    for (auto& rule : rules) {
      if (rule.method != req.method || rule.path != req.path) continue;
      int n = rule.seen++;
      const Injection& in = rule.injection;
      if (n < in.skip || (in.times >= 0 && n >= in.skip + in.times)) continue;
      return in;
    }
    return std::nullopt;
  }

  std::atomic<bool> compress{false};

  bool inject(const httplib::Request& req, httplib::Response& res) {
    // The server picks an encoding from the request's Accept-Encoding as it writes the answer;
    // without one it sends the body as it is. The request object is the server's own, not const.
    if (!compress.load()) const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    heldAnswer = std::chrono::milliseconds(0);
    auto in = match(req);
    if (!in) return false;
    if (in->delay.count() > 0) stopCtx.first.WaitFor(in->delay);
    if (in->status == 0) {
      heldAnswer = in->holdAnswer;
      return false;
    }
    res.status = in->status;
    for (const auto& [k, v] : in->headers) res.set_header(k, v);
    if (in->cutAfter) {
      // A provider that declines to go on makes the server drop the connection.
      res.set_content_provider(
          in->body.size(), in->contentType,
          [body = in->body, n = std::min(*in->cutAfter, in->body.size()), hold = in->cutHold, stop = stopCtx.first](
              size_t offset, size_t length, httplib::DataSink& sink) {
            if (offset < n) return sink.write(body.data() + offset, std::min(length, n - offset));
            stop.WaitFor(hold);
            return false;
          });
    } else if (in->repeat == 0 && !in->chunked) {
      res.set_content(std::string(), in->contentType);
    } else if (in->chunked || in->repeat != 1 || in->pace.count() > 0 || in->pieces > 0) {
      setProducedBody(*in, res);
    } else {
      res.set_content(in->body, in->contentType);
    }
    return true;
  }

  // The injected body written piece by piece as the server sends the answer: each repetition
  // after its pace, ending when the client stops reading or the service stops.
  void setProducedBody(const Injection& in, httplib::Response& res) {
    const size_t piece = in.pieces > 0 ? in.pieces : std::max<size_t>(in.body.size(), 1);
    auto next = [body = in.body, times = in.repeat, pace = in.pace, piece, stop = stopCtx.first, sent = int64_t{0},
                 at = size_t{0}](httplib::DataSink& sink) mutable {
      if (times >= 0 && sent >= times) {
        sink.done();
        return true;
      }
      if (pace.count() > 0 && stop.WaitFor(pace)) return false;
      if (stop.Done()) return false;
      const size_t n = std::min(piece, body.size() - at);
      if (n > 0 && !sink.write(body.data() + at, n)) return false;
      at += n;
      if (at >= body.size()) {
        at = 0;
        sent++;
      }
      return true;
    };
    if (in.chunked || in.repeat < 0) {
      res.set_chunked_content_provider(in.contentType,
                                       [next](size_t, httplib::DataSink& sink) mutable { return next(sink); });
    } else {
      res.set_content_provider(in.body.size() * size_t(in.repeat), in.contentType,
                               [next](size_t, size_t, httplib::DataSink& sink) mutable { return next(sink); });
    }
  }
};

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {}

FakeService::~FakeService() { Stop(); }

Error FakeService::Start(int port, const std::string& host) {
  if (impl_->thread.joinable()) return Error("fake service already started");
  auto& srv = impl_->server;
  // One request per connection unless asked: a kept-alive connection would hold Stop() for its
  // idle timeout.
  // The server's threads start as requests arrive: most fakes answer a few requests one at a
  // time, and a test process starts hundreds of them.
  size_t threads = CPPHTTPLIB_THREAD_POOL_COUNT;
  if (impl_->keptConnections > 0) {
    srv.set_keep_alive_max_count(std::numeric_limits<int>::max());
    srv.set_keep_alive_timeout(impl_->keptIdle.count());
    // Each kept connection holds a server thread while it waits for its next request.
    threads = impl_->keptConnections;
  } else {
    srv.set_keep_alive_max_count(1);
  }
  srv.new_task_queue = [threads] {
    return new OnDemandTaskQueue<httplib::TaskQueue>("fake service", threads, std::chrono::minutes(1));
  };
  Impl* impl = impl_.get();
  Router::Hooks hooks{
      .record = [impl](const httplib::Request& req, const StreamedBody* body) { impl->record(req, body); },
      .inject = [impl](const httplib::Request& req, httplib::Response& res) { return impl->inject(req, res); },
      .wait = [impl](std::chrono::milliseconds d) { impl->stopCtx.first.WaitFor(d); },
      .holdAnswer =
          [impl] {
            if (heldAnswer.count() > 0) impl->stopCtx.first.WaitFor(std::exchange(heldAnswer, {}));
          },
  };
  Router router(srv, impl->stateMu, impl->state, std::move(hooks));
  AddAccountRoutes(router);
  AddCrashRoutes(router);
  AddMediaRoutes(router);
  AddStorageRoutes(router);
  AddSyncRoutes(router);
  AddCollectionRoutes(router);
  AddGeodataRoutes(router);
  AddDownloadsRoutes(router);
  router.NotFound();

  // Without the library's SO_REUSEPORT: two test processes must never share a fixed port, where the
  // kernel would hand each connection to either of them.
  srv.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  int bound = port == 0 ? srv.bind_to_any_port(host) : (srv.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) return Errorf("fake service: cannot listen on {}:{}", host, port);
  impl_->port = bound;
  impl_->thread = std::thread([&srv] {
    // The server's threads, started from this one, inherit the mask: an answer written to a
    // connection that the client closed part-way through fails with EPIPE instead of raising
    // SIGPIPE, which would end the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    srv.listen_after_bind();
  });
  // stop() only reaches a server that is already running.
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void FakeService::Stop() {
  impl_->stopCtx.second();
  if (impl_->thread.joinable()) {
    impl_->server.stop();
    impl_->thread.join();
  }
}

std::string FakeService::BaseUrl() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

int FakeService::Port() const { return impl_->port; }

void FakeService::KeepAlive(std::chrono::seconds idle, size_t connections) {
  impl_->keptConnections = connections;
  impl_->keptIdle = idle;
}

void FakeService::SetCompression(bool on) { impl_->compress.store(on); }

void FakeService::Inject(std::string method, std::string path, Injection injection) {
  std::lock_guard lock(impl_->injectMu);
  impl_->rules.push_front({std::move(method), std::move(path), std::move(injection)});
}

void FakeService::ClearInjections() {
  std::lock_guard lock(impl_->injectMu);
  impl_->rules.clear();
}

std::vector<RecordedRequest> FakeService::Requests() const {
  std::lock_guard lock(impl_->logMu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeService::RequestsTo(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->logMu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

::testing::AssertionResult FakeService::WaitForRequests(std::string_view method, std::string_view path, size_t n,
                                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->logMu);
  if (impl_->logged.wait_for(lock, timeout, [&] { return impl_->countLocked(method, path) >= n; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "waited " << timeout.count() << " ms for " << n << " " << method << " "
                                       << path << " request(s), " << impl_->countLocked(method, path) << " came";
}

void FakeService::ClearRequests() {
  std::lock_guard lock(impl_->logMu);
  impl_->requests.clear();
}

std::unique_lock<std::mutex> FakeService::lockState() { return std::unique_lock(impl_->stateMu); }

FakeState& FakeService::state() { return impl_->state; }

// ---- shared route helpers --------------------------------------------------------------------

Reply JsonReply(const Json& body, int status) {
  Reply r;
  r.status = status;
  r.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

Reply EmptyReply(int status) {
  Reply r;
  r.status = status;
  r.contentType.clear();
  return r;
}

Reply ErrorReply(int status, std::string_view message) {
  Reply r;
  r.status = status;
  r.body = message;
  r.contentType = "text/plain";
  return r;
}

std::optional<nlohmann::json> Call::JsonBody() const {
  auto j = nlohmann::json::parse(request.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

void Router::Public(std::string_view method, const std::string& pattern, Handler handler) {
  add(method, pattern, false, std::move(handler));
}

void Router::Authed(std::string_view method, const std::string& pattern, Handler handler) {
  add(method, pattern, true, std::move(handler));
}

namespace {

void Write(const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  if (!reply.body.empty() || !reply.contentType.empty()) res.set_content(reply.body, reply.contentType);
}

}  // namespace

void Router::add(std::string_view method, const std::string& pattern, bool authed, Handler handler) {
  // The router is gone once the routes are added: capture what it points to.
  auto serve = [mu = &mu_, state = &state_, hooks = hooks_, authed, handler = std::move(handler)](
                   const httplib::Request& req, httplib::Response& res) {
    hooks.record(req, nullptr);
    if (hooks.inject(req, res)) return;
    Reply reply;
    {
      std::lock_guard lock(*mu);
      Call call{req, *state};
      if (authed) call.account = state->accounts.BySession(req.get_header_value("X-API-KEY"));
      reply = authed && call.account == nullptr ? ErrorReply(401, "unauthorized") : handler(call);
    }
    Write(reply, res);
    hooks.holdAnswer();
  };
  on(method, pattern, std::move(serve));
}

namespace {

int PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// Ends the connection a request came on without an answer; false when its socket was not found.
// The server does not hand its socket to handlers: it is the open socket whose own and peer ports
// are the request's. Shut down both ways, the server's answer goes nowhere and the client sees
// the connection end.
bool DropConnection(const httplib::Request& req) {
  const int local = std::atoi(req.get_header_value("LOCAL_PORT").c_str());
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool dropped = false;
  while (const dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd == dirfd(dir) || e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    sockaddr_storage own{}, peer{};
    socklen_t ownLen = sizeof own, peerLen = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLen) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
      continue;
    }
    if (PortOf(own) == local && PortOf(peer) == req.remote_port) {
      dropped = shutdown(fd, SHUT_RDWR) == 0;
      break;
    }
  }
  closedir(dir);
  return dropped;
}

}  // namespace

void Router::StreamedPut(const std::string& pattern, Planner plan, StreamHandler handler) {
  auto serve = [mu = &mu_, state = &state_, hooks = hooks_, plan = std::move(plan), handler = std::move(handler)](
                   const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    StreamPlan p;
    {
      std::lock_guard lock(*mu);
      p = plan(req, *state);
    }
    StreamedBody body;
    body.kept = p.keepBytes;
    std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> hash(XXH3_createState(), XXH3_freeState);
    if (!hash || XXH3_64bits_reset(hash.get()) != XXH_OK) throw std::bad_alloc();
    const bool stall = p.stallAfter >= 0;
    body.complete = read([&](const char* data, size_t n) {
      if (stall) n = std::min(n, static_cast<size_t>(p.stallAfter - body.size));
      XXH3_64bits_update(hash.get(), data, n);
      if (body.kept) body.bytes.append(data, n);
      body.size += static_cast<int64_t>(n);
      return !stall || body.size < p.stallAfter;
    });
    body.xxh3 = XXH3_64bits_digest(hash.get());
    hooks.record(req, &body);
    if (stall) {
      hooks.wait(p.hold);
      // Should the connection stay, the client sees a failure rather than a success.
      if (!DropConnection(req)) Write(ErrorReply(500, "fake service: cannot drop a stalled connection"), res);
      return;
    }
    if (!body.complete) {
      Write(EmptyReply(400), res);
      return;
    }
    if (hooks.inject(req, res)) return;
    Reply reply;
    {
      std::lock_guard lock(*mu);
      Call call{req, *state};
      reply = handler(call, body);
    }
    Write(reply, res);
  };
  server_.Put(pattern, std::move(serve));
}

void Router::NotFound() {
  for (std::string_view method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    on(method, ".*", [hooks = hooks_](const httplib::Request& req, httplib::Response& res) {
      hooks.record(req, nullptr);
      if (hooks.inject(req, res)) return;
      res.status = 404;
      res.set_content("404 page not found", "text/plain");
    });
  }
}

void Router::on(std::string_view method, const std::string& pattern, httplib::Server::Handler serve) {
  if (method == "GET") {
    server_.Get(pattern, serve);
  } else if (method == "POST") {
    server_.Post(pattern, serve);
  } else if (method == "PUT") {
    server_.Put(pattern, serve);
  } else if (method == "PATCH") {
    server_.Patch(pattern, serve);
  } else if (method == "DELETE") {
    server_.Delete(pattern, serve);
  } else {
    throw std::invalid_argument(fmt::format("fake service: no routes for method {}", method));
  }
}

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> FromBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes.
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

Json OptionalTimeJson(const std::optional<Time>& t) { return t ? Json(TimeJson(*t)) : Json(nullptr); }

std::optional<std::string> TextMember(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace orvanta::fake
