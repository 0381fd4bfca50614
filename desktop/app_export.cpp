// The export from the window: Export with its stop event.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/export.h"
#include "desktop/app.h"
#include "desktop/app_binding.h"
#include "desktop/app_json.h"

namespace orvanta::desktop {

namespace {

// Sends "error_download" with title and description (keys of the front end's dictionary).
void sendDownloadError(App& app, const std::string& title, const std::string& description) {
  Json value;
  if (Error err = api::json::Codec<ErrorMessage>::Write(ErrorMessage{title, description, nullptr}, value)) {
    app.logger().Error("could not encode error message", slog::Err(err));
    return;
  }
  app.emit("error_download", value);
}

}  // namespace

Result<std::optional<std::vector<std::string>>> App::Export() {
  const std::string folder = GetExportPath();
  if (folder.empty() || !DirectoryExists(folder)) {
    sendDownloadError(*this, "error.dir.not_on_disk_title", "error.dir.not_on_disk_export_descr");
    return std::optional<std::vector<std::string>>();
  }

  core::CoreContext ctx = NewCoreContext();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Shell> s = shell();
  int64_t listener = 0;
  if (s) {
    listener = s->Listen("stop_export", [ctx, stopped, logger = logger_] {
      ctx.Cancel();
      logger.Info("Export cancelled");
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

  core::DownloadReport report;
  if (!stopped->load()) {
    auto exported = core_->Export(ctx, folder, *this);
    if (!exported) {
      sendDownloadError(*this, "error.export.failed_title", "error.export.failed_description");
      return Fail(exported.error());
    }
    report = std::move(*exported);
  }
  // The names are looked up under a context of their own: a stop has cancelled the export's.
  std::vector<std::string> names;
  names.reserve(report.FailedIds.size());
  for (int64_t id : report.FailedIds) names.push_back(core_->GetFilenameByMediaId(Context::Background(), id));
  return std::optional(std::move(names));
}

void bindExportMethods(Bindings& t) { Bind(t, "Export", &App::Export, {}, Raises); }

}  // namespace orvanta::desktop
