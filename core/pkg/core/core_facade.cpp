// The core's façade: settings, language, environment, account figures, state, logs, crash entry
// points, build information and the server check; the operations of the areas, forwarded.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "account/service.h"
#include "api/api.h"
#include "core/albums/albums_area.h"
#include "core/cache_requests/cache_area.h"
#include "core/core.h"
#include "core/export/export_area.h"
#include "core/folders/folders_area.h"
#include "core/index/index_area.h"
#include "core/maintenance/maintenance_area.h"
#include "core/media/media_area.h"
#include "core/media_files/media_files_area.h"
#include "core/search_area/search_area.h"
#include "core/session/session_area.h"
#include "core/share/share_area.h"
#include "core/sync_area/sync_area.h"
#include "crash/handler.h"
#include "db/repo.h"
#include "logging/handler.h"
#include "logging/read_log.h"
#include "logging/redact.h"
#include "platform/desktop_platform.h"
#include "platform/platform.h"
#include "search/search_service.h"
#include "utils/build.h"
#include "utils/human.h"
#include "utils/measure_time.h"
#include "viewmodels/settings_view_model.h"
#include "viewmodels/sync_view_model.h"

namespace orvanta::core {

namespace {

// Used by the operations that take no context from their caller, who therefore has no context to
// cancel them with.
Context background() { return Context::Background(); }

// The value of a platform query the state list cannot do without.
template <class T>
T mustHave(orvanta::Result<T> r) {
  // Turns a failed query into an exception because CoreStateListe returns a plain vector and has
  // no Error to hand back. The parameter is taken by value, so the result can be moved out of it.
  if (!r) throw std::runtime_error(r.error().Text());
  return *std::move(r);
}

}  // namespace

// ---- Settings, language and environment ----

Error OrvantaCore::SetSetting(const std::string& key, const std::string& value) {
  // Only stores the value. No view model is told here, so a screen that shows the setting needs
  // its own refresh, for instance through RefreshSettingsViewModel.
  return rt_->repo->SetSetting(background(), key, value);
}

std::string OrvantaCore::GetSetting(const std::string& key) {
  // An unset key reads as an empty string, so a caller cannot tell it from a key stored with an
  // empty value.
  return rt_->repo->GetSetting(background(), key).value_or("");
}

Error OrvantaCore::SetLanguage(const std::string& locale) {
  return guarded([&] {
    rt_->logger.Debug("setting locale", slog::String("locale", locale));
    // The account service goes first. If it fails, the view models keep their present language and
    // the caller gets the error, so screens and stored language do not drift apart.
    Error err = MeasureDurationE(rt_->logger, "SetLanguage",
                                 [&] { return rt_->accountService->SetLanguage(background(), locale); });
    // The screens show what they say in the language chosen there.
    if (!err && rt_->viewModels) rt_->viewModels->SetLanguage(locale);
    return err;
  });
}

std::string OrvantaCore::GetLanguage() {
  return guarded([this] {
    rt_->logger.Debug("called GetLanguage");
    auto language = MeasureDurationV(rt_->logger, "GetLanguage", [this]() -> orvanta::Result<std::string> {
      return rt_->accountService->GetLanguage(background());
    });
    // A failed lookup gives an empty string; the reason is not passed on to the caller.
    return language ? *language : std::string();
  });
}

Error OrvantaCore::SetEnvironment(const std::string& environment) {
  return guarded([&] {
    rt_->logger.Debug("setting environment to " + environment);
    return MeasureDurationE(rt_->logger, "SetEnvironment", [&] {
      Error err = rt_->accountService->SetEnvironment(background(), environment);
      // The crash address is built from the client's base address, so it has to be read after the
      // service has switched the environment. On failure the crash handler keeps its endpoint.
      if (!err) rt_->crashHandler->SetEndpoint(rt_->apiClient->GetBaseUrl() + "/api/v1/crash");
      return err;
    });
  });
}

std::string OrvantaCore::GetEnvironment() {
  return guarded([this] {
    rt_->logger.Debug("called GetEnvironment");
    auto env = MeasureDurationV(rt_->logger, "GetEnvironment", [this]() -> orvanta::Result<std::string> {
      // An environment that was never set reads as "PROD". The resets further down read the
      // setting directly instead, and without this default an unset value there simply does not
      // equal "LOCAL".
      return rt_->repo->GetSetting(background(), "environment").value_or("PROD");
    });
    return env ? *env : std::string();
  });
}

// Changes the API client only. The register and recovery links and ServerInfo ask the client for
// its base address on each call and hold no copy of their own.
void OrvantaCore::OverrideApiEndpoint(const std::string& address) { rt_->apiClient->SetBaseUrl(address); }

// ---- Account, storage, counts and state ----

std::optional<core::AccountInfo> OrvantaCore::AccountInfo() {
  return guarded([this] {
    rt_->logger.Debug("called AccountInfo");
    auto info =
        MeasureDurationV(rt_->logger, "AccountInfo", [this]() -> orvanta::Result<std::optional<core::AccountInfo>> {
          // A missing login is a failure of the measured step, while a login without stored
          // account data is a success with an empty value. The caller gets nullopt in both cases;
          // only the first is logged as a warning here.
          if (Error err = requiredLoggedIn()) {
            rt_->logger.Warn("accountInfo", slog::String("err", err.Text()));
            return Fail(err);
          }
          auto stored = rt_->accountService->AccountInfo(background());
          if (!stored) return std::optional<core::AccountInfo>();
          // Copied field by field into the core's own record, so a field added to the account
          // service's type does not reach the host until it is added here as well.
          return core::AccountInfo{.Email = stored->Email,
                                   .FirstName = stored->FirstName,
                                   .LastName = stored->LastName,
                                   .AccountID = stored->AccountID,
                                   .SupportToken = stored->SupportToken};
        });
    // Runs after the lookup whatever its outcome, so it also follows the failed login check and
    // comes before the caller sees the result.
    session_->handleSessionInvalidation();
    return info ? *info : std::nullopt;
  });
}

std::optional<core::StorageInfo> OrvantaCore::StorageInfo() {
  return guarded([this] {
    rt_->logger.Debug("called StorageInfo");
    auto info =
        MeasureDurationV(rt_->logger, "StorageInfo", [this]() -> orvanta::Result<std::optional<core::StorageInfo>> {
          auto quota = rt_->accountService->QuotaInfo(background());
          // A failed quota query becomes an empty value, not an error, so the host learns only
          // that there are no figures. RefreshSettingsViewModel then shows zeros.
          if (!quota) return std::optional<core::StorageInfo>();
          const int64_t used = quota->RemoteStorageUsed;
          const int64_t available = quota->RemoteStorageAvailable;
          // No available bytes would make the fraction NaN or infinite, which the host's records
          // cannot carry.
          double fraction = 0;
          // StorageUsedPercent receives a fraction, not a percentage: 50 used against 200
          // available gives 0.25. Nothing caps it, so 300 against 200 gives 1.5. The cast to
          // double comes before the division, since integer division would turn 0.25 into 0.
          if (available > 0) {
            fraction = static_cast<double>(used) / static_cast<double>(available);
          } else if (used > 0) {
            // Something stored with nothing available counts as full. With both at zero neither
            // branch applies and the fraction stays 0.
            fraction = 1;
          }
          // The byte counts and their formatted texts come from the same two numbers, so the texts
          // cannot disagree with the counts within one record.
          return core::StorageInfo{.StorageUsedPercent = fraction,
                                   .StorageAvailableBytes = available,
                                   .StorageUsedBytes = used,
                                   .StorageAvailableHuman = FormatBytes(available),
                                   .StorageUsedHuman = FormatBytes(used)};
        });
    return info ? *info : std::nullopt;
  });
}

std::optional<core::MediaInfo> OrvantaCore::MediaInfo() {
  return guarded([this] {
    rt_->logger.Debug("called MediaInfo");
    auto info = MeasureDurationV(rt_->logger, "MediaInfo", [this]() -> orvanta::Result<core::MediaInfo> {
      auto stats = rt_->repo->GetSyncStats(background());
      // The error reaches MeasureDurationV, but the caller of MediaInfo gets nullopt. Anyone using
      // the figures has to treat that as unknown and not as an empty library.
      if (!stats) return Fail(stats.error());
      return core::MediaInfo{.Photos = stats->Photos,
                             .Videos = stats->Videos,
                             .LivePhotos = stats->LivePhotos,
                             .NotUploaded = stats->NotUploaded};
    });
    return info ? std::optional<core::MediaInfo>(*info) : std::nullopt;
  });
}

SyncState OrvantaCore::GetSyncState() {
  return guarded([this] {
    rt_->logger.Debug("called GetSyncState");
    // Returns the value the observer holds at this moment; the call neither starts a sync nor
    // waits for one.
    return rt_->observer->syncState()->Value();
  });
}

std::string OrvantaCore::GetUserId() {
  auto account = rt_->accountService->AccountInfo(background());
  // Without account data the id is an empty string, so callers must check for that before using it
  // as a key.
  return account ? account->AccountID : std::string();
}

bool OrvantaCore::IsLoggedIn() {
  return guarded([this] {
    rt_->logger.Debug("called IsLoggedIn");
    return rt_->repo->IsLoggedIn(background());
  });
}

Error OrvantaCore::RetryFailedUploads() {
  rt_->logger.Debug("called RetryFailedUploads");
  // Works on the stored records only; this method itself starts no upload.
  return rt_->repo->RetryFailedUploads(background());
}

void OrvantaCore::ListFailedUploads() {
  rt_->logger.Debug("called ListFailedUploads");
  // Returns nothing to the caller, so the outcome has to be looked for with the sync area and not
  // in a return value.
  sync_->listFailedUploads();
}

Error OrvantaCore::ResetUploadErrors() {
  rt_->logger.Debug("called ResetUploadErrors");
  // Acts on the repository, whereas ResetUploadErrorCounts further down goes to the sync area.
  return rt_->repo->ResetUploadErrors(background());
}

void OrvantaCore::WaitForSync() { sync_->WaitForSync(); }

// ---- Resets ----

namespace {

// Shared by ResetAccount and ResetAccountLocally, so both refuse with the same text.
constexpr const char* kLocalOnly = "this call is for local testing only";

}  // namespace

Error OrvantaCore::ResetAccount(const CoreContext& ctx) {
  return guarded([&] {
    rt_->logger.Debug("called resteAccount");
    return MeasureDurationE(rt_->logger, "ResetAccount", [&]() -> Error {
      // Tested before the server is contacted, so outside the local environment neither the remote
      // account nor the local library is touched. An unset environment is refused too.
      if (rt_->repo->GetSetting(background(), "environment") != "LOCAL") return Error(kLocalOnly);
      // The server goes first. If it fails, the method stops here and the local library stays
      // whole, so the reset can be tried again.
      if (Error err = rt_->apiClient->ResetAccount(ctx)) return err;
      return ResetAccountLocally(ctx);
    });
  });
}

Error OrvantaCore::ResetAccountLocally(const Context& ctx) {
  rt_->logger.Debug("called ResetAccountLocally");
  // Repeated here although ResetAccount has tested it already, because this method can also be
  // called on its own and wipes local data.
  if (rt_->repo->GetSetting(ctx, "environment") != "LOCAL") return Error(kLocalOnly);
  return rt_->repo->ResetAccount(ctx);
}

Error OrvantaCore::RemoveLocalMediaByReference(const CoreContext& ctx, const std::string& reference) {
  auto medium = rt_->repo->FindMediaByLocalReference(ctx, reference);
  // A reference that finds no medium counts as success, so removing the same reference twice does
  // not fail the second time.
  if (!medium) return {};
  // The medium is deleted by its database id; the reference serves only to find it. A failure is
  // logged and also returned, so the caller can react to it.
  if (Error err = rt_->repo->DeleteMedia(ctx, medium->ID)) {
    rt_->logger.Error("failed to delete media", slog::String("err", err.Text()));
    return err;
  }
  return {};
}

// ---- Observers ----

Error OrvantaCore::RegisterDesktopSyncObserver(std::shared_ptr<DesktopSyncObserver> o) {
  return guarded([&] {
    // The identifier is read for the log before anything is registered, so the pointer must not be
    // null. The same holds for the other three observer methods below.
    rt_->logger.Debug("called RegisterDesktopSyncObserver", slog::String("identifier", o->Identifier()));
    rt_->observer->RegisterDesktopSyncObserver(o);
    // The observer's own call yields nothing that is checked, so this reports success once it has
    // returned. The other three do the same.
    return Error();
  });
}

Error OrvantaCore::UnregisterDesktopSyncObserver(std::shared_ptr<DesktopSyncObserver> o) {
  return guarded([&] {
    rt_->logger.Debug("called UnregisterDesktopSyncObserver", slog::String("identifier", o->Identifier()));
    rt_->observer->UnregisterDesktopSyncObserver(o);
    return Error();
  });
}

Error OrvantaCore::RegisterGridObserver(std::shared_ptr<GridObserver> o) {
  return guarded([&] {
    rt_->logger.Debug("called RegisterGridObserver", slog::String("identifier", o->Identifier()));
    rt_->observer->RegisterGridObserver(o);
    return Error();
  });
}

Error OrvantaCore::UnregisterGridObserver(std::shared_ptr<GridObserver> o) {
  return guarded([&] {
    rt_->logger.Debug("called UnregisterGridObserver", slog::String("identifier", o->Identifier()));
    rt_->observer->UnregisterGridObserver(o);
    return Error();
  });
}

// ---- Media: forwarded to the media area ----

orvanta::Result<MediaList> OrvantaCore::GetMedia(const std::string& query) { return media_->GetMedia(query); }
std::optional<MediaItem> OrvantaCore::GetItem(int64_t id) { return media_->GetItem(id); }
bool OrvantaCore::ItemHasCollections(int64_t id) { return media_->ItemHasCollections(id); }
orvanta::Result<std::string> OrvantaCore::GetAllKnownLocalIdentifiers(const CoreContext& ctx) {
  return media_->GetAllKnownLocalIdentifiers(ctx);
}
std::optional<MediaMetaData> OrvantaCore::GetMetaData(int64_t id) { return media_->GetMetaData(id); }
Error OrvantaCore::BulkEditMetadata(const CoreContext& ctx, const IDList& ids,
                                    const std::optional<core::GPSCoordinates>& position,
                                    const std::optional<std::string>& captureTime) {
  return media_->BulkEditMetadata(ctx, ids, position, captureTime);
}

Error OrvantaCore::LikeItems(const std::vector<int64_t>& ids) { return media_->LikeItems(ids); }
Error OrvantaCore::UnLikeItems(const std::vector<int64_t>& ids) { return media_->UnLikeItems(ids); }
Error OrvantaCore::HideItems(const std::vector<int64_t>& ids) { return media_->HideItems(ids); }
Error OrvantaCore::UnHideItems(const std::vector<int64_t>& ids) { return media_->UnHideItems(ids); }
Error OrvantaCore::TrashItems(const std::vector<int64_t>& ids) { return media_->TrashItems(ids); }
Error OrvantaCore::UnTrashItems(const std::vector<int64_t>& ids) { return media_->UnTrashItems(ids); }
Error OrvantaCore::TrashItemsString(const std::string& ids) { return media_->TrashItemsString(ids); }
Error OrvantaCore::UnTrashItemsString(const std::string& ids) { return media_->UnTrashItemsString(ids); }
Error OrvantaCore::DeleteItem(int64_t id) { return media_->DeleteItem(id); }
Error OrvantaCore::EmptyTrash() { return media_->EmptyTrash(); }
Error OrvantaCore::IgnoreUploadItem(int64_t id) {
  // Read before the item is ignored, while its failure is still on record. Once IgnoreUploadItem
  // has run, the text that leftOut needs might no longer be found.
  const std::string failure = sync_->failureOf(id);
  Error err = media_->IgnoreUploadItem(id);
  // A failed medium left out no longer counts as failed on the status line, nor is its failure
  // the last error.
  if (!err) sync_->leftOut(failure);
  // If the media area refuses, the sync area's counts are left alone, so the status line goes on
  // showing the item as failed.
  return err;
}
Error OrvantaCore::UpdateMediaDescription(int64_t id, const std::string& description) {
  return media_->UpdateMediaDescription(id, description);
}
Error OrvantaCore::UpdateMediaTimestamp(int64_t id, int64_t timestamp) {
  return media_->UpdateMediaTimestamp(id, timestamp);
}
Error OrvantaCore::UpdateMediaGPS(int64_t id, double latitude, double longitude) {
  return media_->UpdateMediaGPS(id, latitude, longitude);
}
Error OrvantaCore::RemoveMediaGPS(int64_t id) { return media_->RemoveMediaGPS(id); }
orvanta::Result<int64_t> OrvantaCore::TrashAll(const CoreContext& ctx) { return media_->TrashAll(ctx); }
orvanta::Result<int64_t> OrvantaCore::EmptyTrashSync(const CoreContext& ctx) { return media_->EmptyTrashSync(ctx); }

// ---- Debug state, logs and crash entry points ----

std::vector<KeyValue> OrvantaCore::CoreStateListe() {
  // The four platform queries run before the first row is built. If one fails, mustHave throws and
  // the caller gets no list at all. Unreadable settings or folders further down only cost their
  // own rows and a warning in the log.
  const std::string name = mustHave(rt_->systemInterface->Name());
  const std::string version = mustHave(rt_->systemInterface->Version());
  const std::string deviceID = mustHave(rt_->systemInterface->DeviceID());
  const int offset = mustHave(rt_->systemInterface->GetCurrenUTCOffsetMinutes());

  std::vector<KeyValue> rows;
  if (auto settings = rt_->repo->GetAllSettings(background())) {
    for (const db::Setting& s : *settings) {
      // The row of a sensitive key is kept, so one can see that the setting exists, but its value
      // is replaced. Any new row that could carry a secret needs the same test, as the rows below
      // are added unfiltered.
      rows.push_back({s.Key, logging::IsSensitiveLogKey(s.Key) ? "redacted" : s.Value});
    }
  } else {
    rt_->logger.Warn("error getting keyValues", slog::String("error", settings.error().Text()));
  }
  rows.push_back({"connectionType", rt_->systemInterface->GetConnectionType()});
  // Comes from GetEnvironment with its default, so this row can say "PROD" although the settings
  // above hold no "environment" row.
  rows.push_back({"env", GetEnvironment()});
  rows.push_back({"cacheDir", rt_->cacheDir});
  rows.push_back({"dataDir", rt_->dataDir});
  rows.push_back({"platformName", name});
  rows.push_back({"platformVersion", version});
  rows.push_back({"deviceID", deviceID});
  rows.push_back({"workerCount", std::to_string(rt_->workerCount)});
  rows.push_back({"utcOffsetMinutes", std::to_string(offset)});
  if (auto folders = rt_->repo->GetSyncDirectories(background())) {
    // Added whenever the folders could be read, even if there are none. A list without this row
    // therefore means the query failed, not that no folder is set up.
    rows.push_back({"dir: sync", "true"});
    // A folder "/photos" that is switched off gives the key "dir: /photos" with the value "false".
    for (const db::SyncFolder& f : *folders) rows.push_back({"dir: " + f.Directory, f.Enabled ? "true" : "false"});
  } else {
    rt_->logger.Warn("error getting sync directories", slog::String("error", folders.error().Text()));
  }
  return rows;
}

// Wraps a freshly built list on each call and throws where CoreStateListe throws.
KeyValueList OrvantaCore::CoreState() { return KeyValueList{CoreStateListe()}; }

namespace {

// The one place that names the log file, so GetLogs and ClearLogs work on the same path: a cache
// directory "/tmp/c" gives "/tmp/c/log.txt".
std::string logFile(const std::string& cacheDir) { return (std::filesystem::path(cacheDir) / "log.txt").string(); }

}  // namespace

orvanta::Result<LogList> OrvantaCore::GetLogs(int minLevel) {
  // The number is passed on as a slog level without a range check; the filtering happens while
  // reading, so the loop below copies every line it is given.
  auto lines = logging::ReadLogFile(logFile(rt_->cacheDir), slog::Level(minLevel));
  if (!lines) return Fail(lines.error());
  LogList out;
  out.Items.reserve(lines->size());
  // The level goes back to a plain int, the same form in which the caller passed minLevel.
  for (const logging::Message& m : *lines) out.Items.push_back({.Time = m.Time, .Level = int(m.Level), .Msg = m.Msg});
  return out;
}

Error OrvantaCore::ClearLogs() {
  // The logger must let go of the file before it is cleared, or it would still hold the old one
  // open. If closing fails, the method returns here and the files stay untouched.
  if (Error err = logging::CloseLoggerLogFile(rt_->logger)) return err;
  return logging::ClearLogFiles(logFile(rt_->cacheDir));
}

// Lets the host write into the same log as the core; the level is taken as given.
void OrvantaCore::InsertLog(int level, const std::string& message) { rt_->logger.Log(slog::Level(level), message); }

void OrvantaCore::RecordCrash(const std::string& message) {
  // The message has to be logged before the file is closed, or it would miss the open log. A
  // failed close is dropped on purpose, since the method returns nothing and the log line is
  // already out.
  rt_->logger.Log(slog::Level(16), message);
  (void)logging::CloseLoggerLogFile(rt_->logger);
}

Error OrvantaCore::ReportCrash(const std::string& message, const std::string& trace) {
  // The handler's call returns nothing that is used here, so the result is success even though it
  // says nothing about delivery.
  rt_->crashHandler->CaptureCrashWithTrace(message, trace);
  return {};
}

void OrvantaCore::FailingMethod() {
  // Throws on purpose, so that the way an exception takes through crashGuarded can be tried out
  // from the host. Do not call it in normal operation.
  crashGuarded([] { throw std::runtime_error("FailingMethod: a write through an absent reference"); });
}

// ---- Build information, links and the server ----

core::VersionInfo OrvantaCore::VersionInfo() {
  // One snapshot of the build data fills all the fields. RefreshSettingsViewModel takes its
  // version from the same source, so the two agree.
  const BuildInfo build = ProcessBuildInfo();
  return core::VersionInfo{.Commit = build.Commit,
                           .BuildTime = build.BuildTime,
                           .Version = build.Version,
                           .ToolchainVersion = build.ToolchainVersion};
}

// Built from the client's current base address on each call, so a link kept by the host can be out
// of date after the environment changes. The recovery link below works the same way.
std::string OrvantaCore::GetRegisterLink() { return rt_->apiClient->GetBaseUrl() + "/register"; }

std::string OrvantaCore::GetForgotPasswordLink() { return rt_->apiClient->GetBaseUrl() + "/recovery"; }

core::ServerInfo OrvantaCore::ServerInfo(const CoreContext& ctx) {
  rt_->logger.Debug("called ServerInfo");
  // An unreachable server is an answer here, not an error: the caller gets a filled record either
  // way.
  auto version = MeasureDurationV(rt_->logger, "ServerInfo", [&] { return rt_->accountService->ServerInfo(ctx); });
  // The address is set before the outcome is looked at, so the host can show which server was
  // tried even when it is offline.
  core::ServerInfo info{.Url = rt_->apiClient->GetBaseUrl()};
  if (version) {
    info.Version = *version;
    info.Online = true;
  } else {
    // The reason goes into the version text: an error "timeout" reads "offline (timeout)". Callers
    // should test Online and not parse this string.
    info.Version = "offline (" + version.error().Text() + ")";
  }
  return info;
}

void OrvantaCore::DumpDatabase(const std::string& title) { rt_->repo->DumpAll(title, background()); }

void OrvantaCore::DumpCollections(const std::string& title) { rt_->repo->DumpCollection(title, background()); }

void OrvantaCore::DumpCollectionMedia(const std::string& title) { rt_->repo->DumpCollectionMedia(title, background()); }

// ---- Settings and feature flags ----

std::shared_ptr<core::Settings> OrvantaCore::Settings() {
  guarded([this] {
    if (Error err = requiredLoggedIn()) {
      // Only logged. The call goes on and returns the settings object, so a caller who is logged
      // out is not stopped here.
      rt_->logger.Error("must not call Settings() when not logged in", slog::Err(err));
    }
  });
  return settings_;
}

// Returned without the login check that Settings makes.
std::shared_ptr<core::FeatureFlags> OrvantaCore::FeatureFlags() { return featureFlags_; }

// ---- The settings screen ----

void OrvantaCore::RefreshSettingsViewModel() {
  guarded([this] {
    rt_->logger.Debug("RefreshSettingsViewModel called");
    // A missing set of view models and a missing settings screen are handled alike: a warning, and
    // nothing is loaded.
    auto settingsVM = rt_->viewModels ? rt_->viewModels->SettingsViewModel : nullptr;
    if (!settingsVM) {
      rt_->logger.Warn("SettingsViewModel is nil");
      return;
    }
    // Each of these three calls enters guarded again from inside this one, so guarded has to allow
    // nesting on the same thread. AccountInfo also runs the handling of a lost session before the
    // screen is filled.
    const auto account = AccountInfo();
    const auto storage = StorageInfo();
    const auto media = MediaInfo();
    const std::string version = ProcessBuildInfo().Version;

    // Missing data becomes an empty record, so the screen is overwritten with blanks and zeros and
    // does not keep the figures of an earlier account.
    core::AccountInfo a = account.value_or(core::AccountInfo{});
    // The test avoids a name made of a single space when there is no account. With one, "Ann" and
    // "Lee" give "Ann Lee".
    const std::string name = account ? a.FirstName + " " + a.LastName : std::string();
    const core::StorageInfo st = storage.value_or(core::StorageInfo{});
    const core::MediaInfo m = media.value_or(core::MediaInfo{});

    const Context ctx = background();
    // Only the exact text "true" switches an option on. An unset key, an empty value or "1" counts
    // as off.
    const auto on = [&](const char* key) { return rt_->repo->GetSetting(ctx, key) == "true"; };
    // Unset reads as "manual", and only "all" means automatic, so an unknown mode leaves automatic
    // backup shown as off.
    const bool automatic = rt_->repo->GetSetting(ctx, "backupMode").value_or("manual") == "all";

    // Several neighbouring arguments share a type, so the compiler would accept swapped ones. Keep
    // used before available, and photos before videos before live photos.
    settingsVM->RefreshAll(a.Email, name, a.SupportToken, a.AccountID, st.StorageUsedBytes, st.StorageAvailableBytes,
                           m.Photos, m.Videos, m.LivePhotos, version);
    // The order matters here too, as all five are bool: automatic, cellular, videos, camera, map.
    settingsVM->SetBackupSettings(automatic, on("backupCellular"), on("backupVideos"), on("backupCamera"),
                                  on("showMap"));
    // Zero stands for nothing pending and also for figures that could not be read.
    settingsVM->SetPendingUploads(m.NotUploaded);
    // Asked once and given to both screens, so they cannot show different types after the same
    // refresh.
    const std::string connection = rt_->systemInterface->GetConnectionType();
    settingsVM->SetConnectionType(connection);
    if (rt_->viewModels->SyncViewModel) rt_->viewModels->SyncViewModel->SetConnectionType(connection);
    rt_->logger.Debug("RefreshSettingsViewModel completed");
  });
}

// ---- Cache requests ----

void OrvantaCore::RequestCache(int64_t id, const std::string& rep) { cacheArea_->RequestCache(id, rep); }

// The observer is passed by reference and not owned, so it has to live at least until the call
// returns. This also goes for the export and debug tasks below.
Error OrvantaCore::CacheAllReps(const CoreContext& ctx, const std::string& rep, AsyncTaskObserver& observer) {
  return cacheArea_->CacheAllReps(ctx, rep, observer);
}

// ---- Media addresses and files ----

std::string OrvantaCore::GetMediaUrl(int64_t id, const std::string& rep) { return mediaFiles_->GetMediaUrl(id, rep); }

// Returns a Result, so failure is told apart from a path; the address getters around it return a
// bare string and have no such channel.
Result<std::string> OrvantaCore::GetMediaFile(int64_t id, const std::string& rep) {
  return mediaFiles_->GetMediaFile(id, rep);
}

std::string OrvantaCore::GetVideoUrl(int64_t id) { return mediaFiles_->GetVideoUrl(id); }

std::string OrvantaCore::GetFaceUrl(int64_t faceId) { return mediaFiles_->GetFaceUrl(faceId); }

Result<ShareableFile> OrvantaCore::GetShareableFile(int64_t mediaId, const std::string& rep) {
  return mediaFiles_->GetShareableFile(mediaId, rep);
}

// ---- Index control: forwarded to the index area ----

void OrvantaCore::StartIndex(const CoreContext& ctx) { index_->StartIndex(ctx); }
void OrvantaCore::StopIndex() { index_->StopIndex(); }
void OrvantaCore::WaitForIndex() { index_->WaitForIndex(); }
void OrvantaCore::StartIndexSync(const Context& ctx) { index_->StartIndexSync(ctx); }
void OrvantaCore::RegisterIndexObserver(std::shared_ptr<IndexObserver> observer) {
  // The caller's share of ownership is moved into the index area. Unregistering takes the pointer
  // by const reference, since nothing is kept then.
  index_->RegisterIndexObserver(std::move(observer));
}
void OrvantaCore::UnregisterIndexObserver(const std::shared_ptr<IndexObserver>& observer) {
  index_->UnregisterIndexObserver(observer);
}
Error OrvantaCore::ResetSearchIndex(const Context& ctx) { return index_->ResetSearchIndex(ctx); }
Error OrvantaCore::ResetFaceIndex(const Context& ctx) { return index_->ResetFaceIndex(ctx); }
Error OrvantaCore::ClusterFaces(const CoreContext& ctx, bool rebuild) { return index_->ClusterFaces(ctx, rebuild); }
Error OrvantaCore::SetFaceRecognitionParameters(const CoreContext& ctx, const FaceRecognitionParams& params) {
  return index_->SetFaceRecognitionParameters(ctx, params);
}
FaceRecognitionParams OrvantaCore::GetFaceRecognitionParameters() { return index_->GetFaceRecognitionParameters(); }
Error OrvantaCore::CheckFaceIndexing() {
  // Without a search service there is no indexer to ask, and the empty Error reads as no
  // complaint. Callers cannot take success here as proof that face indexing is running.
  return rt_->searchService ? rt_->searchService->IndexerUnavailable(search::kIndexerFace) : Error();
}

// ---- Search, persons and faces: forwarded to the search area ----

FilterList OrvantaCore::GetSearchFilter() { return search_->GetSearchFilter(); }
FilterList OrvantaCore::GetSearchAutocomplete(const std::string& seed) { return search_->GetSearchAutocomplete(seed); }
orvanta::Result<SearchLabelList> OrvantaCore::GetSearchLabels(int64_t id) { return search_->GetSearchLabels(id); }
orvanta::Result<SearchCategoryList> OrvantaCore::GetSearchCategories(const CoreContext& ctx) {
  return search_->GetSearchCategories(ctx);
}
orvanta::Result<SearchSampleList> OrvantaCore::GetSearchSamples(const CoreContext& ctx, const std::string& categoryId) {
  return search_->GetSearchSamples(ctx, categoryId);
}
Error OrvantaCore::RenamePerson(const CoreContext& ctx, int64_t personId, const std::string& newName) {
  return search_->RenamePerson(ctx, personId, newName);
}
Error OrvantaCore::MergePersons(const CoreContext& ctx, const std::string& ids) {
  return search_->MergePersons(ctx, ids);
}
Error OrvantaCore::MoveFaceToPerson(const CoreContext& ctx, int64_t faceId, int64_t personId) {
  return search_->MoveFaceToPerson(ctx, faceId, personId);
}
Error OrvantaCore::RemoveFaceFromPerson(const CoreContext& ctx, int64_t faceId, int64_t personId) {
  return search_->RemoveFaceFromPerson(ctx, faceId, personId);
}
orvanta::Result<FaceList> OrvantaCore::GetFacesForMedium(const CoreContext& ctx, int64_t mediumId) {
  return search_->GetFacesForMedium(ctx, mediumId);
}
orvanta::Result<std::string> OrvantaCore::GetFaceThumbnail(const CoreContext& ctx, int64_t faceId, bool small) {
  return search_->GetFaceThumbnail(ctx, faceId, small);
}
Error OrvantaCore::SetFaceThumbnail(const CoreContext& ctx, int64_t personId, int64_t faceId) {
  return search_->SetFaceThumbnail(ctx, personId, faceId);
}
Error OrvantaCore::SetPersonHidden(const CoreContext& ctx, int64_t personId, bool hidden) {
  return search_->SetPersonHidden(ctx, personId, hidden);
}

// ---- Export (ExportArea) ----

orvanta::Result<DownloadReport> OrvantaCore::Export(const CoreContext& ctx, const std::string& exportDir,
                                                    AsyncTaskObserver& observer) {
  return exportArea_->Export(ctx, exportDir, observer);
}
// Takes the plain Context and returns exportResult, where Export above takes a CoreContext and
// returns a Result with the report.
exportResult OrvantaCore::ExportCtx(const Context& ctx, const std::string& exportDir, AsyncTaskObserver& observer) {
  return exportArea_->ExportCtx(ctx, exportDir, observer);
}
Error OrvantaCore::RestoreCollections(const CoreContext& ctx, const std::string& exportDir,
                                      AsyncTaskObserver& observer) {
  return exportArea_->RestoreCollections(ctx, exportDir, observer);
}
Error OrvantaCore::RestoreCollectionsCtx(const Context& ctx, const std::string& exportDir,
                                         AsyncTaskObserver& observer) {
  return exportArea_->RestoreCollectionsCtx(ctx, exportDir, observer);
}
orvanta::Result<ExportRepost> OrvantaCore::GetEstimatedExportSize(const CoreContext& ctx) {
  return exportArea_->GetEstimatedExportSize(ctx);
}
orvanta::Result<std::string> OrvantaCore::FindExportPath(const std::string& exportDir, int64_t id) {
  return exportArea_->FindExportPath(exportDir, id);
}
orvanta::Result<std::string> OrvantaCore::FindSidecarExportPath(const std::string& exportDir, int64_t id,
                                                                int64_t sidecarType) {
  return exportArea_->FindSidecarExportPath(exportDir, id, sidecarType);
}

// ---- Sync folders and local import: the folders area's ----

Result<db::SyncFolder> OrvantaCore::AddSyncDirectory(const Context& ctx, const std::string& path) {
  return folders_->AddSyncDirectory(ctx, path);
}
Error OrvantaCore::RemoveSyncDirectory(const Context& ctx, const std::string& path) {
  return folders_->RemoveSyncDirectory(ctx, path);
}
// Returns nothing, so a failure does not reach the caller. RemoveSyncDirectory, which goes by path
// and not by id, does return an Error.
void OrvantaCore::DeleteSyncDirectory(const Context& ctx, int64_t id) { folders_->DeleteSyncDirectory(ctx, id); }
Result<std::vector<db::SyncFolder>> OrvantaCore::GetSyncDirectories(const Context& ctx) {
  return folders_->GetSyncDirectories(ctx);
}
Error OrvantaCore::UpdateSyncDirectoryLastScan(const Context& ctx, int64_t id, const Time& lastScan) {
  return folders_->UpdateSyncDirectoryLastScan(ctx, id, lastScan);
}
Error OrvantaCore::ForgetSyncDirectoryLastScan(const Context& ctx, int64_t id) {
  return folders_->ForgetSyncDirectoryLastScan(ctx, id);
}
// Also serves the Load callback that AttachKnownFilesToCore installs, which turns the rows into
// file stamps.
Result<std::vector<db::LocalFile>> OrvantaCore::GetKnownLocalFiles(const Context& ctx, const std::string& directory) {
  return folders_->GetKnownLocalFiles(ctx, directory);
}
Error OrvantaCore::RememberLocalFiles(const Context& ctx, const std::vector<db::LocalFile>& files) {
  return folders_->RememberLocalFiles(ctx, files);
}
Error OrvantaCore::UpdateSyncDirectory(const Context& ctx, const db::SyncFolder& folder) {
  return folders_->UpdateSyncDirectory(ctx, folder);
}
Result<db::SyncFolder> OrvantaCore::CountSyncDirectoryMedia(const Context& ctx, const db::SyncFolder& folder) {
  return folders_->CountSyncDirectoryMedia(ctx, folder);
}
std::string OrvantaCore::GetFilenameByMediaId(const Context& ctx, int64_t id) {
  return folders_->GetFilenameByMediaId(ctx, id);
}
Result<SyncDirectoryList> OrvantaCore::GetMediaSourceSyncDirectories(const CoreContext& ctx) {
  return folders_->GetMediaSourceSyncDirectories(ctx);
}
Error OrvantaCore::SetMediaSourceSyncDirectoryEnabled(const CoreContext& ctx, int64_t id, bool enabled) {
  return folders_->SetMediaSourceSyncDirectoryEnabled(ctx, id, enabled);
}

// Gives the desktop platform three callbacks into the core's file records: load the known files of
// a directory, remember new ones, and forget a folder's last scan. They hold the core weakly, so
// the platform does not keep it alive, and each answers with the same error once the core is gone.
void AttachKnownFilesToCore(platform::DesktopPlatform& platform, const std::shared_ptr<OrvantaCore>& core) {
  const std::weak_ptr<OrvantaCore> weak(core);
  const Error closed("the core is closed");
  platform.AttachKnownFiles({
      .Load = [weak, closed](const Context& ctx, const std::string& directory) -> Result<platform::KnownFiles> {
        // The strong pointer lives until the callback returns, so the core cannot be destroyed
        // halfway through the query.
        auto c = weak.lock();
        if (!c) return Fail(closed);
        auto rows = c->GetKnownLocalFiles(ctx, directory);
        // Passed on as an error and not as an empty set, so the platform can tell an unreadable
        // record from a directory with no known files.
        if (!rows) return Fail(rows.error());
        platform::KnownFiles known;
        known.reserve(rows->size());
        for (db::LocalFile& row : *rows) {
          // The rows belong to this callback alone, so the path can be moved out of them. The path
          // becomes the key, the three stamp fields the value.
          known.emplace(std::move(row.Path),
                        platform::FileStamp{.Size = row.Size, .Modified = row.Modified, .Changed = row.Changed});
        }
        return known;
      },
      .Remember = [weak, closed](const Context& ctx, const std::vector<platform::ListedFile>& files) -> Error {
        auto c = weak.lock();
        if (!c) return closed;
        std::vector<db::LocalFile> rows;
        rows.reserve(files.size());
        for (const platform::ListedFile& f : files) {
          // The reverse of Load: Reference is stored as Path, and the stamp is spread over the
          // row. A field added to FileStamp has to be carried in both directions, or it is lost
          // between storing and loading.
          rows.push_back({.Path = f.Reference,
                          .Size = f.Stamp.Size,
                          .Modified = f.Stamp.Modified,
                          .Changed = f.Stamp.Changed});
        }
        return c->RememberLocalFiles(ctx, rows);
      },
      .ForgetLastScan = [weak, closed](const Context& ctx, int64_t id) -> Error {
        auto c = weak.lock();
        if (!c) return closed;
        // Goes by the folder's id, unlike the other two callbacks, which work with paths.
        return c->ForgetSyncDirectoryLastScan(ctx, id);
      },
  });
}

Error OrvantaCore::AddLocalMediaItem(const Context& ctx, const std::string& localReference, const std::string& dateTime,
                                     int64_t mediaType, const std::string& collection) {
  return folders_->AddLocalMediaItem(ctx, localReference, dateTime, mediaType, collection);
}
Result<bool> OrvantaCore::AddScannedLocalMediaItem(const Context& ctx, const std::string& localReference,
                                                   const std::string& dateTime, int64_t mediaType,
                                                   const std::string& collection) {
  return folders_->AddScannedLocalMediaItem(ctx, localReference, dateTime, mediaType, collection);
}
Error OrvantaCore::AddLocalMediaItemWithFileName(const Context& ctx, const std::string& localReference,
                                                 const std::string& fileName, const std::string& dateTime,
                                                 int64_t mediaType, const std::string& collection) {
  return folders_->AddLocalMediaItemWithFileName(ctx, localReference, fileName, dateTime, mediaType, collection);
}
Error OrvantaCore::AddLocalMediaItemToBackup(const Context& ctx, const std::string& localReference,
                                             const std::string& dateTime, int64_t mediaType,
                                             const std::string& collection) {
  return folders_->AddLocalMediaItemToBackup(ctx, localReference, dateTime, mediaType, collection);
}
// The metadata comes as a bare pointer and is handed on without a copy or a null test here, so it
// must stay valid at least for the duration of the call.
Result<OrvantaCore::ImportedEntry> OrvantaCore::AddLocalMediaItemWithMetaData(
    const Context& ctx, const std::string& localReference, const std::string& dateTime, int64_t mediaType,
    const api::MediaMetaData* metaData, bool liked, const std::vector<std::string>& albumNames) {
  return folders_->AddLocalMediaItemWithMetaData(ctx, localReference, dateTime, mediaType, metaData, liked, albumNames);
}
Error OrvantaCore::AddLocalMediaItemFromBridge(const Context& ctx, std::string_view data) {
  // The view does not own its bytes, so the caller's buffer must stay alive and unchanged until
  // the call returns.
  return folders_->AddLocalMediaItemFromBridge(ctx, data);
}
Error OrvantaCore::AddToBackup(int64_t id) { return folders_->AddToBackup(id); }
Error OrvantaCore::AddToBackupBulk(const IDList& ids) { return folders_->AddToBackupBulk(ids); }
Error OrvantaCore::RemoveLocalMediaItems(const Context& ctx, const std::string& localReferences) {
  return folders_->RemoveLocalMediaItems(ctx, localReferences);
}

// ---- Album operations (AlbumsArea) ----

Error OrvantaCore::InsertNewCollections(const std::vector<LocalCollectionInfo>& albums) {
  // Guarded here, whereas the folder and share forwards around it pass the call on bare.
  return guarded([&] { return albums_->InsertNewCollections(albums); });
}

// ---- Shares (ShareArea) ----

orvanta::Result<ShareResult> OrvantaCore::CreateAdHocShareSync(const CoreContext& ctx, ShareParameters& params) {
  // The parameters are a non-const reference, so the share area works on the caller's own object
  // and is able to change it. A caller who needs the original values should keep a copy.
  return shareArea_->CreateAdHocShareSync(ctx, params);
}
orvanta::Result<ShareResult> OrvantaCore::CreateCollectionShareSync(const CoreContext& ctx,
                                                                    ShareCollectionParameters& params) {
  return shareArea_->CreateCollectionShareSync(ctx, params);
}
void OrvantaCore::CreateAdHocShare(const CoreContext& ctx, ShareParameters params,
                                   std::shared_ptr<ShareCallback> callback) {
  // Taken by value and moved on, so the host may drop its own parameters and callback pointer as
  // soon as it likes. Nothing may read them here after the move.
  shareArea_->CreateAdHocShare(ctx, std::move(params), std::move(callback));
}
void OrvantaCore::CreateCollectionShare(const CoreContext& ctx, ShareCollectionParameters params,
                                        std::shared_ptr<ShareCallback> callback) {
  shareArea_->CreateCollectionShare(ctx, std::move(params), std::move(callback));
}
orvanta::Result<ShareResult> OrvantaCore::CreateAdHocShareIOS(const std::string& password, const std::string& name,
                                                              const std::string& idList, int64_t validMinutes,
                                                              bool allowUploads) {
  // Takes the parameters one by one as plain values and returns the result directly, without a
  // context or a callback.
  return shareArea_->CreateAdHocShareIOS(password, name, idList, validMinutes, allowUploads);
}
orvanta::Result<Share> OrvantaCore::OpenShare(const CoreContext& ctx, const std::string& link) {
  return shareArea_->OpenShare(ctx, link);
}
Error OrvantaCore::ReceiveShare(const CoreContext& ctx, const std::string& link) {
  return shareArea_->ReceiveShare(ctx, link);
}
orvanta::Result<ShareList> OrvantaCore::GetCreatedShares(const CoreContext& ctx) {
  return shareArea_->GetCreatedShares(ctx);
}
Error OrvantaCore::UpdateShare(const CoreContext& ctx, const std::string& shareId, const std::string& validUntil,
                               bool allowUploads) {
  return shareArea_->UpdateShare(ctx, shareId, validUntil, allowUploads);
}
Error OrvantaCore::DeleteShare(const CoreContext& ctx, const std::string& shareId) {
  return shareArea_->DeleteShare(ctx, shareId);
}

// ---- Debug tasks (MaintenanceArea) ----

std::string OrvantaCore::TaskNames() { return maintenance_->TaskNames(); }
Error OrvantaCore::RunTask(const CoreContext& ctx, const std::string& name, AsyncTaskObserver& observer) {
  return maintenance_->RunTask(ctx, name, observer);
}
// The same task run as RunTask, for a caller that holds a plain Context.
Error OrvantaCore::RunTaskCtx(const Context& ctx, const std::string& name, AsyncTaskObserver& observer) {
  return maintenance_->RunTaskCtx(ctx, name, observer);
}
// ---- Session loss, sign-in, connection changes and logout (SessionArea) ----

void OrvantaCore::SessionInvalidated() { session_->SessionInvalidated(); }
void OrvantaCore::RegisterSessionInvalidatedObserver(std::shared_ptr<SessionInvalidatedObserver> observer) {
  session_->RegisterSessionInvalidatedObserver(std::move(observer));
}
Error OrvantaCore::Login(const std::string& email, const std::string& password) {
  return session_->Login(email, password);
}
Error OrvantaCore::LoginTOTP(const std::string& email, const std::string& password, const std::string& totp) {
  return session_->LoginTOTP(email, password, totp);
}
Error OrvantaCore::LoginWithContext(const CoreContext& ctx, const std::string& email, const std::string& password,
                                    const std::string& totp) {
  return session_->LoginWithContext(ctx, email, password, totp);
}
void OrvantaCore::LoginWithTOTPAsync(const CoreContext& ctx, const std::string& email, const std::string& password,
                                     const std::string& totp, std::shared_ptr<LoginCallback> callback) {
  // Only the callback is moved; the strings stay references to the caller's objects when they are
  // handed to the session area. LoginAsync does the same without the one-time code.
  session_->LoginWithTOTPAsync(ctx, email, password, totp, std::move(callback));
}
void OrvantaCore::LoginAsync(const CoreContext& ctx, const std::string& email, const std::string& password,
                             std::shared_ptr<LoginCallback> callback) {
  session_->LoginAsync(ctx, email, password, std::move(callback));
}
// The type is handed on unchecked, so rejecting an unknown one is left to the session area.
void OrvantaCore::SetConnectionType(const std::string& type) { session_->SetConnectionType(type); }
std::string OrvantaCore::GetConnectionType() { return session_->GetConnectionType(); }
bool OrvantaCore::WouldUpload() { return session_->WouldUpload(); }
Error OrvantaCore::Logout() { return session_->Logout(); }

// ---- Sync and upload: the sync area's ----

void OrvantaCore::StartSync() { sync_->StartSync(); }
void OrvantaCore::StartGridRemoteSync() { sync_->StartGridRemoteSync(); }
void OrvantaCore::StopSync() { sync_->StopSync(); }
void OrvantaCore::TriggerGridReload() { sync_->TriggerGridReload(); }
bool OrvantaCore::ShouldUpload() { return sync_->ShouldUpload(); }
void OrvantaCore::StarUploads() { sync_->StarUploads(); }
void OrvantaCore::StartFastUploads() { sync_->StartFastUploads(); }
void OrvantaCore::StopUploads() { sync_->StopUploads(); }
void OrvantaCore::WaitForUploads() { sync_->WaitForUploads(); }
// Clears on the side of the sync area; the errors held in the repository have their own reset in
// ResetUploadErrors.
Error OrvantaCore::ResetUploadErrorCounts() { return sync_->ResetUploadErrorCounts(); }
void OrvantaCore::StartSyncBlocking(const CoreContext& ctx) { sync_->StartSyncBlocking(ctx); }
void OrvantaCore::StartFirstSync(const CoreContext& ctx) { sync_->StartFirstSync(ctx); }
// Handles a single item and returns its Error. ProcessUploadItems below returns nothing, so its
// caller cannot see from the call whether an item failed.
Error OrvantaCore::ProcessUploadItem(const CoreContext& ctx, int64_t id) { return sync_->ProcessUploadItem(ctx, id); }
void OrvantaCore::ProcessUploadItems(const Context& ctx) { sync_->ProcessUploadItems(ctx); }

}  // namespace orvanta::core
