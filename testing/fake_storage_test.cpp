#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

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

// Announces a file of one item under "<id>/<rep>" with the given size and returns its key.
std::string Announce(FakeService& fake, int64_t media, const std::string& rep, int64_t size) {
  std::string key = fmt::format("{}/{}", media, rep);
  fake.WithState([&](FakeState& s) {
    FakeMedia& m = s.media.media[media];
    m.id = media;
    m.owner = 5;
    m.objects[key] = size;
  });
  return key;
}

std::string Presigned(FakeService& fake, const std::string& method, const std::string& key) {
  return fake.WithState([&](FakeState& s) { return s.storage.PresignedPath(method, key); });
}

std::string Hex(std::string_view bytes) { return fmt::format("{:x}", XXH3_64bits(bytes.data(), bytes.size())); }

class FakeStorageTest : public ::testing::Test {
 protected:
  static constexpr int64_t kAccount = 5;
  static constexpr int64_t kMedia = 1000;

  void SetUp() override {
    FakeAccount a;
    a.id = kAccount;
    a.email = "a@example.com";
    fake.WithState([&](FakeState& s) {
      s.accounts.Add(a);
      session = s.accounts.StartSession(kAccount);
    });
    ASSERT_FALSE(fake.Start());
  }

  httplib::Client Client() { return httplib::Client("127.0.0.1", fake.Port()); }

  // Confirms the test's item with one checksum: the status of the answer.
  int Confirm(const std::string& key, uint64_t sum) {
    auto res = Client().Put(fmt::format("/api/v1/media/confirm-upload?id={}", kMedia), {{"X-API-KEY", session}},
                            fmt::format(R"({{"checksums":{{"{}":{}}}}})", key, sum), "application/json");
    return res ? res->status : 0;
  }

  FakeService fake;
  std::string session;
};

TEST_F(FakeStorageTest, PutsAreCheckedWhateverTheirWireForm) {
  const std::string body = "twelve bytes";
  auto length = [](size_t n) { return fmt::format("Content-Length: {}\r\n", n); };
  struct Case {
    std::string name;
    std::string headers;  // besides Host and Content-Type
    std::string body;
    bool halfClose = false;
    bool altered = false;   // the signature is changed in its last digit
    bool announced = true;  // the key was announced with the size of `body`
    int status;             // 0: no answer
    std::string answer;
    bool stored = false;
  };
  const Case cases[] = {
      {.name = "as announced", .headers = length(12), .body = body, .status = 200, .stored = true},
      {.name = "with its checksum",
       .headers = length(12) + "X-Checksum-XXH3: " + Hex(body) + "\r\n",
       .body = body,
       .status = 200,
       .stored = true},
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
  // Every case at once, on one fake that keeps the bytes and one that does not: two cases wait
  // for the server's read to time out.
  FakeService bare;
  ASSERT_FALSE(bare.Start());
  bare.WithState([](FakeState& s) { s.storage.keepBytes = false; });
  struct Sent {
    FakeService* fake;
    const Case* c;
    std::string key;
    std::future<RawAnswer> answer;
  };
  std::vector<Sent> sent;
  for (FakeService* f : {&fake, &bare}) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      std::string key = fmt::format("{}/c{}", kMedia, i);
      if (c.announced) Announce(*f, kMedia, fmt::format("c{}", i), int64_t(body.size()));
      std::string target = Presigned(*f, "PUT", key);
      if (c.altered) target.back() = target.back() == '0' ? '1' : '0';
      std::string request =
          fmt::format("PUT {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/octet-stream\r\n{}\r\n{}",
                      target, f->Port(), c.headers, c.body);
      sent.push_back({f, &c, key, std::async(std::launch::async, Exchange, f->Port(), request, c.halfClose)});
    }
  }
  for (Sent& x : sent) {
    const Case& c = *x.c;
    const bool keeps = x.fake == &fake;
    SCOPED_TRACE(c.name + (keeps ? "" : ", bytes not kept"));
    RawAnswer a = x.answer.get();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    x.fake->WithState([&](FakeState& s) {
      EXPECT_EQ(s.storage.Contains(x.key), c.stored);
      EXPECT_EQ(s.storage.objects.contains(x.key), c.stored && keeps);
      if (!c.stored) return;
      EXPECT_EQ(s.storage.Checksum(x.key), XXH3_64bits(body.data(), body.size()));
      if (keeps) {
        EXPECT_EQ(s.storage.objects[x.key], body);
      } else {
        EXPECT_EQ(s.storage.digests[x.key].size, int64_t(body.size()));
      }
    });
  }
}

// The peak resident memory of this process in bytes.
int64_t PeakResident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

TEST_F(FakeStorageTest, AGibibyteKeptWithoutItsBytesCostsTheFakeNoMemory) {
  constexpr int64_t kSize = int64_t{1} << 30;
  fake.WithState([](FakeState& s) { s.storage.keepBytes = false; });
  const std::string key = Announce(fake, kMedia, "orig", kSize);

  // One mebibyte of noise, sent 1024 times.
  std::string block(size_t{1} << 20, '\0');
  std::mt19937_64 rng(7);
  for (char& ch : block) ch = static_cast<char>(rng());
  XXH3_state_t* state = XXH3_createState();
  XXH3_64bits_reset(state);
  for (int64_t sent = 0; sent < kSize; sent += int64_t(block.size())) {
    XXH3_64bits_update(state, block.data(), block.size());
  }
  const uint64_t sum = XXH3_64bits_digest(state);
  XXH3_freeState(state);

  const int64_t peakBefore = PeakResident();
  auto put = Client().Put(
      Presigned(fake, "PUT", key), {{"X-Checksum-XXH3", fmt::format("{:x}", sum)}}, size_t(kSize),
      [&](size_t offset, size_t length, httplib::DataSink& sink) {
        size_t at = offset % block.size();
        return sink.write(block.data() + at, std::min(length, block.size() - at));
      },
      "application/octet-stream");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200) << put->body;
  EXPECT_LT(PeakResident() - peakBefore, int64_t{256} << 20);

  fake.WithState([&](FakeState& s) {
    EXPECT_FALSE(s.storage.objects.contains(key));
    EXPECT_EQ(s.storage.digests[key].size, kSize);
    EXPECT_EQ(s.storage.digests[key].xxh3, sum);
  });
  auto logged = fake.RequestsTo("PUT", "/storage/" + key);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].body, "");
  EXPECT_EQ(logged[0].bodySize, kSize);
  EXPECT_EQ(logged[0].bodyXxh3, sum);

  EXPECT_EQ(Confirm(key, sum + 1), 400);
  EXPECT_EQ(Confirm(key, sum), 200);
  auto get = Client().Get(Presigned(fake, "GET", key));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 410);
}

TEST_F(FakeStorageTest, RecordsAPutWithItsSizeAndHashAndItsBytesWhenKept) {
  const std::string body = "kept bytes";
  const std::string key = Announce(fake, kMedia, "orig", int64_t(body.size()));
  auto put = Client().Put(Presigned(fake, "PUT", key), body, "application/octet-stream");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  auto logged = fake.RequestsTo("PUT", "/storage/" + key);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].body, body);
  EXPECT_EQ(logged[0].bodySize, int64_t(body.size()));
  EXPECT_EQ(logged[0].bodyXxh3, XXH3_64bits(body.data(), body.size()));
  auto get = Client().Get(Presigned(fake, "GET", key));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, body);
  // Other requests carry the size of their body and no hash.
  Client().Post("/nowhere", "four", "text/plain");
  auto other = fake.RequestsTo("POST", "/nowhere");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].bodySize, 4);
  EXPECT_EQ(other[0].bodyXxh3, std::nullopt);
}

TEST_F(FakeStorageTest, AStalledPutIsReadNoFurtherRecordedAndDroppedWhileOtherRoutesAnswer) {
  const std::string body(5000, 'x');
  const std::string key = Announce(fake, kMedia, "orig", int64_t(body.size()));
  const std::string other = Announce(fake, kMedia, "250h", 4);
  // Held for a minute, unless Stop ends the hold at once.
  fake.WithState([&](FakeState& s) {
    s.storage.stalls.push_back({.key = key, .after = 1000, .hold = std::chrono::minutes(1)});
  });
  const std::string target = Presigned(fake, "PUT", key);
  auto stalled = std::async(std::launch::async, [&] {
    auto client = Client();
    client.set_read_timeout(std::chrono::minutes(2));
    return client.Put(target, body, "application/octet-stream");
  });
  ASSERT_TRUE(fake.WaitForRequests("PUT", "/storage/" + key, 1));
  auto logged = fake.RequestsTo("PUT", "/storage/" + key);
  EXPECT_EQ(logged[0].bodySize, 1000);
  EXPECT_EQ(logged[0].body, body.substr(0, 1000));
  EXPECT_EQ(logged[0].bodyXxh3, XXH3_64bits(body.data(), 1000));

  // Meanwhile a route that takes the state lock and a PUT of another key answer.
  auto account = Client().Get("/api/v1/account", {{"X-API-KEY", session}});
  ASSERT_TRUE(account);
  EXPECT_EQ(account->status, 200);
  auto put = Client().Put(Presigned(fake, "PUT", other), "four", "application/octet-stream");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);

  auto stopped = std::async(std::launch::async, [&] { fake.Stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "Stop waits for the hold";
  auto res = stalled.get();
  EXPECT_FALSE(res) << "answered " << res->status;
  fake.WithState([&](FakeState& s) {
    EXPECT_FALSE(s.storage.Contains(key));
    EXPECT_TRUE(s.storage.Contains(other));
  });
}

TEST_F(FakeStorageTest, StallsApplyToTheirKeyOrEveryKeyAfterSkipForTimes) {
  std::vector<std::string> keys;
  for (int i = 0; i < 5; ++i) keys.push_back(Announce(fake, kMedia, fmt::format("k{}", i), 4));
  fake.WithState([&](FakeState& s) {
    s.storage.stalls.push_back({.key = keys[3], .after = 0});
    s.storage.stalls.push_back({.after = 2, .skip = 1, .times = 1});
  });
  struct Case {
    std::string key;
    bool answered;
    int64_t read;  // bytes of the body recorded
  } cases[] = {
      {keys[0], true, 4},   // the first PUT passes the stall for every key
      {keys[1], false, 2},  // the second is stalled
      {keys[2], true, 4},   // that stall applied once
      {keys[3], false, 0},  // the stall of its key, every time
      {keys[3], false, 0},
      {keys[4], true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    fake.ClearRequests();
    auto res = Client().Put(Presigned(fake, "PUT", c.key), "four", "application/octet-stream");
    EXPECT_EQ(bool(res), c.answered);
    if (res) {
      EXPECT_EQ(res->status, 200);
    }
    auto logged = fake.RequestsTo("PUT", "/storage/" + c.key);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].bodySize, c.read);
  }
}

}  // namespace
}  // namespace orvanta::fake
