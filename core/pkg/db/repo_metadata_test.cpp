// Metadata edits: the import's data, labels and faces copied into the record, and the user's
// time, position and description edits with the relations they withdraw or delete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/connection.h"
#include "db/repo.h"
#include "db/repo_lock_key.h"
#include "db/repo_media_testing.h"
#include "utils/order.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The first two and kKeyword match the constants in repo_metadata.cpp; kThing is a type that code
// gives no special treatment.
constexpr int64_t kDate = 0, kLocation = 1, kThing = 3, kKeyword = 6;

api::ID Id(int64_t v) { return api::ID(v); }

// Vectors built here differ only in element 0, so that one number decides whether two are equal
// and is enough to recognise a face later.
std::vector<float> Vec(float first) {
  std::vector<float> v(128, 0.25f);
  v[0] = first;
  return v;
}

api::FaceEmbedding Face(int64_t id, std::vector<float> v) {
  api::FaceEmbedding f;
  f.Id = id;
  f.Embedding = std::move(v);
  f.Model = 1;
  return f;
}

// Rows are seeded with plain SQL and not through the repository, so each test sets state, dirty
// flag and times itself and the methods under test have no part in the setup.
class RepoMetadataTest : public repo_media_testing::RepoMediaFixture {
 protected:
  // Differs from the 1'600'000'000 that Medium puts in the row's ts column, so a test can tell
  // whether a time came from the record or from the row.
  static Time CaptureTime() { return Time::Unix(1'690'000'000, 0).In(7200); }

  // The single label 100 is the starting point of the label tests: a label with remote id 100 is
  // already known to the record, others are not.
  static api::MediaMetaData Record() {
    api::MediaMetaData md;
    md.Name = "IMG_1.jpg";
    md.FileSize = 1234;
    md.Timestamp = CaptureTime();
    md.SearchLabels = {Id(100)};
    return md;
  }

  // A media row with the record (none: NULL metadata), own or from a share.
  int64_t Medium(std::optional<api::MediaMetaData> md = Record(), bool fromShare = false) {
    std::optional<Bytes> bytes;
    if (md) bytes = EncodeMetaData(*md).value();
    // The counter goes into the first byte of sha1, which gives the rows of one test different
    // hashes.
    seeded_++;
    std::optional<int64_t> owner;
    if (fromShare) {
      // OR IGNORE lets a test seed several shared media that all belong to the same user.
      MustExec("INSERT OR IGNORE INTO user (remote_id, first_name, last_name) VALUES (5, 'A', 'B')");
      owner = 5;
    }
    // The row starts with dirty 0, so a 1 found later shows that the method under test updated it.
    // Time and sort order are fixed values that an edit of the time visibly replaces.
    return Scalar<int64_t>(
        "INSERT INTO media (sha1, file_name, type, state, ts, meta_data, sort_order, from_share, owner_id, dirty) "
        "VALUES (?, 'f.jpg', 0, 1, ?, ?, 1, ?, ?, 0) RETURNING id",
        Bytes{uint8_t(seeded_), 3}, Time::Unix(1'600'000'000, 0).UTC(), bytes, fromShare, owner);
  }

  // Without a remote id the column is NULL, which makes a label the service does not know.
  int64_t Label(int64_t type, const std::string& text, std::optional<std::string> remoteId) {
    return Scalar<int64_t>(
        "INSERT INTO search_label (language, label_type, text, autocomplete_order, dirty, state, remote_id, visible) "
        "VALUES (1, ?, ?, 0, 0, 0, ?, 1) RETURNING id",
        type, text, remoteId);
  }

  // State 0 is an active relation and 1 a deleted one; the label failure test also uses 2, which
  // the code rejects. Dirty 1 makes a relation a candidate for SetSearchLabelsMetadata.
  void Relate(int64_t labelId, int64_t mediaId, int64_t state, int64_t dirty) {
    MustExec("INSERT INTO search_label_media (label_id, media_id, state, dirty) VALUES (?, ?, ?, ?)", labelId, mediaId,
             state, dirty);
  }

  // (state, dirty) of a relation; (-1, -1) without a row.
  std::pair<int64_t, int64_t> Relation(int64_t labelId, int64_t mediaId) {
    // Counted first, so the two selects below run only when there is a row to read.
    if (Scalar<int64_t>("SELECT count(*) FROM search_label_media WHERE label_id = ? AND media_id = ?", labelId,
                        mediaId) == 0) {
      return {-1, -1};
    }
    return {Scalar<int64_t>("SELECT state FROM search_label_media WHERE label_id = ? AND media_id = ?", labelId, mediaId),
            Scalar<int64_t>("SELECT dirty FROM search_label_media WHERE label_id = ? AND media_id = ?", labelId, mediaId)};
  }

  api::MediaMetaData StoredRecord(int64_t id) {
    db::Medium m = Stored(id);
    // A missing or unreadable record is reported as a failure but still yields an empty one:
    // ASSERT cannot be used in a function that returns a value, and dereferencing would be
    // undefined.
    EXPECT_TRUE(m.MetaData) << id;
    if (!m.MetaData) return {};
    auto md = DecodeMetaData(*m.MetaData);
    EXPECT_OK(md);
    return md ? *md : api::MediaMetaData{};
  }

  static std::vector<int64_t> Ids(const std::vector<api::ID>& ids) {
    std::vector<int64_t> out;
    for (api::ID id : ids) out.push_back(id.Int64());
    return out;
  }

  int64_t FaceDirty(int64_t faceId) {
    return Scalar<int64_t>("SELECT dirty FROM face_embeddings WHERE id = ?", faceId);
  }

 private:
  int seeded_ = 0;
};

// ---- labels into the record ----

TEST_F(RepoMetadataTest, PendingLabelsReachTheRecordOnlyWhenTheyChangeIt) {
  // Remote id 100 is the label Record() already carries, so only this one is in the record at the
  // start. The others are missing from it for different reasons, which the cases below go through.
  const int64_t known = Label(kThing, "beach", "100");
  const int64_t added = Label(kThing, "dog", "200");
  const int64_t emptyKeyword = Label(kKeyword, "", "300");
  const int64_t withdrawnElsewhere = Label(kThing, "cat", "400");
  const int64_t local = Label(kThing, "local", std::nullopt);
  const int64_t date = Label(kDate, "2023", "500");

  struct Case {
    const char* name;
    std::vector<std::tuple<int64_t, int64_t>> relations;  // label, state; all dirty
    std::vector<int64_t> wantLabels;
    bool written;
  };
  // Only the last case changes the list: {100} gains 200 and loses 100, leaving {200} whichever
  // relation is handled first. In the other three the result equals the start, so the row must not
  // be written although the relations are settled.
  const Case cases[] = {
      {"active relation already in the record", {{known, 0}}, {100}, false},
      {"active relation to an empty keyword label", {{emptyKeyword, 0}}, {100}, false},
      {"withdrawn relation not in the record", {{withdrawnElsewhere, 1}}, {100}, false},
      {"a new label and a withdrawn one", {{added, 0}, {known, 1}}, {200}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own medium, so relations and dirty flags of one case cannot affect the
    // next.
    const int64_t m = Medium();
    for (auto [label, state] : c.relations) Relate(label, m, state, 1);
    // These two are dirty in every case as well, and must be left out of the pending labels each
    // time.
    Relate(local, m, 0, 1);
    Relate(date, m, 0, 1);
    const Bytes before = *Stored(m).MetaData;

    ASSERT_OK(repo->SetSearchLabelsMetadata(ctx, m));
    EXPECT_THAT(Ids(StoredRecord(m).SearchLabels), ::testing::ElementsAreArray(c.wantLabels));
    // The flag starts at 0 and the update sets it, so 0 together with identical bytes shows that
    // no write took place.
    EXPECT_EQ(Stored(m).Dirty, c.written ? 1 : 0);
    if (!c.written) {
      EXPECT_EQ(*Stored(m).MetaData, before);
    }
    for (auto [label, state] : c.relations) {
      // An active relation stays and becomes clean, (0, 0), even for the empty keyword. A
      // withdrawn one loses its row, (-1, -1), even if the record never had the label.
      EXPECT_EQ(Relation(label, m), (state == 0 ? std::pair<int64_t, int64_t>{0, 0} : std::pair<int64_t, int64_t>{-1, -1}))
          << label;
    }
    // Relations to labels without service id and to dates are not the record's.
    EXPECT_EQ(Relation(local, m), (std::pair<int64_t, int64_t>{0, 1}));
    EXPECT_EQ(Relation(date, m), (std::pair<int64_t, int64_t>{0, 1}));
  }
}

TEST_F(RepoMetadataTest, LabelCopyFailuresChangeNothing) {
  const int64_t added = Label(kThing, "dog", "200");
  const int64_t other = Label(kThing, "cat", "400");

  // The relation is set clean before the record update finds no row to change, so seeing it dirty
  // again afterwards proves the rollback.
  const int64_t shared = Medium(Record(), true);
  Relate(added, shared, 0, 1);
  EXPECT_EQ(repo->SetSearchLabelsMetadata(ctx, shared).Text(), "expected 1 row got 0 when updating metadata");
  EXPECT_EQ(Relation(added, shared), (std::pair<int64_t, int64_t>{0, 1}));

  const int64_t bad = Medium();
  Relate(added, bad, 0, 1);
  // State 2 is neither active nor deleted. If the valid relation happens to be handled first, its
  // clean mark must be undone too, so it is expected to be still (0, 1).
  Relate(other, bad, 2, 1);
  EXPECT_EQ(repo->SetSearchLabelsMetadata(ctx, bad).Text(), "invalid label state: 2");
  EXPECT_EQ(Relation(added, bad), (std::pair<int64_t, int64_t>{0, 1}));

  // No relation is needed here: the missing record is noticed before the pending labels are read,
  // and an unknown id fails even earlier, at the row itself.
  const int64_t bare = Medium(std::nullopt);
  EXPECT_EQ(repo->SetSearchLabelsMetadata(ctx, bare).Text(), "media has no metadata");
  EXPECT_THAT(repo->SetSearchLabelsMetadata(ctx, 999).Text(), StartsWith("failed to get meta data: "));
}

// ---- faces into the record ----

TEST_F(RepoMetadataTest, FacesReplaceByIdOrEqualVectorAndEveryFaceRowBecomesClean) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  api::MediaMetaData md = Record();
  // Three stored faces, one for each way of matching: by Id, by vector, and a NaN vector that
  // matches neither itself nor a copy.
  md.FaceEmbeddings = {Face(1, Vec(0.1f)), Face(2, Vec(0.2f)), Face(3, Vec(nan))};
  const int64_t m = Medium(md);
  // The face rows have ids unrelated to the faces in the record. Row 73 belongs to another medium
  // and shows how far the cleaning reaches.
  AddFace(71, m);
  AddFace(72, m);
  const int64_t other = Medium();
  AddFace(73, other);

  ASSERT_OK(repo->SetFaceEmbeddingMetadata(ctx, m,
                                           {Face(1, Vec(0.9f)),     // same Id, another vector
                                            Face(20, Vec(0.2f)),    // new Id, the vector of face 2
                                            Face(30, Vec(nan)),     // a NaN vector equals nothing
                                            Face(40, Vec(0.4f))}));
  std::vector<std::pair<int64_t, float>> faces;
  for (const api::FaceEmbedding& f : StoredRecord(m).FaceEmbeddings) faces.emplace_back(f.Id, f.Embedding.at(0));
  // Face 1 is replaced by Id and face 2 by its equal vector, each in its old place. Face 30 finds
  // no match because NaN differs from NaN, and 40 is new, so both are appended: 3 + 2 = 5.
  ASSERT_EQ(faces.size(), 5u);
  EXPECT_EQ(faces[0], std::pair(int64_t(1), 0.9f));
  EXPECT_EQ(faces[1], std::pair(int64_t(20), 0.2f));
  // Only the Ids are compared for the two NaN faces, since comparing the pairs would fail on the
  // NaN itself.
  EXPECT_EQ(faces[2].first, 3);
  EXPECT_EQ(faces[3].first, 30);
  EXPECT_EQ(faces[4], std::pair(int64_t(40), 0.4f));
  EXPECT_EQ(Stored(m).Dirty, 1);
  // Both rows of the medium are clean although neither id was passed in, while the other medium's
  // row stays dirty.
  EXPECT_EQ(FaceDirty(71), 0);
  EXPECT_EQ(FaceDirty(72), 0);
  EXPECT_EQ(FaceDirty(73), 1);
  EXPECT_FALSE(LogLinesWith("face embedding already exists in media metadata, updating...").empty());
}

TEST_F(RepoMetadataTest, FaceCopyFailuresChangeNothing) {
  const int64_t shared = Medium(Record(), true);
  AddFace(81, shared);
  EXPECT_EQ(repo->SetFaceEmbeddingMetadata(ctx, shared, {Face(1, Vec(0.1f))}).Text(),
            "expected 1 row got 0 when updating metadata");
  // The rows are cleaned only after the record update has passed its row count check, so the
  // failed update leaves this one dirty.
  EXPECT_EQ(FaceDirty(81), 1);

  EXPECT_EQ(repo->SetFaceEmbeddingMetadata(ctx, Medium(std::nullopt), {Face(1, Vec(0.1f))}).Text(),
            "media has no metadata");
  // Even an empty list reads the record first, so an unknown medium is still an error.
  EXPECT_THAT(repo->SetFaceEmbeddingMetadata(ctx, 999, {}).Text(), StartsWith("failed to get metadata: "));
}

// ---- bulk edits ----

TEST_F(RepoMetadataTest, BulkEditsWithdrawLocationsAndDeleteDates) {
  const int64_t place = Label(kLocation, "Rome", "600");
  const int64_t year = Label(kDate, "2023", std::nullopt);
  const int64_t withRecord = Medium();
  const int64_t withoutRecord = Medium(std::nullopt);
  // Both relations start active and clean, so every later change to them comes from the edit under
  // test.
  for (int64_t m : {withRecord, withoutRecord}) {
    Relate(place, m, 0, 0);
    Relate(year, m, 0, 0);
  }

  EXPECT_EQ(repo->BulkUpdateMetadata(ctx, {withRecord}, std::nullopt, std::nullopt).Text(), "Nothing to update");
  EXPECT_EQ(Stored(withRecord).Dirty, 0);

  const api::GpsCoordinates rome{.Latitude = 41.5, .Longitude = 12.25};
  // The medium without a record is part of the list on purpose: a bulk edit has to create its
  // record and not fail.
  ASSERT_OK(repo->BulkUpdateMetadata(ctx, {withRecord, withoutRecord}, std::nullopt, rome));
  for (int64_t m : {withRecord, withoutRecord}) {
    SCOPED_TRACE(m);
    api::MediaMetaData md = StoredRecord(m);
    ASSERT_TRUE(md.GpsCoords);
    EXPECT_EQ(md.GpsCoords->Latitude, 41.5);
    EXPECT_EQ(md.GpsCoords->Longitude, 12.25);
    EXPECT_EQ(Stored(m).Dirty, 1);
    // A position withdraws the place as (1, 1), deleted but with its row still there, and leaves
    // the date relation alone.
    EXPECT_EQ(Relation(place, m), (std::pair<int64_t, int64_t>{1, 1}));
    EXPECT_EQ(Relation(year, m), (std::pair<int64_t, int64_t>{0, 0}));
  }
  // Withdrawing a relation does not rewrite the label list in the record.
  EXPECT_THAT(Ids(StoredRecord(withRecord).SearchLabels), ElementsAre(100));

  const Time moved = Time::Unix(1'650'000'000, 0).UTC();
  ASSERT_OK(repo->BulkUpdateMetadata(ctx, {withRecord}, moved, std::nullopt));
  db::Medium stored = Stored(withRecord);
  EXPECT_EQ(stored.Ts, moved);
  EXPECT_EQ(stored.SortOrder, CalculateOrder(moved, withRecord));
  EXPECT_EQ(StoredRecord(withRecord).Timestamp, moved);
  // The time edit starts from the stored record, so the position set by the previous call is still
  // there.
  EXPECT_TRUE(StoredRecord(withRecord).GpsCoords);
  // Unlike the location above, the date relation is gone completely. The second medium was not in
  // this call's list and keeps its own.
  EXPECT_EQ(Relation(year, withRecord), (std::pair<int64_t, int64_t>{-1, -1}));
  EXPECT_EQ(Relation(year, withoutRecord), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST_F(RepoMetadataTest, ABulkEditChangesAllMediaOrNone) {
  const int64_t place = Label(kLocation, "Rome", "600");
  // The shared medium comes last in the list below, so a and b have already been changed inside
  // the transaction when the error occurs.
  const int64_t a = Medium(), b = Medium(), shared = Medium(Record(), true);
  for (int64_t m : {a, b, shared}) Relate(place, m, 0, 0);
  const api::GpsCoordinates rome{.Latitude = 41.5, .Longitude = 12.25};

  EXPECT_EQ(repo->BulkUpdateMetadata(ctx, {a, b, shared}, std::nullopt, rome).Text(),
            "expected 1 row got 0 when updating metadata");
  // Record, dirty flag and relation are all checked, because each of them was written for a and b
  // before the rollback.
  for (int64_t m : {a, b, shared}) {
    EXPECT_FALSE(StoredRecord(m).GpsCoords) << m;
    EXPECT_EQ(Stored(m).Dirty, 0) << m;
    EXPECT_EQ(Relation(place, m), (std::pair<int64_t, int64_t>{0, 0})) << m;
  }
  EXPECT_THAT(repo->BulkUpdateMetadata(ctx, {a, 999}, std::nullopt, rome).Text(), StartsWith("failed to get medium: "));
  EXPECT_FALSE(StoredRecord(a).GpsCoords);

  // With a time a shared medium is left as it is, without error.
  const Time moved = Time::Unix(1'650'000'000, 0).UTC();
  ASSERT_OK(repo->BulkUpdateMetadata(ctx, {a, shared}, moved, std::nullopt));
  EXPECT_EQ(Stored(a).Ts, moved);
  EXPECT_EQ(Stored(shared).Ts, Time::Unix(1'600'000'000, 0));
}

// ---- single edits ----

TEST_F(RepoMetadataTest, TimeEditsMoveTheSortKeyAndWithdrawDates) {
  const int64_t year = Label(kDate, "2023", std::nullopt);
  const int64_t m = Medium();
  Relate(year, m, 0, 0);
  // A zone offset of one hour, to see that it survives being encoded into the record.
  const Time moved = Time::Unix(1'650'000'000, 0).In(3600);
  ASSERT_OK(repo->SetTimestamp(ctx, m, moved));
  db::Medium stored = Stored(m);
  EXPECT_EQ(stored.Ts, moved);
  EXPECT_EQ(stored.SortOrder, CalculateOrder(moved, m));
  EXPECT_EQ(stored.Dirty, 1);
  EXPECT_EQ(StoredRecord(m).Timestamp, moved);
  EXPECT_EQ(StoredRecord(m).Timestamp.Offset(), 3600);
  // The single edit only marks the date relation as deleted, where a bulk edit would have removed
  // the row.
  EXPECT_EQ(Relation(year, m), (std::pair<int64_t, int64_t>{1, 1}));

  // The purge also takes relations that are already marked deleted, so no row remains.
  ASSERT_OK(repo->PurgeTimeTagsForMedium(ctx, m));
  EXPECT_EQ(Relation(year, m), (std::pair<int64_t, int64_t>{-1, -1}));
}

TEST_F(RepoMetadataTest, PositionEditsKeepTheTimeAndWithdrawLocations) {
  const int64_t place = Label(kLocation, "Rome", "600");
  const int64_t m = Medium();
  Relate(place, m, 0, 0);
  ASSERT_OK(repo->SetGPS(ctx, m, api::GpsCoordinates{.Latitude = -33.75, .Longitude = 151.25}));
  db::Medium stored = Stored(m);
  // The row was seeded with 1'600'000'000 and the record with CaptureTime(). The position edit
  // writes the record's time into the row, and the sort key follows it.
  EXPECT_EQ(stored.Ts, CaptureTime());
  EXPECT_EQ(stored.SortOrder, CalculateOrder(CaptureTime(), m));
  EXPECT_EQ(stored.Dirty, 1);
  ASSERT_TRUE(StoredRecord(m).GpsCoords);
  EXPECT_EQ(StoredRecord(m).GpsCoords->Latitude, -33.75);
  EXPECT_EQ(Relation(place, m), (std::pair<int64_t, int64_t>{1, 1}));

  // For this method an absent position is a removal.
  ASSERT_OK(repo->SetGPS(ctx, m, std::nullopt));
  EXPECT_FALSE(StoredRecord(m).GpsCoords);

  // A record without a capture time leaves the row's time where it was.
  api::MediaMetaData timeless = Record();
  // A default Time counts as zero, which makes SetGPS fall back to the time in the row when it
  // computes the sort key.
  timeless.Timestamp = Time();
  const int64_t t = Medium(timeless);
  ASSERT_OK(repo->SetGPS(ctx, t, api::GpsCoordinates{.Latitude = 1, .Longitude = 2}));
  EXPECT_EQ(Stored(t).Ts, Time::Unix(1'600'000'000, 0));
  EXPECT_EQ(Stored(t).SortOrder, CalculateOrder(Time::Unix(1'600'000'000, 0), t));
}

TEST_F(RepoMetadataTest, DescriptionsAreSetAndRemoved) {
  const int64_t m = Medium();
  ASSERT_OK(repo->SetDescription(ctx, m, "At the beach"));
  EXPECT_EQ(StoredRecord(m).Description, "At the beach");
  EXPECT_EQ(Stored(m).Dirty, 1);
  ASSERT_OK(repo->SetDescription(ctx, m, ""));
  // Removed altogether, not stored as an empty text.
  EXPECT_EQ(StoredRecord(m).Description, std::nullopt);
}

TEST_F(RepoMetadataTest, SingleEditsOfMediaWithoutRecordOrFromAShare) {
  const int64_t place = Label(kLocation, "Rome", "600");
  const int64_t year = Label(kDate, "2023", std::nullopt);
  const int64_t bare = Medium(std::nullopt);
  const int64_t shared = Medium(Record(), true);
  for (int64_t m : {bare, shared}) {
    Relate(place, m, 0, 0);
    Relate(year, m, 0, 0);
  }
  const Time moved = Time::Unix(1'650'000'000, 0).UTC();
  const api::GpsCoordinates rome{.Latitude = 41.5, .Longitude = 12.25};

  // The single edits do not create a record. The first two mark relations before they notice that
  // it is missing, so the unchanged relations below show that the marks were rolled back.
  EXPECT_EQ(repo->SetTimestamp(ctx, bare, moved).Text(), "media has no metadata");
  EXPECT_EQ(repo->SetGPS(ctx, bare, rome).Text(), "media has no metadata");
  EXPECT_EQ(repo->SetDescription(ctx, bare, "x").Text(), "media has no metadata");
  EXPECT_EQ(Relation(place, bare), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(Relation(year, bare), (std::pair<int64_t, int64_t>{0, 0}));
  // The read's error is passed on without a prefix and can still be recognised as a missing row.
  EXPECT_TRUE(IsNoRowsError(repo->SetTimestamp(ctx, 999, moved)));

  const Bytes before = *Stored(shared).MetaData;
  // All three edits succeed without changing a shared row, because the single edits do not check
  // how many rows were updated.
  ASSERT_OK(repo->SetTimestamp(ctx, shared, moved));
  ASSERT_OK(repo->SetGPS(ctx, shared, rome));
  ASSERT_OK(repo->SetDescription(ctx, shared, "x"));
  EXPECT_EQ(*Stored(shared).MetaData, before);
  EXPECT_EQ(Stored(shared).Ts, Time::Unix(1'600'000'000, 0));
  // The relations are marked in statements of their own, which are committed even though the
  // shared row itself did not change.
  EXPECT_EQ(Relation(place, shared), (std::pair<int64_t, int64_t>{1, 1}));
  EXPECT_EQ(Relation(year, shared), (std::pair<int64_t, int64_t>{1, 1}));
}

TEST_F(RepoMetadataTest, SingleEditsRunWhileAnotherThreadHoldsTheRepositoryLock) {
  const int64_t m = Medium();
  // The two promises fix the order: the holder reports that it has the lock, the edit runs, and
  // only then is the holder released.
  std::promise<void> locked, edited;
  // Starts with a value other than ready, so the check at the end cannot pass unless the holder
  // really waited and stored its result.
  std::future_status holderSaw = std::future_status::deferred;
  std::thread holder([&] {
    repo->Write(kRepoLockKey, [&](Db&) {
      locked.set_value();
      // Released by the edit below; an edit that waited for this lock would let it time out.
      holderSaw = edited.get_future().wait_for(std::chrono::seconds(20));
      return 0;
    });
  });
  // Without this wait the edit could run before the lock is taken, and the test would prove
  // nothing.
  locked.get_future().wait();
  Error err = repo->SetDescription(ctx, m, "held");
  // Released and joined before the first ASSERT, which returns from the test on failure:
  // destroying a thread that is still joinable would end the whole process.
  edited.set_value();
  holder.join();
  ASSERT_OK(err);
  // Ready means the edit finished while the lock was held; timeout would mean it got through only
  // after the holder gave up.
  EXPECT_EQ(holderSaw, std::future_status::ready);
  EXPECT_EQ(StoredRecord(m).Description, "held");
}

// ---- import ----

TEST_F(RepoMetadataTest, ImportInfoCompletesTheRecordAndKeepsLabelsFacesAndDirty) {
  // The record before the import holds both kinds of content: name and description, which the
  // import replaces, and labels and faces, which it has to keep.
  api::MediaMetaData partial;
  partial.Name = "partial";
  partial.SearchLabels = {Id(7), Id(8)};
  partial.FaceEmbeddings = {Face(1, Vec(0.1f))};
  partial.Description = "old";
  const int64_t m = Medium(partial);
  const Time taken = Time::Unix(1'680'000'000, 0).In(-18000);
  // Moved on by 30 seconds, so UpdatedAt can be told apart from the time the test started.
  clock->Set(StartTime().AddSeconds(30));

  // Size and hash are chosen for their conversions: 2^32 + 7 does not fit in 32 bits, and a hash
  // with all bits set has no positive counterpart in a signed column. No description is given, so
  // the old one has to disappear.
  auto row = repo->SetImportInfo(ctx, m,
                                 {.MediaType = 1,
                                  .FileName = "clip.mov",
                                  .FileSize = (int64_t(1) << 32) + 7,
                                  .Height = 1080,
                                  .Width = 1920,
                                  .Position = api::GpsCoordinates{.Latitude = 1.5, .Longitude = 2.5},
                                  .Camera = api::DeviceInfo{.Maker = "Maker", .Model = "Model"},
                                  .CaptureTime = taken,
                                  .Xxh3 = 0xFFFF'FFFF'FFFF'FFFFull,
                                  .Sha1 = Bytes{9, 9, 9},
                                  .Video = api::VideoMetaData{.DurationInSeconds = 3, .Fps = 30}});
  ASSERT_OK(row);
  db::Medium stored = Stored(m);
  // The returned row is the one read after the update, so it carries the new record.
  EXPECT_EQ(row->MetaData, stored.MetaData);
  // An import does not mark the medium as changed, in contrast to the edits above.
  EXPECT_EQ(stored.Dirty, 0);
  EXPECT_EQ(stored.Sha1, (Bytes{9, 9, 9}));
  // The column holds the same 64 bits as a signed number, while the record further down still
  // gives the unsigned value.
  EXPECT_EQ(stored.Xxh3, -1);
  EXPECT_EQ(stored.Ts, taken);
  EXPECT_EQ(stored.SortOrder, CalculateOrder(taken, m));
  EXPECT_EQ(stored.UpdatedAt, StartTime().AddSeconds(30));

  api::MediaMetaData md = StoredRecord(m);
  EXPECT_EQ(md.FileSize, 7u);
  EXPECT_EQ(md.MediaType, api::MediaType::Video);
  EXPECT_EQ(md.Name, "clip.mov");
  EXPECT_EQ(md.Width, 1920);
  EXPECT_EQ(md.Height, 1080);
  EXPECT_EQ(md.Device->Model, "Model");
  EXPECT_EQ(md.Timestamp, taken);
  EXPECT_EQ(md.XXH3Hash, 0xFFFF'FFFF'FFFF'FFFFull);
  EXPECT_EQ(md.Description, std::nullopt);
  EXPECT_TRUE(md.VideoMetaData);
  EXPECT_FALSE(md.PhotoMetaData);
  // The import has no labels or faces to offer, so these can only come from the earlier record.
  EXPECT_THAT(Ids(md.SearchLabels), ElementsAre(7, 8));
  ASSERT_EQ(md.FaceEmbeddings.size(), 1u);
  EXPECT_EQ(md.FaceEmbeddings[0].Id, 1);

  // A row without a record gets a new one; an unknown id names the read.
  const int64_t bare = Medium(std::nullopt);
  ImportInfo plain{
      .FileName = "a.jpg", .FileSize = 10, .Height = 1, .Width = 1, .CaptureTime = taken, .Xxh3 = 1, .Sha1 = Bytes{1}};
  // A copy that differs only in its description, to show that one given by the import is stored.
  ImportInfo described = plain;
  described.Description = "desc";
  ASSERT_OK(repo->SetImportInfo(ctx, bare, described));
  EXPECT_EQ(StoredRecord(bare).Description, "desc");
  EXPECT_THAT(StoredRecord(bare).SearchLabels, IsEmpty());
  auto unknown = repo->SetImportInfo(ctx, 999, plain);
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().Text(), StartsWith("failed to get medium for metadata: "));
  // The added prefix must not hide the cause: callers can still recognise a missing row behind it.
  EXPECT_TRUE(IsNoRowsError(unknown.error()));
}

}  // namespace
}  // namespace orvanta::db
