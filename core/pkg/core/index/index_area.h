// The index area: the body and the controls of the index task, the maintenance tasks that
// rebuild labels and persons with progress for a task observer, the resets of the search and
// face indexes, and the face clustering parameters.
//
// Ownership and threads: the core owns one area for its life and builds it once the runtime's
// collaborators and the search area are set. The index task itself stays in the runtime
// (rt.task(coreTask::index)), over runIndexTask; the area owns only the id of the thread running
// that body, and reads every collaborator from the runtime at each use. The index task runs on
// its own thread; the controls, the resets and the maintenance tasks run on their caller's
// thread; the index service reports to a taskIndexObserver from its pool threads. "Invalidates"
// is the search area's invalidateSearchSampleCache with the reason given. The operations hosts
// call are forwarded by OrvantaCore under their own names.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/core_types.h"
#include "core/observer.h"
#include "core/task_observer.h"
#include "search/face/dbscan.h"
#include "search/indexer.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::core {

class CoreRuntime;
class SearchArea;

// Turns the pending counts of indexing and face clustering into a task observer's total and
// finished counts. A count above `max` raises it and is reported as the new total; then the
// label is the message and `max` minus the count is reported as finished. Called from the index
// service's pool threads: the reports of one call are made together, under the adapter's lock.
class taskIndexObserver final : public search::IndexObserver, public search::face::IndexObserver {
 public:
  explicit taskIndexObserver(AsyncTaskObserver& observer) : observer(observer) {}
  void SetPending(std::string_view label, int pending) override { reportPending(label, pending); }
  void SetPending(std::string_view label, int64_t pending) override { reportPending(label, pending); }
  // `max` back to 0, so that the next run reports its own total.
  void ResetMax();

 private:
  void reportPending(std::string_view label, int64_t pending);

  AsyncTaskObserver& observer;
  std::mutex mu_;
  int64_t max = 0;
};

class IndexArea {
 public:
  // What the area asks of the core's other parts: whether the feature flag `face_recognition`
  // is on (false without a flag store), and the sync task's body with ctx on the caller's
  // thread.
  struct Hooks {
    std::function<bool()> faceRecognitionEnabled;
    std::function<void(const Context& ctx)> syncPass;
  };

  IndexArea(CoreRuntime& rt, SearchArea& search, Hooks hooks);
  IndexArea(const IndexArea&) = delete;
  IndexArea& operator=(const IndexArea&) = delete;

  // ---- The index task ----

  // Crash-guarded; INFO "Started indexing task", then starts the index task with a child of ctx
  // (nothing when it runs).
  void StartIndex(const CoreContext& ctx);
  // Crash-guarded; DEBUG "Stopping indexing task"; cancels the index task without waiting.
  void StopIndex();
  // Crash-guarded; DEBUG "Waiting for indexing task", waits until the index task has ended (at
  // once from the index task's own thread), DEBUG "Finished Waiting for indexing task".
  void WaitForIndex();
  // The index task's body as the task runs it: StartIndexSync, its thread noted meanwhile.
  void runIndexTask(const Context& ctx);
  // Guarded. INFO "Starting indexing"; the index service's IndexMediaItems with the hub as
  // observer (a failure other than a cancellation: ERROR "indexing error" with `err`, else INFO
  // "Finished indexing"); then, with a face cluster service and the feature flag
  // `face_recognition` on, whatever indexing gave: INFO "Starting face clustering",
  // RunClustering with the hub (ERROR "Failed to cluster faces" with `err`, else INFO "Finished
  // clustering faces"). On every way out it invalidates with "indexing finished", then
  // recoverFunction.
  void StartIndexSync(const Context& ctx);
  // Handed to the hub.
  void RegisterIndexObserver(std::shared_ptr<IndexObserver> observer);
  void UnregisterIndexObserver(const std::shared_ptr<IndexObserver>& observer);

  // ---- Resets and face clustering ----

  // Guarded; timed as "ResetSearchIndex": cancels the index task and waits for its run to end
  // (not when called from that run), so that nothing it indexed comes back after the reset;
  // then the search service's ResetIndex (its error returned); then invalidates with "search
  // index reset".
  Error ResetSearchIndex(const Context& ctx);
  // Guarded; timed as "ResetFaceIndex": cancels and waits for the index task as above, then the
  // library's ClearFaceEmbeddings, whose error is returned.
  Error ResetFaceIndex(const Context& ctx);
  // Guarded; timed as "ClusterFaces": RebuildFaceClusters with rebuild, else RunClustering, with
  // the hub as observer; a failure is logged ERROR "Failed to cluster faces" (`err`) and
  // returned. Without a face cluster service: "face clustering is not available".
  Error ClusterFaces(const CoreContext& ctx, bool rebuild);
  // Guarded; DEBUG "Setting face recognition parameters" (`params`); timed as
  // "SetFaceRecognitionParameters": the face cluster service's SetClusterParams; a failure is
  // logged ERROR "Failed to set clustering parameters" (`err`) and returned.
  Error SetFaceRecognitionParameters(const CoreContext& ctx, const FaceRecognitionParams& params);
  // Guarded; timed as "GetFaceRecognitionParameters": the parameters in force; 0 and 0.0
  // without a face cluster service.
  FaceRecognitionParams GetFaceRecognitionParameters();

  // ---- Maintenance tasks (the debug tasks') ----

  // The full re-index; on every way out it invalidates with "search index rebuilt". First a
  // sync pass: the observer gets total 0 and the translation of "sync.remote" as its message,
  // the sync task's body runs with ctx on this thread, then the sync task is waited for. Then
  // IndexMediaItems with an adapter over observer (ERROR "indexing error" with `err`, returned);
  // then the adapter's max back to 0, INFO "Starting face clustering" and RunClustering with the
  // adapter whatever the feature flags say (ERROR "Failed to cluster faces" with `err`,
  // returned); last a sync pass again. The sync passes' failures are not returned (they reach
  // the sync screen).
  Error triggerReIndex(const Context& ctx, AsyncTaskObserver& observer);
  // IndexMediaItemsForType of labelType with an adapter over observer (its error returned), then
  // invalidates with "label type reindexed".
  Error reindexLabelType(const Context& ctx, AsyncTaskObserver& observer, int labelType);
  // RunClustering (unclustered faces), resp. RebuildFaceClusters (all persons built again),
  // with an adapter over observer; the error is returned, success invalidates with "face
  // clustering finished", resp. "face clustering rebuilt". Without a face cluster service:
  // "face clustering is not available".
  Error triggerFaceClustering(const Context& ctx, AsyncTaskObserver& observer);
  Error triggerResetFaceClustering(const Context& ctx, AsyncTaskObserver& observer);

 private:
  // Cancels the index task and waits for its run to end, except from that run.
  void stopIndexAndWait();

  CoreRuntime& rt;
  SearchArea& search_;
  const Hooks hooks_;
  // The thread running the index task's body while it runs (none otherwise), so that a reset
  // made from that run does not wait for itself.
  std::atomic<std::thread::id> indexThread_;
};

}  // namespace orvanta::core
