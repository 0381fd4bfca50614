#include "api/http.h"

#include <chrono>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_service.h"
#include "utils/error_testing.h"
#include "utils/text.h"

namespace orvanta::api {
namespace {

using fake::FakeService;
using fake::Injection;

class HttpLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(fake.Start());
    fake.Inject("GET", "/blob", Injection::Answer(200, std::string(1000, 'b'), "application/octet-stream"));
  }

  Result<HttpResponse> get(const HttpClient& client, const std::string& path = "/blob?X-Signature=secret") {
    HttpRequest req;
    req.url = fake.BaseUrl() + path;
    return client.Do(Context::Background(), std::move(req));
  }

  FakeService fake;
};

TEST_F(HttpLimitsTest, BodyCap) {
  struct Case {
    size_t cap;
    bool ok;
  } cases[] = {{0, true}, {1000, true}, {999, false}, {1, false}};
  for (const auto& c : cases) {
    HttpClient client;
    client.maxBodyBytes = c.cap;
    auto res = get(client);
    if (c.ok) {
      ASSERT_OK(res) << c.cap;
      EXPECT_EQ(res->body.size(), 1000u);
    } else {
      ASSERT_FALSE(res) << c.cap;
      EXPECT_EQ(res.error().Text(), fmt::format("GET {}/blob: answer body exceeds {} bytes", fake.BaseUrl(), c.cap));
    }
  }
}

TEST_F(HttpLimitsTest, StallLimit) {
  using std::chrono::milliseconds;
  fake.Inject("GET", "/silent", Injection::Delay(std::chrono::minutes(5)));
  // A byte every 20 ms: bytes keep moving, far below any useful speed.
  fake.Inject("GET", "/trickle", Injection::Answer(200, "x", "text/plain").Repeat(-1).Pace(milliseconds(20)));
  fake.Inject("GET", "/short-trickle", Injection::Answer(200, "x", "text/plain").Repeat(60).Pace(milliseconds(20)));
  // 100 KiB in pieces over about 2.5 s: longer than the window, well above the minimum speed.
  fake.Inject("GET", "/steady",
              Injection::Answer(200, std::string(1024, 's'), "text/plain").Repeat(100).Pace(milliseconds(25)));
  fake.Inject("GET", "/late", Injection::Answer(200, "done").After(milliseconds(20)));
  struct Case {
    std::string path;
    milliseconds window;
    size_t minSpeed;
    size_t wantBytes;  // 0: the stall limit ends it
  } cases[] = {
      {"/silent", milliseconds(50), kDefaultMinSpeed, 0},
      {"/trickle", milliseconds(1000), kDefaultMinSpeed, 0},
      {"/short-trickle", milliseconds(1000), 0, 60},  // one byte per window is all it asks for
      {"/steady", milliseconds(1000), kDefaultMinSpeed, 100 * 1024},
      // An answer that comes is not cut, and the stall limit alone sets no overall time.
      {"/blob", milliseconds(30'000), kDefaultMinSpeed, 1000},
      {"/late", milliseconds(30'000), kDefaultMinSpeed, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpClient client;
    client.stallTimeout = c.window;
    client.minSpeed = c.minSpeed;
    client.timeout = std::chrono::seconds(60);  // only a stall limit that never acts reaches it
    auto res = get(client, c.path + "?X-Signature=secret");
    if (c.wantBytes > 0) {
      ASSERT_OK(res);
      EXPECT_EQ(res->body.size(), c.wantBytes);
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), fmt::format("GET {}{}: slower than {} bytes/s for {} (stall limit)", fake.BaseUrl(),
                                              c.path, c.minSpeed, DurationString(c.window)));
    EXPECT_FALSE(Is(res.error(), ErrorKind::Cancelled));
    EXPECT_FALSE(Is(res.error(), ErrorKind::DeadlineExceeded));
  }
}

// Yields its data in pieces of at most `piece` bytes, then ends or fails with `fail`.
class PieceReader final : public Reader {
 public:
  PieceReader(std::string data, size_t piece, Error fail = {}) : data_(std::move(data)), piece_(piece), fail_(fail) {}
  Result<size_t> Read(std::span<uint8_t> dst) override {
    if (pos_ == data_.size()) {
      if (fail_) return Fail(fail_);
      return size_t{0};
    }
    size_t n = std::min({dst.size(), piece_, data_.size() - pos_});
    std::memcpy(dst.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t Consumed() const { return pos_; }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
  Error fail_;
};

TEST(HttpBodyReaderTest, StreamsExactlyTheAnnouncedLength) {
  FakeService fake;
  ASSERT_OK(fake.Start());
  std::string big(3'000'017, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 131 + 7);
  const Error broken("disk on fire");
  struct Case {
    const char* name;
    std::string method;
    std::string data;
    size_t piece;
    int64_t length;
    Error fail;
    std::string sent;     // the body the server got; unused when an error is expected
    std::string wantErr;  // after "METHOD address: "
  } cases[] = {
      {"large PUT in odd pieces", "PUT", big, 70'001, int64_t(big.size()), {}, big, ""},
      {"POST", "POST", "hello body", 3, 10, {}, "hello body", ""},
      {"PATCH", "PATCH", "patch", 5, 5, {}, "patch", ""},
      {"reader holds more than announced", "PUT", "0123456789", 4, 6, {}, "012345", ""},
      {"empty body", "PUT", "", 1, 0, {}, "", ""},
      {"reader fails", "PUT", "01234", 2, 10, broken, "", "disk on fire"},
      {"reader ends early", "PUT", "01234", 2, 10, {}, "", "request body ended after 5 of 10 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ClearRequests();
    fake.Inject(c.method, "/upload", Injection::Answer(201, "stored"));
    PieceReader reader(c.data, c.piece, c.fail);
    HttpRequest req;
    req.method = c.method;
    req.url = fake.BaseUrl() + "/upload?X-Signature=secret";
    req.bodyReader = &reader;
    req.bodyLength = c.length;
    auto res = HttpClient{}.Do(Context::Background(), std::move(req));
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Text(), fmt::format("{} {}/upload: {}", c.method, fake.BaseUrl(), c.wantErr));
      if (c.fail) {
        EXPECT_TRUE(Is(res.error(), broken));
      }
      continue;
    }
    ASSERT_OK(res);
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(reader.Consumed(), c.sent.size()) << "read beyond the announced length";
    auto got = fake.RequestsTo(c.method, "/upload");
    ASSERT_EQ(got.size(), 1u);
    ASSERT_NE(got[0].Header("Content-Length"), nullptr);
    EXPECT_EQ(*got[0].Header("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(got[0].Header("Transfer-Encoding"), nullptr);
    EXPECT_TRUE(got[0].body == c.sent) << "body of " << got[0].body.size() << " bytes differs";
  }
}

}  // namespace
}  // namespace orvanta::api
