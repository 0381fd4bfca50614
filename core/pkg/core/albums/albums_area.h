// The albums area: albums (collections) and their folder tree, over the library and the observer
// hub. Owns no state; reads the runtime's repository, hub and logger at each use.
//
// Nothing here talks to the service. Every change leaves its rows dirty in the library, and the
// next sync pass pushes them; each change is told to the hub's collection observers (on the
// caller's thread, see core/observer.h). Folders live in the albums' stored names
// (core/albums/folder_tree.h); the tree is rebuilt from all names for every listing.
//
// The core forwards InsertNewCollections to the area under its crash guard; the album and grid
// delegates call the area directly. Operation names are the core's. Each logs its DEBUG line
// "called <operation>" with its arguments (CreateCollectionWithTimestamp's line says "called
// CreateCollection"; CollectionQuery, CreateFolder and InsertNewCollections write none), and most
// run timed under their own name (MeasureDurationE/V of utils/measure_time.h;
// GetWriteableCollections and CreateCollectionWithTimestamp untimed).
//
// Records handed out (core/types.h):
// - `Name` is the title (CollectionName of the stored name: empty for a marker), `FullName` the
//   stored name, `UpdatedAt` the row's time in RFC 3339 in whole seconds, `ReadOnly` a stored
//   permission of 0, `CreatedBy` the owner of a row that names one (names empty when the library
//   has none).
// - Cover ids, the chosen cover first. Lists and the tree: then the album's latest visible
//   members (neither hidden nor trashed), at most 4 ids. GetCollection: then its 4 latest
//   members, hidden and trashed included, at most 5 ids.
// - `ItemCount`: active memberships of media not trashed or deleted; 0 where nothing counts.
//
// Failures: an id that names no album fails with "collection not found: <id>" (GetCollection:
// "could not find collection with id: <id>"); a library error comes back unchanged. Operations
// that walk a list stop at the first failing library call and keep the changes and events made
// before it: there is no transaction across rows. A failing secure random source while making
// an album key throws (crypto/keys.h).
//
// Threads: any operation from any thread. Nothing is cached and no lock is held from a read to
// the write that depends on it: each library call takes the repository's lock alone, so a change
// another thread makes in between (the sync engine's) is not seen.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/core_types.h"
#include "core/observer.h"
#include "core/types.h"
#include "db/repo.h"
#include "utils/error.h"
#include "utils/time.h"

namespace orvanta::core {

class CoreRuntime;

class AlbumsArea {
 public:
  explicit AlbumsArea(CoreRuntime& rt) : rt(rt) {}
  AlbumsArea(const AlbumsArea&) = delete;
  AlbumsArea& operator=(const AlbumsArea&) = delete;

  // Files the observer with the hub under its Identifier (replacing one filed there), resp.
  // removes what is filed under it. Always succeed.
  Error RegisterCollectionObserver(const std::shared_ptr<CollectionObserver>& observer);
  Error UnregisterCollectionObserver(const std::shared_ptr<CollectionObserver>& observer);

  // The grid query of the album's media: "builtin:collection:<id>".
  static std::string CollectionQuery(int64_t collectionId);

  // The album of any kind and state, with its count, covers and, when it holds one, the share
  // link it was received with.
  Result<Collection> GetCollection(int64_t collectionId);
  // The active albums that are not ad hoc, highest id first; marker albums too (empty Name).
  Result<CollectionList> GetCollections();
  // The same limited to own albums and received shares with permission 1.
  Result<CollectionList> GetWriteableCollections();

  // A new own album under that stored name with a fresh key, updated now; told as created. The
  // answer has no count and only the chosen cover (none).
  Result<Collection> CreateCollection(const std::string& name);
  // The same, updated at `timestamp` (the zero time: now).
  Result<Collection> CreateCollectionWithTimestamp(const std::string& name, const Time& timestamp);
  // New own albums in one transaction, each with a fresh key and its creation time as update
  // time; an entry whose exact name (case included) a listed album already has is skipped.
  // Nothing is told. Error: "failed to insert new collections: <cause>".
  Error InsertNewCollections(const std::vector<LocalCollectionInfo>& collections);
  // The marker album of the folder `name` in parentPath ("<parentPath>|||<name>|||", at the top
  // level "<name>|||"), made by CreateCollection.
  Result<Collection> CreateFolder(const std::string& parentPath, const std::string& name);

  // Deletes the album: a row never synced at once, a synced one marked for the next sync. Told
  // as deleted also when the library failed.
  Error DeleteCollection(int64_t collectionId);

  // Adds the media in list order, each told as added. A medium already a member is skipped with
  // the WARN line "media is already part of the album", and so is an id that names no medium
  // (both fail on a constraint); a membership removed here and not yet synced is revived. An
  // album without a cover then gets the list's first id through SetCollectionCover, and its
  // answer. An empty list: a WARN line, nothing else. Errors: "cannot add media to read-only
  // collection: <id>".
  Error AddToCollection(int64_t collectionId, const IDList& mediaIds);
  // Marks the memberships removed in list order, each told as removed. From a received share,
  // media that another account owns are skipped with a WARN line. When the chosen cover went,
  // the latest remaining member becomes the cover (told as updated); with none left the cover
  // stays. Errors: "cannot remove media from read-only collection: <id>".
  Error RemoveFromCollection(int64_t collectionId, const IDList& mediaIds);
  // Gives the album that title, keeping its folder; told as updated also when the library
  // failed. Errors: the library's ("cannot rename received share").
  Error SetCollectionTitle(int64_t collectionId, const std::string& title);
  // Makes a member the chosen cover; told as updated also when the library failed. On a
  // received share that may not be changed: an ERROR line, nothing changes, success. Errors:
  // "item is not part of the collection: <collection id>" unless the medium is an
  // active member (a removed membership does not count).
  Error SetCollectionCover(int64_t collectionId, int64_t mediaId);

  // One level of the folder tree: first its folders (in no fixed order: hosts sort them), then
  // its albums, highest id first. A path that names no folder gives an empty list.
  // - A folder entry: its segment, its full path, the summed count and the highest album id and
  //   greatest update text (plain text comparison) of every album in and under it, and up to 4
  //   cover ids: the first cover id of each of its albums, then of each child folder (not made
  //   unique). An empty folder has count 0, no covers, id 0 and an empty time.
  // - An album entry: its id, title and Collection (count, covers, owner), its count, and its
  //   own id and update text as the folder maxima; no cover ids of its own.
  Result<FolderTreeItemList> GetCollectionsAtPath(const std::string& path);

  // Gives the folder newName in place of its last segment: every album in or under folderPath
  // gets the new path in front of the rest of its stored name, told as updated one by one (a
  // received share is told but keeps its name). A top-level album named exactly like a
  // top-level folder goes with it.
  Error RenameFolder(const std::string& folderPath, const std::string& newName);
  // Deletes every album in or under the folder, as DeleteCollection does, told one by one.
  Error DeleteFolder(const std::string& folderPath);
  // Puts newPath (the folder's complete new path) in place of oldPath in front of every album in
  // or under it, told one by one. Nothing happens when either path is empty or the folder would
  // go into itself.
  Error MoveFolder(const std::string& oldPath, const std::string& newPath);
  // Puts the album, with its title, into the folder newPath (empty: the top level).
  Error MoveCollection(int64_t collectionId, const std::string& newPath);

 private:
  Result<Collection> insertCollection(const std::string& name, std::optional<Time> updatedAt);
  Result<CollectionList> populateAndMapCollections(const std::vector<db::CollectionWithOwnerName>& rows);
  Result<std::vector<int64_t>> getCoverMediaIds(const db::Collection& row);
  // Stores `newPrefix` + the rest in place of `prefix` for every album in or under it.
  Error replaceFolderPrefix(const std::string& prefix, const std::string& newPrefix);

  CoreRuntime& rt;
};

// ---- Rows to host records (shared with the folder tree and the album delegate) ----

// The row's update time as RFC 3339 in whole seconds ("Z" or the numeric offset).
std::string collectionUpdatedAt(const db::Collection& row);
// A received share that may not be changed.
bool isReadOnlyShare(const db::Collection& row);
// The album without count and with only its chosen cover.
Collection mapCollection(const db::Collection& row);
// The album with its count from `counts` (0 when absent), the given covers and its owner.
Collection mapCollectionWithOwner(const db::CollectionWithOwnerName& row,
                                  const std::unordered_map<int64_t, int64_t>& counts,
                                  std::shared_ptr<const IDList> covers);
// The chosen cover, then the album's entry of `recent` without it, at most 4 ids.
std::vector<int64_t> buildCoverMediaIds(const db::Collection& row,
                                        const std::unordered_map<int64_t, std::vector<int64_t>>& recent);

}  // namespace orvanta::core
