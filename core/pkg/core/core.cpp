/*
 * Builds, wires and tears down the core object that joins the library, sync, search, media files
 * and screens. The factory functions hold a new core in a shared_ptr whose deleter is dispose,
 * then run build through construct, which closes what was opened if a step fails. build takes
 * services from the container, puts the shared ones in the runtime, creates the areas over it and
 * links areas that need each other through hooks. Shutdown has two stages: Close stops work and
 * closes resources once, and dispose, when the last reference goes, ends remaining tasks before
 * the core is deleted.
 */
#include "core/core.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "account/service.h"
#include "api/api.h"
#include "cache/access_cache.h"
#include "cache/key.h"
#include "core/albums/albums_area.h"
#include "core/cache_requests/cache_area.h"
#include "core/export/export_area.h"
#include "core/feature_flags.h"
#include "core/folders/folders_area.h"
#include "core/index/index_area.h"
#include "core/maintenance/maintenance_area.h"
#include "core/media/media_area.h"
#include "core/media_files/media_files_area.h"
#include "core/search_area/search_area.h"
#include "core/search_area/search_categories.h"
#include "core/session/session_area.h"
#include "core/settings.h"
#include "core/share/share_area.h"
#include "core/sync_area/sync_area.h"
#include "crash/handler.h"
#include "db/database.h"
#include "db/repo.h"
#include "di/di.h"
#include "di/di_desktop.h"
#include "i18n/translations.h"
#include "logging/handler.h"
#include "logging/leveler.h"
#include "media_cache/provider.h"
#include "media_cache/thumbnail.h"
#include "platform/desktop_platform.h"
#include "platform/platform.h"
#include "search/face/cluster.h"
#include "search/search_service.h"
#include "sync/remote_sync.h"
#include "sync/upload_service.h"
#include "utils/build.h"
#include "utils/recover.h"
#include "viewmodels/album_view_model.h"
#include "viewmodels/grid_viewmodel.h"
#include "viewmodels/login_view_model.h"
#include "viewmodels/onboarding_view_model.h"
#include "viewmodels/search_bar_view_model.h"
#include "viewmodels/search_categories_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "viewmodels/widget_view_model.h"
#include "webservice/media_web_service.h"

namespace orvanta::core {

// ---- Contexts ----

CoreContext NewCoreContext() { return NewCoreContextWithParent(Context::Background()); }

// The returned CoreContext takes both the derived context and its cancel function, so its holder
// can end the work without touching the parent; cancelling the parent ends it too.
CoreContext NewCoreContextWithParent(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  return CoreContext(std::move(ctx), std::move(cancel));
}

// ---- Directories and names ----

namespace {

// An existing directory is not an error for create_directories, and chmod runs on every call, so a
// directory left with wider rights is narrowed to owner-only at each start. Only the last path
// component gets mode 0700; parents created on the way keep default rights.
Error makePrivateDirectory(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Error(ec.message());
  // errno is read right after chmod, before another call can overwrite it.
  if (::chmod(path.c_str(), 0700) != 0) return Error(std::error_code(errno, std::system_category()).message());
  return {};
}

}  // namespace

// Stops at the first failure and leaves the directories already made in place. The kind goes into
// the message: a failure on the second entry reads "error creating cache directory" followed by
// the path.
Error setupDirectories(const std::string& dataDir, const std::string& cacheDir, const std::string& crashLogsDir) {
  const std::pair<const char*, const std::string*> folders[] = {
      {"data", &dataDir}, {"cache", &cacheDir}, {"crashLogs", &crashLogsDir}};
  // The order matters to build, which puts the crash log directory inside the cache directory: the
  // cache directory already exists with private rights when its child is made.
  for (const auto& [kind, path] : folders) {
    if (Error err = makePrivateDirectory(*path)) {
      return Wrap(err, fmt::format("error creating {} directory {}", kind, *path));
    }
  }
  return {};
}

// Matches a single forbidden character anywhere in a name, so a partial match means the name is
// unusable: "a/b" and "50%" match, "Summer 2024" does not. The static is compiled once, on first
// use, and then shared by all callers.
const re2::RE2& folderNamePattern() {
  static const re2::RE2 pattern(R"([/\\?%*:|"<>,;=])");
  return pattern;
}

// ---- Construction ----

namespace {

// Ends the threads of the registry and of the screens that own some.
void closeViewModels(ViewModels& vms) {
  // The registry closes first, then the screens with threads of their own. Each screen pointer is
  // tested because a screen may be absent.
  vms.Close();
  if (vms.SettingsViewModel) vms.SettingsViewModel->Close();
  if (vms.SearchCategoriesViewModel) vms.SearchCategoriesViewModel->Close();
  if (vms.SearchBarViewModel) vms.SearchBarViewModel->Close();
  if (vms.AlbumViewModel) vms.AlbumViewModel->Close();
}

}  // namespace

OrvantaCore::OrvantaCore() : rt_(std::make_unique<CoreRuntime>()) {}

OrvantaCore::~OrvantaCore() {
  // Reached only through dispose, once every task and asynchronous call has ended. The runtime
  // is the last member to go, yet its threads (tasks, asynchronous calls, refusals) run work over
  // every member: they are cancelled and joined here, with the cache worker, whose threads run
  // the supplier, before any member is destroyed. The members then go in reverse order, the
  // runtime with the shared collaborators last.
  rt_->cancelAll();
  // Null when build failed before the cache area was made. Close, release and dispose also stop
  // this worker, so stopping it must stay harmless when repeated.
  if (cacheArea_) cacheArea_->stopCacheWorker();
  rt_->endThreads();
}

namespace {

// Cores whose tasks outlived their bound at destruction: kept, never freed, for the rest of the
// process, so those tasks never meet a destroyed member.
std::mutex keptCoresMu;
// The vector is allocated on the heap and never deleted, so static destruction at process exit
// cannot take it away while a kept core's task is still running.
std::vector<OrvantaCore*>* const keptCores = new std::vector<OrvantaCore*>();

}  // namespace

// Deleter of the shared_ptr made by the factories. DesktopCore objects also arrive here as
// OrvantaCore pointers, so deleting them relies on a virtual destructor.
void OrvantaCore::dispose(OrvantaCore* core) {
  // Starts false so that an exception caught during disposal counts as "not ended": the core is
  // then kept rather than deleted under a running task.
  bool ended = false;
  RunCatchingAll("core disposal", [&] {
    core->rt_->markClosing();
    // The worker's threads run the core's supplier: they end before the services it uses go.
    if (core->cacheArea_) core->cacheArea_->stopCacheWorker();
    // False means a task did not finish within the bound. Deleting now would leave that task using
    // freed members, so the memory is given up instead.
    ended = core->rt_->stopTasks();
  });
  if (ended) {
    delete core;
    return;
  }
  core->rt_->logger.Error("core kept for the rest of the process: a task is still running");
  std::lock_guard lock(keptCoresMu);
  keptCores->push_back(core);
}

DesktopCore::DesktopCore(std::shared_ptr<platform::DesktopPlatform> platform) : desktopPlatform(std::move(platform)) {}

// Returns at the first error and leaves members partly filled; release copes with that by testing
// each pointer. The order of steps is part of the contract, since later objects receive references
// to earlier ones.
Error OrvantaCore::build(std::shared_ptr<platform::Platform> platform, di::DI& c) {
  CoreRuntime& rt = *rt_;
  const Context ctx = Context::Background();
  // Leveler and logger come first because the steps below already report through them.
  rt.leveler = c.Leveler.Get();
  rt.logger = *c.Logger.Get();
  rt.systemInterface = platform;

  auto name = platform->Name();
  if (!name) return name.error();
  if (*name == "iOS") {
    rt.logger.Info("iOS platform detected, limiting the number of threads running program code at once to 4");
  }

  // 3, 4.
  auto data = platform->DataDirectory();
  if (!data) return data.error();
  auto cacheFolder = platform->CacheDirectory();
  if (!cacheFolder) return cacheFolder.error();
  const std::string crashLogsDir = (std::filesystem::path(*cacheFolder) / "crash_logs").string();
  // Done before the library is fetched from the container, so its directories exist by then.
  if (Error err = setupDirectories(*data, *cacheFolder, crashLogsDir)) {
    rt.logger.Error("Failed to setup directories", slog::String("err", err.Text()));
    return err;
  }

  auto workers = platform->GetWorkerCount();
  if (!workers) return workers.error();

  rt.repo = c.Repo.Get();
  rt.apiClient = c.ApiClient.Get();

  // 7, 8.
  auto version = platform->Version();
  if (!version) return version.error();
  auto name2 = platform->Name();
  if (!name2) return name2.error();
  auto handler = crash::NewCrashHandler(crashLogsDir, rt.apiClient->GetBaseUrl() + "/api/v1/crash", *version, *name2);
  if (!handler) return handler.error();
  rt.crashHandler = *handler;
  // The callback captures its own copy of the logger, so it does not reach into the runtime or the
  // core when a crash is being handled.
  rt.crashHandler->SetOnCrash([log = rt.logger] { (void)logging::CloseLoggerLogFile(log); });

  // 9, 10.
  rt.translations = c.Translations.Get();
  rt.observer = newCoreObserver(rt.repo, rt.logger, rt.translations, rt.crashHandler);
  rt.faceClusterService = c.FaceClusterService.Get();
  rt.observer->RegisterMediaObserver(rt.faceClusterService);

  // The hooks capture this and read sync_ when called, not now. sync_ is still null here and is
  // assigned much further down, because SyncArea itself needs a reference to these settings.
  // Nothing may fire a hook before that assignment.
  settings_ = std::make_shared<core::Settings>(
      *rt_, core::Settings::Hooks{.shouldUpload = [this] { return sync_->ShouldUpload(); },
                                  .stopUploads = [this] { sync_->StopUploads(); },
                                  .startSync = [this] { sync_->StartSync(); },
                                  .stopSync = [this] { sync_->StopSync(); },
                                  .triggerGridReload = [this] { sync_->TriggerGridReload(); },
                                  .shouldSyncRemote = [this] { return sync_->shouldSyncRemote(); },
                                  .onSyncError = [this](const Error& err) { sync_->onSyncError(err); }});

  rt.accountService = c.AccountService.Get();
  // Having no account is not an error: the crash context then simply carries no account id.
  if (auto account = rt.accountService->AccountInfo(ctx)) rt.crashHandler->SetContext("accountId", account->AccountID);

  // 13, 14.
  rt.uploadService = c.UploadService.Get();
  rt.remoteSyncService = c.RemoteSyncService.Get();
  rt.translations = c.Translations.Get();
  cache = c.AccessCache.Get();
  mediaWebService = c.MediaWebService.Get();
  mediaProvider = c.MediaProvider.Get();
  rt.searchService = c.SearchService.Get();
  // Needs settings_ by reference, so it follows it. The callback uses the repo, the logger and the
  // leveler, which are all set by this point.
  featureFlags_ = std::make_shared<core::FeatureFlags>(*rt_, *settings_, [this] { applyLoggingFeatureFlags(); });
  thumbnailCacheProvider = c.ThumbnailProvider.Get();
  rt.faceClusterService = c.FaceClusterService.Get();

  // Stored before the areas are created, since each of them is handed the runtime.
  rt.dataDir = *data;
  rt.cacheDir = *cacheFolder;
  rt.workerCount = *workers;
  rt.platformName = *name;
  albums_ = std::make_unique<AlbumsArea>(*rt_);
  cacheArea_ = std::make_unique<CacheArea>(*rt_, cache, mediaProvider, thumbnailCacheProvider);
  mediaFiles_ = std::make_unique<MediaFilesArea>(*rt_, *cacheArea_, cache, mediaProvider, thumbnailCacheProvider,
                                                 mediaWebService);
  search_ = std::make_unique<SearchArea>(
      *rt_, [this](int64_t faceId) { return GetFaceUrl(faceId); },
      [this](const Context& c, int64_t faceId, std::string_view rep) {
        return thumbnailCacheProvider->GetFaceThumbnailPath(c, faceId, rep);
      });
  // The index area can run a sync pass directly on the context it passes in, without starting the
  // separate sync task. A missing featureFlags_ counts as face recognition being off.
  index_ = std::make_unique<IndexArea>(
      *rt_, *search_,
      IndexArea::Hooks{.faceRecognitionEnabled =
                           [this] { return featureFlags_ && featureFlags_->IsFeatureEnabled("face_recognition"); },
                       .syncPass = [this](const Context& c) { sync_->syncTaskBody(c); }});
  exportArea_ = std::make_unique<ExportArea>(*rt_);
  media_ = std::make_unique<MediaArea>(
      *rt_, [this] { sync_->StartSync(); }, [this](const CoreContext& c) { StartIndex(c); },
      [this](int64_t id) -> std::string {
        // Gives a path only for an image already in the cache; without a cache or an entry the
        // result is an empty string. For id 42 the lookup key is made from "150sq" and 42.
        if (!cache) return "";
        const cache::Key key = cache::NewPhotoRepKey("150sq", id);
        return cache->Has(key) ? cache->GetAsPath(key) : "";
      });
  shareArea_ = std::make_unique<ShareArea>(
      *rt_, [this](const CoreContext& c, int64_t id) { return sync_->ProcessUploadItem(c, id); });
  maintenance_ =
      std::make_unique<MaintenanceArea>(*rt_, *cacheArea_, *media_, *search_, *index_, cache,
                                        MaintenanceArea::Hooks{.startSync = [this] { sync_->StartSync(); },
                                                               .failingMethod = [this] { FailingMethod(); }});
  // Session and sync depend on each other: SyncArea takes a reference to this object, while this
  // one reaches sync_ through hooks, which allows it to be built first.
  session_ =
      std::make_unique<SessionArea>(*rt_, *cacheArea_,
                                    SessionArea::Hooks{.startSync = [this] { sync_->StartSync(); },
                                                       .stopSync = [this] { sync_->StopSync(); },
                                                       .startUploads = [this] { sync_->StarUploads(); },
                                                       .shouldSyncRemote = [this] { return sync_->shouldSyncRemote(); },
                                                       .shouldUpload = [this] { return sync_->ShouldUpload(); },
                                                       .mediaCounts = [this] { return MediaInfo(); },
                                                       .forgetSettings =
                                                           [this] {
                                                             if (settings_) settings_->Reset();
                                                           }});
  // Before anything can run a guarded operation.
  rt.setSessionCheck([this] { session_->handleSessionInvalidation(); });

  // A log file that cannot be opened is reported but does not stop construction; the core runs on
  // without it.
  if (Error err = logging::SetLoggerLogFile(rt.logger, (std::filesystem::path(rt.cacheDir) / "log.txt").string())) {
    rt.logger.Error("failed to configure core log file", slog::String("err", err.Text()));
  }

  // Unlike the log file, the screens are required: a failure here ends construction.
  auto vms = buildViewModels(rt.logger, *version, rt.platformName, rt.repo, rt.translations);
  if (!vms) return vms.error();
  rt.viewModels = *vms;

  // The delegates are attached by their areas; the login screen's links and the onboarding
  // reset belong to the screens themselves.
  if (rt.viewModels->LoginViewModel) {
    const std::string base = rt.apiClient->GetBaseUrl();
    rt.viewModels->LoginViewModel->SetLinks(base + "/register", base + "/recovery");
  }
  if (rt.viewModels->OnboardingViewModel) rt.viewModels->OnboardingViewModel->Reset();
  // Before the delegates: the settings screen's switches folders through it.
  folders_ = std::make_unique<FoldersArea>(
      *rt_, *settings_,
      FoldersArea::Hooks{.stopSync = [this] { sync_->StopSync(); },
                         .updateSyncViews = [this] { sync_->updateSyncViewModelFromState(); },
                         .triggerGridReload = [this] { sync_->TriggerGridReload(); }});
  // Last of the areas, because it takes settings, flags, folders and session by reference. From
  // here on the hooks given out earlier that use sync_ can be called.
  sync_ = std::make_unique<SyncArea>(*rt_, *settings_, *featureFlags_, *folders_, *session_, mediaProvider,
                                     SyncArea::Hooks{.refreshSettingsViews = [this] { RefreshSettingsViewModel(); },
                                                     .mediaCounts = [this] { return MediaInfo(); }});
  // Delegates are attached only once every area exists, so a screen action has something to land
  // on.
  attachAlbumDelegates();
  attachSettingsDelegates();
  attachAppAndWidgetDelegates();
  attachSearchDelegates();
  attachShareDelegates();

  // The four single-flight tasks over their areas' bodies.
  rt.task(coreTask::sync) = rt.newTask([this](const Context& c) { sync_->syncTaskBody(c); });
  // Each body looks up its area when the task runs, so the area must outlive the task; dispose
  // makes sure of that by ending tasks before deleting the core.
  rt.task(coreTask::gridRemoteSync) = rt.newTask([this](const Context& c) { sync_->gridRemoteSyncTaskBody(c); });
  rt.task(coreTask::upload) = rt.newTask([this](const Context& c) { sync_->runUploadTask(c); });
  rt.task(coreTask::index) = rt.newTask([this](const Context& taskCtx) { index_->runIndexTask(taskCtx); });

  // Observation begins only now because the session hooks call into sync_, and the four tasks are
  // in their slots.
  session_->observeSession();

  // The worker's threads run code over the core's members, so they start after those members are
  // built, and every shutdown path stops them early.
  cacheArea_->startCacheWorker();

  rt.observer->RegisterGridObserver(std::make_shared<searchSampleCacheInvalidatingObserver>(*search_));
  // The grid and album observers are registered only when their screens exist.
  if (rt.gridViewModel) {
    rt.observer->RegisterCollectionObserver(std::make_shared<gridCollectionChangedObserver>(rt.gridViewModel));
    rt.observer->RegisterGridObserver(
        std::make_shared<gridMediaChangedObserver>(rt.gridViewModel, AlbumRefresherOf(rt.viewModels->AlbumViewModel)));
  }
  if (auto album = AlbumRefresherOf(rt.viewModels->AlbumViewModel)) {
    rt.observer->RegisterCollectionObserver(std::make_shared<albumCollectionChangedObserver>(std::move(album)));
  }

  // Gives the sync state a starting value from the library, so it does not wait for a first sync.
  rt.observer->syncState()->SetValue(sync_->backupStateFromLibrary());

  rt.logger.Info("initialized orvanta ^°^ core " + ProcessBuildInfo().String(),
                 slog::String("locale", rt.translations->GetLocale()), slog::String("dataDir", rt.dataDir),
                 slog::String("cacheDir", rt.cacheDir), slog::String("baseUrl", rt.apiClient->GetBaseUrl()),
                 slog::Int("cores", rt.workerCount));

  // Applies flags already stored in the library, after the log file has been set up. FeatureFlags
  // holds the same method as its callback.
  applyLoggingFeatureFlags();
  slog::SetDefault(rt.logger);
  RefreshSettingsViewModel();
  return {};
}

// Undoes a build that stopped at an unknown point, hence the null tests. It closes resources but
// frees nothing; the core itself is deleted later by dispose.
void OrvantaCore::release() {
  // Reverse order of construction: the cache worker, the screens' threads, the media service,
  // face clustering, the log file, the library.
  if (cacheArea_) cacheArea_->stopCacheWorker();
  if (rt_->viewModels) closeViewModels(*rt_->viewModels);
  if (mediaWebService) mediaWebService->Close();
  if (rt_->faceClusterService) rt_->faceClusterService->Close();
  (void)logging::CloseLoggerLogFile(rt_->logger);
  // The library closes last, so that the services stopped above still have it while they shut
  // down.
  if (rt_->repo) {
    if (Error err = rt_->repo->Close())
      rt_->logger.Error("failed to close the library", slog::String("err", err.Text()));
  }
}

namespace {

// Runs one construction and, when it fails, closes what the container built for it: the
// fields hold what the core took, the container what a failing supplier left behind.
Error construct(const std::function<Error()>& build, const std::function<void()>& release, di::DI& c) {
  // Three kinds of failure end up in this one value: an error returned by build, a standard
  // exception and anything else thrown.
  Error err;
  try {
    err = build();
  } catch (const std::exception& e) {
    err = Error(e.what());
  } catch (...) {
    // Called inside the handler, while the exception is still current. If it yields an empty
    // error, a fixed text replaces it, since an empty error would be read as success below.
    err = RecoverFunction();
    if (!err) err = Error("construction failed");
  }
  if (!err) return {};
  release();
  // Built() is asked first so that a service is not created merely to be closed. One that the core
  // had already taken may be closed a second time here, so its Close must accept that.
  if (c.MediaWebService.Built()) c.MediaWebService.Get()->Close();
  if (c.FaceClusterService.Built()) c.FaceClusterService.Get()->Close();
  // The database is closed directly only when no repo was built over it; otherwise closing is left
  // to the repo.
  if (c.Repo.Built()) {
    (void)c.Repo.Get()->Close();
  } else if (c.Db.Built()) {
    (void)c.Db.Get()->Close();
  }
  return err;
}

}  // namespace

// On failure construct has already closed the resources, and returning drops the only reference,
// which runs dispose on the half-built core.
Result<std::shared_ptr<OrvantaCore>> NewOrvantaCoreWithComponents(std::shared_ptr<platform::Platform> platform,
                                                                  di::DI& container) {
  std::shared_ptr<OrvantaCore> core(new OrvantaCore(), &OrvantaCore::dispose);
  OrvantaCore* raw = core.get();
  if (Error err = construct([&] { return raw->build(platform, container); }, [raw] { raw->release(); }, container)) {
    return Fail(err);
  }
  return core;
}

// Same path as the plain factory, but the platform goes two ways: DesktopCore keeps it in its
// desktop form, and build receives it as the general platform.
Result<std::shared_ptr<DesktopCore>> NewDesktopCoreWithComponents(std::shared_ptr<platform::DesktopPlatform> platform,
                                                                  di::DI& container) {
  std::shared_ptr<DesktopCore> core(new DesktopCore(platform), &DesktopCore::dispose);
  DesktopCore* raw = core.get();
  if (Error err = construct([&] { return raw->build(platform, container); }, [raw] { raw->release(); }, container)) {
    return Fail(err);
  }
  return core;
}

// The container lives only until this function returns, while the core lives on, so the core must
// share ownership of what it takes from it and not keep references into it.
Result<std::shared_ptr<DesktopCore>> NewDesktopCoreWithLogger(std::shared_ptr<platform::DesktopPlatform> platform,
                                                              slog::Logger logger,
                                                              std::shared_ptr<logging::DefaultLeveler> leveler) {
  std::unique_ptr<di::DI> container;
  try {
    // The platform is initialized before the container is made from it; a standard exception from
    // either step becomes the returned error.
    di::InitializeDesktopPlatform(*platform);
    container = di::NewDiWithLogger(Context::Background(), platform, std::move(logger), std::move(leveler));
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return NewDesktopCoreWithComponents(std::move(platform), *container);
}

// ---- Logging flags ----

void OrvantaCore::applyLoggingFeatureFlags() {
  const Context ctx = Context::Background();
  const bool recordLogs = rt_->repo->IsFeatureEnabled(ctx, "record_logs");
  // File logging follows record_logs alone, while the debug level needs either flag. With only
  // debug_logs on, the level is debug and the file stays off; with only record_logs on, both
  // apply; with neither, the level is left as it is.
  logging::SetLoggerFileLoggingEnabled(rt_->logger, recordLogs);
  if (recordLogs || rt_->repo->IsFeatureEnabled(ctx, "debug_logs")) {
    rt_->leveler->SetLevel(slog::LevelDebug);
    rt_->logger.Debug("debug logs enabled due to feature flag", slog::Bool("recordLogs", recordLogs));
  }
}

// ---- Shutdown ----

Error OrvantaCore::Close() {
  // The first caller does the work; concurrent callers wait for it, and later ones get the same
  // stored error. closeOnce turns its exceptions into errors, so call_once regards the run as
  // finished and does not repeat it.
  return guarded([this] {
    std::call_once(closeOnce_, [this] { closeErr_ = closeOnce(); });
    return closeErr_;
  });
}

// Stops the sources of work first, then the things that work uses, with the library last. The
// object stays allocated afterwards, until dispose.
Error OrvantaCore::closeOnce() {
  rt_->markClosing();
  try {
    rt_->logger.Debug("closing OrvantaCore");
    if (mediaWebService) {
      // Gives requests in progress a limited time to finish. If that fails, the error is logged
      // and Close still follows, so a slow client cannot block shutdown here.
      auto [ctx, cancel] = WithTimeout(Context::Background(), httpShutdownLimit_);
      if (Error err = mediaWebService->Stop(ctx)) rt_->logger.Error("failed to close http server: " + err.Text());
      cancel();
      mediaWebService->Close();
    }
    if (cacheArea_) cacheArea_->stopCacheWorker();
    // Sync is asked to stop before waiting for tasks. The result of the wait is not needed here,
    // because dispose checks again before it deletes anything.
    StopSync();
    (void)rt_->stopTasks();
    // Screens close after the wait for tasks, since those may still be updating them.
    if (rt_->viewModels) closeViewModels(*rt_->viewModels);
    if (rt_->faceClusterService) rt_->faceClusterService->Close();
    if (Error err = logging::CloseLoggerLogFile(rt_->logger)) {
      rt_->logger.Error("failed to close log file", slog::String("err", err.Text()));
    }
    // Only this error reaches the caller of Close; failures of the web server and the log file
    // above are logged and do not stop the sequence.
    return rt_->repo->Close();
  } catch (...) {
    // The crash handler may be missing if construction ended early, so a plain recovery takes its
    // place.
    if (rt_->crashHandler) return rt_->crashHandler->Recover();
    return RecoverFunction();
  }
}

}  // namespace orvanta::core
