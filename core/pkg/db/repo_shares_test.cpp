// Received shares, their media with sort keys, and the users who own them with their cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/connection.h"
#include "db/repo.h"
#include "db/repo_collections_testing.h"
#include "utils/order.h"

namespace orvanta::db {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class RepoSharesTest : public repo_collections_testing::RepoCollectionFixture {
 protected:
  // Each item differs only in its remote id. The hash has all 64 bits set, which doesn't fit a
  // signed integer as a positive number, so the conversion on the way to the table becomes
  // visible.
  static RemoteMedia SharedItem(const std::string& remoteId) {
    return RemoteMedia{.RemoteID = remoteId,
                       .FileName = "shared.jpg",
                       .Ts = Time::Unix(1'690'000'000, 0).UTC(),
                       .Sha1 = Bytes{1, 2, 3},
                       .Xxh3 = 0xFFFF'FFFF'FFFF'FFFFull,
                       .Key = Bytes(32, 4),
                       .MetaData = Bytes{8, 1},
                       .Type = 0,
                       .Status = MediaState::Uploaded,
                       .UpdatedAt = Time::Unix(1'700'000'000, 0).UTC(),
                       .Version = 2,
                       .Format = 0,
                       .Liked = true,
                       .Hidden = false};
  }
};

TEST_F(RepoSharesTest, FoundUsersAreAnsweredFromTheCache) {
  auto stored = repo->InsertUser(ctx, 7, "Ann", "Lee");
  ASSERT_OK(stored);
  EXPECT_EQ(stored->FirstName, "Ann");
  // With the row deleted past the repo, the cache is the only place the next answer can come from.
  MustExec("DELETE FROM user WHERE remote_id = 7");
  auto cached = repo->FindUser(ctx, 7);
  ASSERT_OK(cached);
  EXPECT_EQ(cached->LastName, "Lee");

  // Unknown: the no-rows error, nothing cached, so the next call reads again and caches.
  EXPECT_TRUE(IsNoRowsError(repo->FindUser(ctx, 8).error()));
  User(8, "Bo", "Ek");
  auto found = repo->FindUser(ctx, 8);
  ASSERT_OK(found);
  EXPECT_EQ(found->FirstName, "Bo");
  // The table now says 'Changed', so getting "Bo" again shows that the lookup before it filled the
  // cache.
  MustExec("UPDATE user SET first_name = 'Changed' WHERE remote_id = 8");
  EXPECT_EQ(repo->FindUser(ctx, 8)->FirstName, "Bo");

  // A failing read is not cached either.
  User(9, "Cy", "Ou");
  // The context is cancelled before the call, so the read fails although user 9 exists. The lookup
  // after it, with the live context, must then find the user.
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  EXPECT_FALSE(repo->FindUser(cancelled, 9));
  EXPECT_EQ(repo->FindUser(ctx, 9)->FirstName, "Cy");
}

TEST_F(RepoSharesTest, InsertingAKnownUserReplacesAndCachesTheNames) {
  User(7, "Ann", "Lee");
  // This lookup puts the old names into the cache, so the insert below has to overwrite an entry
  // and not just add one.
  ASSERT_EQ(repo->FindUser(ctx, 7)->FirstName, "Ann");
  auto stored = repo->InsertUser(ctx, 7, "Anna", "Berg");
  ASSERT_OK(stored);
  EXPECT_EQ(stored->FirstName, "Anna");
  EXPECT_EQ(stored->LastName, "Berg");
  EXPECT_EQ(Scalar<std::string>("SELECT first_name FROM user WHERE remote_id = 7"), "Anna");
  // Once the row is gone, "Berg" can only come from what InsertUser put into the cache.
  MustExec("DELETE FROM user WHERE remote_id = 7");
  EXPECT_EQ(repo->FindUser(ctx, 7)->LastName, "Berg");
}

TEST_F(RepoSharesTest, AShareNeedsItsOwnerAndIsStoredClean) {
  const Bytes key(32, 5);
  ReceivedCollection theirs{.Name = "Theirs",
                            .RemoteID = "900",
                            .ShareID = "s1",
                            .Key = key,
                            .UpdatedAt = StartTime(),
                            .Version = 1,
                            .OwnerID = 7,
                            .Permission = 1};
  // User 7 doesn't exist yet, so the insert is refused and no album may remain.
  auto orphan = repo->InsertReceivedShare(ctx, theirs);
  EXPECT_TRUE(IsConstraintError(orphan.error())) << orphan.error().Text();
  EXPECT_EQ(Albums(), 0);

  User(7, "Ann", "Lee");
  // Permission starts at 0 here so that the later change to 1 can be seen.
  theirs.Permission = 0;
  theirs.ShareLink = "https://example.invalid/s/1";
  auto share = repo->InsertReceivedShare(ctx, theirs);
  ASSERT_OK(share);
  Collection stored = StoredAlbum(share->ID);
  EXPECT_TRUE(stored.ReceivedShare);
  EXPECT_EQ(stored.Dirty, 0);
  EXPECT_EQ(stored.OwnerID, 7);
  EXPECT_EQ(stored.Permission, 0);
  EXPECT_EQ(stored.ShareID, "s1");
  EXPECT_EQ(stored.ShareLink, "https://example.invalid/s/1");
  EXPECT_EQ(stored.RemoteID, "900");
  EXPECT_EQ(stored.Key, key);

  // The insert already left the flag at 0. Setting it to 1 by hand makes the check for 0 further
  // down prove that SetReceivedShareInfo clears it.
  MustExec("UPDATE collection SET dirty = 1 WHERE id = ?", share->ID);
  const Time at = Time::Unix(1'650'000'000, 0).UTC();
  ASSERT_OK(repo->SetReceivedShareInfo(ctx, "Renamed", std::nullopt, at, 3, "900", share->ID, 1));
  stored = StoredAlbum(share->ID);
  EXPECT_EQ(stored.Name, "Renamed");
  EXPECT_EQ(stored.Permission, 1);
  EXPECT_EQ(stored.Version, 3);
  EXPECT_EQ(stored.UpdatedAt, at);
  EXPECT_EQ(stored.Dirty, 0);

  // No album has id 999, so the update changes zero rows and the count check turns that into an
  // error.
  EXPECT_EQ(repo->SetReceivedShareInfo(ctx, "x", std::nullopt, at, 1, "901", 999, 1).Text(),
            "expected 1 row got 0 when updating received share info");
}

TEST_F(RepoSharesTest, ASharedMediumIsStoredWithItsSortKeyOrNotAtAll) {
  User(7, "Ann", "Lee");
  auto row = repo->InsertReceivedShareMedia(ctx, SharedItem("1000"), 7);
  ASSERT_OK(row);
  // The expected key is worked out again from the item's timestamp and the id the insert assigned.
  // Both the returned row and the table must carry it, since they are filled separately.
  const int64_t order = CalculateOrder(Time::Unix(1'690'000'000, 0), row->ID);
  EXPECT_EQ(row->SortOrder, order);
  EXPECT_EQ(Scalar<int64_t>("SELECT sort_order FROM media WHERE id = ?", row->ID), order);
  EXPECT_EQ(Scalar<int64_t>("SELECT from_share FROM media WHERE id = ?", row->ID), 1);
  EXPECT_EQ(Scalar<int64_t>("SELECT owner_id FROM media WHERE id = ?", row->ID), 7);
  // All 64 bits set read as a signed number is -1.
  EXPECT_EQ(Scalar<int64_t>("SELECT xxh3 FROM media WHERE id = ?", row->ID), -1);
  EXPECT_EQ(row->Liked, 1);
  EXPECT_TRUE(row->FromShare);

  // A failing sort key leaves no row.
  MustExec("CREATE TRIGGER refuse BEFORE UPDATE OF sort_order ON media BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger refuses only updates of sort_order, so the insert goes through and the call fails
  // at its second step. The count of 1 below is the first medium, which shows that the new row was
  // rolled back.
  auto failed = repo->InsertReceivedShareMedia(ctx, SharedItem("1001"), 7);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), StartsWith("error setting sort order: "));
  // The error's kind can still be recognised after the prefix was put in front of its text.
  EXPECT_TRUE(IsConstraintError(failed.error()));
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM media"), 1);

  // So does an unknown owner.
  auto orphan = repo->InsertReceivedShareMedia(ctx, SharedItem("1002"), 8);
  ASSERT_FALSE(orphan);
  // The prefix names the insert, so this call stopped at its first step and never reached the
  // trigger, which is still in place.
  EXPECT_THAT(orphan.error().Text(), StartsWith("error inserting received share media: "));
  EXPECT_THAT(orphan.error().Text(), HasSubstr("FOREIGN KEY"));
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM media"), 1);
}

}  // namespace
}  // namespace orvanta::db
