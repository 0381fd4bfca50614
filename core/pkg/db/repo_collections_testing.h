// Test support for the album, membership and share tests: the repository fixture
// (repo_testing.h) with media, users, albums of every kind and memberships seeded by plain SQL,
// and albums and memberships read back the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/connection.h"
#include "db/models.h"
#include "db/repo_testing.h"
#include "utils/error_testing.h"

namespace orvanta::db::repo_collections_testing {

struct SeedMedium {
  int64_t state = 1;
  bool hidden = false;
  std::optional<std::string> remoteId{};
  bool fromShare = false;
  std::optional<int64_t> ownerId{};
};

struct SeedAlbum {
  std::string name = "album";
  std::optional<std::string> remoteId{};
  int64_t state = 0;
  bool adhoc = false;
  bool receivedShare = false;
  std::optional<int64_t> ownerId{};
  std::optional<int64_t> permission{};
  int64_t dirty = 0;
};

class RepoCollectionFixture : public repo_testing::RepoFixture {
 protected:
  // A media row; later rows sort newer.
  int64_t Medium(SeedMedium s = {}) {
    mediaSeeded_++;
    return Scalar<int64_t>(
        "INSERT INTO media (sha1, file_name, type, state, ts, hidden, remote_id, from_share, owner_id, sort_order) "
        "VALUES (?, 'f.jpg', 0, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
        Bytes{uint8_t(mediaSeeded_), uint8_t(mediaSeeded_ >> 8), 9}, s.state,
        Time::Unix(1'700'000'000 + mediaSeeded_, 0).UTC(), s.hidden, s.remoteId, s.fromShare, s.ownerId,
        int64_t(mediaSeeded_));
  }

  void User(int64_t remoteId, const std::string& first, const std::string& last) {
    MustExec("INSERT INTO user (remote_id, first_name, last_name) VALUES (?, ?, ?)", remoteId, first, last);
  }

  int64_t Album(SeedAlbum s = {}) {
    return Scalar<int64_t>(
        "INSERT INTO collection (name, remote_id, state, is_adhoc, received_share, owner_id, permission, dirty, "
        "updated_at, \"key\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, x'00') RETURNING id",
        s.name, s.remoteId, s.state, s.adhoc, s.receivedShare, s.ownerId, s.permission, s.dirty,
        Time::Unix(1'600'000'000, 0).UTC());
  }

  // A membership changed `age` seconds before the test's start time.
  void Member(int64_t albumId, int64_t mediaId, int64_t state = 0, int64_t age = 0, int64_t dirty = 0) {
    MustExec("INSERT INTO collection_media (collection_id, media_id, state, updated_at, dirty) VALUES (?, ?, ?, ?, ?)",
             albumId, mediaId, state, Time::Unix(StartTime().Unix() - age, 0).UTC(), dirty);
  }

  // The album read with plain SQL; ID 0 when there is none.
  Collection StoredAlbum(int64_t id) {
    Collection c;
    Error err = lib.Db()
                    .QueryRowContext(ctx,
                                     "SELECT id, name, remote_id, cover_media_id, dirty, updated_at, version, state, "
                                     "\"key\", is_adhoc, owner_id, received_share, permission, share_id, share_link "
                                     "FROM collection WHERE id = ?",
                                     id)
                    .Scan(c);
    if (!IsNoRowsError(err)) {
      EXPECT_OK(err) << id;
    }
    return c;
  }

  // The membership read with plain SQL; nullopt when it has no row.
  std::optional<CollectionMedium> StoredMember(int64_t albumId, int64_t mediaId) {
    CollectionMedium m;
    Error err = lib.Db()
                    .QueryRowContext(ctx,
                                     "SELECT media_id, collection_id, remote_id, dirty, state, updated_at, version "
                                     "FROM collection_media WHERE collection_id = ? AND media_id = ?",
                                     albumId, mediaId)
                    .Scan(m);
    if (IsNoRowsError(err)) return std::nullopt;
    EXPECT_OK(err);
    return m;
  }

  int64_t Albums() { return Scalar<int64_t>("SELECT count(*) FROM collection"); }
  int64_t Members() { return Scalar<int64_t>("SELECT count(*) FROM collection_media"); }

 private:
  int mediaSeeded_ = 0;
};

}  // namespace orvanta::db::repo_collections_testing
