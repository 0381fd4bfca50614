/*
 * Runs the upload of one queued medium end to end against a fake server and checks what it leaves
 * in the database, the view model, the observer hub, the log and the cache. The fixture builds a
 * core over a wrapped platform, attaches recorders to the hub and the view model, and offers
 * helpers that make files and queue rows for them. A test queues a row, runs it through
 * ProcessUploadItem or directly through the core's upload step, then compares the recorded traces.
 * The parameterised fixture repeats the folder filter tests under two host names. Recorded hub
 * events accumulate within a test, while table-driven tests clear requests or log lines where they
 * count them per case.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/core.h"
#include "core/core_testing.h"
#include "crypto/hash.h"
#include "db/media_testing.h"
#include "db/models.h"
#include "db/repo.h"
#include "platform/desktop_platform.h"
#include "platform/forwarding_testing.h"
#include "platform/image_testing.h"
#include "platform/tools_testing.h"
#include "platform/zip_testing.h"
#include "sync/upload_pipeline.h"
#include "sync/upload_service.h"
#include "testing/logged_in_library.h"
#include "utils/context.h"
#include "utils/error_testing.h"
#include "utils/fs_testing.h"
#include "viewmodels/upload_view_model.h"

namespace orvanta::core {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using platform::tools_testing::MakeClip;

// The library's platform under a host name, whose lookups can make a watched file vanish or
// throw at a chosen lookup (counted from 1). As an Android host it reports the device's media
// folders that the test sets.
class HostPlatform final : public platform::forwarding_testing::ForwardingPlatform,
                           public platform::AndroidMediaPlatform {
 public:
  enum class At { Vanish, Throw };

  HostPlatform(std::shared_ptr<platform::Platform> p, std::string name)
      : ForwardingPlatform(std::move(p)), name_(std::move(name)) {}

  Result<std::string> Name() override { return name_; }
  // Both traps act before the lookup is forwarded. Vanish deletes the file first, so the wrapped
  // platform then looks for a file that is really gone; Throw leaves by exception and forwards
  // nothing.
  Result<platform::LocalMediaItem> LocalMediaItem(const std::string& reference) override {
    if (trap_.Springs(reference)) {
      if (what_ == At::Throw) throw std::runtime_error("lookup broke");
      fs::remove(reference);
    }
    return ForwardingPlatform::LocalMediaItem(reference);
  }

  // The lock pairs with SetMediaBuckets, so a core thread asking for the folders cannot read the
  // string while a test replaces it.
  Result<std::string> GetMediaBuckets() override {
    std::lock_guard lock(mu_);
    return buckets_;
  }
  Result<std::vector<uint8_t>> LocalMediaItems(const std::string&) override {
    return Fail(Error("the test host lists no media"));
  }
  void SetMediaBuckets(std::string buckets) {
    std::lock_guard lock(mu_);
    buckets_ = std::move(buckets);
  }

  // The action is stored before the trap is armed; in the other order a lookup on another thread
  // could spring the trap and still act on the previous choice. The count starts with the lookups
  // made after this call.
  void Watch(std::string reference, int at, At what) {
    what_ = what;
    trap_.Arm(std::move(reference), at);
  }

 private:
  const std::string name_;
  platform::forwarding_testing::LookupTrap trap_;
  // Atomic because the test thread writes it and the lookup reads it on whichever thread the core
  // uses.
  std::atomic<At> what_ = At::Vanish;
  std::mutex mu_;
  std::string buckets_;
};

// What the hub tells the grid observers.
class HubRecorder final : public GridObserver {
 public:
  std::string Identifier() const override { return "upload_item_recorder"; }
  void MediaAdded(const MediaItem&) override {}
  void MediaHideChanged(int64_t, bool) override {}
  void MediaLikeChanged(int64_t, bool) override {}
  // Appends without removing repeats, so a removal announced twice for one id shows up as two
  // entries and fails the exact size checks.
  void MediaRemoved(int64_t id) override {
    std::lock_guard lock(mu_);
    removed_.push_back(id);
  }
  void MediaStateUpdated(int64_t id, db::MediaState state) override {
    std::lock_guard lock(mu_);
    states_.push_back({id, state});
  }
  void MediaThumbUpdated(int64_t, const std::string&) override {}
  void ReloadGrid() override {}

  // Returns a copy taken under the lock, so a test can inspect it while the hub may still be
  // reporting.
  std::vector<int64_t> Removed() {
    std::lock_guard lock(mu_);
    return removed_;
  }
  // Picks one medium's states out of the common list and keeps the order of arrival, which is what
  // lets tests speak of the first and the last state heard.
  std::vector<db::MediaState> States(int64_t id) {
    std::lock_guard lock(mu_);
    std::vector<db::MediaState> out;
    for (const auto& [i, s] : states_) {
      if (i == id) out.push_back(s);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> removed_;
  std::vector<std::pair<int64_t, db::MediaState>> states_;
};

// Fixture that owns the core under test and the recorders around it. The files it makes go into an
// originals folder under the library's home, apart from the cache folder, so a search of the cache
// finds only what the upload put there.
class UploadItemTest : public fake::LoggedInLibraryTest {
 protected:
  // Read in SetUp and not in a constructor, because a virtual call from the base constructor would
  // not reach the override of a derived fixture.
  virtual std::string HostName() const { return "desktop"; }

  void SetUp() override {
    LoggedInLibraryTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the lines below would go on to use a library that may not exist.
    if (HasFatalFailure()) return;
    // The core gets the wrapper, and the fixture keeps its concrete type so that tests can arm
    // lookups and set the device folders.
    host = std::make_shared<HostPlatform>(lib->platform, HostName());
    auto made = NewOrvantaCoreWithComponents(host, *lib->di);
    ASSERT_TRUE(made) << made.error().Text();
    core = *made;
    hub = std::make_shared<HubRecorder>();
    ASSERT_OK(core->RegisterGridObserver(hub));
    vm = core->GetViewModels()->UploadViewModel;
    ASSERT_NE(vm, nullptr);
    // The handler receives the whole list at each change, so an item is seen again when another
    // one moves. A state is stored only if it differs from the last one stored for that id: -5,
    // -5, -4 becomes -5, -4. This is why a test can compare the exact sequence of steps.
    vm->SetHandler([this](const viewmodels::UploadViewModel::State& s) {
      std::lock_guard lock(vmMu);
      for (const auto& item : s->items()) {
        auto& seen = vmStates[item.id()];
        if (seen.empty() || seen.back() != item.state()) seen.push_back(item.state());
      }
    });
    cacheDir = lib->platform->CacheDirectory().value();
    originals = lib->home.Join("originals");
    fs::create_directories(originals);
  }
  void TearDown() override {
    // The core may be missing when SetUp stopped early. A failed Close is recorded without leaving
    // the function, so the rest of the teardown still runs.
    if (core) {
      EXPECT_OK(core->Close());
    }
    // The core was built from the library's components, so the fixture's hold on it is dropped
    // before the base class takes the library down.
    core.reset();
    LoggedInLibraryTest::TearDown();
  }

  // A picture made by libvips; seed makes its bytes differ from every other's.
  std::string photo(const std::string& name, int seed = 0) {
    // The name may carry folders, such as sync/Trip/IMG_0001.jpg, so the parent folders are made
    // first. The seed widens the picture by 8 pixels a step: seed 0 gives 320x240, seed 2 gives
    // 336x240. Two files with equal content would be merged as duplicates, so tests that need
    // several uploads pass different seeds.
    const std::string path = originals + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    platform::image_testing::MarkedImage(320 + 8 * seed, 240).write_to_file(path.c_str());
    fs_testing::Settle(path);
    return path;
  }
  // A one-second H.264 clip.
  std::string clip(const std::string& name) {
    const std::string path = originals + "/" + name;
    MakeClip(path);
    fs_testing::Settle(path);
    return path;
  }
  // An archive holding one picture; the member's reference.
  std::string archiveMember(const std::string& archive, const std::string& member, int seed = 0) {
    // The picture is written as a plain file, packed and then deleted, which leaves the archive as
    // the only source. The reference returned is the archive's path followed by the member's, for
    // example originals/takeout.zip/Trip/IMG_0001.jpg, and does not exist as a file on disk.
    const std::string picture = photo("for_archive.jpg", seed);
    const std::string path = originals + "/" + archive;
    platform::zip_testing::WriteZip(path, {{member, fs_testing::ReadBytes(picture), true}});
    fs::remove(picture);
    return path + "/" + member;
  }

  // A row as the local import records a file: not yet read, queued or not.
  int64_t queue(const std::string& reference, int64_t type = 0, db::MediaState state = db::MediaState::Queued,
                const std::string& bucket = "") {
    // The fixed time is 14 July 2017 in UTC, well away from the dates in the file names, so a test
    // can tell a capture time read from the name from the one stored here.
    auto row = lib->repo->InsertNotImported(lib->ctx, reference, fs::path(reference).filename().string(),
                                            Time::Unix(1500000000), type, state, bucket, {}, false, false);
    EXPECT_OK(row);
    // The expectation above does not stop the helper, and reading the ID of a failed insert would
    // be invalid, so 0 stands for no row.
    if (!row) return 0;
    // Listed as the upload loop lists the media it hands on.
    vm->AddItem(row->ID, type, -5, row->FileName, reference, 0);
    return row->ID;
  }

  std::optional<db::Medium> row(int64_t id) { return lib->repo->FindMediaById(lib->ctx, id); }
  // Asking for an id the handler has not seen creates an empty entry and returns an empty list.
  std::vector<int64_t> shown(int64_t id) {
    std::lock_guard lock(vmMu);
    return vmStates[id];
  }
  // Photos and clips are created through different endpoints, so both are counted; zero therefore
  // means that neither kind of medium was started on the server.
  size_t creations() {
    return lib->fake.RequestsTo("POST", "/api/v1/media").size() +
           lib->fake.RequestsTo("POST", "/api/v1/media/video").size();
  }
  // Files of the medium in the cache (its representations, its original's folder).
  std::vector<std::string> cachedFor(int64_t id) {
    std::vector<std::string> out;
    // The id is padded to six digits, so 42 is searched for as 000042. The match is against the
    // full path, so files inside a folder named after the id are found too, whatever their own
    // names are.
    const std::string stem = fmt::format("{:06d}", id);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(cacheDir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().string().find(stem) != std::string::npos) out.push_back(it->path().string());
    }
    return out;
  }
  // What is left in the staging folders of archive members.
  std::vector<std::string> staged() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code form a folder that was never created gives an empty list instead of an
    // exception, so nothing staged and no staging folder look the same to the tests.
    for (const auto& e : fs::directory_iterator(cacheDir + "/takeout", ec)) out.push_back(e.path().string());
    return out;
  }
  std::vector<std::string> linesWith(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& l : lib->log.Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // The upload of one medium as the upload loop runs it; its error, none on success.
  Error uploadItem(const Context& ctx, const db::Medium* m,
                   const std::optional<std::vector<std::string>>& allowed = std::nullopt) {
    // Skips the row lookup and the device's folder list of ProcessUploadItem, so a test can pass a
    // null or hand-built medium, a cancelled context or its own buckets. Which outcome a success
    // had is dropped here; a test that needs it calls CoreAccess itself.
    auto outcome = core_testing::CoreAccess::UploadItem(*core, ctx, m, allowed, "all");
    return outcome ? Error() : outcome.error();
  }
  // An upload service over the host platform, so that the import's lookups go through it too.
  void importThroughHost() {
    core_testing::CoreAccess::SetUploadService(
        *core, sync::NewUploadService(lib->repo, lib->log.logger, lib->di->MediaProvider.Get(), host, *lib->client,
                                      lib->di->UploadClient(), 2));
  }

  std::shared_ptr<HostPlatform> host;
  std::shared_ptr<OrvantaCore> core;
  std::shared_ptr<HubRecorder> hub;
  std::shared_ptr<viewmodels::UploadViewModel> vm;
  // Guards vmStates, which the view model's handler fills and shown() reads.
  std::mutex vmMu;
  std::map<int64_t, std::vector<int64_t>> vmStates;
  std::string cacheDir;
  std::string originals;
};

TEST_F(UploadItemTest, QueuedPhotoIsUploadedIndexedAndReleased) {
  ASSERT_OK(lib->repo->SetBackupMode(lib->ctx, "all"));
  const int64_t id = queue(photo("IMG_20190704_120000.jpg"));

  ASSERT_OK(core->ProcessUploadItem(NewCoreContext(), id));

  auto done = row(id);
  ASSERT_TRUE(done && done->RemoteID);
  EXPECT_EQ(done->State, db::MediaState::Uploaded);
  EXPECT_EQ(lib->fake.RequestsTo("POST", "/api/v1/media").size(), 1u);
  EXPECT_EQ(lib->fake.RequestsTo("PUT", "/api/v1/media/confirm-upload").size(), 1u);
  // The row keeps the remote id as text while the fake server keys its media by number. A medium
  // the server does not hold makes at() throw, which fails the test.
  const auto held = lib->fake.WithState([&](fake::FakeState& s) { return s.media.media.at(std::stoll(*done->RemoteID)); });
  EXPECT_EQ(held.status, 1);

  // Indexed: the capture time read from the file name gives its date labels.
  auto labels = lib->repo->GetAllSearchLabelsForMedia(lib->ctx, id);
  // The expected date, 4 July 2019, can come only from the name IMG_20190704_120000.jpg, since the
  // row was inserted with a time in 2017.
  ASSERT_OK(labels);
  std::vector<std::string> dates;
  for (const auto& l : *labels) {
    if (l.LabelType == 0) dates.push_back(l.Text);
  }
  EXPECT_THAT(dates, Contains("04.07.2019"));
  EXPECT_THAT(dates, Contains("2019"));

  // The view model went through every step to 1; the hub heard Processing first and Uploaded last.
  EXPECT_THAT(shown(id), ElementsAre(-5, -4, -3, -2, 1));
  auto told = hub->States(id);
  ASSERT_FALSE(told.empty());
  // Only the ends of the hub's sequence and the presence of Confirming are fixed; unlike the view
  // model's trace, the hub's may contain repeats or further states in between.
  EXPECT_EQ(told.front(), db::MediaState::Processing);
  EXPECT_EQ(told.back(), db::MediaState::Uploaded);
  EXPECT_THAT(told, Contains(db::MediaState::Confirming));
  EXPECT_THAT(hub->Removed(), IsEmpty());

  // Nothing of the upload stays behind.
  EXPECT_THAT(cachedFor(id), IsEmpty());
  EXPECT_THAT(staged(), IsEmpty());
}

TEST_F(UploadItemTest, BackupModeAndQueueStateDecideWhetherItGoesUp) {
  // The import stores the mode's state but hands back the state the row had: a row the user
  // queued by hand goes up in manual mode too, and a row not queued waits for the loop.
  struct Case {
    const char* mode;
    db::MediaState state;
    bool uploaded;
    db::MediaState stored;
  } cases[] = {
      {"all", db::MediaState::Queued, true, db::MediaState::Uploaded},
      {"manual", db::MediaState::Queued, true, db::MediaState::Uploaded},
      {"manual", db::MediaState::NotQueued, false, db::MediaState::NotQueued},
      {"all", db::MediaState::NotQueued, false, db::MediaState::Queued},
  };
  int seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.mode, std::to_underlying(c.state)));
    ASSERT_OK(lib->repo->SetBackupMode(lib->ctx, c.mode));
    lib->fake.ClearRequests();
    const int64_t id = queue(photo(fmt::format("mode_{}.jpg", seed), seed), 0, c.state);
    // A new seed for the next case keeps its picture from matching an earlier row, which would
    // merge it instead of testing the mode.
    ++seed;

    ASSERT_OK(core->ProcessUploadItem(NewCoreContext(), id));

    auto after = row(id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->State, c.stored);
    EXPECT_EQ(after->RemoteID.has_value(), c.uploaded);
    EXPECT_TRUE(after->MetaData) << "imported either way";
    EXPECT_EQ(creations(), c.uploaded ? 1u : 0u);
    // -5 is the value queue() lists the item with, so finding it last means the view model did not
    // end on another state for an item that stayed behind.
    EXPECT_EQ(shown(id).back(), c.uploaded ? 1 : -5);
    EXPECT_THAT(cachedFor(id), IsEmpty());
  }
}

TEST_F(UploadItemTest, VanishedFileRemovesTheRow) {
  // Lookups of a plain file: 1 before the import, 2 the import's own, 3 before the upload.
  struct Case {
    const char* name;
    int lookup;
    const char* line;
  } cases[] = {
      {"before the import", 1, "local media lookup failed before import"},
      {"during the import", 2, "failed to get local media item apparently its gone now"},
      {"before the upload", 3, "local media lookup failed before upload"},
  };
  // Has to come before the traps are armed: the second lookup is made inside the import, and it is
  // counted only if the upload service uses the host platform.
  importThroughHost();
  ASSERT_OK(lib->repo->SetBackupMode(lib->ctx, "all"));
  int seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = photo(fmt::format("gone_{}.jpg", seed), seed);
    ++seed;
    const int64_t id = queue(path);
    host->Watch(path, c.lookup, HostPlatform::At::Vanish);
    // The log is emptied for each case so that the count of one matching line belongs to this case
    // and not to an earlier one.
    lib->log.writer->Clear();

    // A file that has gone is a normal end of the upload, not an error: the row is removed and the
    // call succeeds.
    ASSERT_OK(core->ProcessUploadItem(NewCoreContext(), id));

    EXPECT_FALSE(row(id)) << "the row is deleted";
    EXPECT_THAT(hub->Removed(), Contains(id));
    EXPECT_THAT(linesWith(c.line), SizeIs(1));
    EXPECT_EQ(creations(), 0u);
    EXPECT_THAT(cachedFor(id), IsEmpty());
  }
  // The recorder is not cleared between the cases, so three entries for three rows show that no
  // removal was announced twice.
  EXPECT_THAT(hub->Removed(), SizeIs(3)) << "told once per row";
}

TEST_F(UploadItemTest, FailingDeletionOfAVanishedRowIsReturned) {
  const std::string path = photo("gone.jpg");
  const int64_t id = queue(path);
  fs::remove(path);
  // The row is loaded while the context still works. ProcessUploadItem would look it up with the
  // cancelled one, so the test calls the upload step directly to reach the deletion.
  auto m = row(id);
  ASSERT_TRUE(m);
  // A cancelled run: the deletion fails with the cancellation.
  CoreContext ctx = NewCoreContext();
  ctx.Cancel();

  Error err = uploadItem(ctx, &*m);

  EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << err.Text();
  EXPECT_TRUE(row(id)) << "the row stays";
  EXPECT_THAT(linesWith("failed to delete upload item"), SizeIs(1));
  // The hub hears of the removal even though the deletion failed and the row is still there.
  EXPECT_THAT(hub->Removed(), ElementsAre(id));
}

TEST_F(UploadItemTest, SameContentUnderAnotherNameIsMergedNotUploaded) {
  // The first file is imported but not queued (manual mode), so nothing has gone up.
  const std::string first = photo("first.jpg");
  const int64_t kept = queue(first, 0, db::MediaState::NotQueued);
  ASSERT_OK(core->ProcessUploadItem(NewCoreContext(), kept));
  // The digest stored by the import is what the second file can be matched against, so the test
  // makes sure it exists before going on.
  ASSERT_TRUE(row(kept) && row(kept)->Sha1);

  const std::string second = originals + "/copy of first.jpg";
  fs::copy_file(first, second);
  fs_testing::Settle(second);
  const int64_t dup = queue(second);

  ASSERT_OK(core->ProcessUploadItem(NewCoreContext(), dup));

  EXPECT_FALSE(row(dup));
  EXPECT_TRUE(row(kept));
  EXPECT_THAT(hub->Removed(), ElementsAre(dup));
  EXPECT_THAT(linesWith("duplicate item removed"), SizeIs(1));
  EXPECT_EQ(creations(), 0u);
  // The merge ends the run before any state is reported for the duplicate; the hub hears of its
  // removal alone.
  EXPECT_THAT(hub->States(dup), IsEmpty());
}

// The library already holds the file's content: the user's own copy kept by the de-duplication
// order (not trashed, then on the service, then the oldest) takes the file; a medium received
// through a share never does and stays as it is, and the file then goes up to the account.
TEST_F(UploadItemTest, AFileWithContentTheLibraryHoldsJoinsOnlyTheUsersOwnCopy) {
  constexpr int64_t kSharer = 424242;
  // The shared rows below name this user as their owner, so the user is stored first.
  ASSERT_TRUE(lib->repo->InsertUser(lib->ctx, kSharer, "Sam", "Sharer"));
  ASSERT_OK(lib->repo->SetBackupMode(lib->ctx, "all"));
  enum class Held { Shared, SharedBySha1Alone, Trashed, NotOnService, Uploaded };
  struct Case {
    const char* name;
    std::vector<Held> held;       // rows in this order, each with the file's content
    std::optional<size_t> taker;  // the one that takes the file; none: the file goes up itself
  } cases[] = {
      {"a medium shared with the user", {Held::Shared}, std::nullopt},
      {"a shared medium found by its SHA-1", {Held::SharedBySha1Alone}, std::nullopt},
      {"a shared medium before the user's own", {Held::Shared, Held::Uploaded}, 1},
      {"the user's trashed copy before a live one", {Held::Trashed, Held::Uploaded}, 1},
      {"a copy not on the service before one on it", {Held::NotOnService, Held::Uploaded}, 1},
  };
  int seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++seed;
    const std::string path = photo(fmt::format("mine_{}.jpg", seed), seed);
    auto digests = crypto::HashFile(path);
    ASSERT_OK(digests);
    std::vector<int64_t> held;
    for (const Held h : c.held) {
      const bool shared = h == Held::Shared || h == Held::SharedBySha1Alone;
      db::Medium m;
      m.Sha1 = digests->Sha1;
      // Leaving out the XXH3 value for one kind of row means that it can be matched by SHA-1
      // alone, which covers the second way of finding equal content.
      if (h != Held::SharedBySha1Alone) m.Xxh3 = static_cast<int64_t>(crypto::XxHash3ToUint64(digests->Xxh3));
      m.FileName = shared ? "theirs.jpg" : "copy.jpg";
      m.State = h == Held::Trashed        ? db::MediaState::Trashed
                : h == Held::NotOnService ? db::MediaState::NotQueued
                                          : db::MediaState::Uploaded;
      // The number is unique across cases and rows: in the third case the second row gets 900000 +
      // 30 + 1 = 900031. A row that is not on the service gets a local file elsewhere instead of a
      // remote id.
      if (h != Held::NotOnService) m.RemoteID = std::to_string(900000 + 10 * seed + int64_t(held.size()));
      if (h == Held::NotOnService) m.LocalReference = originals + fmt::format("/elsewhere_{}.jpg", seed);
      m.FromShare = shared;
      if (shared) m.OwnerID = kSharer;
      held.push_back(db::media_testing::InsertMedium(*lib->di->Db.Get(), lib->ctx, m));
    }
    std::vector<std::optional<db::Medium>> before;
    // A snapshot before the upload lets the loop at the end prove that the rows which did not take
    // the file were left as they were.
    for (int64_t id : held) before.push_back(row(id));
    lib->fake.ClearRequests();
    const int64_t id = queue(path);

    ASSERT_OK(core->ProcessUploadItem(NewCoreContext(), id));

    if (!c.taker) {
      auto mine = row(id);
      ASSERT_TRUE(mine) << "the user's row stays";
      EXPECT_EQ(mine->State, db::MediaState::Uploaded);
      EXPECT_TRUE(mine->RemoteID);
      EXPECT_EQ(mine->LocalReference, path);
      EXPECT_EQ(creations(), 1u) << "uploaded once";
      EXPECT_EQ(lib->fake.RequestsTo("PUT", "/api/v1/media/confirm-upload").size(), 1u);
    } else {
      EXPECT_FALSE(row(id));
      // Removals from earlier cases are still in the recorder, so this checks for the id and not
      // for the whole list.
      EXPECT_THAT(hub->Removed(), Contains(id));
      EXPECT_EQ(creations(), 0u);
    }
    for (size_t i = 0; i < held.size(); ++i) {
      SCOPED_TRACE(i);
      auto after = row(held[i]);
      ASSERT_TRUE(after && before[i]);
      EXPECT_EQ(after->State, before[i]->State);
      EXPECT_EQ(after->RemoteID, before[i]->RemoteID);
      // An empty optional equals no index, so without a taker the held rows must keep their
      // references. With taker 1, row 0 keeps its own and row 1 must now point at the queued file.
      EXPECT_EQ(after->LocalReference, c.taker == i ? std::optional(path) : before[i]->LocalReference);
    }
  }
}

TEST_F(UploadItemTest, FailedCreateRequestReleasesRepresentationsAndStagedSource) {
  ASSERT_OK(lib->repo->SetBackupMode(lib->ctx, "all"));
  const int64_t id = queue(archiveMember("takeout.zip", "Trip/IMG_0001.jpg"));
  // The create request is the first step that needs the server, so by then the member has been
  // staged and its representations made, and the failure has something to clean up.
  lib->fake.Inject("POST", "/api/v1/media", fake::Injection::Answer(500, R"({"error":"boom"})"));

  Error err = core->ProcessUploadItem(NewCoreContext(), id);

  EXPECT_THAT(err.Text(), HasSubstr("failed to create media for"));
  EXPECT_THAT(linesWith("failed to upload media item"), SizeIs(1));
  auto after = row(id);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->RemoteID);
  EXPECT_EQ(shown(id).back(), -3) << "the caller marks the failure";
  // The hub ends on Queued while the view model stays at -3: the two are told of a failure by
  // different paths.
  EXPECT_EQ(hub->States(id).back(), db::MediaState::Queued) << "the upload's error reaches the hub";
  EXPECT_THAT(cachedFor(id), IsEmpty());
  EXPECT_THAT(staged(), IsEmpty());
}

TEST_F(UploadItemTest, ArchiveMemberAndClipGoUp) {
  ASSERT_OK(lib->repo->SetBackupMode(lib->ctx, "all"));
  struct Case {
    const char* name;
    std::string reference;
    int64_t type;
  } cases[] = {
      {"archive member", archiveMember("export.zip", "Album/IMG_0002.jpg", 1), 0},
      {"one-second clip", clip("clip.mp4"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = queue(c.reference, c.type);

    ASSERT_OK(core->ProcessUploadItem(NewCoreContext(), id));

    auto done = row(id);
    ASSERT_TRUE(done && done->RemoteID);
    EXPECT_EQ(done->State, db::MediaState::Uploaded);
    // The upload reads a staged copy of the member, but that copy is deleted afterwards, so the
    // row must go on naming the archive.
    EXPECT_EQ(done->LocalReference, c.reference) << "the archive path, not the staged copy";
    const auto held =
        lib->fake.WithState([&](fake::FakeState& s) { return s.media.media.at(std::stoll(*done->RemoteID)); });
    EXPECT_EQ(held.status, 1);
    if (c.type == 1) {
      ASSERT_TRUE(held.chunks.contains("1920le"));
      ASSERT_TRUE(held.chunks.contains("orig"));
      EXPECT_GE(held.chunks.at("1920le").size(), 2u) << "the init segment and at least one more";
      // The original is sent in as many pieces as the 1920le rendition, so a piece lost from
      // either of them breaks the equality.
      EXPECT_EQ(held.chunks.at("orig").size(), held.chunks.at("1920le").size());
      // The clip's working folder lies in the data directory and not in the cache, so cachedFor
      // would not notice it if it stayed behind.
      EXPECT_FALSE(fs::exists(lib->DataDirectory() + fmt::format("/uploads/{:06d}", id)));
    }
    EXPECT_EQ(shown(id).back(), 1);
    EXPECT_THAT(cachedFor(id), IsEmpty());
    EXPECT_THAT(staged(), IsEmpty());
  }
}

TEST_F(UploadItemTest, AnExceptionStillReleasesTheStagedSource) {
  ASSERT_OK(lib->repo->SetBackupMode(lib->ctx, "all"));
  importThroughHost();
  const std::string reference = archiveMember("broken.zip", "IMG_0003.jpg");
  const int64_t id = queue(reference);
  // The exception is raised at the third lookup of the member's reference and passes out through
  // ProcessUploadItem. No error return is taken on that way, so the staged copy can be released
  // only while the stack unwinds.
  host->Watch(reference, 3, HostPlatform::At::Throw);

  EXPECT_THROW((void)core->ProcessUploadItem(NewCoreContext(), id), std::runtime_error);

  EXPECT_THAT(staged(), IsEmpty());
  EXPECT_EQ(creations(), 0u);
}

TEST_F(UploadItemTest, ItemsThatCannotStart) {
  // ProcessUploadItem finds no row for this id and stops before the upload step. The checks below
  // hand their medium straight to that step, which has its own guards.
  EXPECT_EQ(core->ProcessUploadItem(NewCoreContext(), 987654).Text(), "media not found: 987654");
  EXPECT_EQ(uploadItem(lib->ctx, nullptr).Text(), "upload item is nil");
  db::Medium m;
  m.ID = 41;
  EXPECT_EQ(uploadItem(lib->ctx, &m).Text(), "upload item 41 has no local reference");
  m.LocalReference = "";
  EXPECT_EQ(uploadItem(lib->ctx, &m).Text(), "upload item 41 has no local reference");
}

// A mobile host filters by the allowed buckets (the check is skipped on iOS); the desktop never
// has any.
class BucketUploadItemTest : public UploadItemTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string HostName() const override { return GetParam(); }
};

TEST_P(BucketUploadItemTest, FolderOutsideTheAllowedBucketsRemovesTheRow) {
  const bool filters = HostName() == "android";
  const std::string folder = originals + "/sync";
  // The sync folder is registered as a root, so for a file in sync/Trip the folder compared with
  // the allowed list is Trip.
  lib->platform->SetDirectories({platform::SyncDirectory{.ID = 1, .Path = folder, .LastScan = std::nullopt}});
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> allowed;
    std::string bucket;  // the row's own, taken for an imported row
    bool imported;
    bool removed;
  } cases[] = {
      {"no list", std::nullopt, "", false, false},
      {"empty list", std::vector<std::string>{}, "", false, false},
      {"its folder allowed", std::vector<std::string>{"Trip"}, "", false, false},
      {"another folder allowed", std::vector<std::string>{"Camera"}, "", false, filters},
      // The row's bucket passes the first check; the check before the upload takes the folder.
      {"imported with an allowed bucket", std::vector<std::string>{"Camera"}, "Camera", true, filters},
  };
  int seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Log and requests are cleared because the expectations below count lines and creations for
    // one case at a time.
    lib->log.writer->Clear();
    lib->fake.ClearRequests();
    const std::string path = photo(fmt::format("sync/Trip/IMG_{:04d}.jpg", seed), seed);
    ++seed;
    const int64_t id = queue(path, 0, db::MediaState::Queued, c.bucket);
    if (c.imported) {
      auto source = lib->di->UploadService.Get()->PrepareUploadSource(id, path);
      ASSERT_OK(source);
      auto imported = lib->di->UploadService.Get()->ImportNotImportedMediaItem(lib->ctx, *row(id), {}, "all", *source);
      // The source is released before the import's result is checked; a failed assertion returns
      // from the test at once and would leave the source held.
      ASSERT_OK(source->Release());
      ASSERT_OK(imported);
      ASSERT_TRUE(row(id)->MetaData);
    }
    auto m = row(id);
    ASSERT_TRUE(m);

    // Calls CoreAccess directly because the outcome itself matters here: a row removed by the
    // filter is a success with the value OutsideBuckets, not an error.
    auto outcome = core_testing::CoreAccess::UploadItem(*core, lib->ctx, &*m, c.allowed, "all");
    ASSERT_OK(outcome);
    EXPECT_EQ(*outcome, c.removed ? sync::UploadOutcome::OutsideBuckets : sync::UploadOutcome::Uploaded);

    EXPECT_EQ(!row(id), c.removed);
    EXPECT_THAT(linesWith("removing due to upload bucket"), SizeIs(c.removed ? 1 : 0));
    if (c.imported && c.removed) {
      // This line shows that the run got past the first check and that the later one removed the
      // row.
      EXPECT_THAT(linesWith("processing needs upload"), SizeIs(1));
    }
    EXPECT_EQ(creations(), c.removed ? 0u : 1u);
  }
}

TEST_P(BucketUploadItemTest, ProcessUploadItemFiltersByTheDevicesEnabledFolders) {
  // Of the device's folders only "Camera" is enabled by default (directoryDefaultEnabled).
  const bool filters = HostName() == "android";
  // The names are joined by three bars, so this reports two folders. They are set before the first
  // upload, because ProcessUploadItem takes its allowed list from the core and not from the test.
  host->SetMediaBuckets("Trip|||Camera");
  lib->platform->SetDirectories({platform::SyncDirectory{.ID = 1, .Path = originals + "/sync", .LastScan = {}}});
  // Different seeds keep the second picture from being merged into the first, which would hide
  // whether the filter let it through.
  const int64_t trip = queue(photo("sync/Trip/IMG_0001.jpg", 1));
  const int64_t camera = queue(photo("sync/Camera/IMG_0002.jpg", 2));

  ASSERT_OK(core->ProcessUploadItem(NewCoreContext(), trip));
  ASSERT_OK(core->ProcessUploadItem(NewCoreContext(), camera));

  EXPECT_EQ(!row(trip), filters);
  // On the filtering host exactly the Trip row is announced as removed; on the other one the list
  // must be empty, since both files go up.
  EXPECT_EQ(hub->Removed(), filters ? std::vector<int64_t>{trip} : std::vector<int64_t>{});
  ASSERT_TRUE(row(camera));
  EXPECT_TRUE(row(camera)->RemoteID);
  EXPECT_EQ(creations(), filters ? 1u : 2u);
}

// Each host name runs both tests of the fixture: android takes the filtering branch and iOS the
// one where the same allowed lists change nothing.
INSTANTIATE_TEST_SUITE_P(Hosts, BucketUploadItemTest, ::testing::Values("android", "iOS"));

}  // namespace
}  // namespace orvanta::core
