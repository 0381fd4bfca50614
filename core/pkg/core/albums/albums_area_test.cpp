/*
 * Drives AlbumsArea against a real library and a real observer hub and checks three results of
 * each change: the stored rows, the events told and the log lines. Most tests write their starting
 * rows straight into the library, call an operation, then read the rows back and drain the
 * Recorder, whose list must match in content and order. Because draining empties it, each check
 * covers just the events since the previous one, so the order of the checks matters.
 * DeepFolderTest takes another path: it makes albums on a fake service, syncs them into a library
 * and lists them there, to prove that extreme nesting works.
 */
#include "core/albums/albums_area.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api.h"
#include "core/runtime/runtime.h"
#include "crypto/envelope.h"
#include "crypto/keys.h"
#include "db/repo_collections_testing.h"
#include "sync/remote_sync.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"

namespace orvanta::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Records what the hub tells it, in order: "created 3", "added 3 7", ...
class Recorder final : public CollectionObserver {
 public:
  // The id is the key the hub files this recorder under. Two recorders built with the same id
  // therefore displace each other, which ObserversAreFiledByIdentifier relies on.
  explicit Recorder(std::string id) : id_(std::move(id)) {}
  std::string Identifier() const override { return id_; }
  void OnCollectionCreated(int64_t c) override { add(fmt::format("created {}", c)); }
  void OnCollectionDeleted(int64_t c) override { add(fmt::format("deleted {}", c)); }
  void OnCollectionUpdated(int64_t c) override { add(fmt::format("updated {}", c)); }
  void OnMediaAdded(int64_t c, int64_t m) override { add(fmt::format("added {} {}", c, m)); }
  void OnMediaRemoved(int64_t c, int64_t m) override { add(fmt::format("removed {} {}", c, m)); }

  // Hands out the events and leaves an empty list behind in one step under the lock. An expected
  // list after a second Take must hold only what happened since the first; a forgotten Take makes
  // old events show up in the next check.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  const std::string id_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Copies the list into a vector that gmock matchers can compare. A null list gives an empty
// vector, so IsEmpty on the result cannot tell a missing list from an empty one; where that
// matters the tests check the pointer itself.
std::vector<int64_t> ids(const std::shared_ptr<const IDList>& list) {
  std::vector<int64_t> out;
  for (int64_t i = 0; list && i < list->Size(); i++) out.push_back(list->Get(i));
  return out;
}

// A runtime over the library, the hub and the log, as the core fills it.
std::unique_ptr<CoreRuntime> runtimeOver(std::shared_ptr<db::Repo> repo, std::shared_ptr<coreObserver> hub,
                                         slog::Logger logger) {
  // Sets just the three members the area reads. The runtime lives on the heap so that its address
  // stays the same when the pointer is handed on: the area keeps a reference to it and must not
  // outlive it.
  auto rt = std::make_unique<CoreRuntime>();
  rt->repo = std::move(repo);
  rt->observer = std::move(hub);
  rt->logger = std::move(logger);
  return rt;
}

// Builds the same text as Recorder's callbacks, for instance "created 3" here and "added 3 7" from
// the overload below. The formats must stay equal on both sides, or the event checks fail with
// nothing wrong in the area.
std::string ev(std::string_view what, int64_t a) { return fmt::format("{} {}", what, a); }
std::string ev(std::string_view what, int64_t a, int64_t b) { return fmt::format("{} {} {}", what, a, b); }

// Puts an area over the library and log of the base fixture. Rows made with Album, Medium and
// Member go around the area: they tell the observer nothing and leave the album clean, so an event
// or a Dirty of 1 seen later comes from the operation under test.
class CollectionsTest : public db::repo_collections_testing::RepoCollectionFixture {
 protected:
  // Registers before the test body runs, so that no event of the first operation is missed.
  void SetUp() override { ASSERT_OK(albums->RegisterCollectionObserver(events)); }

  int64_t Named(const std::string& name) { return Album({.name = name}); }
  std::string StoredName(int64_t id) { return StoredAlbum(id).Name; }
  std::optional<int64_t> StoredCover(int64_t id) { return StoredAlbum(id).CoverMediaID; }
  // Writes the column directly, unlike SetCollectionCover: no membership check and no event. Tests
  // use it to set up a chosen cover without touching what they measure.
  void SetCover(int64_t album, int64_t medium) {
    MustExec("UPDATE collection SET cover_media_id = ? WHERE id = ?", medium, album);
  }
  // Stores the text as given, so a test can choose an offset and a fraction of a second that a
  // time value made by the clock would not have.
  void SetUpdatedAt(int64_t album, const std::string& stored) {
    MustExec("UPDATE collection SET updated_at = ? WHERE id = ?", stored, album);
  }
  // Log lines holding `part`, without their time and line break.
  std::vector<std::string> Logged(std::string_view part) {
    std::vector<std::string> lines = LogLinesWith(part);
    for (std::string& line : lines) {
      while (!line.empty() && line.back() == '\n') line.pop_back();
    }
    return lines;
  }
  // Marks folders with a trailing slash, so one list of strings shows both the order and the kind
  // of each entry: "B/" is a folder, "W" an album.
  std::vector<std::string> Names(const FolderTreeItemList& level) {
    std::vector<std::string> out;
    for (const FolderTreeItem& item : level.Items)
      out.push_back(item.IsFolder ? item.FolderName + "/" : item.DisplayName);
    return out;
  }

  // The order of these members matters. Initializers run from top to bottom, so the hub exists
  // before the runtime takes it and the runtime before the area refers to it; destruction runs the
  // other way, so the area goes before the runtime it points into.
  std::shared_ptr<coreObserver> hub = newCoreObserver(repo, log.logger, nullptr, nullptr);
  std::shared_ptr<Recorder> events = std::make_shared<Recorder>("albums");
  std::unique_ptr<CoreRuntime> rt = runtimeOver(repo, hub, log.logger);
  std::unique_ptr<AlbumsArea> albums = std::make_unique<AlbumsArea>(*rt);
};

// ---- Creating ----

TEST_F(CollectionsTest, CreateCollectionStoresADirtyAlbumWithAKeyOfItsOwn) {
  // The last segment becomes the title while the stored name keeps the whole path, so
  // "Trips|||Rome" is shown as "Rome" without any call that places it in a folder.
  auto made = albums->CreateCollection("Trips|||Rome");
  ASSERT_OK(made);
  EXPECT_EQ(made->Name, "Rome");
  EXPECT_EQ(made->FullName, "Trips|||Rome");
  EXPECT_EQ(made->ItemCount, 0);
  EXPECT_THAT(ids(made->CoverMediaIds), IsEmpty());
  EXPECT_EQ(made->UpdatedAt, "2024-05-01T10:00:00Z");  // the clock's time, whole seconds
  EXPECT_FALSE(made->IsReceivedShare);
  EXPECT_FALSE(made->CreatedBy);

  // A given timestamp must come back unchanged, while the zero time below falls back to the clock,
  // which stands at 10:00 on 1 May 2024 in this fixture.
  auto dated = albums->CreateCollectionWithTimestamp("Old", Time::Date(2019, 3, 4, 5, 6, 7, 0, 0));
  ASSERT_OK(dated);
  EXPECT_EQ(dated->UpdatedAt, "2019-03-04T05:06:07Z");
  auto undated = albums->CreateCollectionWithTimestamp("Undated", Time{});
  ASSERT_OK(undated);
  EXPECT_EQ(undated->UpdatedAt, "2024-05-01T10:00:00Z");

  // Reads the row itself, since the returned record shows neither the key nor the dirty mark. No
  // remote id and Dirty 1 together are the state of an album that the next sync has yet to push.
  db::Collection stored = StoredAlbum(made->Id);
  EXPECT_EQ(stored.Name, "Trips|||Rome");
  EXPECT_EQ(stored.Dirty, 1);
  EXPECT_FALSE(stored.RemoteID);
  ASSERT_TRUE(stored.Key);
  EXPECT_EQ(stored.Key->size(), 32u);
  // Both keys have the right length, so only comparing them shows that a new one is made per album
  // rather than one being shared.
  EXPECT_NE(stored.Key, StoredAlbum(dated->Id).Key);
  EXPECT_THAT(events->Take(),
              ElementsAre(ev("created", made->Id), ev("created", dated->Id), ev("created", undated->Id)));
}

// Starts from one existing album, "Trips", and offers four entries. "Trips" repeats its name
// exactly and "trips" differs only in case; neither may add a row, which leaves "Import|||Beach"
// and "Rome".
TEST_F(CollectionsTest, InsertNewCollectionsSkipsExistingNamesAndTellsNobody) {
  const int64_t trips = Named("Trips");
  const Time t1 = Time::Date(2015, 6, 1, 8, 0, 0, 0, 0);
  const Time t2 = Time::Date(2016, 7, 2, 9, 0, 0, 0, 0);
  // A name matches an album of the user's in any ASCII case.
  ASSERT_OK(albums->InsertNewCollections({{"Trips", t1}, {"trips", t1}, {"Import|||Beach", t2}, {"Rome", t1}}));

  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM collection WHERE LOWER(name) = 'trips'"), 1);
  // 1,600,000,000 seconds is the update time the fixture gives its albums. Finding it unchanged
  // shows that a skipped entry leaves the existing album alone instead of moving it to t1.
  EXPECT_EQ(StoredAlbum(trips).UpdatedAt, Time::Unix(1'600'000'000, 0).UTC());
  // Ids grow with each insert, so ordering by id returns the new rows in the order of the list.
  // The column named key is quoted because the word is also an SQL keyword.
  auto inserted = ScanAll<db::Collection>(
      "SELECT id, name, remote_id, cover_media_id, dirty, updated_at, version, state, \"key\", is_adhoc, owner_id, "
      "received_share, permission, share_id, share_link FROM collection WHERE id != ? ORDER BY id",
      trips);
  ASSERT_EQ(inserted.size(), 2u);
  EXPECT_EQ(inserted[0].Name, "Import|||Beach");
  EXPECT_EQ(inserted[0].UpdatedAt, t2);
  EXPECT_EQ(inserted[1].Name, "Rome");
  EXPECT_EQ(inserted[1].UpdatedAt, t1);
  for (const db::Collection& c : inserted) {
    EXPECT_EQ(c.Dirty, 1) << c.Name;
    ASSERT_TRUE(c.Key) << c.Name;
    EXPECT_EQ(c.Key->size(), 32u) << c.Name;
  }
  EXPECT_NE(inserted[0].Key, inserted[1].Key);
  EXPECT_THAT(events->Take(), IsEmpty());

  // One transaction: a refused entry leaves none of the list behind.
  MustExec(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON collection WHEN NEW.name = 'Bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // "Fine" stands before the refused entry on purpose: it would be stored if each entry were
  // committed alone. The count of 3 below is Trips, Beach and Rome, so "Fine" was rolled back with
  // "Bad".
  Error err = albums->InsertNewCollections({{"Fine", t1}, {"Bad", t1}});
  EXPECT_THAT(err.Text(), StartsWith("failed to insert new collections: "));
  EXPECT_THAT(err.Text(), HasSubstr("refused"));
  EXPECT_EQ(Albums(), 3);
}

// ---- Reading ----

TEST_F(CollectionsTest, ListsHoldActiveAlbumsOfEveryKindWithOwnersAndPermissions) {
  // Without this user row the owner's names would be empty in the records checked below; the
  // albums themselves carry only the owner's id, 77.
  User(77, "Ada", "Lovelace");
  const int64_t own = Named("Own");
  const int64_t shareRW =
      Album({.name = "Shared|||RW", .remoteId = "r1", .receivedShare = true, .ownerId = 77, .permission = 1});
  const int64_t shareRO =
      Album({.name = "RO", .remoteId = "r2", .receivedShare = true, .ownerId = 77, .permission = 0});
  Album({.name = "Adhoc", .adhoc = true});
  const int64_t deleted = Album({.name = "Gone", .remoteId = "r3", .state = 1});
  const int64_t marker = Named("F|||");

  // The albums were made in the order own, shareRW, shareRO, ad hoc, deleted, marker, and the list
  // runs from the highest id down. Leaving out the ad hoc and the deleted one gives marker,
  // shareRO, shareRW, own, which also fixes the indexes used below.
  auto all = albums->GetCollections();
  ASSERT_OK(all);
  std::vector<int64_t> listed;
  for (const Collection& c : all->Collections) listed.push_back(c.Id);
  EXPECT_THAT(listed, ElementsAre(marker, shareRO, shareRW, own));

  const Collection& m = all->Collections[0];
  EXPECT_EQ(m.Name, "");
  EXPECT_EQ(m.FullName, "F|||");
  const Collection& ro = all->Collections[1];
  EXPECT_TRUE(ro.IsReceivedShare);
  EXPECT_TRUE(ro.ReadOnly);
  ASSERT_TRUE(ro.CreatedBy);
  EXPECT_EQ(ro.CreatedBy->Id, 77);
  EXPECT_EQ(ro.CreatedBy->FirstName, "Ada");
  EXPECT_EQ(ro.CreatedBy->LastName, "Lovelace");
  const Collection& rw = all->Collections[2];
  EXPECT_EQ(rw.Name, "RW");
  EXPECT_EQ(rw.FullName, "Shared|||RW");
  EXPECT_TRUE(rw.IsReceivedShare);
  EXPECT_FALSE(rw.ReadOnly);
  // An album of the user's own names no owner, so CreatedBy stays null rather than holding an
  // empty user.
  EXPECT_FALSE(all->Collections[3].CreatedBy);
  EXPECT_EQ(all->Collections[3].UpdatedAt, "2020-09-13T12:26:40Z");

  // Of the four listed albums only the share with permission 0 drops out. The user's own albums
  // need no permission to count as writable, and the marker stays in as well.
  auto writable = albums->GetWriteableCollections();
  ASSERT_OK(writable);
  listed.clear();
  for (const Collection& c : writable->Collections) listed.push_back(c.Id);
  EXPECT_THAT(listed, ElementsAre(marker, shareRW, own));

  // A single album of any state, with the link it was received with.
  MustExec("UPDATE collection SET share_link = 'https://share.example/s/abc#pw' WHERE id = ?", shareRO);
  auto one = albums->GetCollection(shareRO);
  ASSERT_OK(one);
  EXPECT_EQ(one->ShareLink, "https://share.example/s/abc#pw");
  ASSERT_TRUE(one->CreatedBy);
  EXPECT_EQ(one->CreatedBy->FirstName, "Ada");
  // Deleting only marks a synced row, so the album can still be read by its id although both lists
  // leave it out.
  auto gone = albums->GetCollection(deleted);
  ASSERT_OK(gone);
  EXPECT_EQ(gone->Name, "Gone");
  EXPECT_EQ(gone->ShareLink, "");
  EXPECT_EQ(albums->GetCollection(999).error().Text(), "could not find collection with id: 999");
}

TEST_F(CollectionsTest, CoversAndCountsOfListsAndOfASingleAlbum) {
  const int64_t album = Named("Album");
  const int64_t cover = Medium();
  const int64_t older = Medium();
  const int64_t hidden = Medium({.hidden = true});
  const int64_t trashed = Medium({.state = 2});
  const int64_t newer = Medium();
  const int64_t newest = Medium();
  // The fourth argument is the age of the membership: a larger number means it was added earlier.
  // The chosen cover is the oldest member here, so it can lead the result only because it was
  // chosen.
  Member(album, cover, 0, 100);
  Member(album, older, 0, 50);
  Member(album, hidden, 0, 40);
  Member(album, trashed, 0, 30);
  Member(album, newer, 0, 20);
  Member(album, newest, 0, 10);
  SetCover(album, cover);

  // Has five members and no chosen cover, one more than a list may show. The loop adds them from
  // age 50 down to 10, so bareMembers[4] is the latest and bareMembers[0] is the one cut off.
  const int64_t bare = Named("Bare");
  std::vector<int64_t> bareMembers;
  for (int age = 50; age > 0; age -= 10) {
    bareMembers.push_back(Medium());
    Member(bare, bareMembers.back(), 0, age);
  }
  const int64_t removed = Medium();
  Member(bare, removed, 1, 1);  // removed memberships are no cover and count nothing

  // Bare was made after Album and so comes first: index 0 is Bare and index 1 is Album. In Album,
  // after cover, newest and newer, the trashed (age 30) and hidden (age 40) members are passed
  // over and older (age 50) takes the fourth place.
  auto list = albums->GetCollections();
  ASSERT_OK(list);
  ASSERT_EQ(list->Size(), 2);
  // Lists: the chosen cover, then the latest visible members, 4 ids at most.
  EXPECT_THAT(ids(list->Get(1)->CoverMediaIds), ElementsAre(cover, newest, newer, older));
  // Six memberships less the trashed medium make 5. Counts and covers follow different rules for
  // hidden media, so the two cannot be derived from one another.
  EXPECT_EQ(list->Get(1)->ItemCount, 5);  // the trashed medium does not count, the hidden one does
  EXPECT_THAT(ids(list->Get(0)->CoverMediaIds),
              ElementsAre(bareMembers[4], bareMembers[3], bareMembers[2], bareMembers[1]));
  EXPECT_EQ(list->Get(0)->ItemCount, 5);

  // One album: the chosen cover, then the 4 latest members, hidden and trashed ones included.
  auto one = albums->GetCollection(album);
  ASSERT_OK(one);
  // The four latest by age are newest (10), newer (20), trashed (30) and hidden (40); older (50)
  // falls outside. With the chosen cover in front that makes five ids, one more than a list gives.
  EXPECT_THAT(ids(one->CoverMediaIds), ElementsAre(cover, newest, newer, trashed, hidden));
  EXPECT_EQ(one->ItemCount, 5);
  auto plain = albums->GetCollection(bare);
  ASSERT_OK(plain);
  EXPECT_THAT(ids(plain->CoverMediaIds), ElementsAre(bareMembers[4], bareMembers[3], bareMembers[2], bareMembers[1]));

  // A chosen cover among the latest members is not given twice.
  SetCover(album, newer);
  auto again = albums->GetCollection(album);
  ASSERT_OK(again);
  // The four latest are picked first and the chosen cover is then taken out of them, so four ids
  // remain and older does not move up to fill the gap.
  EXPECT_THAT(ids(again->CoverMediaIds), ElementsAre(newer, newest, trashed, hidden));
  list = albums->GetCollections();
  ASSERT_OK(list);
  // The latest visible four are newest, newer, older and cover. With newer moved to the front the
  // other three follow in order, and the former cover is now an ordinary member at the end.
  EXPECT_THAT(ids(list->Get(1)->CoverMediaIds), ElementsAre(newer, newest, older, cover));
}

// ---- The folder tree ----

TEST_F(CollectionsTest, CreateFolderKeepsAnEmptyFolderWithAMarker) {
  // The stored name ends in the separator, so the segment after it, the title, is empty. That is
  // what makes a marker. With an empty parent path no separator is put in front, hence "Solo|||"
  // below.
  auto marker = albums->CreateFolder("Travel", "2024");
  ASSERT_OK(marker);
  EXPECT_EQ(StoredName(marker->Id), "Travel|||2024|||");
  EXPECT_EQ(marker->Name, "");
  auto top = albums->CreateFolder("", "Solo");
  ASSERT_OK(top);
  EXPECT_EQ(StoredName(top->Id), "Solo|||");
  EXPECT_THAT(events->Take(), ElementsAre(ev("created", marker->Id), ev("created", top->Id)));

  // "Travel" has no marker of its own; it exists as a folder only because a stored name runs
  // through it. The marker gives the folder "2024" its place but adds nothing to its totals, so
  // the highest id is 0 although a row exists.
  auto travel = albums->GetCollectionsAtPath("Travel");
  ASSERT_OK(travel);
  ASSERT_EQ(travel->Size(), 1);
  const FolderTreeItem& folder = *travel->Get(0);
  EXPECT_TRUE(folder.IsFolder);
  EXPECT_EQ(folder.FolderName, "2024");
  EXPECT_EQ(folder.FolderPath, "Travel|||2024");
  EXPECT_EQ(folder.ItemCount, 0);
  EXPECT_THAT(ids(folder.CoverMediaIds), IsEmpty());
  EXPECT_EQ(folder.maxCollectionId, 0);
  EXPECT_EQ(folder.maxUpdatedAt, "");
  EXPECT_EQ(folder.CollectionId, 0);
  EXPECT_FALSE(folder.Collection);

  auto inner = albums->GetCollectionsAtPath("Travel|||2024");
  ASSERT_OK(inner);
  EXPECT_EQ(inner->Size(), 0);  // the marker is no album of its folder
  auto root = albums->GetCollectionsAtPath("");
  ASSERT_OK(root);
  // Folders come in no fixed order, so a check on two of them must not depend on it. Later tests
  // may use ElementsAre because their levels hold one folder each.
  EXPECT_THAT(Names(*root), UnorderedElementsAre("Travel/", "Solo/"));
}

TEST_F(CollectionsTest, TreeLevelsListFoldersWithTheirTotalsThenAlbums) {
  const int64_t x = Named("A|||X");
  const int64_t w = Named("A||||||W");  // empty segments are skipped
  const int64_t y = Named("A|||B|||Y");
  const int64_t z = Named("|||Z");  // one leading separator is dropped
  const int64_t t = Named("T");
  std::vector<int64_t> xs, ys;
  // emplace_back returns the element it added, so each new id is recorded and passed on in one
  // expression. The age falls by one per round, which makes the last medium the latest: xs[1] for
  // X and ys[2] for Y.
  for (int i = 0; i < 2; i++) Member(x, xs.emplace_back(Medium()), 0, 100 - i);
  for (int i = 0; i < 3; i++) Member(y, ys.emplace_back(Medium()), 0, 100 - i);
  Member(z, Medium());
  // Update times compare as plain text: Y's is the earlier instant (10:00 UTC), but its text
  // sorts above X's.
  SetUpdatedAt(x, "2024-05-01 11:00:00+00:00");
  // 12:00:00.75 at +02:00 is 10:00:00.75 UTC, more than an hour before X's 11:00. Comparing
  // instants would pick X for the folder, comparing text picks Y.
  SetUpdatedAt(y, "2024-05-01 12:00:00.75+02:00");

  auto root = albums->GetCollectionsAtPath("");
  ASSERT_OK(root);
  // Both albums follow the folder, T before Z because it was made later. Z is stored with a
  // leading separator, yet it lands at the top level and not in a folder without a name.
  EXPECT_THAT(Names(*root), ElementsAre("A/", "T", "Z"));
  const FolderTreeItem& a = *root->Get(0);
  EXPECT_EQ(a.FolderPath, "A");
  // Two media in X, none in W and three in Y, which lies one folder deeper: totals climb from
  // child folders. The highest id is Y's, since T and Z have higher ones but lie outside A.
  EXPECT_EQ(a.ItemCount, 5);
  EXPECT_EQ(a.maxCollectionId, y);
  // The quarter seconds are dropped while the offset is kept, and "2024-05-01T12" sorts above X's
  // "2024-05-01T11".
  EXPECT_EQ(a.maxUpdatedAt, "2024-05-01T12:00:00+02:00");
  // The first cover of each own album that has one (W has none), then of each child folder.
  EXPECT_THAT(ids(a.CoverMediaIds), ElementsAre(xs[1], ys[2]));
  EXPECT_EQ(root->Get(1)->CollectionId, t);
  EXPECT_EQ(root->Get(2)->CollectionId, z);
  // Only the tree drops the leading separator. The record keeps the stored name, which an
  // operation that rewrites names has to match.
  EXPECT_EQ(root->Get(2)->Collection->FullName, "|||Z");

  auto inA = albums->GetCollectionsAtPath("A");
  ASSERT_OK(inA);
  EXPECT_THAT(Names(*inA), ElementsAre("B/", "W", "X"));
  const FolderTreeItem& b = *inA->Get(0);
  EXPECT_EQ(b.FolderPath, "A|||B");
  EXPECT_EQ(b.ItemCount, 3);
  EXPECT_EQ(b.maxCollectionId, y);
  EXPECT_THAT(ids(b.CoverMediaIds), ElementsAre(ys[2]));
  const FolderTreeItem& album = *inA->Get(2);
  EXPECT_FALSE(album.IsFolder);
  EXPECT_EQ(album.CollectionId, x);
  EXPECT_EQ(album.ItemCount, 2);
  // An album entry leaves its own cover list null and carries its covers inside its Collection. A
  // host that reads covers must therefore look at IsFolder first.
  EXPECT_FALSE(album.CoverMediaIds);
  EXPECT_EQ(album.maxCollectionId, x);
  EXPECT_EQ(album.maxUpdatedAt, "2024-05-01T11:00:00Z");
  ASSERT_TRUE(album.Collection);
  EXPECT_EQ(album.Collection->FullName, "A|||X");
  EXPECT_EQ(album.Collection->ItemCount, 2);
  EXPECT_THAT(ids(album.Collection->CoverMediaIds), ElementsAre(xs[1], xs[0]));
  EXPECT_EQ(inA->Get(1)->CollectionId, w);

  auto inB = albums->GetCollectionsAtPath("A|||B");
  ASSERT_OK(inB);
  EXPECT_THAT(Names(*inB), ElementsAre("Y"));

  // "T" and "A|||B|||Y" do exist, but as albums. Only folders have a level below them, so such a
  // path succeeds with an empty list, just as an unknown one does.
  for (const char* unknown : {"Nope", "A|||Nope", "T", "A|||B|||Y"}) {
    auto level = albums->GetCollectionsAtPath(unknown);
    ASSERT_OK(level) << unknown;
    EXPECT_EQ(level->Size(), 0) << unknown;
  }
}

TEST_F(CollectionsTest, FolderCoversRepeatAnIdTwoAlbumsShare) {
  const int64_t shared = Medium();
  const int64_t p = Named("F|||P");
  const int64_t q = Named("F|||Q");
  const int64_t deep = Named("F|||G|||R");
  Member(p, shared);
  Member(q, shared);
  const int64_t own = Medium();
  Member(deep, own);
  SetCover(deep, own);

  // F's own albums P and Q each give their first cover, which is the same medium, and then the
  // child folder G gives R's. A host that wants distinct pictures has to drop the repeats itself.
  auto root = albums->GetCollectionsAtPath("");
  ASSERT_OK(root);
  ASSERT_EQ(root->Size(), 1);
  EXPECT_THAT(ids(root->Get(0)->CoverMediaIds), ElementsAre(shared, shared, own));
  EXPECT_EQ(root->Get(0)->ItemCount, 3);  // a medium in two albums counts twice
}

// ---- Changing albums ----

TEST_F(CollectionsTest, DeleteCollectionRemovesLocalAlbumsAndMarksSyncedOnes) {
  // The remote id decides between the two ways of deleting. Local has none, so its row and its
  // membership vanish at once; Synced has one and must stay as a marked row, or the sync would
  // have nothing to push.
  const int64_t local = Named("Local");
  const int64_t synced = Album({.name = "Synced", .remoteId = "r9"});
  Member(local, Medium());

  ASSERT_OK(albums->DeleteCollection(local));
  // Reading a row that is gone gives a record with id 0, so this line means that the album no
  // longer exists.
  EXPECT_EQ(StoredAlbum(local).ID, 0);
  EXPECT_EQ(Members(), 0);
  ASSERT_OK(albums->DeleteCollection(synced));
  EXPECT_EQ(StoredAlbum(synced).State, db::CollectionState::Deleted);
  EXPECT_EQ(StoredAlbum(synced).Dirty, 1);
  EXPECT_EQ(albums->DeleteCollection(999).Text(), "collection not found: 999");
  // There is no event for 999: an unknown id fails before the observers are told, unlike a library
  // failure, which the next test covers.
  EXPECT_THAT(events->Take(), ElementsAre(ev("deleted", local), ev("deleted", synced)));
}

TEST_F(CollectionsTest, DeleteTitleAndCoverTellObserversAlsoWhenTheLibraryFails) {
  const int64_t album = Named("Album");
  // The medium has to be a member, since SetCollectionCover checks that before it writes.
  // Otherwise it would fail early and never reach the triggers that this test is about.
  const int64_t member = Medium();
  Member(album, member);
  MustExec("CREATE TRIGGER frozen_update BEFORE UPDATE ON collection BEGIN SELECT RAISE(ABORT, 'frozen'); END");
  MustExec("CREATE TRIGGER frozen_delete BEFORE DELETE ON collection BEGIN SELECT RAISE(ABORT, 'frozen'); END");

  // Each case pairs an operation with the one event it must tell although the triggers abort its
  // write. Observers may thus hear of a change that did not happen and should read the album
  // again.
  struct Case {
    const char* name;
    std::function<Error()> op;
    std::string event;
  };
  const Case cases[] = {
      {"DeleteCollection", [&] { return albums->DeleteCollection(album); }, ev("deleted", album)},
      {"SetCollectionTitle", [&] { return albums->SetCollectionTitle(album, "New"); }, ev("updated", album)},
      {"SetCollectionCover", [&] { return albums->SetCollectionCover(album, member); }, ev("updated", album)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.op().Text(), HasSubstr("frozen"));
    EXPECT_THAT(events->Take(), ElementsAre(c.event));
  }
  // Title and cover are as before, so the events above were told for writes that were refused.
  EXPECT_EQ(StoredAlbum(album).Name, "Album");
  EXPECT_FALSE(StoredCover(album));
}

TEST_F(CollectionsTest, AddToCollectionAddsRevivesAndSkipsMembers) {
  const int64_t album = Named("Album");
  const int64_t m1 = Medium();
  const int64_t m2 = Medium();

  // An album without a cover takes the first id of the list.
  ASSERT_OK(albums->AddToCollection(album, *toIDList({m1, m2})));
  // The cover is set after the whole list has been added, so "updated" comes last. The order is
  // needed: a medium can become the cover only once it is an active member.
  EXPECT_THAT(events->Take(), ElementsAre(ev("added", album, m1), ev("added", album, m2), ev("updated", album)));
  EXPECT_EQ(StoredCover(album), m1);
  for (int64_t m : {m1, m2}) {
    auto member = StoredMember(album, m);
    ASSERT_TRUE(member);
    EXPECT_EQ(member->State, db::CollectionMediaState::Member);
    EXPECT_EQ(member->Dirty, 1);
  }

  // An active member is skipped with a warning and no event; the cover stays.
  ASSERT_OK(albums->AddToCollection(album, *toIDList({m1})));
  EXPECT_THAT(events->Take(), IsEmpty());
  EXPECT_THAT(Logged("media is already part of the album"),
              ElementsAre(fmt::format("level=WARN msg=\"media is already part of the album\" collectionId={} "
                                      "mediaId={}",
                                      album, m1)));

  // A removal not yet synced is revived; an unknown medium fails its foreign key and is skipped.
  ASSERT_OK(repo->RemoveMediaFromCollection(ctx, album, m2));
  ASSERT_OK(albums->AddToCollection(album, *toIDList({m2, 9999})));
  // The removal just before went straight to the repository and told nobody, so the single event
  // is the revival. The unknown id 9999 causes no event and does not stop the call.
  EXPECT_THAT(events->Take(), ElementsAre(ev("added", album, m2)));
  EXPECT_EQ(StoredMember(album, m2)->State, db::CollectionMediaState::Member);
  // The log keeps growing over the whole test: one warning came from adding m1 twice, the second
  // from the unknown id, which gets the same text.
  EXPECT_EQ(Logged("media is already part of the album").size(), 2u);
  EXPECT_EQ(StoredCover(album), m1);

  // An empty list only warns.
  ASSERT_OK(albums->AddToCollection(album, *toIDList({})));
  EXPECT_THAT(events->Take(), IsEmpty());
  EXPECT_THAT(Logged("invalid id-list"),
              ElementsAre(fmt::format("level=WARN msg=\"adding media to collection with invalid id-list\" "
                                      "collectionId={} size=0",
                                      album)));
}

TEST_F(CollectionsTest, AddToCollectionFailsWhereNoMediumMayBeAddedOrBeTheCover) {
  User(77, "Ada", "Lovelace");
  const int64_t ro = Album({.name = "RO", .remoteId = "r1", .receivedShare = true, .ownerId = 77, .permission = 0});
  const int64_t rw = Album({.name = "RW", .remoteId = "r2", .receivedShare = true, .ownerId = 77, .permission = 1});
  const int64_t bare = Named("Bare");
  const int64_t m = Medium();

  // The permission is checked before any medium is written, so the failed call leaves no
  // membership and no event behind.
  EXPECT_EQ(albums->AddToCollection(ro, *toIDList({m})).Text(),
            fmt::format("cannot add media to read-only collection: {}", ro));
  EXPECT_EQ(albums->AddToCollection(999, *toIDList({m})).Text(), "collection not found: 999");
  EXPECT_FALSE(StoredMember(ro, m));
  EXPECT_THAT(events->Take(), IsEmpty());

  // The first id names no medium: the rest is added, but it cannot be the cover.
  EXPECT_EQ(albums->AddToCollection(bare, *toIDList({9999, m})).Text(),
            fmt::format("item is not part of the collection: {}", bare));
  // The call fails and still has an effect: m was added and told before the cover step failed on
  // 9999. A caller must not take an error to mean that nothing changed.
  EXPECT_THAT(events->Take(), ElementsAre(ev("added", bare, m)));
  EXPECT_FALSE(StoredCover(bare));

  // A share that may be changed takes media and a cover.
  ASSERT_OK(albums->AddToCollection(rw, *toIDList({m})));
  EXPECT_THAT(events->Take(), ElementsAre(ev("added", rw, m), ev("updated", rw)));
  EXPECT_EQ(StoredCover(rw), m);
}

TEST_F(CollectionsTest, RemovingTheCoverPassesItToTheLatestRemainingMember) {
  const int64_t album = Named("Album");
  const int64_t cover = Medium();
  const int64_t older = Medium();
  const int64_t newer = Medium();
  Member(album, cover, 0, 50);
  Member(album, older, 0, 40);
  Member(album, newer, 0, 30);
  SetCover(album, cover);

  ASSERT_OK(albums->RemoveFromCollection(album, *toIDList({older})));
  // Only the removal is told, since the chosen cover was not among the media removed.
  EXPECT_THAT(events->Take(), ElementsAre(ev("removed", album, older)));
  EXPECT_EQ(StoredCover(album), cover);
  // The membership row is kept, marked removed and dirty, so that the next sync can pass the
  // removal on.
  auto gone = StoredMember(album, older);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->State, db::CollectionMediaState::Removed);
  EXPECT_EQ(gone->Dirty, 1);

  ASSERT_OK(albums->RemoveFromCollection(album, *toIDList({cover})));
  // older was removed a step earlier, so newer is the only active member left to take over; its
  // removed row must not be considered. The removal is told before the change of cover.
  EXPECT_THAT(events->Take(), ElementsAre(ev("removed", album, cover), ev("updated", album)));
  EXPECT_EQ(StoredCover(album), newer);

  // Removing the last member leaves the old cover in place.
  ASSERT_OK(albums->RemoveFromCollection(album, *toIDList({newer})));
  // No "updated" follows this time: with no member left to choose, the album goes on naming a
  // medium that is no longer in it. Readers of the cover must allow for that.
  EXPECT_THAT(events->Take(), ElementsAre(ev("removed", album, newer)));
  EXPECT_EQ(StoredCover(album), newer);

  ASSERT_OK(albums->RemoveFromCollection(album, *toIDList({})));
  EXPECT_THAT(events->Take(), IsEmpty());
  EXPECT_EQ(albums->RemoveFromCollection(999, *toIDList({cover})).Text(), "collection not found: 999");
}

TEST_F(CollectionsTest, RemovingFromAShareSkipsOtherAccountsMedia) {
  User(77, "Ada", "Lovelace");
  User(42, "Me", "Myself");
  // This setting tells the library which account is the user's. It is what separates mine (owner
  // 42) from foreign (owner 77).
  ASSERT_OK(repo->SetSetting(ctx, "accountId", "42"));
  const int64_t share = Album({.name = "S", .remoteId = "r1", .receivedShare = true, .ownerId = 77, .permission = 1});
  const int64_t ro = Album({.name = "RO", .remoteId = "r2", .receivedShare = true, .ownerId = 77, .permission = 0});
  const int64_t foreign = Medium({.fromShare = true, .ownerId = 77});
  const int64_t mine = Medium({.ownerId = 42});
  const int64_t unowned = Medium();
  for (int64_t m : {foreign, mine, unowned}) Member(share, m);
  Member(ro, mine);

  // The foreign medium comes first, so the two removals after it show that skipping one does not
  // end the walk. A medium without an owner is treated like the user's own.
  ASSERT_OK(albums->RemoveFromCollection(share, *toIDList({foreign, mine, unowned})));
  EXPECT_THAT(events->Take(), ElementsAre(ev("removed", share, mine), ev("removed", share, unowned)));
  EXPECT_EQ(StoredMember(share, foreign)->State, db::CollectionMediaState::Member);
  EXPECT_EQ(StoredMember(share, mine)->State, db::CollectionMediaState::Removed);
  EXPECT_THAT(
      Logged("cannot remove foreign media"),
      ElementsAre(fmt::format("level=WARN msg=\"cannot remove foreign media from shared\" collection={}", share)));

  // Here the album's permission decides, not who owns the medium: even the user's own medium stays
  // in a share with permission 0.
  EXPECT_EQ(albums->RemoveFromCollection(ro, *toIDList({mine})).Text(),
            fmt::format("cannot remove media from read-only collection: {}", ro));
  EXPECT_EQ(StoredMember(ro, mine)->State, db::CollectionMediaState::Member);
  EXPECT_THAT(events->Take(), IsEmpty());
}

TEST_F(CollectionsTest, TitleKeepsTheFolderAndSharesKeepTheirNames) {
  User(77, "Ada", "Lovelace");
  const int64_t album = Named("A|||B|||Old");
  const int64_t share =
      Album({.name = "Theirs", .remoteId = "r1", .receivedShare = true, .ownerId = 77, .permission = 1});

  ASSERT_OK(albums->SetCollectionTitle(album, "New"));
  EXPECT_EQ(StoredName(album), "A|||B|||New");
  EXPECT_EQ(StoredAlbum(album).Dirty, 1);
  // The library refuses the new name and its error comes back as it is. The share still appears
  // among the events below, by the same rule as for other library failures.
  EXPECT_EQ(albums->SetCollectionTitle(share, "Mine").Text(), "cannot rename received share");
  EXPECT_EQ(StoredName(share), "Theirs");
  EXPECT_THAT(events->Take(), ElementsAre(ev("updated", album), ev("updated", share)));
}

TEST_F(CollectionsTest, CoverMustBeAMemberAndReadOnlySharesKeepTheirs) {
  User(77, "Ada", "Lovelace");
  const int64_t album = Named("Album");
  const int64_t ro = Album({.name = "RO", .remoteId = "r1", .receivedShare = true, .ownerId = 77, .permission = 0});
  const int64_t member = Medium();
  const int64_t removed = Medium();
  const int64_t outsider = Medium();
  // Sets up three relations to the album: an active member, a removed one whose row is still
  // there, and an outsider with no row. A check that only looked for a row would wrongly accept
  // the second.
  Member(album, member);
  Member(album, removed, 1);
  Member(ro, member);

  ASSERT_OK(albums->SetCollectionCover(album, member));
  EXPECT_EQ(StoredCover(album), member);
  EXPECT_EQ(StoredAlbum(album).Dirty, 1);
  EXPECT_THAT(events->Take(), ElementsAre(ev("updated", album)));

  for (int64_t notMember : {outsider, removed}) {
    EXPECT_EQ(albums->SetCollectionCover(album, notMember).Text(),
              fmt::format("item is not part of the collection: {}", album))
        << notMember;
  }
  EXPECT_EQ(albums->SetCollectionCover(999, member).Text(), "collection not found: 999");
  EXPECT_EQ(StoredCover(album), member);

  // Asking for this cover succeeds without storing anything, so the caller learns of it only
  // through the log. The medium is a member, which leaves the missing permission as the only
  // reason.
  ASSERT_OK(albums->SetCollectionCover(ro, member));
  EXPECT_FALSE(StoredCover(ro));
  EXPECT_THAT(Logged("cannot set cover on read-only"),
              ElementsAre(fmt::format("level=ERROR msg=\"cannot set cover on read-only\" collection={}", ro)));
  // Nothing has been drained since the first cover was set, so this also covers the refused media
  // and the unknown album: none of them told anyone.
  EXPECT_THAT(events->Take(), IsEmpty());
}

// ---- Changing folders ----

TEST_F(CollectionsTest, RenameFolderRenamesEverythingInOrUnderIt) {
  User(77, "Ada", "Lovelace");
  const int64_t ax = Named("A|||X");
  const int64_t aby = Named("A|||B|||Y");
  const int64_t marker = Named("A|||");
  const int64_t a = Named("A");
  const int64_t ab = Named("AB");
  const int64_t share =
      Album({.name = "A|||S", .remoteId = "r1", .receivedShare = true, .ownerId = 77, .permission = 1});

  // An album belongs to the folder when its stored name is "A" or begins with "A|||". "AB" shares
  // just the letter and must stay as it is and clean, so a plain text prefix would not do.
  ASSERT_OK(albums->RenameFolder("A", "N"));
  EXPECT_EQ(StoredName(ax), "N|||X");
  EXPECT_EQ(StoredName(aby), "N|||B|||Y");
  EXPECT_EQ(StoredName(marker), "N|||");
  EXPECT_EQ(StoredName(a), "N");
  EXPECT_EQ(StoredName(ab), "AB");
  EXPECT_EQ(StoredName(share), "A|||S");  // the library never renames a share; it is told all the same
  EXPECT_EQ(StoredAlbum(ax).Dirty, 1);
  EXPECT_EQ(StoredAlbum(ab).Dirty, 0);
  // The albums are walked from the highest id down, which reverses the order they were made in. AB
  // is missing because it did not match.
  EXPECT_THAT(events->Take(), ElementsAre(ev("updated", share), ev("updated", a), ev("updated", marker),
                                          ev("updated", aby), ev("updated", ax)));

  // A deeper folder keeps its parent path.
  ASSERT_OK(albums->RenameFolder("N|||B", "C"));
  EXPECT_EQ(StoredName(aby), "N|||C|||Y");
  EXPECT_THAT(events->Take(), ElementsAre(ev("updated", aby)));

  // The empty path selects the names that begin with the separator.
  const int64_t lead = Named("|||Z");
  ASSERT_OK(albums->RenameFolder("", "Top"));
  // With an empty folder path the prefix is the bare separator, so "|||Z" becomes "Top" plus
  // "|||Z". The other albums do not begin with it, hence the single event.
  EXPECT_EQ(StoredName(lead), "Top|||Z");
  EXPECT_THAT(events->Take(), ElementsAre(ev("updated", lead)));
}

TEST_F(CollectionsTest, DeleteFolderDeletesEverythingInOrUnderIt) {
  const int64_t ax = Album({.name = "A|||X", .remoteId = "r1"});
  const int64_t aby = Named("A|||B|||Y");
  const int64_t marker = Named("A|||");
  const int64_t a = Named("A");
  const int64_t ab = Named("AB");

  // Each match is deleted under the rule for single albums, so one call may remove some rows and
  // only mark others: here three go and the synced A|||X stays, marked.
  ASSERT_OK(albums->DeleteFolder("A"));
  EXPECT_EQ(StoredAlbum(ax).State, db::CollectionState::Deleted);  // synced: marked for the next sync
  for (int64_t id : {aby, marker, a}) EXPECT_EQ(StoredAlbum(id).ID, 0) << id;
  EXPECT_EQ(StoredName(ab), "AB");
  EXPECT_THAT(events->Take(),
              ElementsAre(ev("deleted", a), ev("deleted", marker), ev("deleted", aby), ev("deleted", ax)));
}

TEST_F(CollectionsTest, MoveFolderPutsTheNewPathInFrontUnlessItWouldNestInItself) {
  struct Case {
    std::string from, to;
    std::vector<std::string> after;  // names of A|||X, A|||B|||Y, A|||, AB, A|||BC
  };
  // The first four cases must change nothing: a target inside the folder, the same path, and an
  // empty path on either side. The sixth target, "A|||BC|||B", begins with the text "A|||B" but
  // lies in another folder, so the nesting check has to compare whole segments. In the last case
  // four of the five albums move and only AB stays.
  const Case cases[] = {
      {"A", "A|||B", {"A|||X", "A|||B|||Y", "A|||", "AB", "A|||BC"}},
      {"A", "A", {"A|||X", "A|||B|||Y", "A|||", "AB", "A|||BC"}},
      {"", "N", {"A|||X", "A|||B|||Y", "A|||", "AB", "A|||BC"}},
      {"A", "", {"A|||X", "A|||B|||Y", "A|||", "AB", "A|||BC"}},
      {"A|||B", "N|||B", {"A|||X", "N|||B|||Y", "A|||", "AB", "A|||BC"}},
      {"A|||B", "A|||BC|||B", {"A|||X", "A|||BC|||B|||Y", "A|||", "AB", "A|||BC"}},
      {"A", "N|||A", {"N|||A|||X", "N|||A|||B|||Y", "N|||A|||", "AB", "N|||A|||BC"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    // Each case starts again from the same five clean albums, so no case sees the names left by
    // the one before.
    MustExec("DELETE FROM collection");
    std::vector<int64_t> made;
    for (const char* name : {"A|||X", "A|||B|||Y", "A|||", "AB", "A|||BC"}) made.push_back(Named(name));
    ASSERT_OK(albums->MoveFolder(c.from, c.to));
    std::vector<std::string> after;
    size_t moved = 0;
    for (int64_t id : made) {
      after.push_back(StoredName(id));
      // Fixture albums start clean, so Dirty marks exactly the rows this move rewrote. Comparing
      // their number with the events shows that each moved album was told once and an untouched
      // one not at all.
      if (StoredAlbum(id).Dirty == 1) moved++;
    }
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(events->Take().size(), moved);
  }
}

TEST_F(CollectionsTest, MoveCollectionTakesItsTitleIntoTheFolder) {
  // Taken through three moves: "A|||B|||Y" to the top level gives "Y", into N gives "N|||Y", and
  // from there into "N|||M" gives "N|||M|||Y". The old folder path is dropped each time rather
  // than carried along.
  const int64_t y = Named("A|||B|||Y");
  ASSERT_OK(albums->MoveCollection(y, ""));
  EXPECT_EQ(StoredName(y), "Y");
  ASSERT_OK(albums->MoveCollection(y, "N"));
  EXPECT_EQ(StoredName(y), "N|||Y");
  ASSERT_OK(albums->MoveCollection(y, "N|||M"));
  EXPECT_EQ(StoredName(y), "N|||M|||Y");
  EXPECT_EQ(albums->MoveCollection(999, "N").Text(), "collection not found: 999");
  EXPECT_THAT(events->Take(), ElementsAre(ev("updated", y), ev("updated", y), ev("updated", y)));
}

// ---- Observers and queries ----

TEST_F(CollectionsTest, ObserversAreFiledByIdentifier) {
  EXPECT_EQ(AlbumsArea::CollectionQuery(12), "builtin:collection:12");

  auto second = std::make_shared<Recorder>("albums");  // replaces the first
  ASSERT_OK(albums->RegisterCollectionObserver(second));
  auto made = albums->CreateCollection("One");
  ASSERT_OK(made);
  EXPECT_THAT(events->Take(), IsEmpty());
  EXPECT_THAT(second->Take(), ElementsAre(ev("created", made->Id)));

  // Removal goes by identifier and does not bring back the recorder that was displaced, so neither
  // of them hears of "Two".
  ASSERT_OK(albums->UnregisterCollectionObserver(second));
  ASSERT_OK(albums->CreateCollection("Two"));
  EXPECT_THAT(second->Take(), IsEmpty());
  EXPECT_THAT(events->Take(), IsEmpty());
}

// Names from the service nest as deeply as their senders like: another device of the account
// and a friend who shares an album each use 100,000 folder levels.
class DeepFolderTest : public fake::LoggedInLibraryTest {
 protected:
  // Deep enough that code which recursed once per level, whether to build, sum up or free the
  // tree, would need 100,000 nested calls and could run out of stack.
  static constexpr int kLevels = 100'000;
  // "L0|||L1|||...|||L<kLevels - 1>".
  static std::string DeepPath() {
    // The result is 888,887 bytes long: 488,890 digits, 100,000 times "L" and 99,999 separators of
    // three bytes. Names of this size also pass through sealing, sync and the library.
    std::string path;
    for (int i = 0; i < kLevels; i++) {
      if (i > 0) path += "|||";
      path += fmt::format("L{}", i);
    }
    return path;
  }
  // data sealed with key; empty when that fails (and the test with it).
  static Bytes Seal(std::string_view data, std::span<const uint8_t> key) {
    // Uses the expectation that lets the test go on, since a fatal gtest assertion can stand only
    // in a function that returns void. The same holds for MakeAlbum below.
    auto sealed = crypto::Encrypt(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), key);
    EXPECT_OK(sealed);
    return sealed ? *sealed : Bytes{};
  }
  static Bytes Seal(std::span<const uint8_t> data, std::span<const uint8_t> key) {
    return Seal(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), key);
  }
  // An album made through client: the name sealed with a fresh key, the key with indexKey.
  static api::ID MakeAlbum(const Context& ctx, const api::ApiClient& client, std::span<const uint8_t> indexKey,
                           const std::string& name, Bytes& key) {
    // The key goes back through the parameter because sharing the album later means sealing this
    // same key again for someone else.
    key = crypto::NewKey();
    auto made = client.CreateCollection(
        ctx, {.CryName = Seal(name, key), .CryKey = Seal(key, indexKey), .CoverMediaId = std::nullopt});
    EXPECT_OK(made);
    return made ? made->Id : api::ID();
  }
};

TEST_F(DeepFolderTest, AlbumsNestedAHundredThousandLevelsDeepAreListed) {
  const std::string deep = DeepPath();
  Bytes ownKey, sharedKey;
  const api::ID own = MakeAlbum(lib->ctx, *lib->client, lib->account.indexKey, deep + "|||Leaf", ownKey);

  // A friend's album, shared with this account.
  fake::FakeAccount friendAccount{.id = 7301, .email = "friend@example.com", .defaultCollection = 7302};
  // Adds the friend and opens a session in one callback on the fake service's state. The token it
  // returns is what makes friendClient act as the friend instead of this account.
  const std::string session = lib->fake.WithState([&](fake::FakeState& s) {
    s.accounts.Add(friendAccount);
    return s.accounts.StartSession(friendAccount.id);
  });
  api::ApiClient friendClient(std::make_shared<api::RestClient>(lib->fake.BaseUrl(), "orvanta/test", lib->log.logger));
  friendClient.SetApiKey(session);
  const Bytes friendIndexKey = crypto::NewKey();
  const api::ID shared = MakeAlbum(lib->ctx, friendClient, friendIndexKey, deep + "|||Shared", sharedKey);
  const Bytes accessKey = crypto::NewKey();
  // Two differently sealed copies of the album key are in play. The one given here uses a key that
  // is dropped at once, so the test cannot open it again; the one this account opens is given to
  // ReceiveShare, sealed with its own index key. The access key is the same in both calls.
  auto share = friendClient.CreateCollectionShare(
      lib->ctx, {.CryKey = Seal(sharedKey, crypto::NewKey()),
                 .AccessKey = accessKey,
                 .CryPassword = Seal("password", sharedKey),
                 .Permission = api::CollectionPermission::ReadOnly,
                 .CollectionId = shared});
  ASSERT_OK(share);
  ASSERT_OK(lib->client->ReceiveShare(
      lib->ctx, {.Id = share->Id, .AccessKey = accessKey, .CryKey = Seal(sharedKey, lib->account.indexKey)}));

  // The sync passes need an observer of their own interface, which is not the one the hub uses.
  // This one ignores its calls, since the test looks only at the rows that arrive.
  class ignoreAlbums final : public sync::CollectionObserver {
    void OnCollectionCreated(int64_t) override {}
    void OnCollectionDeleted(int64_t) override {}
    void OnCollectionUpdated(int64_t) override {}
    void OnMediaAdded(int64_t, int64_t) override {}
    void OnMediaRemoved(int64_t, int64_t) override {}
  } ignored;
  auto service = lib->di->RemoteSyncService.Get();
  ASSERT_TRUE(service);
  // The first pass brings in this account's own album, the second the friend's share. Both must
  // have run before the tree is read, because the area itself never asks the service.
  ASSERT_OK(service->SyncRemoteCollections(lib->ctx, ignored, nullptr));
  ASSERT_OK(service->SyncReceivedShares(lib->ctx, ignored));
  auto ownRow = lib->repo->FindCollectionByRemoteId(lib->ctx, own.String());
  ASSERT_TRUE(ownRow);
  // The 7 extra bytes are the separator and "Leaf", so the name came through sealing, transfer and
  // storage without being cut.
  EXPECT_EQ(ownRow->Name.size(), deep.size() + 7);

  auto rt = runtimeOver(lib->repo, newCoreObserver(lib->repo, lib->log.logger, nullptr, nullptr), lib->log.logger);
  auto albums = std::make_unique<AlbumsArea>(*rt);
  auto root = albums->GetCollectionsAtPath("");
  ASSERT_OK(root);
  ASSERT_EQ(root->Size(), 2);
  // The friend's album arrives under its own title alone, at the top.
  const FolderTreeItem& folder = *root->Get(0);
  EXPECT_TRUE(folder.IsFolder);
  EXPECT_EQ(folder.FolderPath, "L0");
  // The leaf's id had to climb through all 100,000 folders to show up here, which proves that the
  // totals were computed over the full depth.
  EXPECT_EQ(folder.maxCollectionId, ownRow->ID);
  EXPECT_EQ(root->Get(1)->DisplayName, "Shared");
  EXPECT_TRUE(root->Get(1)->Collection->IsReceivedShare);

  // Follows the whole path down to its last folder. The lookup must find the level that holds the
  // one album, not just avoid failing.
  auto bottom = albums->GetCollectionsAtPath(deep);
  ASSERT_OK(bottom);
  ASSERT_EQ(bottom->Size(), 1);
  EXPECT_EQ(bottom->Get(0)->DisplayName, "Leaf");
  EXPECT_EQ(bottom->Get(0)->CollectionId, ownRow->ID);
  auto list = albums->GetCollections();
  ASSERT_OK(list);
  EXPECT_EQ(list->Size(), 2);
}

}  // namespace
}  // namespace orvanta::core
