/*
 * Drives a running fake through a real HTTP client and checks what comes back against what the
 * fake recorded. Most tests share a fixture that adds one account and starts the server, then
 * inject answers or change the state and send requests over loopback. The tests on connections and
 * ports build their own fakes, because those settings matter before or during the start. Where a
 * client runs on a second thread, the test waits on the request log or the state rather than on a
 * guessed delay.
 */
#include "fake_service.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "utils/context.h"
#include "utils/executor.h"

namespace orvanta::fake {
namespace {

class FakeServiceTest : public ::testing::Test {
 protected:
  // The account is added before the server starts, so the first request already finds it. The
  // login tests depend on this e-mail, id and token.
  void SetUp() override {
    FakeAccount a;
    a.id = 5;
    a.email = "a@example.com";
    a.authToken = "token-bytes";
    fake.WithState([&](FakeState& s) { s.accounts.Add(a); });
    ASSERT_FALSE(fake.Start());
  }

  // Usable only after Start, which picks the port. Each call makes a separate client, so one
  // test's transfers do not share a connection unless it keeps the client in a variable.
  httplib::Client Client() { return httplib::Client("127.0.0.1", fake.Port()); }

  FakeService fake;
};

// The path is compared decoded and the target and query raw: %20 becomes a space in the path,
// while %2B stays as sent in the query. An unknown route is recorded too, although it answers 404.
TEST_F(FakeServiceTest, RecordsEveryRequestAsSent) {
  auto c = Client();
  auto res = c.Post("/nowhere/x%20y?cursor=a%2Bb&n=1", httplib::Headers{{"X-Test", "v"}}, "payload", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  auto log = fake.Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/nowhere/x y");
  EXPECT_EQ(log[0].target, "/nowhere/x%20y?cursor=a%2Bb&n=1");
  EXPECT_EQ(log[0].query, "cursor=a%2Bb&n=1");
  EXPECT_EQ(log[0].body, "payload");
  ASSERT_NE(log[0].Header("x-test"), nullptr);
  EXPECT_EQ(*log[0].Header("x-test"), "v");
  // The client sent no such header, so an entry that the HTTP library adds on its own side must
  // not show in the record.
  EXPECT_EQ(log[0].Header("REMOTE_ADDR"), nullptr);
  EXPECT_EQ(fake.RequestsTo("POST", "/nowhere/x y").size(), 1u);
  EXPECT_TRUE(fake.RequestsTo("GET", "/nowhere/x y").empty());
}

TEST(FakeServiceConnectionsTest, OneRequestPerConnectionUnlessKept) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "one request each");
    FakeService fake;
    // Has to come before Start. The default fake is left alone in the first round.
    if (keep) fake.KeepAlive(std::chrono::seconds(1), 4);
    ASSERT_FALSE(fake.Start());
    // Declared after the fake, so it is destroyed first and closes its kept connection; otherwise
    // stopping the fake could wait out the idle second.
    httplib::Client c("127.0.0.1", fake.Port());
    // The client asks to keep the connection in both rounds, so closing it is the server's choice.
    c.set_keep_alive(true);
    for (int i = 0; i < 2; i++) {
      auto res = c.Get("/nowhere");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 404);
      // A missing header reads as an empty string, so "" here means that the server sent no
      // Connection header.
      EXPECT_EQ(res->get_header_value("Connection"), keep ? "" : "close");
      EXPECT_EQ(res->has_header("Keep-Alive"), keep);
    }
  }
}

// A fixed port belongs to one fake at a time: a second one sharing it would take some of the
// first one's connections.
TEST(FakeServiceConnectionsTest, ASecondFakeCannotShareAFixedPort) {
  FakeService first;
  ASSERT_FALSE(first.Start());
  FakeService second;
  EXPECT_TRUE(second.Start(first.Port()));
}

TEST_F(FakeServiceTest, AnswersUncompressedUnlessCompressionIsOn) {
  std::string body = "[";
  for (int i = 0; i < 200; i++) body += R"({"id": 1, "name": "same text again"},)";
  // The loop leaves a comma after its last object; the empty object closes the array as valid
  // JSON.
  body += "{}]";
  fake.Inject("GET", "/list", Injection::Answer(200, body));
  auto c = Client();
  // The client must leave the body as received, or the packed size below would be that of the
  // unpacked text.
  c.set_decompress(false);
  const httplib::Headers accept{{"Accept-Encoding", "gzip, deflate, br"}};

  auto plain = c.Get("/list", accept);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  EXPECT_EQ(plain->body, body);
  auto log = fake.Requests();
  ASSERT_EQ(log.size(), 1u);
  ASSERT_NE(log[0].Header("Accept-Encoding"), nullptr) << "the record keeps the header as sent";

  // The injection has no limit on its uses, so the same body answers again and only the encoding
  // differs.
  fake.SetCompression(true);
  auto packed = c.Get("/list", accept);
  ASSERT_TRUE(packed);
  EXPECT_TRUE(packed->has_header("Content-Encoding"));
  EXPECT_LT(packed->body.size(), body.size());
}

TEST_F(FakeServiceTest, WaitForRequestsReturnsOnceThatManyCameOrNamesTheShortfall) {
  std::thread client([this] {
    auto c = Client();
    for (int i = 0; i < 2; ++i) c.Get("/api/v1/version");
    c.Get("/api/v1/other");
  });
  // Must not be an ASSERT: returning early would destroy a thread that was not joined, which ends
  // the process. The wait may also return before the client has sent its third request, hence the
  // join before the remaining checks.
  EXPECT_TRUE(fake.WaitForRequests("GET", "/api/v1/version", 2));
  client.join();
  auto more = fake.WaitForRequests("GET", "/api/v1/version", 3, std::chrono::milliseconds(10));
  EXPECT_FALSE(more);
  EXPECT_EQ(std::string(more.message()), "waited 10 ms for 3 GET /api/v1/version request(s), 2 came");
  // A zero timeout is enough when the requests are already recorded.
  EXPECT_TRUE(fake.WaitForRequests("GET", "/api/v1/other", 1, std::chrono::milliseconds(0)));
}

TEST_F(FakeServiceTest, InjectionAppliesAfterSkipForTimes) {
  fake.Inject("GET", "/api/v1/version", Injection::Answer(503, "down").Skip(1).Times(2));
  auto c = Client();
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) {
    auto res = c.Get("/api/v1/version");
    ASSERT_TRUE(res);
    statuses.push_back(res->status);
    if (res->status == 503) {
      EXPECT_EQ(res->body, "down");
    }
  }
  // Skip(1) lets request 1 through, Times(2) covers requests 2 and 3, and request 4 reaches the
  // route again.
  EXPECT_EQ(statuses, (std::vector<int>{200, 503, 503, 200}));
  fake.ClearInjections();
  EXPECT_EQ(Client().Get("/api/v1/version")->status, 200);
}

TEST_F(FakeServiceTest, AChunkedInjectionSendsNoContentLength) {
  fake.Inject("GET", "/file", Injection::Answer(200, "bytes of a file", "application/octet-stream").Chunked());
  auto res = Client().Get("/file");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "bytes of a file");
  EXPECT_FALSE(res->has_header("Content-Length"));
  EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
}

TEST_F(FakeServiceTest, ACutInjectionAnnouncesTheWholeBodyAndDropsTheConnection) {
  std::string body(100'000, '\0');
  // Bytes that vary with their position make a lost or shifted stretch show up in the comparison;
  // a body of equal bytes would hide it.
  for (size_t i = 0; i < body.size(); ++i) body[i] = char(i * 31 + 1);
  for (size_t cut : {size_t{0}, size_t{70'000}}) {
    // The first round's injection is still in place in the second round, but the later one comes
    // first, so the cut of 70,000 applies.
    fake.Inject("GET", "/file", Injection::Answer(200, body, "application/octet-stream").CutAfter(cut));
    std::string got, length;
    auto res = Client().Get(
        "/file",
        [&](const httplib::Response& r) {
          length = r.get_header_value("Content-Length");
          return true;
        },
        [&](const char* data, size_t n) {
          got.append(data, n);
          return true;
        });
    // The transfer counts as failed because the connection ends before the announced 100,000
    // bytes, even though the head arrived and both receivers accepted everything.
    EXPECT_FALSE(res) << cut;
    EXPECT_EQ(length, "100000");
    EXPECT_TRUE(got == body.substr(0, cut)) << cut << ": got " << got.size() << " bytes";
  }
}

TEST_F(FakeServiceTest, RepeatedBodiesAreSentWholeWithOrWithoutALength) {
  // The announced length covers all repetitions: 2 bytes sent 3 times give 6. Zero repetitions
  // still give a complete answer, with length 0.
  fake.Inject("GET", "/counted", Injection::Answer(200, "ab", "text/plain").Repeat(3));
  fake.Inject("GET", "/chunked", Injection::Answer(200, "ab", "text/plain").Repeat(2).Chunked());
  fake.Inject("GET", "/paced", Injection::Answer(200, "x", "text/plain").Repeat(3).Pace(std::chrono::milliseconds(1)));
  fake.Inject("GET", "/none", Injection::Answer(200, "ab", "text/plain").Repeat(0));
  struct Case {
    std::string path, body, length;  // length "": chunked
  } cases[] = {
      {"/counted", "ababab", "6"}, {"/chunked", "abab", ""}, {"/paced", "xxx", "3"}, {"/none", "", "0"}};
  for (const auto& c : cases) {
    auto res = Client().Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Length"), c.length) << c.path;
  }

  // Without end: as much as the client reads, until it leaves.
  fake.Inject("GET", "/endless", Injection::Answer(200, std::string(1000, 'e'), "text/plain").Repeat(-1));
  size_t received = 0;
  // Returning false cancels the transfer, so the result is empty although the server did nothing
  // wrong. The count may pass 100,000, as the last piece arrives whole.
  auto res = Client().Get("/endless", [&](const char*, size_t n) {
    received += n;
    return received < 100000;
  });
  EXPECT_FALSE(res);
  EXPECT_GE(received, 100000u);
}

TEST_F(FakeServiceTest, SessionsGuardAccountRoutes) {
  auto c = Client();
  EXPECT_EQ(c.Get("/api/v1/account")->status, 401);
  // An empty key must be refused just like a missing one.
  EXPECT_EQ(c.Get("/api/v1/account", httplib::Headers{{"X-API-KEY", ""}})->status, 401);

  auto bad = c.Post("/api/v1/account/login", R"({"email":"a@example.com","authToken":"d3Jvbmc="})", "application/json");
  EXPECT_EQ(bad->status, 401);
  // "dG9rZW4tYnl0ZXM=" is the Base64 of the account's token.
  auto ok = c.Post("/api/v1/account/login", R"({"email":"a@example.com","authToken":"dG9rZW4tYnl0ZXM="})",
                   "application/json");
  ASSERT_EQ(ok->status, 200);
  auto login = nlohmann::json::parse(ok->body);
  EXPECT_EQ(login["id"], "5");
  std::string key = login["apiKey"];

  httplib::Headers auth{{"X-API-KEY", key}};
  EXPECT_EQ(c.Get("/api/v1/account", auth)->status, 200);
  EXPECT_EQ(c.Post("/api/v1/account/logout", auth, "", "")->status, 204);
  // The same key worked two requests earlier, so the 401 shows that logout ended the session.
  EXPECT_EQ(c.Get("/api/v1/account", auth)->status, 401);
}

TEST_F(FakeServiceTest, AHeldAnswerComesAfterTheRouteMadeItsChanges) {
  // The hold is far longer than the test, so the login can end only through Stop. Times(1) leaves
  // the second login below free.
  fake.Inject("POST", "/api/v1/account/login", Injection::HoldAnswer(std::chrono::minutes(5)).Times(1));
  std::atomic<bool> answered{false};
  Executor threads;
  ASSERT_FALSE(threads.Go("login", [&](const Context&) {
    auto c = Client();
    (void)c.Post("/api/v1/account/login", R"({"email":"a@example.com","authToken":"dG9rZW4tYnl0ZXM="})",
                 "application/json");
    // Set when the call returns, whether with an answer or a dropped connection.
    answered = true;
  }));
  // The session is there while its answer is held.
  ASSERT_TRUE(fake.WaitForRequests("POST", "/api/v1/account/login", 1));
  // A request is recorded before its route runs, so seeing it in the log does not mean the session
  // exists yet. Each poll takes the state lock briefly, leaving the route room to take it in
  // between.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fake.WithState([](FakeState& s) { return s.accounts.sessions.empty(); }) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(fake.WithState([](FakeState& s) { return s.accounts.sessions.size(); }), 1u);
  EXPECT_FALSE(answered);
  // The next login is not held; Stop ends the held one at once.
  auto next = Client().Post("/api/v1/account/login", R"({"email":"a@example.com","authToken":"dG9rZW4tYnl0ZXM="})",
                            "application/json");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  // Comes before Close because the login thread sits in its call until the hold ends.
  fake.Stop();
  threads.Close();
  EXPECT_TRUE(answered);
}

TEST_F(FakeServiceTest, GeodataServesStoredBytesAndNotFoundOtherwise) {
  // The length is given because the bytes include a zero, where a plain C string would end.
  const std::string binary("\x0a\x00\xff", 3);
  fake.WithState([&](FakeState& s) {
    s.geodata.tiles["u2"] = binary;
    s.geodata.tables[{"u2", "native"}] = "native-bytes";
    s.geodata.tables[{"u2", "en"}] = "";
  });
  // The two 404 texts tell the cases apart: "not found" comes from the geodata route when nothing
  // is stored, "404 page not found" means that no route matched. An empty table is stored and
  // therefore answers 200. The path with X shows that the dot in the route is literal.
  struct Case {
    const char* path;
    int status;
    std::string body;
  } cases[] = {
      {"/geodata/v1/u2/location.pb", 200, binary},
      {"/geodata/v1/u2/values_native.pb", 200, "native-bytes"},
      {"/geodata/v1/u2/values_en.pb", 200, ""},
      {"/geodata/v1/u2/values_de.pb", 404, "not found"},
      {"/geodata/v1/u3/location.pb", 404, "not found"},
      {"/geodata/v1/u2/locationXpb", 404, "404 page not found"},
      {"/geodata/v1/u2/x/location.pb", 404, "404 page not found"},
  };
  auto c = Client();
  for (const auto& k : cases) {
    auto res = c.Get(k.path);
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.path;
    EXPECT_EQ(res->body, k.body) << k.path;
    if (k.status == 200) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream") << k.path;
    }
  }
  EXPECT_EQ(c.Post("/geodata/v1/u2/location.pb", "", "application/octet-stream")->status, 404);
  auto log = fake.Requests();
  // One more than the cases, for the POST. The requests were sent one after another, so the log is
  // in the order of the cases.
  ASSERT_EQ(log.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(log[i].path, cases[i].path);
}

}  // namespace
}  // namespace orvanta::fake
