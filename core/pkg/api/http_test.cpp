#include "api/http.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_service.h"
#include "utils/error_testing.h"

namespace orvanta::api {
namespace {

using testing::FakeService;
using testing::Injection;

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
  HttpClient client;
  client.stallTimeout = std::chrono::milliseconds(50);
  fake.Inject("GET", "/slow", Injection::Delay(std::chrono::minutes(5)));
  auto res = get(client, "/slow?X-Signature=secret");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), fmt::format("GET {}/slow: no data moved for 50ms (stall limit)", fake.BaseUrl()));
  EXPECT_FALSE(Is(res.error(), ErrorKind::Cancelled));

  // An answer that comes is not cut, and the stall limit alone sets no overall time.
  client.stallTimeout = std::chrono::seconds(30);
  ASSERT_OK(get(client));
  fake.Inject("GET", "/late", Injection::Answer(200, "done").After(std::chrono::milliseconds(20)));
  auto late = get(client, "/late");
  ASSERT_OK(late);
  EXPECT_EQ(late->body, "done");
}

}  // namespace
}  // namespace orvanta::api
