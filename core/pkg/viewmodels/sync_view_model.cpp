#include "viewmodels/sync_view_model.h"

#include <utility>

#include "i18n/placeholders.h"
#include "utils/slog.h"

namespace orvanta::viewmodels {
namespace {

// Writes the line that make() builds to the process's logger at DEBUG, building it only when
// that level is on.
template <class F>
void debugLine(F make) {
  if (slog::Logger log = slog::Default(); log.Enabled(slog::LevelDebug)) log.Debug(make());
}

}  // namespace

SyncViewModel::SyncViewModel(TranslateFunc translate)
    : translate_(std::move(translate)), vm_(newViewModel([this] { return render(); })) {
  compose();
}

std::shared_ptr<SyncViewModel> NewSyncViewModel(TranslateFunc translate) {
  return std::make_shared<SyncViewModel>(std::move(translate));
}

void SyncViewModel::compose() {
  message_.clear();
  icon_ = dto::SYNC_ICON_UNSPECIFIED;
  if (phase_ == "remote") {
    message_ = translate_("sync.remote");
    icon_ = dto::SYNC_ICON_WAITING;
  } else if (phase_ == "upload") {
    message_ = i18n::FillPlaceholders(translate_("sync.uploading"), pendingItems_);
    icon_ = dto::SYNC_ICON_IN_PROGRESS;
  } else if (phase_ == "finished") {
    if (pendingItems_ <= 0) {
      message_ = translate_("sync.finished");
      icon_ = dto::SYNC_ICON_FINISHED;
    } else {
      std::string_view key = "sync.waiting";
      if (connectionType_ == "offline") {
        key = "sync.waiting.offline";
      } else if (connectionType_ == "cellular") {
        key = "sync.waiting.cellular";
      }
      message_ = i18n::FillPlaceholders(translate_(key), pendingItems_);
      icon_ = dto::SYNC_ICON_WAITING;
    }
  } else if (phase_ == "scanning") {
    message_ = translate_("sync.scanning");
    icon_ = dto::SYNC_ICON_IN_PROGRESS;
  }
  lastErrorText_ =
      lastError_.empty() ? std::string() : i18n::FillPlaceholders(translate_("sync.last_error"), lastError_);
}

SyncViewModel::State SyncViewModel::render() const {
  auto state = std::make_shared<dto::SyncStateSnapshot>();
  state->set_message(message_);
  state->set_icon(icon_);
  state->set_remotesyncinprogress(phase_ == "remote");
  state->set_last_error(lastErrorText_);
  return state;
}

void SyncViewModel::SetSyncPhase(std::string_view phase) {
  ChangeScope change(*vm_);
  debugLine([&] { return std::string("SetSyncPhase phase: ").append(phase); });
  phase_ = phase;
  compose();
}

void SyncViewModel::SetUploadProgress(int64_t pending) {
  ChangeScope change(*vm_);
  debugLine([&] { return "SetUploadProgress pendingItems: " + std::to_string(pending); });
  pendingItems_ = pending;
  if (phase_ != "finished") phase_ = "upload";
  compose();
}

void SyncViewModel::SetPhaseAndProgress(std::string_view phase, int64_t pending) {
  ChangeScope change(*vm_);
  debugLine([&] {
    return std::string("SetPhaseAndProgress phase: ").append(phase).append(" pendingItems: ") + std::to_string(pending);
  });
  phase_ = phase;
  pendingItems_ = pending;
  compose();
}

void SyncViewModel::SetConnectionType(std::string_view connectionType) {
  ChangeScope change(*vm_);
  connectionType_ = connectionType;
  compose();
}

void SyncViewModel::SetLastError(const Error& err) {
  if (Is(err, ErrorKind::Cancelled)) return;
  ChangeScope change(*vm_);
  lastError_.clear();
  if (err) lastError_ = err.Text();
  compose();
}

}  // namespace orvanta::viewmodels
