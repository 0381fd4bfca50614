// Albums shared with the account: the pull of received shares, the pull of their media and the
// covers set after it (contracts in remote_sync.h, "Received shares").
#include "sync/share_sync.h"

#include <chrono>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/api.h"
#include "api/metadata_codec.h"
#include "api/paging.h"
#include "crypto/envelope.h"
#include "db/repo.h"
#include "sync/onboarding_progress.h"
#include "sync/remote_sync.h"

namespace orvanta::sync {

namespace {

// The most entries one request asks for; both pulls build their requests with PageAfter and so
// share it.
constexpr int32_t kPageSize = 2000;
// Splits the parts of a decrypted share name; only the text after the last one is kept as the
// album's name.
constexpr std::string_view kFolderSeparator = "|||";

// Entries are asked for oldest change first, so a cursor saved after a page leaves only later
// changes for the next request.
api::PageRequest PageAfter(const std::string& cursor) {
  return {.Cursor = cursor, .Count = kPageSize, .SortField = "updatedAt", .SortDirection = "asc"};
}

// "<n>ms": whole milliseconds since start.
std::string MillisSince(std::chrono::steady_clock::time_point start) {
  // steady_clock can't jump when the system time is set, and the cast drops fractions: 1.9 ms
  // gives "1ms".
  return fmt::format(
      "{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Stores each creator once per call.
class Creators {
 public:
  // Keeps a reference to the repository, which must outlive this object; both pulls create one on
  // their own stack.
  explicit Creators(db::Repo& repo) : repo_(repo) {}
  Error Store(const Context& ctx, const api::User& user) {
    // A user already stored through this object costs no second write, however many entries name
    // them.
    if (stored_.contains(user.Id)) return {};
    auto inserted = repo_.InsertUser(ctx, user.Id.Int64(), user.FirstName, user.LastName);
    if (!inserted) return Wrap(inserted.error(), "could not insert user");
    // Noted only after the insert succeeded, so a failed user is never taken for stored.
    stored_.insert(user.Id);
    return {};
  }

 private:
  db::Repo& repo_;
  // Service ids of the users stored so far. It starts empty in each pull, so names are written
  // again once per pull.
  std::set<api::ID> stored_;
};

}  // namespace

// First step of the key chain: the account's index key opens the share's collection key, which in
// turn opens the album's name and the key of each medium in it. The error names both the share and
// the collection.
Result<Bytes> DecryptReceivedShareKey(std::span<const uint8_t> indexKey, const api::ReceivedShare& share) {
  auto key = crypto::Decrypt(share.CryKey, indexKey);
  if (!key) {
    return Fail(Wrap(key.error(), fmt::format("error decrypting collectionKey for share {} (collectionId {})",
                                              share.Id, share.CollectionId)));
  }
  return std::move(*key);
}

// Copies the plain fields and decrypts only the name. collectionKey must be the opened key from
// DecryptReceivedShareKey, not the sealed one in the entry.
Result<ReceivedShare> DecryptReceivedShareFromApi(std::span<const uint8_t> collectionKey,
                                                  const api::ReceivedShare& share) {
  ReceivedShare r{.Id = share.Id,
                  .UpdatedAt = share.UpdatedAt,
                  .Status = share.Status,
                  .Version = share.CollectionVersion,
                  .Format = share.Format,
                  .CollectionId = share.CollectionId,
                  .CoverMediaId = share.CoverMediaId,
                  .CreatedBy = share.CreatedBy,
                  .IsAdhoc = share.IsAdhoc,
                  .Permission = share.Permission};
  // A share without an encrypted name is accepted and keeps an empty Name; a name that is present
  // but can't be decrypted fails the whole share.
  if (!share.CryName.empty()) {
    auto name = crypto::Decrypt(share.CryName, collectionKey);
    if (!name) {
      return Fail(Wrap(name.error(), fmt::format("error decrypting metadata for share {} (collection ID {})",
                                                 share.Id, share.CollectionId)));
    }
    std::string full(name->begin(), name->end());
    // Searching from the end picks the innermost part: in "Trips|||Rome" the separator is found at
    // 5, and the text from 5 + 3 = 8 is "Rome". A name without a separator is kept whole, and one
    // that ends in a separator becomes empty.
    const size_t last = full.rfind(kFolderSeparator);
    r.Name = last == std::string::npos ? std::move(full) : full.substr(last + kFolderSeparator.size());
  }
  return r;
}

// Two steps: the collection key opens the medium's own key, and that key opens the metadata. The
// metadata is returned decrypted but still encoded; syncRemoteShareMedia decodes it.
Result<ReceivedShareMedia> DecryptReceivedShareMediaFromApi(std::span<const uint8_t> collectionKey,
                                                            const api::ReceivedShareMediaItem& item) {
  auto key = crypto::Decrypt(item.CryKey, collectionKey);
  if (!key) return Fail(Wrap(key.error(), fmt::format("error decrypting collectionKey for media {}", item.Id)));
  auto metadata = crypto::Decrypt(item.CryMeta, *key);
  if (!metadata) return Fail(Wrap(metadata.error(), fmt::format("error decrypting metadata for media {}", item.Id)));
  return ReceivedShareMedia{.Id = item.Id,
                            .UpdatedAt = item.UpdatedAt,
                            .Status = item.Status,
                            .Version = item.Version,
                            .Format = item.Format,
                            .MetaData = std::move(*metadata),
                            .Key = std::move(*key),
                            .Type = item.Type,
                            .Liked = item.Liked,
                            .Hidden = item.Hidden,
                            .CreatedBy = item.CreatedBy};
}

// The lock is held over both pulls. Shares come first because the media pull finds each album by
// its service id and skips entries whose album is not in the library.
Error RemoteSyncService::SyncReceivedShares(const Context& ctx, CollectionObserver& observer) {
  auto held = shareLock_.Take(ctx);
  if (!held) return held.error();
  // Carries the covers still to be set from the share pull to the end of the media pull; it lives
  // only for this call.
  ShareCovers covers;
  auto shares = syncRemoteReceivedShares(ctx, observer, covers, nullptr);
  if (!shares) return shares.error();
  return syncRemoteShareMedia(ctx, observer, covers, nullptr);
}

// The same two pulls under the same lock as SyncReceivedShares, with progress reports. memberships
// is handed on unchanged with each media count.
Error RemoteSyncService::syncSharePhase(const Context& ctx, CollectionObserver& observer,
                                        OnboardingProgress& progress, int64_t memberships) {
  auto held = shareLock_.Take(ctx);
  if (!held) return held.error();
  ShareCovers covers;
  auto shares = syncRemoteReceivedShares(ctx, observer, covers, [&](int64_t n) { progress.SharesReceived(n); });
  if (!shares) return shares.error();
  // Reported once the last page of shares is stored, with the number of entries handled, before
  // any media are requested.
  progress.SharesStored(*shares);
  return syncRemoteShareMedia(ctx, observer, covers,
                              [&](int64_t n) { progress.ShareMediaReceived(n, memberships); });
}

// Pulls the changed shares page by page and returns how many entries it handled. Albums whose
// cover medium is not in the library yet are put into covers, keyed by local collection id.
Result<int64_t> RemoteSyncService::syncRemoteReceivedShares(const Context& ctx, CollectionObserver& observer,
                                                            ShareCovers& covers,
                                                            const std::function<void(int64_t)>& progress) {
  // Continues where the last saved page ended; with no stored setting the cursor is empty.
  std::string cursor = repo_->GetSetting(ctx, "remoteShareCursor").value_or("");
  const std::vector<uint8_t> indexKey = repo_->GetIndexKey(ctx);
  Creators creators(*repo_);
  int64_t count = 0;
  api::CursorTrail trail(cursor);
  for (;;) {
    const auto requested = std::chrono::steady_clock::now();
    auto page = client_.SyncReceivedShares(ctx, PageAfter(cursor));
    if (!page) return Fail(Wrap(page.error(), "couldn't sync remote received shares"));
    logger_.Debug("/sync/share/received", slog::String("duration", MillisSince(requested)),
                  slog::Int("count", static_cast<int64_t>(page->Result.size())),
                  slog::String("nextCursor", page->NextCursor));

    // An error on an entry returns before this page's cursor is saved, so the next pull requests
    // the page again. Entries already stored are then found by their service id, and those with an
    // unchanged version are left alone.
    for (const api::ReceivedShare& entry : page->Result) {
      auto key = DecryptReceivedShareKey(indexKey, entry);
      if (!key) return Fail(key.error());
      auto share = DecryptReceivedShareFromApi(*key, entry);
      if (!share) return Fail(share.error());
      // Albums are matched by the collection's service id; the share's own id is stored beside it
      // as ShareID.
      const std::string remoteId = share->CollectionId.String();
      const auto local = repo_->FindCollectionByRemoteId(ctx, remoteId);

      // The cover's local id when its medium is here; otherwise none for now, and the album goes
      // into the cover table.
      std::optional<int64_t> cover;
      bool coverOpen = false;
      auto resolveCover = [&] {
        // With no cover on the share, both cover and coverOpen stay unset, so the album gets no
        // cover and no entry in the table.
        if (!share->CoverMediaId) return;
        if (auto medium = repo_->FindMediaByRemoteId(ctx, *share->CoverMediaId)) {
          cover = medium->ID;
        } else {
          coverOpen = true;
        }
      };

      if (share->Status == api::ShareStatus::Deleted) {
        if (local) {
          // The observer is told while the collection is still in the library; the row is deleted
          // after that.
          observer.OnCollectionDeleted(local->ID);
          if (Error err = repo_->DeleteLocalCollection(ctx, local->ID)) return Fail(err);
        }
      } else if (!local) {
        // An unknown share is stored only when active. With any other status it is passed over,
        // though it still counts as handled.
        if (share->Status == api::ShareStatus::Active) {
          // The creator is stored before the collection that names them as its owner.
          if (Error err = creators.Store(ctx, share->CreatedBy)) return Fail(err);
          resolveCover();
          const std::string shareId = share->Id.String();
          // Takes the link out of the pending ones; if the insert fails it has to be put back, or
          // a later pull would store the album without it.
          const std::string link = TakePendingShareLink(shareId);
          auto inserted = repo_->InsertReceivedShare(
              ctx, {.Name = share->Name,
                    .RemoteID = remoteId,
                    .ShareID = share->Id.String(),
                    .CoverMediaID = cover,
                    .Key = *key,
                    .UpdatedAt = share->UpdatedAt,
                    .Version = share->Version,
                    .IsAdhoc = share->IsAdhoc,
                    .OwnerID = share->CreatedBy.Id.Int64(),
                    .Permission = static_cast<int64_t>(share->Permission),
                    .ShareLink = link.empty() ? std::nullopt : std::optional(link)});
          if (!inserted) {
            restorePendingShareLink(shareId, link);
            return Fail(Wrap(inserted.error(), "could not insert collection"));
          }
          // The table needs the local id, which exists only after the insert.
          if (coverOpen) covers[inserted->ID] = *share->CoverMediaId;
          observer.OnCollectionCreated(inserted->ID);
        }
      } else if (static_cast<int16_t>(local->Version) != share->Version) {
        // Reached when the versions differ in either direction: 3 stored and 4 received updates
        // the album, 3 and 3 leaves it untouched and tells the observer nothing.
        resolveCover();
        if (coverOpen) covers[local->ID] = *share->CoverMediaId;
        // Only these fields are passed on: the stored key, owner and share link are not part of an
        // update. A cover that is not here yet goes in as none and is set by setThumbnails.
        if (Error err = repo_->SetReceivedShareInfo(ctx, share->Name, cover, share->UpdatedAt, share->Version,
                                                    remoteId, local->ID, static_cast<int64_t>(share->Permission))) {
          return Fail(err);
        }
        observer.OnCollectionUpdated(local->ID);
      }

      // Counts every entry that got this far, including deleted, unchanged and passed-over ones,
      // so progress follows what was received rather than what was written.
      ++count;
      if (progress) progress(count);
    }

    // Saved only after the whole page is handled; saving it earlier would lose the rest of a page
    // whose handling failed midway.
    if (Error err = repo_->SetSetting(ctx, "remoteShareCursor", page->NextCursor)) return Fail(err);
    cursor = page->NextCursor;
    if (!page->HasNext) return count;
    // The trail began at the first cursor and is given each following one; an error from it ends
    // the pull instead of requesting another page.
    if (Error err = trail.Next(cursor)) return Fail(Wrap(err, "couldn't sync remote received shares"));
  }
}

// Pulls the changes to media in received albums, then sets the open covers. Entries that can't be
// matched, decrypted, decoded or inserted are logged and skipped; failed requests, creator writes,
// membership writes and cursor writes end the pull.
Error RemoteSyncService::syncRemoteShareMedia(const Context& ctx, CollectionObserver& observer,
                                              const ShareCovers& covers,
                                              const std::function<void(int64_t)>& progress) {
  std::string cursor = repo_->GetSetting(ctx, "remoteShareMediaCursor").value_or("");
  // 0 while no account is stored: whose media are foreign cannot be told then.
  const int64_t accountId = repo_->GetAccountId();
  const api::MetadataCodec codec;
  Creators creators(*repo_);
  int64_t total = 0;
  api::CursorTrail trail(cursor);
  for (;;) {
    const auto requested = std::chrono::steady_clock::now();
    auto page = client_.SyncReceivedShareMedia(ctx, PageAfter(cursor));
    if (!page) return Wrap(page.error(), "couldn't sync received share media elements");
    logger_.Debug("/sync/share/received/media", slog::String("duration", MillisSince(requested)),
                  slog::Int("count", static_cast<int64_t>(page->Result.size())),
                  slog::String("nextCursor", page->NextCursor));

    for (const api::ReceivedShareMediaItem& item : page->Result) {
      // These lookups run anew for each entry, so a second entry for the same pair in one page
      // sees what the first one stored. A membership can exist only when both album and medium are
      // here.
      const auto collection = repo_->FindCollectionByRemoteId(ctx, item.CollectionId.String());
      auto medium = repo_->FindMediaByRemoteId(ctx, item.Id);
      const auto membership =
          collection && medium ? repo_->GetCollectionMedia(ctx, collection->ID, medium->ID) : std::nullopt;

      // Either state is enough to treat the entry as a removal: the medium was taken out of the
      // album, or the medium itself is no longer on the service.
      if (item.CollectionMediaStatus != api::CollectionMediaKeyStatus::Added ||
          item.Status != api::MediaStatus::OnService) {
        if (membership) {
          (void)repo_->DeleteCollectionMediaFromDb(ctx, medium->ID, collection->ID);
          observer.OnMediaRemoved(collection->ID, medium->ID);
        }
        // Only a medium known to belong to someone else may be deleted here. For account 7, a
        // medium of owner 9 qualifies; one of owner 7, or with no owner, is kept, as is any while
        // the account id is 0.
        if (medium && medium->OwnerID && accountId != 0 && *medium->OwnerID != accountId) {
          // Asked after the membership was removed, so this album no longer counts. A foreign
          // medium in albums 3 and 4 that leaves 3 is still held by 4 and stays; when it leaves 4
          // too, the list is empty and it is deleted.
          auto holders = repo_->GetCollectionsForMedium(ctx, medium->ID);
          if (!holders) {
            logger_.Error("error getting collections for media", slog::Int64("mediaId", medium->ID),
                          slog::Err("error", holders.error()));
          } else if (holders->empty()) {
            if (Error err = repo_->DeleteMedia(ctx, medium->ID)) {
              logger_.Error("error deleting media", slog::Int64("mediaId", medium->ID), slog::Err("error", err));
            }
          }
        }
        continue;
      }

      if (!collection) {
        logger_.Error("received unknown cmk-pair because received collection is missing",
                      slog::String("collectionId", item.CollectionId.String()),
                      slog::String("mediaId", item.Id.String()));
        continue;
      }
      // Only a medium new to the library is decrypted and inserted. One already here keeps its row
      // as it is, and the entry can only add it to the album.
      if (!medium) {
        auto opened = DecryptReceivedShareMediaFromApi(collection->Key.value_or(Bytes{}), item);
        if (!opened) {
          logger_.Error("error decrypting received share media", slog::String("collectionId", item.CollectionId.String()),
                        slog::String("mediaId", item.Id.String()), slog::Err("error", opened.error()));
          continue;
        }
        // The album's owner stands in when the entry names no creator, and 0 when the album has no
        // owner either; a named creator takes precedence.
        int64_t owner = collection->OwnerID.value_or(0);
        if (opened->CreatedBy) {
          if (Error err = creators.Store(ctx, *opened->CreatedBy)) return err;
          owner = opened->CreatedBy->Id.Int64();
        }
        // Decoded before the insert because the file name, time and hashes are stored beside the
        // metadata bytes. A record that can't be decoded is skipped and leaves no medium behind.
        auto metadata = codec.Decode(opened->MetaData);
        if (!metadata) {
          logger_.Error("error decoding received share media metadata",
                        slog::String("collectionId", item.CollectionId.String()),
                        slog::String("mediaId", item.Id.String()), slog::Err("error", metadata.error()));
          continue;
        }
        auto inserted = repo_->InsertReceivedShareMedia(ctx,
                                                        {.RemoteID = item.Id.String(),
                                                         .FileName = metadata->Name,
                                                         .Ts = metadata->Timestamp,
                                                         .Sha1 = metadata->SHA1Hash.value_or(Bytes{}),
                                                         .Xxh3 = metadata->XXH3Hash,
                                                         .Key = std::move(opened->Key),
                                                         .MetaData = std::move(opened->MetaData),
                                                         .Type = static_cast<int64_t>(opened->Type),
                                                         .Status = static_cast<db::MediaState>(opened->Status),
                                                         .UpdatedAt = opened->UpdatedAt,
                                                         .Version = opened->Version,
                                                         .Format = opened->Format,
                                                         .Liked = opened->Liked,
                                                         .Hidden = opened->Hidden},
                                                        owner);
        if (!inserted) {
          logger_.Error("error inserting received share media", slog::String("collectionId", item.CollectionId.String()),
                        slog::String("mediaId", item.Id.String()), slog::Err("error", inserted.error()));
          continue;
        }
        // From here on a new medium is handled like one found at the start, so both take the same
        // path into the album.
        medium = std::move(*inserted);
      }
      // Looked up before the medium was inserted, which is still right: a new medium has no
      // membership. An existing one is neither rewritten nor reported again.
      if (membership) continue;
      auto added = repo_->InsertCollectionMediaRemoteInfo(ctx, collection->ID, medium->ID, item.UpdatedAt,
                                                          item.Version,
                                                          static_cast<db::CollectionMediaState>(item.CollectionMediaStatus));
      // Unlike a bad entry, this ends the pull before the cursor is saved, so the page is
      // requested again next time.
      if (!added) return added.error();
      observer.OnMediaAdded(collection->ID, medium->ID);
    }

    if (Error err = repo_->SetSetting(ctx, "remoteShareMediaCursor", page->NextCursor)) {
      return Wrap(err, "error setting remote share media cursor");
    }
    // Adds the whole page, skipped entries included, so progress is told once per page: pages of
    // 2000, 2000 and 500 report 2000, 4000 and 4500.
    total += static_cast<int64_t>(page->Result.size());
    if (progress) progress(total);
    cursor = page->NextCursor;
    if (!page->HasNext) break;
    if (Error err = trail.Next(cursor)) return Wrap(err, "couldn't sync received share media elements");
  }
  // Waits for the last page, since a cover's medium may arrive in any of them. An earlier error
  // return leaves the covers unset.
  setThumbnails(ctx, covers);
  return {};
}

// Looks up again each cover medium that was absent when its album was pulled, and links it by
// local id. Failures are logged and don't fail the pull.
void RemoteSyncService::setThumbnails(const Context& ctx, const ShareCovers& covers) {
  for (const auto& [collectionId, coverId] : covers) {
    const auto medium = repo_->FindMediaByRemoteId(ctx, coverId);
    // The medium may still be absent, for example when its entry was skipped; the album then stays
    // without this cover and the others are still tried.
    if (!medium) {
      logger_.Error("received unknown cover media because medium is missing", slog::Int64("collectionId", collectionId),
                    slog::String("mediaRemoteId", coverId.String()));
      continue;
    }
    if (Error err = repo_->UpdateCoverIdRemote(ctx, medium->ID, collectionId)) {
      logger_.Error("error setting cover id", slog::Int64("collectionId", collectionId),
                    slog::String("mediaRemoteId", coverId.String()), slog::Err("error", err));
    }
    logger_.Debug("set cover id", slog::Int64("collectionId", collectionId),
                  slog::String("mediaRemoteId", coverId.String()), slog::Int64("mediaId", medium->ID));
  }
}

}  // namespace orvanta::sync
