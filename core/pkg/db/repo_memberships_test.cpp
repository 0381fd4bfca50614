// Memberships of media in albums: adds, removals and re-adds, the push's dirty rows, rows from
// the service and the export's listings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "db/connection.h"
#include "db/repo.h"
#include "db/repo_collections_testing.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using repo_collections_testing::SeedAlbum;
using repo_collections_testing::SeedMedium;

// Seeds albums, media and membership rows through the inherited helpers, calls the repository,
// then checks its answers and the stored rows.
class RepoMembershipsTest : public repo_collections_testing::RepoCollectionFixture {
 protected:
  void SetUp() override {
    // Media ids start above album ids, so that a swapped pair of ids matches no row.
    for (int i = 0; i < 10; i++) Medium();
  }
  // Inside the fixture the plain name Medium is the inherited helper, so the row type is written
  // db::Medium.
  static std::vector<int64_t> MediaIds(const Result<std::vector<db::Medium>>& list) {
    std::vector<int64_t> ids;
    EXPECT_OK(list);
    // EXPECT_OK records a failure but does not stop, so a failed result must not be dereferenced;
    // the caller then gets an empty list.
    if (list) {
      for (const db::Medium& m : *list) ids.push_back(m.ID);
    }
    return ids;
  }
  // Reduces rows of different types to (album id, media id), so that one matcher form serves the
  // dirty rows and the export's associations.
  template <class R>
  static std::vector<std::pair<int64_t, int64_t>> Pairs(const Result<std::vector<R>>& rows) {
    std::vector<std::pair<int64_t, int64_t>> out;
    EXPECT_OK(rows);
    if (rows) {
      for (const R& r : *rows) {
        // Picks the field at compile time: a row type with a MediaID uses it, and in the others ID
        // is the media id. The branch not taken is discarded, so it need not compile for R.
        if constexpr (requires { r.MediaID; }) {
          out.emplace_back(r.CollectionID, r.MediaID);
        } else {
          out.emplace_back(r.CollectionID, r.ID);
        }
      }
    }
    return out;
  }
};

// A failed add must leave no trace, so the clock moves between the steps and each write would show
// its own time.
TEST_F(RepoMembershipsTest, ASecondAddOfAPairFailsAndLeavesTheRow) {
  const int64_t album = Album();
  const int64_t m = Medium();
  ASSERT_OK(repo->AddMediaToCollection(ctx, album, m));
  auto added = StoredMember(album, m);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->State, CollectionMediaState::Member);
  EXPECT_EQ(added->Dirty, 1);
  EXPECT_EQ(added->Version, 0);
  EXPECT_EQ(added->UpdatedAt, StartTime());

  clock->Set(StartTime().AddSeconds(60));
  ASSERT_OK(repo->RemoveMediaFromCollection(ctx, album, m));
  clock->Set(StartTime().AddSeconds(120));
  // Two attempts show that the first failure did not change the row into one that can be added.
  for (int i = 0; i < 2; i++) {
    Error err = repo->AddMediaToCollection(ctx, album, m);
    EXPECT_TRUE(IsConstraintError(err)) << err.Text();
  }
  auto stored = StoredMember(album, m);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->State, CollectionMediaState::Removed);
  // Still the time of the removal, 60 seconds in, and not the 120 of the failed adds.
  EXPECT_EQ(stored->UpdatedAt, StartTime().AddSeconds(60));
  // Only eleven media have been made, so 999 names none.
  EXPECT_TRUE(IsConstraintError(repo->AddMediaToCollection(ctx, album, 999)));
}

// Takes one pair through member, removed and member again, and checks the row after each step.
TEST_F(RepoMembershipsTest, RemovingAndReAddingKeepsTheRowDirty) {
  const int64_t album = Album();
  const int64_t m = Medium();
  Member(album, m);
  EXPECT_TRUE(repo->IsMediaInCollection(ctx, album, m));

  ASSERT_OK(repo->RemoveMediaFromCollection(ctx, album, m));
  auto removed = repo->GetCollectionMedia(ctx, album, m);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->State, CollectionMediaState::Removed);
  EXPECT_EQ(removed->Dirty, 1);
  // The clock has not moved since the start, so the removal is stamped with the start time.
  EXPECT_EQ(removed->UpdatedAt, StartTime());
  EXPECT_FALSE(repo->IsMediaInCollection(ctx, album, m));

  ASSERT_OK(repo->SetCollectionMediaState(ctx, album, m, CollectionMediaState::Member));
  EXPECT_TRUE(repo->IsMediaInCollection(ctx, album, m));
  EXPECT_EQ(StoredMember(album, m)->Dirty, 1);

  // Absent pairs, and failing reads, answer absent and false.
  EXPECT_FALSE(repo->GetCollectionMedia(ctx, album, m + 1));
  // m is the last medium made, so m + 1 belongs to no row.
  EXPECT_FALSE(repo->IsMediaInCollection(ctx, album, m + 1));
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  // The pair is a member at this point, so the empty answers come from the failed read and not
  // from its state.
  EXPECT_FALSE(repo->GetCollectionMedia(cancelled, album, m));
  EXPECT_FALSE(repo->IsMediaInCollection(cancelled, album, m));
  ASSERT_OK(repo->RemoveMediaFromCollection(ctx, album, m + 1));
  // Removing the absent pair succeeded but added no row.
  EXPECT_EQ(Members(), 1);
}

// Three dirty rows: an add whose medium has no remote id yet, an add that can be sent, and a
// removal that can be sent.
TEST_F(RepoMembershipsTest, DirtyRowsWaitForTheirMediaToReachTheService) {
  const int64_t album = Album({.remoteId = "500"});
  const int64_t queued = Medium({.state = -5});
  const int64_t uploaded = Medium({.remoteId = "601"});
  const int64_t gone = Medium({.remoteId = "602"});
  // The last three arguments are state, age and dirty mark; state 0 is Member and 1 is Removed.
  Member(album, queued, 0, 0, 1);
  Member(album, uploaded, 0, 5, 1);
  Member(album, gone, 1, 0, 1);

  auto adds = repo->GetDirtyCollectionMediaAdds(ctx);
  EXPECT_THAT(Pairs(adds), ElementsAre(std::pair(album, uploaded)));
  ASSERT_OK(adds);
  ASSERT_EQ(adds->size(), 1u);
  EXPECT_EQ(adds->front().CollectionRemoteID, "500");
  EXPECT_EQ(adds->front().MediaRemoteID, "601");
  EXPECT_EQ(adds->front().CollectionKey, Bytes{0});
  EXPECT_THAT(Pairs(repo->GetDirtyCollectionMediaRemoves(ctx)), ElementsAre(std::pair(album, gone)));

  // Only the medium changes, not its membership row, and that is enough for the waiting add to
  // appear.
  MustExec("UPDATE media SET state = 1, remote_id = '603' WHERE id = ?", queued);
  EXPECT_THAT(Pairs(repo->GetDirtyCollectionMediaAdds(ctx)),
              ElementsAre(std::pair(album, queued), std::pair(album, uploaded)));

  // The push clears what it sent: media id first.
  ASSERT_OK(repo->ResetCollectionMediaDirty(ctx, uploaded, album));
  ASSERT_OK(repo->ResetCollectionMediaDirty(ctx, gone, album));
  EXPECT_THAT(Pairs(repo->GetDirtyCollectionMediaAdds(ctx)), ElementsAre(std::pair(album, queued)));
  EXPECT_THAT(Pairs(repo->GetDirtyCollectionMediaRemoves(ctx)), IsEmpty());
  // The reset took the row off the push's list without deleting it or undoing the removal.
  EXPECT_EQ(StoredMember(album, gone)->State, CollectionMediaState::Removed);
}

// Puts one medium in three albums, then takes it out of two by different routes: deleting the
// album, and deleting the membership row.
TEST_F(RepoMembershipsTest, DeletedRowsLeaveTheMediumsAlbums) {
  const int64_t kept = Album({.name = "kept"});
  const int64_t deleted = Album({.name = "deleted"});
  const int64_t withdrawn = Album({.name = "withdrawn"});
  const int64_t m = Medium();
  Member(kept, m);
  Member(deleted, m);
  Member(withdrawn, m);
  // A removed membership of another medium in the same album, which must not affect the lists for
  // m.
  Member(kept, Medium(), 1);
  EXPECT_THAT(repo->GetCollectionsForMedium(ctx, m).value(), UnorderedElementsAre(kept, deleted, withdrawn));

  ASSERT_OK(repo->DeleteLocalCollection(ctx, deleted));
  ASSERT_OK(repo->DeleteCollectionMediaFromDb(ctx, m, withdrawn));
  EXPECT_THAT(repo->GetCollectionsForMedium(ctx, m).value(), ElementsAre(kept));
  // Deleting the album took its membership row along.
  EXPECT_FALSE(StoredMember(deleted, m));
  EXPECT_FALSE(StoredMember(withdrawn, m));
  EXPECT_TRUE(StoredMember(kept, m));
}

// Covers both ways of storing the service's data: inserting a row, and overwriting one that has a
// local change.
TEST_F(RepoMembershipsTest, RowsFromTheServiceAreClean) {
  const int64_t album = Album();
  const int64_t m = Medium();
  const Time at = Time::Unix(1'650'000'000, 0).UTC();
  auto inserted = repo->InsertCollectionMediaRemoteInfo(ctx, album, m, at, 4, CollectionMediaState::Member);
  ASSERT_OK(inserted);
  EXPECT_EQ(inserted->CollectionID, album);
  EXPECT_EQ(inserted->MediaID, m);
  EXPECT_EQ(inserted->Version, 4);
  EXPECT_EQ(inserted->Dirty, 0);
  EXPECT_EQ(inserted->UpdatedAt, at);
  // The higher version 5 does not turn the insert into an update.
  EXPECT_TRUE(IsConstraintError(repo->InsertCollectionMediaRemoteInfo(ctx, album, m, at, 5, CollectionMediaState::Member).error()));

  // Makes the row Removed and dirty, so the next call has a local change to overwrite; the checks
  // for Member and dirty 0 depend on this.
  ASSERT_OK(repo->RemoveMediaFromCollection(ctx, album, m));
  ASSERT_OK(repo->SetCollectionMediaRemoteInfo(ctx, album, m, at.AddSeconds(1), 6, CollectionMediaState::Member));
  auto stored = StoredMember(album, m);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->State, CollectionMediaState::Member);
  EXPECT_EQ(stored->Version, 6);
  EXPECT_EQ(stored->Dirty, 0);
  EXPECT_EQ(stored->UpdatedAt, at.AddSeconds(1));

  // There is no row for m + 1: the update reports no error, and the count stays at one.
  ASSERT_OK(repo->SetCollectionMediaRemoteInfo(ctx, album, m + 1, at, 1, CollectionMediaState::Member));
  EXPECT_EQ(Members(), 1);
}

// A local change newer than the service's keeps its state, time and dirty mark.
TEST_F(RepoMembershipsTest, TheServicesVersionAloneLeavesTheLocalChange) {
  const int64_t album = Album();
  const int64_t m = Medium();
  Member(album, m, /*state=*/1, /*age=*/30, /*dirty=*/1);
  // Kept for the last check, that UpdatedAt is still what it was before the version was stored.
  const auto before = StoredMember(album, m);
  ASSERT_TRUE(before);

  ASSERT_OK(repo->SetCollectionMediaVersion(ctx, album, m, 9));
  auto stored = StoredMember(album, m);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Version, 9);
  EXPECT_EQ(stored->State, CollectionMediaState::Removed);
  EXPECT_EQ(stored->Dirty, 1);
  EXPECT_EQ(stored->UpdatedAt, before->UpdatedAt);

  ASSERT_OK(repo->SetCollectionMediaVersion(ctx, album, m + 1, 3));  // no such row
  EXPECT_EQ(Members(), 1);
}

// One data set for three listings with different rules: each medium differs from the plain case in
// one respect, such as being hidden, trashed, removed from the album or not uploaded.
TEST_F(RepoMembershipsTest, AnAlbumsMediaAndTheExportsListings) {
  const int64_t album = Album({.name = "Trips", .remoteId = "500"});
  const int64_t local = Album({.name = "local"});
  const int64_t older = Medium({.remoteId = "1"});
  const int64_t hidden = Medium({.hidden = true, .remoteId = "2"});
  const int64_t trashed = Medium({.state = 2, .remoteId = "3"});
  const int64_t removed = Medium({.remoteId = "4"});
  const int64_t inLocalOnly = Medium({.remoteId = "5"});
  const int64_t queued = Medium({.state = -5});
  for (int64_t m : {older, hidden, trashed, queued}) Member(album, m);
  Member(album, removed, 1);
  Member(local, inLocalOnly);

  // The trashed medium (state 2) and the removed one are left out, while hidden and not yet
  // uploaded media are listed. ElementsAre also fixes the order, here the last made first.
  EXPECT_THAT(MediaIds(repo->GetMediaForCollection(ctx, album)), ElementsAre(queued, hidden, older));

  auto associations = repo->GetCollectionMediaAssociations(ctx);
  // Unlike the album's own listing, this one has the trashed medium and lacks the queued one. The
  // pair in the album without a remote id is missing as well.
  EXPECT_THAT(Pairs(associations),
              UnorderedElementsAre(std::pair(album, older), std::pair(album, hidden), std::pair(album, trashed)));
  ASSERT_OK(associations);
  for (const GetCollectionMediaAssociationsRow& row : *associations) EXPECT_EQ(row.CollectionName, "Trips");

  auto without = repo->GetMediaWithoutCollection(ctx);
  ASSERT_OK(without);
  std::vector<int64_t> ids;
  for (const GetMediaWithoutCollectionRow& row : *without) ids.push_back(row.ID);
  // The ten media of SetUp are uploaded and in no album too.
  EXPECT_THAT(ids, ::testing::Contains(removed));
  // Membership in the local album counts here, although the associations above leave that pair
  // out; this medium is in neither export listing.
  EXPECT_THAT(ids, ::testing::Not(::testing::Contains(inLocalOnly)));
  EXPECT_THAT(ids, ::testing::Not(::testing::Contains(older)));
  EXPECT_THAT(ids, ::testing::Not(::testing::Contains(queued)));
  // The ten media of SetUp plus the removed one make 11, so the hidden and trashed members are not
  // among them either.
  EXPECT_EQ(ids.size(), 11u);
}

}  // namespace
}  // namespace orvanta::db
