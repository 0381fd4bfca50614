// The whole backup as the window runs it, without the window: a program that the crash test kills
// and starts again, and that the backup benchmark measures.
//
//   backup_driver <home> <service address> <folder>
//
// Points HOME (and XDG_CONFIG_HOME at <home>/.config) into the home folder, builds the desktop
// platform over its data folder "<home>/orvanta", the desktop core through the desktop entry
// point and a headless App whose shell writes every event to the log; points the core's service
// client at the service address (OverrideApiEndpoint). The account must be stored in the library
// already (a login as the fake service's test fixtures store it). Then: backup mode "all", the
// folder added as a sync folder unless it is one already, App's Sync (scan, registration, one
// sync pass), the upload task waited for, App closed.
//
// Like the window, it holds the data folder's lock (platform/data_folder_lock.h) from before the
// library is opened until it ends.
//
// Logs at INFO to standard error. Exit status: 0 when no medium is left waiting for upload, 2
// when some are, 1 when a step failed, 64 for a wrong command line, 70 when the platform, the
// core or App could not be built, 75 when another process holds the data folder's lock (then
// nothing else is done).
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/core.h"
#include "db/models.h"
#include "desktop/app.h"
#include "logging/leveler.h"
#include "platform/data_folder_lock.h"
#include "platform/desktop_platform.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/file_name.h"
#include "utils/slog.h"

namespace orvanta {
namespace {

// The window's place: each event a log line with its name and, when short, its value.
class loggingShell final : public desktop::Shell {
 public:
  explicit loggingShell(slog::Logger logger) : logger_(std::move(logger)) {}

  void Emit(std::string_view name) override { logger_.Info("event", slog::String("name", name)); }
  void Emit(std::string_view name, const desktop::Json& value) override {
    std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (text.size() > kShown) text = text.substr(0, kShown) + "…";
    logger_.Info("event", slog::String("name", name), slog::String("value", text));
  }
  int64_t Listen(std::string_view, std::function<void()>) override { return 0; }
  void StopListening(int64_t) override {}
  Result<std::string> ChooseFolder() override { return std::string(); }
  Error OpenAddress(const std::string& url) override { return Errorf("no browser here to open {}", url); }
  Error OpenPath(const std::string& path) override { return Errorf("no window here to open {}", path); }
  void SetMinimumSize(int, int) override {}

 private:
  static constexpr size_t kShown = 300;
  const slog::Logger logger_;
};

// The folder as one sync folder of the library: added unless it is one already.
Error ensureSyncFolder(desktop::App& app, const std::string& folder) {
  auto folders = app.GetSyncDirectories();
  if (!folders) return folders.error();
  for (const db::SyncFolder& f : *folders) {
    if (CleanPath(f.Directory) == CleanPath(folder)) return {};
  }
  auto added = app.AddSyncDirectory(folder);
  if (!added) return added.error();
  if (!*added) return Errorf("the folder {} was not added as a sync folder", folder);
  return {};
}

int backUp(desktop::App& app, const std::string& folder, const slog::Logger& logger) {
  const std::shared_ptr<core::DesktopCore>& core = app.desktopCore();
  if (!core->IsLoggedIn()) {
    logger.Error("no account is stored in the library");
    return 1;
  }
  app.SetBackup("media.backup_mode", true);
  if (Error err = ensureSyncFolder(app, folder)) {
    logger.Error("sync folder not added", slog::Err(err));
    return 1;
  }
  if (Error err = app.Sync()) {
    logger.Error("sync failed", slog::Err(err));
    return 1;
  }
  logger.Info("waiting for the uploads");
  core->WaitForUploads();
  if (std::optional<desktop::UploadViewModel> vm = app.GetUploadViewModel()) {
    logger.Info("upload view model", slog::Int64("total", vm->TotalItems), slog::Int64("done", vm->FinishedItems),
                slog::Int64("pending", vm->PendingItems), slog::Bool("finished", vm->Finished));
  }
  const std::optional<core::MediaInfo> counts = core->MediaInfo();
  if (const int64_t pending = counts ? counts->NotUploaded : 0; pending > 0) {
    logger.Error("media left waiting for upload", slog::Int64("pending", pending));
    return 2;
  }
  logger.Info("backup done");
  return 0;
}

int run(const std::string& home, const std::string& address, const std::string& folder) {
  auto leveler = logging::NewDefaultLeveler(slog::LevelInfo);
  const slog::Logger logger(slog::NewTextHandler(slog::StderrWriter(), {.level = leveler}));
  const std::string data = home + "/orvanta";
  if (::mkdir(data.c_str(), 0700) != 0 && errno != EEXIST) {
    logger.Error("data folder not made", slog::String("err", std::strerror(errno)));
    return 1;
  }
  auto lock = platform::DataFolderLock::Take(data);
  if (!lock) {
    logger.Error(lock.error().Text());
    return As<platform::DataFolderInUse>(lock.error()) ? platform::kExitDataFolderInUse : 1;
  }
  std::shared_ptr<desktop::App> app;
  try {
    auto platform = platform::NewDesktopPlatform("backup-driver", data, logger, false);
    auto core = core::NewDesktopCoreWithLogger(platform, logger, leveler);
    if (!core) {
      logger.Error("core not built", slog::Err(core.error()));
      return 70;
    }
    (*core)->OverrideApiEndpoint(address);
    // As the executable wires it: the platform stores each folder's last scan in the library.
    core::AttachKnownFilesToCore(*platform, *core);
    auto made = desktop::NewApp(platform, *core);
    if (!made) {
      logger.Error("app not built", slog::Err(made.error()));
      if (Error err = (*core)->Close()) logger.Error("core not closed", slog::Err(err));
      return 70;
    }
    app = *made;
  } catch (const std::exception& e) {
    logger.Error("platform not built", slog::String("err", e.what()));
    return 70;
  }
  app->startup(std::make_shared<loggingShell>(logger), Context::Background());
  int status = backUp(*app, folder, logger);
  if (Error err = app->Close()) {
    logger.Error("app not closed", slog::Err(err));
    if (status == 0) status = 1;
  }
  return status;
}

}  // namespace
}  // namespace orvanta

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <home> <service address> <folder>\n", argv[0]);
    return 64;
  }
  const std::string home = argv[1];
  // Before any thread starts: the per-user key and the data folder live in the home folder.
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  return orvanta::run(home, argv[2], argv[3]);
}
