// Test access to the core object's members that no public operation shows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/albums/albums_area.h"
#include "core/cache_requests/cache_area.h"
#include "core/core.h"
#include "core/export/export_area.h"
#include "core/folders/folders_area.h"
#include "core/index/index_area.h"
#include "core/maintenance/maintenance_area.h"
#include "core/media_files/media_files_area.h"
#include "core/search_area/search_area.h"
#include "core/session/session_area.h"
#include "core/settings.h"
#include "core/share/share_area.h"
#include "core/sync_area/sync_area.h"
#include "platform/desktop_platform.h"

namespace orvanta::core::core_testing {

// The desktop platform with the connection type the test sets ("wifi" at first).
class ConnectionPlatform final : public platform::DesktopPlatform {
 public:
  ConnectionPlatform(std::string dataDir, const slog::Logger& log)
      : DesktopPlatform("test-device", std::move(dataDir), log, false) {}
  std::string GetConnectionType() override {
    std::lock_guard lock(mu_);
    return connection_;
  }
  void Switch(std::string connection) {
    std::lock_guard lock(mu_);
    connection_ = std::move(connection);
  }

 private:
  std::mutex mu_;
  std::string connection_ = "wifi";
};

// One cache request the core logged ("called RequestCache"): id, representation, deferred.
using CacheRequest = std::tuple<int64_t, std::string, bool>;
// The cache requests logged in lines from index from on.
inline std::vector<CacheRequest> CacheRequestsIn(const std::vector<std::string>& lines, size_t from) {
  static const std::regex re(R"(id=(\d+) rep=(\w+) deferred=(true|false))");
  std::vector<CacheRequest> out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find("called RequestCache") == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(lines[i], m, re)) out.emplace_back(std::stoll(m[1]), m[2], m[3] == "true");
  }
  return out;
}

// A grid observer that records the thread of each grid reload.
class GridReloads final : public GridObserver {
 public:
  std::string Identifier() const override { return "grid_reloads"; }
  void MediaAdded(const MediaItem&) override {}
  void MediaHideChanged(int64_t, bool) override {}
  void MediaLikeChanged(int64_t, bool) override {}
  void MediaRemoved(int64_t) override {}
  void MediaStateUpdated(int64_t, db::MediaState) override {}
  void MediaThumbUpdated(int64_t, const std::string&) override {}
  void ReloadGrid() override {
    {
      std::lock_guard lock(mu_);
      threads_.push_back(std::this_thread::get_id());
    }
    cv_.notify_all();
  }
  // True once n reloads have come, within limit.
  bool WaitFor(size_t n, std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return threads_.size() >= n; });
  }
  // The threads of the reloads so far, in order.
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread::id> threads_;
};

class CoreAccess {
 public:
  // The runtime kernel, the one holder of the tasks and the shared collaborators.
  static CoreRuntime& Runtime(OrvantaCore& c) { return *c.rt_; }
  // The areas.
  static CacheArea& Cache(OrvantaCore& c) { return *c.cacheArea_; }
  static MediaFilesArea& MediaFiles(OrvantaCore& c) { return *c.mediaFiles_; }
  // The search area: the search bar, the search page's samples, persons and faces.
  static SearchArea& Search(OrvantaCore& c) { return *c.search_; }
  // The index area: the index task's body and controls, the resets and the maintenance tasks.
  static IndexArea& Index(OrvantaCore& c) { return *c.index_; }
  // The core's areas.
  static ExportArea& Export(OrvantaCore& c) { return *c.exportArea_; }
  static ShareArea& Shares(OrvantaCore& c) { return *c.shareArea_; }
  // The debug tasks and the de-duplication.
  static MaintenanceArea& Maintenance(OrvantaCore& c) { return *c.maintenance_; }
  static SessionArea& Session(OrvantaCore& c) { return *c.session_; }
  // The albums and their folder tree.
  static AlbumsArea& Albums(OrvantaCore& c) { return *c.albums_; }
  // The settings object the core built.
  static core::Settings& Settings(OrvantaCore& c) { return *c.settings_; }
  // The sync and upload tasks' bodies and controls.
  static SyncArea& Sync(OrvantaCore& c) { return *c.sync_; }
  static std::shared_ptr<crash::CrashHandler> CrashHandler(OrvantaCore& c) { return c.rt_->crashHandler; }
  static std::shared_ptr<coreObserver> Observer(OrvantaCore& c) { return c.rt_->observer; }
  static std::shared_ptr<logging::DefaultLeveler> Leveler(OrvantaCore& c) { return c.rt_->leveler; }
  static std::shared_ptr<webservice::MediaWebService> MediaWebService(OrvantaCore& c) { return c.mediaWebService; }
  static std::shared_ptr<account::Service> AccountService(OrvantaCore& c) { return c.rt_->accountService; }
  static std::shared_ptr<search::face::ClusterService> FaceClusterService(OrvantaCore& c) {
    return c.rt_->faceClusterService;
  }
  // The face cluster service the core's operations use from now on (null: none).
  static void SetFaceClusterService(OrvantaCore& c, std::shared_ptr<search::face::ClusterService> service) {
    c.rt_->faceClusterService = std::move(service);
  }
  static std::shared_ptr<db::Repo> Repo(OrvantaCore& c) { return c.rt_->repo; }
  static std::shared_ptr<api::ApiClient> ApiClient(OrvantaCore& c) { return c.rt_->apiClient; }
  static const std::string& PlatformName(OrvantaCore& c) { return c.rt_->platformName; }
  // The platform's name as the core keeps it, for the branches of other hosts ("iOS").
  static void SetPlatformName(OrvantaCore& c, std::string name) { c.rt_->platformName = std::move(name); }
  static const std::string& LastConnectionType(OrvantaCore& c) { return c.session_->lastConnectionType_; }
  // The upload task, before anything starts it.
  static ReentrantGuard& SetUploadTask(OrvantaCore& c, ReentrantGuard::Func f) {
    auto& task = c.rt_->task(coreTask::upload);
    task = std::make_unique<ReentrantGuard>(std::move(f));
    return *task;
  }
  // The sync task over body, made as the core makes its tasks, before anything starts it.
  static ReentrantGuard& SetSyncTask(OrvantaCore& c, ReentrantGuard::Func body) {
    return SetTask(c, "sync", std::move(body));
  }
  // The task named "sync", "gridRemoteSync", "index" or "upload" over body, made as the core
  // makes its tasks, before anything starts it.
  static ReentrantGuard& SetTask(OrvantaCore& c, std::string_view name, ReentrantGuard::Func body) {
    for (coreTask which : kCoreTasks) {
      if (name != taskName(which)) continue;
      auto& task = c.rt_->task(which);
      task = c.rt_->newTask(std::move(body));
      return *task;
    }
    throw std::invalid_argument("no core task " + std::string(name));
  }
  // How long Close and the destruction wait for the tasks, from now on.
  static void SetTaskShutdownLimit(OrvantaCore& c, std::chrono::steady_clock::duration limit) {
    c.rt_->setTaskShutdownLimit(limit);
  }
  // Waits, within limit, until the sync task's current run (if any) has ended.
  static bool WaitForSyncTask(OrvantaCore& c, std::chrono::steady_clock::duration limit) {
    const auto& task = c.rt_->task(coreTask::sync);
    return !task || task->WaitFor(limit);
  }
  // Waits, within limit, until the asynchronous calls started so far (goAsync) have ended.
  static bool WaitForAsyncCalls(OrvantaCore& c, std::chrono::steady_clock::duration limit) {
    return c.rt_->waitForAsyncCalls(limit);
  }
  // The upload service the core's operations use from now on.
  static void SetUploadService(OrvantaCore& c, std::shared_ptr<sync::UploadService> service) {
    c.rt_->uploadService = std::move(service);
  }
  // The logger the core's own operations write to.
  static void SetLogger(OrvantaCore& c, slog::Logger logger) { c.rt_->logger = std::move(logger); }
  // Whether onInternalError collects the errors it reports, as under a test harness.
  static void CollectInternalErrors(OrvantaCore& c, bool on) { c.rt_->collectInternalErrors(on); }
  static void ApplyLoggingFeatureFlags(OrvantaCore& c) { c.applyLoggingFeatureFlags(); }
  // The clock the core reads today's date from.
  static void SetClock(OrvantaCore& c, std::shared_ptr<Clock> clock) { c.rt_->clock = std::move(clock); }
  static void SetHttpShutdownLimit(OrvantaCore& c, std::chrono::steady_clock::duration limit) {
    c.httpShutdownLimit_ = limit;
  }

  static std::shared_ptr<sync::UploadService> UploadService(OrvantaCore& c) { return c.rt_->uploadService; }
  // The upload of one medium as the upload loop runs it, reporting to the core's upload view
  // model and hub.
  static orvanta::Result<sync::UploadOutcome> UploadItem(OrvantaCore& c, const Context& ctx, const db::Medium* medium,
                                                         const std::optional<std::vector<std::string>>& allowedBuckets,
                                                         const std::string& backupMode) {
    return c.sync_->uploadItem(ctx, medium, allowedBuckets, backupMode);
  }
  // The grid view model of a host that has one, from now on (null: none, as on the desktop).
  static void SetGridViewModel(OrvantaCore& c, std::shared_ptr<GridViewModel> grid) {
    c.rt_->gridViewModel = std::move(grid);
  }
  // The platform's worker count as the core keeps it; the upload loop's W follows it.
  static void SetWorkerCount(OrvantaCore& c, int n) { c.rt_->workerCount = n; }

  // The sync folders, the allowed buckets and the local import.
  static FoldersArea& Folders(OrvantaCore& c) { return *c.folders_; }
  // Allowed buckets that always answer `buckets`, as a mobile host's would.
  static void SetAllowedBuckets(OrvantaCore& c, std::vector<std::string> buckets) {
    c.folders_->allowedBuckets_ = std::make_shared<cache::ValueCache<std::vector<std::string>>>(
        [buckets = std::move(buckets)] { return std::optional<std::vector<std::string>>(buckets); });
  }
};

}  // namespace orvanta::core::core_testing
