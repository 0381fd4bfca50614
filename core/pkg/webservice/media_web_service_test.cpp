/*
 * Drives the local media web service over real HTTP on the loopback, with a fake service as its
 * upstream and a real file cache behind it. A test first puts content on the fake and a matching
 * row in the local database, then sends requests and compares status, headers and body. The
 * X-Cache-Hit header, the cache contents and the fake's request log together tell whether an
 * answer came from the cache or from upstream. The fixture's offline and throwing flags are read
 * through a callback at request time, so a test can change the connection between two requests.
 */
#include "webservice/media_web_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/http.h"
#include "cache/access_cache.h"
#include "cache/file_cache.h"
#include "db/repo_testing.h"
#include "media_cache/download_testing.h"
#include "platform/desktop_platform.h"
#include "platform/image_testing.h"
#include "platform/measuring_platform.h"
#include "testing/fake_service.h"
#include "utils/fs_testing.h"
#include "utils/temp_dir_testing.h"
#include "webservice/listener.h"

namespace orvanta::webservice {
namespace {

using fake::Injection;
using fs_testing::ReadBytes;
using media_cache::download_testing::MediaKey;
using media_cache::download_testing::Pattern;
using media_cache::download_testing::SignIn;
using media_cache::download_testing::Text;
using media_cache::download_testing::Upload;
using temp_dir_testing::TempDir;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr int64_t kGiB = 1'073'741'824;

// What a request came back with. The status stays 0 when no HTTP answer arrived at all, so a check
// of the status fails as well.
struct Answer {
  int status = 0;
  std::string body;
  api::Headers headers;
  // Gives "" both for a header that is absent and for one that is empty; the tests use this to
  // expect that no Content-Range or X-Cache-Hit was sent.
  std::string Header(std::string_view name) const {
    const std::string* v = headers.Get(name);
    return v ? *v : "";
  }
};

// Builds a new fake, cache and service for each test and shares only the image on disk. The
// repository, database, context and log come from the base fixture.
class MediaWebServiceTest : public db::repo_testing::RepoFixture {
 protected:
  static void SetUpTestSuite() {
    // Written once per suite and only read by the tests, which upload its bytes as the "1920le"
    // preview and compare answers with them.
    media_ = new TempDir("webservice_media");
    platform::image_testing::Save(platform::image_testing::MarkedImage(640, 480), media_->Join("1920le.webp"));
  }
  static void TearDownTestSuite() {
    delete media_;
    // Cleared so that a repeated run of the suite in the same process does not see a dangling
    // pointer.
    media_ = nullptr;
  }

  void SetUp() override {
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so the tests use service and
    // the caches without null checks.
    ASSERT_OK(SignIn(fake, api));

    desktop = std::make_shared<platform::DesktopPlatform>("device", dir.Join("data"), log.logger, false);
    auto files = cache::NewFileSystemCache(desktop->CacheDirectory().value());
    ASSERT_OK(files);
    fileCache = *files;
    accessCache = cache::NewAccessCache(repo, fileCache, kGiB, log.logger);
    auto mediaProvider = std::make_shared<media_cache::Provider>(
        accessCache, std::make_shared<platform::MeasuringPlatform>(desktop, log.logger), desktop, log.logger,
        desktop->Tools());
    // Runs on whichever thread asks for the connection type, while the test thread changes the
    // flags; that is why both are atomic. throwing is looked at first and wins over offline.
    auto connection = [this] {
      if (throwing.load()) throw std::runtime_error("connection type unknown");
      return std::string(offline.load() ? "offline" : "wifi");
    };
    thumbs = media_cache::NewThumbnailCacheProvider(accessCache, repo, api, mediaProvider, connection, log.logger);
    // Takes the same callback as the thumbnail provider, so one change of a flag applies to both.
    service = NewMediaWebService(repo, api, accessCache, thumbs, connection, log.logger);
  }

  // A library row of a medium on the service; the new local id.
  int64_t Seed(int64_t remoteID, int64_t type, int64_t format) {
    // Stays 0 if the insert fails. The failure is recorded with EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    int64_t id = 0;
    // The remote id is bound as text, which is why a later lookup compares it with a quoted
    // '5009'. RETURNING hands back the new row id without a second query.
    Error err = lib.Db()
                    .QueryRowContext(ctx,
                                     "INSERT INTO media (remote_id, key, type, format, state, file_name, local_bucket) "
                                     "VALUES (?, ?, ?, ?, 1, 'video.mp4', '') RETURNING id",
                                     std::to_string(remoteID), MediaKey(), type, format)
                    .Scan(id);
    EXPECT_OK(err);
    return id;
  }

  // A GET of this service with the landed HTTP client: the path with its query, and the token.
  Answer Get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The token is appended with "&", so the path must already have a query: "/api/v1/face?id=1"
    // works, a path without "?" would not carry a token parameter.
    return GetAsIs(path + "&token=" + service->Secret(), std::move(headers));
  }
  // A GET of this service with the path and query as given.
  Answer GetAsIs(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    api::HttpRequest req;
    req.url = service->BaseUrl() + path;
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    auto res = api::HttpClient{}.Do(Context::Background(), std::move(req));
    // Only a failed exchange ends here; an error status such as 404 is an ordinary Answer. Tests
    // that expect the connection itself to fail must call HttpClient directly, or this would fail
    // them.
    if (!res) {
      ADD_FAILURE() << res.error().Text();
      return {};
    }
    return {res->status, res->body, res->headers};
  }

  // Two video representations of a format-1 item (default "1920le"): their segments.
  struct Video {
    // Requests name the item by its remote id, cache keys by this local one.
    int64_t localID = 0;
    // The index is the chunk number in the URL; chunk 0 is the one the playlist names in
    // EXT-X-MAP.
    std::vector<Bytes> orig, preview;
  };
  Video UploadVideo(int64_t remoteID) {
    Video v;
    // All six segments differ in size and pattern, so an answer from the wrong chunk or the wrong
    // representation cannot compare equal.
    v.orig = {Pattern(900, 1), Pattern(70'000, 2), Pattern(50'000, 3)};
    v.preview = {Pattern(600, 4), Pattern(40'000, 5), Pattern(30'000, 6)};
    Upload(fake, remoteID, {{"1920le", ReadBytes(media_->Join("1920le.webp"))}}, {{"orig", v.orig}, {"1920le", v.preview}},
           1500);
    v.localID = Seed(remoteID, 1, 1);
    return v;
  }

  // Log lines written by the request handlers, such as "interceptor playlist-request". An empty
  // result shows that no handler got as far as logging.
  std::vector<std::string> handlerLines() const {
    std::vector<std::string> out;
    for (const std::string& line : log.Tails()) {
      if (line.find("interceptor ") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  static TempDir* media_;
  // Members are destroyed in reverse order: the fixture lets go of the service first, while the
  // flags its callback reads, the fake and this directory still exist.
  TempDir dir{"webservice_test"};
  fake::FakeService fake;
  api::ApiClient api{std::make_shared<api::RestClient>("", "orvanta/test", log.logger)};
  std::atomic<bool> offline{false};
  std::atomic<bool> throwing{false};
  std::shared_ptr<platform::DesktopPlatform> desktop;
  std::shared_ptr<cache::FileSystemCache> fileCache;
  std::shared_ptr<cache::AccessCache> accessCache;
  std::shared_ptr<media_cache::ThumbnailCacheProvider> thumbs;
  std::shared_ptr<MediaWebService> service;
};

TempDir* MediaWebServiceTest::media_ = nullptr;

TEST_F(MediaWebServiceTest, ListensOnTheLoopbackWithAFreshToken) {
  EXPECT_THAT(service->BaseUrl(), StartsWith("http://127.0.0.1:"));
  EXPECT_EQ(service->Secret().size(), 30u);
  EXPECT_THAT(log.Tails(), Contains(HasSubstr("level=INFO msg=\"Listening on " + service->BaseUrl() + "\"")));
  // The listening backlog was raised past the server's 5 (a failure would be logged).
  EXPECT_THAT(log.Tails(), Not(Contains(HasSubstr("short connection backlog"))));
  const int port = std::stoi(service->BaseUrl().substr(service->BaseUrl().rfind(':') + 1));
  EXPECT_OK(WidenListenBacklog(port));
  // Relies on nothing listening on port 1 of the test machine.
  EXPECT_EQ(WidenListenBacklog(1).Text(), "no socket listens on 127.0.0.1:1");
  // No other socket shares the port, not even one that asks for SO_REUSEPORT itself.
  {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    int yes = 1;
    // On Linux a port is shared only if every socket on it has set SO_REUSEPORT. With the option
    // set here, a bind that succeeded would mean the service's own socket allows sharing.
    ASSERT_EQ(::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes), 0);
    ASSERT_EQ(::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int bound = ::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(sock);
    EXPECT_EQ(bound, -1);
    EXPECT_EQ(err, EADDRINUSE);
  }
  // Created while the first service still holds its port, so the two addresses have to differ.
  auto other = NewMediaWebService(repo, api, accessCache, thumbs, [] { return std::string("wifi"); }, log.logger);
  EXPECT_NE(other->Secret(), service->Secret());
  EXPECT_NE(other->BaseUrl(), service->BaseUrl());

  log.writer->Clear();
  const std::string url = service->GetRemoteMediaUrl("5001", "1920le");
  EXPECT_EQ(url, service->BaseUrl() + "/api/v1/media/url?id=5001&rep=1920le&token=" + service->Secret());
  // The caller gets the full URL, but the logged copy ends right after "token=".
  EXPECT_THAT(log.Tails(), Contains(HasSubstr("msg=\"called GetRemoteMediaUrl\" id=5001 rep=1920le result=\"" +
                                              service->BaseUrl() + "/api/v1/media/url?id=5001&rep=1920le&token=\"")));
}

TEST_F(MediaWebServiceTest, ATokenThatDiffersIsRefusedBeforeAnyWork) {
  UploadVideo(5001);
  std::string oneOff = service->Secret();
  // Changes one character in the middle and keeps the length, so neither a length check nor a
  // comparison of the first characters would catch it.
  oneOff[17] = oneOff[17] == 'a' ? 'b' : 'a';
  const std::string path = "/api/v1/hls/rep?id=5001";
  // In order: no token, an empty one, one character off, one too long, the first character
  // missing, and the right value under a parameter name in the wrong case.
  const std::vector<std::string> tokens = {"", "&token=", "&token=" + oneOff, "&token=" + service->Secret() + "x",
                                           "&token=" + service->Secret().substr(1), "&Token=" + service->Secret()};
  for (const std::string& token : tokens) {
    for (const std::string& route : {path, std::string("/api/v1/media/url?id=5001&chunk=1"), std::string("/api/v1/face?id=1")}) {
      SCOPED_TRACE(route + token);
      // Sent with GetAsIs because Get would add the valid token. No face has been stored, yet the
      // face route answers 401 too, so the token is checked before the lookup.
      Answer a = GetAsIs(route + token);
      EXPECT_EQ(a.status, 401);
      EXPECT_EQ(a.body, "Unauthorized\n");
    }
  }
  EXPECT_THAT(handlerLines(), IsEmpty());
  // Nothing went upstream either: a refused request costs no download.
  EXPECT_THAT(fake.Requests(), IsEmpty());
}

TEST_F(MediaWebServiceTest, PlaylistsAreRewrittenCachedAsFetchedAndServedOffline) {
  const Video v = UploadVideo(5002);
  const std::string own = service->BaseUrl();
  const std::string token = "&token=" + service->Secret();
  // Without rep the item's default representation is meant, here "1920le", as the rewritten URLs
  // below show.
  Answer first = Get("/api/v1/hls/rep?id=5002");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("X-Cache-Hit"), "false");
  EXPECT_EQ(first.Header("Content-Type"), "application/vnd.apple.mpegurl");
  // The fake names 1.5 s segments with a target duration of 2; the parts are asked of this
  // service with the token.
  EXPECT_THAT(first.body, HasSubstr("#EXT-X-TARGETDURATION:2\n"));
  EXPECT_THAT(first.body, HasSubstr("#EXT-X-MAP:URI=\"" + own + "/api/v1/media/url?id=5002&rep=1920le&chunk=0" + token + "\""));
  EXPECT_THAT(first.body, HasSubstr("\n" + own + "/api/v1/media/url?id=5002&rep=1920le&chunk=2" + token + "\n"));
  // The playlist key is made from the local id alone, with no representation in it. Only the
  // default may therefore be stored, or one representation would overwrite the other.
  const std::string cached = Text(cache::GetByteSlice(*accessCache, cache::NewPlaylistKey(v.localID)).value());
  // Each service makes its own token and port, so a rewritten playlist kept in the cache would
  // point a later service's player to the wrong place. The rewriting has to be done on each
  // answer.
  EXPECT_THAT(cached, Not(HasSubstr("token"))) << "the cache holds the playlist as fetched";
  EXPECT_EQ(fake.RequestsTo("GET", "/api/v1/hls/rep").size(), 1u);

  offline = true;
  // An empty rep counts as absent and finds the cached default playlist. The request count below
  // stays at 1.
  Answer again = Get("/api/v1/hls/rep?id=5002&rep=");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.Header("X-Cache-Hit"), "true");
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(fake.RequestsTo("GET", "/api/v1/hls/rep").size(), 1u);

  // The other representation is never answered from, nor stored in, the cache.
  Answer orig = Get("/api/v1/hls/rep?id=5002&rep=orig");
  EXPECT_EQ(orig.status, 500);
  EXPECT_EQ(orig.body, "offline and item not cached\n");
  offline = false;
  orig = Get("/api/v1/hls/rep?id=5002&rep=orig");
  EXPECT_EQ(orig.status, 200);
  EXPECT_EQ(orig.Header("X-Cache-Hit"), "false");
  EXPECT_THAT(orig.body, HasSubstr("rep=orig&chunk=1" + token));
  // Fetching "orig" online has left the cached default playlist as it was.
  EXPECT_EQ(Text(cache::GetByteSlice(*accessCache, cache::NewPlaylistKey(v.localID)).value()), cached);

  EXPECT_EQ(Get("/api/v1/hls/rep?id=777").body, "media not found\n");
  // An id that is not a number is answered like an unknown item, not as a bad request.
  EXPECT_EQ(Get("/api/v1/hls/rep?id=abc").status, 404);
}

TEST_F(MediaWebServiceTest, PlaylistLinesAndDurationsAsTheServiceWroteThem) {
  UploadVideo(5);
  const std::string own = service->BaseUrl();
  const std::string token = "&token=" + service->Secret();
  // In the first case the target duration rises from 6 to 7, because the longest segment, 6.006 s,
  // is rounded up. The second case has no target duration line and none is added; the fake's
  // address is replaced by this service's.
  struct Case {
    std::string name, fetched, served;
  } cases[] = {
      {"a bare segment path", "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:4.2,\n/api/v1/media/url?id=5&rep=orig&chunk=3\n"
                              "#EXTINF:6.006,\n/api/v1/media/url?id=5&rep=orig&chunk=4\n",
       "#EXTM3U\n#EXT-X-TARGETDURATION:7\n#EXTINF:4.2,\n" + own + "/api/v1/media/url?id=5&rep=orig&chunk=3" + token +
           "\n#EXTINF:6.006,\n" + own + "/api/v1/media/url?id=5&rep=orig&chunk=4" + token + "\n"},
      {"the service's base address in full",
       "#EXTINF:2.0,\n" + fake.BaseUrl() + "/api/v1/media/url?id=5&rep=orig&chunk=1\n",
       "#EXTINF:2.0,\n" + own + "/api/v1/media/url?id=5&rep=orig&chunk=1" + token + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases ask for "orig", which is not cached, so each one reaches the fake. With the
    // default representation the second case would get the first one's playlist.
    fake.Inject("GET", "/api/v1/hls/rep", Injection::Answer(200, c.fetched, "application/vnd.apple.mpegurl"));
    Answer a = Get("/api/v1/hls/rep?id=5&rep=orig");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.served);
  }
}

TEST_F(MediaWebServiceTest, SegmentsOfEitherRepresentationComeBackAsUploaded) {
  const Video v = UploadVideo(5003);
  for (size_t i = 0; i < v.preview.size(); ++i) {
    Answer a = Get(fmt::format("/api/v1/media/url?id=5003&rep=1920le&chunk={}", i));
    ASSERT_EQ(a.status, 200) << a.body;
    // Each chunk is asked for the first time here, so each must be a miss, and the miss stores it
    // for the checks below.
    EXPECT_EQ(a.Header("X-Cache-Hit"), "false");
    EXPECT_EQ(a.Header("Content-Type"), "video/mp4");
    EXPECT_TRUE(a.body == Text(v.preview[i])) << i;
  }
  const cache::Key chunk1 = cache::NewVideoChunkKey(v.localID, 1);
  EXPECT_EQ(Text(cache::GetByteSlice(*accessCache, chunk1).value()), Text(v.preview[1]));

  // "orig" is not the item's default: served, never stored over the cached "1920le" segment.
  for (int round = 0; round < 2; ++round) {
    Answer orig = Get("/api/v1/media/url?id=5003&rep=orig&chunk=1");
    ASSERT_EQ(orig.status, 200) << orig.body;
    EXPECT_EQ(orig.Header("X-Cache-Hit"), "false");
    EXPECT_TRUE(orig.body == Text(v.orig[1]));
  }
  EXPECT_EQ(Text(cache::GetByteSlice(*accessCache, chunk1).value()), Text(v.preview[1]));
  // Offline, the two representations part: the default segment comes from the cache, the other has
  // no copy to fall back on.
  offline = true;
  Answer hit = Get("/api/v1/media/url?id=5003&rep=1920le&chunk=1");
  EXPECT_EQ(hit.Header("X-Cache-Hit"), "true");
  EXPECT_TRUE(hit.body == Text(v.preview[1]));
  Answer miss = Get("/api/v1/media/url?id=5003&rep=orig&chunk=1");
  EXPECT_EQ(miss.status, 500);
  EXPECT_EQ(miss.body, "offline and item not cached\n");
}

TEST_F(MediaWebServiceTest, TheImageOfAnItemIsItsPreviewWhateverRepSays) {
  UploadVideo(5004);
  const Bytes webp = ReadBytes(media_->Join("1920le.webp"));
  // No chunk parameter means the still image, even for a video item.
  Answer miss = Get("/api/v1/media/url?id=5004&rep=250h");
  ASSERT_EQ(miss.status, 200) << miss.body;
  EXPECT_EQ(miss.Header("X-Cache-Hit"), "false");
  EXPECT_EQ(miss.Header("Content-Type"), "image/webp");
  EXPECT_TRUE(miss.body == Text(webp));
  // The client asked for "250h", but upstream was asked for "1920le".
  EXPECT_EQ(fake.RequestsTo("GET", "/api/v1/media/url")[0].query, "id=5004&rep=1920le");
  offline = true;
  // Yet another rep value, and still a hit: for images the parameter does not decide which cached
  // entry is used.
  Answer hit = Get("/api/v1/media/url?id=5004&rep=orig");
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(hit.Header("X-Cache-Hit"), "true");
  EXPECT_EQ(hit.Header("Content-Type"), "image/webp");
  EXPECT_TRUE(hit.body == Text(webp));
}

TEST_F(MediaWebServiceTest, RefusedAndFailedMediaRequests) {
  const Video v = UploadVideo(5005);
  // A malformed chunk is a 400 and an unknown or malformed id a 404. A 404 from upstream becomes a
  // 500 whose text names the upstream URL, without this service's token.
  struct Case {
    std::string name;
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"chunk not a number", "/api/v1/media/url?id=5005&rep=1920le&chunk=abc", 400,
       "invalid mediaDataContent id abc: parsing \"abc\": invalid syntax\n"},
      {"negative chunk", "/api/v1/media/url?id=5005&rep=1920le&chunk=-1", 400,
       "invalid mediaDataContent id -1: parsing \"-1\": negative segment number\n"},
      {"unknown item", "/api/v1/media/url?id=9&rep=1920le&chunk=1", 404, "No media found\n"},
      {"id not a number", "/api/v1/media/url?id=x5005", 404, "No media found\n"},
      {"no such segment", "/api/v1/media/url?id=5005&rep=1920le&chunk=7", 500,
       "failed to download " + fake.BaseUrl() + "/api/v1/media/url?id=5005&rep=1920le&chunk=7: bad status code: 404\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Get(c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  // The failed download must leave no entry, or a later request would be served an error or an
  // empty segment as a hit.
  EXPECT_FALSE(fileCache->Has(cache::NewVideoChunkKey(v.localID, 7)));

  // An exception in a handler ends as a 500, and the server goes on.
  throwing = true;
  // Chunk 2 has not been requested before in this test, so it cannot be in the cache and the
  // handler has to ask for the connection type, which throws.
  Answer thrown = Get("/api/v1/media/url?id=5005&rep=1920le&chunk=2");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "internal server error\n");
  // The client sees only a general message; the reason is found in the log.
  EXPECT_THAT(log.Tails(), Contains(AllOf(HasSubstr("level=ERROR msg=\"local media service request failed\""),
                                          HasSubstr("err=\"connection type unknown\""))));
  throwing = false;
  // The same request now succeeds, so the exception left neither a bad cache entry nor a dead
  // server behind.
  EXPECT_EQ(Get("/api/v1/media/url?id=5005&rep=1920le&chunk=2").status, 200);
}

TEST_F(MediaWebServiceTest, RangesOfACachedSegment) {
  const Video v = UploadVideo(5006);
  const std::string whole = Text(v.preview[1]);
  // Puts the segment into the cache before the ranges are tried on it.
  ASSERT_EQ(Get("/api/v1/media/url?id=5006&rep=1920le&chunk=1").status, 200);
  const size_t n = whole.size();
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    std::string body;
  } cases[] = {
      {"bytes=0-9", 206, fmt::format("bytes 0-9/{}", n), whole.substr(0, 10)},
      {fmt::format("bytes={}-{}", n - 10, n + 1000), 206, fmt::format("bytes {}-{}/{}", n - 10, n - 1, n), whole.substr(n - 10)},
      {"bytes=100-", 206, fmt::format("bytes 100-{}/{}", n - 1, n), whole.substr(100)},
      {"bytes=-5", 206, fmt::format("bytes {}-{}/{}", n - 5, n - 1, n), whole.substr(n - 5)},
      {fmt::format("bytes=-{}", n + 5), 206, fmt::format("bytes 0-{}/{}", n - 1, n), whole},
      {fmt::format("bytes={}-{}", n, n + 10), 416, fmt::format("bytes */{}", n), ""},
      {fmt::format("bytes={}-", n + 1), 416, fmt::format("bytes */{}", n), ""},
      {"bytes=0-9,20-29", 200, "", whole},
      {fmt::format("bytes=0-9,{}-{}", n + 1, n + 2), 200, "", whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Answer a = Get("/api/v1/media/url?id=5006&rep=1920le&chunk=1", {{"Range", c.range}});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Header("Content-Range"), c.contentRange);
    // Compared inside EXPECT_TRUE so that a mismatch prints a size and not 40000 raw bytes.
    EXPECT_TRUE(a.body == c.body) << a.body.size() << " bytes";
  }
  // Many ranges are not multiplied into the answer.
  std::string many = "bytes=0-";
  // Together with the first one this makes 501 ranges that each cover the whole segment; answered
  // one by one they would be about 20 MB for one small request.
  for (int i = 0; i < 500; ++i) many += ",0-";
  Answer bomb = Get("/api/v1/media/url?id=5006&rep=1920le&chunk=1", {{"Range", many}});
  EXPECT_EQ(bomb.status, 200);
  EXPECT_EQ(bomb.body.size(), n);
}

TEST_F(MediaWebServiceTest, AHundredConcurrentRequests) {
  const Video v = UploadVideo(5007);
  for (size_t i = 0; i < v.preview.size(); ++i) {
    // Caches the three segments first. The playlist is left out on purpose of this loop, so the
    // first playlist requests below may meet an empty cache at the same time.
    ASSERT_EQ(Get(fmt::format("/api/v1/media/url?id=5007&rep=1920le&chunk={}", i)).status, 200);
  }
  std::vector<std::thread> clients;
  // Sized before the threads start and never resized; each thread writes only its own element, so
  // no lock is needed.
  std::vector<Answer> answers(100);
  for (size_t i = 0; i < answers.size(); ++i) {
    // i is captured by value because the loop goes on changing it while the thread runs.
    clients.emplace_back([&, i] {
      // Every fourth request is a playlist, 25 of the 100. The rest cycle through the chunks: i =
      // 5 asks for chunk 2, i = 7 for the playlist.
      const std::string path = i % 4 == 3 ? "/api/v1/hls/rep?id=5007"
                                          : fmt::format("/api/v1/media/url?id=5007&rep=1920le&chunk={}", i % 3);
      answers[i] = Get(path);
    });
  }
  // All threads have to end before answers is read.
  for (auto& t : clients) t.join();
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].status, 200) << i;
    if (i % 4 != 3) {
      EXPECT_TRUE(answers[i].body == Text(v.preview[i % 3])) << i;
    }
  }
}

TEST_F(MediaWebServiceTest, FaceCropsFromThePreview) {
  Upload(fake, 5008, {{"1920le", ReadBytes(media_->Join("1920le.webp"))}});
  const int64_t item = Seed(5008, 0, 0);
  ASSERT_OK(repo->InsertFaceRecognition(ctx, item, {{0.25, 0.2}, {0.45, 0.45}}, std::vector<float>(128, 0.1f), 1, "1920le"));
  // The face route takes the id of the face row, not of the media item, so it is read back here.
  const int64_t face = Scalar<int64_t>("SELECT id FROM face_embeddings WHERE media_id = ?", item);

  Answer crop = Get(fmt::format("/api/v1/face?id={}", face));
  ASSERT_EQ(crop.status, 200) << crop.body;
  EXPECT_EQ(crop.Header("Content-Type"), "image/jpeg");
  // Unlike the media and playlist routes, this one does not report cache hits.
  EXPECT_EQ(crop.Header("X-Cache-Hit"), "");
  ASSERT_GE(crop.body.size(), 2u);
  // FF D8 opens every JPEG. The cast is needed because char may be signed, and 0xFF would then
  // compare as -1.
  EXPECT_EQ(uint8_t(crop.body[0]), 0xFF);
  EXPECT_EQ(uint8_t(crop.body[1]), 0xD8);

  Answer unknown = Get("/api/v1/face?id=424242");
  // An unknown face is a 500, whereas an unknown media item is a 404.
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body, "face with id 424242 not found\n");

  // A service built without a thumbnail provider must start and answer with an error instead of
  // crashing. The face id is a valid one, so the missing provider is the only reason to fail.
  auto bare = NewMediaWebService(repo, api, accessCache, nullptr, [] { return std::string("wifi"); }, log.logger);
  api::HttpRequest req;
  // Put together by hand because Get always talks to the fixture's service with that service's
  // token.
  req.url = fmt::format("{}/api/v1/face?id={}&token={}", bare->BaseUrl(), face, bare->Secret());
  auto res = api::HttpClient{}.Do(ctx, std::move(req));
  ASSERT_OK(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "thumbnail provider not available\n");
}

TEST_F(MediaWebServiceTest, StopEndsWithinItsLimitAndCancelsAStalledDownload) {
  UploadVideo(5009);
  // The delay sits on the storage path the segment is downloaded from. Five minutes is far beyond
  // the limit given to Stop, so the test cannot pass by the download simply finishing.
  fake.Inject("GET", "/storage/5009/chunks/1920le/0001", Injection::Delay(std::chrono::minutes(5)));
  Answer stalled;
  std::thread player([&] { stalled = Get("/api/v1/media/url?id=5009&rep=1920le&chunk=1"); });
  // Stop must meet a download in progress; without this wait it could run before the request had
  // arrived.
  ASSERT_TRUE(fake.WaitForRequests("GET", "/storage/5009/chunks/1920le/0001", 1));

  auto [limited, cancel] = WithTimeout(ctx, std::chrono::milliseconds(300));
  // The request is still running when the 300 ms are over, so Stop reports DeadlineExceeded and
  // the download is cancelled. The player still receives a complete answer, a 500 with the reason.
  Error err = service->Stop(limited);
  // stalled is written by the player thread and may be read only after this join.
  player.join();
  EXPECT_TRUE(Is(err, ErrorKind::DeadlineExceeded)) << err.Text();
  EXPECT_EQ(stalled.status, 500);
  EXPECT_THAT(stalled.body, HasSubstr("context canceled"));
  // A cancelled download must not leave a partial segment in the cache.
  EXPECT_FALSE(fileCache->Has(cache::NewVideoChunkKey(Scalar<int64_t>("SELECT id FROM media WHERE remote_id = '5009'"), 1)));

  // Nothing is served any more; a second Stop returns at once.
  api::HttpRequest req;
  req.url = service->BaseUrl() + "/api/v1/hls/rep?id=5009&token=" + service->Secret();
  // The token is valid, so only the closed server can make this fail. HttpClient is used directly
  // because Get would record the missing answer as a test failure.
  EXPECT_FALSE(api::HttpClient{}.Do(ctx, std::move(req)));
  EXPECT_OK(service->Stop(ctx));
  // Close after Stop has to be accepted as well.
  service->Close();
}

TEST_F(MediaWebServiceTest, LogsNeverShowTheToken) {
  UploadVideo(5010);
  // Drops what SetUp logged, so that the lines below come from these requests alone.
  log.writer->Clear();
  Get("/api/v1/hls/rep?id=5010");
  Get("/api/v1/media/url?id=5010&rep=1920le&chunk=1");
  Get("/api/v1/media/url?id=5010&rep=1920le");
  // No face has been stored in this test, and the chunk number in the next request is invalid, so
  // error paths are covered along with the successful ones.
  Get("/api/v1/face?id=1");
  Get("/api/v1/media/url?id=5010&chunk=zz");
  (void)service->GetRemoteMediaUrl("5010", "1920le");
  std::vector<std::string> lines = log.Tails();
  // Shows that request URLs are logged, with the value after "token=" left out; without this check
  // the loop below would also pass on an empty log.
  EXPECT_THAT(lines, Contains(HasSubstr("msg=\"interceptor playlist-request\" url=\"/api/v1/hls/rep?id=5010&token=\"")));
  for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr(service->Secret())));
}

}  // namespace
}  // namespace orvanta::webservice
