#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <xxhash.h>

#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_service.h"

namespace orvanta::fake {
namespace {

// What came back on one connection: the status and body of the answer, 0 and empty when the
// connection ended without one.
struct RawAnswer {
  int status = 0;
  std::string body;
};

// Sends bytes as they are on a new connection to the fake (the head may be malformed on
// purpose), then, with halfClose, ends the sending side; reads until the fake closes.
RawAnswer Exchange(int port, const std::string& bytes, bool halfClose) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  timeval limit{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (halfClose) shutdown(fd, SHUT_WR);
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  RawAnswer a;
  size_t head = got.find("\r\n\r\n");
  if (!got.starts_with("HTTP/1.1 ") || head == std::string::npos) return a;
  a.status = std::stoi(got.substr(9, 3));
  a.body = got.substr(head + 4);
  return a;
}

class FakeStorageTest : public ::testing::Test {
 protected:
  static constexpr int64_t kMedia = 1000;

  void SetUp() override { ASSERT_FALSE(fake.Start()); }

  // Announces a file of the test's item under "<id>/<rep>" and returns its storage key.
  std::string Announce(const std::string& rep, int64_t size) {
    std::string key = fmt::format("{}/{}", kMedia, rep);
    fake.WithState([&](FakeState& s) {
      FakeMedia& m = s.media.media[kMedia];
      m.id = kMedia;
      m.owner = 5;
      m.objects[key] = size;
    });
    return key;
  }
  std::string Presigned(const std::string& method, const std::string& key) {
    return fake.WithState([&](FakeState& s) { return s.storage.PresignedPath(method, key); });
  }
  static std::string Hex(std::string_view bytes) { return fmt::format("{:x}", XXH3_64bits(bytes.data(), bytes.size())); }

  FakeService fake;
};

TEST_F(FakeStorageTest, PutsAreCheckedWhateverTheirWireForm) {
  const std::string body = "twelve bytes";
  auto length = [](size_t n) { return fmt::format("Content-Length: {}\r\n", n); };
  struct Case {
    std::string name;
    std::string headers;  // besides Host and Content-Type
    std::string body;
    bool halfClose = false;
    bool altered = false;    // the signature is changed in its last digit
    bool announced = true;   // the key was announced with the size of `body`
    int status;              // 0: no answer
    std::string answer;
    std::string stored;      // what the key holds afterwards
  };
  const Case cases[] = {
      {.name = "as announced", .headers = length(12), .body = body, .status = 200, .stored = body},
      {.name = "with its checksum",
       .headers = length(12) + "X-Checksum-XXH3: " + Hex(body) + "\r\n",
       .body = body,
       .status = 200,
       .stored = body},
      {.name = "checksum of other bytes",
       .headers = length(12) + "X-Checksum-XXH3: " + Hex("other") + "\r\n",
       .body = body,
       .status = 400,
       .answer = "checksum mismatch"},
      {.name = "signature altered",
       .headers = length(12),
       .body = body,
       .altered = true,
       .status = 403,
       .answer = "signature does not match"},
      {.name = "key not announced",
       .headers = length(12),
       .body = body,
       .announced = false,
       .status = 403,
       .answer = "no upload announced for this key"},
      // The server reads as many bytes as the header names: fewer than were announced.
      {.name = "Content-Length shorter than the body",
       .headers = length(10),
       .body = body,
       .status = 400,
       .answer = "size differs from the announced size"},
      // The body ends before the length the header names: the server's own answer once its read
      // times out (5 s), or none when the client has ended its side (a peer that has ended its
      // side is taken as gone).
      {.name = "Content-Length longer than the body", .headers = length(14), .body = body, .status = 400},
      {.name = "Content-Length longer than the body, sending side ended",
       .headers = length(14),
       .body = body,
       .halfClose = true,
       .status = 0},
      {.name = "chunked without Content-Length",
       .headers = "Transfer-Encoding: chunked\r\n",
       .body = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body),
       .status = 411,
       .answer = "length required"},
      // Without a length the body is read until the connection ends or the read times out.
      {.name = "neither length nor chunks", .body = body, .status = 400},
      {.name = "neither length nor chunks, sending side ended", .body = body, .halfClose = true, .status = 0},
  };
  // One key per case, all at once: two of them wait for the server's read to time out.
  std::vector<std::string> keys;
  std::vector<std::future<RawAnswer>> answers;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::string key = fmt::format("{}/c{}", kMedia, i);
    if (c.announced) Announce(fmt::format("c{}", i), int64_t(body.size()));
    std::string target = Presigned("PUT", key);
    if (c.altered) target.back() = target.back() == '0' ? '1' : '0';
    std::string request =
        fmt::format("PUT {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/octet-stream\r\n{}\r\n{}",
                    target, fake.Port(), c.headers, c.body);
    keys.push_back(key);
    answers.push_back(std::async(std::launch::async, Exchange, fake.Port(), request, c.halfClose));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    RawAnswer a = answers[i].get();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    fake.WithState([&](FakeState& s) {
      auto it = s.storage.objects.find(keys[i]);
      EXPECT_EQ(it == s.storage.objects.end() ? "" : it->second, c.stored);
    });
  }
}

}  // namespace
}  // namespace orvanta::fake
