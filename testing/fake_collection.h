// Collections, shares and search labels of the fake service.
//
// Routes (fake_collection.cpp), all with a session:
// - POST, PUT /api/v1/collection (a stale version answers 409), DELETE /api/v1/collection?id=;
//   POST and DELETE /api/v1/collection/media (adding needs the collection's owner or a received
//   share that lets recipients add, else 403).
// - POST /api/v1/share and /api/v1/share/adhoc, GET /api/v1/share/kdf?shareId=, GET
//   /api/v1/share?shareId=&accessKey= (the access key as Base64; a wrong one answers 403), PUT
//   /api/v1/share, DELETE /api/v1/share?shareId= (delete) or ?collectionId= (leave), GET
//   /api/v1/share/created, POST /api/v1/share/receive.
// - POST, PATCH /api/v1/search-label, DELETE /api/v1/search-label?id=a,b (marks deleted),
//   DELETE /api/v1/search-label/purge (drops the deleted ones).
// Records of another account answer 404; malformed bodies 400.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/time.h"

namespace orvanta::fake {

// Byte fields hold raw bytes; the routes write them as Base64.
struct FakeCollection {
  int64_t id = 0;
  int64_t owner = 0;
  Time updatedAt;
  int32_t status = 0;  // 0 active, 1 deleted
  int16_t version = 1;
  std::string cryName;
  std::string cryKey;
  std::optional<int64_t> cover;
  int32_t permission = 0;
  bool adhoc = false;
};

struct FakeMembership {
  int64_t collectionId = 0;
  int64_t mediaId = 0;
  std::string cryKey;  // the media key sealed with the collection's key
  int64_t addedBy = 0;
  Time updatedAt;
  int32_t status = 0;  // 0 added, 1 removed
  int16_t version = 1;
};

struct FakeShare {
  int64_t id = 0;
  int64_t owner = 0;
  int64_t collectionId = 0;
  std::string accessKey;
  std::string cryKey;
  std::string cryPassword;
  int32_t permission = 0;
  std::optional<Time> validUntil;
  Time updatedAt;
  int32_t status = 0;  // 0 active, 1 deleted
};

// A share taken into an account.
struct FakeReceipt {
  int64_t shareId = 0;
  int64_t account = 0;
  std::string cryKey;  // the collection key sealed with the account's index key
  Time updatedAt;
  int32_t status = 0;  // 0 active, 1 deleted or left
};

struct CollectionArea {
  std::map<int64_t, FakeCollection> collections;
  std::vector<FakeMembership> memberships;
  std::map<int64_t, FakeShare> shares;
  std::vector<FakeReceipt> receipts;
  int64_t nextId = 5000;
  uint64_t shareIterations = 100'000;  // key derivation of share passwords

  FakeCollection& Add(FakeCollection c);
  FakeMembership* Membership(int64_t collectionId, int64_t mediaId);
  FakeReceipt* Receipt(int64_t shareId, int64_t account);
  // Drops the account's collections with their members and shares, and the shares it received.
  void Reset(int64_t account);
};

struct FakeSearchLabel {
  int64_t id = 0;
  int64_t owner = 0;
  Time updatedAt;
  int32_t status = 0;  // 0 active, 1 deleted
  int16_t version = 1;
  std::string cryLabel;
};

struct SearchLabelArea {
  std::map<int64_t, FakeSearchLabel> labels;
  int64_t nextId = 9000;

  void Reset(int64_t owner);
};

}  // namespace orvanta::fake
