/*
 * Checks how received shares are opened and how the two share pulls store them. The
 * ShareDecryptTest cases call the decrypt functions directly with freshly made keys. The rest work
 * on a fake service, where a friend's account creates albums and shares them with mine, and then
 * compare the local rows, observer events, log lines and stored cursors after a pull. A pull reads
 * the share listing first and the shared-media listing second, so many tests turn on what one half
 * has stored when the other runs or fails. ShareLockTest adds a full pass on a second thread to
 * see when an accepted share has to wait for it.
 */
#include "sync/share_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/base64.h"
#include "crypto/envelope.h"
#include "crypto/keys.h"
#include "db/repo.h"
#include "sync/collection_sync_testing.h"
#include "sync/remote_sync.h"
#include "testing/fake_service.h"
#include "utils/error_testing.h"
#include "utils/gate_testing.h"
#include "viewmodels/onboarding_view_model.h"

namespace orvanta::sync {
namespace {

using namespace std::chrono_literals;
using collection_sync_testing::Account;
using collection_sync_testing::AsBytes;
using collection_sync_testing::RecordingObserver;
using collection_sync_testing::RemoteAlbum;
using collection_sync_testing::RemoteMedium;
using collection_sync_testing::Seal;
using collection_sync_testing::Sealed;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Polls cond until it holds, at most 10 seconds.
bool Eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look after the deadline, so a condition that became true during the final sleep still
  // counts.
  return cond();
}

// Opens the album key with the index key, then the album name with the album key, and shows that a
// wrong key at either step gives that step's own message.
TEST(ShareDecryptTest, TheNameIsTheLastFolderLevelAndTheVersionTheAlbums) {
  const Bytes indexKey = crypto::NewKey();
  const Bytes key = crypto::NewKey();
  api::ReceivedShare share;
  share.Id = api::ID(41);
  share.CollectionId = api::ID(42);
  // The share's version (7) and the album's (3) differ on purpose: the check for 3 below would
  // fail if the wrong one were taken.
  share.Version = 7;
  share.CollectionVersion = 3;
  share.CryKey = Seal(key, indexKey);
  share.CreatedBy = {api::ID(9), "Fran", "Friend"};
  share.Permission = api::CollectionPermission::CanAdd;
  auto opened = DecryptReceivedShareKey(indexKey, share);
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, key);

  // Only the text after the last separator counts: "Trips|||2024|||Rome" gives "Rome", "Folder|||"
  // has nothing after it and gives an empty name, and nullopt stands for a share without a name.
  const struct {
    std::optional<std::string> full;
    std::string name;
  } cases[] = {
      {"Trips|||2024|||Rome", "Rome"}, {"Rome", "Rome"}, {"Folder|||", ""}, {"|||Rome", "Rome"}, {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full.value_or("(none)"));
    // A missing name is an empty byte string, not a sealed empty text; it must open without an
    // error although there is nothing to decrypt.
    share.CryName = c.full ? Seal(AsBytes(*c.full), key) : Bytes{};
    auto r = DecryptReceivedShareFromApi(key, share);
    ASSERT_OK(r);
    EXPECT_EQ(r->Name, c.name);
    EXPECT_EQ(r->Version, 3);
    EXPECT_EQ(r->CollectionId, api::ID(42));
    EXPECT_EQ(r->CreatedBy.FirstName, "Fran");
    EXPECT_EQ(r->Permission, api::CollectionPermission::CanAdd);
  }

  const Bytes other = crypto::NewKey();
  // The last case of the loop left the name empty, which opens under any key, so a sealed name is
  // needed again for the wrong key to fail.
  share.CryName = Seal(AsBytes("Rome"), key);
  EXPECT_EQ(DecryptReceivedShareKey(other, share).error().Text(),
            "error decrypting collectionKey for share 41 (collectionId 42): message authentication failed");
  EXPECT_EQ(DecryptReceivedShareFromApi(other, share).error().Text(),
            "error decrypting metadata for share 41 (collection ID 42): message authentication failed");
}

// Follows the two steps for an item: the album key opens the media key, and the media key opens
// the metadata. The fields that aren't encrypted are carried over, and a missing creator stays
// unset.
TEST(ShareDecryptTest, AnItemOpensWithTheAlbumKeyThenItsOwn) {
  const Bytes albumKey = crypto::NewKey();
  const Bytes mediaKey = crypto::NewKey();
  api::ReceivedShareMediaItem item;
  item.Id = api::ID(77);
  item.CryKey = Seal(mediaKey, albumKey);
  item.CryMeta = Seal(AsBytes("metadata"), mediaKey);
  item.Status = api::MediaStatus::OnService;
  item.Type = api::MediaType::Video;
  item.Liked = true;
  auto opened = DecryptReceivedShareMediaFromApi(albumKey, item);
  ASSERT_OK(opened);
  EXPECT_EQ(opened->Key, mediaKey);
  EXPECT_EQ(std::string(opened->MetaData.begin(), opened->MetaData.end()), "metadata");
  EXPECT_EQ(opened->Type, api::MediaType::Video);
  EXPECT_TRUE(opened->Liked);
  EXPECT_FALSE(opened->CreatedBy);

  // The media key is passed where the album key belongs, so the first step already fails and the
  // message names the key, not the metadata.
  EXPECT_EQ(DecryptReceivedShareMediaFromApi(mediaKey, item).error().Text(),
            "error decrypting collectionKey for media 77: message authentication failed");
  // Here the item's key still opens with the album key, but the metadata was sealed with the wrong
  // one. Only the second step fails, and the message tells the two apart.
  item.CryMeta = Seal(AsBytes("metadata"), albumKey);
  EXPECT_EQ(DecryptReceivedShareMediaFromApi(albumKey, item).error().Text(),
            "error decrypting metadata for media 77: message authentication failed");
}

// A friend shares albums with me on the fake; my library pulls them.
class ShareSyncTest : public collection_sync_testing::SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    friendAccount = AddAccount(6002, "friend@example.com", "Fran", "Friend");
  }

  // What a test needs to go on working with a shared album: the album key inside album seals new
  // names and item keys, and shareId addresses the share on the service and in the pending links.
  struct SharedAlbum {
    RemoteAlbum album;
    api::ID shareId;
    Bytes accessKey;
  };

  // A new album of owner's with the media, shared and taken into my account.
  SharedAlbum ShareWithMe(const Account& owner, const std::string& name, const std::vector<RemoteMedium>& media,
                          std::optional<api::ID> cover = std::nullopt,
                          api::CollectionPermission permission = api::CollectionPermission::ReadOnly) {
    SharedAlbum s{.album = CreateAlbum(owner, name, cover), .accessKey = crypto::NewKey()};
    if (!media.empty()) AddToAlbum(owner, s.album, media);
    // The owner's copy of the album key is sealed with a throwaway key. The pull opens the other
    // copy, the one ReceiveShare hands over below, sealed with my index key.
    auto created = owner.client->CreateCollectionShare(ctx, {.CryKey = Seal(s.album.key, crypto::NewKey()),
                                                             .AccessKey = s.accessKey,
                                                             .CryPassword = Seal(AsBytes("password"), s.album.key),
                                                             .Permission = permission,
                                                             .CollectionId = s.album.id});
    EXPECT_OK(created);
    // ASSERT macros can't be used in a function that returns a value, so a failure is recorded by
    // EXPECT_OK and the half-filled result is returned with shareId unset.
    if (!created) return s;
    s.shareId = created->Id;
    EXPECT_OK(me.client->ReceiveShare(
        ctx, {.Id = s.shareId, .AccessKey = s.accessKey, .CryKey = Seal(s.album.key, me.indexKey)}));
    return s;
  }

  // Runs both halves, shares and then shared media, and reports to the fixture's observer. The
  // tests call it repeatedly to continue from the cursors the last call stored.
  Error Pull() { return service->SyncReceivedShares(ctx, observer); }

  std::optional<db::Medium> LocalMedium(const RemoteMedium& m) { return repo->FindMediaByRemoteId(ctx, m.id); }
  // Gives 0 when the medium isn't there; the test has failed by then, but it can run on and report
  // its other checks.
  int64_t LocalMediumId(const RemoteMedium& m) {
    auto found = LocalMedium(m);
    EXPECT_TRUE(found) << "no medium " << m.id.String();
    return found ? found->ID : 0;
  }
  int64_t MediaRowsWithRemoteId(const RemoteMedium& m) {
    // Starts at -1 so that a query that fails can't pass for a count of rows.
    int64_t n = -1;
    EXPECT_OK(lib.Db().QueryRowContext(ctx, "SELECT count(*) FROM media WHERE remote_id = ?", m.id.String()).Scan(n));
    return n;
  }

  Account friendAccount;
};

// One pull has to bring the album, its owner as a user, both media with their memberships, and the
// cover. The cover is m1, which isn't in the library yet when the album is stored.
TEST_F(ShareSyncTest, ASharedAlbumArrivesWithItsMediaOwnerAndLaterCover) {
  const RemoteMedium m1 = AddRemoteMedium(friendAccount, "ONE.JPG");
  const RemoteMedium m2 = AddRemoteMedium(friendAccount, "TWO.JPG");
  const SharedAlbum shared =
      ShareWithMe(friendAccount, "Trips|||Rome", {m1, m2}, m1.id, api::CollectionPermission::CanAdd);

  ASSERT_OK(Pull());
  auto album = LocalAlbum(shared.album.id);
  ASSERT_TRUE(album);
  EXPECT_TRUE(album->ReceivedShare);
  // "Trips" was the folder part of the full name and is dropped.
  EXPECT_EQ(album->Name, "Rome");
  EXPECT_EQ(album->Key, shared.album.key);
  EXPECT_EQ(album->OwnerID, friendAccount.fake.id);
  // The row holds the permission as a number: CanAdd is 1 here, and the read-only share of the
  // next test gives 0.
  EXPECT_EQ(album->Permission, 1);
  EXPECT_EQ(album->ShareID, shared.shareId.String());
  EXPECT_EQ(album->ShareLink, std::nullopt);
  EXPECT_EQ(album->Version, 1);
  EXPECT_EQ(album->Dirty, 0);
  // The cover's medium came with the media pull; the cover was set after it, as the service has it.
  EXPECT_EQ(album->CoverMediaID, LocalMediumId(m1));

  auto owner = repo->FindUser(ctx, friendAccount.fake.id);
  ASSERT_OK(owner);
  EXPECT_EQ(owner->FirstName, "Fran");
  EXPECT_EQ(owner->LastName, "Friend");
  for (const RemoteMedium* m : {&m1, &m2}) {
    auto row = LocalMedium(*m);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->FromShare);
    EXPECT_EQ(row->OwnerID, friendAccount.fake.id);
    EXPECT_EQ(row->Key, m->key);
    EXPECT_EQ(row->MetaData, m->encoded);
    EXPECT_EQ(row->FileName, m->metadata.Name);
    EXPECT_EQ(row->Ts, m->metadata.Timestamp);
    EXPECT_EQ(row->Sha1, *m->metadata.SHA1Hash);
    EXPECT_EQ(row->State, db::MediaState::Uploaded);
    auto membership = repo->GetCollectionMedia(ctx, album->ID, row->ID);
    ASSERT_TRUE(membership);
    EXPECT_EQ(membership->State, db::CollectionMediaState::Member);
    EXPECT_EQ(membership->Dirty, 0);
  }
  // The order is part of the check: the album is announced before the media in it, and setting the
  // cover afterwards sends no event of its own.
  EXPECT_THAT(observer.Events(),
              ElementsAre(fmt::format("created {}", album->ID), fmt::format("added {} {}", album->ID, LocalMediumId(m1)),
                          fmt::format("added {} {}", album->ID, LocalMediumId(m2))));
  // The space at the end of the search text keeps the lines of /sync/share/received/media out of
  // this match; they are checked separately below.
  EXPECT_THAT(LogLinesWith("msg=/sync/share/received "),
              ElementsAre(MatchesRegex(R"(level=DEBUG msg=/sync/share/received duration=[0-9]+ms count=1 .*)")));
  EXPECT_THAT(LogLinesWith("msg=/sync/share/received/media "),
              ElementsAre(MatchesRegex(R"(level=DEBUG msg=/sync/share/received/media duration=[0-9]+ms count=2 .*)")));
  EXPECT_THAT(LogLinesWith("set cover id"),
              ElementsAre(fmt::format("level=DEBUG msg=\"set cover id\" collectionId={} mediaRemoteId={} mediaId={}",
                                      album->ID, m1.id, LocalMediumId(m1))));
}

// The album's version decides whether a known album is touched at all. Edits that leave it alone
// are ignored, and the next change of version brings them in together with the new ones.
TEST_F(ShareSyncTest, AnAlbumFollowsTheServiceOnlyWhenItsVersionChanges) {
  const RemoteMedium m1 = AddRemoteMedium(friendAccount, "ONE.JPG");
  const SharedAlbum shared = ShareWithMe(friendAccount, "Rome", {m1});
  ASSERT_OK(Pull());
  const int64_t id = LocalAlbumId(shared.album.id);
  observer.Clear();

  // Another name and permission under the same version change nothing.
  OnFakeCollection(shared.album.id, [&](fake::FakeCollection& c) {
    // Writes the new name straight into the fake's record, so the album's version isn't raised;
    // UpdateCollection below still starts from version 1.
    c.cryName = Sealed(AsBytes("Paris"), shared.album.key);
  });
  ASSERT_OK(friendAccount.client->UpdateShare(
      ctx, {.Id = shared.shareId, .Permission = api::CollectionPermission::CanAdd}));
  ASSERT_OK(Pull());
  auto same = LocalAlbum(shared.album.id);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Name, "Rome");
  // Still the read-only value from the first pull, although the share already says CanAdd.
  EXPECT_EQ(same->Permission, 0);
  EXPECT_THAT(observer.Events(), IsEmpty());

  // A new version: name, permission and a cover whose medium comes with the media pull.
  const RemoteMedium m2 = AddRemoteMedium(friendAccount, "TWO.JPG");
  AddToAlbum(friendAccount, shared.album, {m2});
  // Version is the one the change is based on; the answer carries the new one, which the local
  // album must have after the pull.
  auto updated = friendAccount.client->UpdateCollection(ctx, {.Id = shared.album.id,
                                                              .CryName = Seal(AsBytes("Italy|||Milan"), shared.album.key),
                                                              .CoverMediaId = m2.id,
                                                              .Version = 1});
  ASSERT_OK(updated);
  ASSERT_OK(Pull());
  auto album = LocalAlbum(shared.album.id);
  ASSERT_TRUE(album);
  EXPECT_EQ(album->Name, "Milan");
  // The permission was changed before the previous pull, but only the new album version makes it
  // arrive.
  EXPECT_EQ(album->Permission, 1);
  EXPECT_EQ(album->Version, updated->Version);
  EXPECT_EQ(album->CoverMediaID, LocalMediumId(m2));
  // The event is "updated" with the id from the first pull: the existing row is changed, not
  // replaced. The media pull of the same call then adds m2, which is why the cover can be set.
  EXPECT_THAT(observer.Events(),
              ElementsAre(fmt::format("updated {}", id), fmt::format("added {} {}", id, LocalMediumId(m2))));
}

// Covers two deletions in one pull: a share whose album is in the library, and one that was
// created and deleted between two pulls and so was never stored.
TEST_F(ShareSyncTest, DeletedShares) {
  const RemoteMedium m1 = AddRemoteMedium(friendAccount, "ONE.JPG");
  const SharedAlbum known = ShareWithMe(friendAccount, "Known", {m1});
  ASSERT_OK(Pull());
  const int64_t knownId = LocalAlbumId(known.album.id);
  const int64_t m1Id = LocalMediumId(m1);
  // Made after the first pull, so my library meets this share only once it has been deleted.
  const SharedAlbum unseen = ShareWithMe(friendAccount, "Unseen", {});
  const auto cursorBefore = repo->GetSetting(ctx, "remoteShareCursor");
  ASSERT_OK(friendAccount.client->DeleteShare(ctx, unseen.shareId));
  ASSERT_OK(friendAccount.client->DeleteShare(ctx, known.shareId));
  observer.Clear();

  ASSERT_OK(Pull());
  EXPECT_FALSE(LocalAlbum(unseen.album.id));
  EXPECT_FALSE(LocalAlbum(known.album.id));
  // Only the known album gives an event; the deletion of the unseen one passes without an event or
  // an error.
  EXPECT_THAT(observer.Events(), ElementsAre(fmt::format("deleted {}", knownId)));
  EXPECT_NE(repo->GetSetting(ctx, "remoteShareCursor"), cursorBefore);  // past both
  // The album's memberships went with it; its media rows stay.
  EXPECT_TRUE(repo->FindMediaById(ctx, m1Id));
  auto holders = repo->GetCollectionsForMedium(ctx, m1Id);
  ASSERT_OK(holders);
  EXPECT_THAT(*holders, IsEmpty());

  // Nothing more to see.
  observer.Clear();
  ASSERT_OK(Pull());
  EXPECT_THAT(observer.Events(), IsEmpty());
}

// A pending link waits under its share id until the pull stores that share's album. An empty link
// is treated as no link, and links of shares that the pull doesn't meet are left waiting.
TEST_F(ShareSyncTest, AShareAcceptedThroughALinkKeepsTheLink) {
  const SharedAlbum linked = ShareWithMe(friendAccount, "Linked", {});
  const SharedAlbum emptyLink = ShareWithMe(friendAccount, "Empty link", {});
  service->SetPendingShareLink(linked.shareId.String(), "https://share.example/s/1");
  service->SetPendingShareLink(emptyLink.shareId.String(), "");
  service->SetPendingShareLink("999", "https://share.example/s/999");  // not met: stays

  ASSERT_OK(Pull());
  EXPECT_EQ(LocalAlbum(linked.album.id)->ShareLink, "https://share.example/s/1");
  EXPECT_EQ(LocalAlbum(emptyLink.album.id)->ShareLink, std::nullopt);
  // Taking a link that isn't there gives an empty string, so this shows that the pull has used it
  // up.
  EXPECT_EQ(service->TakePendingShareLink(linked.shareId.String()), "");
  EXPECT_EQ(service->TakePendingShareLink(emptyLink.shareId.String()), "");
  EXPECT_EQ(service->TakePendingShareLink("999"), "https://share.example/s/999");
}

// The link must outlive a failed insert. If it were lost at that point, the album stored by the
// next pull would have no link.
TEST_F(ShareSyncTest, AShareWhoseInsertFailsKeepsItsLinkForTheNextPull) {
  const SharedAlbum linked = ShareWithMe(friendAccount, "Linked", {});
  service->SetPendingShareLink(linked.shareId.String(), "https://share.example/s/1");
  // The trigger makes SQLite refuse every new album row, so the share opens normally and the pull
  // fails only when it stores it.
  ASSERT_OK(lib.Db().ExecContext(
      ctx, "CREATE TRIGGER refuse BEFORE INSERT ON collection BEGIN SELECT RAISE(ABORT, 'no albums'); END"));

  Error err = Pull();
  EXPECT_THAT(err.Text(), StartsWith("could not insert collection: "));
  EXPECT_FALSE(LocalAlbum(linked.album.id));

  ASSERT_OK(lib.Db().ExecContext(ctx, "DROP TRIGGER refuse"));
  // The share is read again because the failed pull didn't move the cursor past it.
  ASSERT_OK(Pull());
  auto album = LocalAlbum(linked.album.id);
  ASSERT_TRUE(album);
  EXPECT_EQ(album->ShareLink, "https://share.example/s/1");
  EXPECT_EQ(service->TakePendingShareLink(linked.shareId.String()), "");
}

// A removed item always costs the membership here, but the medium's row goes only if it belongs to
// someone else and no other album holds it. The four media cover the cases: held by A alone, also
// held by B, trashed by its owner, and my own.
TEST_F(ShareSyncTest, RemovedItemsDeleteTheMembershipAndForeignMediaNoAlbumHolds) {
  const RemoteMedium onlyHere = AddRemoteMedium(friendAccount, "ONLY.JPG");
  const RemoteMedium alsoElsewhere = AddRemoteMedium(friendAccount, "BOTH.JPG");
  const RemoteMedium trashed = AddRemoteMedium(friendAccount, "TRASHED.JPG");
  const RemoteMedium mine = AddRemoteMedium(me, "MINE.JPG");
  // My own medium is in the library before the pull, so the shared album has to link to this row.
  const int64_t mineId = StoreLocally(mine);
  const SharedAlbum a =
      ShareWithMe(friendAccount, "A", {onlyHere, alsoElsewhere, trashed}, std::nullopt, api::CollectionPermission::CanAdd);
  const SharedAlbum b = ShareWithMe(friendAccount, "B", {alsoElsewhere});
  AddToAlbum(me, a.album, {mine});
  ASSERT_OK(Pull());
  const int64_t aId = LocalAlbumId(a.album.id);
  const int64_t onlyId = LocalMediumId(onlyHere);
  const int64_t bothId = LocalMediumId(alsoElsewhere);
  const int64_t trashedId = LocalMediumId(trashed);
  // Makes sure the pull did link my medium to the album; without this, its absence after the
  // removal would prove nothing.
  ASSERT_TRUE(repo->GetCollectionMedia(ctx, aId, mineId));
  observer.Clear();

  // Two ways for an item to vanish: these three are taken out of the album, while the trashed one
  // stays in it and changes its own status.
  for (const RemoteMedium* m : {&onlyHere, &alsoElsewhere, &mine}) RemoveFromAlbum(friendAccount, a.album, *m);
  fake.WithState([&](fake::FakeState& s) {
    auto& item = s.media.media.at(trashed.id.Int64());
    item.status = 2;
    // The new time puts the item after the stored cursor, so the listing brings it once more with
    // its changed status.
    item.updatedAt = s.sync.Tick();
  });
  ASSERT_OK(Pull());

  // The order of the removals isn't part of the rule, only that each of the four is reported once.
  EXPECT_THAT(observer.Events(),
              UnorderedElementsAre(fmt::format("removed {} {}", aId, onlyId), fmt::format("removed {} {}", aId, bothId),
                                   fmt::format("removed {} {}", aId, mineId),
                                   fmt::format("removed {} {}", aId, trashedId)));
  for (int64_t m : {onlyId, bothId, mineId, trashedId}) {
    EXPECT_FALSE(repo->GetCollectionMedia(ctx, aId, m)) << m;  // the row itself, no removal marker
  }
  EXPECT_FALSE(repo->FindMediaById(ctx, onlyId));
  EXPECT_FALSE(repo->FindMediaById(ctx, trashedId));
  EXPECT_TRUE(repo->FindMediaById(ctx, bothId));  // still in B
  EXPECT_TRUE(repo->GetCollectionMedia(ctx, LocalAlbumId(b.album.id), bothId));
  EXPECT_TRUE(repo->FindMediaById(ctx, mineId));  // the account's own
  EXPECT_THAT(LogLinesWith("level=ERROR"), IsEmpty());
}

// The second album must find the row the first one brought and add only a membership, or the same
// medium would appear twice in the library.
TEST_F(ShareSyncTest, AMediumInTwoAlbumsIsStoredOnceWithTwoMemberships) {
  const RemoteMedium m = AddRemoteMedium(friendAccount, "SHARED.JPG");
  const SharedAlbum a = ShareWithMe(friendAccount, "A", {m});
  const SharedAlbum b = ShareWithMe(friendAccount, "B", {m});
  ASSERT_OK(Pull());
  EXPECT_EQ(MediaRowsWithRemoteId(m), 1);
  auto holders = repo->GetCollectionsForMedium(ctx, LocalMediumId(m));
  ASSERT_OK(holders);
  EXPECT_THAT(*holders, UnorderedElementsAre(LocalAlbumId(a.album.id), LocalAlbumId(b.album.id)));
}

// An item can arrive for an album the library no longer has. It must not stop the pull: each such
// item is logged and skipped, and the cursor still moves on.
TEST_F(ShareSyncTest, AnItemOfAnAlbumNotInTheLibraryIsLoggedAndSkipped) {
  const RemoteMedium m1 = AddRemoteMedium(friendAccount, "ONE.JPG");
  const RemoteMedium m2 = AddRemoteMedium(friendAccount, "TWO.JPG");
  const SharedAlbum shared = ShareWithMe(friendAccount, "Gone here", {m1, m2});
  // Fails the media listing once, after the share half has stored the album. The album is then in
  // the library while its items are still to be read.
  fake.Inject("GET", "/api/v1/sync/share/media", fake::Injection::Answer(500, "down").Times(1));
  Error err = Pull();
  EXPECT_THAT(err.Text(), StartsWith("couldn't sync received share media elements: "));
  // The share cursor is already past this share, so the next pull doesn't bring the album back,
  // and both items arrive without one.
  ASSERT_OK(repo->DeleteLocalCollection(ctx, LocalAlbumId(shared.album.id)));
  observer.Clear();

  ASSERT_OK(Pull());
  EXPECT_THAT(LogLinesWith("level=ERROR"),
              ElementsAre(fmt::format("level=ERROR msg=\"received unknown cmk-pair because received collection is "
                                      "missing\" collectionId={} mediaId={}",
                                      shared.album.id, m1.id),
                          fmt::format("level=ERROR msg=\"received unknown cmk-pair because received collection is "
                                      "missing\" collectionId={} mediaId={}",
                                      shared.album.id, m2.id)));
  EXPECT_FALSE(LocalMedium(m1));
  EXPECT_THAT(observer.Events(), IsEmpty());
  // The cursor moved past the page.
  log.writer->Clear();
  ASSERT_OK(Pull());
  EXPECT_THAT(LogLinesWith("level=ERROR"), IsEmpty());
}

// The media pull needs the albums that the share pull stores, so after a failure there the media
// listing isn't even requested.
TEST_F(ShareSyncTest, AFailingSharePullRunsNoMediaPull) {
  ShareWithMe(friendAccount, "A", {AddRemoteMedium(friendAccount, "ONE.JPG")});
  fake.Inject("GET", "/api/v1/sync/share/received", fake::Injection::Answer(500, "down").Times(1));
  Error err = Pull();
  EXPECT_THAT(err.Text(), StartsWith("couldn't sync remote received shares: "));
  // The added text keeps the kind of the underlying error, so callers can still tell a service
  // answer from other failures.
  EXPECT_TRUE(Is(err, ErrorKind::RestStatus)) << err.Text();
  EXPECT_THAT(fake.RequestsTo("GET", "/api/v1/sync/share/media"), IsEmpty());
}

// The share cursor is stored once a page is done: a share that fails part-way through a page makes
// the next pull read the whole page again, and nothing of it is lost or stored twice.
TEST_F(ShareSyncTest, AShareThatDoesNotOpenEndsThePullUntilRepaired) {
  // With pages of 4, shares 0 to 3 are on the first page and share 4 on the second; the broken
  // one, index 2, sits in the middle of the first.
  fake.WithState([](fake::FakeState& s) { s.sync.pageSize = 4; });
  std::vector<SharedAlbum> shares;
  for (int i = 0; i < 5; ++i) shares.push_back(ShareWithMe(friendAccount, fmt::format("album {}", i), {}));
  const SharedAlbum& broken = shares[2];
  std::string goodKey;
  fake.WithState([&](fake::FakeState& s) {
    auto* receipt = s.collections.Receipt(broken.shareId.Int64(), me.fake.id);
    goodKey = receipt->cryKey;
    // Seals the right album key with a random key instead of my index key, so the share's first
    // step fails. The good value is kept for the repair below.
    receipt->cryKey = Sealed(broken.album.key, crypto::NewKey());
  });

  Error err = Pull();
  EXPECT_THAT(err.Text(), StartsWith(fmt::format("error decrypting collectionKey for share {} (collectionId {}): ",
                                                 broken.shareId, broken.album.id)));
  EXPECT_TRUE(LocalAlbum(shares[0].album.id));
  EXPECT_TRUE(LocalAlbum(shares[1].album.id));
  // The shares are handled in order and the first failure ends the pull: 0 and 1 are stored by
  // then, 3 and 4 are not reached.
  for (int i = 2; i < 5; ++i) EXPECT_FALSE(LocalAlbum(shares[i].album.id)) << i;
  EXPECT_EQ(repo->GetSetting(ctx, "remoteShareCursor"), std::nullopt);
  EXPECT_THAT(fake.RequestsTo("GET", "/api/v1/sync/share/media"), IsEmpty());

  fake.WithState([&](fake::FakeState& s) { s.collections.Receipt(broken.shareId.Int64(), me.fake.id)->cryKey = goodKey; });
  ASSERT_OK(Pull());
  std::vector<std::string> want;
  for (const SharedAlbum& s : shares) want.push_back(fmt::format("created {}", LocalAlbumId(s.album.id)));
  // The observer wasn't cleared, so this list spans both pulls: 0 and 1 come from the first, 2 to
  // 4 from the second. Reading 0 and 1 again adds no event.
  EXPECT_EQ(observer.Events(), want);  // each once
}

// Left open by the design: an item without creator is owned by the album's owner, and without a
// stored account id no foreign medium is deleted.
TEST_F(ShareSyncTest, ItemsWithoutCreatorOrWithoutAccountIdDoNotFailThePull) {
  // Gone before the repository first reads it (it keeps the id once read).
  ASSERT_OK(lib.Db().ExecContext(ctx, "DELETE FROM settings WHERE key = 'accountId'"));
  const RemoteMedium kept = AddRemoteMedium(friendAccount, "KEPT.JPG");
  const SharedAlbum shared = ShareWithMe(friendAccount, "A", {kept});
  ASSERT_OK(Pull());
  const int64_t albumId = LocalAlbumId(shared.album.id);
  const int64_t keptId = LocalMediumId(kept);

  // A page as the service could send it: a new item without "by" and a removal of the other one.
  const RemoteMedium anonymous = AddRemoteMedium(friendAccount, "NOBODY.JPG");
  // Builds a listing item by hand, sealed as the service would hold it, but without a creator. In
  // cms, 0 gives an item that is in the album and 1 one that was taken out.
  auto item = [&](const RemoteMedium& m, int cms) {
    return nlohmann::json{{"i", m.id.String()},
                          {"u", Time::Now().UTC().RFC3339()},
                          {"s", 1},
                          {"v", 1},
                          {"ty", 0},
                          {"m", api::EncodeBinary(Seal(m.encoded, m.key))},
                          {"k", api::EncodeBinary(Seal(m.key, shared.album.key))},
                          {"ci", shared.album.id.String()},
                          {"cms", cms}};
  };
  const nlohmann::json page{{"nextCursor", "next"},
                            {"hasNext", false},
                            {"result", nlohmann::json::array({item(anonymous, 0), item(kept, 1)})},
                            {"queryTime", Time::Now().UTC().RFC3339()}};
  // Replaces a single answer of the media listing; the share listing before it still comes from
  // the fake itself.
  fake.Inject("GET", "/api/v1/sync/share/media", fake::Injection::Answer(200, page.dump()).Times(1));
  observer.Clear();

  ASSERT_OK(Pull());
  auto added = LocalMedium(anonymous);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->OwnerID, friendAccount.fake.id);
  EXPECT_TRUE(repo->GetCollectionMedia(ctx, albumId, added->ID));
  EXPECT_TRUE(repo->FindMediaById(ctx, keptId));  // ownership cannot be told without an account id
  EXPECT_FALSE(repo->GetCollectionMedia(ctx, albumId, keptId));
  EXPECT_THAT(observer.Events(), ElementsAre(fmt::format("added {} {}", albumId, added->ID),
                                             fmt::format("removed {} {}", albumId, keptId)));
  // The cursor is stored as the page gave it, so the page counts as done despite the missing
  // creator and account id.
  EXPECT_EQ(repo->GetSetting(ctx, "remoteShareMediaCursor"), "next");
}

// The pass runs the share phase: its counts reach the onboarding screen.
TEST_F(ShareSyncTest, ThePassRunsTheSharePhase) {
  const RemoteMedium m1 = AddRemoteMedium(friendAccount, "ONE.JPG");
  const RemoteMedium m2 = AddRemoteMedium(friendAccount, "TWO.JPG");
  const SharedAlbum shared = ShareWithMe(friendAccount, "Shared", {m1, m2});
  auto ovm = viewmodels::NewOnboardingViewModel([tr = tr](std::string_view key) { return tr->GetTranslation(key); },
                                                false);
  ASSERT_OK(service->SyncRemoteChanges(ctx, nullptr, observer, ovm.get()));
  // One "created" for the album and one "added" for each of its two media.
  EXPECT_THAT(observer.Events(), SizeIs(3));
  EXPECT_TRUE(LocalAlbum(shared.album.id));
  const auto state = ovm->Render();
  for (const auto& stage : state->stages()) {
    if (stage.id() == "collections") {
      EXPECT_EQ(stage.count_label(), "1 📁 2 📷");
    }
  }
}

// Accepting a share runs the share pulls under their own lock: they wait for a pass that is in its
// share phase, and only for that phase.
class ShareLockTest : public ShareSyncTest {
 protected:
  // Runs a pass on a thread with passObserver, which holds the pass at its first "created".
  void StartPass() {
    passObserver.before = [this](const std::string& event) {
      // The exchange lets only the first "created" stop at the gate; later ones pass, so the pass
      // can finish once the gate is open.
      if (event.starts_with("created ") && !held.exchange(true)) {
        EXPECT_TRUE(gate.Wait());
      }
    };
    pass = std::thread([this] { EXPECT_OK(service->SyncRemoteChanges(ctx, nullptr, passObserver, nullptr)); });
    // Returns only when the pass stands at the gate, so the test that follows knows which phase
    // and which lock the pass is in.
    ASSERT_TRUE(gate.WaitArrived(1));
  }
  void TearDown() override {
    // The gate has to open before the join: a test that ended early, or never opened it, leaves
    // the pass held there, and the join would wait for it.
    gate.Open();
    if (pass.joinable()) pass.join();
  }

  // Separate from the fixture's observer, so each event can be traced to the pass or to the
  // accepting call.
  RecordingObserver passObserver;
  gate_testing::Gate gate;
  std::atomic<bool> held = false;
  std::thread pass;
};

// Both calls want the share lock. The accepting one must wait, and once the pass has stored the
// share it must find nothing left to do.
TEST_F(ShareLockTest, AcceptingWaitsForThePassesSharePhaseOnly) {
  const RemoteMedium m = AddRemoteMedium(friendAccount, "ONE.JPG");
  const SharedAlbum shared = ShareWithMe(friendAccount, "Shared", {m});
  StartPass();  // held at the share's "created": inside the share phase

  std::atomic<bool> done = false;
  std::thread accept([&] {
    EXPECT_OK(service->SyncReceivedShares(ctx, observer));
    done = true;
  });
  // Waiting for the lock's own count of waiters shows that the second call has really reached the
  // lock; otherwise done could be false merely because its thread hadn't started.
  EXPECT_TRUE(Eventually([&] { return service->ShareLockWaiters() == 1; }));
  EXPECT_FALSE(done);
  gate.Open();
  accept.join();
  pass.join();

  const int64_t id = LocalAlbumId(shared.album.id);
  EXPECT_THAT(passObserver.Events(),
              ElementsAre(fmt::format("created {}", id), fmt::format("added {} {}", id, LocalMediumId(m))));
  EXPECT_THAT(observer.Events(), IsEmpty());  // the pass stored everything; the cursors had moved on
  EXPECT_EQ(MediaRowsWithRemoteId(m), 1);
  EXPECT_THAT(LogLinesWith("level=ERROR"), IsEmpty());
}

// The pass pulls the account's own albums before the shares, so an own album makes its first
// "created" come from that earlier phase.
TEST_F(ShareLockTest, AcceptingRunsAtOnceWhileThePassPullsAlbums) {
  const RemoteAlbum own = CreateAlbum(me, "Own");
  const RemoteMedium m = AddRemoteMedium(friendAccount, "ONE.JPG");
  const SharedAlbum shared = ShareWithMe(friendAccount, "Shared", {m});
  StartPass();  // held at the own album's "created": the album pull, under the sync lock

  // Runs on the test's thread while the gate is still shut: it can finish only because it doesn't
  // need the lock the pass is holding.
  ASSERT_OK(service->SyncReceivedShares(ctx, observer));
  const int64_t id = LocalAlbumId(shared.album.id);
  EXPECT_THAT(observer.Events(),
              ElementsAre(fmt::format("created {}", id), fmt::format("added {} {}", id, LocalMediumId(m))));
  gate.Open();
  pass.join();
  // When the pass reaches its share phase, the accepting call has already stored the album and the
  // medium, so the pass reports just the own album.
  EXPECT_THAT(passObserver.Events(), ElementsAre(fmt::format("created {}", LocalAlbumId(own.id))));
  EXPECT_EQ(MediaRowsWithRemoteId(m), 1);
}

TEST_F(ShareLockTest, AWaitingAcceptGivesUpWhenCancelled) {
  ShareWithMe(friendAccount, "Shared", {});
  StartPass();
  // Only the accepting call gets the cancellable context; the pass keeps the fixture's and isn't
  // ended by the cancel.
  auto [acceptCtx, cancel] = WithCancel(ctx);
  Error err;
  std::thread accept([&] { err = service->SyncReceivedShares(acceptCtx, observer); });
  // Cancelling only after the call is counted as a waiter makes sure that it is the wait for the
  // lock that gets interrupted.
  EXPECT_TRUE(Eventually([&] { return service->ShareLockWaiters() == 1; }));
  cancel();
  accept.join();
  // err is written by the other thread and read only after the join. The gate is still shut here,
  // so the call gave up without ever getting the lock; TearDown lets the pass go on.
  EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << err.Text();
  EXPECT_THAT(observer.Events(), IsEmpty());
}

}  // namespace
}  // namespace orvanta::sync
