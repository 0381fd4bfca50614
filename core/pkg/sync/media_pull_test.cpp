/*
 * Runs the media pull against a fake service and a real library database. Each test seals items
 * onto the fake, pulls, and reads the outcome from the tables, the requests the fake received, the
 * log, the observer's calls and the progress reports. MediaPullTest holds the helpers for this;
 * MediaUpdateTest and FacePullTest build a prepared starting state on it. The first pull of a
 * library has an empty cursor, tells the observer nothing and looks nothing up, so tests of later
 * behaviour pull once before they make their change. An item already pulled needs a new change
 * time on the fake to be listed again.
 */
#include "sync/media_pull.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "cache/key.h"
#include "crypto/envelope.h"
#include "crypto/keys.h"
#include "sync/remote_sync.h"
#include "sync/service_testing.h"
#include "utils/reader.h"

namespace orvanta::sync {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Every call of the media observer, as "added 3", "removed 3", "state 3 1", "like 3 1", "hide 3 0".
class RecordingObserver final : public MediaObserver {
 public:
  std::string Identifier() const override { return "recording"; }
  void MediaAdded(const db::Medium& m) override { add(fmt::format("added {}", m.ID)); }
  void MediaHideChanged(int64_t id, bool hidden) override { add(fmt::format("hide {} {:d}", id, hidden)); }
  void MediaLikeChanged(int64_t id, bool liked) override { add(fmt::format("like {} {:d}", id, liked)); }
  void MediaRemoved(int64_t id) override { add(fmt::format("removed {}", id)); }
  void MediaStateUpdated(int64_t id, db::MediaState state) override {
    // Printed as a number, so Uploaded reads "state 3 1" for medium 3.
    add(fmt::format("state {} {}", id, std::to_underlying(state)));
  }

  // Returns a copy taken under the lock, since observers may be called from several threads.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class MediaPullTest : public service_testing::ServiceFixture {
 protected:
  // The same picture each time apart from name, labels and faces, so that tests can compare
  // against fixed values.
  static api::MediaMetaData Meta(const std::string& name, std::vector<api::ID> labels = {},
                                 std::vector<api::FaceEmbedding> faces = {}) {
    api::MediaMetaData md;
    md.Name = name;
    md.Width = 4000;
    md.Height = 3000;
    md.FileSize = 1234;
    // The last argument is the offset in seconds: 7200 makes this 18:30:05+02:00.
    md.Timestamp = Time::Date(2023, 7, 14, 18, 30, 5, 0, 7200);
    md.SHA1Hash = std::vector<uint8_t>(20, 0xab);
    // The top bit is set, so the value turns negative as a signed 64-bit column and a lossy
    // conversion would show.
    md.XXH3Hash = 0xfedcba9876543210u;
    md.SearchLabels = std::move(labels);
    md.FaceEmbeddings = std::move(faces);
    return md;
  }

  // An item on the fake, sealed as the client seals it; its service id.
  int64_t AddRemote(const api::MediaMetaData& md, fake::FakeMedia m = {}) {
    auto keys = fake.WithState([&](fake::FakeState& s) { return fake::AddSealedMedia(s, account, m, md); });
    EXPECT_OK(keys);
    // 0 after a failed seal; the failure itself has been recorded by the line above.
    return keys ? keys->mediaId : 0;
  }
  // Changes an item on the fake as the service would: a new change time and version.
  template <class F>
  void ChangeRemote(int64_t id, F&& change) {
    fake.WithState([&](fake::FakeState& s) {
      fake::FakeMedia& m = s.media.media.at(id);
      change(m);
      // The two steps do different work: the version makes the pull overwrite the record, the
      // change time makes the service list the item again.
      ++m.version;
      m.updatedAt = s.sync.Tick();
    });
  }
  // Seals md with the item's media key as its new metadata, with a new version unless told.
  void SetRemoteMetadata(int64_t id, const api::MediaMetaData& md, bool newVersion = true) {
    // The item keeps its media key, so only the sealed metadata changes and the pull can open it
    // as before.
    auto key = MediaKey(id);
    auto encoded = db::EncodeMetaData(md);
    ASSERT_OK(encoded);
    auto sealed = crypto::Encrypt(*encoded, key);
    ASSERT_OK(sealed);
    auto seal = [&](fake::FakeMedia& m) { m.cryMeta.assign(sealed->begin(), sealed->end()); };
    if (newVersion) {
      ChangeRemote(id, seal);
      return;
    }
    // Moves the change time without the version: the entry is listed again, but its record counts
    // as unchanged.
    fake.WithState([&](fake::FakeState& st) {
      seal(st.media.media.at(id));
      st.media.media.at(id).updatedAt = st.sync.Tick();
    });
  }
  std::vector<uint8_t> MediaKey(int64_t id) {
    const fake::FakeMedia m = fake.WithState([&](fake::FakeState& s) { return s.media.media.at(id); });
    auto opened = fake::OpenFakeMedia(account, m);
    EXPECT_OK(opened);
    return opened ? opened->mediaKey : std::vector<uint8_t>{};
  }

  // The media pull under the sync lock, as the pull runs it; the progress it reported.
  Result<RemoteSyncStats> Pull(MediaObserver* o, const Context& c) {
    // Begins as a failure, so that a pull whose body never ran cannot pass for a successful one.
    Result<RemoteSyncStats> stats = Fail(Error("not run"));
    Error err = service->WithSyncLock(c, [&] {
      // The pull's own error travels in stats, while err stands for the lock. The progress reports
      // pile up over all pulls of a test.
      stats = service->SyncRemoteMediaChanges(
          c, o, [&](int64_t added, int64_t labels, int64_t faces) { progress.emplace_back(added, labels, faces); });
      return Error();
    });
    if (err) return Fail(err);
    return stats;
  }
  Result<RemoteSyncStats> Pull(MediaObserver* o) { return Pull(o, ctx); }
  Result<RemoteSyncStats> Pull() { return Pull(&observer, ctx); }

  db::Medium Local(int64_t remoteId) {
    auto m = repo->FindMediaByRemoteId(ctx, api::ID(remoteId));
    // A missing medium is recorded as a failure but does not stop the test, which goes on with an
    // empty record.
    EXPECT_TRUE(m.has_value()) << "no medium with service id " << remoteId;
    return m.value_or(db::Medium{});
  }
  int64_t MediaRows() { return Scalar<int64_t>("SELECT count(*) FROM media"); }
  std::vector<int64_t> LabelsOf(int64_t mediaId) {
    // Includes labels the library made itself, such as dates, not just those from the service.
    return Column<int64_t>("SELECT label_id FROM search_label_media WHERE media_id = ? ORDER BY label_id", mediaId);
  }
  // The texts of the medium's date labels, sorted.
  std::vector<std::string> DateLabelsOf(int64_t mediaId) {
    return Column<std::string>(
        "SELECT l.text FROM search_label l JOIN search_label_media r ON r.label_id = l.id "
        "WHERE r.media_id = ? AND l.label_type = 0 ORDER BY l.text",
        mediaId);
  }
  std::vector<std::string> MediaRequests() {
    std::vector<std::string> out;
    for (const auto& r : fake.RequestsTo("GET", "/api/v1/sync/media")) out.push_back(r.query);
    return out;
  }
  // The fake's own limit, far below the 2000 the client asks for, so that a few items make several
  // pages.
  void SetPageSize(int n) {
    fake.WithState([&](fake::FakeState& s) { s.sync.pageSize = n; });
  }

  RecordingObserver observer;
  std::vector<std::tuple<int64_t, int64_t, int64_t>> progress;
};

// Opens a good entry and checks every copied field, then breaks one sealed part at a time and
// checks that the message names the step and the service id.
TEST(DecryptMediaFromApiTest, OpensKeyAndMetadataOrNamesWhatFailed) {
  const auto collectionKey = crypto::NewKey();
  const auto mediaKey = crypto::NewKey();
  const std::vector<uint8_t> record = {1, 2, 3};
  auto seal = [](const std::vector<uint8_t>& data, const std::vector<uint8_t>& key) {
    auto sealed = crypto::Encrypt(data, key);
    EXPECT_OK(sealed);
    return sealed.value_or(std::vector<uint8_t>{});
  };
  api::MediaWithKey entry;
  entry.Id = api::ID(4242);
  // Values other than the defaults, so that a field left out of the copy would show.
  entry.Status = api::MediaStatus::Trashed;
  entry.Version = 7;
  entry.Format = 2;
  entry.Type = api::MediaType::Video;
  entry.Liked = true;
  entry.CryKey = seal(mediaKey, collectionKey);
  entry.CryMeta = seal(record, mediaKey);

  auto opened = DecryptMediaFromApi(collectionKey, entry);
  ASSERT_OK(opened);
  EXPECT_EQ(opened->Id, api::ID(4242));
  EXPECT_EQ(opened->Status, api::MediaStatus::Trashed);
  EXPECT_EQ(opened->Version, 7);
  EXPECT_EQ(opened->Format, 2);
  EXPECT_EQ(opened->Type, api::MediaType::Video);
  EXPECT_TRUE(opened->Liked);
  // Left false beside a true Liked, which would reveal the two being swapped.
  EXPECT_FALSE(opened->Hidden);
  EXPECT_EQ(opened->Key, mediaKey);
  EXPECT_EQ(opened->MetaData, record);

  // The first case fails at the key and does not reach the metadata; the other two open the key
  // and fail after it.
  const struct {
    const char* name;
    std::vector<uint8_t> key, meta;
    const char* text;
  } cases[] = {
      {"key sealed with another key", seal(mediaKey, crypto::NewKey()), entry.CryMeta,
       "error decrypting collectionKey for media 4242: message authentication failed"},
      {"metadata sealed with another key", entry.CryKey, seal(record, crypto::NewKey()),
       "error decrypting metadata for media 4242: message authentication failed"},
      {"no metadata", entry.CryKey, {}, "error decrypting metadata for media 4242: invalid data to decrypt"},
  };
  for (const auto& c : cases) {
    api::MediaWithKey broken = entry;
    broken.CryKey = c.key;
    broken.CryMeta = c.meta;
    auto r = DecryptMediaFromApi(collectionKey, broken);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
  }
}

// Covers both ways of inserting: the batch of a first pull, then single entries in a later one.
TEST_F(MediaPullTest, NewMediaAreInsertedWithTheServicesFieldsAndTold) {
  const int64_t photo = AddRemote(Meta("IMG_1.JPG"), {.version = 3, .format = 1, .liked = true});
  const int64_t video = AddRemote(Meta("MOV_2.MP4"), {.type = 1, .hidden = true});
  const int64_t trashed = AddRemote(Meta("IMG_3.JPG"), {.status = 2});
  ASSERT_OK(Pull());  // a first pull
  // Three media were stored, yet a first pull reports none of them.
  EXPECT_THAT(observer.Calls(), IsEmpty());

  // A later pull tells the observer of new media in a state below 2.
  const int64_t later = AddRemote(Meta("IMG_4.JPG"));
  const int64_t laterTrashed = AddRemote(Meta("IMG_5.JPG"), {.status = 2});
  auto stats = Pull();
  ASSERT_OK(stats);
  // Both new media count as added although the observer hears of one: the other arrived trashed.
  EXPECT_EQ(stats->String(), "Added: 2, Deleted: 0, Updated: 0, Recieved: 2, Failed: 0, Faces: 0, Labels: 0");
  EXPECT_THAT(observer.Calls(), ElementsAre(fmt::format("added {}", Local(later).ID)));
  EXPECT_EQ(Local(laterTrashed).State, db::MediaState::Trashed);

  const db::Medium p = Local(photo);
  EXPECT_EQ(p.FileName, "IMG_1.JPG");
  EXPECT_EQ(p.Version, 3);
  EXPECT_EQ(p.Format, 1);
  EXPECT_EQ(p.Liked, 1);
  EXPECT_EQ(p.Hidden, 0);
  EXPECT_EQ(p.State, db::MediaState::Uploaded);
  EXPECT_EQ(p.Dirty, 0);
  EXPECT_EQ(p.Key, MediaKey(photo));
  EXPECT_EQ(p.Sha1, std::vector<uint8_t>(20, 0xab));
  // The same 64 bits, read as a signed number.
  EXPECT_EQ(p.Xxh3, static_cast<int64_t>(0xfedcba9876543210u));
  EXPECT_EQ(p.LocalSize, 1234);
  ASSERT_TRUE(p.Ts.has_value());
  EXPECT_EQ(p.Ts->RFC3339(), "2023-07-14T18:30:05+02:00");
  EXPECT_EQ(Local(video).Type, 1);
  EXPECT_EQ(Local(video).Hidden, 1);
  EXPECT_EQ(Local(trashed).State, db::MediaState::Trashed);
  // Stored with the metadata's capture time: the date labels are left to the indexing after the
  // pull.
  EXPECT_THAT(DateLabelsOf(p.ID), IsEmpty());
}

TEST_F(MediaPullTest, AFirstPullTellsNoAdditionsAndLogsThePageAndTheTotal) {
  AddRemote(Meta("IMG_1.JPG"));
  AddRemote(Meta("IMG_2.JPG"));
  auto stats = Pull();
  ASSERT_OK(stats);
  EXPECT_EQ(stats->Added, 2);
  EXPECT_EQ(stats->ItemsReceived, 2);
  EXPECT_THAT(observer.Calls(), IsEmpty());
  EXPECT_EQ(MediaRows(), 2);
  EXPECT_THAT(LinesWith("msg=/sync/media"), ElementsAre(MatchesRegex("level=DEBUG msg=/sync/media duration=[0-9]+ms "
                                                                     "count=2 nextCursor=.+")));
  EXPECT_THAT(LinesWith("remote sync took"),
              ElementsAre(MatchesRegex("level=INFO msg=\"remote sync took\" duration=[0-9]+ms stats=\"Added: 2, "
                                       "Deleted: 0, Updated: 0, Recieved: 2, Failed: 0, Faces: 0, Labels: 0\"")));
  // Three reports for the single page, all alike because no face or label followed the two media.
  EXPECT_EQ(progress, (std::vector<std::tuple<int64_t, int64_t, int64_t>>{{2, 0, 0}, {2, 0, 0}, {2, 0, 0}}));
}

// Two entries that are received and then passed over without an error: one without a sealed key,
// and one deleted before this library ever saw it.
TEST_F(MediaPullTest, EntriesThatChangeNothing) {
  const int64_t kept = AddRemote(Meta("IMG_1.JPG"));
  ASSERT_OK(Pull());
  const int64_t keyless = AddRemote(Meta("IMG_2.JPG"));
  // The item stays on the listing, but the pull has nothing to open it with.
  fake.WithState([&](fake::FakeState& s) { s.media.media.at(keyless).cryKey.clear(); });
  // Status 3 is the service's deleted state.
  const int64_t goneBeforeSeen = AddRemote(Meta("IMG_3.JPG"), {.status = 3});
  // Drops the first pull's lines, so that the check for errors below speaks of the second pull.
  log.writer->Clear();

  auto stats = Pull();
  ASSERT_OK(stats);
  EXPECT_EQ(stats->String(), "Added: 0, Deleted: 0, Updated: 0, Recieved: 2, Failed: 0, Faces: 0, Labels: 0");
  EXPECT_EQ(MediaRows(), 1);
  EXPECT_EQ(Local(kept).FileName, "IMG_1.JPG");
  EXPECT_THAT(observer.Calls(), IsEmpty());
  EXPECT_THAT(LinesWith("level=ERROR"), IsEmpty());
  (void)goneBeforeSeen;
}

// The medium is pulled and given a cached file first, so that the deletion has a record, a file
// and a cache row to remove.
TEST_F(MediaPullTest, ADeletedEntryDeletesTheMediumAndItsCachedFiles) {
  const int64_t gone = AddRemote(Meta("IMG_1.JPG"));
  const int64_t stays = AddRemote(Meta("IMG_2.JPG"));
  ASSERT_OK(Pull());
  // Kept from before the deletion, because the local id cannot be looked up afterwards.
  const db::Medium m = Local(gone);
  const cache::Key thumb = cache::NewPhotoRepKey("250h", m.ID);
  std::vector<uint8_t> bytes(100, 7);
  BytesReader reader(bytes);
  ASSERT_OK(accessCache->Put(thumb, reader));
  ASSERT_TRUE(accessCache->Has(thumb));
  ChangeRemote(gone, [](fake::FakeMedia& f) { f.status = 3; });

  auto stats = Pull();
  ASSERT_OK(stats);
  EXPECT_EQ(stats->String(), "Added: 0, Deleted: 1, Updated: 0, Recieved: 1, Failed: 0, Faces: 0, Labels: 0");
  EXPECT_FALSE(repo->FindMediaByRemoteId(ctx, api::ID(gone)).has_value());
  EXPECT_FALSE(accessCache->Has(thumb));
  // Besides the file, the cache's rows that refer to the medium must be gone.
  auto rows = repo->CacheGetAllByReference(ctx, m.ID);
  ASSERT_OK(rows);
  EXPECT_THAT(*rows, IsEmpty());
  EXPECT_THAT(observer.Calls(), ElementsAre(fmt::format("removed {}", m.ID)));
  EXPECT_EQ(Local(stays).State, db::MediaState::Uploaded);
}

// Four media pulled, then changed on the service: a like and hide (and format), a trash (and an
// unlike), a restore of what was trashed here, and a change without a new version.
class MediaUpdateTest : public MediaPullTest {
 protected:
  void SetUp() override {
    MediaPullTest::SetUp();
    liked = AddRemote(Meta("IMG_1.JPG"));
    trashed = AddRemote(Meta("IMG_2.JPG"), {.liked = true});
    restored = AddRemote(Meta("IMG_3.JPG"));
    same = AddRemote(Meta("IMG_4.JPG"));
    // A first pull, so the observer has heard nothing when a test begins.
    ASSERT_OK(Pull());
    // Set in the database alone: the service still has status 1, which the next new version brings
    // back.
    MustExec("UPDATE media SET state = 2 WHERE id = ?", Local(restored).ID);  // trashed here
    ChangeRemote(liked, [](fake::FakeMedia& f) {
      f.liked = true;
      f.hidden = true;
      f.format = 3;
    });
    ChangeRemote(trashed, [](fake::FakeMedia& f) {
      f.status = 2;
      f.liked = false;
    });
    // Nothing but the version and change time moves, so any difference the pull finds comes from
    // the local state.
    ChangeRemote(restored, [](fake::FakeMedia&) {});
    // A like without a new version: the entry is listed, but must not be written.
    fake.WithState([&](fake::FakeState& st) {
      st.media.media.at(same).liked = true;
      st.media.media.at(same).updatedAt = st.sync.Tick();
    });
  }

  // Four entries are received and three updated. The fourth has an equal version, so its like does
  // not reach the record.
  void ExpectRecordsUpdated(const RemoteSyncStats& stats) {
    EXPECT_EQ(stats.Updated, 3);
    EXPECT_EQ(stats.ItemsReceived, 4);
    EXPECT_EQ(Local(liked).Liked, 1);
    EXPECT_EQ(Local(liked).Hidden, 1);
    EXPECT_EQ(Local(liked).Format, 3);
    EXPECT_EQ(Local(liked).Version, 2);
    EXPECT_EQ(Local(trashed).State, db::MediaState::Trashed);
    EXPECT_EQ(Local(trashed).Liked, 0);
    EXPECT_EQ(Local(restored).State, db::MediaState::Uploaded);
    EXPECT_EQ(Local(same).Liked, 0);  // the same version: not written
  }

  int64_t liked = 0, trashed = 0, restored = 0, same = 0;
};

TEST_F(MediaUpdateTest, ANewVersionOverwritesTheRecordAndTellsWhatChanged) {
  auto stats = Pull();
  ASSERT_OK(stats);
  ExpectRecordsUpdated(*stats);
  const int64_t l = Local(liked).ID, t = Local(trashed).ID, r = Local(restored).ID;
  // In the order the items were changed on the service, and for each item the state before the
  // like and the like before the hide. The trashed medium is told as removed, not as a state, and
  // its unlike is still told.
  EXPECT_THAT(observer.Calls(),
              ElementsAre(fmt::format("like {} 1", l), fmt::format("hide {} 1", l), fmt::format("removed {}", t),
                          fmt::format("like {} 0", t), fmt::format("state {} 1", r)));
}

TEST_F(MediaUpdateTest, WithoutAnObserverTheSameRecordsAreStored) {
  // The observer is optional; the same statistics and records must come out without one.
  auto stats = Pull(nullptr);
  ASSERT_OK(stats);
  ExpectRecordsUpdated(*stats);
  EXPECT_THAT(observer.Calls(), IsEmpty());
}

// An entry with an unchanged version leaves the record alone, but its labels, faces and capture
// time are still compared with the library.
TEST_F(MediaPullTest, AnEqualVersionCollectsLabelsAndFacesAndRebuildsMovedDates) {
  const int64_t beach = AddLabel("beach", "801");
  const int64_t anna = AddPerson("Anna", "9001");
  const int64_t id = AddRemote(Meta("IMG_1.JPG"));
  ASSERT_OK(Pull());
  const db::Medium m = Local(id);
  // Switched on after the first pull, so the face can arrive through the second one alone.
  ASSERT_OK(repo->SetFeatureEnabled(ctx, "face_sync", true));
  // Here: another name and a capture time an hour off (both not written by an equal version).
  MustExec("UPDATE media SET file_name = 'here.jpg', ts = '2023-07-14 19:30:05+02:00' WHERE id = ?", m.ID);
  ASSERT_OK(repo->InsertSearchLabelMediaRemote(ctx, AddLabel("1999", std::nullopt, 0), m.ID));  // a stale date
  api::FaceEmbedding face = MetadataFace(11);
  face.ClusterId = api::ID(9001);
  // The false keeps the version, which is what the whole test turns on.
  SetRemoteMetadata(id, Meta("IMG_1.JPG", {api::ID(801)}, {face}), false);

  auto stats = Pull();
  ASSERT_OK(stats);
  // Updated stays 0 while a face and a label are added.
  EXPECT_EQ(stats->String(), "Added: 0, Deleted: 0, Updated: 0, Recieved: 1, Failed: 0, Faces: 1, Labels: 1");
  // The local name survives, which shows that the record was not written.
  EXPECT_EQ(Local(id).FileName, "here.jpg");
  EXPECT_THAT(LabelsOf(m.ID), Contains(beach));
  EXPECT_EQ(Scalar<int64_t>("SELECT cluster_id FROM face_embeddings WHERE id = 11"), anna);
  // The stored 19:30:05 differs from the metadata's 18:30:05, so the date labels are purged and
  // built again: 1999 goes, and the parts of 14 July 2023 appear.
  EXPECT_THAT(DateLabelsOf(m.ID), AllOf(Contains("2023"), Contains("14.07.2023"), Not(Contains("1999"))));
}

// Three media name an unknown and a known label, spread over pages of two and one. The single
// warning shows that a miss is remembered across pages.
TEST_F(MediaPullTest, AMissingLabelIsLookedUpOnceAPull) {
  const int64_t beach = AddLabel("beach", "801");
  SetPageSize(2);
  for (int i = 0; i < 3; ++i) AddRemote(Meta(fmt::format("IMG_{}.JPG", i), {api::ID(777), api::ID(801)}));
  auto stats = Pull();
  ASSERT_OK(stats);
  // One relation for each medium with the known label; the unknown 777 adds none.
  EXPECT_EQ(stats->LabelsAdded, 3);
  EXPECT_THAT(LinesWith("search label with remote id not found in local db"),
              ElementsAre(MatchesRegex("level=WARN msg=\"search label with remote id not found in local db\" "
                                       "remoteId=777 mediaId=[0-9]+")));
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM search_label_media WHERE label_id = ?", beach), 3);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM search_label_media"), 3);
}

TEST_F(MediaPullTest, OnlyMediaInState0Or1GetLabelsAndFaces) {
  AddLabel("beach", "801");
  ASSERT_OK(repo->SetFeatureEnabled(ctx, "face_sync", true));
  // Face ids are 10 plus the number, so the row that lands tells which medium it came from.
  const auto md = [](int i) { return Meta(fmt::format("IMG_{}.JPG", i), {api::ID(801)}, {MetadataFace(10 + i)}); };
  // Known media whose local state is not 0 or 1 and new media that arrive trashed.
  const int64_t trashedHere = AddRemote(Meta("IMG_0.JPG"));
  const int64_t deletedHere = AddRemote(Meta("IMG_1.JPG"));
  const int64_t queuedHere = AddRemote(Meta("IMG_2.JPG"));
  ASSERT_OK(Pull());
  // Set in the database, as the service cannot send these local states itself for an uploaded
  // item.
  MustExec("UPDATE media SET state = 2 WHERE id = ?", Local(trashedHere).ID);
  MustExec("UPDATE media SET state = 3 WHERE id = ?", Local(deletedHere).ID);
  MustExec("UPDATE media SET state = -5 WHERE id = ?", Local(queuedHere).ID);
  int i = 0;
  // Each gets a new version with status 1, so the records are updated, but the state held before
  // the update decides, and no labels or faces are gathered.
  for (int64_t id : {trashedHere, deletedHere, queuedHere}) SetRemoteMetadata(id, md(i++));
  AddRemote(md(3), {.status = 2});
  const int64_t onService = AddRemote(md(4));

  auto stats = Pull();
  ASSERT_OK(stats);
  EXPECT_EQ(stats->ItemsReceived, 5);
  EXPECT_EQ(stats->Failed, 0);
  EXPECT_THAT(Column<int64_t>("SELECT media_id FROM search_label_media"), ElementsAre(Local(onService).ID));
  // Face 14 belongs to number 4, the one medium that was new and not trashed.
  EXPECT_THAT(Column<int64_t>("SELECT id FROM face_embeddings"), ElementsAre(14));
}

TEST_F(MediaPullTest, EveryPageStoresItsCursorAndTheLastEndsThePull) {
  SetPageSize(2);
  for (int i = 0; i < 3; ++i) AddRemote(Meta(fmt::format("IMG_{}.JPG", i)));
  auto stats = Pull();
  ASSERT_OK(stats);
  EXPECT_EQ(stats->Added, 3);
  // Pages of two and one: two requests, and none after the page that says it is the last.
  ASSERT_THAT(MediaRequests(), SizeIs(2));
  EXPECT_THAT(MediaRequests()[0], StartsWith("cursor=&sortField=updatedAt&sortDirection=asc&count=2000"));
  // The second page was asked for with the first page's cursor, and the last page's is stored.
  const std::string firstCursor = MediaRequests()[1].substr(7, MediaRequests()[1].find('&') - 7);
  // Cut from the query after the seven characters of "cursor=" and still escaped, which is why the
  // stored cursor is escaped before the comparison.
  EXPECT_FALSE(firstCursor.empty());
  EXPECT_NE(api::QueryEscape(repo->GetUpdateMediaCursor(ctx)), firstCursor);
  EXPECT_EQ(progress.size(), 6u);  // three reports per page
  // Two pages but one line, as the first request alone is logged.
  EXPECT_THAT(LinesWith("msg=/sync/media"), SizeIs(1));

  // Nothing new: one request from the stored cursor, which stays.
  const std::string stored = repo->GetUpdateMediaCursor(ctx);
  ASSERT_OK(Pull());
  ASSERT_THAT(MediaRequests(), SizeIs(3));
  EXPECT_THAT(MediaRequests()[2], StartsWith("cursor=" + api::QueryEscape(stored) + "&"));
  EXPECT_EQ(repo->GetUpdateMediaCursor(ctx), stored);
}

// Empties the cursor of a library that already holds media. Inserting them again hits the
// constraint, and the pull must find the held records instead of failing or doubling them.
TEST_F(MediaPullTest, AFirstPullFindsMediaTheLibraryHoldsThroughTheConstraint) {
  const int64_t a = AddRemote(Meta("IMG_1.JPG"));
  const int64_t b = AddRemote(Meta("IMG_2.JPG"));
  ASSERT_OK(Pull());
  const int64_t idA = Local(a).ID;
  const int64_t c = AddRemote(Meta("IMG_3.JPG"));
  const int64_t deleted = AddRemote(Meta("IMG_4.JPG"));
  ASSERT_OK(Pull());
  ChangeRemote(deleted, [](fake::FakeMedia& f) { f.status = 3; });
  const int64_t d = AddRemote(Meta("IMG_5.JPG"));
  ASSERT_OK(repo->SetUpdateMediaCursor(ctx, ""));  // the cursor removed: a first pull again
  // The second pull told two additions, which must not mix with this one's.
  observer.Clear();
  log.writer->Clear();

  auto stats = Pull();
  ASSERT_OK(stats);
  // Only the medium stored by this pull counts as added; the deleted entry is skipped: no lookup
  // in a first pull.
  EXPECT_EQ(stats->String(), "Added: 1, Deleted: 0, Updated: 0, Recieved: 5, Failed: 0, Faces: 0, Labels: 0");
  EXPECT_THAT(observer.Calls(), IsEmpty());
  // Four media were held and one is new.
  EXPECT_EQ(MediaRows(), 5);
  EXPECT_EQ(Local(a).ID, idA);
  // The entry says deleted, but a first pull passes it over, so the held record keeps its state.
  EXPECT_EQ(Local(deleted).State, db::MediaState::Uploaded);
  EXPECT_EQ(Local(d).FileName, "IMG_5.JPG");
  // One line for each of the three held media that were not deleted on the service.
  EXPECT_THAT(LinesWith("skipping insert of media item that has already been synced in login sync"), SizeIs(3));
  EXPECT_THAT(LinesWith("level=ERROR"), IsEmpty());
  (void)b;
  (void)c;
}

TEST_F(MediaPullTest, AFailingPageEndsThePullAndTheNextStartsThere) {
  SetPageSize(2);
  for (int i = 0; i < 6; ++i) AddRemote(Meta(fmt::format("IMG_{}.JPG", i)));
  // Lets two requests through and answers the third with an error, once.
  fake.Inject("GET", "/api/v1/sync/media", fake::Injection::Answer(500, "down").Skip(2).Times(1));

  auto stats = Pull();
  ASSERT_FALSE(stats);
  EXPECT_TRUE(Is(stats.error(), ErrorKind::RestStatus)) << stats.error().Text();
  // The two pages before the failure stay stored.
  EXPECT_EQ(MediaRows(), 4);
  const std::vector<std::string> failed = MediaRequests();
  ASSERT_THAT(failed, SizeIs(3));

  auto again = Pull();
  ASSERT_OK(again);
  // The second pull goes on with the last two media instead of starting over.
  EXPECT_EQ(again->Added, 2);
  EXPECT_EQ(MediaRows(), 6);
  ASSERT_THAT(MediaRequests(), SizeIs(4));
  EXPECT_EQ(MediaRequests()[3], failed[2]);  // the third page asked for again
}

TEST_F(MediaPullTest, AnEntryThatFailsIsLoggedCountedAndPassed) {
  const int64_t broken = AddRemote(Meta("IMG_1.JPG"));
  const int64_t fine = AddRemote(Meta("IMG_2.JPG"));
  fake.WithState([&](fake::FakeState& st) {
    // Sealed with a key that belongs to no item: the media key still opens, and the metadata step
    // is the one that fails.
    auto sealed = crypto::Encrypt(std::vector<uint8_t>{1, 2, 3}, crypto::NewKey());
    st.media.media.at(broken).cryMeta.assign(sealed->begin(), sealed->end());
  });
  auto stats = Pull();
  ASSERT_OK(stats);
  EXPECT_EQ(stats->String(), "Added: 1, Deleted: 0, Updated: 0, Recieved: 2, Failed: 1, Faces: 0, Labels: 0");
  EXPECT_THAT(LinesWith("level=ERROR"),
              ElementsAre(fmt::format("level=ERROR msg=\"failed to process remote media item\" id={} "
                                      "err=\"error decrypting metadata for media {}: message authentication failed\"",
                                      broken, broken)));
  EXPECT_EQ(Local(fine).FileName, "IMG_2.JPG");
  EXPECT_FALSE(repo->GetUpdateMediaCursor(ctx).empty());  // the cursor moves past it
}

// A first pull stores a page in one transaction. When that fails as a whole, nothing of the page
// is there: the pull ends before the page's cursor moves and the next pull asks for the page
// again. A record that fails alone costs its entry alone. Added counts what was stored.
TEST_F(MediaPullTest, AFirstPullPageThatFailsAsAWholeIsAskedForAgain) {
  for (int i = 1; i <= 3; ++i) AddRemote(Meta(fmt::format("IMG_{}.JPG", i)));
  // ROLLBACK ends the whole transaction in SQLite, so one record takes its page down with it.
  MustExec("CREATE TRIGGER lost_page BEFORE INSERT ON media WHEN NEW.file_name = 'IMG_2.JPG' "
           "BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END");

  auto failed = Pull();

  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), StartsWith("store page of remote media: "));
  // The first record was inserted before the trigger fired and must be gone as well.
  EXPECT_EQ(MediaRows(), 0);
  EXPECT_EQ(repo->GetUpdateMediaCursor(ctx), "");
  EXPECT_THAT(LinesWith("remote sync took"), IsEmpty());

  MustExec("DROP TRIGGER lost_page");
  // ABORT undoes the one statement and leaves the transaction open, so the records around it are
  // kept.
  MustExec("CREATE TRIGGER bad_entry BEFORE INSERT ON media WHEN NEW.file_name = 'IMG_2.JPG' "
           "BEGIN SELECT RAISE(ABORT, 'bad entry'); END");
  auto stats = Pull();

  ASSERT_OK(stats);
  // Three received: two stored, one failed.
  EXPECT_EQ(stats->String(), "Added: 2, Deleted: 0, Updated: 0, Recieved: 3, Failed: 1, Faces: 0, Labels: 0");
  ASSERT_THAT(MediaRequests(), SizeIs(2));
  EXPECT_EQ(MediaRequests()[1], MediaRequests()[0]) << "the same page asked for again";
  EXPECT_EQ(MediaRows(), 2);
  EXPECT_THAT(LinesWith("bad entry"), SizeIs(1));
  EXPECT_FALSE(repo->GetUpdateMediaCursor(ctx).empty()) << "the cursor moves past one bad entry";
}

TEST_F(MediaPullTest, AFailedStoreEndsThePullWithoutThePagesCursor) {
  AddLabel("beach", "801");
  AddRemote(Meta("IMG_1.JPG", {api::ID(801)}));
  // Lets the media be stored and makes the label step that follows fail.
  MustExec("DROP TABLE search_label_media");
  auto stats = Pull();
  ASSERT_FALSE(stats);
  EXPECT_THAT(stats.error().Text(), StartsWith("error inserting search label relations: "));
  // Still empty, so the next pull asks for this page again and collects the labels then.
  EXPECT_EQ(repo->GetUpdateMediaCursor(ctx), "");
  EXPECT_EQ(MediaRows(), 1);  // the record stays; the page is read again next time
  EXPECT_THAT(LinesWith("remote sync took"), IsEmpty());
}

TEST_F(MediaPullTest, ACancelledPullStopsBeforeTheNextEntry) {
  AddRemote(Meta("IMG_1.JPG"));
  // Needed because additions are told in later pulls and not in a first one, and the cancelling
  // hangs on such a call.
  ASSERT_OK(Pull());
  const std::string cursor = repo->GetUpdateMediaCursor(ctx);
  AddRemote(Meta("IMG_2.JPG"));
  AddRemote(Meta("IMG_3.JPG"));
  auto [cancellable, cancel] = WithCancel(ctx);
  // Cancels the pull when it tells its first addition.
  struct CancelOnAdd final : MediaObserver {
    // Called in the middle of an entry, after its record has been stored.
    std::function<void()> cancel;
    std::string Identifier() const override { return "cancel"; }
    void MediaAdded(const db::Medium&) override { cancel(); }
    void MediaHideChanged(int64_t, bool) override {}
    void MediaLikeChanged(int64_t, bool) override {}
    void MediaRemoved(int64_t) override {}
    void MediaStateUpdated(int64_t, db::MediaState) override {}
  } o;
  o.cancel = cancel;

  auto stats = Pull(&o, cancellable);
  ASSERT_FALSE(stats);
  EXPECT_TRUE(Is(stats.error(), ErrorKind::Cancelled)) << stats.error().Text();
  // The earlier medium and the one being added; the third entry was not begun.
  EXPECT_EQ(MediaRows(), 2);
  EXPECT_EQ(repo->GetUpdateMediaCursor(ctx), cursor);
  // The entry during which the pull was cancelled is not logged as a failure.
  EXPECT_THAT(LinesWith("level=ERROR"), IsEmpty());
}

// The metadata swaps one label for another, while the library has added three of its own. This
// shows which of those outlive a pull.
TEST_F(MediaPullTest, TheLabelsOfAKnownMediumFollowItsMetadata) {
  const int64_t beach = AddLabel("beach", "801");
  const int64_t dog = AddLabel("dog", "802");
  const int64_t cat = AddLabel("cat", "803");
  const int64_t id = AddRemote(Meta("IMG_1.JPG", {api::ID(801), api::ID(802)}));
  ASSERT_OK(Pull());
  const int64_t m = Local(id).ID;
  ASSERT_THAT(LabelsOf(m), ElementsAre(beach, dog));
  // Labels of this library's own: a date, the empty keyword placeholder, a place not sent yet.
  const int64_t year = AddLabel("2023", std::nullopt, 0);
  // Type 6 with an empty text, the one kind of keyword label that is kept although the metadata
  // does not name it.
  const int64_t placeholder = AddLabel("", std::nullopt, 6);
  const int64_t place = AddLabel("Vienna", std::nullopt, 1);
  for (int64_t l : {year, placeholder, place}) ASSERT_OK(repo->InsertSearchLabelMediaRemote(ctx, l, m));
  SetRemoteMetadata(id, Meta("IMG_1.JPG", {api::ID(801), api::ID(803)}));
  log.writer->Clear();

  auto stats = Pull();
  ASSERT_OK(stats);
  // Only the cat is new; the beach was there before.
  EXPECT_EQ(stats->LabelsAdded, 1);
  // The dog and the unsent place are removed, the date and the placeholder stay, which makes the
  // two removals in the log line.
  EXPECT_THAT(LabelsOf(m), UnorderedElementsAre(beach, cat, year, placeholder));
  EXPECT_THAT(LinesWith("search label media insertions took"),
              ElementsAre(MatchesRegex(".*duration=[0-9]+ms inserted=1 removed=2")));
  (void)dog;
}

// Faces on a pulled medium: one in a known person, excluded from another and from one this library
// does not know, on the rendition; one in no person; one in an unknown person on a representation
// number this client does not know.
class FacePullTest : public MediaPullTest {
 protected:
  void SetUp() override {
    MediaPullTest::SetUp();
    anna = AddPerson("Anna", "9001");
    ben = AddPerson("Ben", "9002");
    api::FaceEmbedding known = MetadataFace(11);
    known.ClusterId = api::ID(9001);
    // One exclusion the library can resolve and one it cannot; the second must not cost the first.
    known.ExcludedClusterIds = {api::ID(9002), api::ID(9999)};
    // Stored under the name 1920le, while the 5 further down has no name and is stored as empty
    // text.
    known.Representation = 1;
    known.IsCorePoint = true;
    api::FaceEmbedding unknownPerson = MetadataFace(13);
    unknownPerson.ClusterId = api::ID(9999);
    unknownPerson.Representation = 5;
    md = Meta("IMG_1.JPG", {}, {known, MetadataFace(12), unknownPerson});
    remote = AddRemote(md);
  }
  // id, cluster, representation, core and dirty of each face row, in id order.
  std::vector<std::string> Faces() {
    // Core and dirty are joined without a space, so "10" means a core point that is not dirty. A
    // face in no person shows cluster 0.
    return Column<std::string>(
        "SELECT id || ' ' || cluster_id || ' ' || representation || ' ' || core || dirty FROM face_embeddings "
        "ORDER BY id");
  }

  int64_t anna = 0, ben = 0, remote = 0;
  api::MediaMetaData md;
};

TEST_F(FacePullTest, WithFaceSyncFacesLandWithTheirPersonsAndExclusions) {
  ASSERT_OK(repo->SetFeatureEnabled(ctx, "face_sync", true));
  auto stats = Pull();
  ASSERT_OK(stats);
  EXPECT_EQ(stats->FacesAdded, 3);
  // The two spaces in the last row enclose its empty representation.
  EXPECT_THAT(Faces(), ElementsAre(fmt::format("11 {} 1920le 10", anna), "12 0 orig 00", "13 0  00"));
  EXPECT_EQ(Scalar<int64_t>("SELECT media_id FROM face_embeddings WHERE id = 12"), Local(remote).ID);
  EXPECT_EQ(Scalar<double>("SELECT width FROM face_embeddings WHERE id = 12"), 0.375);
  auto excluded = repo->GetExcludedFaceClusters(ctx, 11);
  ASSERT_OK(excluded);
  EXPECT_THAT(*excluded, ElementsAre(ben));
  EXPECT_THAT(Column<int64_t>("SELECT DISTINCT face_id FROM face_cluster_exclusions"), ElementsAre(11));
  // Two warnings for the same id, one from the exclusion and one from the cluster, because a
  // missing person is not remembered between lookups.
  EXPECT_THAT(LinesWith("level=WARN"),
              UnorderedElementsAre("level=WARN msg=\"could not find excluded cluster by remote id\" remoteId=9999 "
                                   "err=\"cluster with remote id not found in local db: 9999\"",
                                   "level=WARN msg=\"could not find cluster by remote id\" remoteId=9999 "
                                   "err=\"cluster with remote id not found in local db: 9999\""));
  // The last report holds the totals: one medium, no labels, three faces.
  EXPECT_EQ(progress.back(), std::make_tuple(int64_t{1}, int64_t{0}, int64_t{3}));
}

// The feature is left off; neither faces nor their exclusions may be stored, though the medium is.
TEST_F(FacePullTest, WithoutFaceSyncNoFaceLands) {
  auto stats = Pull();
  ASSERT_OK(stats);
  EXPECT_EQ(stats->FacesAdded, 0);
  EXPECT_THAT(Faces(), IsEmpty());
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM face_cluster_exclusions"), 0);
}

TEST_F(FacePullTest, KnownFacesAreUpdatedAndACorePointOfTheSamePersonStaysOne) {
  ASSERT_OK(repo->SetFeatureEnabled(ctx, "face_sync", true));
  ASSERT_OK(Pull());
  // Makes the second face a core point here alone, so that its move to another person can be seen
  // to take that away.
  MustExec("UPDATE face_embeddings SET core = 1 WHERE id = 12");
  // The person the third face is in arrives later: a miss is not remembered.
  const int64_t carla = AddPerson("Carla", "9999");
  // The service: the first face no longer a core point (same person), the second moved to Ben.
  api::MediaMetaData changed = md;
  // Together with the face's unchanged person, this is the case in which the local core point
  // wins.
  changed.FaceEmbeddings[0].IsCorePoint = false;
  changed.FaceEmbeddings[1].ClusterId = api::ID(9002);
  SetRemoteMetadata(remote, changed);

  auto stats = Pull();
  ASSERT_OK(stats);
  // All three faces were known, so they are updated and none counts as added.
  EXPECT_EQ(stats->FacesAdded, 0);
  EXPECT_THAT(Faces(), ElementsAre(fmt::format("11 {} 1920le 11", anna),  // kept core, sent again
                                   fmt::format("12 {} orig 00", ben),     // core follows the entry
                                   fmt::format("13 {}  00", carla)));
  // The update covers each face in the entry, not just the two that were changed on the service.
  EXPECT_THAT(LinesWith("face embedding updates took"), ElementsAre(MatchesRegex(".*count=3")));
}

}  // namespace
}  // namespace orvanta::sync
