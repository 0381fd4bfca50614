#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/core.h"
#include "core/core_testing.h"
#include "crypto/envelope.h"
#include "crypto/hash.h"
#include "db/models.h"
#include "db/repo.h"
#include "platform/desktop_platform.h"
#include "platform/forwarding_testing.h"
#include "platform/host.h"
#include "platform/image_testing.h"
#include "platform/tools_testing.h"
#include "platform/zip_testing.h"
#include "sync/upload_service.h"
#include "testing/fixtures.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/fs_testing.h"
#include "viewmodels/app_view_model.h"
#include "viewmodels/sync_view_model.h"
#include "viewmodels/upload_view_model.h"

namespace orvanta::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using platform::tools_testing::MakeClip;

constexpr auto kLimit = std::chrono::seconds(60);

// The library's platform with a chosen worker count and connection type. It records the
// references the core looks up, in order, and can run a hook at the first lookup of a reference
// or hold every lookup at a gate while it counts how many are held at once.
class LoopPlatform final : public platform::forwarding_testing::ForwardingPlatform {
 public:
  explicit LoopPlatform(std::shared_ptr<platform::Platform> p) : ForwardingPlatform(std::move(p)) {}

  Result<int> GetWorkerCount() override {
    std::lock_guard lock(mu_);
    return workers_;
  }
  std::string GetConnectionType() override {
    std::function<void()> hook;
    std::string connection;
    {
      std::lock_guard lock(mu_);
      hook = std::exchange(onConnection_, nullptr);
      connection = connection_;
    }
    if (hook) hook();
    return connection;
  }
  Result<platform::LocalMediaItem> LocalMediaItem(const std::string& reference) override {
    std::function<void()> hook;
    {
      std::unique_lock lock(mu_);
      if (seen_.insert(reference).second) {
        order_.push_back(reference);
        if (auto it = hooks_.find(reference); it != hooks_.end()) hook = it->second;
      }
      if (auto it = counted_.find(reference); it != counted_.end() && --it->second.first == 0) {
        hook = std::move(it->second.second);
        counted_.erase(it);
      }
      if (gated_) {
        ++inside_;
        maxInside_ = std::max(maxInside_, inside_);
        changed_.notify_all();
        changed_.wait(lock, [&] { return !gated_; });
        --inside_;
      }
    }
    if (hook) hook();
    return ForwardingPlatform::LocalMediaItem(reference);
  }

  void SetWorkers(int n) {
    std::lock_guard lock(mu_);
    workers_ = n;
  }
  void SetConnection(std::string c) {
    std::lock_guard lock(mu_);
    connection_ = std::move(c);
  }
  // Runs once, at the next connection check.
  void OnNextConnectionCheck(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    onConnection_ = std::move(hook);
  }
  void OnFirstLookup(const std::string& reference, std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hooks_[reference] = std::move(hook);
  }
  // Runs once, at the nth lookup of the reference from now on.
  void OnLookup(const std::string& reference, int nth, std::function<void()> hook) {
    std::lock_guard lock(mu_);
    counted_[reference] = {nth, std::move(hook)};
  }
  // References in the order of their first lookup; forgets them.
  std::vector<std::string> TakeOrder() {
    std::lock_guard lock(mu_);
    seen_.clear();
    return std::exchange(order_, {});
  }
  void CloseGate() {
    std::lock_guard lock(mu_);
    gated_ = true;
    maxInside_ = 0;
  }
  // Waits within the limit until n lookups are held at once.
  bool WaitInside(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kLimit, [&] { return inside_ >= n; });
  }
  // Opens the gate; the most lookups held at once since it closed.
  int OpenGate() {
    std::lock_guard lock(mu_);
    gated_ = false;
    changed_.notify_all();
    return maxInside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int workers_ = 3;
  std::string connection_ = "wifi";
  std::function<void()> onConnection_;
  std::map<std::string, std::function<void()>> hooks_;
  std::map<std::string, std::pair<int, std::function<void()>>> counted_;
  std::set<std::string> seen_;
  std::vector<std::string> order_;
  bool gated_ = false;
  int inside_ = 0;
  int maxInside_ = 0;
};

// Runs a hook once, when the hub first reports the medium in the state: queued again as its failed
// attempt is reported, processing once its file was hashed and before it is sent.
class StateHook final : public GridObserver {
 public:
  StateHook(int64_t id, db::MediaState state, std::function<void()> hook)
      : id_(id), state_(state), hook_(std::move(hook)) {}
  std::string Identifier() const override {
    return fmt::format("state_hook_{}_{}", id_, std::to_underlying(state_));
  }
  void MediaAdded(const MediaItem&) override {}
  void MediaHideChanged(int64_t, bool) override {}
  void MediaLikeChanged(int64_t, bool) override {}
  void MediaRemoved(int64_t) override {}
  void MediaStateUpdated(int64_t id, db::MediaState state) override {
    if (id == id_ && state == state_ && !ran_.exchange(true)) hook_();
  }
  void MediaThumbUpdated(int64_t, const std::string&) override {}
  void ReloadGrid() override {}

 private:
  const int64_t id_;
  const db::MediaState state_;
  const std::function<void()> hook_;
  std::atomic<bool> ran_ = false;
};

class UploadLoopTest : public fake::LoggedInLibraryTest {
 protected:
  void SetUp() override {
    LoggedInLibraryTest::SetUp();
    if (HasFatalFailure()) return;
    host = std::make_shared<LoopPlatform>(lib->platform);
    originals = lib->home.Join("originals");
    fs::create_directories(originals);
    ASSERT_OK(lib->repo->SetBackupMode(lib->ctx, "all"));
  }
  void TearDown() override {
    if (core) {
      EXPECT_OK(core->Close());
    }
    core.reset();
    LoggedInLibraryTest::TearDown();
  }
  // The core over the platform as the test has set it up.
  void Build() {
    auto made = NewOrvantaCoreWithComponents(host, *lib->di);
    ASSERT_TRUE(made) << made.error().Text();
    core = *made;
  }

  std::string photo(const std::string& name, int seed) {
    const std::string path = originals + "/" + name;
    platform::image_testing::MarkedImage(320 + 8 * seed, 240).write_to_file(path.c_str());
    fs_testing::Settle(path);
    return path;
  }
  std::string clip(const std::string& name, int seed) {
    const std::string path = originals + "/" + name;
    MakeClip(path, {.width = 320 + 16 * seed});
    fs_testing::Settle(path);
    return path;
  }
  // A file whose import fails: it is no picture (each its own bytes, so none is a copy of another).
  std::string broken(const std::string& name) {
    const std::string path = originals + "/" + name;
    std::ofstream(path) << "not a picture: " << name;
    fs_testing::Settle(path);
    return path;
  }
  // A photo whose frame header is gone: its tags read, its pixels do not.
  std::string damaged(const std::string& name) {
    const std::string path = photo(name, 0);
    std::string bytes = ReadFile(path).value_or("");
    const size_t frame = bytes.find("\xFF\xC0");
    EXPECT_NE(frame, std::string::npos);
    if (frame != std::string::npos) std::fill_n(bytes.begin() + int64_t(frame), 19, '\0');
    EXPECT_OK(WriteFileAtomic(path, bytes));
    fs_testing::Settle(path);
    return path;
  }
  // A path with no file behind it: the item's first lookup fails and its row goes.
  std::string missing(const std::string& name) { return originals + "/" + name; }

  int64_t queue(const std::string& reference, int64_t type = 0) {
    auto row = lib->repo->InsertNotImported(lib->ctx, reference, fs::path(reference).filename().string(),
                                            Time::Unix(1500000000), type, db::MediaState::Queued, "", {}, false, false);
    EXPECT_OK(row);
    return row ? row->ID : 0;
  }
  std::optional<db::Medium> row(int64_t id) { return lib->repo->FindMediaById(lib->ctx, id); }
  // The media waiting for an upload, as the window counts them.
  int64_t notUploaded() {
    auto info = core->MediaInfo();
    EXPECT_TRUE(info);
    return info ? info->NotUploaded : -1;
  }
  void setErrorCount(int64_t id, int count) {
    ASSERT_TRUE(lib->di->Db.Get()->ExecContext(lib->ctx, "UPDATE media SET error_count = ? WHERE id = ?", count, id));
  }

  void runDefault() {
    core->StarUploads();
    core->WaitForUploads();
  }
  // The media creations in the order the fake got them: "photo" or "video".
  std::vector<std::string> creations() {
    std::vector<std::string> out;
    for (const auto& r : lib->fake.Requests()) {
      if (r.method != "POST") continue;
      if (r.path == "/api/v1/media") out.push_back("photo");
      if (r.path == "/api/v1/media/video") out.push_back("video");
    }
    return out;
  }
  std::vector<std::string> linesWith(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& l : lib->log.Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // The final sync pass pulls the service's media once.
  size_t pulls() { return lib->fake.RequestsTo("GET", "/api/v1/sync/media").size(); }
  viewmodels::UploadViewModel::State upload() { return core->GetViewModels()->UploadViewModel->Render(); }
  // What the service holds: each confirmed item's name, its record's XXH3 and its original as
  // stored, opened (a video's parts joined in order).
  struct Held {
    std::string name;
    uint64_t xxh3 = 0;
    std::string original;
  };
  std::vector<Held> held() {
    const auto [items, stored] =
        lib->fake.WithState([](fake::FakeState& s) { return std::pair(s.media.media, s.storage.objects); });
    std::vector<Held> out;
    for (const auto& [id, item] : items) {
      if (item.status != 1) continue;
      auto opened = fake::OpenFakeMedia(fake::SharedTestAccount(), item);
      EXPECT_OK(opened);
      if (!opened) continue;
      Held h{.name = opened->metadata.Name, .xxh3 = opened->metadata.XXH3Hash.value_or(0)};
      const std::string prefix = std::to_string(id) + "/";
      for (const auto& [key, sealed] : stored) {
        if (key != prefix + "orig" && !key.starts_with(prefix + "chunks/orig/")) continue;
        auto plain = crypto::Decrypt(Bytes(sealed.begin(), sealed.end()), opened->mediaKey);
        EXPECT_OK(plain);
        if (plain) h.original.append(plain->begin(), plain->end());
      }
      out.push_back(std::move(h));
    }
    return out;
  }
  std::vector<Held> heldNamed(const std::string& name) {
    std::vector<Held> out;
    for (Held& h : held()) {
      if (h.name == name) out.push_back(std::move(h));
    }
    return out;
  }
  // Items announced and never confirmed nor withdrawn.
  int64_t announcedLeft() {
    return lib->fake.WithState([](fake::FakeState& s) {
      return std::count_if(s.media.media.begin(), s.media.media.end(),
                           [](const auto& m) { return m.second.status == 0; });
    });
  }
  static uint64_t xxh3Of(const std::string& bytes) {
    crypto::Hasher h;
    h.Update({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    auto sums = h.Finish();
    EXPECT_OK(sums);
    return sums ? crypto::XxHash3ToUint64(sums->Xxh3) : 0;
  }
  void sequential() { ASSERT_OK(lib->repo->SetSetting(lib->ctx, "feature_disable_parallel_processing", "true")); }
  int concurrency() { return core_testing::CoreAccess::UploadService(*core)->currentUploadConcurrency(); }

  std::shared_ptr<LoopPlatform> host;
  std::shared_ptr<OrvantaCore> core;
  std::string originals;
};

TEST_F(UploadLoopTest, WithNothingQueuedTheRunBuildsItsPoolAndEndsFinished) {
  Build();
  core->GetViewModels()->SyncViewModel->SetLastError(Error("an old failure"));

  runDefault();

  auto state = upload();
  EXPECT_EQ(state->total_items(), 0);
  EXPECT_TRUE(state->finished());
  EXPECT_FALSE(state->running());
  EXPECT_TRUE(core->GetViewModels()->SyncViewModel->Render()->last_error().empty());
  EXPECT_FALSE(core->GetViewModels()->AppViewModel->Render()->wakelockactive());
  EXPECT_THAT(linesWith("msg=\"Creating unified worker pool for batched upload\" workers=3 maxVideoWorkers=1 "
                        "maxGlobalWorkers=5 mode=default"),
              SizeIs(1));
  EXPECT_THAT(linesWith("Waiting for all batches to complete"), SizeIs(1));
  EXPECT_THAT(host->TakeOrder(), IsEmpty());
  EXPECT_EQ(core_testing::CoreAccess::Sync(*core).currentUploadMode(), "default");
  EXPECT_EQ(pulls(), 1u) << "the final sync pass ran";
  EXPECT_THAT(linesWith("skipping remote sync"), IsEmpty());
}

TEST_F(UploadLoopTest, SequentialRunHandsOnEveryTypeInPagesByIdPhotosFirst) {
  sequential();
  // Clips first, so their ids are the lowest: the type order wins over the ids.
  std::vector<std::string> clips;
  for (int i = 0; i < 3; ++i) clips.push_back(clip(fmt::format("clip{}.mp4", i), i));
  std::vector<int64_t> clipIds;
  for (const auto& c : clips) clipIds.push_back(queue(c, 1));
  // 250 photos, of which those at the page edges are real and the others fail their import.
  const std::set<int> real = {0, 99, 100, 199, 200, 249};
  std::vector<std::string> photos;
  std::vector<int64_t> photoIds;
  for (int i = 0; i < 250; ++i) {
    const std::string name = fmt::format("p{:03d}.jpg", i);
    photos.push_back(real.contains(i) ? photo(name, i) : broken(name));
    photoIds.push_back(queue(photos.back()));
  }
  Build();

  runDefault();

  std::vector<std::string> expected = photos;
  expected.insert(expected.end(), clips.begin(), clips.end());
  EXPECT_THAT(host->TakeOrder(), ElementsAreArray(expected)) << "each medium once, by type then id";
  EXPECT_THAT(creations(), ElementsAre("photo", "photo", "photo", "photo", "photo", "photo", "video", "video", "video"));
  for (int i = 0; i < 250; ++i) {
    auto m = row(photoIds[i]);
    ASSERT_TRUE(m) << i;
    if (real.contains(i)) {
      EXPECT_EQ(m->State, db::MediaState::Uploaded) << i;
    } else {
      EXPECT_EQ(m->ErrorCount, 1) << i;
      EXPECT_TRUE(m->ErrorMessage && !m->ErrorMessage->empty()) << i;
    }
  }
  for (int64_t id : clipIds) EXPECT_EQ(row(id)->State, db::MediaState::Uploaded);
  auto state = upload();
  EXPECT_EQ(state->total_items(), 253);
  EXPECT_TRUE(state->finished());
  EXPECT_THAT(state->items(), SizeIs(244)) << "the failed items stay listed";
  EXPECT_THAT(linesWith("failed to process upload item"), SizeIs(244));
  EXPECT_THAT(linesWith("Creating unified worker pool"), IsEmpty());
  EXPECT_THAT(linesWith("Waiting for all batches to complete"), IsEmpty());
}

TEST_F(UploadLoopTest, MediumAtTheErrorLimitWaitsForTheNextRunsReset) {
  sequential();
  const std::string first = missing("a.jpg");
  const std::string second = missing("b.jpg");
  queue(first);
  const int64_t limited = queue(second);
  Build();
  // The connection check comes after the run's reset and before its count.
  host->OnNextConnectionCheck([&] { setErrorCount(limited, 3); });

  runDefault();

  EXPECT_THAT(host->TakeOrder(), ElementsAre(first));
  EXPECT_EQ(upload()->total_items(), 1);
  ASSERT_TRUE(row(limited));

  runDefault();

  EXPECT_THAT(host->TakeOrder(), ElementsAre(second));
}

TEST_F(UploadLoopTest, AFileThatCannotBeDecodedFailsOnceAndWaitsForAChangeOrTheUser) {
  sequential();
  const std::string bad = damaged("bad.jpg");
  const std::string other = broken("other.jpg");
  const std::string good = photo("good.jpg", 1);
  const int64_t badId = queue(bad);
  const int64_t otherId = queue(other);
  queue(good);
  Build();

  runDefault();
  EXPECT_THAT(host->TakeOrder(), ElementsAre(bad, other, good));
  EXPECT_THAT(linesWith("file cannot be decoded, not tried again until it changes"), SizeIs(2));
  for (int64_t id : {badId, otherId}) {
    EXPECT_EQ(row(id)->ErrorCount, 1) << id;
    EXPECT_EQ(row(id)->State, db::MediaState::Queued) << id;
  }
  EXPECT_EQ(notUploaded(), 0) << "nothing waits for the next run";

  // Neither the next run nor the resets of a start or a sync pass try them again; they stay
  // shown as failed, listed by the run that does not try them, with their messages.
  ASSERT_OK(core->ResetUploadErrors());
  runDefault();
  EXPECT_THAT(host->TakeOrder(), IsEmpty());
  EXPECT_EQ(upload()->total_items(), 0);
  auto listed = upload();
  ASSERT_THAT(listed->items(), SizeIs(2));
  for (const ::UploadItem& item : listed->items()) {
    SCOPED_TRACE(item.local_reference());
    EXPECT_TRUE(item.id() == badId || item.id() == otherId);
    EXPECT_EQ(item.state(), ::UPLOAD_ITEM_STATE_FAILED);
    EXPECT_EQ(item.error_message(), *row(item.id())->ErrorMessage);
    EXPECT_EQ(item.local_reference(), item.id() == badId ? bad : other);
  }
  EXPECT_EQ(listed->finished_items(), 0) << "listing counts nothing";
  EXPECT_EQ(listed->pending_items(), 0);
  EXPECT_EQ(row(badId)->ErrorCount, 1);
  EXPECT_TRUE(row(badId)->ErrorMessage && !row(badId)->ErrorMessage->empty());
  auto failed = lib->repo->GetFailedUploads(lib->ctx);
  ASSERT_OK(failed);
  EXPECT_THAT(*failed, SizeIs(2));
  EXPECT_THAT(creations(), ElementsAre("photo"));

  // Registered again unchanged, nothing changes; changed, the file is tried again.
  ASSERT_OK(core->AddLocalMediaItem(lib->ctx, bad, "", 0, ""));
  runDefault();
  EXPECT_THAT(host->TakeOrder(), IsEmpty());
  platform::image_testing::MarkedImage(400, 300).write_to_file(bad.c_str());
  fs_testing::Settle(bad);
  ASSERT_OK(core->AddLocalMediaItem(lib->ctx, bad, "", 0, ""));
  EXPECT_THAT(linesWith("file changed since it could not be decoded, trying it again"), SizeIs(1));
  runDefault();
  EXPECT_THAT(host->TakeOrder(), ElementsAre(bad));
  EXPECT_EQ(row(badId)->State, db::MediaState::Uploaded);

  // The user asks: the other one is tried again, and fails once more.
  ASSERT_OK(core->RetryFailedUploads());
  EXPECT_EQ(notUploaded(), 1);
  runDefault();
  EXPECT_THAT(host->TakeOrder(), ElementsAre(other));
  EXPECT_EQ(row(otherId)->ErrorCount, 1);
  EXPECT_EQ(notUploaded(), 0);
}

// A photo whose copy stalled long enough to look complete fails for its content when it is
// tried. The copy ends right after: the complete file is not the one that failed, so the next
// scan queues it again and the next run uploads it, once.
TEST_F(UploadLoopTest, APhotoCompletedAfterItFailedHalfWrittenIsTriedAgain) {
  sequential();
  const std::string path = photo("copied.jpg", 1);
  const std::string whole = ReadFile(path).value_or("");
  const size_t frame = whole.find("\xFF\xC0");
  ASSERT_NE(frame, std::string::npos);
  // The copy has come as far as the frame header.
  ASSERT_OK(WriteFileAtomic(path, whole.substr(0, frame)));
  fs_testing::Settle(path);
  const int64_t id = queue(path);
  Build();
  ASSERT_OK(core->RegisterGridObserver(std::make_shared<StateHook>(id, db::MediaState::Queued, [&] {
    std::ofstream(path, std::ios::binary | std::ios::app) << whole.substr(frame);
    fs_testing::Settle(path);
  })));

  runDefault();
  EXPECT_THAT(linesWith("file cannot be decoded, not tried again until it changes"), SizeIs(1));
  ASSERT_EQ(ReadFile(path).value_or(""), whole) << "the copy ended";
  EXPECT_THAT(creations(), IsEmpty());

  ASSERT_OK(core->AddLocalMediaItem(lib->ctx, path, "", 0, ""));
  EXPECT_THAT(linesWith("file changed since it could not be decoded, trying it again"), SizeIs(1));
  runDefault();
  EXPECT_EQ(row(id)->State, db::MediaState::Uploaded);
  EXPECT_THAT(creations(), ElementsAre("photo"));
}

// A file whose copy goes on while a run reads it: the run sends none of it and counts no
// failure, and once the copy has ended the next run sends the whole file, once, under the hashes
// of what it sent. The copy stalls over the run after writing moments before it, or goes on
// (in a file whose times look old, as a copy keeping its source's times leaves them) after the
// run first looked at the file, or after the run hashed it.
TEST_F(UploadLoopTest, AFileStillBeingCopiedInReachesTheServiceWholeOnceTheCopyHasEnded) {
  sequential();
  // A fast-start MP4 (its index before its frames), which the probe reads from its first part.
  auto fastStartClip = [&](int seed) {
    const std::string made = lib->home.Join("made.mp4"), moved = lib->home.Join("moved.mp4");
    MakeClip(made, {.width = 320 + 16 * seed, .seconds = 2});
    platform::tools_testing::Ffmpeg({"-i", made, "-c", "copy", "-movflags", "+faststart", moved});
    return ReadFile(moved).value_or("");
  };
  auto jpeg = [&](int seed) { return ReadFile(photo("made.jpg", seed)).value_or(""); };
  enum class Goes { AfterTheRun, AfterTheFirstLook, AfterTheHash };
  struct Case {
    std::string name;
    std::string whole;  // each its own content, so that none is a copy of another
    int64_t type;
    Goes goesOn;
  } cases[] = {
      {"stalled.jpg", jpeg(1), 0, Goes::AfterTheRun},
      {"looked.jpg", jpeg(2), 0, Goes::AfterTheFirstLook},
      {"hashed.jpg", jpeg(3), 0, Goes::AfterTheHash},
      {"stalled.mp4", fastStartClip(1), 1, Goes::AfterTheRun},
      {"looked.mp4", fastStartClip(2), 1, Goes::AfterTheFirstLook},
      {"hashed.mp4", fastStartClip(3), 1, Goes::AfterTheHash},
  };
  Build();
  size_t changing = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& whole = c.whole;
    ASSERT_FALSE(whole.empty());
    const std::string path = originals + "/" + c.name;
    const size_t cut = whole.size() * 6 / 10;
    ASSERT_OK(WriteFileAtomic(path, whole.substr(0, cut)));
    const int64_t id = queue(path, c.type);
    auto copyEnds = [&, path] {
      std::ofstream(path, std::ios::binary | std::ios::app) << whole.substr(cut);
      fs_testing::Settle(path);
    };
    if (c.goesOn == Goes::AfterTheFirstLook) {
      fs_testing::Settle(path);
      // The second look at the file: the run's own, once the upload screen has listed it.
      host->OnLookup(path, 2, copyEnds);
    } else if (c.goesOn == Goes::AfterTheHash) {
      fs_testing::Settle(path);
      ASSERT_OK(core->RegisterGridObserver(std::make_shared<StateHook>(id, db::MediaState::Processing, copyEnds)));
    }

    runDefault();
    EXPECT_THAT(heldNamed(c.name), IsEmpty());
    if (c.goesOn == Goes::AfterTheRun) copyEnds();
    ASSERT_EQ(ReadFile(path).value_or(""), whole) << "the copy ended";
    EXPECT_EQ(row(id)->State, db::MediaState::Queued);
    EXPECT_EQ(row(id)->ErrorCount, 0);
    EXPECT_THAT(linesWith("file is still being written, left for a later run"), SizeIs(++changing));

    runDefault();
    auto sent = heldNamed(c.name);
    ASSERT_THAT(sent, SizeIs(1));
    EXPECT_EQ(sent[0].original.size(), whole.size());
    EXPECT_TRUE(sent[0].original == whole);
    EXPECT_EQ(sent[0].xxh3, xxh3Of(whole));
    EXPECT_EQ(row(id)->State, db::MediaState::Uploaded);
  }
  EXPECT_EQ(announcedLeft(), 0) << "the attempts sent nothing: their announcements were withdrawn";
}

// A photo rewritten in place, with its size and times as they were, between its hash and its
// upload: the bytes sent are not those hashed, so the run sends nothing; the next run sends the
// new content under its own hashes, and a later copy of the old content is a photo of its own.
TEST_F(UploadLoopTest, AFileRewrittenUnderTheUploadGoesUpUnderItsOwnHashesAndTheOldContentStillGoesUp) {
  sequential();
  const std::string path = photo("rewritten.jpg", 6);
  const std::string before = ReadFile(path).value_or("");
  // The second step of the first quantization table (after the marker, its length and the table's
  // id): a picture still, with other bytes of the same length.
  const size_t dqt = before.find("\xFF\xDB");
  ASSERT_NE(dqt, std::string::npos);
  std::string after = before;
  after[dqt + 6] ^= 0x01;
  ASSERT_NE(after[dqt + 6], 0);
  fs_testing::Settle(path);
  const auto times = fs::last_write_time(path);
  const int64_t id = queue(path);
  Build();
  ASSERT_OK(core->RegisterGridObserver(std::make_shared<StateHook>(id, db::MediaState::Processing, [&] {
    std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << after;
    fs::last_write_time(path, times);
  })));

  runDefault();
  ASSERT_EQ(ReadFile(path).value_or(""), after);
  ASSERT_EQ(fs::last_write_time(path), times);
  EXPECT_THAT(held(), IsEmpty());
  EXPECT_EQ(row(id)->ErrorCount, 0);

  runDefault();
  auto sent = heldNamed("rewritten.jpg");
  ASSERT_THAT(sent, SizeIs(1));
  EXPECT_TRUE(sent[0].original == after);
  EXPECT_EQ(sent[0].xxh3, xxh3Of(after));

  const std::string copy = originals + "/copy.jpg";
  ASSERT_OK(WriteFileAtomic(copy, before));
  fs_testing::Settle(copy);
  const int64_t copyId = queue(copy);
  runDefault();
  auto old = heldNamed("copy.jpg");
  ASSERT_THAT(old, SizeIs(1));
  EXPECT_TRUE(old[0].original == before);
  EXPECT_EQ(old[0].xxh3, xxh3Of(before));
  EXPECT_EQ(row(copyId)->State, db::MediaState::Uploaded);
  EXPECT_THAT(held(), SizeIs(2));
}

// A second copy of a photo still being written while a run uploads the first: the copy is sent
// by no run while it changes, and once complete it is the same photo, which the service holds
// once.
TEST_F(UploadLoopTest, ACopyStillRunningDuringARunIsNotSentAgainOnceComplete) {
  sequential();
  const std::string first = photo("first.jpg", 7);
  const std::string whole = ReadFile(first).value_or("");
  fs_testing::Settle(first);
  const std::string second = originals + "/second.jpg";
  const size_t cut = whole.size() * 6 / 10;
  ASSERT_OK(WriteFileAtomic(second, whole.substr(0, cut)));
  fs_testing::Settle(second);
  queue(first);
  const int64_t secondId = queue(second);
  Build();
  ASSERT_OK(core->RegisterGridObserver(std::make_shared<StateHook>(secondId, db::MediaState::Processing, [&] {
    std::ofstream(second, std::ios::binary | std::ios::app) << whole.substr(cut);
    fs_testing::Settle(second);
  })));

  runDefault();
  ASSERT_EQ(ReadFile(second).value_or(""), whole);
  runDefault();

  auto sent = held();
  ASSERT_THAT(sent, SizeIs(1));
  EXPECT_TRUE(sent[0].original == whole);
  EXPECT_EQ(sent[0].xxh3, xxh3Of(whole));
  EXPECT_FALSE(row(secondId)) << "merged into the row of the same photo";
  EXPECT_EQ(announcedLeft(), 0);
}

// A file named as a video that ffprobe refuses fails for its content as a picture does: once, and
// it is not read again while it is unchanged, neither by the next run nor when registered again.
TEST_F(UploadLoopTest, AVideoTheProbeRefusesFailsOnceAndIsNotReadAgainUntilItChanges) {
  sequential();
  const std::string path = originals + "/refused.mp4";
  std::ofstream(path, std::ios::binary) << std::string(64 << 10, 'x');
  fs_testing::Settle(path);
  const int64_t id = queue(path, 1);
  Build();

  runDefault();
  EXPECT_THAT(host->TakeOrder(), ElementsAre(path));
  EXPECT_THAT(linesWith("file cannot be decoded, not tried again until it changes"), SizeIs(1));
  EXPECT_EQ(row(id)->ErrorCount, 1);

  ASSERT_OK(core->ResetUploadErrors());
  runDefault();
  ASSERT_OK(core->AddLocalMediaItem(lib->ctx, path, "", 1, ""));
  runDefault();
  EXPECT_THAT(host->TakeOrder(), IsEmpty());
  EXPECT_THAT(creations(), IsEmpty());
}

// Pictures refused for their headers fail as files that cannot be decoded do: once, shown failed,
// and not again in later runs. A header declaring more pixels than any photo has (PNGs declaring
// 30000 x 30000 whose data ends after a few dozen bytes), as a file and as an archive member, and
// a header cut short.
TEST_F(UploadLoopTest, PicturesRefusedForTheirHeadersFailOnceAndWaitForAChangeOrTheUser) {
  sequential();
  const std::vector<uint8_t> declared = platform::image_testing::DeclaredPng(30000, 30000);
  const std::string huge = originals + "/huge.png";
  platform::image_testing::WriteBytes(huge, declared);
  fs_testing::Settle(huge);
  // Bytes of its own, so that it is no duplicate of the file.
  platform::zip_testing::WriteZip(originals + "/archive.zip",
                                  {{"Photos/huge.png", platform::image_testing::DeclaredPng(30000, 29999), true}});
  const std::string member = originals + "/archive.zip/Photos/huge.png";
  const std::string cut = originals + "/cut.png";
  platform::image_testing::WriteBytes(cut, std::vector<uint8_t>(declared.begin(), declared.begin() + 30));
  fs_testing::Settle(cut);
  const std::string good = photo("good.jpg", 1);
  struct Case {
    std::string reference;
    std::string error;  // a part of the error shown
    int64_t id = 0;
  } cases[] = {
      {huge, "image too large: 30000x30000 pixels"}, {member, "image too large: 30000x29999 pixels"}, {cut, "cut.png"}};
  for (Case& c : cases) c.id = queue(c.reference);
  queue(good);
  Build();

  runDefault();
  EXPECT_THAT(host->TakeOrder(), ElementsAre(huge, member, cut, good));
  EXPECT_THAT(linesWith("file cannot be decoded, not tried again until it changes"), SizeIs(3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    auto refused = row(c.id);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->ErrorCount, 1);
    EXPECT_EQ(refused->State, db::MediaState::Queued);
    EXPECT_THAT(refused->ErrorMessage.value_or(""), HasSubstr(c.error));
  }
  EXPECT_EQ(notUploaded(), 0) << "nothing waits for the next run";

  ASSERT_OK(core->ResetUploadErrors());
  runDefault();
  EXPECT_THAT(host->TakeOrder(), IsEmpty());
  for (const Case& c : cases) EXPECT_EQ(row(c.id)->ErrorCount, 1) << c.reference;
  EXPECT_THAT(creations(), ElementsAre("photo"));
}

// A registered photo replaced by what is no regular file before its upload (a named pipe that no
// one writes to, a folder) fails at once for its content: the run ends, the others are uploaded,
// and later runs leave it until it changes.
TEST_F(UploadLoopTest, AFileReplacedByAPipeOrAFolderFailsAtOnceForItsContent) {
  sequential();
  const std::string pipe = photo("pipe.jpg", 1);
  const std::string folder = photo("folder.jpg", 2);
  const std::string good = photo("good.jpg", 3);
  const std::vector<int64_t> refused = {queue(pipe), queue(folder)};
  queue(good);
  fs::remove(pipe);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::remove(folder);
  fs::create_directory(folder);
  Build();

  core->StarUploads();
  auto waited = std::async(std::launch::async, [&] { core->WaitForUploads(); });
  if (waited.wait_for(kLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the run waits on the pipe";
    // Writers that come and go let each reader of the pipe on, so that the run can end.
    while (waited.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      if (Result<UniqueFd> writer = OpenFile(pipe, O_WRONLY | O_NONBLOCK)) (void)writer->Close(pipe);
    }
  }
  waited.get();

  EXPECT_THAT(linesWith("file cannot be decoded, not tried again until it changes"), SizeIs(2));
  for (int64_t id : refused) {
    auto medium = row(id);
    ASSERT_TRUE(medium) << id;
    EXPECT_EQ(medium->ErrorCount, 1) << id;
    EXPECT_EQ(medium->State, db::MediaState::Queued) << id;
    EXPECT_THAT(medium->ErrorMessage.value_or(""), HasSubstr("not a regular file")) << id;
  }
  EXPECT_THAT(creations(), ElementsAre("photo"));
  host->TakeOrder();

  ASSERT_OK(core->ResetUploadErrors());
  runDefault();
  EXPECT_THAT(host->TakeOrder(), IsEmpty());
}

// A member of an archive refused for its content waits for its archive to change: the archive
// rewritten with a photo in its place, the member is tried again and uploaded.
TEST_F(UploadLoopTest, AnArchiveMemberRefusedForItsContentIsTriedAgainOnceItsArchiveChanges) {
  sequential();
  const std::string archive = originals + "/archive.zip";
  platform::zip_testing::WriteZip(archive, {{"Photos/a.png", platform::image_testing::DeclaredPng(30000, 30000)}});
  const std::string member = archive + "/Photos/a.png";
  const int64_t id = queue(member);
  Build();

  runDefault();
  EXPECT_THAT(linesWith("file cannot be decoded, not tried again until it changes"), SizeIs(1));
  ASSERT_OK(core->AddLocalMediaItem(lib->ctx, member, "", 0, ""));
  EXPECT_THAT(linesWith("file changed since it could not be decoded, trying it again"), IsEmpty()) << "unchanged";
  host->TakeOrder();
  runDefault();
  EXPECT_THAT(host->TakeOrder(), IsEmpty());

  const std::string png = originals + "/a.png";
  platform::image_testing::MarkedImage(320, 240).write_to_file(png.c_str());
  auto bytes = ReadFile(png);
  ASSERT_OK(bytes);
  fs::remove(png);
  platform::zip_testing::WriteZip(archive, {{"Photos/a.png", std::vector<uint8_t>(bytes->begin(), bytes->end())}});
  ASSERT_OK(core->AddLocalMediaItem(lib->ctx, member, "", 0, ""));
  EXPECT_THAT(linesWith("file changed since it could not be decoded, trying it again"), SizeIs(1));
  runDefault();
  EXPECT_THAT(host->TakeOrder(), ElementsAre(member));
  EXPECT_EQ(row(id)->State, db::MediaState::Uploaded);
  EXPECT_THAT(creations(), ElementsAre("photo"));
}

// A sync folder on a disk that is not mounted: its files cannot be found. Their rows go quietly,
// without a failed attempt each, and the library forgets their paths, so that the scan after the
// disk is back hands them on again; the paths of files not queued stay known.
TEST_F(UploadLoopTest, RowsOfAFolderThatIsNotThereGoAndTheirPathsAreForgotten) {
  sequential();
  const std::string disk = lib->home.Join("disk");
  const std::string folder = disk + "/Pictures";
  fs::create_directories(folder + "/2024");
  std::vector<int64_t> ids;
  std::vector<db::LocalFile> known;
  for (int i = 0; i < 3; ++i) {
    const std::string path = fmt::format("{}/2024/p{}.jpg", folder, i);
    platform::image_testing::MarkedImage(320 + 8 * i, 240).write_to_file(path.c_str());
    ids.push_back(queue(path));
    known.push_back({.Path = path, .Size = 1});
  }
  const db::LocalFile kept{.Path = folder + "/merged-copy.jpg", .Size = 2};
  known.push_back(kept);
  ASSERT_OK(lib->repo->RememberLocalFiles(lib->ctx, known));
  lib->platform->SetDirectories({{.ID = 1, .Path = folder}});
  Build();
  const std::string unmounted = lib->home.Join("unmounted");
  fs::rename(disk, unmounted);

  runDefault();

  EXPECT_THAT(creations(), IsEmpty());
  for (int64_t id : ids) EXPECT_FALSE(row(id)) << id;
  auto left = lib->repo->GetKnownLocalFiles(lib->ctx, folder);
  ASSERT_OK(left);
  EXPECT_THAT(*left, ElementsAre(kept));
}

// ".zip" in a folder's name makes no archive: the photos in such folders go up as the files they
// are, beside a member of a real archive.
TEST_F(UploadLoopTest, PhotosInFoldersWithZipInTheirNamesGoUpAsPlainFiles) {
  sequential();
  std::vector<int64_t> ids;
  int seed = 0;
  for (const std::string folder : {"trip.zipline", "x.zip.d", "named.zip"}) {
    fs::create_directories(originals + "/" + folder);
    ids.push_back(queue(photo(folder + "/p.jpg", ++seed)));
  }
  const std::string inArchive = photo("member.jpg", ++seed);
  std::ifstream in(inArchive, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  platform::zip_testing::WriteZip(originals + "/archive.zip", {{"Photos/member.jpg", bytes, true}});
  fs::remove(inArchive);
  ids.push_back(queue(originals + "/archive.zip/Photos/member.jpg"));
  Build();

  runDefault();

  EXPECT_THAT(creations(), ElementsAre("photo", "photo", "photo", "photo"));
  for (int64_t id : ids) {
    auto m = row(id);
    ASSERT_TRUE(m) << id;
    EXPECT_EQ(m->State, db::MediaState::Uploaded) << id;
    EXPECT_EQ(m->ErrorCount, 0) << id;
  }
}

TEST_F(UploadLoopTest, PoolLimitsItemsAndVideosRunningAtOnce) {
  struct Case {
    const char* name;
    int workers;
    int64_t type;
    int queued;
    int atOnce;
  } cases[] = {
      {"photos, eight workers", 8, 0, 8, 5},
      {"photos, four workers", 4, 0, 6, 4},
      {"videos, eight workers", 8, 1, 4, 2},
      {"videos, four workers", 4, 1, 3, 1},
  };
  Build();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host->SetWorkers(c.workers);
    core_testing::CoreAccess::SetWorkerCount(*core, c.workers);
    for (int i = 0; i < c.queued; ++i) queue(missing(fmt::format("m{}", n++)), c.type);
    host->CloseGate();
    lib->log.writer->Clear();

    core->StarUploads();
    EXPECT_TRUE(host->WaitInside(c.atOnce));
    EXPECT_EQ(host->OpenGate(), c.atOnce);
    core->WaitForUploads();

    EXPECT_THAT(host->TakeOrder(), SizeIs(c.queued));
    EXPECT_THAT(linesWith(fmt::format("workers={} maxVideoWorkers={} maxGlobalWorkers=5", c.workers,
                                      c.workers < 5 ? 1 : 2)),
                SizeIs(1));
  }
}

TEST_F(UploadLoopTest, StorageQuotaStopsHandingOnMedia) {
  sequential();
  const std::string first = photo("first.jpg", 0);
  const std::string second = photo("second.jpg", 1);
  const std::string third = photo("third.jpg", 2);
  queue(first);
  const int64_t full = queue(second);
  queue(third);
  queue(missing("later.mp4"), 1);
  Build();
  // The service is full from the second photo on.
  host->OnFirstLookup(second, [&] { lib->fake.WithState([](fake::FakeState& s) { s.media.storageLimit = 0; }); });

  runDefault();

  EXPECT_THAT(host->TakeOrder(), ElementsAre(first, second));
  EXPECT_THAT(creations(), SizeIs(2)) << "the first created, the second refused";
  auto state = upload();
  auto it = std::find_if(state->items().begin(), state->items().end(), [&](const auto& i) { return i.id() == full; });
  ASSERT_NE(it, state->items().end());
  EXPECT_THAT(it->error_message(), HasSubstr("storage quota exceeded"));
  EXPECT_EQ(row(full)->ErrorCount, 0) << "the quota is no failed attempt";
  EXPECT_THAT(linesWith("storage quota exceeded, stopping upload"), SizeIs(1));
  EXPECT_THAT(core->GetViewModels()->SyncViewModel->Render()->last_error(), HasSubstr("storage quota exceeded"));
  EXPECT_EQ(pulls(), 1u) << "the final sync pass still ran";
}

TEST_F(UploadLoopTest, FastStartDuringADefaultRunIsIgnored) {
  const std::string held = missing("held.jpg");
  queue(held);
  Build();
  const int standard = concurrency();
  std::string modeInRun;
  int concurrencyInRun = 0;
  bool wakeLockInRun = false;
  host->OnFirstLookup(held, [&] {
    core->StartFastUploads();
    modeInRun = core_testing::CoreAccess::Sync(*core).currentUploadMode();
    concurrencyInRun = concurrency();
    wakeLockInRun = core->GetViewModels()->AppViewModel->Render()->wakelockactive();
  });

  runDefault();

  EXPECT_THAT(linesWith("ignoring StartFastUploads because uploads are already running"), SizeIs(1));
  EXPECT_EQ(modeInRun, "default");
  EXPECT_EQ(concurrencyInRun, standard);
  EXPECT_THAT(linesWith("maxGlobalWorkers=5 mode=default"), SizeIs(1));
  EXPECT_TRUE(wakeLockInRun);
  EXPECT_FALSE(core->GetViewModels()->AppViewModel->Render()->wakelockactive());
}

// A clip is handed on after the photo pages were read; while it is looked up a photo is queued
// and uploads are asked for, as when a scan registers files while a run begun at start-up is
// under way. The loop runs once more for it, in the mode asked for, unless it was cancelled.
TEST_F(UploadLoopTest, AStartDuringARunRunsTheLoopOnceMoreForWhatWasQueuedMeanwhile) {
  sequential();
  const std::string held = missing("held.mp4");
  queue(held, 1);
  Build();
  const std::string late = photo("late.jpg", 1);
  std::string modeAgain;
  host->OnFirstLookup(held, [&] {
    queue(late);
    core->StartFastUploads();
  });
  host->OnFirstLookup(late, [&] { modeAgain = core_testing::CoreAccess::Sync(*core).currentUploadMode(); });

  runDefault();

  EXPECT_THAT(host->TakeOrder(), ElementsAre(held, late));
  EXPECT_THAT(creations(), ElementsAre("photo"));
  EXPECT_THAT(linesWith("ignoring StartFastUploads because uploads are already running"), SizeIs(1));
  EXPECT_THAT(linesWith("running uploads again for a start that came while they ran"), SizeIs(1));
  EXPECT_EQ(modeAgain, "fast");
  EXPECT_EQ(core_testing::CoreAccess::Sync(*core).currentUploadMode(), "default");
  EXPECT_EQ(pulls(), 2u) << "each round ends with its sync pass";
}

// The same start when nothing was queued meanwhile: what waits was tried by the run (one photo
// backed up, one file that fails), so the loop does not run again, and the upload screen keeps
// the run's counters.
TEST_F(UploadLoopTest, AStartDuringARunWithNothingNewQueuedKeepsTheRunsCounters) {
  sequential();
  const std::string good = photo("good.jpg", 1);
  const std::string bad = broken("bad.jpg");
  queue(good);
  const int64_t badId = queue(bad);
  Build();
  host->OnFirstLookup(bad, [&] { core->StartFastUploads(); });

  runDefault();

  EXPECT_THAT(host->TakeOrder(), ElementsAre(good, bad)) << "each once";
  EXPECT_THAT(linesWith("running uploads again"), IsEmpty());
  EXPECT_THAT(linesWith("nothing new to upload for a start that came while they ran"), SizeIs(1));
  auto state = upload();
  EXPECT_EQ(state->total_items(), 2);
  EXPECT_EQ(state->finished_items(), 2);
  EXPECT_TRUE(state->finished());
  ASSERT_THAT(state->items(), SizeIs(1)) << "the failed item stays listed";
  EXPECT_EQ(state->items(0).id(), badId);
  EXPECT_EQ(row(badId)->ErrorCount, 1) << "tried once in the run";
  EXPECT_EQ(pulls(), 1u) << "one round, one final sync pass";
}

TEST_F(UploadLoopTest, AStartDuringACancelledRunDoesNotRunTheLoopAgain) {
  sequential();
  const std::string held = missing("held.mp4");
  queue(held, 1);
  Build();
  const std::string late = photo("late.jpg", 1);
  bool queued = false;
  host->OnFirstLookup(held, [&] {
    if (std::exchange(queued, true)) return;
    queue(late);
    core->StartFastUploads();
    core->StopUploads();
  });

  runDefault();

  EXPECT_THAT(host->TakeOrder(), ElementsAre(held));
  EXPECT_THAT(creations(), IsEmpty());
  EXPECT_THAT(linesWith("running uploads again"), IsEmpty());
  runDefault();
  EXPECT_THAT(host->TakeOrder(), ::testing::Contains(late)) << "the next start runs the loop";
}

TEST_F(UploadLoopTest, CancelledFastRunSkipsFinishedAndRestoresTheOverride) {
  sequential();
  const std::string first = missing("first.jpg");
  const std::string second = missing("second.jpg");
  queue(first);
  queue(second);
  Build();
  const int standard = concurrency();
  int concurrencyInRun = 0;
  host->OnFirstLookup(first, [&] {
    concurrencyInRun = concurrency();
    core->StopUploads();
  });

  core->StartFastUploads();
  core->WaitForUploads();

  EXPECT_EQ(concurrencyInRun, std::max(platform::AvailableProcessorCount(), 2));
  EXPECT_EQ(concurrency(), standard);
  EXPECT_EQ(core_testing::CoreAccess::Sync(*core).currentUploadMode(), "default");
  EXPECT_THAT(host->TakeOrder(), ElementsAre(first));
  EXPECT_THAT(linesWith("processUploadItems cancelled"), SizeIs(1));
  auto state = upload();
  EXPECT_FALSE(state->finished());
  EXPECT_FALSE(state->running());
  EXPECT_FALSE(core->GetViewModels()->AppViewModel->Render()->wakelockactive());
  EXPECT_EQ(pulls(), 0u) << "the final pass, given the cancelled context, stops before its pull";
}

TEST_F(UploadLoopTest, OnCellularWithoutCellularBackupNothingIsFetched) {
  queue(missing("waiting.jpg"));
  host->SetConnection("cellular");
  Build();
  core->GetViewModels()->UploadViewModel->SetTotalItems(7);

  runDefault();

  EXPECT_THAT(host->TakeOrder(), IsEmpty());
  EXPECT_THAT(linesWith("Creating unified worker pool"), IsEmpty());
  auto state = upload();
  EXPECT_TRUE(state->finished());
  EXPECT_EQ(state->total_items(), 7) << "no count was taken";
  EXPECT_EQ(lib->fake.RequestsTo("GET", "/api/v1/account").size(), 0u) << "no final sync pass";
  EXPECT_EQ(pulls(), 0u);
}

TEST_F(UploadLoopTest, ExceptionInAnItemGoesToTheCrashHandlerAndTheRunGoesOn) {
  const std::string throws = missing("throws.jpg");
  const std::string after = missing("after.jpg");
  queue(throws);
  queue(after);
  Build();
  host->OnFirstLookup(throws, [] { throw std::runtime_error("lookup broke"); });

  runDefault();

  EXPECT_THAT(host->TakeOrder(), ::testing::UnorderedElementsAre(throws, after));
  EXPECT_THAT(linesWith("recovering from panic"), SizeIs(1));
  EXPECT_TRUE(upload()->finished());
}

}  // namespace
}  // namespace orvanta::core
