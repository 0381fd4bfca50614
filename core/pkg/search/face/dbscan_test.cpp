/*
 * Checks density clustering of face embeddings from the distance formula up to the builder that
 * works against a repository. Faces sit in a vector and are handed over as pointers, so the core
 * marks a run sets are read back from that vector. The builder tests store rows, fetch them as
 * unclustered detections, run ExtendClustering and then compare both the returned clusters and the
 * rows. The last test plants random groups and compares BuildCluster with bruteForce, which works
 * from the definition and calls none of the clustering code.
 */
#include "search/face/dbscan.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/repo.h"
#include "db/repo_testing.h"
#include "i18n/translations.h"
#include "utils/error_testing.h"
#include "utils/vector.h"

namespace orvanta::search::face {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

class RecordingObserver final : public IndexObserver {
 public:
  void SetPending(std::string_view label, int64_t pending) override { calls.emplace_back(std::string(label), pending); }
  std::vector<std::pair<std::string, int64_t>> calls;
};

FaceDetection face(int64_t id, std::vector<float> v) {
  FaceDetection f;
  f.Id = id;
  f.Embedding = std::move(v);
  return f;
}

// The pointers aim into faces, so that vector must outlive them and must not grow while they are
// in use. Core marks are set through them and read from the vector by cores.
std::vector<Point*> pointsOf(std::vector<FaceDetection>& faces) {
  std::vector<Point*> out;
  for (FaceDetection& f : faces) out.push_back(&f);
  return out;
}

// The names of each cluster, in order.
std::vector<std::vector<int64_t>> names(const std::vector<std::vector<Point*>>& clusters) {
  std::vector<std::vector<int64_t>> out;
  for (const auto& c : clusters) {
    out.emplace_back();
    for (const Point* p : c) out.back().push_back(p->Name());
  }
  return out;
}

std::set<int64_t> cores(const std::vector<FaceDetection>& faces) {
  std::set<int64_t> out;
  for (const FaceDetection& f : faces) {
    if (f.CorePoint) out.insert(f.Id);
  }
  return out;
}

// The counts sit on both sides of a step: 99 faces still give 2, 500 give 3. For the threshold,
// 1/n + 0.598 holds at n = 8 (0.723), but at n = 1 it would be 1.598 while 0.798 is expected, so
// small counts are held down.
TEST(DBScanParametersTest, FollowTheNumberOfFaces) {
  const std::pair<int64_t, int> densities[] = {{1, 2}, {5, 2}, {50, 2}, {99, 2}, {500, 3}, {5000, 4}, {0, 2}};
  for (auto [n, want] : densities) EXPECT_EQ(DefaultMinDensity(n), want) << n;
  EXPECT_DOUBLE_EQ(DefaultThreshold(1), 0.798);
  EXPECT_DOUBLE_EQ(DefaultThreshold(8), 1.0 / 8 + 0.598);
}

// The first expectation is 16 + 9 + 0 = 25, with no square root taken. The third term vanishes
// because floats near 1e8 are 8 apart, so adding 1 is lost.
TEST(DBScanClusterTest, DistanceIsSquaredOverFloatDifferences) {
  FaceDetection a = face(1, {0.f, 3.f, 1e8f});
  FaceDetection b = face(2, {4.f, 0.f, 1e8f + 1.f});  // 1e8 + 1 is 1e8 in 32 bits
  EXPECT_EQ(a.DistanceTo(b), 25.0);
  // The difference is squared in 64 bits, as everywhere faces are compared: 0.73f squared in
  // 32 bits comes out above the exact square.
  FaceDetection c = face(3, {0.73f, 0.f, 1e8f});
  EXPECT_EQ(c.DistanceTo(b), double(0.73f - 4.f) * double(0.73f - 4.f));
  EXPECT_EQ(c.DistanceTo(face(4, {0.f, 0.f, 1e8f})), double(0.73f) * double(0.73f));
  EXPECT_EQ(c.DistanceTo(b), SquaredEuclideanDistance(c.Embedding, b.Embedding));
  // Over the receiver's length.
  EXPECT_EQ(face(5, {0.73f}).DistanceTo(c), 0.0);
  // The receiver's length decides how many components are compared, so a longer argument is
  // accepted, while a shorter one must throw instead of being read past its end.
  FaceDetection shorter = face(3, {0.f});
  EXPECT_THROW(a.DistanceTo(shorter), std::invalid_argument);
}

// The limit is 1.0 and a face counts itself, so density 2 needs one neighbour and density 3 two.
// In the chain the gaps are 0.9, but the ends lie 1.8 apart: face 2 has two neighbours and is
// core, faces 1 and 3 have one each. The founder is listed first, hence {2, 1, 3}.
TEST(DBScanClusterTest, SmallCases) {
  struct Case {
    std::string name;
    int minDensity;
    std::vector<std::vector<float>> vectors;  // face ids 1, 2, ...
    std::vector<std::vector<int64_t>> clusters;
    std::set<int64_t> cores;
  } cases[] = {
      {"a close pair and a far third", 2, {{0, 0}, {0.5, 0}, {5, 5}}, {{1, 2}}, {1, 2}},
      // 1 is noise when first visited and becomes a border face of the cluster 2 founds.
      {"a chain of three", 3, {{0, 0}, {0.9, 0}, {1.8, 0}}, {{2, 1, 3}}, {2}},
      {"two clusters", 2, {{0, 0}, {5, 5}, {0.5, 0}, {5, 5.5}, {9, 9}}, {{1, 3}, {2, 4}}, {1, 2, 3, 4}},
      {"nothing dense", 3, {{0, 0}, {0.5, 0}, {9, 9}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FaceDetection> faces;
    for (size_t i = 0; i < c.vectors.size(); ++i) faces.push_back(face(int64_t(i) + 1, c.vectors[i]));
    RecordingObserver observer;
    auto clusters = DBScanCluster(Context(), c.minDensity, pointsOf(faces), &observer, 1.0);
    ASSERT_OK(clusters);
    EXPECT_EQ(names(*clusters), c.clusters);
    EXPECT_EQ(cores(faces), c.cores);
    EXPECT_EQ(observer.calls.front(), std::make_pair(std::string(kFindingClustersLabel), int64_t(c.vectors.size())));
  }
}

TEST(DBScanClusterTest, AnEmptyListReportsZeroAndACancelledRunStops) {
  RecordingObserver observer;
  auto none = DBScanCluster(Context(), 2, {}, &observer, 1.0);
  ASSERT_OK(none);
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_THAT(observer.calls, ElementsAre(Pair(std::string(kFindingClustersLabel), 0)));

  std::vector<FaceDetection> faces{face(1, {0, 0}), face(2, {0.1f, 0})};
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto cut = DBScanCluster(ctx, 2, pointsOf(faces), nullptr, 1.0);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), ErrorKind::Cancelled));
  EXPECT_THAT(cores(faces), IsEmpty());
}

// The clusters by definition, computed independently: core faces have at least minDensity - 1
// others within the threshold; clusters are the connected groups of core faces, ordered by
// their first face in the list, with every border face next to them. A border face next to
// cores of two clusters is returned in `ambiguous` with both candidates instead.
struct Reference {
  std::vector<std::set<int64_t>> clusters;
  std::set<int64_t> cores;
  std::map<int64_t, std::set<size_t>> ambiguous;  // face -> candidate cluster indexes
};

// Compares each pair, then floods outward from each core face not yet reached. t2 is the squared
// limit, as the distances stay squared. Core marks already on the faces are not read.
Reference bruteForce(const std::vector<FaceDetection>& faces, int minDensity, double t2) {
  const size_t n = faces.size();
  std::vector<std::vector<bool>> near(n, std::vector<bool>(n));
  std::vector<bool> core(n);
  for (size_t i = 0; i < n; ++i) {
    // Starts at 1 for the face itself, which near leaves out; with minDensity 4 a face needs three
    // others.
    int count = 1;
    for (size_t j = 0; j < n; ++j) {
      double d = 0;
      for (size_t k = 0; k < faces[i].Embedding.size(); ++k) {
        double diff = double(faces[i].Embedding[k]) - double(faces[j].Embedding[k]);
        d += diff * diff;
      }
      near[i][j] = i != j && d <= t2;
      count += near[i][j];
    }
    core[i] = count >= minDensity;
  }
  std::vector<int> component(n, -1);
  Reference ref;
  for (size_t i = 0; i < n; ++i) {
    if (!core[i] || component[i] >= 0) continue;
    const int c = int(ref.clusters.size());
    ref.clusters.emplace_back();
    std::vector<size_t> stack{i};
    component[i] = c;
    while (!stack.empty()) {
      size_t a = stack.back();
      stack.pop_back();
      ref.clusters[size_t(c)].insert(faces[a].Id);
      ref.cores.insert(faces[a].Id);
      for (size_t b = 0; b < n; ++b) {
        // The flood passes through core faces alone, since a border face must not link two
        // clusters. Setting the component at the push keeps a face from being stacked twice.
        if (near[a][b] && core[b] && component[b] < 0) {
          component[b] = c;
          stack.push_back(b);
        }
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (core[i]) continue;
    // Needs the finished flood, when each core face has its component. Several neighbouring cores
    // of one cluster count as one candidate; no candidate means noise, which is recorded nowhere.
    std::set<size_t> candidates;
    for (size_t j = 0; j < n; ++j) {
      if (near[i][j] && core[j]) candidates.insert(size_t(component[j]));
    }
    if (candidates.size() == 1) ref.clusters[*candidates.begin()].insert(faces[i].Id);
    if (candidates.size() > 1) ref.ambiguous[faces[i].Id] = candidates;
  }
  return ref;
}

// ---------------------------------------------------------------------------------------------
// The incremental mode over the library

class ExtendClusteringTest : public db::repo_testing::RepoFixture {
 protected:
  // A unit vector along axis a, tilted towards axis 64 + b by `tilt`.
  static std::vector<float> along(int a, int b = 0, float tilt = 0) {
    // The tilted vector is not scaled back, so it lies exactly the tilt away from along(a): 0.1
    // for tilt 0.1. Different axes are at least sqrt(2), about 1.41, apart, far beyond the 0.5
    // limit used below. Both a and b must stay below 64.
    std::vector<float> v(128, 0.f);
    v[size_t(a)] = 1.f;
    v[size_t(64 + b)] = tilt;
    return v;
  }

  // A stored face (media id = a fresh number) in `cluster` with its core mark; its id.
  int64_t Stored(const std::vector<float>& v, int64_t cluster = 0, bool core = false) {
    const int64_t media = ++media_;
    EXPECT_OK(repo->InsertFaceRecognition(ctx, media, RelativeRectangle{{0.1, 0.1}, {0.2, 0.2}}, v, 1, "1920le"));
    const auto id = Scalar<int64_t>("SELECT id FROM face_embeddings WHERE media_id = ?", media);
    if (cluster != 0) {
      EXPECT_OK(repo->SetClusterForFaceEmbedding(ctx, id, cluster, core));
    }
    return id;
  }

  // The unclustered faces, as the cluster service hands them over, in the order given.
  std::vector<FaceDetection> Unclustered(const std::vector<int64_t>& order) {
    auto rows = repo->GetUnclusteredFaceEmbeddings(ctx, 1);
    EXPECT_OK(rows);
    std::vector<FaceDetection> out;
    // Walks the rows once per wanted id, so the result has the order given and not the query's. An
    // id the query does not return is dropped here and caught by the size check.
    for (int64_t id : order) {
      for (const db::FaceEmbedding& r : rows.value_or(std::vector<db::FaceEmbedding>{})) {
        if (r.ID != id) continue;
        FaceDetection f;
        f.Id = r.ID;
        f.MediaId = r.MediaID;
        f.Model = FaceRecognizerModelType(r.Model);
        f.Representation = r.Representation;
        f.Embedding = r.Embedding;
        f.Rectangle = {{r.MinX, r.MinY}, {r.MinX + r.Width, r.MinY + r.Height}};
        out.push_back(f);
      }
    }
    EXPECT_EQ(out.size(), order.size());
    return out;
  }

  // The cluster is 0 for an unplaced face and -1 when the face cannot be read, so a lost row is
  // not mistaken for an unplaced one.
  std::pair<int64_t, bool> ClusterOf(int64_t face) {
    auto f = repo->GetFaceEmbeddingById(ctx, face);
    EXPECT_OK(f);
    if (!f || !*f) return {-1, false};
    return {(*f)->ClusterID.value_or(0), (*f)->IsCore};
  }

  int64_t media_ = 0;
  i18n::Translations translations;
};

// With density 2 and limit 0.5, joiner lies 0.1 from the core of cluster 7 and joins it, p and q
// lie 0.1 apart and found a new cluster, and lone has no neighbour. shunned lies 0.1 from the core
// of cluster 9, but its exclusion, stored before the run, must leave it unplaced.
TEST_F(ExtendClusteringTest, PlacesNewFacesIntoTheStoredClustering) {
  MustExec("INSERT INTO clusters (id, name, core_points_version) VALUES (7, 'Seven', 1), (9, 'Nine', 1)");
  Stored(along(0), 7, true);
  const int64_t excludedCore = Stored(along(2), 9, true);
  (void)excludedCore;

  const int64_t lone = Stored(along(10));
  const int64_t joiner = Stored(along(0, 1, 0.1f));
  const int64_t p = Stored(along(20));
  const int64_t q = Stored(along(20, 2, 0.1f));
  const int64_t shunned = Stored(along(2, 3, 0.1f));
  ASSERT_OK(repo->ExcludeFaceFromCluster(ctx, shunned, 9));
  auto countClusters = [&] { return Scalar<int64_t>("SELECT COUNT(*) FROM clusters"); };
  ASSERT_EQ(countClusters(), 2);

  auto builder = NewDBScanClusterBuilder(2, 0.5, *repo, log.logger);
  std::vector<FaceDetection> faces = Unclustered({lone, joiner, p, q, shunned});
  RecordingObserver observer;
  auto clusters = builder->ExtendClustering(ctx, faces, translations, &observer, 1);
  ASSERT_OK(clusters);

  EXPECT_EQ(ClusterOf(joiner), std::make_pair(int64_t(7), true));
  EXPECT_EQ(ClusterOf(lone), std::make_pair(int64_t(0), false));
  EXPECT_EQ(ClusterOf(shunned), std::make_pair(int64_t(0), false)) << "joined a cluster it is excluded from";
  const int64_t made = ClusterOf(p).first;
  EXPECT_GT(made, 9);
  EXPECT_EQ(ClusterOf(p), std::make_pair(made, true));
  EXPECT_EQ(ClusterOf(q), std::make_pair(made, true));
  EXPECT_EQ(countClusters(), 3) << "a cluster was made for a lone face";
  auto created = repo->FindClusterById(ctx, made);
  ASSERT_OK(created);
  ASSERT_TRUE(*created);
  EXPECT_EQ((*created)->Name, "Unnamed");
  EXPECT_EQ(Scalar<int64_t>("SELECT dirty FROM face_embeddings WHERE id = ?", joiner), 1);

  // Keyed by id with the faces in a set, so the order of the result does not matter. Just the
  // faces placed by this run are expected: the stored core of 7 is not listed, and cluster 9 does
  // not appear.
  std::map<int64_t, std::pair<bool, std::set<int64_t>>> got;
  for (const Cluster& c : *clusters) {
    for (const FaceDetection& f : c.Faces) got[c.Id].second.insert(f.Id);
    got[c.Id].first = c.isNew;
  }
  EXPECT_EQ(got,
            (std::map<int64_t, std::pair<bool, std::set<int64_t>>>{{7, {false, {joiner}}}, {made, {true, {p, q}}}}));
  // Dense faces first (joiner, p, q), then the two postponed ones.
  std::vector<int64_t> pending;
  for (const auto& [label, n] : observer.calls) {
    EXPECT_EQ(label, kFindingClustersLabel);
    pending.push_back(n);
  }
  // The count starts at all 5 and stands at 2 once the three dense faces are done. The repeated 5
  // and 2 belong to the sequence, and it ends at 1 without a closing 0.
  EXPECT_THAT(pending, ElementsAre(5, 5, 4, 3, 2, 2, 1));
}

// The stored core is 0.3 from middle and 0.75 from outer; middle and outer are 0.45 apart. middle
// counts itself and two neighbours, outer just itself and middle. So outer can reach cluster 7
// only through middle, which must be placed first although outer comes first in the list.
TEST_F(ExtendClusteringTest, APostponedFaceAttachesToACorePlacedInTheSameRun) {
  MustExec("INSERT INTO clusters (id, name, core_points_version) VALUES (7, 'Seven', 1)");
  // minDensity 3: the middle face is dense, the outer one is not and is placed second.
  Stored(along(0), 7, true);
  const int64_t middle = Stored(along(0, 1, 0.3f));
  const int64_t outer = Stored(along(0, 1, 0.75f));
  auto builder = NewDBScanClusterBuilder(3, 0.5, *repo, log.logger);
  std::vector<FaceDetection> faces = Unclustered({outer, middle});
  auto clusters = builder->ExtendClustering(ctx, faces, translations, nullptr, 1);
  ASSERT_OK(clusters);
  EXPECT_EQ(ClusterOf(middle), std::make_pair(int64_t(7), true));
  EXPECT_EQ(ClusterOf(outer), std::make_pair(int64_t(7), false));
}

TEST_F(ExtendClusteringTest, EmptyCancelledAndFailingRuns) {
  auto builder = NewDBScanClusterBuilder(2, 0.5, *repo, log.logger);
  std::vector<FaceDetection> none;
  auto empty = builder->ExtendClustering(ctx, none, translations, nullptr, 1);
  ASSERT_OK(empty);
  EXPECT_THAT(*empty, IsEmpty());

  const int64_t a = Stored(along(0));
  const int64_t b = Stored(along(0, 1, 0.1f));
  std::vector<FaceDetection> faces = Unclustered({a, b});
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  auto cut = builder->ExtendClustering(cancelled, faces, translations, nullptr, 1);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), ErrorKind::Cancelled));
  EXPECT_EQ(ClusterOf(a).first, 0);

  // A cluster row cannot be written: the run ends with the wrapped error.
  MustExec("CREATE TRIGGER no_clusters BEFORE INSERT ON clusters BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // a and b lie 0.1 apart with no stored cluster near them, so placing them needs a new cluster
  // row, which the trigger refuses.
  auto failed = builder->ExtendClustering(ctx, faces, translations, nullptr, 1);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), ::testing::StartsWith("failed to extend with face detection: could not insert "
                                                           "cluster: "));
}

TEST_F(ExtendClusteringTest, BuildClusterMatchesTheDefinitionOnPlantedGroups) {
  std::mt19937 rng(20240501);
  std::normal_distribution<float> normal;
  auto unit = [](std::vector<float> v) {
    double s = 0;
    for (float x : v) s += double(x) * x;
    for (float& x : v) x = float(x / std::sqrt(s));
    return v;
  };
  auto randomVector = [&] {
    std::vector<float> v(128);
    for (float& x : v) x = normal(rng);
    return unit(v);
  };
  std::vector<FaceDetection> faces;
  int64_t id = 100;
  for (int g = 0; g < 8; ++g) {
    std::vector<float> centre = randomVector();
    // Runs from 0.03 to 0.072. Before scaling to unit length, two members lie about spread *
    // sqrt(2 * 128) = spread * 16 apart: 0.48 in the tightest group, 1.15 in the loosest.
    const float spread = 0.03f + 0.006f * float(g);  // tight to loose groups
    for (int i = 0; i < 30; ++i) {
      std::vector<float> v = centre;
      for (float& x : v) x += spread * normal(rng);
      faces.push_back(face(id++, unit(v)));
    }
  }
  for (int i = 0; i < 60; ++i) faces.push_back(face(id++, randomVector()));
  // Mixes the groups, so the cluster order, which follows the list, no longer follows the ids.
  // Both computations below must see this same order.
  std::shuffle(faces.begin(), faces.end(), rng);

  const auto n = int64_t(faces.size());
  const int minDensity = 4;
  const double threshold = DefaultThreshold(n);
  DBScanClusterBuilder builder(minDensity, threshold, *repo, log.logger);
  auto built = builder.BuildCluster(Context(), faces, nullptr);
  ASSERT_OK(built);
  const Reference ref = bruteForce(faces, minDensity, threshold * threshold);

  ASSERT_GE(ref.clusters.size(), 4u) << "the planted groups should form clusters";
  EXPECT_FALSE(std::all_of(faces.begin(), faces.end(), [](const auto& f) { return f.CorePoint; }));
  EXPECT_EQ(cores(faces), ref.cores);
  ASSERT_EQ(built->size(), ref.clusters.size());
  for (size_t c = 0; c < built->size(); ++c) {
    const Cluster& got = (*built)[c];
    EXPECT_EQ(got.Id, 0);
    EXPECT_TRUE(got.isNew);
    std::set<int64_t> members;
    for (const FaceDetection& f : got.Faces) {
      members.insert(f.Id);
      EXPECT_EQ(f.CorePoint, ref.cores.contains(f.Id)) << f.Id;
    }
    // A border face near cores of two clusters may end in either, depending on the order of
    // visits. It is checked against its candidates and taken out, because ref.clusters does not
    // list such faces.
    for (const auto& [faceId, candidates] : ref.ambiguous) {
      if (members.erase(faceId)) {
        EXPECT_TRUE(candidates.contains(c)) << faceId;
      }
    }
    EXPECT_EQ(members, ref.clusters[c]) << "cluster " << c;
  }
}

}  // namespace
}  // namespace orvanta::search::face
