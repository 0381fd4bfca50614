/*
 * Checks how the core stores sync folders, decides which are allowed to sync, and turns a folder's
 * files into media rows. The desktop tests call the core directly, and the rescan tests add real
 * photo files and a platform folder that shares its ID with the database row. The mobile tests
 * build a second kind of core over a host with adjustable answers, so device buckets, albums and
 * broken replies can be played through. Results are mostly read back from the database, the log
 * and the platform's folder list, because a returned success alone would not show which rows were
 * kept, added or deleted.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/core.h"
#include "core/core_testing.h"
#include "core/folders/folders_area.h"
#include "core/media_core_testing.h"
#include "core/observer.h"
#include "core/settings.h"
#include "db/models.h"
#include "db/repo.h"
#include "platform/desktop_platform.h"
#include "platform/forwarding_testing.h"
#include "platform/image_testing.h"
#include "platform/protobuf/platform.pb.h"
#include "platform/scan.h"
#include "viewmodels/settings_view_model.h"

namespace orvanta::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Every folder row as "directory on|off", sorted.
std::vector<std::string> folderRows(db::Repo& repo, const Context& ctx) {
  auto rows = repo.GetSyncDirectories(ctx);
  EXPECT_OK(rows);
  std::vector<std::string> out;
  // EXPECT_OK records a failure but does not stop the function, so a failed result must be turned
  // away here before it is dereferenced.
  if (!rows) return out;
  for (const db::SyncFolder& f : *rows) out.push_back(f.Directory + (f.Enabled ? " on" : " off"));
  // Sorting lets the tests compare with ElementsAre, whatever order the database returns the rows
  // in.
  std::sort(out.begin(), out.end());
  return out;
}

// Photos made with libvips, "p0.jpg" to "p<n-1>.jpg", in a new folder dir.
void makePhotos(const std::string& dir, int n) {
  // Saving a JPEG does not create missing directories. This call makes the parents too, as
  // "DCIM/Camera" needs, and accepts a folder that already exists.
  std::filesystem::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    platform::image_testing::MarkedImage(64, 48).jpegsave((dir + "/p" + std::to_string(i) + ".jpg").c_str());
  }
}

// The file names of the media not yet uploaded, sorted and joined by ",".
std::string waitingFileNames(fake::LoggedInLibrary& lib) {
  std::string names;
  // State 1 marks an uploaded row in these tests, and lower values, such as -5, a waiting one.
  // With no such row group_concat gives NULL, which COALESCE turns into "" so that the scan into a
  // string works.
  EXPECT_OK(lib.di->Db.Get()
                ->QueryRowContext(lib.ctx,
                                  "SELECT COALESCE(group_concat(file_name, ','), '') FROM "
                                  "(SELECT file_name FROM media WHERE state < 1 ORDER BY file_name)")
                .Scan(names));
  return names;
}

// Fails every insert of a media row once `rows` rows exist (SQLite's "string or blob too big").
void failMediaInsertsFrom(fake::LoggedInLibrary& lib, int64_t rows) {
  // The count is taken before each insert. With rows = 1 the first insert into an empty table sees
  // 0 and passes, and the second sees 1 and fails, because two billion bytes exceed SQLite's
  // default length limit. A failed assertion here ends only this helper, not the calling test.
  ASSERT_OK(lib.di->Db.Get()->ExecContext(
      lib.ctx, fmt::format("CREATE TRIGGER refuse_media BEFORE INSERT ON media WHEN (SELECT COUNT(*) FROM media) >= {} "
                           "BEGIN SELECT zeroblob(2000000000); END",
                           rows)));
}

// ---- The desktop core ----

class SyncFoldersTest : public media_core_testing::MediaCoreTest {
 protected:
  // Gives the tests direct access to steps such as rescanFolder and determineAllowedBuckets.
  FoldersArea& folders() { return core_testing::CoreAccess::Folders(*core); }
  std::vector<std::string> Rows() { return folderRows(*lib->repo, lib->ctx); }
  int64_t MediaCount() {
    // Starting at -1 keeps a failed query from looking like an empty table.
    int64_t n = -1;
    EXPECT_OK(lib->di->Db.Get()->QueryRowContext(lib->ctx, "SELECT COUNT(*) FROM media").Scan(n));
    return n;
  }
};

// The directory is unique in the database, so the second add fails on the constraint. It must
// leave the first row as it was and log the path.
TEST_F(SyncFoldersTest, AddingAFolderStartsItNewAndEnabledAndAddingItAgainFails) {
  auto added = core->AddSyncDirectory(lib->ctx, "/photos/2024");
  ASSERT_OK(added);
  EXPECT_GT(added->ID, 0);
  EXPECT_EQ(added->Directory, "/photos/2024");
  EXPECT_EQ(added->Status, "NEW");
  EXPECT_FALSE(added->LastScan);
  EXPECT_EQ(added->ImageCount + added->VideoCount + added->LivePhotoCount + added->IgnoredCount, 0);
  EXPECT_TRUE(added->Enabled);

  auto again = core->AddSyncDirectory(lib->ctx, "/photos/2024");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Text(), HasSubstr("UNIQUE constraint failed"));
  EXPECT_THAT(lib->log.TailsWith("Error trying to add new directory"), ElementsAre(HasSubstr("path=/photos/2024")));
  EXPECT_THAT(Rows(), ElementsAre("/photos/2024 on"));
  auto listed = core->GetSyncDirectories(lib->ctx);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().ID, added->ID);
}

// Folders can be dropped by ID or by path, and both ways are tried first with a folder that does
// not exist, then with a real one. Media rows under the dropped paths must survive.
TEST_F(SyncFoldersTest, DeletingOrRemovingAFolderKeepsItsMediaAndAnUnknownOneIsNoError) {
  auto a = core->AddSyncDirectory(lib->ctx, "/a");
  auto b = core->AddSyncDirectory(lib->ctx, "/b");
  ASSERT_OK(a);
  ASSERT_OK(b);
  Seed(0, "/a/one.jpg", std::nullopt);
  Seed(0, "/b/two.jpg", std::nullopt);

  // Only two folders were added, so this ID matches no row. The unchanged rows checked below show
  // that nothing else was deleted in its place.
  core->DeleteSyncDirectory(lib->ctx, b->ID + 100);
  EXPECT_OK(core->RemoveSyncDirectory(lib->ctx, "/nowhere"));
  EXPECT_THAT(Rows(), ElementsAre("/a on", "/b on"));

  core->DeleteSyncDirectory(lib->ctx, a->ID);
  EXPECT_OK(core->RemoveSyncDirectory(lib->ctx, "/b"));
  EXPECT_THAT(Rows(), IsEmpty());
  EXPECT_EQ(MediaCount(), 2);
  // The outcome of DeleteSyncDirectory is not checked at the calls, so an error raised for the
  // unknown ID would show up here.
  EXPECT_THAT(lib->log.TailsWith("level=ERROR"), IsEmpty());
}

TEST_F(SyncFoldersTest, TheLastScanCallbackStoresTheTimeAndFailsForAnUnknownFolder) {
  auto f = core->AddSyncDirectory(lib->ctx, "/a");
  ASSERT_OK(f);
  const Time at = Time::Unix(1'700'000'000, 0);
  ASSERT_OK(core->UpdateSyncDirectoryLastScan(lib->ctx, f->ID, at));
  auto stored = lib->repo->GetSyncDirectory(lib->ctx, f->ID);
  ASSERT_OK(stored);
  ASSERT_TRUE(stored->LastScan);
  EXPECT_EQ(stored->LastScan->Unix(), at.Unix());

  // The test adds one folder only, so the next ID has no row. The update must report that instead
  // of passing as a change to zero rows.
  Error err = core->UpdateSyncDirectoryLastScan(lib->ctx, f->ID + 1, at);
  EXPECT_TRUE(Is(err, ErrorKind::NoRows)) << err.Text();
  EXPECT_THAT(lib->log.TailsWith("Error trying to update last scan"), ElementsAre(HasSubstr("err=")));
}

TEST_F(SyncFoldersTest, UpdatingAFolderWritesCountsLastScanAndStatus) {
  auto f = core->AddSyncDirectory(lib->ctx, "/a");
  ASSERT_OK(f);
  // Starting from the returned row keeps the ID, which the update uses to find its row.
  db::SyncFolder change = *f;
  change.ImageCount = 3;
  change.VideoCount = 2;
  change.LivePhotoCount = 1;
  change.IgnoredCount = 4;
  change.LastScan = Time::Unix(1'700'000'000, 0);
  change.Status = "DONE";
  ASSERT_OK(core->UpdateSyncDirectory(lib->ctx, change));

  // Without a last scan the stored one stays.
  change.LastScan.reset();
  // The new status proves that the second update really wrote. Otherwise a kept last scan could
  // just mean that the whole update was skipped.
  change.Status = "AGAIN";
  ASSERT_OK(core->UpdateSyncDirectory(lib->ctx, change));
  auto stored = lib->repo->GetSyncDirectory(lib->ctx, f->ID);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->ImageCount, 3);
  EXPECT_EQ(stored->VideoCount, 2);
  EXPECT_EQ(stored->LivePhotoCount, 1);
  EXPECT_EQ(stored->IgnoredCount, 4);
  ASSERT_TRUE(stored->LastScan);
  EXPECT_EQ(stored->LastScan->Unix(), 1'700'000'000);
  EXPECT_EQ(stored->Status, "AGAIN");

  // An unknown row fails at the first step, which is the one logged.
  change.ID = f->ID + 1;
  Error err = core->UpdateSyncDirectory(lib->ctx, change);
  EXPECT_TRUE(Is(err, ErrorKind::NoRows)) << err.Text();
  // The search text fits the message of any update step, so a single entry, the one about counts,
  // shows that no later step logged a failure of its own.
  EXPECT_THAT(lib->log.TailsWith("Error trying to update"), ElementsAre(HasSubstr("Error trying to update counts")));
}

// The row's path ends in "one.jpg" but the answer is "photo.jpg", so the name comes from the
// stored file name and is not cut from the path. An unknown ID gives an empty string, not an
// error.
TEST_F(SyncFoldersTest, FileNameOfAMediaRow) {
  const int64_t id = Seed(0, "/a/one.jpg", std::nullopt);
  EXPECT_EQ(core->GetFilenameByMediaId(lib->ctx, id), "photo.jpg");
  EXPECT_EQ(core->GetFilenameByMediaId(lib->ctx, id + 1), "");
}

TEST_F(SyncFoldersTest, MediaSourcesListEveryFolderWithItsFlag) {
  auto a = core->AddSyncDirectory(lib->ctx, "/a");
  auto b = core->AddSyncDirectory(lib->ctx, "/b");
  ASSERT_OK(a);
  ASSERT_OK(b);
  ASSERT_OK(lib->repo->SetSyncDirectoryEnabled(lib->ctx, b->ID, false));
  auto list = core->GetMediaSourceSyncDirectories(NewCoreContext());
  ASSERT_OK(list);
  std::vector<std::string> got;
  for (int64_t i = 0; i < list->Size(); ++i) {
    const SyncDirectory* d = list->Get(i);
    got.push_back(std::to_string(d->Id) + " " + d->Name + (d->Enabled ? " on" : " off"));
  }
  EXPECT_THAT(got, UnorderedElementsAre(std::to_string(a->ID) + " /a on", std::to_string(b->ID) + " /b off"));
  // The list has two entries, at 0 and 1, so 2 is the first index past the end and must give null.
  EXPECT_EQ(list->Get(2), nullptr);
}

TEST_F(SyncFoldersTest, TheDesktopHasNoAllowedBucketsAndTouchesNoFolder) {
  ASSERT_OK(core->AddSyncDirectory(lib->ctx, "/somewhere"));
  auto buckets = folders().determineAllowedBuckets(lib->ctx, "desktop");
  ASSERT_OK(buckets);
  // The result has two layers: the outer one tells whether the determination worked, the inner
  // optional whether there is a restriction. Empty here means that no bucket list applies.
  EXPECT_FALSE(*buckets);
  EXPECT_THAT(lib->log.TailsWith("determined allowed buckets"), ElementsAre(HasSubstr("buckets=\"\"")));
  EXPECT_THAT(folders().cachedAllowedBuckets(), IsEmpty());
  EXPECT_THAT(Rows(), ElementsAre("/somewhere on"));
}

// Rescans over the real desktop platform, which commits a folder's cursor through the core's
// last-scan callback.
class RescanTest : public SyncFoldersTest {
 protected:
  void SetUp() override {
    SyncFoldersTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function. Without this check the
    // lines below would use a core that may not exist.
    if (HasFatalFailure()) return;
    core->Settings()->EnableCamera(true);
    AttachKnownFilesToCore(*platform, core);
    dir = lib->home.Join("camera");
    makePhotos(dir, 3);
    auto f = core->AddSyncDirectory(lib->ctx, dir);
    ASSERT_OK(f);
    folder = *f;
    // The platform's folder carries the ID of the database row, since the last-scan callback finds
    // the row by ID. No last scan is set, so the folder counts as never scanned.
    platform->SetDirectories({platform::SyncDirectory{.ID = folder.ID, .Path = dir, .LastScan = std::nullopt}});
  }

  std::optional<Time> StoredLastScan() {
    auto f = lib->repo->GetSyncDirectory(lib->ctx, folder.ID);
    EXPECT_OK(f);
    // A failed read also comes back as nullopt, but EXPECT_OK has by then marked the test as
    // failed, so it cannot pass for a missing last scan.
    return f ? f->LastScan : std::nullopt;
  }

  std::string dir;
  db::SyncFolder folder;
};

TEST_F(RescanTest, RegistersEveryFileAndTheScansTakeThemAsTheRowsTheyAre) {
  ASSERT_OK(folders().rescanFolder(lib->ctx, dir));
  EXPECT_EQ(waitingFileNames(*lib), "p0.jpg,p1.jpg,p2.jpg");
  EXPECT_FALSE(StoredLastScan());

  // The platform's next scan hands the files on, which the library takes as the rows they are;
  // the scan after that finds nothing.
  for (int want : {3, 0}) {
    int found = 0;
    ASSERT_OK(platform->ScanForNewItems(lib->ctx, Time(),
                                        [&](const Context& ctx, const platform::LocalMediaItem& item) -> Result<bool> {
                                          ++found;
                                          return core->AddScannedLocalMediaItem(ctx, item.LocalReference,
                                                                                item.DateAdded, item.Type,
                                                                                item.Collection);
                                        }));
    // The first pass must hand over all three files, although the rescan has already registered
    // them, and the second pass none.
    EXPECT_EQ(found, want);
  }
  // Three names, not six: adding a file the rescan already registered must not create a second
  // row.
  EXPECT_EQ(waitingFileNames(*lib), "p0.jpg,p1.jpg,p2.jpg");
}

// A file name that is not valid UTF-8 is listed as the file system spells it: the rescan
// registers the file under its own path and commits the folder.
TEST_F(RescanTest, AFileNameThatIsNotUtf8IsRegisteredUnderItsOwnPath) {
  // Neither byte is valid here: 0xe9 would need continuation bytes but a space follows, and 0xff
  // never occurs in UTF-8. The space and the dot also end the hex escapes. The file system must
  // accept such names.
  const std::string name = "caf\xe9 \xff.jpg";
  const std::string path = dir + "/" + name;
  std::filesystem::copy_file(dir + "/p0.jpg", path);
  ASSERT_OK(folders().rescanFolder(lib->ctx, dir));

  std::vector<std::string> references;
  auto rows = lib->di->Db.Get()->QueryContext(lib->ctx, "SELECT local_reference FROM media ORDER BY id");
  ASSERT_OK(rows);
  while (rows->Next()) {
    std::string reference;
    ASSERT_OK(rows->Scan(reference));
    references.push_back(reference);
  }
  EXPECT_THAT(references, UnorderedElementsAre(dir + "/p0.jpg", dir + "/p1.jpg", dir + "/p2.jpg", path));
  // Looking the file up by the same raw bytes shows that the stored reference still leads to the
  // file on disk.
  auto item = platform->LocalMediaItem(path);
  ASSERT_OK(item);
  EXPECT_EQ(item->Name, name);
  EXPECT_EQ(item->Size, static_cast<int64_t>(std::filesystem::file_size(path)));
}

TEST_F(RescanTest, AFailedItemEndsTheRescanWithoutCommitting) {
  int64_t before = 0;
  ASSERT_OK(lib->di->Db.Get()->QueryRowContext(lib->ctx, "SELECT COUNT(*) FROM media").Scan(before));
  // Leaves room for exactly one more row. If the table holds 0 rows, the limit is 1: the first
  // photo goes in and the second is refused. Counting first keeps this right should the fixture
  // have added rows.
  failMediaInsertsFrom(*lib, before + 1);

  Error err = folders().rescanFolder(lib->ctx, dir);
  ASSERT_TRUE(err);
  // The match stops at "/p" because the test does not rely on the order in which the files are
  // taken.
  EXPECT_THAT(err.Text(), ::testing::StartsWith("import item \"" + dir + "/p"));
  EXPECT_THAT(err.Text(), HasSubstr("\" from folder \"" + dir + "\": "));
  EXPECT_THAT(err.Text(), HasSubstr("too big"));
  // Names are joined by commas, so no comma means at most one name. Together with the check below
  // that the text is not empty, this means exactly one.
  EXPECT_EQ(waitingFileNames(*lib).find(','), std::string::npos) << "one file registered";
  EXPECT_NE(waitingFileNames(*lib), "");
  EXPECT_FALSE(StoredLastScan());
  // The platform keeps its own copy of the last scan, so both it and the database row must stay
  // unset. A time in either could make a later scan pass over the photos that were not registered.
  EXPECT_FALSE(platform->Directories()[0].LastScan);
}

// Runs a step once, when the first medium is added.
class onFirstMedium final : public GridObserver {
 public:
  explicit onFirstMedium(std::function<void()> step) : step_(std::move(step)) {}
  std::string Identifier() const override { return "on_first_medium"; }
  void MediaAdded(const MediaItem&) override {
    // The member is emptied before the step runs, so a later call, even one caused by the step
    // itself, finds nothing to run.
    if (step_) std::exchange(step_, nullptr)();
  }
  void MediaHideChanged(int64_t, bool) override {}
  void MediaLikeChanged(int64_t, bool) override {}
  void MediaRemoved(int64_t) override {}
  void MediaStateUpdated(int64_t, db::MediaState) override {}
  void MediaThumbUpdated(int64_t, const std::string&) override {}
  void ReloadGrid() override {}

 private:
  std::function<void()> step_;
};

TEST_F(RescanTest, ACancelledRescanStopsBeforeTheNextItemAndCommitsNothing) {
  const CoreContext cancelled = NewCoreContext();
  cancelled.Cancel();
  // With the context cancelled beforehand, not even the first file may be registered.
  EXPECT_TRUE(Is(folders().rescanFolder(cancelled, dir), ErrorKind::Cancelled));
  EXPECT_EQ(waitingFileNames(*lib), "");

  // Stopped by the check before the second item, not by a registration under the cancelled
  // context: the context's own error comes back.
  const CoreContext ctx = NewCoreContext();
  // The step holds a copy of the context, so the test relies on copies sharing one cancel state.
  // The cancel comes while the first photo is being added, and the rescan sees it before the
  // second.
  ASSERT_OK(core->RegisterGridObserver(std::make_shared<onFirstMedium>([ctx] { ctx.Cancel(); })));
  // The whole text is compared, because a failed registration would come back wrapped as "import
  // item ..." and would still be some kind of error.
  EXPECT_EQ(folders().rescanFolder(ctx, dir).Text(), Cancelled().Text());
  EXPECT_EQ(waitingFileNames(*lib).find(','), std::string::npos) << "one file registered";
  EXPECT_NE(waitingFileNames(*lib), "");
  EXPECT_FALSE(StoredLastScan());
}

// Photo backup switched on while the rescan registers: the rescan's commit stores no last scan,
// so nothing narrows the next scan.
TEST_F(RescanTest, AResetMadeWhileTheRescanRunsStays) {
  ASSERT_OK(core->RegisterGridObserver(std::make_shared<onFirstMedium>([&] { core->Settings()->EnableCamera(true); })));
  ASSERT_OK(folders().rescanFolder(lib->ctx, dir));
  // Switching backup on in the middle must not cut the running rescan short: all three photos are
  // still registered.
  EXPECT_EQ(waitingFileNames(*lib), "p0.jpg,p1.jpg,p2.jpg");
  EXPECT_FALSE(StoredLastScan());
  EXPECT_FALSE(platform->Directories()[0].LastScan);
}

TEST_F(RescanTest, AFolderThePlatformDoesNotWatchFailsTheScan) {
  // The path lies below a watched folder but is not watched itself, and that is not enough. The
  // platform's error comes back with the requested path in front.
  Error err = folders().rescanFolder(lib->ctx, dir + "/elsewhere");
  EXPECT_THAT(err.Text(), ::testing::StartsWith("scan folder \"" + dir + "/elsewhere\": sync folder not found"));
}

TEST(DirectoryDefaultEnabledTest, CameraFoldersAreOnByDefault) {
  const std::pair<const char*, bool> cases[] = {
      {"DCIM/Camera", true}, {"/sdcard/dcim", true}, {"My Pictures", true}, {"CAMERA roll", true},
      {"Download", false},   {"Screenshots", false}, {"", false},
  };
  // The cases show that letter case does not matter and that the telling word may be part of a
  // longer name, as in "CAMERA roll" or "/sdcard/dcim". An empty name is off.
  for (const auto& [path, want] : cases) EXPECT_EQ(FoldersArea::directoryDefaultEnabled(path), want) << path;
}

// ---- Mobile hosts ----

// The real desktop platform under another name, with fixed answers for the mobile calls.
class MobileHost final : public platform::forwarding_testing::ForwardingPlatform,
                         public platform::AndroidMediaPlatform,
                         public platform::IOSMediaPlatform {
 public:
  // One class implements both the Android and the iOS calls, and the name passed in tells which
  // host it plays. Calls not overridden here go to the inner platform.
  MobileHost(std::string name, std::shared_ptr<platform::Platform> inner)
      : ForwardingPlatform(std::move(inner)), name_(std::move(name)) {}

  Result<std::string> Name() override { return name_; }
  Result<std::string> GetMediaBuckets() override { return buckets; }
  Result<std::vector<uint8_t>> GetMediaAlbums() override { return albums; }
  Result<std::vector<uint8_t>> LocalMediaItems(const std::string&) override { return std::vector<uint8_t>{}; }
  // The fixed listing when one is set, else the desktop platform's.
  Result<std::vector<uint8_t>> RescanFolder(const std::string& folderPath) override {
    // The fixed listing is returned for any folder path, so a test that sets it must ask for the
    // folder the listing describes.
    if (listing) return *listing;
    return ForwardingPlatform::RescanFolder(folderPath);
  }

  // The answers are public and are read at each call, so a test can change them after the core is
  // built. Being results, they can also hold an error.
  Result<std::string> buckets = std::string();
  Result<std::vector<uint8_t>> albums = std::vector<uint8_t>{};
  std::optional<std::vector<uint8_t>> listing;

 private:
  const std::string name_;
};

std::vector<uint8_t> albumsMessage(const std::vector<std::string>& names) {
  ::platform::LocalMediaAlbums m;
  for (const std::string& n : names) m.add_albums(n);
  // Protobuf serializes into a std::string, while the album call returns a byte vector, hence the
  // copy.
  std::string bytes = m.SerializeAsString();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Each test calls Build first, because the host's name is fixed at construction. The tests then
// set the host's answers and add rows before they trigger the step under test.
class MobileCoreTest : public fake::LoggedInLibraryTest {
 protected:
  void Build(const std::string& name) {
    // Wraps the library's own platform and keeps the concrete type, so the tests can reach the
    // host's adjustable answers.
    host = std::make_shared<MobileHost>(name, lib->platform);
    auto made = NewOrvantaCoreWithComponents(host, *lib->di);
    ASSERT_TRUE(made) << made.error().Text();
    core = *made;
  }
  void TearDown() override {
    // The core is null if Build failed. Otherwise it has to be closed and released before the base
    // TearDown, since it works on the library's database.
    if (core) {
      EXPECT_OK(core->Close());
    }
    core.reset();
    LoggedInLibraryTest::TearDown();
  }
  std::vector<std::string> Rows() { return folderRows(*lib->repo, lib->ctx); }
  FoldersArea& folders() { return core_testing::CoreAccess::Folders(*core); }
  // The settings screen's folders as "directory on|off", in its order.
  std::vector<std::string> SettingsFolders() {
    std::vector<std::string> out;
    // Reads the folders from the view model instead of the table, which shows that a determination
    // also reaches the settings screen.
    const auto state = core->GetViewModels()->SettingsViewModel->Render();
    for (const auto& f : state->enabled_folders()) {
      out.push_back(f.name() + (f.value() ? " on" : " off"));
    }
    return out;
  }
  void AddRow(const std::string& directory, bool enabled) {
    // Writes through the repository to choose the flag, as the core's own add starts a folder
    // enabled.
    ASSERT_OK(lib->repo->AddSyncDirectory(lib->ctx, directory, enabled));
  }

  std::shared_ptr<MobileHost> host;
  std::shared_ptr<OrvantaCore> core;
};

// The bucket text is split at "|||" and matched with the rows. "Old/Gone" is not on the device and
// is deleted, and "Screenshots" keeps its stored "on" although its default is off. "DCIM/Camera"
// and "Download" are new and get their defaults, on and off. The enabled ones form the allowed
// set.
TEST_F(MobileCoreTest, AndroidFollowsTheDevicesBuckets) {
  Build("android");
  AddRow("Old/Gone", true);
  AddRow("Screenshots", true);
  host->buckets = std::string("DCIM/Camera|||Download|||Screenshots");

  auto buckets = folders().determineAllowedBuckets(lib->ctx, "android");
  ASSERT_OK(buckets);
  ASSERT_TRUE(*buckets);
  EXPECT_THAT(**buckets, UnorderedElementsAre("DCIM/Camera", "Screenshots"));
  EXPECT_THAT(Rows(), ElementsAre("DCIM/Camera on", "Download off", "Screenshots on"));
  EXPECT_THAT(SettingsFolders(), ElementsAre("DCIM/Camera on", "Download off", "Screenshots on"));
  EXPECT_THAT(lib->log.TailsWith("found local media buckets"),
              ElementsAre(HasSubstr("buckets='DCIM/Camera|||Download|||Screenshots'")));
}

// Taking a failed read for an empty device would delete both rows. Instead the failure is logged,
// the rows stay, and the allowed set comes from those stored as enabled.
TEST_F(MobileCoreTest, AFailedBucketReadOnAndroidDeletesNoFolder) {
  Build("android");
  AddRow("DCIM/Camera", true);
  AddRow("Download", false);
  host->buckets = Fail(Error("media store unavailable"));

  auto buckets = folders().determineAllowedBuckets(lib->ctx, "android");
  ASSERT_OK(buckets);
  ASSERT_TRUE(*buckets);
  EXPECT_THAT(**buckets, ElementsAre("DCIM/Camera"));
  EXPECT_THAT(Rows(), ElementsAre("DCIM/Camera on", "Download off"));
  EXPECT_THAT(lib->log.TailsWith("failed to get local media buckets"),
              ElementsAre(HasSubstr("media store unavailable")));
}

TEST_F(MobileCoreTest, AndroidWithNothingEnabledHasNoRestriction) {
  Build("android");
  host->buckets = std::string("Download");
  auto buckets = folders().determineAllowedBuckets(lib->ctx, "android");
  ASSERT_OK(buckets);
  // "Download" is new and off by default, so no folder is enabled. That yields an empty optional,
  // meaning no restriction, and not an empty set that would allow nothing.
  EXPECT_FALSE(*buckets);
  EXPECT_THAT(Rows(), ElementsAre("Download off"));
}

TEST_F(MobileCoreTest, TheCoreCachesTheAllowedBucketsOfItsPlatform) {
  Build("android");
  host->buckets = std::string("DCIM/Camera|||Download");
  // No determination is called first, and the buckets were set only after Build, so the cached
  // list cannot stem from the core's construction.
  EXPECT_THAT(folders().cachedAllowedBuckets(), ElementsAre("DCIM/Camera"));
  EXPECT_THAT(lib->log.TailsWith("determining allowed buckets: "),
              ElementsAre(HasSubstr("determining allowed buckets: DCIM/Camera")));
}

// Unlike on Android, a new album starts enabled whatever its name, and a row without an album on
// the device stays. "Trip" exists on both sides and keeps its stored "off", so only "Favorites" is
// allowed.
TEST_F(MobileCoreTest, IOSAddsEveryNewAlbumEnabledAndDeletesNone) {
  Build("iOS");
  AddRow("Old", false);
  AddRow("Trip", false);
  host->albums = albumsMessage({"Favorites", "Trip"});

  auto buckets = folders().determineAllowedBuckets(lib->ctx, "iOS");
  ASSERT_OK(buckets);
  ASSERT_TRUE(*buckets);
  EXPECT_THAT(**buckets, ElementsAre("Favorites"));
  EXPECT_THAT(Rows(), ElementsAre("Favorites on", "Old off", "Trip off"));
  EXPECT_THAT(SettingsFolders(), ElementsAre("Favorites on", "Old off", "Trip off"));
}

TEST_F(MobileCoreTest, IOSGoesOnWithoutAlbumsItCannotReadOrDecode) {
  Build("iOS");
  AddRow("Kept", true);
  // The first case fails the call itself, the second returns bytes that are no message: each 0xff
  // says that another byte of the number follows, so the first field tag never ends.
  const std::pair<Result<std::vector<uint8_t>>, const char*> cases[] = {
      {Fail(Error("no photo access")), "failed to get media albums"},
      {std::vector<uint8_t>{0xff, 0xff, 0xff}, "failed to decode media albums"},
  };
  for (const auto& [answer, logged] : cases) {
    host->albums = answer;
    auto buckets = folders().determineAllowedBuckets(lib->ctx, "iOS");
    ASSERT_OK(buckets);
    ASSERT_TRUE(*buckets);
    EXPECT_THAT(**buckets, ElementsAre("Kept"));
    EXPECT_THAT(Rows(), ElementsAre("Kept on"));
    // The two cases log different messages, so the entry left by the first does not disturb the
    // count for the second.
    EXPECT_THAT(lib->log.TailsWith(logged), ElementsAre(HasSubstr("level=ERROR"))) << logged;
  }
}

TEST_F(MobileCoreTest, UnreadableFolderRowsFailTheDetermination) {
  Build("android");
  host->buckets = std::string("DCIM/Camera");
  // With the table renamed, reading the folders fails. Unlike a failed bucket read, this leaves no
  // stored rows to fall back on, so the whole determination must return an error.
  ASSERT_OK(lib->di->Db.Get()->ExecContext(lib->ctx, "ALTER TABLE sync_folder RENAME TO sync_folder_gone"));
  auto buckets = folders().determineAllowedBuckets(lib->ctx, "android");
  ASSERT_FALSE(buckets);
  EXPECT_THAT(lib->log.TailsWith("failed to get sync directories"), ElementsAre(HasSubstr("no such table")));
}

// Follows one folder through a rescan, switching off and switching on. A fixed listing is used
// because the folder is named by its bucket, "DCIM/Camera", which is not a path the desktop
// platform watches.
TEST_F(MobileCoreTest, SwitchingAMediaSourceOffDeletesItsWaitingMediaAndOnRegistersThemAgain) {
  Build("android");
  core->Settings()->EnableCamera(true);
  host->buckets = std::string("DCIM/Camera|||Download");
  const std::string dir = lib->home.Join("DCIM/Camera");
  makePhotos(dir, 3);
  ::platform::LocalMediaItems listing;
  for (int i = 0; i < 3; ++i) {
    ::platform::LocalMediaItemData* item = listing.add_items();
    // The URIs point to the photos made above, so each listed item has a real file behind it.
    item->set_uri(fmt::format("{}/p{}.jpg", dir, i));
    item->set_name(fmt::format("p{}.jpg", i));
    // Gives each photo its own second, from 10:00:00 to 10:00:02. The pattern has room for one
    // digit only, so it holds for up to ten items.
    item->set_timestamp(fmt::format("2024-05-01T10:00:0{}Z", i));
    item->add_collections("DCIM/Camera");
    item->set_type(::platform::LOCAL_MEDIA_ITEM_TYPE_PHOTO);
  }
  const std::string bytes = listing.SerializeAsString();
  host->listing = std::vector<uint8_t>(bytes.begin(), bytes.end());

  // Creates the folder rows from the buckets, "DCIM/Camera" on and "Download" off. The lookup
  // below needs the first one.
  ASSERT_OK(folders().determineAllowedBuckets(lib->ctx, "android"));
  auto camera = lib->repo->GetSyncDirectoryByName(lib->ctx, "DCIM/Camera");
  ASSERT_OK(camera);
  ASSERT_OK(folders().rescanFolder(lib->ctx, "DCIM/Camera"));
  ASSERT_EQ(waitingFileNames(*lib), "p0.jpg,p1.jpg,p2.jpg");
  // An uploaded medium of the folder, and a waiting one of another folder.
  ASSERT_OK(lib->di->Db.Get()->ExecContext(
      lib->ctx,
      "INSERT INTO media (remote_id, local_reference, type, state, file_name, local_bucket) VALUES "
      "('77', '/sdcard/old.jpg', 0, 1, 'old.jpg', 'DCIM/Camera'), "
      "(NULL, '/sdcard/other.jpg', 0, -5, 'other.jpg', 'Download')"));

  ASSERT_OK(core->SetMediaSourceSyncDirectoryEnabled(NewCoreContext(), camera->ID, false));
  // Only rows that are both waiting and in the switched-off bucket go, which are the three photos.
  // "other.jpg" belongs to "Download", and "old.jpg" has state 1, which the count below confirms.
  EXPECT_EQ(waitingFileNames(*lib), "other.jpg");
  int64_t uploaded = 0;
  ASSERT_OK(lib->di->Db.Get()->QueryRowContext(lib->ctx, "SELECT COUNT(*) FROM media WHERE state = 1").Scan(uploaded));
  EXPECT_EQ(uploaded, 1);
  EXPECT_THAT(Rows(), ElementsAre("DCIM/Camera off", "Download off"));

  ASSERT_OK(core->SetMediaSourceSyncDirectoryEnabled(NewCoreContext(), camera->ID, true));
  // The photos are back without a call to rescanFolder by the test, so switching on runs the
  // rescan itself and has finished it on return.
  EXPECT_EQ(waitingFileNames(*lib), "other.jpg,p0.jpg,p1.jpg,p2.jpg");
  EXPECT_THAT(Rows(), ElementsAre("DCIM/Camera on", "Download off"));

  Error err = core->SetMediaSourceSyncDirectoryEnabled(NewCoreContext(), camera->ID + 100, true);
  EXPECT_TRUE(Is(err, ErrorKind::NoRows)) << err.Text();
  EXPECT_THAT(lib->log.TailsWith("Error trying to get dir"), ElementsAre(HasSubstr("level=ERROR")));
}

// Undecodable albums are only logged, but an undecodable listing must come back as an error that
// names the folder, or the caller would take it for a folder without files.
TEST_F(MobileCoreTest, AListingThatCannotBeDecodedFailsTheRescan) {
  Build("android");
  host->listing = std::vector<uint8_t>{0xff, 0xff, 0xff};
  Error err = folders().rescanFolder(lib->ctx, "DCIM/Camera");
  EXPECT_THAT(err.Text(), ::testing::StartsWith("decode scan for folder \"DCIM/Camera\": "));
}

}  // namespace
}  // namespace orvanta::core
