// The Takeout import: Import with its stop event, and the importer's callbacks.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/collections.h"
#include "core/core.h"
#include "desktop/app.h"
#include "desktop/app_binding.h"
#include "desktop/app_import_json.h"
#include "takeout/takeout.h"
#include "viewmodels/sync_view_model.h"

namespace orvanta::desktop {

void App::Import(const std::string& folder) {
  auto [ctx, cancel] = WithCancel(context());
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Shell> s = shell();
  int64_t listener = 0;
  if (s) {
    listener = s->Listen("stop_import", [cancel, stopped, logger = logger_] {
      cancel();
      logger.Info("Import cancelled");
      stopped->store(true);
    });
  }
  struct stopListening {
    std::shared_ptr<Shell> shell;
    int64_t id;
    ~stopListening() {
      if (shell) shell->StopListening(id);
    }
  } guard{s, listener};
  if (stopped->load()) return;

  std::unique_ptr<takeout::GoogleTakeout> importer;
  {
    std::lock_guard lock(mu_);
    importer = std::move(googleTakeout_);
    if (importer) importer->Ctx = ctx;
  }
  if (!importer) importer = takeout::NewGoogleTakeout(ctx, logger_, takeoutImporter());

  Error err = importer->ProcessTakeout(folder);
  if (err) {
    logger_.Error(err.Text());
    if (Is(err, ErrorKind::Cancelled)) {
      std::lock_guard lock(mu_);
      googleTakeout_ = std::move(importer);
      return;
    }
  } else {
    emit("takeout_skipped", Json(importer->skipped));
  }
  importer.reset();
  if (std::optional<core::MediaInfo> info = core_->MediaInfo()) {
    core_->GetViewModels()->SyncViewModel->SetUploadProgress(info->NotUploaded);
  }
}

std::shared_ptr<takeout::GoogleTakeoutImporter> App::takeoutImporter() {
  // Not owning: App outlives the importer it keeps, and must not be kept alive by it.
  return std::shared_ptr<takeout::GoogleTakeoutImporter>(std::shared_ptr<void>(), this);
}

void App::FailedImport(const std::string& name) { emit("takeout_failed_filename", Json(name)); }

Error App::ImportCollectionsFromTakeout(const std::vector<takeout::AlbumInfo>& albums) {
  std::vector<core::LocalCollectionInfo> infos;
  infos.reserve(albums.size());
  for (const takeout::AlbumInfo& album : albums) infos.push_back({album.Name, album.CreationTime});
  return core_->InsertNewCollections(infos);
}

Result<takeout::ImportOutcome> App::ImportTakeout(const api::MediaMetaData* metadata,
                                                   const platform::LocalMediaItem& item,
                                                   const std::vector<std::string>& albums, int64_t index) {
  core::CoreContext ctx = NewCoreContext();
  auto entry = core_->AddLocalMediaItemWithMetaData(ctx, item.LocalReference, item.DateAdded, item.Type, metadata,
                                                    item.Liked, albums);
  if (!entry) return Fail(entry.error());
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

void bindImportMethods(Bindings& t) {
  Bind(t, "Import", &App::Import, {"path"});
  Bind(t, "FailedImport", &App::FailedImport, {"name"});
  Bind(t, "ImportCollectionsFromTakeout", &App::ImportCollectionsFromTakeout, {"albums"});
  // The metadata record is read as optional (null: none) and handed over as a pointer.
  t.Add("ImportTakeout", [](App& app, const Json& args) -> Result<Json> {
    constexpr std::string_view method = "ImportTakeout";
    if (!args.is_array()) return Fail(Errorf("{}: arguments must be a list", method));
    if (args.size() != 4) return Fail(Errorf("{}: wants 4 arguments, got {}", method, args.size()));
    std::tuple<std::optional<api::MediaMetaData>, platform::LocalMediaItem, std::vector<std::string>, int64_t> values;
    if (Error err = binding_detail::readArgs(method, {"metadata", "item", "albums", "index"}, args, values,
                                             std::make_index_sequence<4>{})) {
      return Fail(err);
    }
    auto& [metadata, item, albums, index] = values;
    auto outcome = app.ImportTakeout(metadata ? &*metadata : nullptr, item, albums, index);
    if (!outcome) return Fail(outcome.error());
    return Json(*outcome == takeout::ImportOutcome::Skipped ? "skipped" : "imported");
  });
  Bind(t, "SetTakeoutProgress", &App::SetTakeoutProgress, {"current", "total", "message"});
  Bind(t, "TotalImportTakeout", &App::TotalImportTakeout, {"total"});
}

}  // namespace orvanta::desktop
