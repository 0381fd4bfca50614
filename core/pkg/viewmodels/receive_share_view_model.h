// The flow that opens a received share link: preview of the shared album, accept or cancel;
// rendered as `ReceiveShareState`.
//
// SetOpenUrl starts it (LOADING with the link, everything else cleared) and asks the delegate for
// the preview. Buttons, by exact name: "reset" returns to the initial state; "accept" publishes
// ACCEPTING and asks the delegate to accept whatever link is pending (empty after a reset);
// "cancel" publishes the initial state, then tells the delegate. Any other button, or an event
// without one, changes nothing. The core's answers arrive through SetPreview, SetAcceptSuccess and
// SetError from its own threads; a late answer may overwrite a cancel (the last change wins).
//
// The share link is shown to the host (shareUrl) but never logged. The delegate is called after
// the lock is released. Thread safety: every operation from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "viewmodels/delegate.h"
#include "viewmodels/view_model.h"
#include "viewmodels/viewmodels.pb.h"

namespace orvanta::viewmodels {

// Implemented by the core; accepting and loading answer later through the model's setters.
class ReceiveShareDelegate {
 public:
  virtual ~ReceiveShareDelegate() = default;
  virtual void AcceptRequested(const std::string& link) = 0;
  // Drops the pending share link kept by the app navigation model.
  virtual void CancelRequested() = 0;
  virtual void LoadRequested(const std::string& link) = 0;
};

class ReceiveShareViewModel {
 public:
  using State = std::shared_ptr<const ReceiveShareState>;

  ReceiveShareViewModel();
  ReceiveShareViewModel(const ReceiveShareViewModel&) = delete;
  ReceiveShareViewModel& operator=(const ReceiveShareViewModel&) = delete;

  int64_t SetHandler(std::function<void(const State&)> callback) { return vm_->SetHandler(std::move(callback)); }
  bool UnsetHandler(int64_t id) { return vm_->UnsetHandler(id); }
  State Render() { return vm_->Render(); }
  bool HasHandlers() { return vm_->hasHandlers(); }

  // Stores the delegate; nothing is published.
  void SetDelegate(std::shared_ptr<ReceiveShareDelegate> delegate) { delegate_.Set(std::move(delegate)); }

  void SetOpenUrl(std::string_view link);
  void HandleEvent(const ReceiveShareEvent& event);
  // PREVIEW with the name and upload permission; the message is cleared.
  void SetPreview(std::string_view name, bool allowUploads);
  void SetAcceptSuccess(int64_t albumID);
  // ERROR with the message; name, upload flag and link stay.
  void SetError(std::string_view message);

 private:
  State render() const;
  void resetLocked();

  delegateSlot<ReceiveShareDelegate> delegate_;

  // Guarded by the holder's lock.
  ReceiveSharePhase phase_ = RECEIVE_SHARE_PHASE_IDLE;
  std::string shareName_;
  bool allowUploads_ = false;
  std::string errorMessage_;
  int64_t collectionID_ = 0;
  std::string pendingURL_;

  std::unique_ptr<viewModel<State>> vm_;
};

std::shared_ptr<ReceiveShareViewModel> NewReceiveShareViewModel();

}  // namespace orvanta::viewmodels
