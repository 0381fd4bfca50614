// Local media import: files of this device recorded as library rows before anything is read or
// uploaded, the two queueing operations and the removal of local references.
#include <climits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/metadata.h"
#include "core/bridge/bridge.pb.h"
#include "core/folders/folders_area.h"
#include "core/observer.h"
#include "core/runtime/runtime.h"
#include "core/settings.h"
#include "db/models.h"
#include "db/repo.h"
#include "platform/protobuf/platform.pb.h"
#include "platform/types.h"
#include "sync/upload_service.h"
#include "utils/date.h"
#include "utils/file_name.h"
#include "utils/fs.h"
#include "utils/measure_time.h"
#include "utils/text.h"

namespace orvanta::core {

namespace {

// RemoveLocalMediaItems cuts its text at this mark, from left to right. Registering does not split
// on it: a collection named "Trips|||Rome" stays one folder name.
constexpr std::string_view kReferenceSeparator = "|||";

// Go's %v of a list of texts: "[a b]".
std::string listText(const std::vector<std::string>& names) { return fmt::format("[{}]", fmt::join(names, " ")); }

// The name albums are made with: the file name, else the reference's last element, so that a
// folder on the way to the file (a home named "burstein") never counts as the file's name.
std::string nameForCollections(const std::string& fileName, const std::string& localReference) {
  // The result serves album creation alone. The stored row keeps the host's file name as given,
  // which may be empty.
  return fileName.empty() ? SanitizeFileName(localReference) : fileName;
}

// The capture time as RFC 3339 with an optional fraction; the zero time when it does not parse.
Time parseDateTime(const std::string& dateTime) {
  // An unreadable time is no error here. Registration goes on with the zero time, which valid
  // metadata may still replace and which rules out a match by file name.
  auto parsed = Time::ParseRFC3339(dateTime);
  return parsed ? *parsed : Time();
}

// The registration of a host record: the bridge's and the platform's records carry the same fields.
template <class Registration, class Item>
Registration registrationOf(const Item& item) {
  // MetaData and Imported are not set, so host records take the folder route of
  // registerLocalMediaItem. The order of the collections must be kept, because the first enabled
  // one becomes the bucket.
  return {.LocalReference = item.uri(),
          .FileName = item.name(),
          .DateTime = item.timestamp(),
          .MediaType = item.type(),
          .Collections = std::vector<std::string>(item.collections().begin(), item.collections().end()),
          .Hidden = item.hidden(),
          .Liked = item.liked()};
}

}  // namespace

// ---- Registering ----

Error FoldersArea::AddLocalMediaItem(const Context& ctx, const std::string& localReference, const std::string& dateTime,
                                     int64_t mediaType, const std::string& collection) {
  // A skipped item gives no error, so the caller can't tell it from a registered one;
  // AddScannedLocalMediaItem can. Without a file name the item can match an existing row by its
  // reference only.
  return rt.guarded([&] {
    return addLocalMediaItemInternal(
        ctx,
        {.LocalReference = localReference, .DateTime = dateTime, .MediaType = mediaType, .Collections = {collection}});
  });
}

// True means that a row holds the reference now, whether it is new or was known before. False
// means that a setting or the folder filter skipped the item.
orvanta::Result<bool> FoldersArea::AddScannedLocalMediaItem(const Context& ctx, const std::string& localReference,
                                                           const std::string& dateTime, int64_t mediaType,
                                                           const std::string& collection) {
  return rt.guarded([&] {
    return registerLocalMediaItem(
        ctx,
        {.LocalReference = localReference, .DateTime = dateTime, .MediaType = mediaType, .Collections = {collection}});
  });
}

// The file name is what lets updateLocalMediaLocation attach the reference to a row that so far
// exists only on the service, instead of storing a second row.
Error FoldersArea::AddLocalMediaItemWithFileName(const Context& ctx, const std::string& localReference,
                                                 const std::string& fileName, const std::string& dateTime,
                                                 int64_t mediaType, const std::string& collection) {
  return rt.guarded([&] {
    rt.logger.Info("local media item add requested with filename", slog::String("localReference", localReference),
                   slog::String("fileName", fileName), slog::String("dateTime", dateTime),
                   slog::Int64("mediaType", mediaType), slog::String("collection", collection));
    return addLocalMediaItemInternal(ctx, {.LocalReference = localReference,
                                           .FileName = fileName,
                                           .DateTime = dateTime,
                                           .MediaType = mediaType,
                                           .Collections = {collection}});
  });
}

// Registers the item as the plain form does, then queues its row by id. The explicit queueing
// matters in manual mode, where registration alone leaves the row as NotQueued.
Error FoldersArea::AddLocalMediaItemToBackup(const Context& ctx, const std::string& localReference,
                                             const std::string& dateTime, int64_t mediaType,
                                             const std::string& collection) {
  return rt.guarded([&]() -> Error {
    if (Error err = addLocalMediaItemInternal(ctx, {.LocalReference = localReference,
                                                    .DateTime = dateTime,
                                                    .MediaType = mediaType,
                                                    .Collections = {collection}})) {
      return err;
    }
    // Registration reports success for a skipped item too, so the lookup decides whether there is
    // something to queue. No row means a warning and no error.
    auto medium = rt.repo->FindMediaByLocalReference(ctx, localReference);
    if (!medium) {
      rt.logger.Warn("local media item was not added; cannot add it to the upload queue",
                     slog::String("localReference", localReference));
      return {};
    }
    return rt.uploadService->AddUpload(ctx, medium->ID, *rt.observer);
  });
}

// Registers an entry with Imported set: the folder filter, the bucket and the matching against
// existing rows are passed over, and the named albums must exist already. The camera and video
// switches still apply and lead to Skipped.
orvanta::Result<ImportedEntry> FoldersArea::AddLocalMediaItemWithMetaData(
    const Context& ctx, const std::string& localReference, const std::string& dateTime, int64_t mediaType,
    const api::MediaMetaData* metaData, bool liked, const std::vector<std::string>& albumNames) {
  auto registered = registerLocalMediaItem(ctx, {.LocalReference = localReference,
                                                 .DateTime = dateTime,
                                                 .MediaType = mediaType,
                                                 .Collections = albumNames,
                                                 .MetaData = metaData,
                                                 .Imported = true,
                                                 .Liked = liked});
  if (!registered) return Fail(registered.error());
  // Registered also covers an entry whose row was stored by an earlier call.
  return *registered ? ImportedEntry::Registered : ImportedEntry::Skipped;
}

Error FoldersArea::AddLocalMediaItemFromBridge(const Context& ctx, std::string_view data) {
  ::bridge::LocalMediaItem item;
  // ParseFromArray takes an int length. The size is checked first because a larger one would not
  // survive the cast.
  if (data.size() > static_cast<size_t>(INT_MAX) || !item.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return Wrap(Error("proto: cannot parse bridge.LocalMediaItem: invalid wire format"),
                "decode local media bridge item");
  }
  return addBridgeLocalMediaItem(ctx, &item);
}

// The null check has to come before registrationOf, which takes a reference and reads the fields
// at once.
Error FoldersArea::addBridgeLocalMediaItem(const Context& ctx, const ::bridge::LocalMediaItem* item) {
  if (!item) return Error("local media bridge item is nil");
  return addLocalMediaItemInternal(ctx, registrationOf<localMediaRegistration>(*item));
}

Error FoldersArea::addPlatformLocalMediaItem(const Context& ctx, const ::platform::LocalMediaItemData* item) {
  if (!item) return Error("platform local media item is nil");
  return addLocalMediaItemInternal(ctx, registrationOf<localMediaRegistration>(*item));
}

// Drops the difference between registered and skipped, and passes on the error alone.
Error FoldersArea::addLocalMediaItemInternal(const Context& ctx, const localMediaRegistration& item) {
  auto registered = registerLocalMediaItem(ctx, item);
  return registered ? Error() : registered.error();
}

// Steps in order: type switches, folder filter, queue state, metadata, match with an existing row,
// insert, albums, grid event. The filters come before the writes to the media table, so a skipped
// item leaves no row. Returns false for a skip and true when a row holds the item, and undoes its
// own insert when the albums fail.
orvanta::Result<bool> FoldersArea::registerLocalMediaItem(const Context& ctx, const localMediaRegistration& item) {
  const std::string& reference = item.LocalReference;
  rt.logger.Debug("called AddLocalMediaItem", slog::String("localReference", reference),
                  slog::String("dateTime", item.DateTime), slog::Int64("mediaType", item.MediaType));
  Time ts = parseDateTime(item.DateTime);

  // The two switches cover exactly the photo and the video type. Another type, such as a motion
  // photo, passes even with both switched off.
  if (item.MediaType == platform::kMediaTypePhoto && !settings_.IsCameraEnabled()) {
    rt.logger.Debug("skipping photo because camera is disabled", slog::String("localReference", reference));
    return false;
  }
  if (item.MediaType == platform::kMediaTypeVideo && !settings_.IsVideoEnabled()) {
    rt.logger.Debug("skipping video because video backup is disabled", slog::String("localReference", reference));
    return false;
  }

  // A copy, since the folder filter below may shorten the list while the record is const.
  std::vector<std::string> collections = item.Collections;
  std::string bucket;
  // Imported entries name albums and not device folders, so they are not filtered and their bucket
  // stays empty.
  if (!item.Imported) {
    auto enabled = enabledLocalCollections(ctx, collections);
    if (!enabled) return Fail(enabled.error());
    if (!enabled->Enabled) {
      rt.logger.Debug("skipping because all collections are disabled",
                      slog::String("collections", listText(collections)), slog::String("localReference", reference));
      return false;
    }
    collections = std::move(enabled->Names);
    // The bucket is the first name left after filtering. With Screenshots disabled on iOS,
    // {"Screenshots", "Camera Roll"} gives the bucket "Camera Roll". A single empty name comes
    // back as an empty list and leaves the bucket empty.
    if (!collections.empty()) bucket = collections.front();
  }

  // Manual is the one mode that holds new rows back; every other mode stores them as Queued. A row
  // that is already known keeps its own state, because this value goes into the insert alone.
  const db::MediaState state =
      settings_.GetBackupMode() == db::kBackupModeManual ? db::MediaState::NotQueued : db::MediaState::Queued;

  Bytes metadata;
  if (item.MetaData) {
    auto encoded = db::EncodeMetaData(*item.MetaData);
    if (!encoded) return Fail(Wrap(encoded.error(), "failed to encode metadata"));
    metadata = std::move(*encoded);
    // A valid timestamp in the metadata wins over the caller's text. An invalid one is ignored and
    // the parsed text stays in force, while the metadata itself is stored either way.
    if (IsValidTimestamp(item.MetaData->Timestamp)) ts = item.MetaData->Timestamp;
  }

  const std::string name = nameForCollections(item.FileName, reference);

  // Has to run before the insert: a service-only row has no local reference to collide with, so
  // the insert would succeed and the same picture would appear twice.
  if (!item.Imported) {
    auto reconciled = updateLocalMediaLocation(ctx, reference, item.FileName, item.MediaType, ts, bucket);
    if (!reconciled) return Fail(reconciled.error());
    if (*reconciled) {
      // A matched row existed before, so this path ends without MediaAdded.
      if (collections.empty()) return true;
      auto medium = rt.repo->FindMediaByLocalReference(ctx, reference);
      // A row that waits for a manual backup gets no folder album, as a new one would not.
      if (!medium || medium->State == db::MediaState::NotQueued) return true;
      // The match has already handled the bucket's album. This pass goes over that name again and
      // adds the others: for {"Camera Roll", "Favourites"} it is what brings in "Favourites".
      if (Error err = associateMediaWithLocalCollections(ctx, medium->ID, name, collections)) {
        return Fail(Wrap(err, "associate reconciled local media with collections"));
      }
      return true;
    }
  }

  // From here on medium is either the row just inserted or the one found under the same reference.
  // The flag tells them apart, for the rollback and for the grid event.
  db::Medium medium;
  bool inserted = false;
  auto stored = rt.repo->InsertNotImported(ctx, reference, item.FileName, ts, item.MediaType, state, bucket, metadata,
                                           item.Hidden, item.Liked);
  if (stored) {
    medium = std::move(*stored);
    inserted = true;
    rt.logger.Info("added local item to DB", slog::String("localReference", reference),
                   slog::Int64("type", item.MediaType), slog::String("collection", bucket),
                   slog::String("ts", item.DateTime), slog::Int64("state", std::to_underlying(state)));
  } else if (db::IsConstraintError(stored.error())) {
    // Imported entries come here when they are imported again, since they skip the match above.
    rt.logger.Debug("local item already exists in our DB", slog::String("localReference", reference),
                    slog::Err(stored.error()));
    auto found = rt.repo->FindMediaByLocalReference(ctx, reference);
    // A constraint error need not stem from a duplicate reference. If no row has the reference,
    // something else refused the insert, and that is reported as an error.
    if (!found) {
      return Fail(Errorf("local item already exists in our DB, but cannot find by local reference {}", reference));
    }
    medium = std::move(*found);
    rt.logger.Info("found local item in our DB", slog::String("localReference", reference),
                   slog::Int64("type", item.MediaType), slog::String("collection", bucket),
                   slog::String("ts", item.DateTime), slog::Int64("state", std::to_underlying(state)));
    // The file behind a known row may have been replaced since its upload failed, so a recorded
    // failure is checked again.
    if (Error err = retryIfChanged(ctx, medium)) return err;
  } else {
    rt.logger.Error("failed to insert local item in our DB", slog::String("localReference", reference),
                    slog::Err(stored.error()));
    return Fail(stored.error());
  }

  Error collectionErr;
  if (!item.Imported) {
    // The state tested is the row's own, which for a row found above may differ from the state
    // computed for this call. A NotQueued row gets its bucket but no folder album.
    if (!collections.empty() && medium.State != db::MediaState::NotQueued) {
      collectionErr = Wrap(associateMediaWithLocalCollections(ctx, medium.ID, name, collections),
                           "associate local media with collections");
    }
  } else {
    // Imported albums are joined whatever the state is, in manual mode too.
    collectionErr = associateImportedMediaWithCollections(ctx, medium.ID, collections);
  }
  if (collectionErr) {
    // A row from an earlier call is not this call's to delete. It stays, and just the error goes
    // back.
    if (!inserted) return Fail(collectionErr);
    // Without this the new row would remain although the caller is told that the call failed. If
    // the deletion fails as well, both errors are returned, the album error first.
    if (Error err = rt.repo->DeleteMedia(ctx, medium.ID)) {
      return Fail(JoinErrors(
          {collectionErr, Wrap(err, fmt::format("roll back local media {} after collection failure", medium.ID))}));
    }
    return Fail(collectionErr);
  }

  // Sent last, so that the grid does not hear of a row that is then rolled back. A row that was
  // found and not inserted sends nothing.
  if (inserted) rt.observer->MediaAdded(medium);
  return true;
}

// Compares the fingerprint recorded with a content failure to that of the file as it is now.
// Without a recorded failure, or with equal fingerprints, nothing happens, so an unchanged file
// that could not be decoded is not tried over and over.
Error FoldersArea::retryIfChanged(const Context& ctx, const db::Medium& medium) {
  auto failed = rt.repo->GetUploadContentFailure(ctx, medium.ID);
  if (!failed) return failed.error();
  // The outer dereference opens the result and the inner one the optional failure, so the order of
  // the two tests matters.
  if (!*failed || **failed == FileFingerprint(medium.LocalReference.value_or(""))) return {};
  rt.logger.Info("file changed since it could not be decoded, trying it again", slog::Int64("id", medium.ID),
                 slog::String("file", medium.FileName));
  return rt.repo->RetryUploadContentFailure(ctx, medium.ID);
}

// ---- Collections ----

Result<FoldersArea::enabledCollections> FoldersArea::enabledLocalCollections(const Context& ctx,
                                                                             const std::vector<std::string>& names) {
  // No folder at all is not a disabled folder: the item may be registered, with an empty bucket
  // and no album. A lone empty text counts as no folder because the single-collection calls wrap
  // their argument in a list.
  if (names.empty() || (names.size() == 1 && names.front().empty())) return enabledCollections{{}, true};

  // On iOS the stored sync directories decide name by name, and a folder that is off merely drops
  // out of the list. Elsewhere the first name decides for the whole list.
  if (rt.platformName == "iOS") {
    auto folders = rt.repo->GetSyncDirectories(ctx);
    if (!folders) return Fail(folders.error());
    std::unordered_map<std::string, bool> enabledByDirectory;
    for (const db::SyncFolder& f : *folders) enabledByDirectory[f.Directory] = f.Enabled;
    enabledCollections result;
    for (const std::string& name : names) {
      auto it = enabledByDirectory.find(name);
      if (it == enabledByDirectory.end()) {
        // A folder met for the first time is stored as enabled, so this lookup can write to the
        // database.
        auto added = rt.repo->AddSyncDirectory(ctx, name, true);
        if (!added) return Fail(added.error());
        // Entered in the map too, so that a name that occurs twice in the list is not added twice.
        it = enabledByDirectory.emplace(name, true).first;
      }
      if (it->second) result.Names.push_back(name);
    }
    // One enabled folder is enough to register the item.
    result.Enabled = !result.Names.empty();
    return result;
  }

  if (allowedBuckets_) {
    std::optional<std::vector<std::string>> allowed = allowedBuckets_->Get();
    // No list or an empty list lets every folder through. With {"Holiday"} allowed,
    // {"Screenshots", "Holiday"} is refused because its first name is missing from the list, while
    // {"Holiday", "Screenshots"} passes and keeps both names.
    if (allowed && !allowed->empty() && std::find(allowed->begin(), allowed->end(), names.front()) == allowed->end()) {
      return enabledCollections{{}, false};
    }
  }
  return enabledCollections{names, true};
}

// Looks for a row that already stands for this file, first by reference, then among service-only
// rows by file name, type and capture second. True means that such a row was updated; false leaves
// the insert to the caller.
Result<bool> FoldersArea::updateLocalMediaLocation(const Context& ctx, const std::string& localReference,
                                                   const std::string& fileName, int64_t mediaType, const Time& ts,
                                                   const std::string& bucket) {
  const std::string name = nameForCollections(fileName, localReference);
  // An empty reference names no file and must not pick up a row that happens to store an empty
  // text.
  if (!localReference.empty()) {
    if (auto existing = rt.repo->FindMediaByLocalReference(ctx, localReference)) {
      if (Error err = updateExistingLocalMediaReferenceAndCollection(ctx, existing->ID, localReference, bucket, name)) {
        return Fail(err);
      }
      if (Error err = retryIfChanged(ctx, *existing)) return Fail(err);
      return true;
    }
  }
  // The second way needs both a name and a known time. With one of them missing, the item gets a
  // row of its own.
  if (fileName.empty() || ts.IsZero()) return false;

  // Whole seconds in UTC: Unix seconds, which drop the fraction and ignore the offset.
  const int64_t second = ts.Unix();
  // The first candidate that fits is taken. 10:00:00.250Z and 12:00:00.9+02:00 fall into the same
  // second and match; 10:00:01Z does not. Candidates without a time are passed over.
  for (const db::Medium& candidate : rt.repo->FindRemoteOnlyByFileName(ctx, fileName)) {
    if (candidate.Type != mediaType || !candidate.Ts || candidate.Ts->Unix() != second) continue;
    rt.logger.Info("local media filename/timestamp match: updating reference and collection",
                   slog::String("localReference", localReference), slog::String("fileName", fileName),
                   slog::Int64("existingId", candidate.ID), slog::String("collection", bucket));
    if (Error err = updateExistingLocalMediaReferenceAndCollection(ctx, candidate.ID, localReference, bucket, name)) {
      return Fail(err);
    }
    return true;
  }
  return false;
}

// Points the row at the file's present place and adds it to the folder's album. Unchanged values
// are not written again. The steps are separate writes, so an error in a later one leaves the
// earlier ones in place.
Error FoldersArea::updateExistingLocalMediaReferenceAndCollection(const Context& ctx, int64_t id,
                                                                  const std::string& localReference,
                                                                  const std::string& bucket, const std::string& name) {
  auto medium = rt.repo->FindMediaById(ctx, id);
  if (!medium) return Errorf("media not found: {}", id);
  // A service-only row has no reference. An empty optional differs from every text, so the
  // reference is written then too.
  if (medium->LocalReference != localReference) {
    if (Error err = rt.repo->SetMediaLocalReferenceById(ctx, id, localReference)) {
      return Wrap(err, "failed to update local reference");
    }
  }
  // An empty bucket means that the folder is unknown this time, and it does not erase the stored
  // one.
  if (!bucket.empty() && bucket != medium->LocalBucket) {
    if (Error err = rt.repo->SetMediaLocalBucketById(ctx, id, bucket))
      return Wrap(err, "failed to update local bucket");
  }
  // The bucket above is updated in any state, but a row waiting for a manual backup joins no
  // album.
  if (bucket.empty() || medium->State == db::MediaState::NotQueued) return {};
  platform::LocalMediaItem item;
  item.Name = name;
  item.Collection = bucket;
  return rt.uploadService->CreateCollectionForMedia(ctx, item, id);
}

// Stops at the first failure and leaves the albums handled before it as they are; the caller
// decides about the row. The file name goes along because it has a say in whether an album is
// made.
Error FoldersArea::associateMediaWithLocalCollections(const Context& ctx, int64_t id, const std::string& name,
                                                      const std::vector<std::string>& collections) {
  for (const std::string& collection : collections) {
    platform::LocalMediaItem item;
    item.Name = name;
    item.Collection = collection;
    if (Error err = rt.uploadService->CreateCollectionForMedia(ctx, item, id)) return err;
  }
  return {};
}

// Unlike folder albums, these are not created here: a name without an album is an error. Names
// before the missing one are joined already, which the caller undoes by deleting a row that it has
// just inserted.
Error FoldersArea::associateImportedMediaWithCollections(const Context& ctx, int64_t id,
                                                         const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // The user's own active album, as the import's albums were made (InsertNewCollectionsBulk).
    auto found = rt.repo->FindOwnCollectionByName(ctx, name);
    if (!found) return Wrap(found.error(), fmt::format("find imported collection {}", Quote(name)));
    if (!*found) return Errorf("imported collection not found: {}", Quote(name));
    const db::Collection& album = **found;
    // A constraint error is taken as membership that exists already, so importing an entry again
    // succeeds.
    if (Error err = rt.repo->AddMediaToCollection(ctx, album.ID, id); err && !db::IsConstraintError(err)) {
      return Wrap(err, fmt::format("add media {} to imported collection {}", id, Quote(name)));
    }
    // The first medium of an album without a cover becomes its cover; later ones leave it alone.
    if (!album.CoverMediaID) {
      if (Error err = rt.repo->UpdateCoverId(ctx, id, album.ID)) {
        return Wrap(err, fmt::format("set cover for imported collection {}", Quote(name)));
      }
    }
  }
  return {};
}

// ---- Queueing and removing ----

Error FoldersArea::AddToBackup(int64_t id) {
  return rt.guarded([&] {
    rt.logger.Debug("called AddToBackup", slog::Int64("id", id));
    // The caller passes no context, so it cannot cancel the queueing.
    return MeasureDurationE(rt.logger, "AddToBackup",
                            [&] { return rt.uploadService->AddUpload(Context::Background(), id, *rt.observer); });
  });
}

Error FoldersArea::AddToBackupBulk(const IDList& ids) {
  return rt.guarded([&] {
    std::vector<int64_t> list;
    // The clamp keeps a negative size from turning into a huge reservation in the cast to size_t.
    list.reserve(static_cast<size_t>(std::max<int64_t>(ids.Size(), 0)));
    for (int64_t i = 0; i < ids.Size(); ++i) list.push_back(ids.Get(i));
    rt.logger.Debug("called AddToBackupBulk", slog::String("idList", fmt::format("[{}]", fmt::join(list, " "))));
    return MeasureDurationE(rt.logger, "AddToBackupBulk", [&]() -> Error {
      const Context ctx = Context::Background();
      for (int64_t id : list) {
        // Ids queued before the failing one stay queued, and those after it are not tried.
        if (Error err = rt.uploadService->AddUpload(ctx, id, *rt.observer)) return err;
      }
      return {};
    });
  });
}

// Takes the references as one joined text and handles them one by one. An error ends the walk, and
// what was removed before it stays removed.
Error FoldersArea::RemoveLocalMediaItems(const Context& ctx, const std::string& localReferences) {
  rt.logger.Debug("called RemoveLocalMediaItems", slog::Int64("size", static_cast<int64_t>(localReferences.size())));
  std::string_view rest = localReferences;
  while (true) {
    const size_t cut = rest.find(kReferenceSeparator);
    // For the last part cut is npos, and substr then takes the whole rest.
    const std::string reference(rest.substr(0, cut));
    // An empty part names no file: the empty reference must not select a row.
    if (!reference.empty()) {
      auto medium = rt.repo->FindMediaByLocalReference(ctx, reference);
      // A row with a remote id still stands for a file on the service, so it loses just its local
      // reference. Otherwise the row goes, and a reference without a row is no error.
      if (medium && medium->RemoteID) {
        if (Error err = rt.repo->SetMediaLocalReferenceById(ctx, medium->ID, std::nullopt)) {
          return Wrap(err, "clear stale local reference");
        }
        // Sent for a cleared reference; the deletion branch does not notify the grid itself.
        rt.observer->ReloadGrid();
      } else if (Error err = rt.repo->DeleteNotImported(ctx, {reference})) {
        rt.logger.Error("failed to delete local item from DB", slog::Err(err));
        return err;
      }
    }
    // Has to come before the prefix is removed: npos plus the three separator characters would
    // wrap around to 2.
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + kReferenceSeparator.size());
  }
  return {};
}

}  // namespace orvanta::core
