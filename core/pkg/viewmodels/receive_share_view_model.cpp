/*
 * Keeps the share flow in plain fields, which render() copies into a new ReceiveShareState. Each
 * change edits the fields inside a ChangeScope on the holder, and the new state is out once that
 * scope closes. Where the delegate has work to do, the call follows the scope, so it can already
 * see the published phase.
 */
#include "viewmodels/receive_share_view_model.h"

#include <utility>

namespace orvanta::viewmodels {

// Capturing this is sound because the model cannot be copied. vm_ is declared last, so the fields
// render() reads are initialized before it.
ReceiveShareViewModel::ReceiveShareViewModel() : vm_(newViewModel([this] { return render(); })) {}

std::shared_ptr<ReceiveShareViewModel> NewReceiveShareViewModel() { return std::make_shared<ReceiveShareViewModel>(); }

ReceiveShareViewModel::State ReceiveShareViewModel::render() const {
  auto state = std::make_shared<ReceiveShareState>();
  state->set_phase(phase_);
  state->set_sharename(shareName_);
  state->set_allowuploads(allowUploads_);
  state->set_errormessage(errorMessage_);
  state->set_collectionid(collectionID_);
  state->set_shareurl(pendingURL_);
  return state;
}

// Needs an open ChangeScope in the caller; it publishes nothing itself.
void ReceiveShareViewModel::resetLocked() {
  phase_ = RECEIVE_SHARE_PHASE_IDLE;
  pendingURL_.clear();
  shareName_.clear();
  errorMessage_.clear();
  allowUploads_ = false;
  collectionID_ = 0;
}

void ReceiveShareViewModel::SetOpenUrl(std::string_view link) {
  {
    ChangeScope change(*vm_);
    resetLocked();
    phase_ = RECEIVE_SHARE_PHASE_LOADING;
    pendingURL_ = link;
  }
  if (auto d = delegate_.Get()) d->LoadRequested(std::string(link));
}

void ReceiveShareViewModel::HandleEvent(const ReceiveShareEvent& event) {
  if (!event.has_buttonpressed()) return;
  const std::string& button = event.buttonpressed().button();
  if (button == "reset" || button == "cancel") {
    {
      ChangeScope change(*vm_);
      resetLocked();
    }
    if (button == "cancel") {
      if (auto d = delegate_.Get()) d->CancelRequested();
    }
  } else if (button == "accept") {
    // The link is copied inside the scope, because another thread may replace pendingURL_ as soon
    // as the lock is gone.
    std::string link;
    {
      ChangeScope change(*vm_);
      phase_ = RECEIVE_SHARE_PHASE_ACCEPTING;
      link = pendingURL_;
    }
    if (auto d = delegate_.Get()) d->AcceptRequested(link);
  }
}

void ReceiveShareViewModel::SetPreview(std::string_view name, bool allowUploads) {
  ChangeScope change(*vm_);
  phase_ = RECEIVE_SHARE_PHASE_PREVIEW;
  shareName_ = name;
  allowUploads_ = allowUploads;
  errorMessage_.clear();
}

// Name, link and upload flag stay, so the success state still describes the accepted album.
void ReceiveShareViewModel::SetAcceptSuccess(int64_t albumID) {
  ChangeScope change(*vm_);
  phase_ = RECEIVE_SHARE_PHASE_SUCCESS;
  collectionID_ = albumID;
}

void ReceiveShareViewModel::SetError(std::string_view message) {
  ChangeScope change(*vm_);
  phase_ = RECEIVE_SHARE_PHASE_ERROR;
  errorMessage_ = message;
}

}  // namespace orvanta::viewmodels
