/*
 * Runs the REST client and its typed helpers against a fake service and checks what arrives there
 * as well as what the caller, the log and the session observer get back. A typical test injects an
 * answer for a method and path, sends a request through the fixture, then looks at the recorded
 * requests, the returned error or the captured log lines. The fixture gives each test its own
 * service, log capture and client, so nothing carries over between tests. The cases at the end
 * need no fixture: they use the transport, the page query and the header list directly.
 */
#include "api/rest.h"

#include <zlib.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/account_json.h"
#include "api/paging_json.h"
#include "api/rest_json.h"
#include "api/sync_listings_json.h"
#include "testing/fake_service.h"
#include "testing/wire_capture.h"
#include "utils/error_testing.h"
#include "utils/slog_testing.h"

namespace orvanta::api {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using fake::FakeService;
using fake::Injection;
using namespace std::chrono_literals;

// Small record used both as request body and as decoded answer. The floating-point field is there
// for a value that JSON cannot express, see UnencodableBodiesAreNotSent.
struct Echo {
  int32_t N = 0;
  double X = 0;
};
// The name given to Record matches the payload type named in the error text that
// UnencodableBodiesAreNotSent expects.
inline auto JsonFields(std::type_identity<Echo>) {
  return json::Record("Echo", json::Field("n", &Echo::N), json::Field("x", &Echo::X));
}

// The counter is atomic, so a test may read it whichever thread delivers the call.
class CountingObserver : public ApiClientObserver {
 public:
  void SessionInvalidated() override { ++calls; }
  std::atomic<int> calls{0};
};

constexpr std::string_view kUserAgent = "orvanta/linux (6.1) (core 1.6.4 dev)";

class RestTest : public ::testing::Test {
 protected:
  // Start returns an Error, which tests true when something went wrong, so ASSERT_FALSE demands
  // success. Calls of Send are read the same way.
  void SetUp() override {
    ASSERT_FALSE(fake.Start());
    rest = std::make_shared<RestClient>(fake.BaseUrl(), std::string(kUserAgent), log.logger);
  }

  // Sends a request whose answer is not read; its error.
  template <class B = NoJson>
  Error Send(const Context& c, std::string_view method, std::string_view path, int expected,
             const B* body = nullptr, std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) const {
    // With NoJson as the answer type the body is never decoded, so only the encoding, the exchange
    // and the status can fail here.
    auto answer = Request<NoJson>(c, *rest, method, path, expected, body, timeout);
    return answer ? Error() : answer.error();
  }

  // The status of a RestStatus error, or -1.
  static int StatusOf(const Error& err) {
    const auto* e = As<RestClientError>(err);
    return e ? e->StatusCode : -1;
  }

  // Members are destroyed in reverse order: the client goes before the log capture and the service
  // it was built on. Keep that order when adding fields.
  FakeService fake;
  slog_testing::Capture log{slog::LevelDebug};
  std::shared_ptr<RestClient> rest;
  Context ctx;
};

TEST_F(RestTest, ServiceRequestsCarryApiKeyUserAgentAndContentType) {
  rest->SetApiKey("key-1");
  ASSERT_FALSE(Send(ctx, "GET", "/api/v1/version", 200));
  // Changing the key between two requests shows that it is looked up for each request and not
  // fixed when the client is built.
  rest->SetApiKey("key-2");
  ASSERT_TRUE(GetStringRequest(ctx, *rest, "/api/v1/version", 200));

  auto sent = fake.RequestsTo("GET", "/api/v1/version");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(*sent[0].Header("X-API-KEY"), "key-1");
  EXPECT_EQ(*sent[1].Header("X-API-KEY"), "key-2");
  for (const auto& r : sent) EXPECT_EQ(*r.Header("User-Agent"), kUserAgent);
  EXPECT_EQ(*sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[1].Header("Content-Type"), nullptr) << "a string request sends no JSON header";
}

TEST_F(RestTest, AnEmptyApiKeyIsStillSent) {
  // The raw request head is captured here because the fake service drops headers with empty
  // values, which would hide the very header under test.
  fake::WireCapture wire;
  ASSERT_FALSE(wire.Start());
  rest->SetBaseUrl(wire.BaseUrl());
  rest->SetApiKey("key-1");
  // Passing no key after a real one must clear the old value; the header then stays, with nothing
  // after its colon.
  rest->SetApiKey(std::nullopt);
  ASSERT_FALSE(Send(ctx, "POST", "/api/v1/account/logout", 200));
  auto heads = wire.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_THAT(heads[0], HasSubstr("\r\nX-Api-Key:\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nUser-Agent: " + std::string(kUserAgent) + "\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nContent-Length: 0\r\n"));
}

TEST_F(RestTest, OtherHostsGetTheUserAgentButNoApiKey) {
  FakeService storage;
  ASSERT_FALSE(storage.Start());
  rest->SetApiKey("key-1");
  HttpRequest req;
  req.url = storage.BaseUrl() + "/blob?X-Signature=abc";
  // A caller's own User-Agent is set on purpose: the client has to replace it, so curl/8 must not
  // reach the other host.
  req.headers.Set("User-Agent", "curl/8");
  auto res = rest->Client().Do(ctx, req);
  ASSERT_OK(res);
  auto sent = storage.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("X-API-KEY"), nullptr);
  EXPECT_EQ(*sent[0].Header("User-Agent"), kUserAgent);
  EXPECT_EQ(sent[0].query, "X-Signature=abc");
}

TEST_F(RestTest, Only401sFromTheServiceOutsideTheLoginPathInvalidateTheSession) {
  FakeService storage;
  ASSERT_FALSE(storage.Start());
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    bool toStorage;
    bool withObserver;
    int calls;
  };
  // The login exemption covers that exact path, whatever the method: POST and GET on
  // /account/login give 0 calls, while /account/login/x gives 1. A query does not matter, and the
  // same path on another host counts for nothing. Without an observer there is no call and no
  // warning either.
  const Case cases[] = {
      {"account", "GET", "/api/v1/account", false, true, 1},
      {"account with query", "GET", "/api/v1/account?x=1", false, true, 1},
      {"login", "POST", "/api/v1/account/login", false, true, 0},
      {"login info", "GET", "/api/v1/account/login", false, true, 0},
      {"below the login path", "GET", "/api/v1/account/login/x", false, true, 1},
      {"object storage", "GET", "/api/v1/account", true, true, 0},
      {"no observer", "GET", "/api/v1/account", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh observer per row makes the count start at 0. In the row without one it exists but is
    // never registered, so that row really tests the missing warning.
    auto observer = std::make_shared<CountingObserver>();
    rest->SetObserver(c.withObserver ? observer : nullptr);
    // Drops the lines of the previous row, whose warning would otherwise satisfy or break the
    // checks of this one.
    log.writer->Clear();
    FakeService& target = c.toStorage ? storage : fake;
    std::string path = c.path;
    // Answers are injected by path alone, so "/api/v1/account?x=1" is cut to "/api/v1/account".
    // Without a question mark find gives npos and substr keeps the whole path.
    target.Inject(c.method, path.substr(0, path.find('?')), Injection::Answer(401, "no session"));

    Error err;
    if (c.toStorage) {
      HttpRequest req;
      req.method = c.method;
      req.url = storage.BaseUrl() + path;
      auto res = rest->Client().Do(ctx, req);
      // At this level a 401 is an ordinary answer; turning an unexpected status into an error is
      // the work of the request layer above.
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401);
    } else {
      err = Send(ctx, c.method, path, 200);
      EXPECT_EQ(StatusOf(err), 401);
    }
    EXPECT_EQ(observer->calls, c.calls);
    // The text is open at its end, so it matches /api/v1/account as well as
    // /api/v1/account/login/x.
    auto warn = HasSubstr("level=WARN msg=\"got 401, invalidating session\" url=/api/v1/account");
    if (c.calls > 0) {
      EXPECT_THAT(log.Lines(), Contains(warn));
    } else {
      EXPECT_THAT(log.Lines(), Not(Contains(HasSubstr("level=WARN"))));
    }
  }
}

TEST_F(RestTest, UnexpectedStatusesAreErrorsWithRedactedCappedBodies) {
  fake.Inject("GET", "/api/v1/account", Injection::Answer(500, R"({"apiKey":"s3cret","msg":"boom"})"));
  // The query carries a value that must show up neither in the error's URL field nor in its text.
  Error err = Send(ctx, "GET", "/api/v1/account?accessKey=abc", 200);
  ASSERT_TRUE(Is(err, ErrorKind::RestStatus));
  const auto* e = As<RestClientError>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Method, "GET");
  EXPECT_EQ(e->URL, fake.BaseUrl() + "/api/v1/account");
  EXPECT_EQ(e->StatusCode, 500);
  EXPECT_THAT(err.Text(), AllOf(::testing::StartsWith("unexpected status code from GET " + fake.BaseUrl() +
                                                      "/api/v1/account: 500, {"),
                                HasSubstr("boom"), Not(HasSubstr("s3cret")), Not(HasSubstr("abc"))));

  // The body has to be longer than kMaxErrorBody for the cut to show. What is kept is exactly the
  // first kMaxErrorBody characters, with no mark added for the rest.
  fake.Inject("GET", "/api/v1/version", Injection::Answer(503, std::string(5000, 'x')));
  err = Send(ctx, "GET", "/api/v1/version", 200);
  ASSERT_NE(As<RestClientError>(err), nullptr);
  EXPECT_EQ(As<RestClientError>(err)->Body, std::string(kMaxErrorBody, 'x'));
}

TEST_F(RestTest, RedirectsAreReturnedNotFollowed) {
  fake.Inject("GET", "/api/v1/account", Injection::Answer(302, "moved").Header("Location", "/api/v1/version"));
  Error err = Send(ctx, "GET", "/api/v1/account", 200);
  EXPECT_EQ(StatusOf(err), 302);
  EXPECT_EQ(As<RestClientError>(err)->Body, "moved");
  // A single recorded request proves that the Location address was not fetched.
  EXPECT_EQ(fake.Requests().size(), 1u);
}

TEST_F(RestTest, AnswersAreDecodedOnlyWhenARecordIsAsked) {
  fake.Inject("GET", "/api/v1/a", Injection::Answer(200, ""));
  // A Result tests true on success, the reverse of an Error: ASSERT_FALSE expects a failure here,
  // while EXPECT_FALSE on Send below expects success.
  auto out = Request<Echo>(ctx, *rest, "GET", "/api/v1/a", 200);
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrEOF())) << out.error().Text();

  // The same kind of answer passes when no record is asked for: the status is right and the text
  // is not looked at.
  fake.Inject("GET", "/api/v1/b", Injection::Answer(200, "not json"));
  EXPECT_FALSE(Send(ctx, "GET", "/api/v1/b", 200));

  fake.Inject("POST", "/api/v1/c", Injection::Answer(204));
  EXPECT_FALSE(RequestNoBodyNoResponse(ctx, *rest, "POST", "/api/v1/c"));

  // Two rules in one body: the key "N" fills the field declared as "n", so case is ignored, and
  // the second value after the first is left unread, so N is 4 and not 5.
  fake.Inject("GET", "/api/v1/d", Injection::Answer(200, R"({"N":4,"x":0.5} {"n":5})"));
  auto got = GetRequest<Echo>(ctx, *rest, "/api/v1/d", 200);
  ASSERT_OK(got);
  EXPECT_EQ(got->N, 4);
  EXPECT_EQ(got->X, 0.5);
}

TEST_F(RestTest, ConflictAnswersYieldTheirRecord) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    int wantStatus;
    int wantN;
    bool wantErr;
  };
  // Status 0 stands for an error that carries no status. The 507 row has a readable record, yet
  // wantN is 0: only 200 and 409 are decoded, and any other status becomes an error holding just
  // the status. In the undecodable row the status was fine, so the failure is the decoder's and
  // yields 0.
  const Case cases[] = {
      {"success", 200, R"({"n":1})", 200, 1, false},
      {"conflict with record", 409, R"({"n":5})", 409, 5, false},
      {"conflict without body", 409, "", 0, 0, true},  // the decoder's error (ErrEOF, below)
      {"quota", 507, R"({"n":9})", 507, 0, true},
      {"undecodable success", 200, "[", 0, 0, true},
  };
  // The status of the answer, or that of the RestStatus error (0 for any other error).
  auto statusOf = [](const Result<StatusAnswer<Echo>>& res) {
    if (res) return res->Status;
    const auto* rest = As<RestClientError>(res.error());
    return rest ? rest->StatusCode : 0;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Inject("POST", "/api/v1/media", Injection::Answer(c.status, c.body));
    // Only 200 is passed as expected; the helper itself adds 409 to the accepted statuses.
    auto res = RequestWithBodyStatus<Echo>(ctx, *rest, "POST", "/api/v1/media", Echo{1, 2}, 200);
    EXPECT_EQ(statusOf(res), c.wantStatus);
    EXPECT_EQ(res ? res->Value.N : 0, c.wantN);
    EXPECT_EQ(!res, c.wantErr);
  }
  // The table folds all errors without a status into 0, so the empty conflict is sent once more to
  // check which error it is.
  fake.Inject("POST", "/api/v1/media", Injection::Answer(409, ""));
  auto empty = RequestWithBodyStatus<Echo>(ctx, *rest, "POST", "/api/v1/media", Echo{}, 200);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), ErrEOF()));

  // A refused connection gives an error without any status, which callers can tell from a bad
  // answer by the missing RestClientError.
  rest->SetBaseUrl("http://127.0.0.1:1");  // nothing listens there
  auto res = RequestWithBodyStatus<Echo>(ctx, *rest, "POST", "/api/v1/media", Echo{}, 200);
  ASSERT_FALSE(res);
  EXPECT_EQ(statusOf(res), 0);
  EXPECT_EQ(As<RestClientError>(res.error()), nullptr);
}

TEST_F(RestTest, TimeoutsAndCancellationKeepTheirKinds) {
  // This limit applies when a call passes a timeout of 0, as Send does by default.
  EXPECT_EQ(rest->Client().timeout, kRequestTimeout);
  // The delay is far longer than the 100 ms limits below, so only a limit or a cancel can end
  // those calls early.
  fake.Inject("GET", "/api/v1/slow", Injection::Delay(10s));

  // kNoBody is typed, which lets B be deduced as NoJson; a bare nullptr in this position would not
  // compile.
  Error err = Send(ctx, "GET", "/api/v1/slow", 200, kNoBody, 100ms);
  EXPECT_TRUE(Is(err, ErrorKind::DeadlineExceeded)) << err.Text();
  EXPECT_THAT(err.Text(), HasSubstr("GET " + fake.BaseUrl() + "/api/v1/slow: "));

  // Here the limit comes from the context and not from the timeout argument, and the kind of error
  // must be the same.
  auto [deadline, cancelDeadline] = WithTimeout(ctx, 100ms);
  err = Send(deadline, "GET", "/api/v1/slow", 200);
  EXPECT_TRUE(Is(err, ErrorKind::DeadlineExceeded)) << err.Text();

  auto [cancellable, cancel] = WithCancel(ctx);
  // Send blocks this thread, so the cancel has to come from another one while the request is
  // waiting.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  err = Send(cancellable, "GET", "/api/v1/slow", 200);
  EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << err.Text();

  // Forgets the slow requests, so that the emptiness check below speaks only of the one made with
  // the already cancelled context.
  fake.ClearRequests();
  err = Send(cancellable, "GET", "/api/v1/version", 200);
  EXPECT_TRUE(Is(err, ErrorKind::Cancelled));
  EXPECT_TRUE(fake.Requests().empty()) << "a cancelled context sends nothing";
}

TEST_F(RestTest, UnencodableBodiesAreNotSent) {
  // JSON has no form for NaN, so encoding fails before the client is called: no request arrives
  // and not even a traffic line is written.
  Echo bad{1, std::nan("")};
  auto res = RequestWithBody<Echo>(ctx, *rest, "POST", "/api/v1/media", bad);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "failed to serialize http-request payload Echo: json: unsupported value: NaN");
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(RestTest, TrafficLinesAreRedacted) {
  fake.Inject("POST", "/api/v1/account/login",
              Injection::Answer(200, R"({"apiKey":"topsecret","email":"user@example.com"})"));
  rest->SetApiKey("the-api-key");
  // The email may appear in the log, the second value may not; both travel in the same body, so
  // redaction has to work field by field.
  LoginRequest req{"user@example.com", "c2PcofB6RUVzr9Nn", ""};
  ASSERT_FALSE(Send(ctx, "POST", "/api/v1/account/login?accessKey=zzz", 200, &req));

  // One exchange logs three lines in this order: the request with its body under the bare path,
  // the same request under its full address with the headers withheld, then the answer with its
  // duration.
  auto tails = log.Tails();
  ASSERT_EQ(tails.size(), 3u);
  EXPECT_THAT(tails[0], AllOf(HasSubstr("msg=\"🌐 ->\" url=/api/v1/account/login method=POST body="),
                              HasSubstr("user@example.com")));
  EXPECT_THAT(tails[1], HasSubstr("msg=\"🌐 ->\" url=" + fake.BaseUrl() +
                                  "/api/v1/account/login method=POST headers=redacted"));
  EXPECT_THAT(tails[2], AllOf(HasSubstr("msg=\"🌐 <-\" url=" + fake.BaseUrl() + "/api/v1/account/login method=POST"),
                              HasSubstr("duration="), HasSubstr("user@example.com")));
  // The four values reach the client by different ways: a field of the request body, a field of
  // the answer, the query and the key header. Each must be missing from every line.
  for (const auto& line : log.Lines()) {
    EXPECT_THAT(line, AllOf(Not(HasSubstr("c2PcofB6RUVzr9Nn")), Not(HasSubstr("topsecret")), Not(HasSubstr("zzz")),
                            Not(HasSubstr("the-api-key"))));
  }
}

// Sealed keys and encrypted names under their short keys, and signed addresses in any field,
// stay out of traffic lines and error texts; the rest of the answer is shown.
TEST_F(RestTest, SealedMaterialAndSignedAddressesStayOutOfTrafficAndErrors) {
  fake.Inject("GET", "/api/v1/collection/sync",
              Injection::Answer(200, R"({"nextCursor":"","hasNext":false,"result":[{"i":"3","n":"U0VBTEVETkFNRQ==",)"
                                     R"("k":"U0VBTEVES0VZ","cover":"4"}],"queryTime":"2026-01-02T03:04:05Z"})"));
  auto page = GetRequest<PageResult<Collection>>(ctx, *rest, "/api/v1/collection/sync", 200);
  ASSERT_OK(page);
  ASSERT_EQ(page->Result.size(), 1u);
  EXPECT_FALSE(page->Result[0].CryKey.empty()) << "redaction only touches the log";

  fake.Inject("GET", "/api/v1/media/upload",
              Injection::Answer(500, R"({"note":"retry https://b.s3.example/o?X-Amz-Credential=CRED1&)"
                                     R"(X-Amz-Signature=SIG1 later"})"));
  auto failed = GetStringRequest(ctx, *rest, "/api/v1/media/upload", 200);
  ASSERT_FALSE(failed);
  // Everything from the question mark up to the next space is replaced by one word, so both signed
  // values go while " later" stays.
  EXPECT_THAT(failed.error().Text(), HasSubstr("retry https://b.s3.example/o?redacted later"));

  ASSERT_FALSE(log.Lines().empty());
  // The absence checks below would also pass if no body were logged at all; this flag rules that
  // out.
  bool shown = false;
  for (const auto& line : log.Lines()) {
    EXPECT_THAT(line, AllOf(Not(HasSubstr("U0VBTEVETkFNRQ")), Not(HasSubstr("U0VBTEVES0VZ")), Not(HasSubstr("CRED1")),
                            Not(HasSubstr("SIG1"))));
    shown |= line.find("cover") != std::string::npos;
  }
  EXPECT_TRUE(shown) << "the record's other fields are logged";
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
size_t statusBytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The colon right after the name keeps a field from matching a longer one that begins the same
    // way, and the size test comes first so that the index stays in range.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      // The kernel gives the value in kB: "VmRSS:   2048 kB" becomes 2048 * 1024 = 2097152. stoull
      // skips the leading blanks and stops at the unit.
      return size_t(std::stoull(line.substr(field.size() + 1))) * 1024;
    }
  }
  return 0;
}

// Starts the peak resident size (VmHWM) again from the present one; false where the kernel does
// not offer that.
bool resetPeakResident() {
  std::ofstream reset("/proc/self/clear_refs");
  reset << "5";
  // The write is buffered, so a refusal by the kernel shows in the stream state only after the
  // flush; without it the result would be taken too early.
  reset.flush();
  return bool(reset);
}

// `n` zero bytes compressed as one gzip member: about n / 1000 bytes.
std::string gzipZeros(size_t n) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  // EXPECT is used because ASSERT needs a function returning void.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<unsigned char> zeros(1 << 20), buf(1 << 16);
  std::string out;
  // The same block of zeros is fed again and again, so a large n never needs n bytes of memory.
  // The last slice, which is empty for n = 0, carries Z_FINISH.
  for (size_t left = n;;) {
    size_t take = std::min(left, zeros.size());
    left -= take;
    z.next_in = zeros.data();
    z.avail_in = unsigned(take);
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // A completely filled output buffer may mean that more is pending, so deflate is called again
    // until it leaves room; only then is the slice used up.
    do {
      z.next_out = buf.data();
      z.avail_out = unsigned(buf.size());
      rc = deflate(&z, flush);
      out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (rc == Z_STREAM_END || left == 0) break;
  }
  deflateEnd(&z);
  return out;
}

// Answers far beyond any real one end at the answer cap with their error, and the process's
// resident memory grows by no more than the cap and a constant meanwhile, whether traffic is
// logged or not. An error answer below the cap keeps its status and shows only its start.
TEST_F(RestTest, HostileAnswerBodiesEndAtTheCapWithBoundedMemory) {
  constexpr size_t kMiB = size_t{1} << 20;
  // What a request may take besides the answer itself: the copy that joins a body read whole,
  // the transfer's own buffers and the fake service's side of the exchange.
  constexpr size_t kConstant = 48 * kMiB;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory resident in its quarantine (256 MiB by default) before it
  // is reused, with shadow memory of an eighth of it: every short-lived buffer of the exchange,
  // the fake service's included, counts until then.
  constexpr size_t kAllocatorSlack = 288 * kMiB;
#else
  constexpr size_t kAllocatorSlack = 0;
#endif
  // 1 GiB of zeros shrinks to about 1 MiB. Being that small on the wire, it can reach the cap only
  // if the unpacked bytes are counted.
  const std::string bomb = gzipZeros(1024 * kMiB);
  ASSERT_LT(bomb.size(), 2 * kMiB);
  fake.Inject("GET", "/api/v1/bomb",
              Injection::Answer(200, bomb, "application/json").Header("Content-Encoding", "gzip"));
  // Opening brackets without end: the expected error is that of the cap, so reading must stop
  // before a decoder meets the nesting.
  fake.Inject("GET", "/api/v1/endless", Injection::Answer(200, std::string(64 << 10, '[')).Repeat(-1));
  // Records with a secret, one per line, each 64 KiB long.
  std::string record = R"({"apiKey":"s3cret","note":")" + std::string(64 * 1024 - 40, 'x') + "\"}\n";
  // Both answers carry status 500. Above the cap the size error takes its place and the status is
  // lost; below it the status is kept.
  fake.Inject("GET", "/api/v1/huge-error", Injection::Answer(500, record).Repeat(1024));  // 64 MiB
  fake.Inject("GET", "/api/v1/error", Injection::Answer(500, record).Repeat(320));        // 20 MiB

  struct Case {
    std::string path;
    int status;  // 0: the cap ends it
  } cases[] = {{"/api/v1/bomb", 0}, {"/api/v1/endless", 0}, {"/api/v1/huge-error", 0}, {"/api/v1/error", 500}};
  for (slog::Level level : {slog::LevelDebug, slog::LevelWarn}) {
    // The fixture's capture is fixed at DEBUG, so each level gets its own capture and a client
    // logging to it.
    slog_testing::Capture traffic(level);
    RestClient client(fake.BaseUrl(), std::string(kUserAgent), traffic.logger);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (level == slog::LevelDebug ? " at DEBUG" : " at WARN"));
      // The peak is reset before the present size is read, so that it covers this exchange only.
      // Where the reset fails, just the memory check is skipped.
      const bool measured = resetPeakResident();
      const size_t before = statusBytes("VmRSS");
      // The cap, not the clock, must end these exchanges: no time limit that a slow machine
      // (a sanitized build under load reads 32 MiB in tens of seconds) could reach first.
      auto answer = Request<Echo>(ctx, client, "GET", c.path, 200, static_cast<const NoJson*>(nullptr), 1h);
      // Read at once, before the checks below allocate memory of their own.
      const size_t peak = statusBytes("VmHWM");
      ASSERT_FALSE(answer);
      if (c.status == 0) {
        EXPECT_EQ(answer.error().Text(),
                  fmt::format("GET {}{}: answer body exceeds {} bytes", fake.BaseUrl(), c.path, kMaxAnswerBytes));
      } else {
        EXPECT_EQ(StatusOf(answer.error()), c.status) << answer.error().Text();
        ASSERT_NE(As<RestClientError>(answer.error()), nullptr);
        EXPECT_EQ(As<RestClientError>(answer.error())->Body.size(), kMaxErrorBody);
        EXPECT_THAT(answer.error().Text(), AllOf(HasSubstr(R"({"apiKey":redacted,"note":"xxx)"), Not(HasSubstr("s3cret"))));
      }
      if (measured) {
        // The sizes are unsigned, so the subtraction is clamped: a peak of 90 MiB after 100 MiB
        // gives 0 and not a huge wrapped number.
        EXPECT_LT(peak - std::min(peak, before), kMaxAnswerBytes + kConstant + kAllocatorSlack)
            << "resident before " << before / kMiB << " MiB, peak " << peak / kMiB << " MiB";
      }
    }
    for (const std::string& line : traffic.Lines()) {
      EXPECT_LT(line.size(), 2 * kMaxShownBody);  // text bodies: their escapes add little
      EXPECT_THAT(line, Not(HasSubstr("s3cret")));
    }
    // Makes sure that at DEBUG the loop above had answer lines to check.
    if (level == slog::LevelDebug) {
      EXPECT_THAT(traffic.Lines(), Contains(HasSubstr("🌐 <-")));
    }
  }
}

TEST_F(RestTest, SettersMayRunWhileRequestsAreInFlight) {
  std::atomic<bool> stop{false};
  std::jthread flipper([&] {
    // Rewrites the key without pause while four workers send ten requests each.
    for (int i = 0; !stop; ++i) rest->SetApiKey(i % 2 ? "odd" : "even");
  });
  std::vector<std::jthread> workers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (Send(ctx, "GET", "/api/v1/version", 200)) ++failures;
      }
    });
  }
  // Destroying a jthread joins it, so all requests are done here, with the key changing until the
  // last one. Only then is the flipper told to stop; joining it before setting the flag would wait
  // for ever.
  workers.clear();
  stop = true;
  flipper.join();
  EXPECT_EQ(failures, 0);
  for (const auto& r : fake.Requests()) {
    // The fake's server drops headers with empty values, so an empty key arrives as none.
    const auto header = r.Header("X-API-KEY");
    std::string key = header ? std::string(*header) : "";
    // A key must arrive whole. The empty one is possible for requests sent before the first
    // SetApiKey.
    EXPECT_TRUE(key == "" || key == "odd" || key == "even") << key;
  }
}

TEST(TransportTest, RefusesPlainHttpBeyondTheLocalMachineAndOtherSchemes) {
  struct Case {
    const char* url;
    const char* error;
  };
  // A private network address is not the local machine, and a local address does not excuse
  // another scheme. The query is missing from the expected text, so token=1 does not leak into
  // errors.
  const Case cases[] = {
      {"http://example.com/x?token=1", "GET http://example.com/x: plain http is only allowed to the local machine"},
      {"http://10.0.0.1:8383/x", "GET http://10.0.0.1:8383/x: plain http is only allowed to the local machine"},
      {"ftp://127.0.0.1/x", "GET ftp://127.0.0.1/x: unsupported protocol scheme \"ftp\""},
      {"not a url", "GET not a url: invalid address"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = c.url;
    // A bare HttpClient is used, which shows that these rules belong to the transport and hold
    // without a RestClient.
    auto res = HttpClient{}.Do(Context(), req);
    ASSERT_FALSE(res) << c.url;
    EXPECT_EQ(res.error().Text(), c.error);
  }
  HttpRequest bad;
  bad.method = "GE T";
  bad.url = "http://127.0.0.1:1/";
  EXPECT_FALSE(HttpClient{}.Do(Context(), bad));
}

TEST(PageRequestTest, ToQueryEncodesTheTexts) {
  struct Case {
    PageRequest req;
    const char* query;
  };
  // The cursor is escaped, so its "&count=1" turns into %26count%3D1 and cannot add a second
  // count; a space becomes %20. An empty cursor is still sent, as "cursor=".
  const Case cases[] = {
      {{"abc", 2000, "updatedAt", "asc"}, "?cursor=abc&sortField=updatedAt&sortDirection=asc&count=2000"},
      {{"", 2000, "updatedAt", "asc"}, "?cursor=&sortField=updatedAt&sortDirection=asc&count=2000"},
      {{"a&count=1 b/+", 10, "updatedAt", "desc"},
       "?cursor=a%26count%3D1%20b%2F%2B&sortField=updatedAt&sortDirection=desc&count=10"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.req.ToQuery(), c.query);
}

TEST(HeadersTest, NamesAreCanonicalAndMatchedWithoutCase) {
  Headers h;
  h.Add("x-api-key", "a");
  // Set finds the field added under another spelling and replaces its value, so two fields remain
  // in the order of their first use.
  h.Set("X-API-KEY", "b");
  h.Add("content-type", "c");
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[0].first, "X-Api-Key");
  EXPECT_EQ(*h.Get("x-Api-KEY"), "b");
  EXPECT_EQ(h.Fields()[1].first, "Content-Type");
  EXPECT_EQ(h.Get("Accept"), nullptr);
}

}  // namespace
}  // namespace orvanta::api
