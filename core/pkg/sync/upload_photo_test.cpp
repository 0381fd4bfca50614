/*
 * Runs photo uploads through UploadService against a fake service and compares what the service,
 * its storage and the local database hold afterwards. The upload tests share one path: a picture
 * is written under originals/, queued() turns it into a database row, upload() sends it while a
 * StepRecorder notes the reported steps, and row(), fakeMedia() and cachedFiles() read back the
 * result. Failures are staged by injecting answers or changing the fake's state before an attempt,
 * and have to be undone before an attempt that should succeed. Two tests leave the service out and
 * check the sizes, files and create request built from in-memory readers.
 */
#include "sync/upload_photo.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/metadata_codec.h"
#include "crypto/envelope.h"
#include "crypto/keys.h"
#include "db/repo.h"
#include "platform/desktop_platform.h"
#include "platform/phone_files_testing.h"
#include "platform/tools_testing.h"
#include "platform/zip_testing.h"
#include "sync/upload_service.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::sync {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using platform::phone_files_testing::JpegWithXmp;
using platform::phone_files_testing::MakerNote;
using platform::phone_files_testing::WithMp42Header;
using platform::phone_files_testing::WriteMakerNote;
using platform::tools_testing::MakeClip;
using platform::tools_testing::MakePicture;
using platform::tools_testing::MustRun;

// A file that cannot be opened reads as empty instead of failing, so a missing file shows up as a
// mismatch in the caller's comparison.
Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary, so it is flushed and closed at the end of its statement and the file
// is complete when the function returns.
void writeAll(const std::string& path, const Bytes& b) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
Bytes asBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Every step an upload reports, in the order heard.
class StepRecorder final : public UploadObserver {
 public:
  void Confirming(int64_t) override { add("Confirming"); }
  // The step and the error are appended under one lock, so the n-th "Error" in steps_ belongs to
  // the n-th entry of errors_. It cannot call add(), which takes the same non-recursive mutex.
  void Error(int64_t, const orvanta::Error& err) override {
    std::lock_guard lock(mu_);
    steps_.push_back("Error");
    errors_.push_back(err);
  }
  void Processing(int64_t) override { add("Processing"); }
  void UploadProgress(int64_t, int64_t sent, int64_t total) override {
    std::lock_guard lock(mu_);
    // How many progress reports arrive depends on the transfer, so consecutive ones count as one
    // step: reports of 0, 50 and 100 out of 100 add a single "Progress" but three pairs to
    // progress_. This lets tests compare the step list exactly.
    if (steps_.empty() || steps_.back() != "Progress") steps_.push_back("Progress");
    progress_.push_back({sent, total});
  }
  void Uploaded(int64_t) override { add("Uploaded"); }
  void Uploading(int64_t) override { add("Uploading"); }

  // The getters return copies made under the lock, so a test can walk the result without holding
  // mu_.
  std::vector<std::string> Steps() {
    std::lock_guard lock(mu_);
    return steps_;
  }
  std::vector<std::pair<int64_t, int64_t>> Progress() {
    std::lock_guard lock(mu_);
    return progress_;
  }
  std::vector<orvanta::Error> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  void add(const char* step) {
    std::lock_guard lock(mu_);
    steps_.push_back(step);
  }
  // Guards the three vectors below, since reports need not come from the thread that reads them.
  std::mutex mu_;
  std::vector<std::string> steps_;  // runs of progress reports collapse into one "Progress"
  std::vector<std::pair<int64_t, int64_t>> progress_;
  std::vector<orvanta::Error> errors_;
};

// A reader over bytes in memory.
class BytesSource final : public media::ReadCloserWithSize {
 public:
  // The parentheses matter: they ask for n copies of 'x', where braces could be taken as a list of
  // two elements.
  explicit BytesSource(size_t n) : bytes_(n, 'x') {}
  Result<size_t> Read(std::span<uint8_t> dst) override {
    // Bounded by both the buffer and what is left, so the end is a read of 0 bytes and not an
    // error. Ten bytes read through a 4-byte buffer come back as 4, 4, 2 and then 0.
    const size_t n = std::min(dst.size(), bytes_.size() - pos_);
    std::copy_n(bytes_.begin() + ptrdiff_t(pos_), n, dst.begin());
    pos_ += n;
    return n;
  }
  Error Close() override { return {}; }
  Error Release() override { return {}; }
  Error Reset() override {
    // Rewinding is the one way to read the bytes again, because Close and Release leave the
    // position where it was.
    pos_ = 0;
    return {};
  }
  // The full length wherever the read position stands; UploadSizes adds its 28 bytes to this
  // figure.
  int64_t Size() override { return int64_t(bytes_.size()); }

 private:
  Bytes bytes_;
  size_t pos_ = 0;
};

// Fixture with a logged-in library, a fake service and generated media. The media is shared by the
// whole suite, while the library objects are fetched again for each test.
class UploadPhotoTest : public fake::LoggedInLibraryTest {
 protected:
  // Generates the pictures and clips once for the suite. Tests have to treat them as read-only:
  // the helpers below copy them or read their bytes before changing anything, so one test cannot
  // affect another.
  static void SetUpTestSuite() {
    media_ = new temp_dir_testing::TempDir("upload_photo_media");
    MakePicture(media_->Join("large.jpg"), 4000, 3000);
    MakePicture(media_->Join("photo.jpg"), 640, 480);
    MakeClip(media_->Join("video.mp4"), {.sound = true});
    // Kept tiny so that a motion photo's video is uploaded as extracted; representation() relies
    // on this when it compares "live_web" with the cached extract.
    MakeClip(media_->Join("motion.mp4"), {.width = 64, .height = 48});
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  void SetUp() override {
    LoggedInLibraryTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // next lines would go on to use a library that may not have been set up.
    if (HasFatalFailure()) return;
    service = lib->di->UploadService.Get();
    provider = lib->di->MediaProvider.Get();
  }

  // Only builds the path; whoever writes the file has to create its folder first.
  std::string original(const std::string& name) { return lib->home.Join("originals/" + name); }

  // A plain photo of the prepared picture at originals/<as>.
  std::string plainPhoto(const std::string& picture, const std::string& as) {
    const std::string path = original(as);
    fs::create_directories(fs::path(path).parent_path());
    // copy_file throws when the target already exists, so every call within one test needs its own
    // name in `as`.
    fs::copy_file(media_->Join(picture), path);
    return path;
  }
  // A live photo: the still carries the identifier in its maker note, the sidecar beside it in
  // its QuickTime metadata.
  std::string livePhoto() {
    const std::string still = plainPhoto("photo.jpg", "live/IMG_0001.JPG");
    // The same identifier goes into the still and the sidecar, which is what ties the two files
    // together as one live photo. Change it in both places or in neither.
    const std::string id = "5F1C5C2A-0B0D-4D88-A8C6-2B1C5D1E7A11";
    // Written to the copy under originals/, never to the shared picture. The explicit '\0' is part
    // of the value because EXIF text counts its terminator.
    WriteMakerNote(still, MakerNote(true).Text(17, id + '\0').Bytes());
    // The streams are copied without re-encoding, only into a MOV container. use_metadata_tags
    // makes the muxer keep a custom key such as the content identifier, which it would otherwise
    // drop.
    MustRun("ffmpeg", {"-v", "error", "-y", "-i", media_->Join("video.mp4"), "-c", "copy", "-f", "mov", "-movflags",
                       "use_metadata_tags", "-metadata", "com.apple.quicktime.content.identifier=" + id,
                       original("live/IMG_0001.MOV")});
    return still;
  }
  // A motion photo: a JPEG whose XMP says that its last bytes are an H.264 video.
  std::string motionPhoto() {
    // The video is finished before the XMP is composed, because the XMP states its exact length;
    // changing the bytes after this point would make Item:Length wrong.
    const Bytes video = WithMp42Header(readAll(media_->Join("motion.mp4")));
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
        video.size());
    Bytes b = JpegWithXmp(readAll(media_->Join("photo.jpg")), xmp);
    // The video has to be the very last thing in the file. Its start is found by counting
    // Item:Length back from the end, so the size of the inserted XMP does not matter, but any byte
    // added after the video would shift it.
    b.insert(b.end(), video.begin(), video.end());
    const std::string path = original("PXL_0001.MP.jpg");
    writeAll(path, b);
    return path;
  }

  // A row for the file, imported in mode "all": queued (-5) with its metadata record.
  db::Medium queued(const std::string& path, int64_t type = 0) {
    // The row starts as NotQueued, and the import below is what queues it and gives it its
    // metadata record. Each failure on the way is recorded and gives an empty Medium, which
    // callers detect with ASSERT_NE(m.ID, 0).
    auto found =
        lib->repo->InsertNotImported(lib->ctx, path, fs::path(path).filename().string(), Time::Unix(1500000000), type,
                                     db::MediaState::NotQueued, "", {}, false, false);
    EXPECT_OK(found);
    if (!found) return {};
    auto source = service->PrepareUploadSource(found->ID, path);
    EXPECT_OK(source);
    if (!source) return {};
    auto imported = service->ImportNotImportedMediaItem(lib->ctx, *found, {}, "all", *source);
    // Released before the import's result is examined, so the source is given back on the failing
    // paths too.
    EXPECT_OK(source->Release());
    EXPECT_OK(imported);
    // Two checks, since the import can succeed and still return no row.
    if (!imported || !*imported) return {};
    // The import hands back the state the row had before it queued it.
    auto m = row((*imported)->ID);
    EXPECT_TRUE(m && m->State == db::MediaState::Queued);
    return m.value_or(db::Medium{});
  }

  // UploadMediaItem as the upload loop runs it: the row's file opened, uploaded, released.
  Error upload(db::Medium& m, UploadObserver& observer) {
    // m is passed by reference because the upload works on the caller's copy; tests inspect m
    // afterwards to see that its LocalReference was left as it was.
    auto source = service->PrepareUploadSource(m.ID, m.LocalReference.value_or(""));
    if (!source) return source.error();
    Error err = service->UploadMediaItem(lib->ctx, m, observer, *source);
    // Runs whether or not the upload failed, and a failing release is recorded without hiding the
    // upload's own error.
    EXPECT_OK(source->Release());
    return err;
  }

  // Reads the database afresh, so it shows what was stored and not what the caller's Medium
  // happens to hold. It is empty once the row is deleted.
  std::optional<db::Medium> row(int64_t id) { return lib->repo->FindMediaById(lib->ctx, id); }
  // Returns a copy of the fake's item. An id the service does not know makes at() throw, which
  // fails the test.
  fake::FakeMedia fakeMedia(int64_t id) {
    return lib->fake.WithState([&](fake::FakeState& s) { return s.media.media.at(id); });
  }
  size_t storagePuts() {
    size_t n = 0;
    // The comparison yields 0 or 1, so the sum counts the PUT requests to storage, including
    // refused ones.
    for (const auto& r : lib->fake.Requests()) n += r.method == "PUT" && r.path.starts_with("/storage/");
    return n;
  }
  // The files cached for the row's representations.
  std::vector<std::string> cachedFiles(int64_t id) {
    std::vector<std::string> out;
    const std::string dir = lib->platform->CacheDirectory().value();
    // Cache files are named after the zero-padded row id, so row 7 is looked up as "000007"; the
    // extension is left open because it differs between representations.
    const std::string stem = fmt::format("{:06d}", id);
    for (const char* rep : {"1920le", "250h", "150sq", "live_web", "live_orig"}) {
      // With an error code, a representation folder that does not exist gives an empty iteration;
      // the overload without it would throw for any kind that was never cached.
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir + "/" + rep, ec)) {
        if (e.path().stem() == stem) out.push_back(e.path().string());
      }
    }
    return out;
  }
  // The bytes a representation of the row should carry: the original, the live photo's sidecar
  // or the cached file (a motion photo's video, small enough to be sent as it is, is cached as
  // extracted).
  Bytes representation(const db::Medium& m, const std::string& rep) {
    if (rep == "orig") return readAll(*m.LocalReference);
    if (rep == "live_orig") return readAll(fs::path(*m.LocalReference).replace_extension(".MOV").string());
    // The representation's own folder is tried first. Only when "live_web" has no file there does
    // the search fall back to "live_orig", which is where the motion photo's extracted video lies.
    for (const std::string& dir : {rep, std::string("live_orig")}) {
      for (const std::string& f : cachedFiles(m.ID)) {
        if (fs::path(f).parent_path().filename() == dir) return readAll(f);
      }
    }
    ADD_FAILURE() << "no file for " << rep;
    return {};
  }

  static temp_dir_testing::TempDir* media_;
  std::shared_ptr<UploadService> service;
  std::shared_ptr<media_cache::Provider> provider;
};

temp_dir_testing::TempDir* UploadPhotoTest::media_ = nullptr;

// Uploads the three kinds of photo and follows every value to where it ends up: the reported
// steps, the row, the service's item, the sealed objects and the cache.
TEST_F(UploadPhotoTest, PhotosUploadEndToEnd) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
    int64_t rowType;
    std::vector<std::string> reps;
    int64_t format;
  } cases[] = {
      {"plain photo", [&] { return plainPhoto("large.jpg", "large.jpg"); }, 0, {"150sq", "1920le", "250h", "orig"}, 0},
      {"live photo", [&] { return livePhoto(); }, 2, {"150sq", "1920le", "250h", "live_orig", "live_web", "orig"}, 0},
      {"motion photo", [&] { return motionPhoto(); }, 0, {"150sq", "1920le", "250h", "live_web", "orig"}, 1},
  };
  const Bytes collectionKey = lib->repo->GetDefaultCollectionKey(lib->ctx);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the previous case's traffic, so the checks after the loop see the last case alone.
    lib->fake.ClearRequests();
    db::Medium m = queued(c.make(), c.rowType);
    ASSERT_NE(m.ID, 0);
    const std::string reference = *m.LocalReference;
    // The album whose cover the row is has nothing to push before the upload.
    auto album = lib->repo->InsertRemoteCollection(lib->ctx, std::string("Cover ") + c.name,
                                                   std::to_string(900 + m.ID), m.ID, crypto::NewKey(),
                                                   Time::Unix(1700000000), 1, false);
    ASSERT_OK(album);
    // Establishes the starting value, so that the 1 found after the upload can only come from the
    // upload.
    ASSERT_EQ(lib->repo->GetCollectionById(lib->ctx, album->ID)->Dirty, 0);

    StepRecorder steps;
    ASSERT_OK(upload(m, steps));

    EXPECT_THAT(steps.Steps(), ElementsAre("Processing", "Uploading", "Progress", "Confirming", "Uploaded"));
    auto progress = steps.Progress();
    ASSERT_FALSE(progress.empty());
    // The transfer has to announce itself with 0 bytes sent, and its last report has to reach the
    // total.
    EXPECT_EQ(progress.front().first, 0);
    EXPECT_EQ(progress.back().first, progress.back().second);
    EXPECT_EQ(m.LocalReference, reference);

    auto stored = row(m.ID);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->RemoteID);
    const fake::FakeMedia held = fakeMedia(std::stoll(*stored->RemoteID));
    // State, type, version and update time on the row have to agree with the service's item, so
    // the row needs no further sync to match it.
    EXPECT_EQ(stored->State, db::MediaState::Uploaded);
    EXPECT_EQ(stored->Type, held.type);
    EXPECT_EQ(stored->Version, held.version);
    EXPECT_EQ(stored->UpdatedAt, held.updatedAt);
    EXPECT_EQ(held.status, 1);
    EXPECT_EQ(held.format, c.format);
    EXPECT_EQ(stored->Format, c.format);
    // The bool becomes 0 or 1, so the expected type is 0 or 2. The motion photo's row is inserted
    // as type 0 and must still end as 2, because its video is found in the file itself.
    EXPECT_EQ(held.type, 2 * (c.rowType == 2 || c.format == 1));

    // The service's key and record open with the keys the library holds.
    ASSERT_TRUE(stored->Key && stored->MetaData);
    // A failed decryption turns into empty bytes, so it shows as a mismatch with the key instead
    // of a read through an error.
    EXPECT_EQ(crypto::Decrypt(asBytes(held.cryKey), collectionKey).value_or(Bytes{}), *stored->Key);
    auto meta = crypto::Decrypt(asBytes(held.cryMeta), *stored->Key);
    ASSERT_OK(meta);
    auto record = api::MetadataCodec().Decode(*meta);
    ASSERT_OK(record);
    // The row keeps the encoded record in the clear while the service holds it sealed. Comparing
    // encodings covers every field at once, but needs the codec to give the same bytes for the
    // same record.
    EXPECT_EQ(api::MetadataCodec().Encode(*record).value(), *stored->MetaData);
    EXPECT_EQ(int64_t(record->MediaType), held.type) << "the record carries the item's type";
    EXPECT_EQ(stored->FileName, record->Name);
    // The column is signed, so a 64-bit hash with its top bit set is compared as a negative
    // number. A record without a hash has to leave the column empty, not 0.
    EXPECT_EQ(stored->Xxh3, record->XXH3Hash ? std::optional<int64_t>(int64_t(*record->XXH3Hash)) : std::nullopt);

    // Every object is its representation sealed with the media key, announced 28 bytes larger.
    std::vector<std::string> reps;
    for (const auto& [key, size] : held.objects) {
      // Object keys are the remote id, a slash and the representation, so "5001/orig" gives
      // "orig".
      const std::string rep = key.substr(key.find('/') + 1);
      reps.push_back(rep);
      const std::string sealed = lib->fake.WithState([&](fake::FakeState& s) { return s.storage.objects.at(key); });
      const Bytes want = representation(*stored, rep);
      EXPECT_EQ(size, int64_t(want.size()) + 28) << rep;
      EXPECT_EQ(crypto::Decrypt(asBytes(sealed), *stored->Key).value_or(Bytes{}), want) << rep;
    }
    // The order counts as well: the lists in the table are written as the keys sort, with "150sq"
    // before "1920le" because '5' is less than '9'.
    EXPECT_EQ(reps, c.reps);

    // The album whose cover was just uploaded now has something to push.
    EXPECT_EQ(lib->repo->GetCollectionById(lib->ctx, album->ID)->Dirty, 1);
    // "orig" is never cached, and a live photo's "live_orig" is its sidecar, read in place. That
    // leaves 4 - 1 = 3 files for the plain photo, 6 - 1 - 1 = 4 for the live photo and 5 - 1 = 4
    // for the motion photo.
    EXPECT_THAT(cachedFiles(m.ID), SizeIs(c.reps.size() - 1 - (c.rowType == 2 ? 1 : 0)))
        << "kept for display";
  }

  // The request of the 4000 x 3000 photo carries its aspect ratio in single precision.
  auto creations = lib->fake.RequestsTo("POST", "/api/v1/media");
  // Requests are cleared at the start of each case, so the one creation left is the motion
  // photo's. Its picture is 640 x 480, which gives the same 1.3333334 as 4000 / 3000.
  ASSERT_THAT(creations, SizeIs(1));
  EXPECT_THAT(creations[0].body, HasSubstr("\"aspectRatio\":1.3333334"));
  EXPECT_THAT(creations[0].body, HasSubstr("\"mf\":3"));
}

TEST_F(UploadPhotoTest, ArchiveMemberIsReadFromItsStagedCopyAndKeepsItsReference) {
  const Bytes content = readAll(media_->Join("photo.jpg"));
  const std::string archive = original("takeout.zip");
  fs::create_directories(fs::path(archive).parent_path());
  platform::zip_testing::WriteZip(archive, {{"a/b.jpg", content, true}});
  // No file exists at this path; it names a member inside the archive, and PrepareUploadSource has
  // to turn it into something readable.
  const std::string reference = archive + "/a/b.jpg";
  struct Case {
    const char* name;
    bool refused;
  } cases[] = {{"refused for lack of space", true}, {"uploaded", false}};
  // Queued once for both cases, so the second attempt uploads the very row the first left queued.
  db::Medium m = queued(reference);
  ASSERT_NE(m.ID, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A limit of 1 is below the size of any real photo, so the creation is refused; the second
    // case lifts it again.
    lib->fake.WithState([&](fake::FakeState& s) {
      if (c.refused) s.media.storageLimit = 1;
      else s.media.storageLimit.reset();
    });
    StepRecorder steps;
    Error err = upload(m, steps);
    // Compares identity, not text, so a wrapped quota error would fail here. For the second case
    // it says only that the error is not this one; the stored RemoteID below proves the success.
    EXPECT_EQ(err.SameAs(ErrStorageQuotaExceeded), c.refused);
    EXPECT_EQ(m.LocalReference, reference) << "put back on every way out";
  }
  auto stored = row(m.ID);
  ASSERT_TRUE(stored && stored->RemoteID && stored->Key);
  EXPECT_EQ(stored->LocalReference, reference);
  const std::string sealed = lib->fake.WithState(
      [&](fake::FakeState& s) { return s.storage.objects.at(*stored->RemoteID + "/orig"); });
  EXPECT_EQ(crypto::Decrypt(asBytes(sealed), *stored->Key).value_or(Bytes{}), content);
  const auto puts = lib->fake.RequestsTo("PUT", "/storage/" + *stored->RemoteID + "/orig");
  ASSERT_THAT(puts, SizeIs(1));
  // The staged copy is the path read while the upload ran.
  EXPECT_THAT(lib->log.Lines(), ::testing::Contains(::testing::AllOf(
                                    HasSubstr("uploading photo"), HasSubstr("/takeout/upload_"), HasSubstr("/a/b.jpg"))));
}

TEST_F(UploadPhotoTest, UploadSizesAndFilesOfPreparedReaders) {
  PhotoPreProcessResult prepared;
  prepared.FileMap["orig"] = std::make_shared<BytesSource>(1000);
  prepared.FileMap["250h"] = std::make_shared<BytesSource>(1);
  // Each size is the reader's length plus 28: 1 + 28 = 29 and 1000 + 28 = 1028.
  EXPECT_EQ(prepared.UploadSizes(), (api::UploadSizes{{"250h", 29}, {"orig", 1028}}));

  auto files = prepared.UploadFilesWithChecksumHeader({{"orig", "http://h/o?sig=1"}, {"250h", "http://h/t"}},
                                                      "/p/a.jpg", "77", true);
  ASSERT_OK(files);
  ASSERT_THAT(files->UploadFiles, SizeIs(2));
  // Files follow the map's sorted keys and not the order written in the call, so "250h" is at
  // index 0 and "orig" at 1.
  const UploadFile& orig = files->UploadFiles[1];
  EXPECT_EQ(orig.Name, "/p/a.jpg_orig");
  EXPECT_EQ(orig.Url, "http://h/o?sig=1");
  EXPECT_EQ(orig.S3Key, "77/orig");
  EXPECT_EQ(orig.Size, 1028);
  EXPECT_EQ(orig.ProgressKey, "photo_orig");
  EXPECT_TRUE(orig.UseXXH3ChecksumHeader);
  auto opened = orig.openSource();
  ASSERT_OK(opened);
  // Opening hands out the prepared reader itself, not a copy, so its read position is shared with
  // FileMap.
  EXPECT_EQ(opened->get(), prepared.FileMap["orig"].get());
  EXPECT_EQ(files->TotalSize(), 1028 + 29);

  // One unknown representation rejects the whole list, although "orig" on its own would have been
  // fine.
  auto unknown = prepared.UploadFiles({{"orig", "http://h/o"}, {"poster", "http://h/p"}}, "/p/a.jpg", "77");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "no prepared file for representation poster");
}

// Format 1 needs both conditions: the type is LivePhoto and there is no "live_orig". The second
// case has a web video but the wrong type, the third the right type but a sidecar, and both stay
// 0.
TEST_F(UploadPhotoTest, FormatOfTheRequest) {
  struct Case {
    const char* name;
    api::MediaType type;
    std::vector<std::string> reps;
    int16_t format;
  } cases[] = {
      {"plain photo", api::MediaType::Photo, {"orig", "250h"}, 0},
      {"plain photo with a web video", api::MediaType::Photo, {"orig", "live_web"}, 0},
      {"live photo with its sidecar", api::MediaType::LivePhoto, {"orig", "live_orig", "live_web"}, 0},
      {"motion photo", api::MediaType::LivePhoto, {"orig", "live_web"}, 1},
  };
  // Two different keys, so the checks below would notice if the media key and the collection key
  // were swapped.
  const Bytes mediaKey = crypto::NewKey(), collectionKey = crypto::NewKey();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhotoPreProcessResult prepared;
    prepared.MetaData.Name = "a.jpg";
    prepared.MetaData.Width = 4000;
    prepared.MetaData.Height = 3000;
    for (const auto& rep : c.reps) prepared.FileMap[rep] = std::make_shared<BytesSource>(10);
    auto request = preparePhotoUploadRequest(prepared, api::ID(42), mediaKey, collectionKey, c.type);
    ASSERT_OK(request);
    EXPECT_EQ(request->Format, c.format);
    EXPECT_EQ(request->Type, c.type);
    EXPECT_EQ(request->MetaDataFormat, 3);
    EXPECT_EQ(request->CollectionId, api::ID(42));
    // Exact equality holds because both sides divide in single precision; a ratio computed as
    // double would differ.
    EXPECT_EQ(request->AspectRatio, 4000.0f / 3000.0f);
    EXPECT_EQ(crypto::Decrypt(request->CryKey, collectionKey).value_or(Bytes{}), mediaKey);
    EXPECT_EQ(crypto::Decrypt(request->CryMeta, mediaKey).value_or(Bytes{}),
              api::MetadataCodec().Encode(prepared.MetaData).value());
  }
  PhotoPreProcessResult prepared;
  prepared.MetaData.Name = "a.jpg";
  // The media key is valid and only the collection key has a bad length, so the metadata is sealed
  // first and the error comes from the second step.
  auto badKey = preparePhotoUploadRequest(prepared, api::ID(42), mediaKey, Bytes(5, 1), api::MediaType::Photo);
  ASSERT_FALSE(badKey);
  EXPECT_THAT(badKey.error().Text(), ::testing::StartsWith("error encrypting key: "));
}

// When the service already holds the medium, the upload counts as a success: no error, no
// "Uploaded" or "Error" step, and the row and its cached files are gone.
TEST_F(UploadPhotoTest, TheServiceHoldingTheMediumDeletesTheRowQuietly) {
  struct Case {
    const char* name;
    std::function<void(int64_t held)> refuse;
    std::vector<std::string> steps;
  } cases[] = {
      {"409 at creation",
       [&](int64_t held) { lib->fake.WithState([&](fake::FakeState& s) { s.media.duplicateOf = held; }); },
       {"Processing", "Uploading"}},
      {"409 on the last confirmation",
       [&](int64_t held) {
         // Doubled braces are literal ones for fmt, so for id 7 the body is {"i":"7","s":1,"v":1}.
         const std::string record = fmt::format(R"({{"i":"{}","s":1,"v":1}})", held);
         lib->fake.Inject("PUT", "/api/v1/media/confirm-upload", fake::Injection::Answer(409, record));
         lib->fake.Inject("PUT", "/api/v1/media/confirm-upload", fake::Injection::Answer(500, "busy").Times(2));
       },
       {"Processing", "Uploading", "Progress", "Confirming"}},
  };
  // An item of the same account with status 1, the status the other tests treat as confirmed.
  const int64_t held = lib->fake.WithState([&](fake::FakeState& s) {
    fake::FakeMedia m;
    m.owner = lib->account.account.id;
    m.status = 1;
    return s.media.Add(m).id;
  });
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases can copy the same picture because the first case's row is deleted before the
    // second is queued; only the file name has to differ.
    db::Medium m = queued(plainPhoto("photo.jpg", fmt::format("held{}.jpg", n++)));
    c.refuse(held);
    StepRecorder steps;
    ASSERT_OK(upload(m, steps));
    EXPECT_THAT(steps.Steps(), ::testing::ElementsAreArray(c.steps));
    EXPECT_FALSE(row(m.ID));
    EXPECT_THAT(cachedFiles(m.ID), IsEmpty());
    EXPECT_THAT(lib->log.Lines(), ::testing::Contains(HasSubstr("msg=\"photo is already uploaded\"")));
    lib->fake.ClearInjections();
  }
}

// Whatever goes wrong, the row has to stay queued without a remote id so that it can be tried
// again, the cached files have to go, and the error has to reach the observer exactly once.
TEST_F(UploadPhotoTest, FailuresKeepTheRowQueued) {
  struct Case {
    const char* name;
    std::function<void()> refuse;
    std::string error;  // empty: ErrStorageQuotaExceeded itself
    bool sent;          // whether any file reached the storage
  } cases[] = {
      {"507 at creation",
       [&] { lib->fake.WithState([](fake::FakeState& s) { s.media.storageLimit = 1; }); },
       "",
       false},
      {"a null confirmation",
       [&] { lib->fake.Inject("PUT", "/api/v1/media/confirm-upload", fake::Injection::Answer(200, "null")); },
       "confirmation of media {} returned no record",
       true},
      {"a confirmation without an id",
       [&] { lib->fake.Inject("PUT", "/api/v1/media/confirm-upload", fake::Injection::Answer(200, R"({"s":1})")); },
       "confirmation of media {} returned no record",
       true},
      {"an address for a representation never prepared",
       [&] {
         const std::string answer =
             R"({"i":"5000","s":0,"uploadUrls":{"orig":"http://127.0.0.1:1/o","poster":"http://127.0.0.1:1/p"}})";
         lib->fake.Inject("POST", "/api/v1/media", fake::Injection::Answer(200, answer));
       },
       "no prepared file for representation poster",
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib->fake.ClearRequests();
    // A picture of its own: a copy of an earlier one would be that row, whose unfinished
    // announcement its next upload settles first.
    const std::string path = original(fmt::format("fail{}.jpg", n));
    fs::create_directories(fs::path(path).parent_path());
    // n advances here and nowhere else, so the file name above and the width use the same value:
    // fail0.jpg is 640 wide, fail1.jpg 648, and so on. The different widths make the pictures
    // different.
    MakePicture(path, 640 + 8 * n++, 480);
    db::Medium m = queued(path);
    ASSERT_NE(m.ID, 0);
    c.refuse();
    StepRecorder steps;
    Error err = upload(m, steps);
    ASSERT_TRUE(err);
    if (c.error.empty()) {
      EXPECT_TRUE(err.SameAs(ErrStorageQuotaExceeded));
      EXPECT_EQ(err.Text(), "storage quota exceeded");
      EXPECT_TRUE(Is(err, ErrorKind::StorageQuotaExceeded));
    } else {
      // The table's text is the format string, hence fmt::runtime. Its "{}" becomes the row's id,
      // not the service's; a text without a placeholder ignores the argument.
      EXPECT_EQ(err.Text(), fmt::format(fmt::runtime(c.error), m.ID));
    }
    ASSERT_THAT(steps.Errors(), SizeIs(1));
    // The observer has to hear the very error the caller gets back.
    EXPECT_TRUE(steps.Errors()[0].SameAs(err));
    EXPECT_EQ(steps.Steps().back(), "Error");
    auto stored = row(m.ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->State, db::MediaState::Queued);
    EXPECT_FALSE(stored->RemoteID);
    EXPECT_THAT(cachedFiles(m.ID), IsEmpty()) << "dropped after a failure";
    EXPECT_EQ(storagePuts() > 0, c.sent);
    if (!c.sent) {
      // If nothing was sent there is nothing to confirm, so a confirmation request here would mean
      // the upload went on past its failure.
      EXPECT_THAT(lib->fake.RequestsTo("PUT", "/api/v1/media/confirm-upload"), IsEmpty());
    }
    lib->fake.ClearInjections();
    // The storage limit is part of the fake's state and not an injection, so ClearInjections does
    // not lift it.
    lib->fake.WithState([](fake::FakeState& s) { s.media.storageLimit.reset(); });
  }
}

// Walks through the unfinished uploads in one library: an item with files missing is withdrawn and
// one with every file stored is confirmed again, first by the next upload and then by the sync
// pass. The parts build on each other, and the log counts near the end cover all of them.
TEST_F(UploadPhotoTest, AnItemAnnouncedAndNotConfirmedIsFinishedOrWithdrawnBeforeTheRowIsAnnouncedAgain) {
  // Reads the counter without advancing it. This gives the id the next creation will get, so a
  // test can inject a failure on that item's storage path before the item exists.
  auto nextId = [&] { return lib->fake.WithState([](fake::FakeState& s) { return s.media.nextId; }); };
  // Stored objects that no confirmed item holds.
  auto unreferenced = [&] {
    return lib->fake.WithState([](fake::FakeState& s) {
      std::vector<std::string> out;
      for (const auto& [key, bytes] : s.storage.objects) {
        // The number before the slash is the item's id. An object counts as unreferenced when its
        // item is unknown or has any status other than 1.
        const int64_t id = std::stoll(key.substr(0, key.find('/')));
        if (!s.media.media.contains(id) || s.media.media.at(id).status != 1) out.push_back(key);
      }
      return out;
    });
  };
  auto announcement = [&](int64_t id) {
    // A failed read and a missing announcement both come back empty, but only the failed read
    // marks the test as failed.
    auto a = lib->repo->GetUploadAnnouncement(lib->ctx, id);
    EXPECT_OK(a);
    return a ? *a : std::nullopt;
  };
  // Callers pass a different width each time, so that no picture is taken for an earlier row's.
  auto picture = [&](const std::string& name, int width) {
    const std::string path = original(name);
    fs::create_directories(fs::path(path).parent_path());
    MakePicture(path, width, 200);
    return path;
  };
  // Storage transfers are left out, so what remains is the exact sequence of calls to the
  // service's API.
  auto methods = [&] {
    std::vector<std::string> out;
    for (const auto& r : lib->fake.Requests()) {
      if (!r.path.starts_with("/storage/")) out.push_back(r.method + " " + r.path);
    }
    return out;
  };

  // A transfer that fails part-way: the item stays announced, with the files that went.
  db::Medium m = queued(picture("a.jpg", 300));
  const int64_t first = nextId();
  lib->fake.Inject("PUT", fmt::format("/storage/{}/orig", first), fake::Injection::Answer(403, "denied"));
  StepRecorder failed;
  ASSERT_TRUE(upload(m, failed));
  EXPECT_THAT(unreferenced(), Not(IsEmpty()));
  ASSERT_TRUE(announcement(m.ID));
  EXPECT_EQ(announcement(m.ID)->RemoteID, std::to_string(first));
  // Missing checksums mark an item whose files did not all arrive. This is what separates the
  // withdrawal here from the repeated confirmation below, where Checksums is set.
  EXPECT_FALSE(announcement(m.ID)->Checksums);
  lib->fake.ClearInjections();
  lib->fake.ClearRequests();

  // The next attempt withdraws it, with what it holds, before it announces the row again.
  StepRecorder steps;
  ASSERT_OK(upload(m, steps));
  EXPECT_THAT(methods(), ElementsAre("DELETE /api/v1/media", "POST /api/v1/media", "PUT /api/v1/media/confirm-upload"));
  EXPECT_EQ(fakeMedia(first).status, 3);
  // The withdrawn id is not reused: if the first item was 12, the row ends up with 13.
  EXPECT_EQ(row(m.ID)->RemoteID, std::to_string(first + 1));
  EXPECT_THAT(unreferenced(), IsEmpty());
  EXPECT_FALSE(announcement(m.ID));

  // A confirmation that never got through: every file is stored, so the next attempt confirms
  // again and announces and sends nothing.
  db::Medium n = queued(picture("b.jpg", 310));
  const int64_t second = nextId();
  lib->fake.Inject("PUT", "/api/v1/media/confirm-upload", fake::Injection::Answer(500, "down"));
  StepRecorder unconfirmed;
  ASSERT_TRUE(upload(n, unconfirmed));
  ASSERT_TRUE(announcement(n.ID));
  EXPECT_TRUE(announcement(n.ID)->Checksums);
  lib->fake.ClearInjections();
  lib->fake.ClearRequests();
  StepRecorder finished;
  ASSERT_OK(upload(n, finished));
  EXPECT_THAT(methods(), ElementsAre("PUT /api/v1/media/confirm-upload"));
  // The row is finished under the id it was first announced with, without sending a byte again.
  EXPECT_EQ(storagePuts(), 0u);
  EXPECT_EQ(finished.Steps().back(), "Uploaded");
  EXPECT_EQ(row(n.ID)->RemoteID, std::to_string(second));
  EXPECT_EQ(row(n.ID)->State, db::MediaState::Uploaded);
  EXPECT_EQ(fakeMedia(second).status, 1);
  EXPECT_FALSE(announcement(n.ID));

  // The sync pass settles what no upload will: the item of a row deleted since is withdrawn; one
  // the service confirmed without the answer arriving is stored on its row.
  db::Medium gone = queued(picture("c.jpg", 320));
  lib->fake.Inject("PUT", fmt::format("/storage/{}/orig", nextId()), fake::Injection::Answer(403, "denied"));
  StepRecorder goneSteps;
  ASSERT_TRUE(upload(gone, goneSteps));
  ASSERT_OK(lib->repo->DeleteMedia(lib->ctx, gone.ID));
  // The announcement outlives its row, which is why the item can still be found by the id of the
  // deleted row.
  const int64_t goneItem = std::stoll(announcement(gone.ID)->RemoteID);
  lib->fake.ClearInjections();
  db::Medium held = queued(picture("d.jpg", 330));
  const int64_t heldItem = nextId();
  lib->fake.Inject("PUT", "/api/v1/media/confirm-upload", fake::Injection::Answer(500, "down"));
  StepRecorder heldSteps;
  ASSERT_TRUE(upload(held, heldSteps));
  lib->fake.ClearInjections();
  // Stands for a confirmation that took effect although its answer was an error: the service holds
  // the item as confirmed while the row is still queued.
  lib->fake.WithState([&](fake::FakeState& s) { s.media.media.at(heldItem).status = 1; });
  lib->fake.ClearRequests();

  ASSERT_OK(service->SettleAnnouncedUploads(lib->ctx));
  EXPECT_THAT(methods(), ElementsAre("DELETE /api/v1/media", "PUT /api/v1/media/confirm-upload"));
  EXPECT_EQ(fakeMedia(goneItem).status, 3);
  EXPECT_EQ(row(held.ID)->RemoteID, std::to_string(heldItem));
  EXPECT_EQ(row(held.ID)->State, db::MediaState::Uploaded);
  EXPECT_THAT(unreferenced(), IsEmpty());
  EXPECT_FALSE(announcement(gone.ID));
  EXPECT_FALSE(announcement(held.ID));
  // Two withdrawals, of the first picture's item and of the deleted row's, and two finished
  // uploads, of the second picture and of the one confirmed without an answer.
  EXPECT_THAT(lib->log.LinesWith("withdrew media announced by an unfinished upload"), SizeIs(2));
  EXPECT_THAT(lib->log.LinesWith("finished an upload announced earlier"), SizeIs(2));

  // Nothing left: a further pass sends nothing.
  lib->fake.ClearRequests();
  ASSERT_OK(service->SettleAnnouncedUploads(lib->ctx));
  EXPECT_THAT(lib->fake.Requests(), IsEmpty());
}

TEST_F(UploadPhotoTest, OtherTypesNameThePhotoFormats) {
  db::Medium m = queued(plainPhoto("photo.jpg", "odd.jpg"));
  ASSERT_NE(m.ID, 0);
  // Changed only in this copy; the stored row keeps its type, and the upload goes by the Medium it
  // is given.
  m.Type = 5;
  StepRecorder steps;
  Error err = upload(m, steps);
  EXPECT_EQ(err.Text(), "file " + *m.LocalReference +
                            " is not supported, supported formats include: jpg, jpeg, png, gif, heic, webp, heif, "
                            "heifs, heics, avci, avcs, hif, tiff, tif");
  // The type is refused before anything is reported, so unlike the other failures not even an
  // "Error" step is heard.
  EXPECT_THAT(steps.Steps(), IsEmpty());
  EXPECT_EQ(row(m.ID)->State, db::MediaState::Queued);
}

}  // namespace
}  // namespace orvanta::sync
