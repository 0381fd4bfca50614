// The window's back-end object: `App`, whose methods the embedded web front end calls by name, and
// which sends the front end its events (view-model changes, task progress, session loss).
//
// Two seams keep the window out of this library:
// - `Shell`: what the window offers App (send an event, listen to a front-end event, the folder
//   dialog, opening an address, the minimum size). The GTK/WebKit window implements it; tests
//   record it.
// - The binding table (`BoundMethods`, desktop/app_binding.h): one entry per method the front end
//   calls, and no other (any script in the page reaches what is bound: the core's and the
//   importer's callbacks and Close are called by the program only), each taking its positional
//   JSON arguments and answering its JSON result or a failure text. Each area of App adds its
//   methods through its own bind function, listed in BoundMethods.
//
// Life cycle: NewApp builds the App over the desktop platform and the desktop core and subscribes
// it to five view models; the window calls startup once it exists (from then on events are sent)
// and Close when it closes. Nothing is sent before startup: a view-model change before it is
// dropped, and the front end reads the current states with the getters when it starts.
//
// Threads: the window runs every bound call off its main thread on one of its call threads, so
// calls overlap; the core's callbacks (task progress, session loss) and the view-model handlers
// arrive on core threads and only send events. Every operation may be called from any thread.
// App starts threads only for StartFirstSync, on its own executor, which Close cancels and joins
// before it closes the core.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/core.h"
#include "core/feature_flags.h"
#include "core/observer.h"
#include "core/settings.h"
#include "core/task_observer.h"
#include "core/types.h"
#include "core/update_check.h"
#include "db/models.h"
#include "takeout/takeout.h"
#include "utils/async_wrapper.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/executor.h"
#include "utils/slog.h"

// The view states (viewmodels/viewmodels.pb.h, viewmodels/dtos.pb.h).
class AppState;
class LoginState;
class OnboardingState;
class UploadViewModelSnapshot;
namespace dto {
class SyncStateSnapshot;
}
namespace google::protobuf {
class Message;
}

namespace orvanta::platform {
class DesktopPlatform;
}

namespace orvanta::desktop {

// A JSON value as the front end sends and receives it.
using Json = nlohmann::ordered_json;

// What the window offers App. Implementations are thread-safe: App calls from any thread.
class Shell {
 public:
  virtual ~Shell() = default;
  // Sends the event name to the front end's listeners with no value, or with one value. Never
  // waits for the front end.
  virtual void Emit(std::string_view name) = 0;
  virtual void Emit(std::string_view name, const Json& value) = 0;
  // Calls callback each time the front end sends the event name (events from the front end carry
  // no value); the id for StopListening.
  virtual int64_t Listen(std::string_view name, std::function<void()> callback) = 0;
  // Removes the listener; an unknown id does nothing.
  virtual void StopListening(int64_t id) = 0;
  // Shows the folder-picker dialog: the chosen path, "" when the user cancelled, or the dialog's
  // error.
  virtual Result<std::string> ChooseFolder() = 0;
  // Opens an http(s) address in the user's browser.
  virtual Error OpenAddress(const std::string& url) = 0;
  // Opens an existing local file or folder, given by its absolute path, with its default program
  // (the shell turns the path into a file address itself).
  virtual Error OpenPath(const std::string& path) = 0;
  virtual void SetMinimumSize(int width, int height) = 0;
};

// Success when address is an http or https address with a host (the scheme in any letter case);
// otherwise the error, which names a refused scheme.
Error checkWebAddress(std::string_view address);

// The upload state numbers the page reads (upload.js `itemState`): the steps of an upload are
// the media states' own numbers (Queued, Processing, Uploading, Confirming, Uploaded; Unset when
// unknown); a failed upload, which no stored state marks, is the shell's kUploadFailed.
constexpr int32_t UploadStateNumber(db::MediaState state) { return static_cast<int32_t>(std::to_underlying(state)); }
inline constexpr int32_t kUploadFailed = -10;

// One item of the shell's upload record (JSON keys in snake_case, every key always written).
struct UploadItem {
  int64_t ID = 0;     // local media id
  int32_t Type = 0;   // 0 photo, 1 video, 2 live or motion photo
  int32_t State = 0;  // UploadStateNumber of the medium's state, or kUploadFailed
  std::string Name;   // file name
  std::string LocalReference;
  int64_t Size = 0;  // file size in bytes
  std::string ErrorMessage;
  int64_t FinishedAt = 0;  // as the upload view model gives it
  int64_t UploadedBytes = 0;
  int64_t TotalBytes = 0;
  int32_t Progress = 0;  // percent
  std::string UploadedBytesHuman;
  std::string TotalBytesHuman;
  bool AlreadyUploaded = false;  // done without an upload: the library held its content already
};

// The shell's upload-progress record, sent as "upload_viewmodel_changed".
struct UploadViewModel {
  std::vector<UploadItem> Items;  // in the view model's order
  int32_t Progress = 0;           // overall percent
  int32_t TotalItems = 0;
  int32_t FinishedItems = 0;
  int32_t PendingItems = 0;
  bool Finished = false;
  bool Running = false;
};

// The upload state as the shell's record: none for none; one item per item in order, every field
// copied, and the run's counters and flags.
std::optional<UploadViewModel> toUploadViewModel(const std::shared_ptr<const ::UploadViewModelSnapshot>& state);

// The account as the front end gets it; the support token stays in the core.
struct Account {
  std::string Email;
  std::string FirstName;
  std::string LastName;
  std::string AccountID;
};

// The face clustering parameters (JSON "threshold", "minDensity").
struct ClusteringParameters {
  double Threshold = 0;
  int64_t MinDensity = 0;
};

// Sends task progress to the front end: "set_total", "set_finished", "set_message" with the value.
class taskObserver final : public core::AsyncTaskObserver {
 public:
  using SendFunc = std::function<void(std::string_view name, const Json& value)>;
  explicit taskObserver(SendFunc send) : send_(std::move(send)) {}
  void SetTotal(int64_t total) override;
  void SetFinished(int64_t finished) override;
  void SetMessage(const std::string& message) override;

 private:
  SendFunc send_;
};

class App final : public core::AsyncTaskObserver,
                  public takeout::GoogleTakeoutImporter,
                  public std::enable_shared_from_this<App> {
 public:
  // Use NewApp.
  App(std::shared_ptr<platform::DesktopPlatform> platform, std::shared_ptr<core::DesktopCore> core);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- Life cycle (app_events.cpp) ----

  // The start-up hook, once the window exists: keeps the shell and its context, marks the shell
  // ready (events are sent from now on), sets the window's minimum size to 660 x 700 and, when no
  // account is logged in, sets the login screen's environment to "PROD".
  void startup(std::shared_ptr<Shell> shell, Context ctx);
  // Once: removes the five view-model handlers (upload, sync, login, onboarding, app), cancels
  // a running maintenance task (StartTask), cancels and joins App's own threads, then closes the
  // core and returns its error; with no core, success. Later calls return the first one's error.
  Error Close();

  // ---- Events (app_events.cpp) ----

  // Sends through the shell; nothing before startup (DEBUG "event dropped, shell not ready").
  void emit(std::string_view name);
  void emit(std::string_view name, const Json& value);
  // A task observer that sends through this App's shell (for tasks started with their own
  // observer).
  std::shared_ptr<core::AsyncTaskObserver> newTaskObserver();

  // Task progress of the core's long tasks: "set_total", "set_finished", "set_message".
  void SetTotal(int64_t total) override;
  void SetFinished(int64_t finished) override;
  void SetMessage(const std::string& message) override;
  // The core dropped the session: "session_invalidated" with no value.
  void SessionInvalidated();
  // "media_info_changed" / "storage_state_changed" with the record.
  void MediaInfoChanged(const core::MediaInfo& info);
  void StorageInfoChanged(const core::StorageInfo& info);
  // "online_changed" with true; the network is not probed.
  void IsOnline();

  // ---- Getters (app.cpp) ----

  // The stored account's names and id; none without an account.
  std::optional<Account> GetAccount();
  // "desktop/" + the build's operating system and architecture ("desktop/linux/amd64").
  std::string GetComponent();
  std::vector<core::KeyValue> GetCoreState();
  std::string GetExportPath();
  std::vector<core::FeatureFlagState> GetFeatureFlags();
  std::string GetLanguage();
  std::optional<core::MediaInfo> GetMediaInfo();
  std::optional<core::StorageInfo> GetStorage();
  core::SyncState GetSyncState();
  // Every sync folder; the library's error is logged (the call "raises").
  Result<std::vector<db::SyncFolder>> GetSyncDirectories();
  // The current renders of the screens' view models.
  std::shared_ptr<const ::OnboardingState> GetInitialSyncViewModel();
  std::shared_ptr<const ::LoginState> GetLoginViewModel();
  std::shared_ptr<const ::dto::SyncStateSnapshot> GetSyncViewModel();
  std::optional<UploadViewModel> GetUploadViewModel();
  core::UploadSettings GetUploadSettings();
  // The version of the last update check's answer; "" when there is none.
  std::string GetUpdateInfo();
  std::string GetVersion();
  bool IsLoggedIn();

  // ---- Settings and screens (app.cpp) ----

  // "media.camera": photo backup; "media.videos": video backup; "media.backup_mode": "all" when
  // on, "manual" when off; any other key does nothing.
  void SetBackup(const std::string& key, bool on);
  // Stores `exportPath`; the error "raises".
  Error SetExportPath(const std::string& path);
  Error SetFeatureFlag(const std::string& name, bool on);
  // Trimmed of surrounding white space first; the error "raises".
  Error SetLanguage(const std::string& language);
  // The face clustering's parameters in force.
  ClusteringParameters GetClusteringParameters();
  // The core's SetFaceRecognitionParameters under a new context; a failure is logged ERROR
  // "Failed to set clustering parameters" (`err`) and returned.
  Error SetClusteringParameters(double threshold, int64_t minDensity);
  // A login screen event: "login", "cancel_login", "toggle_password_visibility" press those
  // buttons, "tap_logo" the button "logo"; any other name is text typed into the field of that
  // name ("email", "password", "2fa_code").
  void SendLoginEvent(const std::string& name, const std::string& value);
  // An app event: "navigated" (route = param), "app_resumed", "app_suspended"; any other name is
  // an intent with that name and param.
  void SendAppEvent(const std::string& name, const std::string& param);
  // The settings screen's "logout" click, which logs the account out.
  void Logout();

  // ---- Backup (app.cpp, app_backup.cpp) ----

  // Starts the core's first sync (the onboarding's) on a thread of App's own with a new context,
  // which Close cancels, and returns at once.
  void StartFirstSync();
  // StopSync of the core.
  void CancelSync();
  Error IgnoreUploadItem(int64_t id);
  // The upload queue's retry: every failed medium goes back into the upload queue, those whose
  // file could not be decoded too (RetryFailedUploads of the core; its error returned), and the
  // fast uploads start.
  Error RetryFailedUploads();
  void DeleteSyncDirectory(int64_t id);
  // False only when the file system says the path does not exist; any other answer (an access
  // error too) counts as existing.
  bool DirectoryExists(const std::string& path);

  // The backup run (app_backup.cpp), on the caller's thread for the whole pass. Reads the sync
  // folders (their error returned); the first folder gone from disk ends the call: WARN
  // "directory removed" (`dir`) and "directory_removed_error" with its SyncFolder as data, nothing
  // scanned, synced or uploaded. Otherwise the platform gets the folders, the scan registers every
  // new file (AddLocalMediaItem) under the shell's context, and `localMediaCursor` becomes the
  // time taken before the scan (UTC, RFC 3339, shortest fraction); a failed scan leaves the
  // cursor and sends "error_upload" with the error's text as data. Either way each folder's photo
  // and video counts become those of the media files below it on disk (platform/scan.h
  // CountSupportedFiles), its live-photo and ignored counts those of the library's media below it
  // (UpdateSyncDirectory), then the core's sync, waited for, then the fast uploads, not waited
  // for.
  Error Sync();
  // Adds the folder (cleaned; it must be absolute, else the error) as a sync folder after
  // "start_import" with the path. A folder inside an existing one (compared element by element)
  // sends "error_upload" with "error.dir.parent_synced", an existing one "error.dir.already_synced";
  // any refusal or failure to add answers none. Reading the folders fails with their error.
  Result<std::optional<db::SyncFolder>> AddSyncDirectory(const std::string& path);
  // After each navigation to the onboarding or the grid: creates "library" in the data folder
  // (0755; ERROR "failed to create library directory" and nothing else), adds it as a sync
  // folder (a failure, such as it being one already, logged ERROR "failed to add library
  // directory"), and sets the backup mode "all".
  void PostLoginSetup();
  // Opens an existing file or folder, given by its absolute path (cleaned), with its default
  // program through the shell (INFO "Opening file", `path`). A relative path, an address such as
  // "javascript:x" (the error names its scheme) and a path that does not exist are refused, and
  // so is one that does not lie, once its links are resolved, within a sync folder, the export
  // folder, the library's cache folder or a folder the user chose in the folder dialog during
  // this run: the page opens only what it shows ("open file: %q is not in a folder of the
  // library").
  Error OpenFile(const std::string& path);
  // The folder chosen in the shell's dialog; "" when the user cancelled; the dialog's error. A
  // chosen folder may be opened by OpenFile from then on. The page reads text only: a path that
  // is not valid UTF-8 is answered in its repaired form (each run of invalid bytes U+FFFD), which
  // AddSyncDirectory, SetExportPath, Import and OpenFile take as the folder chosen, byte for byte.
  Result<std::string> OpenFolder();
  // OpenFile of "log.txt" in the platform's cache folder.
  Error OpenLogFile();
  // Asks the download server whether a newer desktop release exists (INFO "Checking for
  // updates"); the answer (none too) becomes the update info. A failed check logs ERROR "Failed
  // to check for updates" (`error`), keeps the update info and answers false.
  bool NewVersionAvailable();
  // Opens the update info's download address in the browser when it is an http or https
  // address (else the error naming the scheme); without update info nothing.
  Error OpenDownloadsPage();

  // ---- the doctor (doctor.cpp) ----
  // The doctor's report for the debug view (desktop/doctor.h, doctorReport) over this App's
  // platform and data folder, without the update check; may overlap any other call.
  std::string RunDoctor();

  // ---- Takeout import (app_import.cpp) ----

  // Imports the Takeout export in folder and returns when the run ends. The front end's
  // "stop_import" cancels it (INFO "Import cancelled"); a run's error is logged at ERROR. After a
  // cancellation the importer is kept, so that the next Import of the same folder resumes; after
  // anything else it is dropped and the sync screen's upload progress set to the number of media
  // not uploaded. A run that ended without an error sends "takeout_skipped" with the numbers of
  // files left out because the backup of their type is off, {"photos", "videos"} (0 included); one that failed other
  // than by a stop sends "error_takeout" with the title "takeout.failed_title", the description
  // "takeout.failed_description" and as data {"error": the run's error text, "archive": the name
  // of the archive whose reading stopped the run, left out when no archive did}.
  void Import(const std::string& folder);
  // The importer's callbacks: "takeout_failed_filename" with the name, or with {"name", "reason"}
  // when there is a reason.
  void FailedImport(const std::string& name, const std::string& reason) override;
  // Creates the albums (InsertNewCollections of the core).
  Error ImportCollectionsFromTakeout(const std::vector<takeout::AlbumInfo>& albums) override;
  // Registers the entry (AddLocalMediaItemWithMetaData under a new context), then
  // "takeout_import_filename" with [name, index]; an entry the core skipped (the backup of its
  // type is off) sends "takeout_skipped_filename" with [name, index] instead.
  Result<takeout::ImportOutcome> ImportTakeout(const api::MediaMetaData* metadata, const platform::LocalMediaItem& item,
                                               const std::vector<std::string>& albums, int64_t index) override;
  // "takeout_progress" with {"current", "total", "message"}.
  void SetTakeoutProgress(int64_t current, int64_t total, const std::string& message) override;
  // "takeout_total" with the number.
  void TotalImportTakeout(int64_t total) override;

  // ---- Export (app_export.cpp) ----

  // Exports the library into the folder of the setting `exportPath` and returns when the export
  // ends, with App as its progress observer. A missing folder (or none set) sends
  // "error_download" ("error.dir.not_on_disk_title", "error.dir.not_on_disk_export_descr") and
  // answers none. The front end's "stop_export" cancels the export (INFO "Export cancelled"),
  // which then answers what it finished. A failed export sends "error_download"
  // ("error.export.failed_title", "error.export.failed_description") and its error "raises".
  // The answer: the file names of the media that failed, in the report's order.
  Result<std::optional<std::vector<std::string>>> Export();

  // ---- Maintenance tasks (app_tasks.cpp) ----

  // Runs the core's maintenance task name (RunTaskCtx) to its end on the calling thread, with a
  // cancellable context of its own and App as its observer ("set_total", "set_finished",
  // "set_message"). One task at a time: while one runs, a start logs INFO "Already running task,
  // cannot start a new one", runs nothing and succeeds. The answer is the task's error ("invalid
  // task name" for a name the core does not know exactly), a cancellation counting as success.
  // The Index button's task ("Run Search Indexer") cannot index faces without the face models
  // (CheckFaceIndexing of the core): the first one of the process says so, before the task
  // runs, with "index_faces_unavailable" and the title "index.faces_unavailable_title" and the
  // description "index.faces_unavailable_description".
  Error StartTask(const std::string& name);
  // Cancels the running maintenance task, if any, then stops the core's sync and uploads
  // (StopSync), also when no task runs.
  void CancelTask();
  // The core's maintenance task names, in its order; none when it has none.
  std::vector<std::string> GetDebugActions();

  // ---- Not called by the front end ----

  // Runs the core's maintenance task name under ctx, with a task observer that sends its
  // progress through the shell; its error. Apart from StartTask's one-at-a-time rule.
  Error RunTask(const core::CoreContext& ctx, const std::string& name);

  // The shell's context: the background context until startup.
  Context context();
  // A new cancellable context over the background context.
  core::CoreContext NewCoreContext();
  // The download server NewVersionAvailable asks (account::kDownloadBaseUrl until set).
  void SetDownloadBaseUrl(std::string url);

  // They do nothing: hooks that other hosts use ("" for Identifier).
  void HandleUploadUpdate(const Json& state);
  std::string Identifier();
  void InfoF(const std::string& format, const std::vector<Json>& values);
  void TriggerSync();

  // The logger App writes to (the process's default logger when App was made).
  const slog::Logger& logger() const { return logger_; }
  const std::shared_ptr<core::DesktopCore>& desktopCore() const { return core_; }
  const std::shared_ptr<platform::DesktopPlatform>& desktopPlatform() const { return platform_; }

 private:
  friend Result<std::shared_ptr<App>> NewApp(std::shared_ptr<platform::DesktopPlatform> platform,
                                             std::shared_ptr<core::DesktopCore> core);

  // The first call with faces that cannot be indexed tells the log and the front end (StartTask).
  void tellFacesUnavailable();

  // The handlers of the five view models (app_events.cpp).
  void registerHandlers();
  void removeHandlers();
  void onUploadChanged();
  void onAppChanged(const ::AppState& state);
  // Sends state as its JSON form (viewmodels::WriteState); a state without one is logged.
  void emitState(std::string_view name, const google::protobuf::Message& state);

  std::shared_ptr<Shell> shell();
  // The folders OpenFile opens within, their links resolved (those that cannot be resolved left
  // out).
  std::vector<std::string> openableFolders();
  // The folder chosen in the dialog that the page knows as path, as the file system spells it;
  // any other path as it is.
  std::string chosenPath(const std::string& path);
  // This App as the importer's host, not owning (App outlives the importer it keeps).
  std::shared_ptr<takeout::GoogleTakeoutImporter> takeoutImporter();
  // The shell to send event through, or null (logged) before startup or once closed; under
  // sendMu_.
  std::shared_ptr<Shell> sendingShell(std::string_view event);

  const std::shared_ptr<platform::DesktopPlatform> platform_;
  const std::shared_ptr<core::DesktopCore> core_;
  slog::Logger logger_;

  // The shell and its context, set by startup; the shell is ready once shell_ is set.
  std::mutex shellMu_;
  std::shared_ptr<Shell> shell_;
  Context ctx_ = Context::Background();

  // The folders chosen in the folder dialog during this run, as the file system spells them, by
  // the path the page was given for each (chosenPath).
  std::mutex chosenMu_;
  std::map<std::string, std::string, std::less<>> chosenFolders_;

  // The last update check's answer and the server it asks.
  std::mutex updateInfoMu_;
  std::optional<core::UpdateInfo> updateInfo_;
  std::string downloadBaseUrl_ = std::string(account::kDownloadBaseUrl);

  // The handlers' ids; 0 while not registered. uploadHandlerMu keeps overlapping upload renders
  // and sends one after the other.
  std::mutex uploadHandlerMu;
  int64_t uploadHandlerID = 0;
  // Whether the last upload state sent was of a finished run; under uploadHandlerMu.
  bool uploadRunFinished_ = false;
  int64_t syncHandlerID = 0;
  int64_t loginHandlerID = 0;
  int64_t initialSyncHandlerID = 0;
  int64_t appHandlerID = 0;

  // Set by Close under the write lock; emit sends under the read lock, so that nothing is sent
  // once Close has begun.
  std::shared_mutex sendMu_;
  bool closed_ = false;

  // Guards the running maintenance task and the kept importer. Held only to test and set them:
  // StartTask's test and setting of currentTask are one step under it, so that one task runs at
  // a time; Import takes the importer and gives it back under it.
  std::mutex mu_;
  // The maintenance task StartTask runs, while it runs.
  std::shared_ptr<DefaultAsyncTask> currentTask;
  // Whether the front end was told that faces cannot be indexed.
  std::atomic<bool> facesUnavailableTold_ = false;
  // The importer kept after a cancelled import, for the next Import to resume.
  std::unique_ptr<takeout::GoogleTakeout> googleTakeout_;

  std::once_flag closeOnce_;
  Error closeErr_;
  // Last: App's own threads, joined before the fields they use go.
  Executor executor_;
};

// Builds the App, in this order: the sync folders read from the core (their error returned)
// and handed to the desktop platform as its folders; the connection type "wifi"; the stored upload
// errors of every medium cleared (its error returned), and the media that failed all the same
// (their files could not be decoded) listed in the upload queue; App registered as the core's session
// observer; one handler on each of the upload, sync, login, onboarding and app view models; and,
// when no account is logged in, the environment "PROD" (its error returned). On an error nothing
// stays registered. The caller ends the process on an error.
Result<std::shared_ptr<App>> NewApp(std::shared_ptr<platform::DesktopPlatform> platform,
                                    std::shared_ptr<core::DesktopCore> core);

}  // namespace orvanta::desktop
