#include "webservice/media_web_service.h"

#include <pthread.h>
#include <sys/socket.h>

#include <csignal>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "crypto/keys.h"
#include "utils/executor.h"
#include "utils/on_demand_threads.h"
#include "webservice/interceptor.h"
#include "webservice/listener.h"

namespace orvanta::webservice {
namespace {

// Worker threads of the server: enough for a player's parallel requests and many short ones;
// each connection holds one while it is open. They start as connections arrive and end after a
// while without any.
constexpr size_t kServerThreads = 32;
constexpr auto kServerThreadIdleLimit = std::chrono::seconds(30);
constexpr auto kCloseLimit = std::chrono::seconds(5);

}  // namespace

struct MediaWebService::Impl {
  slog::Logger logger;
  std::string secret;
  std::string baseUrl;
  httplib::Server server;
  std::shared_ptr<SecurityHandler> security;
  std::shared_ptr<HandlerScope> scope = std::make_shared<HandlerScope>();
  std::shared_ptr<MediaInterceptor> interceptor;
  Executor serving;  // the one thread that runs the server's accept loop

  std::mutex mu;  // serialises Stop and Close; guards served
  std::condition_variable servedChanged;
  bool served = false;  // the serving thread has returned
  bool stopped = false;
  bool closed = false;

  void serve() {
    // The server's worker threads start from this one and inherit the mask: writing to a
    // connection the client closed fails with EPIPE instead of raising SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    RunCatchingAll("media web service", [this] {
      const bool ok = server.listen_after_bind();
      std::lock_guard lock(mu);
      if (!ok && !stopped) logger.Error("local media service stopped serving");
    });
    std::lock_guard lock(mu);
    served = true;
    servedChanged.notify_all();
  }

  // Waits for the serving thread until ctx is done; true when it has returned. Holds `lock`.
  bool waitServed(std::unique_lock<std::mutex>& lock, const Context& ctx) {
    lock.unlock();
    CancelHook wake = ctx.OnCancel([this] {
      std::lock_guard inner(mu);
      servedChanged.notify_all();
    });
    lock.lock();
    servedChanged.wait(lock, [&] { return served || ctx.Done(); });
    const bool done = served;
    lock.unlock();
    wake.Reset();
    lock.lock();
    return done;
  }
};

MediaWebService::MediaWebService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MediaWebService::~MediaWebService() { Close(); }

const std::string& MediaWebService::BaseUrl() const { return impl_->baseUrl; }
const std::string& MediaWebService::Secret() const { return impl_->secret; }

std::string MediaWebService::GetRemoteMediaUrl(std::string_view remoteID, std::string_view rep) const {
  std::string result = fmt::format("{}/api/v1/media/url?id={}&rep={}&token={}", impl_->baseUrl, remoteID, rep,
                                   impl_->secret);
  impl_->logger.Debug("called GetRemoteMediaUrl", slog::String("id", remoteID), slog::String("rep", rep),
                      slog::String("result", WithoutToken(result)));
  return result;
}

Error MediaWebService::Stop(const Context& ctx) {
  Impl& m = *impl_;
  std::unique_lock lock(m.mu);
  m.stopped = true;
  m.server.stop();
  lock.unlock();
  Error err = m.scope->Close(ctx);
  lock.lock();
  if (!m.waitServed(lock, ctx) && !err) err = ctx.Err();
  if (m.served) m.serving.Close();
  return err;
}

void MediaWebService::Close() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (m.closed) return;
    m.closed = true;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), kCloseLimit);
  if (Error err = Stop(ctx)) m.logger.Warn("local media service stopped past its limit", slog::Err(err));
  cancel();
  // The thread takes the lock on its way out: it is joined without it.
  m.serving.Close();
}

std::shared_ptr<MediaWebService> NewMediaWebService(std::shared_ptr<db::Repo> repo, api::ApiClient api,
                                                    std::shared_ptr<cache::Cache> cache,
                                                    std::shared_ptr<media_cache::ThumbnailProvider> thumbProvider,
                                                    std::function<std::string()> getConnectionType,
                                                    slog::Logger logger) {
  auto m = std::make_unique<MediaWebService::Impl>();
  m->logger = logger;
  m->secret = crypto::NewTextSecret();
  m->security = std::make_shared<SecurityHandler>(m->secret);

  httplib::Server& server = m->server;
  server.new_task_queue = [] {
    return new OnDemandTaskQueue<httplib::TaskQueue>("media_web", kServerThreads, kServerThreadIdleLimit);
  };
  // One request per connection: an idle kept-alive connection holds a worker thread, and the
  // server's shutdown, for its whole keep-alive time. On the loopback a new connection costs
  // little.
  server.set_keep_alive_max_count(1);
  // A handler's exception ends as a 500, never at std::terminate.
  server.set_exception_handler([logger](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown exception";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logger.Error("local media service request failed", slog::String("url", WithoutToken(req.target)),
                 slog::String("err", what));
    const_cast<httplib::Request&>(req).ranges.clear();
    res.status = 500;
    res.set_content("internal server error\n", "text/plain; charset=utf-8");
  });

  // Without the library's SO_REUSEPORT: another process of this user could bind the same port
  // with it and be handed a share of the connections that carry the token.
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Only the loopback address: "localhost" may resolve to others as well.
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("local media service: cannot listen on 127.0.0.1");
  if (Error err = WidenListenBacklog(port)) {
    logger.Warn("local media service keeps a short connection backlog", slog::Err(err));
  }
  m->baseUrl = fmt::format("http://127.0.0.1:{}", port);
  logger.Info("Listening on " + m->baseUrl);

  m->interceptor = NewHlsInterceptor(std::move(repo), std::move(api), m->security, m->baseUrl, std::move(cache),
                                     std::move(thumbProvider), std::move(getConnectionType), server, logger, m->scope);
  MediaWebService::Impl* impl = m.get();
  if (Error err = m->serving.Go("media_web", [impl](const Context&) { impl->serve(); })) {
    throw std::runtime_error("local media service: " + err.Text());
  }
  // Stop reaches only a server that runs; the listener is bound, so it starts at once.
  for (auto until = SteadyClock::now() + std::chrono::seconds(10); !server.is_running();) {
    if (SteadyClock::now() > until) throw std::runtime_error("local media service: the server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::make_shared<MediaWebService>(std::move(m));
}

}  // namespace orvanta::webservice
