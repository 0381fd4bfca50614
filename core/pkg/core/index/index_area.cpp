// The index area: the index task, the maintenance tasks that rebuild labels and persons with
// progress for a task observer, resets of the search and face indexes, and the clustering
// parameters.
#include "core/index/index_area.h"

#include <fmt/format.h>

#include <string>
#include <thread>
#include <utility>

#include "core/runtime/runtime.h"
#include "core/search_area/search_area.h"
#include "db/repo.h"
#include "search/face/cluster.h"
#include "search/search_service.h"
#include "utils/measure_time.h"
#include "utils/scope_exit.h"

namespace orvanta::core {

namespace {

// Returned by operations that cannot do their work without the clustering service. The regular
// index run skips clustering instead, and reading the parameters falls back to defaults.
Error noClusterService() { return Error("face clustering is not available"); }

}  // namespace

// ---- The adapter ----

void taskIndexObserver::reportPending(std::string_view label, int64_t pending) {
  // Turns a count of remaining items into total and finished, taking the highest count seen as the
  // total. Reports of 10, 7 and 12 give 0 of 10, 3 of 10 and then 0 of 12. The lock keeps the
  // maximum and the three observer calls of one report together.
  std::lock_guard lock(mu_);
  if (pending > max) {
    max = pending;
    observer.SetTotal(pending);
  }
  observer.SetMessage(std::string(label));
  // Cannot go below zero, as max was raised to at least pending above.
  observer.SetFinished(max - pending);
}

// Needed between two phases that share an adapter. After 500 labels, a first report of 20 faces
// would otherwise show 480 of 500 finished instead of 0 of 20.
void taskIndexObserver::ResetMax() {
  std::lock_guard lock(mu_);
  max = 0;
}

// ---- The area ----

IndexArea::IndexArea(CoreRuntime& rt, SearchArea& search, Hooks hooks)
    : rt(rt), search_(search), hooks_(std::move(hooks)) {}

// ---- The index task ----

void IndexArea::StartIndex(const CoreContext& ctx) {
  rt.crashGuarded([&] {
    rt.logger.Info("Started indexing task");
    if (auto& indexTask = rt.task(coreTask::index)) indexTask->Go(ctx);
  });
}

// Only asks the run to end; a caller that needs it to be over follows with WaitForIndex.
void IndexArea::StopIndex() {
  rt.crashGuarded([this] {
    rt.logger.Debug("Stopping indexing task");
    if (auto& indexTask = rt.task(coreTask::index)) indexTask->Cancel();
  });
}

void IndexArea::WaitForIndex() {
  rt.crashGuarded([this] {
    rt.logger.Debug("Waiting for indexing task");
    // The run itself (an index observer called on its thread) would wait for itself.
    auto& indexTask = rt.task(coreTask::index);
    if (indexTask && indexThread_.load() != std::this_thread::get_id()) indexTask->Wait();
    rt.logger.Debug("Finished Waiting for indexing task");
  });
}

// Publishes the thread of the run for as long as it lasts, which lets WaitForIndex and
// stopIndexAndWait recognise a call from within it.
void IndexArea::runIndexTask(const Context& ctx) {
  indexThread_.store(std::this_thread::get_id());
  // Back to the id that stands for no thread, however the run ends. A stale id could be reused by
  // a later thread, which would then skip a wait it needs.
  OnExit clear([this] { indexThread_.store(std::thread::id()); });
  StartIndexSync(ctx);
}

// Indexes first and clusters afterwards on the calling thread. Failures end in the log, as there
// is no return value, and a failed or cancelled indexing step does not by itself skip the
// clustering.
void IndexArea::StartIndexSync(const Context& ctx) {
  rt.guarded([&] {
    // Runs on each way out, including the early return below, because even an incomplete run may
    // have changed what the samples were drawn from.
    OnExit invalidate([this] { search_.invalidateSearchSampleCache("indexing finished"); });
    rt.logger.Info("Starting indexing");
    Error err = rt.searchService->StartIndexing(ctx, rt.observer.get());
    if (err) {
      if (!Is(err, ErrorKind::Cancelled)) rt.logger.Error("indexing error", slog::String("err", err.Text()));
    } else {
      rt.logger.Info("Finished indexing");
    }
    // The setting is asked after indexing, so switching it during a long run still decides whether
    // clustering follows.
    if (!rt.faceClusterService || !hooks_.faceRecognitionEnabled()) return;
    rt.logger.Info("Starting face clustering");
    err = rt.faceClusterService->RunClustering(ctx, rt.observer.get());
    if (err) {
      rt.logger.Error("Failed to cluster faces", slog::String("err", err.Text()));
    } else {
      rt.logger.Info("Finished clustering faces");
    }
  });
}

// Registered observers hear of the index task and of ClusterFaces, which report to this shared
// observer. The maintenance tasks report to their own task observer instead.
void IndexArea::RegisterIndexObserver(std::shared_ptr<IndexObserver> indexObserver) {
  rt.observer->RegisterIndexObserver(std::move(indexObserver));
}

void IndexArea::UnregisterIndexObserver(const std::shared_ptr<IndexObserver>& indexObserver) {
  rt.observer->UnregisterIndexObserver(indexObserver);
}

// ---- Resets ----

void IndexArea::stopIndexAndWait() {
  auto& indexTask = rt.task(coreTask::index);
  if (!indexTask) return;
  indexTask->Cancel();
  // A run writes what it has indexed until it ends; a reset made before would not stay one.
  if (indexThread_.load() != std::this_thread::get_id()) indexTask->Wait();
}

// The order matters: the run is stopped before the index is emptied, and the samples are dropped
// only once that succeeded. An error leaves the sample cache as it was.
Error IndexArea::ResetSearchIndex(const Context& ctx) {
  return rt.guarded([&] {
    rt.logger.Debug("called ResetSearchIndex");
    return MeasureDurationE(rt.logger, "ResetSearchIndex", [&] {
      stopIndexAndWait();
      if (Error err = rt.searchService->ResetIndex(ctx)) return err;
      search_.invalidateSearchSampleCache("search index reset");
      return Error();
    });
  });
}

Error IndexArea::ResetFaceIndex(const Context& ctx) {
  return rt.guarded([&] {
    rt.logger.Debug("called ResetFaceIndex");
    return MeasureDurationE(rt.logger, "ResetFaceIndex", [&] {
      stopIndexAndWait();
      // Goes to the repository directly, so it works without a clustering service as well.
      return rt.repo->ClearFaceEmbeddings(ctx);
    });
  });
}

// ---- Face clustering ----

Error IndexArea::ClusterFaces(const CoreContext& ctx, bool rebuild) {
  return rt.guarded([&] {
    rt.logger.Debug("called ClusterFaces", slog::Bool("rebuild", rebuild));
    return MeasureDurationE(rt.logger, "ClusterFaces", [&] {
      // Stands as the result unless a service exists and overwrites it with its own outcome.
      Error err = noClusterService();
      if (rt.faceClusterService) {
        err = rebuild ? rt.faceClusterService->RebuildFaceClusters(ctx, rt.observer.get())
                      : rt.faceClusterService->RunClustering(ctx, rt.observer.get());
      }
      if (err) rt.logger.Error("Failed to cluster faces", slog::String("err", err.Text()));
      return err;
    });
  });
}

Error IndexArea::SetFaceRecognitionParameters(const CoreContext& ctx, const FaceRecognitionParams& params) {
  return rt.guarded([&] {
    // The doubled braces print literal ones: a density of 3 and a threshold of 0.5 are logged as
    // {3 0.5}.
    rt.logger.Debug("Setting face recognition parameters",
                    slog::String("params", fmt::format("{{{} {}}}", params.DbScanMinDensity, params.DbScanThreshold)));
    return MeasureDurationE(rt.logger, "SetFaceRecognitionParameters", [&] {
      Error err = noClusterService();
      if (rt.faceClusterService) {
        // The threshold goes first here, while GetClusterParams returns the density first; keep
        // the two orders apart when changing either call.
        err = rt.faceClusterService->SetClusterParams(ctx, params.DbScanThreshold, params.DbScanMinDensity);
      }
      if (err) rt.logger.Error("Failed to set clustering parameters", slog::String("err", err.Text()));
      return err;
    });
  });
}

FaceRecognitionParams IndexArea::GetFaceRecognitionParameters() {
  return rt.guarded([&] {
    rt.logger.Debug("called GetFaceRecognitionParameters");
    auto params = MeasureDurationV(rt.logger, "GetFaceRecognitionParameters", [&] {
      FaceRecognitionParams p;
      if (rt.faceClusterService) {
        auto [minDensity, threshold] = rt.faceClusterService->GetClusterParams();
        p = FaceRecognitionParams{.DbScanMinDensity = minDensity, .DbScanThreshold = threshold};
      }
      return Result<FaceRecognitionParams>(p);
    });
    // The lambda returns a value on both paths, default parameters when there is no service, so
    // there is no error to check for.
    return *params;
  });
}

// ---- Maintenance tasks ----

Error IndexArea::triggerReIndex(const Context& ctx, AsyncTaskObserver& taskObserver) {
  // Placed before the first step so that an early error return drops the samples too; the steps
  // before it may already have changed the index.
  OnExit invalidate([this] { search_.invalidateSearchSampleCache("search index rebuilt"); });
  // A sync pass on this thread, then the sync task's run if one is going; the pass's failures
  // reach the sync screen, not the caller.
  const auto syncPass = [&] {
    // Clears the total left by the previous phase, so the sync message does not appear beside old
    // numbers.
    taskObserver.SetTotal(0);
    taskObserver.SetMessage(rt.translate("sync.remote"));
    hooks_.syncPass(ctx);
    if (auto& syncTask = rt.task(coreTask::sync)) syncTask->Wait();
  };

  syncPass();
  taskIndexObserver adapter(taskObserver);
  if (Error err = rt.searchService->StartIndexing(ctx, &adapter)) {
    rt.logger.Error("indexing error", slog::String("err", err.Text()));
    return err;
  }
  adapter.ResetMax();
  rt.logger.Info("Starting face clustering");
  // A missing service is an error here, unlike in StartIndexSync, and the face recognition setting
  // is not consulted. The labels indexed before it stay.
  Error err = rt.faceClusterService ? rt.faceClusterService->RunClustering(ctx, &adapter) : noClusterService();
  if (err) {
    rt.logger.Error("Failed to cluster faces", slog::String("err", err.Text()));
    return err;
  }
  // Reached only when indexing and clustering both succeeded.
  syncPass();
  return Error();
}

// Covers a single label type and neither syncs nor clusters. The samples are dropped only on
// success.
Error IndexArea::reindexLabelType(const Context& ctx, AsyncTaskObserver& taskObserver, int labelType) {
  taskIndexObserver adapter(taskObserver);
  if (Error err = rt.searchService->IndexLabelType(ctx, labelType, &adapter)) return err;
  search_.invalidateSearchSampleCache("label type reindexed");
  return Error();
}

// Checks for the service first, so the task observer gets no report when there is nothing to run.
Error IndexArea::triggerFaceClustering(const Context& ctx, AsyncTaskObserver& taskObserver) {
  if (!rt.faceClusterService) return noClusterService();
  taskIndexObserver adapter(taskObserver);
  if (Error err = rt.faceClusterService->RunClustering(ctx, &adapter)) return err;
  search_.invalidateSearchSampleCache("face clustering finished");
  return Error();
}

// Differs from triggerFaceClustering in calling RebuildFaceClusters, the same choice ClusterFaces
// makes when rebuild is true.
Error IndexArea::triggerResetFaceClustering(const Context& ctx, AsyncTaskObserver& taskObserver) {
  if (!rt.faceClusterService) return noClusterService();
  taskIndexObserver adapter(taskObserver);
  if (Error err = rt.faceClusterService->RebuildFaceClusters(ctx, &adapter)) return err;
  search_.invalidateSearchSampleCache("face clustering rebuilt");
  return Error();
}

}  // namespace orvanta::core
