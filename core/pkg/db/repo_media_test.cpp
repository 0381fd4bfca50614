// The repository's media lookups, hash de-duplication and the service's copies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "api/metadata.h"
#include "db/repo.h"
#include "db/repo_media_testing.h"
#include "utils/order.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// What a seeded row differs in.
struct MediaSeed {
  int64_t state = 1;
  std::optional<std::string> remote = std::nullopt;
  std::optional<std::string> ref = std::nullopt;
  std::string name = "f.jpg";
  std::optional<Bytes> sha1 = std::nullopt;
  // Held in the signed form of the column: a hash with all 64 bits set is seeded as -1.
  std::optional<int64_t> xxh3 = std::nullopt;
  std::optional<Bytes> meta = std::nullopt;
  std::optional<int64_t> size = std::nullopt;
};

// Rows are seeded with plain SQL instead of through the repository, so a test can set up states
// and broken metadata that its inserts would not produce, and a fault in an insert does not spoil
// the lookup tests.
class RepoMediaTest : public repo_media_testing::RepoMediaFixture {
 protected:
  int64_t Seed(const MediaSeed& s) {
    // Absent optionals are bound as NULL, so a default seed has no remote id, reference, hash,
    // metadata or size.
    return Scalar<int64_t>(
        "INSERT INTO media (file_name, type, state, remote_id, local_reference, sha1, xxh3, meta_data, local_size) "
        "VALUES (?, 0, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
        s.name, s.state, s.remote, s.ref, s.sha1, s.xxh3, s.meta, s.size);
  }
  // A row with a chosen id.
  void SeedAt(int64_t id, const MediaSeed& s) {
    // Fixed ids let a test name the expected rows directly, as with 7, 9 and 11 in the hash tests.
    MustExec("INSERT INTO media (id, file_name, type, state, sha1, xxh3) VALUES (?, ?, 0, ?, ?, ?)", id, s.name,
             s.state, s.sha1, s.xxh3);
  }

  // Refuses every change of a media row from here on, so a write that should not happen fails.
  void RefuseMediaWrites() {
    // ABORT makes the statement fail with the text "refused", which FailuresNameTheStep compares.
    // The trigger fires per updated row, so an update that matches no row still passes.
    MustExec("CREATE TRIGGER refuse_media_update BEFORE UPDATE ON media BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }

  // Keeps the order of the list; tests that do not depend on the order compare with
  // UnorderedElementsAre.
  static std::vector<int64_t> Ids(const std::vector<Medium>& list) {
    std::vector<int64_t> ids;
    for (const Medium& m : list) ids.push_back(m.ID);
    return ids;
  }

  static Bytes Encode(const api::MediaMetaData& md) {
    auto b = EncodeMetaData(md);
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions work only in functions that
    // return void. The fallback below keeps the test running after the failure is recorded.
    EXPECT_OK(b);
    return b ? *b : Bytes{};
  }
  static api::MediaMetaData Decode(const std::optional<Bytes>& b) {
    EXPECT_TRUE(b);
    auto md = DecodeMetaData(b.value_or(Bytes{}));
    EXPECT_OK(md);
    return md ? *md : api::MediaMetaData{};
  }
  // The coordinate serves as a marker: it shows which of two faces with the same Id survived a
  // merge.
  static api::FaceEmbedding Face(int64_t id, float x) {
    api::FaceEmbedding f;
    f.Id = id;
    f.TopLeftX = x;
    f.Model = 1;
    return f;
  }

  RemoteMedia Remote(const std::string& remoteId, Bytes meta) {
    RemoteMedia m;
    m.RemoteID = remoteId;
    m.FileName = "remote.jpg";
    m.Ts = Time::Date(2022, 3, 4, 5, 6, 7, 0, 0);
    m.Sha1 = Bytes(20, 0x11);
    // One below the maximum, so the stored signed value is -2 and a conversion that clamps instead
    // of keeping the bits would be noticed.
    m.Xxh3 = std::numeric_limits<uint64_t>::max() - 1;
    m.Key = Bytes(32, 0x22);
    m.MetaData = std::move(meta);
    m.Type = 1;
    m.Status = MediaState::Uploaded;
    m.UpdatedAt = Time::Unix(1700000000);
    m.Version = 3;
    m.Format = 2;
    m.Liked = true;
    m.Hidden = false;
    return m;
  }

  // Two distinct hashes: S is seeded on rows, and T is searched for as one that no row has.
  const Bytes S = Bytes(20, 0x5a);
  const Bytes T = Bytes(20, 0x6b);
};

// ---- hash store ----

// One algorithm over two columns: each case runs on the SHA-1 and on the XXH3.
struct HashColumn {
  const char* name;
  std::function<Result<HashDuplicates>(Repo&, const Context&, int64_t, int)> store;  // hash 0 or 1
  // Checks the row as stored, in the column's own form, so the test does not rely on the
  // repository's lookups.
  std::function<bool(const Medium&, int)> carries;
  // Puts the hash into a seed, which makes a row a carrier without calling the operation under
  // test.
  std::function<void(MediaSeed&, int)> give;
};

// The fixture is already a GoogleTest class, so only the parameter interface is added;
// TestWithParam would bring in a second test base.
class RepoHashStoreTest : public RepoMediaTest, public ::testing::WithParamInterface<HashColumn> {};

const HashColumn kHashColumns[] = {
    {"sha1",
     [](Repo& r, const Context& c, int64_t id, int h) {
       // Hash 0 is twenty bytes of 1 and hash 1 twenty bytes of 2; store, carries and give must
       // build it alike.
       return r.SetSha1OrFindDuplicates(c, id, Bytes(20, uint8_t(h + 1)));
     },
     [](const Medium& m, int h) { return m.Sha1 == Bytes(20, uint8_t(h + 1)); },
     [](MediaSeed& s, int h) { s.sha1 = Bytes(20, uint8_t(h + 1)); }},
    {"xxh3",
     [](Repo& r, const Context& c, int64_t id, int h) {
       // Counts down from the maximum, which has the same bits as -1 - h in the column: hash 0 is
       // -1 and hash 1 is -2.
       return r.SetXxh3OrFindDuplicates(c, id, std::numeric_limits<uint64_t>::max() - uint64_t(h));
     },
     [](const Medium& m, int h) { return m.Xxh3 == -1 - int64_t(h); },
     [](MediaSeed& s, int h) { s.xxh3 = -1 - int64_t(h); }},
};

TEST_P(RepoHashStoreTest, StoresANewHashOrReturnsItsCarriers) {
  const HashColumn& col = GetParam();
  auto with = [&](int64_t state, int h) {
    MediaSeed s{.state = state};
    col.give(s, h);
    return s;
  };
  // Another row carries hash 0: it is returned, nothing is stored on row 9.
  SeedAt(7, with(1, 0));
  // Row 9 starts without a hash, so whatever it carries later was written by the calls below.
  SeedAt(9, MediaSeed{.state = -5});
  auto r = col.store(*repo, ctx, 9, 0);
  ASSERT_OK(r);
  EXPECT_FALSE(r->Unique);
  EXPECT_THAT(Ids(r->Duplicates), ElementsAre(7));
  EXPECT_FALSE(col.carries(Stored(9), 0));

  // A new hash is stored on the row.
  r = col.store(*repo, ctx, 9, 1);
  ASSERT_OK(r);
  EXPECT_TRUE(r->Unique);
  EXPECT_THAT(r->Duplicates, IsEmpty());
  EXPECT_TRUE(col.carries(Stored(9), 1));

  // Only row 9 carries hash 1: unique, and no write (every media write would fail now).
  RefuseMediaWrites();
  r = col.store(*repo, ctx, 9, 1);
  ASSERT_OK(r);
  EXPECT_TRUE(r->Unique);
  EXPECT_THAT(r->Duplicates, IsEmpty());

  // Row 9 and another row carry it: both, not unique, no write.
  MustExec("DROP TRIGGER refuse_media_update");
  // The refusing trigger is off while this row is added and comes back before the call, so the
  // refusal applies to the step under test.
  SeedAt(11, with(1, 1));
  RefuseMediaWrites();
  r = col.store(*repo, ctx, 9, 1);
  ASSERT_OK(r);
  EXPECT_FALSE(r->Unique);
  EXPECT_THAT(Ids(r->Duplicates), UnorderedElementsAre(9, 11));
}

TEST_P(RepoHashStoreTest, RowsInAnyStateAreDuplicates) {
  const HashColumn& col = GetParam();
  for (int64_t state : {2, 3, -6}) {
    SCOPED_TRACE(state);
    // The table is emptied for each state, so the carrier of this round is the only possible
    // duplicate.
    MustExec("DELETE FROM media");
    MediaSeed s{.state = state};
    col.give(s, 0);
    int64_t carrier = Seed(s);
    // The asking row has no hash of its own, so the result must hold the carrier alone.
    int64_t fresh = Seed({.state = -5});
    auto r = col.store(*repo, ctx, fresh, 0);
    ASSERT_OK(r);
    EXPECT_FALSE(r->Unique);
    EXPECT_THAT(Ids(r->Duplicates), ElementsAre(carrier));
  }
}

TEST_P(RepoHashStoreTest, AnIdWithoutARowIsUniqueAndChangesNothing) {
  const HashColumn& col = GetParam();
  int64_t other = Seed({});
  // No row has this id, yet the call succeeds. The checks below show that no row was created and
  // that the existing one did not receive the hash.
  auto r = col.store(*repo, ctx, 4242, 0);
  ASSERT_OK(r);
  EXPECT_TRUE(r->Unique);
  EXPECT_EQ(MediaRows(), 1);
  EXPECT_FALSE(col.carries(Stored(other), 0));
}

TEST_P(RepoHashStoreTest, FailuresNameTheStep) {
  const HashColumn& col = GetParam();
  int64_t id = Seed({});
  // A cancelled context already fails the look-up, so the message must name the finding step and
  // the column, with the original error kept as the cause.
  auto r = col.store(*repo, Cancelled(), id, 0);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith(std::string("error finding media by ") + col.name + ": "));
  EXPECT_TRUE(r.error().Cause());

  RefuseMediaWrites();
  // Now the look-up succeeds and finds nothing, and the trigger refuses the store, which brings
  // out the second message.
  r = col.store(*repo, ctx, id, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), std::string("error setting ") + col.name + ": refused");
}

// The column name becomes part of the test name, where GoogleTest accepts only letters, digits
// and, with caution, underscores.
INSTANTIATE_TEST_SUITE_P(Columns, RepoHashStoreTest, ::testing::ValuesIn(kHashColumns),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RepoMediaTest, AllBitsSetXxh3IsStoredAsMinusOneAndFoundAgain) {
  int64_t id = Seed({.state = -5});
  auto r = repo->SetXxh3OrFindDuplicates(ctx, id, std::numeric_limits<uint64_t>::max());
  ASSERT_OK(r);
  EXPECT_TRUE(r->Unique);
  // Reads the raw column, so the signed form is checked separately from the lookup on the next
  // line, which converts the value back the same way.
  EXPECT_EQ(Scalar<int64_t>("SELECT xxh3 FROM media WHERE id = ?", id), -1);
  EXPECT_THAT(Ids(repo->FindMediaByXXH3(ctx, std::numeric_limits<uint64_t>::max())), ElementsAre(id));
}

// ---- lookups ----

// Import-time duplicate lookups and remote-only name lookups read an index, not the table.
TEST_F(RepoMediaTest, HashAndNameLookupsUseTheirIndexes) {
  struct Case {
    std::string where;
    std::string index;
  };
  // The conditions are written out here and not taken from the queries, so a change to a lookup's
  // condition has to be repeated in this list.
  const std::vector<Case> cases = {
      {"xxh3 = ?", "idx_media_xxh3"},
      {"sha1 = ?", "idx_media_sha1"},
      {"file_name = ? AND remote_id IS NOT NULL AND local_reference IS NULL AND state >= 1",
       "idx_media_remote_file_name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    std::string plan;
    // EXPLAIN QUERY PLAN describes the statement without running it, so one integer can stand in
    // for the placeholder of all three conditions, whatever type the column has.
    auto rows = lib.Db().QueryContext(ctx, "EXPLAIN QUERY PLAN SELECT * FROM media WHERE " + c.where, int64_t{1});
    ASSERT_OK(rows);
    while (rows->Next()) {
      int64_t id = 0, parent = 0, unused = 0;
      std::string detail;
      // SQLite reports four columns for each step of a plan; only the last holds the text that
      // names the index.
      ASSERT_OK(rows->Scan(id, parent, unused, detail));
      plan += detail + "\n";
    }
    // The expected text also requires the right index: a full scan or a different index does not
    // contain it.
    EXPECT_THAT(plan, HasSubstr("USING INDEX " + c.index)) << plan;
  }
}

TEST_F(RepoMediaTest, SingleRowLookupsAnswerAbsentOnNoRowAndOnFailure) {
  // An id with all bits set shows that the way through its textual form also works for a negative
  // value.
  const api::ID allBits(-1);
  int64_t id = Seed({.remote = allBits.String(), .ref = "/a.jpg"});
  ASSERT_TRUE(repo->FindMediaById(ctx, id));
  EXPECT_EQ(repo->FindMediaById(ctx, id)->LocalReference, "/a.jpg");
  ASSERT_TRUE(repo->FindMediaByRemoteId(ctx, allBits));
  EXPECT_EQ(repo->FindMediaByRemoteId(ctx, allBits)->ID, id);
  ASSERT_TRUE(repo->FindMediaByLocalReference(ctx, "/a.jpg"));
  EXPECT_EQ(repo->FindMediaByLocalReference(ctx, "/a.jpg")->ID, id);

  EXPECT_FALSE(repo->FindMediaById(ctx, id + 1));
  EXPECT_FALSE(repo->FindMediaByRemoteId(ctx, api::ID(5)));
  EXPECT_FALSE(repo->FindMediaByLocalReference(ctx, "/b.jpg"));
  // With a cancelled context the same keys that were just found answer absent, and the list lookup
  // answers empty, instead of handing out an error.
  const Context done = Cancelled();
  EXPECT_FALSE(repo->FindMediaById(done, id));
  EXPECT_FALSE(repo->FindMediaByRemoteId(done, allBits));
  EXPECT_FALSE(repo->FindMediaByLocalReference(done, "/a.jpg"));
  EXPECT_THAT(repo->FindMediaBySha1(done, S), IsEmpty());
}

TEST_F(RepoMediaTest, ListLookupsFilter) {
  int64_t remoteOnly = Seed({.state = 1, .remote = "1", .name = "x.jpg", .sha1 = S});
  // Each of the following rows misses the name lookup by one condition: this one has a local
  // reference, the next has state 0, and the one after has no remote id.
  Seed({.state = 1, .remote = "2", .ref = "/x.jpg", .name = "x.jpg"});
  Seed({.state = 0, .remote = "3", .name = "x.jpg"});
  Seed({.state = 1, .name = "x.jpg"});
  // State 2 still counts for the name lookup, so this row is expected next to the first.
  int64_t trashed = Seed({.state = 2, .remote = "4", .name = "x.jpg"});
  // The name differs only in case, which shows that the comparison is case-sensitive.
  Seed({.state = 1, .remote = "5", .name = "X.JPG"});
  // Same hash as the first row but in state -5: the plain hash lookup returns it, and the
  // non-local one leaves it out.
  int64_t local = Seed({.state = -5, .sha1 = S});
  EXPECT_THAT(Ids(repo->FindRemoteOnlyByFileName(ctx, "x.jpg")), UnorderedElementsAre(remoteOnly, trashed));
  EXPECT_THAT(Ids(repo->FindMediaBySha1(ctx, S)), UnorderedElementsAre(remoteOnly, local));
  EXPECT_THAT(Ids(repo->FindNonLocalBySha1(ctx, S)), ElementsAre(remoteOnly));
  EXPECT_THAT(repo->FindMediaBySha1(ctx, T), IsEmpty());
}

TEST_F(RepoMediaTest, MediaHashesOfUploadedAndTrashedRowsWithAHash) {
  int64_t both = Seed({.state = 1, .sha1 = S, .xxh3 = 5});
  int64_t onlyXxh3 = Seed({.state = 2, .xxh3 = -1});
  // Left out for having no hash; the two rows after it have one but are left out for their states,
  // 3 and -5.
  Seed({.state = 1});
  Seed({.state = 3, .sha1 = S});
  Seed({.state = -5, .xxh3 = 6});
  auto rows = repo->GetMediaHashes(ctx);
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 2u);
  // Sorted by id first, so the checks by index do not depend on the order in which the query
  // returns its rows.
  std::sort(rows->begin(), rows->end(), [](auto& a, auto& b) { return a.ID < b.ID; });
  EXPECT_EQ((*rows)[0].ID, both);
  EXPECT_EQ((*rows)[0].Sha1, S);
  EXPECT_EQ((*rows)[0].Xxh3, 5);
  EXPECT_EQ((*rows)[1].ID, onlyXxh3);
  EXPECT_FALSE((*rows)[1].Sha1);
  EXPECT_EQ((*rows)[1].Xxh3, -1);
  // A failed read is an error here, not an empty list as with the lookups by key.
  EXPECT_FALSE(repo->GetMediaHashes(Cancelled()));
}

// ---- row updates and deletion ----

TEST_F(RepoMediaTest, LocalReferenceAndBucketMoves) {
  int64_t a = Seed({.ref = "/a.jpg"});
  int64_t b = Seed({.ref = "/b.jpg"});
  ASSERT_OK(repo->SetMediaLocalReferenceById(ctx, a, std::nullopt));
  EXPECT_FALSE(Stored(a).LocalReference);
  // Row b still holds this reference, so the move breaks uniqueness, and row a keeps the cleared
  // value from before.
  Error err = repo->SetMediaLocalReferenceById(ctx, a, "/b.jpg");
  EXPECT_TRUE(IsConstraintError(err)) << err.Text();
  EXPECT_FALSE(Stored(a).LocalReference);
  ASSERT_OK(repo->SetMediaLocalReferenceById(ctx, a, "/c.jpg"));
  EXPECT_EQ(Stored(a).LocalReference, "/c.jpg");
  ASSERT_OK(repo->SetMediaLocalBucketById(ctx, a, "Camera"));
  EXPECT_EQ(Stored(a).LocalBucket, "Camera");
  EXPECT_EQ(Stored(b).LocalBucket, "");
  // An unknown id changes no row and is still a success.
  EXPECT_OK(repo->SetMediaLocalBucketById(ctx, 999, "x"));
}

TEST_F(RepoMediaTest, DeleteByRemoteIdTakesTheFaceVectors) {
  int64_t gone = Seed({.remote = "100"});
  int64_t kept = Seed({.remote = "200"});
  AddFace(1, gone);
  AddFace(2, kept);
  // The removed row has two faces with the kept row's face between them, so removing just one face
  // or a range would show.
  AddFace(3, gone);
  ASSERT_OK(repo->DeleteMediaByRemoteId(ctx, "100"));
  EXPECT_FALSE(repo->FindMediaById(ctx, gone));
  EXPECT_THAT(FaceMedia(), ElementsAre(kept));
  // An unknown remote id succeeds and removes neither media nor faces.
  ASSERT_OK(repo->DeleteMediaByRemoteId(ctx, "300"));
  EXPECT_EQ(MediaRows(), 1);
  EXPECT_THAT(FaceMedia(), ElementsAre(kept));
}

// ---- cursors ----

TEST_F(RepoMediaTest, CursorsReadEmptyUntilSet) {
  EXPECT_EQ(repo->GetUpdateMediaCursor(ctx), "");
  EXPECT_EQ(repo->GetInitialMediaCursor(ctx), "");
  ASSERT_OK(repo->SetUpdateMediaCursor(ctx, "c1"));
  ASSERT_OK(repo->SetInitialMediaCursor(ctx, "i1"));
  EXPECT_EQ(repo->GetUpdateMediaCursor(ctx), "c1");
  EXPECT_EQ(repo->GetInitialMediaCursor(ctx), "i1");
  // The setting names are spelled out instead of taken from the constants: renaming one would lose
  // the position saved in existing databases, and this check would fail.
  EXPECT_EQ(StoredSetting("remoteMediaCursor"), "c1");
  EXPECT_EQ(StoredSetting("initialRemoteMediaCursor"), "i1");
}

// ---- remote inserts ----

TEST_F(RepoMediaTest, InsertRemoteMediaStoresSizeAndSortKey) {
  api::MediaMetaData sized;
  sized.FileSize = 1234;
  api::MediaMetaData zero;
  // The name makes the encoded bytes non-empty while the size stays 0, which separates this case
  // from the one with empty bytes.
  zero.Name = "zero";
  struct Case {
    const char* name;
    Bytes meta;
    std::optional<int64_t> size;
  };
  const std::vector<Case> cases = {
      {"sized", Encode(sized), 1234},
      {"zero size", Encode(zero), 0},
      {"empty", Bytes{}, 0},
      {"undecodable", Bytes{0xff, 0xff, 0xff}, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Remote ids run from 1000 to 1003, because each record needs its own.
    RemoteMedia rm = Remote(std::to_string(1000 + n++), c.meta);
    auto m = repo->InsertRemoteMedia(ctx, rm);
    ASSERT_OK(m);
    EXPECT_EQ(m->LocalSize, c.size);
    EXPECT_EQ(m->SortOrder, CalculateOrder(rm.Ts, m->ID));
    Medium s = Stored(m->ID);
    EXPECT_EQ(s.LocalSize, c.size);
    EXPECT_EQ(s.SortOrder, m->SortOrder);
    EXPECT_EQ(s.RemoteID, rm.RemoteID);
    // The record holds the maximum minus one, which has the same bits as -2.
    EXPECT_EQ(s.Xxh3, -2);
    EXPECT_EQ(s.State, MediaState::Uploaded);
    EXPECT_EQ(s.Type, 1);
    EXPECT_EQ(s.Liked, 1);
    EXPECT_EQ(s.Key, rm.Key);
    EXPECT_EQ(s.MetaData, c.meta);
    EXPECT_EQ(s.Dirty, 0);
    EXPECT_FALSE(s.LocalReference);
  }
  // Remote id 1000 belongs to the first case, so this insert breaks uniqueness and the row count
  // stays at four.
  auto dup = repo->InsertRemoteMedia(ctx, Remote("1000", Bytes{}));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsConstraintError(dup.error())) << dup.error().Text();
  EXPECT_EQ(MediaRows(), 4);
}

TEST_F(RepoMediaTest, ABatchOfRemoteInsertsKeepsEveryRecordThatDoesNotFail) {
  ASSERT_OK(repo->InsertRemoteMedia(ctx, Remote("900", Bytes{})));
  api::MediaMetaData sized;
  sized.FileSize = 77;
  // Records 0 and 2 are new; record 1 repeats the row inserted above, and record 3 repeats record
  // 0 of this batch.
  const std::vector<RemoteMedia> batch = {Remote("901", Encode(sized)), Remote("900", Bytes{}),
                                          Remote("902", Bytes{0xff}), Remote("901", Bytes{})};
  auto results = repo->InsertRemoteMediaBatch(ctx, batch);
  ASSERT_OK(results);
  ASSERT_EQ(results->size(), 4u);
  const Result<Medium>& first = (*results)[0];
  ASSERT_OK(first);
  EXPECT_EQ(first->RemoteID, "901");
  EXPECT_EQ(first->LocalSize, 77);
  EXPECT_EQ(first->SortOrder, CalculateOrder(batch[0].Ts, first->ID));
  EXPECT_EQ(Stored(first->ID).SortOrder, first->SortOrder);
  for (size_t known : {1u, 3u}) {  // a service id stored before, and one stored by the batch itself
    ASSERT_FALSE((*results)[known]) << known;
    EXPECT_TRUE(IsConstraintError((*results)[known].error())) << (*results)[known].error().Text();
  }
  ASSERT_OK((*results)[2]);
  // Metadata that does not decode is no reason to fail a record; it is stored without a size.
  EXPECT_EQ((*results)[2]->LocalSize, std::nullopt);
  EXPECT_EQ(Stored((*results)[2]->ID).RemoteID, "902");
  // The rows are 900, 901 and 902; the two failed records left nothing behind.
  EXPECT_EQ(MediaRows(), 3);

  auto none = repo->InsertRemoteMediaBatch(ctx, {});
  ASSERT_OK(none);
  EXPECT_THAT(*none, IsEmpty());
}

TEST_F(RepoMediaTest, ABatchUnderAnEndedContextFailsEveryRecordAlone) {
  auto results = repo->InsertRemoteMediaBatch(Cancelled(), {Remote("901", Bytes{}), Remote("902", Bytes{})});
  // The call as a whole succeeds, and the cancellation shows in each record's own result.
  ASSERT_OK(results);
  ASSERT_EQ(results->size(), 2u);
  for (const auto& r : *results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrorKind::Cancelled)) << r.error().Text();
  }
  EXPECT_EQ(MediaRows(), 0);
  ASSERT_OK(repo->InsertRemoteMediaBatch(ctx, {Remote("901", Bytes{})}));  // the savepoints were released
  EXPECT_EQ(MediaRows(), 1);
}

TEST_F(RepoMediaTest, InsertRemoteMediaNeverReusesTheIdOfARemovedRow) {
  // The sort key holds the id: the insert picks it itself, as AUTOINCREMENT would.
  auto first = repo->InsertRemoteMedia(ctx, Remote("2000", Bytes{}));
  auto second = repo->InsertRemoteMedia(ctx, Remote("2001", Bytes{}));
  ASSERT_OK(first);
  ASSERT_OK(second);
  // The newest row is removed, so picking the highest present id plus one would hand out the same
  // id again.
  MustExec("DELETE FROM media WHERE id = ?", second->ID);
  auto third = repo->InsertRemoteMedia(ctx, Remote("2002", Bytes{}));
  ASSERT_OK(third);
  // The next id follows the removed one, so a sort key that contained the old id is not given to
  // another row.
  EXPECT_EQ(third->ID, second->ID + 1);
  EXPECT_EQ(third->SortOrder, CalculateOrder(third->Ts.value(), third->ID));
  // A later insert that gives no id continues after it.
  MustExec("INSERT INTO media (type, state) VALUES (0, -6)");
  EXPECT_EQ(Scalar<int64_t>("SELECT max(id) FROM media"), third->ID + 1);
}

// ---- remote merge ----

TEST_F(RepoMediaTest, RemoteInfoKeepsLocalColumnsAndMergesLabelsAndFaces) {
  api::MediaMetaData local;
  local.Description = "local words";
  local.SearchLabels = {api::ID(5), api::ID(7)};
  // Id 11 occurs twice with different coordinates, and Id 12 is also in the service's record, so
  // both kinds of duplicate are covered.
  local.FaceEmbeddings = {Face(11, 0.1f), Face(12, 0.2f), Face(11, 0.3f)};
  int64_t id = Seed({.state = -5, .ref = "/p/a.jpg", .meta = Encode(local)});
  // Columns that belong to the local side are set to values other than their defaults, so the
  // checks below show that the update left them alone.
  MustExec("UPDATE media SET local_bucket = 'Camera', dirty = 1, error_count = 2, error_message = 'e' WHERE id = ?",
           id);

  api::MediaMetaData remote;
  remote.FileSize = 777;
  remote.Description = "remote words";
  remote.SearchLabels = {api::ID(7), api::ID(9)};
  remote.FaceEmbeddings = {Face(12, 0.9f)};
  RemoteMedia rm = Remote("555", Encode(remote));
  ASSERT_OK(repo->SetRemoteMediaInfo(ctx, rm, id));

  Medium s = Stored(id);
  EXPECT_EQ(s.LocalReference, "/p/a.jpg");
  EXPECT_EQ(s.LocalBucket, "Camera");
  EXPECT_EQ(s.Dirty, 1);
  EXPECT_EQ(s.ErrorCount, 2);
  EXPECT_EQ(s.ErrorMessage, "e");
  EXPECT_EQ(s.RemoteID, "555");
  EXPECT_EQ(s.State, MediaState::Uploaded);
  EXPECT_EQ(s.LocalSize, 777);
  EXPECT_EQ(s.SortOrder, CalculateOrder(rm.Ts, id));
  api::MediaMetaData merged = Decode(s.MetaData);
  // The service's labels come first in their own order; 7 is on both sides and appears once, and 5
  // is appended.
  EXPECT_THAT(merged.SearchLabels, ElementsAre(api::ID(7), api::ID(9), api::ID(5)));
  ASSERT_EQ(merged.FaceEmbeddings.size(), 2u);
  // Face 12 keeps the service's 0.9, and face 11 is appended with 0.1, the first of its two stored
  // versions.
  EXPECT_EQ(merged.FaceEmbeddings[0].Id, 12);
  EXPECT_FLOAT_EQ(merged.FaceEmbeddings[0].TopLeftX, 0.9f);
  EXPECT_EQ(merged.FaceEmbeddings[1].Id, 11);
  EXPECT_FLOAT_EQ(merged.FaceEmbeddings[1].TopLeftX, 0.1f);
  EXPECT_EQ(merged.Description, "remote words");
  EXPECT_EQ(merged.FileSize, 777u);
}

TEST_F(RepoMediaTest, RemoteInfoOverEmptyStoredMetadataIsByteForByte) {
  api::MediaMetaData remote;
  remote.SearchLabels = {api::ID(3)};
  const Bytes given = Encode(remote);
  // Empty bytes and NULL are two separate stored states, and both must skip the merge.
  for (std::optional<Bytes> stored : {std::optional<Bytes>(Bytes{}), std::optional<Bytes>()}) {
    int64_t id = Seed({.state = -5, .meta = stored});
    // The row's id goes into the remote id, because the second round's row may not reuse the first
    // one's.
    ASSERT_OK(repo->SetRemoteMediaInfo(ctx, Remote("r" + std::to_string(id), given), id));
    EXPECT_EQ(Stored(id).MetaData, given);
  }
}

TEST_F(RepoMediaTest, AChangedCaptureTimeMovesTheSortKey) {
  int64_t id = Seed({.state = 1, .remote = "1"});
  RemoteMedia rm = Remote("1", Bytes{});
  ASSERT_OK(repo->SetRemoteMediaInfo(ctx, rm, id));
  const int64_t before = Stored(id).SortOrder;
  // One day earlier, with the same row id, so only the time can lower the sort key.
  rm.Ts = rm.Ts.AddSeconds(-86400);
  ASSERT_OK(repo->SetRemoteMediaInfo(ctx, rm, id));
  EXPECT_EQ(Stored(id).SortOrder, CalculateOrder(rm.Ts, id));
  EXPECT_LT(Stored(id).SortOrder, before);
}

TEST_F(RepoMediaTest, RemoteInfoFailuresChangeNothing) {
  api::MediaMetaData md;
  md.FileSize = 5;
  const Bytes good = Encode(md);

  // No row has this id, so the call fails at its first read, and the count below shows that it
  // does not insert one.
  Error err = repo->SetRemoteMediaInfo(ctx, Remote("1", good), 4242);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "error getting local metadata: sql: no rows in result set");
  EXPECT_TRUE(IsNoRowsError(err));
  EXPECT_EQ(MediaRows(), 0);

  struct Case {
    const char* name;
    Bytes stored;
    Bytes given;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {"stored undecodable", Bytes{0xff, 0xff}, good, "error decoding local metadata: "},
      {"given undecodable", good, Bytes{0xff, 0xff}, "error decoding remote metadata: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = Seed({.state = -5, .ref = std::string("/") + c.name, .meta = c.stored});
    // Both rounds can use remote id 9, because neither is meant to store it.
    err = repo->SetRemoteMediaInfo(ctx, Remote("9", c.given), id);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), StartsWith(c.wantPrefix));
    Medium s = Stored(id);
    EXPECT_FALSE(s.RemoteID);
    EXPECT_EQ(s.MetaData, c.stored);
    // The stored metadata in the second case has a size of 5, so a null here shows that a failed
    // merge stores no size.
    EXPECT_FALSE(s.LocalSize);
  }

  // The update that finds no row to change (a trigger skips it) fails and takes the size back.
  int64_t id = Seed({.state = -5});
  // IGNORE skips the row's update without an error, so the count is 0. The trigger covers
  // remote_id only: the size is written first and has to be taken back when the call fails.
  MustExec("CREATE TRIGGER skip_remote_info BEFORE UPDATE OF remote_id ON media BEGIN SELECT RAISE(IGNORE); END");
  err = repo->SetRemoteMediaInfo(ctx, Remote("10", good), id);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "expected 1 row got 0 when updating remote media info");
  EXPECT_FALSE(Stored(id).LocalSize);
}

// ---- sizes ----

TEST_F(RepoMediaTest, BackfillMediaSizesFillsOnlyMissingNonZeroSizes) {
  api::MediaMetaData md;
  md.FileSize = 4096;
  api::MediaMetaData zero;
  zero.Name = "z";
  int64_t missing = Seed({.meta = Encode(md)});
  // The stored size differs from the 4096 in the metadata, so an overwrite would be visible.
  int64_t hasSize = Seed({.meta = Encode(md), .size = 10});
  int64_t empty = Seed({.meta = Bytes{}});
  int64_t undecodable = Seed({.meta = Bytes{0xff, 0xff}});
  // A size of 0 in the metadata is taken as unknown here and stays null, whereas InsertRemoteMedia
  // stores the 0.
  int64_t zeroSize = Seed({.meta = Encode(zero)});
  int64_t none = Seed({});
  ASSERT_OK(repo->BackfillMediaSizes(ctx));
  EXPECT_EQ(Stored(missing).LocalSize, 4096);
  EXPECT_EQ(Stored(hasSize).LocalSize, 10);
  // Null is expected for empty, undecodable, zero-sized and absent metadata alike, and none of
  // them makes the run fail.
  for (int64_t id : {empty, undecodable, zeroSize, none}) EXPECT_FALSE(Stored(id).LocalSize) << id;

  RefuseMediaWrites();  // a second run finds nothing to write
  ASSERT_OK(repo->BackfillMediaSizes(ctx));
  EXPECT_EQ(Stored(missing).LocalSize, 4096);
}

}  // namespace
}  // namespace orvanta::db
