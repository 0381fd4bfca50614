// The Takeout import: Import with its stop event, and the importer's callbacks.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/core.h"
#include "desktop/app.h"
#include "desktop/app_binding.h"
#include "desktop/app_json.h"
#include "takeout/takeout.h"
#include "viewmodels/sync_view_model.h"

namespace orvanta::desktop {

// Runs the whole import on the calling thread. A cancelled run leaves its importer in
// googleTakeout_ and the next call continues with it; a run that finishes or fails drops it.
void App::Import(const std::string& folder) {
  auto [ctx, cancel] = WithCancel(context());
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Shell> s = shell();
  int64_t listener = 0;
  if (s) {
    // The listener holds its own copies of cancel, the flag and the logger, so it uses none of
    // this call's local variables.
    listener = s->Listen("stop_import", [cancel, stopped, logger = logger_] {
      cancel();
      logger.Info("Import cancelled");
      stopped->store(true);
    });
  }
  // The destructor unregisters the listener on each way out, including the early returns below.
  struct stopListening {
    std::shared_ptr<Shell> shell;
    int64_t id;
    ~stopListening() {
      if (shell) shell->StopListening(id);
    }
  } guard{s, listener};
  // A stop that came right after Listen ends the call before the kept importer is taken, so its
  // progress stays in place.
  if (stopped->load()) return;

  std::unique_ptr<takeout::GoogleTakeout> importer;
  {
    // The importer is moved out under the lock and run without it, so mu_ is not held for the
    // length of an import.
    std::lock_guard lock(mu_);
    importer = std::move(googleTakeout_);
    // The kept importer still holds the context its stop cancelled and could not go on without a
    // new one.
    if (importer) importer->Ctx = ctx;
  }
  if (!importer) importer = takeout::NewGoogleTakeout(ctx, logger_, takeoutImporter());

  Error err = importer->ProcessTakeout(chosenPath(folder));
  if (err) {
    logger_.Error(err.Text());
    // Cancelling is the user's wish, so the page gets no error event; the importer is put back
    // with its position.
    if (Is(err, ErrorKind::Cancelled)) {
      std::lock_guard lock(mu_);
      googleTakeout_ = std::move(importer);
      return;
    }
    Json data{{"error", err.Text()}};
    if (!importer->failedArchive.empty()) data["archive"] = std::string(takeout::lastElement(importer->failedArchive));
    Json value;
    if (Error jsonErr = api::json::Codec<ErrorMessage>::Write(
            ErrorMessage{"takeout.failed_title", "takeout.failed_description", std::move(data)}, value)) {
      logger_.Error("could not encode error message", slog::Err(jsonErr));
    } else {
      emit("error_takeout", value);
    }
  } else {
    // skipped includes the videos, so they are subtracted: 3 skipped with 1 video gives photos 2
    // and videos 1.
    emit("takeout_skipped",
         Json{{"photos", importer->skipped - importer->skippedVideos}, {"videos", importer->skippedVideos}});
  }
  importer.reset();
  if (std::optional<core::MediaInfo> info = core_->MediaInfo()) {
    core_->GetViewModels()->SyncViewModel->SetUploadProgress(info->NotUploaded);
  }
}

// The aliasing constructor with an empty owner gives a pointer to this with no reference count, so
// releasing it deletes nothing.
std::shared_ptr<takeout::GoogleTakeoutImporter> App::takeoutImporter() {
  // Not owning: App outlives the importer it keeps, and must not be kept alive by it.
  return std::shared_ptr<takeout::GoogleTakeoutImporter>(std::shared_ptr<void>(), this);
}

void App::FailedImport(const std::string& name, const std::string& reason) {
  emit("takeout_failed_filename", reason.empty() ? Json(name) : Json{{"name", name}, {"reason", reason}});
}

Error App::ImportCollectionsFromTakeout(const std::vector<takeout::AlbumInfo>& albums) {
  std::vector<core::LocalCollectionInfo> infos;
  infos.reserve(albums.size());
  for (const takeout::AlbumInfo& album : albums) infos.push_back({album.Name, album.CreationTime});
  return core_->InsertNewCollections(infos);
}

Result<takeout::ImportOutcome> App::ImportTakeout(const api::MediaMetaData* metadata,
                                                   const platform::LocalMediaItem& item,
                                                   const std::vector<std::string>& albums, int64_t index) {
  // This context is separate from the importer's, so "stop_import" does not cancel a file that is
  // already being added.
  core::CoreContext ctx = NewCoreContext();
  auto entry = core_->AddLocalMediaItemWithMetaData(ctx, item.LocalReference, item.DateAdded, item.Type, metadata,
                                                    item.Liked, albums);
  if (!entry) return Fail(entry.error());
  // An entry that was left out is no error: it gets its own event and outcome, whereas a failed
  // add returns above without an event.
  if (*entry == core::OrvantaCore::ImportedEntry::Skipped) {
    emit("takeout_skipped_filename", Json::array({item.Name, index}));
    return takeout::ImportOutcome::Skipped;
  }
  emit("takeout_import_filename", Json::array({item.Name, index}));
  return takeout::ImportOutcome::Imported;
}

void App::SetTakeoutProgress(int64_t current, int64_t total, const std::string& message) {
  emit("takeout_progress", Json{{"current", current}, {"total", total}, {"message", message}});
}

void App::TotalImportTakeout(int64_t total) { emit("takeout_total", Json(total)); }

// The importer's callbacks are called by the importer in the program, never from the page.
void bindImportMethods(Bindings& t) { Bind(t, "Import", &App::Import, {"path"}); }

}  // namespace orvanta::desktop
