// The core's outward observers, and the observer hub that fans the services' events out to them.
//
// The hub (`coreObserver`, the system's name) is what the sync engine, the upload pipeline, the
// indexers, face clustering and the cache worker report to. It files outward observers in five
// registries by their Identifier (grid, collection, index, desktop-sync and library-level media
// observers) and passes each event to the registries it concerns, turning upload steps into media
// states and library records into host items (mapMedium of core/media_item.h) on the way:
//
//   MediaLikeChanged, MediaHideChanged: grid, then media observers, the same call.
//   MediaRemoved: grid, media, then desktop-sync observers, the same call.
//   MediaStateUpdated: grid (the same call), desktop-sync (by state, below), media (the same call).
//   MediaAdded (record): grid and desktop-sync observers get the mapped item, media observers the
//     record, in that order.
//   ReloadGrid: grid. ItemCached (id, file): grid observers' MediaThumbUpdated (id, file).
//   UploadProgress: the grid observers that also implement UploadProgressObserver.
//   Processing, Uploading, Confirming, Indexing, Uploaded: MediaStateUpdated with Processing,
//     Uploading, Confirming, Confirming, Uploaded.
//   Error (id, err): MediaStateUpdated (id, Queued), then desktop-sync observers' MediaFailed with
//     an item of only id, state Queued and the error's text, and that text.
//   Collection events: collection observers, the same call.
//   SetPending (text, n), of the indexer and of face clustering: index observers'
//     IndexStateChanged (IndexState{text, n}).
//
// - Media items: MediaAdded maps the record separately for grid and for desktop-sync observers,
//   with an empty Url and the account id the repository holds (0 when none: a medium with an
//   owner is then not owned). MediaStateUpdated always looks the record up and maps it with its
//   local reference as Url; only a record that exists and has a local reference reaches
//   desktop-sync observers: state 1 MediaDone, -5 MediaFailed with the stored message (MediaAdded
//   without one), -4 MediaProcessing, -3 MediaUploading, any other state nothing. A mapping that
//   fails (a video whose metadata does not decode) is an ERROR line with its text, and skips that
//   registry only.
// - Guard: every notification but MediaAdded and Error's MediaFailed calls runs under the crash
//   handler's guard: an exception from an observer skips that notification's remaining observers,
//   is logged and recorded as a crash event, and the notification returns normally. From
//   MediaAdded, and from Error's MediaFailed calls, it passes to the caller.
// - Lines: before each observer call a DEBUG line "🚨 notify <event>" with the event's values and
//   the observer's Identifier (asked anew for each line); collection events carry no identifier;
//   desktop-sync calls of MediaRemoved, MediaStateUpdated and Error write none, nor observers
//   skipped by UploadProgress.
// - Registration files an observer under its Identifier, replacing one filed there; unregistering
//   removes whatever is filed under the given observer's Identifier. A media observer with the
//   hub's own identifier "core_observer" is refused with a WARN line. A null observer is ignored.
//
// Thread safety: every operation may be called from any thread at once. Observers run on the
// notifying thread while the hub holds no lock: the registries are one immutable snapshot that a
// registration copies, changes and swaps under a short lock, and a notification walks the
// snapshot current when it started. So a handler may register, unregister or notify again (also
// nested, on its own thread); an observer removed while a notification runs may still receive
// that one event. Observers are held by shared pointer for as long as a snapshot lists them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cache/worker.h"
#include "core/task_observer.h"
#include "core/types.h"
#include "search/face/dbscan.h"
#include "search/indexer.h"
#include "sync/collection_observer.h"
#include "sync/media_observer.h"
#include "sync/upload_observer.h"
#include "utils/error.h"
#include "utils/slog.h"
#include "utils/sync.h"

namespace orvanta::crash {
class CrashHandler;
}
namespace orvanta::db {
class Repo;
struct Medium;
}
namespace orvanta::i18n {
class Translations;
}
namespace orvanta::viewmodels {
class UploadViewModel;
}

namespace orvanta::core {

// Progress of indexing or face clustering: what runs, and how many media wait.
struct IndexState {
  std::string State;
  int64_t Pending = 0;
};

// The backup state the core reports ("waiting" with the media not yet uploaded, "completed").
struct SyncState {
  std::string State;
  int64_t Pending = 0;
};

// ---- Outward observers (registered by Identifier) ----

class GridObserver {
 public:
  virtual ~GridObserver() = default;
  virtual std::string Identifier() const = 0;
  virtual void MediaAdded(const MediaItem& item) = 0;
  virtual void MediaHideChanged(int64_t id, bool hidden) = 0;
  virtual void MediaLikeChanged(int64_t id, bool liked) = 0;
  virtual void MediaRemoved(int64_t id) = 0;
  virtual void MediaStateUpdated(int64_t id, db::MediaState state) = 0;
  virtual void MediaThumbUpdated(int64_t id, const std::string& file) = 0;
  virtual void ReloadGrid() = 0;
};

// What a grid observer may offer besides: byte progress of uploads. The hub tests each grid
// observer for it on every progress event.
class UploadProgressObserver {
 public:
  virtual ~UploadProgressObserver() = default;
  virtual void UploadProgress(int64_t id, int64_t uploadedBytes, int64_t totalBytes) = 0;
};

// Not the sync engine's interface of the same name, which has no Identifier.
class CollectionObserver {
 public:
  virtual ~CollectionObserver() = default;
  virtual std::string Identifier() const = 0;
  virtual void OnCollectionCreated(int64_t collectionId) = 0;
  virtual void OnCollectionDeleted(int64_t collectionId) = 0;
  virtual void OnCollectionUpdated(int64_t collectionId) = 0;
  virtual void OnMediaAdded(int64_t collectionId, int64_t mediaId) = 0;
  virtual void OnMediaRemoved(int64_t collectionId, int64_t mediaId) = 0;
};

// Not the search component's interface of the same name.
class IndexObserver {
 public:
  virtual ~IndexObserver() = default;
  virtual std::string Identifier() const = 0;
  virtual void IndexStateChanged(const IndexState& state) = 0;
};

// Per-file backup progress for a desktop host; items carry the local reference as Url.
class DesktopSyncObserver {
 public:
  virtual ~DesktopSyncObserver() = default;
  virtual std::string Identifier() const = 0;
  virtual void MediaAdded(const MediaItem& item) = 0;
  virtual void MediaDone(const MediaItem& item) = 0;
  virtual void MediaFailed(const MediaItem& item, const std::string& message) = 0;
  virtual void MediaProcessing(const MediaItem& item) = 0;
  virtual void MediaRemoved(int64_t id) = 0;
  virtual void MediaUploading(const MediaItem& item) = 0;
};

// ---- The host's hooks, handed to the core directly ----

// AsyncTaskObserver and NilTaskObserver: core/task_observer.h.

// Told at the end of a forced logout after the service rejected the session.
class SessionInvalidatedObserver {
 public:
  virtual ~SessionInvalidatedObserver() = default;
  virtual void SessionInvalidated() = 0;
};

// The outcomes of an asynchronous login and share creation; defined with those operations.
struct LoginResult;
struct ShareResult;

// Completion and progress of an asynchronous login.
class LoginCallback {
 public:
  virtual ~LoginCallback() = default;
  virtual void Result(const LoginResult& result) = 0;
  virtual void State(const std::string& state) = 0;
};

// Completion of an asynchronous share creation.
class ShareCallback {
 public:
  virtual ~ShareCallback() = default;
  virtual void Error(const std::string& message) = 0;
  virtual void Result(const ShareResult& result) = 0;
};

// ---- The hub ----

class coreObserver final : public sync::MediaObserver,
                           public sync::CollectionObserver,
                           public sync::UploadObserver,
                           public search::IndexObserver,
                           public search::face::IndexObserver,
                           public cache::Observer {
 public:
  // The identifier of the hub itself, which no media observer may take.
  static constexpr std::string_view kIdentifier = "core_observer";

  // repo: record lookups and the account id; translations: month names of mapped items;
  // crashHandler: the guard (when null, a guarded exception is only logged).
  coreObserver(std::shared_ptr<db::Repo> repo, slog::Logger logger, std::shared_ptr<i18n::Translations> translations,
               std::shared_ptr<crash::CrashHandler> crashHandler);
  coreObserver(const coreObserver&) = delete;
  coreObserver& operator=(const coreObserver&) = delete;

  // The core's backup state, held here for the core: the hub never reads or changes it.
  const std::shared_ptr<SyncValue<SyncState>>& syncState() const { return syncState_; }

  // sync::MediaObserver
  std::string Identifier() const override { return std::string(kIdentifier); }
  void MediaAdded(const db::Medium& medium) override;
  void MediaHideChanged(int64_t id, bool hidden) override;
  void MediaLikeChanged(int64_t id, bool liked) override;
  void MediaRemoved(int64_t id) override;
  void MediaStateUpdated(int64_t id, db::MediaState state) override;

  // sync::CollectionObserver
  void OnCollectionCreated(int64_t collectionId) override;
  void OnCollectionDeleted(int64_t collectionId) override;
  void OnCollectionUpdated(int64_t collectionId) override;
  void OnMediaAdded(int64_t collectionId, int64_t mediaId) override;
  void OnMediaRemoved(int64_t collectionId, int64_t mediaId) override;

  // sync::UploadObserver
  void Confirming(int64_t id) override;
  void Error(int64_t id, const orvanta::Error& err) override;
  void Processing(int64_t id) override;
  void UploadProgress(int64_t id, int64_t uploadedBytes, int64_t totalBytes) override;
  void Uploaded(int64_t id) override;
  void Uploading(int64_t id) override;

  // search::IndexObserver and search::face::IndexObserver
  void SetPending(std::string_view state, int pending) override;
  void SetPending(std::string_view state, int64_t pending) override;

  // cache::Observer
  void ItemCached(int64_t id, const std::string& file) override;

  // The hub's own events.
  void Indexing(int64_t id);
  void IndexStateChanged(const IndexState& state);
  void ReloadGrid();

  void RegisterGridObserver(std::shared_ptr<GridObserver> observer);
  void UnregisterGridObserver(const std::shared_ptr<GridObserver>& observer);
  void RegisterCollectionObserver(std::shared_ptr<core::CollectionObserver> observer);
  void UnregisterCollectionObserver(const std::shared_ptr<core::CollectionObserver>& observer);
  void RegisterIndexObserver(std::shared_ptr<core::IndexObserver> observer);
  void UnregisterIndexObserver(const std::shared_ptr<core::IndexObserver>& observer);
  void RegisterDesktopSyncObserver(std::shared_ptr<DesktopSyncObserver> observer);
  void UnregisterDesktopSyncObserver(const std::shared_ptr<DesktopSyncObserver>& observer);
  void RegisterMediaObserver(std::shared_ptr<sync::MediaObserver> observer);
  void UnregisterMediaObserver(const std::shared_ptr<sync::MediaObserver>& observer);

 private:
  template <class T>
  using registry = std::map<std::string, std::shared_ptr<T>, std::less<>>;
  struct registries {
    registry<GridObserver> grid;
    registry<core::CollectionObserver> collection;
    registry<core::IndexObserver> index;
    registry<DesktopSyncObserver> desktopSync;
    registry<sync::MediaObserver> media;
  };

  std::shared_ptr<const registries> snapshot() const;
  // A new snapshot in which the member map files observer under id, or (null) files nothing.
  template <class T>
  void update(registry<T> registries::*map, const std::string& id, std::shared_ptr<T> observer);
  // Runs fn under the crash handler's guard.
  template <class F>
  void guarded(F&& fn);
  void notifyStateUpdated(int64_t id, db::MediaState state);
  void desktopSyncStep(const registries& regs, int64_t id, db::MediaState state);

  const std::shared_ptr<db::Repo> repo_;
  const slog::Logger logger_;
  const std::shared_ptr<i18n::Translations> translations_;
  const std::shared_ptr<crash::CrashHandler> crashHandler_;
  const std::shared_ptr<SyncValue<SyncState>> syncState_;

  mutable std::mutex mutex_;  // guards the pointer, never held while an observer runs
  std::shared_ptr<const registries> registries_;
};

// The hub with five empty registries and an empty backup state.
std::shared_ptr<coreObserver> newCoreObserver(std::shared_ptr<db::Repo> repo, slog::Logger logger,
                                              std::shared_ptr<i18n::Translations> translations,
                                              std::shared_ptr<crash::CrashHandler> crashHandler);

// The observer of one upload: mirrors the confirming step (state -2) and byte progress into the
// upload view model and then forwards every step to the delegate (the hub); the other steps are
// only forwarded. An absent view model or delegate is skipped. No state of its own beyond the
// two; thread-safe as they are.
class uploadViewModelObserver final : public sync::UploadObserver {
 public:
  uploadViewModelObserver(std::shared_ptr<sync::UploadObserver> delegate,
                          std::shared_ptr<viewmodels::UploadViewModel> vm);

  void Confirming(int64_t id) override;
  void Error(int64_t id, const orvanta::Error& err) override;
  void Processing(int64_t id) override;
  void UploadProgress(int64_t id, int64_t uploadedBytes, int64_t totalBytes) override;
  void Uploaded(int64_t id) override;
  void Uploading(int64_t id) override;

 private:
  const std::shared_ptr<sync::UploadObserver> delegate_;
  const std::shared_ptr<viewmodels::UploadViewModel> vm_;
};

std::shared_ptr<uploadViewModelObserver> newUploadViewModelObserver(std::shared_ptr<sync::UploadObserver> delegate,
                                                                    std::shared_ptr<viewmodels::UploadViewModel> vm);

}  // namespace orvanta::core
