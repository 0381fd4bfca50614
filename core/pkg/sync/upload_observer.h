// How the upload pipeline reports the steps of one medium's upload, by local row id. The core's
// observer hub implements it; during an upload a per-upload adapter also mirrors the steps into
// the upload view model.
//
// Calls come from the upload's thread; an implementation must be thread-safe and return
// quickly.
#pragma once

#include <cstdint>

#include "utils/error.h"

namespace orvanta::sync {

class UploadObserver {
 public:
  virtual ~UploadObserver() = default;
  // All files are sent and the upload is being confirmed.
  virtual void Confirming(int64_t mediaId) = 0;
  // The upload of the medium failed, with the cause.
  virtual void Error(int64_t mediaId, const orvanta::Error& err) = 0;
  // Representations and metadata are being prepared.
  virtual void Processing(int64_t mediaId) = 0;
  // Bytes sent so far of all files of the medium, and their total; first told with 0 sent.
  virtual void UploadProgress(int64_t mediaId, int64_t sent, int64_t total) = 0;
  // The medium is on the service.
  virtual void Uploaded(int64_t mediaId) = 0;
  // The upload is being requested from the service and its encrypted files sent.
  virtual void Uploading(int64_t mediaId) = 0;
};

// Does nothing; for callers that have nobody to tell.
class NilUploadObserver final : public UploadObserver {
 public:
  void Confirming(int64_t) override {}
  void Error(int64_t, const orvanta::Error&) override {}
  void Processing(int64_t) override {}
  void UploadProgress(int64_t, int64_t, int64_t) override {}
  void Uploaded(int64_t) override {}
  void Uploading(int64_t) override {}
};

}  // namespace orvanta::sync
