// Albums: rows made here and from the service, names with folders, covers, counts, deletion; the
// search index reset and the bulk insert of media known from the service.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/metadata.h"
#include "db/connection.h"
#include "db/repo.h"
#include "db/repo_collections_testing.h"
#include "utils/order.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using repo_collections_testing::SeedAlbum;
using repo_collections_testing::SeedMedium;

class RepoCollectionsTest : public repo_collections_testing::RepoCollectionFixture {
 protected:
  // Reduces a listing to its ids in listing order. A failed listing is recorded by EXPECT_OK and
  // then yields an empty vector, so a test that expects no ids still fails on an error.
  static std::vector<int64_t> Ids(const Result<std::vector<CollectionWithOwnerName>>& list) {
    std::vector<int64_t> ids;
    EXPECT_OK(list);
    if (list) {
      for (const CollectionWithOwnerName& c : *list) ids.push_back(c.ID);
    }
    return ids;
  }
  const Bytes key = Bytes(32, 7);
};

// Each case seeds one album and asks for a name. A match must return that album and leave one row;
// otherwise a second row appears, stored under the name exactly as asked.
TEST_F(RepoCollectionsTest, FindOrCreateMatchesAnActiveOwnAlbumIgnoringAsciiCase) {
  struct Case {
    const char* name;
    SeedAlbum existing;
    std::string asked;
    bool found;
  };
  // The first case is the match; the others each break it in one way. The folder case shows that
  // the whole stored name is compared, not a prefix. In the last one the ASCII letters would
  // match, but Ö and ö stay different.
  const Case cases[] = {
      {"active own album", {.name = "holiday|||rome"}, "Holiday|||Rome", true},
      {"received share",
       {.name = "holiday|||rome", .remoteId = "9", .receivedShare = true, .ownerId = 5},
       "Holiday|||Rome",
       false},
      {"deleted album", {.name = "holiday|||rome", .remoteId = "9", .state = 1}, "Holiday|||Rome", false},
      {"ad-hoc collection", {.name = "holiday|||rome", .adhoc = true}, "Holiday|||Rome", false},
      {"another folder", {.name = "holiday|||rome|||x"}, "Holiday|||Rome", false},
      {"non-ASCII letters", {.name = "HOLIDAY|||RÖME"}, "holiday|||röme", false},
  };
  // Owner of the received share below. It is added once, as the loop clears only the collection
  // table.
  User(5, "A", "B");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the table so that the counts of 1 and 2 below belong to this case alone.
    MustExec("DELETE FROM collection");
    const int64_t existing = Album(c.existing);
    const std::string& asked = c.asked;
    auto got = repo->FindOrCreateCollection(ctx, asked, key, std::nullopt);
    ASSERT_OK(got);
    if (c.found) {
      EXPECT_EQ(got->ID, existing);
      EXPECT_EQ(Albums(), 1);
    } else {
      EXPECT_NE(got->ID, existing);
      EXPECT_EQ(Albums(), 2);
      EXPECT_EQ(StoredAlbum(got->ID).Name, asked);
      EXPECT_EQ(got->Dirty, 1);
      // No time was passed, so the value comes from the repository's clock, which the fixture
      // holds at StartTime().
      EXPECT_EQ(got->UpdatedAt, StartTime());
      EXPECT_EQ(got->Key, key);
    }
  }
}

// Two albums whose names differ only in letter case both match "trips", and the one with the lower
// id has to win for the answer to be stable.
TEST_F(RepoCollectionsTest, FindOrCreateTakesTheLowestIdAndTheGivenTime) {
  const int64_t first = Album({.name = "Trips"});
  Album({.name = "TRIPS"});
  auto got = repo->FindOrCreateCollection(ctx, "trips", key, std::nullopt);
  ASSERT_OK(got);
  EXPECT_EQ(got->ID, first);

  // A time unlike the clock's shows that a given updatedAt is stored and not replaced by now.
  const Time at = Time::Unix(1'650'000'000, 0).UTC();
  auto made = repo->FindOrCreateCollection(ctx, "new", key, at);
  ASSERT_OK(made);
  EXPECT_EQ(StoredAlbum(made->ID).UpdatedAt, at);
}

TEST_F(RepoCollectionsTest, RenamesKeepTheFolderPath) {
  struct Case {
    std::string stored, name, want;
  };
  // The third name has its separator at position 0, which counts as no folder, so the leading
  // "|||" is lost. The last has an empty final part: the separator at 1 gives the prefix "a|||",
  // and the new name fills the gap.
  const Case cases[] = {
      {"Trips|||2024|||Rome", "Roma", "Trips|||2024|||Roma"},
      {"Rome", "Roma", "Roma"},
      {"|||Rome", "Roma", "Roma"},
      {"a|||", "b", "a|||b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const int64_t id = Album({.name = c.stored});
    ASSERT_OK(repo->SetCollectionName(ctx, c.name, id));
    Collection stored = StoredAlbum(id);
    EXPECT_EQ(stored.Name, c.want);
    // A rename is a local edit: it has to mark the album for pushing and stamp the clock's time,
    // even for an album without a service id.
    EXPECT_EQ(stored.Dirty, 1);
    EXPECT_EQ(stored.UpdatedAt, StartTime());
  }
}

// The two renames treat a share differently: SetCollectionName returns an error, while
// UpdateCollectionFullName reports success and changes nothing. Permission 1 makes the share
// writable and still does not allow a rename.
TEST_F(RepoCollectionsTest, AReceivedShareIsNeverRenamed) {
  User(5, "Ann", "Lee");
  const int64_t share = Album({.name = "Theirs", .remoteId = "77", .receivedShare = true, .ownerId = 5, .permission = 1});
  Error err = repo->SetCollectionName(ctx, "Mine", share);
  EXPECT_EQ(err.Text(), "cannot rename received share");
  ASSERT_OK(repo->UpdateCollectionFullName(ctx, "Folder|||Mine", share));
  Collection stored = StoredAlbum(share);
  EXPECT_EQ(stored.Name, "Theirs");
  EXPECT_EQ(stored.Dirty, 0);

  // The failed lookup inside the transaction must reach the caller as a no-rows error, not as a
  // success that updated nothing.
  EXPECT_TRUE(IsNoRowsError(repo->SetCollectionName(ctx, "x", 999)));

  // On an own album the full name replaces everything, with no old folder kept: "Old|||" is gone
  // afterwards.
  const int64_t own = Album({.name = "Old|||Name"});
  ASSERT_OK(repo->UpdateCollectionFullName(ctx, "New|||Place|||Name", own));
  EXPECT_EQ(StoredAlbum(own).Name, "New|||Place|||Name");
  EXPECT_EQ(StoredAlbum(own).Dirty, 1);
}

// An album is made where the lookup by name (FindOwnCollectionByName) finds none: an own active
// album under any letter case counts; a received share and a deleted album do not.
TEST_F(RepoCollectionsTest, BulkCreationSkipsTheNamesTheLookupFindsAndMakesRepeatedOnesOnce) {
  User(5, "Ann", "Lee");
  Album({.name = "Holiday"});
  Album({.name = "Shared", .remoteId = "1", .receivedShare = true, .ownerId = 5});
  Album({.name = "Gone", .remoteId = "2", .state = 1});
  const Time at = Time::Unix(1'650'000'000, 0).UTC();
  // "Holiday" and "holiday" both meet the seeded album and are skipped. "Shared" and "Gone" are
  // created, since their namesakes are a share and a deleted album. The first "New" is created and
  // the second finds it in the same transaction.
  ASSERT_OK(repo->InsertNewCollectionsBulk(ctx, {{.Name = "Holiday", .UpdatedAt = at, .Key = key},
                                                 {.Name = "Shared", .UpdatedAt = at, .Key = key},
                                                 {.Name = "holiday", .UpdatedAt = at, .Key = key},
                                                 {.Name = "Gone", .UpdatedAt = at, .Key = key},
                                                 {.Name = "New", .UpdatedAt = at, .Key = key},
                                                 {.Name = "New", .UpdatedAt = at, .Key = key}}));
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM collection WHERE name = 'Holiday'"), 1);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM collection WHERE name = 'holiday'"), 0);
  // The two extra conditions leave out the seeded share, so the one row counted is the album
  // created by the call.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM collection WHERE name = 'Shared' AND NOT received_share AND "
                            "dirty = 1"),
            1);
  // The deleted seed and the new active album.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM collection WHERE name = 'Gone'"), 2);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM collection WHERE name = 'New' AND updated_at = ?", at), 1);
  // Asks in a different letter case than the stored names and checks that the album returned is
  // the own active one, not the share or deleted row beside it.
  for (const char* name : {"holiday", "SHARED", "gone", "new"}) {
    auto found = repo->FindOwnCollectionByName(ctx, name);
    ASSERT_OK(found);
    ASSERT_TRUE(*found) << name;
    EXPECT_EQ((*found)->State, CollectionState::Active) << name;
    EXPECT_FALSE((*found)->ReceivedShare) << name;
  }
  auto none = repo->FindOwnCollectionByName(ctx, "Paris");
  ASSERT_OK(none);
  EXPECT_FALSE(*none);
}

TEST_F(RepoCollectionsTest, AFailingBulkEntryRollsBackTheWholeCall) {
  // The trigger refuses only "boom", the second entry. "a" has been inserted by then, so a count
  // of 0 at the end proves the rollback and not just an early stop.
  MustExec("CREATE TRIGGER refuse BEFORE INSERT ON collection WHEN NEW.name = 'boom' BEGIN SELECT RAISE(ABORT, "
           "'refused'); END");
  Error err = repo->InsertNewCollectionsBulk(
      ctx, {{.Name = "a", .UpdatedAt = StartTime(), .Key = key}, {.Name = "boom", .UpdatedAt = StartTime(), .Key = key}});
  EXPECT_TRUE(IsConstraintError(err)) << err.Text();
  EXPECT_EQ(Albums(), 0);
}

TEST_F(RepoCollectionsTest, DeletingANeverPushedAlbumRemovesItAndAPushedOneWaitsForThePush) {
  const int64_t m = Medium();
  const int64_t local = Album({.name = "local", .dirty = 1});
  const int64_t pushed = Album({.name = "pushed", .remoteId = "42"});
  Member(local, m);
  Member(pushed, m);

  // No service id, so the row and its membership go at once. StoredAlbum answers with ID 0 when
  // the row is missing.
  ASSERT_OK(repo->DeleteCollection(ctx, StoredAlbum(local)));
  EXPECT_EQ(StoredAlbum(local).ID, 0);
  EXPECT_FALSE(StoredMember(local, m));

  ASSERT_OK(repo->DeleteCollection(ctx, StoredAlbum(pushed)));
  Collection stored = StoredAlbum(pushed);
  EXPECT_EQ(stored.State, CollectionState::Deleted);
  EXPECT_EQ(stored.Dirty, 1);
  // The membership stays with the deleted album while the deletion waits to be pushed.
  EXPECT_TRUE(StoredMember(pushed, m));
  // Deleted albums drop out of the listing but must still appear among the dirty ones, or the
  // deletion would not be found for pushing.
  EXPECT_THAT(Ids(repo->GetCollections(ctx)), IsEmpty());
  auto dirty = repo->GetDirtyCollections(ctx);
  ASSERT_OK(dirty);
  ASSERT_EQ(dirty->size(), 1u);
  EXPECT_EQ(dirty->front().ID, pushed);

  // Called directly, the local deletion removes the row whatever its service id is, and the
  // membership left above goes with it.
  ASSERT_OK(repo->DeleteLocalCollection(ctx, pushed));
  EXPECT_EQ(Albums(), 0);
  EXPECT_EQ(Members(), 0);
}

TEST_F(RepoCollectionsTest, ListsCarryTheOwnersNamesOfReceivedShares) {
  User(5, "Ann", "Lee");
  const int64_t own = Album({.name = "own", .remoteId = "1"});
  const int64_t writable =
      Album({.name = "rw", .remoteId = "2", .receivedShare = true, .ownerId = 5, .permission = 1});
  const int64_t readOnly =
      Album({.name = "ro", .remoteId = "3", .receivedShare = true, .ownerId = 5, .permission = 0});
  Album({.name = "adhoc", .remoteId = "4", .adhoc = true});
  Album({.name = "deleted", .remoteId = "5", .state = 1});

  auto all = repo->GetCollections(ctx);
  // ElementsAre also checks the order, here the reverse of creation. The ad-hoc and the deleted
  // album are in neither list, and the writable list also drops the share with permission 0.
  EXPECT_THAT(Ids(all), ElementsAre(readOnly, writable, own));
  EXPECT_THAT(Ids(repo->GetWritableCollections(ctx)), ElementsAre(writable, own));
  ASSERT_OK(all);
  for (const CollectionWithOwnerName& c : *all) {
    SCOPED_TRACE(c.Name);
    if (c.ID == own) {
      // An own album has no owner row to name, which must show as an absent value and not as an
      // empty string.
      EXPECT_EQ(c.OwnerFirstName, std::nullopt);
      EXPECT_EQ(c.OwnerLastName, std::nullopt);
    } else {
      EXPECT_EQ(c.OwnerFirstName, "Ann");
      EXPECT_EQ(c.OwnerLastName, "Lee");
    }
  }

  auto one = repo->GetCollectionById(ctx, readOnly);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Name, "ro");
  EXPECT_EQ(one->OwnerFirstName, "Ann");
  EXPECT_FALSE(repo->GetCollectionById(ctx, 999));
  // The album exists, yet a cancelled context gives the same empty answer as an unknown id,
  // because GetCollectionById turns each query error into nullopt.
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  EXPECT_FALSE(repo->GetCollectionById(cancelled, own));
}

TEST_F(RepoCollectionsTest, LookupsByServiceIdAndNameAnswerAbsentWhenNothingMatches) {
  const int64_t id = Album({.name = "Rome", .remoteId = "42"});
  auto byRemote = repo->FindCollectionByRemoteId(ctx, "42");
  ASSERT_TRUE(byRemote);
  EXPECT_EQ(byRemote->ID, id);
  EXPECT_FALSE(repo->FindCollectionByRemoteId(ctx, "43"));

  // The lookups by name ignore ASCII letter case, so "ROME" and "rome" both find "Rome".
  auto byName = repo->FindCollectionByName(ctx, "ROME");
  ASSERT_OK(byName);
  ASSERT_EQ(byName->size(), 1u);
  EXPECT_EQ(repo->FindFirstCollectionByName(ctx, "rome")->ID, id);
  EXPECT_FALSE(repo->FindFirstCollectionByName(ctx, "Paris"));
}

TEST_F(RepoCollectionsTest, RemoteRowsAreStoredCleanAndUpdatedOnlyForOneRow) {
  const int64_t m = Medium();
  auto inserted = repo->InsertRemoteCollection(ctx, "Rome", "42", m, key, StartTime(), 3, false);
  ASSERT_OK(inserted);
  // Data that came from the service must not be marked for pushing back to it.
  EXPECT_EQ(inserted->Dirty, 0);
  EXPECT_EQ(inserted->CoverMediaID, m);
  EXPECT_EQ(inserted->RemoteID, "42");
  // A second album under service id "42" is refused, although its name differs.
  EXPECT_TRUE(IsConstraintError(repo->InsertRemoteCollection(ctx, "Other", "42", std::nullopt, key, StartTime(), 1, false)
                                    .error()));

  // An album made here, dirty and without a service id, takes on the service's state: the update
  // writes id "43" and the version, and clears the dirty mark.
  const int64_t local = Album({.name = "local", .dirty = 1});
  const Time at = Time::Unix(1'650'000'000, 0).UTC();
  ASSERT_OK(repo->SetRemoteCollectionInfo(ctx, "Renamed", std::nullopt, at, 4, "43", local));
  Collection stored = StoredAlbum(local);
  EXPECT_EQ(stored.Name, "Renamed");
  EXPECT_EQ(stored.RemoteID, "43");
  EXPECT_EQ(stored.Dirty, 0);
  EXPECT_EQ(stored.Version, 4);
  EXPECT_EQ(stored.UpdatedAt, at);

  // Id 999 matches no row, so the update changes 0 rows and the count check makes that an error.
  EXPECT_EQ(repo->SetRemoteCollectionInfo(ctx, "x", std::nullopt, at, 1, "44", 999).Text(),
            "expected 1 row got 0 when updating remote collection info");

  auto made = repo->InsertNewCollection(ctx, "Made here", key, std::nullopt);
  ASSERT_OK(made);
  EXPECT_EQ(made->Dirty, 1);
  EXPECT_EQ(made->RemoteID, std::nullopt);
  EXPECT_EQ(made->UpdatedAt, StartTime());
}

TEST_F(RepoCollectionsTest, CoverWritesFollowPermissionAndOrigin) {
  User(5, "Ann", "Lee");
  const int64_t m = Medium();
  const int64_t own = Album({.name = "own", .remoteId = "1"});
  const int64_t rw = Album({.name = "rw", .remoteId = "2", .receivedShare = true, .ownerId = 5, .permission = 1});
  const int64_t ro = Album({.name = "ro", .remoteId = "3", .receivedShare = true, .ownerId = 5, .permission = 0});
  // All three calls report success, including the one for the read-only share. Only the stored
  // rows checked below show that this share kept its missing cover and stayed clean.
  for (int64_t id : {own, rw, ro}) ASSERT_OK(repo->UpdateCoverId(ctx, m, id));
  EXPECT_EQ(StoredAlbum(own).CoverMediaID, m);
  EXPECT_EQ(StoredAlbum(own).Dirty, 1);
  EXPECT_EQ(StoredAlbum(own).UpdatedAt, StartTime());
  EXPECT_EQ(StoredAlbum(rw).CoverMediaID, m);
  EXPECT_EQ(StoredAlbum(ro).CoverMediaID, std::nullopt);
  EXPECT_EQ(StoredAlbum(ro).Dirty, 0);

  // The remote variant may write to the read-only share, and it leaves the dirty mark and the
  // seeded time untouched.
  ASSERT_OK(repo->UpdateCoverIdRemote(ctx, m, ro));
  Collection stored = StoredAlbum(ro);
  EXPECT_EQ(stored.CoverMediaID, m);
  EXPECT_EQ(stored.Dirty, 0);
  EXPECT_EQ(stored.UpdatedAt, Time::Unix(1'600'000'000, 0));

  // Only clean albums with a service id become dirty for a cover's upload.
  const int64_t local = Album({.name = "local"});
  ASSERT_OK(repo->UpdateCoverIdRemote(ctx, m, local));
  // Both albums now have this cover and are clean. Only the share has a service id, so it alone
  // becomes dirty.
  ASSERT_OK(repo->MarkCollectionsDirtyByCoverMedia(ctx, m));
  EXPECT_EQ(StoredAlbum(ro).Dirty, 1);
  EXPECT_EQ(StoredAlbum(local).Dirty, 0);
}

TEST_F(RepoCollectionsTest, CoverMapsLeaveOutHiddenAndTrashedMediaWhileCoverIdsKeepThem) {
  const int64_t album = Album();
  const int64_t hidden = Medium({.hidden = true});
  const int64_t trashed = Medium({.state = 2});
  std::vector<int64_t> plain;
  for (int i = 0; i < 5; i++) plain.push_back(Medium());
  // Newest membership first: hidden, trashed, then plain[0..4].
  Member(album, hidden, 0, 1);
  Member(album, trashed, 0, 2);
  for (int i = 0; i < 5; i++) Member(album, plain[i], 0, 10 + i);
  // The only membership of this album is seeded with state 1, a removed one, so neither query may
  // return its medium.
  const int64_t other = Album({.name = "other"});
  const int64_t removed = Medium();
  Member(other, removed, 1);

  auto covers = repo->GetAllCoverMediaIds(ctx);
  ASSERT_OK(covers);
  // Five plain media qualify and four come back, so the map is capped per album. The album whose
  // only membership is removed has no entry.
  EXPECT_THAT(*covers, UnorderedElementsAre(Pair(album, ElementsAre(plain[0], plain[1], plain[2], plain[3]))));

  auto ids = repo->GetCoverMediaIds(ctx, album, 4);
  ASSERT_OK(ids);
  // Asked for four, the single-album query spends two places on the hidden and the trashed medium,
  // which leaves room for two plain ones.
  EXPECT_THAT(*ids, ElementsAre(hidden, trashed, plain[0], plain[1]));
  EXPECT_THAT(repo->GetCoverMediaIds(ctx, other, 4).value(), IsEmpty());
}

// Of the five memberships in the first album three count: the default medium, the hidden one and
// the one in state -5. State 2 is too high, and the fifth membership is itself removed.
TEST_F(RepoCollectionsTest, CountsTakeActiveMembershipsOfMediaUpToStateOne) {
  const int64_t album = Album();
  const int64_t empty = Album({.name = "empty"});
  Member(album, Medium());
  Member(album, Medium({.hidden = true}));
  Member(album, Medium({.state = -5}));
  Member(album, Medium({.state = 2}));
  Member(album, Medium(), 1);
  Member(empty, Medium({.state = 3}));

  auto counts = repo->GetCollectionMediaCount(ctx);
  ASSERT_OK(counts);
  // The album whose only medium is in state 3 is missing from the map, while the query for a
  // single id answers 0 for it.
  EXPECT_THAT(*counts, UnorderedElementsAre(Pair(album, 3)));
  EXPECT_EQ(repo->GetCollectionMediaCountForId(ctx, album).value(), 3);
  EXPECT_EQ(repo->GetCollectionMediaCountForId(ctx, empty).value(), 0);
}

TEST_F(RepoCollectionsTest, ResetIndexForgetsTheCursorTheRelationsAndTheLabels) {
  ASSERT_OK(repo->SetSetting(ctx, "remoteSearchLabelCursor", "abc"));
  // Confirms that the repository serves the value before the reset, so the absent answer
  // afterwards is a real change.
  ASSERT_EQ(repo->GetSetting(ctx, "remoteSearchLabelCursor"), "abc");
  const int64_t m = Medium();
  auto label = repo->InsertSearchLabel(ctx, 1, 3, "beach", 1, true);
  ASSERT_OK(label);
  ASSERT_OK(repo->InsertSearchLabelMedia(ctx, label->ID, m));

  ASSERT_OK(repo->ResetIndex(ctx));
  // This read goes through the repository and would show a cursor left in the cache; the next one
  // looks at the stored row.
  EXPECT_EQ(repo->GetSetting(ctx, "remoteSearchLabelCursor"), std::nullopt);
  EXPECT_EQ(StoredSetting("remoteSearchLabelCursor"), std::nullopt);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM search_label"), 0);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM search_label_media"), 0);
}

TEST_F(RepoCollectionsTest, TheIndexServicesReads) {
  // Each entry is language, text and order. "b" goes in before "a", so the order of the result
  // can't come from the order of insertion.
  for (auto [language, text, order] : {std::tuple{1, "b", 2}, {0, "a", 1}, {2, "x", 0}, {1, "c", 3}}) {
    ASSERT_OK(repo->InsertSearchLabel(ctx, language, 3, text, order, true));
  }
  ASSERT_OK(repo->InsertSearchLabel(ctx, 1, 4, "person", 0, true));
  // For language 1 and type 3 the candidates are "a" (language 0, order 1), "b" (2) and "c" (3),
  // and the limit of 2 cuts off "c". "x" and "person" have order 0 and would come first if the
  // language or type were not checked.
  auto labels = repo->GetAutocompletesForCategory(ctx, 1, 3, 2);
  ASSERT_OK(labels);
  std::vector<std::string> texts;
  for (const SearchLabel& l : *labels) texts.push_back(l.Text);
  EXPECT_THAT(texts, ElementsAre("a", "b"));

  // Uploaded and trashed media with a service id are expected. Left out are one in state 3, and
  // one in state -5 that has no service id.
  const int64_t uploaded = Medium({.remoteId = "1"});
  const int64_t trashed = Medium({.state = 2, .remoteId = "2"});
  Medium({.state = 3, .remoteId = "3"});
  Medium({.state = -5});
  auto cacheable = repo->GetCacheableMedia(ctx);
  ASSERT_OK(cacheable);
  EXPECT_THAT(*cacheable, UnorderedElementsAre(uploaded, trashed));
}

// ---- InsertMedias ----

class RepoInsertMediasTest : public RepoCollectionsTest {
 protected:
  // A record as the service describes it; its metadata names the file and carries the hashes.
  static db::Medium Remote(int n) {
    api::MediaMetaData md;
    md.Name = "IMG_" + std::to_string(n) + ".jpg";
    md.FileSize = 1000 + n;
    // Spreads n over two bytes so that records beyond 255 still get different hashes: n = 2 gives
    // {2, 0, 1} and n = 259 gives {3, 1, 1}.
    md.SHA1Hash = std::vector<uint8_t>{uint8_t(n), uint8_t(n >> 8), 1};
    // The top bit is set, so the value does not fit a positive signed 64-bit column and the round
    // trip through the cast is put to the test.
    md.XXH3Hash = 0xF000'0000'0000'0000ull + n;
    // The qualifier is needed because the fixture's Medium() helper hides the type's name inside
    // the class.
    db::Medium m;
    m.RemoteID = std::to_string(10'000 + n);
    // Differs from the name in the metadata, so a test can tell which of the two was stored.
    m.FileName = "ignored.jpg";
    m.Ts = Time::Unix(1'700'000'000 + n, 0).UTC();
    m.UpdatedAt = Time::Unix(1'710'000'000, 0).UTC();
    m.Key = Bytes(32, 3);
    m.MetaData = EncodeMetaData(md).value();
    m.State = MediaState::Uploaded;
    m.Liked = 1;
    return m;
  }
  // Numbering starts at 1, so record n sits at index n - 1 and has service id 10'000 + n.
  static std::vector<db::Medium> Remotes(int n) {
    std::vector<db::Medium> out;
    for (int i = 1; i <= n; i++) out.push_back(Remote(i));
    return out;
  }
  int64_t Rows() { return Scalar<int64_t>("SELECT count(*) FROM media"); }
};

TEST_F(RepoInsertMediasTest, RecordsTakeFileNameAndHashesFromTheirMetadata) {
  ASSERT_OK(repo->InsertMedias(ctx, Remotes(2)));
  ASSERT_EQ(Rows(), 2);
  auto stored = repo->FindMediaByRemoteId(ctx, api::ID(10'002));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->FileName, "IMG_2.jpg");
  EXPECT_EQ(stored->Sha1, (Bytes{2, 0, 1}));
  // The column is signed; casting it back must give the hash set for n = 2, top bits included.
  EXPECT_EQ(static_cast<uint64_t>(stored->Xxh3.value()), 0xF000'0000'0000'0002ull);
  EXPECT_EQ(stored->LocalSize, 1002);
  EXPECT_EQ(stored->Liked, 1);
  EXPECT_EQ(stored->Hidden, 0);
  EXPECT_EQ(stored->Dirty, 0);
  EXPECT_NE(stored->SortOrder, 0);
}

TEST_F(RepoInsertMediasTest, RowsTakeFreshIdsAndTheirSortKeysCountInTheTimeline) {
  ASSERT_OK(repo->InsertMedias(ctx, Remotes(3)));
  const int64_t removed = Scalar<int64_t>("SELECT max(id) FROM media");
  // Removing the row with the highest id is what makes reuse possible: an id taken as the highest
  // present plus one would hand the same number out again.
  MustExec("DELETE FROM media WHERE id = ?", removed);
  std::vector<db::Medium> more = {Remote(4), Remote(5)};
  ASSERT_OK(repo->InsertMedias(ctx, more));
  const auto ids = ScanAll<int64_t>("SELECT id FROM media ORDER BY id");
  ASSERT_EQ(ids.size(), 4u);
  // The removed row's id is not handed out again.
  EXPECT_EQ(ids[2], removed + 1);
  EXPECT_EQ(ids[3], removed + 2);
  for (int n : {1, 2, 4, 5}) {
    auto m = repo->FindMediaByRemoteId(ctx, api::ID(10'000 + n));
    ASSERT_TRUE(m) << n;
    // The sort key depends on the row's id as well as its time, so it only matches if it was
    // computed with the id the row was finally stored under.
    EXPECT_EQ(m->SortOrder, CalculateOrder(m->Ts.value(), m->ID)) << n;
  }
  // The timeline's section counts see each row once, at its key.
  auto structure = repo->GetGridStructure(ctx, {}, "month");
  ASSERT_OK(structure);
  // The timestamps are seconds apart, so all rows fall into one month and one section.
  ASSERT_EQ(structure->size(), 1u);
  EXPECT_EQ(structure->front().TotalCount, 5);
  // Records 1, 2, 4 and 5 remain; the deleted row has been taken off its slot again.
  EXPECT_EQ(Scalar<int64_t>("SELECT sum(media_count) FROM media_timeline_slot"), 4);
}

TEST_F(RepoInsertMediasTest, RecordsWithoutRequiredFieldsAreRefused) {
  struct Case {
    const char* field;
    void (*clear)(db::Medium&);
  };
  const Case cases[] = {
      {"RemoteID", [](db::Medium& m) { m.RemoteID.reset(); }},
      {"Ts", [](db::Medium& m) { m.Ts.reset(); }},
      {"UpdatedAt", [](db::Medium& m) { m.UpdatedAt.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    MustExec("DELETE FROM media");
    std::vector<db::Medium> list = Remotes(3);
    // The middle of three records is broken. The first is stored in the second pass and the third
    // is not tried, hence one row in each case.
    c.clear(list[1]);
    EXPECT_EQ(repo->InsertMedias(ctx, list).Text(), std::string("cannot insert remote media without ") + c.field);
    EXPECT_EQ(Rows(), 1);
  }
  std::vector<db::Medium> undecodable = Remotes(2);
  // These bytes do not decode, so the record fails before its required fields are looked at. The
  // good record ahead of it still stays.
  undecodable[1].MetaData = Bytes{0xff, 0xff, 0xff};
  MustExec("DELETE FROM media");
  EXPECT_TRUE(repo->InsertMedias(ctx, undecodable));
  EXPECT_EQ(Rows(), 1);
}

TEST_F(RepoInsertMediasTest, TheFirstFailingRecordEndsTheCallAndKeepsTheRecordsBeforeIt) {
  // In the second transaction, failing after its row was inserted.
  const int failing = int(Repo::kInsertMediasChunk) + 3;
  std::vector<db::Medium> list = Remotes(failing + 5);
  MustExec(fmt::format("CREATE TRIGGER refuse AFTER INSERT ON media WHEN NEW.remote_id = '{}' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                       10'000 + failing));
  Error err = repo->InsertMedias(ctx, list);
  EXPECT_TRUE(IsConstraintError(err)) << err.Text();
  // The first chunk was committed on its own, and the two records ahead of the failure were rolled
  // back and stored again.
  EXPECT_EQ(Rows(), failing - 1);
  EXPECT_EQ(Scalar<int64_t>("SELECT max(CAST(remote_id AS INTEGER)) FROM media"), 10'000 + failing - 1);

  // A context cancelled before the call stores nothing.
  MustExec("DROP TRIGGER refuse");
  MustExec("DELETE FROM media");
  // The failure comes with no stored record before it, so the second pass, which does not use the
  // cancelled context, has nothing to bring back.
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  EXPECT_TRUE(Is(repo->InsertMedias(cancelled, Remotes(2)), ErrorKind::Cancelled));
  EXPECT_EQ(Rows(), 0);

  // A service id already stored is the insert's own failure.
  std::vector<db::Medium> twice = Remotes(3);
  // Index 2 repeats the service id of index 0 within one call. The insert fails there, and records
  // 0 and 1 are kept.
  twice[2].RemoteID = twice[0].RemoteID;
  EXPECT_TRUE(IsConstraintError(repo->InsertMedias(ctx, twice)));
  EXPECT_EQ(Rows(), 2);
}

}  // namespace
}  // namespace orvanta::db
