// How the sync engine reports changes of media records, by local row id. The core's observer
// hub fans every call out to the media observers registered with it.
//
// Calls come from the sync engine's threads and the upload path, possibly several at once; an
// implementation must be thread-safe and return quickly (slow work goes to a thread it owns).
#pragma once

#include <cstdint>
#include <string>

#include "db/models.h"

namespace orvanta::sync {

class MediaObserver {
 public:
  virtual ~MediaObserver() = default;
  // The registration id; one observer per id.
  virtual std::string Identifier() const = 0;
  // A record created by the media pull, in a state below 2.
  virtual void MediaAdded(const db::Medium& medium) = 0;
  virtual void MediaHideChanged(int64_t mediaId, bool hidden) = 0;
  virtual void MediaLikeChanged(int64_t mediaId, bool liked) = 0;
  // The medium was deleted, or the service reports it trashed.
  virtual void MediaRemoved(int64_t mediaId) = 0;
  // Any other state the service reports; also -5 when a local medium is queued for upload.
  virtual void MediaStateUpdated(int64_t mediaId, db::MediaState state) = 0;
};

// Does nothing; for callers that have nobody to tell.
class NilMediaObserver final : public MediaObserver {
 public:
  std::string Identifier() const override { return "nil_media_observer"; }
  void MediaAdded(const db::Medium&) override {}
  void MediaHideChanged(int64_t, bool) override {}
  void MediaLikeChanged(int64_t, bool) override {}
  void MediaRemoved(int64_t) override {}
  void MediaStateUpdated(int64_t, db::MediaState) override {}
};

}  // namespace orvanta::sync
