/*
 * Keeps the phase, message and id of the album dialog and publishes them together as one read-only
 * state. Events and the core's answers follow the same pattern: change the fields inside a
 * ChangeScope, let it end, and only then call the delegate or the app model. Code added here must
 * keep that order, because a delegate may answer straight back into this model.
 */
#include "viewmodels/create_album_view_model.h"

#include <utility>

namespace orvanta::viewmodels {

// The holder renders through `this`; vm_ is declared last, so the fields it reads are built before
// it and destroyed after it.
CreateAlbumViewModel::CreateAlbumViewModel(std::shared_ptr<AppViewModel> app, std::shared_ptr<PendingAddToAlbum> grid)
    : app_(std::move(app)), grid_(std::move(grid)), vm_(newViewModel([this] { return render(); })) {}

std::shared_ptr<CreateAlbumViewModel> NewCreateAlbumViewModel(std::shared_ptr<AppViewModel> app,
                                                              std::shared_ptr<PendingAddToAlbum> grid) {
  return std::make_shared<CreateAlbumViewModel>(std::move(app), std::move(grid));
}

CreateAlbumViewModel::State CreateAlbumViewModel::render() const {
  auto state = std::make_shared<CreateAlbumState>();
  state->set_phase(phase_);
  state->set_error_message(errorMessage_);
  state->set_collection_id(collectionID_);
  return state;
}

void CreateAlbumViewModel::HandleEvent(const CreateAlbumEvent& event) {
  const std::string& type = event.event_type();
  const bool normal = type == "create_normal";
  const bool shared = type == "create_shared";
  if (!normal && !shared && type != "reset") return;
  {
    // The braces publish CREATING before the delegate runs, so a delegate that answers at once
    // replaces it with the final phase and is not overwritten.
    ChangeScope change(*vm_);
    phase_ = normal || shared ? CREATE_ALBUM_PHASE_CREATING : CREATE_ALBUM_PHASE_IDLE;
    errorMessage_.clear();
    collectionID_ = 0;
  }
  const auto d = delegate_.Get();
  if (!d) return;
  if (normal) d->CreateNormalRequested(event.album_name());
  if (shared) d->CreateSharedRequested(event.album_name());
}

void CreateAlbumViewModel::SetCreated(int64_t albumID, bool shared) {
  if (grid_) {
    if (Error err = grid_->handlePendingAddToAlbumResponse(Context::Background(), albumID)) {
      SetError(err.Text());
      return;
    }
  }
  {
    ChangeScope change(*vm_);
    collectionID_ = albumID;
    phase_ = shared ? CREATE_ALBUM_PHASE_SHARED_READY : CREATE_ALBUM_PHASE_SUCCESS;
  }
  if (!shared && app_) app_->NavigateTo("/album", std::to_string(albumID), false);
}

void CreateAlbumViewModel::SetError(std::string_view message) {
  ChangeScope change(*vm_);
  phase_ = CREATE_ALBUM_PHASE_ERROR;
  errorMessage_ = message;
}

}  // namespace orvanta::viewmodels
