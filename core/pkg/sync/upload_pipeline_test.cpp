/*
 * Drives UploadPipeline::Run against a logged-in test library with real picture files on disk and
 * checks how each attempt ends. A forwarding platform injects lookup failures, and a recorder
 * takes the pipeline's reports and the upload service's steps into one ordered list. The pipeline
 * and the upload service share that platform, so one counter covers the lookups of both. Each
 * table case writes a picture, queues a row for it, arms its failure, clears the log and calls
 * Run. It then compares the outcome or error, the reports, one log line and whether the row
 * survived.
 */
#include "sync/upload_pipeline.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/repo.h"
#include "platform/desktop_platform.h"
#include "platform/forwarding_testing.h"
#include "platform/image_testing.h"
#include "sync/upload_service.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"
#include "utils/fs_testing.h"

namespace orvanta::sync {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The library's platform, whose lookups of a watched file (counted from 1) can make the file
// vanish or fail as an unreadable folder does.
class LookupPlatform final : public platform::forwarding_testing::ForwardingPlatform {
 public:
  // Vanish deletes the file, which costs the row; Fail leaves the file alone and answers with an
  // error that does not say it is gone, so the row must stay.
  enum class At { Vanish, Fail };
  using ForwardingPlatform::ForwardingPlatform;

  // On Vanish the file is removed first and the call still forwarded, so the error Run judges with
  // LocalFileGone is the platform's own and not one made up here.
  Result<platform::LocalMediaItem> LocalMediaItem(const std::string& reference) override {
    if (trap_.Springs(reference)) {
      if (what_ == At::Fail) return Fail(Error("permission denied"));
      fs::remove(reference);
    }
    return ForwardingPlatform::LocalMediaItem(reference);
  }
  // The kind of failure is stored before the trap is armed, so a lookup that springs it finds the
  // matching kind. Lookups count from 1, so a case that leaves the number at 0 expects no failure.
  void Watch(std::string reference, int at, At what) {
    what_ = what;
    trap_.Arm(std::move(reference), at);
  }

 private:
  platform::forwarding_testing::LookupTrap trap_;
  std::atomic<At> what_ = At::Vanish;
};

// Every report of one upload in the order made: "item <state>" (the upload screen), "hub
// <state>", "removed", "already uploaded", and the upload's own steps ("step Processing"; a run
// of progress reports as one "step Progress").
class ReportRecorder final : public UploadReporter, public UploadObserver {
 public:
  // The id is dropped, so reports of different rows look alike; use one recorder for each run.
  void ItemState(int64_t, db::MediaState state) override { add(fmt::format("item {}", std::to_underlying(state))); }
  void ItemAlreadyUploaded(int64_t) override { add("already uploaded"); }
  void MediaRemoved(int64_t) override { add("removed"); }
  void MediaStateUpdated(int64_t, db::MediaState state) override {
    add(fmt::format("hub {}", std::to_underlying(state)));
  }
  // Returning the recorder itself puts the service's steps between the pipeline's own reports, in
  // the order they happened.
  UploadObserver& UploadSteps() override { return *this; }

  void Confirming(int64_t) override { add("step Confirming"); }
  // Within this class Error names the method, so the parameter's type has to be qualified.
  void Error(int64_t, const orvanta::Error&) override { add("step Error"); }
  void Processing(int64_t) override { add("step Processing"); }
  // How many progress calls arrive is not fixed, so a run of them folds into one entry: three in a
  // row leave one, and a call after another step starts a new one. The check and the push need one
  // hold of the lock; calling add here would lock the same mutex twice.
  void UploadProgress(int64_t, int64_t, int64_t) override {
    std::lock_guard lock(mu_);
    if (reports_.empty() || reports_.back() != "step Progress") reports_.push_back("step Progress");
  }
  void Uploaded(int64_t) override { add("step Uploaded"); }
  void Uploading(int64_t) override { add("step Uploading"); }

  std::vector<std::string> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  void add(std::string report) {
    std::lock_guard lock(mu_);
    reports_.push_back(std::move(report));
  }
  std::mutex mu_;
  std::vector<std::string> reports_;
};

// This and hub must give the same text as the recorder's ItemState and MediaStateUpdated, since
// the expected lists are compared as strings.
std::string item(db::MediaState s) { return fmt::format("item {}", std::to_underlying(s)); }
std::string hub(db::MediaState s) { return fmt::format("hub {}", std::to_underlying(s)); }

class UploadPipelineTest : public fake::LoggedInLibraryTest {
 protected:
  void SetUp() override {
    LoggedInLibraryTest::SetUp();
    // A fatal assertion in the base set-up only leaves that function, so without this check the
    // lines below would use a library that may not be there.
    if (HasFatalFailure()) return;
    host = std::make_shared<LookupPlatform>(lib->platform);
    // The import looks the file up through the same platform, so that its lookups count too.
    service = NewUploadService(lib->repo, lib->log.logger, lib->di->MediaProvider.Get(), host, *lib->client,
                               lib->di->UploadClient(), 2);
    originals = lib->home.Join("originals");
    lib->platform->SetDirectories({platform::SyncDirectory{.ID = 1, .Path = originals, .LastScan = std::nullopt}});
  }

  // The library's own logger is passed in, which is what lets linesWith find the pipeline's lines.
  UploadPipeline pipeline(const std::string& hostName) {
    return UploadPipeline(lib->repo, service, host, lib->di->MediaProvider.Get(), lib->di->SearchService.Get(),
                          lib->log.logger, hostName);
  }

  // A picture in folder Trip of the sync folder; seed keeps its bytes apart from the others'.
  std::string photo(const std::string& name, int seed) {
    // The folder name matters to the bucket cases: Trip is not in their allowed list, which holds
    // only Camera.
    const std::string path = originals + "/Trip/" + name;
    fs::create_directories(fs::path(path).parent_path());
    platform::image_testing::MarkedImage(320 + 8 * seed, 240).write_to_file(path.c_str());
    // A file just written counts as modified lately, and Run would answer StillChanging before
    // reaching the import.
    fs_testing::Settle(path);
    return path;
  }
  // A row as the local import records a file, not yet read.
  std::optional<db::Medium> queue(const std::string& reference, db::MediaState state) {
    auto row = lib->repo->InsertNotImported(lib->ctx, reference, fs::path(reference).filename().string(),
                                            Time::Unix(1500000000), 0, state, "", {}, false, false);
    // EXPECT_OK does not stop the function, so a failed insert returns empty and the caller's
    // ASSERT_TRUE ends the test.
    EXPECT_OK(row);
    if (!row) return std::nullopt;
    return lib->repo->FindMediaById(lib->ctx, row->ID);
  }
  // Counts lines, not matches: a line holding the text twice adds one.
  size_t linesWith(const std::string& text) {
    size_t n = 0;
    for (const std::string& l : lib->log.Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  std::shared_ptr<LookupPlatform> host;
  std::shared_ptr<UploadService> service;
  std::string originals;
};

TEST_F(UploadPipelineTest, EveryWayOutHasItsOutcomeAndItsReportsInOrder) {
  using enum db::MediaState;
  // The same pair fits a row deleted by removeItem and one the import deleted itself, as Run
  // reports both alike.
  const std::vector<std::string> leftQueue = {item(Queued), "removed"};
  // The service's steps all fall between the pipeline's Uploading and Confirming, so "step
  // Uploaded" comes before the pipeline's own Confirming.
  const std::vector<std::string> uploaded = {item(Processing), hub(Processing), item(Uploading),   "step Processing",
                                             "step Uploading", "step Progress", "step Confirming", "step Uploaded",
                                             item(Confirming), hub(Confirming), item(Uploaded),    hub(Uploaded)};
  // The cases use designated initializers, which must follow the order of these fields.
  struct Case {
    const char* name;
    db::MediaState state = Queued;  // of the row when queued
    const char* mode = "all";
    const char* hostName = "desktop";
    std::optional<std::vector<std::string>> allowed;
    int lookup = 0;  // 1 before the import, 2 the import's own, 3 before the upload
    LookupPlatform::At at = LookupPlatform::At::Vanish;
    bool duplicate = false;  // the same content imported before under another row
    bool failUpload = false;
    std::optional<UploadOutcome> outcome;  // none: an error containing `error`
    const char* error = "";
    const char* line = "";  // logged once
    bool rowStays = true;
    // Compared in full and in order. An empty list means Run returned before its first report, as
    // when the third lookup fails: that comes ahead of Processing.
    std::vector<std::string> reports;
  } cases[] = {
      {.name = "uploaded", .outcome = UploadOutcome::Uploaded, .line = "processing needs upload", .reports = uploaded},
      {.name = "imported, not queued",
       .state = NotQueued,
       .mode = "manual",
       .outcome = UploadOutcome::NotQueued,
       .line = "added ignored",
       .reports = {item(Queued)}},
      {.name = "gone before the import",
       .lookup = 1,
       .outcome = UploadOutcome::FileGone,
       .line = "local media lookup failed before import",
       .rowStays = false,
       .reports = leftQueue},
      {.name = "gone during the import",
       .lookup = 2,
       .outcome = UploadOutcome::FileGone,
       .line = "failed to get local media item apparently its gone now",
       .rowStays = false,
       .reports = leftQueue},
      {.name = "gone before the upload",
       .lookup = 3,
       .outcome = UploadOutcome::FileGone,
       .line = "local media lookup failed before upload",
       .rowStays = false,
       .reports = leftQueue},
      {.name = "unreadable before the import",
       .lookup = 1,
       .at = LookupPlatform::At::Fail,
       .error = "permission denied",
       .line = "local media lookup failed before import",
       .reports = {}},
      {.name = "unreadable before the upload",
       .lookup = 3,
       .at = LookupPlatform::At::Fail,
       .error = "permission denied",
       .line = "local media lookup failed before upload",
       .reports = {}},
      {.name = "folder outside the allowed buckets",
       .hostName = "android",
       .allowed = std::vector<std::string>{"Camera"},
       .outcome = UploadOutcome::OutsideBuckets,
       .line = "removing due to upload bucket",
       .rowStays = false,
       .reports = leftQueue},
      {.name = "not filtered on iOS",
       .hostName = "iOS",
       .allowed = std::vector<std::string>{"Camera"},
       .outcome = UploadOutcome::Uploaded,
       .line = "processing needs upload",
       .reports = uploaded},
      {.name = "merged into a duplicate",
       .duplicate = true,
       .outcome = UploadOutcome::MergedIntoDuplicate,
       .line = "duplicate item removed",
       .rowStays = false,
       .reports = {"already uploaded", "removed"}},
      {.name = "failed upload",
       .failUpload = true,
       .error = "failed to create media for",
       .line = "failed to upload media item",
       .reports = {item(Processing), hub(Processing), item(Uploading), "step Processing", "step Uploading",
                   "step Error"}},
  };
  // All cases share one library, so a repeated picture would be merged into an earlier case's row.
  // Seed 0 gives a width of 320, seed 9 gives 320 + 72 = 392.
  int seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(lib->repo->SetBackupMode(lib->ctx, c.mode));
    const std::string path = photo(fmt::format("IMG_{:04d}.jpg", seed), seed);
    ++seed;
    if (c.duplicate) {
      // The same bytes imported before, not queued, so that nothing of it has gone up.
      const std::string first = originals + fmt::format("/Trip/first_{}.jpg", seed);
      // The copy is a newly written file too, so it needs settling like the original.
      fs::copy_file(path, first);
      fs_testing::Settle(first);
      auto older = queue(first, NotQueued);
      ASSERT_TRUE(older);
      ReportRecorder quiet;
      // This run hashes the older row's content, which the later import of the same bytes is
      // matched against. Its reports go to a recorder of their own.
      ASSERT_OK(pipeline("desktop").Run(lib->ctx, &*older, std::nullopt, "manual", quiet));
    }
    auto row = queue(path, c.state);
    ASSERT_TRUE(row);
    host->Watch(path, c.lookup, c.at);
    // The service refuses to create the media, so the failure comes inside UploadMediaItem, after
    // the pipeline has reported Uploading.
    if (c.failUpload) lib->fake.Inject("POST", "/api/v1/media", fake::Injection::Answer(500, R"({"error":"boom"})"));
    // Cleared last, since earlier cases and the duplicate's first run log through the same writer
    // and would upset the count of one.
    lib->log.writer->Clear();
    ReportRecorder reports;

    auto outcome = pipeline(c.hostName).Run(lib->ctx, &*row, c.allowed, c.mode, reports);

    if (c.outcome) {
      ASSERT_OK(outcome);
      EXPECT_EQ(*outcome, *c.outcome);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_THAT(outcome.error().Text(), HasSubstr(c.error));
    }
    EXPECT_THAT(reports.Reports(), ElementsAreArray(c.reports));
    EXPECT_EQ(linesWith(c.line), 1u);
    // The id is that of the row queued for this case; after a merge that row is gone while the
    // older one remains.
    EXPECT_EQ(lib->repo->FindMediaById(lib->ctx, row->ID).has_value(), c.rowStays);
  }
}

}  // namespace
}  // namespace orvanta::sync
