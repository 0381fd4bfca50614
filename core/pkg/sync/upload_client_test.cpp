/*
 * Runs the client returned by SetupUploadClient against a local fake service to check its limits,
 * its connection reuse and how it treats stalled transfers. The fixture starts the fake, announce
 * registers an object with its size and returns a presigned PUT address, and put streams a
 * generated body there. Each test gets its own HttpClient value and may change its limits, but the
 * transport behind it is shared by the whole process.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/http.h"
#include "api/http_testing.h"
#include "sync/upload_service.h"
#include "testing/fake_service.h"
#include "utils/error_testing.h"
#include "utils/process_testing.h"

namespace orvanta::sync {
namespace {

using namespace std::chrono_literals;
using api::http_testing::ClosedPort;
using api::http_testing::ConnectionsTo;
using api::http_testing::PatternBody;
using api::http_testing::Rendezvous;

class UploadClientTest : public ::testing::Test {
 protected:
  // The fake keeps connections, but only briefly: the process's upload transport keeps its own
  // ends open after the test, and Stop waits for kept connections.
  void SetUp() override {
    fake.KeepAlive(1s, 48);
    ASSERT_OK(fake.Start());
    // Assertions read only the digests, so the bodies, 40 times 3 MiB in the parallel test, need
    // not be kept.
    fake.WithState([](fake::FakeState& s) { s.storage.keepBytes = false; });
  }

  // A presigned storage address for a key announced with the size.
  std::string announce(const std::string& key, int64_t size) {
    // All keys are filed under media item 1; announcing a key again replaces its size.
    return fake.WithState([&](fake::FakeState& s) {
      auto& m = s.media.media[1];
      m.id = 1;
      m.objects[key] = size;
      return fake.BaseUrl() + s.storage.PresignedPath("PUT", key);
    });
  }

  Result<api::HttpResponse> put(const api::HttpClient& client, const std::string& url, PatternBody& body,
                                int64_t size) {
    // The request only points at the body, so the caller's body must live until Do returns.
    api::HttpRequest req;
    req.method = "PUT";
    req.url = url;
    req.bodyReader = &body;
    req.bodyLength = size;
    return client.Do(Context::Background(), std::move(req));
  }

  fake::FakeService fake;
};

TEST_F(UploadClientTest, IsTheProcessesOwnWithoutAnOverallLimit) {
  api::HttpClient client = SetupUploadClient();
  EXPECT_EQ(client.stallTimeout, std::chrono::milliseconds(120s));
  EXPECT_EQ(client.timeout, std::chrono::milliseconds(0));
  EXPECT_EQ(client.maxBodyBytes, 0u);
  ASSERT_NE(client.transport, nullptr);
  EXPECT_NE(client.transport, api::DefaultTransport());
  EXPECT_EQ(SetupUploadClient().transport, client.transport) << "one upload transport per process";
}

TEST_F(UploadClientTest, ManyParallelUploadsKeepFifteenIdleConnectionsAndUseNoProxy) {
  // An upload that honoured these variables would go to a closed port and fail. The two exemption
  // variables are unset so that they cannot hide this by excluding 127.0.0.1.
  const std::string dead = fmt::format("http://127.0.0.1:{}", ClosedPort());
  process_testing::ScopedEnv env({{"http_proxy", dead},
                                  {"https_proxy", dead},
                                  {"ALL_PROXY", dead},
                                  {"no_proxy", std::nullopt},
                                  {"NO_PROXY", std::nullopt}});
  constexpr int kFiles = 40;
  constexpr int64_t kSize = 3 << 20;
  std::vector<std::string> urls;
  for (int i = 0; i < kFiles; i++) urls.push_back(announce(fmt::format("1/file{:02d}", i), kSize));

  const api::HttpClient client = SetupUploadClient();
  // Each body waits here until all 40 have arrived, so 40 connections are open at once and none
  // can be reused for a later file.
  Rendezvous all(kFiles);
  std::vector<std::string> outcomes(kFiles);
  std::vector<std::thread> threads;
  for (int i = 0; i < kFiles; i++) {
    threads.emplace_back([&, i] {
      PatternBody body(kSize, &all);
      auto res = put(client, urls[size_t(i)], body, kSize);
      // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed;
      // the slots are read after the joins.
      outcomes[size_t(i)] = res ? std::to_string(res->status) : res.error().Text();
    });
    // One connection after the other: the fake's queue of pending connections is short.
    if (!all.WaitForArrivals(i + 1, 30s)) ADD_FAILURE() << "upload " << i << " never sent its body";
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(outcomes, std::vector<std::string>(kFiles, "200"));
  // Of the 40 connections open together, the pool keeps 15 once the transfers are done.
  EXPECT_EQ(ConnectionsTo(fake.Port()), 15);
  fake.WithState([&](fake::FakeState& s) {
    EXPECT_EQ(s.storage.digests.size(), size_t(kFiles));
    for (const auto& [key, digest] : s.storage.digests) EXPECT_EQ(digest.size, kSize) << key;
  });
}

TEST_F(UploadClientTest, StallLimit) {
  api::HttpClient client = SetupUploadClient();
  // Shortens the limit on this copy of the client only; the shared transport is untouched.
  client.stallTimeout = 1s;

  // The storage stops reading part-way: nothing moves any more once the buffers are full.
  constexpr int64_t kLarge = 32 << 20;
  const std::string stalled = announce("1/stalled", kLarge);
  fake.WithState([](fake::FakeState& s) {
    // Reading stops after 256 KiB of 32 MiB and is held for a minute, far beyond the 1 s limit, so
    // it is the client that ends the transfer.
    s.storage.stalls.push_back({.key = "1/stalled", .after = 256 << 10, .hold = std::chrono::minutes(1)});
  });
  PatternBody large(kLarge);
  auto res = put(client, stalled, large, kLarge);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), fmt::format("PUT {}/storage/1/stalled: slower than 1024 bytes/s for 1s (stall limit)", fake.BaseUrl()));

  // A body that comes slowly, but never stops for as long as the limit, is sent whole.
  constexpr int64_t kSlow = 10 << 16;
  const std::string slow = announce("1/slow", kSlow);
  // 655360 bytes in pieces of 65536 make 10 pieces with 200 ms pauses: about 2 s in all, longer
  // than the limit, while each pause is a fifth of it.
  PatternBody paced(kSlow, nullptr, 200ms, 1 << 16);
  auto done = put(client, slow, paced, kSlow);
  ASSERT_OK(done);
  EXPECT_EQ(done->status, 200);
  fake.WithState([&](fake::FakeState& s) { EXPECT_EQ(s.storage.digests["1/slow"].size, kSlow); });
}

}  // namespace
}  // namespace orvanta::sync
