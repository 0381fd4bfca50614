// A photo's prepared upload: its representations and metadata record, the create request made
// of them, and the files that carry them encrypted to the upload addresses (upload_photo.cpp).
// UploadService::UploadMediaItem and UploadPhoto (upload_service.h) drive them; a video upload
// reuses the record for its preview image.
//
// Plain values over shared readers: one upload uses a record on one thread at a time, and the
// transfer may read its readers from its own workers.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "api/id.h"
#include "api/media.h"
#include "api/metadata.h"
#include "media_cache/provider.h"
#include "sync/transfer.h"
#include "utils/error.h"

namespace orvanta::sync {

// `ErrStorageQuotaExceeded` is the system's name. The one process-wide error that an upload
// returns, itself and not wrapped, when the service refuses to create a media item for lack of
// space (status 507); callers test for it with Is(err, ErrStorageQuotaExceeded), which finds it
// through any wrapping. Its kind is ErrorKind::StorageQuotaExceeded.
inline const Error ErrStorageQuotaExceeded{std::string("storage quota exceeded"), ErrorKind::StorageQuotaExceeded};

// `PhotoPreProcessResult` is the system's name: the prepared parts of one photo.
struct PhotoPreProcessResult {
  // The decoded metadata record of the row.
  api::MediaMetaData MetaData;
  // What Provider::GetAllImageRepresentationReader made: "orig" (the file itself, shared with the
  // upload source), "1920le", "250h", "150sq", and for a live or motion photo "live_orig" and/or
  // "live_web".
  media_cache::ReaderMap FileMap;

  // Representation name -> the encrypted size of its file (the reader's Size plus 28).
  api::UploadSizes UploadSizes() const;

  // One UploadFile per upload address, in the map's order: the file opens the representation's
  // reader; Name is namePrefix + "_" + the representation; S3Key is remoteId + "/" + the
  // representation; Size is the encrypted size; ProgressKey is "photo_" + the representation.
  // An address for a representation that was not prepared gives "no prepared file for
  // representation %s" and no list, so nothing is sent.
  Result<sync::UploadFiles> UploadFiles(const std::map<std::string, std::string>& uploadUrls,
                                        const std::string& namePrefix, const std::string& remoteId) const;
  // UploadFiles with UseXXH3ChecksumHeader set to useChecksumHeader on every file.
  Result<sync::UploadFiles> UploadFilesWithChecksumHeader(const std::map<std::string, std::string>& uploadUrls,
                                                          const std::string& namePrefix, const std::string& remoteId,
                                                          bool useChecksumHeader) const;
};

// `preparePhotoUploadRequest` is the system's name. The create request of a photo:
//   "mf" 3; "collectionId"; "cryMeta": the encoded record sealed with mediaKey; "cryKey": mediaKey
//   sealed with collectionKey; "type" mediaType; "uploadSizes" (UploadSizes); "aspectRatio" the
//   record's width / height in single precision; "timestamp" the record's capture time;
//   "format" 1 for a live or motion photo (type 2) without a "live_orig" reader (a motion photo,
//   whose video is embedded), else 0. "liked" and "hidden" are left to the caller.
// Errors in order: the codec's unchanged, "error encrypting metadata: %w", "error encrypting key:
// %w".
Result<api::CreateMediaRequest> preparePhotoUploadRequest(const PhotoPreProcessResult& prepared,
                                                          api::ID collectionId, std::span<const uint8_t> mediaKey,
                                                          std::span<const uint8_t> collectionKey,
                                                          api::MediaType mediaType);

}  // namespace orvanta::sync
