// Media items, uploads and object storage of the fake service.
//
// Routes (fake_media.cpp), all with a session: POST /api/v1/media and /api/v1/media/video
// (announce an item: 200 with one presigned upload address per file, 409 with the held record
// when `duplicateOf` is set, 507 when the files exceed `storageLimit`), PUT
// /api/v1/media/confirm-upload?id= (every announced file must be stored and named with the XXH3
// of its bytes, read as an unsigned 64-bit number: 200 with the record, 400 otherwise; 409 with
// the record when it was confirmed before), PUT /api/v1/media/push, POST
// /api/v1/media/default-key, PUT /api/v1/media/trash, DELETE /api/v1/media, GET
// /api/v1/hls/rep?rep=&id= (the playlist of a video representation: its init part and segments
// named by their media address paths, or with `absolutePlaylistUris` by their full addresses)
// and GET /api/v1/media/url?id=&rep=[&chunk=] (302 to a presigned address of the stored file, or
// with `mediaUrlDirect` 200 with its bytes); these two also serve items of collections shared
// with the account.
//
// Object storage (fake_storage.cpp), without a session: PUT and GET /storage/<key>?X-Expires=
// &X-Signature=, where the signature covers method and key. A PUT needs a matching signature
// (else 403), a Content-Length equal to the body and to the announced size (else 411 or 400) and,
// when X-Checksum-XXH3 is sent, the body's XXH3 as lower-case hex without leading zeros (else
// 400). Its body is read in pieces before the state lock is taken; with `keepBytes` off only its
// size and XXH3 are kept (the confirmation checks that hash) and a GET of the key answers 410.
// `stalls` stop reading chosen PUTs part-way and drop their connections. Tests inject a 403 with
// a body through FakeService::Inject on the storage path.
//
// Storage keys: "<id>/<rep>" for photo representations and video previews,
// "<id>/chunks/<rep>/<nnnn>" for video segments.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/time.h"

namespace orvanta::fake {

struct FakeSegment {
  int64_t size = 0;
  int64_t duration = 0;  // milliseconds
};

// Byte fields hold raw bytes; the routes write them as Base64.
struct FakeMedia {
  int64_t id = 0;
  int64_t owner = 0;
  Time updatedAt;
  int32_t status = 0;  // 0 announced, 1 on the service, 2 in the trash, 3 deleted
  int16_t version = 1;
  int64_t format = 0;
  int32_t type = 0;
  int64_t timestamp = 0;  // capture time in Unix milliseconds
  float aspectRatio = 0;
  std::string cryMeta;
  std::string cryKey;  // sealed with the default collection's key; empty: anonymous upload
  bool liked = false;
  bool hidden = false;
  std::map<std::string, int64_t> objects;                  // storage key -> announced size
  std::map<std::string, std::vector<FakeSegment>> chunks;  // video representation -> segments
};

struct StorageArea;

struct MediaArea {
  std::map<int64_t, FakeMedia> media;
  int64_t nextId = 1000;
  bool useXxh3ChecksumHeader = true;
  // Bytes an account may announce in all; a creation beyond it answers 507.
  std::optional<int64_t> storageLimit;
  // When set, the next creation answers 409 with this item's record (the service holds it).
  std::optional<int64_t> duplicateOf;
  // The media address answers 200 with the stored bytes and their Content-Length instead of the
  // 302 to storage (410 for a file kept without its bytes).
  bool mediaUrlDirect = false;
  // Playlists put the service's base address, as the client addressed it, in front of the paths
  // of the init part and the segments.
  bool absolutePlaylistUris = false;

  FakeMedia& Add(FakeMedia m);
  // The account's item, or nullptr.
  FakeMedia* Owned(int64_t id, int64_t owner);
  // Announced bytes of the account's items that are not deleted.
  int64_t Announced(int64_t owner) const;
  // Bytes of the account's items that the service holds: confirmed ones, in the trash or not.
  int64_t Stored(int64_t owner) const;
  // Drops the account's items and their stored files.
  void Reset(int64_t owner, StorageArea& storage);
};

// A PUT that the storage stops reading after `after` bytes of its body (all of it when shorter):
// it is recorded as far as it came, its connection is held for `hold` (Stop ends that at once)
// and then dropped without an answer. It applies like an Injection: to the PUTs of `key` (of
// every key when empty) after the first `skip` of them, to `times` of them (-1: all).
struct StorageStall {
  std::string key;
  int64_t after = 0;
  std::chrono::milliseconds hold{0};
  int skip = 0;
  int times = -1;
  int seen = 0;  // matching PUTs so far
};

// What the storage keeps of an upload whose bytes it does not keep.
struct StoredDigest {
  int64_t size = 0;
  uint64_t xxh3 = 0;
};

struct StorageArea {
  std::map<std::string, std::string> objects;  // storage key -> bytes
  // Whether a PUT keeps the bytes of its body. Off, it keeps their size and XXH3 in `digests`
  // instead and is recorded without them, so a test can upload gigabytes.
  bool keepBytes = true;
  std::map<std::string, StoredDigest> digests;  // storage key -> an upload kept without its bytes
  std::vector<StorageStall> stalls;             // the first that applies to a PUT wins

  StorageArea();
  // The stall that applies to a PUT of key, or nothing; counts the PUT against every matching
  // stall up to the one that applies.
  std::optional<StorageStall> TakeStall(const std::string& key);
  // Whether the key holds an upload, with or without its bytes.
  bool Contains(const std::string& key) const;
  // The XXH3 of what the key holds, or nothing when it holds nothing.
  std::optional<uint64_t> Checksum(const std::string& key) const;
  void Erase(const std::string& key);
  // "/storage/<key>?X-Expires=900&X-Signature=<hex>" for one method.
  std::string PresignedPath(std::string_view method, std::string_view key) const;
  bool Verify(std::string_view method, std::string_view key, std::string_view signature) const;

 private:
  std::string secret_;
};

}  // namespace orvanta::fake
