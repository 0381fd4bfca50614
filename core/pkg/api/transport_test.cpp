// Transports made with options (NewTransport) beside the default one.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/http.h"
#include "api/http_testing.h"
#include "testing/fake_service.h"
#include "utils/error_testing.h"
#include "utils/process_testing.h"

namespace orvanta::api {
namespace {

using namespace std::chrono_literals;
using fake::FakeService;
using fake::Injection;
using http_testing::ClosedPort;
using http_testing::ConnectionsTo;
using http_testing::PatternBody;
using http_testing::Rendezvous;
using ::testing::HasSubstr;

// A socket that listens on 127.0.0.1 and accepts nothing; with its queue filled, further
// connection attempts get no answer at all.
class DeafListener {
 public:
  DeafListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(a.sin_port);
    // A queue of 0 still takes one connection; a second one is dropped until its limit.
    for (int i = 0; i < 2; i++) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), len);
      fillers_.push_back(c);
    }
  }
  ~DeafListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// n PUTs of `size` bytes to url at once, each holding its body until all n are under way, so
// that each runs on a connection of its own; each starts once the one before it has connected.
// The statuses, in order.
std::vector<int> putAtOnce(const HttpClient& client, const std::string& url, int n, int64_t size) {
  Rendezvous all(n);
  std::vector<int> statuses(size_t(n), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; i++) {
    threads.emplace_back([&, i] {
      PatternBody body(size, &all);
      HttpRequest req;
      req.method = "PUT";
      req.url = url;
      req.bodyReader = &body;
      req.bodyLength = size;
      auto res = client.Do(Context::Background(), std::move(req));
      statuses[size_t(i)] = res ? res->status : -1;
      if (!res) ADD_FAILURE() << res.error().Text();
    });
    if (!all.WaitForArrivals(i + 1, 30s)) ADD_FAILURE() << "request " << i << " never sent its body";
  }
  for (auto& t : threads) t.join();
  return statuses;
}

TEST(OwnTransportTest, IdleConnectionsAreBoundedPerOrigin) {
  FakeService first, second;
  for (FakeService* f : {&first, &second}) {
    f->KeepAlive(10s, 16);
    ASSERT_OK(f->Start());
    f->Inject("PUT", "/put", Injection::Answer(200, "stored"));
  }
  // Declared after the services: its connections close before they stop.
  HttpClient client{NewTransport({.maxIdlePerHost = 3})};

  EXPECT_EQ(putAtOnce(client, second.BaseUrl() + "/put", 5, 100'000), std::vector<int>(5, 200));
  EXPECT_EQ(ConnectionsTo(second.Port()), 3);
  EXPECT_EQ(putAtOnce(client, first.BaseUrl() + "/put", 8, 1 << 20), std::vector<int>(8, 200));
  EXPECT_EQ(ConnectionsTo(first.Port()), 3);
  EXPECT_EQ(ConnectionsTo(second.Port()), 3) << "the other origin lost its idle connections";

  // Later requests run on the kept connections.
  EXPECT_EQ(putAtOnce(client, first.BaseUrl() + "/put", 3, 1000), std::vector<int>(3, 200));
  EXPECT_EQ(ConnectionsTo(first.Port()), 3);
  EXPECT_EQ(first.RequestsTo("PUT", "/put").size(), 11u);

  client.transport.reset();
  EXPECT_EQ(ConnectionsTo(first.Port()), 0) << "a transport's idle connections close with it";
  EXPECT_EQ(ConnectionsTo(second.Port()), 0);
}

TEST(OwnTransportTest, NoProxyWhateverTheEnvironmentSays) {
  FakeService fake;
  ASSERT_OK(fake.Start());
  fake.Inject("GET", "/direct", Injection::Answer(200, "direct"));
  const int dead = ClosedPort();
  const std::string proxy = fmt::format("http://127.0.0.1:{}", dead);
  process_testing::ScopedEnv env({{"http_proxy", proxy},
                                  {"https_proxy", proxy},
                                  {"ALL_PROXY", proxy},
                                  {"no_proxy", std::nullopt},
                                  {"NO_PROXY", std::nullopt}});

  HttpClient direct{NewTransport({.noProxy = true})};
  // Twice: the second request runs on a handle that was reset in between.
  for (int i = 0; i < 2; i++) {
    HttpRequest req;
    req.url = fake.BaseUrl() + "/direct";
    auto res = direct.Do(Context::Background(), std::move(req));
    ASSERT_OK(res) << i;
    EXPECT_EQ(res->body, "direct");
  }
  EXPECT_EQ(fake.RequestsTo("GET", "/direct").size(), 2u);

  // The default transport goes to the proxy the environment names, as it always did.
  HttpRequest req;
  req.url = fake.BaseUrl() + "/direct";
  auto viaProxy = HttpClient{}.Do(Context::Background(), std::move(req));
  ASSERT_FALSE(viaProxy);
  EXPECT_THAT(viaProxy.error().Text(), HasSubstr(fmt::format("port {}", dead)));
  EXPECT_EQ(fake.RequestsTo("GET", "/direct").size(), 2u);
}

TEST(OwnTransportTest, ConnectLimit) {
  DeafListener deaf;
  const int closed = ClosedPort();
  HttpClient client{NewTransport({.connectTimeout = 300ms})};
  struct Case {
    const char* name;
    int port;
    std::string want;
  } cases[] = {
      {"no answer", deaf.Port(), "no connection within 300ms (connect limit)"},
      {"refused", closed, "Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.url = fmt::format("http://127.0.0.1:{}/x?X-Signature=secret", c.port);
    auto res = client.Do(Context::Background(), std::move(req));
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().Text(), HasSubstr(fmt::format("GET http://127.0.0.1:{}/x: ", c.port)));
    EXPECT_THAT(res.error().Text(), HasSubstr(c.want));
    EXPECT_FALSE(Is(res.error(), ErrorKind::DeadlineExceeded));
  }

  // A client's own connect limit comes before the transport's, over the default transport too.
  for (HttpClient own : {HttpClient{.connectTimeout = 300ms},
                         HttpClient{.transport = NewTransport({.connectTimeout = 10s}), .connectTimeout = 300ms}}) {
    HttpRequest req;
    req.url = fmt::format("http://127.0.0.1:{}/x", deaf.Port());
    auto res = own.Do(Context::Background(), std::move(req));
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().Text(), HasSubstr("no connection within 300ms (connect limit)"));
  }

  // With a shorter overall timeout, that one ends the attempt.
  client.timeout = 100ms;
  client.transport = NewTransport({.connectTimeout = 10s});
  HttpRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/x", deaf.Port());
  auto res = client.Do(Context::Background(), std::move(req));
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrorKind::DeadlineExceeded)) << res.error().Text();
}

TEST(OwnTransportTest, KeepsTheRulesOfTheDefaultTransport) {
  HttpClient client{NewTransport({.maxIdlePerHost = 15, .noProxy = true, .connectTimeout = 10s})};
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"http://192.0.2.10/storage/k?X-Signature=secret",
       "PUT http://192.0.2.10/storage/k: plain http is only allowed to the local machine"},
      {"ftp://127.0.0.1/k", "PUT ftp://127.0.0.1/k: unsupported protocol scheme \"ftp\""},
      {"not a url", "PUT not a url: invalid address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    PatternBody body(10);
    HttpRequest req;
    req.method = "PUT";
    req.url = c.url;
    req.bodyReader = &body;
    req.bodyLength = 10;
    auto res = client.Do(Context::Background(), std::move(req));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), c.want);
    EXPECT_EQ(body.Consumed(), 0) << "a refused request read its body";
  }
}

}  // namespace
}  // namespace orvanta::api
