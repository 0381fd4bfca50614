/*
 * Serves the album screens: turns what they ask for into calls on the albums area and the
 * repository, and turns the answers into view model data. Folder paths arrive as lists of segments
 * and are joined to one text before they reach the albums area; listings come back the other way,
 * with cover URLs looked up in the media cache. The column count and sort order live as text
 * settings, read leniently so that a bad value falls back to a default. attachAlbumDelegates hands
 * the two delegates to their view models, and needs the runtime and areas built by then.
 */
#include "core/delegates_album.h"

#include <charconv>
#include <optional>
#include <string>
#include <system_error>

#include "cache/access_cache.h"
#include "cache/key.h"
#include "core/albums/albums_area.h"
#include "core/albums/folder_tree.h"
#include "core/cache_requests/cache_area.h"
#include "core/core.h"
#include "core/runtime/runtime.h"
#include "db/repo.h"
#include "viewmodels/app_view_model.h"

namespace orvanta::core {
namespace {

using viewmodels::AlbumItemData;
using viewmodels::AlbumPathSegments;

Context background() { return Context::Background(); }

// The whole text as a decimal number; none when any of it is not one.
std::optional<int64_t> parseDecimal(const std::string& text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The ptr test refuses trailing text such as "3x"; a number too large for int64_t sets ec, so it
  // is refused as well.
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// The levels of a "|||"-joined path; none for the empty text.
AlbumPathSegments levelsOf(const std::string& path) {
  // Answered before the split, so the top level has zero segments whatever a split of empty text
  // would give.
  if (path.empty()) return {};
  return splitFolderPath(path);
}

std::vector<int64_t> idsOf(const std::shared_ptr<const IDList>& ids) {
  std::vector<int64_t> out;
  // A missing list counts as an empty one, so the item simply has no covers.
  if (!ids) return out;
  for (int64_t i = 0; i < ids->Size(); ++i) out.push_back(ids->Get(i));
  return out;
}

}  // namespace

// Accepts the words "TWO" and "THREE" as well as digits, and keeps the answer within 1 to 4: "7"
// gives 4, while "0", "-2" and "2x" give 1.
int64_t parseCollectionViewColumnCount(const std::optional<std::string>& stored) {
  if (!stored || stored->empty() || *stored == "DEFAULT") return 1;
  if (*stored == "TWO") return 2;
  if (*stored == "THREE") return 3;
  std::optional<int64_t> n = parseDecimal(*stored);
  if (!n || *n <= 0) return 1;
  return *n > 4 ? 4 : *n;
}

::AlbumSort parseCollectionViewSort(const std::optional<std::string>& stored) {
  if (!stored) return ALBUM_SORT_NAME;
  std::optional<int64_t> n = parseDecimal(*stored);
  // The range is checked before the cast, so no number outside 0 to 3 becomes an AlbumSort; "4"
  // and "abc" both sort by name.
  if (!n || *n < 0 || *n > 3) return ALBUM_SORT_NAME;
  return static_cast<::AlbumSort>(*n);
}

// ---- albumDelegate ----

bool albumDelegate::BlurHidden() {
  // Without a grid (the desktop) nothing shows media blurred, so nothing is.
  return rt_.gridViewModel ? rt_.gridViewModel->BlurHidden() : false;
}

// Looks for each cover in the order original, "1920le", "150sq" and takes the first one cached. A
// cover found in none keeps an empty URL in this answer and gets a thumbnail request.
void albumDelegate::resolveCovers(const std::vector<int64_t>& ids, std::vector<std::string>& urls,
                                  std::vector<bool>& hidden) {
  // Both vectors get the length of ids, so index i means the same medium in all three.
  urls.assign(ids.size(), "");
  hidden.assign(ids.size(), false);
  cache::AccessCache& files = *cache_.store();
  for (size_t i = 0; i < ids.size(); ++i) {
    const int64_t id = ids[i];
    // The original's key needs the file name, so it can be tried only when the row exists; without
    // a row the medium counts as not hidden and the other two sizes are still tried.
    if (std::optional<db::Medium> m = rt_.repo->FindMediaById(background(), id)) {
      hidden[i] = m->Hidden != 0;
      cache::Key orig = cache::NewOrigKey(id, m->FileName);
      if (files.Has(orig)) {
        urls[i] = files.Reference(orig);
        // Also skips the request for the large size below, which a cached original makes needless.
        continue;
      }
    }
    if (cache::Key large = cache::NewPhotoRepKey("1920le", id); files.Has(large)) {
      urls[i] = files.Reference(large);
    } else if (cache::Key square = cache::NewPhotoRepKey("150sq", id); files.Has(square)) {
      urls[i] = files.Reference(square);
    } else {
      cache_.queueCacheRequest(id, "thumb_square", false);
    }
    // Only the first cover asks for the large size. With ids 7 and 8 and nothing cached, 7 queues
    // "thumb_square" and "large", 8 only "thumb_square".
    if (i == 0) cache_.queueCacheRequest(id, "large", true);
  }
}

Result<std::vector<AlbumItemData>> albumDelegate::LoadPath(const AlbumPathSegments& path) {
  Result<FolderTreeItemList> listed = albums_.GetCollectionsAtPath(joinFolderPath(path));
  if (!listed) return Fail(listed.error());
  std::vector<AlbumItemData> out;
  out.reserve(listed->Items.size());
  for (const FolderTreeItem& item : listed->Items) {
    AlbumItemData data;
    if (item.IsFolder) {
      viewmodels::AlbumFolderData f;
      f.Name = item.FolderName;
      f.Path = levelsOf(item.FolderPath);
      f.ItemCount = item.ItemCount;
      f.CoverMediaIDs = idsOf(item.CoverMediaIds);
      resolveCovers(f.CoverMediaIDs, f.CoverURLs, f.CoverMediaHidden);
      f.MaxCollectionID = item.maxCollectionId;
      f.MaxUpdatedAt = item.maxUpdatedAt;
      // The prefix keeps folders and albums apart in one list. A folder's ID is built from its
      // path, so it changes on a rename or move; an album's follows its number and does not. It
      // must be set before f is moved from.
      data.StableID = "folder_" + joinFolderPath(f.Path);
      data.DisplayName = item.DisplayName;
      data.Folder = std::move(f);
    } else if (item.Collection) {
      const Collection& c = *item.Collection;
      viewmodels::AlbumCollectionData a;
      a.ID = c.Id;
      a.Name = c.Name;
      a.FullName = c.FullName;
      a.ItemCount = c.ItemCount;
      a.CoverMediaIDs = idsOf(c.CoverMediaIds);
      resolveCovers(a.CoverMediaIDs, a.CoverURLs, a.CoverMediaHidden);
      a.IsReceivedShare = c.IsReceivedShare;
      a.IsWritable = !c.ReadOnly;
      if (c.CreatedBy) a.SharedBy = c.CreatedBy->FirstName;
      a.UpdatedAt = c.UpdatedAt;
      data.StableID = "collection_" + std::to_string(c.Id);
      data.DisplayName = item.DisplayName;
      data.Collection = std::move(a);
    } else {
      // An entry that is neither a folder nor holds an album is dropped, so the result can be
      // shorter than the listing.
      continue;
    }
    out.push_back(std::move(data));
  }
  return out;
}

void albumDelegate::OpenCollection(int64_t id) {
  if (auto app = rt_.viewModels ? rt_.viewModels->AppViewModel : nullptr) {
    app->NavigateTo("/album", std::to_string(id), false);
  }
}

Error albumDelegate::CreateFolder(const AlbumPathSegments& parent, const std::string& name) {
  Result<Collection> made = albums_.CreateFolder(joinFolderPath(parent), name);
  return made ? Error() : made.error();
}

Error albumDelegate::RenameFolder(const AlbumPathSegments& path, const std::string& newName) {
  return albums_.RenameFolder(joinFolderPath(path), newName);
}

Error albumDelegate::DeleteFolder(const AlbumPathSegments& path) { return albums_.DeleteFolder(joinFolderPath(path)); }

Error albumDelegate::MoveFolder(const AlbumPathSegments& path, const AlbumPathSegments& destination) {
  // The top level has no last segment to carry over, and back() on an empty path would be
  // undefined.
  if (path.empty()) return {};
  AlbumPathSegments moved = destination;
  moved.push_back(path.back());
  // True when the target is the folder itself or lies inside it; both answer success with nothing
  // moved. A, B into A gives A, B again; A into A, B gives A, B, A, which starts with A. The size
  // test comes first because std::equal reads path.size() segments of moved.
  if (moved.size() >= path.size() && std::equal(path.begin(), path.end(), moved.begin())) return {};
  return albums_.MoveFolder(joinFolderPath(path), joinFolderPath(moved));
}

Error albumDelegate::RenameCollection(int64_t id, const AlbumPathSegments& currentPath, const std::string& newName) {
  // The album's full name becomes currentPath and the new name. SetCollectionTitle keeps the
  // stored folder in front of the title it is given, so it gets the new name alone (the folder
  // too would store it twice); an album stored elsewhere than currentPath is then moved there.
  std::string fullName = newName;
  if (!currentPath.empty()) fullName = joinFolderPath(currentPath) + std::string(kFolderSeparator) + newName;
  if (Error err = albums_.SetCollectionTitle(id, newName)) return err;
  // Read again after the title change, to compare the name now stored. If the move then fails, the
  // new title stays.
  std::optional<db::CollectionWithOwnerName> stored = rt_.repo->GetCollectionById(background(), id);
  if (!stored || stored->Name == fullName) return {};
  return albums_.MoveCollection(id, joinFolderPath(currentPath));
}

Error albumDelegate::DeleteCollection(int64_t id) { return albums_.DeleteCollection(id); }

Error albumDelegate::MoveCollection(int64_t id, const AlbumPathSegments& destination) {
  return albums_.MoveCollection(id, joinFolderPath(destination));
}

Error albumDelegate::SetCollectionViewColumnCount(int32_t count) {
  // Stored as given; the limits apply on reading, so a stored 9 is read back as 4.
  return rt_.repo->SetSetting(background(), kCollectionViewSetting, std::to_string(count));
}

int64_t albumDelegate::GetCollectionViewColumnCount() {
  return parseCollectionViewColumnCount(rt_.repo->GetSetting(background(), kCollectionViewSetting));
}

Error albumDelegate::SetCollectionViewSort(::AlbumSort sort, bool invert) {
  // Two separate writes: if the second fails, the new sort order stays with the old direction.
  if (Error err = rt_.repo->SetSetting(background(), kCollectionViewSortSetting, std::to_string(int(sort)))) {
    return err;
  }
  return rt_.repo->SetSetting(background(), kCollectionViewSortInvertSetting, invert ? "true" : "false");
}

std::pair<::AlbumSort, bool> albumDelegate::GetCollectionViewSort() {
  ::AlbumSort sort = parseCollectionViewSort(rt_.repo->GetSetting(background(), kCollectionViewSortSetting));
  // A missing setting, or any text but "true", means not inverted.
  bool invert =
      rt_.repo->GetSetting(background(), kCollectionViewSortInvertSetting) == std::optional<std::string>("true");
  return {sort, invert};
}

// ---- createAlbumDelegate ----

void createAlbumDelegate::create(const std::string& name, bool shared) {
  std::shared_ptr<viewmodels::CreateAlbumViewModel> dialog =
      rt_.viewModels ? rt_.viewModels->CreateAlbumViewModel : nullptr;
  AlbumPathSegments path;
  // The new album goes into the folder the album screen shows at this moment, or to the top level
  // without that view model.
  if (rt_.viewModels && rt_.viewModels->AlbumViewModel) path = rt_.viewModels->AlbumViewModel->CurrentPath();
  std::string fullName = name;
  if (!path.empty()) fullName = joinFolderPath(path) + std::string(kFolderSeparator) + name;
  Result<Collection> made = albums_.CreateCollection(fullName);
  // Checked only after the creation, so the album is made even with no dialog to tell.
  if (!dialog) return;
  if (!made) {
    dialog->SetError(made.error().Text());
    return;
  }
  // The shared flag plays no part in the creation; it is only passed on to the dialog with the new
  // ID.
  dialog->SetCreated(made->Id, shared);
}

// ---- The core's part ----

void OrvantaCore::attachAlbumDelegates() {
  ViewModels* vms = rt_->viewModels.get();
  // A core without view models has nothing to attach to, and each of the two below may be absent
  // on its own.
  if (!vms) return;
  if (vms->AlbumViewModel) {
    vms->AlbumViewModel->SetDelegate(std::make_shared<albumDelegate>(*rt_, *albums_, *cacheArea_));
  }
  if (vms->CreateAlbumViewModel) {
    vms->CreateAlbumViewModel->SetDelegate(std::make_shared<createAlbumDelegate>(*rt_, *albums_));
  }
}

}  // namespace orvanta::core
