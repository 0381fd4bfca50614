/*
 * Exercises the HTTP client end to end against a local fake service: limits on answer size and
 * speed, request bodies streamed from a reader, answer bodies handed to a sink, and the resolving
 * of relative addresses. The exchange tests script an answer for a method and path, send a request
 * through a client on its default transport, then compare the answer or the exact error text, and
 * where needed what the service, reader or sink recorded. Answers must be injected before the
 * request that uses them. The tests are tables of cases, so a failing ASSERT inside a loop also
 * skips the cases after it. Address resolution needs no service.
 */
#include "api/http.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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
  // A fatal failure here makes gtest skip the test body, so no request goes to a service that did
  // not start. The 1000-byte length of this answer is the figure the cap cases and the "/blob"
  // stall case count on.
  void SetUp() override {
    ASSERT_OK(fake.Start());
    fake.Inject("GET", "/blob", Injection::Answer(200, std::string(1000, 'b'), "application/octet-stream"));
  }

  // The default path carries a query on purpose: the expected error texts leave it out, so an
  // address that was not cut before its query fails the comparison.
  Result<HttpResponse> get(const HttpClient& client, const std::string& path = "/blob?X-Signature=secret") {
    HttpRequest req;
    req.url = fake.BaseUrl() + path;
    return client.Do(Context::Background(), std::move(req));
  }

  // gtest builds a new fixture for each test, so answers injected in one test do not reach
  // another.
  FakeService fake;
};

// The cap is inclusive: with a 1000-byte answer, 1000 passes and 999 fails, while 0 switches the
// cap off.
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
  // The delay exceeds the client's 60-second timeout, so a stall limit that did not act would show
  // up as a timeout error instead of hanging the test.
  fake.Inject("GET", "/silent", Injection::Delay(std::chrono::minutes(5)));
  // A byte every 20 ms: bytes keep moving, far below any useful speed.
  fake.Inject("GET", "/trickle", Injection::Answer(200, "x", "text/plain").Repeat(-1).Pace(milliseconds(20)));
  // Sixty bytes at 20 ms take about 1.2 s, so the transfer outlasts its 1000 ms window. At roughly
  // 50 bytes/s it would fail under the default of 1024, but passes with minSpeed 0.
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
    // The stall error has to stay distinguishable from a cancelled context and from a passed
    // deadline. The second check also catches the client's own timeout ending the exchange first.
    EXPECT_FALSE(Is(res.error(), ErrorKind::Cancelled));
    EXPECT_FALSE(Is(res.error(), ErrorKind::DeadlineExceeded));
  }
}

// Yields its data in pieces of at most `piece` bytes, then ends or fails with `fail`.
class PieceReader final : public Reader {
 public:
  PieceReader(std::string data, size_t piece, Error fail = {}) : data_(std::move(data)), piece_(piece), fail_(fail) {}
  // The failure or the end comes only after all data has been handed out, and repeats on further
  // calls. A default-constructed Error tests false, which selects the plain end, reported as 0
  // bytes.
  Result<size_t> Read(std::span<uint8_t> dst) override {
    if (pos_ == data_.size()) {
      if (fail_) return Fail(fail_);
      return size_t{0};
    }
    // The smallest of three bounds wins: "01234" with a piece of 2 comes out as 2, 2 and 1 bytes,
    // given enough room in dst.
    size_t n = std::min({dst.size(), piece_, data_.size() - pos_});
    std::memcpy(dst.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Counts the bytes handed out, which shows whether the transfer read past the announced length.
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
  // The pattern repeats only after 256 bytes, since 131 is odd, so most lost or shifted blocks
  // change the content. The total is no multiple of the 70,001-byte piece, which leaves a shorter
  // last read.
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
    // Several cases PUT to the same path, so without clearing, the count of exactly one request
    // below would include earlier ones.
    fake.ClearRequests();
    fake.Inject(c.method, "/upload", Injection::Answer(201, "stored"));
    PieceReader reader(c.data, c.piece, c.fail);
    HttpRequest req;
    req.method = c.method;
    req.url = fake.BaseUrl() + "/upload?X-Signature=secret";
    req.bodyReader = &reader;
    req.bodyLength = c.length;
    // The reader is a local of this iteration and so outlives the call, as bodyReader requires.
    auto res = HttpClient{}.Do(Context::Background(), std::move(req));
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Text(), fmt::format("{} {}/upload: {}", c.method, fake.BaseUrl(), c.wantErr));
      if (c.fail) {
        // Matching against the original error shows that the cause survives the wrapping, which
        // the text alone would not prove.
        EXPECT_TRUE(Is(res.error(), broken));
      }
      continue;
    }
    ASSERT_OK(res);
    EXPECT_EQ(res->status, 201);
    // With ten bytes on offer and six announced, the reader must stop at 6: the last read may ask
    // only for what is left.
    EXPECT_EQ(reader.Consumed(), c.sent.size()) << "read beyond the announced length";
    auto got = fake.RequestsTo(c.method, "/upload");
    ASSERT_EQ(got.size(), 1u);
    ASSERT_NE(got[0].Header("Content-Length"), nullptr);
    EXPECT_EQ(*got[0].Header("Content-Length"), std::to_string(c.length));
    // A known length must travel as Content-Length, not as a chunked body.
    EXPECT_EQ(got[0].Header("Transfer-Encoding"), nullptr);
    // EXPECT_TRUE instead of EXPECT_EQ keeps a mismatch from printing megabytes of binary data.
    EXPECT_TRUE(got[0].body == c.sent) << "body of " << got[0].body.size() << " bytes differs";
  }
}

// Records what a transfer hands it; refuses or fails where told.
class RecordingSink final : public BodySink {
 public:
  std::optional<bool> want = true;  // none: Begin fails
  Error failWrite;
  // A list rather than a flag, so a second Begin in the same exchange would show.
  std::vector<int> begins;
  std::string locationValue;
  std::string body;
  size_t writes = 0;

  // The status is recorded before the refusal or failure, so `begins` is filled in those cases
  // too.
  Result<bool> Begin(int status, const Headers& headers) override {
    begins.push_back(status);
    if (const std::string* l = headers.Get("Location")) locationValue = *l;
    if (!want) return Fail(Error("no thanks"));
    return *want;
  }
  Error Write(std::span<const uint8_t> block) override {
    // Counted before the failure check: a failing write still counts as one, though its block is
    // not kept.
    ++writes;
    if (failWrite) return failWrite;
    body.append(reinterpret_cast<const char*>(block.data()), block.size());
    return {};
  }
};

TEST(HttpBodySinkTest, TheBodyGoesToTheSinkAfterItsHead) {
  FakeService fake;
  ASSERT_OK(fake.Start());
  std::string big(3'000'017, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 131 + 7);
  fake.Inject("GET", "/big", Injection::Answer(200, big, "application/octet-stream"));
  // The Location points at another injected answer, so a redirect that was followed would change
  // both the returned status and the statuses the sink saw.
  fake.Inject("GET", "/moved", Injection::Answer(302, std::string(100'000, 'm')).Header("Location", "/big"));
  fake.Inject("GET", "/none", Injection::Answer(204));
  const Error full("disk full");
  struct Case {
    const char* name;
    std::string path;
    std::optional<bool> want;
    Error failWrite;
    size_t cap;
    int status;                // of the answer returned
    std::vector<int> begins;   // statuses the sink saw
    std::string body;          // what the sink got
    std::string wantErr;       // after "GET address: "
  } cases[] = {
      {"whole body in blocks", "/big", true, {}, 0, 200, {200}, big, ""},
      {"refused body", "/moved", false, {}, 0, 302, {302}, "", ""},
      {"no body", "/none", true, {}, 0, 204, {204}, "", ""},
      {"head refused with an error", "/big", std::nullopt, {}, 0, 0, {200}, "", "no thanks"},
      {"write fails", "/big", true, full, 0, 0, {200}, "", "disk full"},
      {"cap counts what the sink took", "/big", true, {}, 1'000'000, 0, {200}, "", "answer body exceeds 1000000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    sink.want = c.want;
    sink.failWrite = c.failWrite;
    HttpClient client;
    client.maxBodyBytes = c.cap;
    HttpRequest req;
    req.url = fake.BaseUrl() + c.path;
    req.bodySink = &sink;
    auto res = client.Do(Context::Background(), std::move(req));
    // Checked ahead of the error branch because the sink must see the head exactly once even when
    // the exchange then fails.
    EXPECT_EQ(sink.begins, c.begins);
    // For failing cases the table's `status` and `body` go unchecked; a capped download may
    // already have given the sink some blocks.
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Text(), fmt::format("GET {}{}: {}", fake.BaseUrl(), c.path, c.wantErr));
      if (c.failWrite) {
        EXPECT_TRUE(Is(res.error(), full));
        // One write means the exchange stopped at the first failed block.
        EXPECT_EQ(sink.writes, 1u);
      }
      continue;
    }
    ASSERT_OK(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_TRUE(res->body.empty());
    EXPECT_TRUE(sink.body == c.body) << "the sink got " << sink.body.size() << " bytes";
    if (c.status == 302) {
      EXPECT_EQ(sink.locationValue, "/big");
      ASSERT_NE(res->headers.Get("Location"), nullptr);
      EXPECT_EQ(*res->headers.Get("Location"), "/big");
    }
    if (c.status == 200) {
      // More than one write shows that the 3 MB body was not collected and handed over in one
      // piece.
      EXPECT_GT(sink.writes, 1u);
    }
  }
}

// A relative reference replaces the base's last segment and query: "seg1.m4s" lands in
// /api/v1/hls/, and "../media/x" climbs to /api/v1/media/x. A leading "@" stays part of the path
// and does not turn the base's host into user info. The scheme is lowercased while the host keeps
// its case, and a scheme the transport would refuse, such as ftp, still resolves.
TEST(ResolveReferenceTest, ReferencesAreReadAgainstTheBaseAddress) {
  const std::string base = "http://127.0.0.1:8080/api/v1/hls/rep?rep=orig&id=7";
  struct Case {
    std::string reference;
    std::optional<std::string> want;
  } cases[] = {
      {"/api/v1/media/url?id=7&rep=orig&chunk=1", "http://127.0.0.1:8080/api/v1/media/url?id=7&rep=orig&chunk=1"},
      {"seg1.m4s", "http://127.0.0.1:8080/api/v1/hls/seg1.m4s"},
      {"../media/x", "http://127.0.0.1:8080/api/v1/media/x"},
      {"/a/./b/../c", "http://127.0.0.1:8080/a/c"},
      {"@evil.example/x", "http://127.0.0.1:8080/api/v1/hls/@evil.example/x"},
      {"//evil.example/x", "http://evil.example/x"},
      {"https://storage.example/k?sig=1", "https://storage.example/k?sig=1"},
      {"HTTPS://Storage.example/k", "https://Storage.example/k"},
      {"ftp://files.example/x", "ftp://files.example/x"},
      {"http://user:pw@storage.example/x", "http://user:pw@storage.example/x"},
      {"has space", "http://127.0.0.1:8080/api/v1/hls/has%20space"},
      {"http://[::1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveReference(base, c.reference), c.want) << c.reference;
  }
  // A base that does not parse gives nothing, even for a reference that resolves well against a
  // valid one.
  EXPECT_EQ(ResolveReference("not an address", "/x"), std::nullopt);
}

}  // namespace
}  // namespace orvanta::api
