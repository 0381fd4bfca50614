// The maintenance area's debug tasks: maintenance operations listed and run by name.
#include "core/maintenance/maintenance_area.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "api/api.h"
#include "api/id.h"
#include "cache/access_cache.h"
#include "core/cache_requests/cache_area.h"
#include "core/index/index_area.h"
#include "core/runtime/runtime.h"
#include "core/search_area/search_area.h"
#include "crash/handler.h"
#include "db/repo.h"
#include "utils/measure_time.h"
#include "utils/scope_exit.h"

namespace orvanta::core {
namespace {

// The task names in the order TaskNames lists them.
constexpr std::array<std::string_view, 21> debugTaskNames = {
    "Reset Local Cursor",
    "Run Search Indexer",
    "Clear Search Index",
    "Clear Tombstones",
    "Reset Remote Cursor",
    "Clear media cache",
    "Reset face clusters",
    "Cluster unclustered faces",
    "Delete duplicate media",
    "Boom!",
    "Send Crash Report",
    "Cache square thumbnails",
    "Cache 1920le thumbnails",
    "Purge cache",
    "Clean OCR Labels",
    "Reindex OCR Labels",
    "Clean Classification Labels",
    "Reindex Classification Labels",
    "Remove all Face Data",
    "Repair Time Machine",
    "Count 100",
};

// The cache folders "Purge cache" removes, in order.
constexpr std::array<std::string_view, 5> purgedCacheFolders = {"150sq", "250h", "1920le", "chunks", "orig"};

// Removes path with everything in it; a missing path is no error.
Error removeTree(const std::filesystem::path& path) {
  // The error_code overload reports a failure through ec instead of throwing, so each caller can
  // choose between logging, ignoring and returning it.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Error(fmt::format("remove {}: {}", path.string(), ec.message()));
  return Error();
}

}  // namespace

// The runtime and the four areas are kept as references, so they must outlive this object. The
// access cache is shared, and both it and the hooks are moved in without a further copy.
MaintenanceArea::MaintenanceArea(CoreRuntime& rt, CacheArea& cacheArea, MediaArea& media, SearchArea& search,
                                 IndexArea& index, std::shared_ptr<cache::AccessCache> accessCache, Hooks hooks)
    : rt(rt),
      cacheArea_(cacheArea),
      media_(media),
      search_(search),
      index_(index),
      accessCache_(std::move(accessCache)),
      hooks_(std::move(hooks)) {}

// The array feeds this listing alone; RunTaskCtx compares against its own literals. A new task
// therefore needs the same spelling in both places, and a name must not hold a comma, because the
// comma separates the names here.
std::string MaintenanceArea::TaskNames() {
  rt.logger.Debug("called TaskNames");
  return fmt::format("{}", fmt::join(debugTaskNames, ","));
}

Error MaintenanceArea::RunTask(const CoreContext& ctx, const std::string& name, AsyncTaskObserver& taskObserver) {
  return RunTaskCtx(ctx.ctx(), name, taskObserver);
}

// Compares the name with one literal after another. A branch that matches returns from the lambda,
// so at most one task runs per call, and rt.guarded wraps the comparison as well as the task.
Error MaintenanceArea::RunTaskCtx(const Context& ctx, const std::string& name, AsyncTaskObserver& taskObserver) {
  rt.logger.Debug("called RunTask", slog::String("taskName", name));
  return rt.guarded([&]() -> Error {
    if (name == "Reset Local Cursor") {
      // The two resets are separate writes. When the second fails, the folder scans are already
      // cleared, and running the task again simply repeats both.
      if (Error err = rt.repo->ResetSyncFoldersLastScan(ctx)) {
        return Wrap(err, "failed to reset last scan for sync directories");
      }
      if (Error err = rt.repo->SetSetting(ctx, "localMediaCursor", "")) {
        return Wrap(err, "failed to reset local media cursor");
      }
      return Error();
    }
    if (name == "Run Search Indexer") return index_.triggerReIndex(ctx, taskObserver);
    if (name == "Clear Search Index") return index_.ResetSearchIndex(ctx);
    if (name == "Clear Tombstones") return rt.repo->ClearTombstoneMedia(ctx);
    if (name == "Reset Remote Cursor") {
      // Stops at the first key that cannot be written: if the third fails, the first two are
      // already empty and the fourth keeps its value.
      for (const char* key :
           {"remoteCollectionCursor", "remoteMediaCursor", "remoteSearchLabelCursor", "remoteCollectionMediaCursor"}) {
        if (Error err = rt.repo->SetSetting(ctx, key, "")) return err;
      }
      return Error();
    }
    if (name == "Clear media cache") return accessCache_->RunCleanup(0);
    if (name == "Reset face clusters") return index_.triggerResetFaceClustering(ctx, taskObserver);
    if (name == "Cluster unclustered faces") return index_.triggerFaceClustering(ctx, taskObserver);
    if (name == "Delete duplicate media") return deduplicate(ctx, taskObserver);
    if (name == "Boom!") {
      // The hook returns nothing, so the task itself reports success. It must hold a callable,
      // since calling an empty std::function throws std::bad_function_call.
      hooks_.failingMethod();
      return Error();
    }
    if (name == "Send Crash Report") {
      // The stack is taken here, on the thread that runs the task, and nothing is thrown, so the
      // task ends normally after the report.
      rt.crashHandler->CaptureCrashWithTrace("something stupid happened", crash::CurrentStackTrace());
      return Error();
    }
    if (name == "Cache square thumbnails") {
      // The size name is also a folder name in purgedCacheFolders, so "Purge cache" removes the
      // folder of that name.
      cacheArea_.cacheItems(ctx, "150sq", taskObserver);
      return Error();
    }
    if (name == "Cache 1920le thumbnails") {
      cacheArea_.cacheItems(ctx, "1920le", taskObserver);
      return Error();
    }
    if (name == "Purge cache") return purgeCache();
    // The clean and reindex tasks of a pair must pass the same label type: 2 in both OCR tasks, 3
    // in both classification tasks.
    if (name == "Clean OCR Labels") return clearSearchLabelsForType(ctx, 2);
    if (name == "Reindex OCR Labels") return index_.reindexLabelType(ctx, taskObserver, 2);
    if (name == "Clean Classification Labels") return clearSearchLabelsForType(ctx, 3);
    if (name == "Reindex Classification Labels") return index_.reindexLabelType(ctx, taskObserver, 3);
    if (name == "Remove all Face Data") return cleanFaceData(ctx);
    if (name == "Repair Time Machine") {
      // Clearing has to come before reindexing, or it would take away the labels just built. If
      // clearing fails, reindexing does not start.
      if (Error err = clearSearchLabelsForType(ctx, 0)) return err;
      return index_.reindexLabelType(ctx, taskObserver, 0);
    }
    if (name == "Count 100") return Count100(ctx, taskObserver);
    return Error("invalid task name");
  });
}

// The sample cache is dropped last, after both deletions. Dropped earlier, it could be filled
// again from rows that are about to go.
Error MaintenanceArea::clearSearchLabelsForType(const Context& ctx, int64_t labelType) {
  if (Error err = rt.repo->DeleteMediaRelationsForLabelType(ctx, labelType)) return err;
  if (Error err = rt.repo->ResetIndexForLabelType(ctx, labelType)) return err;
  search_.invalidateSearchSampleCache("search labels cleared");
  return Error();
}

Error MaintenanceArea::purgeCache() {
  rt.logger.Info("purging cache access stat");
  // A failure here is logged and the folders are still removed, because the statistics and the
  // files are cleared independently of each other.
  if (Error err = accessCache_->ClearAll()) {
    rt.logger.Error("failed to clear cache stats", slog::String("err", err.Text()));
  }
  for (std::string_view folder : purgedCacheFolders) {
    rt.logger.Info(fmt::format("purging {}", folder));
    // The folders "face" and "clusters" are not in the list; cleanFaceData removes those.
    if (Error err = removeTree(std::filesystem::path(rt.cacheDir) / folder)) {
      rt.logger.Error("failed to clear cache", slog::String("err", err.Text()));
    }
  }
  return Error();
}

// Works from the service inwards: a failed request returns before the local embeddings or the
// cached face folders are touched.
Error MaintenanceArea::cleanFaceData(const Context& ctx) {
  // Declared before the first return so that it covers each of them. It runs when the function is
  // left, hence after the clearing on the successful path.
  OnExit invalidate([this] { search_.invalidateSearchSampleCache("face data cleaned"); });
  auto clusters = rt.repo->GetRemoteClusters(ctx);
  if (!clusters) return Wrap(clusters.error(), "failed to get clusters");
  std::vector<api::ID> ids;
  ids.reserve(clusters->size());
  for (int64_t id : *clusters) ids.emplace_back(id);
  // Removal comes before the purge, because the purge acts on labels that are already deleted.
  if (Error err = rt.apiClient->RemoveSearchLabels(ctx, ids)) {
    return Wrap(err, "failed to remove clusters from server");
  }
  if (Error err = rt.apiClient->PurgeDeletedSearchLabels(ctx)) {
    return Wrap(err, "failed to purge deleted clusters from server");
  }
  // Reached once both service requests have succeeded. The two folder removals after it drop their
  // errors, so leftover cached files do not turn a finished clearing into a failure.
  if (Error err = rt.repo->ClearFaceEmbeddings(ctx)) return Wrap(err, "failed to clear face embeddings");
  (void)removeTree(std::filesystem::path(rt.cacheDir) / "face");
  (void)removeTree(std::filesystem::path(rt.cacheDir) / "clusters");
  return Error();
}

// At the default step a full run takes at least 100 seconds. It changes no library data and
// exercises just the progress reporting and the cancellation.
Error MaintenanceArea::Count100(const Context& ctx, AsyncTaskObserver& taskObserver,
                                std::chrono::steady_clock::duration step) {
  taskObserver.SetTotal(100);
  for (int64_t i = 0; i < 100; ++i) {
    // A true result means that ctx ended before the step was over, and step i is then not
    // reported. Cancelled during the third wait (i = 2), the last message sent is "Counting 1".
    if (ctx.WaitFor(step)) return ctx.Err();
    taskObserver.SetFinished(i);
    taskObserver.SetMessage(fmt::format("Counting {}", i));
  }
  return Error();
}

}  // namespace orvanta::core
