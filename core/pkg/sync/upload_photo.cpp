// The upload of one imported row (UploadService::UploadMediaItem) and of a photo
// (UploadService::UploadPhoto): representations, the create request, the encrypted transfer,
// the confirmation and the confirmed record stored on the row.
#include "sync/upload_photo.h"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "api/api.h"
#include "api/metadata_codec.h"
#include "api/rest.h"
#include "crypto/envelope.h"
#include "crypto/keys.h"
#include "db/repo.h"
#include "media_cache/provider.h"
#include "platform/media_type.h"
#include "platform/types.h"
#include "sync/elapsed.h"
#include "sync/upload_service.h"
#include "utils/retry.h"

namespace orvanta::sync {
namespace {

// The metadata format of the records this client writes.
constexpr int64_t kMetaDataFormat = 3;
// Attempts of the confirmation.
constexpr int kConfirmAttempts = 3;
// Both the create request and the confirmation are checked for this status in a successful result,
// not through refusedStatus. It ends the upload with an empty optional instead of an error.
constexpr int kStatusConflict = 409;
// Unlike the conflict, this one is looked for in the error of the create request.
constexpr int kStatusInsufficientStorage = 507;

// Puts the row's local reference back when the upload ends, whichever way.
class LocalReferenceRestorer {
 public:
  // The exchange puts the temporary reference on the row and keeps the old one in a single step;
  // an empty old value is kept and restored as empty.
  LocalReferenceRestorer(db::Medium& medium, std::optional<std::string> during)
      : medium_(medium), saved_(std::exchange(medium.LocalReference, std::move(during))) {}
  ~LocalReferenceRestorer() { medium_.LocalReference = std::move(saved_); }
  // A copy would write the saved reference back a second time.
  LocalReferenceRestorer(const LocalReferenceRestorer&) = delete;
  LocalReferenceRestorer& operator=(const LocalReferenceRestorer&) = delete;

 private:
  // Held by reference, so the row must outlive the restorer.
  db::Medium& medium_;
  std::optional<std::string> saved_;
};

// A reader handed to the representation map and the transfer without giving up its owner's
// ownership: the upload source owns it and outlives every use within one upload.
std::shared_ptr<media::ReadCloserWithSize> borrowed(media::ReadCloserWithSize* reader) {
  // The aliasing constructor with an empty owner gives a pointer with use count 0: its copies
  // never delete the reader, and none may be used once the source is gone.
  return std::shared_ptr<media::ReadCloserWithSize>(std::shared_ptr<void>(), reader);
}

// The status of a refused request, when it is an unexpected status of the service.
int refusedStatus(const Error& err) {
  // Other kinds of failure give 0, which equals none of the statuses compared here.
  const auto* rest = As<api::RestClientError>(err);
  return rest ? rest->StatusCode : 0;
}

std::string joinedImageExtensions() {
  std::string out;
  for (std::string_view ext : platform::ImageExtensions()) {
    if (!out.empty()) out += ", ";
    out += ext;
  }
  return out;
}

}  // namespace

// Sizes are those after encryption, because the encrypted bytes are what is sent. UploadFiles
// computes each file's Size the same way, so the announced and the transferred sizes agree.
api::UploadSizes PhotoPreProcessResult::UploadSizes() const {
  api::UploadSizes sizes;
  for (const auto& [name, reader] : FileMap) sizes[name] = crypto::EncryptedSize(reader->Size());
  return sizes;
}

// Follows the addresses in the service's answer, not FileMap: an address without a prepared file
// fails the whole call, while a prepared file without an address is left out. For remote id "17"
// and representation "orig" the storage key is "17/orig" and the progress key "photo_orig".
Result<sync::UploadFiles> PhotoPreProcessResult::UploadFiles(const std::map<std::string, std::string>& uploadUrls,
                                                             const std::string& namePrefix,
                                                             const std::string& remoteId) const {
  sync::UploadFiles files;
  for (const auto& [rep, url] : uploadUrls) {
    auto it = FileMap.find(rep);
    if (it == FileMap.end()) return Fail(Errorf("no prepared file for representation {}", rep));
    std::shared_ptr<media::ReadCloserWithSize> reader = it->second;
    UploadFile file;
    // The captured shared pointer lets the entry outlive FileMap, except for a borrowed reader,
    // which still depends on its source. Every call returns the same reader, not a fresh one, so
    // its read position is shared.
    file.openSource = [reader]() -> Result<std::shared_ptr<media::ReadCloserWithSize>> { return reader; };
    file.Name = namePrefix + "_" + rep;
    file.Url = url;
    file.S3Key = remoteId + "/" + rep;
    file.Size = crypto::EncryptedSize(reader->Size());
    file.ProgressKey = "photo_" + rep;
    files.UploadFiles.push_back(std::move(file));
  }
  return files;
}

// Builds the list with UploadFiles and then sets the same header choice, which comes from the
// service's answer, on every file.
Result<sync::UploadFiles> PhotoPreProcessResult::UploadFilesWithChecksumHeader(
    const std::map<std::string, std::string>& uploadUrls, const std::string& namePrefix, const std::string& remoteId,
    bool useChecksumHeader) const {
  auto files = UploadFiles(uploadUrls, namePrefix, remoteId);
  if (!files) return files;
  for (UploadFile& f : files->UploadFiles) f.UseXXH3ChecksumHeader = useChecksumHeader;
  return files;
}

// Builds the request without sending it. The media type is a parameter of its own, so the caller
// must first bring the metadata's type in line with it; Liked and Hidden are also left to the
// caller.
Result<api::CreateMediaRequest> preparePhotoUploadRequest(const PhotoPreProcessResult& prepared,
                                                          api::ID collectionId, std::span<const uint8_t> mediaKey,
                                                          std::span<const uint8_t> collectionKey,
                                                          api::MediaType mediaType) {
  auto encoded = api::MetadataCodec().Encode(prepared.MetaData);
  if (!encoded) return Fail(encoded.error());
  // Two layers: the metadata is encrypted with the media key, and the media key with the
  // collection key. Reading the metadata back therefore takes the collection key first.
  auto cryMeta = crypto::Encrypt(*encoded, mediaKey);
  if (!cryMeta) return Fail(Wrap(cryMeta.error(), "error encrypting metadata"));
  auto cryKey = crypto::Encrypt(mediaKey, collectionKey);
  if (!cryKey) return Fail(Wrap(cryKey.error(), "error encrypting key"));

  api::CreateMediaRequest request;
  request.MetaDataFormat = kMetaDataFormat;
  request.CollectionId = collectionId;
  request.CryMeta = std::move(*cryMeta);
  request.CryKey = std::move(*cryKey);
  request.Type = mediaType;
  request.UploadSizes = prepared.UploadSizes();
  request.AspectRatio = prepared.MetaData.AspectRatio();
  request.Timestamp = prepared.MetaData.Timestamp;
  // A motion photo carries its video inside the still; a live photo's sidecar is "live_orig".
  request.Format = mediaType == api::MediaType::LivePhoto && !prepared.FileMap.contains("live_orig") ? 1 : 0;
  return request;
}

// Videos go to uploadVideoItem, photos and live photos to UploadPhoto, and other types fail before
// any request is made. A photo the service already has counts as success, although its row is
// deleted.
Error UploadService::UploadMediaItem(const Context& ctx, db::Medium& medium, UploadObserver& observer,
                                     UploadSource& source) {
  const auto start = std::chrono::steady_clock::now();
  // Until this method returns, the row names the source's file. UploadPhoto relies on that for the
  // file names and for the check that the file is unchanged.
  LocalReferenceRestorer restorer(medium, source.LocalReference);
  if (Error err = source.Reader->Reset()) return err;

  const std::string reference = medium.LocalReference.value_or("");
  if (medium.Type == platform::kMediaTypeVideo) {
    return uploadVideoItem(ctx, medium, observer, *source.Reader, source.Hashed, start);
  }
  if (medium.Type != platform::kMediaTypePhoto && medium.Type != platform::kMediaTypeLivePhoto) {
    return Errorf("file {} is not supported, supported formats include: {}", reference, joinedImageExtensions());
  }

  logger_.Debug("uploading photo", slog::Int64("id", medium.ID), slog::String("name", medium.FileName),
                slog::Int64("size", medium.LocalSize.value_or(0)), slog::String("localReference", reference));
  const auto photoStart = std::chrono::steady_clock::now();
  auto uploaded = UploadPhoto(ctx, medium, &observer, borrowed(source.Reader.get()), source.Hashed);
  if (!uploaded) {
    // A failed release is only logged, so that the caller still gets the error that ended the
    // upload.
    if (Error err = mediaProvider_->ReleaseAllMediaKeys(ctx, medium.ID)) logger_.Warn(err.Text());
    // A file that changed under the upload is tried again later: no failure to show.
    if (!IsContentChanged(uploaded.error())) observer.Error(medium.ID, uploaded.error());
    return uploaded.error();
  }
  // An empty optional means the service answered with a conflict. The row is removed and its keys
  // released; the observer is not told Uploaded, since this row was not what got stored.
  if (!*uploaded) {
    if (Error err = repo_->DeleteMedia(ctx, medium.ID)) logger_.Error(err.Text());
    if (Error err = mediaProvider_->ReleaseAllMediaKeys(ctx, medium.ID)) logger_.Error(err.Text());
    logger_.Warn("photo is already uploaded", slog::Int64("id", medium.ID), slog::String("name", medium.FileName));
    return {};
  }
  observer.Uploaded(medium.ID);
  logger_.Info("uploaded photo", slog::Int64("id", medium.ID), slog::String("name", medium.FileName),
               slog::Int64("size", medium.LocalSize.value_or(0)), slog::String("remoteId", (*uploaded)->String()),
               slog::String("duration", ElapsedMs(photoStart)));

  logger_.Debug("uploading took ", slog::Int64("id", medium.ID), slog::String("localRef", reference),
                slog::String("duration", ElapsedMs(start)));
  // The photo is already confirmed and stored on the row here, so a failure is logged and does not
  // turn the upload into a failed one.
  if (Error err = repo_->MarkCollectionsDirtyByCoverMedia(ctx, medium.ID)) {
    logger_.Warn("failed to mark collections dirty by cover media", slog::Int64("id", medium.ID), slog::Err(err));
  }
  return {};
}

// Returns the remote id when the photo is on the service, an empty optional on a conflict, and an
// error otherwise. The order is fixed: settle the old announcement, prepare, announce, record,
// send, check the file, record checksums, confirm. The observer may be null.
Result<std::optional<api::ID>> UploadService::UploadPhoto(const Context& ctx, db::Medium& medium,
                                                          UploadObserver* observer,
                                                          std::shared_ptr<media::ReadCloserWithSize> reader,
                                                          const std::optional<FileVersion>& hashed) {
  const std::optional<api::ID> collectionId = repo_->GetDefaultCollectionId(ctx);
  const Bytes collectionKey = repo_->GetDefaultCollectionKey(ctx);
  // Each attempt gets a new key. An earlier announcement that can still be finished uses the key
  // recorded with it, not this one.
  const Bytes mediaKey = crypto::NewKey();
  if (!collectionId || collectionKey.empty()) return Fail(Error("invalid collection id or collection key"));

  // An earlier announcement of the row is finished or withdrawn before a new one.
  AnnouncementClaim claim(*this, medium.ID, true);
  // Three outcomes: an error or a remote id ends the call here, the id meaning that the earlier
  // upload was finished; an empty optional lets a new announcement start. The claim is held until
  // this method returns, so SettleAnnouncedUploads skips the row meanwhile.
  if (auto settled = settleBeforeAnnouncing(ctx, medium); !settled || *settled) return settled;

  if (observer) observer->Processing(medium.ID);
  PhotoPreProcessResult prepared;
  {
    // The provider gets the row itself and can change its type, so the metadata check and the
    // request must come after this call.
    auto readers = mediaProvider_->GetAllImageRepresentationReader(ctx, &medium, std::move(reader));
    if (!readers) return Fail(readers.error());
    prepared.FileMap = std::move(*readers);
  }
  {
    auto md = api::MetadataCodec().Decode(medium.MetaData.value_or(Bytes{}));
    if (!md) return Fail(md.error());
    prepared.MetaData = std::move(*md);
  }
  // The record carries the type the item is created with: a motion photo, filed as a photo by
  // the scan and the import, is known as one only once its embedded video was found above.
  if (prepared.MetaData.MediaType != api::MediaType(medium.Type)) {
    prepared.MetaData.MediaType = api::MediaType(medium.Type);
    auto encoded = api::MetadataCodec().Encode(prepared.MetaData);
    if (!encoded) return Fail(encoded.error());
    // Written back to the row because storeConfirmed copies the row's metadata into the confirmed
    // record; it then matches what was sent.
    medium.MetaData = std::move(*encoded);
  }

  if (observer) observer->Uploading(medium.ID);
  auto request =
      preparePhotoUploadRequest(prepared, *collectionId, mediaKey, collectionKey, api::MediaType(medium.Type));
  if (!request) return Fail(Wrap(request.error(), "failed to prepare photo upload request"));
  // Any value other than 1 counts as not set.
  request->Liked = medium.Liked == 1;
  request->Hidden = medium.Hidden == 1;

  auto created = client_.CreatePhotoMediaRequest(ctx, *request);
  // Returns before recordAnnouncement, so a conflict leaves no new announcement behind to settle.
  if (created && created->Status == kStatusConflict) return std::nullopt;
  if (!created && refusedStatus(created.error()) == kStatusInsufficientStorage) {
    return Fail(ErrStorageQuotaExceeded);
  }
  if (!created) return Fail(Wrap(created.error(), fmt::format("failed to create media for {}", medium.ID)));
  const api::CreateMediaResponse& answer = created->Value;
  // Must come before any file is sent: if the upload breaks off later, the recorded id and key are
  // what settleAnnouncement works from. The error returns below rely on this and withdraw nothing
  // themselves.
  if (Error err = recordAnnouncement(ctx, medium, answer.Id, mediaKey)) return Fail(err);

  auto files = prepared.UploadFilesWithChecksumHeader(answer.UploadUrls, medium.LocalReference.value_or(""),
                                                      answer.Id.String(), answer.UseXxh3ChecksumHeader);
  if (!files) return Fail(files.error());
  // Only the file stored as "orig" is given the row's hashes, and only when both are known. The
  // cast reinterprets a signed value: a stored -1 would become 18446744073709551615.
  if (medium.Xxh3 && medium.Sha1) {
    for (UploadFile& f : files->UploadFiles) {
      if (f.S3Key == answer.Id.String() + "/orig") {
        f.Plaintext = PlaintextHashes{.Xxh3 = uint64_t(*medium.Xxh3), .Sha1 = *medium.Sha1};
      }
    }
  }
  auto tracker = newItemUploadProgressTracker(medium.ID, files->TotalSize(), observer);
  // The tracker is lent as a raw pointer, so it has to live until this call returns.
  auto checksums = files->UploadEncrypted(logger_, ctx, uploadClient_, fileThreads_, currentUploadConcurrency(),
                                          tracker.get(), mediaKey);
  if (!checksums) return Fail(Wrap(checksums.error(), fmt::format("failed to upload media for {}", medium.ID)));
  // A file edited during the transfer may not match what was hashed. Checking before the checksums
  // are recorded matters: without them, the next settleAnnouncement withdraws the item instead of
  // confirming it.
  if (Error err = UnchangedSinceHashed(medium.LocalReference.value_or(""), hashed)) return Fail(err);
  // Recorded before the confirmation, so that if its answer is lost the next attempt can confirm
  // the same item again without sending the files.
  if (Error err = recordChecksums(ctx, medium, answer.Id, *checksums)) return Fail(err);

  if (observer) observer->Confirming(medium.ID);
  return confirmAndStore(ctx, medium, answer.Id, *checksums, prepared.MetaData, mediaKey);
}

// Tries the confirmation up to three times under Retry and stores the record on success. A
// conflict gives an empty optional, as it does for the create request.
Result<std::optional<api::ID>> UploadService::confirmAndStore(const Context& ctx, db::Medium& medium, api::ID id,
                                                              const std::map<std::string, uint64_t>& checksums,
                                                              const api::MediaMetaData& metaData,
                                                              const Bytes& mediaKey) {
  // Shared by all attempts and overwritten by each, so after Retry they describe the last one.
  api::Media confirmed;
  int status = 0;
  Error confirmErr = Retry(
      ctx,
      [&] {
        auto r = client_.ConfirmUpload(ctx, id, checksums);
        if (!r) {
          confirmed = api::Media{};
          status = refusedStatus(r.error());
          return r.error();
        }
        confirmed = std::move(r->Value);
        status = r->Status;
        return Error();
      },
      kConfirmAttempts);
  // The error is tested too because a refused attempt also puts its status here: a 409 that
  // arrives as an error is reported as a failure, not as a conflict.
  if (!confirmErr && status == kStatusConflict) return std::nullopt;
  if (confirmErr) return Fail(Wrap(confirmErr, fmt::format("failed to confirm media for {}", medium.ID)));
  // A null answer or a record without an id says nothing about the service holding the medium:
  // the row stays queued for the next attempt.
  if (confirmed.Id == api::ID()) return Fail(Errorf("confirmation of media {} returned no record", medium.ID));
  return storeConfirmed(ctx, medium, confirmed, metaData, mediaKey);
}

// Also called by settleAnnouncement to finish an earlier upload. Name, time and hashes come from
// the metadata given; type, status, version, format and flags come from the service's record.
Result<std::optional<api::ID>> UploadService::storeConfirmed(const Context& ctx, db::Medium& medium,
                                                             const api::Media& confirmed,
                                                             const api::MediaMetaData& metaData,
                                                             const Bytes& mediaKey) {
  medium.RemoteID = confirmed.Id.String();
  db::RemoteMedia remote;
  remote.RemoteID = *medium.RemoteID;
  remote.FileName = metaData.Name;
  remote.Ts = metaData.Timestamp;
  remote.Sha1 = metaData.SHA1Hash.value_or(Bytes{});
  remote.Xxh3 = metaData.XXH3Hash;
  // This has to be the key the files were encrypted with: the one made in UploadPhoto, or the
  // recorded one when an earlier announcement is finished.
  remote.Key = mediaKey;
  remote.MetaData = medium.MetaData.value_or(Bytes{});
  remote.Type = static_cast<int64_t>(confirmed.Type);
  remote.Status = static_cast<db::MediaState>(confirmed.Status);  // the same numbers
  remote.UpdatedAt = confirmed.UpdatedAt;
  remote.Version = confirmed.Version;
  remote.Format = confirmed.Format;
  remote.Liked = confirmed.Liked;
  remote.Hidden = confirmed.Hidden;
  // The id is returned only once the row is written, so a caller that receives it can count on the
  // library holding the record.
  if (Error err = repo_->SetRemoteMediaInfo(ctx, remote, medium.ID)) return Fail(err);
  return confirmed.Id;
}

}  // namespace orvanta::sync
