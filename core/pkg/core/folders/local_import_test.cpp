/*
 * Runs local registration, queueing and removal against a real library database and checks the
 * stored rows, the album memberships and covers, the error texts and the grid events. The fixture
 * starts each test with photos and videos enabled and mode "all", and a recorder collects the
 * events raised on the test's own thread. Helpers read rows back by local reference, seed
 * service-only rows and install triggers that make chosen statements fail, which is how the
 * rollback paths are reached. Reading the events also clears them, so the order of actions and
 * checks within a test matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/metadata.h"
#include "core/bridge/bridge.pb.h"
#include "core/core.h"
#include "core/core_testing.h"
#include "core/folders/folders_area.h"
#include "core/media_core_testing.h"
#include "core/settings.h"
#include "crypto/keys.h"
#include "db/database.h"
#include "db/models.h"
#include "db/repo.h"
#include "di/di.h"
#include "platform/protobuf/platform.pb.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"
#include "utils/temp_dir_testing.h"
#include "utils/time.h"

namespace orvanta::core {
namespace {

using core_testing::CoreAccess;
using media_core_testing::MediaCoreTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The numbers are those passed as mediaType and stored in the row. The motion photo is the type
// that neither the camera nor the video switch covers.
enum Type : int64_t { kPhoto = 0, kVideo = 1, kMotionPhoto = 2 };

// What the hub tells a grid on the test's thread, one line per event. The operations under test
// tell the hub on their caller's thread; reloads that a settings change starts in the background
// arrive on the core's threads and are left out.
class gridRecorder final : public GridObserver {
 public:
  std::string Identifier() const override { return "local_import_grid"; }
  void MediaAdded(const MediaItem& item) override { add(fmt::format("added {}", item.Id)); }
  void MediaHideChanged(int64_t, bool) override {}
  void MediaLikeChanged(int64_t, bool) override {}
  void MediaRemoved(int64_t id) override { add(fmt::format("removed {}", id)); }
  void MediaStateUpdated(int64_t id, db::MediaState state) override {
    // The state is written as its number: "state 7 -5" says that medium 7 was queued.
    add(fmt::format("state {} {}", id, std::to_underlying(state)));
  }
  void MediaThumbUpdated(int64_t, const std::string&) override {}
  void ReloadGrid() override { add("reload"); }

  // Hands over the events and empties the list, so each check sees what has happened since the
  // previous call.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  void add(std::string e) {
    // Without this filter a background reload could slip between two expected events and make the
    // exact comparisons fail now and then.
    if (std::this_thread::get_id() != owner_) return;
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Set when the recorder is built. The fixture builds it as a member, on the thread that then
  // runs the test.
  const std::thread::id owner_ = std::this_thread::get_id();
  std::mutex mu_;
  std::vector<std::string> events_;
};

class LocalImportTest : public MediaCoreTest {
 protected:
  FoldersArea& folders() { return CoreAccess::Folders(*core); }
  void SetUp() override {
    MediaCoreTest::SetUp();
    // A fatal assertion in the base SetUp leaves that function alone, so without this check the
    // lines below would run on a core that may not be ready.
    if (HasFatalFailure()) return;
    ASSERT_OK(core->RegisterGridObserver(grid));
    // The tests rely on this starting point and switch off or change just what they are about.
    settings()->EnableCamera(true);
    settings()->EnableVideo(true);
    settings()->SetBackupMode("all");
    (void)grid->Take();
  }

  std::shared_ptr<Settings> settings() { return core->Settings(); }
  db::Db& Library() { return *lib->di->Db.Get(); }

  int64_t Count(const std::string& table) {
    // Starts at -1 so that a failed query cannot pass for an empty table.
    int64_t n = -1;
    EXPECT_OK(Library().QueryRowContext(lib->ctx, "SELECT COUNT(*) FROM " + table).Scan(n));
    return n;
  }

  // A missing row is recorded as a failure and an empty medium is returned, so the test goes on
  // and its later checks may fail as a consequence.
  db::Medium Row(const std::string& reference) {
    auto m = lib->repo->FindMediaByLocalReference(lib->ctx, reference);
    EXPECT_TRUE(m) << "no row for " << reference;
    return m ? *m : db::Medium{};
  }

  // The albums the medium is a member of, by name.
  std::vector<std::string> AlbumsOf(int64_t mediaId) {
    std::vector<std::string> names;
    auto rows = Library().QueryContext(lib->ctx,
                                  "SELECT c.name FROM collection_media cm JOIN collection c ON c.id = cm.collection_id "
                                  "WHERE cm.media_id = ? ORDER BY c.name",
                                  mediaId);
    EXPECT_OK(rows);
    if (!rows) return names;
    while (rows->Next()) {
      std::string name;
      EXPECT_OK(rows->Scan(name));
      names.push_back(name);
    }
    // Next also returns false when reading breaks off, so without this check a shortened list
    // would look complete.
    EXPECT_OK(rows->Err());
    return names;
  }

  // An album without a cover gives an empty optional, since the column is then NULL.
  std::optional<int64_t> CoverOf(const std::string& album) {
    std::optional<int64_t> cover;
    EXPECT_OK(Library().QueryRowContext(lib->ctx, "SELECT cover_media_id FROM collection WHERE name = ?", album).Scan(cover));
    return cover;
  }

  // A medium that exists only on the service.
  int64_t SeedRemoteOnly(const std::string& fileName, int64_t type, const std::string& rfc3339, int64_t remoteId) {
    // The row has a remote id and no local reference, which is what makes it a candidate for the
    // match by file name. State 1 is the uploaded state that the match must preserve.
    int64_t id = 0;
    EXPECT_OK(Library().QueryRowContext(lib->ctx,
                                   "INSERT INTO media (remote_id, type, state, file_name, ts, local_bucket) "
                                   "VALUES (?, ?, 1, ?, ?, '') RETURNING id",
                                   std::to_string(remoteId), type, fileName, Time::ParseRFC3339(rfc3339).value())
                  .Scan(id));
    return id;
  }

  // Imported entries join existing albums only, so tests have to create them first. The id is 0 if
  // that fails.
  int64_t CreateAlbum(const std::string& name) {
    auto album = lib->repo->FindOrCreateCollection(lib->ctx, name, crypto::NewKey(), std::nullopt);
    EXPECT_OK(album);
    return album ? album->ID : 0;
  }

  // A trigger that fails every statement of `event` on `table` ("INSERT", "DELETE").
  void Refuse(const std::string& event, const std::string& table) {
    // RAISE(ABORT) undoes the running statement and SQLite reports it as a constraint error, which
    // matters wherever the code under test treats such errors as duplicates. Triggers run per row,
    // so a statement that touches no row still passes. The trigger is not dropped again, and its
    // name, such as refuse_DELETE_media, allows one per event and table.
    EXPECT_OK(Library().ExecContext(lib->ctx, fmt::format("CREATE TRIGGER refuse_{0}_{1} BEFORE {0} ON {1} BEGIN "
                                                     "SELECT RAISE(ABORT, 'refused {0} on {1}'); END",
                                                     event, table)));
  }

  // Goes through the call without a file name, so the stored name is empty and no match by name
  // can occur.
  Error Add(const std::string& reference, int64_t type, const std::string& collection,
            const std::string& dateTime = "2024-05-01T10:00:00Z") {
    return core->AddLocalMediaItem(lib->ctx, reference, dateTime, type, collection);
  }
  // An imported photo without metadata in albums; its error (none when it was registered or
  // skipped).
  Error Import(const std::string& reference, const std::vector<std::string>& albums) {
    // Registered and Skipped both come back as no error; tests that need the difference look at
    // the rows.
    auto r = core->AddLocalMediaItemWithMetaData(lib->ctx, reference, "2024-05-01T10:00:00Z", kPhoto, nullptr, false,
                                                 albums);
    return r ? Error() : r.error();
  }

  std::shared_ptr<gridRecorder> grid = std::make_shared<gridRecorder>();
};

TEST_F(LocalImportTest, PhotoAndVideoSwitchesSkipTheirTypeOnly) {
  struct Case {
    const char* name;
    bool camera;
    bool video;
    int64_t type;
    bool registered;
  };
  // Each switch is tried against its own type and against the other one, and the motion photo with
  // both off.
  const Case cases[] = {
      {"photo, photos off", false, true, kPhoto, false},
      {"video, videos off", true, false, kVideo, false},
      {"live photo, both off", false, false, kMotionPhoto, true},
      {"photo, videos off", true, false, kPhoto, true},
      {"video, photos off", false, true, kVideo, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings()->EnableCamera(c.camera);
    settings()->EnableVideo(c.video);
    // A fresh reference per case, since a row left by an earlier case would make the lookup below
    // succeed.
    const std::string reference = fmt::format("/pictures/f{}.jpg", n++);
    ASSERT_OK(Add(reference, c.type, "Holiday"));
    // Skipping is not an error, so the presence of the row is the real check.
    EXPECT_EQ(lib->repo->FindMediaByLocalReference(lib->ctx, reference).has_value(), c.registered);
  }
}

TEST_F(LocalImportTest, ModeAndFolderDecideStateBucketAndAlbum) {
  struct Case {
    const char* mode;
    std::string collection;
    int64_t state;
    std::string bucket;
    std::vector<std::string> albums;
  };
  // State -5 is queued and -6 is waiting for a manual backup. Manual mode keeps the bucket but
  // makes no album, and the name with the separator in it must stay whole.
  const Case cases[] = {
      {"all", "Holiday", -5, "Holiday", {"Holiday"}},
      {"all", "Trips|||Rome", -5, "Trips|||Rome", {"Trips|||Rome"}},
      {"manual", "Holiday", -6, "Holiday", {}},
      {"all", "", -5, "", {}},
      {"manual", "", -6, "", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.mode, c.collection));
    settings()->SetBackupMode(c.mode);
    (void)grid->Take();
    const std::string reference = fmt::format("/pictures/g{}.jpg", n++);
    ASSERT_OK(Add(reference, kPhoto, c.collection));
    db::Medium m = Row(reference);
    EXPECT_EQ(m.State, db::MediaState(c.state));
    EXPECT_EQ(m.LocalBucket, c.bucket);
    // The empty name shows that the one derived from the reference is used for albums and not
    // stored.
    EXPECT_EQ(m.FileName, "");
    EXPECT_EQ(m.Ts->Unix(), Time::ParseRFC3339("2024-05-01T10:00:00Z")->Unix());
    EXPECT_EQ(AlbumsOf(m.ID), c.albums);
    // Exactly one event per new row, and none for the album that comes with it.
    EXPECT_THAT(grid->Take(), ElementsAre(fmt::format("added {}", m.ID)));
  }
  // The album's first medium became its cover, and stays so.
  EXPECT_EQ(CoverOf("Holiday"), Row("/pictures/g0.jpg").ID);
}

TEST_F(LocalImportTest, AKnownReferenceIsUpdatedInPlace) {
  ASSERT_OK(Add("/pictures/a.jpg", kPhoto, "Holiday"));
  const int64_t id = Row("/pictures/a.jpg").ID;
  (void)grid->Take();

  // Moved into another folder: the bucket follows and the new folder's album takes it.
  ASSERT_OK(Add("/pictures/a.jpg", kPhoto, "Beach"));
  EXPECT_EQ(Count("media"), 1);
  EXPECT_EQ(Row("/pictures/a.jpg").ID, id);
  EXPECT_EQ(Row("/pictures/a.jpg").LocalBucket, "Beach");
  // Moving a file adds the new folder's album and leaves the membership in the old one.
  EXPECT_EQ(AlbumsOf(id), (std::vector<std::string>{"Beach", "Holiday"}));
  // Found again without a folder: the bucket stays.
  ASSERT_OK(Add("/pictures/a.jpg", kPhoto, ""));
  EXPECT_EQ(Row("/pictures/a.jpg").LocalBucket, "Beach");
  // Neither of the two repeated registrations inserted a row, so the grid hears nothing.
  EXPECT_THAT(grid->Take(), IsEmpty());

  // A row waiting for a manual backup gets its bucket but no album.
  settings()->SetBackupMode("manual");
  // The code looks at the row's state and not at the mode, so this also relies on the switch to
  // manual having taken the queued row back to NotQueued.
  ASSERT_OK(Add("/pictures/a.jpg", kPhoto, "Mountains"));
  EXPECT_EQ(Row("/pictures/a.jpg").LocalBucket, "Mountains");
  EXPECT_EQ(AlbumsOf(id), (std::vector<std::string>{"Beach", "Holiday"}));
}

TEST_F(LocalImportTest, ANewReferenceAttachesToTheServiceOnlyRowOfTheSameNameTypeAndSecond) {
  // The quarter second is there to show that fractions do not count: both times lie in the second
  // 10:00:00 UTC.
  const int64_t remote = SeedRemoteOnly("IMG_1.jpg", kPhoto, "2024-05-01T10:00:00.250Z", 501);
  SeedRemoteOnly("IMG_2.jpg", kVideo, "2024-05-01T10:00:00Z", 502);
  SeedRemoteOnly("IMG_3.jpg", kPhoto, "2024-05-01T10:00:00Z", 503);
  (void)grid->Take();

  // The same second in another zone with other sub-second digits.
  ASSERT_OK(core->AddLocalMediaItemWithFileName(lib->ctx, "/pictures/IMG_1.jpg", "IMG_1.jpg",
                                                "2024-05-01T12:00:00.9+02:00", kPhoto, "Holiday"));
  db::Medium attached = Row("/pictures/IMG_1.jpg");
  EXPECT_EQ(attached.ID, remote);
  // The row keeps its uploaded state; attaching a local file must not queue it again.
  EXPECT_EQ(attached.State, db::MediaState::Uploaded);
  EXPECT_EQ(attached.LocalBucket, "Holiday");
  // The uploaded state is not NotQueued, so the folder's album is made for an attached row as
  // well.
  EXPECT_THAT(AlbumsOf(remote), ElementsAre("Holiday"));
  EXPECT_THAT(grid->Take(), IsEmpty());
  EXPECT_EQ(Count("media"), 3);

  // Another type, another second, or no file name: a row of its own.
  struct Case {
    const char* reference;
    const char* fileName;
    const char* dateTime;
    int64_t type;
  };
  // Each case misses the match by one condition: the type differs, the time is one second later,
  // or the file name is empty although the reference ends in the right one.
  const Case others[] = {
      {"/pictures/IMG_2.jpg", "IMG_2.jpg", "2024-05-01T10:00:00Z", kPhoto},
      {"/pictures/IMG_3.jpg", "IMG_3.jpg", "2024-05-01T10:00:01Z", kPhoto},
      {"/pictures/other/IMG_3.jpg", "", "2024-05-01T10:00:00Z", kPhoto},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.reference);
    ASSERT_OK(core->AddLocalMediaItemWithFileName(lib->ctx, c.reference, c.fileName, c.dateTime, c.type, ""));
    EXPECT_EQ(Row(c.reference).State, db::MediaState::Queued);
  }
  // Three seeded rows, of which one was attached, plus the three new ones.
  EXPECT_EQ(Count("media"), 6);
}

TEST_F(LocalImportTest, CaptureTimeFromTheTextOrFromValidMetadata) {
  api::MediaMetaData md;
  md.Name = "scan.jpg";
  md.Timestamp = Time::ParseRFC3339("2019-07-04T08:30:00+02:00").value();
  api::MediaMetaData old = md;
  // A date that counts as invalid, so the caller's text has to win over it.
  old.Timestamp = Time::ParseRFC3339("1850-01-01T00:00:00Z").value();

  ASSERT_OK(Add("/pictures/unparsable.jpg", kPhoto, "", "yesterday"));
  ASSERT_OK(Add("/pictures/fraction.jpg", kPhoto, "", "2024-05-01T10:00:00.123456+02:00"));
  // The text cannot be read here, so the time can come from the metadata alone.
  ASSERT_OK(core->AddLocalMediaItemWithMetaData(lib->ctx, "/t.zip/a.jpg", "yesterday", kPhoto, &md, false, {}));
  ASSERT_OK(core->AddLocalMediaItemWithMetaData(lib->ctx, "/t.zip/b.jpg", "2024-05-01T10:00:00Z", kPhoto, &old, true,
                                                {}));

  auto ts = [&](const std::string& ref) { return Row(ref).Ts.value_or(Time::Unix(0)); };
  // The unreadable text is stored as the zero time, and the item is registered all the same.
  EXPECT_TRUE(ts("/pictures/unparsable.jpg").IsZero());
  // Fraction and offset survive storage; dropping them is a matter of the match by second, not of
  // the row.
  EXPECT_EQ(ts("/pictures/fraction.jpg").RFC3339(), "2024-05-01T10:00:00.123456+02:00");
  EXPECT_EQ(ts("/t.zip/a.jpg").Unix(), md.Timestamp.Unix());
  EXPECT_EQ(ts("/t.zip/b.jpg").Unix(), Time::ParseRFC3339("2024-05-01T10:00:00Z")->Unix());

  // The metadata is stored, the imported entry has no bucket, and its liked flag is kept.
  db::Medium b = Row("/t.zip/b.jpg");
  EXPECT_EQ(b.LocalBucket, "");
  EXPECT_EQ(b.Liked, 1);
  auto stored = b.GetMetaData();
  ASSERT_OK(stored);
  // The result and the optional inside it are checked in turn, because the next line dereferences
  // both.
  ASSERT_TRUE(*stored);
  EXPECT_EQ((*stored)->Name, "scan.jpg");
}

TEST_F(LocalImportTest, ImportedEntriesJoinTheirExistingAlbumsInEveryMode) {
  CreateAlbum("Trip");
  CreateAlbum("Family");
  settings()->SetBackupMode("manual");

  // The lower-case "trip" has to find the album "Trip". Manual mode is set to show that imported
  // entries join albums where folder items would not.
  ASSERT_OK(core->AddLocalMediaItemWithMetaData(lib->ctx, "/t.zip/1.jpg", "2024-05-01T10:00:00Z", kPhoto, nullptr,
                                                false, {"trip", "Family"}));
  db::Medium first = Row("/t.zip/1.jpg");
  EXPECT_EQ(first.State, db::MediaState::NotQueued);
  EXPECT_THAT(AlbumsOf(first.ID), ElementsAre("Family", "Trip"));
  EXPECT_EQ(CoverOf("Trip"), first.ID);

  // A second entry keeps the cover; the same entry again is no second row and no error.
  ASSERT_OK(core->AddLocalMediaItemWithMetaData(lib->ctx, "/t.zip/2.jpg", "2024-05-01T10:00:00Z", kPhoto, nullptr,
                                                false, {"Trip"}));
  // The repeat meets a constraint error twice, at the insert and at the membership, and both count
  // as already done.
  ASSERT_OK(core->AddLocalMediaItemWithMetaData(lib->ctx, "/t.zip/1.jpg", "2024-05-01T10:00:00Z", kPhoto, nullptr,
                                                false, {"Trip"}));
  EXPECT_EQ(Count("media"), 2);
  EXPECT_EQ(CoverOf("Trip"), first.ID);
  // Three calls succeeded but two rows were inserted, hence two events.
  EXPECT_THAT(grid->Take(), ElementsAre(fmt::format("added {}", first.ID),
                                        fmt::format("added {}", Row("/t.zip/2.jpg").ID)));
}

TEST_F(LocalImportTest, AMissingAlbumLeavesNoRowUnlessTheRowWasStoredBefore) {
  CreateAlbum("Trip");
  // The entry joins "Trip" before the second name fails, so the rollback has a membership to clear
  // as well as a row. The quotes in the name check the escaping in the message.
  Error err = Import("/t.zip/1.jpg", {"Trip", "Lost \"album\""});
  EXPECT_EQ(err.Text(), R"(imported collection not found: "Lost \"album\"")");
  EXPECT_EQ(Count("media"), 0);
  EXPECT_EQ(Count("collection_media"), 0);

  // A row stored by an earlier import stays as it was.
  ASSERT_OK(core->AddLocalMediaItemWithMetaData(lib->ctx, "/t.zip/1.jpg", "2024-05-01T10:00:00Z", kPhoto, nullptr,
                                                false, {"Trip"}));
  err = Import("/t.zip/1.jpg", {"Elsewhere"});
  EXPECT_EQ(err.Text(), R"(imported collection not found: "Elsewhere")");
  // The second call found the row and did not insert it, so its failure must not delete it.
  EXPECT_EQ(Count("media"), 1);
}

TEST_F(LocalImportTest, ARollbackThatFailsTooReturnsBothErrors) {
  // The missing album starts the rollback and the trigger then refuses it.
  Refuse("DELETE", "media");
  Error err = Import("/t.zip/1.jpg", {"Nowhere"});
  // The row can be read because its deletion was refused; its id is needed for the expected text.
  const int64_t id = Row("/t.zip/1.jpg").ID;
  // The album error comes first and the failed rollback second, on a line of its own.
  EXPECT_EQ(err.Text(), fmt::format("imported collection not found: \"Nowhere\"\n"
                                    "roll back local media {} after collection failure: refused DELETE on media",
                                    id));
  EXPECT_EQ(err.Joined().size(), 2u);
  // The row is still in the table, yet the grid was not told, since the call failed before the
  // event.
  EXPECT_THAT(grid->Take(), IsEmpty());
}

TEST_F(LocalImportTest, AFailingFolderAlbumRollsTheNewRowBack) {
  // Stored media are accepted while the album itself cannot be created, so the failure comes after
  // the row's insert.
  Refuse("INSERT", "collection");
  Error err = Add("/pictures/a.jpg", kPhoto, "Holiday");
  EXPECT_THAT(err.Text(), HasSubstr("associate local media with collections: "));
  EXPECT_THAT(err.Text(), HasSubstr("refused INSERT on collection"));
  EXPECT_EQ(Count("media"), 0);
  EXPECT_THAT(grid->Take(), IsEmpty());

  // A folder without an album (empty, generic camera folder) needs no insert.
  ASSERT_OK(Add("/pictures/b.jpg", kPhoto, ""));
  // A generic camera folder gets no album, so the refused insert is not reached and the row stays.
  ASSERT_OK(Add("/pictures/c.jpg", kPhoto, "DCIM"));
  EXPECT_EQ(Count("media"), 2);

  // The first trigger is still in place, so the album fails again and now the rollback fails too.
  Refuse("DELETE", "media");
  err = Add("/pictures/d.jpg", kPhoto, "Holiday");
  const int64_t id = Row("/pictures/d.jpg").ID;
  // Fatal on purpose, since the next lines index both errors.
  ASSERT_EQ(err.Joined().size(), 2u);
  EXPECT_THAT(err.Joined()[0].Text(), HasSubstr("associate local media with collections: "));
  EXPECT_EQ(err.Joined()[1].Text(),
            fmt::format("roll back local media {} after collection failure: refused DELETE on media", id));
}

TEST_F(LocalImportTest, AnInsertThatFailsWithoutAStoredRowIsReported) {
  // The trigger's refusal is a constraint violation, as a duplicate reference is: the row is
  // looked for and is not there.
  Refuse("INSERT", "media");
  // The reference is looked for twice: before the insert, where a miss leads to the insert, and
  // after the refusal, where a miss becomes the error below.
  Error err = Add("/pictures/a.jpg", kPhoto, "Holiday");
  EXPECT_EQ(err.Text(), "local item already exists in our DB, but cannot find by local reference /pictures/a.jpg");
}

TEST_F(LocalImportTest, TheFilesOwnNameDecidesAboutBursts) {
  // The folder's name starts with "burst", so a check against the whole path would wrongly take
  // every file in it for part of a burst.
  temp_dir_testing::TempDir home("burstein");
  const std::string holiday = home.Join("burstein/Holiday");
  ASSERT_OK(Add(holiday + "/IMG_0001.jpg", kPhoto, "Holiday"));
  ASSERT_OK(Add(holiday + "/Burst_0001.jpg", kPhoto, "Holiday"));
  // The given name wins over the reference: "x.jpg" alone would have led to an album.
  ASSERT_OK(core->AddLocalMediaItemWithFileName(lib->ctx, holiday + "/x.jpg", "BURST_0002.jpg",
                                                "2024-05-01T10:00:00Z", kPhoto, "Holiday"));

  // The first file gets its album, while the other two show that the burst name is recognised in
  // either spelling, from the reference and from the given name.
  EXPECT_THAT(AlbumsOf(Row(holiday + "/IMG_0001.jpg").ID), ElementsAre("Holiday"));
  EXPECT_THAT(AlbumsOf(Row(holiday + "/Burst_0001.jpg").ID), IsEmpty());
  EXPECT_THAT(AlbumsOf(Row(holiday + "/x.jpg").ID), IsEmpty());
}

TEST_F(LocalImportTest, HostRecords) {
  bridge::LocalMediaItem b;
  b.set_uri("content://media/7");
  b.set_name("IMG_7.heic");
  b.set_timestamp("2024-05-01T10:00:00Z");
  // Two collections in this order: the first becomes the bucket and both become albums.
  b.add_collections("Camera Roll");
  b.add_collections("Favourites");
  b.set_type(bridge::LOCAL_MEDIA_ITEM_TYPE_MOTION_PHOTO);
  b.set_hidden(true);
  b.set_liked(true);
  ASSERT_OK(core->AddLocalMediaItemFromBridge(lib->ctx, b.SerializeAsString()));
  db::Medium m = Row("content://media/7");
  EXPECT_EQ(m.FileName, "IMG_7.heic");
  EXPECT_EQ(m.Type, kMotionPhoto);
  EXPECT_EQ(m.LocalBucket, "Camera Roll");
  EXPECT_EQ(m.Hidden, 1);
  EXPECT_EQ(m.Liked, 1);
  EXPECT_THAT(AlbumsOf(m.ID), ElementsAre("Camera Roll", "Favourites"));

  ::platform::LocalMediaItemData p;
  p.set_uri("/pictures/p.mp4");
  p.set_name("p.mp4");
  p.set_timestamp("2024-05-01T10:00:00Z");
  p.set_type(::platform::LOCAL_MEDIA_ITEM_TYPE_VIDEO);
  // This record names no collection, which must register it and not skip it.
  ASSERT_OK(folders().addPlatformLocalMediaItem(lib->ctx, &p));
  EXPECT_EQ(Row("/pictures/p.mp4").Type, kVideo);

  // Bytes that form no message fail with the decoding prefix before anything is registered.
  Error err = core->AddLocalMediaItemFromBridge(lib->ctx, "\xff\xff\xff");
  EXPECT_THAT(err.Text(), testing::StartsWith("decode local media bridge item: "));
  EXPECT_EQ(folders().addBridgeLocalMediaItem(lib->ctx, nullptr).Text(), "local media bridge item is nil");
  EXPECT_EQ(folders().addPlatformLocalMediaItem(lib->ctx, nullptr).Text(), "platform local media item is nil");
  // The two good records make the two rows; the three failing calls added none.
  EXPECT_EQ(Count("media"), 2);
}

TEST_F(LocalImportTest, OnIOSOnlyEnabledFoldersRegister) {
  CoreAccess::SetPlatformName(*core, "iOS");
  // Stored as disabled beforehand, because a folder that is not known yet would be added as
  // enabled.
  ASSERT_OK(lib->repo->AddSyncDirectory(lib->ctx, "Screenshots", false));

  // One name is switched off and the other unknown. The list shrinks to the second, which is
  // enough for the item to pass.
  auto both = folders().enabledLocalCollections(lib->ctx, {"Screenshots", "Camera Roll"});
  ASSERT_OK(both);
  EXPECT_TRUE(both->Enabled);
  EXPECT_THAT(both->Names, ElementsAre("Camera Roll"));
  // The question itself stored the unknown folder, so the setting exists before an item of it is
  // registered.
  auto folder = lib->repo->GetSyncDirectoryByName(lib->ctx, "Camera Roll");
  ASSERT_OK(folder);
  EXPECT_TRUE(folder->Enabled);

  // A disabled folder skips the item without an error, so the row count has to show it.
  ASSERT_OK(Add("ph://1", kPhoto, "Screenshots"));
  EXPECT_EQ(Count("media"), 0);
  ASSERT_OK(Add("ph://2", kPhoto, "Camera Roll"));
  EXPECT_EQ(Row("ph://2").LocalBucket, "Camera Roll");
}

TEST_F(LocalImportTest, AllowedBucketsDecideOnTheFirstFolderAlone) {
  CoreAccess::SetAllowedBuckets(*core, {"Holiday"});
  struct Case {
    std::vector<std::string> collections;
    bool registered;
    std::string bucket;
  };
  // The third and fourth case hold the same names in opposite order, and the first name alone
  // makes the difference. The last has no folder, which the allowed list does not refuse.
  const Case cases[] = {
      {{"Holiday"}, true, "Holiday"},
      {{"Screenshots"}, false, ""},
      {{"Screenshots", "Holiday"}, false, ""},
      {{"Holiday", "Screenshots"}, true, "Holiday"},
      {{}, true, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.collections));
    ::platform::LocalMediaItemData item;
    item.set_uri(fmt::format("content://media/{}", n++));
    item.set_timestamp("2024-05-01T10:00:00Z");
    for (const std::string& name : c.collections) item.add_collections(name);
    ASSERT_OK(folders().addPlatformLocalMediaItem(lib->ctx, &item));
    auto row = lib->repo->FindMediaByLocalReference(lib->ctx, item.uri());
    ASSERT_EQ(row.has_value(), c.registered);
    // A refused item has no row to look at; its absence was checked in the line above.
    if (!row) continue;
    EXPECT_EQ(row->LocalBucket, c.bucket);
    // Every name of an allowed list gets its album.
    EXPECT_EQ(AlbumsOf(row->ID).size(), c.collections.size());
  }
}

TEST_F(LocalImportTest, QueueingRegisteredMedia) {
  settings()->SetBackupMode("manual");
  ASSERT_OK(Add("/pictures/a.jpg", kPhoto, ""));
  ASSERT_OK(Add("/pictures/b.jpg", kPhoto, ""));
  ASSERT_OK(Add("/pictures/c.jpg", kPhoto, ""));
  // The ids are read up front, since the queueing calls take ids and not references.
  const int64_t a = Row("/pictures/a.jpg").ID, b = Row("/pictures/b.jpg").ID, c = Row("/pictures/c.jpg").ID;
  (void)grid->Take();

  ASSERT_OK(core->AddToBackup(a));
  EXPECT_EQ(Row("/pictures/a.jpg").State, db::MediaState::Queued);
  // Queueing by hand reports a change of state and no new medium.
  EXPECT_THAT(grid->Take(), ElementsAre(fmt::format("state {} -5", a)));
  EXPECT_EQ(core->AddToBackup(999999).Text(), "could not find media with id: 999999");

  // The bulk form stops at the first unknown id.
  Error err = core->AddToBackupBulk(*toIDList({b, 999999, c}));
  EXPECT_EQ(err.Text(), "could not find media with id: 999999");
  // The id before the unknown one stays queued: the bulk call does not undo what it has done. The
  // one after it was not reached.
  EXPECT_EQ(Row("/pictures/b.jpg").State, db::MediaState::Queued);
  EXPECT_EQ(Row("/pictures/c.jpg").State, db::MediaState::NotQueued);
  ASSERT_OK(core->AddToBackupBulk(*toIDList({c})));
  EXPECT_EQ(Row("/pictures/c.jpg").State, db::MediaState::Queued);

  // Registering for backup queues even in manual mode; a skipped photo queues nothing.
  ASSERT_OK(core->AddLocalMediaItemToBackup(lib->ctx, "/pictures/d.jpg", "2024-05-01T10:00:00Z", kPhoto, "Holiday"));
  // The mode is still manual, so registration alone would have left this row as NotQueued.
  EXPECT_EQ(Row("/pictures/d.jpg").State, db::MediaState::Queued);
  settings()->EnableCamera(false);
  ASSERT_OK(core->AddLocalMediaItemToBackup(lib->ctx, "/pictures/e.jpg", "2024-05-01T10:00:00Z", kPhoto, "Holiday"));
  EXPECT_FALSE(lib->repo->FindMediaByLocalReference(lib->ctx, "/pictures/e.jpg"));
  // The skip shows up as one warning in the log, while the call itself succeeds.
  EXPECT_EQ(LinesWith("local media item was not added; cannot add it to the upload queue").size(), 1u);
}

TEST_F(LocalImportTest, RemovingLocalReferences) {
  // A row with a remote id, which must outlive the removal of its local file.
  const int64_t uploaded = Seed(kPhoto, "/pictures/up.jpg", 777);
  ASSERT_OK(Add("/pictures/local.jpg", kPhoto, ""));
  // A row whose reference is the empty text must survive empty parts.
  const int64_t empty = Seed(kPhoto, "", std::nullopt);
  // Puts the row in the queued state, so that its survival below is owed to the skipped empty
  // parts and not to its state.
  ASSERT_OK(Library().ExecContext(lib->ctx, "UPDATE media SET state = -5 WHERE id = ?", empty));
  (void)grid->Take();

  // No separator, one and two give one, two and three empty parts, none of which may touch a row.
  for (const char* nothing : {"", "|||", "||||||"}) {
    SCOPED_TRACE(nothing);
    ASSERT_OK(core->RemoveLocalMediaItems(lib->ctx, nothing));
    EXPECT_EQ(Count("media"), 3);
  }

  // Six bars in a row are two separators with an empty part between them. The list also covers an
  // uploaded row, a local one and a reference without a row, which is no error.
  ASSERT_OK(core->RemoveLocalMediaItems(lib->ctx, "/pictures/up.jpg||||||/pictures/local.jpg|||/pictures/unknown.jpg"));
  auto kept = lib->repo->FindMediaById(lib->ctx, uploaded);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->LocalReference);
  EXPECT_FALSE(lib->repo->FindMediaByLocalReference(lib->ctx, "/pictures/local.jpg"));
  EXPECT_TRUE(lib->repo->FindMediaById(lib->ctx, empty));
  // Of three rows only the one that existed just on this device is gone.
  EXPECT_EQ(Count("media"), 2);
  // The single reload belongs to the cleared reference; the deleted row and the unknown reference
  // send nothing.
  EXPECT_THAT(grid->Take(), ElementsAre("reload"));

  // A deletion that fails stops the walk.
  ASSERT_OK(Add("/pictures/x.jpg", kPhoto, ""));
  ASSERT_OK(Add("/pictures/y.jpg", kPhoto, ""));
  // Both rows are local, so both would be deleted, and the refusal hits the first.
  Refuse("DELETE", "media");
  Error err = core->RemoveLocalMediaItems(lib->ctx, "/pictures/x.jpg|||/pictures/y.jpg");
  EXPECT_THAT(err.Text(), HasSubstr("refused DELETE on media"));
  EXPECT_TRUE(lib->repo->FindMediaByLocalReference(lib->ctx, "/pictures/y.jpg"));
  // One log entry shows that the second deletion was not attempted; the surviving row alone would
  // not, as the trigger would have refused that deletion too.
  EXPECT_EQ(LinesWith("failed to delete local item from DB").size(), 1u);
}

}  // namespace
}  // namespace orvanta::core
