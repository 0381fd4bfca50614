/*
 * These tests run the push of local media changes against a fake service whose state they can read
 * and edit. A test places media on both sides, changes rows through the repo or raw SQL, pushes
 * under the sync lock, then compares the requests the fake recorded, the rows in the library and
 * the fake's own records. Conflicts come either from editing the fake's copy or version, or from
 * an injected answer. Media returned by the helpers are snapshots, so a row is read again after
 * each change or push.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/base64.h"
#include "crypto/envelope.h"
#include "db/repo.h"
#include "sync/remote_sync.h"
#include "sync/service_testing.h"
#include "utils/scope_exit.h"

namespace orvanta::sync {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
using ::testing::StartsWith;

class MediaPushTest : public service_testing::ServiceFixture {
 protected:
  static api::MediaMetaData Meta(const std::string& name) {
    api::MediaMetaData md;
    md.Name = name;
    md.Width = 4000;
    md.Height = 3000;
    // The last argument is the zone offset in seconds: 7200 gives +02:00, which the entry test
    // expects back as "2023-07-14T18:30:05+02:00".
    md.Timestamp = Time::Date(2023, 7, 14, 18, 30, 5, 0, 7200);
    return md;
  }

  // n media on the fake and in the library (as AddSyncedMedium makes one), in the library's id
  // order, named IMG_0.JPG, IMG_1.JPG, ...
  std::vector<db::Medium> AddSynced(int n) {
    std::vector<db::RemoteMedia> rows;
    fake.WithState([&](fake::FakeState& s) {
      for (int i = 0; i < n; ++i) {
        const api::MediaMetaData md = Meta(fmt::format("IMG_{}.JPG", i));
        auto keys = fake::AddSealedMedia(s, account, {}, md);
        // A failure here leaves only the lambda, so the insert below still runs with the rows
        // gathered so far.
        ASSERT_OK(keys);
        const fake::FakeMedia& f = s.media.media.at(keys->mediaId);
        db::RemoteMedia& m = rows.emplace_back();
        m.RemoteID = std::to_string(keys->mediaId);
        m.FileName = md.Name;
        m.Ts = md.Timestamp;
        m.Key = keys->mediaKey;
        m.MetaData = db::EncodeMetaData(md).value_or(Bytes{});
        // Status, update time and version are copied from the fake's record so both sides start in
        // agreement, and a later conflict stems from what the test itself changes.
        m.Status = db::MediaState(f.status);
        m.UpdatedAt = f.updatedAt;
        m.Version = f.version;
      }
    });
    // A failed batch yields an empty vector and a failed row is skipped; both record a failure
    // without ending the test.
    std::vector<db::Medium> out;
    auto inserted = repo->InsertRemoteMediaBatch(ctx, rows);
    EXPECT_OK(inserted);
    if (!inserted) return out;
    for (auto& r : *inserted) {
      EXPECT_OK(r);
      if (r) out.push_back(*r);
    }
    return out;
  }

  Error Push(const Context& c) {
    return service->WithSyncLock(c, [&] { return service->syncLocalMediaChanges(c); });
  }
  Error Push() { return Push(ctx); }

  // The entries of every push request, parsed, in order.
  std::vector<nlohmann::json> Pushed() const {
    // The outer index is the request, which is one batch, and the inner index is the entry:
    // Pushed()[1][0] is the first entry of the second request.
    std::vector<nlohmann::json> out;
    for (const auto& r : fake.RequestsTo("PUT", "/api/v1/media/push")) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  db::Medium Stored(int64_t id) {
    // Reads the row as it is now. A missing row records a failure and yields a default medium, so
    // the caller's checks still run.
    auto m = repo->FindMediaById(ctx, id);
    EXPECT_TRUE(m.has_value()) << id;
    return m.value_or(db::Medium{});
  }
  // Returns a reference into the fake's state, so it is meant for use inside the WithState
  // callback that supplied the state. The medium must hold a service id.
  const fake::FakeMedia& OnService(fake::FakeState& s, const db::Medium& m) {
    return s.media.media.at(std::stoll(*m.RemoteID));
  }
  // The service's record of a medium as a push conflict lists it, with `md` sealed with the
  // medium's key.
  nlohmann::json ServiceRecord(const db::Medium& m, const api::MediaMetaData& md, const std::string& updatedAt,
                               int version, bool liked) {
    auto encoded = db::EncodeMetaData(md);
    EXPECT_OK(encoded);
    // The medium's own key is needed because resolveMediaConflicts opens a winning copy with the
    // key of the row it read.
    auto sealed = crypto::Encrypt(*encoded, *m.Key);
    EXPECT_OK(sealed);
    return {{"i", *m.RemoteID}, {"u", updatedAt}, {"s", 1},      {"v", version},
            {"f", 0},           {"ty", 0},        {"li", liked}, {"m", api::EncodeBinary(*sealed)}};
  }
};

TEST_F(MediaPushTest, NothingChangedSendsNothing) {
  // Freshly inserted synced media are not dirty, so the push returns before its log line and
  // before any request.
  AddSynced(2);
  ASSERT_OK(Push());
  EXPECT_THAT(Pushed(), IsEmpty());
  EXPECT_THAT(LinesWith("updating local media changes"), IsEmpty());
}

TEST_F(MediaPushTest, AnEntryCarriesTheMediumAsStored) {
  const std::vector<db::Medium> media = AddSynced(2);
  ASSERT_OK(repo->SetMediaLikedBulk(ctx, {media[0].ID}, true));
  ASSERT_OK(repo->SetMediaHiddenBulk(ctx, {media[1].ID}, true));
  // Without a time the entry must omit "timestamp" altogether, which the check on the second entry
  // confirms.
  MustExec("UPDATE media SET ts = NULL WHERE id = ?", media[1].ID);
  // Read after the edits, since this is the state the push seals and sends.
  const std::vector<db::Medium> read = {Stored(media[0].ID), Stored(media[1].ID)};

  ASSERT_OK(Push());
  const auto pushed = Pushed();
  ASSERT_THAT(pushed, SizeIs(1));
  const nlohmann::json& first = pushed[0];
  ASSERT_THAT(first, SizeIs(2));
  EXPECT_EQ(first[0]["mediaId"], *media[0].RemoteID);
  EXPECT_EQ(first[0]["status"], 1);
  EXPECT_EQ(first[0]["liked"], true);
  EXPECT_EQ(first[0]["hidden"], false);
  EXPECT_EQ(first[0]["version"], 2);
  EXPECT_EQ(first[0]["timestamp"], "2023-07-14T18:30:05+02:00");
  // The sealed bytes are opened with the medium's key and the plain metadata compared, so the
  // check does not depend on the exact ciphertext.
  auto sealed = api::DecodeBinary(first[0]["cryMeta"].get<std::string>());
  ASSERT_OK(sealed);
  auto opened = crypto::Decrypt(*sealed, *media[0].Key);
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, *read[0].MetaData);
  EXPECT_EQ(first[1]["hidden"], true);
  EXPECT_FALSE(first[1].contains("timestamp")) << first[1];
  EXPECT_THAT(LinesWith("updating local media changes"),
              ElementsAre("level=INFO msg=\"updating local media changes\" count=2"));
}

// The like bumps the version past the service's: the service answers a conflict with an older
// copy, the local one wins and takes the service's version, and the next push is taken.
TEST_F(MediaPushTest, AnOlderServiceCopyLosesAndTheNextPushIsTaken) {
  const db::Medium m = AddSynced(1)[0];
  ASSERT_OK(repo->SetMediaLikedBulk(ctx, {m.ID}, true));
  const db::Medium liked = Stored(m.ID);
  fake.WithState([&](fake::FakeState& s) {
    auto& f = s.media.media.at(std::stoll(*m.RemoteID));
    // Version 5 differs from the one the row will send, which provokes the conflict; hidden is set
    // so that a wrongly adopted service copy would show.
    f.version = 5;
    f.hidden = true;
    f.updatedAt = liked.UpdatedAt->Add(-std::chrono::hours(1)).UTC();
  });

  ASSERT_OK(Push());
  const db::Medium after = Stored(m.ID);
  // A winning local copy keeps its like, hidden flag and metadata but takes the service's version
  // and update time. Staying dirty is what gets it sent again.
  EXPECT_EQ(after.Version, 5);
  EXPECT_EQ(after.Liked, 1);
  EXPECT_EQ(after.Hidden, 0);
  EXPECT_EQ(after.MetaData, liked.MetaData);
  EXPECT_EQ(after.Dirty, 1);
  EXPECT_EQ(after.UpdatedAt, liked.UpdatedAt->Add(-std::chrono::hours(1)));
  EXPECT_THAT(LinesWith("resolving update conflicts"),
              ElementsAre("level=INFO msg=\"resolving update conflicts\" count=1"));

  ASSERT_OK(Push());
  ASSERT_THAT(Pushed(), SizeIs(2));
  // Sent with the adopted version 5, the entry now matches the service, which takes it and moves
  // on to version 6.
  EXPECT_EQ(Pushed()[1][0]["version"], 5);
  EXPECT_EQ(Stored(m.ID).Dirty, 0);
  fake.WithState([&](fake::FakeState& s) {
    EXPECT_TRUE(OnService(s, m).liked);
    EXPECT_FALSE(OnService(s, m).hidden);
    EXPECT_EQ(OnService(s, m).version, 6);
  });
}

TEST_F(MediaPushTest, ConflictsAreDecidedByTheUpdateTimes) {
  const std::vector<db::Medium> media = AddSynced(4);
  std::vector<int64_t> ids;
  for (const auto& m : media) ids.push_back(m.ID);
  ASSERT_OK(repo->SetMediaLikedBulk(ctx, ids, true));
  MustExec("UPDATE media SET updated_at = NULL WHERE id = ?", media[3].ID);
  // Taken from the first row but used for all the cases, so the bulk like has to stamp the same
  // time on every row; "same time" compares it with the second row.
  const Time local = *Stored(media[0].ID).UpdatedAt;
  struct Case {
    const char* name;
    Time serviceTime;
    bool serviceWins;
  };
  // cases[i] belongs to media[i], so the order matters: the last case needs the row whose
  // updated_at was cleared. With local time T, the service loses at T-1s and at T, and wins at
  // T+1s. In the last case it wins even at T, because the row has no time to compare.
  const Case cases[] = {
      {"older service copy", local.Add(-std::chrono::seconds(1)), false},
      {"same time", local, false},
      {"newer service copy", local.Add(std::chrono::seconds(1)), true},
      {"no local update time", local, true},
  };
  api::MediaMetaData serviceMeta = Meta("service.jpg");
  serviceMeta.Description = "from elsewhere";
  fake.WithState([&](fake::FakeState& s) {
    for (size_t i = 0; i < media.size(); ++i) {
      auto& f = s.media.media.at(std::stoll(*media[i].RemoteID));
      auto encoded = db::EncodeMetaData(serviceMeta);
      auto sealed = crypto::Encrypt(*encoded, *media[i].Key);
      f.cryMeta.assign(sealed->begin(), sealed->end());
      // Version 7 makes the service answer all four entries with a conflict. Format, hidden and
      // metadata differ from the local row, so each field shows which side won.
      f.version = 7;
      f.format = 2;
      f.hidden = true;
      f.updatedAt = cases[i].serviceTime;
    }
  });

  ASSERT_OK(Push());
  for (size_t i = 0; i < media.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const db::Medium after = Stored(media[i].ID);
    // Version and update time come from the service whichever side wins.
    EXPECT_EQ(after.Version, 7);
    EXPECT_EQ(after.UpdatedAt, cases[i].serviceTime);
    EXPECT_EQ(after.Dirty, cases[i].serviceWins ? 0 : 1);
    // The service never accepted the like, so its copy says not liked and a service win removes
    // the local like.
    EXPECT_EQ(after.Liked, cases[i].serviceWins ? 0 : 1);
    EXPECT_EQ(after.Hidden, cases[i].serviceWins ? 1 : 0);
    EXPECT_EQ(after.Format, cases[i].serviceWins ? 2 : 0);
    auto md = db::DecodeMetaData(*after.MetaData);
    ASSERT_OK(md);
    EXPECT_EQ(md->Name, cases[i].serviceWins ? "service.jpg" : fmt::format("IMG_{}.JPG", i));
    // The state is not taken from the conflict: the outcome starts as a copy of the row that was
    // read.
    EXPECT_EQ(after.State, db::MediaState::Uploaded);
  }
}

TEST_F(MediaPushTest, BatchesOf1000ResolveOnlyTheirOwnConflictsAndAFailingOneEndsThePush) {
  // 2500 media make batches of 1000, 1000 and 500. Index 1500 is entry 500 of the second batch,
  // and index 2200 is entry 200 of the third.
  const std::vector<db::Medium> media = AddSynced(2500);
  // Setting the flag directly leaves the versions alone, so the fake takes the first batch without
  // a conflict.
  MustExec("UPDATE media SET dirty = 1");
  const db::Medium inSecond = Stored(media[1500].ID);
  const db::Medium inThird = Stored(media[2200].ID);
  // The second answer lists a newer copy of a medium of its batch, and one of the third batch.
  api::MediaMetaData newer = Meta("newer.jpg");
  // An hour ahead of now is later than any local update time here, so the listed copies would win
  // wherever they are applied.
  const std::string later = Time::Now().UTC().Add(std::chrono::hours(1)).RFC3339();
  const nlohmann::json conflicts = {ServiceRecord(inSecond, newer, later, 9, true),
                                    ServiceRecord(inThird, newer, later, 9, true)};
  // Skip lets earlier pushes through: the conflict list answers the second request and the 500
  // answers the third.
  fake.Inject("PUT", "/api/v1/media/push", fake::Injection::Answer(200, conflicts.dump()).Skip(1).Times(1));
  fake.Inject("PUT", "/api/v1/media/push", fake::Injection::Answer(500, "down").Skip(2).Times(1));

  Error err = Push();
  EXPECT_TRUE(Is(err, ErrorKind::RestStatus)) << err.Text();
  const auto pushed = Pushed();
  ASSERT_THAT(pushed, SizeIs(3));
  EXPECT_THAT(pushed[0], SizeIs(1000));
  EXPECT_THAT(pushed[1], SizeIs(1000));
  EXPECT_THAT(pushed[2], SizeIs(500));
  EXPECT_EQ(pushed[1][500]["mediaId"], *inSecond.RemoteID);  // in the order read
  EXPECT_EQ(pushed[2][200]["mediaId"], *inThird.RemoteID);

  // Each batch's outcomes are saved before the next request goes out, so the failure of the third
  // leaves the first 2000 rows clean. Ids follow the order of the vector, which makes
  // media[2000].ID the boundary.
  EXPECT_THAT(Column<int64_t>("SELECT count(*) FROM media WHERE dirty = 1 AND id < ?", media[2000].ID), ElementsAre(0));
  EXPECT_THAT(Column<int64_t>("SELECT count(*) FROM media WHERE dirty = 1 AND id >= ?", media[2000].ID),
              ElementsAre(500));
  const db::Medium second = Stored(inSecond.ID);
  EXPECT_EQ(second.Version, 9);
  EXPECT_EQ(second.Liked, 1);
  EXPECT_EQ(db::DecodeMetaData(*second.MetaData)->Name, "newer.jpg");
  // The second answer named this medium too, but conflicts are looked up only within the batch
  // they answer, so the row is untouched.
  const db::Medium third = Stored(inThird.ID);
  EXPECT_EQ(third.Version, inThird.Version);
  EXPECT_EQ(third.Liked, 0);
  EXPECT_EQ(third.MetaData, inThird.MetaData);
  // The count is the length of the service's list, including the entry that was skipped. The first
  // batch logs nothing because its list was empty.
  EXPECT_THAT(LinesWith("resolving update conflicts"),
              ElementsAre("level=INFO msg=\"resolving update conflicts\" count=2"));
}

TEST_F(MediaPushTest, ALikeSetWhileTheBatchIsInFlightIsKeptAndSentNext) {
  const db::Medium m = AddSynced(1)[0];
  MustExec("UPDATE media SET dirty = 1 WHERE id = ?", m.ID);  // an edit waiting to be sent
  fake.Inject("PUT", "/api/v1/media/push", fake::Injection::Delay(2s).Times(1));
  Error pushed;
  std::thread push([&] { pushed = Push(); });
  // Once the request has arrived the row has been read, and the delayed answer leaves time for the
  // like to land before the outcome is saved.
  ASSERT_TRUE(fake.WaitForRequests("PUT", "/api/v1/media/push", 1));
  ASSERT_OK(repo->SetMediaLikedBulk(ctx, {m.ID}, true));
  push.join();
  ASSERT_OK(pushed);

  const db::Medium after = Stored(m.ID);
  // The row no longer equals the one that was read, so the conditional update writes nothing. An
  // unconditional write would have put back the old like and cleared the dirty flag.
  EXPECT_EQ(after.Liked, 1);
  EXPECT_EQ(after.Dirty, 1);
  fake.WithState([&](fake::FakeState& s) { EXPECT_FALSE(OnService(s, m).liked); });

  // The accepted push advanced the service's version and the like advanced the row's, so this one
  // is taken without a conflict.
  ASSERT_OK(Push());
  EXPECT_EQ(Stored(m.ID).Dirty, 0);
  fake.WithState([&](fake::FakeState& s) { EXPECT_TRUE(OnService(s, m).liked); });
}

TEST_F(MediaPushTest, AMediumThatCannotBeSealedIsHeldBackWhileTheOthersGo) {
  const std::vector<db::Medium> media = AddSynced(4);
  MustExec("UPDATE media SET dirty = 1");
  // Three ways to fail sealing: an empty key, a NULL key, which the push turns into an empty one
  // and so reports with the same error, and empty metadata.
  MustExec("UPDATE media SET key = x'' WHERE id = ?", media[0].ID);
  MustExec("UPDATE media SET key = NULL WHERE id = ?", media[1].ID);
  MustExec("UPDATE media SET meta_data = x'' WHERE id = ?", media[2].ID);

  // A medium that cannot be sealed is logged and skipped, so the push itself still succeeds.
  ASSERT_OK(Push());
  const auto pushed = Pushed();
  ASSERT_THAT(pushed, SizeIs(1));
  ASSERT_THAT(pushed[0], SizeIs(1));
  // The only entry sits at index 0 although its medium was read fourth. The push keeps a separate
  // list of sent media, so the answer is settled against this row and not the first one read.
  EXPECT_EQ(pushed[0][0]["mediaId"], *media[3].RemoteID);
  EXPECT_THAT(Column<int64_t>("SELECT id FROM media WHERE dirty = 1 ORDER BY id"),
              ElementsAre(media[0].ID, media[1].ID, media[2].ID));
  EXPECT_THAT(LinesWith("couldn't encrypt media metadata for media"),
              ElementsAre(fmt::format("level=ERROR msg=\"couldn't encrypt media metadata for media\" id={} "
                                      "err=\"must not encrypt with empty key\"",
                                      media[0].ID),
                          fmt::format("level=ERROR msg=\"couldn't encrypt media metadata for media\" id={} "
                                      "err=\"must not encrypt with empty key\"",
                                      media[1].ID),
                          fmt::format("level=ERROR msg=\"couldn't encrypt media metadata for media\" id={} "
                                      "err=\"must not encrypt empty data\"",
                                      media[2].ID)));
}

// A row left in a state of the upload queue although it holds a service id (two clients on one
// library left such rows): the push marks it uploaded and sends it with that status, so that the
// service, which refuses queue states, receives the likes of its batch; a queued row without a
// service id stays queued.
TEST_F(MediaPushTest, ARowLeftQueuedWithAServiceIdIsMarkedUploadedAndHoldsNoChangeBack) {
  // This row has no service id, so the marking step must pass over it in both rounds.
  MustExec("INSERT INTO media (local_reference, file_name, type, state) VALUES ('/p/new.jpg', 'new.jpg', 0, -5)");
  const int64_t queued = Scalar<int64_t>("SELECT id FROM media WHERE remote_id IS NULL");
  for (const db::MediaState left : {db::MediaState::NotQueued, db::MediaState::Queued}) {
    SCOPED_TRACE(static_cast<int>(left));
    // Only the recorded requests are dropped, so Pushed() covers this round alone; rows and
    // service records from the previous round remain.
    fake.ClearRequests();
    const std::vector<db::Medium> media = AddSynced(2);
    MustExec("UPDATE media SET state = ? WHERE id = ?", static_cast<int64_t>(left), media[0].ID);
    ASSERT_OK(repo->SetMediaLikedBulk(ctx, {media[0].ID, media[1].ID}, true));

    // The like's version is past the service's: the first push resolves the conflict, the
    // second is taken.
    ASSERT_OK(Push());
    ASSERT_OK(Push());
    // Even the first push must carry status 1, because marking happens before the modified rows
    // are read.
    for (const nlohmann::json& pushed : Pushed()) {
      for (const nlohmann::json& entry : pushed) EXPECT_EQ(entry["status"], 1) << entry;
    }
    fake.WithState([&](fake::FakeState& s) {
      for (const db::Medium& m : media) {
        EXPECT_TRUE(OnService(s, m).liked) << m.ID;
        EXPECT_EQ(OnService(s, m).status, 1) << m.ID;
      }
    });
    EXPECT_EQ(Stored(media[0].ID).State, db::MediaState::Uploaded);
    EXPECT_THAT(Column<int64_t>("SELECT id FROM media WHERE dirty = 1"), IsEmpty());
    EXPECT_EQ(Stored(queued).State, db::MediaState::Queued);
  }
}

TEST_F(MediaPushTest, ACancelledPushReturnsTheCancellationAndLeavesTheUnsentMediaDirty) {
  // One more than a batch holds, so the second request carries only media[1000].
  const std::vector<db::Medium> media = AddSynced(1001);
  MustExec("UPDATE media SET dirty = 1");
  // The second batch is held at the service until the push is cancelled.
  fake.Inject("PUT", "/api/v1/media/push", fake::Injection::Delay(60s).Skip(1).Times(1));
  auto [cancellable, cancel] = WithCancel(ctx);
  Error pushed;
  std::thread push([&] { pushed = Push(cancellable); });
  {
    // The push ends before the test does, also when the wait below fails.
    OnExit stop([&] {
      // Cancelling has to come before the join, which would otherwise wait out the delay held at
      // the service.
      cancel();
      push.join();
    });
    // Within the 60 s the second batch is held.
    ASSERT_TRUE(fake.WaitForRequests("PUT", "/api/v1/media/push", 2, 50s));
  }

  // Read only after the scope above has joined the thread that writes it.
  EXPECT_TRUE(Is(pushed, ErrorKind::Cancelled)) << pushed.Text();
  // The first 1000 rows were settled before the second request was sent, so only the last one is
  // still dirty.
  EXPECT_THAT(Column<int64_t>("SELECT id FROM media WHERE dirty = 1"), ElementsAre(media[1000].ID));
}

TEST_F(MediaPushTest, TheLocalChangesPassSendsWhatItsMetadataStepsWrote) {
  const db::Medium m = AddSyncedMedium(Meta("a.jpg"));
  // 801 is the label's id on the service, the form in which the pushed metadata lists it below.
  const int64_t beach = AddLabel("beach", "801");
  ASSERT_OK(repo->InsertSearchLabelMedia(ctx, beach, m.ID));

  // Nothing edits the medium directly: the pass must first write the label into its metadata and
  // then push it. Run the other way round, the label would not reach the service in this pass.
  ASSERT_OK(service->SyncLocalChanges(ctx, nullptr, false));
  EXPECT_THAT(OnFake(m).metadata.SearchLabels, ElementsAre(api::ID(801)));
  EXPECT_EQ(Stored(m.ID).Dirty, 0);
  // The link between label and medium has a dirty flag of its own, which the pass must clear as
  // well as the medium's.
  EXPECT_EQ(Scalar<int64_t>("SELECT dirty FROM search_label_media WHERE media_id = ?", m.ID), 0);
}

}  // namespace
}  // namespace orvanta::sync
