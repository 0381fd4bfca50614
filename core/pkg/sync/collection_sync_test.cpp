/*
 * Checks the album half of the sync against a fake service: opening one listing entry, pulling
 * albums and memberships into the library, and pushing local changes back. Pull tests put albums
 * on the fake, run a pull, then look at library rows, observer events, progress counts and log
 * lines. Push tests change the library, run a push, then look at the recorded requests and the
 * fake's own state. Two kinds of id run through it: the service's api::ID and the library's
 * int64_t row id, with LocalAlbumId going from the first to the second. Order matters: a
 * membership is stored only if its medium and its album already have local rows.
 */
#include "sync/collection_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crypto/envelope.h"
#include "crypto/keys.h"
#include "db/repo.h"
#include "sync/collection_sync_testing.h"
#include "sync/remote_sync.h"
#include "testing/fake_service.h"
#include "utils/error_testing.h"
#include "viewmodels/onboarding_view_model.h"

namespace orvanta::sync {
namespace {

using collection_sync_testing::Account;
using collection_sync_testing::AsBytes;
using collection_sync_testing::RemoteAlbum;
using collection_sync_testing::RemoteMedium;
using collection_sync_testing::Seal;
using collection_sync_testing::Sealed;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

TEST(CollectionDecryptTest, OpensTheKeyAndTheName) {
  const Bytes indexKey = crypto::NewKey();
  const Bytes key = crypto::NewKey();
  // Serves as the wrong key for both levels below: once in place of the index key and once in
  // place of the album's key.
  const Bytes otherKey = crypto::NewKey();
  api::Collection entry;
  entry.Id = api::ID(77);
  entry.UpdatedAt = Time::Unix(1'700'000'000, 0).UTC();
  entry.Status = api::CollectionStatus::Active;
  entry.Version = 3;
  entry.Format = 2;
  // The two seals form a chain: the index key opens "k", and what comes out opens "n". Each
  // function under test opens one link, so the second takes the album's key and not the index key.
  entry.CryKey = Seal(key, indexKey);
  entry.CryName = Seal(AsBytes("Holidays|||Rome"), key);
  entry.CoverMediaId = api::ID(900);
  entry.IsAdhoc = true;

  auto opened = DecryptCollectionKey(indexKey, entry);
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, key);
  auto c = DecryptCollectionFromApi(key, entry);
  ASSERT_OK(c);
  EXPECT_EQ(c->Id, entry.Id);
  EXPECT_EQ(c->UpdatedAt, entry.UpdatedAt);
  EXPECT_EQ(c->Status, api::CollectionStatus::Active);
  EXPECT_EQ(c->Version, 3);
  EXPECT_EQ(c->Format, 2);
  EXPECT_EQ(c->Name, "Holidays|||Rome");
  EXPECT_EQ(c->CoverMediaId, api::ID(900));
  EXPECT_TRUE(c->AdHoc);

  // A copy, because the wrong-key checks further down still need the entry with its name. With "n"
  // empty nothing is decrypted, so a missing name is a success and not an error.
  api::Collection nameless = entry;
  nameless.CryName.clear();
  auto unnamed = DecryptCollectionFromApi(key, nameless);
  ASSERT_OK(unnamed);
  EXPECT_EQ(unnamed->Name, "");

  auto wrongIndex = DecryptCollectionKey(otherKey, entry);
  ASSERT_FALSE(wrongIndex);
  EXPECT_EQ(wrongIndex.error().Text(), "error decrypting collectionKey for collection 77: message authentication failed");
  auto wrongKey = DecryptCollectionFromApi(otherKey, entry);
  ASSERT_FALSE(wrongKey);
  EXPECT_EQ(wrongKey.error().Text(), "error decrypting metadata for collection 77: message authentication failed");
}

class AlbumSyncTest : public collection_sync_testing::SyncFixture {
 protected:
  // A null progress callback is allowed. Tests that check progress call the service directly
  // instead of using these wrappers.
  Error PullAlbums() { return service->SyncRemoteCollections(ctx, observer, nullptr); }
  Result<int64_t> PullMemberships() { return service->SyncRemoteCollectionMedia(ctx, observer, nullptr); }
  Error Push() { return service->syncLocalCollectionChanges(ctx); }

  // "created <local id of album>" and the like, for expectations.
  std::string Told(std::string_view what, api::ID album) { return fmt::format("{} {}", what, LocalAlbumId(album)); }
  // The album is given by its service id and translated, while the medium is already a local id.
  // The translation looks the album up in the library, so the row must exist when this is called;
  // for an album that is about to be deleted, take the local id beforehand.
  std::string Told(std::string_view what, api::ID album, int64_t medium) {
    return fmt::format("{} {} {}", what, LocalAlbumId(album), medium);
  }

  // The fake's album name opened with its key.
  std::string FakeName(api::ID id, const Bytes& key) {
    // Stays empty when the key does not open the name. In that case EXPECT_OK has already recorded
    // the failure but does not stop the function, hence the separate test before the result is
    // dereferenced.
    std::string name;
    OnFakeCollection(id, [&](fake::FakeCollection& c) {
      auto opened = crypto::Decrypt(AsBytes(c.cryName), key);
      EXPECT_OK(opened);
      if (opened) name.assign(opened->begin(), opened->end());
    });
    return name;
  }

  // method + " " + target of the requests that change albums or memberships, in order.
  std::vector<std::string> AlbumWrites() const {
    std::vector<std::string> out;
    for (const auto& r : fake.Requests()) {
      if (r.method == "GET") continue;
      // The filter compares the bare path, but the entry keeps the target with its query. A
      // deletion is therefore listed as "DELETE /api/v1/collection?id=..." and its id can be
      // checked. Requests to other paths, such as media uploads, are left out.
      if (r.path == "/api/v1/collection" || r.path == "/api/v1/collection/media" || r.path == "/api/v1/share") {
        out.push_back(r.method + " " + r.target);
      }
    }
    return out;
  }

  // Looks in the library and takes local ids; FakeMembership below is its counterpart on the
  // service and takes service ids.
  std::optional<db::CollectionMedium> Membership(int64_t album, int64_t medium) {
    return repo->GetCollectionMedia(ctx, album, medium);
  }
  std::optional<fake::FakeMembership> FakeMembership(api::ID album, api::ID medium) {
    return fake.WithState([&](fake::FakeState& s) -> std::optional<fake::FakeMembership> {
      auto* m = s.collections.Membership(album.Int64(), medium.Int64());
      // The membership is copied out inside the callback, so no pointer into the fake's state
      // outlives the WithState call.
      return m ? std::optional(*m) : std::nullopt;
    });
  }
};

using AlbumPullTest = AlbumSyncTest;

TEST_F(AlbumPullTest, NewAlbumsAreStoredWithTheirNamesKeysAndCovers) {
  const RemoteMedium inLibrary = AddRemoteMedium(me, "IN.JPG");
  // Exists on the service but is not stored in the library, so the album that uses it as cover
  // must be stored without a cover instead of failing the pull.
  const RemoteMedium notInLibrary = AddRemoteMedium(me, "OUT.JPG");
  const int64_t coverId = StoreLocally(inLibrary);
  const RemoteAlbum covered = CreateAlbum(me, "Holidays|||Rome", inLibrary.id);
  const RemoteAlbum uncovered = CreateAlbum(me, "Uncovered", notInLibrary.id);
  const RemoteAlbum nameless = CreateAlbum(me, "");
  const RemoteAlbum bornDeleted = CreateAlbum(me, "Gone before seen");
  // Deleted before the first pull. The listing still carries the entry, but the library has never
  // had the album, so there must be no row and no event for it.
  ASSERT_OK(me.client->DeleteCollection(ctx, bornDeleted.id));
  OnFakeCollection(covered.id, [](fake::FakeCollection& c) { c.adhoc = true; });

  std::vector<int64_t> progress;
  ASSERT_OK(service->SyncRemoteCollections(ctx, observer, [&](int64_t n) { progress.push_back(n); }));

  auto first = LocalAlbum(covered.id);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Name, "Holidays|||Rome");
  EXPECT_EQ(first->CoverMediaID, coverId);
  EXPECT_EQ(first->Key, covered.key);
  EXPECT_EQ(first->Version, 1);
  EXPECT_EQ(first->Dirty, 0);
  EXPECT_TRUE(first->IsAdhoc);
  auto second = LocalAlbum(uncovered.id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Name, "Uncovered");
  EXPECT_EQ(second->CoverMediaID, std::nullopt);
  auto third = LocalAlbum(nameless.id);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Name, "");
  EXPECT_FALSE(LocalAlbum(bornDeleted.id));

  EXPECT_THAT(observer.Events(), ElementsAre(Told("created", covered.id), Told("created", uncovered.id),
                                             Told("created", nameless.id)));
  // Progress counts stored albums one by one, while the log line below counts the entries of the
  // page. The album deleted before it was seen makes the difference: 3 against 4.
  EXPECT_THAT(progress, ElementsAre(1, 2, 3));
  EXPECT_THAT(LogLinesWith("msg=/sync/collection "),
              ElementsAre(::testing::MatchesRegex(
                  R"(level=DEBUG msg=/sync/collection duration=[0-9]+ms count=4 nextCursor="[A-Za-z0-9+/]+=*")")));
}

TEST_F(AlbumPullTest, KnownAlbumsFollowTheServicesVersion) {
  const RemoteAlbum renamed = CreateAlbum(me, "Old name");
  const RemoteAlbum sameVersion = CreateAlbum(me, "Same");
  const RemoteAlbum deleted = CreateAlbum(me, "Deleted");
  const RemoteMedium cover = AddRemoteMedium(me, "COVER.JPG");
  const int64_t coverId = StoreLocally(cover);
  ASSERT_OK(PullAlbums());
  // Read now because the row is gone after the second pull, and Told could no longer translate the
  // service id.
  const int64_t deletedId = LocalAlbumId(deleted.id);
  observer.Clear();

  auto cryName = crypto::Encrypt(AsBytes("New name"), renamed.key);
  ASSERT_OK(cryName);
  // Version is the one the change is based on. The album was just created, so that is 1; the new
  // version is taken from the answer and compared with the row further down.
  auto updated = me.client->UpdateCollection(
      ctx, {.Id = renamed.id, .CryName = *cryName, .CoverMediaId = cover.id, .Version = 1});
  ASSERT_OK(updated);
  // A changed name under the same version changes nothing here.
  OnFakeCollection(sameVersion.id, [&](fake::FakeCollection& c) {
    c.cryName = Sealed(AsBytes("Other"), sameVersion.key);
    // The listing is paged in order of updatedAt, so the later time brings the entry back after
    // the stored cursor. Without it the second pull would not see the entry, and the version rule
    // would not be tested.
    c.updatedAt = Time::Now().UTC().AddSeconds(1);
  });
  ASSERT_OK(me.client->DeleteCollection(ctx, deleted.id));

  ASSERT_OK(PullAlbums());
  auto album = LocalAlbum(renamed.id);
  ASSERT_TRUE(album);
  EXPECT_EQ(album->Name, "New name");
  EXPECT_EQ(album->CoverMediaID, coverId);
  EXPECT_EQ(album->Version, updated->Version);
  EXPECT_EQ(album->UpdatedAt, updated->UpdatedAt);
  EXPECT_EQ(LocalAlbum(sameVersion.id)->Name, "Same");
  EXPECT_FALSE(LocalAlbum(deleted.id));
  // The album whose version did not change has no event here, which shows that its entry was
  // passed over and not just written with the same values.
  EXPECT_THAT(observer.Events(),
              UnorderedElementsAre(Told("updated", renamed.id), fmt::format("deleted {}", deletedId)));
}

// This library changes an album while another device of the account changes it too; this
// library's push fails, so the service has the other device's change under a newer version.
class UnsentAlbumChangeTest : public AlbumSyncTest {
 protected:
  void SetUp() override {
    AlbumSyncTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so this one has to stop
    // by itself before it uses a half-built fixture.
    if (HasFatalFailure()) return;
    cover = AddRemoteMedium(me, "COVER.JPG");
    coverHere = StoreLocally(cover);
    auto made = repo->InsertNewCollection(ctx, "Trips|||Rome", crypto::NewKey(), std::nullopt);
    ASSERT_OK(made);
    album = made->ID;
    // Gives the album its service id and version 1, so that later changes go out as updates and
    // the other device can find the album.
    ASSERT_OK(Push());
    remoteId = api::IDFromString(repo->GetCollectionById(ctx, album)->RemoteID.value_or(""));
    other = NewDevice();
    // Stored in the other library before its first pull, so that the album's cover can be resolved
    // there as well.
    coverThere = StoreLocally(*other->repo, cover);
    ASSERT_OK(other->service->SyncRemoteCollections(ctx, other->observer, nullptr));
  }
  // The other device renames the album and pushes the change.
  void RenamedElsewhere(const std::string& title) {
    // The two libraries number their rows independently, so the service id is the only way to find
    // the same album over there.
    auto there = other->repo->FindCollectionByRemoteId(ctx, remoteId.String());
    ASSERT_TRUE(there);
    // Replaces the album's own name and leaves the folder levels: "Trips|||Rome" with the title
    // "Roma" becomes "Trips|||Roma".
    ASSERT_OK(other->repo->SetCollectionName(ctx, title, there->ID));
    ASSERT_OK(other->service->syncLocalCollectionChanges(ctx));
  }
  // Pushes this library's changes while the service refuses the album's update once.
  void PushFails() {
    // Refused once only, so the next push in the test gets through without removing the injection.
    // The failed push leaves the local change unsent.
    fake.Inject("PUT", "/api/v1/collection", fake::Injection::Answer(500, "down").Times(1));
    EXPECT_THAT(Push().Text(), StartsWith("failed to update remote collection"));
  }
  int16_t FakeVersion() {
    int16_t v = 0;
    OnFakeCollection(remoteId, [&](fake::FakeCollection& c) { v = static_cast<int16_t>(c.version); });
    return v;
  }

  RemoteMedium cover;
  // coverHere and coverThere are the local ids of one and the same medium, in this library and in
  // the other device's.
  int64_t coverHere = 0, coverThere = 0, album = 0;
  api::ID remoteId;
  std::unique_ptr<collection_sync_testing::Device> other;
};

TEST_F(UnsentAlbumChangeTest, ALocalChangeNewerThanTheServicesKeepsItsNameCoverAndFolderAndIsPushedAgain) {
  // Done first, so that the local changes below are the later ones. The test after this one
  // reverses the order and expects the opposite outcome.
  RenamedElsewhere("Roma");
  ASSERT_EQ(FakeVersion(), 2);
  // Moved into another folder, renamed and given a cover here, after the other device's change.
  ASSERT_OK(repo->UpdateCollectionFullName(ctx, "Italy|||Rome", album));
  // Acts on the name set just before: the full name goes to "Italy|||Rome", then its last part is
  // replaced, giving "Italy|||Milano". Both the move and the rename have to survive the pull.
  ASSERT_OK(repo->SetCollectionName(ctx, "Milano", album));
  ASSERT_OK(repo->UpdateCoverId(ctx, coverHere, album));
  PushFails();
  observer.Clear();

  ASSERT_OK(PullAlbums());
  auto kept = repo->GetCollectionById(ctx, album);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Name, "Italy|||Milano");
  EXPECT_EQ(kept->CoverMediaID, coverHere);
  EXPECT_EQ(kept->Dirty, 1);
  // The row keeps its own content but takes over the service's version. The push sends the version
  // a change is based on, so the next update is based on 2, the other device's change, and goes
  // through. Dirty stays 1 because the content has not been sent yet.
  EXPECT_EQ(kept->Version, 2);
  // Name, cover and folder are as they were before the pull, so there is nothing to tell an
  // observer.
  EXPECT_THAT(observer.Events(), IsEmpty());

  ASSERT_OK(Push());
  EXPECT_EQ(FakeName(remoteId, *kept->Key), "Italy|||Milano");
  OnFakeCollection(remoteId, [&](fake::FakeCollection& c) { EXPECT_EQ(c.cover, cover.id.Int64()); });
  EXPECT_EQ(repo->GetCollectionById(ctx, album)->Dirty, 0);

  ASSERT_OK(other->service->SyncRemoteCollections(ctx, other->observer, nullptr));
  auto there = other->repo->FindCollectionByRemoteId(ctx, remoteId.String());
  ASSERT_TRUE(there);
  EXPECT_EQ(there->Name, "Italy|||Milano");
  // The cover travels as a service id and is turned back into a local one by each library, so it
  // is compared with coverThere and not with coverHere.
  EXPECT_EQ(there->CoverMediaID, coverThere);
  EXPECT_EQ(there->Version, FakeVersion());
}

TEST_F(UnsentAlbumChangeTest, AnOlderLocalChangeGivesWayButALocalDeletionIsKept) {
  // Renamed here first, then elsewhere: the later change wins.
  ASSERT_OK(repo->SetCollectionName(ctx, "Milano", album));
  // The local rename is now unsent and older than the rename that follows on the other device.
  PushFails();
  RenamedElsewhere("Roma");
  ASSERT_OK(PullAlbums());
  auto taken = repo->GetCollectionById(ctx, album);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Name, "Trips|||Roma");
  // Taking the service's change also drops the local one. If the row stayed dirty, the next push
  // would send an album that has nothing left to say.
  EXPECT_EQ(taken->Dirty, 0);
  EXPECT_EQ(taken->Version, FakeVersion());

  // Deleted here, renamed elsewhere before the deletion reached the service: it still goes.
  ASSERT_OK(repo->DeleteCollection(ctx, *taken));
  fake.Inject("DELETE", "/api/v1/collection", fake::Injection::Answer(500, "down").Times(1));
  EXPECT_THAT(Push().Text(), StartsWith("failed to delete remote collection"));
  // This rename is later than the local deletion. For a rename against a rename the later one
  // would win, but a deletion is kept whatever the times are.
  RenamedElsewhere("Napoli");
  ASSERT_OK(PullAlbums());
  auto deleted = repo->GetCollectionById(ctx, album);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->State, db::CollectionState::Deleted);
  EXPECT_EQ(deleted->Dirty, 1);
  // As with a kept rename, the version moves up to the service's while the deletion itself waits
  // for the next push.
  EXPECT_EQ(deleted->Version, FakeVersion());

  ASSERT_OK(Push());
  // The row stays as a deleted, dirty one until the service has accepted the deletion, and only
  // then goes. Removing it earlier would leave nothing to push again after a failure.
  EXPECT_FALSE(repo->GetCollectionById(ctx, album));
  // The fake keeps a deleted collection and marks it with status 1, which is how the other
  // device's pull learns of the deletion.
  OnFakeCollection(remoteId, [](fake::FakeCollection& c) { EXPECT_EQ(c.status, 1); });
  ASSERT_OK(other->service->SyncRemoteCollections(ctx, other->observer, nullptr));
  EXPECT_FALSE(other->repo->FindCollectionByRemoteId(ctx, remoteId.String()));
}

// Told before the row goes, so an observer can still read it.
TEST_F(AlbumPullTest, ADeletedAlbumIsToldWhileItsRowIsThere) {
  const RemoteAlbum album = CreateAlbum(me, "Short-lived");
  ASSERT_OK(PullAlbums());
  const int64_t id = LocalAlbumId(album.id);
  ASSERT_OK(me.client->DeleteCollection(ctx, album.id));
  bool rowThere = false;
  observer.before = [&](const std::string& event) {
    // Looks the row up from inside the hook, at the moment of the event. Afterwards the row is
    // gone, so a check after the pull could not show the order.
    if (event == fmt::format("deleted {}", id)) rowThere = repo->GetCollectionById(ctx, id).has_value();
  };
  ASSERT_OK(PullAlbums());
  EXPECT_TRUE(rowThere);
  EXPECT_FALSE(repo->GetCollectionById(ctx, id));
}

TEST_F(AlbumPullTest, TheDefaultCollectionIsNeverPulled) {
  const RemoteMedium medium = AddRemoteMedium(me, "DEFAULT.JPG");
  const int64_t mediumId = StoreLocally(medium);
  const RemoteAlbum defaultAlbum{api::ID(me.fake.defaultCollection), crypto::NewKey()};
  // The default collection is put straight into the fake's state under the account's own default
  // id, with a key and name that open properly. It is thus left out because of its id and not
  // because it cannot be read.
  fake.WithState([&](fake::FakeState& s) {
    fake::FakeCollection c;
    c.id = me.fake.defaultCollection;
    c.owner = me.fake.id;
    c.updatedAt = s.sync.Tick();
    c.cryKey = Sealed(defaultAlbum.key, me.indexKey);
    c.cryName = Sealed(AsBytes("default"), defaultAlbum.key);
    s.collections.Add(c);
  });
  AddToAlbum(me, defaultAlbum, {medium});

  ASSERT_OK(PullAlbums());
  auto memberships = PullMemberships();
  ASSERT_OK(memberships);
  // The count is of entries received, so the skipped membership is included although nothing is
  // stored for it.
  EXPECT_EQ(*memberships, 1);
  EXPECT_FALSE(LocalAlbum(defaultAlbum.id));
  // The 99 stands in for a failed query: it makes the list non-empty, so an error cannot pass as
  // "no albums".
  EXPECT_THAT(repo->GetCollectionsForMedium(ctx, mediumId).value_or(std::vector<int64_t>{99}), IsEmpty());
  EXPECT_THAT(observer.Events(), IsEmpty());
  // Skipping the default collection is expected and stays silent, unlike a membership of an
  // unknown album, which is logged as an error.
  EXPECT_THAT(LogLinesWith("level=ERROR"), IsEmpty());
}

class SignedOutAlbumPullTest : public AlbumSyncTest {
 protected:
  // Set in the constructor because GoogleTest calls SetUp only after it, so the flag is in place
  // when the fixture is built up.
  SignedOutAlbumPullTest() { logIn = false; }
};

TEST_F(SignedOutAlbumPullTest, WithoutADefaultCollectionIdBothPullsFail) {
  CreateAlbum(me, "Trips");
  EXPECT_EQ(PullAlbums().Text(), "could not get default collection id");
  EXPECT_EQ(fake.RequestsTo("GET", "/api/v1/sync/collection").size(), 1u);  // read after the first page
  auto memberships = PullMemberships();
  ASSERT_FALSE(memberships);
  EXPECT_EQ(memberships.error().Text(), "could not get default collection id");
  // The membership pull looks for the id before it asks for anything, so no request is seen here,
  // while the album pull above has already fetched one page.
  EXPECT_THAT(fake.RequestsTo("GET", "/api/v1/sync/collection/media"), IsEmpty());
  EXPECT_THAT(observer.Events(), IsEmpty());
}

TEST_F(AlbumPullTest, ThreePagesStoreTheirCursorsOneByOne) {
  // With 2000 entries to a page this makes pages of 2000, 2000 and 500.
  constexpr int kAlbums = 4500;
  fake.WithState([&](fake::FakeState& s) {
    for (int i = 0; i < kAlbums; ++i) {
      const Bytes key = crypto::NewKey();
      fake::FakeCollection c;
      c.owner = me.fake.id;
      c.updatedAt = s.sync.Tick();
      c.cryKey = Sealed(key, me.indexKey);
      c.cryName = Sealed(AsBytes(fmt::format("album {}", i)), key);
      s.collections.Add(c);
    }
  });
  // Lets two requests through and refuses the third, so the pull breaks off after 4000 stored
  // albums and has only the last 500 left.
  fake.Inject("GET", "/api/v1/sync/collection", fake::Injection::Answer(500, "down").Skip(2).Times(1));
  int64_t lastProgress = 0;
  Error err = service->SyncRemoteCollections(ctx, observer, [&](int64_t n) { lastProgress = n; });
  EXPECT_THAT(err.Text(), StartsWith("couldn't sync remote collections: "));
  EXPECT_TRUE(Is(err, ErrorKind::RestStatus)) << err.Text();
  EXPECT_EQ(lastProgress, 4000);
  EXPECT_THAT(observer.Events(), SizeIs(4000));

  auto requests = fake.RequestsTo("GET", "/api/v1/sync/collection");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].query, "cursor=&sortField=updatedAt&sortDirection=asc&count=2000");
  const auto stored = repo->GetSetting(ctx, "remoteCollectionCursor");
  ASSERT_TRUE(stored);
  // Rebuilds the third request from the stored cursor. If the two match, the cursor was saved
  // after the second page, before the third was asked for.
  const api::PageRequest resumed{.Cursor = *stored, .Count = 2000, .SortField = "updatedAt", .SortDirection = "asc"};
  EXPECT_EQ("?" + requests[2].query, resumed.ToQuery());

  ASSERT_OK(service->SyncRemoteCollections(ctx, observer, [&](int64_t n) { lastProgress = n; }));
  // Progress starts again with each call: it reports the 500 albums of this run and not 4500 in
  // total.
  EXPECT_EQ(lastProgress, 500);
  requests = fake.RequestsTo("GET", "/api/v1/sync/collection");
  // Three requests from the first run and one from this one. The page of 500 is short of the 2000
  // asked for, and no further request follows it.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].query, requests[2].query);  // the failed page again
  // 4000 events from the first run plus 500 from the second: no album was told twice, so the
  // finished pages were not read again.
  EXPECT_THAT(observer.Events(), SizeIs(kAlbums));
  auto listed = repo->GetCollections(ctx);
  ASSERT_OK(listed);
  EXPECT_THAT(*listed, SizeIs(kAlbums));
}

TEST_F(AlbumPullTest, AnEntryThatDoesNotOpenStopsThePullAtItsPage) {
  // Pages of two make the split A and B, then C and D, with the broken entry first on the second
  // page.
  fake.WithState([](fake::FakeState& s) { s.sync.pageSize = 2; });
  const RemoteAlbum a = CreateAlbum(me, "A");
  const RemoteAlbum b = CreateAlbum(me, "B");
  const RemoteAlbum c = CreateAlbum(me, "C");
  const RemoteAlbum d = CreateAlbum(me, "D");
  // Seals the album's key with a throwaway key in place of the account's index key, so "k" cannot
  // be opened.
  OnFakeCollection(c.id, [&](fake::FakeCollection& col) { col.cryKey = Sealed(c.key, crypto::NewKey()); });

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    Error err = PullAlbums();
    EXPECT_THAT(err.Text(), StartsWith(fmt::format("error decrypting collectionKey for collection {}: ", c.id)));
    EXPECT_TRUE(LocalAlbum(a.id));
    EXPECT_TRUE(LocalAlbum(b.id));
    EXPECT_FALSE(LocalAlbum(c.id));
    // D could be opened, but it comes after C on the same page and must wait. If it were stored
    // while the cursor stayed put, the pull would be skipping over a failure.
    EXPECT_FALSE(LocalAlbum(d.id));
  }
  // The second pass asked for the failing page again, after the first page's cursor.
  auto requests = fake.RequestsTo("GET", "/api/v1/sync/collection");
  // The first pass asks for both pages and the second only for the failing one: 2 + 1 = 3.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].query, requests[1].query);

  // The entry's updatedAt is not touched. The pull finds it again only because the cursor never
  // moved past the failing page.
  OnFakeCollection(c.id, [&](fake::FakeCollection& col) { col.cryKey = Sealed(c.key, me.indexKey); });
  ASSERT_OK(PullAlbums());
  EXPECT_TRUE(LocalAlbum(c.id));
  EXPECT_TRUE(LocalAlbum(d.id));
  EXPECT_THAT(observer.Events(), ElementsAre(Told("created", a.id), Told("created", b.id), Told("created", c.id),
                                             Told("created", d.id)));
}

using MembershipPullTest = AlbumSyncTest;

TEST_F(MembershipPullTest, EntriesAreStoredToldOrLogged) {
  const RemoteMedium m1 = AddRemoteMedium(me, "ONE.JPG");
  const RemoteMedium m2 = AddRemoteMedium(me, "TWO.JPG");
  const RemoteMedium missing = AddRemoteMedium(me, "MISSING.JPG");
  const int64_t id1 = StoreLocally(m1);
  const int64_t id2 = StoreLocally(m2);
  const RemoteAlbum album = CreateAlbum(me, "Trips");
  ASSERT_OK(PullAlbums());
  // Created after the album pull, so the service knows it and the library does not. The membership
  // added to it below has a medium but no album.
  const RemoteAlbum unknown = CreateAlbum(me, "Not pulled yet");
  AddToAlbum(me, album, {m1, m2, missing});
  AddToAlbum(me, unknown, {m1});
  observer.Clear();

  std::vector<int64_t> progress;
  auto received = service->SyncRemoteCollectionMedia(ctx, observer, [&](int64_t n) { progress.push_back(n); });
  ASSERT_OK(received);
  // Two stored and two logged: an entry that cannot be stored is still counted, and it does not
  // stop the pull.
  EXPECT_EQ(*received, 4);
  // One call for the whole page, unlike the album pull, which reports album by album.
  EXPECT_THAT(progress, ElementsAre(4));
  EXPECT_THAT(observer.Events(), ElementsAre(Told("added", album.id, id1), Told("added", album.id, id2)));
  const int64_t albumId = LocalAlbumId(album.id);
  for (int64_t m : {id1, id2}) {
    auto row = Membership(albumId, m);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->State, db::CollectionMediaState::Member);
    EXPECT_EQ(row->Dirty, 0);
    EXPECT_EQ(row->Version, 1);
  }
  EXPECT_THAT(LogLinesWith("level=ERROR"),
              ElementsAre(fmt::format("level=ERROR msg=\"received unknown cmk-pair because media is missing\" "
                                      "collectionId={} mediaId={}",
                                      album.id, missing.id),
                          fmt::format("level=ERROR msg=\"received unknown cmk-pair because collection is missing\" "
                                      "collectionId={} mediaId={}",
                                      unknown.id, m1.id)));
  EXPECT_THAT(LogLinesWith("msg=/sync/collection/media "), SizeIs(1));

  // Re-confirmed, removed, and removed where the medium is missing.
  AddToAlbum(me, album, {m1});
  RemoveFromAlbum(me, album, m2);
  RemoveFromAlbum(me, album, missing);
  observer.Clear();
  log.writer->Clear();
  received = PullMemberships();
  ASSERT_OK(received);
  EXPECT_EQ(*received, 3);
  // The repeated add of the first medium only raises its version, and the medium was a member
  // already, so just the removal is told.
  EXPECT_THAT(observer.Events(), ElementsAre(Told("removed", album.id, id2)));
  // An add for a medium the library lacks is an error in the log, but a removal is not: what it
  // asks for is already the case.
  EXPECT_THAT(LogLinesWith("level=ERROR"), IsEmpty());
  auto confirmed = Membership(albumId, id1);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->Version, 2);
  EXPECT_EQ(confirmed->State, db::CollectionMediaState::Member);
  EXPECT_EQ(confirmed->Dirty, 0);
  // A removal from the service goes through the local removal: the next push sends it again.
  auto removed = Membership(albumId, id2);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->State, db::CollectionMediaState::Removed);
  EXPECT_EQ(removed->Dirty, 1);
  EXPECT_EQ(removed->Version, 2);
}

TEST_F(MembershipPullTest, ANewerLocalRemovalOutlivesAnOlderEntryAndIsPushed) {
  const RemoteMedium medium = AddRemoteMedium(me, "KEEP.JPG");
  const int64_t mediumId = StoreLocally(medium);
  const RemoteAlbum album = CreateAlbum(me, "Album");
  ASSERT_OK(PullAlbums());
  const int64_t albumId = LocalAlbumId(album.id);
  ASSERT_OK(repo->AddMediaToCollection(ctx, albumId, mediumId));
  // The service now holds the membership, and this library has not yet read its entry back.
  ASSERT_OK(Push());
  ASSERT_TRUE(FakeMembership(album.id, medium.id));
  observer.Clear();

  // Removed here before the pull has seen the add.
  ASSERT_OK(repo->RemoveMediaFromCollection(ctx, albumId, mediumId));
  // Raises the version without touching the entry's time, so the entry remains older than the
  // local removal. The value 4 cannot come from the push or the removal, so finding it in the row
  // proves that the pull read the entry.
  fake.WithState([&](fake::FakeState& s) { s.collections.Membership(album.id.Int64(), medium.id.Int64())->version = 4; });
  ASSERT_OK(PullMemberships());
  auto row = Membership(albumId, mediumId);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->State, db::CollectionMediaState::Removed);
  EXPECT_EQ(row->Dirty, 1);
  // The removal stays and only the version is taken over, the same rule as for an album with a
  // newer local change.
  EXPECT_EQ(row->Version, 4);
  EXPECT_THAT(observer.Events(), IsEmpty());

  ASSERT_OK(Push());
  auto onFake = FakeMembership(album.id, medium.id);
  ASSERT_TRUE(onFake);
  EXPECT_EQ(onFake->status, 1);
  row = Membership(albumId, mediumId);
  ASSERT_TRUE(row);
  // Unlike a deleted album, whose row goes once the service has accepted it, a removed membership
  // keeps its row and only loses the dirty mark.
  EXPECT_EQ(row->State, db::CollectionMediaState::Removed);
  EXPECT_EQ(row->Dirty, 0);
}

using AlbumPushTest = AlbumSyncTest;

TEST_F(AlbumPushTest, AnAlbumCreatedRenamedAndDeletedReachesTheServiceInThatOrder) {
  const RemoteMedium cover = AddRemoteMedium(me, "COVER.JPG");
  const int64_t coverId = StoreLocally(cover);
  const Bytes key = crypto::NewKey();
  auto album = repo->InsertNewCollection(ctx, "Holidays|||Rome", key, std::nullopt);
  ASSERT_OK(album);
  // Set before the first push, so the cover is part of the creation. That is why the writes at the
  // end hold one PUT, for the rename, and not two.
  ASSERT_OK(repo->UpdateCoverId(ctx, coverId, album->ID));

  ASSERT_OK(Push());
  auto created = repo->GetCollectionById(ctx, album->ID);
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->RemoteID);
  const api::ID remoteId = api::IDFromString(*created->RemoteID);
  EXPECT_EQ(created->Dirty, 0);
  EXPECT_EQ(created->Version, 1);
  EXPECT_EQ(created->Name, "Holidays|||Rome");
  EXPECT_EQ(FakeName(remoteId, key), "Holidays|||Rome");
  OnFakeCollection(remoteId, [&](fake::FakeCollection& c) {
    // The library stores the cover as a local id; what arrives on the service must be the medium's
    // service id.
    EXPECT_EQ(c.cover, cover.id.Int64());
    // The album's key travels sealed with the account's index key, the form in which the pull
    // opens it.
    auto opened = crypto::Decrypt(AsBytes(c.cryKey), me.indexKey);
    ASSERT_OK(opened);
    EXPECT_EQ(*opened, key);
  });

  ASSERT_OK(repo->SetCollectionName(ctx, "Roma", album->ID));
  ASSERT_OK(Push());
  auto renamed = repo->GetCollectionById(ctx, album->ID);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Dirty, 0);
  EXPECT_EQ(renamed->Version, 2);
  EXPECT_EQ(FakeName(remoteId, key), "Holidays|||Roma");

  ASSERT_OK(repo->DeleteCollection(ctx, *renamed));
  ASSERT_OK(Push());
  EXPECT_FALSE(repo->GetCollectionById(ctx, album->ID));
  OnFakeCollection(remoteId, [](fake::FakeCollection& c) { EXPECT_EQ(c.status, 1); });

  EXPECT_THAT(AlbumWrites(), ElementsAre("POST /api/v1/collection", "PUT /api/v1/collection",
                                         fmt::format("DELETE /api/v1/collection?id={}", remoteId)));
  auto put = fake.RequestsTo("PUT", "/api/v1/collection");
  ASSERT_THAT(put, SizeIs(1));
  EXPECT_EQ(nlohmann::json::parse(put[0].body)["version"], 1);  // the version the rename was based on
}

// A received share of another account, in the library and taken into me's account on the fake.
class ReceivedAlbumPushTest : public AlbumPushTest {
 protected:
  // Shares a new album of `friendAccount` with me; the library holds it as a received share.
  int64_t ReceivedAlbum(const std::string& name) {
    const RemoteAlbum album = CreateAlbum(friendAccount, name);
    // This key is sealed with a throwaway key that nobody uses again. Me's own copy, sealed with
    // me's index key, is handed over when the share is received.
    api::CreateShareRequest share{.CryKey = Seal(album.key, crypto::NewKey()),
                                  .AccessKey = Bytes(32, 7),
                                  .CryPassword = Seal(AsBytes("secret"), album.key),
                                  .CollectionId = album.id};
    auto created = friendAccount.client->CreateCollectionShare(ctx, share);
    EXPECT_OK(created);
    // ASSERT macros need a function that returns void, so the failure is recorded by EXPECT_OK and
    // 0 is returned in place of an album id.
    if (!created) return 0;
    EXPECT_OK(me.client->ReceiveShare(
        ctx, {.Id = created->Id, .AccessKey = share.AccessKey, .CryKey = Seal(album.key, me.indexKey)}));
    EXPECT_OK(repo->InsertUser(ctx, friendAccount.fake.id, "Fran", "Friend"));
    // Puts the share into the library directly, without a pull, as a row owned by the friend and
    // already at version 1.
    auto local = repo->InsertReceivedShare(ctx, {.Name = name,
                                                 .RemoteID = album.id.String(),
                                                 .ShareID = created->Id.String(),
                                                 .Key = album.key,
                                                 .UpdatedAt = Time::Now().UTC(),
                                                 .Version = 1,
                                                 .OwnerID = friendAccount.fake.id});
    EXPECT_OK(local);
    receivedRemoteId = album.id;
    return local ? local->ID : 0;
  }

  void SetUp() override {
    AlbumPushTest::SetUp();
    friendAccount = AddAccount(6002, "friend@example.com", "Fran", "Friend");
  }

  Account friendAccount;
  api::ID receivedRemoteId;
};

TEST_F(ReceivedAlbumPushTest, ADeletedReceivedShareIsLeftNotDeleted) {
  const int64_t id = ReceivedAlbum("From a friend");
  auto album = repo->GetCollectionById(ctx, id);
  ASSERT_TRUE(album);
  ASSERT_OK(repo->DeleteCollection(ctx, *album));
  // Drops the requests made while setting up the share, so AlbumWrites shows only what the push
  // sends.
  fake.ClearRequests();

  ASSERT_OK(Push());
  // For an album owned by someone else, a local deletion gives up the share and must not send a
  // DELETE for the collection itself.
  EXPECT_THAT(AlbumWrites(), ElementsAre(fmt::format("DELETE /api/v1/share?collectionId={}", receivedRemoteId)));
  EXPECT_FALSE(repo->GetCollectionById(ctx, id));
  fake.WithState([&](fake::FakeState& s) {
    EXPECT_EQ(s.collections.collections.at(receivedRemoteId.Int64()).status, 0);  // still the friend's
    ASSERT_THAT(s.collections.receipts, SizeIs(1));
    // The receipt is marked as left, while the collection above keeps status 0 and so remains for
    // its owner.
    EXPECT_EQ(s.collections.receipts[0].status, 1);
  });
}

// The first failing album ends the push; those before it are done, those after it stay dirty.
TEST_F(ReceivedAlbumPushTest, AFailingAlbumEndsThePushNamingIt) {
  enum class Step { Create, EmptyName, Update, Delete, Leave };
  const struct {
    Step step;
    // An empty method means that no request is refused, because the failure arises before one is
    // made.
    const char* method;
    const char* path;
    const char* want;  // {0} local id, {1} service id, {2} name
  } cases[] = {
      {Step::Create, "POST", "/api/v1/collection", "failed to create remote collection id:{0}, title: {2}: "},
      {Step::EmptyName, "", "", "failed to create remote collection id:{0}, title: : must not encrypt empty data"},
      {Step::Update, "PUT", "/api/v1/collection",
       "failed to update remote collection id:{0}, remoteId: {1}, title: {2}: "},
      {Step::Delete, "DELETE", "/api/v1/collection",
       "failed to delete remote collection id:{0}, remoteId: {1}, title: {2}: "},
      {Step::Leave, "DELETE", "/api/v1/share",
       "failed to leave share remote collection id:{0}, remoteId: {1}, title: {2}: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    int64_t id = 0;
    std::string name = c.step == Step::EmptyName ? "" : fmt::format("album {}", int(c.step));
    if (c.step == Step::Leave) {
      id = ReceivedAlbum(name);
    } else {
      auto album = repo->InsertNewCollection(ctx, name, crypto::NewKey(), std::nullopt);
      ASSERT_OK(album);
      id = album->ID;
      if (c.step == Step::Update || c.step == Step::Delete) {
        // The album has to reach the service first. Otherwise the change that follows would go out
        // as a creation, and the PUT or DELETE under test would not be sent.
        ASSERT_OK(Push());
        if (c.step == Step::Update) {
          // Gives the album the name it already has. Setting it still marks the row dirty, which
          // is all the update case needs.
          ASSERT_OK(repo->SetCollectionName(ctx, name, id));
        }
      }
    }
    if (c.step == Step::Delete || c.step == Step::Leave) {
      auto row = repo->GetCollectionById(ctx, id);
      ASSERT_TRUE(row);
      ASSERT_OK(repo->DeleteCollection(ctx, *row));
    }
    // A later change waits behind the failing one.
    auto later = repo->InsertNewCollection(ctx, "later", crypto::NewKey(), Time::Now().UTC().AddSeconds(3600));
    ASSERT_OK(later);
    // The empty name is refused by the encryption itself, so that case needs no injected answer,
    // and its error is not a RestStatus one.
    if (*c.method != 0) fake.Inject(c.method, c.path, fake::Injection::Answer(500, "down").Times(1));

    Error err = Push();
    auto row = repo->GetCollectionById(ctx, id);
    ASSERT_TRUE(row);
    // The pattern comes from the table at run time, so fmt cannot check it while compiling and has
    // to be told so with fmt::runtime. In the create cases there is no service id yet, and the
    // empty text is simply not used by the pattern.
    EXPECT_THAT(err.Text(), StartsWith(fmt::format(fmt::runtime(c.want), id, row->RemoteID.value_or(""), name)));
    if (*c.method != 0) {
      EXPECT_TRUE(Is(err, ErrorKind::RestStatus)) << err.Text();
    }
    EXPECT_EQ(row->Dirty, 1);
    auto waiting = repo->GetCollectionById(ctx, later->ID);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->Dirty, 1);
    // Without a service id the later album cannot have been created, so the push did stop at the
    // failing one.
    EXPECT_FALSE(waiting->RemoteID);

    // Clear the way for the next case.
    if (c.step == Step::EmptyName) {
      // An album with an empty name would fail every push. Deleting it takes it out of the way,
      // while the other cases succeed on a second try because their refusal was for one time only.
      ASSERT_OK(repo->DeleteCollection(ctx, *row));
    }
    fake.ClearInjections();
    // Has to succeed, so that the failed change and the waiting album are both settled and the
    // next case starts without dirty albums in front of its own.
    ASSERT_OK(Push());
  }
}

TEST_F(AlbumPushTest, MembershipsThatCannotBeSentStayDirty) {
  const RemoteMedium sent = AddRemoteMedium(me, "SENT.JPG");
  const RemoteMedium keyless = AddRemoteMedium(me, "KEYLESS.JPG");
  const RemoteMedium unlisted = AddRemoteMedium(me, "UNLISTED.JPG");
  const int64_t sentId = StoreLocally(sent);
  const int64_t keylessId = StoreLocally(keyless);
  const int64_t unlistedId = StoreLocally(unlisted);
  ASSERT_OK(lib.Db().ExecContext(ctx, "UPDATE media SET \"key\" = NULL WHERE id = ?", keylessId));
  // On the service as far as its state goes, but without the service's id.
  ASSERT_OK(lib.Db().ExecContext(ctx, "UPDATE media SET remote_id = NULL WHERE id = ?", unlistedId));
  const RemoteAlbum album = CreateAlbum(me, "With keys");
  const RemoteAlbum other = CreateAlbum(me, "Without key");
  ASSERT_OK(PullAlbums());
  const int64_t albumId = LocalAlbumId(album.id);
  const int64_t noKeyAlbum = LocalAlbumId(other.id);
  // Taken away after the pull, which has stored the album with its key. The album is known to the
  // service but can no longer seal a medium's key.
  ASSERT_OK(lib.Db().ExecContext(ctx, "UPDATE collection SET \"key\" = NULL WHERE id = ?", noKeyAlbum));
  for (int64_t m : {sentId, keylessId, unlistedId}) ASSERT_OK(repo->AddMediaToCollection(ctx, albumId, m));
  // Of the four memberships only the first can be sent: the others lack the medium's key, the
  // medium's service id or the album's key.
  ASSERT_OK(repo->AddMediaToCollection(ctx, noKeyAlbum, sentId));

  for (int push = 1; push <= 2; ++push) {
    SCOPED_TRACE(push);
    ASSERT_OK(Push());
    // The log is not cleared between pushes, so the lines add up: 2 after the first and 4 after
    // the second. The medium without a service id also stays dirty but does not add to this count.
    EXPECT_THAT(LogLinesWith("not syncing mediaAdd"),
                SizeIs(2 * push));  // the keyless medium and the album without key, on every push
  }
  EXPECT_THAT(LogLinesWith("not syncing mediaAdd"),
              Contains(fmt::format("level=WARN msg=\"not syncing mediaAdd, because photo is not uploaded yet\" "
                                   "mediaId={}",
                                   keylessId)));
  EXPECT_EQ(Membership(albumId, sentId)->Dirty, 0);
  EXPECT_EQ(Membership(albumId, keylessId)->Dirty, 1);
  EXPECT_EQ(Membership(albumId, unlistedId)->Dirty, 1);
  EXPECT_EQ(Membership(noKeyAlbum, sentId)->Dirty, 1);
  auto posts = fake.RequestsTo("POST", "/api/v1/collection/media");
  // One request over two pushes: the second has nothing left that can be sent, and it makes no
  // empty request.
  ASSERT_THAT(posts, SizeIs(1));
  const auto body = nlohmann::json::parse(posts[0].body);
  ASSERT_EQ(body.size(), 1u) << body;
  EXPECT_EQ(body[0]["collectionId"], album.id.String());
  EXPECT_EQ(body[0]["mediaId"], sent.id.String());
  auto onFake = FakeMembership(album.id, sent.id);
  ASSERT_TRUE(onFake);
  // A membership carries the medium's key sealed with the album's key, so whoever can open the
  // album can open its media.
  auto opened = crypto::Decrypt(AsBytes(onFake->cryKey), album.key);
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, sent.key);
}

TEST_F(AlbumPushTest, MembershipsGoInBatchesOf1000AndAFailedBatchStaysDirty) {
  // Gives one full batch of 1000 and a rest of 500.
  constexpr int kMedia = 1500;
  const RemoteAlbum album = CreateAlbum(me, "Big");
  ASSERT_OK(PullAlbums());
  const int64_t albumId = LocalAlbumId(album.id);
  std::vector<db::Medium> media;
  // Adds the media straight to the fake and prepares the matching library rows in the same loop,
  // so each row carries the id that the fake has just handed out.
  fake.WithState([&](fake::FakeState& s) {
    for (int i = 0; i < kMedia; ++i) {
      fake::FakeMedia item;
      item.owner = me.fake.id;
      item.status = 1;
      item.updatedAt = s.sync.Tick();
      const int64_t id = s.media.Add(std::move(item)).id;
      db::Medium m;
      m.RemoteID = std::to_string(id);
      m.FileName = fmt::format("IMG_{}.JPG", i);
      m.Ts = Time::Unix(1'600'000'000 + i, 0).UTC();
      m.UpdatedAt = m.Ts;
      // Spreads the index over two bytes so that the rows have different hashes: 300 gives 44, 1,
      // 1. With one byte alone, 0 and 256 would be the same.
      m.Sha1 = Bytes{uint8_t(i), uint8_t(i >> 8), 1};
      m.Key = crypto::NewKey();
      m.State = db::MediaState::Uploaded;
      media.push_back(std::move(m));
    }
  });
  ASSERT_OK(repo->InsertMedias(ctx, media));
  // Request bodies name media by service id and library rows by local id; this map joins the two.
  std::map<std::string, int64_t> localByRemote;
  for (const db::Medium& m : media) {
    auto stored = repo->FindMediaByRemoteId(ctx, api::IDFromString(*m.RemoteID));
    ASSERT_TRUE(stored);
    localByRemote[*m.RemoteID] = stored->ID;
    ASSERT_OK(repo->AddMediaToCollection(ctx, albumId, stored->ID));
  }
  // Lets the first batch through and refuses the second, so the two halves can be told apart by
  // their dirty marks.
  fake.Inject("POST", "/api/v1/collection/media", fake::Injection::Answer(500, "down").Skip(1).Times(1));

  Error err = Push();
  EXPECT_TRUE(Is(err, ErrorKind::RestStatus)) << err.Text();
  auto posts = fake.RequestsTo("POST", "/api/v1/collection/media");
  ASSERT_THAT(posts, SizeIs(2));
  const auto first = nlohmann::json::parse(posts[0].body);
  EXPECT_EQ(first.size(), 1000u);
  EXPECT_EQ(nlohmann::json::parse(posts[1].body).size(), 500u);
  std::set<int64_t> sentFirst;
  for (const auto& item : first) sentFirst.insert(localByRemote.at(item["mediaId"].get<std::string>()));
  int dirty = 0;
  for (const auto& [remote, local] : localByRemote) {
    auto row = Membership(albumId, local);
    ASSERT_TRUE(row);
    // The body of the first request decides which rows must be clean, so the test does not depend
    // on the order in which the push picks them.
    EXPECT_EQ(row->Dirty, sentFirst.contains(local) ? 0 : 1) << local;
    dirty += int(row->Dirty);
  }
  EXPECT_EQ(dirty, 500);

  // The next push sends the rest; then every membership is removed in two DELETEs.
  ASSERT_OK(Push());
  // Two requests from the failed push and one more for the remaining 500. A second sending of the
  // first 1000 would have taken the total to four.
  ASSERT_THAT(fake.RequestsTo("POST", "/api/v1/collection/media"), SizeIs(3));
  for (const auto& [remote, local] : localByRemote) {
    ASSERT_OK(repo->RemoveMediaFromCollection(ctx, albumId, local));
  }
  ASSERT_OK(Push());
  auto deletes = fake.RequestsTo("DELETE", "/api/v1/collection/media");
  ASSERT_THAT(deletes, SizeIs(2));
  EXPECT_EQ(nlohmann::json::parse(deletes[0].body).size(), 1000u);
  EXPECT_EQ(nlohmann::json::parse(deletes[1].body).size(), 500u);
  auto left = repo->GetDirtyCollectionMediaRemoves(ctx);
  ASSERT_OK(left);
  EXPECT_THAT(*left, IsEmpty());
  fake.WithState([&](fake::FakeState& s) {
    for (const auto& m : s.collections.memberships) {
      EXPECT_EQ(m.status, 1) << m.mediaId;
    }
  });
}

// The pass runs the album phases: the pull stores albums and memberships and counts them on the
// onboarding screen; the push sends local albums unless it is remote-only.
TEST_F(AlbumSyncTest, ThePassRunsTheAlbumPhases) {
  const RemoteMedium m1 = AddRemoteMedium(me, "ONE.JPG");
  const RemoteMedium m2 = AddRemoteMedium(me, "TWO.JPG");
  const int64_t id1 = StoreLocally(m1);
  const int64_t id2 = StoreLocally(m2);
  const RemoteAlbum album = CreateAlbum(me, "Trips");
  AddToAlbum(me, album, {m1, m2});
  // Captures a copy of the fixture's translator, so the callback held by the view model does not
  // depend on the fixture object.
  auto ovm = viewmodels::NewOnboardingViewModel([tr = tr](std::string_view key) { return tr->GetTranslation(key); },
                                                false);
  fake.ClearRequests();

  ASSERT_OK(service->SyncRemoteChanges(ctx, nullptr, observer, ovm.get()));
  EXPECT_THAT(observer.Events(), ElementsAre(Told("created", album.id), Told("added", album.id, id1),
                                             Told("added", album.id, id2)));
  const auto state = ovm->Render();
  for (const auto& stage : state->stages()) {
    if (stage.id() == "collections") {
      // One album and two media: the count is of what this pass pulled, and it matches the three
      // events above.
      EXPECT_EQ(stage.count_label(), "1 📁 2 📷");
    }
  }

  ASSERT_OK(repo->InsertNewCollection(ctx, "Local", crypto::NewKey(), std::nullopt));
  // A remote-only pass must leave the new album unsent. The same album then goes out in the full
  // pass below, which shows that it was waiting and not lost.
  ASSERT_OK(service->SyncLocalChanges(ctx, nullptr, /*remoteOnly=*/true));
  EXPECT_THAT(AlbumWrites(), IsEmpty());
  ASSERT_OK(service->SyncLocalChanges(ctx, nullptr, false));
  EXPECT_THAT(AlbumWrites(), ElementsAre("POST /api/v1/collection"));
}

}  // namespace
}  // namespace orvanta::sync
