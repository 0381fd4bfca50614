/*
 * Runs the import of single rows against a real repository and real files in a temporary home. The
 * fixture builds the desktop platform, the cache, the media provider and the upload service; a
 * test writes a file, registers a row for it, opens a source, imports and then compares the
 * returned row, the database columns, the stored record, the albums and the log. A source has to
 * be prepared before the import and released after it. Rows with equal content are merged, so
 * tests that want separate rows give their photos different widths.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <exiv2/exiv2.hpp>

#include "cache/access_cache.h"
#include "cache/file_cache.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "db/repo.h"
#include "db/repo_testing.h"
#include "media_cache/provider.h"
#include "platform/desktop_platform.h"
#include "platform/image_testing.h"
#include "platform/measuring_platform.h"
#include "platform/tools_testing.h"
#include "platform/zip_testing.h"
#include "sync/upload_service.h"
#include "utils/error_testing.h"
#include "utils/fs_testing.h"
#include "utils/order.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::sync {
namespace {

namespace fs = std::filesystem;
namespace image_testing = platform::image_testing;
using fs_testing::AsPlainUser;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Two to the power of 30 (1024 × 1024 × 1024), handed to the access cache in SetUp.
constexpr int64_t kGiB = 1'073'741'824;

// What a test photo carries in its EXIF block.
struct PhotoTags {
  // Null pointers mean that the tag is not written at all, which differs from writing an empty
  // text.
  const char* dateTimeOriginal = nullptr;  // "2019:07:04 10:11:12"
  // Needs a date or a description beside it: writePhoto returns before the EXIF step when both of
  // those are null.
  const char* offset = nullptr;            // "+02:00"
  const char* description = nullptr;
};

// A JPEG of width x 48 pixels at path, folders made; different widths keep contents apart.
void writePhoto(const std::string& path, int width, const PhotoTags& tags = {}) {
  // Writes the plain picture first and then, if there is something to tag, opens it again to put
  // an EXIF block in.
  fs::create_directories(fs::path(path).parent_path());
  image_testing::Save(image_testing::MarkedImage(width, 48), path);
  if (!tags.dateTimeOriginal && !tags.description) return;
  auto img = Exiv2::ImageFactory::open(path);
  img->readMetadata();
  // Starts from an empty block, which replaces whatever the saved picture had, so the photo
  // carries these tags and no others.
  Exiv2::ExifData exif;
  if (tags.dateTimeOriginal) exif["Exif.Photo.DateTimeOriginal"] = tags.dateTimeOriginal;
  if (tags.offset) exif["Exif.Photo.OffsetTimeOriginal"] = tags.offset;
  if (tags.description) exif["Exif.Image.ImageDescription"] = tags.description;
  img->setExifData(exif);
  img->writeMetadata();
}

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The capture time of the EXIF tags "2019:07:04 10:11:12" at "+02:00".
const Time kExifTime = Time::Date(2019, 7, 4, 10, 11, 12, 0, 7200);
// Ten past ten at two hours east, 7200 seconds in kExifTime, is the instant 08:11:12 UTC. Both
// constants must change together, since tests compare a photo tagged with one against the other.
constexpr PhotoTags kDated{"2019:07:04 10:11:12", "+02:00", nullptr};

// Wires the service as it would run on a desktop, with the repository, context and log coming from
// RepoFixture. The helpers cover the common path of registering a row, importing it and reading
// back what was stored.
class ImportTest : public db::repo_testing::RepoFixture {
 protected:
  void SetUp() override {
    desktop = std::make_shared<platform::DesktopPlatform>("device", home.Join("orvanta"), log.logger, false);
    // Makes library the one sync folder. Tests put files there when the folder's name should
    // become an album, and elsewhere under home when it should not matter.
    desktop->SetDirectories({{1, library, std::nullopt}});
    // The same desktop platform is used wrapped for the service and for the provider, so both look
    // at one set of folders.
    auto measuring = std::make_shared<platform::MeasuringPlatform>(desktop, log.logger);
    cacheDir = desktop->CacheDirectory().value();
    auto files = cache::NewFileSystemCache(cacheDir);
    ASSERT_OK(files);
    auto provider = std::make_shared<media_cache::Provider>(cache::NewAccessCache(repo, *files, kGiB, log.logger),
                                                            measuring, desktop, log.logger);
    service = NewUploadService(repo, log.logger, provider, measuring,
                               api::ApiClient(std::make_shared<api::RestClient>("", "orvanta/test", log.logger)),
                               api::HttpClient{}, 4);
  }

  // A row for a file as the folder scan registers it.
  db::Medium found(const std::string& path, db::MediaState state = db::MediaState::NotQueued,
                   const std::string& bucket = "", Bytes metadata = {}, int64_t type = 0,
                   Time ts = Time::Unix(1500000000)) {
    // The default time, 1500000000, is in July 2017 and so differs from the EXIF date of 2019: a
    // row that ends with kExifTime took its time from the photo. The file need not exist, as this
    // inserts a row and nothing more.
    auto m = repo->InsertNotImported(ctx, path, fs::path(path).filename().string(), ts, type, state, bucket, metadata,
                                     false, false);
    EXPECT_OK(m);
    return m ? *m : db::Medium{};
  }

  // Opens the row's file, imports it and releases the source. The item handed over is a
  // wrong one on purpose: the import looks the file up itself.
  Result<std::optional<db::Medium>> import(const db::Medium& m, const std::string& mode = "manual") {
    // A row without a reference is prepared with an empty path. If preparing fails, the error is
    // returned and there is nothing to release.
    auto source = service->PrepareUploadSource(m.ID, m.LocalReference.value_or(""));
    if (!source) return Fail(source.error());
    auto out = service->ImportNotImportedMediaItem(ctx, m, wrongItem(), mode, *source);
    // Comes after the import but before its result is judged, so the source is released when the
    // import failed as well.
    EXPECT_OK(source->Release());
    return out;
  }

  static platform::LocalMediaItem wrongItem() {
    platform::LocalMediaItem item;
    // Values that would stand out if the import believed them: an album "Wrong", the name
    // wrong.jpg or a date in 1990 would fail the checks on albums, names and times.
    item.LocalReference = "/nowhere/wrong.jpg";
    item.Name = "wrong.jpg";
    item.Collection = "Wrong";
    item.DateAdded = "1990-01-01T00:00:00Z";
    return item;
  }

  // The names of the albums the medium is a member of, sorted.
  std::vector<std::string> albumsOf(int64_t id) {
    // Counts memberships whose state is 0, so an entry kept in another state is not taken for a
    // present one. The order makes comparisons with ElementsAre stable.
    return ScanAll<std::string>(
        "SELECT c.name FROM collection c JOIN collection_media cm ON cm.collection_id = c.id "
        "WHERE cm.media_id = ? AND cm.state = 0 ORDER BY c.name",
        id);
  }

  // The stored record of a row.
  api::MediaMetaData recordOf(int64_t id) {
    auto m = repo->FindMediaById(ctx, id);
    EXPECT_TRUE(m && m->MetaData) << "no record for " << id;
    // The expectation above does not stop the function, so this return keeps a missing record from
    // being dereferenced; the test then fails on its comparisons too.
    if (!m || !m->MetaData) return {};
    auto md = db::DecodeMetaData(*m->MetaData);
    EXPECT_OK(md);
    return md ? *md : api::MediaMetaData{};
  }

  temp_dir_testing::TempDir home{"import_home"};
  // Built from home and therefore declared after it, since members are initialized in declaration
  // order.
  const std::string library = home.Join("library");
  std::shared_ptr<platform::DesktopPlatform> desktop;
  std::string cacheDir;
  std::shared_ptr<UploadService> service;
};

// Goes to CreateCollectionForMedia directly, so the collection and the name can be chosen freely
// without files that match them.
TEST_F(ImportTest, FolderAlbumFollowsTheCollection) {
  struct Case {
    const char* collection;
    const char* name;
    std::vector<std::string> want;
  } cases[] = {
      {"", "a.jpg", {}},
      {"Holiday", "Burst_0001.jpg", {}},
      {"Holiday", "IMG_0001_bUrSt.jpg", {}},
      {"DCIM", "a.jpg", {}},
      {"Downloads", "a.jpg", {}},
      {"CAMERA", "a.jpg", {}},
      {"movies", "a.mp4", {}},
      {"DCIM|||Camera", "a.jpg", {"DCIM|||Camera"}},
      {"Holiday|||Beach", "a.jpg", {"Holiday|||Beach"}},
      {"Photos 2024", "a.jpg", {"Photos 2024"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.collection) + " " + c.name);
    // A number in the path keeps the references of the rows apart. The row's own name plays no
    // part here, as the burst rule looks at the item's.
    const db::Medium m = found(home.Join("f" + std::to_string(n++) + ".jpg"));
    platform::LocalMediaItem item;
    item.Collection = c.collection;
    item.Name = c.name;
    ASSERT_OK(service->CreateCollectionForMedia(ctx, item, m.ID));
    EXPECT_EQ(albumsOf(m.ID), c.want);
  }
  // Ten cases leave three albums, those of the last three cases. The skipped ones did not leave an
  // empty album behind either.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM collection"), 3);
}

// An album made earlier is reused when the folder is spelled in another case, and its cover stays
// with the medium that was filed first.
TEST_F(ImportTest, FolderAlbumIsFoundByNameAndKeepsItsFirstCover) {
  auto existing = repo->FindOrCreateCollection(ctx, "Holiday", crypto::NewKey(), std::nullopt);
  ASSERT_OK(existing);
  const db::Medium first = found(home.Join("1.jpg")), second = found(home.Join("2.jpg"));
  platform::LocalMediaItem item;
  // Differs from the existing "Holiday" in case alone. The count of 1 below shows that no second
  // album was made, and the names show that the first spelling is kept.
  item.Collection = "HOLIDAY";
  item.Name = "1.jpg";
  ASSERT_OK(service->CreateCollectionForMedia(ctx, item, first.ID));
  ASSERT_OK(service->CreateCollectionForMedia(ctx, item, second.ID));
  // Adds a member a second time, which the repository answers with a constraint error that must be
  // swallowed.
  ASSERT_OK(service->CreateCollectionForMedia(ctx, item, first.ID)) << "a member filed again";

  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM collection"), 1);
  EXPECT_EQ(Scalar<int64_t>("SELECT cover_media_id FROM collection WHERE id = ?", existing->ID), first.ID);
  EXPECT_THAT(albumsOf(first.ID), ElementsAre("Holiday"));
  EXPECT_THAT(albumsOf(second.ID), ElementsAre("Holiday"));
}

// Covers the mode against the state the row had before. The numbers are the stored values: -5 for
// queued and -6 for not queued. The second case starts in the state it should end in, so it also
// runs the path where no state is written.
TEST_F(ImportTest, ImportCompletesTheRowAndSetsItsState) {
  struct Case {
    const char* mode;
    db::MediaState before;
    int64_t want;
    const char* logged;
  } cases[] = {
      {"all", db::MediaState::NotQueued, -5, "msg=\"added upload\""},
      {"all", db::MediaState::Queued, -5, "msg=\"added upload\""},
      {"manual", db::MediaState::Queued, -6, "msg=\"added ignored\""},
      {"", db::MediaState::Queued, -6, "msg=\"added ignored\""},
  };
  int width = 64;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string path = library + "/Holiday/IMG_" + std::to_string(width) + ".jpg";
    // Widths of 64, 72, 80 and 88 give four contents; with equal ones the later rows would be
    // treated as duplicates of the first.
    writePhoto(path, width, kDated);
    const db::Medium m = found(path, c.before, "Holiday");

    auto got = import(m, c.mode);
    ASSERT_OK(got);
    ASSERT_TRUE(got->has_value());
    const db::Medium& row = **got;
    EXPECT_EQ(row.ID, m.ID);
    EXPECT_EQ(row.State, c.before) << "the returned row shows the state before the import set it";
    EXPECT_EQ(row.LocalReference, path);
    EXPECT_EQ(row.Ts, kExifTime);

    auto digests = crypto::HashFile(path);
    ASSERT_OK(digests);
    // The column is read as a signed number, so a hash of 2^63 or more appears negative; the cast
    // brings the unsigned value to the same form. The decoded record below holds it unsigned.
    const int64_t xxh3 = static_cast<int64_t>(crypto::XxHash3ToUint64(digests->Xxh3));
    EXPECT_EQ(Scalar<int64_t>("SELECT state FROM media WHERE id = ?", m.ID), c.want);
    EXPECT_EQ(Scalar<Bytes>("SELECT sha1 FROM media WHERE id = ?", m.ID), digests->Sha1);
    EXPECT_EQ(Scalar<int64_t>("SELECT xxh3 FROM media WHERE id = ?", m.ID), xxh3);
    // The sort order has to follow the capture time found during the import, not the time the row
    // was registered with.
    EXPECT_EQ(Scalar<int64_t>("SELECT sort_order FROM media WHERE id = ?", m.ID), CalculateOrder(kExifTime, m.ID));
    const api::MediaMetaData md = recordOf(m.ID);
    EXPECT_EQ(md.Name, fs::path(path).filename().string());
    EXPECT_EQ(md.FileSize, fs::file_size(path));
    EXPECT_EQ(md.Width, width);
    EXPECT_EQ(md.Height, 48);
    EXPECT_EQ(md.Timestamp, kExifTime);
    EXPECT_EQ(md.XXH3Hash, crypto::XxHash3ToUint64(digests->Xxh3));
    EXPECT_EQ(md.SHA1Hash, digests->Sha1);
    EXPECT_THAT(albumsOf(m.ID), ElementsAre("Holiday"));
    EXPECT_THAT(LogLinesWith(c.logged), ::testing::SizeIs(1));
    // Emptied so that the next pass, which expects exactly one line again, does not count this
    // one.
    log.writer->Clear();
    width += 8;
  }
}

// The file disappears between opening the source and importing it. The row must go with it, and
// the caller gets a success that holds no row.
TEST_F(ImportTest, VanishedFileTakesItsRow) {
  const std::string path = library + "/gone.jpg";
  writePhoto(path, 64);
  // The folder keeps a file: an empty sync folder is one that is not there, not one whose files went.
  writePhoto(library + "/stays.jpg", 72);
  const db::Medium m = found(path);
  // Prepared while the file still exists, so that it is the import's own lookup that finds it
  // missing. The import helper would do both after the removal.
  auto source = service->PrepareUploadSource(m.ID, path);
  ASSERT_OK(source);
  fs::remove(path);

  auto got = service->ImportNotImportedMediaItem(ctx, m, wrongItem(), "all", *source);
  ASSERT_OK(got) << "a vanished file is no failure";
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(repo->FindMediaById(ctx, m.ID));
  EXPECT_THAT(LogLinesWith("failed to get local media item apparently its gone now"), ::testing::SizeIs(1));
  ASSERT_OK(source->Release());
}

// A folder that cannot be entered must not be mistaken for a deleted file. The row has to survive
// with its state, without hashes, and be imported normally once access is back.
TEST_F(ImportTest, FileThatCannotBeLookedUpKeepsItsRow) {
  const std::string folder = library + "/Locked";
  const std::string path = folder + "/a.jpg";
  writePhoto(path, 64);
  const db::Medium m = found(path);
  auto source = service->PrepareUploadSource(m.ID, path);
  ASSERT_OK(source);
  // With mode 0 the folder cannot be searched, so looking up a file inside it is refused instead
  // of reporting it missing.
  ASSERT_EQ(::chmod(folder.c_str(), 0), 0);

  // Starts as a success without a value, which is what a vanished file gives, so the check for a
  // failure below passes only if the import really returned one.
  Result<std::optional<db::Medium>> got = std::nullopt;
  // Root is not held back by file modes, so the import runs as an ordinary user. The mode is put
  // back right after, before an assertion can end the test and leave a folder that cannot be
  // cleaned up.
  AsPlainUser([&] { got = service->ImportNotImportedMediaItem(ctx, m, wrongItem(), "all", *source); });
  ::chmod(folder.c_str(), 0755);

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "failed to get local media item " + path + ": statx " + path + ": Permission denied");
  auto row = repo->FindMediaById(ctx, m.ID);
  ASSERT_TRUE(row) << "an unreadable folder dropped the row";
  EXPECT_EQ(row->State, db::MediaState::NotQueued);
  // No SHA-1 was stored, so the import stopped before it reached the hash steps.
  EXPECT_FALSE(row->Sha1);
  EXPECT_THAT(LogLinesWith("apparently its gone now"), IsEmpty());
  ASSERT_OK(source->Release());

  // Readable again, the next attempt imports it.
  auto again = import(m, "all");
  ASSERT_OK(again);
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ(Scalar<int64_t>("SELECT state FROM media WHERE id = ?", m.ID), -5);
}

// Imports an original, then two copies of it, and expects one row at the end. That row takes each
// copy's path, gains albums it was not in, and changes its bucket only if the copy has one.
TEST_F(ImportTest, ContentDuplicateFoldsIntoTheExistingRow) {
  const std::string original = library + "/Holiday/a.jpg";
  writePhoto(original, 64, kDated);
  const db::Medium first = found(original, db::MediaState::NotQueued, "Holiday");
  ASSERT_OK(import(first));
  // Marks the row as being on the service. Without a remote ID handleDuplicate would fold nothing
  // into it and leave the copy for later.
  MustExec("UPDATE media SET remote_id = '7001' WHERE id = ?", first.ID);

  // A copy in a new folder: its album is made, then the content is found.
  const std::string trip = library + "/Trip/a copy.jpg";
  fs::create_directories(fs::path(trip).parent_path());
  fs::copy_file(original, trip);
  const db::Medium copy = found(trip, db::MediaState::NotQueued, "Trip");
  // Imported in the mode that queues, so the unchanged state checked below shows that a merge does
  // not apply the mode to the existing row.
  auto got = import(copy, "all");
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->ID, first.ID) << "the existing row comes back";
  EXPECT_EQ((*got)->LocalReference, trip);
  EXPECT_EQ((*got)->LocalBucket, "Trip");
  EXPECT_FALSE(repo->FindMediaById(ctx, copy.ID)) << "the new row stayed";
  // Trip was first given to the copy's row and moved over from there, which works because the
  // album is made before the hashes are looked up.
  EXPECT_THAT(albumsOf(first.ID), ElementsAre("Holiday", "Trip"));
  auto stored = repo->FindMediaById(ctx, first.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->LocalReference, trip);
  EXPECT_EQ(stored->LocalBucket, "Trip");
  EXPECT_EQ(stored->State, db::MediaState::NotQueued) << "the merge leaves the existing row's state";
  EXPECT_THAT(LogLinesWith("same xxHash detected"), ::testing::SizeIs(1));

  // A copy in a folder the row is in already, without a bucket: the bucket stays.
  const std::string again = library + "/Holiday/a again.jpg";
  fs::copy_file(original, again);
  // The file lies in Holiday, where the row is a member already, and has no bucket. Carrying the
  // album over therefore hits the constraint once, and "Trip" remains as the bucket.
  const db::Medium third = found(again, db::MediaState::NotQueued, "");
  auto merged = import(third);
  ASSERT_OK(merged);
  ASSERT_TRUE(merged->has_value());
  EXPECT_EQ((*merged)->ID, first.ID);
  EXPECT_EQ((*merged)->LocalReference, again);
  EXPECT_EQ((*merged)->LocalBucket, "Trip");
  EXPECT_THAT(albumsOf(first.ID), ElementsAre("Holiday", "Trip"));
  EXPECT_THAT(LogLinesWith("collection already contains media"), ::testing::SizeIs(1));
}

// A row not on the service may still go with its file: no copy is folded into it. The copy's row
// goes and its path is forgotten, so that a later scan takes the copy up again; the row keeps its
// own file.
TEST_F(ImportTest, ContentDuplicateOfARowNotOnTheServiceIsLeftForALaterScan) {
  const std::string original = library + "/Holiday/a.jpg";
  writePhoto(original, 64, kDated);
  // Runs for both states that a row not yet on the service has in these tests, as the rule depends
  // on the missing remote ID and not on the state.
  for (const db::MediaState state : {db::MediaState::Queued, db::MediaState::NotQueued}) {
    SCOPED_TRACE(static_cast<int>(state));
    const db::Medium first = found(original, state, "Holiday");
    // The mode is chosen to match the state, so importing the original leaves it in that state and
    // the later check compares against a known value.
    ASSERT_OK(import(first, state == db::MediaState::Queued ? "all" : "manual"));
    const std::string copyPath = library + "/Trip/a copy.jpg";
    fs::create_directories(fs::path(copyPath).parent_path());
    // The second pass finds the copy of the first one still on disk, and copying would fail
    // without this option.
    fs::copy_file(original, copyPath, fs::copy_options::overwrite_existing);
    // Enters the path among the known files; otherwise the empty list checked at the end would
    // prove nothing. The size is made up, since the test looks only at whether the entry is gone.
    ASSERT_OK(repo->RememberLocalFiles(ctx, {{.Path = copyPath, .Size = 1}}));
    const db::Medium copy = found(copyPath, state, "Trip");

    auto got = import(copy, "all");
    ASSERT_OK(got);
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->ID, first.ID);
    EXPECT_FALSE(repo->FindMediaById(ctx, copy.ID)) << "the copy's row went";
    auto stored = repo->FindMediaById(ctx, first.ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->LocalReference, original) << "the row keeps its own file";
    EXPECT_EQ(stored->State, state);
    // Trip is missing: the copy's album was made for its own row, and no membership was carried
    // over.
    EXPECT_THAT(albumsOf(first.ID), ElementsAre("Holiday"));
    auto known = repo->GetKnownLocalFiles(ctx, library);
    ASSERT_OK(known);
    EXPECT_THAT(*known, IsEmpty()) << "the copy is taken up again by a later scan";
    // Removes the original's row, so that the next pass can register the same path and content
    // without meeting it as a duplicate.
    ASSERT_OK(repo->DeleteMedia(ctx, first.ID));
  }
}

// The service's row was inserted without an xxh3 hash, so the first lookup cannot match and the
// second has to. The file's path and bucket then move to that row.
TEST_F(ImportTest, MediumOnTheServiceIsFoundBySha1) {
  const std::string path = library + "/b.jpg";
  writePhoto(path, 72);
  auto digests = crypto::HashFile(path);
  ASSERT_OK(digests);
  // Known from the service with its SHA-1 only.
  auto remote = repo->InsertRemoteMedia(ctx, {.RemoteID = "9001",
                                              .FileName = "b.jpg",
                                              .Ts = Time::Unix(1400000000),
                                              .Sha1 = digests->Sha1,
                                              .Key = Bytes(32, 1),
                                              .Status = db::MediaState::Uploaded,
                                              .UpdatedAt = Time::Unix(1400000000)});
  ASSERT_OK(remote);
  const db::Medium local = found(path, db::MediaState::NotQueued, "Camera roll");

  auto got = import(local, "all");
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->ID, remote->ID);
  EXPECT_EQ((*got)->LocalReference, path);
  EXPECT_EQ((*got)->LocalBucket, "Camera roll");
  // The row registered for the local file is gone; its path lives on in the service's row.
  EXPECT_FALSE(repo->FindMediaById(ctx, local.ID));
  EXPECT_EQ(Scalar<std::string>("SELECT local_reference FROM media WHERE id = ?", remote->ID), path);
  // The state the row was inserted with stays, although the import ran in the mode that queues.
  EXPECT_EQ(Scalar<int64_t>("SELECT state FROM media WHERE id = ?", remote->ID), 1);
  EXPECT_THAT(LogLinesWith("same sha1 detected, setting local reference"), ::testing::SizeIs(1));
}

// A record stored with the row before the import overrides the photo's own tags, one field at a
// time and only where it holds a usable value. An 1899 date does not count as usable, so the
// photo's time stays; an empty description is refused in the same way.
TEST_F(ImportTest, StoredRecordWinsForWhatItKnows) {
  struct Case {
    const char* name;
    std::optional<Time> storedTime;
    std::optional<api::GpsCoordinates> storedPosition;
    std::optional<std::string> storedDescription;
    Time wantTime;
    std::optional<api::GpsCoordinates> wantPosition;
    std::string wantDescription;
  } cases[] = {
      {"a time before 1900 keeps the file's", Time::Date(1899, 5, 1, 0, 0, 0, 0, 0), std::nullopt, std::nullopt,
       kExifTime, std::nullopt, "from the file"},
      {"a later time wins", Time::Date(2001, 2, 3, 4, 5, 6, 0, 0), std::nullopt, std::nullopt,
       Time::Date(2001, 2, 3, 4, 5, 6, 0, 0), std::nullopt, "from the file"},
      {"a position wins", std::nullopt, api::GpsCoordinates{47.5, 8.5}, std::nullopt, kExifTime,
       api::GpsCoordinates{47.5, 8.5}, "from the file"},
      {"a description wins", std::nullopt, std::nullopt, "from the library", kExifTime, std::nullopt,
       "from the library"},
      {"an empty description does not", std::nullopt, std::nullopt, "", kExifTime, std::nullopt, "from the file"},
  };
  int width = 64;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = library + "/p" + std::to_string(width) + ".jpg";
    writePhoto(path, width, {kDated.dateTimeOriginal, kDated.offset, "from the file"});
    width += 8;
    api::MediaMetaData stored;
    // Left unset, the stored time is zero. The cases about position and description expect
    // kExifTime, so a zero time must not replace the photo's.
    if (c.storedTime) stored.Timestamp = *c.storedTime;
    stored.GpsCoords = c.storedPosition;
    stored.Description = c.storedDescription;
    auto bytes = db::EncodeMetaData(stored);
    ASSERT_OK(bytes);
    // The encoded record enters the row here, before the import, which then replaces it with the
    // merged one read back below.
    const db::Medium m = found(path, db::MediaState::NotQueued, "", *bytes);

    ASSERT_OK(import(m));
    const api::MediaMetaData md = recordOf(m.ID);
    EXPECT_EQ(md.Timestamp, c.wantTime) << md.Timestamp.RFC3339();
    // The time is kept twice, in the record and in the ts column, and both have to show the merged
    // value.
    EXPECT_EQ(Scalar<Time>("SELECT ts FROM media WHERE id = ?", m.ID), c.wantTime);
    ASSERT_EQ(md.GpsCoords.has_value(), c.wantPosition.has_value());
    if (c.wantPosition) {
      EXPECT_EQ(md.GpsCoords->Latitude, c.wantPosition->Latitude);
      EXPECT_EQ(md.GpsCoords->Longitude, c.wantPosition->Longitude);
    }
    EXPECT_EQ(md.Description, c.wantDescription);
  }
}

// The merge rules are tested in detail with the sidecar itself; here the question is whether its
// values come through a whole import into the stored record. 1262304000 is the start of 2010 in
// UTC, earlier than the photo's 2019, and so it wins.
TEST_F(ImportTest, ExportSidecarReachesTheStoredRecord) {
  struct Case {
    const char* name;
    std::string json;
    Time wantTime;
    std::optional<api::GpsCoordinates> wantPosition;
    std::string wantDescription;
  } cases[] = {
      {"timestamp 0 and latitude 0 change nothing",
       R"({"creationTime":{"timestamp":"0"},"geoData":{"latitude":0,"longitude":8.5}})", kExifTime, std::nullopt,
       "from the file"},
      {"an earlier creation time wins", R"({"creationTime":{"timestamp":"1262304000"}})", Time::Unix(1262304000),
       std::nullopt, "from the file"},
      {"a number timestamp still gives position and description",
       R"({"creationTime":{"timestamp":1262304000},"geoData":{"latitude":47.5,"longitude":8.5},"description":")" +
           std::string(2500, 'd') + R"("})",
       kExifTime, api::GpsCoordinates{47.5, 8.5}, std::string(2000, 'd')},
  };
  int width = 64;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "e" + std::to_string(width) + ".jpg";
    const std::string path = library + "/Export/" + name;
    writePhoto(path, width, {kDated.dateTimeOriginal, kDated.offset, "from the file"});
    width += 8;
    // Written before the import, in the metadata folder next to the photo and under the photo's
    // full name plus .json, where the import looks for it.
    writeText(library + "/Export/metadata/" + name + ".json", c.json);
    const db::Medium m = found(path);

    ASSERT_OK(import(m));
    const api::MediaMetaData md = recordOf(m.ID);
    EXPECT_EQ(md.Timestamp, c.wantTime) << md.Timestamp.RFC3339();
    ASSERT_EQ(md.GpsCoords.has_value(), c.wantPosition.has_value());
    if (c.wantPosition) {
      EXPECT_EQ(md.GpsCoords->Latitude, c.wantPosition->Latitude);
      EXPECT_EQ(md.GpsCoords->Longitude, c.wantPosition->Longitude);
    }
    EXPECT_EQ(md.Description, c.wantDescription);
  }
}

// A member of a zip has no file of its own to read, so the source stages a copy. The import must
// take bytes and dimensions from that copy while the row goes on naming the place inside the
// archive.
TEST_F(ImportTest, ArchiveMemberIsReadFromItsStagedCopy) {
  const std::string photo = home.Join("work/b.jpg");
  writePhoto(photo, 80);
  const Bytes content = fs_testing::ReadBytes(photo);
  const std::string archive = home.Join("imports/takeout.zip");
  fs::create_directories(fs::path(archive).parent_path());
  platform::zip_testing::WriteZip(archive, {{"a/b.jpg", content, true}});
  // The path of the archive followed by the member's path inside it, written as if the zip were a
  // folder.
  const std::string reference = archive + "/a/b.jpg";
  // The photo was written without a date, so its time must come from the row: it is put into the
  // item's date added and parsed from there, after the name b.jpg gave none.
  const Time added = Time::Date(2015, 6, 1, 12, 0, 0, 0, 0);
  const db::Medium m = found(reference, db::MediaState::NotQueued, "", {}, 0, added);

  auto source = service->PrepareUploadSource(m.ID, reference);
  ASSERT_OK(source);
  // Noted while the source is open, so that its removal can be checked after the release.
  const std::string staging = source->StagingDirectory();
  auto got = service->ImportNotImportedMediaItem(ctx, m, wrongItem(), "all", *source);
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->LocalReference, reference) << "the row keeps the archive's reference";
  EXPECT_EQ((*got)->State, db::MediaState::NotQueued);
  ASSERT_OK(source->Release());
  // Releasing the source takes the staging directory away; until then the import's reader may
  // still depend on it.
  EXPECT_FALSE(fs::exists(staging));

  EXPECT_EQ(Scalar<std::string>("SELECT local_reference FROM media WHERE id = ?", m.ID), reference);
  EXPECT_EQ(Scalar<int64_t>("SELECT state FROM media WHERE id = ?", m.ID), -5);
  const api::MediaMetaData md = recordOf(m.ID);
  EXPECT_EQ(md.Name, "b.jpg");
  EXPECT_EQ(md.Width, 80);
  EXPECT_EQ(md.Height, 48);
  // The size of the unpacked picture, not of the member as it is packed in the archive.
  EXPECT_EQ(md.FileSize, content.size());
  EXPECT_EQ(md.Timestamp, added) << "a member without a date of its own takes the row's time";
  EXPECT_THAT(albumsOf(m.ID), IsEmpty());
}

// A row of type 1 takes the video branch, which asks the media provider for its metadata instead
// of parsing a photo.
TEST_F(ImportTest, VideoRowIsProbed) {
  const std::string path = library + "/Clips/clip.mp4";
  fs::create_directories(fs::path(path).parent_path());
  // Generates one second of a test picture at ten frames a second, so the test needs ffmpeg on the
  // machine. Both sides are even, as yuv420p halves the colour planes in each direction.
  platform::tools_testing::MustRun("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=10", "-t",
                                              "1", "-pix_fmt", "yuv420p", "-y", path});
  const db::Medium m = found(path, db::MediaState::NotQueued, "Clips", {}, 1);

  auto got = import(m, "all");
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  const api::MediaMetaData md = recordOf(m.ID);
  EXPECT_EQ(md.MediaType, api::MediaType::Video);
  EXPECT_EQ(md.Width, 96);
  EXPECT_EQ(md.Height, 64);
  ASSERT_TRUE(md.VideoMetaData);
  // The container may round the length, so a difference of two frames, 0.2 seconds at this rate,
  // is allowed.
  EXPECT_NEAR(md.VideoMetaData->DurationInSeconds, 1.0, 0.2);
  EXPECT_EQ(Scalar<int64_t>("SELECT state FROM media WHERE id = ?", m.ID), -5);
  EXPECT_THAT(albumsOf(m.ID), ElementsAre("Clips"));
}

// The bytes a file held, read while its copy goes on: the first read appends to the file.
class ReadWhileCopying final : public media::ReadCloserWithSize {
 public:
  // The path is the file to disturb and the bytes are what gets delivered; they are separate so
  // that the reading itself succeeds and only the file's version gives the change away.
  ReadWhileCopying(std::string path, std::vector<uint8_t> bytes) : path_(std::move(path)), reader_(std::move(bytes)) {}
  Result<size_t> Read(std::span<uint8_t> dst) override {
    if (!copied_) {
      // Set before the append so that later reads leave the file alone. Reset does not clear it,
      // so the file grows once in the reader's life.
      copied_ = true;
      std::ofstream(path_, std::ios::binary | std::ios::app) << "more";
    }
    // Serves the old bytes from memory, so the hash is complete and without error but belongs to
    // content the file no longer has.
    return reader_.Read(dst);
  }
  Error Close() override { return {}; }
  Error Release() override { return {}; }
  Error Reset() override { return reader_.Reset(); }
  int64_t Size() override { return reader_.Size(); }

 private:
  const std::string path_;
  image_testing::StreamReader reader_;
  bool copied_ = false;
};

// Walks through failures at different stages and expects the row to remain, still not queued
// although the mode would queue it. Two cases fail before the hashes are looked up, the other two
// while the record is being read. Only the changing file may be reported as changed content.
TEST_F(ImportTest, FailuresKeepTheRow) {
  const std::string path = library + "/a.jpg";
  writePhoto(path, 64);
  const Bytes content = fs_testing::ReadBytes(path);
  const std::string garbage = library + "/broken.jpg";
  // Named like a photo but not decodable, so hashing succeeds and reading the metadata is what
  // fails.
  writeText(garbage, "not a picture at all");

  struct Case {
    const char* name;
    std::string reference;
    std::function<std::unique_ptr<media::ReadCloserWithSize>()> reader;  // null: the file's
    std::string want;
    bool changing = false;  // the file changed under the import: nothing of it is stored
  } cases[] = {
      {"a read error", path, [&] { return std::make_unique<image_testing::CutReader>(content, 100); },
       "failed to calculate xxh3Hash for item a.jpg: disk on fire"},
      {"a reader that cannot seek", path, [&] { return std::make_unique<image_testing::StreamReader>(content); },
       "original photo reader does not support seeking: a.jpg"},
      {"not a picture", garbage, nullptr, "failed to decode photo metadata for broken.jpg"},
      {"a file that changes while it is hashed", path,
       [&] { return std::make_unique<ReadWhileCopying>(path, content); },
       "file " + path + " changed while it was hashed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const db::Medium m = found(c.reference);
    auto source = service->PrepareUploadSource(m.ID, c.reference);
    ASSERT_OK(source);
    // Swaps the reader but keeps the source prepared for the real file. It has no staging
    // directory, so the version is still compared around the hashing.
    if (c.reader) source->Reader = c.reader();
    auto got = service->ImportNotImportedMediaItem(ctx, m, wrongItem(), "all", *source);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), HasSubstr(c.want));
    auto row = repo->FindMediaById(ctx, m.ID);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->State, db::MediaState::NotQueued);
    EXPECT_EQ(IsContentChanged(got.error()), c.changing);
    // The hashes were computed by then, so this shows that the comparison of versions comes before
    // the first write of a hash.
    if (c.changing) EXPECT_FALSE(row->Xxh3) << "no hash of content the file never held";
    ASSERT_OK(source->Release());
    // Several cases use the same path and content; a row left behind would be met again by the
    // next one.
    ASSERT_OK(repo->DeleteMedia(ctx, m.ID));
  }

  db::Medium noReference = found(home.Join("x.jpg"));
  // Clears the reference in this copy of the row only. The import judges the row it is handed, so
  // the database needs no change.
  noReference.LocalReference.reset();
  // Has no reader, which would be an error of its own. The message expected below shows that the
  // reference is checked first.
  UploadSource none;
  auto got = service->ImportNotImportedMediaItem(ctx, noReference, wrongItem(), "all", none);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "local reference is nil id=" + std::to_string(noReference.ID));
}

}  // namespace
}  // namespace orvanta::sync
