// The dialog that creates an album, plain or to be shared right after; rendered as
// `CreateAlbumState`.
//
// Events, by exact event_type: "reset" publishes IDLE; "create_normal" and "create_shared"
// publish CREATING (message cleared, id 0) and then ask the delegate with the name as it came;
// any other type changes and publishes nothing. Without a delegate a create stays in CREATING.
// The core answers with SetCreated or SetError. SetCreated first completes the grid's pending
// add-to-album when a grid is present (a failure ends in ERROR with its text, the id kept), then
// stores the id: shared gives SHARED_READY (no navigation), plain gives SUCCESS and navigates
// to "/album/<id>" without resetting the back stack.
//
// Locking: the delegate, the grid and the navigation model are called without the lock.
// Thread safety: every operation from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "utils/context.h"
#include "utils/error.h"
#include "viewmodels/app_view_model.h"
#include "viewmodels/delegate.h"
#include "viewmodels/view_model.h"
#include "viewmodels/viewmodels.pb.h"

namespace orvanta::viewmodels {

// What the create-album dialog needs of a timeline grid: completing an add-to-album that the
// grid or the viewer started before the album existed. Hosts without a grid (the desktop) have
// none.
class PendingAddToAlbum {
 public:
  virtual ~PendingAddToAlbum() = default;
  virtual Error handlePendingAddToAlbumResponse(const Context& ctx, int64_t albumID) = 0;
};

// Creates the album inside the folder the album browser shows, then calls SetCreated or
// SetError of the model; implemented by the core.
class CreateAlbumDelegate {
 public:
  virtual ~CreateAlbumDelegate() = default;
  virtual void CreateNormalRequested(const std::string& name) = 0;
  virtual void CreateSharedRequested(const std::string& name) = 0;
};

class CreateAlbumViewModel {
 public:
  using State = std::shared_ptr<const CreateAlbumState>;

  // grid may be null.
  CreateAlbumViewModel(std::shared_ptr<AppViewModel> app, std::shared_ptr<PendingAddToAlbum> grid);
  CreateAlbumViewModel(const CreateAlbumViewModel&) = delete;
  CreateAlbumViewModel& operator=(const CreateAlbumViewModel&) = delete;

  int64_t SetHandler(std::function<void(const State&)> callback) { return vm_->SetHandler(std::move(callback)); }
  bool UnsetHandler(int64_t id) { return vm_->UnsetHandler(id); }
  State Render() { return vm_->Render(); }
  bool HasHandlers() { return vm_->hasHandlers(); }

  // Stores the delegate; nothing is published.
  void SetDelegate(std::shared_ptr<CreateAlbumDelegate> delegate) { delegate_.Set(std::move(delegate)); }

  void HandleEvent(const CreateAlbumEvent& event);
  void SetCreated(int64_t albumID, bool shared);
  // ERROR with the message; the id is kept.
  void SetError(std::string_view message);

 private:
  State render() const;

  const std::shared_ptr<AppViewModel> app_;
  const std::shared_ptr<PendingAddToAlbum> grid_;
  delegateSlot<CreateAlbumDelegate> delegate_;

  // Guarded by the holder's lock.
  CreateAlbumPhase phase_ = CREATE_ALBUM_PHASE_IDLE;
  std::string errorMessage_;
  int64_t collectionID_ = 0;

  std::unique_ptr<viewModel<State>> vm_;
};

std::shared_ptr<CreateAlbumViewModel> NewCreateAlbumViewModel(std::shared_ptr<AppViewModel> app,
                                                              std::shared_ptr<PendingAddToAlbum> grid);

}  // namespace orvanta::viewmodels
