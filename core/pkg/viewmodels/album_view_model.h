// The album browser: a folder tree of albums, rendered as `AlbumState`.
//
// Folders are not records: an album's name holds its folder segments and its own name joined by
// "|||"; the model handles a folder only as its path, the list of segments from the root (empty =
// the root). The delegate lists the items directly inside a path; the model sorts them, converts
// them and keeps the selection, the column count (1 to 4) and the sort.
//
// Loads (RefreshWithContext with the loading indicator, background loads without it):
// - a context already done: nothing;
// - no delegate: an empty list, no selection, not loading, no error;
// - the context done once LoadPath returns: nothing is published and the loading flag stays;
// - a LoadPath error: its text in error_message; with the indicator the list and selection are
//   emptied, a background load keeps them;
// - success: the sorted list; the selection stays when an item with an equal reference is listed.
// Opening another path publishes an empty list with is_loading set, then loads in background
// mode under the same context. Opening the current path publishes nothing.
//
// Sort (not stable): by name (Unicode lower case through GLib's g_utf8_strdown, compared byte by
// byte, ascending); by creation (album id, or a folder's largest album id, descending); by update
// (the update time text, descending); by count (descending). Ties go to the lowered names,
// ascending; the inversion reverses the whole order.
//
// Create, rename, delete and move call the delegate, then reload with the indicator; on an error
// only error_message changes (no reload). Renaming or deleting the folder being shown rewrites
// the current path, and so does moving it or an ancestor of it; moving a folder into the folder it
// lies in, into itself or into one of its subfolders does nothing at all.
//
// Locking: SetDelegate asks the delegate for the saved column count and sort with the lock held
// (those two must not call back into the model); every other delegate call runs without it.
// Background reloads run on an executor the model owns; Close (and the destructor) cancels and
// joins them. Events may be handled on several threads at once; overlapping loads are not ordered
// and the last one to finish replaces the list. Thread safety: every operation from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/context.h"
#include "utils/error.h"
#include "utils/executor.h"
#include "viewmodels/delegate.h"
#include "viewmodels/view_model.h"
#include "viewmodels/viewmodels.pb.h"

namespace orvanta::viewmodels {

// Joins the segments of an album's name.
inline constexpr std::string_view AlbumFolderSeparator = "|||";

using AlbumPathSegments = std::vector<std::string>;

struct AlbumFolderData {
  std::string Name;  // the last segment
  AlbumPathSegments Path;
  int64_t ItemCount = 0;
  std::vector<int64_t> CoverMediaIDs;
  std::vector<std::string> CoverURLs;  // parallel to CoverMediaIDs
  std::vector<bool> CoverMediaHidden;  // parallel to CoverMediaIDs
  int64_t MaxCollectionID = 0;         // creation sort key
  std::string MaxUpdatedAt;            // update sort key
};

struct AlbumCollectionData {
  int64_t ID = 0;
  std::string Name;      // the last segment of the album's name
  std::string FullName;  // with its folder segments
  int64_t ItemCount = 0;
  std::vector<int64_t> CoverMediaIDs;
  std::vector<std::string> CoverURLs;
  std::vector<bool> CoverMediaHidden;
  bool IsReceivedShare = false;
  bool IsWritable = false;
  std::string SharedBy;   // first name of the sharing user; empty for own albums
  std::string UpdatedAt;  // update sort key; not shown
};

// One listed item: a folder or an album (an item with neither shows only its id and name).
struct AlbumItemData {
  std::string StableID;
  std::string DisplayName;
  std::optional<AlbumFolderData> Folder;
  std::optional<AlbumCollectionData> Collection;
};

// The library side of the screen, implemented by the core.
class AlbumDelegate {
 public:
  virtual ~AlbumDelegate() = default;
  // Whether covers of hidden media are shown blurred; asked once per successful load.
  virtual bool BlurHidden() = 0;
  virtual Error CreateFolder(const AlbumPathSegments& parent, const std::string& name) = 0;
  virtual Error DeleteCollection(int64_t id) = 0;
  virtual Error DeleteFolder(const AlbumPathSegments& path) = 0;
  // Called with the model's lock held, by SetDelegate only.
  virtual int64_t GetCollectionViewColumnCount() = 0;
  // Called with the model's lock held, by SetDelegate only: the sort and its inversion.
  virtual std::pair<AlbumSort, bool> GetCollectionViewSort() = 0;
  // The folders and albums directly inside path, in any order.
  virtual Result<std::vector<AlbumItemData>> LoadPath(const AlbumPathSegments& path) = 0;
  virtual Error MoveCollection(int64_t id, const AlbumPathSegments& destination) = 0;
  virtual Error MoveFolder(const AlbumPathSegments& path, const AlbumPathSegments& destination) = 0;
  virtual void OpenCollection(int64_t id) = 0;
  // Renames the album and keeps it in currentPath, the folder being shown.
  virtual Error RenameCollection(int64_t id, const AlbumPathSegments& currentPath, const std::string& newName) = 0;
  virtual Error RenameFolder(const AlbumPathSegments& path, const std::string& newName) = 0;
  // Errors of the two savers are ignored: the screen keeps the new value.
  virtual Error SetCollectionViewColumnCount(int32_t count) = 0;
  virtual Error SetCollectionViewSort(AlbumSort sort, bool invert) = 0;
};

// Folder references are equal when their segments are (an absent path is empty), album
// references when their ids are; two absent references are equal; other kinds never are.
bool albumItemRefsEqual(const AlbumItemRef* a, const AlbumItemRef* b);

// Sorts items in place as the album browser does.
void sortAlbumItemData(std::vector<AlbumItemData>& items, AlbumSort sort, bool invert);

class AlbumViewModel {
 public:
  using State = std::shared_ptr<const AlbumState>;

  AlbumViewModel();
  ~AlbumViewModel() { Close(); }
  AlbumViewModel(const AlbumViewModel&) = delete;
  AlbumViewModel& operator=(const AlbumViewModel&) = delete;

  int64_t SetHandler(std::function<void(const State&)> callback) { return vm_->SetHandler(std::move(callback)); }
  bool UnsetHandler(int64_t id) { return vm_->UnsetHandler(id); }
  State Render() { return vm_->Render(); }
  bool HasHandlers() { return vm_->hasHandlers(); }

  // Stores the delegate; a present one gives the saved column count (clamped to 1..4) and sort
  // (outside 0..3: by name) with its inversion. Publishes in every case.
  void SetDelegate(std::shared_ptr<AlbumDelegate> delegate);
  // Cancels and joins background reloads; idempotent, also from several threads at once. Must
  // not be called from a delegate call.
  void Close() { executor_.Close(); }

  // The folder being shown.
  AlbumPathSegments CurrentPath();

  // One event; navigation and loads run under ctx, the changes' reloads under a context that is
  // never cancelled. An event without payload, or a false flag, does nothing.
  void HandleEventWithContext(const Context& ctx, const AlbumEvent& event);
  void HandleEvent(const AlbumEvent& event) { HandleEventWithContext(Context::Background(), event); }

  // Reloads with the loading indicator.
  void Refresh() { RefreshWithContext(Context::Background()); }
  void RefreshWithContext(const Context& ctx) { refreshWithContext(ctx, true); }
  // Starts a reload without the indicator on a background task.
  void RefreshInBackground();
  // RefreshInBackground while at least one handler is registered.
  void RefreshInBackgroundIfActive();
  // RefreshInBackground while a handler is registered and a shown item lists mediaID as a cover.
  void RefreshCoverInBackgroundIfActive(int64_t mediaID);
  // APP_ROUTE_COLLECTION_OVERVIEW opens the parameter split at the separator (empty = the root);
  // other routes are ignored.
  void SyncNavigationRoute(AppRoute route, std::string_view param);

 private:
  State render() const;
  void refreshWithContext(const Context& ctx, bool withIndicator);
  void navigateToPath(const Context& ctx, AlbumPathSegments path);
  void navigateBack(const Context& ctx);
  void selectItem(const AlbumItemRef& ref);
  void setColumnCount(int32_t count);
  void setSort(AlbumSort sort);
  void invertSortOrder();
  void openItem(const AlbumItemRef& ref);
  void createFolder(const AlbumCreateFolderRequest& req);
  void renameItem(const AlbumRenameItemRequest& req);
  void deleteItem(const AlbumDeleteItemRequest& req);
  void moveItem(const AlbumMoveItemRequest& req);
  // After a change: reload on success, else show the error.
  void finishChange(const Error& err);
  // With the lock held.
  const AlbumItem* itemByRef(const AlbumItemRef& ref) const;

  delegateSlot<AlbumDelegate> delegate_;

  // Guarded by the holder's lock.
  AlbumPathSegments currentPath_;
  std::optional<AlbumItemRef> selectedRef_;
  std::vector<AlbumItem> items_;
  int32_t columnCount_ = 1;
  bool isLoading_ = false;
  std::string errorMsg_;
  AlbumSort currentSort_ = ALBUM_SORT_NAME;
  bool invertSort_ = false;

  std::unique_ptr<viewModel<State>> vm_;
  // Last: its tasks are joined before the fields they reach are destroyed.
  Executor executor_;
};

std::shared_ptr<AlbumViewModel> NewAlbumViewModel();

}  // namespace orvanta::viewmodels
