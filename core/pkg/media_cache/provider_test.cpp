/*
 * Tests the media provider against running ffmpeg and ffprobe, a cache folder on disk and the
 * access database, with no mocks of the cache. Small pictures and clips are made once for the
 * suite; a test copies the ones it needs into its own folder and wraps them in hand-built medium
 * records. The fixture stacks a desktop platform, its timing wrapper, the file cache, the access
 * cache and the provider, in that order, since the cache folder comes from the platform. Results
 * are judged from four sides: the returned value, the files under the cache folder, the rows that
 * account for them, and the log lines of the wrapper, which stand in for a call counter.
 */
#include "media_cache/provider.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/cache_testing.h"
#include "db/queries_cache.h"
#include "db/repo_testing.h"
#include "platform/desktop_platform.h"
#include "platform/image_testing.h"
#include "platform/measuring_platform.h"
#include "platform/phone_files_testing.h"
#include "platform/readers.h"
#include "platform/tools_testing.h"
#include "utils/bytes_testing.h"
#include "utils/process_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::media_cache {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using platform::image_testing::StreamReader;
using platform::phone_files_testing::JpegWithXmp;
using platform::phone_files_testing::MakerNote;
using platform::phone_files_testing::WithMp42Header;
using platform::phone_files_testing::WriteMakerNote;
using platform::tools_testing::Ffmpeg;
using platform::tools_testing::MakeClip;
using platform::tools_testing::MakePicture;
using platform::tools_testing::MustRun;
using platform::tools_testing::WriteScript;
namespace fs = std::filesystem;
using bytes_testing::AsBytes;
using cache::cache_testing::FilesIn;
using cache::cache_testing::ModeOf;
using cache::cache_testing::WriteFileOrDie;
using temp_dir_testing::TempDir;

// 1024 * 1024 * 1024 bytes, far above what a test here stores.
constexpr int64_t kGiB = 1'073'741'824;

// (type, reference) -> recorded size.
using Rows = std::map<std::pair<int64_t, int64_t>, int64_t>;

// Reads through istreambuf_iterator, which keeps whitespace and line breaks as they are. A file
// that cannot be opened gives empty bytes and no error.
Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read straight afterwards. The folder must exist already; a failed write is not reported.
void writeAll(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// A JPEG whose XMP marks it as a motion photo whose last `videoSize` bytes are the video.
Bytes withMotionXmp(const Bytes& jpeg, size_t videoSize) {
  // Adjacent literals join into one format string with a single placeholder, the Item:Length; a
  // literal brace added to the XML would have to be doubled. The picture returned does not hold
  // the video yet: the caller appends exactly videoSize bytes, so that the video starts at file
  // size minus that length.
  const std::string xmp = fmt::format(
      R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
      R"(<rdf:Description rdf:about="" xmlns:GCamera="http://ns.google.com/photos/1.0/camera/")"
      R"( xmlns:Container="http://ns.google.com/photos/1.0/container/")"
      R"( xmlns:Item="http://ns.google.com/photos/1.0/container/item/" GCamera:MotionPhoto="1">)"
      R"(<Container:Directory><rdf:Seq>)"
      R"(<rdf:li rdf:parseType="Resource"><Container:Item Item:Semantic="Primary" Item:Mime="image/jpeg"/></rdf:li>)"
      R"(<rdf:li rdf:parseType="Resource"><Container:Item Item:Semantic="MotionPhoto" Item:Mime="video/mp4")"
      R"( Item:Length="{}"/></rdf:li>)"
      R"(</rdf:Seq></Container:Directory></rdf:Description></rdf:RDF></x:xmpmeta>)",
      videoSize);
  return JpegWithXmp(jpeg, xmp);
}

// "<codec_name>" per stream, as ffprobe lists them.
std::vector<std::string> codecs(const std::string& path) {
  // The "file:" prefix keeps ffprobe from taking a colon in the path for a protocol. p=0 drops the
  // section name, which leaves the bare codec name on a line.
  std::string out = MustRun("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                        "file:" + path});
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    // For "h264\naac\n" the breaks are found at 4 and 8, which gives "h264" and "aac" and ends at
    // 9, the length. An empty line has nl == at and is skipped; a last line without a break has nl
    // == npos, and substr cuts the count to what is left.
    size_t nl = out.find('\n', at);
    if (nl > at) lines.push_back(out.substr(at, nl - at));
    // npos must be handled apart: npos + 1 wraps to 0 and would start the loop over without end.
    at = nl == std::string::npos ? out.size() : nl + 1;
  }
  return lines;
}

// "<width>x<height>" of an image or video.
std::string sizeOf(const std::string& path) {
  // s=x makes the separator an "x", so the fields come out as "333x250". Just the first line is
  // kept, as a file with several streams prints more than one.
  std::string out = MustRun("ffprobe", {"-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0:s=x",
                                        "file:" + path});
  return out.substr(0, out.find('\n'));
}

// A desktop platform under another name.
class NamedPlatform final : public platform::DesktopPlatform {
 public:
  // The name is the only thing changed; the provider reads it when it decides whether a photo
  // upload's release also deletes "150sq".
  NamedPlatform(std::string name, std::string data, const slog::Logger& log)
      : DesktopPlatform("device", std::move(data), log, false), name_(std::move(name)) {}
  Result<std::string> Name() override { return name_; }

 private:
  std::string name_;
};

// The context, log, repository and database come from the base fixture. The files in media_ are
// shared by the whole suite, so a test must work on a copy and never write to them.
class ProviderTest : public db::repo_testing::RepoFixture {
 protected:
  // Runs once before the first test of the suite, so the encoding is paid for once. video.mp4 has
  // to be made before dated.mp4 and rotated.mp4, which are copies of its streams with other
  // metadata.
  static void SetUpTestSuite() {
    media_ = new TempDir("provider_media");
    MakePicture(media_->Join("photo.jpg"), 640, 480);
    MakeClip(media_->Join("video.mp4"), {.sound = true});
    Ffmpeg({"-i", media_->Join("video.mp4"), "-c", "copy", "-metadata", "creation_time=2023-04-05T10:11:12.000000Z",
        media_->Join("dated.mp4")});
    // Sets a rotation tag on the first video stream without touching the frames: they stay 320x240
    // while the picture is shown as 240x320.
    Ffmpeg({"-i", media_->Join("video.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90", media_->Join("rotated.mp4")});
    // Small and silent on purpose: MotionPhotos pads it up to 3 MiB, so it must start out smaller,
    // and expects a single H.264 stream after transcoding.
    MakeClip(media_->Join("motion.mp4"), {.width = 64, .height = 48});
    // One second of tone with no video stream, the payload of a motion photo that must be turned
    // down.
    Ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", media_->Join("audio.mp4")});
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }
  static std::string mediaFile(const std::string& name) { return media_->Join(name); }

  // build comes first because the cache folder is asked of the platform. accessCache is still null
  // at that point, so build leaves the provider alone and it is made at the end, over the finished
  // cache. A failed ASSERT_OK here makes gtest skip the test body.
  void SetUp() override {
    build(platform::DefaultToolFolders());
    auto files = cache::NewFileSystemCache(desktop->CacheDirectory().value());
    ASSERT_OK(files);
    fileCache = *files;
    accessCache = cache::NewAccessCache(repo, fileCache, kGiB, log.logger);
    provider = newProvider();
  }

  // The provider as the service container wires it: calls through the timing wrapper, originals
  // and tools from the desktop platform.
  std::shared_ptr<Provider> newProvider() {
    // Platform calls go through the wrapper and leave the log lines that platformCalls counts.
    // Originals are opened on the desktop platform itself.
    return std::make_shared<Provider>(accessCache, measuring, desktop, log.logger, desktop->Tools());
  }

  // The desktop platform over the test's data folder that looks tools up in `tools`, its timing
  // wrapper and, once the cache is made, the provider over both.
  void build(const platform::ToolFolders& tools) {
    // The data folder is the same on each call, so a test may call build again to swap the tools
    // while the caches made in SetUp still point at the right place.
    desktop = std::make_shared<platform::DesktopPlatform>("device", dir.Join("data"), log.logger, false, tools);
    measuring = std::make_shared<platform::MeasuringPlatform>(desktop, log.logger);
    // Without this a second build would leave the provider holding the former platform and its
    // former tools.
    if (accessCache) provider = newProvider();
  }

  // A medium with a metadata record of this size (none when width is negative).
  db::Medium medium(int64_t id, const std::string& reference, int type, int width, int height) {
    // Nothing is stored in the database; the record lives only in the returned value. FileName is
    // the last part of the reference, so "originals/live/IMG_0001.JPG" gives "IMG_0001.JPG".
    db::Medium m;
    m.ID = id;
    m.LocalReference = reference;
    m.Type = type;
    m.FileName = fs::path(reference).filename().string();
    if (width >= 0) {
      api::MediaMetaData md;
      md.Name = m.FileName;
      md.Width = width;
      md.Height = height;
      m.MetaData = db::EncodeMetaData(md).value();
    }
    return m;
  }
  // A copy of a prepared medium file in the test's folder.
  std::string copyOf(const std::string& name, const std::string& as) {
    // The new name may hold folders, as "live/IMG_0001.JPG" does, so the parent is created first.
    // An earlier copy under the same name is overwritten.
    std::string path = dir.Join("originals/" + as);
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(mediaFile(name), path, fs::copy_options::overwrite_existing);
    return path;
  }
  std::string cacheDir() { return desktop->CacheDirectory().value(); }
  // Reads the accounting straight from the database, past the access cache. If the query fails the
  // map is empty, but EXPECT_OK has already failed the test, so a check for no rows cannot pass by
  // accident.
  Rows rows() {
    Rows out;
    auto all = db::CacheGetAll(lib.Db(), ctx);
    EXPECT_OK(all);
    for (const auto& r : all.value_or(std::vector<db::CacheAccessStat>{})) out[{r.Type, r.Reference}] = r.Size;
    return out;
  }
  // Counts log lines and not calls: the wrapper writes one line at the start and one at the end,
  // so a single call adds two. Compare with zero, with an earlier count, or with twice the calls
  // expected.
  size_t platformCalls(const std::string& op) { return LogLinesWith("name=Platform." + op).size(); }

  static TempDir* media_;
  // Declared before the platform and the caches, so it is destroyed after them, as members go in
  // reverse order.
  TempDir dir{"provider_test"};
  std::shared_ptr<platform::DesktopPlatform> desktop;
  std::shared_ptr<platform::MeasuringPlatform> measuring;
  std::shared_ptr<cache::FileSystemCache> fileCache;
  std::shared_ptr<cache::AccessCache> accessCache;
  std::shared_ptr<Provider> provider;
};

TempDir* ProviderTest::media_ = nullptr;

TEST_F(ProviderTest, PathsOfPhotoRepresentations) {
  const std::string photo = copyOf("photo.jpg", "a.jpg");
  db::Medium m = medium(7, photo, 0, 640, 480);
  // The original stands for "orig" and "1920le": nothing is written.
  for (const char* rep : {"orig", "1920le"}) EXPECT_EQ(provider->GetImageRepresentationPath(ctx, rep, &m).value(), photo);
  // Type 2 must take the same shortcut as type 0.
  db::Medium live = medium(8, photo, 2, 640, 480);
  EXPECT_EQ(provider->GetImageRepresentationPath(ctx, "1920le", &live).value(), photo);
  EXPECT_THAT(FilesIn(cacheDir() + "/1920le"), IsEmpty());
  EXPECT_EQ(platformCalls("ScaleMediaAll"), 0u);

  // 640x480 at 250 high is 640 * 250 / 480 = 333.3, hence 333x250; the square is cut to 250. The
  // id is padded to six digits in the file name. The last field is the key type under which the
  // row is expected.
  struct Case {
    const char* rep;
    std::string path, size;
    int64_t type;
  } cases[] = {
      {"250h", cacheDir() + "/250h/000007.webp", "333x250", 20},
      {"150sq", cacheDir() + "/150sq/000007.webp", "250x250", 10},
  };
  for (const auto& c : cases) {
    auto path = provider->GetImageRepresentationPath(ctx, c.rep, &m);
    ASSERT_OK(path) << c.rep;
    EXPECT_EQ(*path, c.path);
    EXPECT_EQ(sizeOf(*path), c.size) << c.rep;
    EXPECT_EQ(ModeOf(*path), 0600u);
    // at() throws when there is no row, which fails the test, so this checks both that the file is
    // accounted and that the recorded size is right.
    EXPECT_EQ(rows().at({c.type, 7}), int64_t(fs::file_size(*path)));
  }
  EXPECT_THAT(FilesIn(cacheDir() + "/250h"), ElementsAre("000007.webp"));  // no temporary file left

  // An existing file comes back without a platform call or accounting.
  ASSERT_OK(repo->CacheDelete(ctx, 20, 7));
  // Only the row was deleted, through the repository, and the file is still there. That tells the
  // two outcomes apart: a provider that made or accounted the file again would bring the row back.
  const size_t calls = platformCalls("ScaleMediaAll");
  auto again = provider->GetImageRepresentationReader(ctx, "250h", &m);
  ASSERT_OK(again);
  EXPECT_EQ((*again)->Size(), int64_t(fs::file_size(cacheDir() + "/250h/000007.webp")));
  EXPECT_EQ(platformCalls("ScaleMediaAll"), calls);
  EXPECT_FALSE(rows().contains({20, 7}));

  // "orig" of a photo reads the original; its size too.
  auto orig = provider->GetImageRepresentationReader(ctx, "orig", &m);
  ASSERT_OK(orig);
  EXPECT_EQ((*orig)->Size(), int64_t(fs::file_size(photo)));
  auto size = provider->GetOriginalSize(photo);
  ASSERT_OK(size);
  EXPECT_EQ(*size, int64_t(fs::file_size(photo)));
  auto missing = provider->GetOriginalSize(dir.Join("none.jpg"));
  ASSERT_FALSE(missing);
  // The error keeps its kind on the way out, so callers can tell a missing original from other
  // failures.
  EXPECT_TRUE(Is(missing.error(), ErrorKind::NotExist));

  // Unknown sizes of a representation that is no image.
  auto live_web = provider->GetImageRepresentationPath(ctx, "live_web", &m);
  ASSERT_FALSE(live_web);
  EXPECT_EQ(live_web.error().Text(), "live_web is not a recognized representation");
  // A name from the table that has no image comes back as an error value, as above, while a name
  // outside the table is a caller's mistake and throws.
  EXPECT_THROW((void)provider->GetImageRepresentationPath(ctx, "4k", &m), std::invalid_argument);
}

TEST_F(ProviderTest, StillsOfAVideo) {
  const std::string video = copyOf("video.mp4", "v.mp4");
  db::Medium m = medium(9, video, 1, 320, 240);
  ASSERT_OK(cache::PutByteSlice(*fileCache, AsBytes("x"), cache::NewOrigKey(9, "v.mp4")));
  // A clip 240 high is below the 250 limit and is not enlarged, so three stills keep 320x240 and
  // the square takes the shorter side, 240.
  struct Case {
    const char* rep;
    std::string path, size;
  } cases[] = {
      {"1920le", cacheDir() + "/1920le/000009.webp", "320x240"},
      {"orig", cacheDir() + "/orig/000009/original.webp", "320x240"},
      {"250h", cacheDir() + "/250h/000009.webp", "320x240"},
      {"150sq", cacheDir() + "/150sq/000009.webp", "240x240"},
  };
  for (const auto& c : cases) {
    auto path = provider->GetImageRepresentationPath(ctx, c.rep, &m);
    ASSERT_OK(path) << c.rep;
    EXPECT_EQ(*path, c.path);
    EXPECT_EQ(sizeOf(*path), c.size) << c.rep;
    EXPECT_THAT(codecs(*path), ElementsAre("webp")) << c.rep;
  }
  // The still replaced the medium's orig folder.
  EXPECT_THAT(FilesIn(cacheDir() + "/orig/000009"), ElementsAre("original.webp"));
  // One row per still, of types 30, 70, 20 and 10.
  EXPECT_EQ(rows().size(), 4u);
  EXPECT_EQ(platformCalls("GetVideoPreview"), 8u);  // a start and a closing line per still
}

TEST_F(ProviderTest, EmptyOrCancelledMakingLeavesNothing) {
  // A stand-in ffmpeg that writes an empty still.
  const std::string app = dir.Join("app");
  // Replaces the tool folders with one that holds a script in place of ffmpeg. The provider is
  // rebuilt over the same caches.
  build({app, "/usr/bin:/bin"});
  // The loop leaves the last argument, the output path, in "last"; the expansion strips its
  // "file:" prefix and the redirection creates an empty file there. The script exits with 0, so
  // only the provider's own size check can reject the result.
  WriteScript(app + "/3rdparty/ffmpeg", R"(for a; do last="$a"; done; : > "${last#file:}")");
  const std::string video = copyOf("video.mp4", "v.mp4");
  db::Medium m = medium(3, video, 1, 320, 240);
  auto empty = provider->GetImageRepresentationPath(ctx, "250h", &m);
  ASSERT_FALSE(empty);
  // The message names the key's final path, not the temporary name the tool wrote to.
  EXPECT_EQ(empty.error().Text(), "error resizing media validation " + video + " -> " + cacheDir() +
                                      "/250h/000003.webp: file is empty");
  EXPECT_THAT(FilesIn(cacheDir() + "/250h"), IsEmpty());
  EXPECT_THAT(rows(), IsEmpty());

  // One that hangs until it is cancelled.
  const std::string started = dir.Join("started");
  // The marker file shows that the tool is running. exec turns the shell itself into sleep, so
  // ending that one process leaves no sleeping child behind.
  WriteScript(app + "/3rdparty/ffmpeg", "touch '" + started + "'; exec sleep 60");
  auto [cctx, cancel] = WithCancel(ctx);
  // Waits for the marker, so the cancel hits a running tool and not a task that has yet to start.
  // The wait is capped at 600 * 50 ms = 30 s, after which it cancels anyway and the test cannot
  // hang on a tool that never ran.
  std::jthread canceller([&, cancel = cancel] {
    for (int i = 0; i < 600 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto cancelled = provider->GetImageRepresentationPath(cctx, "150sq", &m);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrorKind::Cancelled));
  // Rules out that the call was cancelled before the tool had begun.
  EXPECT_TRUE(fs::exists(started));
  EXPECT_THAT(FilesIn(cacheDir() + "/150sq"), IsEmpty());
  EXPECT_THAT(rows(), IsEmpty());
}

TEST_F(ProviderTest, TwoMakersOfOneRepresentationBothGetAWholeFile) {
  const std::string photo = copyOf("photo.jpg", "a.jpg");
  db::Medium m = medium(5, photo, 0, 640, 480);
  // Both slots start as failures, so a thread that never stored its result would be noticed. Each
  // thread writes its own slot, which needs no lock.
  Result<std::string> got[2] = {Fail(Error("not run")), Fail(Error("not run"))};
  {
    // The jthreads join at the end of the inner block, so the results are read only after both
    // calls have returned.
    std::jthread a([&] { got[0] = provider->GetImageRepresentationPath(ctx, "250h", &m); });
    std::jthread b([&] { got[1] = provider->GetImageRepresentationPath(ctx, "250h", &m); });
  }
  for (const auto& g : got) {
    ASSERT_OK(g);
    EXPECT_EQ(sizeOf(*g), "333x250");
  }
  // Holds for either course: one caller finds the other's file, or both make one and the later
  // rename replaces the earlier. No temporary name may remain.
  EXPECT_THAT(FilesIn(cacheDir() + "/250h"), ElementsAre("000005.webp"));
  EXPECT_EQ(rows().at({20, 5}), int64_t(fs::file_size(*got[0])));
}

TEST_F(ProviderTest, UploadReadersOfPhotosVideosAndLivePhotos) {
  // A live photo: the still carries the identifier in its maker note, the sidecar in QuickTime.
  const std::string still = copyOf("photo.jpg", "live/IMG_0001.JPG");
  // The '\0' is added by hand because a std::string built from a literal drops its terminator. The
  // same identifier goes into the sidecar below, which is what ties the two files together.
  WriteMakerNote(still, MakerNote(true).Text(17, std::string("5F1C5C2A-0B0D-4D88-A8C6-2B1C5D1E7A11") + '\0').Bytes());
  const std::string sidecar = dir.Join("originals/live/IMG_0001.MOV");
  // Without use_metadata_tags the muxer drops keys it does not know, and the identifier would be
  // missing from the file.
  MustRun("ffmpeg", {"-v", "error", "-y", "-i", mediaFile("video.mp4"), "-c", "copy", "-f", "mov", "-movflags",
                     "use_metadata_tags", "-metadata",
                     "com.apple.quicktime.content.identifier=5F1C5C2A-0B0D-4D88-A8C6-2B1C5D1E7A11", sidecar});
  const std::string photo = copyOf("photo.jpg", "a.jpg");
  const std::string video = copyOf("video.mp4", "v.mp4");

  // The keys are listed in the order of a std::map, digits before letters, since they are compared
  // as a sequence. A video has no "orig" here: its reader is passed in but not handed back.
  struct Case {
    const char* name;
    db::Medium m;
    std::vector<std::string> keys;
  } cases[] = {
      {"photo", medium(1, photo, 0, 640, 480), {"150sq", "1920le", "250h", "orig"}},
      {"video", medium(2, video, 1, 320, 240), {"150sq", "1920le", "250h"}},
      {"live photo", medium(3, still, 2, 640, 480), {"150sq", "1920le", "250h", "live_orig", "live_web", "orig"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto original = provider->GetOriginalReader(*c.m.LocalReference);
    ASSERT_OK(original);
    // The unique pointer turns into a shared one here; for a photo and a live photo the same
    // reader comes back as "orig".
    auto map = provider->GetAllImageRepresentationReader(ctx, &c.m, std::move(*original));
    ASSERT_OK(map);
    std::vector<std::string> keys;
    for (auto& [name, reader] : *map) {
      keys.push_back(name);
      ASSERT_GT(reader->Size(), 0) << name;
      // Reads four bytes, rewinds and reads them again: each reader handed out must be able to
      // start over from its first byte.
      uint8_t first[4];
      ASSERT_OK(ReadFull(*reader, first));
      ASSERT_OK(reader->Reset());
      uint8_t again[4];
      ASSERT_OK(ReadFull(*reader, again));
      EXPECT_EQ(Bytes(first, first + 4), Bytes(again, again + 4)) << name;
      EXPECT_OK(reader->Close());
    }
    EXPECT_EQ(keys, c.keys);
  }
  // 640 is under the 1920 limit, so the size stays. Unlike the path operation, which returns the
  // original itself, the upload does write a file for "1920le".
  EXPECT_EQ(sizeOf(cacheDir() + "/1920le/000001.webp"), "640x480");
  EXPECT_EQ(sizeOf(cacheDir() + "/150sq/000002.webp"), "240x240");
  // The sidecar was made from the clip with sound, so both streams must survive the transcoding.
  EXPECT_THAT(codecs(cacheDir() + "/live_web/000003.mp4"), ElementsAre("h264", "aac"));
  EXPECT_THAT(rows(), IsEmpty());  // made for an upload: not accounted

  // Without a metadata record nothing is made.
  db::Medium bare = medium(4, photo, 0, -1, 0);
  // A null original does no harm here because the record is checked before the reader is used.
  auto none = provider->GetAllImageRepresentationReader(ctx, &bare, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "failed to get metadata for " + photo + ": no metadata stored");
  EXPECT_FALSE(fs::exists(cacheDir() + "/250h/000004.webp"));
}

TEST_F(ProviderTest, MotionPhotos) {
  const Bytes jpeg = readAll(mediaFile("photo.jpg"));
  const Bytes h264 = readAll(mediaFile("motion.mp4"));
  // The clip is padded up to 3 * 1024 * 1024 = 3145728 bytes below, which works only if it is
  // smaller to begin with.
  ASSERT_LT(h264.size(), size_t(3145728));
  // Records the video's length in the XMP first and then appends exactly that many bytes, so the
  // length leads back to the start of the video.
  auto motionPhoto = [&](const std::string& name, const Bytes& video) {
    Bytes b = withMotionXmp(jpeg, video.size());
    b.insert(b.end(), video.begin(), video.end());
    std::string path = dir.Join("originals/" + name);
    fs::create_directories(dir.Join("originals"));
    writeAll(path, b);
    return path;
  };
  // The middle rows sit on either side of a limit: at 3145728 bytes the video is used as it is and
  // kept under "live_orig"; at 3145729 it is transcoded and no "live_orig" remains. The photo
  // becomes type 2 in both, but stays type 0 when the payload has no video stream.
  struct Case {
    const char* name;
    Bytes video;
    bool seekable;
    bool liveWeb;
    int64_t type;
    bool liveOrigKept;
  } cases[] = {
      {"only audio", WithMp42Header(readAll(mediaFile("audio.mp4"))), true, false, 0, false},
      {"H.264 of exactly 3 MiB, as it is", WithMp42Header(h264, 3145728), true, true, 2, true},
      {"one byte more, transcoded", WithMp42Header(h264, 3145729), true, true, 2, false},
      {"a stream that cannot seek is buffered", WithMp42Header(h264, 3145728), false, true, 2, true},
  };
  // Raised before use, so the cases get ids 21 to 24 and their cache files and rows do not mix.
  int64_t id = 20;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const std::string path = motionPhoto(fmt::format("motion{}.jpg", id), c.video);
    db::Medium m = medium(id, path, 0, 640, 480);
    std::shared_ptr<media::ReadCloserWithSize> original;
    std::shared_ptr<StreamReader> stream;
    if (c.seekable) {
      original = std::move(provider->GetOriginalReader(path).value());
    } else {
      // Both pointers share one reader: the provider gets it as the original, and "stream" keeps
      // the view that tells its position and its resets.
      stream = std::make_shared<StreamReader>(readAll(path));
      original = stream;
    }
    auto map = provider->GetAllImageRepresentationReader(ctx, &m, original);
    ASSERT_OK(map);
    EXPECT_EQ(m.Type, c.type);
    const std::string liveOrig = fmt::format("{}/live_orig/{:06d}.mp4", cacheDir(), id);
    EXPECT_EQ(fs::exists(liveOrig), c.liveOrigKept);
    // The file and its row must come and go together, as the extracted video is the one upload
    // file that is accounted.
    EXPECT_EQ(rows().contains({90, id}), c.liveOrigKept);
    if (!c.liveWeb) {
      EXPECT_FALSE(map->contains("live_web"));
    } else {
      ASSERT_TRUE(map->contains("live_web"));
      auto* web = dynamic_cast<platform::FileReader*>(map->at("live_web").get());
      ASSERT_NE(web, nullptr);
      if (c.liveOrigKept) {
        // The same length as the payload shows that nothing was encoded again.
        EXPECT_EQ(web->Size(), int64_t(c.video.size()));  // the extracted file itself
      } else {
        // The size of a transcoded file cannot be foretold, so its codecs are checked instead; the
        // source clip has no sound.
        EXPECT_THAT(codecs(fmt::format("{}/live_web/{:06d}.mp4", cacheDir(), id)), ElementsAre("h264"));
      }
    }
    // The original was rewound.
    if (stream) {
      EXPECT_EQ(stream->Position(), 0u);
      EXPECT_GE(stream->Resets(), 1);
    } else {
      // 0xFF 0xD8 is the start marker of a JPEG, so reading it shows that the file reader stands
      // at its first byte again.
      uint8_t head[2];
      ASSERT_OK(ReadFull(*original, head));
      EXPECT_EQ(Bytes(head, head + 2), (Bytes{0xFF, 0xD8}));
    }
  }
  // Exactly one of the four cases, the one with only sound, may log this.
  EXPECT_THAT(LogLinesWith("extracted motion photo payload has no video stream"), ::testing::SizeIs(1));
}

TEST_F(ProviderTest, VideoMetaData) {
  // The offset of a summer day; a date in a name takes its own date's offset in the zone.
  process_testing::ScopedTZ berlin("Europe/Berlin");
  // 120 minutes is +02:00. The winter rows expect +01:00, so applying this one offset to each date
  // would fail them.
  desktop->SetTimeZoneMinutes(120);
  // The rows follow the order of preference: the probe's time, then a date in the file name, then
  // DateAdded. "clip.mp4" carries no date, so it falls through to the last.
  struct Case {
    const char* name;
    std::string file, as, dateAdded;
    int width, height;
    std::string timestamp;
  } cases[] = {
      {"the probe's time", "dated.mp4", "dated.mp4", "", 320, 240, "2023-04-05T10:11:12Z"},
      {"no time: the date in the name at the offset of a winter date", "video.mp4", "VID_20220102_030405.mp4", "", 320,
       240, "2022-01-02T03:04:05+01:00"},
      {"no time: the date in the name at the offset of a summer date", "video.mp4", "VID_20190704_120000.mp4", "", 320,
       240, "2019-07-04T12:00:00+02:00"},
      {"no time: the date added", "video.mp4", "clip.mp4", "2021-06-07T08:09:10+02:00", 320, 240,
       "2021-06-07T08:09:10+02:00"},
      {"rotated by 90: sides swapped", "rotated.mp4", "VID_20220102_030405_r.mp4", "", 240, 320,
       "2022-01-02T03:04:05+01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::LocalMediaItem item;
    item.LocalReference = copyOf(c.file, c.as);
    item.Name = c.as;
    item.DateAdded = c.dateAdded;
    auto md = provider->GetVideoMetaData(ctx, item);
    ASSERT_OK(md);
    EXPECT_EQ(md->MediaType, api::MediaType::Video);
    EXPECT_EQ(md->Name, c.as);
    EXPECT_EQ(md->FileSize, uint32_t(fs::file_size(item.LocalReference)));
    EXPECT_EQ(md->Width, c.width);
    EXPECT_EQ(md->Height, c.height);
    EXPECT_EQ(md->Timestamp.RFC3339(), c.timestamp);
    ASSERT_TRUE(md->VideoMetaData);
    // No rate is passed to MakeClip, so 10 is its default; copying the streams keeps it in the
    // dated and rotated files.
    EXPECT_FLOAT_EQ(md->VideoMetaData->Fps, 10);
  }

  // Neither the streams nor the name "x.mp4" hold a date, so the code has to parse DateAdded and
  // fails on it.
  platform::LocalMediaItem bad;
  bad.LocalReference = copyOf("video.mp4", "x.mp4");
  bad.DateAdded = "yesterday";
  auto parse = provider->GetVideoMetaData(ctx, bad);
  ASSERT_FALSE(parse);
  EXPECT_THAT(parse.error().Text(), HasSubstr("parse video fallback date for " + bad.LocalReference + ": "));
  // DateAdded is still unreadable here, yet the probe's error is the one returned: the probe runs
  // before any date is parsed.
  bad.LocalReference = dir.Join("none.mp4");
  auto missing = provider->GetVideoMetaData(ctx, bad);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("unable to get video metadata for " + bad.LocalReference + ": "));
}

TEST_F(ProviderTest, ReleasingRepresentations) {
  // The last key belongs to medium 60, whose number begins with a 6; it must outlive each release
  // of medium 6.
  const std::vector<cache::Key> all = {
      cache::NewOrigKey(6, "a.jpg"),          cache::NewPhotoRepKey("250h", 6),     cache::NewPhotoRepKey("1920le", 6),
      cache::NewPhotoRepKey("150sq", 6),      cache::NewPhotoRepKey("live_web", 6), cache::NewPhotoRepKey("live_orig", 6),
      cache::NewPhotoRepKey("250h", 60)};
  auto storeAll = [&] {
    // ASSERT_OK returns from the lambda only, so a failed store marks the test as failed but the
    // caller goes on.
    for (const cache::Key& k : all) ASSERT_OK(cache::PutByteSlice(*accessCache, AsBytes("x"), k));
  };
  // Keeps the order of the list above, which the ElementsAre checks rely on. The text starts with
  // type and medium, as in "20:60" for the "250h" of medium 60.
  auto left = [&] {
    std::vector<std::string> out;
    for (const cache::Key& k : all) {
      if (accessCache->Has(k)) out.push_back(k.String());
    }
    return out;
  };

  storeAll();
  ASSERT_OK(provider->ReleasePhotoUploadRepresentations(6, "a.jpg"));
  EXPECT_THAT(left(), ElementsAre("20:60 (-1)"));
  ASSERT_OK(provider->ReleasePhotoUploadRepresentations(6, "a.jpg"));  // nothing left to delete

  // Other platform names keep the square thumbnail; "cli" does not.
  for (const auto& [name, keepsSquare] : {std::pair{"cli", false}, std::pair{"mobile", true}}) {
    // The named platform has a data folder of its own, but the provider is given the fixture's
    // access cache, so the entries released are those storeAll has just written.
    auto other = std::make_shared<NamedPlatform>(name, dir.Join(std::string("data-") + name), log.logger);
    Provider p(accessCache, std::make_shared<platform::MeasuringPlatform>(other, log.logger), other, log.logger);
    storeAll();
    ASSERT_OK(p.ReleasePhotoUploadRepresentations(6, "a.jpg"));
    EXPECT_EQ(accessCache->Has(cache::NewPhotoRepKey("150sq", 6)), keepsSquare) << name;
  }

  storeAll();
  // The still lies in the same orig folder as the original, so the folder can go only if both are
  // removed.
  ASSERT_OK(cache::PutByteSlice(*accessCache, AsBytes("still"), cache::NewVideoPreviewOrigKey(6)));
  ASSERT_OK(provider->ReleaseVideoUploadRepresentations(6, "a.jpg"));
  EXPECT_FALSE(fs::exists(cacheDir() + "/orig/000006"));
  // A video's release does not touch the live keys, types 100 and 90; ReleaseAllMediaKeys then
  // clears them.
  EXPECT_THAT(left(), ElementsAre("100:6 (-1)", "90:6 (-1)", "20:60 (-1)"));
  ASSERT_OK(provider->ReleaseAllMediaKeys(ctx, 6));
  EXPECT_THAT(left(), ElementsAre("20:60 (-1)"));
  EXPECT_EQ(rows().size(), 1u);

  // The first failure stops the rest: a non-empty folder where the 250h file was.
  storeAll();
  fs::remove(cacheDir() + "/250h/000006.webp");
  // Deleting a folder that holds a file fails whatever the user's rights, so the error does not
  // depend on permissions.
  WriteFileOrDie(cacheDir() + "/250h/000006.webp/inside", "x", 0600);
  EXPECT_TRUE(provider->ReleaseAllMediaKeys(ctx, 6));
  // "1920le" comes after "250h" in the order of deletion, so its survival shows that the release
  // stopped at the error.
  EXPECT_TRUE(accessCache->Has(cache::NewPhotoRepKey("1920le", 6)));
}

TEST_F(ProviderTest, AVideoUploadsReleaseLeavesNoStillBehind) {
  db::Medium video = medium(2, copyOf("video.mp4", "v.mp4"), 1, 320, 240);
  auto original = provider->GetOriginalReader(*video.LocalReference);
  ASSERT_OK(original);
  auto map = provider->GetAllImageRepresentationReader(ctx, &video, std::move(*original));
  ASSERT_OK(map);
  // The caller owns the readers, so they are closed before the release deletes the files beneath
  // them.
  for (auto& [name, reader] : *map) EXPECT_OK(reader->Close());
  const std::vector<std::string> stills = {cacheDir() + "/1920le/000002.webp", cacheDir() + "/250h/000002.webp",
                                           cacheDir() + "/150sq/000002.webp"};
  for (const std::string& still : stills) ASSERT_TRUE(fs::exists(still)) << still;
  ASSERT_THAT(rows(), IsEmpty());  // unaccounted: only a release removes them

  // The release has no rows to go by and must find the stills from their keys alone. The checks
  // above make sure they existed, so their absence afterwards means something.
  ASSERT_OK(provider->ReleaseVideoUploadRepresentations(video.ID, video.FileName));
  for (const std::string& still : stills) EXPECT_FALSE(fs::exists(still)) << still;
  EXPECT_THAT(rows(), IsEmpty());
}

TEST_F(ProviderTest, MediaChecks) {
  db::Medium noReference;
  // Caught by hand because EXPECT_THROW checks the type of an exception but not its text.
  try {
    (void)provider->GetImageRepresentationPath(ctx, "250h", &noReference);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "media item is nil or localReference is nil");
  }
  // A null medium must fail in the same way as one without a reference, before it is dereferenced.
  EXPECT_THROW((void)provider->GetImageRepresentationReader(ctx, "250h", nullptr), std::invalid_argument);
  EXPECT_THROW((void)provider->GetAllImageRepresentationReader(ctx, nullptr, nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace orvanta::media_cache
