// The whole backup from the window killed at any moment: the driver program (backup_driver.cpp)
// scans a sync folder, registers its files, runs a sync pass and uploads them against a fake
// service that lives in this process, and is killed with SIGKILL at seeded random moments and
// started again until a run ends by itself. Kills land in the scan, the registration, the
// representations, the transfers and between the service's confirmation and the library's
// write. What must hold afterwards is what the library, the cache and the service keep: every
// file once on the service, no stored object that no confirmed item holds, the cache's rows
// equal to its files, the damaged files failed once and left alone, and a further run that
// finds nothing to send. Beside them, two drivers on one home: one runs, the other ends at once,
// also while the first is killed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vips/vips8>

#include "crypto/hash.h"
#include "db/database.h"
#include "db/library_testing.h"
#include "db/repo.h"
#include "di/di.h"
#include "exec/kill_runs_testing.h"
#include "platform/data_folder_lock.h"
#include "platform/desktop_platform.h"
#include "platform/image_testing.h"
#include "platform/tools_testing.h"
#include "testing/fake_service.h"
#include "testing/fixtures.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/fs_testing.h"
#include "utils/process_testing.h"
#include "utils/reader.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

#ifndef ORVANTA_BACKUP_DRIVER
#error "ORVANTA_BACKUP_DRIVER names the driver program"
#endif

namespace orvanta::fake {
namespace {

namespace fs = std::filesystem;
namespace kill_runs = exec::kill_runs_testing;
using platform::tools_testing::MakeClip;
using ::testing::IsEmpty;

// Enough for several rounds of the upload pool (five items at once) and for a scan that a kill
// can catch midway; each photo costs three runs of the thumbnail tool in every backup run.
constexpr int kPhotos = 12;
// Files named as photos that no decoder reads: random bytes, and a dated photo whose frame header
// is gone.
const std::vector<std::string> kDamaged = {"IMG_damaged_1.jpg", "IMG_damaged_2.jpg"};

uint64_t xxh3Of(const std::string& path) {
  const Bytes bytes = fs_testing::ReadBytes(path);
  BytesReader reader(bytes);
  auto h = crypto::XxHash3Reader(reader);
  EXPECT_OK(h);
  uint64_t v = 0;
  if (h) {
    for (uint8_t b : *h) v = v << 8 | b;
  }
  return v;
}

// A home whose library is logged in to a fake of its own, with the media in the folder
// "Pictures/Trip", which the driver adds as its sync folder. HOME points into it while it lives,
// so that this process opens the library with the key the driver uses.
class BackupHome {
 public:
  explicit BackupHome(const std::string& media)
      : home_("backup_crash_home"), env_{{"HOME", home_.Path().string()}, {"XDG_CONFIG_HOME", home_.Join(".config")}} {
    const TestAccount& account = SharedTestAccount();
    const std::string session = fake.WithState([&](FakeState& s) {
      s.accounts.Add(account.account);
      return s.accounts.StartSession(account.account.id);
    });
    if (Error err = fake.Start()) {
      ADD_FAILURE() << err.Text();
      return;
    }
    fs::create_directories(Folder());
    for (const auto& e : fs::directory_iterator(media)) {
      const std::string name = e.path().filename().string();
      const std::string path = Folder() + "/" + name;
      fs::copy_file(e.path(), path);
      if (std::find(kDamaged.begin(), kDamaged.end(), name) == kDamaged.end()) {
        files[name] = xxh3Of(path);
      } else {
        damaged_.push_back(name);
      }
    }
    fs_testing::Settle(Folder());
    fs::create_directories(DataDirectory());
    fs::copy_file(db::library_testing::MigratedTemplate(), db::DefaultDatabase(DataDirectory()));
    WithLibrary([&](di::DI& container) {
      ASSERT_OK(container.Repo.Get()->SetAccount(ctx_, StoredLogin(account, session)));
    });
  }

  std::string Folder() const { return home_.Join("Pictures/Trip"); }
  std::string DataDirectory() const { return home_.Join("orvanta"); }
  std::string CacheDirectory() const { return home_.Join("orvanta/cache"); }
  std::string OutputDirectory() const {
    const std::string dir = home_.Join("runs");
    fs::create_directories(dir);
    return dir;
  }
  std::vector<std::string> DriverArgs() const { return {home_.Path().string(), fake.BaseUrl(), Folder()}; }

  // Runs fn on a container over the library, opened as the client opens it and closed after.
  template <class F>
  void WithLibrary(F&& fn) {
    auto platform = platform::NewDesktopPlatform("crash-test", DataDirectory(), log_.logger, false);
    auto container = di::NewDiWithOptions(ctx_, platform, {.Logger = log_.logger, .ServiceAddress = fake.BaseUrl()});
    auto db = container->Db.Get();
    fn(*container);
    container.reset();
    EXPECT_OK(db->Close());
  }

  // The outcome the backup must reach, whatever the kills: every file confirmed on the service
  // exactly once with its content, its metadata opened with the account's keys; one library row
  // per file, uploaded with that item's id; each damaged file's row failed once and kept out of
  // the queue; no stored object that no confirmed item holds (an item announced and not
  // confirmed was finished or withdrawn with its objects). Returns the number of items announced
  // and never confirmed (announced and killed before the library recorded the announcement:
  // they hold no object and stay unlisted).
  int ExpectBackedUpOnce() {
    const TestAccount& account = SharedTestAccount();
    std::map<std::string, std::vector<int64_t>> idsByName;
    std::map<int64_t, uint64_t> xxh3ById;
    int unconfirmed = 0;
    const auto items = fake.WithState([](FakeState& s) { return s.media.media; });
    for (const auto& [id, item] : items) {
      if (item.status == 0) {
        unconfirmed++;
        continue;
      }
      if (item.status == 3) continue;  // withdrawn; what it held is checked below
      EXPECT_EQ(item.status, 1) << id;
      auto opened = OpenFakeMedia(account, item);
      EXPECT_OK(opened);
      if (!opened) continue;
      idsByName[opened->metadata.Name].push_back(id);
      xxh3ById[id] = opened->metadata.XXH3Hash.value_or(0);
    }
    std::cout << fmt::format("{} items confirmed, {} announced and never confirmed\n", xxh3ById.size(), unconfirmed);
    EXPECT_EQ(xxh3ById.size(), files.size()) << "every file once, nothing else";
    EXPECT_THAT(UnreferencedObjects(), IsEmpty());

    std::map<std::string, std::pair<int64_t, std::string>> rows;  // local reference -> state, remote id
    std::map<std::string, int64_t> failed;                         // local reference -> error count
    size_t rowCount = 0;
    WithLibrary([&](di::DI& container) {
      auto read = container.Db.Get()->QueryContext(
          ctx_,
          "SELECT coalesce(local_reference, ''), state, coalesce(remote_id, ''), error_count, "
          "id IN (SELECT media_id FROM upload_content_failures) FROM media ORDER BY id");
      ASSERT_OK(read);
      while (read->Next()) {
        std::string reference, remote;
        int64_t state = 0, errors = 0, undecodable = 0;
        ASSERT_OK(read->Scan(reference, state, remote, errors, undecodable));
        rows[reference] = {state, remote};
        if (undecodable) failed[reference] = errors;
        rowCount++;
      }
    });
    EXPECT_EQ(rowCount, files.size() + damaged_.size()) << "one row per file, none registered twice";
    std::map<std::string, int64_t> damaged;
    for (const std::string& name : damaged_) damaged[Folder() + "/" + name] = 1;
    EXPECT_EQ(failed, damaged) << "each damaged file failed once, and no other file";
    for (const auto& [name, xxh3] : files) {
      SCOPED_TRACE(name);
      const auto& ids = idsByName[name];
      EXPECT_EQ(ids.size(), 1u) << "the file is on the service exactly once";
      auto row = rows.find(Folder() + "/" + name);
      EXPECT_NE(row, rows.end()) << "the file has a row";
      if (ids.size() != 1 || row == rows.end()) continue;
      EXPECT_EQ(xxh3ById[ids[0]], xxh3) << "with its content";
      EXPECT_EQ(row->second.first, 1) << "uploaded";
      EXPECT_EQ(row->second.second, std::to_string(ids[0])) << "with the item's id";
    }
    return unconfirmed;
  }

  // The service's items that are confirmed (on the service).
  std::set<int64_t> ConfirmedItems() {
    return fake.WithState([](FakeState& s) {
      std::set<int64_t> out;
      for (const auto& [id, item] : s.media.media) {
        if (item.status == 1) out.insert(id);
      }
      return out;
    });
  }

  // What the library holds, between runs: the ids of the rows whose content no decoder reads,
  // and the service's ids of the items it announced with every file stored (the next run's sync
  // pass confirms those, not its uploads).
  struct Between {
    std::set<int64_t> undecodable;
    std::set<int64_t> storedAnnouncements;
  };
  Between LibraryBetweenRuns() {
    Between out;
    auto library = db::OpenDatabaseConnection(ctx_, db::DefaultDatabase(DataDirectory()), log_.logger);
    EXPECT_OK(library);
    if (!library) return out;
    for (auto [query, ids] : {std::pair{"SELECT media_id FROM upload_content_failures", &out.undecodable},
                              std::pair{"SELECT CAST(remote_id AS INTEGER) FROM upload_announcements "
                                        "WHERE checksums IS NOT NULL",
                                        &out.storedAnnouncements}}) {
      auto read = library->QueryContext(ctx_, query);
      EXPECT_OK(read);
      while (read && read->Next()) {
        int64_t id = 0;
        EXPECT_OK(read->Scan(id));
        ids->insert(id);
      }
    }
    EXPECT_OK(library->Close());
    return out;
  }

  // What no later run needs: staging folders of the uploads, temporary files of the cache.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(CacheDirectory() + "/takeout", ec)) out.push_back(e.path());
    for (const auto& e : fs::directory_iterator(DataDirectory() + "/uploads", ec)) out.push_back(e.path());
    for (auto it = fs::recursive_directory_iterator(CacheDirectory(), ec); !ec && it != fs::end(it); it.increment(ec)) {
      if (it->path().filename().string().starts_with(".tmp-")) out.push_back(it->path());
    }
    return out;
  }

  // Stored objects that no confirmed item holds.
  std::vector<std::string> UnreferencedObjects() {
    return fake.WithState([](FakeState& s) {
      std::set<std::string> held;
      for (const auto& [id, item] : s.media.media) {
        if (item.status == 1) {
          for (const auto& [key, size] : item.objects) held.insert(key);
        }
      }
      std::vector<std::string> out;
      for (const auto& [key, bytes] : s.storage.objects) {
        if (!held.contains(key)) out.push_back(key);
      }
      for (const auto& [key, digest] : s.storage.digests) {
        if (!held.contains(key)) out.push_back(key);
      }
      return out;
    });
  }

  // Where the cache's accounting and its files differ: "<type>:<reference> row <size> files
  // <size>" for each entry whose recorded size is not the size of its files (-1: none). The files
  // are those the keys name: <folder>/<REF>.<ext>, chunk/<REF>_<PART>.m4s, and everything in
  // orig/<REF>/.
  std::vector<std::string> CacheMismatches() {
    static const std::map<std::string, int64_t> kTypes = {{"150sq", 10},   {"250h", 20},      {"1920le", 30},
                                                          {"playlist", 40}, {"chunk", 50},    {"orig", 70},
                                                          {"face", 80},    {"live_orig", 90}, {"live_web", 100}};
    std::map<std::pair<int64_t, int64_t>, int64_t> onDisk;
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& [folder, type] : kTypes) {
      for (const auto& e : fs::directory_iterator(CacheDirectory() + "/" + folder, ec)) {
        const std::string name = e.path().filename().string();
        const std::string stem = name.substr(0, name.find_first_of(type == 50 ? "_" : "."));
        int64_t size = 0;
        if (type == 70) {
          for (const auto& f : fs::directory_iterator(e.path(), ec)) size += int64_t(f.file_size(ec));
        } else {
          size = int64_t(e.file_size(ec));
        }
        if (stem.empty() || stem.find_first_not_of("0123456789") != std::string::npos) {
          out.push_back("unkeyed file " + folder + "/" + name);
          continue;
        }
        onDisk[{type, std::stoll(stem)}] += size;
      }
    }
    std::map<std::pair<int64_t, int64_t>, int64_t> recorded;
    WithLibrary([&](di::DI& container) {
      auto read = container.Db.Get()->QueryContext(ctx_, "SELECT type, reference, size FROM cache_access_stat");
      ASSERT_OK(read);
      while (read->Next()) {
        int64_t type = 0, reference = 0, size = 0;
        ASSERT_OK(read->Scan(type, reference, size));
        recorded[{type, reference}] = size;
      }
    });
    std::set<std::pair<int64_t, int64_t>> keys;
    for (const auto& [key, size] : onDisk) keys.insert(key);
    for (const auto& [key, size] : recorded) keys.insert(key);
    for (const auto& key : keys) {
      const int64_t row = recorded.contains(key) ? recorded[key] : -1;
      const int64_t files = onDisk.contains(key) ? onDisk[key] : -1;
      if (row != files) out.push_back(fmt::format("{}:{} row {} files {}", key.first, key.second, row, files));
    }
    return out;
  }

  FakeService fake;
  std::map<std::string, uint64_t> files;  // name -> XXH3 of the content, of every file but the damaged

 private:
  std::vector<std::string> damaged_;  // the damaged files among the media
  Context ctx_;
  slog_testing::Capture log_{slog::LevelWarn};
  temp_dir_testing::TempDir home_;
  process_testing::ScopedEnv env_;
};

// The upload view model's counters as the driver logs them when its uploads have ended.
std::string uploadCounters(const std::string& output) {
  std::smatch m;
  static const std::regex line(R"(msg="upload view model" (total=\d+ done=\d+ pending=\d+ finished=\w+))");
  std::string last;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
    last = (*it)[1];
  }
  return last;
}

class BackupCrashTest : public ::testing::Test {
 protected:
  // Photos of their own content and capture time (libvips, EXIF written with exiv2) and two
  // one-second clips.
  static void SetUpTestSuite() {
    media_ = new temp_dir_testing::TempDir("backup_crash_media");
    if (VIPS_INIT("backup_crash_test")) FAIL() << "libvips did not start";
    for (int i = 0; i < kPhotos; i++) {
      const std::string path = media_->Join(fmt::format("IMG_{:04d}.jpg", i));
      platform::image_testing::WriteDatedPhoto(path, i, 640, 480);
    }
    for (const auto& [pattern, name] : {std::pair{"testsrc", "clip_1.mp4"}, std::pair{"testsrc2", "clip_2.mp4"}}) {
      MakeClip(media_->Join(name), {.pattern = pattern, .rate = 25, .sound = true, .fast = true});
    }
    std::mt19937_64 noise(164);
    std::string bytes(4096, '\0');
    for (char& c : bytes) c = char(noise());
    ASSERT_OK(WriteFileAtomic(media_->Join(kDamaged[0]), bytes));
    const std::string dated = media_->Join("dated.jpg");
    platform::image_testing::WriteDatedPhoto(dated, kPhotos, 640, 480);
    std::string photo = ReadFile(dated).value_or("");
    fs::remove(dated);
    // The frame header (baseline or progressive) gone: the scan comes before any frame.
    size_t frame = photo.find("\xFF\xC0");
    if (frame == std::string::npos) frame = photo.find("\xFF\xC2");
    ASSERT_NE(frame, std::string::npos);
    std::fill_n(photo.begin() + int64_t(frame), 19, '\0');
    ASSERT_OK(WriteFileAtomic(media_->Join(kDamaged[1]), photo));
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  static temp_dir_testing::TempDir* media_;
};

temp_dir_testing::TempDir* BackupCrashTest::media_ = nullptr;

// The chosen kills are a suite of their own, so that their process runs beside the random ones.
class BackupCrashMomentsTest : public BackupCrashTest {};

TEST_F(BackupCrashTest, EveryFileReachesTheServiceOnceWhateverTheKills) {
  using namespace std::chrono_literals;
  // The length of an undisturbed run over a home of its own, so that kill delays drawn over it
  // reach every stage of the backup.
  kill_runs::Millis span{0};
  if (auto replay = kill_runs::ReplaySpan()) {
    span = *replay;
  } else {
    BackupHome undisturbed(media_->Path().string());
    ASSERT_FALSE(HasFailure());
    const kill_runs::Run run = kill_runs::RunOnce(ORVANTA_BACKUP_DRIVER, undisturbed.DriverArgs(), 4min,
                                                  undisturbed.OutputDirectory() + "/undisturbed.log");
    ASSERT_FALSE(run.Killed || run.Err || run.ExitCode != 0) << run.Err.Text() << "\n" << run.Output();
    EXPECT_EQ(undisturbed.ExpectBackedUpOnce(), 0);
    EXPECT_THAT(undisturbed.Leftovers(), IsEmpty());
    EXPECT_THAT(undisturbed.CacheMismatches(), IsEmpty());
    span = run.Took;
  }

  const uint64_t seed = kill_runs::SequenceSeed(span);
  RecordProperty("kill_seed", std::to_string(seed));

  BackupHome home(media_->Path().string());
  ASSERT_FALSE(HasFailure());
  // What the service and the library held before the latest run.
  std::set<int64_t> confirmedBefore;
  BackupHome::Between libraryBefore;
  // At most 20 kills, none planned once four minutes have passed; an undisturbed run that takes
  // four minutes fails.
  const kill_runs::Outcome outcome = kill_runs::RunUntilDone({.Program = ORVANTA_BACKUP_DRIVER,
                                                              .Args = home.DriverArgs(),
                                                              .Seed = seed,
                                                              .Span = span,
                                                              .MaxKills = 20,
                                                              .Budget = 4min,
                                                              .RunLimit = 4min,
                                                              .OutputDir = home.OutputDirectory(),
                                                              .BeforeRun = [&](int) {
                                                                confirmedBefore = home.ConfirmedItems();
                                                                libraryBefore = home.LibraryBetweenRuns();
                                                              }});
  std::cout << kill_runs::Describe(outcome);
  ASSERT_OK(outcome.Err) << outcome.Runs.back().Output();

  home.ExpectBackedUpOnce();
  EXPECT_THAT(home.Leftovers(), IsEmpty());
  EXPECT_THAT(home.CacheMismatches(), IsEmpty()) << "the cache's rows are its files";
  // The run after the kills counts its own uploads, and ends with all of them done: the items
  // the service confirmed in that run (but for those its sync pass finished) and the damaged
  // files it tried first.
  size_t uploads = 0;
  for (int64_t id : home.ConfirmedItems()) {
    if (!confirmedBefore.contains(id) && !libraryBefore.storedAnnouncements.contains(id)) uploads++;
  }
  for (int64_t id : home.LibraryBetweenRuns().undecodable) {
    if (!libraryBefore.undecodable.contains(id)) uploads++;
  }
  RecordProperty("uploads_after_the_kills", int(uploads));
  EXPECT_EQ(uploadCounters(outcome.Runs.back().Output()),
            fmt::format("total={0} done={0} pending=0 finished=true", uploads));

  // Nothing changed: a further run finds nothing to send, the damaged files included, and ends
  // with nothing waiting.
  home.fake.ClearRequests();
  const kill_runs::Run again =
      kill_runs::RunOnce(ORVANTA_BACKUP_DRIVER, home.DriverArgs(), 4min, home.OutputDirectory() + "/again.log");
  ASSERT_FALSE(again.Killed || again.Err) << again.Err.Text() << "\n" << again.Output();
  EXPECT_EQ(again.ExitCode, 0) << again.Output();
  std::vector<std::string> sent;
  for (const RecordedRequest& r : home.fake.Requests()) {
    // Every sync pass pushes the account's settings, changed or not; that changes nothing.
    if (r.method == "PUT" && r.path == "/api/v1/account/feature-settings") continue;
    if (r.method != "GET") sent.push_back(r.method + " " + r.path);
  }
  EXPECT_THAT(sent, IsEmpty()) << "no request that changes the service";
  EXPECT_EQ(uploadCounters(again.Output()), "total=0 done=0 pending=0 finished=true");
}

// Kills at chosen moments, each followed by runs to the end:
// - in the scan, while it registers the folder's files: the folder's last scan is not stored,
//   so the next scan finds every file again, and each stays one row;
// - the kill that "exactly once" rests on: the service has confirmed an item and its answer is
//   held until the kill, so the library still holds the row unconfirmed; the next run scans and
//   registers the folder again (the row stays one row), and its pass, which finds the item among
//   those announced and not seen confirmed, confirms it again and stores the service's record on
//   the row instead of uploading it again.
TEST_F(BackupCrashMomentsTest, KillsAtChosenMoments) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::function<void(BackupHome&)> prepare;
    std::function<bool(BackupHome&, db::Db&)> reached;
    std::string notYet;  // a line the killed run must not have logged
  };
  auto rows = [](db::Db& library) {
    int64_t n = 0;
    EXPECT_OK(library.QueryRowContext(Context::Background(), "SELECT count(*) FROM media").Scan(n));
    return n;
  };
  const std::vector<Case> cases = {
      {"registering", [](BackupHome&) {}, [&](BackupHome&, db::Db& library) { return rows(library) >= 6; },
       "starting core sync"},
      {"confirmed",
       [](BackupHome& home) {
         home.fake.Inject("PUT", "/api/v1/media/confirm-upload", Injection::HoldAnswer(5min).Times(1));
       },
       [](BackupHome& home, db::Db&) {
         // The route runs just after the request is recorded; its answer is then held.
         return home.fake.WithState([](FakeState& s) {
           return std::any_of(s.media.media.begin(), s.media.media.end(), [](const auto& m) { return m.second.status == 1; });
         });
       },
       "backup done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackupHome home(media_->Path().string());
    ASSERT_FALSE(HasFailure());
    c.prepare(home);
    auto library = db::OpenDatabaseConnection(Context::Background(), db::DefaultDatabase(home.DataDirectory()), {});
    ASSERT_OK(library);

    kill_runs::Child child =
        kill_runs::Child::Start(ORVANTA_BACKUP_DRIVER, home.DriverArgs(), home.OutputDirectory() + "/chosen.log");
    const auto until = std::chrono::steady_clock::now() + 4min;
    while (!c.reached(home, *library) && !child.Wait(1ms) && std::chrono::steady_clock::now() < until) {
    }
    ASSERT_TRUE(c.reached(home, *library));
    const kill_runs::Run killed = child.Finish();
    EXPECT_OK(library->Close());
    ASSERT_TRUE(killed.Killed) << killed.Output();
    ASSERT_THAT(killed.Output(), ::testing::Not(::testing::HasSubstr(c.notYet))) << "killed at the chosen moment";

    const kill_runs::Outcome outcome = kill_runs::RunUntilDone({.Program = ORVANTA_BACKUP_DRIVER,
                                                                .Args = home.DriverArgs(),
                                                                .MaxKills = 0,
                                                                .RunLimit = 4min,
                                                                .OutputDir = home.OutputDirectory()});
    ASSERT_OK(outcome.Err) << outcome.Runs.back().Output();
    home.ExpectBackedUpOnce();
    EXPECT_THAT(home.Leftovers(), IsEmpty());
    EXPECT_THAT(home.CacheMismatches(), IsEmpty());
  }
}

// Two backups on one data folder: one holds the library while it runs, the other ends at once.
class BackupTwoProcessesTest : public ::testing::Test {
 protected:
  // Photos of their own content and capture time: many, so that a backup runs long enough for a
  // second one started with it to find it running, and a few for a backup held at the service.
  static void SetUpTestSuite() {
    if (VIPS_INIT("backup_crash_test")) FAIL() << "libvips did not start";
    for (auto [folder, count] : {std::pair{&many_, 16}, std::pair{&few_, 3}}) {
      *folder = new temp_dir_testing::TempDir("backup_two_media");
      for (int i = 0; i < count; i++) {
        platform::image_testing::WriteDatedPhoto((*folder)->Join(fmt::format("IMG_{:04d}.jpg", i)), i, 640, 480);
      }
    }
  }
  static void TearDownTestSuite() {
    for (auto* folder : {&many_, &few_}) {
      delete *folder;
      *folder = nullptr;
    }
  }

  // A run that found the library in use: the in-use status and the one line that says why,
  // nothing else done.
  static void ExpectRefusedInUse(const kill_runs::Run& run, const BackupHome& home) {
    EXPECT_FALSE(run.Killed || run.Err) << run.Err.Text() << "\n" << run.Output();
    EXPECT_EQ(run.ExitCode, platform::kExitDataFolderInUse) << run.Output();
    const std::string output = run.Output();
    EXPECT_THAT(output, ::testing::HasSubstr(" level=ERROR msg=\"the library in " + home.DataDirectory() +
                                             " is in use by another orvanta process (pid "));
    EXPECT_THAT(output, ::testing::EndsWith("); only one process may use it at a time\"\n"));
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << "nothing else done:\n" << output;
  }

  static temp_dir_testing::TempDir* many_;
  static temp_dir_testing::TempDir* few_;
};

temp_dir_testing::TempDir* BackupTwoProcessesTest::many_ = nullptr;
temp_dir_testing::TempDir* BackupTwoProcessesTest::few_ = nullptr;

// Two backups started together on one home: one backs the folder up, each photo once on the
// service; the other ends at once. A like made afterwards reaches the service with the next run
// alone.
TEST_F(BackupTwoProcessesTest, OneOfTwoBackupsOnALibraryRunsAndEachPhotoIsOnTheServiceOnce) {
  using namespace std::chrono_literals;
  BackupHome home(many_->Path().string());
  ASSERT_FALSE(HasFailure());
  std::vector<kill_runs::Child> children;
  for (const char* name : {"a", "b"}) {
    children.push_back(kill_runs::Child::Start(ORVANTA_BACKUP_DRIVER, home.DriverArgs(),
                                               fmt::format("{}/{}.log", home.OutputDirectory(), name)));
  }
  std::vector<kill_runs::Run> runs;
  for (kill_runs::Child& child : children) {
    child.Wait(4min);
    runs.push_back(child.Finish());
  }
  const bool firstRefused = runs[0].ExitCode == platform::kExitDataFolderInUse;
  const kill_runs::Run& ran = runs[firstRefused ? 1 : 0];
  ExpectRefusedInUse(runs[firstRefused ? 0 : 1], home);
  ASSERT_FALSE(ran.Killed || ran.Err) << ran.Err.Text() << "\n" << ran.Output();
  EXPECT_EQ(ran.ExitCode, 0) << ran.Output();
  home.ExpectBackedUpOnce();

  // A like of a backed-up photo, as the core's like stores it, and the next run alone.
  const std::string photo = home.Folder() + "/IMG_0005.jpg";
  int64_t serviceId = 0;
  home.WithLibrary([&](di::DI& container) {
    int64_t id = 0;
    ASSERT_OK(container.Db.Get()
                  ->QueryRowContext(Context::Background(),
                                    "SELECT id, CAST(remote_id AS INTEGER) FROM media WHERE local_reference = ?", photo)
                  .Scan(id, serviceId));
    ASSERT_OK(container.Repo.Get()->SetMediaLikedBulk(Context::Background(), {id}, true));
  });
  const kill_runs::Run alone =
      kill_runs::RunOnce(ORVANTA_BACKUP_DRIVER, home.DriverArgs(), 4min, home.OutputDirectory() + "/alone.log");
  ASSERT_FALSE(alone.Killed || alone.Err) << alone.Err.Text() << "\n" << alone.Output();
  EXPECT_EQ(alone.ExitCode, 0) << alone.Output();
  EXPECT_TRUE(home.fake.WithState([&](FakeState& s) { return s.media.media.at(serviceId).liked; }))
      << alone.Output();
}

// A backup killed with SIGKILL while it holds the library: while it ran, a second one ended at
// once; after the kill the next one starts and finishes the backup, each photo once.
TEST_F(BackupTwoProcessesTest, ABackupKilledWhileItHoldsTheLibraryLeavesItFree) {
  using namespace std::chrono_literals;
  BackupHome home(few_->Path().string());
  ASSERT_FALSE(HasFailure());
  // The first confirmation's answer is held, so the first backup runs until it is killed.
  home.fake.Inject("PUT", "/api/v1/media/confirm-upload", Injection::HoldAnswer(5min).Times(1));
  kill_runs::Child first =
      kill_runs::Child::Start(ORVANTA_BACKUP_DRIVER, home.DriverArgs(), home.OutputDirectory() + "/first.log");
  ASSERT_TRUE(home.fake.WaitForRequests("PUT", "/api/v1/media/confirm-upload", 1, 4min));
  ExpectRefusedInUse(
      kill_runs::RunOnce(ORVANTA_BACKUP_DRIVER, home.DriverArgs(), 4min, home.OutputDirectory() + "/second.log"),
      home);
  const kill_runs::Run killed = first.Finish();
  ASSERT_TRUE(killed.Killed) << killed.Output();

  const kill_runs::Run after =
      kill_runs::RunOnce(ORVANTA_BACKUP_DRIVER, home.DriverArgs(), 4min, home.OutputDirectory() + "/after.log");
  ASSERT_FALSE(after.Killed || after.Err) << after.Err.Text() << "\n" << after.Output();
  EXPECT_EQ(after.ExitCode, 0) << after.Output();
  home.ExpectBackedUpOnce();
}

}  // namespace
}  // namespace orvanta::fake
