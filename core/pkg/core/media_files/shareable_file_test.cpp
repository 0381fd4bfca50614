/*
 * Runs GetShareableFile against a seeded library and a fake service, and checks the answered path,
 * size and bytes, the log lines and what remains in the cache folder. Each test seeds a medium,
 * asks for a representation and, where a file is answered, calls Finish to see whether the file
 * stays or goes. The picture and the video segments are made once for the suite and shared, while
 * archives and database rows belong to a single test. Failure cases also check that no partial
 * file remains or that the error reaches both caller and log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cache/access_cache.h"
#include "cache/file_cache.h"
#include "cache/key.h"
#include "core/core.h"
#include "core/media_core_testing.h"
#include "crypto/envelope.h"
#include "db/database.h"
#include "db/models.h"
#include "db/repo.h"
#include "di/di.h"
#include "platform/tools_testing.h"
#include "platform/zip_testing.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/fs_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::core {
namespace {

namespace fs = std::filesystem;
using fs_testing::ReadBytes;
using media_core_testing::BytesOf;
using media_core_testing::MediaCoreTest;
using media_core_testing::MediaKey;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The numbers stored in the media table, which GetShareableFile compares directly.
enum Type : int64_t { kPhoto = 0, kVideo = 1, kLivePhoto = 2 };

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The mask keeps the permission and set-id bits and drops the file type: a regular file with
// st_mode 0100600 gives 0600. If stat fails, the expectation is recorded and the zeroed struct
// gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// How many of this process's descriptors are open on the file.
int openOn(const std::string& path) {
  int n = 0;
  // Each entry is a symbolic link to the file behind one open descriptor, so this works only where
  // /proc exists.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error_code form does not throw when a descriptor is gone before its link is read. The
    // comparison is by text, so the path must be spelled as the kernel resolves it; a path through
    // a symbolic link would count 0.
    if (fs::read_symlink(e.path(), ec) == fs::path(path)) ++n;
  }
  return n;
}

class GetShareableFileTest : public MediaCoreTest {
 protected:
  // Runs once for all tests of the suite, since encoding a clip is slow. Tests must therefore
  // treat the files in media_ as read-only and put their own files in dir.
  static void SetUpTestSuite() {
    media_ = new temp_dir_testing::TempDir("shareable_media");
    using namespace platform::tools_testing;
    MakePicture(media_->Join("photo.jpg"), 320, 240);
    // Two seconds cut into an initialization segment and fragmented media segments.
    MakeClip(media_->Join("video.mp4"), {.width = 160, .height = 120, .seconds = 2, .keyframeEvery = 10});
    // With -c copy nothing is encoded again, so segments can begin only at keyframes the clip
    // already has; that is why the clip is made with frequent ones.
    Ffmpeg({"-i", media_->Join("video.mp4"), "-c", "copy", "-f", "hls", "-hls_segment_type", "fmp4", "-hls_time", "1",
            "-hls_playlist_type", "vod", "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename",
            media_->Join("seg%d.m4s"), media_->Join("video.m3u8")});
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  void SetUp() override {
    MediaCoreTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before platform is used.
    if (HasFatalFailure()) return;
    cacheDir = platform->CacheDirectory().value();
  }

  static std::string file(const std::string& name) { return media_->Join(name); }
  static Bytes photo() { return ReadBytes(file("photo.jpg")); }

  // The photo as a member of a new archive; the member's reference.
  std::string Archived(const std::string& archive, const std::string& member) {
    const std::string path = dir.Join(archive);
    platform::zip_testing::WriteZip(path, {{member, photo(), true}});
    // A reference into an archive is the archive's path followed by the member's name, as in
    // <dir>/takeout.zip/Album/orig.jpg. No file exists at that path, which is what forces a copy.
    return path + "/" + member;
  }

  // Writes straight to the table, so the name reaches GetShareableFile unsanitized.
  void SetFileName(int64_t id, const std::string& name) {
    ASSERT_OK(lib->di->Db.Get()->ExecContext(lib->ctx, "UPDATE media SET file_name = ? WHERE id = ?", name, id));
  }

  // A video on the service: the segments of representation rep, each sealed with the media key.
  void UploadVideo(int64_t remoteID, const std::string& rep, const std::vector<Bytes>& segments) {
    lib->fake.WithState([&](fake::FakeState& s) {
      fake::FakeMedia m;
      m.id = remoteID;
      m.owner = lib->account.account.id;
      m.status = 1;
      m.type = 1;
      for (size_t i = 0; i < segments.size(); ++i) {
        // The index is padded to four digits: segment 1 of "orig" for 7001 becomes
        // 7001/chunks/orig/0001, the object the failed download test makes the service refuse.
        const std::string key = fmt::format("{}/chunks/{}/{:04}", remoteID, rep, i);
        auto sealed = crypto::Encrypt(segments[i], MediaKey()).value();
        s.storage.objects[key] = text(sealed);
        // The recorded length is that of the sealed bytes as stored, not of the plain segment.
        m.chunks[rep].push_back({int64_t(sealed.size()), 1000});
      }
      s.media.Add(m);
    });
  }

  // The initialization segment and the media segments, in order.
  static std::vector<Bytes> segments() {
    // The initialization segment must come first: it describes the tracks that the fragments after
    // it rely on.
    std::vector<Bytes> out{ReadBytes(file("init.mp4"))};
    // Counts up until a number is missing, so how many segments ffmpeg made need not be known.
    for (int i = 0; fs::exists(file(fmt::format("seg{}.m4s", i))); ++i) {
      out.push_back(ReadBytes(file(fmt::format("seg{}.m4s", i))));
    }
    return out;
  }

  // The names in the cache folder that belong to the medium's shared file.
  std::vector<std::string> SharedFilesOf(int64_t id) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(cacheDir)) {
      std::string name = e.path().filename().string();
      // The dash is part of the prefix so that medium 1 does not also match 12-a.jpg. A leftover
      // file whose name does not begin with the id would not be seen here.
      if (name.starts_with(std::to_string(id) + "-")) names.push_back(name);
    }
    return names;
  }

  // Builds the path as GetShareableFile does, but expects a name that is already sanitized.
  std::string Target(int64_t id, const std::string& name) { return fmt::format("{}/{}-{}", cacheDir, id, name); }

  static temp_dir_testing::TempDir* media_;
  temp_dir_testing::TempDir dir{"shareable_originals"};
  std::string cacheDir;
};

temp_dir_testing::TempDir* GetShareableFileTest::media_ = nullptr;

// ---- Files handed over as they are ----

TEST_F(GetShareableFileTest, AFileThatIsThereIsHandedOverAndFinishLeavesIt) {
  // seed and path are functions because the id exists only once the medium is seeded, and the
  // cache key needs that id.
  struct Case {
    std::string name;
    std::string rep;
    std::function<int64_t()> seed;
    std::function<std::string(int64_t)> path;  // the file the answer names
    std::string content;
  } cases[] = {
      {"a cached representation", "250h",
       [&] {
         // Nothing is uploaded for 41, so these bytes can come only from the entry put into the
         // cache here.
         const int64_t id = Seed(kPhoto, std::nullopt, 41);
         EXPECT_OK(cache::PutByteSlice(*lib->accessCache, BytesOf("cached 250h"), cache::NewPhotoRepKey("250h", id)));
         return id;
       },
       [&](int64_t id) { return lib->accessCache->Reference(cache::NewPhotoRepKey("250h", id)); }, "cached 250h"},
      {"a representation downloaded into the cache", "1920le",
       [&] {
         // The opposite of the case above: the service has the representation, and the request
         // itself has to bring it into the cache.
         Upload(42, {{"1920le", "1920le of 42"}});
         return Seed(kLivePhoto, std::nullopt, 42);
       },
       [&](int64_t id) { return lib->accessCache->Reference(cache::NewPhotoRepKey("1920le", id)); }, "1920le of 42"},
      {"the original on disk", "orig", [&] { return Seed(kPhoto, file("photo.jpg"), std::nullopt); },
       [&](int64_t) { return file("photo.jpg"); }, text(photo())},
      // The stale reference is cleared first, so the service's original is fetched.
      {"the service's original of a medium whose file is gone", "orig",
       [&] {
         // deleted.jpg is never created, so the seeded reference is stale from the start.
         Upload(43, {{"orig", "orig of 43"}});
         return Seed(kPhoto, file("deleted.jpg"), 43);
       },
       [&](int64_t id) { return lib->accessCache->Reference(cache::NewOrigKey(id, "photo.jpg")); }, "orig of 43"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, because the ElementsAre check below expects exactly one matching
    // line.
    lib->log.writer->Clear();
    const int64_t id = c.seed();
    const std::string path = c.path(id);

    auto got = core->GetShareableFile(id, c.rep);
    ASSERT_OK(got);
    EXPECT_EQ(got->Path, path);
    EXPECT_EQ(got->Size, int64_t(c.content.size()));
    EXPECT_FALSE(got->shouldDelete);
    EXPECT_EQ(text(ReadBytes(path)), c.content);
    got->Finish();
    EXPECT_TRUE(fs::exists(path)) << "Finish leaves a file it did not make";
    // No copy may appear in the cache folder when an existing file is handed over.
    EXPECT_THAT(SharedFilesOf(id), IsEmpty());
    EXPECT_THAT(LinesWith("called GetShareableFile"),
                ElementsAre(AllOf(HasSubstr("level=DEBUG"), HasSubstr(fmt::format("mediaId={}", id)),
                                  HasSubstr("rep=" + c.rep))));
    // This line is logged only after a failed stat, so its absence shows that the first stat found
    // the file.
    EXPECT_THAT(LinesWith("thumbnail not found"), IsEmpty());
  }
}

// ---- Copies of originals ----

TEST_F(GetShareableFileTest, AnOriginalNotOnDiskIsCopiedPrivatelyAndFinishDeletesTheCopy) {
  const std::string archive = dir.Join("takeout.zip");
  // Whatever representation is asked, the copy is the original's.
  for (const std::string rep : {"orig", "1920le"}) {
    SCOPED_TRACE(rep);
    lib->log.writer->Clear();
    // Each representation gets its own member and its own medium, so a file left from the first
    // round cannot satisfy the second.
    const std::string reference = Archived("takeout.zip", "Album/" + rep + ".jpg");
    const int64_t id = Seed(kPhoto, reference, std::nullopt);
    // A name with folder parts: only IMG 0001.jpg may reach the target, its space kept, so that
    // the copy stays inside the cache folder.
    SetFileName(id, "../Album/IMG 0001.jpg");
    const std::string target = Target(id, "IMG 0001.jpg");

    auto got = core->GetShareableFile(id, rep);
    ASSERT_OK(got);
    EXPECT_EQ(got->Path, target);
    EXPECT_EQ(got->Size, int64_t(photo().size()));
    EXPECT_TRUE(got->shouldDelete);
    EXPECT_EQ(ReadBytes(target), photo());
    EXPECT_EQ(modeOf(target), 0600u) << "a decrypted original is the user's alone";
    // Exactly one file: the atomic write must leave no temporary file under the medium's prefix.
    EXPECT_THAT(SharedFilesOf(id), ElementsAre(fmt::format("{}-IMG 0001.jpg", id)));
    EXPECT_EQ(openOn(archive), 0) << "the original's reader is closed";
    // Shows that the copy came after a failed stat, and that the path looked up was the archive
    // reference itself.
    EXPECT_THAT(LinesWith("GetShareableFile thumbnail not found, might be iOS/Android local reference"),
                ElementsAre(AllOf(HasSubstr("level=INFO"), HasSubstr("rep=" + rep), HasSubstr("thumbPath=" + reference),
                                  HasSubstr("err="))));

    got->Finish();
    EXPECT_FALSE(fs::exists(target));
  }
}

// Each case stops at another stage: before a reader exists, during the reads, and before the first
// read. The last two are told apart by what trackedCopy noted.
TEST_F(GetShareableFileTest, AFailedCopyLeavesNothingAndClosesTheOriginal) {
  // The copy's bytes break halfway: the member's compressed data is damaged in the middle.
  const std::string damaged = Archived("damaged.zip", "IMG_0002.jpg");
  {
    const std::string path = dir.Join("damaged.zip");
    std::string bytes = text(ReadBytes(path));
    // Inverts 256 bytes from the middle on, for example 2000 to 2255 of 4000. The directory at the
    // end of the archive stays intact, so the member still opens and the error comes only while it
    // is read. The archive must hold at least 512 bytes, or the loop would run past its end.
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 256; ++i) bytes[i] = char(~bytes[i]);
    ASSERT_OK(WriteFileAtomic(path, bytes));
  }
  struct Case {
    std::string name;
    std::string reference;
    std::string logged;
    bool readOnlyCache = false;
  } cases[] = {
      {"missing archive", dir.Join("missing.zip") + "/IMG_0003.jpg", "GetShareableFile GetOriginalReader failed"},
      {"damaged member", damaged, "GetShareableFile copy targetFile failed"},
      {"read-only cache folder", Archived("fine.zip", "IMG_0004.jpg"), "GetShareableFile create targetFile failed",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib->log.writer->Clear();
    const int64_t id = Seed(kPhoto, c.reference, std::nullopt);

    Result<ShareableFile> got;
    if (c.readOnlyCache) {
      // Mode 0500 takes away the right to create files in the folder. Root is not bound by it,
      // hence the call through AsPlainUser.
      ASSERT_EQ(::chmod(cacheDir.c_str(), 0500), 0);
      fs_testing::AsPlainUser([&] { got = core->GetShareableFile(id, "orig"); });
      // Restored before any check that could end the test early, so the folder does not stay
      // read-only.
      ASSERT_EQ(::chmod(cacheDir.c_str(), 0700), 0);
    } else {
      got = core->GetShareableFile(id, "orig");
    }
    ASSERT_FALSE(got);
    EXPECT_THAT(LinesWith(c.logged), ElementsAre(AllOf(HasSubstr("level=ERROR"),
                                                       HasSubstr(fmt::format("mediaId={}", id)), HasSubstr("err="))));
    EXPECT_THAT(SharedFilesOf(id), IsEmpty());
    // Cuts the reference after ".zip": <dir>/damaged.zip/IMG_0002.jpg becomes <dir>/damaged.zip,
    // the file a reader would hold open.
    const std::string archive = c.reference.substr(0, c.reference.find(".zip") + 4);
    EXPECT_EQ(openOn(archive), 0) << "the original's reader is closed";
  }
}

// ---- Videos ----

TEST_F(GetShareableFileTest, AVideoIsDownloadedIntoAPrivateFileAndAFailedDownloadLeavesNothing) {
  const std::vector<Bytes> segs = segments();
  // The initialization segment and at least two media segments, so the refusal of number 1 below
  // has a segment before it and one after it.
  ASSERT_GE(segs.size(), 3u);
  Bytes whole;
  // The expected file is the plain segments joined in order, with nothing between them.
  for (const Bytes& s : segs) whole.insert(whole.end(), s.begin(), s.end());
  UploadVideo(7001, "orig", segs);
  const int64_t id = Seed(kVideo, std::nullopt, 7001);
  SetFileName(id, "Holiday/clip.mp4");
  const std::string target = Target(id, "clip.mp4");

  // A segment the service fails: nothing is left, not even the segments before it.
  lib->fake.Inject("GET", "/storage/7001/chunks/orig/0001", fake::Injection::Answer(500, "boom"));
  // The same medium is asked for twice, first with the fault and then without, so a failed attempt
  // must not spoil the next one.
  auto failed = core->GetShareableFile(id, "orig");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), HasSubstr("cannot download file"));
  EXPECT_THAT(SharedFilesOf(id), IsEmpty());
  EXPECT_THAT(
      LinesWith("GetShareableFile GetVideoRepresentationPath failed"),
      ElementsAre(AllOf(HasSubstr("level=ERROR"), HasSubstr(fmt::format("mediaId={}", id)), HasSubstr("rep=orig"))));

  // The next request gets the whole video.
  lib->fake.ClearInjections();
  auto got = core->GetShareableFile(id, "orig");
  ASSERT_OK(got);
  EXPECT_EQ(got->Path, target);
  EXPECT_EQ(got->Size, int64_t(whole.size()));
  EXPECT_TRUE(got->shouldDelete);
  EXPECT_EQ(ReadBytes(target), whole);
  EXPECT_EQ(modeOf(target), 0600u);
  // Decodes the whole file and throws the output away, which shows that the joined segments are a
  // playable video and not just the right bytes.
  platform::tools_testing::MustRun("ffmpeg", {"-v", "error", "-i", target, "-f", "null", "-"});
  EXPECT_THAT(SharedFilesOf(id), ElementsAre(fmt::format("{}-clip.mp4", id)));
  got->Finish();
  EXPECT_FALSE(fs::exists(target));
}

// ---- Refusals ----

TEST_F(GetShareableFileTest, FailuresAreLoggedWithTheMediumAndAnswered) {
  // An id that is not seeded, so the lookup finds no medium.
  const int64_t unknown = 999'999;
  // Type 7 is neither photo, video nor live photo, so it passes both branches and reaches the last
  // error.
  const int64_t odd = Seed(7, std::nullopt, std::nullopt);
  // Has neither a local file nor a remote id, so no path can be found for it.
  const int64_t nowhere = Seed(kPhoto, std::nullopt, std::nullopt);
  // Has a remote id as well, yet must fail before the service matters, because its reference
  // cannot be cleared.
  const int64_t stale = Seed(kPhoto, file("deleted.jpg"), 44);
  const int64_t photo = Seed(kPhoto, std::nullopt, 45);
  // Another host's content address, which this platform cannot open.
  const int64_t content = Seed(kPhoto, "content://media/external/images/1", std::nullopt);
  struct Case {
    std::string name;
    int64_t id;
    std::string rep;
    std::string error;      // the answer's text starts with it
    std::string logged;     // the ERROR line
    std::string attribute;  // one attribute of that line
  } cases[] = {
      {"unknown id", unknown, "orig", "invalid mediaID: 999999", "GetShareableFile invalid mediaId", "mediaId=999999"},
      {"type 7", odd, "orig", "invalid mediaType: 7", "GetShareableFile invalid mediaType", "mediaType=7"},
      {"no source for the representation", nowhere, "250h", "invalid thumbnailPath: 250h",
       "GetShareableFile invalid thumbnailPath", "rep=250h"},
      {"stale reference that cannot be cleared", stale, "orig",
       fmt::format("clear stale local reference for media {}: ", stale),
       "GetShareableFile failed to clear stale local reference", "references are kept"},
      // A broken invariant of the caller: the crash guard answers.
      {"a content address whose size cannot be read", content, "orig",
       "could not get size of content URI: ", "❌ failed", "name=GetShareableFile"},
      {"a host alias the cache does not know", photo, "thumb_square", "", "recovering from panic", "level=ERROR"},
  };
  // The library refuses to change local references.
  ASSERT_OK(lib->di->Db.Get()->ExecContext(lib->ctx,
                                           "CREATE TRIGGER keep_references BEFORE UPDATE OF local_reference ON media "
                                           "BEGIN SELECT RAISE(ABORT, 'references are kept'); END"));
  // The trigger was created after all media were seeded and fires only on updates that set
  // local_reference, so it does not disturb the seeding.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib->log.writer->Clear();
    auto got = core->GetShareableFile(c.id, c.rep);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), StartsWith(c.error));
    // One matching line per failure, so an error logged twice under the same text fails the test
    // too.
    EXPECT_THAT(LinesWith(c.logged), ElementsAre(AllOf(HasSubstr("level=ERROR"), HasSubstr(c.attribute))));
  }
}

}  // namespace
}  // namespace orvanta::core
