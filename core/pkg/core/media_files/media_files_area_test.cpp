/*
 * Runs the lookups of picture, video and face addresses and of local files against a core on a
 * test library, a fake media service and generated media. A test seeds a medium with or without a
 * local path and a service id, puts bytes in the access cache or on the fake service as needed,
 * calls the core, and compares the answer and the log lines. The media folder is shared by the
 * tests of a suite, so tests that delete files work on copies of their own. The teardown searches
 * the whole log for the loopback token.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/http.h"
#include "cache/access_cache.h"
#include "cache/file_cache.h"
#include "cache/key.h"
#include "cache/worker.h"
#include "core/core.h"
#include "core/core_testing.h"
#include "core/media_core_testing.h"
#include "core/media_files/media_files_area.h"
#include "crypto/envelope.h"
#include "db/database.h"
#include "db/models.h"
#include "db/repo.h"
#include "di/di.h"
#include "platform/desktop_platform.h"
#include "platform/tools_testing.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/gate_testing.h"
#include "utils/temp_dir_testing.h"
#include "utils/text.h"
#include "webservice/media_web_service.h"

namespace orvanta::core {
namespace {

using core_testing::CoreAccess;
using media_core_testing::BytesOf;
using media_core_testing::MediaCoreTest;
using media_core_testing::MediaKey;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Bounds the wait inside the cache supplier, so that a gate nobody opens ends in a failed
// expectation and not in a hanging run.
constexpr auto kLimit = std::chrono::seconds(20);

// A read failure is recorded without stopping the test and yields "", so the comparison that
// follows usually fails too; the path in the message tells which file was missing.
std::string readAll(const std::string& path) {
  auto text = ReadFile(path);
  EXPECT_TRUE(text) << path;
  return text ? *text : std::string();
}


// The numbers are the stored media types. The enum is unscoped so that its values convert to
// integers without a cast.
enum Type : int64_t { kPhoto = 0, kVideo = 1, kMotionPhoto = 2 };

// Base of the parameterized suites below as well, which inherit its media folder, helpers and
// token check.
class MediaUrlsTest : public MediaCoreTest {
 protected:
  // GoogleTest runs this once before the first test of a suite, and again for each suite derived
  // from this fixture. The slow ffmpeg runs are thus shared by the tests of one suite.
  static void SetUpTestSuite() {
    media_ = new temp_dir_testing::TempDir("media_urls_media");
    using platform::tools_testing::MustRun;
    // testsrc has no end of its own; the frame limit is what makes ffmpeg stop after one picture.
    MustRun("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1",
                       media_->Join("photo.jpg")});
    // A real WebP, for the test that fetches a picture over HTTP and compares the body byte for
    // byte.
    MustRun("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=150x150", "-frames:v", "1",
                       "-c:v", "libwebp", media_->Join("square.webp")});
    // One second is enough for a playable clip. The pixel format is set because testsrc produces
    // RGB, which encoders may otherwise keep at a chroma layout few players accept.
    MustRun("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:duration=1", "-pix_fmt",
                       "yuv420p", media_->Join("clip.mp4")});
    // A motion photo: the still with the clip appended.
    ASSERT_OK(WriteFileAtomic(media_->Join("motion.jpg"), readAll(media_->Join("photo.jpg")) + readAll(media_->Join("clip.mp4"))));
  }
  // Resetting the pointer leaves a clean start for the next derived suite, whose setup assigns the
  // same static member.
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  // A fatal assertion in the base only leaves the base's own function, so the failure has to be
  // asked for here before core is used.
  void SetUp() override {
    MediaCoreTest::SetUp();
    if (HasFatalFailure()) return;
    web = CoreAccess::MediaWebService(*core);
  }
  void TearDown() override {
    // Without a core the setup did not get far enough to fetch the service, and there is no token
    // to look for.
    if (core) {
      // The loopback token is a credential: no line of any test may carry it.
      const std::string token = web->Secret();
      for (const std::string& l : lib->log.Lines()) EXPECT_THAT(l, Not(HasSubstr(token)));
    }
    MediaCoreTest::TearDown();
  }

  static std::string file(const std::string& name) { return media_->Join(name); }
  // A path where no file is.
  static std::string gone() { return media_->Join("deleted.jpg"); }

  // Writes past the core, straight into the access cache. The assertion leaves only this helper,
  // so a test goes on after a failed put.
  void Cache(const cache::Key& key, const std::string& content) {
    ASSERT_OK(cache::PutByteSlice(*lib->accessCache, BytesOf(content), key));
  }
  // Takes the local id and the service's name of the representation, such as "1920le", not the
  // host's "large".
  std::string CachePath(const std::string& rep, int64_t id) {
    return lib->accessCache->Reference(cache::NewPhotoRepKey(rep, id));
  }

  // Takes the service id, unlike CachePath: a medium seeded with service id 41 gives id=41 here,
  // whatever its local id. Base address and token come from the running service.
  std::string PictureAddress(int64_t remoteID, const std::string& rep) {
    return fmt::format("{}/api/v1/media/url?id={}&rep={}&token={}", web->BaseUrl(), remoteID, rep, web->Secret());
  }

  // Static because the suite-level setup and teardown have no fixture object to work on.
  static temp_dir_testing::TempDir* media_;
  std::shared_ptr<webservice::MediaWebService> web;
};

temp_dir_testing::TempDir* MediaUrlsTest::media_ = nullptr;

// ---- Representation names ----

TEST(ImageRepresentationTest, MapsTheTwoHostNamesAndRefusesOthersQuoted) {
  EXPECT_EQ(imageRepresentation("large").value(), "1920le");
  EXPECT_EQ(imageRepresentation("thumb_square").value(), "150sq");
  // "1920le" is refused although it is a result of the mapping: only host names are accepted as
  // input. The name with a quote in it checks that the error text escapes it as Quote does.
  for (const std::string name : {"orig", "1920le", "", "la\"rge"}) {
    auto r = imageRepresentation(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Text(), "requested invalid representation " + Quote(name));
  }
}

// ---- Picture addresses ----

struct UrlCase {
  std::string name;
  std::string rep;
  // The medium has a local reference either way; false means that it leads to a path with no file.
  bool onDisk;
  bool cached;
  std::string want;  // "file", "cache" or "service"
};

class MediaUrlCaseTest : public MediaUrlsTest, public ::testing::WithParamInterface<UrlCase> {};

// Service id 41 is set in all cases, so there is a last resort and the tests differ only in what
// comes before it.
TEST_P(MediaUrlCaseTest, AnswersTheOwnFileOnlyForLargeThenTheCacheThenTheService) {
  const UrlCase& c = GetParam();
  // Spelled out instead of calling imageRepresentation, so that a wrong mapping there cannot hide
  // itself here.
  const std::string cacheRep = c.rep == "large" ? "1920le" : "150sq";
  const int64_t id = Seed(kPhoto, c.onDisk ? file("photo.jpg") : gone(), 41);
  if (c.cached) Cache(cache::NewPhotoRepKey(cacheRep, id), "cached " + cacheRep);

  const std::string got = core->GetMediaUrl(id, c.rep);
  if (c.want == "file") {
    EXPECT_EQ(got, file("photo.jpg"));
  }
  if (c.want == "cache") {
    EXPECT_EQ(got, CachePath(cacheRep, id));
  }
  if (c.want == "service") {
    EXPECT_EQ(got, PictureAddress(41, cacheRep));
    // The caller gets the real token in the address, while the logged result must show the
    // redacted form of the same address.
    EXPECT_THAT(LinesWith("result="), ElementsAre(AllOf(HasSubstr("level=DEBUG"), HasSubstr("called GetMediaUrl"),
                                                        HasSubstr("&token=REDACTED"))));
  }
  // This warning belongs to a lookup that found no source, which none of the cases is.
  EXPECT_THAT(LinesWith("could not valid url"), IsEmpty());
}

// All eight combinations of name, file and cache entry. With both present, "large" answers the
// file but "thumb_square" the cache entry; SquareOnDisk goes to the service, since the medium's
// own file is not taken for a square.
INSTANTIATE_TEST_SUITE_P(
    Cases, MediaUrlCaseTest,
    ::testing::Values(UrlCase{"LargeOnDiskCached", "large", true, true, "file"},
                      UrlCase{"LargeOnDisk", "large", true, false, "file"},
                      UrlCase{"LargeGoneCached", "large", false, true, "cache"},
                      UrlCase{"LargeGone", "large", false, false, "service"},
                      UrlCase{"SquareOnDiskCached", "thumb_square", true, true, "cache"},
                      UrlCase{"SquareOnDisk", "thumb_square", true, false, "service"},
                      UrlCase{"SquareGoneCached", "thumb_square", false, true, "cache"},
                      UrlCase{"SquareGone", "thumb_square", false, false, "service"}),
    [](const auto& info) { return info.param.name; });

TEST_F(MediaUrlsTest, MediaUrlIsEmptyWithAWarningForABadNameAnUnknownMediumOrNoSource) {
  // This medium has a file and a service id, so the first empty answer can only come from the bad
  // name.
  const int64_t id = Seed(kPhoto, file("photo.jpg"), 41);
  EXPECT_EQ(core->GetMediaUrl(id, "orig"), "");
  EXPECT_THAT(LinesWith("requested invalid representation"),
              ElementsAre(AllOf(HasSubstr("level=WARN"), HasSubstr("rep=orig"))));

  EXPECT_EQ(core->GetMediaUrl(id + 100, "large"), "");
  EXPECT_THAT(LinesWith("requested unknown media item"), ElementsAre(HasSubstr("level=WARN")));

  // No file, no cache entry and no service id: each of the three sources fails in turn.
  const int64_t local = Seed(kPhoto, gone(), std::nullopt);
  EXPECT_EQ(core->GetMediaUrl(local, "large"), "");
  EXPECT_THAT(LinesWith("could not valid url for find media item with"),
              ElementsAre(AllOf(HasSubstr("level=WARN"), HasSubstr("id=" + std::to_string(local)))));
  EXPECT_THAT(LinesWith("could not get local media item"), Not(IsEmpty())) << "the gone file's lookup";
}

// The loopback service answers every picture address with the medium's "1920le" WebP.
TEST_F(MediaUrlsTest, AnAddressOfTheServiceServesTheDecryptedPicture) {
  const std::string webp = readAll(file("square.webp"));
  // Only "1920le" is uploaded, yet the address asked for below names "150sq".
  Upload(52, {{"1920le", webp}});
  // Without a local reference and a cache entry the lookup is left with the service address.
  const int64_t id = Seed(kPhoto, std::nullopt, 52);

  const std::string url = core->GetMediaUrl(id, "thumb_square");
  ASSERT_EQ(url, PictureAddress(52, "150sq"));
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  api::HttpRequest req;
  req.url = url;
  auto res = api::HttpClient{}.Do(Context::Background(), std::move(req));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  // Equality with the plain file shows that the body was decrypted on its way through the loopback
  // service.
  EXPECT_EQ(res->body, webp);
}

TEST_F(MediaUrlsTest, AnExceptionOfTheLookupIsRecoveredAndTheAddressesAreEmpty) {
  const int64_t id = Seed(kPhoto, file("photo.jpg"), 41);
  // Makes the platform's lookup of the local file throw, which both calls below reach before any
  // other source.
  platform->lookupThrows = true;
  EXPECT_EQ(core->GetMediaUrl(id, "large"), "");
  EXPECT_EQ(core->GetVideoUrl(id), "");
  // One recovery for each of the two calls.
  EXPECT_EQ(LinesWith("recovering from panic").size(), 2u);
  platform->lookupThrows = false;
  EXPECT_EQ(core->GetMediaUrl(id, "large"), file("photo.jpg")) << "the core goes on";
}

// ---- Picture files ----

TEST_F(MediaUrlsTest, MediaFileAnswersTheCacheThenTheOriginal) {
  const int64_t onDisk = Seed(kPhoto, file("photo.jpg"), 41);
  EXPECT_EQ(core->GetMediaFile(onDisk, "large").value(), file("photo.jpg"));

  Cache(cache::NewPhotoRepKey("1920le", onDisk), "cached");
  // The cache entry wins although the original is still there, the reverse of GetMediaUrl's order
  // for "large".
  EXPECT_EQ(core->GetMediaFile(onDisk, "large").value(), CachePath("1920le", onDisk));
}

TEST_F(MediaUrlsTest, MediaFileMakesASquareThumbnailOfALocalPhoto) {
  // With no service id the thumbnail can only be made from the local file.
  const int64_t id = Seed(kPhoto, file("photo.jpg"), std::nullopt);
  auto path = core->GetMediaFile(id, "thumb_square");
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, CachePath("150sq", id));
  // Only the presence of content is checked, as the encoded bytes depend on the image library.
  EXPECT_TRUE(std::filesystem::file_size(*path) > 0);
}

TEST_F(MediaUrlsTest, MediaFileDownloadsAnUploadedPhotoOnlineAndRefusesOffline) {
  Upload(61, {{"1920le", "the large picture"}});
  const int64_t id = Seed(kPhoto, gone(), 61);

  platform->offline = true;
  auto offline = core->GetMediaFile(id, "large");
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().Text(), "offline");
  // Looked at before the online call, so that the single line belongs to the offline one. The
  // failed local attempt is logged even though the call then ends in "offline".
  EXPECT_THAT(LinesWith("falling back to remote"),
              ElementsAre(AllOf(HasSubstr("level=WARN"), HasSubstr("rep=1920le"))));

  platform->offline = false;
  auto online = core->GetMediaFile(id, "large");
  ASSERT_TRUE(online) << online.error().Text();
  EXPECT_EQ(*online, CachePath("1920le", id));
  EXPECT_EQ(readAll(*online), "the large picture");
  // The download must be known to the cache as an entry, not merely lie in its folder.
  EXPECT_TRUE(lib->accessCache->Has(cache::NewPhotoRepKey("1920le", id)));
}

struct FileErrorCase {
  std::string name;
  Type type;
  bool remote;
  std::string rep;
  std::string want;  // {} stands for the id
};

class MediaFileErrorTest : public MediaUrlsTest, public ::testing::WithParamInterface<FileErrorCase> {};

TEST_P(MediaFileErrorTest, Fails) {
  const FileErrorCase& c = GetParam();
  // The reference leads to no file and nothing is uploaded under 77, so no case can succeed by
  // accident.
  const int64_t id = Seed(c.type, gone(), c.remote ? std::optional<int64_t>(77) : std::nullopt);
  auto r = core->GetMediaFile(id, c.rep);
  ASSERT_FALSE(r);
  // The pattern is known only at run time, hence fmt::runtime. A pattern without {} simply ignores
  // the id.
  EXPECT_EQ(r.error().Text(), fmt::format(fmt::runtime(c.want), id));
}

// Video has a service id and still fails on its type, so the type is checked before any download.
// A motion photo counts as an image and fails only for its missing service id.
INSTANTIATE_TEST_SUITE_P(
    Cases, MediaFileErrorTest,
    ::testing::Values(FileErrorCase{"InvalidName", kPhoto, true, "orig", "requested invalid representation \"orig\""},
                      FileErrorCase{"Video", kVideo, true, "large", "media item {} is not an image"},
                      FileErrorCase{"NotOnTheService", kPhoto, false, "large", "media item {} has no remote id"},
                      FileErrorCase{"MotionPhotoNotOnTheService", kMotionPhoto, false, "thumb_square",
                                    "media item {} has no remote id"}),
    [](const auto& info) { return info.param.name; });

TEST_F(MediaUrlsTest, MediaFileOfAnUnknownMediumFails) {
  auto r = core->GetMediaFile(9999, "large");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "requested unknown media item 9999");
}

// ---- Video addresses ----

TEST_F(MediaUrlsTest, VideoUrlOfAMotionPhotoDownloadsItsClipOnceAndThenAnswersTheCache) {
  const std::string clip = readAll(file("clip.mp4"));
  Upload(81, {{"live_web", clip}});
  const int64_t id = Seed(kMotionPhoto, std::nullopt, 81);

  EXPECT_EQ(core->GetVideoUrl(id), CachePath("live_web", id));
  EXPECT_EQ(readAll(CachePath("live_web", id)), clip);

  // Empties the fake service, so a second download would fail and the same answer can only come
  // from the cache.
  lib->fake.WithState([](fake::FakeState& s) { s.storage.objects.clear(); });
  EXPECT_EQ(core->GetVideoUrl(id), CachePath("live_web", id)) << "the cached clip, with nothing on the service";
}

TEST_F(MediaUrlsTest, VideoUrlAnswersTheOwnFileWhateverTheType) {
  // A plain photo is answered too: the type matters only once there is no own file, as the Photo
  // case of VideoUrlFailTest shows.
  EXPECT_EQ(core->GetVideoUrl(Seed(kPhoto, file("photo.jpg"), std::nullopt)), file("photo.jpg"));
  EXPECT_EQ(core->GetVideoUrl(Seed(kMotionPhoto, file("motion.jpg"), 82)), file("motion.jpg"));
  EXPECT_EQ(core->GetVideoUrl(Seed(kVideo, file("clip.mp4"), 83)), file("clip.mp4"));
}

TEST_F(MediaUrlsTest, VideoUrlOfAnUploadedVideoIsItsPlaylistAddress) {
  // Nothing is uploaded for 84; the address is built without the playlist having to exist.
  const int64_t id = Seed(kVideo, gone(), 84);
  EXPECT_EQ(core->GetVideoUrl(id), fmt::format("{}/api/v1/hls/rep?id=84&token={}", web->BaseUrl(), web->Secret()));
}

struct VideoFailCase {
  std::string name;
  Type type;
  bool remote;
  bool offline;
  // Part of the one warning expected, which must also carry the medium's local id.
  std::string warning;
};

class VideoUrlFailTest : public MediaUrlsTest, public ::testing::WithParamInterface<VideoFailCase> {};

TEST_P(VideoUrlFailTest, IsEmptyWithTheWarning) {
  const VideoFailCase& c = GetParam();
  // Remote id 85 is not on the service: a download fails.
  const int64_t id = Seed(c.type, gone(), c.remote ? std::optional<int64_t>(85) : std::nullopt);
  platform->offline = c.offline;
  EXPECT_EQ(core->GetVideoUrl(id), "");
  EXPECT_THAT(LinesWith(c.warning), ElementsAre(AllOf(HasSubstr("level=WARN"), HasSubstr("id=" + std::to_string(id)))));
  // A failed or refused download must leave no entry, or the next call would answer it as the
  // cached clip.
  EXPECT_FALSE(lib->accessCache->Has(cache::NewPhotoRepKey("live_web", id)));
}

// The last two cases differ only in the offline flag: offline stops before the download, online
// the download itself fails because 85 is not on the service.
INSTANTIATE_TEST_SUITE_P(
    Cases, VideoUrlFailTest,
    ::testing::Values(VideoFailCase{"Photo", kPhoto, true, false, "media item is not of type video or motion photo but"},
                      VideoFailCase{"VideoNotOnTheService", kVideo, false, false,
                                    "could not find an appropriate video url"},
                      VideoFailCase{"MotionPhotoNotOnTheService", kMotionPhoto, false, false,
                                    "motion photo has no remote id"},
                      VideoFailCase{"MotionPhotoOffline", kMotionPhoto, true, true,
                                    "offline, can not download motion photo video"},
                      VideoFailCase{"MotionPhotoDownloadFails", kMotionPhoto, true, false,
                                    "failed to download motion photo video"}),
    [](const auto& info) { return info.param.name; });

TEST_F(MediaUrlsTest, VideoUrlOfAnUnknownMediumIsEmpty) {
  EXPECT_EQ(core->GetVideoUrl(9999), "");
  EXPECT_THAT(LinesWith("could not find media item with"), ElementsAre(HasSubstr("id=9999")));
}

// ---- Stale references ----

TEST_F(MediaUrlsTest, AGoneFileOfAnUploadedMediumLosesItsReferenceAndTheGridReloads) {
  auto grid = std::make_shared<core_testing::GridReloads>();
  ASSERT_OK(core->RegisterGridObserver(grid));
  // Copies of the photo, because the test deletes them and the shared one is needed by other
  // tests.
  const std::string path = media_->Join("soon_gone.jpg");
  ASSERT_OK(WriteFileAtomic(path, readAll(file("photo.jpg"))));
  const int64_t uploaded = Seed(kPhoto, path, 91);
  const std::string localPath = media_->Join("soon_gone_too.jpg");
  ASSERT_OK(WriteFileAtomic(localPath, readAll(file("photo.jpg"))));
  const int64_t localOnly = Seed(kPhoto, localPath, std::nullopt);
  auto repo = CoreAccess::Repo(*core);

  db::Medium present = repo->FindMediaById(lib->ctx, uploaded).value();
  // While the file exists the path is answered and the reference stays as it is.
  EXPECT_EQ(CoreAccess::MediaFiles(*core).receiveLocalUrlAndClearStaleReference(lib->ctx, &present).value(), path);
  EXPECT_EQ(present.LocalReference, path);

  std::filesystem::remove(path);
  std::filesystem::remove(localPath);
  db::Medium kept = repo->FindMediaById(lib->ctx, localOnly).value();
  // Without a service id the reference is the only link to the medium's content, so it survives in
  // the record and in the library.
  EXPECT_EQ(CoreAccess::MediaFiles(*core).receiveLocalUrlAndClearStaleReference(lib->ctx, &kept).value(), "");
  EXPECT_EQ(kept.LocalReference, localPath);
  EXPECT_EQ(repo->FindMediaById(lib->ctx, localOnly)->LocalReference, localPath);
  // Checked before the stale case, to show that neither of the calls so far made the grid reload.
  EXPECT_THAT(grid->Threads(), IsEmpty());

  db::Medium stale = repo->FindMediaById(lib->ctx, uploaded).value();
  EXPECT_EQ(CoreAccess::MediaFiles(*core).receiveLocalUrlAndClearStaleReference(lib->ctx, &stale).value(), "");
  // Both the caller's record and the stored row must lose the reference, or the caller would go on
  // with the old path.
  EXPECT_FALSE(stale.LocalReference.has_value());
  EXPECT_FALSE(repo->FindMediaById(lib->ctx, uploaded)->LocalReference.has_value());
  EXPECT_THAT(grid->Threads(), SizeIs(1));
  EXPECT_THAT(LinesWith("cleared stale local media reference"),
              ElementsAre(AllOf(HasSubstr("level=INFO"), HasSubstr("id=" + std::to_string(uploaded)))));

  // A null medium is accepted and answered like one without a reference.
  EXPECT_EQ(CoreAccess::MediaFiles(*core).receiveLocalUrlAndClearStaleReference(lib->ctx, nullptr).value(), "");
}

TEST_F(MediaUrlsTest, ReadableLocalPathsAreFilesAndZipEntriesThatOpen) {
  EXPECT_TRUE(CoreAccess::MediaFiles(*core).validateReadableLocalMediaPath(file("photo.jpg")));
  EXPECT_FALSE(CoreAccess::MediaFiles(*core).validateReadableLocalMediaPath(gone()));
  // A path into an archive that does not exist is answered false, like a missing plain file.
  EXPECT_FALSE(CoreAccess::MediaFiles(*core).validateReadableLocalMediaPath(media_->Join("none.zip/photo.jpg")));
}

// ---- Face addresses ----

TEST_F(MediaUrlsTest, FaceUrlQueuesOneDeferredCropUnlessCached) {
  // The supplier runs on the worker's thread and captures these locals by reference, so the worker
  // must be stopped before the test returns.
  std::mutex mu;
  std::vector<cache::Request> calls;
  gate_testing::Gate release;
  CoreAccess::Cache(*core).setCacheSupplier([&](const Context& ctx, const cache::Request& r) -> Result<Bytes> {
    {
      // The inner scope frees the lock before the wait below, so that a blocked call does not hold
      // up another one that wants to record itself.
      std::lock_guard lock(mu);
      calls.push_back(r);
    }
    // Opens the gate when the request is cancelled, so that stopping the worker early does not
    // wait out kLimit.
    CancelHook onStop = ctx.OnCancel([&] { release.Open(); });
    EXPECT_TRUE(release.Wait(kLimit));
    return Fail(Error("not served in this test"));
  });
  // Comes after the supplier is set, so that the new worker is built with it.
  CoreAccess::Cache(*core).resetCacheWorker();
  Cache(cache::NewFaceKey(8), "a cached crop");

  const std::string address = fmt::format("{}/api/v1/face?id=7&token={}", web->BaseUrl(), web->Secret());
  EXPECT_EQ(core->GetFaceUrl(7), address);
  // Waits until the first request is held inside the supplier. Only then is the second call sure
  // to meet a running request and not a finished one.
  ASSERT_TRUE(release.WaitArrived(1));
  EXPECT_EQ(core->GetFaceUrl(7), address);
  // The address has the same form for a cached crop; the difference is that no request is queued
  // for face 8.
  EXPECT_EQ(core->GetFaceUrl(8), fmt::format("{}/api/v1/face?id=8&token={}", web->BaseUrl(), web->Secret()));
  EXPECT_THAT(LinesWith("cache deferred request already queued or running"), ElementsAre(HasSubstr("id=7")));

  release.Open();
  // After the stop no supplier call is left running, so the list is final: one request for face 7,
  // despite two calls, and none for face 8.
  CoreAccess::Cache(*core).currentCacheWorker()->Stop();
  std::lock_guard lock(mu);
  EXPECT_THAT(calls, ElementsAre(cache::Request{7, cache::kFaceThumbnailRep}));
}

}  // namespace
}  // namespace orvanta::core
