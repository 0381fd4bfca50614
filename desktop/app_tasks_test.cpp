/*
 * Runs maintenance tasks through the app's bound methods, as the front end would, and checks the
 * answers, the events the shell received, the log lines and the database. Tests that need a task
 * in progress start "Count 100" on a second thread and wait for its set_total event before they
 * act. Cancelling is tried through CancelTask, through Close and through the caller's own context.
 * Most tests call Start first, and several then clear the shell's events so that only those of the
 * task are compared.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/core_testing.h"
#include "core/settings.h"
#include "db/database.h"
#include "desktop/app.h"
#include "desktop/app_binding.h"
#include "desktop/app_testing.h"
#include "platform/image_testing.h"
#include "utils/gate_testing.h"

namespace orvanta::desktop {
namespace {

namespace fs = std::filesystem;
using app_testing::AppTest;
using app_testing::Event;
using core::core_testing::CoreAccess;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Upper bound for each wait, so that a lost event or cancellation fails the test rather than
// hanging it.
constexpr auto kLimit = std::chrono::seconds(60);

class AppTaskTest : public AppTest {
 protected:
  // A JPEG made by libvips in the home folder, registered as a photo taken at the time.
  void photo(const std::string& name, int seed, const std::string& taken) {
    const std::string path = lib->home.Join("Pictures/" + name);
    fs::create_directories(fs::path(path).parent_path());
    // The seed changes the width, 328 pixels for 1 and 336 for 2, so photos with different seeds
    // are different images.
    platform::image_testing::MarkedImage(320 + 8 * seed, 240).write_to_file(path.c_str());
    ASSERT_OK(core->AddLocalMediaItem(lib->ctx, path, taken, 0, "Pictures"));
  }
  int64_t count(const std::string& sql) {
    // Starts at -1, which no COUNT gives, so a failed query cannot pass for an empty result.
    int64_t n = -1;
    EXPECT_OK(lib->di->Db.Get()->QueryRowContext(lib->ctx, sql).Scan(n));
    return n;
  }
  size_t lines(std::string_view text) { return lib->log.LinesWith(text).size(); }
  Result<Json> startTask(const std::string& name) { return Call(*app, "StartTask", Json::array({name})); }
  // StartTask of name on a thread of its own, as the window calls it; its answer.
  std::future<Result<Json>> startTaskInBackground(const std::string& name) {
    // The async policy forces a real thread; a deferred call would not run until get, and the
    // waits for its events would time out. The future's destructor also waits for the call to end.
    return std::async(std::launch::async, [this, name] { return startTask(name); });
  }
  // The task events, as "<name> <value>".
  std::vector<std::string> taskEvents() {
    std::vector<std::string> out;
    for (const Event& e : shell->Events()) {
      // The prefix keeps the progress events and leaves out others, such as
      // index_faces_unavailable.
      if (e.name.starts_with("set_")) out.push_back(e.name + " " + (e.value ? e.value->dump() : ""));
    }
    return out;
  }
  // A sync or upload task body that holds its run until its context ends.
  static void untilCancelled(const Context& ctx) {
    // The hook opens the gate when the context is cancelled. The gate is declared before the hook,
    // so it outlives it.
    gate_testing::Gate cancelled;
    CancelHook hook = ctx.OnCancel([&] { cancelled.Open(); });
    EXPECT_TRUE(cancelled.Wait(kLimit));
  }
};

TEST_F(AppTaskTest, TheSearchIndexerLabelsThePhotosAndReportsItsProgress) {
  core->Settings()->SetBackupMode("all");  // queued for backup, so indexed
  photo("a.jpg", 1, "2019-07-04T10:00:00+02:00");
  photo("b.jpg", 2, "2021-12-24T18:30:00+01:00");
  Start();
  shell->Clear();

  auto answer = startTask("Run Search Indexer");
  ASSERT_OK(answer);
  // A method that returns only an Error answers success with JSON null.
  EXPECT_EQ(*answer, nullptr);

  EXPECT_EQ(count("SELECT COUNT(*) FROM search_label_media slm JOIN search_label sl ON sl.id = slm.label_id "
                  "WHERE sl.label_type = 0 AND sl.text IN ('2019', '2021')"),
            2)
      << "each photo has its year";
  // The runner's order: a sync pass, the indexing with its counts, then a sync pass again.
  const std::vector<std::string> events = taskEvents();
  // At least five events are needed for the indexing below and to keep the first two and last two
  // from overlapping.
  ASSERT_THAT(events, SizeIs(::testing::Gt(4)));
  // The message is taken from the run rather than spelled out; the check is that the closing pass
  // sends the same one as the opening pass.
  const std::string syncing = events[1];
  EXPECT_THAT(std::vector(events.begin(), events.begin() + 2), ElementsAre("set_total 0", syncing));
  EXPECT_THAT(std::vector(events.end() - 2, events.end()), ElementsAre("set_total 0", syncing));
  EXPECT_TRUE(syncing.starts_with("set_message \"")) << syncing;
  EXPECT_THAT(events, ::testing::Contains(::testing::StartsWith("set_finished ")));
  EXPECT_THAT(events, ::testing::Contains(::testing::StartsWith("set_total 2")));
}

// The face models are not shipped (nor beside this test): the Index button says once that faces
// are not indexed, the other indexers label the photos, and the log gets one line a run.
TEST_F(AppTaskTest, WithoutTheFaceModelsTheIndexButtonSaysSoOnceAndTheOthersIndex) {
  // The test depends on the models being absent, so it stops here if the check reports no error.
  ASSERT_TRUE(core->CheckFaceIndexing()) << "the face models lie beside the test";
  EXPECT_THAT(core->CheckFaceIndexing().Text(), ::testing::HasSubstr("failed to read ONNX yolov5s model from "));
  core->Settings()->SetBackupMode("all");
  photo("a.jpg", 1, "2019-07-04T10:00:00+02:00");
  photo("b.jpg", 2, "2021-12-24T18:30:00+01:00");
  Start();
  shell->Clear();

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_OK(startTask("Run Search Indexer"));
    // The log is not cleared between runs, so the count equals the run number: 1, then 2.
    EXPECT_EQ(lines("indexer cannot run here, skipped"), size_t(run));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_label_media slm JOIN search_label sl ON sl.id = slm.label_id "
                  "WHERE sl.label_type = 0 AND sl.text IN ('2019', '2021')"),
            2)
      << "the other indexers ran";
  ASSERT_OK(startTask("Repair Time Machine"));
  // Two indexer runs and another task have given a single event. It has no data key, because a
  // null Data is left out.
  EXPECT_THAT(
      shell->EventsNamed("index_faces_unavailable"),
      ElementsAre(Event{"index_faces_unavailable", Json({{"title", "index.faces_unavailable_title"},
                                                         {"description", "index.faces_unavailable_description"}})}));
  EXPECT_EQ(lines("error indexing media item"), 0u);
}

TEST_F(AppTaskTest, AStartWhileATaskRunsRunsNothingAndSucceedsAtOnce) {
  Start();
  auto first = startTaskInBackground("Count 100");
  // Once set_total has arrived, the first task surely holds the slot, so the next start must meet
  // it.
  ASSERT_TRUE(shell->WaitFor("set_total", 1, kLimit));

  auto second = startTask("Run Search Indexer");
  ASSERT_OK(second);
  EXPECT_EQ(*second, nullptr);
  EXPECT_EQ(lines("Already running task, cannot start a new one"), 1u);
  // Still one call: the refused start never reached the runner.
  EXPECT_EQ(lines("called RunTask"), 1u) << "the runner ran once";
  EXPECT_THAT(shell->EventsNamed("set_total"), ElementsAre(Event{"set_total", Json(100)}));

  ASSERT_OK(Call(*app, "CancelTask", Json::array()));
  ASSERT_EQ(first.wait_for(kLimit), std::future_status::ready);
  auto answer = first.get();
  ASSERT_OK(answer) << "a cancelled task ends in success";
  EXPECT_EQ(*answer, nullptr);

  // Ended, the task no longer blocks the next one.
  EXPECT_FALSE(startTask("no such task"));
  // The unknown name failed in the runner itself, not at the busy check, which shows that the slot
  // was free again.
  EXPECT_EQ(lines("called RunTask"), 2u);
}

TEST_F(AppTaskTest, CloseCancelsARunningTask) {
  Start();
  auto task = startTaskInBackground("Count 100");
  ASSERT_TRUE(shell->WaitFor("set_total", 1, kLimit));

  EXPECT_OK(app->Close());
  ASSERT_EQ(task.wait_for(kLimit), std::future_status::ready) << "the task ran on after Close";
  EXPECT_OK(task.get()) << "a cancelled task ends in success";
}

TEST_F(AppTaskTest, CancelTaskStopsTheSyncAndUploadsWithOrWithoutATask) {
  Start();
  // The second pass shows that the sync and uploads stop even when there is no current task to
  // cancel.
  for (bool withTask : {true, false}) {
    SCOPED_TRACE(withTask ? "with a task" : "without a task");
    // Both bodies are replaced by ones that end only on cancellation, so the waits below succeed
    // only if CancelTask reaches them.
    ReentrantGuard& sync = CoreAccess::SetSyncTask(*core, untilCancelled);
    ReentrantGuard& uploads = CoreAccess::SetUploadTask(*core, untilCancelled);
    sync.Go(lib->ctx);
    uploads.Go(lib->ctx);
    std::optional<std::future<Result<Json>>> task;
    if (withTask) {
      shell->Clear();
      task = startTaskInBackground("Count 100");
      ASSERT_TRUE(shell->WaitFor("set_total", 1, kLimit));
    }

    auto answer = Call(*app, "CancelTask", Json::array());
    ASSERT_OK(answer);
    EXPECT_EQ(*answer, nullptr);

    // WaitFor returns true only if the run ended within the limit.
    EXPECT_TRUE(sync.WaitFor(kLimit));
    EXPECT_TRUE(uploads.WaitFor(kLimit));
    if (task) {
      ASSERT_EQ(task->wait_for(kLimit), std::future_status::ready);
      EXPECT_OK(task->get()) << "a cancelled task ends in success";
    }
  }
}

TEST_F(AppTaskTest, DebugActionsAreTheRunnersNamesAndOnlyTheyRun) {
  auto actions = Call(*app, "GetDebugActions", Json::array());
  ASSERT_OK(actions);
  // Joining the names again must give the runner's own list, which proves that the split lost,
  // added and reordered nothing.
  std::string joined;
  for (const Json& name : *actions) {
    ASSERT_TRUE(name.is_string());
    EXPECT_EQ(name.get<std::string>().find(','), std::string::npos) << name;
    joined += (joined.empty() ? "" : ",") + name.get<std::string>();
  }
  EXPECT_EQ(joined, core->TaskNames());
  // Pins the number of tasks; adding or removing one in the runner means changing this figure.
  ASSERT_THAT(*actions, SizeIs(21));
  EXPECT_EQ(actions->front(), "Reset Local Cursor");
  EXPECT_EQ(actions->back(), "Count 100");

  Start();
  shell->Clear();
  // Near misses in case and trailing space are refused too, so names must match exactly.
  for (const char* name : {"no such task", "run search indexer", "Run Search Indexer ", ""}) {
    SCOPED_TRACE(name);
    auto answer = startTask(name);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().Text(), "invalid task name");
  }
  // A refused name sends no progress events at all.
  EXPECT_THAT(taskEvents(), IsEmpty());
}

TEST_F(AppTaskTest, RunTaskRunsUnderTheCallersContextAndSendsItsEvents) {
  Start();
  shell->Clear();
  const core::CoreContext ctx = app->NewCoreContext();
  // Cancels from a second thread, because RunTask blocks this one. It waits for the first progress
  // event so that the run is cancelled midway, not before it starts.
  std::jthread canceller([&] {
    if (shell->WaitFor("set_total", 1, kLimit)) ctx.Cancel();
  });
  Error err = app->RunTask(ctx, "Count 100");
  // Here the cancellation reaches the caller as an error, whereas StartTask turns it into success.
  EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << err.Text();
  EXPECT_THAT(shell->EventsNamed("set_total"), ElementsAre(Event{"set_total", Json(100)}));

  shell->Clear();
  // Takes a fresh context, since the earlier one is already cancelled.
  ASSERT_OK(app->RunTask(app->NewCoreContext(), "Run Search Indexer"));
  EXPECT_THAT(taskEvents(), ::testing::Contains("set_total 0"));
  EXPECT_EQ(app->RunTask(app->NewCoreContext(), "Count100").Text(), "invalid task name");
}

}  // namespace
}  // namespace orvanta::desktop
