// The core's delegates of the album browser and the create-album dialog: they turn the screens'
// folder paths (lists of levels, outermost first; none = the top level) into the library's
// "|||"-joined album names and call the albums area (core/albums/albums_area.h).
//
// Both hold references to the runtime (the library, the view models, the grid) and the areas
// they use; the core attaches them to its view models when it is built and outlives them. They
// keep no state: any operation from any thread, never with the view model's lock held (except
// the two view-setting reads, which touch only the settings). Settings and covers use the
// background context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.h"
#include "viewmodels/album_view_model.h"
#include "viewmodels/create_album_view_model.h"

namespace orvanta::core {

class AlbumsArea;
class CacheArea;
class CoreRuntime;

// Stored view settings of the album browser.
inline constexpr char kCollectionViewSetting[] = "collection_view";
inline constexpr char kCollectionViewSortSetting[] = "collection_view_sort";
inline constexpr char kCollectionViewSortInvertSetting[] = "collection_view_sort_invert";

// "collection_view" read: "TWO" 2, "THREE" 3, "DEFAULT", empty or absent 1; else the decimal
// value, 1 when it does not parse or is 0 or below, 4 above 4.
int64_t parseCollectionViewColumnCount(const std::optional<std::string>& stored);
// "collection_view_sort" read: the decimal value 0 to 3, anything else 0.
::AlbumSort parseCollectionViewSort(const std::optional<std::string>& stored);

// The album browser's delegate.
//
// LoadPath lists one level (GetCollectionsAtPath of the joined path) in the listed order: a
// folder item gives its levels, count, cover ids and maxima ("folder_" + joined levels); an
// item carrying an album gives the album's record with the album's cover ids ("collection_" +
// id); other items are skipped. Covers, per id: the medium's hidden flag (false when the id is
// no longer in the library) and the cached original's path (key from the id and the medium's
// file name); without one the cached "1920le", else "150sq", else an empty path and an
// immediate "thumb_square" request; in that branch the first cover also asks for "large",
// deferred.
//
// MoveFolder: an empty path, or a target that begins with all of the folder's levels (where it
// is, into itself or below), does nothing and succeeds. RenameCollection gives the album
// the full name of the given path and the new name (SetCollectionTitle, then MoveCollection
// when the album was stored in another folder). Errors of the area and of the settings store come
// back unchanged.
class albumDelegate final : public viewmodels::AlbumDelegate {
 public:
  albumDelegate(CoreRuntime& rt, AlbumsArea& albums, CacheArea& cache) : rt_(rt), albums_(albums), cache_(cache) {}

  bool BlurHidden() override;
  Error CreateFolder(const viewmodels::AlbumPathSegments& parent, const std::string& name) override;
  Error DeleteCollection(int64_t id) override;
  Error DeleteFolder(const viewmodels::AlbumPathSegments& path) override;
  int64_t GetCollectionViewColumnCount() override;
  std::pair<::AlbumSort, bool> GetCollectionViewSort() override;
  Result<std::vector<viewmodels::AlbumItemData>> LoadPath(const viewmodels::AlbumPathSegments& path) override;
  Error MoveCollection(int64_t id, const viewmodels::AlbumPathSegments& destination) override;
  Error MoveFolder(const viewmodels::AlbumPathSegments& path,
                   const viewmodels::AlbumPathSegments& destination) override;
  void OpenCollection(int64_t id) override;
  Error RenameCollection(int64_t id, const viewmodels::AlbumPathSegments& currentPath,
                         const std::string& newName) override;
  Error RenameFolder(const viewmodels::AlbumPathSegments& path, const std::string& newName) override;
  // Stores the count in decimal.
  Error SetCollectionViewColumnCount(int32_t count) override;
  // Stores the sort in decimal, then the inversion as "true" or "false"; a failure of the first
  // store is returned and the second is not written.
  Error SetCollectionViewSort(::AlbumSort sort, bool invert) override;

 private:
  // Cover paths and hidden flags, one per id.
  void resolveCovers(const std::vector<int64_t>& ids, std::vector<std::string>& urls, std::vector<bool>& hidden);

  CoreRuntime& rt_;
  AlbumsArea& albums_;
  CacheArea& cache_;
};

// The create-album dialog's delegate: the album is made in the folder the album browser shows
// (its levels followed by the name, or the name alone at the top level); a failure goes to the
// dialog's SetError with its text, success to SetCreated with the new id and whether it is to be
// shared.
class createAlbumDelegate final : public viewmodels::CreateAlbumDelegate {
 public:
  createAlbumDelegate(CoreRuntime& rt, AlbumsArea& albums) : rt_(rt), albums_(albums) {}

  void CreateNormalRequested(const std::string& name) override { create(name, false); }
  void CreateSharedRequested(const std::string& name) override { create(name, true); }

 private:
  void create(const std::string& name, bool shared);

  CoreRuntime& rt_;
  AlbumsArea& albums_;
};

}  // namespace orvanta::core
