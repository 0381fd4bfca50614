/*
 * Runs the thumbnail provider against a fake media service, a real cache directory and a library
 * database, and checks which path it answers, what it downloads and what stays on disk. The
 * fixture makes sample photos and a segmented video once per suite, then builds a fresh cache,
 * platform and provider for each test. A test seeds a library row, sometimes uploads sealed
 * content to the fake service, asks for a representation, and then compares files, access rows,
 * logged lines and recorded requests. The further tests cover face crops cut from those
 * thumbnails, the cache worker supplied by the provider, and videos joined from decrypted
 * segments.
 */
#include "media_cache/thumbnail.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/cache_testing.h"
#include "cache/worker.h"
#include "db/queries_cache.h"
#include "db/repo_testing.h"
#include "media_cache/download_testing.h"
#include "platform/desktop_platform.h"
#include "platform/image_testing.h"
#include "platform/measuring_platform.h"
#include "platform/tools_testing.h"
#include "testing/fake_service.h"
#include "utils/bytes_testing.h"
#include "utils/fs_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::media_cache {
namespace {

using fs_testing::ReadBytes;
using platform::image_testing::MarkedImage;
using platform::image_testing::Save;
using platform::tools_testing::Ffmpeg;
using platform::tools_testing::MakeClip;
using platform::tools_testing::MustRun;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;
using bytes_testing::AsBytes;
using cache::cache_testing::FilesIn;
using cache::cache_testing::ModeOf;
using download_testing::MediaKey;
using download_testing::Sealed;
using download_testing::SignIn;
using download_testing::Text;
using download_testing::Upload;
using temp_dir_testing::TempDir;

constexpr int64_t kGiB = 1'073'741'824;

// Width and height of an image file.
std::pair<int, int> sizeOf(const std::string& path) {
  // The library has to be initialized before the first image is opened. The size read here is the
  // one stored in the file, with no orientation tag applied, so turned.jpg would report 640 x 480
  // although it is shown as 480 x 640.
  platform::InitVips();
  vips::VImage im = vips::VImage::new_from_file(path.c_str());
  return {im.width(), im.height()};
}

// The media directory is static and shared by the tests, which read from it and copy files out of
// it before using them as local originals. The other members are built anew for each test. Members
// are destroyed in reverse order of declaration, so this fixture's hold on the provider ends
// before the caches, the client and the fake service go.
class ThumbnailCacheTest : public db::repo_testing::RepoFixture {
 protected:
  static void SetUpTestSuite() {
    media_ = new TempDir("thumbnail_media");
    Save(MarkedImage(640, 480), media_->Join("photo.jpg"));
    Save(MarkedImage(640, 480), media_->Join("turned.jpg"), 6);  // shown 480 x 640
    Save(MarkedImage(333, 250), media_->Join("250h.webp"));
    // Three seconds with a key frame every second, cut into an initialization segment and
    // fragmented media segments.
    MakeClip(media_->Join("video.mp4"), {.width = 160, .height = 120, .seconds = 3, .keyframeEvery = 10});
    // Stream copying can cut only at key frames, so the one-second segment length works because
    // the clip has a key frame every second. With fewer key frames there would be fewer segments
    // than the video test needs.
    Ffmpeg({"-i", media_->Join("video.mp4"), "-c", "copy", "-f", "hls", "-hls_segment_type", "fmp4", "-hls_time", "1",
        "-hls_playlist_type", "vod", "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename",
        media_->Join("seg%d.m4s"), media_->Join("video.m3u8")});
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }
  static std::string mediaFile(const std::string& name) { return media_->Join(name); }
  // The initialization segment and the media segments, in order.
  static std::vector<Bytes> segments() {
    // The initialization segment comes first because a fragmented file is readable only when it
    // precedes the media segments. The loop counts up from seg0.m4s and ends at the first missing
    // number, so a gap would hide the segments after it.
    std::vector<Bytes> out{ReadBytes(mediaFile("init.mp4"))};
    for (int i = 0; fs::exists(mediaFile("seg" + std::to_string(i) + ".m4s")); ++i) {
      out.push_back(ReadBytes(mediaFile("seg" + std::to_string(i) + ".m4s")));
    }
    return out;
  }

  void SetUp() override {
    // Signing in comes first, and each later object takes the ones built before it. A failed
    // assertion here ends the setup and the test body is not run, so a test never starts with the
    // null provider.
    ASSERT_OK(SignIn(fake, api));

    desktop = std::make_shared<platform::DesktopPlatform>("device", dir.Join("data"), log.logger, false);
    auto files = cache::NewFileSystemCache(desktop->CacheDirectory().value());
    ASSERT_OK(files);
    fileCache = *files;
    accessCache = cache::NewAccessCache(repo, fileCache, kGiB, log.logger);
    mediaProvider =
        std::make_shared<Provider>(accessCache, std::make_shared<platform::MeasuringPlatform>(desktop, log.logger),
                                   desktop, log.logger, desktop->Tools());
    thumbs = Make();
  }

  // The connection is read through the lambda at the time of the call, so a test switches between
  // online and offline by assigning the member, without building a new provider. Providers made
  // here share the access cache and the library, so what one of them stores can be seen through
  // fileCache whatever its limits are.
  std::shared_ptr<ThumbnailCacheProvider> Make(DownloadLimits limits = {}) {
    return NewThumbnailCacheProvider(
        accessCache, repo, api, mediaProvider, [this] { return connection; }, log.logger, limits);
  }

  // A library row; the new id.
  int64_t Seed(std::optional<std::string> localReference, std::optional<int64_t> remoteID, int64_t type = 0,
               std::string fileName = "photo.jpg") {
    // The remote id is stored as text, so 5001 becomes "5001", and a missing id or path stays an
    // empty optional in the insert. The meta data says 640 x 480 for each row, whatever file the
    // row points to.
    std::optional<std::string> remote;
    if (remoteID) remote = std::to_string(*remoteID);
    api::MediaMetaData md;
    md.Name = fileName;
    md.Width = 640;
    md.Height = 480;
    int64_t id = 0;
    Error err = lib.Db()
                    .QueryRowContext(ctx,
                                     "INSERT INTO media (remote_id, local_reference, key, meta_data, type, state, "
                                     "file_name, local_bucket) VALUES (?, ?, ?, ?, ?, 1, ?, '') RETURNING id",
                                     remote, localReference, MediaKey(), db::EncodeMetaData(md).value(), type, fileName)
                    .Scan(id);
    // This check does not stop the test: after a failed insert the caller goes on with whatever id
    // holds, which is 0 unless the scan changed it.
    EXPECT_OK(err);
    return id;
  }

  // The storage path of a stored file, as the media address redirects to it.
  static std::string storagePath(const std::string& key) { return "/storage/" + key; }

  // Counts the access cache's bookkeeping rows. Compared with 0 or 1, it shows whether something
  // was recorded as stored, separately from the files found on disk.
  size_t rows() { return size_t(Scalar<int64_t>("SELECT COUNT(*) FROM cache_access_stat")); }

  Result<int64_t> InsertFace(int64_t mediaID, RelativeRectangle box) {
    // The insert reports only an error, not the new id, so the id is looked up afterwards. No
    // library row is needed for the medium, which lets a test create a face whose medium does not
    // exist.
    if (Error err = repo->InsertFaceRecognition(ctx, mediaID, box, std::vector<float>(128, 0.1f), 1, "250h")) {
      return Fail(err);
    }
    // The new face is the one of this medium that is not yet in faces_. With faces 1 and 2 known,
    // the query excludes (0,1,2); the leading 0 keeps the list well formed when no face is known
    // yet. This finds a single row only while faces are inserted through this helper.
    std::string known = "0";
    for (int64_t f : faces_) known += "," + std::to_string(f);
    int64_t face =
        Scalar<int64_t>("SELECT id FROM face_embeddings WHERE media_id = ? AND id NOT IN (" + known + ")", mediaID);
    faces_.push_back(face);
    return face;
  }
  std::vector<int64_t> faces_;

  static TempDir* media_;
  TempDir dir{"thumbnail_test"};
  fake::FakeService fake;
  // The agent string given here is the one the download test looks for on the storage request and
  // must not find there.
  api::ApiClient api{std::make_shared<api::RestClient>("", "orvanta/test", log.logger)};
  std::string connection = "wifi";
  std::shared_ptr<platform::DesktopPlatform> desktop;
  std::shared_ptr<cache::FileSystemCache> fileCache;
  std::shared_ptr<cache::AccessCache> accessCache;
  std::shared_ptr<Provider> mediaProvider;
  std::shared_ptr<ThumbnailCacheProvider> thumbs;
};

TempDir* ThumbnailCacheTest::media_ = nullptr;

TEST_F(ThumbnailCacheTest, ACachedThumbnailIsAnsweredWithoutLookupOrAccess) {
  // No library row for 99: an answer can only come from the cache.
  const cache::Key key = cache::NewPhotoRepKey("250h", 99);
  // The stored bytes are not a decodable image, so the path has to be answered without opening the
  // file.
  ASSERT_OK(cache::PutByteSlice(*accessCache, AsBytes("webp"), key));
  const auto before = Scalar<int64_t>("SELECT accessed_at FROM cache_access_stat");
  // With the clock an hour ahead, a recorded access would give accessed_at a different value, so
  // the equality below can tell that none was written.
  clock->Set(clock->Now().Add(std::chrono::hours(1)));
  EXPECT_EQ(thumbs->GetThumbnailPath(ctx, 99, "250h"), fileCache->Reference(key));
  EXPECT_EQ(Scalar<int64_t>("SELECT accessed_at FROM cache_access_stat"), before);
  EXPECT_TRUE(fake.Requests().empty());
  // A representation name that is not known is a caller's error and throws, unlike a medium that
  // cannot be found, which gives an empty result.
  EXPECT_THROW(thumbs->GetThumbnailPath(ctx, 99, "300x"), std::invalid_argument);
}

TEST_F(ThumbnailCacheTest, LocalMediaAreServedFromTheirOriginal) {
  const std::string photo = dir.Join("photo.jpg");
  fs::copy_file(mediaFile("photo.jpg"), photo);
  // The row has both a local path and a remote id while the connection is still wifi, so a
  // preference for the remote copy would show up as a request.
  const int64_t id = Seed(photo, 12345);
  // The answer is the original's own path. Nothing is copied into the cache, hence no access row
  // and an empty orig folder.
  EXPECT_EQ(thumbs->GetThumbnailPath(ctx, id, "orig"), photo);
  EXPECT_EQ(rows(), 0u);
  EXPECT_THAT(FilesIn(fileCache->Directory() + "/orig"), IsEmpty());

  // Offline, or without a remote id, the representations are made from the original.
  connection = "offline";
  auto thumb = thumbs->GetThumbnailPath(ctx, id, "250h");
  ASSERT_TRUE(thumb);
  EXPECT_EQ(*thumb, fileCache->Reference(cache::NewPhotoRepKey("250h", id)));
  // Scaling 480 down to a height of 250 gives a width of 640 * 250 / 480 = 333.3, stored as 333.
  EXPECT_EQ(sizeOf(*thumb), std::make_pair(333, 250));
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(ThumbnailCacheTest, WithoutAWayToTheFileThereIsNone) {
  const int64_t nowhere = Seed(std::nullopt, std::nullopt);
  const int64_t remoteOnly = Seed(std::nullopt, 777);
  // Each case lacks something different: the first has neither a path nor a remote id, the second
  // has a remote id but no connection, the third has no row at all. An empty warning means that
  // only the missing result is checked.
  struct Case {
    int64_t id;
    std::string connection;
    std::string warning;
  } cases[] = {
      {nowhere, "wifi", "msg=\"cannot fetch media, remoteId = nil\" component=cache id=" + std::to_string(nowhere)},
      {remoteOnly, "offline",
       "msg=\"cannot fetch media, we are offline\" component=cache id=" + std::to_string(remoteOnly)},
      {4242, "wifi", ""},  // no such medium
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Clearing the log ties the warning found below to this case and not to an earlier one.
    log.writer->Clear();
    connection = c.connection;
    EXPECT_EQ(thumbs->GetThumbnailPath(ctx, c.id, "250h"), std::nullopt);
    if (!c.warning.empty()) {
      EXPECT_THAT(log.Tails(), Contains(AllOf(HasSubstr("level=WARN"), HasSubstr(c.warning))));
    }
  }
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(ThumbnailCacheTest, ADownloadFollowsOneRedirectWithoutServiceHeadersAndIsStored) {
  const Bytes webp = ReadBytes(mediaFile("250h.webp"));
  // Only the 250h representation is uploaded under remote id 5001. The service is asked with that
  // id, while the cache key uses the local row's id.
  Upload(fake, 5001, {{"250h", webp}});
  const int64_t id = Seed(std::nullopt, 5001);

  auto path = thumbs->GetThumbnailPath(ctx, id, "250h");
  ASSERT_TRUE(path) << ::testing::PrintToString(log.Tails());
  EXPECT_EQ(*path, fileCache->Reference(cache::NewPhotoRepKey("250h", id)));
  EXPECT_EQ(ReadBytes(*path), webp);
  // One row and one file show that the download was recorded once and left no partial file beside
  // the result.
  EXPECT_EQ(rows(), 1u);
  EXPECT_THAT(FilesIn(fileCache->Directory() + "/250h"), ElementsAre(fs::path(*path).filename().string()));

  auto asked = fake.RequestsTo("GET", "/api/v1/media/url");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "id=5001&rep=250h");
  // The API key goes to the service's own address but must not travel along to the storage address
  // it redirects to, which is why the two requests are checked for opposite results.
  EXPECT_NE(asked[0].Header("X-API-KEY"), nullptr);
  auto fetched = fake.RequestsTo("GET", storagePath("5001/250h"));
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].Header("X-API-KEY"), nullptr);
  const std::string* agent = fetched[0].Header("User-Agent");
  // The header may be absent altogether. Streaming *agent does not dereference null, because the
  // message is evaluated only when the check fails, and it fails only with a header present.
  EXPECT_TRUE(agent == nullptr || *agent != "orvanta/test") << *agent;

  // Cached now: no second download.
  fake.ClearRequests();
  EXPECT_EQ(thumbs->GetThumbnailPath(ctx, id, "250h"), path);
  EXPECT_TRUE(fake.Requests().empty());

  // An original goes to its own folder, and nothing else stays among the originals.
  const Bytes photo = ReadBytes(mediaFile("photo.jpg"));
  Upload(fake, 5002, {{"orig", photo}});
  const int64_t remoteOrig = Seed(std::nullopt, 5002);
  auto orig = thumbs->GetThumbnailPath(ctx, remoteOrig, "orig");
  ASSERT_TRUE(orig) << ::testing::PrintToString(log.Tails());
  EXPECT_EQ(*orig, fileCache->Reference(cache::NewOrigKey(remoteOrig, "photo.jpg")));
  EXPECT_EQ(ReadBytes(*orig), photo);
  // The orig folder holds one entry, named after the local id padded to six digits: id 7 would
  // give 000007. A file left over from the download would appear here as a second entry.
  EXPECT_THAT(FilesIn(fileCache->Directory() + "/orig"), ElementsAre(fmt::format("{:06d}", remoteOrig)));
}

TEST_F(ThumbnailCacheTest, AFailedDownloadStoresNothing) {
  const Bytes webp = ReadBytes(mediaFile("250h.webp"));
  // Each case prepares one failure, with limits that bring it out quickly where needed: the
  // stalled answer is delayed by 30 seconds but given up after 300 milliseconds. The fragments are
  // parts of the error text that must appear in the given order.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    DownloadLimits limits;
    std::vector<std::string> fragments;  // of the error, in order
  } cases[] = {
      {"second redirect",
       [&] {
         // The service's media address already redirects once to the storage path, so a redirect
         // answered there is the second one. The error names the address first asked for, not the
         // storage address.
         fake.Inject("GET", storagePath("6001/250h"),
                     fake::Injection::Answer(302).Header("Location", fake.BaseUrl() + "/elsewhere"));
       },
       {},
       {"failed to download " + fake.BaseUrl() + "/api/v1/media/url?id=6001&rep=250h: bad status code: 302"}},
      {"no Content-Length",
       [&] {
         // A chunked answer carries the right bytes but no length, so the missing header is the
         // only thing wrong with it.
         fake.Inject("GET", storagePath("6001/250h"),
                     fake::Injection::Answer(200, Text(webp), "application/octet-stream").Chunked());
       },
       {},
       {"failed to parse Content-Length header: parsing \"\": invalid syntax"}},
      {"above the cap", [] {}, {.maxBytes = 100}, {"failed to download", "exceeds the limit of 100 bytes"}},
      {"stalled",
       [&] { fake.Inject("GET", storagePath("6001/250h"), fake::Injection::Delay(std::chrono::seconds(30))); },
       {.stallTimeout = std::chrono::milliseconds(300)},
       {"failed to download", "stall limit"}},
      {"missing file",
       [&] { fake.WithState([](fake::FakeState& s) { s.storage.objects.erase("6001/250h"); }); },
       {},
       {"failed to download", "bad status code: 404"}},
      {"wrong key",
       [&] {
         fake.WithState([&](fake::FakeState& s) {
           // The object is the same image sealed under another key. It arrives complete, and the
           // failure comes at decryption and not during the transfer.
           s.storage.objects["6001/250h"] = Sealed(webp, Bytes(32, 1));
         });
       },
       {},
       {"failed to decrypt " + fake.BaseUrl() + "/api/v1/media/url?id=6001&rep=250h (size "}},
  };
  const int64_t id = Seed(std::nullopt, 6001);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the injections does not undo changes to the stored objects, so each round uploads
    // the file again before the case erases or replaces it.
    Upload(fake, 6001, {{"250h", webp}});
    fake.ClearInjections();
    c.arrange();
    log.writer->Clear();

    progress::NilUpdater noProgress;
    // The provider answers a failure with an empty result and a log line, so the exact error text
    // is checked by calling the download directly first.
    auto direct = DownloadMediaUrl(ctx, api, 6001, "250h", MediaKey(), noProgress, c.limits);
    ASSERT_FALSE(direct);
    std::string err = direct.error().Text();
    size_t at = 0;
    for (const std::string& f : c.fragments) {
      // The search goes on from the previous match, which enforces the order. After a missing
      // fragment the position is npos, and the searches after it fail as well.
      at = err.find(f, at);
      EXPECT_NE(at, std::string::npos) << err << "\nlacks " << f;
    }

    // The direct call may have used up an injected answer, so the failure is set up again for the
    // provider.
    fake.ClearInjections();
    c.arrange();
    // Limits are given when a provider is built, so each case gets its own. All cases use the same
    // row, which works because no failure leaves a cached file that the next one could be answered
    // from.
    EXPECT_EQ(Make(c.limits)->GetThumbnailPath(ctx, id, "250h"), std::nullopt);
    EXPECT_THAT(log.Tails(), Contains(HasSubstr("level=WARN msg=\"failed to download media\"")));
    EXPECT_FALSE(fileCache->Has(cache::NewPhotoRepKey("250h", id)));
    EXPECT_THAT(FilesIn(fileCache->Directory() + "/250h"), IsEmpty());
    EXPECT_EQ(rows(), 0u);
  }
}

TEST_F(ThumbnailCacheTest, FaceCropsAreCutUprightCachedPerFaceAndClamped) {
  const std::string photo = dir.Join("photo.jpg");
  fs::copy_file(mediaFile("photo.jpg"), photo);
  const int64_t id = Seed(photo, std::nullopt);

  // 250h of 640 x 480 is 333 x 250; the box widened by a quarter on every side.
  auto face = InsertFace(id, {{0.25, 0.2}, {0.45, 0.45}});
  ASSERT_OK(face);
  auto crop = thumbs->GetFaceThumbnailPath(ctx, *face, "250h");
  ASSERT_OK(crop);
  EXPECT_EQ(*crop, fileCache->Reference(cache::NewFaceKey(*face)));
  auto [w, h] = sizeOf(*crop);
  // Both box axes are fractions of the picture's longer side, here 333, which is why the height is
  // also multiplied by 333. The box is 0.2 by 0.25; a quarter more on each side gives 0.3 by
  // 0.375, about 100 x 125 pixels.
  EXPECT_NEAR(w, 0.3 * 333, 2);
  EXPECT_NEAR(h, 0.375 * 333, 2);
  const Bytes first = ReadBytes(*crop);
  // A JPEG file begins with the bytes FF D8.
  EXPECT_EQ(first[0], 0xFF);
  EXPECT_EQ(first[1], 0xD8);

  // Asked for 1920le later: the crop made from 250h answers.
  auto again = thumbs->GetFaceThumbnailPath(ctx, *face, "1920le");
  ASSERT_OK(again);
  // The cache key holds the face id and not the representation, so the first crop made for a face
  // is the one kept for it.
  EXPECT_EQ(*again, *crop);
  EXPECT_EQ(ReadBytes(*crop), first);

  // At the edge: clamped to the image, smaller than one and a half boxes.
  auto edge = InsertFace(id, {{0.9, 0.6}, {1.1, 0.8}});
  ASSERT_OK(edge);
  auto clamped = thumbs->GetFaceThumbnailPath(ctx, *edge, "250h");
  ASSERT_OK(clamped);
  auto [ew, eh] = sizeOf(*clamped);
  // Widened, the box runs from 0.85 to 1.15 across and from 0.55 to 0.85 down, in units of 333
  // pixels. The right end (383) is cut to 333 and the lower end (283) to 250, leaving about 50 x
  // 67 pixels.
  EXPECT_NEAR(ew, 333 - 0.85 * 333, 2);
  EXPECT_NEAR(eh, 250 - 0.55 * 333, 2);
  EXPECT_LT(ew, 1.5 * 0.2 * 333);

  // A photo shown turned: the box is measured on the upright 480 x 640 picture.
  const std::string turned = dir.Join("turned.jpg");
  fs::copy_file(mediaFile("turned.jpg"), turned);
  const int64_t turnedID = Seed(turned, std::nullopt, 0, "turned.jpg");
  auto right = InsertFace(turnedID, {{0.5, 0.0}, {0.75, 0.25}});
  ASSERT_OK(right);
  auto upright = thumbs->GetFaceThumbnailPath(ctx, *right, "orig");
  ASSERT_OK(upright);
  // The longer side is now 640. Widened, the box spans 0.4375 to 0.8125 across, or 280 to 520, cut
  // to the width of 480. Down, it spans -0.0625 to 0.3125, cut at 0 and ending at 200. Measured on
  // the stored 640 x 480 picture, the result would have a different size.
  EXPECT_EQ(sizeOf(*upright), std::make_pair(480 - 280, 200));
}

TEST_F(ThumbnailCacheTest, FaceCropErrors) {
  const std::string photo = dir.Join("photo.jpg");
  fs::copy_file(mediaFile("photo.jpg"), photo);
  const int64_t local = Seed(photo, std::nullopt);
  const int64_t unreachable = Seed(std::nullopt, std::nullopt);
  // Even widened, this box begins at 1.95 times the longer side, so clamping it to the picture
  // leaves nothing to encode.
  auto outside = InsertFace(local, {{2.0, 2.0}, {2.2, 2.2}});
  auto noThumb = InsertFace(unreachable, {{0.1, 0.1}, {0.2, 0.2}});
  auto orphan = InsertFace(98765, {{0.1, 0.1}, {0.2, 0.2}});
  ASSERT_OK(outside);
  ASSERT_OK(noThumb);
  ASSERT_OK(orphan);
  // The cases stop at successive steps: finding the face, finding its medium, getting the medium's
  // thumbnail, and encoding the crop.
  struct Case {
    int64_t face;
    std::string error;
  } cases[] = {
      {424242, "face with id 424242 not found"},
      {*orphan, "cannot find media with id 98765"},
      {*noThumb, fmt::format("cannot find thumbnail for media {}", unreachable)},
      {*outside, "failed to encode face thumbnail: "},
  };
  for (const Case& c : cases) {
    auto path = thumbs->GetFaceThumbnailPath(ctx, c.face, "250h");
    ASSERT_FALSE(path) << c.error;
    EXPECT_THAT(path.error().Text(), HasSubstr(c.error));
    // A failed crop must leave no entry, or a later call would be answered with a broken file.
    EXPECT_FALSE(fileCache->Has(cache::NewFaceKey(c.face))) << c.error;
  }
}

// The cache worker filled through a supplier over this provider, as the core builds it.
TEST_F(ThumbnailCacheTest, TheCacheWorkerFillsTheCacheThroughTheProvider) {
  struct Observer final : cache::Observer {
    void ItemCached(int64_t id, const std::string& path) override {
      // Calls can come from the worker's own threads, so the list is changed under a lock.
      std::lock_guard lock(mu);
      calls.emplace_back(id, path);
    }
    std::mutex mu;
    std::vector<std::pair<int64_t, std::string>> calls;
  };
  const Bytes webp = ReadBytes(mediaFile("250h.webp"));
  // The small 250h image stands in as the 1920le content. Only its bytes are compared, so its size
  // does not matter.
  Upload(fake, 8001, {{"1920le", webp}});
  const int64_t remote = Seed(std::nullopt, 8001);
  const std::string photo = dir.Join("photo.jpg");
  fs::copy_file(mediaFile("photo.jpg"), photo);
  const int64_t local = Seed(photo, std::nullopt);
  auto face = InsertFace(local, {{0.25, 0.2}, {0.45, 0.45}});
  ASSERT_OK(face);

  cache::Supplier supply = [&](const Context& c, const cache::Request& r) -> Result<Bytes> {
    std::optional<std::string> path;
    // For this representation the request's id is a face id, not a media id, so it has to go to
    // the face method. A failed crop leaves the path empty and becomes the same "not found" error
    // as a missing thumbnail.
    if (r.Rep == cache::kFaceThumbnailRep) {
      auto crop = thumbs->GetFaceThumbnailPath(c, r.Id, "250h");
      if (crop) path = *crop;
    } else {
      path = thumbs->GetThumbnailPath(c, r.Id, r.Rep);
    }
    if (!path) return Fail(Error("not found"));
    return ReadBytes(*path);
  };
  auto observer = std::make_shared<Observer>();
  auto worker = cache::NewCacheWorker(2, supply, cache::NewLIFOWithDeferredQueue<cache::Request>(300, 9), accessCache,
                                      observer, log.logger);
  worker->Start();
  worker->Request(remote, "1920le");
  worker->Request(*face, "face_thumbnail");
  // The requests have to be finished and the worker stopped before the observer's list is read
  // below without its lock.
  worker->WaitForCompletion();
  worker->Stop();

  const std::string stored = fileCache->Reference(cache::NewPhotoRepKey("1920le", remote));
  // Only the photo is reported to the observer. The face crop is cached as well, as the last check
  // shows, but brings no call.
  EXPECT_THAT(observer->calls, ElementsAre(std::make_pair(remote, stored)));
  EXPECT_EQ(ReadBytes(stored), webp);
  EXPECT_TRUE(fileCache->Has(cache::NewFaceKey(*face)));
}

TEST_F(ThumbnailCacheTest, AVideoIsAssembledFromItsDecryptedSegments) {
  const std::vector<Bytes> segs = segments();
  // The initialization segment and at least two media segments are needed, so that the chunk
  // numbered 2, which a case below erases, exists.
  ASSERT_GE(segs.size(), 3u);
  Upload(fake, 7001, {}, {{"orig", segs}});
  db::Medium video;
  video.ID = Seed(std::nullopt, 7001, 1, "video.mp4");
  video.RemoteID = "7001";
  video.Key = MediaKey();

  const std::string target = dir.Join("out/video.mp4");
  // The target gets a folder of its own, so that listing it later shows whether a failed attempt
  // left a file beside the target.
  fs::create_directories(dir.Join("out"));
  ASSERT_OK(thumbs->GetVideoRepresentationPath(ctx, video, "orig", target));
  Bytes expected;
  for (const Bytes& s : segs) expected.insert(expected.end(), s.begin(), s.end());
  EXPECT_EQ(ReadBytes(target), expected);
  EXPECT_EQ(ModeOf(target), 0600u);
  // Decoding the whole file into the null output shows that the joined segments form a readable
  // video, beyond being the expected bytes.
  MustRun("ffmpeg", {"-v", "error", "-i", target, "-f", "null", "-"});
  // One address request per segment is expected. Fetching the playlist does not go through this
  // address, or the count would be higher.
  EXPECT_EQ(fake.RequestsTo("GET", "/api/v1/media/url").size(), segs.size());

  // Failures leave the earlier target as it was, and nothing beside it.
  db::Medium wrongKey = video;
  wrongKey.Key = Bytes(32, 9);
  db::Medium noRemote = video;
  noRemote.RemoteID.reset();
  // Only orig was uploaded, so asking for 1920le fails at the playlist. The erased segment is not
  // restored within the loop, so that case stands last, where it cannot affect the others.
  struct Case {
    std::string name;
    db::Medium medium;
    std::string rep;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"no remote id", noRemote, "orig", [] {}, fmt::format("cannot find remote id: {}", video.ID)},
      {"no playlist", video, "1920le", [] {}, "received status 404 != 200"},
      {"wrong key", wrongKey, "orig", [] {}, "cannot decrypt file: "},
      {"missing segment", video, "orig",
       [&] { fake.WithState([](fake::FakeState& s) { s.storage.objects.erase("7001/chunks/orig/0002"); }); },
       "cannot download file: failed to download " + fake.BaseUrl() +
           "/api/v1/media/url?id=7001&rep=orig&chunk=2: bad status code: 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Error err = thumbs->GetVideoRepresentationPath(ctx, c.medium, c.rep, target);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), HasSubstr(c.error));
    // The target still holds the video from the successful call, so a failure must neither
    // truncate nor partly overwrite it.
    EXPECT_EQ(ReadBytes(target), expected);
    EXPECT_THAT(FilesIn(dir.Join("out")), ElementsAre("video.mp4"));
  }
}

}  // namespace
}  // namespace orvanta::media_cache
