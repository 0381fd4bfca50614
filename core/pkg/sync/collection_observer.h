// How the sync engine reports changes of albums and their membership, by local row id. The
// core's observer hub implements it; the collection pull requires one.
//
// Calls come from the thread that runs a pull, possibly from two pulls at once (the received-share
// pull after accepting a share takes no sync lock); an implementation must be thread-safe and
// return quickly.
#pragma once

#include <cstdint>

namespace orvanta::sync {

class CollectionObserver {
 public:
  virtual ~CollectionObserver() = default;
  // A collection arrived from the service (also a received share).
  virtual void OnCollectionCreated(int64_t collectionId) = 0;
  // The service reports the collection deleted; told before the local row is deleted.
  virtual void OnCollectionDeleted(int64_t collectionId) = 0;
  // A pulled collection's version differed, and its name, cover and version were taken over.
  virtual void OnCollectionUpdated(int64_t collectionId) = 0;
  // A medium became a member.
  virtual void OnMediaAdded(int64_t collectionId, int64_t mediaId) = 0;
  // A membership was removed.
  virtual void OnMediaRemoved(int64_t collectionId, int64_t mediaId) = 0;
};

// Does nothing; for callers that have nobody to tell.
class NilCollectionObserver final : public CollectionObserver {
 public:
  void OnCollectionCreated(int64_t) override {}
  void OnCollectionDeleted(int64_t) override {}
  void OnCollectionUpdated(int64_t) override {}
  void OnMediaAdded(int64_t, int64_t) override {}
  void OnMediaRemoved(int64_t, int64_t) override {}
};

}  // namespace orvanta::sync
