/*
 * Exercises MaintenanceArea::deduplicate on media, albums and memberships written straight into
 * the database, and checks which copies are trashed, where their albums go and what is reported.
 * The fixture registers two recording observers, one for albums and one for removed media, and
 * swaps the core's sync for a counter, so a test sees the events and whether a sync followed.
 * Tests plant their rows first, run the task, then compare states, events and log lines. The order
 * in which the repository returns the hash rows decides the outcome.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/core.h"
#include "core/core_testing.h"
#include "core/maintenance/maintenance_area.h"
#include "core/media_core_testing.h"
#include "db/models.h"
#include "db/repo.h"
#include "utils/bytes.h"
#include "utils/error_testing.h"

namespace orvanta::core {
namespace {

using core_testing::CoreAccess;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr int64_t kStranger = 515151;

// Writes down the task's reports in order.
class progressRecorder final : public AsyncTaskObserver {
 public:
  void SetFinished(int64_t finished) override { events.push_back(fmt::format("finished {}", finished)); }
  void SetMessage(const std::string& message) override { events.push_back(message); }
  void SetTotal(int64_t total) override { events.push_back(fmt::format("total {}", total)); }
  std::vector<std::string> events;
};

// Writes down the albums' media events.
class albumRecorder final : public CollectionObserver {
 public:
  std::string Identifier() const override { return "albums"; }
  void OnCollectionCreated(int64_t) override {}
  void OnCollectionDeleted(int64_t) override {}
  void OnCollectionUpdated(int64_t) override {}
  void OnMediaAdded(int64_t collectionId, int64_t mediaId) override {
    std::lock_guard lock(mu);
    events.push_back(fmt::format("added {} {}", collectionId, mediaId));
  }
  void OnMediaRemoved(int64_t collectionId, int64_t mediaId) override {
    std::lock_guard lock(mu);
    events.push_back(fmt::format("removed {} {}", collectionId, mediaId));
  }
  std::mutex mu;
  std::vector<std::string> events;
};

// A grid observer that keeps the removed media.
class removedRecorder final : public GridObserver {
 public:
  std::string Identifier() const override { return "removed"; }
  void MediaAdded(const MediaItem&) override {}
  void MediaHideChanged(int64_t, bool) override {}
  void MediaLikeChanged(int64_t, bool) override {}
  void MediaRemoved(int64_t id) override {
    std::lock_guard lock(mu);
    ids.push_back(id);
  }
  void MediaStateUpdated(int64_t, db::MediaState) override {}
  void MediaThumbUpdated(int64_t, const std::string&) override {}
  void ReloadGrid() override {}
  std::mutex mu;
  std::vector<int64_t> ids;
};

// A media row in short form: xxh3, sha1 and owner are NULL in the table when left out of the
// initializer. State 1 reads back as Uploaded and 2 as Trashed in the tests below.
struct hashes {
  std::optional<int64_t> xxh3;
  std::optional<uint8_t> sha1;  // the SHA-1's bytes all this value
  int64_t state = 1;
  std::optional<int64_t> owner;  // from a share of this owner
};

class DedupTest : public media_core_testing::MediaCoreTest {
 protected:
  void SetUp() override {
    MediaCoreTest::SetUp();
    // A fatal failure in the base SetUp only returns from there; going on would use a core that
    // may not exist.
    if (HasFatalFailure()) return;
    CoreAccess::Observer(*core)->RegisterCollectionObserver(albums);
    ASSERT_OK(core->RegisterGridObserver(removed));
    // deduplicate ends with startSync; this counter replaces the real sync, so the tests can tell
    // a finished run from one that returned early.
    CoreAccess::SetSyncTask(*core, [this](const Context&) { ++syncRuns; });
    ASSERT_TRUE(lib->repo->InsertUser(lib->ctx, kStranger, "First", "Last"));
  }

  // Every row gets a remote id of its own, 7001 if it is the first thing planted, so it counts as
  // on the service until a test clears that id. Setting the owner also sets from_share. A failed
  // insert is a non-fatal failure and returns id 0, as a fatal gtest assertion can't be used in a
  // function with a result.
  int64_t Medium(const hashes& h) {
    std::optional<Bytes> sha1;
    if (h.sha1) sha1 = Bytes(20, *h.sha1);
    int64_t id = 0;
    EXPECT_OK(lib->di->Db.Get()
                  ->QueryRowContext(lib->ctx,
                                    "INSERT INTO media (sha1, xxh3, file_name, type, state, remote_id, from_share, "
                                    "owner_id) VALUES (?, ?, 'f.jpg', 0, ?, ?, ?, ?) RETURNING id",
                                    sha1, h.xxh3, h.state, std::to_string(7000 + ++seeded), h.owner.has_value(),
                                    h.owner)
                  .Scan(id));
    return id;
  }
  int64_t Album() {
    int64_t id = 0;
    EXPECT_OK(lib->di->Db.Get()
                  ->QueryRowContext(lib->ctx,
                                    "INSERT INTO collection (name, state, updated_at, \"key\") VALUES (?, 0, ?, x'00') "
                                    "RETURNING id",
                                    fmt::format("album {}", ++seeded), Time::Unix(1'600'000'000).UTC())
                  .Scan(id));
    return id;
  }
  // Planted with dirty 0, so a 1 found later comes from the task's own write.
  void Member(int64_t album, int64_t medium, db::CollectionMediaState state = db::CollectionMediaState::Member) {
    EXPECT_OK(lib->di->Db.Get()->ExecContext(
        lib->ctx,
        "INSERT INTO collection_media (collection_id, media_id, state, updated_at, dirty) VALUES (?, ?, ?, ?, 0)",
        album, medium, state, Time::Unix(1'600'000'000).UTC()));
  }
  // The membership's state, none without a row.
  std::optional<db::CollectionMediaState> Membership(int64_t album, int64_t medium) {
    auto m = lib->repo->GetCollectionMedia(lib->ctx, album, medium);
    return m ? std::optional(m->State) : std::nullopt;
  }
  db::MediaState State(int64_t id) { return lib->repo->FindMediaById(lib->ctx, id).value().State; }
  // Waits first, as the sync may still be running when deduplicate returns and the counter would
  // be read too early.
  int SyncsStarted() {
    core->WaitForSync();
    return syncRuns.load();
  }

  std::shared_ptr<albumRecorder> albums = std::make_shared<albumRecorder>();
  std::shared_ptr<removedRecorder> removed = std::make_shared<removedRecorder>();
  progressRecorder progress;
  std::atomic<int> syncRuns = 0;
  int seeded = 0;
};

TEST_F(DedupTest, CopiesByTheirFastHashGoToTheTrashAndTheirAlbumsToTheFirst) {
  const int64_t first = Medium({.xxh3 = 11});
  const int64_t other = Medium({.xxh3 = 22, .sha1 = 2});
  const int64_t second = Medium({.xxh3 = 11});
  // Already in the trash: it is still merged, written again and reported as removed, since the
  // task sets the state without looking at the old one.
  const int64_t third = Medium({.xxh3 = 11, .state = 2});
  const int64_t a1 = Album(), a2 = Album(), left = Album();
  Member(a2, second);
  Member(a1, third);
  // a2 now comes in from both copies and a1 from this one. Sorting the gathered albums and
  // dropping repeats leaves a1, a2, so the first medium is added to each once and in that order.
  Member(a2, third);
  Member(left, third, db::CollectionMediaState::Removed);  // removed from that album: not merged

  ASSERT_OK(CoreAccess::Maintenance(*core).deduplicate(lib->ctx, progress));

  EXPECT_EQ(State(first), db::MediaState::Uploaded);
  EXPECT_EQ(State(other), db::MediaState::Uploaded);
  EXPECT_EQ(State(second), db::MediaState::Trashed);
  EXPECT_EQ(State(third), db::MediaState::Trashed);
  EXPECT_EQ(lib->repo->FindMediaById(lib->ctx, second)->Dirty, 1);
  EXPECT_EQ(Membership(a1, first), db::CollectionMediaState::Member);
  EXPECT_EQ(Membership(a2, first), db::CollectionMediaState::Member);
  EXPECT_EQ(Membership(left, first), std::nullopt);
  EXPECT_THAT(albums->events,
              ElementsAre(fmt::format("added {} {}", a1, first), fmt::format("added {} {}", a2, first)));
  EXPECT_THAT(removed->ids, ElementsAre(second, third));
  // Three phases, each with its own message and a count from 0: four hash rows, one kept medium
  // with albums to take over, two copies to trash. Only in the first phase does the total come
  // before the message.
  EXPECT_THAT(progress.events, ElementsAre("total 4", "Identifying duplicates", "finished 0", "finished 1",
                                           "finished 2", "finished 3", "Merging collections", "total 1", "finished 0",
                                           "Deleting duplicates", "total 2", "finished 0", "finished 1"));
  EXPECT_THAT(LinesWith("msg=\"found duplicates\" count=2"), SizeIs(1));
  // The hash stays registered to the row met first, so third points at first and not at second.
  EXPECT_THAT(LinesWith(fmt::format("msg=\"duplicate found\" id={} xxh3=11 originalID={}", third, first)), SizeIs(1));
  EXPECT_THAT(LinesWith("deduplication finished"), SizeIs(1));
  EXPECT_EQ(SyncsStarted(), 1);
}

TEST_F(DedupTest, TheSha1DecidesWhatIsACopy) {
  // The SHA-1 match wins over the XXH3 match.
  const int64_t byFast = Medium({.xxh3 = 5});
  const int64_t bySha = Medium({.xxh3 = 7, .sha1 = 7});
  // The XXH3 lookup first picks byFast, which has no SHA-1 to contradict it; the SHA-1 lookup runs
  // after it and replaces the choice with bySha.
  const int64_t both = Medium({.xxh3 = 5, .sha1 = 7});
  // Equal fast hashes, different SHA-1s: two media.
  const int64_t collA = Medium({.xxh3 = 9, .sha1 = 0xA});
  const int64_t collB = Medium({.xxh3 = 9, .sha1 = 0xB});
  // A copy found by its XXH3 registers its SHA-1 for the rows after it.
  const int64_t plain = Medium({.xxh3 = 3});
  const int64_t withSha = Medium({.xxh3 = 3, .sha1 = 0xC});
  const int64_t bySecond = Medium({.xxh3 = 4, .sha1 = 0xC});
  const int64_t sameShaNoFast = Medium({.sha1 = 0xA});
  const int64_t album = Album();
  Member(album, both);

  ASSERT_OK(CoreAccess::Maintenance(*core).deduplicate(lib->ctx, progress));

  EXPECT_THAT(removed->ids, ElementsAre(both, withSha, bySecond, sameShaNoFast));
  for (int64_t kept : {byFast, bySha, collA, collB, plain}) EXPECT_EQ(State(kept), db::MediaState::Uploaded) << kept;
  // Only bySha takes the album over: had the XXH3 match stood, byFast would be in this event.
  EXPECT_THAT(albums->events, ElementsAre(fmt::format("added {} {}", album, bySha)));
  std::string hex7;
  for (int i = 0; i < 20; ++i) hex7 += "07";
  // This row is logged twice, once for each lookup; the sha1 field picks out the second line.
  EXPECT_THAT(LinesWith(fmt::format("msg=\"duplicate found\" id={} sha1={} originalID={}", both, hex7, bySha)),
              SizeIs(1));
  EXPECT_THAT(LinesWith(fmt::format("msg=\"duplicate found\" id={} sha1=", bySecond)), SizeIs(1));
  EXPECT_THAT(LinesWith(fmt::format("msg=\"same xxh3 but different sha1, keeping both\" id={} xxh3=9 originalID={}",
                                    collB, collA)),
              SizeIs(1));
  // The row that matched by two hashes counts once, since a row joins the duplicates only after
  // both lookups.
  EXPECT_THAT(LinesWith("msg=\"found duplicates\" count=4"), SizeIs(1));
}

TEST_F(DedupTest, TheKeptMediumsRemovedMembershipIsRevivedAndAnActiveOneSkipped) {
  const int64_t kept = Medium({.sha1 = 1});
  const int64_t copy = Medium({.sha1 = 1});
  const int64_t revived = Album(), active = Album();
  // With a membership row in place, adding the kept medium runs into a constraint error. The task
  // then reads the row: a Removed one is set back to Member and announced, while an active one is
  // only logged.
  Member(revived, kept, db::CollectionMediaState::Removed);
  Member(active, kept, db::CollectionMediaState::Member);
  Member(revived, copy);
  Member(active, copy);

  ASSERT_OK(CoreAccess::Maintenance(*core).deduplicate(lib->ctx, progress));

  auto membership = lib->repo->GetCollectionMedia(lib->ctx, revived, kept);
  ASSERT_TRUE(membership);
  EXPECT_EQ(membership->State, db::CollectionMediaState::Member);
  EXPECT_EQ(membership->Dirty, 1);
  EXPECT_EQ(Membership(active, kept), db::CollectionMediaState::Member);
  EXPECT_THAT(albums->events, ElementsAre(fmt::format("added {} {}", revived, kept)));
  EXPECT_THAT(LinesWith(fmt::format(
                  "msg=\"media is already part of the album, skipping...\" collectionId={} mediaId={}", active, kept)),
              SizeIs(1));
  EXPECT_EQ(State(copy), db::MediaState::Trashed);
}

TEST_F(DedupTest, AForeignCopyStaysAndAFailedWriteEndsTheTaskWithoutASync) {
  const int64_t kept = Medium({.xxh3 = 1});
  const int64_t foreign = Medium({.xxh3 = 1, .owner = kStranger});
  ASSERT_OK(CoreAccess::Maintenance(*core).deduplicate(lib->ctx, progress));
  EXPECT_EQ(State(foreign), db::MediaState::Uploaded);
  EXPECT_THAT(removed->ids, IsEmpty());
  EXPECT_THAT(LinesWith("msg=\"found duplicates\" count=0"), SizeIs(1)) << "a shared medium is no copy";
  // A run that finds nothing to merge still starts a sync.
  EXPECT_EQ(SyncsStarted(), 1);

  const int64_t copy = Medium({.xxh3 = 1});
  const int64_t album = Album();
  Member(album, copy);
  // Fails each UPDATE of media but leaves inserts and the other tables alone, so the task gets
  // through the merge, which writes collection_media, and breaks at the first copy it tries to
  // trash.
  ASSERT_OK(lib->di->Db.Get()->ExecContext(
      lib->ctx, "CREATE TRIGGER no_writes BEFORE UPDATE ON media BEGIN SELECT RAISE(ABORT, 'media locked'); END"));

  Error err = CoreAccess::Maintenance(*core).deduplicate(lib->ctx, progress);

  EXPECT_THAT(err.Text(), ::testing::HasSubstr("media locked"));
  EXPECT_EQ(State(copy), db::MediaState::Uploaded);
  EXPECT_EQ(Membership(album, kept), db::CollectionMediaState::Member);  // the merge before the failure stays
  // Still the one from the first run: the failed write returns before startSync.
  EXPECT_EQ(SyncsStarted(), 1);
  EXPECT_EQ(State(kept), db::MediaState::Uploaded);
}

// Which copy is kept does not hang on the order of the rows: media received through a share take
// no part (they are neither kept nor trashed, and their albums stay theirs), and of the user's
// own copies the one kept is not trashed, then on the service, then the oldest.
TEST_F(DedupTest, TheKeptCopyIsTheUsersOwnLiveUploadedOldestOne) {
  // Met first in the library's own order: the trashed copy, then the shared one.
  const int64_t trashed = Medium({.xxh3 = 8, .sha1 = 8, .state = 2});
  const int64_t shared = Medium({.xxh3 = 8, .sha1 = 8, .owner = kStranger});
  // Older than own and equal in content, but the update below takes away its remote id, so it
  // loses to a copy that is on the service.
  const int64_t notOnService = Medium({.xxh3 = 8, .sha1 = 8});
  const int64_t own = Medium({.xxh3 = 8, .sha1 = 8});
  const int64_t newer = Medium({.xxh3 = 8, .sha1 = 8});
  ASSERT_OK(lib->di->Db.Get()->ExecContext(lib->ctx, "UPDATE media SET remote_id = NULL WHERE id = ?", notOnService));
  const int64_t sharedAlbum = Album(), ownAlbum = Album();
  Member(sharedAlbum, shared);
  Member(ownAlbum, newer);

  ASSERT_OK(CoreAccess::Maintenance(*core).deduplicate(lib->ctx, progress));

  EXPECT_EQ(State(own), db::MediaState::Uploaded);
  EXPECT_EQ(State(shared), db::MediaState::Uploaded) << "a shared medium is not the user's to trash";
  EXPECT_EQ(State(trashed), db::MediaState::Trashed);
  EXPECT_EQ(State(notOnService), db::MediaState::Trashed);
  EXPECT_EQ(State(newer), db::MediaState::Trashed);
  EXPECT_THAT(removed->ids, ::testing::UnorderedElementsAre(trashed, notOnService, newer));
  EXPECT_EQ(Membership(ownAlbum, own), db::CollectionMediaState::Member);
  EXPECT_EQ(Membership(sharedAlbum, own), std::nullopt) << "the shared copy's albums stay its own";
  EXPECT_EQ(Membership(sharedAlbum, shared), db::CollectionMediaState::Member);
  // These are trashed, notOnService and newer; the shared medium isn't counted.
  EXPECT_THAT(LinesWith("msg=\"found duplicates\" count=3"), SizeIs(1));
}

TEST_F(DedupTest, ACancelledTaskChangesNothing) {
  // Two equal media, so an uncancelled run would have trashed the copy.
  Medium({.xxh3 = 1});
  const int64_t copy = Medium({.xxh3 = 1});
  auto [ctx, cancel] = WithCancel(lib->ctx);
  // Cancelled before the call: the task checks the context at each row, album and copy, and here
  // it gets as far as neither the trashing nor the sync.
  cancel();

  Error err = CoreAccess::Maintenance(*core).deduplicate(ctx, progress);

  EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << err.Text();
  EXPECT_EQ(State(copy), db::MediaState::Uploaded);
  EXPECT_EQ(SyncsStarted(), 0);
}

}  // namespace
}  // namespace orvanta::core
