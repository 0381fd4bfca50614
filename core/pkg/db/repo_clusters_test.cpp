// Face clusters: creation, finds, sync bookkeeping, the ranked person list, edits, and the faces
// and media of clusters, over faces in the real vector table on visible, hidden and trashed media.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "db/repo.h"
#include "db/repo_testing.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using Pair = std::pair<int64_t, int64_t>;

// Each test builds its rows through the fixture's helpers, calls one or more repository methods on
// the shared `repo` and `ctx`, then reads the tables back. Media come first, then clusters, then
// faces that point at both by id. Face and Row fold a whole row into one string, so a single
// comparison also catches columns that should have stayed as they were. Tests of writes first
// clear the dirty marks and set an old updated_at, and failure tests install a trigger that aborts
// one statement, to see what was rolled back.
class RepoClustersTest : public repo_testing::RepoFixture {
 protected:
  // A medium with the given state and hidden flag, captured on `day` of January 2024.
  int64_t AddMedium(int64_t state, bool hidden, int day) {
    // The day is padded to two digits so that timestamps also sort correctly as text: day 9
    // becomes "2024-01-09 00:00:00+00:00" and stays before day 20.
    const std::string ts = fmt::format("2024-01-{:02d} 00:00:00+00:00", day);
    MustExec(
        "INSERT INTO media (ts, type, state, hidden, updated_at, file_name, sort_order, xxh3, from_share) "
        "VALUES (?, 0, ?, ?, ?, 'f.jpg', 0, 99, 0)",
        ts, state, BoolToInt(hidden), ts);
    // Takes the highest id as that of the row just inserted, so nothing else may add media between
    // the two statements.
    return Scalar<int64_t>("SELECT max(id) FROM media");
  }

  // Stores a face with dirty 0, so a later 1 comes from the operation under test. A clusterId of 0
  // means the face belongs to no cluster. The cluster row is not checked, which lets tests leave
  // faces pointing at deleted clusters.
  void AddFace(int64_t faceId, int64_t mediaId, int64_t clusterId, bool core = false) {
    // Every face gets the same vector, 128 times 0.5, so these tests can't depend on distances
    // between faces.
    std::vector<float> v(128, 0.5f);
    // The vector column takes the raw bytes of the floats: 128 values of 4 bytes make a blob of
    // 512 bytes.
    Bytes blob(reinterpret_cast<const uint8_t*>(v.data()), reinterpret_cast<const uint8_t*>(v.data() + v.size()));
    MustExec(
        "INSERT INTO face_embeddings (embedding, id, media_id, model, representation, topleft_x, topleft_y, width, "
        "height, cluster_id, dirty, state, core) VALUES (?, ?, ?, 1, 'orig', 0.1, 0.2, 0.3, 0.4, ?, 0, 0, ?)",
        blob, faceId, mediaId, clusterId, BoolToInt(core));
  }

  // On failure this records a test failure and returns 0, the value that face rows use for "no
  // cluster", so later lines of the test still run but on no real cluster.
  int64_t NewCluster(const std::string& name) {
    auto c = repo->InsertCluster(ctx, name);
    EXPECT_OK(c);
    return c ? c->ID : 0;
  }

  // A column name can't be bound as an SQL parameter, so it is joined into the text; pass only
  // literal column names here.
  int64_t Column(const std::string& column, int64_t clusterId) {
    return Scalar<int64_t>("SELECT " + column + " FROM clusters WHERE id = ?", clusterId);
  }
  std::string UpdatedAt(int64_t clusterId) {
    return Scalar<std::string>("SELECT updated_at FROM clusters WHERE id = ?", clusterId);
  }

  // A face as "cluster/core/dirty".
  std::string Face(int64_t faceId) {
    // Face 2 in cluster 5, core and not dirty, reads as "5/1/0".
    return Scalar<std::string>("SELECT cluster_id || '/' || core || '/' || dirty FROM face_embeddings WHERE id = ?",
                               faceId);
  }
  // A cluster row as "state/merged_with/dirty/remote_id/core_points_version/updated_at"; "gone"
  // without a row.
  std::string Row(int64_t clusterId) {
    // The row is counted first so that a deleted cluster gives a value the tests can compare.
    if (Scalar<int64_t>("SELECT count(*) FROM clusters WHERE id = ?", clusterId) == 0) return "gone";
    // In SQLite, joining NULL to text gives NULL, so the two nullable columns go through coalesce;
    // without it one missing remote id would blank the whole string. State is 0 for active, 1 for
    // reset and 2 for merged. An aged local cluster reads "0/-/0/-/1/2000-01-01 00:00:00".
    return Scalar<std::string>(
        "SELECT state || '/' || coalesce(merged_with, '-') || '/' || dirty || '/' || coalesce(remote_id, '-') || '/' "
        "|| core_points_version || '/' || updated_at FROM clusters WHERE id = ?",
        clusterId);
  }
  // Returns the pairs sorted by face and then cluster, so tests can list them in a fixed order
  // whatever order the repository gives. A failed read is recorded and yields an empty list.
  std::vector<std::pair<int64_t, int64_t>> Exclusions() {
    auto all = repo->GetAllFaceClusterExclusions(ctx);
    EXPECT_OK(all);
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const FaceClusterExclusion& e : all.value_or(std::vector<FaceClusterExclusion>{})) {
      out.emplace_back(e.FaceID, e.ClusterID);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Neither id needs a row of its own: tests exclude faces such as 9 or 10 that were never added,
  // to follow the exclusion rows alone.
  void Exclude(int64_t faceId, int64_t clusterId) { ASSERT_OK(repo->ExcludeFaceFromCluster(ctx, faceId, clusterId)); }
  // Clean clusters with an old updated_at, so that what an operation writes shows.
  void AgeAndClean() { MustExec("UPDATE clusters SET dirty = 0, updated_at = '2000-01-01 00:00:00'"); }

  // Keeps the order of the list, so a comparison with ElementsAre also checks the repository's
  // ordering.
  static std::vector<int64_t> Ids(const std::vector<Cluster>& list) {
    std::vector<int64_t> out;
    for (const Cluster& c : list) out.push_back(c.ID);
    return out;
  }
};

// Creation is checked through the returned object and, for the two columns read with Column,
// through the table. The row is then changed by hand to show that neither find filters on state or
// hidden flag.
TEST_F(RepoClustersTest, ANewClusterIsActiveDirtyAndBareAndFoundInAnyState) {
  auto made = repo->InsertCluster(ctx, "Unnamed");
  ASSERT_OK(made);
  EXPECT_GT(made->ID, 0);
  EXPECT_EQ(made->Name, "Unnamed");
  EXPECT_EQ(made->State, ClusterState::Active);
  EXPECT_EQ(made->ThumbnailID, std::nullopt);
  EXPECT_EQ(made->MergedWith, std::nullopt);
  EXPECT_EQ(made->RemoteID, std::nullopt);
  EXPECT_EQ(Column("dirty", made->ID), 1);
  // A locally created cluster starts at version 1, so it is not pending core point migration;
  // clusters stored by InsertClustersBulk start at 0.
  EXPECT_EQ(Column("core_points_version", made->ID), 1);

  // Unknown ids: none, no error.
  auto none = repo->FindClusterById(ctx, made->ID + 100);
  // The finds return an optional inside a result: an error means the query failed, an empty
  // optional means no such row. Both levels have to be checked before a cluster is read.
  ASSERT_OK(none);
  EXPECT_EQ(*none, std::nullopt);
  auto noneRemote = repo->FindClusterByRemoteId(ctx, "123");
  ASSERT_OK(noneRemote);
  EXPECT_EQ(*noneRemote, std::nullopt);

  // A hidden, merged cluster with a remote id comes back as it is from both finds.
  MustExec(
      "UPDATE clusters SET hidden = 1, state = 2, merged_with = 7, thumbnail_id = 8, remote_id = '123', "
      "updated_at = '2024-03-01 12:30:05' WHERE id = ?",
      made->ID);
  auto byId = repo->FindClusterById(ctx, made->ID);
  ASSERT_OK(byId);
  ASSERT_TRUE(*byId);
  EXPECT_TRUE((*byId)->Hidden);
  EXPECT_EQ((*byId)->State, ClusterState::Merged);
  EXPECT_EQ((*byId)->MergedWith, 7);
  EXPECT_EQ((*byId)->ThumbnailID, 8);
  EXPECT_EQ((*byId)->RemoteID, "123");
  EXPECT_EQ((*byId)->UpdatedAt, std::nullopt);  // not selected by this reader
  auto byRemote = repo->FindClusterByRemoteId(ctx, "123");
  ASSERT_OK(byRemote);
  ASSERT_TRUE(*byRemote);
  EXPECT_EQ((*byRemote)->ID, made->ID);
  EXPECT_TRUE((*byRemote)->Hidden);
  // SQLite's CURRENT_TIMESTAMP form, without zone, reads as UTC.
  EXPECT_EQ((*byRemote)->UpdatedAt, Time::Date(2024, 3, 1, 12, 30, 5, 0, 0));
}

// A cluster counts as new while it is active and has no remote id. Once it has a remote id, its
// dirty mark alone decides whether it is listed as locally updated, so the same two rows move from
// one list to the other in this test.
TEST_F(RepoClustersTest, SyncBookkeepingFollowsRemoteIdAndDirtyMark) {
  const int64_t a = NewCluster("A");
  const int64_t b = NewCluster("B");
  MustExec("UPDATE clusters SET state = 1 WHERE id = ?", b);  // reset: no longer new

  auto fresh = repo->GetNewClusters(ctx);
  ASSERT_OK(fresh);
  // B also lacks a remote id, but its state 1 keeps it off the list.
  EXPECT_THAT(Ids(*fresh), ElementsAre(a));
  auto dirty = repo->GetLocallyUpdatedClusters(ctx);
  ASSERT_OK(dirty);
  EXPECT_THAT(*dirty, IsEmpty());  // nothing the service knows yet

  const std::string before = UpdatedAt(a);
  // Ages both rows so that a write to updated_at by SetRemoteClusterInfo would show.
  MustExec("UPDATE clusters SET updated_at = '2000-01-01 00:00:00'");
  ASSERT_OK(repo->SetRemoteClusterInfo(ctx, "9001", a));
  ASSERT_OK(repo->SetRemoteClusterInfo(ctx, "9002", b));
  EXPECT_EQ(UpdatedAt(a), "2000-01-01 00:00:00");
  // Storing the remote id does not clear the dirty mark. That is why both clusters appear as
  // locally updated next, until MarkClustersClean is called for them.
  EXPECT_EQ(Column("dirty", a), 1);

  fresh = repo->GetNewClusters(ctx);
  ASSERT_OK(fresh);
  EXPECT_THAT(*fresh, IsEmpty());
  dirty = repo->GetLocallyUpdatedClusters(ctx);
  ASSERT_OK(dirty);
  EXPECT_THAT(Ids(*dirty), UnorderedElementsAre(a, b));  // any state

  auto remote = repo->GetRemoteClusters(ctx);
  ASSERT_OK(remote);
  // Remote ids are stored as text but returned here as integers, "9001" as 9001.
  EXPECT_THAT(*remote, UnorderedElementsAre(9001, 9002));

  // An empty list is a successful no-op.
  EXPECT_OK(repo->MarkClustersClean(ctx, {}));
  ASSERT_OK(repo->MarkClustersClean(ctx, {a}));
  dirty = repo->GetLocallyUpdatedClusters(ctx);
  ASSERT_OK(dirty);
  EXPECT_THAT(Ids(*dirty), ElementsAre(b));

  // A failure in the middle rolls the whole list back.
  MustExec("UPDATE clusters SET dirty = 1");
  // The id is joined into the text because SQLite allows no bound parameters inside a trigger. It
  // aborts only for B, the second in the list, so A has already been written when the failure
  // comes.
  MustExec(
      "CREATE TRIGGER refuse BEFORE UPDATE OF dirty ON clusters WHEN NEW.id = " + std::to_string(b) +
      " BEGIN SELECT RAISE(ABORT, 'clean refused'); END");
  Error err = repo->MarkClustersClean(ctx, {a, b});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to mark cluster clean: clean refused");
  // A was set to 0 before B failed; 1 here shows that the update was undone.
  EXPECT_EQ(Column("dirty", a), 1);

  // A remote id that is no decimal fails the id list.
  MustExec("UPDATE clusters SET remote_id = 'abc' WHERE id = ?", b);
  // A's valid id "9001" is not returned on its own: one unreadable id fails the whole call.
  EXPECT_FALSE(repo->GetRemoteClusters(ctx));
}

// Three rows cover the optional fields: Ann with a thumbnail, Bob hidden and merged, Cy with
// neither a remote id nor the other optional values, which must be stored as NULL.
TEST_F(RepoClustersTest, ClustersFromTheServiceAreStoredCleanWithCorePointsPendingOrNotAtAll) {
  std::vector<Cluster> in(3);
  in[0].Name = "Ann";
  in[0].RemoteID = "11";
  in[0].ThumbnailID = 5;
  in[1].Name = "Bob";
  in[1].RemoteID = "12";
  in[1].Hidden = true;
  in[1].MergedWith = 1;
  in[2].Name = "Cy";
  ASSERT_OK(repo->InsertClustersBulk(ctx, in));

  auto ann = repo->FindClusterByRemoteId(ctx, "11");
  ASSERT_OK(ann);
  ASSERT_TRUE(*ann);
  EXPECT_EQ((*ann)->ThumbnailID, 5);
  EXPECT_FALSE((*ann)->Hidden);
  auto bob = repo->FindClusterByRemoteId(ctx, "12");
  ASSERT_OK(bob);
  ASSERT_TRUE(*bob);
  EXPECT_TRUE((*bob)->Hidden);
  EXPECT_EQ((*bob)->MergedWith, 1);
  // Clean, because the data did not originate here and need not be sent back; version 0, so that
  // the active ones are picked up by GetClustersPendingCorePointMigration.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM clusters WHERE dirty = 0 AND core_points_version = 0"), 3);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM clusters WHERE name = 'Cy' AND remote_id IS NULL "
                            "AND thumbnail_id IS NULL AND merged_with IS NULL"),
            1);

  // Empties the table so that the final count covers only the failing insert.
  MustExec("DELETE FROM clusters");
  MustExec("CREATE TRIGGER refuse BEFORE INSERT ON clusters WHEN NEW.name = 'Bob' "
           "BEGIN SELECT RAISE(ABORT, 'insert refused'); END");
  Error err = repo->InsertClustersBulk(ctx, in);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("insert refused"));
  auto count = repo->CountFaceClusters(ctx);
  ASSERT_OK(count);
  // Ann comes before Bob in the list, so a count of 0 shows that her insert was rolled back as
  // well.
  EXPECT_EQ(*count, 0);
}

// Each unwanted cluster fails exactly one condition: hidden, reset, merged, only invisible media,
// or no faces. If one shows up in the result, its name tells which condition broke.
TEST_F(RepoClustersTest, TheRankedListCountsDistinctVisibleMediaOfActiveShownClusters) {
  // States 1, 0 and -5 count as visible; 2 and 3 do not, nor does a hidden medium, even in state
  // 1.
  const int64_t visible1 = AddMedium(1, false, 1), visible2 = AddMedium(0, false, 2), queued = AddMedium(-5, false, 3);
  const int64_t trashed = AddMedium(2, false, 4), deleted = AddMedium(3, false, 5), hidden = AddMedium(1, true, 6);

  const int64_t anna = NewCluster("Anna"), bob = NewCluster("Bob"), johanna = NewCluster("Johanna");
  const int64_t shy = NewCluster("Ann hidden"), reset = NewCluster("Ann reset"), merged = NewCluster("Ann merged");
  const int64_t gone = NewCluster("Ann gone"), empty = NewCluster("Ann without faces");
  (void)empty;
  // Face ids only have to be unique, so one counter runs through all the loops.
  int64_t face = 1;
  // Anna: two faces on one medium count once; three visible media in all (state -5 is visible).
  for (int64_t m : {visible1, visible1, visible2, queued, trashed}) AddFace(face++, m, anna);
  for (int64_t m : {visible1, visible2}) AddFace(face++, m, bob);
  AddFace(face++, visible1, johanna);
  for (int64_t c : {shy, reset, merged}) AddFace(face++, visible1, c);
  // Three faces but no visible medium: this cluster is left out of the list, not shown with a
  // count of 0.
  for (int64_t m : {trashed, deleted, hidden}) AddFace(face++, m, gone);
  ASSERT_OK(repo->SetHideCluster(ctx, shy, true, true));
  MustExec("UPDATE clusters SET state = 1 WHERE id = ?", reset);
  MustExec("UPDATE clusters SET state = 2 WHERE id = ?", merged);

  auto all = repo->GetClustersWithCount(ctx, 100);
  ASSERT_OK(all);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const ClusterWithCount& c : *all) got.emplace_back(c.Name, c.Count);
  // Highest count first. Anna has five faces; the trashed medium drops out and the repeated one
  // counts once, which leaves 3.
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, int64_t>{"Anna", 3}, std::pair<std::string, int64_t>{"Bob", 2},
                               std::pair<std::string, int64_t>{"Johanna", 1}));
  EXPECT_EQ((*all)[0].ID, anna);
  EXPECT_EQ((*all)[0].State, ClusterState::Active);
  EXPECT_FALSE((*all)[0].Hidden);

  // The limit applies after ranking, so 1 gives the cluster with the most media.
  auto top = repo->GetClustersWithCount(ctx, 1);
  ASSERT_OK(top);
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].ID, anna);

  // Each prefix runs under the same filters as the ranked list, so "ann" finds Anna but not "Ann
  // hidden" or "Ann reset". LIKE wildcards inside the prefix keep their meaning: "_ob" matches
  // Bob, as "_" stands for any one character. An empty prefix gives the full list.
  const struct {
    std::string prefix;
    std::vector<int64_t> ids;
  } cases[] = {
      {"ann", {anna}},        // ASCII case-insensitive, only at the start
      {"nna", {}},
      {"%nna", {anna, johanna}},  // "%" in the prefix is a wildcard
      {"_ob", {bob}},
      {"", {anna, bob, johanna}},
  };
  for (const auto& c : cases) {
    auto like = repo->GetClustersWithCountWhereLike(ctx, c.prefix, 100);
    ASSERT_OK(like) << c.prefix;
    std::vector<int64_t> ids;
    for (const ClusterWithCount& w : *like) ids.push_back(w.ID);
    // Compares the order too: matches stay ranked by count, Anna with 3 before Johanna with 1.
    EXPECT_EQ(ids, c.ids) << c.prefix;
  }
}

// The cases share one cluster and run in sequence, so the checks after the loop see the last value
// written to each field.
TEST_F(RepoClustersTest, EditsWriteTheirDirtyMarkAndOnlyNameAndThumbnailMoveUpdatedAt) {
  const int64_t id = NewCluster("Unnamed");
  const std::string old = "2000-01-01 00:00:00";
  // Read from the database before any edit, so it has the same text form and clock as the
  // updated_at values it is compared with.
  const std::string now = Scalar<std::string>("SELECT CURRENT_TIMESTAMP");
  const struct {
    const char* name;
    std::function<Error()> edit;
    int64_t dirty;
    bool movesUpdatedAt;
  } cases[] = {
      {"hide", [&] { return repo->SetHideCluster(ctx, id, true, false); }, 0, false},
      {"show", [&] { return repo->SetHideCluster(ctx, id, false, true); }, 1, false},
      {"rename", [&] { return repo->RenameCluster(ctx, "Ada", id, false); }, 0, true},
      {"rename here", [&] { return repo->RenameCluster(ctx, "Ada L.", id, true); }, 1, true},
      {"thumbnail", [&] { return repo->SetFaceClusterThumbnail(ctx, 41, id, true); }, 1, true},
      {"thumbnail without mark", [&] { return repo->UpdateClusterThumbnailNoDirty(ctx, id, 42); }, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Dirty starts at the opposite of the expected value. For "hide", which expects 0, the row
    // begins at 1, so an edit that left the column alone would fail.
    MustExec("UPDATE clusters SET updated_at = ?, dirty = ? WHERE id = ?", old, 1 - c.dirty, id);
    ASSERT_OK(c.edit());
    EXPECT_EQ(Column("dirty", id), c.dirty);
    if (c.movesUpdatedAt) {
      // CURRENT_TIMESTAMP has a resolution of one second, so an edit in the same second gives an
      // equal text; a strict comparison would fail then.
      EXPECT_GE(UpdatedAt(id), now);
    } else {
      EXPECT_EQ(UpdatedAt(id), old);
    }
  }
  auto c = repo->FindClusterById(ctx, id);
  ASSERT_OK(c);
  ASSERT_TRUE(*c);
  EXPECT_EQ((*c)->Name, "Ada L.");
  EXPECT_EQ((*c)->ThumbnailID, 42);
  EXPECT_FALSE((*c)->Hidden);

  // Refuses any update of a cluster. Three of the edits put their own text before the database
  // message, while RenameCluster returns it bare.
  MustExec("CREATE TRIGGER refuse BEFORE UPDATE ON clusters BEGIN SELECT RAISE(ABORT, 'edit refused'); END");
  EXPECT_EQ(repo->SetHideCluster(ctx, id, true, true).Text(), "failed to hide cluster: edit refused");
  EXPECT_EQ(repo->SetFaceClusterThumbnail(ctx, 1, id, true).Text(), "failed to set cluster thumbnail: edit refused");
  EXPECT_EQ(repo->UpdateClusterThumbnailNoDirty(ctx, id, 1).Text(), "failed to set cluster thumbnail: edit refused");
  EXPECT_EQ(repo->RenameCluster(ctx, "X", id, true).Text(), "edit refused");
}

// Ann has faces on four media, two of them visible. The trashed and hidden media are the newest,
// so if a reader let them through they would come first.
TEST_F(RepoClustersTest, FacesAndMediaOfClusters) {
  const int64_t older = AddMedium(1, false, 1), newer = AddMedium(0, false, 9);
  const int64_t trashed = AddMedium(2, false, 20), hidden = AddMedium(1, true, 21);
  const int64_t ann = NewCluster("Ann"), removed = NewCluster("Removed");
  AddFace(1, older, ann, /*core=*/true);
  AddFace(2, newer, ann);
  AddFace(3, newer, ann);
  AddFace(4, trashed, ann);
  AddFace(5, hidden, ann);
  AddFace(6, newer, 0);
  AddFace(7, newer, removed);
  // Deletes only the row, so face 7 keeps the id of a cluster that no longer exists.
  MustExec("DELETE FROM clusters WHERE id = ?", removed);
  MustExec("UPDATE clusters SET state = 2 WHERE id = ?", ann);  // readers take every state

  auto media = repo->GetMediaForCluster(ctx, ann);
  ASSERT_OK(media);
  // Faces 2 and 3 are on the same medium, which is listed once; the newest medium comes first.
  ASSERT_EQ(media->size(), 2u);
  EXPECT_EQ((*media)[0].ID, newer);
  EXPECT_EQ((*media)[1].ID, older);
  EXPECT_EQ((*media)[0].FileName, "f.jpg");
  EXPECT_EQ((*media)[0].Ts, Time::Date(2024, 1, 9, 0, 0, 0, 0, 0));
  EXPECT_EQ((*media)[0].Xxh3, std::nullopt);  // past the columns read

  auto faces = repo->GetFacesForCluster(ctx, ann);
  ASSERT_OK(faces);
  std::map<int64_t, FaceEmbedding> byId;
  // Keyed by id because the test relies on no order among the faces.
  for (const FaceEmbedding& f : *faces) byId[f.ID] = f;
  // Faces 4 and 5 belong to Ann too, but sit on a trashed and a hidden medium.
  ASSERT_EQ(byId.size(), 3u);
  EXPECT_TRUE(byId.contains(1) && byId.contains(2) && byId.contains(3));
  EXPECT_EQ(byId[1].MediaID, older);
  EXPECT_EQ(byId[1].ClusterID, ann);
  EXPECT_TRUE(byId[1].IsCore);
  EXPECT_EQ(byId[1].Embedding.size(), 128u);
  EXPECT_EQ(byId[1].Representation, "orig");

  auto onMedium = repo->GetFacesForMedium(ctx, newer);
  ASSERT_OK(onMedium);
  std::map<int64_t, FaceForMedium> forMedium;
  for (const FaceForMedium& f : *onMedium) forMedium[f.ID] = f;
  ASSERT_EQ(forMedium.size(), 4u);
  EXPECT_EQ(forMedium[2].ClusterID, ann);
  EXPECT_EQ(forMedium[2].ClusterName, "Ann");
  // Face 6 has cluster id 0 and face 7 an id without a row. Both come back with no cluster id and
  // no name, so a caller sees no dangling id.
  for (int64_t lone : {6, 7}) {
    EXPECT_EQ(forMedium[lone].ClusterID, std::nullopt) << lone;
    EXPECT_EQ(forMedium[lone].ClusterName, std::nullopt) << lone;
  }

  // A cluster's thumbnail is a face id, not a medium id. Face 3 is on the newer medium, so asking
  // for that medium finds Ann and asking for the older one finds nothing.
  ASSERT_OK(repo->SetFaceClusterThumbnail(ctx, 3, ann, true));
  auto thumbs = repo->GetClustersWhereMediumIsThumbnail(ctx, newer);
  ASSERT_OK(thumbs);
  EXPECT_THAT(*thumbs, ElementsAre(ann));
  thumbs = repo->GetClustersWhereMediumIsThumbnail(ctx, older);
  ASSERT_OK(thumbs);
  EXPECT_THAT(*thumbs, IsEmpty());

  NewCluster("Active");
  MustExec("INSERT INTO clusters (name, state) VALUES ('Reset', 1)");
  auto count = repo->CountFaceClusters(ctx);
  ASSERT_OK(count);
  EXPECT_EQ(*count, 3);  // merged, active and reset
  auto active = repo->GetAllClusters(ctx);
  ASSERT_OK(active);
  // Unlike the count above, GetAllClusters takes active clusters only.
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].Name, "Active");
}

// The third cluster and the face already in the target are controls: they show that only the
// source's faces and the source's own row are written.
TEST_F(RepoClustersTest, ALocalMergeMovesTheFacesAndKeepsTheSourceAsMerged) {
  const int64_t m = AddMedium(1, false, 1);
  const int64_t t = NewCluster("T"), s = NewCluster("S"), other = NewCluster("O");
  AddFace(1, m, t, true);
  AddFace(2, m, s, true);
  AddFace(3, m, s);
  AddFace(4, m, other);
  Exclude(9, s);
  Exclude(8, t);
  AgeAndClean();
  // Taken after ageing, so an equal row later means the merge did not touch the target, not even
  // its dirty mark or updated_at.
  const std::string target = Row(t);

  ASSERT_OK(repo->MergeClusters(ctx, t, s));

  EXPECT_EQ(Face(1), std::to_string(t) + "/1/0");
  EXPECT_EQ(Face(2), std::to_string(t) + "/1/1");  // core flag kept
  EXPECT_EQ(Face(3), std::to_string(t) + "/0/1");
  EXPECT_EQ(Face(4), std::to_string(other) + "/0/0");
  EXPECT_EQ(Row(t), target);
  // The source stays as a merged row that names its target and is dirty, so the merge can still be
  // reported once the cluster has a remote id.
  EXPECT_THAT(Row(s), ::testing::StartsWith("2/" + std::to_string(t) + "/1/-/1/"));
  EXPECT_GT(UpdatedAt(s), "2000-01-01 00:00:00");
  // Exclusions are not moved: face 9 stays excluded from the source's id and gains no exclusion
  // from the target.
  EXPECT_THAT(Exclusions(), ElementsAre(Pair{8, t}, Pair{9, s}));
}

// Uses the same per-source result as a single merge, but a failure on one source must leave the
// others unmerged as well.
TEST_F(RepoClustersTest, MergingSeveralSourcesIsOneTransaction) {
  const int64_t m = AddMedium(1, false, 1);
  const int64_t t = NewCluster("T"), s1 = NewCluster("S1"), s2 = NewCluster("S2");
  AddFace(1, m, s1);
  AddFace(2, m, s2);
  AgeAndClean();
  EXPECT_OK(repo->MergeClustersMultiple(ctx, {}, t));
  EXPECT_EQ(Row(s1), "0/-/0/-/1/2000-01-01 00:00:00");

  // Fires when the second source changes state, by which time the first has been merged in the
  // same transaction.
  MustExec("CREATE TRIGGER refuse BEFORE UPDATE OF state ON clusters WHEN NEW.id = " + std::to_string(s2) +
           " BEGIN SELECT RAISE(ABORT, 'merge refused'); END");
  Error err = repo->MergeClustersMultiple(ctx, {s1, s2}, t);
  EXPECT_EQ(err.Text(), "failed to delete source cluster after merge: merge refused");
  EXPECT_EQ(Row(s1), "0/-/0/-/1/2000-01-01 00:00:00");
  // Back in its own cluster and not dirty: the move of the first source's faces was undone
  // together with its state.
  EXPECT_EQ(Face(1), std::to_string(s1) + "/0/0");
  EXPECT_EQ(Face(2), std::to_string(s2) + "/0/0");

  MustExec("DROP TRIGGER refuse");
  ASSERT_OK(repo->MergeClustersMultiple(ctx, {s1, s2}, t));
  for (int64_t s : {s1, s2}) EXPECT_THAT(Row(s), ::testing::StartsWith("2/" + std::to_string(t) + "/1/"));
  EXPECT_EQ(Face(1), std::to_string(t) + "/0/1");
  EXPECT_EQ(Face(2), std::to_string(t) + "/0/1");
}

// Three ways of deleting a cluster row are compared by what becomes of its faces: a remote merge
// moves them to the target, RemoveCluster releases them, and RemoveClusters leaves them as they
// are.
TEST_F(RepoClustersTest, RemoteMergesAndRemovalsDeleteRows) {
  const int64_t m = AddMedium(1, false, 1);
  const int64_t t = NewCluster("T"), s = NewCluster("S"), r = NewCluster("R"), r1 = NewCluster("R1"),
                r2 = NewCluster("R2");
  AddFace(1, m, s, true);
  AddFace(2, m, r, true);
  AddFace(3, m, r1);
  for (int64_t c : {s, r, r1, r2}) Exclude(10, c);
  AgeAndClean();

  // A merge from the service: the source row goes, its faces and exclusions stay with the target.
  ASSERT_OK(repo->MergeClustersRemote(ctx, t, s));
  EXPECT_EQ(Row(s), "gone");
  // Moved and marked dirty, with the core flag kept.
  EXPECT_EQ(Face(1), std::to_string(t) + "/1/1");

  // A person deleted at the service: its faces leave it, as a face taken out of a person does,
  // so that clustering offers them again.
  ASSERT_OK(repo->RemoveCluster(ctx, r));
  EXPECT_EQ(Row(r), "gone");
  // Cluster 0, no longer core, and dirty. A core flag is tied to membership, so it goes when the
  // face leaves this way.
  EXPECT_EQ(Face(2), "0/0/1");
  auto unclustered = repo->GetUnclusteredFaceEmbeddings(ctx, 1);
  ASSERT_OK(unclustered);
  // Only face 2 is without a cluster; face 3 is still in R1 at this point.
  ASSERT_EQ(unclustered->size(), 1u);
  EXPECT_EQ((*unclustered)[0].ID, 2);

  // Reset and merged persons the service has received: rows go, faces and exclusions stay.
  ASSERT_OK(repo->RemoveClusters(ctx, {r1, r2}));
  EXPECT_EQ(Row(r1), "gone");
  EXPECT_EQ(Row(r2), "gone");
  // The face still holds the deleted cluster's id and is not marked dirty, so RemoveClusters suits
  // only clusters whose faces need no further handling.
  EXPECT_EQ(Face(3), std::to_string(r1) + "/0/0");
  // The exclusion from R is absent because RemoveCluster deletes it; those of the other three
  // outlive their rows.
  EXPECT_THAT(Exclusions(), ElementsAre(Pair{10, s}, Pair{10, r1}, Pair{10, r2}));

  // Failures roll back and name their step.
  const int64_t a = NewCluster("A"), b = NewCluster("B");
  MustExec("CREATE TRIGGER refuse BEFORE DELETE ON clusters WHEN OLD.id = " + std::to_string(b) +
           " BEGIN SELECT RAISE(ABORT, 'delete refused'); END");
  EXPECT_EQ(repo->RemoveClusters(ctx, {a, b}).Text(),
            fmt::format("failed to delete cluster with id {}: delete refused", b));
  // A comes first in the list and was deleted before B was refused; the rollback brings it back.
  EXPECT_NE(Row(a), "gone");
  EXPECT_EQ(repo->RemoveCluster(ctx, b).Text(), "failed to delete cluster: delete refused");
  EXPECT_EQ(repo->MergeClustersRemote(ctx, a, b).Text(), "failed to delete source cluster after merge: delete refused");
  MustExec("DROP TRIGGER refuse");

  AddFace(4, m, b);
  // A row trigger fires only for rows that are deleted, so B needs an exclusion for the next
  // failure to happen.
  Exclude(11, b);
  MustExec("CREATE TRIGGER refuse BEFORE DELETE ON face_cluster_exclusions "
           "BEGIN SELECT RAISE(ABORT, 'exclusions refused'); END");
  EXPECT_EQ(repo->RemoveCluster(ctx, b).Text(),
            fmt::format("failed to clear excluded face clusters for cluster {}: exclusions refused", b));
  EXPECT_NE(Row(b), "gone");
  // Still in B with its flags unchanged: a failed removal must not leave the face released while
  // the cluster remains.
  EXPECT_EQ(Face(4), std::to_string(b) + "/0/0");
}

// Settling resolves each merge to the end of its chain. Sent clusters keep their merged row,
// pointed at that end, while unsent ones are deleted and returned to the caller.
TEST_F(RepoClustersTest, SettlingLocalMergesFollowsChainsAndRemovesPersonsNeverSent) {
  const int64_t m = AddMedium(1, false, 1);
  // Sent persons: A, and L1/L2 merged into each other. Unsent: B, C, D, E.
  const int64_t a = NewCluster("A"), b = NewCluster("B"), c = NewCluster("C"), d = NewCluster("D"),
                e = NewCluster("E"), l1 = NewCluster("L1"), l2 = NewCluster("L2");
  // Having a remote id is what makes a cluster count as sent.
  for (int64_t sent : {a, l1, l2}) ASSERT_OK(repo->SetRemoteClusterInfo(ctx, fmt::format("r{}", sent), sent));
  AddFace(1, m, a);
  AddFace(2, m, b);
  Exclude(9, b);
  ASSERT_OK(repo->MergeClusters(ctx, c, b));  // B into C,
  ASSERT_OK(repo->MergeClusters(ctx, c, a));  // A into C,
  ASSERT_OK(repo->MergeClusters(ctx, d, c));  // then C into D; E stays as it is
  // L1 and L2 point at each other, a chain without an end. Following it must stop, and both rows
  // must stay as they are.
  MustExec("UPDATE clusters SET state = 2, merged_with = ? WHERE id = ?", l2, l1);
  MustExec("UPDATE clusters SET state = 2, merged_with = ? WHERE id = ?", l1, l2);
  const std::string loop1 = Row(l1), loop2 = Row(l2);

  auto removed = repo->SettleUnsentMerges(ctx);
  ASSERT_OK(removed);
  EXPECT_EQ(Ids(*removed), (std::vector<int64_t>{b, c}));
  // B was merged into C, which was merged into D, so B is reported with D and not with C, which is
  // deleted in the same call.
  for (const Cluster& r : *removed) EXPECT_EQ(r.MergedWith, d) << r.Name;
  EXPECT_EQ(Row(b), "gone");
  EXPECT_EQ(Row(c), "gone");
  // A was merged into C. Since C is gone, its merged_with now names D; it stays dirty and keeps
  // its remote id.
  EXPECT_THAT(Row(a), ::testing::StartsWith(fmt::format("2/{}/1/r{}/", d, a)));
  EXPECT_THAT(Row(d), ::testing::StartsWith("0/-/1/-/"));
  EXPECT_THAT(Row(e), ::testing::StartsWith("0/-/1/-/"));
  EXPECT_EQ(Row(l1), loop1);
  EXPECT_EQ(Row(l2), loop2);
  // The merges themselves moved this face, from A to C and then to D.
  EXPECT_EQ(Face(1), std::to_string(d) + "/0/1");
  EXPECT_EQ(Face(2), std::to_string(d) + "/0/1");
  // B's exclusion is deleted along with B, unlike after RemoveClusters.
  EXPECT_THAT(Exclusions(), IsEmpty());

  // Nothing left to settle.
  removed = repo->SettleUnsentMerges(ctx);
  ASSERT_OK(removed);
  EXPECT_THAT(*removed, IsEmpty());
}

// Three clusters, local and remote, show which columns a reset writes: state and dirty on the
// clusters, cluster id and dirty on the faces.
TEST_F(RepoClustersTest, ResetStartsClusteringOverAndKeepsCoreFlagsAndSyncColumns) {
  const int64_t m = AddMedium(1, false, 1);
  const int64_t a = NewCluster("A"), b = NewCluster("B");
  std::vector<Cluster> remote(1);
  remote[0].Name = "C";
  remote[0].RemoteID = "77";
  remote[0].State = ClusterState::Merged;
  remote[0].MergedWith = a;
  ASSERT_OK(repo->InsertClustersBulk(ctx, remote));
  // The bulk insert hands back no ids, so the cluster is looked up by name.
  const int64_t c = Scalar<int64_t>("SELECT id FROM clusters WHERE name = 'C'");
  AddFace(1, m, a, true);
  AddFace(2, m, b);
  AddFace(3, m, 0);
  Exclude(1, b);
  Exclude(2, c);
  AgeAndClean();

  ASSERT_OK(repo->ResetFaceClusters(ctx));

  EXPECT_EQ(Row(a), "1/-/1/-/1/2000-01-01 00:00:00");
  EXPECT_EQ(Row(b), "1/-/1/-/1/2000-01-01 00:00:00");
  // Only state and dirty differ from before: merged_with, the remote id and core points version 0
  // survive the reset, and updated_at does not move.
  EXPECT_EQ(Row(c), "1/" + std::to_string(a) + "/1/77/0/2000-01-01 00:00:00");
  EXPECT_EQ(Face(1), "0/1/1");
  EXPECT_EQ(Face(2), "0/0/1");
  // This face had no cluster to lose, yet it is marked dirty as well.
  EXPECT_EQ(Face(3), "0/0/1");
  EXPECT_THAT(Exclusions(), IsEmpty());
}

TEST_F(RepoClustersTest, ExclusionsAreStoredOncePerPair) {
  Exclude(1, 5);
  Exclude(1, 5);
  // Face 1 with cluster 5 is already stored and is skipped without an error; face 3 has an empty
  // list and adds no row.
  ASSERT_OK(repo->ExcludeFacesFromClusterBulk(ctx, {{1, {5, 6}}, {2, {6}}, {3, {}}}));
  EXPECT_THAT(Exclusions(), ElementsAre(Pair{1, 5}, Pair{1, 6}, Pair{2, 6}));
  auto of1 = repo->GetExcludedFaceClusters(ctx, 1);
  ASSERT_OK(of1);
  EXPECT_THAT(*of1, UnorderedElementsAre(5, 6));
  auto of4 = repo->GetExcludedFaceClusters(ctx, 4);
  ASSERT_OK(of4);
  EXPECT_THAT(*of4, IsEmpty());

  MustExec("CREATE TRIGGER refuse BEFORE INSERT ON face_cluster_exclusions WHEN NEW.face_id = 4 "
           "BEGIN SELECT RAISE(ABORT, 'exclusion refused'); END");
  Error err = repo->ExcludeFacesFromClusterBulk(ctx, {{3, {7}}, {4, {7}}});
  EXPECT_EQ(err.Text(), "failed to exclude face from cluster: exclusion refused");
  // Face 3's pair is absent although the trigger refuses only face 4, so the bulk call stores all
  // its pairs or none.
  EXPECT_THAT(Exclusions(), ElementsAre(Pair{1, 5}, Pair{1, 6}, Pair{2, 6}));
}

// Promotion is decided per face against the current table, because the list of migrations may be
// out of date by the time it is applied. Of four listed faces only the first qualifies.
TEST_F(RepoClustersTest, CorePointsArePromotedOnlyForQualifyingFacesAndActiveClusters) {
  const int64_t m = AddMedium(1, false, 1);
  NewCluster("Local");  // stored with its core points
  std::vector<Cluster> remote(3);
  remote[0].Name = "P";
  remote[1].Name = "Q";
  remote[2].Name = "Reset";
  remote[2].State = ClusterState::Reset;
  ASSERT_OK(repo->InsertClustersBulk(ctx, remote));
  const int64_t p = Scalar<int64_t>("SELECT id FROM clusters WHERE name = 'P'");
  const int64_t q = Scalar<int64_t>("SELECT id FROM clusters WHERE name = 'Q'");
  const int64_t reset = Scalar<int64_t>("SELECT id FROM clusters WHERE name = 'Reset'");
  auto pending = repo->GetClustersPendingCorePointMigration(ctx);
  ASSERT_OK(pending);
  // P and Q are active at version 0. "Local" is already at version 1, and "Reset" is at 0 but not
  // active.
  EXPECT_THAT(*pending, UnorderedElementsAre(p, q));

  AddFace(1, m, p);        // promoted
  AddFace(2, m, p, true);  // already core
  AddFace(3, m, q);        // moved to another cluster than the one listed
  AddFace(4, m, p);        // excluded from some cluster
  Exclude(4, 999);
  // Each entry pairs a face with the cluster it is expected in. Face 3 is listed under P but sits
  // in Q, so it must be left alone.
  const std::vector<CorePointMigration> migrations = {{1, p}, {2, p}, {3, p}, {4, p}};

  // A failure at the end undoes the promotions too.
  MustExec("CREATE TRIGGER refuse BEFORE UPDATE OF core_points_version ON clusters WHEN NEW.id = " +
           std::to_string(q) + " BEGIN SELECT RAISE(ABORT, 'mark refused'); END");
  EXPECT_EQ(repo->MigrateFaceCorePoints(ctx, migrations, {p, q}).Text(),
            fmt::format("failed to mark cluster {} core points migrated: mark refused", q));
  // Face 1 would have been promoted before Q was refused; it is back to not core and not dirty.
  EXPECT_EQ(Face(1), std::to_string(p) + "/0/0");
  EXPECT_EQ(Column("core_points_version", p), 0);
  MustExec("DROP TRIGGER refuse");

  ASSERT_OK(repo->MigrateFaceCorePoints(ctx, migrations, {p, reset}));
  EXPECT_EQ(Face(1), std::to_string(p) + "/1/1");
  // Dirty stays 0: a face that is already core is not rewritten, so it causes no needless change
  // to sync.
  EXPECT_EQ(Face(2), std::to_string(p) + "/1/0");
  EXPECT_EQ(Face(3), std::to_string(q) + "/0/0");
  EXPECT_EQ(Face(4), std::to_string(p) + "/0/0");
  EXPECT_EQ(Column("core_points_version", p), 1);
  // The reset cluster was passed in to be marked but is not active, so its version stays 0.
  EXPECT_EQ(Column("core_points_version", reset), 0);
  pending = repo->GetClustersPendingCorePointMigration(ctx);
  ASSERT_OK(pending);
  // Q was not in the second call's list, so it is still pending even though P is done.
  EXPECT_THAT(*pending, ElementsAre(q));
}

}  // namespace
}  // namespace orvanta::db
