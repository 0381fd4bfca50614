// The one-line backup status: what the client is doing, how many media wait for upload and why,
// and the last sync error; rendered as `dto::SyncStateSnapshot`. It handles no events.
//
// Phases (compared exactly) and what they show, T being the translate function:
//   "remote"    T("sync.remote"), SYNC_ICON_WAITING, remoteSyncInProgress
//   "upload"    T("sync.uploading") with the pending count, SYNC_ICON_IN_PROGRESS
//   "finished"  nothing pending and nothing failed: T("sync.finished"), SYNC_ICON_FINISHED, once
//               the phase "upload" was entered (before any backup ran: no message,
//               SYNC_ICON_UNSPECIFIED); else, by connection type, T("sync.waiting.offline"),
//               T("sync.waiting.cellular") or T("sync.waiting") with the pending count when
//               media are pending, and T("sync.failed") with the failed count when media failed,
//               the two joined by ", ", SYNC_ICON_FAILED when media failed, else SYNC_ICON_WAITING
//   "scanning"  T("sync.scanning"), SYNC_ICON_IN_PROGRESS
//   any other   no message, SYNC_ICON_UNSPECIFIED
// A count of exactly 1 takes the key's ".one" text when the table has one ("1 item waiting for
// backup"), the key's own text otherwise.
// In every phase a last error shows as T("sync.last_error") with the error's text; without one,
// "finished" with failed media shows their stored reason the same way.
//
// Every setter is one change with one notification. Thread safety: any operation from any
// thread; observers run after the lock is released, on the thread of the change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "viewmodels/dtos.pb.h"
#include "viewmodels/translate.h"
#include "viewmodels/view_model.h"

namespace orvanta::viewmodels {

class SyncViewModel {
 public:
  using State = std::shared_ptr<const dto::SyncStateSnapshot>;

  // Starts in phase "finished" with nothing pending, no connection type and no error.
  explicit SyncViewModel(TranslateFunc translate);
  SyncViewModel(const SyncViewModel&) = delete;
  SyncViewModel& operator=(const SyncViewModel&) = delete;

  int64_t SetHandler(std::function<void(const State&)> callback) { return vm_->SetHandler(std::move(callback)); }
  bool UnsetHandler(int64_t id) { return vm_->UnsetHandler(id); }
  State Render() { return vm_->Render(); }
  bool HasHandlers() { return vm_->hasHandlers(); }

  void SetSyncPhase(std::string_view phase);
  // Sets the pending count; the phase becomes "upload" unless it is "finished".
  void SetUploadProgress(int64_t pending);
  void SetPhaseAndProgress(std::string_view phase, int64_t pending);
  // The number of media whose last upload attempt failed and the reason stored with them (shown
  // in phase "finished", the reason only while no last error is set).
  void SetFailedItems(int64_t failed, std::string_view reason = {});
  // "wifi", "cellular" or "offline".
  void SetConnectionType(std::string_view connectionType);
  // An error that is, or wraps, the cancellation error changes nothing and notifies nobody.
  // Otherwise the last error becomes err's text, or none when err is empty.
  void SetLastError(const Error& err);
  // The last error goes when its text is text (the failure of a medium the user left out).
  void ClearLastError(std::string_view text);
  // Composes the shown texts again with the translate function, whose language changed.
  void Retranslate();

 private:
  State render() const;
  // With the lock held: the shown texts and icon from the fields.
  void compose();
  // T(key) with n, or T(key + ".one") with n when n is 1 and the table has that key.
  std::string counted(std::string_view key, int64_t n) const;

  TranslateFunc translate_;
  std::string phase_ = "finished";
  int64_t pendingItems_ = 0;
  int64_t failedItems_ = 0;
  std::string failedReason_;
  // The phase "upload" was entered: "finished" with nothing left means a backup completed.
  bool backupRan_ = false;
  std::string connectionType_;
  std::string lastError_;

  // What compose made of the fields.
  std::string message_;
  dto::SyncIcon icon_ = dto::SYNC_ICON_UNSPECIFIED;
  std::string lastErrorText_;

  std::unique_ptr<viewModel<State>> vm_;
};

std::shared_ptr<SyncViewModel> NewSyncViewModel(TranslateFunc translate);

}  // namespace orvanta::viewmodels
