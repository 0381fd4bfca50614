// Collections and memberships against the migrated library: the three kinds of collection,
// the guarded updates, tombstones, membership removal and re-adding, and the reads that the
// album lists, the sync and the export rely on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "db/queries_collection.h"
#include "db/queries_user.h"
#include "db/statement_testing.h"
#include "utils/error_testing.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Local, Remote and Received give their collections this key, while Media uses {9, 9}. The two
// must stay different, so that a join returning the wrong key is noticed.
const Bytes kKey{1, 2, 3, 4};

// The fixture builds its rows through the query functions under test, so a broken insert shows up
// in many tests at once. The helpers return row ids, and the checks then read the row back through
// Get or Membership.
class CollectionTest : public statement_testing::StatementTest {
 protected:
  // Makes a collection that starts with Dirty 1 and no remote id. Pass `minute` where the order by
  // UpdatedAt matters; otherwise the row sits at At(0).
  int64_t Local(const std::string& name, int minute = 0) {
    auto c = InsertLocalCollection(q(), ctx, {.Name = name, .UpdatedAt = At(minute), .Key = kKey});
    // A gtest fatal assertion needs a function returning void, so the failure is only recorded
    // here and 0 is handed back as the id.
    EXPECT_OK(c);
    return c ? c->ID : 0;
  }
  // Makes a collection that starts with Dirty 0, Version 3 and At(0). Tests that look for a change
  // of Dirty start from this one, since a local collection is dirty from the outset. Each call in
  // a test needs its own remoteID, because a repeated one breaks the unique constraint.
  int64_t Remote(const std::string& name, const std::string& remoteID, bool adhoc = false) {
    auto c = InsertRemoteCollection(
        q(), ctx, {.Name = name, .RemoteID = remoteID, .Key = kKey, .UpdatedAt = At(0), .Version = 3, .IsAdhoc = adhoc});
    EXPECT_OK(c);
    return c ? c->ID : 0;
  }
  // A received share of user 77 (stored on first use).
  int64_t Received(const std::string& name, const std::string& remoteID, std::optional<int64_t> permission) {
    // The share's OwnerID refers to the user's RemoteID, and a missing user breaks a foreign key,
    // so the user goes in first. This runs on every call, so inserting user 77 a second time has
    // to succeed as well.
    EXPECT_TRUE(InsertUser(q(), ctx, {.RemoteID = 77, .FirstName = "Ada", .LastName = "Lovelace"}));
    auto c = InsertReceivedShare(q(), ctx,
                                 {.Name = name, .RemoteID = remoteID, .Key = kKey, .UpdatedAt = At(0), .Version = 1,
                                  .OwnerID = 77, .Permission = permission, .ShareID = "s" + remoteID});
    EXPECT_OK(c);
    return c ? c->ID : 0;
  }
  // On a failed lookup the test is marked as failed and a default Collection is returned, so the
  // field checks that follow still run without reading an empty result.
  Collection Get(int64_t id) {
    auto c = FindCollectionById(q(), ctx, id);
    EXPECT_OK(c);
    return c.value_or(Collection{});
  }
  // A media row in `state`.
  int64_t Media(int64_t state, int64_t sortOrder = 0, int64_t hidden = 0, bool fromShare = false) {
    Medium m;
    m.State = MediaState(state);
    m.SortOrder = sortOrder;
    m.Hidden = hidden;
    m.FromShare = fromShare;
    // Only states from 1 up get a service id, counted upwards so that no two rows clash: the first
    // such row in a test gets "5001", the next "5002". States 0 and below keep it absent.
    if (state >= 1) m.RemoteID = std::to_string(++remoteIDs_);
    m.Key = Bytes{9, 9};
    return Seed(m);
  }
  // Inserts a new membership, so calling it twice for one pair fails. ASSERT_OK leaves only this
  // helper, not the calling test, which goes on with the failure recorded.
  void Add(int64_t collection, int64_t media, int minute = 0) {
    Error err = AddMediaToCollection(q(), ctx, {.CollectionID = collection, .MediaID = media, .UpdatedAt = At(minute)});
    ASSERT_OK(err);
  }
  // Marks the membership as removed and keeps the row. The time is fixed at At(30), later than the
  // times passed to Add in these tests, which matters wherever a removed row could sort as the
  // newest.
  void Remove(int64_t collection, int64_t media) {
    Error err = RemoveMediaFromCollection(q(), ctx, {.UpdatedAt = At(30), .CollectionID = collection, .MediaID = media});
    ASSERT_OK(err);
  }
  CollectionMedium Membership(int64_t collection, int64_t media) {
    auto m = FindCollectionMediaByCollectionIdMediaId(q(), ctx, {.CollectionID = collection, .MediaID = media});
    EXPECT_OK(m);
    return m.value_or(CollectionMedium{});
  }
  // Counts stored rows whatever their state, so a removed membership still counts until its row is
  // deleted.
  int64_t Memberships() { return Number("SELECT COUNT(*) FROM collection_media"); }

  // Shared by Media and the seed lambda of the last test, so that ids from both stay distinct.
  // gtest builds a new fixture for each test, so the count starts again at 5000.
  int64_t remoteIDs_ = 5000;
};

// Works for any row type that wraps a Collection member, and keeps the order of the rows so that
// ElementsAre can check the sorting.
template <class R>
std::vector<int64_t> CollectionIds(const std::vector<R>& rows) {
  std::vector<int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.Collection.ID);
  return ids;
}

// ---- Collections ----

TEST_F(CollectionTest, InsertsSetTheColumnsOfTheirKind) {
  // The time carries an offset of 7200, and the checks below take it apart: UpdatedAt equals At(5)
  // as an instant although that was built without this offset, and Offset() shows that the offset
  // was stored too.
  auto local = InsertLocalCollection(q(), ctx, {.Name = "Trip", .UpdatedAt = At(5).In(7200), .Key = kKey});
  ASSERT_OK(local);
  EXPECT_EQ(local->ID, 1);
  EXPECT_EQ(local->Name, "Trip");
  EXPECT_FALSE(local->RemoteID);
  EXPECT_EQ(local->Dirty, 1);
  EXPECT_EQ(local->Version, 0);
  EXPECT_EQ(local->State, CollectionState::Active);
  EXPECT_EQ(local->Key, kKey);
  EXPECT_FALSE(local->IsAdhoc);
  EXPECT_FALSE(local->ReceivedShare);
  // For the optional columns this tests presence, not value: a stored 0 or an empty string would
  // fail here just as a real value would.
  EXPECT_FALSE(local->OwnerID || local->Permission || local->ShareID || local->ShareLink || local->CoverMediaID);
  EXPECT_EQ(local->UpdatedAt, At(5));
  EXPECT_EQ(local->UpdatedAt.Offset(), 7200);

  int64_t cover = Media(1);
  auto remote = InsertRemoteCollection(q(), ctx,
                                       {.Name = "Shared",
                                        .RemoteID = "1001",
                                        .CoverMediaID = cover,
                                        .Key = Bytes{},
                                        .UpdatedAt = At(6),
                                        .Version = 4,
                                        .IsAdhoc = true});
  ASSERT_OK(remote);
  EXPECT_EQ(remote->RemoteID, "1001");
  EXPECT_EQ(remote->CoverMediaID, cover);
  EXPECT_EQ(remote->Dirty, 0);
  EXPECT_EQ(remote->Version, 4);
  EXPECT_TRUE(remote->IsAdhoc);
  EXPECT_FALSE(remote->ReceivedShare);
  ASSERT_TRUE(remote->Key);  // an empty key is stored as such, not as NULL
  EXPECT_TRUE(remote->Key->empty());

  ASSERT_TRUE(InsertUser(q(), ctx, {.RemoteID = 77, .FirstName = "Ada", .LastName = "Lovelace"}));
  auto share = InsertReceivedShare(q(), ctx,
                                   {.Name = "Theirs",
                                    .RemoteID = "1002",
                                    .Key = kKey,
                                    .UpdatedAt = At(7),
                                    .Version = 2,
                                    .OwnerID = 77,
                                    .Permission = 1,
                                    .ShareID = "555",
                                    .ShareLink = "https://example.test/s/555"});
  ASSERT_OK(share);
  EXPECT_TRUE(share->ReceivedShare);
  EXPECT_EQ(share->Dirty, 0);
  EXPECT_EQ(share->State, CollectionState::Active);
  EXPECT_EQ(share->OwnerID, 77);
  EXPECT_EQ(share->Permission, 1);
  EXPECT_EQ(share->ShareID, "555");
  EXPECT_EQ(share->ShareLink, "https://example.test/s/555");

  // What the insert returned is what is stored.
  Collection stored = Get(share->ID);
  EXPECT_EQ(stored.Name, "Theirs");
  EXPECT_EQ(stored.ShareLink, share->ShareLink);
}

// The extended SQLite codes tell the two failures apart: a repeated remote id breaks a unique
// constraint, an unknown owner a foreign key.
TEST_F(CollectionTest, InsertFailures) {
  Remote("A", "1001");
  // Only the remote id repeats; the name differs, which shows that the id alone causes the clash.
  auto dup = InsertRemoteCollection(q(), ctx, {.Name = "B", .RemoteID = "1001", .UpdatedAt = At(0)});
  ASSERT_FALSE(dup);
  EXPECT_EQ(SqliteCode(dup.error()), SQLITE_CONSTRAINT_UNIQUE) << dup.error().Text();

  auto noOwner = InsertReceivedShare(q(), ctx, {.Name = "C", .RemoteID = "1003", .UpdatedAt = At(0), .OwnerID = 5});
  ASSERT_FALSE(noOwner);
  EXPECT_EQ(SqliteCode(noOwner.error()), SQLITE_CONSTRAINT_FOREIGNKEY) << noOwner.error().Text();
  // Only the row "A" is left, so neither failed insert stored anything.
  EXPECT_EQ(Number("SELECT COUNT(*) FROM collection"), 1);
}

TEST_F(CollectionTest, LookupsByIdAndRemoteId) {
  int64_t local = Local("Local");
  int64_t remote = Remote("Remote", "1001");

  EXPECT_EQ(Get(local).Name, "Local");
  auto byRemote = FindCollectionByRemoteId(q(), ctx, "1001");
  ASSERT_OK(byRemote);
  EXPECT_EQ(byRemote->ID, remote);

  // Unknown ids, and an absent remote id even though a row has NULL there.
  auto missing = FindCollectionById(q(), ctx, 99);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRowsError(missing.error()));
  for (const std::optional<std::string>& id : {std::optional<std::string>("404"), std::optional<std::string>()}) {
    // In SQL a comparison with NULL is not true even against another NULL, so the absent id does
    // not find the local collection, whose remote_id is NULL.
    auto r = FindCollectionByRemoteId(q(), ctx, id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsNoRowsError(r.error()));
  }
}

// The lookup matches the whole name and returns ad hoc collections, tombstones and received shares
// too. A caller that wants only live albums has to filter the result itself.
TEST_F(CollectionTest, FindByNameFoldsOnlyAsciiCaseAndKeepsEveryKind) {
  int64_t plain = Local("Urlaub 2024");
  int64_t adhoc = Remote("URLAUB 2024", "1001", /*adhoc=*/true);
  int64_t tomb = Remote("urlaub 2024", "1002");
  // The update and delete calls return an Error that is true when something went wrong, so
  // ASSERT_FALSE means success here. For calls that return a value it is the other way round.
  ASSERT_FALSE(DeleteRemoteCollection(q(), ctx, tomb));
  int64_t received = Received("Urlaub 2024", "1003", std::nullopt);
  int64_t umlaut = Local("Ärger");
  // A prefix of the searched name; it must not turn up in the result.
  Local("Urlaub");

  auto found = FindCollectionByName(q(), ctx, "uRLAUB 2024");
  ASSERT_OK(found);
  std::vector<int64_t> ids;
  for (const Collection& c : *found) ids.push_back(c.ID);
  EXPECT_THAT(ids, UnorderedElementsAre(plain, adhoc, tomb, received));

  auto exact = FindCollectionByName(q(), ctx, "Ärger");
  ASSERT_TRUE(exact);
  ASSERT_EQ(exact->size(), 1u);
  EXPECT_EQ((*exact)[0].ID, umlaut);
  auto otherCase = FindCollectionByName(q(), ctx, "ärger");  // lower() leaves non-ASCII letters alone
  ASSERT_TRUE(otherCase);
  EXPECT_THAT(*otherCase, IsEmpty());
}

// Seven collections cover each reason for being listed or left out. They are created in the order
// of the variables, so their ids run from 1 for `local` to 7 for `own`.
TEST_F(CollectionTest, AlbumListsAndOwnerNames) {
  int64_t local = Local("Local");
  int64_t adhoc = Remote("Adhoc", "1001", /*adhoc=*/true);
  int64_t tomb = Remote("Tomb", "1002");
  ASSERT_FALSE(DeleteRemoteCollection(q(), ctx, tomb));
  int64_t writable = Received("Writable", "1003", 1);
  int64_t readOnly = Received("ReadOnly", "1004", std::nullopt);
  int64_t otherPermission = Received("Other", "1005", 2);
  int64_t own = Remote("Own", "1006");

  auto all = GetCollections(q(), ctx);
  ASSERT_OK(all);
  // Every row has the time At(0), so the expected order is that of descending ids: 7, 6, 5, 4, 1.
  // The ad hoc collection (2) and the tombstone (3) are left out.
  EXPECT_THAT(CollectionIds(*all), ElementsAre(own, otherPermission, readOnly, writable, local));

  auto canAdd = GetWritableCollections(q(), ctx);
  ASSERT_OK(canAdd);
  // A received share counts as writable only with permission 1: both the absent permission and the
  // value 2 drop out. Own collections carry no permission and still belong in the list.
  EXPECT_THAT(CollectionIds(*canAdd), ElementsAre(own, writable, local));

  for (const auto& row : *all) {
    if (row.Collection.ReceivedShare) {
      EXPECT_EQ(row.FirstName, "Ada");
      EXPECT_EQ(row.LastName, "Lovelace");
    } else {
      // A collection without an owner must still appear, with both names absent. A join that
      // demanded a user row would lose it from the list.
      EXPECT_FALSE(row.FirstName || row.LastName) << row.Collection.Name;
    }
  }

  // By id: every state and kind.
  for (int64_t id : {adhoc, tomb, writable}) {
    auto row = GetCollectionById(q(), ctx, id);
    ASSERT_OK(row);
    EXPECT_EQ(row->Collection.ID, id);
    // Of the three ids only `writable` has an owner, so only its row may carry a name.
    EXPECT_EQ(row->FirstName.has_value(), id == writable);
  }
  auto missing = GetCollectionById(q(), ctx, 99);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRowsError(missing.error()));
}

// The guards sit inside the update statements: a received share with permission 1 accepts a new
// cover but not a new name, and one without permission accepts neither.
TEST_F(CollectionTest, GuardedRenameAndCover) {
  int64_t own = Remote("Own", "1001");
  int64_t writable = Received("Writable", "1002", 1);
  int64_t readOnly = Received("ReadOnly", "1003", std::nullopt);
  int64_t cover = Media(1);

  for (int64_t id : {own, writable, readOnly}) {
    // A refused update is not an error. It changes no row and still reports success, so a caller
    // cannot learn from the result whether the rename took place.
    ASSERT_FALSE(UpdateCollectionName(q(), ctx, {.Name = "New", .UpdatedAt = At(10), .ID = id}));
    ASSERT_FALSE(UpdateCollectionCover(q(), ctx, {.CoverMediaID = cover, .UpdatedAt = At(11), .ID = id}));
  }

  struct Want {
    int64_t id;
    std::string name;
    std::optional<int64_t> cover;
    int64_t dirty;
    Time updatedAt;
  };
  // The two updates carry different times to show which one took effect. `writable` ends at At(11)
  // with its old name, so only the cover update reached it; `readOnly` stays at At(0) and clean,
  // so neither did.
  for (const Want& w : {Want{own, "New", cover, 1, At(11)}, Want{writable, "Writable", cover, 1, At(11)},
                        Want{readOnly, "ReadOnly", std::nullopt, 0, At(0)}}) {
    Collection c = Get(w.id);
    EXPECT_EQ(c.Name, w.name) << w.id;
    EXPECT_EQ(c.CoverMediaID, w.cover) << w.id;
    EXPECT_EQ(c.Dirty, w.dirty) << w.id;
    EXPECT_EQ(c.UpdatedAt, w.updatedAt) << w.id;
  }
}

// Both updates leave Dirty and UpdatedAt as they were, so the row does not join the list of
// changes to send. UpdateCollectionCover, by contrast, sets both.
TEST_F(CollectionTest, RemoteCoverAndShareLinkTouchNothingElse) {
  int64_t id = Remote("Own", "1001");
  int64_t cover = Media(1);
  ASSERT_FALSE(UpdateCollectionCoverRemote(q(), ctx, {.CoverMediaID = cover, .ID = id}));
  ASSERT_FALSE(SetCollectionShareLink(q(), ctx, {.ShareLink = "https://example.test/l", .ID = id}));
  Collection c = Get(id);
  EXPECT_EQ(c.CoverMediaID, cover);
  EXPECT_EQ(c.ShareLink, "https://example.test/l");
  EXPECT_EQ(c.Dirty, 0);
  EXPECT_EQ(c.UpdatedAt, At(0));

  // An absent link clears the column, so the same call serves for setting and for withdrawing a
  // link.
  ASSERT_FALSE(SetCollectionShareLink(q(), ctx, {.ShareLink = std::nullopt, .ID = id}));
  EXPECT_FALSE(Get(id).ShareLink);
}

TEST_F(CollectionTest, StoringTheServiceAnswer) {
  int64_t local = Local("Local");
  int64_t share = Received("Share", "1002", std::nullopt);
  int64_t cover = Media(1);

  // The local collection starts with Dirty 1, Version 0 and no remote id. This one update gives it
  // the service's id and version and clears Dirty, after which it is no longer waiting to be sent.
  auto n = SetRemoteCollectionInfo(
      q(), ctx, {.Name = "Renamed", .CoverMediaID = cover, .UpdatedAt = At(20), .Version = 9, .RemoteID = "1001", .ID = local});
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  Collection c = Get(local);
  EXPECT_EQ(c.Name, "Renamed");
  EXPECT_EQ(c.CoverMediaID, cover);
  EXPECT_EQ(c.UpdatedAt, At(20));
  EXPECT_EQ(c.Version, 9);
  EXPECT_EQ(c.RemoteID, "1001");
  EXPECT_EQ(c.Dirty, 0);

  // The permission goes from absent to 1 here, so a changed right arrives with the same update as
  // the name and the version.
  n = SetReceivedShareInfo(q(), ctx,
                           {.Name = "Share 2", .UpdatedAt = At(21), .Version = 5, .RemoteID = "1002", .Permission = 1, .ID = share});
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  c = Get(share);
  EXPECT_EQ(c.Name, "Share 2");
  EXPECT_EQ(c.Permission, 1);
  EXPECT_EQ(c.Version, 5);

  // An unknown id is no error but a count of 0. A caller that needs the row to exist has to check
  // the count, not only the result.
  n = SetRemoteCollectionInfo(q(), ctx, {.Name = "x", .UpdatedAt = At(0), .ID = 99});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  n = SetReceivedShareInfo(q(), ctx, {.Name = "x", .UpdatedAt = At(0), .ID = 99});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

// Only a collection with exactly this cover and with a remote id may become dirty. The other three
// each miss one of these conditions.
TEST_F(CollectionTest, MarkDirtyByCoverMedia) {
  int64_t cover = Media(1);
  int64_t other = Media(1);
  int64_t synced = Remote("Synced", "1001");
  int64_t unsynced = Remote("NoRemoteId", "1002");
  int64_t otherCover = Remote("OtherCover", "1003");
  int64_t noCover = Remote("NoCover", "1004");
  // The remote id is taken away by raw SQL because a collection made by Local would start with
  // Dirty 1, and the check for 0 below could not work.
  MustExec("UPDATE collection SET remote_id = NULL WHERE remote_id = '1002'");
  // Uses the remote variant on purpose: UpdateCollectionCover would set Dirty itself and hide what
  // the marking does.
  for (int64_t id : {synced, unsynced}) ASSERT_FALSE(UpdateCollectionCoverRemote(q(), ctx, {.CoverMediaID = cover, .ID = id}));
  ASSERT_FALSE(UpdateCollectionCoverRemote(q(), ctx, {.CoverMediaID = other, .ID = otherCover}));

  ASSERT_FALSE(MarkCollectionsDirtyByCoverMedia(q(), ctx, cover));
  ASSERT_FALSE(MarkCollectionsDirtyByCoverMedia(q(), ctx, std::nullopt));  // matches no NULL cover
  EXPECT_EQ(Get(synced).Dirty, 1);
  EXPECT_EQ(Get(unsynced).Dirty, 0);
  EXPECT_EQ(Get(otherCover).Dirty, 0);
  EXPECT_EQ(Get(noCover).Dirty, 0);
}

// Deleting a local collection removes the row and its memberships at once. Deleting a remote one
// keeps the row as a dirty tombstone, so that the deletion can still be found among the dirty
// collections.
TEST_F(CollectionTest, DeletesAndTombstones) {
  int64_t m = Media(1);
  int64_t local = Local("Local");
  int64_t remote = Remote("Remote", "1001");
  Add(local, m);
  Add(remote, m);

  ASSERT_FALSE(DeleteLocalCollection(q(), ctx, local));
  EXPECT_TRUE(IsNoRowsError(FindCollectionById(q(), ctx, local).error()));
  // The local collection was the first insert into an empty table, hence id 1.
  EXPECT_EQ(Number("SELECT COUNT(*) FROM collection_media WHERE collection_id = 1"), 0);

  ASSERT_FALSE(DeleteRemoteCollection(q(), ctx, remote));
  Collection tomb = Get(remote);
  EXPECT_EQ(tomb.State, CollectionState::Deleted);
  EXPECT_EQ(tomb.Dirty, 1);
  // The one row left is the membership in the tombstone, which keeps its memberships.
  EXPECT_EQ(Memberships(), 1);

  auto dump = DumpCollections(q(), ctx);
  ASSERT_OK(dump);
  ASSERT_EQ(dump->size(), 1u);
  EXPECT_EQ((*dump)[0].State, CollectionState::Deleted);

  // Together with the tombstone this puts two kinds of rows in the table that did not start as
  // local. ClearLocalCollections removes them too, in spite of its name, and the memberships with
  // them.
  Received("Share", "1002", 1);
  ASSERT_FALSE(ClearLocalCollections(q(), ctx));
  EXPECT_EQ(Number("SELECT COUNT(*) FROM collection"), 0);
  EXPECT_EQ(Memberships(), 0);
}

// The rows are created out of time order, so a list that followed the ids would fail: `late` has
// the lowest id and must come last.
TEST_F(CollectionTest, DirtyAndNewLocalListsFollowTheStoredTime) {
  int64_t late = Local("late", 40);
  int64_t early = Local("early", 10);
  int64_t remote = Remote("remote", "1001");  // clean, At(0)
  int64_t middle = Local("middle", 20);
  ASSERT_FALSE(DeleteRemoteCollection(q(), ctx, remote));  // a dirty tombstone, At(0)
  int64_t share = Received("share", "1002", 1);
  // Serves only to make the share dirty at At(30); the cover stays absent. It works because the
  // share has permission 1.
  ASSERT_FALSE(UpdateCollectionCover(q(), ctx, {.UpdatedAt = At(30), .ID = share}));

  auto dirty = GetDirtyCollections(q(), ctx);
  ASSERT_OK(dirty);
  std::vector<int64_t> ids;
  for (const Collection& c : *dirty) ids.push_back(c.ID);
  // Oldest first: At(0), At(10), At(20), At(30), At(40). The tombstone comes first because
  // deleting it set Dirty without moving its time.
  EXPECT_THAT(ids, ElementsAre(remote, early, middle, share, late));

  auto fresh = GetNewLocalCollections(q(), ctx);
  ASSERT_OK(fresh);
  ids.clear();
  for (const Collection& c : *fresh) ids.push_back(c.ID);
  // The tombstone and the share are dirty as well, but they already have remote ids and do not
  // count as new.
  EXPECT_THAT(ids, ElementsAre(early, middle, late));
}

// ---- Memberships ----

TEST_F(CollectionTest, AddRemoveAndAddAgainKeepOneRow) {
  int64_t album = Local("Album");
  int64_t m = Media(1);
  Add(album, m, 5);
  CollectionMedium row = Membership(album, m);
  EXPECT_EQ(row.State, CollectionMediaState::Member);
  EXPECT_EQ(row.Dirty, 1);
  EXPECT_EQ(row.Version, 0);
  EXPECT_FALSE(row.RemoteID);
  EXPECT_EQ(row.UpdatedAt, At(5));

  // The insert is a plain one: a repeated add fails instead of updating the time, and the row
  // stays at At(5).
  Error again = AddMediaToCollection(q(), ctx, {.CollectionID = album, .MediaID = m, .UpdatedAt = At(6)});
  EXPECT_EQ(SqliteCode(again), SQLITE_CONSTRAINT_PRIMARYKEY) << again.Text();

  // Clears the flag left by the insert, so that Dirty 1 below proves that the removal set it. The
  // same is done again before the state is set back.
  ASSERT_FALSE(ResetCollectionMediaDirty(q(), ctx, {.MediaID = m, .CollectionID = album}));
  Remove(album, m);
  row = Membership(album, m);
  EXPECT_EQ(row.State, CollectionMediaState::Removed);
  EXPECT_EQ(row.Dirty, 1);
  EXPECT_EQ(row.UpdatedAt, At(30));

  // The removed row blocks a new one; the state goes back to 0 instead.
  again = AddMediaToCollection(q(), ctx, {.CollectionID = album, .MediaID = m, .UpdatedAt = At(31)});
  EXPECT_EQ(SqliteCode(again), SQLITE_CONSTRAINT_PRIMARYKEY) << again.Text();
  ASSERT_FALSE(ResetCollectionMediaDirty(q(), ctx, {.MediaID = m, .CollectionID = album}));
  ASSERT_FALSE(SetCollectionMediaState(q(), ctx, {.UpdatedAt = At(32), .State = CollectionMediaState::Member, .MediaID = m, .CollectionID = album}));
  row = Membership(album, m);
  EXPECT_EQ(row.State, CollectionMediaState::Member);
  EXPECT_EQ(row.Dirty, 1);
  EXPECT_EQ(row.UpdatedAt, At(32));
  EXPECT_EQ(Memberships(), 1);

  auto same = GetCollectionMedia(q(), ctx, {.CollectionID = album, .MediaID = m});
  ASSERT_OK(same);
  EXPECT_EQ(same->UpdatedAt, At(32));

  // Unknown media or collection.
  Error fk = AddMediaToCollection(q(), ctx, {.CollectionID = album, .MediaID = 99, .UpdatedAt = At(0)});
  EXPECT_EQ(SqliteCode(fk), SQLITE_CONSTRAINT_FOREIGNKEY) << fk.Text();
  fk = AddMediaToCollection(q(), ctx, {.CollectionID = 99, .MediaID = m, .UpdatedAt = At(0)});
  EXPECT_EQ(SqliteCode(fk), SQLITE_CONSTRAINT_FOREIGNKEY) << fk.Text();

  // One loop checks both lookups, which return the same type. An unknown item and an unknown album
  // give the no-rows error alike.
  for (auto r : {FindCollectionMediaByCollectionIdMediaId(q(), ctx, {.CollectionID = album, .MediaID = 99}),
                 GetCollectionMedia(q(), ctx, {.CollectionID = 99, .MediaID = m})}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsNoRowsError(r.error()));
  }
}

TEST_F(CollectionTest, DeleteLeavesNoRowAndRemoteInfoIsClean) {
  int64_t album = Remote("Album", "1001");
  int64_t a = Media(1);
  int64_t b = Media(1);
  Add(album, a);
  // Unlike Remove, this deletes the row itself, so nothing is left that could be sent as a
  // removal.
  ASSERT_FALSE(DeleteCollectionMedia(q(), ctx, {.MediaID = a, .CollectionID = album}));
  EXPECT_EQ(Memberships(), 0);

  // Stores a membership as the service reports it, here one already removed: with its own version
  // and Dirty 0, so it is not sent back.
  auto inserted = InsertCollectionMediaRemoteInfo(
      q(), ctx, {.CollectionID = album, .MediaID = b, .State = CollectionMediaState::Removed, .Version = 7, .UpdatedAt = At(3)});
  ASSERT_OK(inserted);
  EXPECT_EQ(inserted->MediaID, b);
  EXPECT_EQ(inserted->CollectionID, album);
  EXPECT_EQ(inserted->State, CollectionMediaState::Removed);
  EXPECT_EQ(inserted->Version, 7);
  EXPECT_EQ(inserted->Dirty, 0);
  EXPECT_EQ(inserted->UpdatedAt, At(3));
  auto twice = InsertCollectionMediaRemoteInfo(q(), ctx, {.CollectionID = album, .MediaID = b, .UpdatedAt = At(3)});
  ASSERT_FALSE(twice);
  EXPECT_EQ(SqliteCode(twice.error()), SQLITE_CONSTRAINT_PRIMARYKEY);

  // Makes the row dirty first, so that the next update has a flag to clear.
  ASSERT_FALSE(SetCollectionMediaState(q(), ctx, {.UpdatedAt = At(4), .State = CollectionMediaState::Member, .MediaID = b, .CollectionID = album}));
  ASSERT_FALSE(SetCollectionMediaRemoteInfo(
      q(), ctx, {.State = CollectionMediaState::Member, .Version = 8, .UpdatedAt = At(5), .CollectionID = album, .MediaID = b}));
  CollectionMedium row = Membership(album, b);
  EXPECT_EQ(row.Dirty, 0);
  EXPECT_EQ(row.Version, 8);
  EXPECT_EQ(row.UpdatedAt, At(5));

  Remove(album, b);
  auto dump = DumpCollectionMedia(q(), ctx);
  ASSERT_OK(dump);
  ASSERT_EQ(dump->size(), 1u);
  EXPECT_EQ((*dump)[0].State, CollectionMediaState::Removed);

  ASSERT_FALSE(ClearCollectionMedia(q(), ctx));
  EXPECT_EQ(Memberships(), 0);
}

// The sort orders are chosen so that the two items that must be missing, 500 and 600, would come
// first if a filter failed.
TEST_F(CollectionTest, MembersOfAnAlbumAndAlbumsOfAnItem) {
  int64_t album = Local("Album");
  int64_t other = Local("Other");
  int64_t local = Media(0, 100);
  int64_t uploaded = Media(1, 300);
  int64_t hidden = Media(1, 200, /*hidden=*/1);
  int64_t shared = Media(1, 400, 0, /*fromShare=*/true);
  int64_t trashed = Media(2, 500);
  int64_t removed = Media(1, 600);
  for (int64_t m : {local, uploaded, hidden, shared, trashed, removed}) Add(album, m);
  Remove(album, removed);
  Add(other, uploaded);
  Add(other, removed);
  Remove(other, removed);

  auto members = GetMediaForCollection(q(), ctx, album);
  ASSERT_OK(members);
  // Sorted by SortOrder downwards: 400, 300, 200, 100. Hidden items, shared items and those not
  // yet uploaded belong to the album; the trashed one and the removed membership do not.
  EXPECT_THAT(Ids(*members), ElementsAre(shared, uploaded, hidden, local));
  EXPECT_EQ((*members)[0].Key, (Bytes{9, 9}));  // whole rows, keys included

  auto albums = GetCollectionForMedia(q(), ctx, uploaded);
  ASSERT_OK(albums);
  EXPECT_THAT(*albums, UnorderedElementsAre(album, other));
  // The item has rows in both albums, but both are removed. The answer is an empty list, not a
  // no-rows error.
  albums = GetCollectionForMedia(q(), ctx, removed);
  ASSERT_TRUE(albums);
  EXPECT_THAT(*albums, IsEmpty());
}

// The six visible items join at At(10) to At(15) and the special ones later, at At(20) to At(23),
// so each special item would take a cover slot unless it is filtered out.
TEST_F(CollectionTest, CoversAndCounts) {
  int64_t album = Local("Album");
  int64_t hiddenOnly = Local("HiddenOnly");
  int64_t empty = Local("Empty");
  std::vector<int64_t> visible;
  for (int i = 0; i < 6; i++) {
    visible.push_back(Media(1));
    Add(album, visible.back(), 10 + i);
  }
  int64_t hidden = Media(1, 0, /*hidden=*/1);
  int64_t trashed = Media(2);
  int64_t deleted = Media(3);
  int64_t removed = Media(1);
  Add(album, hidden, 20);
  Add(album, trashed, 21);
  Add(album, deleted, 22);
  Add(album, removed, 23);
  Remove(album, removed);
  Add(hiddenOnly, hidden);
  Add(hiddenOnly, trashed);

  // One album: every active membership, newest first, whatever the media row says.
  auto ids = GetCoverMediaIds(q(), ctx, {.CollectionID = album, .Limit = 4});
  ASSERT_OK(ids);
  // By time these are 22, 21, 20 and 15. The removed membership was stamped At(30) and would be
  // the newest, so its absence shows that removed rows are filtered before the limit of 4 applies.
  EXPECT_THAT(*ids, ElementsAre(deleted, trashed, hidden, visible[5]));

  // Every album: at most 4 visible, untrashed members each.
  auto all = GetAllCoverMediaIds(q(), ctx);
  ASSERT_OK(all);
  std::vector<int64_t> covers;
  for (const auto& row : *all) {
    EXPECT_EQ(row.CollectionID, album);
    covers.push_back(row.MediaID);
  }
  // The visible items at 15, 14, 13 and 12. The album `hiddenOnly` holds just a hidden and a
  // trashed item and so gets no row at all.
  EXPECT_THAT(covers, UnorderedElementsAre(visible[5], visible[4], visible[3], visible[2]));

  // Counts: hidden media count, trashed and deleted do not; an empty album has no row.
  auto counts = GetCollectionMediaCount(q(), ctx);
  ASSERT_OK(counts);
  std::vector<std::pair<int64_t, int64_t>> got;
  for (const auto& c : *counts) got.emplace_back(c.CollectionID, c.MediaCount);
  // Six visible items and one hidden make 7 for the album; `hiddenOnly` counts its hidden item and
  // not the trashed one.
  EXPECT_THAT(got, UnorderedElementsAre(std::pair<int64_t, int64_t>(album, 7),
                                        std::pair<int64_t, int64_t>(hiddenOnly, 1)));
  // The count for one id is 0 for an empty album and for an unknown id alike, so it cannot be used
  // to test whether an album exists.
  const std::vector<std::pair<int64_t, int64_t>> wantCounts = {{album, 7}, {hiddenOnly, 1}, {empty, 0}, {99, 0}};
  for (auto [id, want] : wantCounts) {
    auto n = GetCollectionMediaCountForId(q(), ctx, id);
    ASSERT_OK(n);
    EXPECT_EQ(*n, want) << id;
  }
}

// The read joins in what is needed to send a membership: the keys and service ids of both sides.
// Its state argument separates the additions from the removals.
TEST_F(CollectionTest, DirtyMembershipsCarryKeysAndServiceIds) {
  int64_t local = Local("Local");
  int64_t remote = Remote("Remote", "1001");
  int64_t uploaded = Media(1);
  int64_t notUploaded = Media(0);
  int64_t removedItem = Media(1);
  Add(local, uploaded, 1);
  Add(remote, uploaded, 2);
  Add(remote, notUploaded, 3);
  Add(remote, removedItem, 4);
  Remove(remote, removedItem);
  int64_t clean = Media(1);
  Add(remote, clean, 5);
  ASSERT_FALSE(ResetCollectionMediaDirty(q(), ctx, {.MediaID = clean, .CollectionID = remote}));

  auto additions = GetDirtyCollectionMedia(q(), ctx, CollectionMediaState::Member);
  ASSERT_OK(additions);
  // Five memberships were added, but one is now removed, one is clean and one belongs to an item
  // without a service id. That leaves the uploaded item in `remote` at At(2) and in `local` at
  // At(1).
  ASSERT_EQ(additions->size(), 2u);
  const auto& first = (*additions)[0];  // newest first
  EXPECT_EQ(first.CollectionID, remote);
  EXPECT_EQ(first.MediaID, uploaded);
  EXPECT_EQ(first.CollectionRemoteID, "1001");
  EXPECT_EQ(first.CollectionKey, kKey);
  EXPECT_EQ(first.MediaKey, (Bytes{9, 9}));
  EXPECT_EQ(first.MediaRemoteID, Stored(uploaded).RemoteID);
  EXPECT_EQ(first.Dirty, 1);
  EXPECT_EQ(first.UpdatedAt, At(2));
  const auto& second = (*additions)[1];
  EXPECT_EQ(second.CollectionID, local);
  // A collection not yet on the service is still listed, with its id absent, so the caller has to
  // deal with that case.
  EXPECT_FALSE(second.CollectionRemoteID);

  auto removals = GetDirtyCollectionMedia(q(), ctx, CollectionMediaState::Removed);
  ASSERT_OK(removals);
  ASSERT_EQ(removals->size(), 1u);
  EXPECT_EQ((*removals)[0].MediaID, removedItem);
  EXPECT_EQ((*removals)[0].State, CollectionMediaState::Removed);
}

// The first read gives one row for each pair of item and album, the second the items that belong
// to no album. Trashed items appear in both.
TEST_F(CollectionTest, ExportReadsAlbumsAndTheRest) {
  int64_t a = Remote("A", "1001");
  int64_t b = Remote("B", "1002");
  int64_t c = Remote("C", "1003");
  int64_t localAlbum = Local("Local");
  int64_t deletedAlbum = Remote("Deleted", "1004");
  ASSERT_FALSE(DeleteRemoteCollection(q(), ctx, deletedAlbum));

  int64_t inThree = Media(1);
  for (int64_t album : {a, b, c}) Add(album, inThree);
  int64_t trashedInOne = Media(2);
  Add(a, trashedInOne);
  int64_t onlyUnsynced = Media(1);
  // Neither album of this item shows up in the associations: one has no remote id, the other is a
  // tombstone.
  Add(localAlbum, onlyUnsynced);
  Add(deletedAlbum, onlyUnsynced);
  int64_t removedFromAlbum = Media(1);
  Add(b, removedFromAlbum);
  Remove(b, removedFromAlbum);
  int64_t loose = Media(2);
  Media(0);  // not on the service
  Media(3);  // deleted, waiting to be sent

  auto assoc = GetCollectionMediaAssociations(q(), ctx);
  ASSERT_OK(assoc);
  std::vector<std::pair<int64_t, std::string>> pairs;
  for (const auto& r : *assoc) pairs.emplace_back(r.ID, r.CollectionName);
  EXPECT_THAT(pairs, UnorderedElementsAreArray(std::vector<std::pair<int64_t, std::string>>{
                         {inThree, "A"}, {inThree, "B"}, {inThree, "C"}, {trashedInOne, "A"}}));
  for (const auto& r : *assoc) {
    if (r.ID == trashedInOne) {
      EXPECT_EQ(r.State, MediaState::Trashed);
      EXPECT_EQ(r.CollectionID, a);
    }
  }

  auto without = GetMediaWithoutCollection(q(), ctx);
  ASSERT_OK(without);
  std::vector<int64_t> ids;
  for (const auto& r : *without) ids.push_back(r.ID);
  // A removed membership does not count, so `removedFromAlbum` is listed. `onlyUnsynced` is not,
  // because its memberships are still active.
  EXPECT_THAT(ids, UnorderedElementsAre(removedFromAlbum, loose));
}

// The four items that must be missing have the highest sort orders, 400 to 700, so any of them
// would come first if it slipped through. Unlike GetMediaWithoutCollection, the grid includes
// items not yet uploaded and leaves out trashed ones.
TEST_F(CollectionTest, UnsortedGridView) {
  int64_t album = Local("Album");
  int64_t notUploaded = Media(0, 100);
  int64_t loose = Media(1, 300);
  int64_t removed = Media(1, 200);
  Add(album, removed);
  Remove(album, removed);
  int64_t inAlbum = Media(1, 400);
  Add(album, inAlbum);
  Media(1, 500, /*hidden=*/1);
  Media(1, 600, 0, /*fromShare=*/true);
  Media(2, 700);

  auto grid = GetMediaGridMediaWithoutCollection(q(), ctx);
  ASSERT_OK(grid);
  // Sorted by SortOrder downwards: 300, 200, 100. The item taken out of its album is back among
  // the unsorted ones.
  EXPECT_THAT(Ids(*grid), ElementsAre(loose, removed, notUploaded));
}

TEST_F(CollectionTest, ReceivedShareMedia) {
  ASSERT_TRUE(InsertUser(q(), ctx, {.RemoteID = 77, .FirstName = "Ada", .LastName = "L"}));
  // The values are distinct where a swap of columns could go unnoticed, and Xxh3 is negative to
  // show that the sign survives storage.
  InsertReceivedShareMediaParams p{.Sha1 = Bytes(20, 0xAB),
                                   .Xxh3 = -5,
                                   .FileName = "IMG_1.JPG",
                                   .Ts = At(1),
                                   .RemoteID = "9001",
                                   .Key = kKey,
                                   .MetaData = Bytes{},
                                   .Type = 2,
                                   .State = MediaState::Uploaded,
                                   .UpdatedAt = At(2),
                                   .Version = 3,
                                   .Format = 4,
                                   .Liked = 1,
                                   .Hidden = 0,
                                   .SortOrder = 12345,
                                   .OwnerID = 77};
  auto m = InsertReceivedShareMedia(q(), ctx, p);
  ASSERT_OK(m);
  EXPECT_TRUE(m->FromShare);
  EXPECT_EQ(m->OwnerID, 77);
  EXPECT_EQ(m->SortOrder, 12345);
  EXPECT_EQ(m->Sha1, p.Sha1);
  EXPECT_EQ(m->Xxh3, -5);
  EXPECT_EQ(m->Ts, At(1));
  EXPECT_EQ(m->Type, 2);
  EXPECT_EQ(m->Liked, 1);
  EXPECT_EQ(m->Format, 4);
  EXPECT_FALSE(m->LocalReference);
  EXPECT_EQ(m->Dirty, 0);
  ASSERT_TRUE(m->MetaData);
  // Empty metadata comes back as present and empty, not as NULL.
  EXPECT_TRUE(m->MetaData->empty());
  EXPECT_EQ(Stored(m->ID).RemoteID, "9001");

  auto dup = InsertReceivedShareMedia(q(), ctx, p);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error())) << dup.error().Text();
  // A new remote id takes the row past the duplicate just tested, so that the missing user 78 is
  // what makes the insert fail.
  p.RemoteID = "9002";
  p.OwnerID = 78;
  auto noOwner = InsertReceivedShareMedia(q(), ctx, p);
  ASSERT_FALSE(noOwner);
  EXPECT_EQ(SqliteCode(noOwner.error()), SQLITE_CONSTRAINT_FOREIGNKEY) << noOwner.error().Text();
}

// Removes the items of one folder that have no service id, along with the rows that refer to them,
// and leaves uploaded and trashed items of the same folder in place.
TEST_F(CollectionTest, SwitchingAFolderOffDropsItsNeverUploadedMedia) {
  // Media() sets no LocalBucket, so this variant does. It follows the same rule that only states
  // from 1 up get a remote id.
  auto seed = [&](const std::string& bucket, int64_t state) {
    Medium m;
    m.LocalBucket = bucket;
    m.State = MediaState(state);
    if (state >= 1) m.RemoteID = std::to_string(++remoteIDs_);
    return Seed(m);
  };
  int64_t queued = seed("/photos", -5);
  int64_t waiting = seed("/photos", 0);
  int64_t uploaded = seed("/photos", 1);
  int64_t trashed = seed("/photos", 2);
  int64_t elsewhere = seed("/other", -5);
  int64_t album = Local("Album");
  Add(album, queued);
  Add(album, uploaded);
  // Makes an item that is about to go the album's cover, to check below that the reference is
  // cleared and the album itself survives.
  ASSERT_FALSE(UpdateCollectionCover(q(), ctx, {.CoverMediaID = queued, .UpdatedAt = At(1), .ID = album}));
  MustExec("INSERT INTO search_label (language, label_type, text, autocomplete_order) VALUES (0, 1, 'Berlin', 1)");
  // The label inserted just before is the first row of its table, hence label id 1.
  MustExec(fmt::format("INSERT INTO search_label_media (media_id, label_id) VALUES ({}, 1)", waiting));

  // The argument is compared with the item's LocalBucket; it is not the id or name of a
  // collection.
  auto n = DeleteNotImportedMediaByCollection(q(), ctx, "/photos");
  ASSERT_OK(n);
  // `queued` (-5) and `waiting` (0) go, so 3 of the 5 items stay. The item in "/other" also has
  // state -5 and shows that the folder limits the delete.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(MediaRows(), 3);
  EXPECT_EQ(Stored(uploaded).State, MediaState::Uploaded);
  EXPECT_EQ(Stored(trashed).State, MediaState::Trashed);
  EXPECT_EQ(Stored(elsewhere).LocalBucket, "/other");
  // The membership of `queued` went with its item; the one of `uploaded` remains.
  EXPECT_EQ(Memberships(), 1);
  EXPECT_EQ(Number("SELECT COUNT(*) FROM search_label_media"), 0);
  EXPECT_FALSE(Get(album).CoverMediaID);

  // A second run finds nothing more to delete and reports 0 without an error, so the call can be
  // repeated.
  n = DeleteNotImportedMediaByCollection(q(), ctx, "/photos");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

}  // namespace
}  // namespace orvanta::db
