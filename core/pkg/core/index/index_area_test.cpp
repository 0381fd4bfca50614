/*
 * Checks progress reporting, the index task, the resets and the maintenance tasks. The first tests
 * feed the progress adapter by hand and compare everything it reports. The others run a core over
 * a test library and read the outcome from three places: the log lines, counts in the database and
 * the events kept by a recording observer. An indexer that holds its medium until the run is
 * cancelled lets a test act while a pass is surely under way. Log lines add up over a test, so
 * later checks take a count beforehand or expect the whole history. Clustering is made to fail by
 * dropping its table, which comes late in a test because nothing restores it.
 */
#include "core/index/index_area.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/core.h"
#include "core/task_observer_testing.h"
#include "core/core_testing.h"
#include "core/media_core_testing.h"
#include "core/settings.h"
#include "db/database.h"
#include "db/models.h"
#include "db/repo.h"
#include "search/index_service.h"
#include "search/indexer.h"
#include "utils/error_testing.h"
#include "utils/gate_testing.h"

namespace orvanta::core {
namespace {

using core_testing::CoreAccess;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;

using recordingTaskObserver = task_observer_testing::RecordingTaskObserver;

// The events of all steps are compared as one flat list, so a total reported once too often fails
// as surely as a missing one. In "falling" the maximum stays 40, so 25 pending gives 40 - 25 = 15
// finished. In "zero first" 0 does not exceed the starting maximum of 0, so no total is reported.
TEST(TaskIndexObserverTest, ReportsATotalOnlyWhenThePendingCountRaisesIt) {
  struct step {
    int64_t pending;
    std::vector<std::string> reports;
  };
  const struct {
    const char* name;
    std::vector<step> steps;
  } cases[] = {
      {"falling",
       {{40, {"total 40", "message L", "finished 0"}}, {25, {"message L", "finished 15"}}, {0, {"message L", "finished 40"}}}},
      {"rising", {{10, {"total 10", "message L", "finished 0"}}, {30, {"total 30", "message L", "finished 0"}}}},
      {"zero first", {{0, {"message L", "finished 0"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recordingTaskObserver rec;
    taskIndexObserver adapter(rec);
    std::vector<std::string> want;
    for (const step& s : c.steps) {
      // The cast calls through the interface that takes an int; the table's counts are small
      // enough to survive the narrowing.
      static_cast<search::IndexObserver&>(adapter).SetPending("L", int(s.pending));
      want.insert(want.end(), s.reports.begin(), s.reports.end());
    }
    EXPECT_THAT(rec.Events(), ElementsAreArray(want));
  }
}

// Without the reset the maximum would still be 40: the 12 faces would bring no new total and
// "finished 28" at once.
TEST(TaskIndexObserverTest, ResetMaxStartsTheNextRunsTotalAfresh) {
  recordingTaskObserver rec;
  taskIndexObserver adapter(rec);
  static_cast<search::IndexObserver&>(adapter).SetPending("index", 40);
  adapter.ResetMax();
  static_cast<search::face::IndexObserver&>(adapter).SetPending("faces", int64_t(12));
  EXPECT_THAT(rec.Events(),
              ElementsAre("total 40", "message index", "finished 0", "total 12", "message faces", "finished 0"));
}

// An indexer of "things" that holds its medium until the run is cancelled and then writes one
// label and one face vector of its own, as a write already under way when the cancel comes.
class heldIndexer final : public search::Indexer {
 public:
  explicit heldIndexer(std::shared_ptr<db::Repo> repo) : repo_(std::move(repo)) {}
  int ID() const override { return 3; }
  std::string Name() const override { return "held"; }
  bool UsesAI() const override { return false; }
  Result<std::vector<search::SearchLabel>> IndexMediaItem(const Context& ctx, db::Medium medium,
                                                          const i18n::Translations&) override {
    // Tells the test that the pass is now inside an indexer, so whatever it does next happens
    // during the run.
    entered.Open();
    gate_testing::Gate cancelled;
    // Declared after the gate it opens, so it is destroyed before the gate is.
    CancelHook hook = ctx.OnCancel([&] { cancelled.Open(); });
    if (!cancelled.Wait()) return Fail(Error("never cancelled"));
    // The run's own context is cancelled by now; the late writes need one that is not, or they
    // might not reach the database.
    const Context write = Context::Background();
    Error err = repo_->InsertSearchLabelsForMedium(
        write, medium.ID, {db::MediumLabel{.LabelType = 3, .Text = "late thing", .Visible = true}});
    if (err) return Fail(err);
    db::FaceEmbedding face;
    face.MediaID = medium.ID;
    face.Embedding = std::vector<float>(128, 0.05f);
    face.Model = 1;
    face.Width = face.Height = 0.2;
    face.Representation = "orig";
    if (Error e = repo_->InsertFaceEmbeddingsBulk(write, {face}, false)) return Fail(e);
    // Set after both writes have succeeded, so a test that finds it true once a reset has returned
    // knows the reset waited for them.
    wrote = true;
    return std::vector<search::SearchLabel>{};
  }

  gate_testing::Gate entered;
  std::atomic<bool> wrote = false;

 private:
  std::shared_ptr<db::Repo> repo_;
};

class IndexControlTest : public media_core_testing::MediaCoreTest {
 protected:
  void SetUp() override {
    MediaCoreTest::SetUp();
    // A fatal failure in the base SetUp ends that function but not this one; going on would use a
    // platform and a core that may not be there.
    if (HasFatalFailure()) return;
    // Sync passes end at their first step, "skipping remote sync, abort".
    platform->offline = true;
    core->Settings()->EnableCamera(true);
    core->Settings()->SetBackupMode("all");
  }

  db::Db& Library() { return *lib->di->Db.Get(); }
  int64_t Count(const std::string& sql) {
    // Starts at -1 so that a failed query cannot pass for an empty table.
    int64_t n = -1;
    EXPECT_OK(Library().QueryRowContext(lib->ctx, sql).Scan(n));
    return n;
  }
  void FaceRecognition(bool on) {
    // The setting's key is "feature_" followed by the flag the index task asks for. A failed
    // assertion here ends this helper, not the test that called it.
    ASSERT_OK(lib->repo->SetSetting(lib->ctx, "feature_face_recognition", on ? "true" : "false"));
  }
  int64_t Lines(std::string_view text) { return int64_t(LinesWith(text).size()); }
  // The reasons the search-sample caches were invalidated for, in order, leaving out those of
  // the media events (the media the tests add).
  std::vector<std::string> Invalidations() {
    std::vector<std::string> out;
    for (const std::string& l : LinesWith("invalidated search sample viewmodel caches")) {
      // Skips the 7 characters of "reason=" and keeps the quotes of the log format, which is why
      // the expected reasons are written with quotes. A line without a reason is kept whole, so it
      // shows up as a mismatch instead of vanishing.
      auto at = l.find("reason=");
      std::string reason = at == std::string::npos ? l : l.substr(at + 7);
      while (!reason.empty() && reason.back() == '\n') reason.pop_back();
      if (reason.starts_with("\"media ")) continue;
      out.push_back(reason);
    }
    return out;
  }
  // A photo of this device taken at the time.
  int64_t Photo(const std::string& name, const std::string& taken = "2019-07-04T10:00:00+02:00") {
    const std::string ref = "/photos/" + name;
    EXPECT_OK(core->AddLocalMediaItem(lib->ctx, ref, taken, 0, ""));
    auto m = lib->repo->FindMediaByLocalReference(lib->ctx, ref);
    EXPECT_TRUE(m);
    // After a failed lookup the 0 lets the test run on to its other checks; the failure is already
    // recorded.
    return m ? m->ID : 0;
  }
  // Twelve faces on twelve photos, six around each of two far-apart vectors.
  void TwoPeople() {
    std::vector<db::FaceEmbedding> faces;
    for (int i = 0; i < 12; i++) {
      db::FaceEmbedding f;
      f.MediaID = Photo(fmt::format("face{}.jpg", i));
      f.Embedding = std::vector<float>(128, 0.0f);
      // The group decides which component is 1, and the next line moves each face a little within
      // its group. Faces 0 and 5 are 0.05 apart, while faces 0 and 6 are about 1.41 apart, so
      // clustering has two clear groups to find.
      f.Embedding[i < 6 ? 0 : 1] = 1.0f;
      f.Embedding[2] = 0.01f * float(i % 6);
      f.Model = 1;
      f.MinX = f.MinY = 0.3;
      f.Width = f.Height = 0.2;
      f.Representation = "orig";
      faces.push_back(f);
    }
    ASSERT_OK(lib->repo->InsertFaceEmbeddingsBulk(lib->ctx, faces, false));
  }
  int64_t People() { return Count("SELECT COUNT(*) FROM clusters WHERE state = 0"); }
  // Makes clustering fail while its service is still set, which is a different path from having no
  // service at all.
  void BreakClusters() { ASSERT_OK(Library().ExecContext(lib->ctx, "DROP TABLE clusters")); }
  // The service and the test share the indexer, so the test can wait on its gate and read its
  // flag. Call it before the run starts, so that the pass includes it.
  std::shared_ptr<heldIndexer> Held() {
    auto held = std::make_shared<heldIndexer>(lib->repo);
    lib->di->IndexService.Get()->AddIndexer(held);
    return held;
  }
  void RunIndexTask() {
    core->StartIndex(NewCoreContext());
    core->WaitForIndex();
  }

  // Counts on the platform being offline, as SetUp leaves it: each pass then logs this line once.
  int64_t SyncPasses() { return Lines("skipping remote sync, abort"); }
};

TEST_F(IndexControlTest, ASecondStartWhileIndexingRunsNoSecondPass) {
  auto held = Held();
  Photo("a.jpg");
  core->StartIndex(NewCoreContext());
  ASSERT_TRUE(held->entered.Wait());
  core->StartIndex(NewCoreContext());
  // Without the cancel the held indexer would not let go of its medium, and the wait below would
  // have nothing to end it.
  core->StopIndex();
  core->WaitForIndex();

  // Both starts log, because the line is written before the task is asked to go; the single
  // "Starting indexing" shows that the second start ran no body.
  EXPECT_EQ(Lines("Started indexing task"), 2);
  EXPECT_EQ(Lines("msg=\"Starting indexing\""), 1);
  // The cancelled run still counts as finished: the held indexer returns success after the cancel,
  // and this line is logged only when indexing gave no error.
  EXPECT_EQ(Lines("Finished indexing"), 1);
  EXPECT_THAT(Invalidations(), ElementsAre("\"indexing finished\""));
}

TEST_F(IndexControlTest, ACancelledIndexingRunLogsNoErrorAndStillInvalidates) {
  // Keeps clustering out of the run, so that the log shows what the cancelled indexing alone does.
  FaceRecognition(false);
  Photo("a.jpg");
  CoreContext ctx = NewCoreContext();
  ctx.Cancel();
  core->StartIndex(ctx);
  core->WaitForIndex();
  EXPECT_EQ(Lines("msg=\"Starting indexing\""), 1);
  EXPECT_EQ(Lines("indexing error"), 0);
  EXPECT_EQ(Lines("Finished indexing"), 0);
  EXPECT_THAT(Invalidations(), ElementsAre("\"indexing finished\""));
}

TEST_F(IndexControlTest, TheIndexTaskClustersOnlyWithFaceRecognitionOnWhileTheReIndexAlwaysDoes) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    FaceRecognition(on);
    // The log keeps the lines of the first round, so each round counts from here. With the flag
    // off the task adds none and the re-index one; with it on, each adds one.
    const int64_t before = Lines("Starting face clustering");
    RunIndexTask();
    EXPECT_EQ(Lines("Starting face clustering"), before + (on ? 1 : 0));
    recordingTaskObserver rec;
    ASSERT_OK(CoreAccess::Index(*core).triggerReIndex(lib->ctx, rec));
    EXPECT_EQ(Lines("Starting face clustering"), before + (on ? 2 : 1));
  }
}

TEST_F(IndexControlTest, TheIndexTaskLabelsNewPhotosAndClustersTheirFaces) {
  FaceRecognition(true);
  TwoPeople();
  RunIndexTask();
  // Distinct media are counted because one photo can carry several labels.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT media_id) FROM search_label_media"), 12);
  EXPECT_EQ(People(), 2);
  EXPECT_EQ(Lines("Finished clustering faces"), 1);
}

// The test does not stop the run itself: the reset's own cancel has to release the held indexer.
// Had the reset deleted first, the label written after the cancel would still be counted. The
// order of the two invalidations shows too that the run ended before the reset did.
TEST_F(IndexControlTest, ASearchIndexResetDuringAnIndexingPassWaitsForItsLastWrites) {
  auto held = Held();
  Photo("a.jpg");
  core->StartIndex(NewCoreContext());
  ASSERT_TRUE(held->entered.Wait());

  ASSERT_OK(core->ResetSearchIndex(lib->ctx));
  EXPECT_TRUE(held->wrote);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM search_label"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM search_label_media"), 0);
  EXPECT_THAT(Invalidations(), ElementsAre("\"indexing finished\"", "\"search index reset\""));
}

TEST_F(IndexControlTest, AFaceIndexResetDuringAnIndexingPassWaitsForItsLastWrites) {
  auto held = Held();
  Photo("a.jpg");
  core->StartIndex(NewCoreContext());
  ASSERT_TRUE(held->entered.Wait());

  ASSERT_OK(core->ResetFaceIndex(lib->ctx));
  EXPECT_TRUE(held->wrote);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM face_embeddings"), 0);
  // The one reason comes from the end of the cancelled run; the face reset adds none of its own.
  EXPECT_THAT(Invalidations(), ElementsAre("\"indexing finished\""));
}

TEST_F(IndexControlTest, AResetOrWaitFromTheIndexTaskItselfDoesNotWaitForItself) {
  class resettingObserver final : public IndexObserver {
   public:
    explicit resettingObserver(OrvantaCore& c) : core(c) {}
    std::string Identifier() const override { return "resetting"; }
    // The first report comes from the task's own thread, before the indexer's pool starts.
    void IndexStateChanged(const IndexState&) override {
      // Only the first report acts. Later ones may come from pool threads, which are not the noted
      // index thread, and a wait there could hold up the very run it waits for.
      if (done.exchange(true)) return;
      core.WaitForIndex();
      // The reset cancels the run it is called from, so it gets a context which that cancel does
      // not reach.
      err = core.ResetSearchIndex(Context::Background());
    }
    OrvantaCore& core;
    std::atomic<bool> done = false;
    // Needs no lock: the test reads it after the wait for the run has returned.
    Error err;
  };
  auto observer = std::make_shared<resettingObserver>(*core);
  core->RegisterIndexObserver(observer);
  Photo("a.jpg");
  // If the wait or the reset waited for its own run, this call would not return.
  RunIndexTask();
  EXPECT_TRUE(observer->done);
  EXPECT_OK(observer->err);
  core->UnregisterIndexObserver(observer);
}

TEST_F(IndexControlTest, ReindexingALabelTypeRebuildsItsLabels) {
  const int64_t id = Photo("a.jpg");
  // Clears the labels of type 0 first, so the photo is pending again and the run below has exactly
  // one item to report.
  ASSERT_OK(lib->repo->ResetIndexForLabelType(lib->ctx, 0));
  recordingTaskObserver rec;
  ASSERT_OK(CoreAccess::Index(*core).reindexLabelType(lib->ctx, rec, 0));

  auto labels = lib->repo->GetAllSearchLabelsForMedia(lib->ctx, id);
  ASSERT_TRUE(labels);
  std::vector<std::string> texts;
  for (const auto& l : *labels) texts.push_back(l.Text);
  // The year comes from the default time Photo gives its media.
  EXPECT_THAT(texts, ::testing::Contains("2019"));
  EXPECT_THAT(rec.Events(), ::testing::Contains("total 1"));
  EXPECT_THAT(rec.Events(), ::testing::Contains("finished 1"));
  EXPECT_THAT(Invalidations(), ElementsAre("\"label type reindexed\""));

  // A type without an indexer fails before the invalidation, so the count stays at the one from
  // the successful run.
  EXPECT_EQ(CoreAccess::Index(*core).reindexLabelType(lib->ctx, rec, 5).Text(), "indexer 5 not found");
  EXPECT_THAT(Invalidations(), SizeIs(1));
}

TEST_F(IndexControlTest, ClusteringTasksInvalidateOnlyOnSuccess) {
  TwoPeople();
  const struct {
    const char* name;
    Error (IndexArea::*task)(const Context&, AsyncTaskObserver&);
    const char* reason;
  } cases[] = {
      {"unclustered", &IndexArea::triggerFaceClustering, "\"face clustering finished\""},
      {"rebuild", &IndexArea::triggerResetFaceClustering, "\"face clustering rebuilt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts every face back to unclustered, so the second case also starts with all 12 and does not
    // find the first one's result.
    ASSERT_OK(Library().ExecContext(lib->ctx, "UPDATE face_embeddings SET cluster_id = 0"));
    recordingTaskObserver rec;
    ASSERT_OK((CoreAccess::Index(*core).*c.task)(lib->ctx, rec));
    EXPECT_EQ(People(), 2);
    // The last reason is taken because the log still holds that of the case before.
    EXPECT_THAT(Invalidations().back(), c.reason);
    EXPECT_THAT(rec.Events(), ::testing::Contains("total 12"));
  }
  BreakClusters();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recordingTaskObserver rec;
    EXPECT_TRUE((CoreAccess::Index(*core).*c.task)(lib->ctx, rec));
  }
  // Still the two from the successful runs; the two failures added none.
  EXPECT_THAT(Invalidations(), SizeIs(2));
}

TEST_F(IndexControlTest, TheReIndexSyncsBeforeAndAfterAndInvalidatesAlsoAfterAFailure) {
  TwoPeople();
  recordingTaskObserver rec;
  ASSERT_OK(CoreAccess::Index(*core).triggerReIndex(lib->ctx, rec));
  EXPECT_EQ(SyncPasses(), 2);
  EXPECT_EQ(People(), 2);
  auto events = rec.Events();
  ASSERT_THAT(events, SizeIs(::testing::Gt(4)));
  EXPECT_THAT(std::vector(events.begin(), events.begin() + 2), ElementsAre("total 0", "message Synchronizing with server"));
  EXPECT_THAT(std::vector(events.end() - 2, events.end()), ElementsAre("total 0", "message Synchronizing with server"));
  EXPECT_THAT(Invalidations(), ElementsAre("\"search index rebuilt\""));

  BreakClusters();
  // The clustering failure returns before the closing sync pass, so this call adds one pass to the
  // two above, making 3.
  EXPECT_TRUE(CoreAccess::Index(*core).triggerReIndex(lib->ctx, rec));
  EXPECT_EQ(SyncPasses(), 3);
  EXPECT_EQ(Lines("Failed to cluster faces"), 1);
  EXPECT_THAT(Invalidations(), ElementsAre("\"search index rebuilt\"", "\"search index rebuilt\""));
}

TEST_F(IndexControlTest, ClusterFacesBuildsOrRebuildsAndReturnsItsFailure) {
  TwoPeople();
  ASSERT_OK(core->ClusterFaces(NewCoreContext(), false));
  EXPECT_EQ(People(), 2);
  ASSERT_OK(core->ClusterFaces(NewCoreContext(), true));
  // Still two: a rebuild replaces the earlier persons and does not add to them.
  EXPECT_EQ(People(), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM face_embeddings WHERE cluster_id = 0"), 0);

  BreakClusters();
  EXPECT_THAT(core->ClusterFaces(NewCoreContext(), true).Text(), ::testing::HasSubstr("could not reset face clusters"));
  EXPECT_EQ(Lines("Failed to cluster faces"), 1);
}

TEST_F(IndexControlTest, FaceRecognitionParametersRoundTripAndAreZeroWithoutClustering) {
  // 0.625 has an exact binary form, so the round trip cannot lose digits.
  ASSERT_OK(core->SetFaceRecognitionParameters(NewCoreContext(), {.DbScanMinDensity = 4, .DbScanThreshold = 0.625}));
  FaceRecognitionParams got = core->GetFaceRecognitionParameters();
  EXPECT_EQ(got.DbScanMinDensity, 4);
  EXPECT_DOUBLE_EQ(got.DbScanThreshold, 0.625);
  EXPECT_EQ(lib->repo->GetSetting(lib->ctx, "dbScanMinDensity"), std::optional<std::string>("4"));

  BreakClusters();
  EXPECT_TRUE(core->SetFaceRecognitionParameters(NewCoreContext(), {.DbScanMinDensity = 2, .DbScanThreshold = 0.5}));
  EXPECT_EQ(Lines("Failed to set clustering parameters"), 1);

  // From here on there is no service: the parameters read as zeros, and clustering returns an
  // error instead of doing nothing quietly.
  CoreAccess::SetFaceClusterService(*core, nullptr);
  got = core->GetFaceRecognitionParameters();
  EXPECT_EQ(got.DbScanMinDensity, 0);
  EXPECT_EQ(got.DbScanThreshold, 0.0);
  EXPECT_TRUE(core->ClusterFaces(NewCoreContext(), false));
}

}  // namespace
}  // namespace orvanta::core
