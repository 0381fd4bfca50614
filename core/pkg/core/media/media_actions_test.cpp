/*
 * Runs the media actions through a real core and library and checks four effects together: the
 * stored row, the observer events, the log lines and the number of syncs started. The first
 * fixture seeds library rows, replaces the sync task with a counter and records the grid events.
 * Tests read that counter through SyncsStarted, which first waits for background work, and take
 * the events in batches, since each Take empties the record. The second fixture fills a fake
 * service with media and checks the two paged walks by their counts, their requests and the
 * statuses left behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/metadata.h"
#include "core/core.h"
#include "core/core_testing.h"
#include "core/media_core_testing.h"
#include "db/media_testing.h"
#include "db/models.h"
#include "db/repo.h"
#include "utils/error_testing.h"
#include "viewmodels/upload_view_model.h"

namespace orvanta::core {
namespace {

using core_testing::CoreAccess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// An upper bound for waiting on background calls, not a fixed delay.
constexpr auto kLimit = std::chrono::seconds(30);
constexpr int64_t kStranger = 424242;  // an owner that is not the signed-in account

// A grid observer that writes down every event it gets, in order.
class gridRecorder final : public GridObserver {
 public:
  std::string Identifier() const override { return "recorder"; }
  void MediaAdded(const MediaItem& item) override { add(fmt::format("added {}", item.Id)); }
  void MediaHideChanged(int64_t id, bool hidden) override { add(fmt::format("hidden {} {}", id, hidden)); }
  void MediaLikeChanged(int64_t id, bool liked) override { add(fmt::format("liked {} {}", id, liked)); }
  void MediaRemoved(int64_t id) override { add(fmt::format("removed {}", id)); }
  void MediaStateUpdated(int64_t id, db::MediaState state) override {
    // The state is written as its number, so a trashed medium 7 reads "state 7 2".
    add(fmt::format("state {} {}", id, std::to_underlying(state)));
  }
  void MediaThumbUpdated(int64_t id, const std::string&) override { add(fmt::format("thumb {}", id)); }
  void ReloadGrid() override { add("reload"); }

  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Hands out the events and leaves the list empty, so each call sees just what came since the
    // one before. A test can thus check one step at a time.
    return std::exchange(events_, {});
  }

 private:
  void add(std::string e) {
    // Guards the list because events and Take may come from different threads.
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

// The columns a flag action writes, as stored.
int64_t likedColumn(const db::Medium& m) { return m.Liked; }
// These readers share one signature, so the case table can hold a pointer to the column that each
// action changes.
int64_t hiddenColumn(const db::Medium& m) { return m.Hidden; }
int64_t stateColumn(const db::Medium& m) { return std::to_underlying(m.State); }

// The fields a row is seeded with.
struct row {
  // The defaults describe the user's own uploaded medium, neither liked nor hidden; Add({}) seeds
  // exactly that.
  int64_t state = 1;
  // Decides where untrashing leads: back to Uploaded with a service id, to Queued without one.
  bool remote = true;  // with a service id of its own
  int64_t liked = 0;
  int64_t hidden = 0;
  // A row is foreign only together with an owner below; fromShare alone leaves it modifiable.
  bool fromShare = false;
  std::optional<int64_t> owner;
};

class MediaActionsTest : public media_core_testing::MediaCoreTest {
 protected:
  void SetUp() override {
    MediaCoreTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    grid = std::make_shared<gridRecorder>();
    ASSERT_OK(core->RegisterGridObserver(grid));
    CoreAccess::SetSyncTask(*core, [this](const Context&) { ++syncRuns; });
    // The owners of shared media: a stranger and the signed-in account itself.
    for (int64_t owner : {kStranger, lib->account.account.id}) {
      ASSERT_TRUE(lib->repo->InsertUser(lib->ctx, owner, "First", "Last"));
    }
  }

  int64_t Add(const row& r) {
    api::MediaMetaData md;
    md.Name = "photo.jpg";
    md.Timestamp = Time::Date(2023, 6, 1, 12, 0, 0, 0, 7200);
    md.GpsCoords = api::GpsCoordinates{.Latitude = 48.2, .Longitude = 16.4};
    db::Medium m;
    m.FileName = "photo.jpg";
    // The counter is raised here and reused for the service id below, so this line must come
    // first: the first row gets /photos/1.jpg and service id 9001.
    m.LocalReference = fmt::format("/photos/{}.jpg", ++seeded);
    m.Ts = md.Timestamp;
    m.MetaData = db::EncodeMetaData(md).value();
    m.State = db::MediaState(r.state);
    if (r.remote) m.RemoteID = std::to_string(9000 + seeded);
    m.Liked = r.liked;
    m.Hidden = r.hidden;
    m.FromShare = r.fromShare;
    m.OwnerID = r.owner;
    // A known starting version makes a write visible: a row changed once by a bulk action ends at
    // 5, an untouched one stays at 4.
    m.Version = 4;
    return db::media_testing::InsertMedium(*lib->di->Db.Get(), lib->ctx, m);
  }
  db::Medium Stored(int64_t id) {
    auto m = lib->repo->FindMediaById(lib->ctx, id);
    EXPECT_TRUE(m) << id;
    // Falls back to an empty row after the failed expectation, so a missing medium gives a test
    // failure instead of a read through an empty optional.
    return m.value_or(db::Medium{});
  }
  api::MediaMetaData Record(int64_t id) {
    auto md = Stored(id).GetMetaData();
    // Two things are checked: that the metadata could be read, and that there is any.
    EXPECT_TRUE(md && *md);
    return md && *md ? **md : api::MediaMetaData{};
  }
  // The syncs started so far, once the starts under way have run.
  int SyncsStarted() {
    // The order matters. The bulk actions and DeleteItem start their sync from an asynchronous
    // call, so waiting for the sync first could miss one that has not begun.
    EXPECT_TRUE(CoreAccess::WaitForAsyncCalls(*core, kLimit));
    core->WaitForSync();
    return syncRuns.load();
  }
  // Makes every change of a media row fail.
  void BreakMediaWrites() {
    // The trigger aborts every UPDATE on the table, while reads and inserts go on working. Rows
    // can still be looked up, and the write itself is what fails.
    ASSERT_OK(lib->di->Db.Get()->ExecContext(
        lib->ctx, "CREATE TRIGGER no_writes BEFORE UPDATE ON media BEGIN SELECT RAISE(ABORT, 'media locked'); END"));
  }

  std::shared_ptr<gridRecorder> grid;
  // Atomic because the sync task may raise it on another thread than the one reading it.
  std::atomic<int> syncRuns = 0;
  int seeded = 0;
};

// Mixes one id of each kind in one list: missing, changeable, already liked, foreign, and shared
// but owned by the account. Three of the six remain, and their events must follow the order of the
// list.
TEST_F(MediaActionsTest, LikeItemsWritesOnlyTheRowsThatChangeAndTellsAboutThem) {
  const int64_t a = Add({});
  const int64_t b = Add({});
  const int64_t liked = Add({.liked = 1});
  const int64_t foreign = Add({.fromShare = true, .owner = kStranger});
  const int64_t ownShared = Add({.fromShare = true, .owner = lib->account.account.id});
  const int64_t missing = 9999;

  ASSERT_OK(core->LikeItems({missing, a, liked, foreign, b, ownShared}));

  EXPECT_THAT(grid->Take(), ElementsAre(fmt::format("liked {} true", a), fmt::format("liked {} true", b),
                                        fmt::format("liked {} true", ownShared)));
  const db::Medium first = Stored(a);
  for (int64_t id : {a, b, ownShared}) {
    const db::Medium m = Stored(id);
    EXPECT_EQ(m.Liked, 1) << id;
    // One step up from the seeded 4, so each row was written exactly once.
    EXPECT_EQ(m.Version, 5) << id;
    EXPECT_EQ(m.Dirty, 1) << id;
    EXPECT_EQ(m.UpdatedAt, first.UpdatedAt) << id;  // one statement, one time
  }
  for (int64_t id : {liked, foreign}) {
    const db::Medium m = Stored(id);
    EXPECT_EQ(m.Version, 4) << id;
    EXPECT_EQ(m.Dirty, 0) << id;
  }
  EXPECT_EQ(Stored(foreign).Liked, 0);
  EXPECT_THAT(LinesWith("msg=\"medium not found\" id=9999"), SizeIs(1));
  EXPECT_THAT(LinesWith(fmt::format("msg=\"cannot modify foreign medium\" id={}", foreign)), SizeIs(1));
  // The log counts the ids given, six, and not the three that were kept.
  EXPECT_THAT(LinesWith("msg=LikeItems count=6"), SizeIs(1));
  EXPECT_EQ(SyncsStarted(), 1);

  // Nothing left to change: no write, no event, no sync.
  ASSERT_OK(core->LikeItems({missing, a, liked, foreign}));
  EXPECT_THAT(grid->Take(), IsEmpty());
  EXPECT_EQ(Stored(a).Version, 5);
  EXPECT_EQ(SyncsStarted(), 1);
}

// Each case seeds one row that meets the action's condition and one that does not, then passes
// both in a single call. A condition that is too wide shows in the second row, one that is too
// narrow in the first.
TEST_F(MediaActionsTest, EachBulkChangeTouchesOnlyTheRowsMeetingItsCondition) {
  using List = Error (OrvantaCore::*)(const std::vector<int64_t>&);
  struct Case {
    const char* name;
    row changes;
    row stays;
    List call;
    int64_t (*column)(const db::Medium&);
    int64_t after;
    const char* event;  // with the changed id
  };
  // States appear as stored numbers: -5 is Queued, 1 Uploaded, 2 Trashed and 3 Deleted.
  const Case cases[] = {
      {"unlike", {.liked = 1}, {.liked = 0}, &OrvantaCore::UnLikeItems, likedColumn, 0, "liked {} false"},
      {"hide", {.hidden = 0}, {.hidden = 1}, &OrvantaCore::HideItems, hiddenColumn, 1, "hidden {} true"},
      {"unhide", {.hidden = 1}, {.hidden = 0}, &OrvantaCore::UnHideItems, hiddenColumn, 0, "hidden {} false"},
      {"trash uploaded", {.state = 1}, {.state = 3}, &OrvantaCore::TrashItems, stateColumn, 2, "state {} 2"},
      {"trash queued",
       {.state = -5, .remote = false},
       {.state = 2},
       &OrvantaCore::TrashItems,
       stateColumn,
       2,
       "state {} 2"},
      {"untrash uploaded", {.state = 2}, {.state = 1}, &OrvantaCore::UnTrashItems, stateColumn, 1, "state {} 1"},
      {"untrash never uploaded",
       {.state = 2, .remote = false},
       {.state = -5, .remote = false},
       &OrvantaCore::UnTrashItems,
       stateColumn,
       -5,
       "state {} -5"},
  };
  int syncs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t changes = Add(c.changes);
    const int64_t stays = Add(c.stays);
    // Read before the call, so the check holds for whichever column the case names and needs no
    // expected value in the table.
    const int64_t staysBefore = c.column(Stored(stays));

    // The member pointer binds after the dereference, so this calls c.call on the core that the
    // pointer holds.
    ASSERT_OK((*core.*c.call)({changes, stays}));

    EXPECT_EQ(c.column(Stored(changes)), c.after);
    EXPECT_EQ(Stored(changes).Dirty, 1);
    EXPECT_EQ(c.column(Stored(stays)), staysBefore);
    EXPECT_EQ(Stored(stays).Dirty, 0);
    // fmt::runtime is needed because the pattern comes from the table and is not known at compile
    // time.
    EXPECT_THAT(grid->Take(), ElementsAre(fmt::format(fmt::runtime(c.event), changes)));
    // The counter runs on over all cases, so each one must add exactly one sync.
    EXPECT_EQ(SyncsStarted(), ++syncs);
  }

  // The one-id forms are the list forms with one id.
  const int64_t one = Add({});
  ASSERT_OK(core->HideItem(one));
  ASSERT_OK(core->LikeItem(one));
  EXPECT_EQ(Stored(one).Hidden, 1);
  EXPECT_EQ(Stored(one).Liked, 1);
  EXPECT_THAT(grid->Take(), ElementsAre(fmt::format("hidden {} true", one), fmt::format("liked {} true", one)));
}

// Both rows pass through the same Trashed state, so nothing in the state itself tells them apart.
// They return to different states because only one has a service id.
TEST_F(MediaActionsTest, TrashedMediaComeBackToTheStateTheyCameFrom) {
  const int64_t queued = Add({.state = -5, .remote = false});
  const int64_t uploaded = Add({.state = 1});

  ASSERT_OK(core->TrashItems({queued, uploaded}));
  EXPECT_EQ(Stored(queued).State, db::MediaState::Trashed);
  EXPECT_EQ(Stored(uploaded).State, db::MediaState::Trashed);
  ASSERT_OK(core->UnTrashItems({queued, uploaded}));

  EXPECT_EQ(Stored(queued).State, db::MediaState::Queued);
  EXPECT_EQ(Stored(uploaded).State, db::MediaState::Uploaded);
  EXPECT_THAT(grid->Take(), ElementsAre(fmt::format("state {} 2", queued), fmt::format("state {} 2", uploaded),
                                        fmt::format("state {} -5", queued), fmt::format("state {} 1", uploaded)));
}

TEST_F(MediaActionsTest, TrashingByTextStopsAtTheFirstPartThatIsNoNumber) {
  const int64_t first = Add({});
  const int64_t after = Add({});

  // The leading separator and the doubled one produce empty parts, which are skipped. The first id
  // is trashed, "abc" ends the walk, and the last id is not reached.
  Error err = core->TrashItemsString(fmt::format("|||{}||||||abc|||{}", first, after));

  EXPECT_THAT(err.Text(), HasSubstr("parsing \"abc\": invalid syntax"));
  EXPECT_EQ(Stored(first).State, db::MediaState::Trashed);
  EXPECT_EQ(Stored(first).Dirty, 1);
  EXPECT_EQ(Stored(after).State, db::MediaState::Uploaded);
  EXPECT_THAT(grid->Take(), ElementsAre(fmt::format("state {} 2", first)));
  EXPECT_THAT(LinesWith("name=TrashItems"), SizeIs(2));  // started and failed
  // The error returns before the sync would start, although the first medium was changed.
  EXPECT_EQ(SyncsStarted(), 0);
}

TEST_F(MediaActionsTest, ChangesByTextSkipWhatDoesNotApplyAndSyncOnlyAfterAChange) {
  const int64_t trashedRemote = Add({.state = 2});
  const int64_t trashedLocal = Add({.state = 2, .remote = false});
  const int64_t uploaded = Add({.state = 1});
  const int64_t foreign = Add({.state = 2, .fromShare = true, .owner = kStranger});

  // Five ids, of which two change. The others are not in the trash, foreign and missing, and none
  // of them stops the walk.
  ASSERT_OK(core->UnTrashItemsString(
      fmt::format("{}|||{}|||{}|||{}|||77777", trashedRemote, trashedLocal, uploaded, foreign)));
  EXPECT_EQ(Stored(trashedRemote).State, db::MediaState::Uploaded);
  EXPECT_EQ(Stored(trashedLocal).State, db::MediaState::Queued);
  EXPECT_EQ(Stored(uploaded).Dirty, 0);
  EXPECT_EQ(Stored(foreign).State, db::MediaState::Trashed);
  EXPECT_THAT(grid->Take(),
              ElementsAre(fmt::format("state {} 1", trashedRemote), fmt::format("state {} -5", trashedLocal)));
  EXPECT_THAT(LinesWith("msg=\"medium not found\" id=77777"), SizeIs(1));
  EXPECT_EQ(SyncsStarted(), 1);

  // Already trashed: nothing changes, so no sync.
  ASSERT_OK(core->TrashItemsString(fmt::format("{}", foreign)));
  // An empty text is one empty part, which is skipped, so the call succeeds without touching a
  // row.
  ASSERT_OK(core->TrashItemsString(""));
  EXPECT_THAT(grid->Take(), IsEmpty());
  EXPECT_EQ(SyncsStarted(), 1);
}

TEST_F(MediaActionsTest, DeleteMarksAMediumDeletedOnce) {
  const int64_t id = Add({.state = 2});
  const int64_t foreign = Add({.state = 1, .fromShare = true, .owner = kStranger});

  ASSERT_OK(core->DeleteItem(id));
  const db::Medium deleted = Stored(id);
  EXPECT_EQ(deleted.State, db::MediaState::Deleted);
  EXPECT_EQ(deleted.Dirty, 1);
  EXPECT_THAT(grid->Take(), ElementsAre(fmt::format("removed {}", id)));
  EXPECT_EQ(SyncsStarted(), 1);

  // In state 3 already, or not the account's: nothing changes, nothing is told.
  ASSERT_OK(core->DeleteItem(id));
  ASSERT_OK(core->DeleteItem(foreign));
  ASSERT_OK(core->DeleteItem(9999));
  // An unchanged time shows that the second delete wrote nothing at all, not even the same state
  // again.
  EXPECT_EQ(Stored(id).UpdatedAt, deleted.UpdatedAt);
  EXPECT_EQ(Stored(foreign).State, db::MediaState::Uploaded);
  EXPECT_THAT(grid->Take(), IsEmpty());
  EXPECT_EQ(SyncsStarted(), 1);
}

TEST_F(MediaActionsTest, EmptyingTheTrashDeletesOwnTrashedMediaWithoutTellingTheHub) {
  const int64_t trashed = Add({.state = 2});
  const int64_t kept = Add({.state = 1});
  // Shared and owned by someone else, so it has to stay in the trash although its state matches.
  const int64_t shared = Add({.state = 2, .fromShare = true, .owner = kStranger});

  ASSERT_OK(core->EmptyTrash());

  EXPECT_EQ(Stored(trashed).State, db::MediaState::Deleted);
  EXPECT_EQ(Stored(trashed).Dirty, 1);
  EXPECT_EQ(Stored(kept).State, db::MediaState::Uploaded);
  EXPECT_EQ(Stored(shared).State, db::MediaState::Trashed);
  // The trashed medium did change, but EmptyTrash sends no events, unlike DeleteItem.
  EXPECT_THAT(grid->Take(), IsEmpty());
  EXPECT_EQ(SyncsStarted(), 1);
}

TEST_F(MediaActionsTest, IgnoringAnUploadItemTakesItOutOfTheQueueWithoutASync) {
  const int64_t id = Add({.state = -5, .remote = false});
  const int64_t other = Add({.state = -5, .remote = false});
  auto uploads = core->GetViewModels()->UploadViewModel;
  // The items are put into the view model by hand, because seeding a row does not go through the
  // upload queue.
  uploads->AddItem(id, 0, -5, "photo.jpg", "/photos/1.jpg", 10);
  uploads->AddItem(other, 0, -5, "photo.jpg", "/photos/2.jpg", 10);

  ASSERT_OK(core->IgnoreUploadItem(id));

  EXPECT_EQ(Stored(id).State, db::MediaState::NotQueued);
  // Leaving a medium out of the upload is not marked as an edit to be synced.
  EXPECT_EQ(Stored(id).Dirty, 0);
  auto listed = uploads->Render();
  // Fatal on purpose: the next line reads item 0, which must exist.
  ASSERT_EQ(listed->items_size(), 1);
  EXPECT_EQ(listed->items(0).id(), other);
  EXPECT_THAT(grid->Take(), ElementsAre(fmt::format("state {} -6", id)));
  EXPECT_EQ(SyncsStarted(), 0);
}

TEST_F(MediaActionsTest, AFailedWriteTellsNothingAndStartsNoSync) {
  const int64_t id = Add({});
  BreakMediaWrites();
  // One call for each way of writing: the single bulk statement, the walk over a text, and the
  // change of one row. All three must pass the database's own error on.
  const std::vector<std::pair<const char*, std::function<Error()>>> calls = {
      {"bulk", [&] { return core->LikeItems({id}); }},
      {"by text", [&] { return core->TrashItemsString(std::to_string(id)); }},
      {"delete", [&] { return core->DeleteItem(id); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_THAT(call().Text(), HasSubstr("media locked"));
  }
  EXPECT_THAT(grid->Take(), IsEmpty());
  EXPECT_EQ(SyncsStarted(), 0);
}

TEST_F(MediaActionsTest, TheDescriptionIsTrimmedAndLimitedTo2000Bytes) {
  const int64_t id = Add({});
  const std::string longest(2000, 'd');

  // The text passed in is 2004 bytes long, four of them blanks around it. It fits because the
  // limit applies after trimming.
  ASSERT_OK(core->UpdateMediaDescription(id, " \t" + longest + "\n "));
  EXPECT_EQ(Record(id).Description, longest);
  EXPECT_EQ(Stored(id).Dirty, 1);
  EXPECT_EQ(SyncsStarted(), 1);

  // Trimmed, this is 2001 bytes, one too many. The earlier description must survive the refusal.
  Error err = core->UpdateMediaDescription(id, "  " + longest + "x  ");
  EXPECT_EQ(err.Text(), "description exceeds maximum length");
  EXPECT_EQ(Record(id).Description, longest);
  EXPECT_EQ(SyncsStarted(), 1);

  // A multi-byte text counts bytes: 1000 two-byte letters fit, one more does not.
  std::string umlauts;
  // The letter takes two bytes in UTF-8, so 1000 of them make exactly 2000.
  for (int i = 0; i < 1000; ++i) umlauts += "ä";
  ASSERT_OK(core->UpdateMediaDescription(id, umlauts));
  EXPECT_EQ(core->UpdateMediaDescription(id, umlauts + "ä").Text(), "description exceeds maximum length");
  EXPECT_EQ(Record(id).Description, umlauts);
}

TEST_F(MediaActionsTest, APositionOutOfRangeOrNotFiniteIsLoggedAndNotStored) {
  const int64_t id = Add({});
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double lat, lon;
    const char* line;
  };
  // Each case breaks one coordinate and keeps the other valid, so exactly one log line is
  // expected.
  const Case cases[] = {
      {95, 10, "invalid latitude"},    {-90.5, 10, "invalid latitude"},  {kNaN, 10, "invalid latitude"},
      {-kInf, 10, "invalid latitude"}, {10, 180.1, "invalid longitude"}, {10, kInf, "invalid longitude"},
      {10, kNaN, "invalid longitude"},
  };
  const auto before = Record(id).GpsCoords;
  ASSERT_TRUE(before);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.lat, c.lon));
    // Cleared for each case, because several cases expect the same message and are counted one at
    // a time.
    lib->log.writer->Clear();
    // A bad position is not an error for the caller, so the call must succeed even though nothing
    // is stored.
    ASSERT_OK(core->UpdateMediaGPS(id, c.lat, c.lon));
    EXPECT_THAT(LinesWith(c.line), SizeIs(1));
    const auto position = Record(id).GpsCoords;
    ASSERT_TRUE(position);
    EXPECT_EQ(position->Latitude, before->Latitude);
    EXPECT_EQ(position->Longitude, before->Longitude);
  }
  // The row was not marked as changed by any of the seven calls, which rules out a write that
  // stored the old position again.
  EXPECT_EQ(Stored(id).Dirty, 0);
  EXPECT_EQ(SyncsStarted(), 0);

  // The bounds themselves are places.
  ASSERT_OK(core->UpdateMediaGPS(id, -90, 180));
  const auto position = Record(id).GpsCoords;
  ASSERT_TRUE(position);
  EXPECT_EQ(position->Latitude, -90);
  EXPECT_EQ(position->Longitude, 180);
  EXPECT_EQ(SyncsStarted(), 1);

  ASSERT_OK(core->RemoveMediaGPS(id));
  EXPECT_FALSE(Record(id).GpsCoords);
  // Removing a position is an edit like any other and starts its own sync, the second one here.
  EXPECT_EQ(SyncsStarted(), 2);
}

// Add seeds a capture time with an offset of 7200 seconds, so a leftover offset would be noticed.
TEST_F(MediaActionsTest, ANewCaptureTimeIsStoredInUtc) {
  const int64_t id = Add({});

  ASSERT_OK(core->UpdateMediaTimestamp(id, 1'700'000'000));

  const Time expected = Time::Unix(1'700'000'000).UTC();
  EXPECT_EQ(Record(id).Timestamp.Unix(), expected.Unix());
  // Comparing the Unix seconds alone would pass with any offset; the text form shows that the time
  // is kept in UTC.
  EXPECT_EQ(Record(id).Timestamp.RFC3339(), expected.RFC3339());
  // The capture time is held twice, in the row's own column and in its metadata, and both must
  // follow the edit.
  EXPECT_EQ(Stored(id).Ts->Unix(), 1'700'000'000);
  EXPECT_EQ(SyncsStarted(), 1);
}

// Unlike the bulk actions, which skip an unknown id, the edits report it. The values are valid, so
// the error can only come from the missing row.
TEST_F(MediaActionsTest, AnEditOfAMissingMediumFails) {
  EXPECT_TRUE(core->UpdateMediaDescription(9999, "text"));
  EXPECT_TRUE(core->UpdateMediaTimestamp(9999, 1));
  EXPECT_TRUE(core->UpdateMediaGPS(9999, 1, 1));
  EXPECT_EQ(SyncsStarted(), 0);
}

class SignedOutMediaActionsTest : public MediaActionsTest {
 protected:
  // Set in the constructor because GoogleTest runs SetUp after it, and the library has to be
  // prepared without a login by then.
  SignedOutMediaActionsTest() { options.login = fake::LoggedInLibrary::Login::None; }
};

// With no account to compare with, the shared medium cannot count as the user's own. A medium that
// did not come through a share stays changeable without a login.
TEST_F(SignedOutMediaActionsTest, WithNoAccountASharedMediumIsForeign) {
  const int64_t shared = Add({.fromShare = true, .owner = kStranger});
  const int64_t own = Add({});

  ASSERT_OK(core->LikeItems({shared, own}));
  ASSERT_OK(core->DeleteItem(shared));

  EXPECT_EQ(Stored(shared).Liked, 0);
  EXPECT_EQ(Stored(shared).State, db::MediaState::Uploaded);
  EXPECT_EQ(Stored(own).Liked, 1);
  // Two lines, one from the like and one from the delete, because each call checks the ownership
  // anew.
  EXPECT_THAT(LinesWith(fmt::format("msg=\"cannot modify foreign medium\" id={}", shared)), SizeIs(2));
  EXPECT_THAT(grid->Take(), ElementsAre(fmt::format("liked {} true", own)));
}

// ---- On the service ----

class ServiceTrashTest : public media_core_testing::MediaCoreTest {
 protected:
  // n of the account's media on the service; those for which trashed(i) holds in the trash.
  void OnService(int n, const std::function<bool(int)>& trashed) {
    lib->fake.WithState([&](fake::FakeState& s) {
      for (int i = 0; i < n; ++i) {
        fake::FakeMedia m;
        m.owner = lib->account.account.id;
        m.status = trashed(i) ? 2 : 1;
        // Each medium takes the fake's next tick, because the walk lists by the time of the last
        // change.
        m.updatedAt = s.sync.Tick();
        s.media.Add(m);
      }
    });
  }
  // The number of the account's media on the service in each status (index 1 to 3).
  std::vector<int> Statuses() {
    // Four slots let the statuses 1 to 3 serve as indexes directly; slot 0 stays at zero.
    std::vector<int> counts(4, 0);
    lib->fake.WithState([&](fake::FakeState& s) {
      for (const auto& [id, m] : s.media.media) ++counts[m.status];
    });
    return counts;
  }
  int Requests(std::string_view method, std::string_view path) {
    int n = 0;
    // Counts exact matches of method and path, so requests to longer paths under the same prefix
    // are left out.
    for (const auto& r : lib->fake.Requests()) n += r.method == method && r.path == path;
    return n;
  }

  // The two operations that walk the service's listing.
  struct Walk {
    const char* name;
    orvanta::Result<int64_t> (*call)(OrvantaCore&);
  };
  // Lambdas without captures convert to the plain function pointers that the table holds.
  static constexpr Walk kWalks[] = {
      {"trash all", [](OrvantaCore& c) { return c.TrashAll(NewCoreContext()); }},
      {"empty trash", [](OrvantaCore& c) { return c.EmptyTrashSync(NewCoreContext()); }},
  };
};

TEST_F(ServiceTrashTest, EmptyingTheServicesTrashDeletesOnlyTrashedMedia) {
  // 2500 media are 100 groups of 25 with 12 trashed in each, which gives 1200.
  OnService(2500, [](int i) { return i % 25 < 12; });  // 1200 trashed, spread over every page
  lib->fake.ClearRequests();

  auto deleted = core->EmptyTrashSync(NewCoreContext());

  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(*deleted, 1200);
  EXPECT_THAT(Statuses(), ElementsAre(0, 1300, 0, 1200));
  // One deletion for each of the three pages with trashed media, of 480, 480 and 240 ids. The
  // deleted media met again at the end of the listing must not cause a fourth.
  EXPECT_EQ(Requests("DELETE", "/api/v1/media"), 3);
}

TEST_F(ServiceTrashTest, TrashingEverythingWalksEveryPageAndTheTrashCanThenBeEmptied) {
  OnService(2500, [](int) { return false; });
  lib->fake.ClearRequests();

  auto trashed = core->TrashAll(NewCoreContext());

  ASSERT_TRUE(trashed) << trashed.error().Text();
  EXPECT_EQ(*trashed, 2500);
  EXPECT_THAT(Statuses(), ElementsAre(0, 0, 2500, 0));
  // 2500 media at 1000 a page go out as 1000, 1000 and 500.
  EXPECT_EQ(Requests("PUT", "/api/v1/media/trash"), 3);
  for (const auto& r : lib->fake.Requests()) {
    if (r.path == "/api/v1/sync/media") {
      EXPECT_THAT(r.query, HasSubstr("count=1000"));
    }
  }

  // Runs on what the first walk left behind, so it also shows that the service holds all 2500 as
  // trashed.
  auto deleted = core->EmptyTrashSync(NewCoreContext());
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(*deleted, 2500);
  EXPECT_THAT(Statuses(), ElementsAre(0, 0, 0, 2500));
}

TEST_F(ServiceTrashTest, AFailedPageAnswersTheErrorAndNoCount) {
  OnService(2500, [](int i) { return i % 2 == 0; });
  const int64_t local = Seed(0, "/photos/a.jpg", 1001);
  for (const Walk& c : kWalks) {
    SCOPED_TRACE(c.name);
    lib->fake.ClearInjections();
    // The first page is answered normally and its media are sent; the second listing request
    // fails. The caller must get the error and not the partial count.
    lib->fake.Inject("GET", "/api/v1/sync/media", fake::Injection::Answer(500, "down").Skip(1).Times(1));
    auto answer = c.call(*core);
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error().Text(), HasSubstr("500"));
  }
  auto cancelled = NewCoreContext();
  // Cancelled before the call, so the walk ends at its first check of the context.
  cancelled.Cancel();
  EXPECT_TRUE(Is(core->TrashAll(cancelled).error(), ErrorKind::Cancelled));
  // Checked after all the walks above, which changed media on the service but must leave the local
  // row as it was.
  EXPECT_EQ(lib->repo->FindMediaById(lib->ctx, local)->State, db::MediaState::Uploaded);  // the library is not touched
}

TEST_F(ServiceTrashTest, AListingWhoseCursorRepeatsEndsTheWalkWithAnErrorNamingIt) {
  // A page of one deleted medium (wanted by neither walk) whose next cursor does not move; after
  // four of them the fake's own listing answers, which refuses the cursor.
  const nlohmann::json page{{"nextCursor", "c1"},
                            {"hasNext", true},
                            {"result", nlohmann::json::array({{{"i", "77"}, {"s", 3}}})},
                            {"queryTime", Time::Now().UTC().RFC3339()}};
  for (const Walk& c : kWalks) {
    SCOPED_TRACE(c.name);
    lib->fake.ClearInjections();
    lib->fake.Inject("GET", "/api/v1/sync/media", fake::Injection::Answer(200, page.dump()).Times(4));
    lib->fake.ClearRequests();
    auto answer = c.call(*core);
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error().Text(), HasSubstr("listing repeated its cursor \"c1\""));
    // The first page moves to cursor "c1", the second names "c1" again, and the walk stops there
    // without using the other prepared answers.
    EXPECT_EQ(Requests("GET", "/api/v1/sync/media"), 2);
  }
}

}  // namespace
}  // namespace orvanta::core
