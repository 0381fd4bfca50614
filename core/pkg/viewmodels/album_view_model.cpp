/*
 * Keeps the state of an album browser: the open path, its items, the selection, sort order, column
 * count, loading flag and error text. HandleEventWithContext passes each event to a method that
 * changes these fields under vm_ and hands stored changes to the delegate. Changes of path, order
 * or content lead to refreshWithContext, which loads the path's items, sorts them and converts
 * them to protobuf messages; render builds an AlbumState from the fields. Methods let go of their
 * lock before calling another that takes it.
 */
#include "viewmodels/album_view_model.h"

#include <glib.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "utils/slog.h"

namespace orvanta::viewmodels {
namespace {

// Unicode lower case of a name; invalid UTF-8 is repaired first.
std::string lowerName(const std::string& name) {
  // g_utf8_strdown needs valid UTF-8, hence the repair first. Both calls return new strings that
  // must be released with g_free.
  gchar* valid = g_utf8_make_valid(name.data(), static_cast<gssize>(name.size()));
  gchar* lowered = g_utf8_strdown(valid, -1);
  std::string out(lowered);
  g_free(lowered);
  g_free(valid);
  return out;
}

// Compares bytes, which for UTF-8 is code point order, not the order of a language.
int compareText(const std::string& a, const std::string& b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compareInt(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The creation order goes by ID, not by a date: a folder ranks by its MaxCollectionID, and an item
// with neither part gets 0.
int64_t creationKey(const AlbumItemData& d) {
  if (d.Folder) return d.Folder->MaxCollectionID;
  if (d.Collection) return d.Collection->ID;
  return 0;
}

// Returns a reference, so the fallback is a static string that outlives the call. The stamps are
// compared as text, so the order follows time only while they share one sortable format.
const std::string& updatedKey(const AlbumItemData& d) {
  static const std::string empty;
  if (d.Folder) return d.Folder->MaxUpdatedAt;
  if (d.Collection) return d.Collection->UpdatedAt;
  return empty;
}

int64_t countKey(const AlbumItemData& d) {
  if (d.Folder) return d.Folder->ItemCount;
  if (d.Collection) return d.Collection->ItemCount;
  return 0;
}

// Values outside the range from ALBUM_SORT_NAME to ALBUM_SORT_COUNT fall back to sorting by name.
AlbumSort normalSort(AlbumSort s) {
  return s >= ALBUM_SORT_NAME && s <= ALBUM_SORT_COUNT ? s : ALBUM_SORT_NAME;
}

// Keeps 1 to 4 columns: 0 becomes 1 and 9 becomes 4.
int32_t clampColumns(int64_t n) { return static_cast<int32_t>(std::clamp<int64_t>(n, 1, 4)); }

AlbumPathSegments segments(const AlbumPath& p) { return {p.segments().begin(), p.segments().end()}; }

void setPath(AlbumPath* out, const AlbumPathSegments& path) {
  for (const std::string& s : path) out->add_segments(s);
}

// Compares whole segments: [a, b] starts with [a], but [ab] does not. A path is a prefix of
// itself, and the empty path is a prefix of every path.
bool hasPrefix(const AlbumPathSegments& path, const AlbumPathSegments& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// With blur off, the flags are still written, as false, so the list keeps one entry per element of
// hidden.
template <class Msg>
void setCovers(Msg* m, const std::vector<int64_t>& ids, const std::vector<std::string>& urls,
               const std::vector<bool>& hidden, bool blur) {
  for (int64_t id : ids) m->add_cover_media_ids(id);
  for (const std::string& u : urls) m->add_cover_urls(u);
  for (bool h : hidden) m->add_cover_media_blur(blur && h);
}

// Folder is tested first and wins if both parts are set. With neither, the item carries just its
// ID and name and has no ref, so itemByRef cannot find it.
AlbumItem toProtoAlbumItem(const AlbumItemData& d, bool blur) {
  AlbumItem item;
  item.set_stable_id(d.StableID);
  item.set_display_name(d.DisplayName);
  if (d.Folder) {
    const AlbumFolderData& f = *d.Folder;
    item.mutable_ref()->set_kind(ALBUM_ITEM_KIND_FOLDER);
    setPath(item.mutable_ref()->mutable_path(), f.Path);
    item.add_actions(ALBUM_ACTION_OPEN);
    item.add_actions(ALBUM_ACTION_MOVE);
    AlbumFolderItem* p = item.mutable_folder();
    p->set_name(f.Name);
    setPath(p->mutable_path(), f.Path);
    p->set_item_count(f.ItemCount);
    setCovers(p, f.CoverMediaIDs, f.CoverURLs, f.CoverMediaHidden, blur);
  } else if (d.Collection) {
    const AlbumCollectionData& c = *d.Collection;
    item.mutable_ref()->set_kind(ALBUM_ITEM_KIND_COLLECTION);
    item.mutable_ref()->set_collection_id(c.ID);
    for (AlbumAction a : {ALBUM_ACTION_OPEN, ALBUM_ACTION_OPEN_DETAILS, ALBUM_ACTION_SELECT, ALBUM_ACTION_MOVE}) {
      item.add_actions(a);
    }
    // A received share offers neither rename nor share, while delete is offered for both kinds of
    // collection.
    if (!c.IsReceivedShare) {
      item.add_actions(ALBUM_ACTION_RENAME);
      item.add_actions(ALBUM_ACTION_SHARE);
    }
    item.add_actions(ALBUM_ACTION_DELETE);
    AlbumCollectionItem* p = item.mutable_collection();
    p->set_id(c.ID);
    p->set_name(c.Name);
    p->set_full_name(c.FullName);
    p->set_item_count(c.ItemCount);
    setCovers(p, c.CoverMediaIDs, c.CoverURLs, c.CoverMediaHidden, blur);
    p->set_is_received_share(c.IsReceivedShare);
    p->set_is_writable(c.IsWritable);
    p->set_shared_by(c.SharedBy);
  }
  return item;
}

// Splits at every separator; an empty text is the root.
AlbumPathSegments splitPath(std::string_view text) {
  AlbumPathSegments out;
  if (text.empty()) return out;
  // Each round cuts off the text before the next separator. Empty segments are kept, so a text
  // that ends in a separator gets an empty last segment.
  for (;;) {
    const size_t at = text.find(AlbumFolderSeparator);
    if (at == std::string_view::npos) {
      out.emplace_back(text);
      return out;
    }
    out.emplace_back(text.substr(0, at));
    text.remove_prefix(at + AlbumFolderSeparator.size());
  }
}

}  // namespace

// Two nulls are equal, a null and a ref are not. A ref of an unknown kind equals nothing, not even
// itself.
bool albumItemRefsEqual(const AlbumItemRef* a, const AlbumItemRef* b) {
  if (!a || !b) return !a && !b;
  if (a->kind() != b->kind()) return false;
  switch (a->kind()) {
    case ALBUM_ITEM_KIND_FOLDER:
      return std::ranges::equal(a->path().segments(), b->path().segments());
    case ALBUM_ITEM_KIND_COLLECTION:
      return a->collection_id() == b->collection_id();
    default:
      return false;
  }
}

// Lowers each name once instead of in every comparison, and sorts small keys that point into
// items. The vector must not be resized until the items have been moved out.
void sortAlbumItemData(std::vector<AlbumItemData>& items, AlbumSort sort, bool invert) {
  struct keyed {
    std::string lowered;
    AlbumItemData* item;
  };
  std::vector<keyed> keys;
  keys.reserve(items.size());
  for (AlbumItemData& d : items) keys.push_back({lowerName(d.DisplayName), &d});
  const auto compare = [sort](const keyed& a, const keyed& b) {
    int c = 0;
    switch (sort) {
      case ALBUM_SORT_CREATION_DATE:
        // The arguments are swapped here and in the next two cases, so the largest comes first:
        // counts 5 and 9 give 9, then 5. Names sort upwards.
        c = compareInt(creationKey(*b.item), creationKey(*a.item));
        break;
      case ALBUM_SORT_UPDATED:
        c = compareText(updatedKey(*b.item), updatedKey(*a.item));
        break;
      case ALBUM_SORT_COUNT:
        c = compareInt(countKey(*b.item), countKey(*a.item));
        break;
      default:
        c = compareText(a.lowered, b.lowered);
        break;
    }
    // Ties are settled by name. Items that tie there too have no fixed order, as std::sort is not
    // stable.
    if (c == 0) c = compareText(a.lowered, b.lowered);
    return c;
  };
  // Inverting reverses the tie-break as well. It tests for > 0 rather than negating < 0, which
  // would put equal items before each other and break the strict ordering std::sort requires.
  std::sort(keys.begin(), keys.end(),
            [&](const keyed& a, const keyed& b) { return invert ? compare(a, b) > 0 : compare(a, b) < 0; });
  std::vector<AlbumItemData> sorted;
  sorted.reserve(items.size());
  // Each item has exactly one key, so it is moved from once.
  for (keyed& k : keys) sorted.push_back(std::move(*k.item));
  items = std::move(sorted);
}

// The callback holds a plain this, so vm_ must not call it after the view model is gone.
AlbumViewModel::AlbumViewModel() : vm_(newViewModel([this] { return render(); })) {}

std::shared_ptr<AlbumViewModel> NewAlbumViewModel() { return std::make_shared<AlbumViewModel>(); }

// Reads the guarded fields without locking, so it relies on being called with vm_ held.
AlbumViewModel::State AlbumViewModel::render() const {
  auto state = std::make_shared<AlbumState>();
  setPath(state->mutable_current_path(), currentPath_);
  // Each breadcrumb carries the path from the root to itself: [a, b] gives "a" with [a] and "b"
  // with [a, b]. The root gives none.
  for (size_t i = 0; i < currentPath_.size(); ++i) {
    AlbumBreadcrumb* b = state->add_breadcrumbs();
    b->set_title(currentPath_[i]);
    for (size_t j = 0; j <= i; ++j) b->mutable_path()->add_segments(currentPath_[j]);
  }
  for (const AlbumItem& item : items_) *state->add_items() = item;
  if (selectedRef_) {
    // A selection whose item is not in the list is left out of the state.
    if (const AlbumItem* sel = itemByRef(*selectedRef_)) *state->mutable_selected_item() = *sel;
  }
  state->add_screen_actions(ALBUM_ACTION_CREATE_FOLDER);
  state->add_screen_actions(ALBUM_ACTION_CREATE_ALBUM);
  // The root cannot be renamed or deleted.
  if (!currentPath_.empty()) {
    state->add_current_folder_actions(ALBUM_ACTION_RENAME);
    state->add_current_folder_actions(ALBUM_ACTION_DELETE);
  }
  state->set_column_count(columnCount_);
  state->set_is_loading(isLoading_);
  state->set_error_message(errorMsg_);
  state->set_current_sort(currentSort_);
  state->set_invert_sort_order(invertSort_);
  return state;
}

const AlbumItem* AlbumViewModel::itemByRef(const AlbumItemRef& ref) const {
  for (const AlbumItem& item : items_) {
    if (albumItemRefsEqual(item.has_ref() ? &item.ref() : nullptr, &ref)) return &item;
  }
  return nullptr;
}

// Takes over the stored column count and sort order, both brought into range. A null delegate
// leaves the present values standing. Nothing is loaded here; that takes a refresh or a
// navigation.
void AlbumViewModel::SetDelegate(std::shared_ptr<AlbumDelegate> delegate) {
  ChangeScope change(*vm_);
  delegate_.Set(delegate);
  if (!delegate) return;
  columnCount_ = clampColumns(delegate->GetCollectionViewColumnCount());
  const auto [sort, invert] = delegate->GetCollectionViewSort();
  currentSort_ = normalSort(sort);
  invertSort_ = invert;
}

AlbumPathSegments AlbumViewModel::CurrentPath() {
  std::lock_guard lock(*vm_);
  return currentPath_;
}

// The yes/no payloads for going back, clearing the selection and inverting the order act only when
// true; a refresh ignores its payload. Only refresh, navigate-to-path and navigate-back pass ctx
// on, while the other events that reload use a background context.
void AlbumViewModel::HandleEventWithContext(const Context& ctx, const AlbumEvent& event) {
  switch (event.payload_case()) {
    case AlbumEvent::kRefresh:
      refreshWithContext(ctx, true);
      break;
    case AlbumEvent::kNavigateToPath:
      navigateToPath(ctx, segments(event.navigate_to_path()));
      break;
    case AlbumEvent::kNavigateBack:
      if (event.navigate_back()) navigateBack(ctx);
      break;
    case AlbumEvent::kSelectItem:
      selectItem(event.select_item());
      break;
    case AlbumEvent::kClearSelection:
      if (event.clear_selection()) {
        ChangeScope change(*vm_);
        selectedRef_.reset();
      }
      break;
    case AlbumEvent::kSetColumnCount:
      setColumnCount(event.set_column_count());
      break;
    case AlbumEvent::kOpenItem:
      openItem(event.open_item());
      break;
    case AlbumEvent::kCreateFolder:
      createFolder(event.create_folder());
      break;
    case AlbumEvent::kRenameItem:
      renameItem(event.rename_item());
      break;
    case AlbumEvent::kDeleteItem:
      deleteItem(event.delete_item());
      break;
    case AlbumEvent::kMoveItem:
      moveItem(event.move_item());
      break;
    case AlbumEvent::kSetSort:
      setSort(event.set_sort());
      break;
    case AlbumEvent::kInvertSortOrder:
      if (event.invert_sort_order()) invertSortOrder();
      break;
    case AlbumEvent::PAYLOAD_NOT_SET:
      break;
  }
}

// Works in three steps: copy path, selection and delegate under the lock, load and convert without
// it, then store the result in one change. With withIndicator the loading flag is shown first and
// a failure empties the list; without it a failure keeps the old items and selection and sets the
// error text.
void AlbumViewModel::refreshWithContext(const Context& ctx, bool withIndicator) {
  if (ctx.Done()) return;
  AlbumPathSegments path;
  std::optional<AlbumItemRef> selected;
  std::shared_ptr<AlbumDelegate> d;
  {
    std::unique_lock lock(*vm_);
    path = currentPath_;
    selected = selectedRef_;
    d = delegate_.Get();
    if (withIndicator) {
      isLoading_ = true;
      errorMsg_.clear();
      // release() gives up ownership without unlocking, so notifyChange is entered with vm_ still
      // held, and nothing after it here unlocks it.
      lock.release();
      vm_->notifyChange();
    }
  }
  // Without a delegate there is nothing to load from, so the list is emptied.
  if (!d) {
    ChangeScope change(*vm_);
    isLoading_ = false;
    selectedRef_.reset();
    items_.clear();
    return;
  }
  Result<std::vector<AlbumItemData>> loaded = d->LoadPath(path);
  // A load cancelled meanwhile is dropped, whether it succeeded or failed.
  if (ctx.Done()) return;
  if (!loaded) {
    ChangeScope change(*vm_);
    isLoading_ = false;
    errorMsg_ = loaded.error().Text();
    if (withIndicator) {
      selectedRef_.reset();
      items_.clear();
    }
    return;
  }
  AlbumSort sort;
  bool invert;
  {
    // Read after the load, so a sort order changed while it ran is the one applied.
    std::lock_guard lock(*vm_);
    sort = currentSort_;
    invert = invertSort_;
  }
  sortAlbumItemData(*loaded, sort, invert);
  // Asked once, so that all items of this load are blurred alike.
  const bool blur = d->BlurHidden();
  std::vector<AlbumItem> items;
  items.reserve(loaded->size());
  for (const AlbumItemData& data : *loaded) items.push_back(toProtoAlbumItem(data, blur));

  ChangeScope change(*vm_);
  items_ = std::move(items);
  // itemByRef searches items_, so the new items must be in place first. The selection survives
  // only if its item was loaded again.
  if (selected && !itemByRef(*selected)) selected.reset();
  selectedRef_ = std::move(selected);
  isLoading_ = false;
  errorMsg_.clear();
}

// Runs on the executor with the executor's context and without the loading indicator. A refresh
// that cannot be started is logged, not reported to the caller.
void AlbumViewModel::RefreshInBackground() {
  if (auto err = executor_.Go("album refresh", [this](const Context& ctx) { refreshWithContext(ctx, false); })) {
    slog::Default().Warn("album refresh not started", slog::Err(err));
  }
}

void AlbumViewModel::RefreshInBackgroundIfActive() {
  if (vm_->hasHandlers()) RefreshInBackground();
}

// Reloads only when the media is a cover of an item in the list, and only while handlers are
// registered.
void AlbumViewModel::RefreshCoverInBackgroundIfActive(int64_t mediaID) {
  if (!vm_->hasHandlers()) return;
  bool shown = false;
  {
    std::lock_guard lock(*vm_);
    for (const AlbumItem& item : items_) {
      // An item without a folder falls to collection(), which yields an empty default message when
      // unset, so no further test is needed.
      const auto& ids = item.has_folder() ? item.folder().cover_media_ids() : item.collection().cover_media_ids();
      if (std::ranges::find(ids, mediaID) != ids.end()) {
        shown = true;
        break;
      }
    }
  }
  if (shown) RefreshInBackground();
}

// Other routes leave the path alone. An empty param leads to the root.
void AlbumViewModel::SyncNavigationRoute(AppRoute route, std::string_view param) {
  if (route != APP_ROUTE_COLLECTION_OVERVIEW) return;
  navigateToPath(Context::Background(), splitPath(param));
}

// Does nothing when the path is already open, so this is no way to force a reload. Otherwise the
// old items go at once, so they are not shown under the new path.
void AlbumViewModel::navigateToPath(const Context& ctx, AlbumPathSegments path) {
  {
    std::unique_lock lock(*vm_);
    if (path == currentPath_) return;
    currentPath_ = std::move(path);
    selectedRef_.reset();
    items_.clear();
    isLoading_ = true;
    errorMsg_.clear();
    // As in refreshWithContext, vm_ stays locked on entry to notifyChange.
    lock.release();
    vm_->notifyChange();
  }
  // The loading flag has been set and announced above, so no indicator is asked for.
  refreshWithContext(ctx, false);
}

// Drops the last segment, so [a, b] leads to [a]; at the root it does nothing. The lock ends
// before navigateToPath takes its own.
void AlbumViewModel::navigateBack(const Context& ctx) {
  AlbumPathSegments parent;
  {
    std::lock_guard lock(*vm_);
    if (currentPath_.empty()) return;
    parent.assign(currentPath_.begin(), currentPath_.end() - 1);
  }
  navigateToPath(ctx, std::move(parent));
}

// Selecting the selected item again clears the selection, and so does a ref that is not in the
// list.
void AlbumViewModel::selectItem(const AlbumItemRef& ref) {
  ChangeScope change(*vm_);
  if (!itemByRef(ref) || (selectedRef_ && albumItemRefsEqual(&*selectedRef_, &ref))) {
    selectedRef_.reset();
  } else {
    selectedRef_ = ref;
  }
}

void AlbumViewModel::setColumnCount(int32_t count) {
  const int32_t n = clampColumns(count);
  {
    std::lock_guard lock(*vm_);
    if (n == columnCount_) return;
  }
  // Called without the lock. The result is ignored, so the new count applies even if storing it
  // fails.
  if (auto d = delegate_.Get()) (void)d->SetCollectionViewColumnCount(n);
  ChangeScope change(*vm_);
  columnCount_ = n;
}

// The list is not reordered in place: the new order shows once the refresh has loaded and sorted
// the items again.
void AlbumViewModel::setSort(AlbumSort sort) {
  sort = normalSort(sort);
  bool invert;
  {
    std::lock_guard lock(*vm_);
    if (sort == currentSort_) return;
    currentSort_ = sort;
    invert = invertSort_;
  }
  if (auto d = delegate_.Get()) (void)d->SetCollectionViewSort(sort, invert);
  refreshWithContext(Context::Background(), true);
}

void AlbumViewModel::invertSortOrder() {
  AlbumSort sort;
  bool invert;
  {
    std::lock_guard lock(*vm_);
    invertSort_ = !invertSort_;
    sort = currentSort_;
    // Copied under the lock so the delegate is given a matching pair of sort and direction.
    invert = invertSort_;
  }
  if (auto d = delegate_.Get()) (void)d->SetCollectionViewSort(sort, invert);
  refreshWithContext(Context::Background(), true);
}

// A folder is opened by navigating here; a collection is left to the delegate, after the selection
// is dropped and the lock released.
void AlbumViewModel::openItem(const AlbumItemRef& ref) {
  switch (ref.kind()) {
    case ALBUM_ITEM_KIND_FOLDER:
      navigateToPath(Context::Background(), segments(ref.path()));
      break;
    case ALBUM_ITEM_KIND_COLLECTION: {
      {
        std::lock_guard lock(*vm_);
        selectedRef_.reset();
      }
      if (auto d = delegate_.Get()) d->OpenCollection(ref.collection_id());
      break;
    }
    default:
      break;
  }
}

// Common end of create, rename, delete and move. A failure sets the error text and keeps the list;
// success reloads it, which clears an earlier error.
void AlbumViewModel::finishChange(const Error& err) {
  if (err) {
    ChangeScope change(*vm_);
    errorMsg_ = err.Text();
    return;
  }
  refreshWithContext(Context::Background(), true);
}

void AlbumViewModel::createFolder(const AlbumCreateFolderRequest& req) {
  auto d = delegate_.Get();
  if (!d) return;
  finishChange(d->CreateFolder(segments(req.parent_path()), req.name()));
}

void AlbumViewModel::renameItem(const AlbumRenameItemRequest& req) {
  auto d = delegate_.Get();
  const AlbumPathSegments shown = CurrentPath();
  if (!req.has_target() || !d) return;
  const AlbumItemRef& target = req.target();
  Error err;
  if (target.kind() == ALBUM_ITEM_KIND_FOLDER) {
    const AlbumPathSegments path = segments(target.path());
    err = d->RenameFolder(path, req.new_name());
    // When the open folder itself was renamed, its last segment must follow, or the reload would
    // ask for the old name: [a, b] renamed to c becomes [a, c].
    if (!err && !shown.empty() && shown == path) {
      std::lock_guard lock(*vm_);
      // The path may have changed since shown was copied, and back() on an empty vector is
      // undefined.
      if (!currentPath_.empty()) currentPath_.back() = req.new_name();
    }
  } else if (target.kind() == ALBUM_ITEM_KIND_COLLECTION) {
    err = d->RenameCollection(target.collection_id(), shown, req.new_name());
  }
  finishChange(err);
}

void AlbumViewModel::deleteItem(const AlbumDeleteItemRequest& req) {
  auto d = delegate_.Get();
  const AlbumPathSegments shown = CurrentPath();
  if (!req.has_target() || !d) return;
  const AlbumItemRef& target = req.target();
  Error err;
  if (target.kind() == ALBUM_ITEM_KIND_FOLDER) {
    const AlbumPathSegments path = segments(target.path());
    err = d->DeleteFolder(path);
    // The open folder is gone, so its parent is opened for the reload: [a, b] becomes [a].
    if (!err && !shown.empty() && shown == path) {
      std::lock_guard lock(*vm_);
      currentPath_.assign(shown.begin(), shown.end() - 1);
      selectedRef_.reset();
    }
  } else if (target.kind() == ALBUM_ITEM_KIND_COLLECTION) {
    err = d->DeleteCollection(target.collection_id());
  }
  finishChange(err);
}

void AlbumViewModel::moveItem(const AlbumMoveItemRequest& req) {
  auto d = delegate_.Get();
  const AlbumPathSegments shown = CurrentPath();
  if (!req.has_target() || !d) return;
  const AlbumItemRef& target = req.target();
  const AlbumPathSegments destination = segments(req.destination_path());
  Error err;
  if (target.kind() == ALBUM_ITEM_KIND_FOLDER) {
    const AlbumPathSegments path = segments(target.path());
    // The root cannot be moved, and it has no last segment to take as a name.
    if (path.empty()) return;
    // The folder's path after the move. Moving [a, b] into [a] gives [a, b], and into [a, b, c]
    // gives [a, b, c, b]; both start with the old path, so the move is dropped without a reload.
    AlbumPathSegments moved = destination;
    moved.push_back(path.back());
    // Into the folder it lies in, into itself or into one of its subfolders.
    if (hasPrefix(moved, path)) return;
    err = d->MoveFolder(path, destination);
    // If the open path lies in the moved folder, it moves along: with [a, b] moved into [x], moved
    // is [x, b], and an open [a, b, c] adds its rest to give [x, b, c].
    if (!err && hasPrefix(shown, path)) {
      moved.insert(moved.end(), shown.begin() + static_cast<std::ptrdiff_t>(path.size()), shown.end());
      std::lock_guard lock(*vm_);
      currentPath_ = std::move(moved);
    }
  } else if (target.kind() == ALBUM_ITEM_KIND_COLLECTION) {
    err = d->MoveCollection(target.collection_id(), destination);
  }
  finishChange(err);
}

}  // namespace orvanta::viewmodels
