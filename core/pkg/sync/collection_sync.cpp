// Albums between the service and the library: the pulls of albums and memberships and the push
// of local album changes (contracts in remote_sync.h, "Albums").
#include "sync/collection_sync.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/api.h"
#include "api/batch.h"
#include "api/paging.h"
#include "crypto/envelope.h"
#include "db/repo.h"
#include "sync/remote_sync.h"

namespace orvanta::sync {

namespace {

// Sent as the Count of every page request, for albums and memberships alike.
constexpr int32_t kPageSize = 2000;
// Used twice in SendMemberships: as the size at which requests are cut, and to work out which rows
// an answered batch covered. Both must use the same number, or rows would be marked clean that
// were not in the answered request.
constexpr size_t kMembershipBatch = 1000;

// A view into s, not a copy: s must stay alive and unchanged while the span is in use.
std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Ascending by update time, so that a stored cursor stands for "everything up to here was taken
// over" and later changes come after it.
api::PageRequest PageAfter(const std::string& cursor) {
  return {.Cursor = cursor, .Count = kPageSize, .SortField = "updatedAt", .SortDirection = "asc"};
}

// "<n>ms": whole milliseconds since start.
std::string MillisSince(std::chrono::steady_clock::time_point start) {
  // The steady clock keeps a change of the system time out of the measurement. The cast cuts off
  // fractions: 1.9 ms gives "1ms".
  return fmt::format(
      "{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The local id of the cover medium, when the service names one that is in the library.
std::optional<int64_t> LocalCover(const Context& ctx, db::Repo& repo, const std::optional<api::ID>& cover) {
  if (!cover) return std::nullopt;
  auto medium = repo.FindMediaByRemoteId(ctx, *cover);
  // A cover that cannot be found is not an error: the album is stored without one and the pull
  // goes on.
  if (!medium) return std::nullopt;
  return medium->ID;
}

// The service id of the album's cover, when the cover medium has one.
std::optional<api::ID> RemoteCover(const Context& ctx, db::Repo& repo, const db::Collection& collection) {
  if (!collection.CoverMediaID) return std::nullopt;
  auto medium = repo.FindMediaById(ctx, *collection.CoverMediaID);
  // A cover medium that has no service id yet cannot be named to the service, so the album is sent
  // without a cover.
  if (!medium || !medium->RemoteID || medium->RemoteID->empty()) return std::nullopt;
  return api::IDFromString(*medium->RemoteID);
}

// For both helpers a missing value and an empty one count the same, since the push can use
// neither.
bool HasText(const std::optional<std::string>& s) { return s && !s->empty(); }
bool HasBytes(const std::optional<Bytes>& b) { return b && !b->empty(); }

// Pushes the name and cover of an album the service already has, then stores the version and time
// from its answer. The name is encrypted with the album's own key, the one
// DecryptCollectionFromApi opens it with.
Error updateRemoteCollection(const Context& ctx, const api::ApiClient& client, db::Repo& repo,
                             const db::Collection& collection) {
  const Bytes key = collection.Key.value_or(Bytes{});
  auto cryName = crypto::Encrypt(AsBytes(collection.Name), key);
  if (!cryName) return cryName.error();
  const api::ID id = api::IDFromString(collection.RemoteID.value_or(""));
  // The version sent is the one in the row. When a pull keeps a local change, it first writes the
  // service's version there, so this request builds on the current one.
  auto answer = client.UpdateCollection(ctx, {.Id = id,
                                               .CryName = std::move(*cryName),
                                               .CoverMediaId = RemoteCover(ctx, repo, collection),
                                               .Version = static_cast<int16_t>(collection.Version)});
  if (!answer) return answer.error();
  // Name and cover are written back as they were; what is new is the version and time of the
  // answer. With the version stored, the next pull finds equal versions and does not take this
  // change for a remote one.
  return repo.SetRemoteCollectionInfo(ctx, collection.Name, collection.CoverMediaID, answer->UpdatedAt,
                                      answer->Version, id.String(), collection.ID);
}

// Sends items in batches, marking the memberships of each answered batch clean.
template <class Item, class Request>
Error SendMemberships(const Context& ctx, db::Repo& repo, const std::vector<Item>& items,
                      const std::vector<const db::GetDirtyCollectionMediaRow*>& rows, Request&& request) {
  // rows must run parallel to items: rows[i] is the membership that items[i] was built from. The
  // callback gets the index of the answered batch's first item.
  return api::BatchedRequestNoResp(
      ctx, items, std::forward<Request>(request),
      [&](const Context& c, size_t offset) -> Error {
        // The last batch may be short. With 2500 items the offsets are 0, 1000 and 2000, and the
        // last end is min(2500, 3000) = 2500.
        const size_t end = std::min(items.size(), offset + kMembershipBatch);
        for (size_t i = offset; i < end; ++i) {
          if (Error err = repo.ResetCollectionMediaDirty(c, rows[i]->MediaID, rows[i]->CollectionID)) return err;
        }
        return {};
      },
      kMembershipBatch);
}

}  // namespace

// Each album has a key of its own, sealed with the index key. The opened key is what decrypts the
// album's name, and the push seals media keys with it.
Result<Bytes> DecryptCollectionKey(std::span<const uint8_t> indexKey, const api::Collection& entry) {
  auto key = crypto::Decrypt(entry.CryKey, indexKey);
  if (!key) {
    return Fail(Wrap(key.error(), fmt::format("error decrypting collectionKey for collection {}", entry.Id)));
  }
  return std::move(*key);
}

// Copies the plain fields and decrypts the name. Takes the key already opened by
// DecryptCollectionKey, not the index key.
Result<Collection> DecryptCollectionFromApi(std::span<const uint8_t> collectionKey, const api::Collection& entry) {
  Collection c{.Id = entry.Id,
               .UpdatedAt = entry.UpdatedAt,
               .Status = entry.Status,
               .Version = entry.Version,
               .Format = entry.Format,
               .CoverMediaId = entry.CoverMediaId,
               .AdHoc = entry.IsAdhoc};
  // A record without a name is valid and leaves Name empty; there is nothing to decrypt.
  if (!entry.CryName.empty()) {
    auto name = crypto::Decrypt(entry.CryName, collectionKey);
    if (!name) {
      return Fail(Wrap(name.error(), fmt::format("error decrypting metadata for collection {}", entry.Id)));
    }
    c.Name.assign(name->begin(), name->end());
  }
  return c;
}

// Takes over album changes page by page, from the stored cursor on. An error ends the pull at
// once; pages finished before it stay recorded through the cursor.
Error RemoteSyncService::SyncRemoteCollections(const Context& ctx, CollectionObserver& observer,
                                               const std::function<void(int64_t)>& progress) {
  std::string cursor = repo_->GetSetting(ctx, "remoteCollectionCursor").value_or("");
  std::vector<uint8_t> indexKey;
  std::optional<api::ID> defaultId;
  int64_t created = 0;
  // Given the starting cursor and then each later one. Its error is a second way out of the loop,
  // which otherwise ends only when the service reports no next page.
  api::CursorTrail trail(cursor);
  for (bool first = true;; first = false) {
    const auto requested = std::chrono::steady_clock::now();
    auto page = client_.SyncCollection(ctx, PageAfter(cursor));
    if (!page) return Wrap(page.error(), "couldn't sync remote collections");
    // Read once, after the first answer, and kept for all later pages. Without a default
    // collection the pull fails before anything of the page is stored.
    if (first) {
      indexKey = repo_->GetIndexKey(ctx);
      defaultId = repo_->GetDefaultCollectionId(ctx);
      if (!defaultId) return Error("could not get default collection id");
    }
    logger_.Debug("/sync/collection", slog::String("duration", MillisSince(requested)),
                  slog::Int("count", static_cast<int64_t>(page->Result.size())),
                  slog::String("nextCursor", page->NextCursor));

    for (const api::Collection& entry : page->Result) {
      // The default collection is skipped before its key is opened, so this pull never inserts,
      // changes or deletes it.
      if (entry.Id == *defaultId) continue;
      auto key = DecryptCollectionKey(indexKey, entry);
      // One entry that cannot be decrypted ends the pull. The cursor of this page is not saved
      // yet, so the next pull receives the whole page again.
      if (!key) return key.error();
      auto remote = DecryptCollectionFromApi(*key, entry);
      if (!remote) return remote.error();
      const std::string remoteId = remote->Id.String();
      const auto local = repo_->FindCollectionByRemoteId(ctx, remoteId);

      if (remote->Status == api::CollectionStatus::Deleted) {
        // Deleted on the service and not in the library: nothing to remove and nobody to tell.
        if (!local) continue;
        observer.OnCollectionDeleted(local->ID);
        if (Error err = repo_->DeleteLocalCollection(ctx, local->ID)) return err;
      } else if (!local) {
        if (remote->Status != api::CollectionStatus::Active) continue;
        auto inserted =
            repo_->InsertRemoteCollection(ctx, remote->Name, remoteId, LocalCover(ctx, *repo_, remote->CoverMediaId),
                                          *key, remote->UpdatedAt, remote->Version, remote->AdHoc);
        if (!inserted) return inserted.error();
        observer.OnCollectionCreated(inserted->ID);
        ++created;
        // Counts the albums inserted over all pages, not updates, deletions or skipped entries.
        // The callback may be empty.
        if (progress) progress(created);
      } else if (static_cast<int16_t>(local->Version) != remote->Version) {
        // Reached only when the versions differ. A local deletion wins whatever its time; another
        // local change wins only if it is newer. Example: the row is dirty at version 3, edited at
        // 12:05, and the service sends version 4 from 12:00. The row keeps its name and gets
        // version 4. Had the edit been at 11:55, the service's name and cover would replace it.
        if (local->Dirty != 0 && (local->State == db::CollectionState::Deleted || local->UpdatedAt.After(remote->UpdatedAt))) {
          // A local change the service has not seen yet: the push sends it, with the service's
          // version so that it is not refused.
          if (Error err = repo_->SetCollectionVersion(ctx, local->ID, remote->Version)) return err;
          continue;
        }
        if (Error err = repo_->SetRemoteCollectionInfo(ctx, remote->Name,
                                                       LocalCover(ctx, *repo_, remote->CoverMediaId),
                                                       remote->UpdatedAt, remote->Version, remoteId, local->ID)) {
          return err;
        }
        observer.OnCollectionUpdated(local->ID);
      }
    }

    // Saved only after every entry of the page is handled, also for the last page. If a pull
    // breaks off in the middle, the page comes again, and albums already taken over are passed by
    // because their versions are now equal.
    if (Error err = repo_->SetSetting(ctx, "remoteCollectionCursor", page->NextCursor)) return err;
    cursor = page->NextCursor;
    if (!page->HasNext) return {};
    if (Error err = trail.Next(cursor)) return Wrap(err, "couldn't sync remote collections");
  }
}

// Pulls memberships and returns how many entries arrived. A membership can only be stored when its
// album and its medium are both in the library, so the pulls of albums and media belong before
// this one.
Result<int64_t> RemoteSyncService::SyncRemoteCollectionMedia(const Context& ctx, CollectionObserver& observer,
                                                             const std::function<void(int64_t)>& progress) {
  std::string cursor = repo_->GetSetting(ctx, "remoteCollectionMediaCursor").value_or("");
  const std::optional<api::ID> defaultId = repo_->GetDefaultCollectionId(ctx);
  if (!defaultId) return Fail(Error("could not get default collection id"));
  int64_t received = 0;
  api::CursorTrail trail(cursor);
  for (;;) {
    const auto requested = std::chrono::steady_clock::now();
    auto page = client_.SyncCollectionMedia(ctx, PageAfter(cursor));
    if (!page) return Fail(Wrap(page.error(), "couldn't sync remote collection media elements"));
    logger_.Debug("/sync/collection/media", slog::String("duration", MillisSince(requested)),
                  slog::Int("count", static_cast<int64_t>(page->Result.size())),
                  slog::String("nextCursor", page->NextCursor));

    for (const api::CollectionMedia& entry : page->Result) {
      if (entry.CollectionId == *defaultId) continue;
      const auto collection = repo_->FindCollectionByRemoteId(ctx, entry.CollectionId.String());
      const auto medium = repo_->FindMediaByRemoteId(ctx, entry.MediaId);
      const bool bothKnown = collection && medium;
      // The service's statuses carry the stored numbers: added is a member, removed is removed.
      const auto status = static_cast<db::CollectionMediaState>(entry.Status);

      if (!bothKnown) {
        // A removal for an unknown pair has nothing to undo and is dropped silently. An addition
        // is logged, but does not stop the pull either.
        if (entry.Status != api::CollectionMediaKeyStatus::Added) continue;
        // When both are missing, the message names the collection.
        logger_.Error(collection ? "received unknown cmk-pair because media is missing"
                                 : "received unknown cmk-pair because collection is missing",
                      slog::String("collectionId", entry.CollectionId.String()),
                      slog::String("mediaId", entry.MediaId.String()));
        continue;
      }

      const int64_t collectionId = collection->ID;
      const int64_t mediaId = medium->ID;
      // Read before the writes below, because the observer call further down needs the state as it
      // was before this entry.
      const auto existing = repo_->GetCollectionMedia(ctx, collectionId, mediaId);
      if (!existing) {
        auto inserted = repo_->InsertCollectionMediaRemoteInfo(ctx, collectionId, mediaId, entry.UpdatedAt,
                                                               entry.Version, status);
        if (!inserted) return Fail(inserted.error());
      } else if (existing->Dirty != 0 && existing->UpdatedAt.After(entry.UpdatedAt)) {
        // A local change the service has not seen yet: the push sends it.
        if (Error err = repo_->SetCollectionMediaVersion(ctx, collectionId, mediaId, entry.Version)) return Fail(err);
        // The local state stays as it is, so the observer has nothing to hear.
        continue;
      } else if (Error err = repo_->SetCollectionMediaRemoteInfo(ctx, collectionId, mediaId, entry.UpdatedAt,
                                                                 entry.Version, status)) {
        return Fail(err);
      }

      if (entry.Status == api::CollectionMediaKeyStatus::Added) {
        // Told only when the medium was not a member before. An entry that merely brings a new
        // version for an existing member changes the row without a call.
        if (!existing || existing->State != db::CollectionMediaState::Member) observer.OnMediaAdded(collectionId, mediaId);
      } else if (entry.Status == api::CollectionMediaKeyStatus::Removed) {
        if (Error err = repo_->RemoveMediaFromCollection(ctx, collectionId, mediaId)) return Fail(err);
        observer.OnMediaRemoved(collectionId, mediaId);
      }
    }

    // Counts every entry received, including the skipped ones: pages of 2000 and 350 entries give
    // 2350.
    received += static_cast<int64_t>(page->Result.size());
    if (progress) progress(received);
    if (Error err = repo_->SetSetting(ctx, "remoteCollectionMediaCursor", page->NextCursor)) return Fail(err);
    cursor = page->NextCursor;
    if (!page->HasNext) return received;
    if (Error err = trail.Next(cursor)) return Fail(Wrap(err, "couldn't sync remote collection media elements"));
  }
}

// Sends albums first and memberships second, because a membership can only be sent once its album
// has a service id. The first error ends the push; what was not sent stays dirty for the next one.
Error RemoteSyncService::syncLocalCollectionChanges(const Context& ctx) {
  auto dirty = repo_->GetDirtyCollections(ctx);
  if (!dirty) return dirty.error();
  for (const db::Collection& c : *dirty) {
    const std::string remoteId = c.RemoteID.value_or("");
    // No service id means that the service does not know this album yet.
    if (remoteId.empty()) {
      if (auto created = CreateRemoteCollection(ctx, c); !created) {
        return Wrap(created.error(), fmt::format("failed to create remote collection id:{}, title: {}", c.ID, c.Name));
      }
    } else if (c.State == db::CollectionState::Active) {
      if (Error err = updateRemoteCollection(ctx, client_, *repo_, c)) {
        return Wrap(err, fmt::format("failed to update remote collection id:{}, remoteId: {}, title: {}", c.ID,
                                     remoteId, c.Name));
      }
    } else if (c.State == db::CollectionState::Deleted) {
      const api::ID id = api::IDFromString(remoteId);
      // A received share is only left; an album of one's own is deleted on the service.
      if (c.ReceivedShare) {
        if (Error err = client_.LeaveShare(ctx, id)) {
          return Wrap(err, fmt::format("failed to leave share remote collection id:{}, remoteId: {}, title: {}", c.ID,
                                       remoteId, c.Name));
        }
      } else if (Error err = client_.DeleteCollection(ctx, id)) {
        return Wrap(err, fmt::format("failed to delete remote collection id:{}, remoteId: {}, title: {}", c.ID,
                                     remoteId, c.Name));
      }
      // The local row goes only after the service has accepted the request. If the request fails,
      // the row is still there and the next push tries again.
      if (Error err = repo_->DeleteLocalCollection(ctx, c.ID)) {
        return Wrap(err, fmt::format("failed to delete local collection id:{}, title: {}", c.ID, c.Name));
      }
    }
  }

  // Queried only now, so that albums created in the loop above already carry their service ids.
  auto adds = repo_->GetDirtyCollectionMediaAdds(ctx);
  if (!adds) return adds.error();
  std::vector<api::CollectionAddMediaRequestItem> addItems;
  std::vector<const db::GetDirtyCollectionMediaRow*> addRows;
  for (const db::GetDirtyCollectionMediaRow& row : *adds) {
    // Without both keys the medium's key cannot be sealed for the album. The row is passed over
    // and stays dirty, so a later push can send it.
    if (!HasBytes(row.MediaKey) || !HasBytes(row.CollectionKey)) {
      logger_.Warn("not syncing mediaAdd, because photo is not uploaded yet", slog::Int64("mediaId", row.MediaID));
      continue;
    }
    if (!HasText(row.CollectionRemoteID) || !HasText(row.MediaRemoteID)) continue;
    // The medium's key is encrypted with the album's key, so whoever holds the album's key can
    // open the medium.
    auto cryKey = crypto::Encrypt(*row.MediaKey, *row.CollectionKey);
    if (!cryKey) return cryKey.error();
    addItems.push_back({.CollectionId = api::IDFromString(*row.CollectionRemoteID),
                        .MediaId = api::IDFromString(*row.MediaRemoteID),
                        .CryKey = std::move(*cryKey)});
    // Pushed together with the item, so that skipped rows leave no gap: of rows A, B and C with B
    // skipped, index 1 is C in both lists. The pointers refer into *adds, which must not change
    // until SendMemberships returns.
    addRows.push_back(&row);
  }
  if (Error err = SendMemberships(ctx, *repo_, addItems, addRows,
                                  [&](const Context& c, std::span<const api::CollectionAddMediaRequestItem> batch) {
                                    return client_.AddToCollection(c, batch);
                                  })) {
    return err;
  }

  auto removes = repo_->GetDirtyCollectionMediaRemoves(ctx);
  if (!removes) return removes.error();
  std::vector<api::CollectionRemoveMediaRequestItem> removeItems;
  std::vector<const db::GetDirtyCollectionMediaRow*> removeRows;
  for (const db::GetDirtyCollectionMediaRow& row : *removes) {
    // A removal needs no keys, only both service ids.
    if (!HasText(row.CollectionRemoteID) || !HasText(row.MediaRemoteID)) continue;
    removeItems.push_back(
        {.MediaId = api::IDFromString(*row.MediaRemoteID), .CollectionId = api::IDFromString(*row.CollectionRemoteID)});
    removeRows.push_back(&row);
  }
  return SendMemberships(ctx, *repo_, removeItems, removeRows,
                         [&](const Context& c, std::span<const api::CollectionRemoveMediaRequestItem> batch) {
                           return client_.RemoveMediaFromCollection(c, batch);
                         });
}

// Creates the album on the service and links the local row to it. Returns the service's record.
Result<api::Collection> RemoteSyncService::CreateRemoteCollection(const Context& ctx,
                                                                  const db::Collection& collection) {
  const Bytes key = collection.Key.value_or(Bytes{});
  // The counterpart of DecryptCollectionKey: the index key seals the album's key, and the album's
  // key seals the name.
  auto cryKey = crypto::Encrypt(key, repo_->GetIndexKey(ctx));
  if (!cryKey) return Fail(cryKey.error());
  auto cryName = crypto::Encrypt(AsBytes(collection.Name), key);
  if (!cryName) return Fail(cryName.error());
  auto record = client_.CreateCollection(ctx, {.CryName = std::move(*cryName),
                                               .CryKey = std::move(*cryKey),
                                               .CoverMediaId = RemoteCover(ctx, *repo_, collection)});
  if (!record) return Fail(record.error());
  // Storing the service id is what makes the next push update this album:
  // syncLocalCollectionChanges takes a row without one for a new album. The row keeps its own
  // update time here, while updateRemoteCollection takes the one from the answer.
  if (Error err = repo_->SetRemoteCollectionInfo(ctx, collection.Name, collection.CoverMediaID, collection.UpdatedAt,
                                                 record->Version, record->Id.String(), collection.ID)) {
    return Fail(err);
  }
  return record;
}

}  // namespace orvanta::sync
