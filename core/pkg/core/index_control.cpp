// Index control: the index task, the maintenance tasks that rebuild labels and persons with
// progress for a task observer, resets of the search and face indexes, and the clustering
// parameters.
#include <fmt/format.h>

#include <string>
#include <thread>

#include "core/core.h"
#include "core/feature_flags.h"
#include "core/search_area/search_area.h"
#include "db/repo.h"
#include "search/face/cluster.h"
#include "search/search_service.h"
#include "utils/measure_time.h"
#include "utils/scope_exit.h"

namespace orvanta::core {

namespace {

// One text for all the paths that need the face cluster service, so a caller sees the same message
// whichever it took.
Error noClusterService() { return Error("face clustering is not available"); }

}  // namespace

// ---- The adapter ----

void taskIndexObserver::setPending(std::string_view label, int64_t pending) {
  // Held over all the reports of one call, so a pool thread's message cannot land between
  // another's total and finished count. The mutex is not recursive: the observer must not call
  // back into this adapter from a report.
  std::lock_guard lock(mu_);
  if (pending > max) {
    max = pending;
    observer.SetTotal(pending);
  }
  observer.SetMessage(std::string(label));
  // Cannot be negative, since the maximum was raised to at least this count above. With a maximum
  // of 40, a count of 25 gives 15; a count of 50 first makes the maximum 50 and then gives 0.
  observer.SetFinished(max - pending);
}

void taskIndexObserver::ResetMax() {
  std::lock_guard lock(mu_);
  max = 0;
}

// ---- The index task ----

void OrvantaCore::StartIndex(const CoreContext& ctx) {
  crashGuarded([&] {
    logger.Info("Started indexing task");
    // Without a task the call does nothing but log; stopping and waiting treat a missing task the
    // same way.
    if (indexTask) indexTask->Go(ctx);
  });
}

// The run may go on writing after this returns; a caller that needs it ended calls WaitForIndex
// next.
void OrvantaCore::StopIndex() {
  crashGuarded([this] {
    logger.Debug("Stopping indexing task");
    if (indexTask) indexTask->Cancel();
  });
}

void OrvantaCore::WaitForIndex() {
  crashGuarded([this] {
    logger.Debug("Waiting for indexing task");
    // The run itself (an index observer called on its thread) would wait for itself.
    if (indexTask && indexThread_.load() != std::this_thread::get_id()) indexTask->Wait();
    logger.Debug("Finished Waiting for indexing task");
  });
}

void OrvantaCore::runIndexTask(const Context& ctx) {
  // Noted before the body starts, because an index observer may be called on this thread from the
  // first report on.
  indexThread_.store(std::this_thread::get_id());
  // Clears the id on every way out. A default id matches no running thread, so others wait as
  // usual; a stale one could match a later thread that was given the same id, and that thread
  // would skip its wait.
  OnExit clear([this] { indexThread_.store(std::thread::id()); });
  StartIndexSync(ctx);
}

void OrvantaCore::StartIndexSync(const Context& ctx) {
  guarded([&] {
    // Declared first so that it runs at the end of the body, after clustering too, and also on the
    // early return below.
    OnExit invalidate([this] { search_->invalidateSearchSampleCache("indexing finished"); });
    logger.Info("Starting indexing");
    Error err = searchService->StartIndexing(ctx, observer.get());
    if (err) {
      // A cancellation is a normal end and leaves no line of either kind; the code then still goes
      // on to the clustering check.
      if (!Is(err, ErrorKind::Cancelled)) logger.Error("indexing error", slog::String("err", err.Text()));
    } else {
      logger.Info("Finished indexing");
    }
    // The order matters: the flag store is tested for null before it is asked.
    if (!faceClusterService || !featureFlags_ || !featureFlags_->IsFeatureEnabled("face_recognition")) return;
    logger.Info("Starting face clustering");
    err = faceClusterService->RunClustering(ctx, observer.get());
    if (err) {
      logger.Error("Failed to cluster faces", slog::String("err", err.Text()));
    } else {
      logger.Info("Finished clustering faces");
    }
  });
}

void OrvantaCore::RegisterIndexObserver(std::shared_ptr<IndexObserver> indexObserver) {
  observer->RegisterIndexObserver(std::move(indexObserver));
}

void OrvantaCore::UnregisterIndexObserver(const std::shared_ptr<IndexObserver>& indexObserver) {
  observer->UnregisterIndexObserver(indexObserver);
}

// ---- Resets ----

void OrvantaCore::stopIndexAndWait() {
  if (!indexTask) return;
  // Cancelling first keeps the wait down to what the run needs to wind up; the other way round it
  // would last for the whole pass. Called from the run itself, the cancel still takes effect once
  // control returns to it.
  indexTask->Cancel();
  // A run writes what it has indexed until it ends; a reset made before would not stay one.
  if (indexThread_.load() != std::this_thread::get_id()) indexTask->Wait();
}

Error OrvantaCore::ResetSearchIndex(const Context& ctx) {
  return guarded([&] {
    logger.Debug("called ResetSearchIndex");
    return MeasureDurationE(logger, "ResetSearchIndex", [&] {
      stopIndexAndWait();
      // On a failure the caches keep their contents, as the invalidation is not reached.
      if (Error err = searchService->ResetIndex(ctx)) return err;
      search_->invalidateSearchSampleCache("search index reset");
      return Error();
    });
  });
}

Error OrvantaCore::ResetFaceIndex(const Context& ctx) {
  return guarded([&] {
    logger.Debug("called ResetFaceIndex");
    return MeasureDurationE(logger, "ResetFaceIndex", [&] {
      stopIndexAndWait();
      return repo->ClearFaceEmbeddings(ctx);
    });
  });
}

// ---- Face clustering ----

Error OrvantaCore::ClusterFaces(const CoreContext& ctx, bool rebuild) {
  return guarded([&] {
    logger.Debug("called ClusterFaces", slog::Bool("rebuild", rebuild));
    return MeasureDurationE(logger, "ClusterFaces", [&] {
      // Starts as the error for a missing service and is overwritten when there is one, so a
      // single log line and return serve both cases.
      Error err = noClusterService();
      if (faceClusterService) {
        err = rebuild ? faceClusterService->RebuildFaceClusters(ctx, observer.get())
                      : faceClusterService->RunClustering(ctx, observer.get());
      }
      if (err) logger.Error("Failed to cluster faces", slog::String("err", err.Text()));
      return err;
    });
  });
}

Error OrvantaCore::SetFaceRecognitionParameters(const CoreContext& ctx, const FaceRecognitionParams& params) {
  return guarded([&] {
    // Doubled braces print as single ones: a density of 4 and a threshold of 0.625 are logged as
    // {4 0.625}.
    logger.Debug("Setting face recognition parameters",
                 slog::String("params", fmt::format("{{{} {}}}", params.DbScanMinDensity, params.DbScanThreshold)));
    return MeasureDurationE(logger, "SetFaceRecognitionParameters", [&] {
      Error err = noClusterService();
      if (faceClusterService) {
        // Takes the threshold first and the density second, the reverse of the struct and of what
        // GetClusterParams gives back. Implicit conversions could let a swap compile.
        err = faceClusterService->SetClusterParams(ctx, params.DbScanThreshold, params.DbScanMinDensity);
      }
      if (err) logger.Error("Failed to set clustering parameters", slog::String("err", err.Text()));
      return err;
    });
  });
}

FaceRecognitionParams OrvantaCore::GetFaceRecognitionParameters() {
  return guarded([&] {
    logger.Debug("called GetFaceRecognitionParameters");
    auto params = MeasureDurationV(logger, "GetFaceRecognitionParameters", [&] {
      FaceRecognitionParams p;
      if (faceClusterService) {
        auto [minDensity, threshold] = faceClusterService->GetClusterParams();
        p = FaceRecognitionParams{.DbScanMinDensity = minDensity, .DbScanThreshold = threshold};
      }
      return Result<FaceRecognitionParams>(p);
    });
    // The lambda has no failing return, so there is a value to take.
    return *params;
  });
}

// ---- Maintenance tasks ----

Error OrvantaCore::triggerReIndex(const Context& ctx, AsyncTaskObserver& taskObserver) {
  // Stands before the first step so that a failed run invalidates as well: by then labels may
  // already have changed.
  OnExit invalidate([this] { search_->invalidateSearchSampleCache("search index rebuilt"); });
  // A sync pass on this thread, then the sync task's run if one is going; the pass's failures
  // reach the sync screen, not the caller.
  const auto syncPass = [&] {
    taskObserver.SetTotal(0);
    taskObserver.SetMessage(translate("sync.remote"));
    syncTaskBody(ctx);
    // The body above ran outside the task, so a run the task started on its own may still be
    // going.
    if (syncTask) syncTask->Wait();
  };

  syncPass();
  taskIndexObserver adapter(taskObserver);
  if (Error err = searchService->StartIndexing(ctx, &adapter)) {
    logger.Error("indexing error", slog::String("err", err.Text()));
    return err;
  }
  adapter.ResetMax();
  logger.Info("Starting face clustering");
  // A missing service is an error here, not a step left out as in the index task, and it ends the
  // re-index after the labels are done.
  Error err = faceClusterService ? faceClusterService->RunClustering(ctx, &adapter) : noClusterService();
  if (err) {
    logger.Error("Failed to cluster faces", slog::String("err", err.Text()));
    return err;
  }
  // Reached when both indexing and clustering succeeded; the error returns above skip it.
  syncPass();
  return Error();
}

Error OrvantaCore::reindexLabelType(const Context& ctx, AsyncTaskObserver& taskObserver, int labelType) {
  taskIndexObserver adapter(taskObserver);
  // Returns ahead of the invalidation, so a failed run leaves the caches as they were.
  if (Error err = searchService->IndexLabelType(ctx, labelType, &adapter)) return err;
  search_->invalidateSearchSampleCache("label type reindexed");
  return Error();
}

Error OrvantaCore::triggerFaceClustering(const Context& ctx, AsyncTaskObserver& taskObserver) {
  // Tested before the adapter is built, so the task observer gets no report when there is nothing
  // to run.
  if (!faceClusterService) return noClusterService();
  taskIndexObserver adapter(taskObserver);
  if (Error err = faceClusterService->RunClustering(ctx, &adapter)) return err;
  search_->invalidateSearchSampleCache("face clustering finished");
  return Error();
}

Error OrvantaCore::triggerResetFaceClustering(const Context& ctx, AsyncTaskObserver& taskObserver) {
  if (!faceClusterService) return noClusterService();
  taskIndexObserver adapter(taskObserver);
  // Differs from triggerFaceClustering in taking all faces again, not just the unclustered ones,
  // so its total can be larger on the same library.
  if (Error err = faceClusterService->RebuildFaceClusters(ctx, &adapter)) return err;
  search_->invalidateSearchSampleCache("face clustering rebuilt");
  return Error();
}

}  // namespace orvanta::core
