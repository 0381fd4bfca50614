// The import of one found row (UploadService::ImportNotImportedMediaItem): hashes, the merge into
// a row with the same content, the folder album, the metadata record and the row's state.
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "crypto/hash.h"
#include "crypto/keys.h"
#include "db/repo.h"
#include "media_cache/provider.h"
#include "photo/metadata.h"
#include "platform/platform.h"
#include "sync/ente_sidecar.h"
#include "sync/upload_service.h"
#include "utils/date.h"
#include "utils/date_text.h"
#include "utils/text.h"

namespace orvanta::sync {
namespace {

// Folders whose whole collection text, in lower case, never becomes an album.
constexpr std::array<std::string_view, 7> kNonAlbumFolders = {"camera", "photos",    "movies", "pictures",
                                                              "videos", "downloads", "dcim"};

// The first row of a hash lookup other than `id`; null when the hash is the row's alone.
const db::Medium* otherCarrier(const db::HashDuplicates& found, int64_t id) {
  // The returned pointer points into found.Duplicates, so the lookup result has to outlive its
  // use. The row's own ID is skipped because the list may name the row that was just looked up.
  if (found.Unique) return nullptr;
  auto it =
      std::find_if(found.Duplicates.begin(), found.Duplicates.end(), [&](const db::Medium& m) { return m.ID != id; });
  return it == found.Duplicates.end() ? nullptr : &*it;
}

// Views the bytes without copying them, so the text is valid only as long as the optional it was
// made from. Without a value it is an empty view.
std::string_view bytesText(const std::optional<Bytes>& b) {
  if (!b) return {};
  return {reinterpret_cast<const char*>(b->data()), b->size()};
}

}  // namespace

// Separates a file that is gone from one that cannot be looked at right now.
// ImportNotImportedMediaItem deletes the row on true, so a wider test here would drop rows over a
// permission error.
bool LocalFileGone(const Error& lookupError) { return Is(lookupError, ErrorKind::NotExist); }

// Files the medium under an album named after its folder. Having no album is a success, not an
// error, so the early returns give an empty Error.
Error UploadService::CreateCollectionForMedia(const Context& ctx, const platform::LocalMediaItem& item,
                                              int64_t mediaId) {
  if (item.Collection.empty()) return {};
  // Matches anywhere in the name and in any ASCII case, so both "Burst_0001.jpg" and
  // "IMG_0001_bUrSt.jpg" get no album.
  if (ToLowerAscii(item.Name).find("burst") != std::string::npos) return {};
  // Lower case serves the comparison alone; the album gets the collection text as it is spelled.
  // The whole text is compared, so "DCIM" is skipped while "DCIM|||Camera" becomes an album.
  const std::string folder = ToLowerAscii(item.Collection);
  if (std::find(kNonAlbumFolders.begin(), kNonAlbumFolders.end(), folder) != kNonAlbumFolders.end()) return {};

  auto album = repo_->FindOrCreateCollection(ctx, item.Collection, crypto::NewKey(), std::nullopt);
  if (!album) return album.error();
  // A constraint error means the medium is a member already, so filing it again succeeds and a
  // retried import does not trip here.
  if (Error err = repo_->AddMediaToCollection(ctx, album->ID, mediaId); err && !db::IsConstraintError(err)) {
    return err;
  }
  // Sets the cover only while the album has none, so the medium filed first keeps that place when
  // others follow.
  if (!album->CoverMediaID) return repo_->UpdateCoverId(ctx, mediaId, album->ID);
  return {};
}

// Yields one of three successes: no value when the file is gone, another row when the content is
// already known, or this row completed. The platform item handed in is ignored, as its missing
// name shows; the file is looked up again below so that the import works from its present state.
Result<std::optional<db::Medium>> UploadService::ImportNotImportedMediaItem(const Context& ctx,
                                                                            const db::Medium& medium,
                                                                            const platform::LocalMediaItem&,
                                                                            const std::string& mode,
                                                                            UploadSource& source) {
  if (!medium.LocalReference) return Fail(Errorf("local reference is nil id={}", medium.ID));
  const std::string& reference = *medium.LocalReference;

  auto found = platform_->LocalMediaItem(reference);
  if (!found) {
    // Any failure but a missing file leaves the row alone, so the import can be tried again, for
    // instance once a locked folder is readable.
    if (!LocalFileGone(found.error())) {
      return Fail(Wrap(found.error(), fmt::format("failed to get local media item {}", reference)));
    }
    logger_.Error("failed to get local media item apparently its gone now", slog::String("local_reference", reference),
                  slog::Err(found.error()));
    // The row goes and the path is forgotten with it. The caller sees a success without a value,
    // since a vanished file is no failure of the import.
    if (Error err = repo_->DeleteMedia(ctx, medium.ID)) return Fail(err);
    if (Error err = repo_->ForgetLocalFile(ctx, reference)) return Fail(err);
    return std::nullopt;
  }
  platform::LocalMediaItem item = std::move(*found);

  // Checked before the reader is dereferenced for hashing.
  if (!source.Reader) return Fail(Errorf("failed to calculate xxh3Hash for item {}: no reader", item.Name));
  // A plain file is hashed between two looks at its version: one that changes meanwhile is still
  // being written, and its hashes describe no content it holds.
  std::optional<FileVersion> version;
  // Without a staging directory the source is read in place, where others can write to it, so its
  // version is taken first. A staged copy skips both looks and leaves version empty.
  if (source.StagingDirectory().empty()) {
    auto before = CurrentFileVersion(source.LocalReference);
    if (!before) return Fail(Wrap(before.error(), fmt::format("failed to calculate xxh3Hash for item {}", item.Name)));
    version = *before;
  }
  auto digests = crypto::HashReader(*source.Reader);
  if (!digests) return Fail(Wrap(digests.error(), fmt::format("failed to calculate xxh3Hash for item {}", item.Name)));
  if (version) {
    auto after = CurrentFileVersion(source.LocalReference);
    // A version that can no longer be read counts as a change too. Returning here comes before the
    // hashes reach the database, so none of this attempt is stored.
    if (!after || *after != *version) {
      return Fail(ContentChangedError(fmt::format("file {} changed while it was hashed", reference)));
    }
  }
  // Leaves on the source the version the hashes belong to; for a staged copy it holds no value.
  source.Hashed = version;
  const uint64_t xxh3 = crypto::XxHash3ToUint64(digests->Xxh3);

  // Has to come before the duplicate lookups: handleDuplicate carries the albums of this row over
  // to the existing one, and the folder album is among them only if it was made by then.
  if (Error err = CreateCollectionForMedia(ctx, item, medium.ID)) {
    return Fail(Wrap(err, fmt::format("failed to associate item to local collection {}", reference)));
  }

  auto byXxh3 = repo_->SetXxh3OrFindDuplicates(ctx, medium.ID, xxh3);
  if (!byXxh3) return Fail(byXxh3.error());
  // A hit ends the import before any metadata is read. The pointer refers into byXxh3, and
  // handleDuplicate takes its row by value, so it works on a copy.
  if (const db::Medium* existing = otherCarrier(*byXxh3, medium.ID)) {
    logger_.Debug("same xxHash detected", slog::String("local_reference", reference), slog::String("name", item.Name));
    return handleDuplicate(ctx, *existing, medium);
  }

  // A failing SHA-1 lookup counts as no other row carrying the hash.
  if (auto bySha1 = repo_->SetSha1OrFindDuplicates(ctx, medium.ID, digests->Sha1)) {
    // Reached when no other row has the xxh3 hash. It catches a row that is known by its SHA-1
    // alone, such as one that came from the service.
    if (const db::Medium* existing = otherCarrier(*bySha1, medium.ID)) {
      logger_.Debug("same sha1 detected, setting local reference", slog::String("local_reference", reference),
                    slog::String("name", medium.FileName));
      return handleDuplicate(ctx, *existing, medium);
    }
  }

  // May also fill item.DateAdded, since the item is passed by reference and changed there.
  auto record = readImportRecord(ctx, medium, item, source);
  if (!record) return Fail(record.error());
  const api::MediaMetaData& md = *record;
  const bool debug = logger_.Enabled(slog::LevelDebug);

  const int64_t size = source.Reader->Size();
  auto row = repo_->SetImportInfo(ctx, medium.ID,
                                  {.MediaType = medium.Type,
                                   .FileName = item.Name,
                                   .FileSize = size,
                                   .Height = md.Height,
                                   .Width = md.Width,
                                   .Position = md.GpsCoords,
                                   .Camera = md.Device,
                                   .CaptureTime = md.Timestamp,
                                   .Xxh3 = xxh3,
                                   .Sha1 = digests->Sha1,
                                   .Photo = md.PhotoMetaData,
                                   .Video = md.VideoMetaData,
                                   .Description = md.Description});
  if (!row) return Fail(Wrap(row.error(), fmt::format("failed to add upload to local media item {}", reference)));
  // The returned row carries the reference the lookup just gave, not the staged path the bytes may
  // have been read from.
  row->LocalReference = item.LocalReference;

  // Exactly one mode queues; other mode texts, the empty one included, leave the row not queued.
  const bool queue = mode == db::kBackupModeAll;
  const db::MediaState state = queue ? db::MediaState::Queued : db::MediaState::NotQueued;
  // The scan files a row in the state of the mode already: a write that changes nothing would
  // only cost the state indexes their pages again.
  if (row->State != state) {
    // Writes to the database but not to row, so the caller gets the state from before: a row that
    // was NotQueued and is queued here still comes back as NotQueued.
    if (Error err = repo_->SetMediaState(ctx, medium.ID, state)) {
      return Fail(Wrap(err, fmt::format("failed to set media state to scanned for item {}", medium.ID)));
    }
  }
  if (debug) {
    if (queue) {
      logger_.Debug("added upload", slog::String("local_reference", item.LocalReference),
                    slog::Int64("type", medium.Type), slog::Int64("size", size), slog::String("metadata", md.String()));
    } else {
      logger_.Debug("added ignored", slog::Int64("id", medium.ID), slog::String("item", item.LocalReference),
                    slog::Int64("type", medium.Type), slog::Int64("size", size), slog::String("metadata", md.String()));
    }
  }
  return std::optional<db::Medium>(std::move(*row));
}

// Builds the record from several sources in a fixed order: the file's own metadata, then the
// record stored with the row, then the sidecar. Steps after the first override or fill what is
// there, so changing the order changes which source wins. The time falls back to the name, the
// date added and finally now.
Result<api::MediaMetaData> UploadService::readImportRecord(const Context& ctx, const db::Medium& medium,
                                                           platform::LocalMediaItem& item, UploadSource& source) {
  // Gives the fallback at the end a date to parse when the platform supplied none; the row's time
  // is written as RFC 3339 because that is how it is read back.
  if (item.DateAdded.empty() && medium.Ts && IsValidTimestamp(*medium.Ts)) item.DateAdded = medium.Ts->RFC3339();

  // Hashing has read the reader to its end, so it must go back to the start before a photo is
  // parsed. A failing reset is logged and the import goes on.
  if (Error err = source.Reader->Reset()) logger_.Error("failed to reset original reader", slog::Err(err));
  // The readers see the path actually read; the row keeps its own reference.
  platform::LocalMediaItem readItem = item;
  readItem.LocalReference = source.LocalReference;
  api::MediaMetaData md;
  if (medium.Type == platform::kMediaTypeVideo) {
    auto video = mediaProvider_->GetVideoMetaData(ctx, readItem);
    if (!video) return Fail(video.error());
    md = std::move(*video);
  } else {
    // Photo parsing needs to seek, which the reader's interface does not promise, so it is asked
    // at run time; a stream without it is an error and not a crash.
    auto* seeker = dynamic_cast<ReadSeeker*>(source.Reader.get());
    if (!seeker) return Fail(Errorf("original photo reader does not support seeking: {}", item.Name));
    auto photo = photo::ExtractPhotoMetaData(ctx, readItem, *platform_, *seeker);
    if (!photo) return Fail(photo.error());
    md = std::move(*photo);
  }
  // A zero in either dimension means the content could not be understood, and the error kind lets
  // callers tell this from a failing read.
  if (md.Width == 0 || md.Height == 0) {
    return Fail(Error(fmt::format("failed to detect width/height {} -> {}", *medium.LocalReference, item.Name),
                      ErrorKind::Undecodable));
  }
  const bool debug = logger_.Enabled(slog::LevelDebug);
  if (debug) {
    logger_.Debug("found metadata for item", slog::String("metadata", bytesText(medium.MetaData)),
                  slog::String("parsed", md.String()));
  }

  // A record stored by an earlier intake (an archive import) wins for what it knows.
  if (medium.MetaData) {
    auto stored = db::DecodeMetaData(*medium.MetaData);
    // A stored record that cannot be decoded fails the import instead of being dropped, because
    // SetImportInfo would otherwise store a new record without what the old one knew.
    if (!stored) return Fail(Errorf("failed to decode metadata for item {}", item.Name));
    if (debug) {
      logger_.Debug("found metadata for item", slog::String("metadata", stored->String()),
                    slog::String("parsed", md.String()));
    }
    // Fields are taken one by one: an invalid time, a missing position or an empty description
    // leaves the file's value in place.
    if (IsValidTimestamp(stored->Timestamp)) md.Timestamp = stored->Timestamp;
    if (stored->GpsCoords) md.GpsCoords = stored->GpsCoords;
    if (stored->Description && !stored->Description->empty()) md.Description = stored->Description;
  }

  // Gets item and not readItem, so the sidecar is looked for beside the row's own reference rather
  // than in a staging directory.
  checkForEnteMetadata(item, md);

  // Tried only when no source above gave a time. Now is the last resort, so the record does not
  // leave here with a zero time.
  if (md.Timestamp.IsZero()) {
    if (auto fromName = ExtractTimeFromName(item.Name)) {
      md.Timestamp = *fromName;
    } else if (auto added = Time::ParseRFC3339(item.DateAdded)) {
      md.Timestamp = *added;
    } else {
      md.Timestamp = Time::Now();
    }
  }
  return md;
}

// Settles a row whose content another row already has. If the existing row is on the service, it
// takes over the duplicate's albums, file path and bucket, and the duplicate is deleted; its state
// is not touched. It comes back as the result, changed in memory in step with the database.
Result<std::optional<db::Medium>> UploadService::handleDuplicate(const Context& ctx, db::Medium existing,
                                                                 const db::Medium& duplicate) {
  logger_.Debug("found duplicate", slog::String("original", existing.String()),
                slog::String("duplicate", duplicate.String()));
  if (!existing.RemoteID) {
    // A row not on the service may still go (its file gone) without its content ever being sent:
    // nothing is folded into it. The copy's row goes and its path is forgotten, so that the next
    // scan hands the copy on again, by when the other row is on the service or gone.
    logger_.Debug("duplicate of a row not on the service; leaving the copy for a later scan",
                  slog::Int64("original", existing.ID), slog::Int64("duplicate", duplicate.ID));
    if (Error err = repo_->DeleteMedia(ctx, duplicate.ID)) {
      return Fail(Wrap(err, fmt::format("failed to delete media {}", duplicate.ID)));
    }
    if (duplicate.LocalReference) {
      if (Error err = repo_->ForgetLocalFile(ctx, *duplicate.LocalReference)) return Fail(err);
    }
    // The existing row is returned as it was, with its own path and bucket.
    return std::optional<db::Medium>(std::move(existing));
  }
  // Read before the duplicate is deleted, as its memberships are found through its ID.
  auto collections = repo_->GetCollectionsForMedium(ctx, duplicate.ID);
  if (!collections) {
    return Fail(Wrap(collections.error(), fmt::format("failed to get collections for duplicate {}", duplicate.ID)));
  }
  for (int64_t collection : *collections) {
    Error err = repo_->AddMediaToCollection(ctx, collection, existing.ID);
    // The existing row is in this album already, which is the wanted outcome, so the loop goes on
    // to the next one. Other errors stop the merge while the duplicate still exists.
    if (db::IsConstraintError(err)) {
      logger_.Debug("collection already contains media", slog::Int64("collection", collection),
                    slog::String("media", duplicate.String()));
      continue;
    }
    if (err) return Fail(err);
  }
  if (Error err = repo_->DeleteMedia(ctx, duplicate.ID)) {
    return Fail(Wrap(err, fmt::format("failed to delete media {}", duplicate.ID)));
  }
  // The existing row now points at the newest copy. Two equal references need no write, and a
  // duplicate without one does not erase the path that is known.
  if (duplicate.LocalReference && existing.LocalReference != duplicate.LocalReference) {
    if (Error err = repo_->SetMediaLocalReferenceById(ctx, existing.ID, duplicate.LocalReference)) {
      return Fail(Wrap(err, fmt::format("failed to set local reference for original media {}", existing.ID)));
    }
    existing.LocalReference = duplicate.LocalReference;
  }
  // An empty bucket does not overwrite one that is set: "Trip" stays when the copy brings none.
  if (!duplicate.LocalBucket.empty() && duplicate.LocalBucket != existing.LocalBucket) {
    if (Error err = repo_->SetMediaLocalBucketById(ctx, existing.ID, duplicate.LocalBucket)) {
      return Fail(Wrap(err, fmt::format("failed to set local bucket for original media {}", existing.ID)));
    }
    existing.LocalBucket = duplicate.LocalBucket;
  }
  return std::optional<db::Medium>(std::move(existing));
}

}  // namespace orvanta::sync
