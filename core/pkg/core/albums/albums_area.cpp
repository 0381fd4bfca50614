/*
 * Carries out the album and folder operations by reading and writing collection rows through
 * rt.repo, turning them into Collection values, and telling rt.observer about changes. Reads load
 * the rows first, then the media counts and cover ids, and join these in mapCollectionWithOwner.
 * The calls that add or remove media or set a cover load the row first, because the share
 * permission and the current cover on it decide what may happen. Folders have no table of their
 * own here: a folder is a prefix of collection names, so renaming, moving or deleting one means
 * going through the collections and matching their names.
 */
#include "core/albums/albums_area.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/albums/folder_tree.h"
#include "core/observer.h"
#include "core/runtime/runtime.h"
#include "crypto/keys.h"
#include "db/repo.h"
#include "utils/context.h"
#include "utils/id_list.h"
#include "utils/measure_time.h"

namespace orvanta::core {

namespace {

// Caps the cover ids of one list entry, with the explicitly chosen cover counted in.
constexpr size_t kListCoverIds = 4;
// Number of recent members requested for a single album. The chosen cover is put in front of them
// without a further cap, so a single album can show one id more than a list entry.
constexpr int64_t kRecentMembers = 4;

// Library calls here are never cancelled.
const Context& background() {
  // A function-local static is built once, on first use, and that initialisation is thread-safe,
  // so the returned reference can be shared by concurrent calls.
  static const Context ctx = Context::Background();
  return ctx;
}

// Copies the list into a vector so that callers can iterate over it and log it. A size of zero or
// less gives an empty vector; without the check before the cast, a negative size would turn into a
// huge reserve request.
std::vector<int64_t> idsOf(const IDList& list) {
  std::vector<int64_t> ids;
  const int64_t n = list.Size();
  ids.reserve(n > 0 ? static_cast<size_t>(n) : 0);
  for (int64_t i = 0; i < n; i++) ids.push_back(list.Get(i));
  return ids;
}

// "[1 2 3]".
std::string idsText(const std::vector<int64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, " ")); }

Error notFound(int64_t id) { return Errorf("collection not found: {}", id); }

}  // namespace

// ---- Mapping ----

std::string collectionUpdatedAt(const db::Collection& row) {
  // Rebuilding the time from whole seconds drops the fraction, and the row's own offset is then
  // applied again. A stored 12:00:00.750 at +02:00 is thus formatted as 12:00:00 at +02:00.
  return Time::Unix(row.UpdatedAt.Unix()).In(row.UpdatedAt.Offset()).RFC3339();
}

// Both conditions count: the permission blocks changes only on an album received from somebody
// else. The ReadOnly field set in mapCollection looks at the permission alone, so the two can
// differ for an own album.
bool isReadOnlyShare(const db::Collection& row) { return row.ReceivedShare && CollectionReadOnly(row.Permission); }

// Fills in what the row alone can tell. Item count, owner and share link are left at their
// defaults, and insertCollection returns the value in that state.
Collection mapCollection(const db::Collection& row) {
  Collection c;
  c.Id = row.ID;
  c.Name = CollectionName(row.Name);
  c.FullName = row.Name;
  c.UpdatedAt = collectionUpdatedAt(row);
  c.IsReceivedShare = row.ReceivedShare;
  c.ReadOnly = CollectionReadOnly(row.Permission);
  // Holds the chosen cover or nothing; mapCollectionWithOwner replaces it with the fuller list.
  c.CoverMediaIds = toIDList(row.CoverMediaID ? std::vector<int64_t>{*row.CoverMediaID} : std::vector<int64_t>{});
  return c;
}

// Extends mapCollection with data that comes from other queries. The caller computes the covers,
// since the single-album and list paths choose them differently.
Collection mapCollectionWithOwner(const db::CollectionWithOwnerName& row,
                                  const std::unordered_map<int64_t, int64_t>& counts,
                                  std::shared_ptr<const IDList> covers) {
  Collection c = mapCollection(row);
  auto count = counts.find(row.ID);
  // An album without an entry in the map is counted as having 0 items, so the count query may
  // leave out empty albums.
  c.ItemCount = count == counts.end() ? 0 : count->second;
  c.CoverMediaIds = std::move(covers);
  // Without an owner id CreatedBy stays unset; with one, missing name parts become empty strings.
  if (row.OwnerID) {
    c.CreatedBy = User{
        .Id = *row.OwnerID, .FirstName = row.OwnerFirstName.value_or(""), .LastName = row.OwnerLastName.value_or("")};
  }
  return c;
}

// Puts the chosen cover first and fills up with recent members in the order given, up to
// kListCoverIds. With cover 7 and members 9, 7, 5, 3, 2 the result is 7, 9, 5, 3: the second 7 is
// skipped and the loop stops at four ids before reaching 2. Without a cover it would be 9, 7, 5,
// 3.
std::vector<int64_t> buildCoverMediaIds(const db::Collection& row,
                                        const std::unordered_map<int64_t, std::vector<int64_t>>& recent) {
  std::vector<int64_t> ids;
  if (row.CoverMediaID) ids.push_back(*row.CoverMediaID);
  auto members = recent.find(row.ID);
  if (members == recent.end()) return ids;
  for (int64_t id : members->second) {
    if (ids.size() >= kListCoverIds) break;
    if (row.CoverMediaID && id == *row.CoverMediaID) continue;
    ids.push_back(id);
  }
  return ids;
}

// ---- The area ----

Error AlbumsArea::RegisterCollectionObserver(const std::shared_ptr<CollectionObserver>& observer) {
  rt.logger.Debug("called RegisterCollectionObserver", slog::String("id", observer ? observer->Identifier() : ""));
  rt.observer->RegisterCollectionObserver(observer);
  return {};
}

Error AlbumsArea::UnregisterCollectionObserver(const std::shared_ptr<CollectionObserver>& observer) {
  rt.logger.Debug("called UnregisterCollectionObserver", slog::String("id", observer ? observer->Identifier() : ""));
  rt.observer->UnregisterCollectionObserver(observer);
  return {};
}

// For id 42 this gives "builtin:collection:42".
std::string AlbumsArea::CollectionQuery(int64_t collectionId) {
  return fmt::format("{}:{}", "builtin:collection", collectionId);
}

// Single-album counterpart of buildCoverMediaIds, with its own query. The chosen cover, if set,
// must stay at index 0, because RemoveFromCollection takes index 1 as the replacement. With cover
// 7 and recent members 9, 5, 3, 2 the result is 7, 9, 5, 3, 2.
Result<std::vector<int64_t>> AlbumsArea::getCoverMediaIds(const db::Collection& row) {
  std::vector<int64_t> ids;
  if (row.CoverMediaID) ids.push_back(*row.CoverMediaID);
  auto recent = rt.repo->GetCoverMediaIds(background(), row.ID, kRecentMembers);
  if (!recent) return recent.error();
  for (int64_t id : *recent) {
    if (row.CoverMediaID && id == *row.CoverMediaID) continue;
    ids.push_back(id);
  }
  return ids;
}

Result<Collection> AlbumsArea::GetCollection(int64_t collectionId) {
  rt.logger.Debug("called GetCollection", slog::Int64("collectionId", collectionId));
  return MeasureDurationV(rt.logger, "GetCollection", [&]() -> Result<Collection> {
    auto row = rt.repo->GetCollectionById(background(), collectionId);
    if (!row) return Errorf("could not find collection with id: {}", collectionId);
    auto covers = getCoverMediaIds(*row);
    if (!covers) return covers.error();
    auto count = rt.repo->GetCollectionMediaCountForId(background(), collectionId);
    if (!count) return count.error();
    // The single count is wrapped in a one-entry map so that the mapping code of the list path can
    // be reused.
    Collection c = mapCollectionWithOwner(*row, {{row->ID, *count}}, toIDList(std::move(*covers)));
    // The share link is filled in here and not in the shared mapping, so entries returned by
    // populateAndMapCollections do not carry it.
    if (row->ShareLink) c.ShareLink = *row->ShareLink;
    return c;
  });
}

Result<CollectionList> AlbumsArea::populateAndMapCollections(const std::vector<db::CollectionWithOwnerName>& rows) {
  const auto start = std::chrono::steady_clock::now();
  // Counts and recent members are fetched once for all albums and then looked up by id, which
  // avoids two extra queries per row. The output keeps the order of the rows.
  auto counts = rt.repo->GetCollectionMediaCount(background());
  if (!counts) return counts.error();
  // Logged before the cover query starts, so the duration covers the count query alone.
  rt.logger.Debug("get collection counts took", slog::Duration("duration", std::chrono::steady_clock::now() - start),
                  slog::Int("results", static_cast<int64_t>(counts->size())));
  auto recent = rt.repo->GetAllCoverMediaIds(background());
  if (!recent) return recent.error();
  CollectionList list;
  list.Collections.reserve(rows.size());
  for (const db::CollectionWithOwnerName& row : rows) {
    list.Collections.push_back(mapCollectionWithOwner(row, *counts, toIDList(buildCoverMediaIds(row, *recent))));
  }
  return list;
}

Result<CollectionList> AlbumsArea::GetCollections() {
  rt.logger.Debug("called GetCollections");
  return MeasureDurationV(rt.logger, "GetCollections", [&]() -> Result<CollectionList> {
    auto rows = rt.repo->GetCollections(background());
    if (!rows) return rows.error();
    return populateAndMapCollections(*rows);
  });
}

Result<CollectionList> AlbumsArea::GetWriteableCollections() {
  rt.logger.Debug("called GetWriteableCollections");
  auto rows = rt.repo->GetWritableCollections(background());
  if (!rows) return rows.error();
  return populateAndMapCollections(*rows);
}

Result<Collection> AlbumsArea::insertCollection(const std::string& name, std::optional<Time> updatedAt) {
  // Each album gets a fresh key at insertion. An updatedAt of nullopt leaves the choice of time to
  // the repository.
  auto row = rt.repo->InsertNewCollection(background(), name, crypto::NewKey(), updatedAt);
  if (!row) return row.error();
  Collection c = mapCollection(*row);
  // Reached only after a successful insert, so observers are not told about an album that was not
  // created.
  rt.observer->OnCollectionCreated(row->ID);
  return c;
}

Result<Collection> AlbumsArea::CreateCollection(const std::string& name) {
  rt.logger.Debug("called CreateCollection", slog::String("name", name));
  return MeasureDurationV(rt.logger, "CreateCollection", [&] { return insertCollection(name, std::nullopt); });
}

Result<Collection> AlbumsArea::CreateCollectionWithTimestamp(const std::string& name, const Time& timestamp) {
  rt.logger.Debug("called CreateCollection", slog::String("name", name));
  // A zero time counts as "not given" and is passed on as nullopt, as in CreateCollection.
  return insertCollection(name, timestamp.IsZero() ? std::nullopt : std::optional<Time>(timestamp));
}

Error AlbumsArea::InsertNewCollections(const std::vector<LocalCollectionInfo>& collections) {
  std::vector<db::InsertLocalCollectionParams> params;
  params.reserve(collections.size());
  for (const LocalCollectionInfo& info : collections) {
    // Every entry gets its own key, as in insertCollection. Unlike there, the observer is not
    // called from this bulk path.
    params.push_back({.Name = info.Name, .UpdatedAt = info.CreationTime, .Key = crypto::NewKey()});
  }
  return Wrap(rt.repo->InsertNewCollectionsBulk(background(), params), "failed to insert new collections");
}

Result<Collection> AlbumsArea::CreateFolder(const std::string& parentPath, const std::string& name) {
  // A folder is stored as a marker collection whose name ends in the separator. With / standing
  // for the separator, parent "Trips" and name "Rome" give "Trips/Rome/", and an empty parent
  // gives "Rome/". Going through CreateCollection, the marker gets a key and a creation notice
  // like any album.
  std::string marker = parentPath.empty() ? name : fmt::format("{}{}{}", parentPath, kFolderSeparator, name);
  marker += kFolderSeparator;
  return CreateCollection(marker);
}

Error AlbumsArea::DeleteCollection(int64_t collectionId) {
  rt.logger.Debug("called DeleteCollection", slog::Int64("collectionId", collectionId));
  return MeasureDurationE(rt.logger, "DeleteCollection", [&]() -> Error {
    auto row = rt.repo->GetCollectionById(background(), collectionId);
    if (!row) return notFound(collectionId);
    Error err = rt.repo->DeleteCollection(background(), *row);
    rt.observer->OnCollectionDeleted(collectionId);
    return err;
  });
}

Error AlbumsArea::AddToCollection(int64_t collectionId, const IDList& mediaIds) {
  const std::vector<int64_t> ids = idsOf(mediaIds);
  rt.logger.Debug("called AddToCollection", slog::Int64("collectionId", collectionId),
                  slog::String("mediaIds", idsText(ids)));
  return MeasureDurationE(rt.logger, "AddToCollection", [&]() -> Error {
    // An empty list ends the call successfully before the album is looked up, so ids.front()
    // further down always has an element.
    if (ids.empty()) {
      rt.logger.Warn("adding media to collection with invalid id-list", slog::Int64("collectionId", collectionId),
                     slog::Int("size", mediaIds.Size()));
      return {};
    }
    auto row = rt.repo->GetCollectionById(background(), collectionId);
    if (!row) return notFound(collectionId);
    if (isReadOnlyShare(*row)) return Errorf("cannot add media to read-only collection: {}", collectionId);

    // Ids are handled one at a time, and each success is reported at once. An error other than a
    // constraint violation ends the call, and the ids added before it stay added.
    for (int64_t mediaId : ids) {
      // The insert is tried without asking for an existing row first; a constraint error then
      // leads to the check of the stored state.
      Error err = rt.repo->AddMediaToCollection(background(), collectionId, mediaId);
      if (!err) {
        rt.observer->OnMediaAdded(collectionId, mediaId);
        continue;
      }
      if (!db::IsConstraintError(err)) return err;
      // The pair has a row already (or the medium does not exist): revive a removal that has
      // not reached the service yet.
      auto member = rt.repo->GetCollectionMedia(background(), collectionId, mediaId);
      // Only a row marked Removed is switched back to Member and reported as added. Any other
      // outcome is logged as a duplicate, and the loop goes on with the next id.
      if (member && member->State == db::CollectionMediaState::Removed) {
        if (Error e =
                rt.repo->SetCollectionMediaState(background(), collectionId, mediaId, db::CollectionMediaState::Member))
          return e;
        rt.observer->OnMediaAdded(collectionId, mediaId);
        continue;
      }
      rt.logger.Warn("media is already part of the album", slog::Int64("collectionId", collectionId),
                     slog::Int64("mediaId", mediaId));
    }

    // The row was read before the loop, so this tests whether the album had a cover before the
    // call. If not, the first id passed in becomes the cover; SetCollectionCover checks its
    // membership again and its error becomes the result.
    if (!row->CoverMediaID) return SetCollectionCover(collectionId, ids.front());
    return {};
  });
}

Error AlbumsArea::RemoveFromCollection(int64_t collectionId, const IDList& mediaIds) {
  const std::vector<int64_t> ids = idsOf(mediaIds);
  rt.logger.Debug("called RemoveFromCollection", slog::Int64("collectionId", collectionId),
                  slog::String("mediaIds", idsText(ids)));
  return MeasureDurationE(rt.logger, "RemoveFromCollection", [&]() -> Error {
    auto row = rt.repo->GetCollectionById(background(), collectionId);
    if (!row) return notFound(collectionId);
    if (isReadOnlyShare(*row)) return Errorf("cannot remove media from read-only collection: {}", collectionId);

    // The logged-in account; 0 (no account) makes every owned medium foreign.
    uint64_t accountId = 0;
    // A missing, non-numeric or negative setting leaves accountId at 0.
    if (auto text = rt.repo->GetSetting(background(), "accountId")) {
      if (auto parsed = ParseInt64(*text); parsed && *parsed >= 0) accountId = static_cast<uint64_t>(*parsed);
    }

    bool coverRemoved = false;
    for (int64_t mediaId : ids) {
      // Ownership matters only in received albums; in an own album media of any owner can be taken
      // out. A medium that is not found or has no owner id passes the check. A foreign one is
      // skipped, and the remaining ids are still processed.
      if (row->ReceivedShare) {
        auto medium = rt.repo->FindMediaById(background(), mediaId);
        if (medium && medium->OwnerID && static_cast<uint64_t>(*medium->OwnerID) != accountId) {
          rt.logger.Warn("cannot remove foreign media from shared", slog::Int64("collection", collectionId));
          continue;
        }
      }
      Error err = rt.repo->RemoveMediaFromCollection(background(), collectionId, mediaId);
      if (err) {
        // A constraint error means the row could not be dropped directly. If it is still in state
        // Member it is marked Removed instead, which is the state AddToCollection can revive; a
        // row that is absent or in another state is logged and skipped.
        if (!db::IsConstraintError(err)) return err;
        auto member = rt.repo->GetCollectionMedia(background(), collectionId, mediaId);
        if (!member || member->State != db::CollectionMediaState::Member) {
          rt.logger.Warn("media is not part of the album", slog::Int64("collectionId", collectionId),
                         slog::Int64("mediaId", mediaId));
          continue;
        }
        if (Error e = rt.repo->SetCollectionMediaState(background(), collectionId, mediaId,
                                                       db::CollectionMediaState::Removed))
          return e;
      }
      rt.observer->OnMediaRemoved(collectionId, mediaId);
      // Only noted here. The replacement is chosen after the loop, so that it cannot be an id that
      // a later pass removes.
      if (row->CoverMediaID && *row->CoverMediaID == mediaId) coverRemoved = true;
    }

    if (coverRemoved) {
      // The old cover comes first; the next id is the latest remaining member.
      auto covers = getCoverMediaIds(*row);
      if (!covers) return covers.error();
      // The row still holds the old cover, so that id sits at index 0. If cover 7 was removed and
      // 9 and 5 remain, the list is 7, 9, 5 and 9 is chosen. A size of 1 means there is no
      // candidate.
      if (covers->size() > 1) {
        const int64_t next = (*covers)[1];
        if (Error err = rt.repo->UpdateCoverId(background(), next, collectionId)) return err;
        rt.logger.Debug("cover media was removed, selecting new cover", slog::Int64("collectionId", collectionId),
                        slog::Int64("mediaId", next));
        rt.observer->OnCollectionUpdated(collectionId);
      }
    }
    return {};
  });
}

Error AlbumsArea::SetCollectionTitle(int64_t collectionId, const std::string& title) {
  rt.logger.Debug("called SetCollectionTitle", slog::Int64("collectionId", collectionId), slog::String("title", title));
  return MeasureDurationE(rt.logger, "SetCollectionTitle", [&] {
    Error err = rt.repo->SetCollectionName(background(), title, collectionId);
    rt.observer->OnCollectionUpdated(collectionId);
    return err;
  });
}

Error AlbumsArea::SetCollectionCover(int64_t collectionId, int64_t mediaId) {
  rt.logger.Debug("called SetCollectionCover", slog::Int64("collectionId", collectionId),
                  slog::Int64("mediaId", mediaId));
  return MeasureDurationE(rt.logger, "SetCollectionCover", [&]() -> Error {
    auto row = rt.repo->GetCollectionById(background(), collectionId);
    if (!row) return notFound(collectionId);
    // Ends without a change and without an error, so the caller sees success and only the log
    // shows the refusal. The membership check below does return an error.
    if (isReadOnlyShare(*row)) {
      rt.logger.Error("cannot set cover on read-only", slog::Int64("collection", collectionId));
      return {};
    }
    if (!rt.repo->IsMediaInCollection(background(), collectionId, mediaId)) {
      return Errorf("item is not part of the collection: {}", collectionId);
    }
    Error err = rt.repo->UpdateCoverId(background(), mediaId, collectionId);
    rt.observer->OnCollectionUpdated(collectionId);
    return err;
  });
}

// ---- Folders ----

Result<FolderTreeItemList> AlbumsArea::GetCollectionsAtPath(const std::string& path) {
  rt.logger.Debug("called GetCollectionsAtPath", slog::String("path", path));
  return MeasureDurationV(rt.logger, "GetCollectionsAtPath", [&]() -> Result<FolderTreeItemList> {
    auto rows = rt.repo->GetCollections(background());
    if (!rows) return rows.error();
    // Both maps are keyed by collection id and go to flattenTreeNode together, so the tree itself
    // needs no counts or covers.
    collectionStats stats;
    auto counts = rt.repo->GetCollectionMediaCount(background());
    if (!counts) return counts.error();
    stats.counts = std::move(*counts);
    auto recent = rt.repo->GetAllCoverMediaIds(background());
    if (!recent) return recent.error();
    stats.covers = std::move(*recent);

    // The tree is rebuilt from the collection names on every call. The node found below points
    // into it, so root must live until flattening is done.
    std::unique_ptr<folderNode> root = buildCollectionTree(*rows);
    const folderNode* node = findFolderNode(*root, path);
    // An unknown path gives an empty list, not an error.
    if (!node) return FolderTreeItemList{};
    // An empty path stands for the root and has no segments, so it is not passed to
    // splitFolderPath.
    const std::vector<std::string> parentPath = path.empty() ? std::vector<std::string>{} : splitFolderPath(path);
    return flattenTreeNode(*node, parentPath, stats);
  });
}

// Shared by RenameFolder and MoveFolder. Rows are updated one by one; an error stops the loop, and
// rows handled earlier keep their new names.
Error AlbumsArea::replaceFolderPrefix(const std::string& prefix, const std::string& newPrefix) {
  auto rows = rt.repo->GetCollections(background());
  if (!rows) return rows.error();
  for (const db::CollectionWithOwnerName& row : *rows) {
    if (!isInOrUnderFolder(row.Name, prefix)) continue;
    // Only the leading part is exchanged, so everything below the folder keeps its structure. With
    // / as separator, replacing "Trips" by "Travel" turns "Trips/Rome" into "Travel/Rome" and the
    // marker "Trips/" into "Travel/". The name must be at least as long as the prefix, since
    // substr throws for a start beyond the end; the match above has to ensure that.
    const std::string name = newPrefix + row.Name.substr(prefix.size());
    if (Error err = rt.repo->UpdateCollectionFullName(background(), name, row.ID)) return err;
    rt.observer->OnCollectionUpdated(row.ID);
  }
  return {};
}

Error AlbumsArea::RenameFolder(const std::string& folderPath, const std::string& newName) {
  rt.logger.Debug("called RenameFolder", slog::String("folderPath", folderPath), slog::String("newName", newName));
  return MeasureDurationE(rt.logger, "RenameFolder", [&] {
    std::vector<std::string> segments = splitFolderPath(folderPath);
    // Drops the folder's own name so that the parent remains. This needs at least one segment, as
    // pop_back on an empty vector is undefined.
    segments.pop_back();
    const std::string parent = joinFolderPath(segments);
    // A top-level folder has an empty parent, and then no separator is put in front of the new
    // name.
    const std::string newPath = parent.empty() ? newName : fmt::format("{}{}{}", parent, kFolderSeparator, newName);
    return replaceFolderPrefix(folderPath, newPath);
  });
}

Error AlbumsArea::DeleteFolder(const std::string& folderPath) {
  rt.logger.Debug("called DeleteFolder", slog::String("folderPath", folderPath));
  return MeasureDurationE(rt.logger, "DeleteFolder", [&]() -> Error {
    auto rows = rt.repo->GetCollections(background());
    if (!rows) return rows.error();
    std::vector<int64_t> ids;
    for (const db::CollectionWithOwnerName& row : *rows) {
      // Takes in the albums inside the folder as well as its marker, so deleting a folder deletes
      // its contents.
      if (isInOrUnderFolder(row.Name, folderPath)) ids.push_back(row.ID);
    }
    for (int64_t id : ids) {
      // Each row is read again just before its deletion; one that can no longer be loaded is
      // skipped and the others are still deleted.
      auto row = rt.repo->GetCollectionById(background(), id);
      if (!row) continue;
      if (Error err = rt.repo->DeleteCollection(background(), *row)) return err;
      rt.observer->OnCollectionDeleted(id);
    }
    return {};
  });
}

Error AlbumsArea::MoveFolder(const std::string& oldPath, const std::string& newPath) {
  rt.logger.Debug("called MoveFolder", slog::String("oldPath", oldPath), slog::String("newPath", newPath));
  return MeasureDurationE(rt.logger, "MoveFolder", [&]() -> Error {
    // Here newPath is the folder's complete new path, not the folder to move it into: moving
    // "Rome" into "Trips" takes "Trips/Rome", with / as separator. An empty path on either side
    // makes the call do nothing.
    if (oldPath.empty() || newPath.empty()) return {};
    // A folder cannot go below itself; such a request leaves the names as they are and returns no
    // error.
    if (folderMoveWouldNestInItself(oldPath, newPath)) return {};
    return replaceFolderPrefix(oldPath, newPath);
  });
}

Error AlbumsArea::MoveCollection(int64_t collectionId, const std::string& newPath) {
  rt.logger.Debug("called MoveCollection", slog::Int64("collectionId", collectionId), slog::String("newPath", newPath));
  return MeasureDurationE(rt.logger, "MoveCollection", [&]() -> Error {
    auto row = rt.repo->GetCollectionById(background(), collectionId);
    if (!row) return notFound(collectionId);
    const std::string title = CollectionName(row->Name);
    // Unlike in MoveFolder, newPath is the target folder, and the album's title is appended to it.
    // With / as separator, moving "Trips/Rome" to "Old" gives "Old/Rome", and an empty newPath
    // puts it at the top level as "Rome".
    const std::string name = newPath.empty() ? title : fmt::format("{}{}{}", newPath, kFolderSeparator, title);
    if (Error err = rt.repo->UpdateCollectionFullName(background(), name, collectionId)) return err;
    rt.observer->OnCollectionUpdated(collectionId);
    return {};
  });
}

}  // namespace orvanta::core
