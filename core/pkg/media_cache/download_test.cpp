/*
 * Runs the media download functions against a fake service on the local host and checks the bytes
 * returned, the requests sent, the progress reported and the files left on disk. The fixture
 * starts the fake and signs the client in; a test then stores sealed items with Upload or scripts
 * single answers with Inject, calls a download function and compares. Cases of one table share one
 * fake, so the loops put its state back before the next case is arranged. Sealing adds 28 bytes to
 * a body, which is why sizes and progress are stated for the plain length plus 28.
 */
#include "media_cache/download.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/cache_testing.h"
#include "crypto/envelope.h"
#include "media_cache/download_testing.h"
#include "progress/updater_testing.h"
#include "testing/fake_service.h"
#include "utils/error_testing.h"
#include "utils/fs_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::media_cache {
namespace {

using cache::cache_testing::FilesIn;
using cache::cache_testing::ModeOf;
using fake::Injection;
using fs_testing::ReadBytes;
using media_cache::download_testing::MediaKey;
using media_cache::download_testing::Pattern;
using media_cache::download_testing::Sealed;
using media_cache::download_testing::SignIn;
using media_cache::download_testing::Text;
using media_cache::download_testing::Upload;
using progress::updater_testing::RecordingUpdater;
using temp_dir_testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// The fractions a body of n bytes reports: every full 512 bytes.
std::vector<double> steps(int64_t n) {
  // Multiples of 512 up to and including n, each over n: 1300 gives 512/1300 and 1024/1300, with
  // no closing 1.0 for the last 276 bytes. 512 gives 1.0 alone, and a shorter body, zero included,
  // gives an empty list without dividing.
  std::vector<double> out;
  for (int64_t at = 512; at <= n; at += 512) out.push_back(double(at) / double(n));
  return out;
}

// GoogleTest builds a new fixture for each test, so injections, logged requests and files do not
// carry over between tests. Within one test they do, and the loops have to clear them.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SignIn starts the fake first and then gives the client its address and a session. A failure
    // here is fatal, so the test body does not run against a service that is not there.
    ASSERT_OK(SignIn(fake, api));
  }

  // Spells the address the way the error texts do, id before rep and nothing escaped, so it fits
  // only representation names without special characters. Segment addresses are made by appending
  // "&chunk=n".
  std::string mediaUrl(int64_t id, std::string_view rep) const {
    return fmt::format("{}/api/v1/media/url?id={}&rep={}", fake.BaseUrl(), id, rep);
  }
  // Queries are left out, so two segments fetched through the media address look alike here. A
  // redirect that was followed shows up as an entry of its own.
  std::vector<std::string> pathsAsked() const {
    std::vector<std::string> out;
    for (const auto& r : fake.Requests()) out.push_back(r.path);
    return out;
  }

  Context ctx;
  TempDir dir{"download_test"};
  fake::FakeService fake;
  // The base address stays empty until SignIn sets it. The agent text given here is the one the
  // redirect test looks for on the request to storage.
  api::ApiClient api{std::make_shared<api::RestClient>("", "orvanta/test", slog::Logger())};
};

TEST_F(DownloadTest, ProgressAfterEveryFull512BytesHoweverTheBodyArrives) {
  // The large body reaches the client in many blocks of the transport's own sizes.
  for (size_t n : {size_t{0}, size_t{511}, size_t{512}, size_t{1300}, size_t{3'000'077}}) {
    SCOPED_TRACE(n);
    const Bytes body = Pattern(n, 1);
    fake.Inject("GET", "/blob", Injection::Answer(200, Text(body), "application/octet-stream"));
    RecordingUpdater progress;
    auto got = downloadFile(ctx, api::HttpClient{}, fake.BaseUrl() + "/blob", progress);
    ASSERT_OK(got);
    EXPECT_TRUE(*got == body);
    // The doubles are compared exactly, so a report must equal the plain quotient of the two byte
    // counts, and a missing or extra report fails too.
    EXPECT_EQ(progress.Progress(), steps(int64_t(n)));
  }
  // The same check against fractions written out by hand, so that a mistake in steps() cannot hide
  // one in the download.
  RecordingUpdater progress;
  fake.Inject("GET", "/blob", Injection::Answer(200, std::string(1300, 'x'), "application/octet-stream"));
  ASSERT_OK(downloadFile(ctx, api::HttpClient{}, fake.BaseUrl() + "/blob", progress));
  EXPECT_THAT(progress.Progress(), ElementsAre(512.0 / 1300, 1024.0 / 1300));
}

TEST_F(DownloadTest, OneRedirectToStorageWithoutTheServiceHeaders) {
  const Bytes photo = Pattern(5000, 2);
  Upload(fake, 5001, {{"orig", photo}});
  const std::string storage = "/storage/5001/orig";
  const std::string first = mediaUrl(5001, "orig");
  struct Case {
    std::string name;
    // Runs after the loop has restored the fake, so a case states only what differs from a normal
    // download.
    std::function<void()> arrange;
    // Empty braces keep the default limits. One case lowers maxBytes to 100, which the 5028 sealed
    // bytes exceed.
    DownloadLimits limits;
    std::string error;  // empty: the photo comes back
    // The exact list, so one request too many fails as well: after the second redirect
    // "/elsewhere" must not be asked for.
    std::vector<std::string> asked;
  } cases[] = {
      {"redirect", [] {}, {}, "", {"/api/v1/media/url", storage}},
      {"direct answer",
       [&] { fake.WithState([](fake::FakeState& s) { s.media.mediaUrlDirect = true; }); },
       {},
       "",
       {"/api/v1/media/url"}},
      {"second redirect",
       [&] { fake.Inject("GET", storage, Injection::Answer(302).Header("Location", fake.BaseUrl() + "/elsewhere")); },
       {},
       "failed to download " + first + ": bad status code: 302",
       {"/api/v1/media/url", storage}},
      {"redirect without Location",
       [&] { fake.Inject("GET", "/api/v1/media/url", Injection::Answer(302)); },
       {},
       "failed to download " + first + ": redirect without a Location header",
       {"/api/v1/media/url"}},
      {"no Content-Length",
       [&] {
         // A chunked answer carries no Content-Length, hence the empty text in the expected parse
         // error. The download needs the length up front, for the cap and for the progress
         // fractions.
         fake.Inject("GET", storage, Injection::Answer(200, Sealed(photo), "application/octet-stream").Chunked());
       },
       {},
       "failed to parse Content-Length header: parsing \"\": invalid syntax",
       {"/api/v1/media/url", storage}},
      {"length above the cap",
       [] {},
       {.maxBytes = 100},
       fmt::format("failed to download {}: answer of {} bytes exceeds the limit of 100 bytes", first, 5028),
       {"/api/v1/media/url", storage}},
      {"missing file",
       [&] { fake.WithState([](fake::FakeState& s) { s.storage.objects.erase("5001/orig"); }); },
       {},
       "failed to download " + first + ": bad status code: 404",
       {"/api/v1/media/url"}},
      {"wrong key",
       [&] { fake.WithState([&](fake::FakeState& s) { s.storage.objects["5001/orig"] = Sealed(photo, Bytes(32, 1)); }); },
       {},
       "failed to decrypt " + first + " (size 5028): message authentication failed",
       {"/api/v1/media/url", storage}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases erase or replace the stored file and change the fake's settings. Everything is put
    // back before arrange() runs; clearing the injections after it would throw away what the case
    // has just set up.
    Upload(fake, 5001, {{"orig", photo}});
    fake.WithState([](fake::FakeState& s) { s.media.mediaUrlDirect = false; });
    fake.ClearInjections();
    fake.ClearRequests();
    c.arrange();
    RecordingUpdater progress;
    auto got = DownloadMediaUrl(ctx, api, 5001, "orig", MediaKey(), progress, c.limits);
    EXPECT_EQ(pathsAsked(), c.asked);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      // The whole text is compared. It names the service's address even where storage gave the bad
      // answer, as with the second redirect.
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_OK(got);
    EXPECT_TRUE(*got == photo);
    // Progress counts sealed bytes: 5000 plain bytes travel as 5028, which makes nine steps, the
    // last at 4608/5028.
    EXPECT_EQ(progress.Progress(), steps(5028));
    auto requests = fake.Requests();
    // The session key belongs to the service. It has to be on the first request and must not
    // follow the redirect to storage, and neither may the client's own agent text.
    ASSERT_NE(requests[0].Header("X-API-KEY"), nullptr);
    if (requests.size() > 1) {
      EXPECT_EQ(requests[1].Header("X-API-KEY"), nullptr);
      const std::string* agent = requests[1].Header("User-Agent");
      // The streamed *agent is evaluated only when the check fails, and it can fail only with a
      // header present, so the null pointer is not read.
      EXPECT_TRUE(agent == nullptr || *agent != "orvanta/test") << *agent;
    }
  }
}

TEST_F(DownloadTest, RepresentationAndChunkTextsStayInsideTheirParameters) {
  Upload(fake, 5001, {{"orig", Pattern(100, 3)}});
  progress::NilUpdater progress;
  // Put into the query as it stands, the ampersand would end the rep value and hand the service a
  // second id.
  auto rep = DownloadMediaUrl(ctx, api, 5001, "orig&id=9", MediaKey(), progress);
  ASSERT_FALSE(rep);
  auto chunk = DownloadMediaUrlChunk(ctx, api, 5001, "orig", "1&rep=250h", MediaKey(), progress);
  ASSERT_FALSE(chunk);
  auto asked = fake.RequestsTo("GET", "/api/v1/media/url");
  // Both calls must reach the service: the odd texts are escaped and sent, not turned away by the
  // client, and the refusals come from the fake.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].query, "id=5001&rep=orig%26id%3D9");
  EXPECT_EQ(asked[1].query, "id=5001&rep=orig&chunk=1%26rep%3D250h");
  // The fake read each as one value: no file for that representation, no such segment number.
  EXPECT_THAT(rep.error().Text(), HasSubstr("bad status code: 404"));
  EXPECT_THAT(chunk.error().Text(), HasSubstr("bad status code: 400"));
}

TEST_F(DownloadTest, AFileAppearsWholeAndPrivateOrNotAtAll) {
  const Bytes photo = Pattern(300'000, 4);
  const std::string sealedPhoto = Sealed(photo);
  const std::string storage = "/storage/6001/orig";
  const std::string target = dir.Join("photo.jpg");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    // Matched as a fragment because the dropped connection's message ends in transport wording
    // that the test does not fix.
    std::string error;  // a fragment
  } cases[] = {
      {"connection dropped half-way",
       [&] {
         // The answer announces 300,028 bytes and stops after 150,014, so the failure comes when
         // part of the body has already arrived.
         fake.Inject("GET", storage,
                     Injection::Answer(200, sealedPhoto, "application/octet-stream").CutAfter(sealedPhoto.size() / 2));
       },
       "failed to download " + mediaUrl(6001, "orig") + ": GET " + fake.BaseUrl() + storage + ": "},
      {"wrong key",
       [&] { fake.WithState([&](fake::FakeState& s) { s.storage.objects["6001/orig"] = Sealed(photo, Bytes(32, 1)); }); },
       "failed to decrypt " + mediaUrl(6001, "orig") + " (size 300028): message authentication failed"},
      {"altered last byte",
       [&] {
         // A single flipped bit at the very end: all the data before it is intact, and the file
         // must still not appear, since the authentication check can only conclude on the last
         // byte.
         fake.WithState([&](fake::FakeState& s) {
           std::string altered = sealedPhoto;
           altered.back() ^= 1;
           s.storage.objects["6001/orig"] = altered;
         });
       },
       "message authentication failed"},
      {"missing file",
       [&] { fake.WithState([](fake::FakeState& s) { s.storage.objects.erase("6001/orig"); }); },
       "bad status code: 404"},
  };
  // Each failure runs twice, because leaving no file behind and leaving an earlier file untouched
  // are separate promises.
  for (bool existing : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, target {}", c.name, existing ? "there before" : "absent"));
      // Removing a file that is not there is no error for fs::remove, so the first pass needs no
      // special case.
      fs::remove(target);
      if (existing) {
        ASSERT_OK(WriteFileAtomic(target, "earlier"));
      }
      Upload(fake, 6001, {{"orig", photo}});
      fake.ClearInjections();
      c.arrange();
      progress::NilUpdater progress;
      Error err = DownloadMediaUrlToFile(ctx, api, 6001, "orig", MediaKey(), target, progress);
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Text(), HasSubstr(c.error));
      if (existing) {
        EXPECT_EQ(Text(ReadBytes(target)), "earlier");
        // The listing must hold the target alone, which also proves that no temporary file was
        // left beside it.
        EXPECT_THAT(FilesIn(dir.Path().string()), ElementsAre("photo.jpg"));
      } else {
        EXPECT_THAT(FilesIn(dir.Path().string()), IsEmpty());
      }
    }
  }

  // The last pass above left "earlier" at the target, so this successful download also shows that
  // an existing file is replaced.
  Upload(fake, 6001, {{"orig", photo}});
  fake.ClearInjections();
  RecordingUpdater progress;
  ASSERT_OK(DownloadMediaUrlToFile(ctx, api, 6001, "orig", MediaKey(), target, progress));
  EXPECT_TRUE(ReadBytes(target) == photo);
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_THAT(FilesIn(dir.Path().string()), ElementsAre("photo.jpg"));
  // 585 steps, the last at 299,520 of 300,028 sealed bytes. Writing to a file reports the same
  // fractions as downloading into memory.
  EXPECT_EQ(progress.Progress(), steps(300'028));

  // The parent folder is not created for the caller. The error names the target the caller asked
  // for, not the temporary file beside it.
  const std::string nowhere = dir.Join("missing/photo.jpg");
  Error err = DownloadMediaUrlToFile(ctx, api, 6001, "orig", MediaKey(), nowhere, progress);
  EXPECT_EQ(err.Text(), fmt::format("failed to create file {}: open {}: No such file or directory", nowhere, nowhere));
}

// A staged download is whole in its private temporary file beside the target, which stays as it was
// until the file is placed; one dropped unplaced leaves nothing behind.
TEST_F(DownloadTest, AStagedFileIsWholeBesideItsTargetUntilPlaced) {
  const Bytes photo = Pattern(3000, 8), video = Pattern(1200, 9);
  Upload(fake, 6001, {{"orig", photo}});
  // The shortest useful playlist: no init part, just one segment line, so the assembled video
  // equals that one decrypted segment.
  fake.Inject("GET", "/api/v1/hls/rep", Injection::Answer(200, "#EXTM3U\n/v\n", "text/plain"));
  fake.Inject("GET", "/v", Injection::Answer(200, Sealed(video), "application/octet-stream"));
  const std::string target = dir.Join("file");
  struct Case {
    std::string name;
    // Runs one of the two download functions with the extra argument that receives the staged
    // file. Without that argument the same functions place the file themselves, as the other tests
    // show.
    std::function<Error(std::optional<StagedFile>&)> stage;
    Bytes bytes;
  } cases[] = {
      {"representation",
       [&](std::optional<StagedFile>& staged) {
         progress::NilUpdater progress;
         return DownloadMediaUrlToFile(ctx, api, 6001, "orig", MediaKey(), target, progress, {}, &staged);
       },
       photo},
      {"video assembly",
       [&](std::optional<StagedFile>& staged) {
         progress::NilUpdater progress;
         return AssembleVideoRepresentation(ctx, api, 7001, "orig", MediaKey(), target, progress, {}, &staged).err;
       },
       video},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case ends with its own bytes placed at the target, so the earlier content is
    // written again for the next.
    ASSERT_OK(WriteFileAtomic(target, "earlier"));
    {
      // The inner scope ends the staged file's life without Place(), and its destructor must then
      // remove the temporary file.
      std::optional<StagedFile> dropped;
      ASSERT_OK(c.stage(dropped));
      ASSERT_TRUE(dropped);
      EXPECT_EQ(dropped->Target(), target);
      // The temporary file's name is built from the target's and starts with a dot, so it is
      // listed first.
      EXPECT_THAT(FilesIn(dir.Path().string()), ElementsAre(HasSubstr(".tmp-file."), "file"));
    }
    EXPECT_THAT(FilesIn(dir.Path().string()), ElementsAre("file"));

    std::optional<StagedFile> staged;
    ASSERT_OK(c.stage(staged));
    ASSERT_TRUE(staged);
    // The staged bytes are already complete, decrypted and private before placing, while the
    // target still reads "earlier". A caller can therefore inspect or discard them without
    // touching the target.
    EXPECT_TRUE(ReadBytes(staged->Temporary()) == c.bytes);
    EXPECT_EQ(ModeOf(staged->Temporary()), 0600u);
    EXPECT_EQ(Text(ReadBytes(target)), "earlier");
    ASSERT_OK(staged->Place());
    EXPECT_TRUE(ReadBytes(target) == c.bytes);
    EXPECT_EQ(ModeOf(target), 0600u);
    staged.reset();  // placed: nothing of it is removed
    EXPECT_THAT(FilesIn(dir.Path().string()), ElementsAre("file"));
  }
}

// The body reaches the disk while it arrives: with the answer held part-way, the temporary file
// already holds what came, and cancelling then leaves nothing behind.
TEST_F(DownloadTest, AFileDownloadStreamsToDiskAndACancelRemovesIt) {
  const Bytes video = Pattern(4 << 20, 5);
  Upload(fake, 6002, {{"live_orig", video}});
  // 3 MiB of a sealed body a little over 4 MiB. The fake then holds the connection for five
  // minutes, far longer than the test waits, so only the cancel can end the download.
  const size_t cut = 3 << 20;
  fake.Inject("GET", "/storage/6002/live_orig",
              Injection::Answer(200, Sealed(video), "application/octet-stream").CutAfter(cut, std::chrono::minutes(5)));
  auto [cancellable, cancel] = WithCancel(ctx);
  const std::string target = dir.Join("live.mov");
  Error err;
  // The thread writes err and the test reads it only after join(), so no lock is needed. The
  // context is copied into the lambda by an init capture.
  std::thread download([&, c = cancellable] {
    progress::NilUpdater progress;
    err = DownloadMediaUrlToFile(c, api, 6002, "live_orig", MediaKey(), target, progress);
  });
  // Everything received is decrypted and written but for the tag that may still come.
  const auto want = static_cast<uintmax_t>(cut - crypto::kOverhead);
  uintmax_t seen = 0;
  // Polls instead of sleeping a fixed time and gives up after 20 seconds, so a download that does
  // not stream fails the check below and does not hang.
  for (auto until = SteadyClock::now() + std::chrono::seconds(20); SteadyClock::now() < until && seen < want;) {
    // Until the download finishes, the folder holds at most its temporary file, so the size read
    // is that file's.
    for (const auto& name : FilesIn(dir.Path().string())) seen = fs::file_size(dir.Join(name));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // 3,145,728 bytes received less the 28 of overhead leave 3,145,700 on disk.
  EXPECT_EQ(seen, want);
  // Cancel comes before join: the other way round the test would sit out the held answer.
  cancel();
  download.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << err.Text();
  EXPECT_THAT(FilesIn(dir.Path().string()), IsEmpty());
}

TEST(ResolveChunkUrlTest, LinesStayOnTheServiceUnlessTheyNameAnotherHostInFull) {
  // The path and query matter here: "seg1.m4s" replaces the last path part "rep" and drops the
  // query, giving "/api/v1/hls/seg1.m4s".
  const std::string playlist = "http://127.0.0.1:8080/api/v1/hls/rep?rep=orig&id=7";
  struct Case {
    std::string line;
    std::string url;  // empty: refused
    bool toService;
    std::string error;
  } cases[] = {
      {"/api/v1/media/url?id=7&rep=orig&chunk=1", "http://127.0.0.1:8080/api/v1/media/url?id=7&rep=orig&chunk=1",
       true, ""},
      {"/a", "http://127.0.0.1:8080/a", true, ""},
      {"seg1.m4s", "http://127.0.0.1:8080/api/v1/hls/seg1.m4s", true, ""},
      {"http://127.0.0.1:8080/api/v1/media/url?id=7&rep=orig&chunk=2",
       "http://127.0.0.1:8080/api/v1/media/url?id=7&rep=orig&chunk=2", true, ""},
      {"http://127.0.0.1:80/x", "http://127.0.0.1:80/x", false, ""},
      {"https://storage.example/k/0001?X-Signature=s", "https://storage.example/k/0001?X-Signature=s", false, ""},
      {"@evil.example/x", "", false, "invalid chunk address \"@evil.example/x\": user information"},
      {"http://u:p@storage.example/x", "", false,
       "invalid chunk address \"http://u:p@storage.example/x\": user information"},
      {"//evil.example/x?sig=secret", "", false,
       "invalid chunk address \"//evil.example/x\": another host than the service's"},
      {"ftp://files.example/x", "", false,
       "invalid chunk address \"ftp://files.example/x\": scheme \"ftp\" is not http or https"},
      {"file:///etc/passwd", "", false, "invalid chunk address \"file:///etc/passwd\": scheme \"file\" is not http or https"},
      {"http://[::1", "", false, "invalid chunk address \"http://[::1\": it does not parse"},
  };
  for (const Case& c : cases) {
    auto got = ResolveChunkUrl(playlist, c.line);
    // Refusals are compared in full. A line starting with "@" would, if glued to the service's
    // address, turn host and port into user information and change the host. The text for
    // "//evil.example/x?sig=secret" leaves the query out, so a signature does not end up in an
    // error message.
    if (c.url.empty()) {
      ASSERT_FALSE(got) << c.line;
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_OK(got) << c.line;
    EXPECT_EQ(got->url, c.url);
    EXPECT_EQ(got->toService, c.toService) << c.line;
  }
}

TEST(ParseChunkUrlsTest, AddressesInPlaylistOrder) {
  struct Case {
    // Between them the playlists cover blanks around a line, both kinds of line break, a last line
    // without a break, and a map tag without a URI or with an empty one, which yields no address.
    // The 65,537-character line must be reported as an error, not cut.
    std::string playlist;
    std::vector<std::string> urls;
    std::string error;
  } cases[] = {
      {"#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-MAP:URI=\"/init?c=0\"\n#EXTINF:1.000,\n/seg?c=1\n#EXTINF:1.000,\n"
       "/seg?c=2\n#EXT-X-ENDLIST\n",
       {"/init?c=0", "/seg?c=1", "/seg?c=2"},
       ""},
      // The five lines of a minimal playlist: the header, the init part, a duration, a segment and
      // the empty line after the last break.
      {"#EXTM3U\n#EXT-X-MAP:URI=\"/a\"\n#EXTINF:4.000,\n/b\n", {"/a", "/b"}, ""},
      {"  #EXT-X-MAP:URI=\"i\"  \r\n\r\n  s1 \r\ns2", {"i", "s1", "s2"}, ""},
      {"#EXT-X-MAP:BYTERANGE=\"10@0\"\nonly\n", {"only"}, ""},
      {"#EXTM3U\n#EXT-X-MAP:URI=\"\"\n\n#EXT-X-ENDLIST\n", {}, "no chunk URLs found"},
      {"", {}, "no chunk URLs found"},
      {"#EXTM3U\n" + std::string(64 * 1024 + 1, 'a') + "\n", {}, "line too long"},
  };
  for (const Case& c : cases) {
    // An empty result is not a success: a playlist that names nothing to fetch gives the error "no
    // chunk URLs found".
    auto urls = ParseChunkUrls(c.playlist);
    if (c.error.empty()) {
      ASSERT_OK(urls);
      EXPECT_EQ(*urls, c.urls);
    } else {
      ASSERT_FALSE(urls);
      EXPECT_EQ(urls.error().Text(), c.error);
    }
  }
}

TEST_F(DownloadTest, TheFiveLinePlaylistFetchesItsTwoPartsInOrder) {
  const Bytes a = Pattern(700, 6), b = Pattern(1500, 7);
  fake.Inject("GET", "/api/v1/hls/rep",
              Injection::Answer(200, "#EXTM3U\n#EXT-X-MAP:URI=\"/a\"\n#EXTINF:4.000,\n/b\n", "text/plain"));
  fake.Inject("GET", "/a", Injection::Answer(200, Sealed(a), "application/octet-stream"));
  fake.Inject("GET", "/b", Injection::Answer(200, Sealed(b), "application/octet-stream"));
  const std::string target = dir.Join("video.mp4");
  RecordingUpdater progress;
  AssemblyError failed = AssembleVideoRepresentation(ctx, api, 7001, "orig", MediaKey(), target, progress);
  ASSERT_FALSE(failed) << failed.err.Text();
  EXPECT_THAT(pathsAsked(), ElementsAre("/api/v1/hls/rep", "/a", "/b"));
  // Both part addresses are relative and so lie on the service, which is why they carry the
  // session key, unlike a request to storage.
  for (const auto& r : fake.Requests()) EXPECT_NE(r.Header("X-API-KEY"), nullptr) << r.path;
  // The parts are sealed separately, so the file is the plain bytes joined, 700 + 1500 = 2200, and
  // not one decryption of the joined bodies.
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_TRUE(ReadBytes(target) == both);
  EXPECT_EQ(ModeOf(target), 0600u);
  // Progress per part: 728 bytes reach one step, 1528 two.
  EXPECT_THAT(progress.Progress(), ElementsAre(512.0 / 728, 512.0 / 1528, 1024.0 / 1528));
}

TEST_F(DownloadTest, APlaylistLineForAnotherHostIsRefusedUnlessTheServiceNamesItInFull) {
  // A second server on the same IP address but another port, which counts as another host.
  fake::FakeService other;
  ASSERT_OK(other.Start());
  const Bytes a = Pattern(700, 8), b = Pattern(900, 9);
  fake.Inject("GET", "/a", Injection::Answer(200, Sealed(a), "application/octet-stream"));
  other.Inject("GET", "/b", Injection::Answer(200, Sealed(b), "application/octet-stream"));
  const std::string otherHost = fmt::format("127.0.0.1:{}", other.Port());
  const std::string target = dir.Join("video.mp4");
  struct Case {
    std::string line;
    std::string error;  // empty: both parts come back
  } cases[] = {
      {"@" + otherHost + "/b", fmt::format("invalid chunk address \"@{}/b\": user information", otherHost)},
      {"//" + otherHost + "/b", fmt::format("invalid chunk address \"//{}/b\": another host than the service's", otherHost)},
      {"gopher://" + otherHost + "/b",
       fmt::format("invalid chunk address \"gopher://{}/b\": scheme \"gopher\" is not http or https", otherHost)},
      {other.BaseUrl() + "/b", ""},
  };
  // The accepted line has to stay last in the table: it writes the target, while the refused ones
  // expect an empty folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fake.ClearRequests();
    other.ClearRequests();
    // The playlist's first part is always valid, so a refusal shows that the bad second line stops
    // the assembly before "/a" is fetched.
    fake.Inject("GET", "/api/v1/hls/rep",
                Injection::Answer(200, "#EXTM3U\n#EXT-X-MAP:URI=\"/a\"\n#EXTINF:4.000,\n" + c.line + "\n", "text/plain"));
    progress::NilUpdater progress;
    AssemblyError failed = AssembleVideoRepresentation(ctx, api, 7001, "orig", MediaKey(), target, progress);
    if (!c.error.empty()) {
      EXPECT_EQ(failed.step, AssemblyStep::Addresses);
      EXPECT_EQ(failed.err.Text(), c.error);
      // Every line is checked before any part is asked for.
      EXPECT_THAT(pathsAsked(), ElementsAre("/api/v1/hls/rep"));
      EXPECT_THAT(other.Requests(), IsEmpty());
      EXPECT_THAT(FilesIn(dir.Path().string()), IsEmpty());
      continue;
    }
    ASSERT_FALSE(failed) << failed.err.Text();
    auto asked = other.Requests();
    // The part named in full is fetched once from the other server, without the account's
    // credentials.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Header("X-API-KEY"), nullptr);
    EXPECT_EQ(asked[0].Header("Authorization"), nullptr);
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_TRUE(ReadBytes(target) == both);
  }
}

TEST_F(DownloadTest, AFailedAssemblyNamesItsStepAndLeavesTheTargetAsItWas) {
  const std::vector<Bytes> segs{Pattern(800, 10), Pattern(20'000, 11), Pattern(3000, 12)};
  const std::string target = dir.Join("video.mp4");
  // Written once, before the loop: no case may change it, so every pass also checks what the
  // passes before it did.
  ASSERT_OK(WriteFileAtomic(target, "earlier"));
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string rep;
    // The step separates bytes that did not arrive (Download) from bytes that arrived but did not
    // open (Decrypt).
    AssemblyStep step;
    std::string error;
  } cases[] = {
      {"no playlist", [] {}, "1920le", AssemblyStep::Playlist, "received status 404 != 200"},
      {"missing segment",
       [&] { fake.WithState([](fake::FakeState& s) { s.storage.objects.erase("7002/chunks/orig/0002"); }); },
       "orig", AssemblyStep::Download,
       "failed to download " + mediaUrl(7002, "orig") + "&chunk=2: bad status code: 404"},
      {"segment cut short",
       [&] {
         // Segment 1 is 20,028 bytes sealed and stops after 10,000. Its error names chunk=1, as
         // segments are numbered from 0.
         fake.Inject("GET", "/storage/7002/chunks/orig/0001",
                     Injection::Answer(200, Sealed(segs[1]), "application/octet-stream").CutAfter(10'000));
       },
       "orig", AssemblyStep::Download, "failed to download " + mediaUrl(7002, "orig") + "&chunk=1: GET "},
      {"wrong key",
       [&] {
         fake.WithState([&](fake::FakeState& s) { s.storage.objects["7002/chunks/orig/0001"] = Sealed(segs[1], Bytes(32, 1)); });
       },
       "orig", AssemblyStep::Decrypt, "message authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back the segment that a case erased or sealed under another key. Only "orig" is stored
    // as a video, so asking for "1920le" finds no playlist.
    Upload(fake, 7002, {}, {{"orig", segs}});
    fake.ClearInjections();
    c.arrange();
    progress::NilUpdater progress;
    AssemblyError failed = AssembleVideoRepresentation(ctx, api, 7002, c.rep, MediaKey(), target, progress);
    EXPECT_EQ(failed.step, c.step);
    EXPECT_THAT(failed.err.Text(), HasSubstr(c.error));
    EXPECT_EQ(Text(ReadBytes(target)), "earlier");
    // Parts that were fetched before the failure must not remain either: the earlier video is the
    // only file in the folder.
    EXPECT_THAT(FilesIn(dir.Path().string()), ElementsAre("video.mp4"));
  }
}

}  // namespace
}  // namespace orvanta::media_cache
