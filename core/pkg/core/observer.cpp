/*
 * Delivers service events to registered observers by taking one snapshot of the registries and
 * walking its maps in identifier order. Registering builds a changed copy under the mutex and
 * swaps it in, so walks already running keep the set they started with. Upload steps become media
 * states and share one path, which also reads the stored record so that desktop observers receive
 * a full item; they therefore see what the repository holds at that moment. A smaller adapter for
 * single uploads updates a view model first and then forwards the step to its delegate.
 */
#include "core/observer.h"

#include <optional>
#include <utility>

#include "core/media_item.h"
#include "crash/handler.h"
#include "db/models.h"
#include "db/repo.h"
#include "i18n/translations.h"
#include "utils/context.h"
#include "utils/recover.h"
#include "viewmodels/upload_view_model.h"

namespace orvanta::core {

namespace {


}  // namespace

// The registries start as an empty set and not as null, because snapshot() callers and update()
// dereference the pointer without a test.
coreObserver::coreObserver(std::shared_ptr<db::Repo> repo, slog::Logger logger,
                           std::shared_ptr<i18n::Translations> translations,
                           std::shared_ptr<crash::CrashHandler> crashHandler)
    : repo_(std::move(repo)),
      logger_(std::move(logger)),
      translations_(std::move(translations)),
      crashHandler_(std::move(crashHandler)),
      syncState_(NewSyncValue(SyncState{})),
      registries_(std::make_shared<const registries>()) {}

std::shared_ptr<coreObserver> newCoreObserver(std::shared_ptr<db::Repo> repo, slog::Logger logger,
                                              std::shared_ptr<i18n::Translations> translations,
                                              std::shared_ptr<crash::CrashHandler> crashHandler) {
  return std::make_shared<coreObserver>(std::move(repo), std::move(logger), std::move(translations),
                                        std::move(crashHandler));
}

// Copying the shared pointer under the lock adds an owner, so the set and its observers stay alive
// for the caller even if a registration swaps in another one right after.
std::shared_ptr<const coreObserver::registries> coreObserver::snapshot() const {
  std::lock_guard lock(mutex_);
  return registries_;
}

// One routine serves all five maps; the member pointer picks which one changes. Copy, change and
// swap happen under a single lock, since two registrations that copied the same old set would
// otherwise lose one of the changes. The copy duplicates shared pointers, not observers.
template <class T>
void coreObserver::update(registry<T> registries::*map, const std::string& id, std::shared_ptr<T> observer) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<registries>(*registries_);
  // A null observer means removal, and erasing an identifier that is not filed changes nothing.
  if (observer) {
    ((*next).*map)[id] = std::move(observer);
  } else {
    ((*next).*map).erase(id);
  }
  registries_ = std::move(next);
}

// Runs fn at once on the calling thread. One try block surrounds the whole walk: if the second of
// three observers throws, the third does not get the event. The recovery call sits inside the
// handler, where the exception is still the current one.
template <class F>
void coreObserver::guarded(F&& fn) {
  try {
    std::forward<F>(fn)();
  } catch (...) {
    // The error is logged by the guard; a notification has nobody to hand it to.
    if (crashHandler_) {
      (void)crashHandler_->Recover();
    } else {
      (void)RecoverFunction();
    }
  }
}

// ---- Registration ----

void coreObserver::RegisterGridObserver(std::shared_ptr<GridObserver> observer) {
  if (!observer) return;
  // Read into its own string before the pointer is moved. Inside the call below, the order in
  // which arguments are evaluated is not fixed, and the pointer might already be empty.
  std::string id = observer->Identifier();
  update(&registries::grid, id, std::move(observer));
}

void coreObserver::UnregisterGridObserver(const std::shared_ptr<GridObserver>& observer) {
  if (!observer) return;
  // The type is spelled out because it cannot be deduced from a bare nullptr passed for a
  // shared_ptr<T> parameter.
  update<GridObserver>(&registries::grid, observer->Identifier(), nullptr);
}

// The core:: prefix is needed: within this class the plain name means the inherited
// sync::CollectionObserver.
void coreObserver::RegisterCollectionObserver(std::shared_ptr<core::CollectionObserver> observer) {
  if (!observer) return;
  std::string id = observer->Identifier();
  update(&registries::collection, id, std::move(observer));
}

// The identifier is asked for again here, so an observer must give the same text as when it
// registered, or its entry stays filed.
void coreObserver::UnregisterCollectionObserver(const std::shared_ptr<core::CollectionObserver>& observer) {
  if (!observer) return;
  update<core::CollectionObserver>(&registries::collection, observer->Identifier(), nullptr);
}

// Here the plain name would even be ambiguous, since the hub inherits two interfaces called
// IndexObserver.
void coreObserver::RegisterIndexObserver(std::shared_ptr<core::IndexObserver> observer) {
  if (!observer) return;
  std::string id = observer->Identifier();
  update(&registries::index, id, std::move(observer));
}

void coreObserver::UnregisterIndexObserver(const std::shared_ptr<core::IndexObserver>& observer) {
  if (!observer) return;
  update<core::IndexObserver>(&registries::index, observer->Identifier(), nullptr);
}

void coreObserver::RegisterDesktopSyncObserver(std::shared_ptr<DesktopSyncObserver> observer) {
  if (!observer) return;
  std::string id = observer->Identifier();
  update(&registries::desktopSync, id, std::move(observer));
}

void coreObserver::UnregisterDesktopSyncObserver(const std::shared_ptr<DesktopSyncObserver>& observer) {
  if (!observer) return;
  update<DesktopSyncObserver>(&registries::desktopSync, observer->Identifier(), nullptr);
}

void coreObserver::RegisterMediaObserver(std::shared_ptr<sync::MediaObserver> observer) {
  if (!observer) return;
  std::string id = observer->Identifier();
  // The hub is a sync::MediaObserver itself. Filed in its own registry it would call itself for
  // each media event without end. The test compares text, so another object that uses this
  // identifier is turned away too.
  if (id == kIdentifier) {
    logger_.Warn("Registering MediaObserver with own identifier, this is not allowed", slog::String("identifier", id));
    return;
  }
  update(&registries::media, id, std::move(observer));
}

// Needs no test for the hub's own identifier: registration does not file it, so erasing it finds
// nothing.
void coreObserver::UnregisterMediaObserver(const std::shared_ptr<sync::MediaObserver>& observer) {
  if (!observer) return;
  update<sync::MediaObserver>(&registries::media, observer->Identifier(), nullptr);
}

// ---- Media ----

void coreObserver::MediaLikeChanged(int64_t id, bool liked) {
  // Taken outside the guarded function and held until the method returns, so the observers in it
  // cannot be destroyed during the walk.
  auto regs = snapshot();
  guarded([&] {
    for (const auto& [_, o] : regs->grid) {
      logger_.Debug("🚨 notify MediaLikeChanged", slog::Int64("id", id), slog::Bool("liked", liked),
                    slog::String("identifier", o->Identifier()));
      o->MediaLikeChanged(id, liked);
    }
    for (const auto& [_, o] : regs->media) {
      logger_.Debug("🚨 notify MediaLikeChanged", slog::Int64("id", id), slog::Bool("liked", liked),
                    slog::String("identifier", o->Identifier()));
      o->MediaLikeChanged(id, liked);
    }
  });
}

void coreObserver::MediaHideChanged(int64_t id, bool hidden) {
  auto regs = snapshot();
  // Both loops share one guard, so an exception from a grid observer also keeps the event from the
  // media observers.
  guarded([&] {
    for (const auto& [_, o] : regs->grid) {
      logger_.Debug("🚨 notify MediaHideChanged", slog::Int64("id", id), slog::Bool("hidden", hidden),
                    slog::String("identifier", o->Identifier()));
      o->MediaHideChanged(id, hidden);
    }
    for (const auto& [_, o] : regs->media) {
      logger_.Debug("🚨 notify MediaHideChanged", slog::Int64("id", id), slog::Bool("hidden", hidden),
                    slog::String("identifier", o->Identifier()));
      o->MediaHideChanged(id, hidden);
    }
  });
}

void coreObserver::MediaRemoved(int64_t id) {
  auto regs = snapshot();
  guarded([&] {
    for (const auto& [_, o] : regs->grid) {
      logger_.Debug("🚨 notify MediaRemoved", slog::Int64("id", id), slog::String("identifier", o->Identifier()));
      o->MediaRemoved(id);
    }
    for (const auto& [_, o] : regs->media) {
      logger_.Debug("🚨 notify MediaRemoved", slog::Int64("id", id), slog::String("identifier", o->Identifier()));
      o->MediaRemoved(id);
    }
    // Only the id is passed and the repository is not asked, so this works even if the record is
    // already gone.
    for (const auto& [_, o] : regs->desktopSync) o->MediaRemoved(id);
  });
}

void coreObserver::MediaStateUpdated(int64_t id, db::MediaState state) { notifyStateUpdated(id, state); }

// The common path of MediaStateUpdated and of the upload steps. The state comes from the caller
// and is passed on as given; it is not compared with the stored one.
void coreObserver::notifyStateUpdated(int64_t id, db::MediaState state) {
  auto regs = snapshot();
  guarded([&] {
    for (const auto& [_, o] : regs->grid) {
      logger_.Debug("🚨 notify MediaStateUpdated", slog::Int64("id", id),
                    slog::Int64("state", std::to_underlying(state)), slog::String("identifier", o->Identifier()));
      o->MediaStateUpdated(id, state);
    }
    // Runs inside this guard. A missing record or a failed mapping just returns, and the media
    // observers below are still told; an exception from the lookup or from a desktop observer
    // skips them.
    desktopSyncStep(*regs, id, state);
    for (const auto& [_, o] : regs->media) {
      logger_.Debug("🚨 notify MediaStateUpdated", slog::Int64("id", id),
                    slog::Int64("state", std::to_underlying(state)), slog::String("identifier", o->Identifier()));
      o->MediaStateUpdated(id, state);
    }
  });
}

void coreObserver::desktopSyncStep(const registries& regs, int64_t id, db::MediaState state) {
  // The record is read and mapped once, before the walk, so the cost per state change does not
  // grow with the number of desktop observers.
  std::optional<db::Medium> medium = repo_->FindMediaById(Context::Background(), id);
  if (!medium || !medium->LocalReference) return;
  auto item = mapMedium(*translations_, *medium->LocalReference, repo_->GetAccountId(), *medium);
  if (!item) {
    logger_.Error(item.error().Text());
    return;
  }
  for (const auto& [_, o] : regs.desktopSync) {
    // The branch follows the state of the event, while the item shows what the repository holds,
    // so the item's own state can differ from the call it arrives with.
    switch (state) {
      case db::MediaState::Uploaded:
        o->MediaDone(*item);
        break;
      case db::MediaState::Queued:
        // Queued covers two cases that only the stored message separates: with the message "disk
        // full" the observer gets MediaFailed with that text, with an empty message it gets
        // MediaAdded.
        if (!item->ErrorMessage.empty()) {
          o->MediaFailed(*item, item->ErrorMessage);
        } else {
          o->MediaAdded(*item);
        }
        break;
      case db::MediaState::Processing:
        o->MediaProcessing(*item);
        break;
      case db::MediaState::Uploading:
        o->MediaUploading(*item);
        break;
      // Confirming lands here, so a desktop observer hears nothing of that step and stays at the
      // last one it was told.
      default:
        break;
    }
  }
}

void coreObserver::MediaAdded(const db::Medium& medium) {
  auto regs = snapshot();
  // Called once for each of the two registries that take items, so a record that cannot be mapped
  // logs its error twice.
  auto mapped = [&]() -> std::optional<MediaItem> {
    auto item = mapMedium(*translations_, "", repo_->GetAccountId(), medium);
    if (!item) {
      logger_.Error(item.error().Text());
      return std::nullopt;
    }
    // The explicit move is needed because *item is not a plain local variable, and returning it as
    // it stands would copy the item.
    return std::move(*item);
  };
  auto itemLine = [&](const MediaItem& item, std::string identifier) {
    logger_.Debug("🚨 notify MediaAdded", slog::Int64("id", item.Id),
                  slog::Int64("state", std::to_underlying(item.State)), slog::Int64("mediaType", item.Type),
                  slog::String("duration", item.Duration), slog::String("url", item.Url),
                  slog::Int64("order", item.Order), slog::String("identifier", std::move(identifier)));
  };
  // An empty result skips just this loop. The media observers further down take the record itself
  // and are told even when mapping fails.
  if (auto item = mapped()) {
    for (const auto& [_, o] : regs->grid) {
      itemLine(*item, o->Identifier());
      o->MediaAdded(*item);
    }
  }
  if (auto item = mapped()) {
    for (const auto& [_, o] : regs->desktopSync) {
      itemLine(*item, o->Identifier());
      o->MediaAdded(*item);
    }
  }
  for (const auto& [_, o] : regs->media) {
    logger_.Debug("🚨 notify MediaAdded", slog::Int64("id", medium.ID),
                  slog::Int64("state", std::to_underlying(medium.State)), slog::Int64("mediaType", medium.Type),
                  slog::String("identifier", o->Identifier()));
    o->MediaAdded(medium);
  }
}

void coreObserver::ReloadGrid() {
  auto regs = snapshot();
  guarded([&] {
    for (const auto& [_, o] : regs->grid) {
      logger_.Debug("🚨 notify ReloadGrid", slog::String("identifier", o->Identifier()));
      o->ReloadGrid();
    }
  });
}

// The event changes its name on the way: grid observers receive it as MediaThumbUpdated, while the
// log line keeps the name ItemCached.
void coreObserver::ItemCached(int64_t id, const std::string& file) {
  auto regs = snapshot();
  guarded([&] {
    for (const auto& [_, o] : regs->grid) {
      logger_.Debug("🚨 notify ItemCached", slog::Int64("id", id), slog::String("file", file),
                    slog::String("identifier", o->Identifier()));
      o->MediaThumbUpdated(id, file);
    }
  });
}

// ---- Upload steps ----

void coreObserver::UploadProgress(int64_t id, int64_t uploadedBytes, int64_t totalBytes) {
  auto regs = snapshot();
  guarded([&] {
    for (const auto& [_, o] : regs->grid) {
      // The two interfaces are unrelated, so a run-time cast across the object finds out whether
      // it offers both. The raw pointer stays valid because the snapshot still owns the observer.
      auto* progress = dynamic_cast<UploadProgressObserver*>(o.get());
      if (!progress) continue;
      logger_.Debug("🚨 notify UploadProgress", slog::Int64("id", id), slog::Int64("uploadedBytes", uploadedBytes),
                    slog::Int64("totalBytes", totalBytes), slog::String("identifier", o->Identifier()));
      progress->UploadProgress(id, uploadedBytes, totalBytes);
    }
  });
}

void coreObserver::Processing(int64_t id) { notifyStateUpdated(id, db::MediaState::Processing); }
void coreObserver::Uploading(int64_t id) { notifyStateUpdated(id, db::MediaState::Uploading); }
void coreObserver::Confirming(int64_t id) { notifyStateUpdated(id, db::MediaState::Confirming); }
// Indexing has no state of its own here, so observers cannot tell it from Confirming, and an
// upload that reports both steps notifies them twice with the same state.
void coreObserver::Indexing(int64_t id) { notifyStateUpdated(id, db::MediaState::Confirming); }
void coreObserver::Uploaded(int64_t id) { notifyStateUpdated(id, db::MediaState::Uploaded); }

// Works in two passes. The state change reaches desktop observers only through a stored record
// with a local reference; the second pass tells them directly, even without one. If the record
// already holds a message, the first pass has called MediaFailed too, so an observer should accept
// hearing of one failure twice.
void coreObserver::Error(int64_t id, const orvanta::Error& err) {
  notifyStateUpdated(id, db::MediaState::Queued);
  // Built by hand and not from the repository: the fields not set here keep their defaults, so
  // observers should match it by id.
  MediaItem item;
  item.Id = id;
  item.State = db::MediaState::Queued;
  item.ErrorMessage = err.Text();
  for (const auto& [_, o] : snapshot()->desktopSync) o->MediaFailed(item, item.ErrorMessage);
}

// ---- Collections ----

void coreObserver::OnCollectionCreated(int64_t collectionId) {
  auto regs = snapshot();
  guarded([&] {
    for (const auto& [_, o] : regs->collection) {
      logger_.Debug("🚨 notify OnCollectionCreated", slog::Int64("collectionId", collectionId));
      o->OnCollectionCreated(collectionId);
    }
  });
}

// Only the id travels and nothing is looked up, so the event goes out whether or not the
// collection can still be read.
void coreObserver::OnCollectionDeleted(int64_t collectionId) {
  auto regs = snapshot();
  guarded([&] {
    for (const auto& [_, o] : regs->collection) {
      logger_.Debug("🚨 notify OnCollectionDeleted", slog::Int64("collectionId", collectionId));
      o->OnCollectionDeleted(collectionId);
    }
  });
}

void coreObserver::OnCollectionUpdated(int64_t collectionId) {
  auto regs = snapshot();
  guarded([&] {
    for (const auto& [_, o] : regs->collection) {
      logger_.Debug("🚨 notify OnCollectionUpdated", slog::Int64("collectionId", collectionId));
      o->OnCollectionUpdated(collectionId);
    }
  });
}

// Reports that a medium joined a collection; MediaAdded is the separate event that carries a whole
// record.
void coreObserver::OnMediaAdded(int64_t collectionId, int64_t mediaId) {
  auto regs = snapshot();
  guarded([&] {
    for (const auto& [_, o] : regs->collection) {
      logger_.Debug("🚨 notify OnMediaAdded", slog::Int64("collectionId", collectionId), slog::Int64("mediaId", mediaId));
      o->OnMediaAdded(collectionId, mediaId);
    }
  });
}

void coreObserver::OnMediaRemoved(int64_t collectionId, int64_t mediaId) {
  auto regs = snapshot();
  guarded([&] {
    for (const auto& [_, o] : regs->collection) {
      logger_.Debug("🚨 notify OnMediaRemoved", slog::Int64("collectionId", collectionId),
                    slog::Int64("mediaId", mediaId));
      o->OnMediaRemoved(collectionId, mediaId);
    }
  });
}

// ---- Indexing ----

void coreObserver::SetPending(std::string_view state, int pending) { SetPending(state, int64_t{pending}); }

// The int overload widens its count with int64_t{} so that the call lands here; a plain int would
// make it call itself. Two overloads exist because the inherited interfaces differ in the count's
// type. A call with "faces" and 12 becomes IndexState{"faces", 12}.
void coreObserver::SetPending(std::string_view state, int64_t pending) {
  IndexStateChanged(IndexState{std::string(state), pending});
}

// Also public, so a state can be sent directly without going through SetPending.
void coreObserver::IndexStateChanged(const IndexState& state) {
  auto regs = snapshot();
  guarded([&] {
    for (const auto& [_, o] : regs->index) {
      logger_.Debug("🚨 notify IndexStateChanged",
                    slog::Group("state", slog::String("State", state.State), slog::Int64("Pending", state.Pending)),
                    slog::String("identifier", o->Identifier()));
      o->IndexStateChanged(state);
    }
  });
}

// ---- The per-upload adapter ----

uploadViewModelObserver::uploadViewModelObserver(std::shared_ptr<sync::UploadObserver> delegate,
                                                 std::shared_ptr<viewmodels::UploadViewModel> vm)
    : delegate_(std::move(delegate)), vm_(std::move(vm)) {}

std::shared_ptr<uploadViewModelObserver> newUploadViewModelObserver(std::shared_ptr<sync::UploadObserver> delegate,
                                                                    std::shared_ptr<viewmodels::UploadViewModel> vm) {
  return std::make_shared<uploadViewModelObserver>(std::move(delegate), std::move(vm));
}

// The view model changes before the delegate is called, so an observer that reads it while
// handling the event finds the new state. What the upload calls confirming is shown there as
// indexing.
void uploadViewModelObserver::Confirming(int64_t id) {
  if (vm_) vm_->SetItemState(id, ::UPLOAD_ITEM_STATE_INDEXING);
  if (delegate_) delegate_->Confirming(id);
}

// Keeps the same order as Confirming: bytes go into the view model first, then on to the delegate.
void uploadViewModelObserver::UploadProgress(int64_t id, int64_t uploadedBytes, int64_t totalBytes) {
  if (vm_) vm_->SetItemProgress(id, uploadedBytes, totalBytes);
  if (delegate_) delegate_->UploadProgress(id, uploadedBytes, totalBytes);
}

// The view model is not told of the failure here and keeps the item state and progress it had.
void uploadViewModelObserver::Error(int64_t id, const orvanta::Error& err) {
  if (delegate_) delegate_->Error(id, err);
}

void uploadViewModelObserver::Processing(int64_t id) {
  if (delegate_) delegate_->Processing(id);
}

void uploadViewModelObserver::Uploaded(int64_t id) {
  if (delegate_) delegate_->Uploaded(id);
}

void uploadViewModelObserver::Uploading(int64_t id) {
  if (delegate_) delegate_->Uploading(id);
}

}  // namespace orvanta::core
