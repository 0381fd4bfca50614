// The repository's face vectors over the real vec0 table of a migrated library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "db/models.h"
#include "db/repo.h"
#include "db/repo_lock_key.h"
#include "db/repo_testing.h"
#include "sqlite_vec/lib.h"
#include "utils/vector.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

// A vector at distance `d` from the zero vector along axis `axis` (and `e` along the next one):
// distances between test vectors are then known exactly.
std::vector<float> At(float d, size_t axis = 0, float e = 0) {
  std::vector<float> v(kFaceVectorLength, 0.0f);
  v[axis] = d;
  // The index wraps, so for the last axis e goes into component 0. With both values set the
  // distance is sqrt(d*d + e*e).
  v[(axis + 1) % kFaceVectorLength] = e;
  return v;
}

// A stored face as the tests seed it; every column bound.
struct Face {
  int64_t id = 0;
  // Defaults to the zero vector, which most searches below also use as the query.
  std::vector<float> vec = At(0);
  int64_t model = 1;
  int64_t cluster = 0;
  bool core = false;
  int64_t media = 1;
  // Defaults to 0, whereas the repository stores detected faces as dirty; a mark set by the call
  // under test is therefore visible.
  int64_t dirty = 0;
};

// Keeps the order of the hits, so a comparison checks the ranking as well as the selection.
std::vector<int64_t> IdsOf(const std::vector<FaceEmbeddingWithDistance>& hits) {
  std::vector<int64_t> ids;
  for (const auto& h : hits) ids.push_back(h.ID);
  return ids;
}

// Seeds and inspects rows with plain SQL, so the repository's writes are checked against raw
// columns and its reads against known rows.
class RepoFacesTest : public repo_testing::RepoFixture {
 protected:
  // The box, the state and the representation are fixed for every seeded face; tests that read
  // them back expect these literals.
  void Put(const Face& f) {
    MustExec(
        "INSERT INTO face_embeddings (id, media_id, embedding, model, topleft_x, topleft_y, width, height, "
        "representation, cluster_id, state, dirty, core) VALUES (?, ?, ?, ?, 0.1, 0.2, 0.3, 0.4, 'orig', ?, 0, ?, ?)",
        f.id, f.media, sqlite_vec::SerializeFloat32(f.vec), f.model, f.cluster, f.dirty, int64_t(f.core));
  }
  int64_t Count() { return Scalar<int64_t>("SELECT count(*) FROM face_embeddings"); }
  // A column name cannot be a bound parameter, so it is joined into the statement, while the id is
  // bound.
  int64_t Column(const char* column, int64_t id) {
    return Scalar<int64_t>(std::string("SELECT ") + column + " FROM face_embeddings WHERE id = ?", id);
  }
  // The exclusion belongs to the searching face: it hides the cluster from searches for that face
  // only.
  void Exclude(int64_t face, int64_t cluster) {
    MustExec("INSERT INTO face_cluster_exclusions (face_id, cluster_id) VALUES (?, ?)", face, cluster);
  }
};

TEST_F(RepoFacesTest, InsertFaceRecognitionStoresTheBoxAsOriginAndSize) {
  // The corners (0.25, 0.1) and (0.5, 0.4) must come back as origin (0.25, 0.1), width 0.25 and
  // height 0.3.
  RelativeRectangle box{{0.25, 0.1}, {0.5, 0.4}};
  ASSERT_OK(repo->InsertFaceRecognition(ctx, 42, box, At(0.5f), 1, "1920le"));
  // The second face uses the negated model and the zero vector, and has to be stored like any
  // other.
  ASSERT_OK(repo->InsertFaceRecognition(ctx, 43, box, At(0), -1, "orig"));

  auto all = repo->GetAllFaceEmbeddings(ctx);
  ASSERT_OK(all);
  ASSERT_THAT(*all, SizeIs(2));
  EXPECT_NE((*all)[0].ID, (*all)[1].ID);
  for (const FaceEmbedding& f : *all) {
    // Ids are random, so nothing more than their difference and their sign can be expected.
    EXPECT_GE(f.ID, 0);
    EXPECT_NEAR(f.MinX, 0.25, 1e-6);
    EXPECT_NEAR(f.MinY, 0.1, 1e-6);
    EXPECT_NEAR(f.Width, 0.25, 1e-6);
    EXPECT_NEAR(f.Height, 0.3, 1e-6);
    EXPECT_EQ(f.ClusterID, std::nullopt);
    EXPECT_EQ(f.State, 0);
    EXPECT_FALSE(f.IsCore);
    // The dirty flag is read from the table because the tests find no such value in the returned
    // face; the raw cluster must be 0 where the face shows none.
    EXPECT_EQ(Column("dirty", f.ID), 1);
    EXPECT_EQ(Column("cluster_id", f.ID), 0);
    EXPECT_EQ(Column("core", f.ID), 0);
    // The list's order is not relied on, so the medium decides which of the two faces this is.
    if (f.MediaID == 42) {
      EXPECT_EQ(f.Model, 1);
      EXPECT_EQ(f.Representation, "1920le");
      EXPECT_EQ(f.Embedding, At(0.5f));
    } else {
      EXPECT_EQ(f.MediaID, 43);
      EXPECT_EQ(f.Model, -1);
      EXPECT_EQ(f.Embedding, ZeroVector());
    }
  }
}

TEST_F(RepoFacesTest, InsertFaceRecognitionRefusesAWrongVectorLength) {
  // The vector has 127 components, not kFaceVectorLength, and must be refused without leaving a
  // row.
  Error err = repo->InsertFaceRecognition(ctx, 1, {}, std::vector<float>(127, 1.0f), 1, "orig");
  EXPECT_TRUE(err);
  EXPECT_EQ(Count(), 0);
}

TEST_F(RepoFacesTest, OneMediumsFacesAreStoredOnceAndWhole) {
  // One medium each with the model asked for, with its negation and with a different model; only
  // the first two count as having faces of detector 1.
  Put({.id = 1, .model = 1, .media = 10});
  Put({.id = 2, .model = -1, .media = 11});
  Put({.id = 3, .model = 2, .media = 12});
  struct Case {
    int64_t media;
    bool want;
  };
  for (Case c : {Case{10, true}, Case{11, true}, Case{12, false}, Case{13, false}}) {
    auto has = repo->HasFaceRecognitions(ctx, c.media, 1);
    ASSERT_OK(has);
    EXPECT_EQ(*has, c.want) << c.media;
  }

  const RelativeRectangle box{{0.25, 0.1}, {0.5, 0.4}};
  // A list may mix a face of the detector with one of the negated model; both belong to the same
  // medium and go in with one call.
  const std::vector<FaceRecognition> faces{{box, At(0.5f), 1, "orig"}, {box, At(0), -1, "orig"}};
  auto stored = repo->InsertFaceRecognitions(ctx, 13, 1, faces);
  ASSERT_OK(stored);
  EXPECT_TRUE(*stored);
  auto all = repo->GetAllFaceEmbeddings(ctx);
  ASSERT_OK(all);
  std::vector<std::pair<int64_t, int64_t>> rows;  // (media, model) of the new rows
  for (const FaceEmbedding& f : *all) {
    if (f.MediaID != 13) continue;
    rows.emplace_back(f.MediaID, f.Model);
    EXPECT_NEAR(f.Width, 0.25, 1e-6);
    EXPECT_EQ(Column("dirty", f.ID), 1);
    EXPECT_EQ(Column("cluster_id", f.ID), 0);
  }
  // Both rows carry the model of their own record and not the one passed for the check.
  EXPECT_THAT(rows, UnorderedElementsAre(std::pair<int64_t, int64_t>{13, 1}, std::pair<int64_t, int64_t>{13, -1}));

  // The medium has faces of the detector now (and media 10, 11 had before): nothing is stored.
  for (int64_t media : {13, 10, 11}) {
    auto again = repo->InsertFaceRecognitions(ctx, media, 1, faces);
    ASSERT_OK(again);
    EXPECT_FALSE(*again) << media;
  }
  // Three seeded faces and the two stored for medium 13; the refused calls added none.
  EXPECT_EQ(Count(), 5);

  // A face that cannot be stored keeps none of the medium's faces.
  const std::vector<FaceRecognition> broken{{box, At(1), 1, "orig"}, {box, std::vector<float>(127, 1.0f), 1, "orig"}};
  EXPECT_FALSE(repo->InsertFaceRecognitions(ctx, 14, 1, broken).has_value());
  // The first face of the broken list is valid and is inserted before the second one fails, so an
  // unchanged count shows the rollback.
  EXPECT_EQ(Count(), 5);
  auto none = repo->HasFaceRecognitions(ctx, 14, 1);
  ASSERT_OK(none);
  // The medium still counts as unprocessed, so a later attempt can store its faces.
  EXPECT_FALSE(*none);
}

TEST_F(RepoFacesTest, GetFaceEmbeddingByIdReadsClusterZeroAsAbsent) {
  Put({.id = 5, .vec = At(1.5f, 3), .cluster = 0});
  Put({.id = 6, .vec = At(2, 4), .cluster = 9, .core = true, .media = 77});

  auto unknown = repo->GetFaceEmbeddingById(ctx, 404);
  ASSERT_OK(unknown);
  // An unknown id is a successful call with an empty optional; an error here would have failed the
  // assertion above.
  EXPECT_EQ(*unknown, std::nullopt);

  auto five = repo->GetFaceEmbeddingById(ctx, 5);
  ASSERT_OK(five);
  ASSERT_TRUE(five->has_value());
  // The stored 0 comes back as no cluster, while the 9 of face 6 below comes back as it is.
  EXPECT_EQ((*five)->ClusterID, std::nullopt);
  EXPECT_EQ((*five)->Embedding, At(1.5f, 3));

  auto six = repo->GetFaceEmbeddingById(ctx, 6);
  ASSERT_OK(six);
  ASSERT_TRUE(six->has_value());
  const FaceEmbedding& f = **six;
  EXPECT_EQ(f.ID, 6);
  EXPECT_EQ(f.MediaID, 77);
  EXPECT_EQ(f.ClusterID, 9);
  EXPECT_TRUE(f.IsCore);
  EXPECT_EQ(f.Representation, "orig");
  // 0.4 is the height that Put gives every face.
  EXPECT_NEAR(f.Height, 0.4, 1e-6);
}

TEST_F(RepoFacesTest, ListsAndCountFilterByModelAndCluster) {
  // Relative to face 1, face 2 has a cluster, face 3 the negated model and face 4 another model,
  // so each filter has a row to reject.
  Put({.id = 1, .model = 1, .cluster = 0});
  Put({.id = 2, .model = 1, .cluster = 3});
  Put({.id = 3, .model = -1, .cluster = 0});
  Put({.id = 4, .model = 2, .cluster = 0});

  // Dereferences the result without a check, so each call must come after the ASSERT_OK on that
  // result.
  auto ids = [](const Result<std::vector<FaceEmbedding>>& faces) {
    std::vector<int64_t> out;
    for (const auto& f : *faces) out.push_back(f.ID);
    return out;
  };
  auto all = repo->GetAllFaceEmbeddings(ctx);
  ASSERT_OK(all);
  EXPECT_THAT(ids(all), UnorderedElementsAre(1, 2, 3, 4));
  auto model1 = repo->GetAllFaceEmbeddingsForClustering(ctx, 1);
  ASSERT_OK(model1);
  EXPECT_THAT(ids(model1), UnorderedElementsAre(1, 2));
  auto unclustered = repo->GetUnclusteredFaceEmbeddings(ctx, 1);
  ASSERT_OK(unclustered);
  // Face 2 drops out for its cluster, faces 3 and 4 for their model, although both have no
  // cluster.
  EXPECT_THAT(ids(unclustered), ElementsAre(1));
  auto count = repo->CountFaceEmbeddings(ctx);
  ASSERT_OK(count);
  EXPECT_EQ(*count, 4);
}

TEST_F(RepoFacesTest, BulkInsertSkipsExistingIdsAndDrawsIdsForZero) {
  Put({.id = 10, .vec = At(9), .media = 1});
  // The duplicate sits in the middle, so the record after it shows that the loop goes on once it
  // has skipped one.
  std::vector<FaceEmbedding> faces = {
      {.ID = 11, .MediaID = 2, .Embedding = At(1), .Model = 1, .MinX = 0.5, .Representation = "orig",
       .ClusterID = 4, .IsCore = true},
      {.ID = 10, .MediaID = 3, .Embedding = At(2), .Model = 1},  // exists: skipped, stored row stays
      {.ID = 0, .MediaID = 4, .Embedding = At(3), .Model = 1, .Representation = "1920le"},
  };
  ASSERT_OK(repo->InsertFaceEmbeddingsBulk(ctx, faces, false));

  // The drawn id is not written back into the caller's list.
  EXPECT_EQ(faces[2].ID, 0);
  EXPECT_THAT(LogLinesWith("face embedding already exists (incomplete sync?), skipping"), SizeIs(1));
  EXPECT_EQ(Count(), 3);  // 10 as it was, 11 and the drawn one
  // The existing face keeps medium 1; the skipped record carried medium 3.
  EXPECT_EQ(Column("media_id", 10), 1);
  EXPECT_EQ(Column("cluster_id", 11), 4);
  EXPECT_EQ(Column("core", 11), 1);
  // The dirty column follows the argument of the call, here false; the single insert at the end
  // passes true and reads 1.
  EXPECT_EQ(Column("dirty", 11), 0);
  // The drawn id is not known in advance, so the row is found by its medium, which no other face
  // here uses.
  int64_t drawn = Scalar<int64_t>("SELECT id FROM face_embeddings WHERE media_id = 4");
  EXPECT_NE(drawn, 0);
  EXPECT_GE(drawn, 0);
  EXPECT_EQ(Column("cluster_id", drawn), 0);

  ASSERT_OK(repo->InsertFaceEmbeddingsBulk(ctx, {{.ID = 12, .MediaID = 5, .Embedding = At(4), .Model = 1}}, true));
  EXPECT_EQ(Column("dirty", 12), 1);
}

TEST_F(RepoFacesTest, BulkInsertKeepsNothingWhenARecordFails) {
  // Record 21 is inserted before 22 fails on its length, and 23 is not reached. A count of 0 means
  // that 21 was rolled back.
  std::vector<FaceEmbedding> faces = {
      {.ID = 21, .MediaID = 1, .Embedding = At(1), .Model = 1},
      {.ID = 22, .MediaID = 1, .Embedding = std::vector<float>(127, 0.5f), .Model = 1},
      {.ID = 23, .MediaID = 1, .Embedding = At(2), .Model = 1},
  };
  Error err = repo->InsertFaceEmbeddingsBulk(ctx, faces, false);
  ASSERT_TRUE(err);
  // The message keeps this prefix with the cause behind it, so only the prefix is compared.
  EXPECT_THAT(err.Text(), HasSubstr("failed to insert face embedding: "));
  EXPECT_EQ(Count(), 0);
}

TEST_F(RepoFacesTest, UpdateKeepsDirtyAndMediaAndIgnoresUnknownIds) {
  // The two faces start with opposite dirty flags, so an update that forced the flag to either
  // value would show on one of them.
  Put({.id = 1, .vec = At(1), .model = 1, .cluster = 5, .core = true, .media = 8, .dirty = 1});
  Put({.id = 2, .vec = At(2), .model = 1, .cluster = 0, .media = 9, .dirty = 0});
  // Every record names medium 100, which must not reach the table. The first one removes the
  // cluster, the second one sets it, and id 99 has no row.
  std::vector<FaceEmbedding> faces = {
      {.ID = 1, .MediaID = 100, .Embedding = At(7, 2), .Model = 2, .MinX = 0.5, .MinY = 0.25, .Width = 0.125,
       .Height = 0.0625, .Representation = "1920le", .ClusterID = std::nullopt, .State = 3, .IsCore = false},
      {.ID = 2, .MediaID = 100, .Embedding = At(3), .Model = 1, .ClusterID = 6, .IsCore = true},
      {.ID = 99, .MediaID = 100, .Embedding = At(4), .Model = 1},
  };
  ASSERT_OK(repo->UpdateFaceEmbeddings(ctx, faces));

  auto one = repo->GetFaceEmbeddingById(ctx, 1);
  ASSERT_OK(one);
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->Embedding, At(7, 2));
  EXPECT_EQ((*one)->Model, 2);
  // These numbers are powers of two, which binary floating point holds exactly, so they can be
  // compared for equality.
  EXPECT_EQ((*one)->MinX, 0.5);
  EXPECT_EQ((*one)->MinY, 0.25);
  EXPECT_EQ((*one)->Width, 0.125);
  EXPECT_EQ((*one)->Height, 0.0625);
  EXPECT_EQ((*one)->Representation, "1920le");
  EXPECT_EQ((*one)->ClusterID, std::nullopt);
  EXPECT_EQ((*one)->State, 3);
  EXPECT_FALSE((*one)->IsCore);
  EXPECT_EQ(Column("media_id", 1), 8);
  EXPECT_EQ(Column("dirty", 1), 1);
  EXPECT_EQ(Column("cluster_id", 2), 6);
  EXPECT_EQ(Column("core", 2), 1);
  EXPECT_EQ(Column("media_id", 2), 9);
  EXPECT_EQ(Column("dirty", 2), 0);
  // An update does not create the missing face 99.
  EXPECT_EQ(Count(), 2);
}

TEST_F(RepoFacesTest, UpdateKeepsNothingWhenARecordFails) {
  Put({.id = 1, .vec = At(1), .model = 1});
  Put({.id = 2, .vec = At(2), .model = 1});
  // The first record would change the model to 7 before the second one fails on its vector length.
  Error err = repo->UpdateFaceEmbeddings(
      ctx, {{.ID = 1, .Embedding = At(5), .Model = 7}, {.ID = 2, .Embedding = std::vector<float>(127, 1.0f)}});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("failed to update face embedding: "));
  // The model is still 1, so the update that had succeeded was undone as well.
  EXPECT_EQ(Column("model", 1), 1);
}

TEST_F(RepoFacesTest, ClusterAssignmentAndDirtyMarks) {
  Put({.id = 1, .cluster = 0, .dirty = 0});
  Put({.id = 2, .cluster = 4, .core = true, .dirty = 0});
  Put({.id = 3, .dirty = 0});

  ASSERT_OK(repo->SetClusterForFaceEmbedding(ctx, 1, 4, true));
  // Cluster 0 with core false takes the face out of cluster 4.
  ASSERT_OK(repo->SetClusterForFaceEmbedding(ctx, 2, 0, false));
  ASSERT_OK(repo->MarkFaceEmbeddingDirty(ctx, 3));
  EXPECT_EQ(Column("cluster_id", 1), 4);
  EXPECT_EQ(Column("core", 1), 1);
  EXPECT_EQ(Column("cluster_id", 2), 0);
  EXPECT_EQ(Column("core", 2), 0);
  // All three were seeded clean, so assigning a cluster, or removing one, marks a face dirty just
  // as the explicit call does.
  for (int64_t id : {1, 2, 3}) EXPECT_EQ(Column("dirty", id), 1) << id;

  // Face 2 is not on the list and must stay dirty; 404 has no row and must not make the call fail.
  ASSERT_OK(repo->MarkFaceEmbeddingsClean(ctx, {1, 3, 404}));
  EXPECT_EQ(Column("dirty", 1), 0);
  EXPECT_EQ(Column("dirty", 2), 1);
  EXPECT_EQ(Column("dirty", 3), 0);
}

TEST_F(RepoFacesTest, ClosestFacesLeaveOutTheFaceItsVectorExclusionsAndOtherModels) {
  const auto query = At(0);
  Put({.id = 1, .vec = query});                         // the query face itself
  Put({.id = 2, .vec = query});                         // exactly the query vector
  Put({.id = 3, .vec = At(0.5f), .cluster = 0});        // no cluster: carries 0
  Put({.id = 4, .vec = At(0.25f), .cluster = 7, .core = true});
  Put({.id = 5, .vec = At(0.75f), .cluster = 8});       // excluded cluster
  Put({.id = 6, .vec = At(0.3f), .model = 2});          // other model
  Put({.id = 7, .vec = At(2.0f)});                      // too far
  Put({.id = 8, .vec = At(1.0f), .cluster = 9});        // exactly at the bound
  Exclude(1, 8);
  Exclude(2, 9);  // another face's exclusion does not count

  auto hits = repo->GetClosestFaces(ctx, 1, query, 1.0, 1);
  ASSERT_OK(hits);
  // The hits are face 4 at 0.25, face 3 at 0.5 and face 8 at exactly 1.0. Face 2 has distance 0
  // and is left out here, unlike in GetClosestFaceWithCluster, which returns such a face.
  ASSERT_THAT(IdsOf(*hits), ElementsAre(4, 3, 8));
  EXPECT_EQ((*hits)[0].ClusterID, 7);
  EXPECT_TRUE((*hits)[0].IsCore);
  EXPECT_NEAR((*hits)[0].Distance, 0.25, 1e-6);
  EXPECT_EQ((*hits)[0].Embedding, At(0.25f));
  // A hit reports the raw 0 for no cluster, where a FaceEmbedding would have an empty optional.
  EXPECT_EQ((*hits)[1].ClusterID, 0);
  EXPECT_FALSE((*hits)[1].IsCore);
  EXPECT_NEAR((*hits)[2].Distance, 1.0, 1e-6);

  // The nearest eligible face is at 0.25, beyond this bound, and an empty list is a success.
  auto none = repo->GetClosestFaces(ctx, 1, query, 0.1, 1);
  ASSERT_OK(none);
  EXPECT_THAT(*none, IsEmpty());
}

// Pages of the neighbourhood: each case seeds faces at the distances it lists from the query
// (id = position + 100) and expects every eligible one once, by distance then id.
TEST_F(RepoFacesTest, ClosestFacesPageThroughExclusionsAndTies) {
  struct Case {
    const char* name;
    std::vector<float> distances;
    // Faces whose position is below this lie in an excluded cluster.
    size_t excludedBelow = 0;
  };
  std::vector<Case> cases;
  {
    // Needs more than two pages of 200 without any tie, which checks the plain step from one page
    // to the next.
    Case c{"450 distinct distances", {}, 0};
    for (int i = 0; i < 450; i++) c.distances.push_back(0.001f * float(i + 1));
    cases.push_back(c);
  }
  {
    // The nearest 200 faces, at 0.001 to 0.2, are all left out. The search must go on past them to
    // the 50 at 0.201 to 0.25.
    Case c{"200 nearest excluded, 50 beyond", {}, 200};
    for (int i = 0; i < 250; i++) c.distances.push_back(0.001f * float(i + 1));
    cases.push_back(c);
  }
  {
    // After 195 distinct distances come ten faces at 0.5, so a page of 200 runs out among the
    // ties. The rest must arrive on the next page, and none may be returned twice.
    Case c{"ties across the first boundary", {}, 0};
    for (int i = 0; i < 195; i++) c.distances.push_back(0.001f * float(i + 1));
    for (int i = 0; i < 10; i++) c.distances.push_back(0.5f);
    for (int i = 0; i < 20; i++) c.distances.push_back(0.6f + 0.001f * float(i));
    cases.push_back(c);
  }
  {
    // All 450 faces at 0.25 share one distance, so the starting distance cannot move on. Only a
    // growing K gets past the ties already met and reaches the face at 0.75.
    Case c{"more ties than a page", {}, 0};
    for (int i = 0; i < 450; i++) c.distances.push_back(0.25f);
    c.distances.push_back(0.75f);
    cases.push_back(c);
  }
  {
    // Positions 195 to 209 are tied at 0.5 and those below 205 are excluded, so five ties and the
    // face at 0.9 are expected. Left-out ties must be remembered across pages too.
    Case c{"excluded ties at the boundary", {}, 205};
    for (int i = 0; i < 195; i++) c.distances.push_back(0.001f * float(i + 1));
    for (int i = 0; i < 15; i++) c.distances.push_back(0.5f);
    c.distances.push_back(0.9f);
    cases.push_back(c);
  }

  const auto query = At(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so each of them starts by emptying both tables.
    MustExec("DELETE FROM face_embeddings");
    MustExec("DELETE FROM face_cluster_exclusions");
    Put({.id = 1, .vec = query});
    Exclude(1, 13);
    std::vector<std::pair<float, int64_t>> want;
    // Seeded in reverse so that insertion order does not happen to be the answer's order.
    for (size_t i = c.distances.size(); i-- > 0;) {
      const int64_t id = int64_t(i) + 100;
      const bool excluded = i < c.excludedBelow;
      Put({.id = id, .vec = At(c.distances[i]), .cluster = excluded ? 13 : 0});
      if (!excluded) want.push_back({c.distances[i], id});
    }
    // Pairs sort by distance and then by id, the same order GetClosestFaces promises.
    std::sort(want.begin(), want.end());

    auto hits = repo->GetClosestFaces(ctx, 1, query, 1.0, 1);
    ASSERT_OK(hits);
    std::vector<int64_t> wantIds;
    for (const auto& [d, id] : want) wantIds.push_back(id);
    // Comparing whole lists catches a missing, a repeated and a misplaced face alike.
    EXPECT_EQ(IdsOf(*hits), wantIds);
    // The loop is bounded by both sizes because a mismatch above does not end the test.
    for (size_t i = 0; i < hits->size() && i < want.size(); i++) {
      EXPECT_NEAR((*hits)[i].Distance, want[i].first, 1e-6) << i;
    }
  }
}

TEST_F(RepoFacesTest, ClosestFaceWithClusterSkipsExcludedUnclusteredAndNonCoreFaces) {
  const auto query = At(0);
  Put({.id = 1, .vec = query});
  Exclude(1, 13);
  // 60 nearer core faces of an excluded cluster, beyond one page of the index.
  for (int i = 0; i < 60; i++) Put({.id = 100 + i, .vec = At(0.1f + 0.001f * float(i)), .cluster = 13, .core = true});
  Put({.id = 2, .vec = At(0.05f), .cluster = 0, .core = true});    // no cluster
  Put({.id = 3, .vec = At(0.06f), .cluster = 20, .core = false});  // not core
  // Nearer than the answer and a clustered core face, but of another model.
  Put({.id = 4, .vec = At(0.07f), .model = 2, .cluster = 20, .core = true});
  Put({.id = 5, .vec = At(0.5f), .cluster = 21, .core = true});
  Put({.id = 6, .vec = At(0.6f), .cluster = 22, .core = true});

  auto hit = repo->GetClosestFaceWithCluster(ctx, 1, query, 1.0, 1);
  ASSERT_OK(hit);
  ASSERT_TRUE(hit->has_value());
  // Faces 2, 3 and 4 lie nearer, at 0.05 to 0.07, but each fails one condition; the 60 behind them
  // are excluded. Face 5 at 0.5 then comes before face 6 at 0.6.
  EXPECT_EQ((*hit)->ID, 5);
  EXPECT_EQ((*hit)->ClusterID, 21);
  EXPECT_NEAR((*hit)->Distance, 0.5, 1e-6);
  EXPECT_EQ((*hit)->Embedding, At(0.5f));

  auto none = repo->GetClosestFaceWithCluster(ctx, 1, query, 0.4, 1);
  ASSERT_OK(none);
  // With the bound at 0.4 the nearest eligible face, at 0.5, is too far, which is an empty answer
  // and not an error.
  EXPECT_EQ(*none, std::nullopt);

  // The query face's own row never answers, even as the nearest clustered core face.
  auto self = repo->GetClosestFaceWithCluster(ctx, 5, At(0.5f, 0, 0.01f), 0.05, 1);
  ASSERT_OK(self);
  // The query lies 0.01 away from face 5, well within 0.05, so that row would be the answer if it
  // were not the searching face.
  EXPECT_EQ(*self, std::nullopt);

  // A core face with exactly the query's vector is the nearest one, at distance 0.
  Put({.id = 7, .vec = query, .cluster = 23, .core = true});
  auto same = repo->GetClosestFaceWithCluster(ctx, 1, query, 1.0, 1);
  ASSERT_OK(same);
  ASSERT_TRUE(same->has_value());
  EXPECT_EQ((*same)->ID, 7);
  EXPECT_EQ((*same)->ClusterID, 23);
  EXPECT_EQ((*same)->Distance, 0);
  // A bound of 0 still admits a face at distance 0, so the limit is inclusive at its lower end
  // too.
  auto within = repo->GetClosestFaceWithCluster(ctx, 1, query, 0, 1);
  ASSERT_OK(within);
  ASSERT_TRUE(within->has_value());
  EXPECT_EQ((*within)->ID, 7);
}

// The wipe over media, clusters, person labels and exclusions.
class RepoFacesWipeTest : public RepoFacesTest {
 protected:
  // Sets a name and a size as well, so a test can tell whether the wipe empties the face list
  // alone or loses other metadata.
  static Bytes MetadataWithFaces(int faces, const std::string& name) {
    api::MediaMetaData md;
    md.Name = name;
    md.FileSize = 1234;
    for (int i = 0; i < faces; i++) {
      api::FaceEmbedding f;
      f.Embedding = At(float(i));
      f.Model = 1;
      f.Id = i + 1;
      md.FaceEmbeddings.push_back(f);
    }
    auto bytes = EncodeMetaData(md);
    EXPECT_TRUE(bytes);
    // The helper returns a value, which rules out the ASSERT macros, so a failed encoding is
    // reported and empty bytes are returned.
    return bytes ? *bytes : Bytes{};
  }
  // Media start with dirty 0, so a 1 after the wipe shows that the row was rewritten.
  int64_t AddMedium(std::optional<Bytes> metadata, bool fromShare) {
    return Scalar<int64_t>(
        "INSERT INTO media (file_name, type, state, meta_data, from_share, dirty) VALUES ('a.jpg', 0, 1, ?, ?, 0) "
        "RETURNING id",
        metadata, fromShare);
  }
  // Creates the label together with its link to the medium, since the wipe has to remove both for
  // person labels.
  int64_t Label(int64_t type, const std::string& text, int64_t media) {
    int64_t id = Scalar<int64_t>(
        "INSERT INTO search_label (language, label_type, text, autocomplete_order) VALUES (0, ?, ?, 0) RETURNING id",
        type, text);
    MustExec("INSERT INTO search_label_media (media_id, label_id) VALUES (?, ?)", media, id);
    return id;
  }
  api::MediaMetaData Stored(int64_t media) {
    auto bytes = Scalar<Bytes>("SELECT meta_data FROM media WHERE id = ?", media);
    auto md = DecodeMetaData(bytes);
    EXPECT_TRUE(md);
    return md ? *md : api::MediaMetaData{};
  }

  void SetUp() override {
    // Four kinds of medium: own with two faces, own with an empty list, own without metadata, and
    // one from a share.
    own = AddMedium(MetadataWithFaces(2, "own.jpg"), false);
    ownWithout = AddMedium(MetadataWithFaces(0, "plain.jpg"), false);
    noMetadata = AddMedium(std::nullopt, false);
    shared = AddMedium(MetadataWithFaces(1, "shared.jpg"), true);
    // The raw bytes are kept so that the shared medium can be compared byte for byte and not
    // merely by its decoded content.
    sharedBytes = Scalar<Bytes>("SELECT meta_data FROM media WHERE id = ?", shared);
    // Faces 1, 2 and 3 sit at distances 0, 1 and 2 from the origin, all in cluster 1.
    for (int i = 0; i < 3; i++) Put({.id = i + 1, .vec = At(float(i)), .cluster = 1, .media = own});
    MustExec("INSERT INTO clusters (id, name, dirty, state) VALUES (1, 'Ann', 0, 0), (2, 'Bob', 0, 0)");
    Label(4, "Ann", own);
    // A label of another type on the same medium, which has to survive the wipe.
    otherLabel = Label(2, "Beach", own);
    Exclude(1, 2);
  }

  // Holds for both modes of the wipe, so it checks only what they share; clusters and metadata are
  // left to the individual tests.
  void ExpectFaceDataGone() {
    EXPECT_EQ(Count(), 0);
    EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM search_label WHERE label_type = 4"), 0);
    EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM search_label_media WHERE label_id != ?", otherLabel), 0);
    EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM search_label_media WHERE label_id = ?", otherLabel), 1);
    EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM face_cluster_exclusions"), 0);
    // The table is back, as created: inserts and searches work.
    ASSERT_OK(repo->InsertFaceRecognition(ctx, own, {{0, 0}, {1, 1}}, At(1), 1, "orig"));
    // The query has no condition and relies on the new face being the only row.
    EXPECT_EQ(Column("cluster_id", Scalar<int64_t>("SELECT id FROM face_embeddings")), 0);
    // Face id 0 is not the id of a seeded face, so the search runs without a stored face of its
    // own; the new one lies at distance 1, within the bound of 2.
    auto hits = repo->GetClosestFaces(ctx, 0, At(0), 2, 1);
    ASSERT_OK(hits);
    EXPECT_THAT(*hits, SizeIs(1));
  }

  int64_t own = 0, ownWithout = 0, noMetadata = 0, shared = 0, otherLabel = 0;
  Bytes sharedBytes;
};

TEST_F(RepoFacesWipeTest, ClearFaceEmbeddingsResetsClustersAndEmptiesOwnMetadata) {
  ASSERT_OK(repo->ClearFaceEmbeddings(ctx));

  // Cluster 2 has no faces but is reset like cluster 1, so both rows must be kept and marked.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM clusters WHERE state = 1 AND dirty = 1"), 2);
  for (int64_t m : {own, ownWithout}) {
    // The medium whose face list was already empty is rewritten too and becomes dirty.
    EXPECT_EQ(Scalar<int64_t>("SELECT dirty FROM media WHERE id = ?", m), 1) << m;
    EXPECT_THAT(Stored(m).FaceEmbeddings, IsEmpty()) << m;
  }
  EXPECT_EQ(Stored(own).Name, "own.jpg");
  EXPECT_EQ(Stored(own).FileSize, 1234u);
  EXPECT_EQ(Scalar<int64_t>("SELECT dirty FROM media WHERE id = ?", noMetadata), 0);
  EXPECT_EQ(Scalar<int64_t>("SELECT meta_data IS NULL FROM media WHERE id = ?", noMetadata), 1);
  // Media from a share keep their metadata unchanged, faces included, and stay clean.
  EXPECT_EQ(Scalar<Bytes>("SELECT meta_data FROM media WHERE id = ?", shared), sharedBytes);
  EXPECT_EQ(Scalar<int64_t>("SELECT dirty FROM media WHERE id = ?", shared), 0);
  ExpectFaceDataGone();
}

TEST_F(RepoFacesWipeTest, WithoutKeepingClustersMetadataStaysAndClustersGo) {
  Bytes before = Scalar<Bytes>("SELECT meta_data FROM media WHERE id = ?", own);
  // The Tx variant opens no transaction of its own, so the test provides the write access and the
  // transaction around it.
  ASSERT_OK(repo->Write(kRepoLockKey, [&](Db& db) {
    return Tx(db, [&](Db& tx) { return repo->ClearFaceEmbeddingsTx(ctx, tx, false); });
  }));

  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM clusters"), 0);
  EXPECT_EQ(Scalar<Bytes>("SELECT meta_data FROM media WHERE id = ?", own), before);
  // Without kept clusters no metadata is rewritten, so no medium becomes dirty.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM media WHERE dirty = 1"), 0);
  ExpectFaceDataGone();
}

TEST_F(RepoFacesWipeTest, ARolledBackWipeRestoresTheTableAndItsRows) {
  Error err = repo->Write(kRepoLockKey, [&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      // The wipe itself succeeds; the error returned after it is what makes the transaction roll
      // back.
      if (Error e = repo->ClearFaceEmbeddingsTx(ctx, tx, true)) return e;
      return Error("later step failed");
    });
  });
  EXPECT_EQ(err.Text(), "later step failed");
  EXPECT_EQ(Count(), 3);
  // A reset would have set state 1, so finding both clusters at 0 shows that the reset was undone
  // too.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM clusters WHERE state = 0"), 2);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM face_cluster_exclusions"), 1);
  EXPECT_THAT(Stored(own).FaceEmbeddings, SizeIs(2));
  // A search is run as well as a count, to show that the restored table still answers from its
  // vectors.
  auto hits = repo->GetClosestFaces(ctx, 0, At(0, 5), 5, 1);
  ASSERT_OK(hits);
  EXPECT_THAT(*hits, SizeIs(2));  // the face at the origin has distance 0
}

// A table whose vector chunks outgrow any in-memory bound of a statement's undo record (eight
// full chunks of 1,024 vectors, more than 4 MiB): the wipe drops it inside its transaction all
// the same, and a rollback brings every row back.
TEST_F(RepoFacesWipeTest, ALargeTableIsWipedAndRestoredByARollback) {
  // The ids run from 4 to 8300, which adds 8297 rows to the three seeded ones and so makes 8300.
  MustExec(
      "WITH RECURSIVE n(i) AS (SELECT 4 UNION ALL SELECT i + 1 FROM n WHERE i < 8300) "
      "INSERT INTO face_embeddings (id, media_id, embedding, model, representation, cluster_id, state, dirty, core) "
      "SELECT i, ?, ?, 0, 'orig', 0, 0, 0, 0 FROM n",
      own, sqlite_vec::SerializeFloat32(At(7)));
  ASSERT_EQ(Count(), 8300);

  Error err = repo->Write(kRepoLockKey, [&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      if (Error e = repo->ClearFaceEmbeddingsTx(ctx, tx, true)) return e;
      return Error("later step failed");
    });
  });
  EXPECT_EQ(err.Text(), "later step failed");
  // Every row is back after the rollback; the second wipe below then goes through on the same
  // large table.
  EXPECT_EQ(Count(), 8300);

  ASSERT_OK(repo->ClearFaceEmbeddings(ctx));
  ExpectFaceDataGone();
}

TEST_F(RepoFacesWipeTest, AMetadataThatDoesNotDecodeStopsTheWipe) {
  // These four bytes do not decode as metadata, so the loop over the media fails before the face
  // table is dropped.
  MustExec("UPDATE media SET meta_data = x'ffffffff' WHERE id = ?", ownWithout);
  Error err = repo->ClearFaceEmbeddings(ctx);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("error decoding metadata: "));
  EXPECT_EQ(Count(), 3);
  // Even if this medium had already been rewritten when the other one failed, the rollback gives
  // it back its two faces.
  EXPECT_THAT(Stored(own).FaceEmbeddings, SizeIs(2));
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM clusters WHERE state = 0"), 2);
}

}  // namespace
}  // namespace orvanta::db
