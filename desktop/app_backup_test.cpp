#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/core.h"
#include "core/settings.h"
#include "db/database.h"
#include "db/repo.h"
#include "desktop/app.h"
#include "desktop/app_binding.h"
#include "desktop/app_json.h"
#include "desktop/app_testing.h"
#include "di/di.h"
#include "platform/desktop_platform.h"
#include "platform/image_testing.h"
#include "platform/tools_testing.h"
#include "utils/build_constants.h"
#include "utils/fs.h"
#include "utils/fs_testing.h"
#include "utils/time.h"

namespace orvanta::desktop {
namespace {

namespace fs = std::filesystem;
using app_testing::AppTest;
using app_testing::Event;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAreArray;

constexpr auto kLimit = std::chrono::seconds(60);

class BackupTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (HasFatalFailure()) return;
    // As the executable wires it: the platform's scans keep what they handed on in the library.
    core::AttachKnownFilesToCore(*lib->platform, core);
  }

  // A JPEG made by libvips at home/relative; seed makes each one its own picture.
  std::string photo(const std::string& relative, int seed) {
    const std::string path = lib->home.Join(relative);
    fs::create_directories(fs::path(path).parent_path());
    platform::image_testing::MarkedImage(320 + 8 * seed, 240).write_to_file(path.c_str());
    fs_testing::Settle(path);
    return path;
  }
  // A sync folder of the library at home/relative; its id.
  int64_t syncFolder(const std::string& relative) {
    const std::string path = lib->home.Join(relative);
    fs::create_directories(path);
    auto folder = core->AddSyncDirectory(lib->ctx, path);
    EXPECT_TRUE(folder) << folder.error().Text();
    return folder ? folder->ID : 0;
  }
  std::string query(const std::string& sql) {
    std::optional<std::string> out;
    EXPECT_OK(lib->di->Db.Get()->QueryRowContext(lib->ctx, sql).Scan(out));
    return out.value_or("");
  }
  std::vector<std::string> references() {
    std::vector<std::string> out;
    auto rows = lib->di->Db.Get()->QueryContext(lib->ctx, "SELECT local_reference FROM media ORDER BY id");
    EXPECT_OK(rows);
    if (!rows) return out;
    while (rows->Next()) {
      std::string ref;
      EXPECT_OK(rows->Scan(ref));
      out.push_back(ref);
    }
    return out;
  }
  std::vector<std::string> lines(std::string_view text) { return lib->log.LinesWith(text); }
  size_t photoCreations() { return lib->fake.RequestsTo("POST", "/api/v1/media").size(); }
  size_t pulls() { return lib->fake.RequestsTo("GET", "/api/v1/sync/media").size(); }
  // The upload loop ends with one more sync pass: waits, within the limit, until the pass of Sync
  // and that one have pulled (the requests cleared before Sync), then until the loop has ended, so
  // that the next Sync starts a loop of its own.
  void waitForUploads() {
    ASSERT_TRUE(lib->fake.WaitForRequests("GET", "/api/v1/sync/media", 2, kLimit));
    core->WaitForUploads();
  }
  // The rows whose medium is on the service.
  size_t onService() { return std::stoul(query("SELECT count(*) FROM media WHERE remote_id IS NOT NULL")); }
  // Each Sync runs a pass and uploads; waits for both.
  void sync() {
    lib->fake.ClearRequests();
    ASSERT_OK(app->Sync());
    waitForUploads();
  }
  // The medium of the file's row deleted on the service, as from another device: the next pull
  // takes it from the library.
  void deleteOnService(const std::string& path) {
    const int64_t id = std::stoll(query("SELECT remote_id FROM media WHERE local_reference = '" + path + "'"));
    lib->fake.WithState([&](fake::FakeState& s) {
      fake::FakeMedia& m = s.media.media.at(id);
      m.status = 3;
      ++m.version;
      m.updatedAt = s.sync.Tick();
    });
  }
  // A new start of the window over the same library: a new platform for the scans and a new App,
  // with nothing kept in memory from before.
  void restart() {
    std::shared_ptr<platform::DesktopPlatform> fresh =
        platform::NewDesktopPlatform("test-device", lib->DataDirectory(), lib->log.logger, false);
    core::AttachKnownFilesToCore(*fresh, core);
    auto again = NewApp(fresh, core);
    ASSERT_TRUE(again) << again.error().Text();
    platforms.push_back(std::move(fresh));
    previous.push_back(std::exchange(app, *again));
    shell = std::make_shared<app_testing::RecordingShell>();
    Start();
  }
  std::vector<std::shared_ptr<platform::DesktopPlatform>> platforms;
  std::vector<std::shared_ptr<App>> previous;  // closed with the core

  static Json errorMessage(std::string title, std::string description, Json data = nullptr) {
    Json out;
    EXPECT_OK(api::json::Codec<ErrorMessage>::Write({std::move(title), std::move(description), std::move(data)}, out));
    return out;
  }
};

TEST_F(BackupTest, SyncRegistersEveryNewFileRunsAPassAndStartsFastUploads) {
  core->Settings()->SetBackupMode("all");
  syncFolder("Pictures");
  syncFolder("Camera");
  syncFolder("Phone/DCIM");
  const std::vector<std::string> files = {photo("Pictures/a.jpg", 1), photo("Pictures/Trip/b.jpg", 2),
                                          photo("Camera/c.jpg", 3), photo("Phone/DCIM/d.jpg", 4),
                                          photo("Phone/DCIM/e.jpg", 5)};
  ASSERT_OK(core->SetSetting("localMediaCursor", "not a time"));
  Start();
  shell->Clear();
  lib->fake.ClearRequests();

  const Time before = Time::Now();
  auto answer = Call(*app, "Sync", Json::array());
  ASSERT_TRUE(answer) << answer.error().Text();
  const Time after = Time::Now();

  EXPECT_EQ(*answer, nullptr);
  EXPECT_THAT(references(), UnorderedElementsAreArray(files));
  EXPECT_EQ(query("SELECT c.name FROM collection c JOIN collection_media cm ON cm.collection_id = c.id JOIN media m "
                  "ON m.id = cm.media_id WHERE m.local_reference = '" + files[1] + "'"),
            "Trip")
      << "the folder levels reach the core";
  EXPECT_THAT(lines("failed to parse last scan time"), SizeIs(1));
  const std::string cursor = core->GetSetting("localMediaCursor");
  EXPECT_TRUE(std::regex_match(cursor, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z)"))) << cursor;
  auto at = Time::ParseRFC3339(cursor);
  ASSERT_TRUE(at) << cursor;
  EXPECT_FALSE(*at < before) << cursor;
  EXPECT_FALSE(after < *at) << cursor;
  EXPECT_GE(pulls(), 1u) << "a sync pass ran";
  EXPECT_THAT(lines("called StartFastUploads"), SizeIs(1));

  waitForUploads();
  EXPECT_EQ(photoCreations(), files.size());
  EXPECT_EQ(query("SELECT group_concat(DISTINCT state) FROM media"), "1");
  EXPECT_THAT(shell->EventsNamed("error_upload"), IsEmpty());
  EXPECT_THAT(shell->EventsNamed("directory_removed_error"), IsEmpty());
}

// A folder that is not there (a disk unplugged) is reported, each time, and the other folders are
// scanned and backed up all the same.
TEST_F(BackupTest, AMissingFolderIsReportedAndTheOthersAreBackedUp) {
  core->Settings()->SetBackupMode("all");
  syncFolder("Pictures");
  const int64_t second = syncFolder("Camera");
  syncFolder("Phone");
  const std::string a = photo("Pictures/a.jpg", 1);
  const std::string b = photo("Phone/b.jpg", 2);
  fs::remove_all(lib->home.Join("Camera"));
  Start();
  shell->Clear();

  sync();

  Json data = {{"id", second},
               {"directory", lib->home.Join("Camera")},
               {"status", "NEW"},
               {"last_scan", nullptr},
               {"image_count", 0},
               {"video_count", 0},
               {"live_photo_count", 0},
               {"ignored_count", 0},
               {"enabled", true}};
  EXPECT_THAT(shell->EventsNamed("directory_removed_error"),
              ElementsAre(Event{"directory_removed_error",
                                errorMessage("error.dir.not_on_disk_title", "error.dir.not_on_disk_descr", data)}));
  EXPECT_THAT(lines("directory removed"), ElementsAre(HasSubstr("dir=" + lib->home.Join("Camera"))));
  EXPECT_THAT(references(), UnorderedElementsAreArray({a, b}));
  EXPECT_EQ(photoCreations(), 2u);
  EXPECT_EQ(onService(), 2u);

  // Still away at the next Sync: reported again, nothing else.
  shell->Clear();
  sync();
  EXPECT_THAT(shell->EventsNamed("directory_removed_error"), SizeIs(1));
  EXPECT_THAT(shell->EventsNamed("error_upload"), IsEmpty());
  EXPECT_EQ(photoCreations(), 0u);
}

TEST_F(BackupTest, AFailedScanKeepsTheCursorAndStillSyncsAndUploads) {
  core->Settings()->SetBackupMode("all");
  // Waiting from before: the uploads that start after the failed scan send it.
  const std::string waiting = photo("earlier/w.jpg", 9);
  ASSERT_TRUE(lib->repo->InsertNotImported(lib->ctx, waiting, "w.jpg", Time::Unix(1500000000), 0,
                                           db::MediaState::Queued, "", {}, false, false));
  syncFolder("Pictures");
  const std::string refused = photo("Pictures/a.jpg", 1);
  ASSERT_OK(lib->di->Db.Get()->ExecContext(
      lib->ctx, "CREATE TRIGGER refuse_media BEFORE INSERT ON media BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
  ASSERT_OK(core->SetSetting("localMediaCursor", "2024-01-02T03:04:05.5Z"));
  Start();
  shell->Clear();
  lib->fake.ClearRequests();

  ASSERT_OK(app->Sync());

  auto failures = shell->EventsNamed("error_upload");
  ASSERT_THAT(failures, SizeIs(1));
  const Json& message = *failures[0].value;
  EXPECT_EQ(message.value("title", ""), "error.dir.sync_dir_title");
  EXPECT_EQ(message.value("description", ""), "error.dir.scan_failed");
  const std::string text = message.value("data", "");
  EXPECT_THAT(text, ::testing::StartsWith("import " + refused + ": ")) << "the scan's error";
  EXPECT_THAT(lines("local media scan failed"), ElementsAre(HasSubstr(text.substr(text.find(": ") + 2))));
  EXPECT_THAT(lines("skipping update of localMediaCursor due to errors during scan/import"), SizeIs(1));
  EXPECT_EQ(core->GetSetting("localMediaCursor"), "2024-01-02T03:04:05.5Z");
  EXPECT_GE(pulls(), 1u) << "the sync pass still ran";

  waitForUploads();
  EXPECT_EQ(photoCreations(), 1u) << "the uploads still started";
  EXPECT_THAT(references(), ElementsAre(waiting));
}

// A folder's photo and video counts are those of its media files: the upload that merges a copy
// into the row of the same content and the upload that fails change no file, and no count.
TEST_F(BackupTest, FolderCountsAreThoseOfItsFilesWhateverTheUploadsMadeOfThem) {
  core->Settings()->SetBackupMode("all");
  const int64_t id = syncFolder("Pictures");
  const std::string original = photo("Pictures/a.jpg", 1);
  fs::copy_file(original, lib->home.Join("Pictures/a copy.jpg"));
  photo("Pictures/Trip/b.jpg", 2);
  std::ofstream(lib->home.Join("Pictures/broken.jpg")) << "not a picture";
  std::ofstream(lib->home.Join("Pictures/clip.mp4")) << "not a clip";
  std::ofstream(lib->home.Join("Pictures/notes.txt")) << "no medium";
  fs_testing::Settle(lib->home.Join("Pictures"));
  Start();
  const auto counts = [&] {
    auto folders = core->GetSyncDirectories(lib->ctx);
    EXPECT_OK(folders);
    for (const db::SyncFolder& f : folders ? *folders : std::vector<db::SyncFolder>{}) {
      if (f.ID == id) return std::pair(f.ImageCount, f.VideoCount);
    }
    return std::pair<int64_t, int64_t>(-1, -1);
  };

  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    lib->fake.ClearRequests();
    ASSERT_OK(app->Sync());
    EXPECT_EQ(counts(), (std::pair<int64_t, int64_t>(4, 1)));
    waitForUploads();
  }
  EXPECT_EQ(photoCreations(), 0u) << "the uploads of the last run had nothing left to send";
  EXPECT_EQ(query("SELECT count(*) FROM media WHERE type = 0"), "3") << "the copy was merged";
}

// A file that cannot be decoded stays failed through the start's reset: the next start lists it
// in the upload queue, failed and with its message, and the queue's retry tries it again.
TEST_F(BackupTest, AFailedFileIsListedAfterAStartAndTriedAgainOnRetry) {
  core->Settings()->SetBackupMode("all");
  const std::string bad = lib->home.Join("Pictures/broken.jpg");
  fs::create_directories(fs::path(bad).parent_path());
  std::ofstream(bad) << "not a picture";
  fs_testing::Settle(bad);
  const std::string flaky = photo("Pictures/flaky.jpg", 1);
  auto insert = [&](const std::string& path) {
    auto row = lib->repo->InsertNotImported(lib->ctx, path, fs::path(path).filename().string(), Time::Unix(1500000000),
                                            0, db::MediaState::Queued, "", {}, false, false);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->ID : 0;
  };
  const int64_t badId = insert(bad);
  const int64_t flakyId = insert(flaky);
  ASSERT_OK(lib->repo->MarkUploadContentFailed(lib->ctx, badId, "could not decode", FileFingerprint(bad)));
  ASSERT_OK(lib->repo->IncrementUploadError(lib->ctx, flakyId, "connection reset"));

  // The next start: the reset clears the failure of the other file, not of the broken one.
  auto restarted = NewApp(lib->platform, core);
  ASSERT_TRUE(restarted) << restarted.error().Text();
  auto state = Call(**restarted, "GetUploadViewModel", Json::array());
  ASSERT_TRUE(state) << state.error().Text();
  ASSERT_EQ((*state)["items"].size(), 1u) << state->dump();
  const Json& item = (*state)["items"][0];
  EXPECT_EQ(item["id"], badId);
  EXPECT_EQ(item["state"], kUploadFailed);
  EXPECT_EQ(item["local_reference"], bad);
  EXPECT_EQ(item["name"], "broken.jpg");
  EXPECT_EQ(item["error_message"], "could not decode");
  EXPECT_EQ((*state)["pending_items"], 0);

  // The retry: both go into the queue and the uploads run; the broken one fails again.
  Start();
  lib->fake.ClearRequests();
  auto retried = Call(*app, "RetryFailedUploads", Json::array());
  ASSERT_TRUE(retried) << retried.error().Text();
  EXPECT_EQ(*retried, nullptr);
  core->WaitForUploads();
  EXPECT_EQ(photoCreations(), 1u) << "the other file went up";
  EXPECT_THAT(lines("file cannot be decoded, not tried again until it changes"), SizeIs(1));
  auto after = app->GetUploadViewModel();
  ASSERT_TRUE(after);
  ASSERT_THAT(after->Items, SizeIs(1));
  EXPECT_EQ(after->Items[0].ID, badId);
  EXPECT_EQ(after->Items[0].State, kUploadFailed);
}

// Switching photo backup off deletes the rows not yet uploaded; switching it on again brings
// every file back with the next Sync, each once, and the mode's switch from manual to all sends
// each up once.
TEST_F(BackupTest, BackupSwitchedOffAndOnAgainBringsEveryFileBack) {
  syncFolder("Pictures");
  syncFolder("Camera");
  const std::vector<std::string> files = {photo("Pictures/a.jpg", 1), photo("Pictures/Trip/b.jpg", 2),
                                          photo("Camera/c.jpg", 3)};
  Start();
  ASSERT_OK(app->Sync());
  ASSERT_THAT(references(), UnorderedElementsAreArray(files));
  ASSERT_EQ(query("SELECT group_concat(DISTINCT state) FROM media"), "-6") << "manual: registered, not queued";

  core->Settings()->EnableCamera(false);
  ASSERT_THAT(references(), IsEmpty());
  core->Settings()->EnableCamera(true);
  ASSERT_OK(app->Sync());

  EXPECT_THAT(references(), UnorderedElementsAreArray(files)) << "every file again, each once";

  // From manual to all: the rows waiting are queued.
  core->Settings()->SetBackupMode("all");
  lib->fake.ClearRequests();
  ASSERT_OK(app->Sync());

  EXPECT_THAT(references(), UnorderedElementsAreArray(files));
  waitForUploads();
  EXPECT_EQ(photoCreations(), files.size()) << "each file once";
  EXPECT_EQ(query("SELECT group_concat(DISTINCT state) FROM media"), "1");
}

// Switches photo backup on when the first medium is added, as a user may while a scan runs.
class photosOnAtFirstMedium final : public core::DesktopSyncObserver {
 public:
  explicit photosOnAtFirstMedium(std::weak_ptr<core::DesktopCore> core) : core_(std::move(core)) {}
  std::string Identifier() const override { return "photos_on_at_first_medium"; }
  void MediaAdded(const core::MediaItem&) override {
    if (switched_.exchange(true)) return;
    if (auto c = core_.lock()) c->Settings()->EnableCamera(true);
  }
  void MediaDone(const core::MediaItem&) override {}
  void MediaFailed(const core::MediaItem&, const std::string&) override {}
  void MediaProcessing(const core::MediaItem&) override {}
  void MediaRemoved(int64_t) override {}
  void MediaUploading(const core::MediaItem&) override {}

 private:
  const std::weak_ptr<core::DesktopCore> core_;
  std::atomic<bool> switched_ = false;
};

// Photo backup switched on while a scan runs: the scan skipped the photos it met before the switch
// and stores its cutoff after it, yet the switch's reset stays, so the next Sync brings them.
TEST_F(BackupTest, PhotosSwitchedOnWhileAScanRunsComeWithTheNextSync) {
  core->Settings()->SetBackupMode("all");
  core->Settings()->EnableCamera(false);
  syncFolder("Pictures");
  // The photo's date is its old modification time, so it is listed before the clip.
  const std::string skipped = photo("Pictures/a.jpg", 1);
  const struct timespec old[2] = {{978307200, 0}, {978307200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, skipped.c_str(), old, 0), 0);
  const std::string clip = lib->home.Join("Pictures/b.mp4");
  platform::tools_testing::MakeClip(clip, {.fast = true});
  fs_testing::Settle(clip);
  ASSERT_OK(core->RegisterDesktopSyncObserver(std::make_shared<photosOnAtFirstMedium>(core)));
  Start();
  lib->fake.ClearRequests();

  ASSERT_OK(app->Sync());
  EXPECT_THAT(references(), ElementsAre(clip)) << "the photo came before the switch";
  EXPECT_TRUE(core->Settings()->IsCameraEnabled());
  EXPECT_EQ(query("SELECT count(*) FROM sync_folder WHERE last_scan IS NULL"), "1") << "the reset stays";
  waitForUploads();
  const auto videoCreations = [&] { return lib->fake.RequestsTo("POST", "/api/v1/media/video").size(); };
  EXPECT_EQ(videoCreations(), 1u);
  EXPECT_EQ(photoCreations(), 0u);

  // A cutoff stored by that scan would lie past the photo, as one does long after it was written.
  ASSERT_OK(lib->di->Db.Get()->ExecContext(
      lib->ctx, "UPDATE sync_folder SET last_scan = '2999-01-01 00:00:00+00:00' WHERE last_scan IS NOT NULL"));
  lib->fake.ClearRequests();
  ASSERT_OK(app->Sync());
  EXPECT_THAT(references(), UnorderedElementsAreArray({clip, skipped}));
  waitForUploads();
  EXPECT_EQ(photoCreations(), 1u) << "the photo alone, once";
  EXPECT_EQ(videoCreations(), 0u);
  EXPECT_EQ(query("SELECT group_concat(DISTINCT state) FROM media"), "1");
}

// A disk not mounted, whose mount point is the sync folder, leaves that folder empty or with
// something in it (a marker, a desktop file, an empty lost+found). Its files look gone: the rows
// of those not yet uploaded go, quietly. Once the disk is back, after a restart, its files are
// found again whatever their times, and each goes up once; a file added to the disk while it was
// away goes up too, one deleted meanwhile does not.
TEST_F(BackupTest, ASyncFolderThatIsAMountPointHasItsFilesBackedUpOnceTheDiskIsBack) {
  const struct {
    std::string folder;
    std::function<void(const std::string&)> leave;  // what stays at the mount point
  } disks[] = {
      {"Empty", [](const std::string&) {}},
      {"Marked", [](const std::string& at) { std::ofstream(at + "/NOT-MOUNTED") << "the disk is away"; }},
      {"Desktop", [](const std::string& at) { std::ofstream(at + "/.directory") << "[Desktop Entry]"; }},
      {"LostFound", [](const std::string& at) { fs::create_directory(at + "/lost+found"); }},
  };
  std::vector<std::string> kept;
  int seed = 0;
  for (const auto& d : disks) {
    syncFolder(d.folder);
    kept.push_back(photo(d.folder + "/a.jpg", ++seed));
    kept.push_back(photo(d.folder + "/Trip/b.jpg", ++seed));
    photo(d.folder + "/c.jpg", ++seed);
  }
  Start();
  sync();
  ASSERT_THAT(references(), SizeIs(3 * std::size(disks))) << "manual: registered, not queued";

  // Away: the mount point in its place; meanwhile a file is added to each disk and one deleted.
  for (const auto& d : disks) {
    const std::string disk = lib->home.Join(d.folder);
    fs::rename(disk, disk + ".away");
    fs::create_directory(disk);
    d.leave(disk);
    fs::remove(disk + ".away/c.jpg");
    photo(d.folder + ".away/d.jpg", ++seed);
    kept.push_back(disk + "/d.jpg");
  }
  core->Settings()->SetBackupMode("all");
  shell->Clear();
  sync();
  EXPECT_EQ(photoCreations(), 0u);
  EXPECT_THAT(references(), IsEmpty()) << "the files look gone";
  EXPECT_EQ(query("SELECT count(*) FROM media WHERE error_count > 0"), "0") << "no failure to show";
  EXPECT_THAT(shell->EventsNamed("error_upload"), IsEmpty());

  restart();
  for (const auto& d : disks) {
    const std::string disk = lib->home.Join(d.folder);
    fs::remove_all(disk);
    fs::rename(disk + ".away", disk);
  }
  sync();
  EXPECT_THAT(references(), UnorderedElementsAreArray(kept));
  EXPECT_EQ(photoCreations(), kept.size()) << "each file once";
  EXPECT_EQ(query("SELECT group_concat(DISTINCT state) FROM media"), "1");
  sync();
  EXPECT_EQ(photoCreations(), 0u);
}

// A disk mounted below a sync folder: while it is away its mount point is empty or gone, and the
// rows of its files not yet uploaded go. Once it is back its files are found again whatever their
// times, with a file added to it meanwhile; the folder's own files are backed up throughout.
TEST_F(BackupTest, ADiskMountedBelowASyncFolderHasItsFilesBackedUpOnceItIsBack) {
  const struct {
    std::string folder;
    bool mountPointStays;
  } cases[] = {{"Pictures", true}, {"Photos", false}};
  std::vector<std::string> own, onDisk;
  int seed = 0;
  for (const auto& c : cases) {
    syncFolder(c.folder);
    own.push_back(photo(c.folder + "/own.jpg", ++seed));
    onDisk.push_back(photo(c.folder + "/NAS/x.jpg", ++seed));
    onDisk.push_back(photo(c.folder + "/NAS/2024/y.jpg", ++seed));
  }
  Start();
  sync();

  for (const auto& c : cases) {
    const std::string mount = lib->home.Join(c.folder + "/NAS");
    fs::rename(mount, lib->home.Join(c.folder + ".NAS"));
    if (c.mountPointStays) fs::create_directory(mount);
    photo(c.folder + ".NAS/added.jpg", ++seed);
    onDisk.push_back(mount + "/added.jpg");
  }
  core->Settings()->SetBackupMode("all");
  sync();
  EXPECT_THAT(references(), UnorderedElementsAreArray(own));
  EXPECT_EQ(photoCreations(), own.size());

  for (const auto& c : cases) {
    const std::string mount = lib->home.Join(c.folder + "/NAS");
    fs::remove_all(mount);
    fs::rename(lib->home.Join(c.folder + ".NAS"), mount);
  }
  sync();
  EXPECT_EQ(photoCreations(), onDisk.size()) << "each file of the disk once";
  std::vector<std::string> all = own;
  all.insert(all.end(), onDisk.begin(), onDisk.end());
  EXPECT_THAT(references(), UnorderedElementsAreArray(all));
  EXPECT_EQ(onService(), all.size());
}

// A folder below a sync folder that can never be read (a root-owned lost+found) leaves its files
// out and costs nothing more: the next Sync hands on nothing of what it handed on before.
TEST_F(BackupTest, AnUnreadableFolderMakesNoSyncListTheOtherFilesAgain) {
  core->Settings()->SetBackupMode("all");
  syncFolder("Disk");
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) files.push_back(photo(fmt::format("Disk/p{}.jpg", i), i + 1));
  fs::create_directories(lib->home.Join("Disk/lost+found"));
  ASSERT_EQ(::chmod(lib->home.Join("Disk/lost+found").c_str(), 0), 0);
  Start();
  const std::string found = "found 3 items in " + lib->home.Join("Disk");
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    lib->fake.ClearRequests();
    fs_testing::AsPlainUser([&] { ASSERT_OK(app->Sync()); });
    waitForUploads();
    EXPECT_THAT(lines(found), SizeIs(1)) << "listed by the first Sync alone";
  }
  EXPECT_THAT(references(), UnorderedElementsAreArray(files));
  EXPECT_EQ(onService(), files.size());
  ::chmod(lib->home.Join("Disk/lost+found").c_str(), 0700);
}

// A copy of a file whose row is not on the service yet (its upload failed) is not folded into
// that row: when the copy is deleted afterwards, the file still goes up.
TEST_F(BackupTest, ACopyIsNeverFoldedIntoARowNotOnTheService) {
  core->Settings()->SetBackupMode("all");
  syncFolder("Pictures");
  const std::string original = photo("Pictures/a.jpg", 1);
  lib->fake.Inject("POST", "/api/v1/media", fake::Injection::Answer(500, R"({"error":"boom"})").Times(2));
  Start();
  sync();
  ASSERT_EQ(onService(), 0u);
  ASSERT_EQ(query("SELECT count(*) FROM media WHERE xxh3 IS NOT NULL"), "1") << "read, not sent";

  const std::string copy = lib->home.Join("Pictures/a copy.jpg");
  fs::copy_file(original, copy);
  fs_testing::Settle(copy);
  sync();
  EXPECT_EQ(onService(), 0u);
  EXPECT_THAT(references(), ElementsAre(original)) << "the row keeps its own file";

  fs::remove(copy);
  sync();
  EXPECT_THAT(references(), ElementsAre(original));
  EXPECT_EQ(onService(), 1u);
  sync();
  EXPECT_EQ(onService(), 1u);
}

// What the user decided stays decided: a medium deleted on the service is not uploaded again from
// its unchanged file, and of two copies of one photo neither is read again nor takes the row from
// the other, Sync after Sync.
TEST_F(BackupTest, ADeletedMediumStaysDeletedAndTwoCopiesStayStill) {
  core->Settings()->SetBackupMode("all");
  syncFolder("Pictures");
  const std::string a = photo("Pictures/a.jpg", 1);
  fs::copy_file(a, lib->home.Join("Pictures/a copy.jpg"));
  fs_testing::Settle(lib->home.Join("Pictures/a copy.jpg"));
  const std::string deleted = photo("Pictures/b.jpg", 2);
  Start();
  sync();
  ASSERT_EQ(photoCreations(), 2u);
  deleteOnService(deleted);

  std::optional<std::vector<std::string>> first;
  size_t hashed = 0;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    sync();
    EXPECT_EQ(photoCreations(), 0u) << "nothing uploaded again";
    EXPECT_THAT(references(), SizeIs(1));
    if (!first) {
      first = references();
      hashed = lines("found duplicate").size();
    }
    EXPECT_EQ(references(), *first) << "the row keeps its file";
    EXPECT_EQ(lines("found duplicate").size(), hashed) << "no copy read again";
  }
}

TEST_F(BackupTest, AddSyncDirectoryRefusesOnlyTheSyncedFolderAndWhatIsInsideIt) {
  ASSERT_TRUE(core->AddSyncDirectory(lib->ctx, "/home/u/Photos"));
  Start();
  struct Case {
    std::string path;
    std::string refusal;  // the error's description; empty: accepted
  };
  const std::vector<Case> cases = {
      {"/home/u/Photos/2020", "error.dir.parent_synced"},
      {"/home/u/Photos/2020/summer/beach", "error.dir.parent_synced"},
      {"/home/u/Photos/./2020/", "error.dir.parent_synced"},
      {"/home/u/Photos", "error.dir.already_synced"},
      {"/home/u/Photos/", "error.dir.already_synced"},
      {"/home/u//Photos/x/..", "error.dir.already_synced"},
      {"/home/u/Photos2", ""},
      {"/home/u/Photos2/x", ""},
      {"/home/u/Photo", ""},
      {"/home/u", ""},
      {"/", ""},
  };
  for (const Case& c : cases) {
    shell->Clear();
    auto answer = Call(*app, "AddSyncDirectory", Json::array({c.path}));
    ASSERT_TRUE(answer) << c.path << ": " << answer.error().Text();
    std::vector<Event> expected = {{"start_import", Json(c.path)}};
    if (c.refusal.empty()) {
      ASSERT_TRUE(answer->is_object()) << c.path << ": " << answer->dump();
      const std::string stored = answer->value("directory", "");
      EXPECT_EQ(stored, fs::path(c.path).lexically_normal().string()) << c.path;
      core->DeleteSyncDirectory(lib->ctx, answer->value("id", int64_t(0)));
    } else {
      EXPECT_EQ(*answer, nullptr) << c.path;
      expected.push_back({"error_upload", errorMessage("error.dir.sync_dir_title", c.refusal)});
    }
    EXPECT_EQ(shell->Events(), expected) << c.path;
  }
  auto folders = core->GetSyncDirectories(lib->ctx);
  ASSERT_TRUE(folders);
  ASSERT_THAT(*folders, SizeIs(1));
  EXPECT_EQ((*folders)[0].Directory, "/home/u/Photos");

  shell->Clear();
  auto relative = Call(*app, "AddSyncDirectory", Json::array({"Photos/2021"}));
  ASSERT_FALSE(relative);
  EXPECT_THAT(relative.error().Text(), HasSubstr("absolute path"));
  EXPECT_THAT(shell->Events(), IsEmpty());
}

TEST_F(BackupTest, PostLoginSetupAddsTheLibraryFolderOnceAndTurnsOnBackup) {
  const std::string library = lib->DataDirectory() + "/library";
  Start();
  for (int round = 0; round < 2; ++round) {
    core->Settings()->SetBackupMode("manual");
    ASSERT_TRUE(Call(*app, "PostLoginSetup", Json::array()));
    struct stat st {};
    ASSERT_EQ(::stat(library.c_str(), &st), 0) << round;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << round;
    auto folders = core->GetSyncDirectories(lib->ctx);
    ASSERT_TRUE(folders);
    ASSERT_THAT(*folders, SizeIs(1)) << round;
    EXPECT_EQ((*folders)[0].Directory, library);
    EXPECT_EQ(core->Settings()->GetBackupMode(), "all") << round;
  }
  EXPECT_THAT(lines("failed to add library directory"), IsEmpty())
      << "the second round finds the folder synced, which is no error";

  // A file where the folder should be: nothing is added and the mode stays.
  auto folders = core->GetSyncDirectories(lib->ctx);
  ASSERT_TRUE(folders);
  core->DeleteSyncDirectory(lib->ctx, (*folders)[0].ID);
  fs::remove(library);
  std::ofstream(library) << "in the way";
  core->Settings()->SetBackupMode("manual");
  app->PostLoginSetup();
  EXPECT_THAT(lines("failed to create library directory"), SizeIs(1));
  folders = core->GetSyncDirectories(lib->ctx);
  ASSERT_TRUE(folders);
  EXPECT_THAT(*folders, IsEmpty());
  EXPECT_EQ(core->Settings()->GetBackupMode(), "manual");
}

TEST_F(BackupTest, OpenFileHandsOnlyExistingAbsolutePathsToTheShell) {
  const std::string file = photo("Pictures/a b.jpg", 1);
  const std::string folder = lib->home.Join("Pictures");
  const std::string elsewhere = photo("Pictures2/b.jpg", 2);
  const std::string notes = lib->home.Join("notes.txt");
  std::ofstream(notes) << "private";
  std::filesystem::create_symlink(notes, folder + "/notes.txt");
  const std::string exported = photo("Export/c.jpg", 3);
  const std::string chosen = photo("Takeout/d.jpg", 4);
  ASSERT_TRUE(core->AddSyncDirectory(lib->ctx, folder));
  ASSERT_OK(core->Settings()->SetExportPath(lib->home.Join("Export")));
  Start();
  struct Case {
    std::string path;
    std::string opened;   // what reaches the shell; empty: refused
    std::string failure;  // part of the refusal's text
  };
  const std::string outside = " is not in a folder of the library";
  const std::vector<Case> cases = {
      {file, file, ""},
      {folder + "/", folder, ""},
      {folder + "/./Trip/../a b.jpg", file, ""},
      {exported, exported, ""},
      {"Pictures/a b.jpg", "", "not an absolute path"},
      {"javascript:x", "", "scheme \"javascript\""},
      {"file://" + file, "", "scheme \"file\""},
      {"https://example.com/x", "", "scheme \"https\""},
      {folder + "/gone.jpg", "", "stat " + folder + "/gone.jpg: No such file or directory"},
      {"", "", "not an absolute path"},
      // Existing paths outside the library's folders, also through a link or "..".
      {notes, "", "\"" + notes + "\"" + outside},
      {"/etc/passwd", "", "\"/etc/passwd\"" + outside},
      {folder + "/../notes.txt", "", "\"" + notes + "\"" + outside},
      {folder + "/notes.txt", "", "\"" + folder + "/notes.txt\"" + outside},
      {elsewhere, "", outside},
      {lib->home.Path().string(), "", outside},
      {chosen, "", outside},
  };
  std::vector<std::string> opened;
  for (const Case& c : cases) {
    auto answer = Call(*app, "OpenFile", Json::array({c.path}));
    if (c.opened.empty()) {
      ASSERT_FALSE(answer) << c.path;
      EXPECT_THAT(answer.error().Text(), HasSubstr(c.failure)) << c.path;
    } else {
      EXPECT_TRUE(answer) << c.path << ": " << answer.error().Text();
      opened.push_back(c.opened);
    }
    EXPECT_EQ(shell->OpenedPaths(), opened) << c.path;
  }
  EXPECT_THAT(lines("Opening file"), SizeIs(cases.size()));

  // A folder the user chose in the dialog, as the Takeout tab shows it.
  const std::string takeout = lib->home.Join("Takeout");
  shell->folder = takeout;
  auto picked = Call(*app, "OpenFolder", Json::array());
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, takeout);
  ASSERT_TRUE(Call(*app, "OpenFile", Json::array({chosen})));
  opened.push_back(chosen);
  EXPECT_EQ(shell->OpenedPaths(), opened);

  // The log file of the cache folder, once it exists.
  auto cache = lib->platform->CacheDirectory();
  ASSERT_TRUE(cache);
  auto missing = Call(*app, "OpenLogFile", Json::array());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr(*cache + "/log.txt"));
  std::ofstream(*cache + "/log.txt") << "a line\n";
  ASSERT_TRUE(Call(*app, "OpenLogFile", Json::array()));
  EXPECT_EQ(shell->OpenedPaths().back(), *cache + "/log.txt");
  EXPECT_THAT(shell->OpenedAddresses(), IsEmpty());
}

TEST_F(BackupTest, OpenFolderAnswersTheDialogsChoice) {
  Start();
  shell->folder = std::string("/home/u/Pictures");
  EXPECT_EQ(*Call(*app, "OpenFolder", Json::array()), "/home/u/Pictures");
  shell->folder = std::string();
  EXPECT_EQ(*Call(*app, "OpenFolder", Json::array()), "") << "cancelled";
  shell->folder = Fail(Error("the dialog broke"));
  auto broken = Call(*app, "OpenFolder", Json::array());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "the dialog broke");
  EXPECT_THAT(lib->log.TailsWith("bound method raised"), ElementsAre(HasSubstr("the dialog broke")));
}

// The page reads text only. Folders chosen in the dialog whose names are not valid UTF-8 reach the
// core as the file system spells them: the export folder is found by the export, and the sync
// folder is backed up by the next Sync.
TEST_F(BackupTest, FoldersChosenWhoseNamesAreNotUtf8AreUsedAsTheFileSystemSpellsThem) {
  core->Settings()->SetBackupMode("all");
  const std::string exported = lib->home.Join("Export \xff");
  fs::create_directories(exported);
  const std::string synced = lib->home.Join("Fotos \xe9t\xe9");
  const std::string file = photo("Fotos \xe9t\xe9/a.jpg", 1);
  Start();
  // The dialog's answer as the page gets it.
  auto choose = [&](const std::string& folder) {
    shell->folder = folder;
    auto shown = Call(*app, "OpenFolder", Json::array());
    EXPECT_TRUE(shown) << shown.error().Text();
    return shown ? app_testing::ThroughThePage(*shown) : Json();
  };

  ASSERT_TRUE(Call(*app, "SetExportPath", Json::array({choose(exported)})));
  EXPECT_EQ(core->Settings()->GetExportPath(), exported);
  auto failed = Call(*app, "Export", Json::array());
  ASSERT_TRUE(failed) << failed.error().Text();
  EXPECT_EQ(*failed, Json::array()) << "the export ran";
  EXPECT_THAT(shell->EventsNamed("error_download"), IsEmpty());

  auto added = Call(*app, "AddSyncDirectory", Json::array({choose(synced)}));
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_TRUE(added->is_object()) << app_testing::ThroughThePage(*added).dump();
  auto folders = core->GetSyncDirectories(lib->ctx);
  ASSERT_OK(folders);
  ASSERT_THAT(*folders, SizeIs(1));
  EXPECT_EQ(folders->front().Directory, synced);

  shell->Clear();
  lib->fake.ClearRequests();
  ASSERT_TRUE(Call(*app, "Sync", Json::array()));
  EXPECT_THAT(shell->EventsNamed("directory_removed_error"), IsEmpty());
  EXPECT_THAT(references(), ElementsAre(file));
  waitForUploads();
  EXPECT_EQ(photoCreations(), 1u);
  EXPECT_EQ(query("SELECT group_concat(state) FROM media"), "1");
}

TEST_F(BackupTest, TheUpdateCheckKeepsItsLastAnswerAndOpensItsDownloadsPage) {
  Start();
  EXPECT_EQ(*Call(*app, "GetUpdateInfo", Json::array()), "");
  ASSERT_TRUE(Call(*app, "OpenDownloadsPage", Json::array())) << "without update info nothing opens";
  EXPECT_THAT(shell->OpenedAddresses(), IsEmpty());

  app->SetDownloadBaseUrl(lib->fake.BaseUrl());
  auto publish = [&](std::optional<std::string> text) {
    lib->fake.WithState([&](fake::FakeState& s) {
      if (text) {
        s.downloads.checksums["desktop"] = *text;
      } else {
        s.downloads.checksums.erase("desktop");
      }
    });
  };
  const std::string current = build::kVersion;
  struct Step {
    std::optional<std::string> checksums;  // none: the server has no file
    bool newer;
    std::string updateInfo;
    std::string logged;
  };
  const std::vector<Step> steps = {
      {std::nullopt, false, "", "Failed to check for updates"},
      {"abc  orvanta-desktop-" + current + "-linux-amd64.tar.gz\n", false, "",
       "No new version available, current version: " + current},
      {"abc  orvanta-desktop-" + current + "-linux-amd64.tar.gz\ndef  orvanta-desktop-99.0.1-linux-amd64.tar.gz\n", true, "99.0.1",
       "New version available"},
      {std::nullopt, false, "99.0.1", "Failed to check for updates"},
  };
  for (const Step& s : steps) {
    publish(s.checksums);
    const size_t before = lines(s.logged).size();
    EXPECT_EQ(*Call(*app, "NewVersionAvailable", Json::array()), s.newer) << s.logged;
    EXPECT_EQ(*Call(*app, "GetUpdateInfo", Json::array()), s.updateInfo) << s.logged;
    EXPECT_EQ(lines(s.logged).size(), before + 1) << s.logged;
  }
  EXPECT_THAT(lines("New version available"), ElementsAre(HasSubstr("version=99.0.1")));

  ASSERT_TRUE(Call(*app, "OpenDownloadsPage", Json::array()));
  EXPECT_THAT(shell->OpenedAddresses(), ElementsAre(lib->fake.BaseUrl() + "/downloads/desktop/"));
}

TEST(CheckWebAddressTest, OnlyHttpAndHttpsAddressesWithAHostPass) {
  struct Case {
    std::string address;
    std::string failure;  // part of the error's text; empty: accepted
  };
  const std::vector<Case> cases = {
      {"https://downloads.example.com/desktop/", ""},
      {"http://127.0.0.1:8080/downloads/desktop/", ""},
      {"HTTPS://example.com", ""},
      {"https://example.com?x=1", ""},
      {"ftp://example.com/", "scheme \"ftp\""},
      {"javascript:alert(1)", "scheme \"javascript\""},
      {"file:///etc/passwd", "scheme \"file\""},
      {"https:/example.com", "without a host"},
      {"https://", "without a host"},
      {"https:///path", "without a host"},
      {"example.com/desktop", "without a scheme"},
      {"/home/u/file.html", "without a scheme"},
      {"", "without a scheme"},
      {"https://example.com/a b", "control characters"},
      {"https://example.com/\n", "control characters"},
  };
  for (const Case& c : cases) {
    Error err = checkWebAddress(c.address);
    if (c.failure.empty()) {
      EXPECT_OK(err) << c.address;
    } else {
      EXPECT_THAT(err.Text(), HasSubstr(c.failure)) << c.address;
    }
  }
}

}  // namespace
}  // namespace orvanta::desktop
