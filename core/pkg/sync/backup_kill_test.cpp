// The backup killed at any moment: the child program (backup_child.cpp) pulls and uploads a
// library's queued media against a fake service that lives in this process, and is killed at
// seeded random moments and started again until a run ends by itself. What must hold afterwards
// is what the library, the caches and the service keep: every file on the service exactly once,
// every row uploaded with that item's id, nothing left behind in the staging and work folders.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/envelope.h"
#include "crypto/hash.h"
#include "db/database.h"
#include "db/library_testing.h"
#include "db/repo.h"
#include "di/di.h"
#include "exec/kill_runs_testing.h"
#include "platform/desktop_platform.h"
#include "platform/tools_testing.h"
#include "platform/zip_testing.h"
#include "testing/fake_service.h"
#include "testing/fixtures.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"
#include "utils/fs_testing.h"
#include "utils/process_testing.h"
#include "utils/reader.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

#ifndef ORVANTA_BACKUP_CHILD
#error "ORVANTA_BACKUP_CHILD names the child program"
#endif

namespace orvanta::sync {
namespace {

namespace fs = std::filesystem;
namespace kill_runs = exec::kill_runs_testing;
using platform::tools_testing::MakeClip;
using platform::tools_testing::MustRun;
using ::testing::IsEmpty;

// One file of the backup: where the library finds it, its name on the service, its content.
struct QueuedFile {
  std::string reference;  // a path, or an archive's path followed by the member's
  std::string name;
  int64_t type = 0;  // 0 photo, 1 video
  uint64_t xxh3 = 0;
};

uint64_t xxh3Of(const Bytes& bytes) {
  BytesReader reader(bytes);
  auto h = crypto::XxHash3Reader(reader);
  EXPECT_OK(h);
  uint64_t v = 0;
  if (h) {
    for (uint8_t b : *h) v = v << 8 | b;
  }
  return v;
}

// Whether the bytes are a whole WebP file: its RIFF header announces exactly their length.
bool wholeWebp(const Bytes& b) {
  if (b.size() < 12 || std::string(b.begin(), b.begin() + 4) != "RIFF" ||
      std::string(b.begin() + 8, b.begin() + 12) != "WEBP") {
    return false;
  }
  const uint32_t riff = uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
  return uint64_t(riff) + 8 == b.size();
}

// A home with a library logged in to a fake of its own, the media queued in it (-5) as the folder
// scan leaves them. HOME points into it while it lives, so the child finds the per-user key.
class QueuedLibrary {
 public:
  explicit QueuedLibrary(const std::string& media)
      : home_("backup_kill_home"), env_{{"HOME", home_.Path().string()}, {"XDG_CONFIG_HOME", home_.Join(".config")}} {
    const fake::TestAccount& account = fake::SharedTestAccount();
    const std::string session = fake.WithState([&](fake::FakeState& s) {
      s.accounts.Add(account.account);
      return s.accounts.StartSession(account.account.id);
    });
    if (Error err = fake.Start()) {
      ADD_FAILURE() << err.Text();
      return;
    }

    // Six photos and the two clips in a folder, two photos in an export archive.
    const std::string folder = home_.Join("Pictures/Trip");
    fs::create_directories(folder);
    std::vector<platform::zip_testing::Member> archived;
    for (const auto& e : fs::directory_iterator(media)) {
      const std::string name = e.path().filename().string();
      const Bytes content = fs_testing::ReadBytes(e.path().string());
      QueuedFile f{.name = name, .type = e.path().extension() == ".mp4" ? 1 : 0, .xxh3 = xxh3Of(content)};
      if (name == "photo_07.jpg" || name == "photo_08.jpg") {
        archived.push_back({"Takeout/Trip/" + name, content, true});
        f.reference = home_.Join("Downloads/takeout.zip") + "/Takeout/Trip/" + name;
      } else {
        f.reference = folder + "/" + name;
        fs::copy_file(e.path(), f.reference);
      }
      files.push_back(f);
    }
    fs_testing::Settle(folder);
    fs::create_directories(home_.Join("Downloads"));
    platform::zip_testing::WriteZip(home_.Join("Downloads/takeout.zip"), archived);

    fs::create_directories(DataDirectory());
    fs::copy_file(db::library_testing::MigratedTemplate(), db::DefaultDatabase(DataDirectory()));
    WithLibrary([&](db::Repo& repo) {
      ASSERT_OK(repo.SetAccount(ctx_, fake::StoredLogin(account, session)));
      for (const QueuedFile& f : files) {
        ASSERT_OK(repo.InsertNotImported(ctx_, f.reference, f.name, Time::Unix(1500000000), f.type,
                                         db::MediaState::Queued, "", {}, false, false));
      }
    });
  }

  std::string DataDirectory() const { return home_.Join("orvanta"); }
  std::string CacheDirectory() const { return home_.Join("orvanta/cache"); }
  std::string OutputDirectory() const {
    const std::string dir = home_.Join("runs");
    fs::create_directories(dir);
    return dir;
  }
  std::vector<std::string> ChildArgs() const { return {DataDirectory(), fake.BaseUrl()}; }

  // Runs fn on the repository of the library, opened as the client opens it and closed after.
  template <class F>
  void WithLibrary(F&& fn) {
    auto platform = platform::NewDesktopPlatform("kill-test", DataDirectory(), log_.logger, false);
    auto container = di::NewDiWithOptions(ctx_, platform, {.Logger = log_.logger, .ServiceAddress = fake.BaseUrl()});
    auto db = container->Db.Get();
    {
      auto repo = container->Repo.Get();
      fn(*repo);
    }
    container.reset();
    EXPECT_OK(db->Close());
  }

  // The outcome the backup must reach, whatever the kills: every file confirmed on the service
  // exactly once, every row of a file uploaded with that item's id, no row left queued.
  // The number of items announced and never confirmed (the only trace kills may leave there).
  int ExpectBackedUpOnce() {
    const fake::TestAccount& account = fake::SharedTestAccount();
    std::map<std::string, std::vector<int64_t>> confirmedByName;
    std::map<int64_t, uint64_t> xxh3ById;
    int unconfirmed = 0;
    size_t representations = 0;
    const auto [items, stored] =
        fake.WithState([](fake::FakeState& s) { return std::pair(s.media.media, s.storage.objects); });
    for (const auto& [id, item] : items) {
      if (item.status == 0) {
        unconfirmed++;  // announced by a killed run before the library recorded it
        continue;
      }
      if (item.status == 3) continue;  // announced by a killed run, withdrawn by the next attempt
      auto opened = fake::OpenFakeMedia(account, item);
      EXPECT_OK(opened);
      if (!opened) continue;
      EXPECT_EQ(item.status, 1) << id;
      confirmedByName[opened->metadata.Name].push_back(id);
      xxh3ById[id] = opened->metadata.XXH3Hash.value_or(0);
      // What was sent is whole: the original as read, each image representation a whole file
      // (a half-written cache entry taken for a whole one would show here).
      for (const auto& [key, size] : item.objects) {
        const std::string rep = key.substr(key.find('/') + 1);
        if (rep != "orig" && rep != "1920le" && rep != "250h" && rep != "150sq") continue;
        const std::string& sealed = stored.at(key);
        auto plain = crypto::Decrypt(Bytes(sealed.begin(), sealed.end()), opened->mediaKey);
        EXPECT_OK(plain) << key;
        if (!plain) continue;
        representations++;
        if (rep == "orig") {
          EXPECT_EQ(xxh3Of(*plain), xxh3ById[id]) << key;
        } else {
          EXPECT_TRUE(wholeWebp(*plain)) << key;
        }
      }
    }
    std::cout << fmt::format("{} items confirmed, {} announced and never confirmed\n", xxh3ById.size(), unconfirmed);
    EXPECT_EQ(xxh3ById.size(), files.size()) << "no item is confirmed twice";
    EXPECT_GE(representations, 4 * (files.size() - 2)) << "every photo sent its original and three images";

    WithLibrary([&](db::Repo& repo) {
      auto queued = repo.GetNotUploaded(ctx_);
      ASSERT_OK(queued);
      EXPECT_THAT(*queued, IsEmpty()) << "no row is left queued";
      auto local = repo.GetLocalAvailableMedia(ctx_);
      ASSERT_OK(local);
      for (const QueuedFile& f : files) {
        SCOPED_TRACE(f.reference);
        const auto& ids = confirmedByName[f.name];
        ASSERT_EQ(ids.size(), 1u) << "the file is on the service exactly once";
        EXPECT_EQ(xxh3ById[ids[0]], f.xxh3);
        std::vector<const db::Medium*> rows;
        for (const db::Medium& m : *local) {
          if (m.LocalReference == f.reference) rows.push_back(&m);
        }
        ASSERT_EQ(rows.size(), 1u) << "one row holds the file";
        EXPECT_EQ(rows[0]->State, db::MediaState::Uploaded);
        EXPECT_EQ(rows[0]->RemoteID, std::to_string(ids[0]));
      }
    });
    return unconfirmed;
  }

  // The cached image representations that are not whole files.
  std::vector<std::string> BrokenCacheEntries() const {
    std::vector<std::string> out;
    for (const char* rep : {"1920le", "250h", "150sq"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(CacheDirectory() + "/" + rep, ec)) {
        if (e.path().filename().string().starts_with(".tmp-")) continue;  // Leftovers() reports them
        if (!wholeWebp(fs_testing::ReadBytes(e.path().string()))) out.push_back(e.path());
      }
    }
    return out;
  }

  // What a run leaves behind that no later run needs: staging folders of archive members, work
  // folders of videos, temporary files of the representation cache.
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

  fake::FakeService fake;
  std::vector<QueuedFile> files;

 private:
  Context ctx_;
  slog_testing::Capture log_{slog::LevelWarn};
  temp_dir_testing::TempDir home_;
  process_testing::ScopedEnv env_;
};

class BackupKillTest : public ::testing::Test {
 protected:
  // Eight photos (frames of a moving test picture, each different) and two short clips: two rounds
  // of the upload pool (five items at once); each photo costs three runs of the thumbnail tool in
  // every run of the child.
  static void SetUpTestSuite() {
    media_ = new temp_dir_testing::TempDir("backup_kill_media");
    MustRun("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x480:rate=1", "-frames:v", "8",
                       media_->Join("photo_%02d.jpg")});
    for (const auto& [pattern, name] : {std::pair{"testsrc", "clip_1.mp4"}, std::pair{"testsrc2", "clip_2.mp4"}}) {
      MakeClip(media_->Join(name), {.pattern = pattern, .rate = 25, .seconds = 2, .sound = true, .fast = true});
    }
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  static temp_dir_testing::TempDir* media_;
};

temp_dir_testing::TempDir* BackupKillTest::media_ = nullptr;

// The chosen kills are a suite of their own, so that their process runs beside the random ones.
class BackupKillMomentsTest : public BackupKillTest {};

TEST_F(BackupKillTest, EveryFileReachesTheServiceOnceWhateverTheKills) {
  using namespace std::chrono_literals;
  // The length of an undisturbed run, over a library of its own, so that kill delays drawn over
  // it reach every stage: hashing, representations, transfers, confirmations, library writes.
  kill_runs::Millis span{0};
  if (auto replay = kill_runs::ReplaySpan()) {
    span = *replay;
  } else {
    QueuedLibrary undisturbed(media_->Path().string());
    ASSERT_FALSE(HasFailure());
    kill_runs::Run run = kill_runs::RunOnce(ORVANTA_BACKUP_CHILD, undisturbed.ChildArgs(), 4min,
                                            undisturbed.OutputDirectory() + "/undisturbed.log");
    ASSERT_FALSE(run.Killed || run.Err || run.ExitCode != 0) << run.Err.Text() << "\n" << run.Output();
    undisturbed.ExpectBackedUpOnce();
    EXPECT_THAT(undisturbed.Leftovers(), IsEmpty());
    EXPECT_THAT(undisturbed.BrokenCacheEntries(), IsEmpty());
    span = run.Took;
  }

  const uint64_t seed = kill_runs::SequenceSeed(span);
  RecordProperty("kill_seed", std::to_string(seed));

  QueuedLibrary library(media_->Path().string());
  ASSERT_FALSE(HasFailure());
  // Bounded so that a loaded two-core machine stays within a few minutes: at most eight kills,
  // none planned once two minutes have passed, and an undisturbed run that takes four fails.
  const kill_runs::Outcome outcome = kill_runs::RunUntilDone({.Program = ORVANTA_BACKUP_CHILD,
                                                              .Args = library.ChildArgs(),
                                                              .Seed = seed,
                                                              .Span = span,
                                                              .MaxKills = 8,
                                                              .Budget = 2min,
                                                              .RunLimit = 4min,
                                                              .OutputDir = library.OutputDirectory()});
  std::cout << kill_runs::Describe(outcome);
  // How often a later run found a killed run's confirmed item and folded its row into it.
  size_t folded = 0;
  for (const kill_runs::Run& run : outcome.Runs) {
    const std::string output = run.Output();
    for (size_t at = output.find("msg=merged"); at != std::string::npos; at = output.find("msg=merged", at + 1)) {
      folded++;
    }
  }
  std::cout << fmt::format("{} queued rows folded into items that a killed run had confirmed\n", folded);
  ASSERT_OK(outcome.Err) << outcome.Runs.back().Output();

  library.ExpectBackedUpOnce();
  EXPECT_THAT(library.Leftovers(), IsEmpty());
  EXPECT_THAT(library.BrokenCacheEntries(), IsEmpty());
}

// Kills at chosen moments, the service's answer held until the kill (the other worker goes on
// meanwhile, so it may leave an announced item of its own): after the service announced an item
// (never confirmed: the next run announces it again and the first stays unlisted), and the kill
// that "exactly once" rests on, after it confirmed an item whose answer never reached the client,
// so the library still holds the row queued; the next run's pull brings the confirmed item and
// the import's XXH3 lookup folds the row into it instead of uploading it again.
TEST_F(BackupKillMomentsTest, KillsWhileTheServiceAnswerIsOnItsWay) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    int32_t status;  // the item's status on the service once the held route has run
  };
  const std::vector<Case> cases = {
      {"announced", "POST", "/api/v1/media", 0},
      {"confirmed", "PUT", "/api/v1/media/confirm-upload", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueuedLibrary library(media_->Path().string());
    ASSERT_FALSE(HasFailure());
    library.fake.Inject(c.method, c.path, fake::Injection::HoldAnswer(5min).Times(1));

    kill_runs::Child child =
        kill_runs::Child::Start(ORVANTA_BACKUP_CHILD, library.ChildArgs(), library.OutputDirectory() + "/held.log");
    ASSERT_TRUE(library.fake.WaitForRequests(c.method, c.path, 1, 4min));
    auto reached = [&] {
      return library.fake.WithState([&](fake::FakeState& s) {
        return std::count_if(s.media.media.begin(), s.media.media.end(),
                             [&](const auto& m) { return m.second.status == c.status; });
      });
    };
    // The route runs just after the request is recorded; its answer is then held.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (reached() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_GE(reached(), 1);
    const kill_runs::Run killed = child.Finish();
    ASSERT_TRUE(killed.Killed) << killed.Output();

    const kill_runs::Outcome outcome = kill_runs::RunUntilDone({.Program = ORVANTA_BACKUP_CHILD,
                                                                .Args = library.ChildArgs(),
                                                                .MaxKills = 0,
                                                                .RunLimit = 4min,
                                                                .OutputDir = library.OutputDirectory()});
    ASSERT_OK(outcome.Err) << outcome.Runs.back().Output();
    const int unconfirmed = library.ExpectBackedUpOnce();
    if (c.status == 0) {
      EXPECT_GE(unconfirmed, 1) << "the announced item stays unlisted";
    } else {
      EXPECT_THAT(outcome.Runs.back().Output(), ::testing::HasSubstr("msg=merged")) << "the queued row was folded";
    }
    EXPECT_THAT(library.Leftovers(), IsEmpty());
  }
}

}  // namespace
}  // namespace orvanta::sync
