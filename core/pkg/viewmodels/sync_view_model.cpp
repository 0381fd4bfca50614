/*
 * Turns the reported phase, counts, connection type and errors into a status line, an icon and an
 * error line. Setters open a ChangeScope on vm_, store their input and call compose(), which
 * translates at once and keeps the results; render() then just copies them into a snapshot. The
 * scope has to come before the first write, because compose() expects the lock to be held.
 */
#include "viewmodels/sync_view_model.h"

#include <string>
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

// The callback captures this, so the object must stay at its address. Composing here needs no
// scope, as nobody else can reach the object yet.
SyncViewModel::SyncViewModel(TranslateFunc translate)
    : translate_(std::move(translate)), vm_(newViewModel([this] { return render(); })) {
  compose();
}

std::shared_ptr<SyncViewModel> NewSyncViewModel(TranslateFunc translate) {
  return std::make_shared<SyncViewModel>(std::move(translate));
}

std::string SyncViewModel::counted(std::string_view key, int64_t n) const {
  // Only exactly 1 tries the singular key; 0 and negative counts go straight to the key's own
  // text.
  if (n == 1) {
    const std::string one = std::string(key) + ".one";
    // A key that no table has comes back as itself.
    if (std::string text = translate_(one); text != one) return i18n::FillPlaceholders(text, n);
  }
  return i18n::FillPlaceholders(translate_(key), n);
}

void SyncViewModel::compose() {
  message_.clear();
  icon_ = dto::SYNC_ICON_UNSPECIFIED;
  // Set here so that every way into "upload" is covered, and not reset afterwards.
  if (phase_ == "upload") backupRan_ = true;
  if (phase_ == "remote") {
    message_ = translate_("sync.remote");
    icon_ = dto::SYNC_ICON_WAITING;
  } else if (phase_ == "upload") {
    message_ = counted("sync.uploading", pendingItems_);
    icon_ = dto::SYNC_ICON_IN_PROGRESS;
  } else if (phase_ == "finished") {
    // Negative counts are treated as nothing left.
    if (pendingItems_ <= 0 && failedItems_ <= 0) {
      if (backupRan_) {
        message_ = translate_("sync.finished");
        icon_ = dto::SYNC_ICON_FINISHED;
      }
    } else {
      if (pendingItems_ > 0) {
        std::string_view key = "sync.waiting";
        if (connectionType_ == "offline") {
          key = "sync.waiting.offline";
        } else if (connectionType_ == "cellular") {
          key = "sync.waiting.cellular";
        }
        message_ = counted(key, pendingItems_);
      }
      if (failedItems_ > 0) {
        // With 7 pending and 1 failed, the waiting text is already there and needs the separator;
        // with failures alone it does not.
        if (!message_.empty()) message_ += ", ";
        message_ += counted("sync.failed", failedItems_);
      }
      icon_ = failedItems_ > 0 ? dto::SYNC_ICON_FAILED : dto::SYNC_ICON_WAITING;
    }
  } else if (phase_ == "scanning") {
    message_ = translate_("sync.scanning");
    icon_ = dto::SYNC_ICON_IN_PROGRESS;
  }
  // Failures counted on the line are told with their reason, also when no run of this session
  // met them.
  const std::string& error =
      lastError_.empty() && phase_ == "finished" && failedItems_ > 0 ? failedReason_ : lastError_;
  lastErrorText_ = error.empty() ? std::string() : i18n::FillPlaceholders(translate_("sync.last_error"), error);
}

// Builds a new snapshot on each call, so those handed out earlier do not change.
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
  // Progress reported after "finished" updates the waiting count without reopening the upload.
  if (phase_ != "finished") phase_ = "upload";
  compose();
}

// Differs from calling the two setters in turn: SetUploadProgress would turn "remote" into
// "upload".
void SyncViewModel::SetPhaseAndProgress(std::string_view phase, int64_t pending) {
  ChangeScope change(*vm_);
  debugLine([&] {
    return std::string("SetPhaseAndProgress phase: ").append(phase).append(" pendingItems: ") + std::to_string(pending);
  });
  phase_ = phase;
  pendingItems_ = pending;
  compose();
}

void SyncViewModel::SetFailedItems(int64_t failed, std::string_view reason) {
  ChangeScope change(*vm_);
  failedItems_ = failed;
  // Replaced even by the empty default, so a call without a reason drops the stored one.
  failedReason_ = reason;
  compose();
}

void SyncViewModel::SetConnectionType(std::string_view connectionType) {
  ChangeScope change(*vm_);
  connectionType_ = connectionType;
  compose();
}

void SyncViewModel::SetLastError(const Error& err) {
  // Must come before the scope, whose end notifies the observers.
  if (Is(err, ErrorKind::Cancelled)) return;
  ChangeScope change(*vm_);
  lastError_.clear();
  if (err) lastError_ = err.Text();
  compose();
}

void SyncViewModel::ClearLastError(std::string_view text) {
  ChangeScope change(*vm_);
  if (!text.empty() && lastError_ == text) lastError_.clear();
  // With the last error gone, compose() may show the stored failure reason instead.
  compose();
}

void SyncViewModel::Retranslate() {
  ChangeScope change(*vm_);
  compose();
}

}  // namespace orvanta::viewmodels
