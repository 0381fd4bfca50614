// The face cluster service over a real library: parameters and their settings, the person
// edits, thumbnail choice and repair through the media observer, with face crops made by the
// thumbnail cache provider from photos written by the tests.
#include "search/face/cluster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache/access_cache.h"
#include "cache/file_cache.h"
#include "cache/key.h"
#include "db/repo.h"
#include "db/repo_testing.h"
#include "media_cache/provider.h"
#include "media_cache/thumbnail.h"
#include "platform/desktop_platform.h"
#include "platform/image_testing.h"
#include "platform/measuring_platform.h"
#include "search/face/face_testing.h"
#include "utils/gate_testing.h"
#include "utils/temp_dir_testing.h"
#include "utils/thread_testing.h"
#include "utils/vector.h"

namespace orvanta::search::face {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::UnorderedElementsAre;
using platform::image_testing::MarkedImage;
using platform::image_testing::Save;
namespace fs = std::filesystem;
using temp_dir_testing::TempDir;

// Exercises the face cluster service against a real database and real image files. The fixture
// builds the cache and thumbnail chain afresh for each test, and its helpers insert media,
// clusters and faces with chosen ids and vectors, then read rows back as short strings. Tests
// change state through the service or by direct SQL, run an edit, a clustering or an observer
// call, and compare rows, log lines and cached files. Repairs run on a thread of the service, so a
// test waits for them before it reads the result. Face vectors come from a seeded generator, with
// groups packed tightly around random centres that lie far apart.
constexpr int64_t kGiB = 1'073'741'824;
// Upper limit for waits on background work, such as the polling loop for the end of the repair
// thread. It is a bound for failing tests and not a fixed delay.
constexpr auto kWait = std::chrono::seconds(20);

// Takes a corner and a size, while the rectangle stores two corners: box(0.3, 0.3, 0.2, 0.2) runs
// from 0.3 to 0.5 on both axes. AddFace subtracts the corners again to get the stored width and
// height.
RelativeRectangle box(double left, double top, double w, double h) {
  return {.Min = {left, top}, .Max = {left + w, top + h}};
}

// Fixture for the service tests. The names used here but not declared, such as repo, ctx, lib, log
// and clock, come from the base class, which is constructed first, so the member initializers
// below may already use the logger.
class ClusterServiceTest : public db::repo_testing::RepoFixture {
 protected:
  // The photo is drawn and encoded once for the whole suite, and AddMedium gives every medium with
  // a file its own copy. Tests must not change this original, since later tests copy from it.
  static void SetUpTestSuite() {
    media_ = new TempDir("cluster_media");
    Save(MarkedImage(640, 480), media_->Join("photo.jpg"));
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  // The order follows the dependencies: the platform supplies the cache directory, the file cache
  // backs the access cache, and both feed the providers. The fatal assertion matters, because the
  // next line dereferences the result, and a fatal failure in SetUp also keeps the test body from
  // running.
  void SetUp() override {
    desktop = std::make_shared<platform::DesktopPlatform>("device", dir.Join("data"), log.logger, false);
    auto files = cache::NewFileSystemCache(desktop->CacheDirectory().value());
    ASSERT_OK(files);
    fileCache = *files;
    auto accessCache = cache::NewAccessCache(repo, fileCache, kGiB, log.logger);
    auto measuring = std::make_shared<platform::MeasuringPlatform>(desktop, log.logger);
    auto mediaProvider =
        std::make_shared<media_cache::Provider>(accessCache, measuring, desktop, log.logger, desktop->Tools());
    thumbs = media_cache::NewThumbnailCacheProvider(
        accessCache, repo, api, mediaProvider, [] { return std::string("offline"); }, log.logger);
    platform = measuring;
  }

  // Each call builds a separate service over the same repo and caches. Tests use a second one to
  // see what a fresh start reads from the stored settings.
  std::shared_ptr<ClusterService> NewService() {
    return NewClusterService(repo, thumbs, platform, log.logger, translations, clock);
  }

  // A photo of the library; with a file, its local reference is a copy of the test's photo.
  int64_t AddMedium(bool withFile = true) {
    // Without a file the reference stays empty and is bound as NULL, which gives a medium that has
    // no local picture.
    std::optional<std::string> ref;
    if (withFile) {
      // The counter keeps the names apart within a test, because copy_file fails when the
      // destination already exists.
      ref = dir.Join(fmt::format("photo{}.jpg", ++photos_));
      fs::copy_file(media_->Join("photo.jpg"), *ref);
    }
    // Stays 0 if the insert fails. The check below cannot be a fatal one, as those return without
    // a value and this method returns an id.
    int64_t id = 0;
    Error err = lib.Db()
                    .QueryRowContext(ctx,
                                     "INSERT INTO media (local_reference, type, state, hidden, file_name, local_bucket) "
                                     "VALUES (?, 0, 1, 0, 'photo.jpg', '') RETURNING id",
                                     ref)
                    .Scan(id);
    EXPECT_OK(err);
    return id;
  }

  // A face with a chosen id and vector.
  void AddFace(int64_t faceId, int64_t mediaId, int64_t clusterId, RelativeRectangle r = box(0.3, 0.3, 0.2, 0.2),
               std::vector<float> vec = std::vector<float>(128, 0.05f), int64_t model = 1) {
    db::FaceEmbedding f;
    f.ID = faceId;
    f.MediaID = mediaId;
    f.Embedding = std::move(vec);
    f.Model = model;
    f.MinX = r.Min.X;
    f.MinY = r.Min.Y;
    f.Width = r.Max.X - r.Min.X;
    f.Height = r.Max.Y - r.Min.Y;
    f.Representation = "orig";
    // Cluster id 0 stands for a face without a person, so the optional field is left unset for it.
    if (clusterId != 0) f.ClusterID = clusterId;
    // A fatal assertion in a helper leaves only the helper: the test is marked as failed, but its
    // body goes on.
    ASSERT_OK(repo->InsertFaceEmbeddingsBulk(ctx, {f}, false));
  }

  int64_t NewCluster(const std::string& name) {
    auto c = repo->InsertCluster(ctx, name);
    EXPECT_OK(c);
    return c ? c->ID : 0;
  }

  // A face as "cluster/core/dirty".
  std::string Face(int64_t faceId) {
    // Joining with || gives NULL as soon as one part is NULL, so this relies on a face without a
    // person having 0 in the column. Such a face, not core but changed, reads "0/0/1".
    return Scalar<std::string>("SELECT cluster_id || '/' || core || '/' || dirty FROM face_embeddings WHERE id = ?",
                               faceId);
  }
  // A cluster as "state/merged_with/hidden/dirty".
  std::string Cluster(int64_t id) {
    // merged_with is NULL for a cluster that was not merged and would turn the whole text into
    // NULL, hence the coalesce. "2/7/0/1" is a cluster merged into cluster 7, not hidden, and
    // dirty.
    return Scalar<std::string>(
        "SELECT state || '/' || coalesce(merged_with, '-') || '/' || hidden || '/' || dirty FROM clusters WHERE id = ?",
        id);
  }
  // Gives 0 for a cluster without a thumbnail, which is unambiguous because the service refuses
  // face id 0 as a thumbnail.
  int64_t Thumbnail(int64_t clusterId) {
    return Scalar<int64_t>("SELECT coalesce(thumbnail_id, 0) FROM clusters WHERE id = ?", clusterId);
  }
  // Clears what the setup left behind, so that a dirty flag seen afterwards was set by the call
  // under test.
  void MarkAllClean() {
    MustExec("UPDATE clusters SET dirty = 0");
    MustExec("UPDATE face_embeddings SET dirty = 0");
  }

  // A random unit vector, and one scattered around a centre by `spread` per component.
  std::vector<float> Unit() {
    // Normally distributed components give a direction without a preferred axis. Two such vectors
    // in 128 dimensions are almost at right angles, about 1.41 apart, far beyond the default
    // threshold of 0.798, so separate groups do not run together.
    std::normal_distribution<float> n;
    std::vector<float> v(128);
    for (float& x : v) x = n(rng);
    NormalizeVector(v);
    return v;
  }
  // A spread of 0.03 over 128 components adds noise of length about 0.03 * 11.3 = 0.34, so two
  // faces of one group end up roughly 0.45 apart. That is well inside the default threshold, and a
  // larger spread soon is not.
  std::vector<float> Near(const std::vector<float>& centre, float spread) {
    std::normal_distribution<float> n(0, spread);
    std::vector<float> v = centre;
    for (float& x : v) x += n(rng);
    NormalizeVector(v);
    return v;
  }
  // Faces ids from..from+count-1 around one centre, each on a medium of its own.
  void AddGroup(int64_t from, int count, const std::vector<float>& centre, float spread = 0.03f,
                int64_t clusterId = 0) {
    // Vectors are drawn from the shared generator in id order, so adding, removing or reordering
    // groups in a test changes the vectors of all later ones.
    for (int64_t id = from; id < from + count; ++id) AddFace(id, AddMedium(), clusterId, box(0.3, 0.3, 0.2, 0.2), Near(centre, spread));
  }

  // Active cluster id -> its face ids.
  std::map<int64_t, std::set<int64_t>> ActiveClusters() {
    std::map<int64_t, std::set<int64_t>> out;
    auto clusters = repo->GetAllClusters(ctx);
    EXPECT_OK(clusters);
    // Creates the entry even if no face follows, so an active cluster without faces shows up as an
    // empty set instead of going unnoticed.
    for (const db::Cluster& c : clusters.value_or(std::vector<db::Cluster>{})) out[c.ID];
    auto faces = repo->GetAllFaceEmbeddings(ctx);
    EXPECT_OK(faces);
    for (const db::FaceEmbedding& f : faces.value_or(std::vector<db::FaceEmbedding>{})) {
      // Faces without a person are skipped, and so are faces that point to a cluster which is not
      // in the active list.
      if (f.ClusterID && out.contains(*f.ClusterID)) out[*f.ClusterID].insert(f.ID);
    }
    return out;
  }
  // Drops the cluster ids, so that a test can compare groupings without knowing which ids a run
  // handed out. Clusters with equal face sets fall together here, which can only happen with empty
  // ones, as a face has one cluster.
  std::set<std::set<int64_t>> Persons() {
    std::set<std::set<int64_t>> out;
    for (const auto& [id, faces] : ActiveClusters()) out.insert(faces);
    return out;
  }
  static std::set<int64_t> Ids(int64_t from, int count) {
    std::set<int64_t> out;
    for (int64_t id = from; id < from + count; ++id) out.insert(id);
    return out;
  }

  // The fixed seed makes every run draw the same vectors. As a member it starts again for each
  // test, so tests do not depend on which others ran before.
  std::mt19937 rng{20240501};
  static TempDir* media_;
  int photos_ = 0;
  // Declared before the platform and the caches that work inside it, so it is destroyed after
  // them.
  TempDir dir{"cluster_test"};
  api::ApiClient api{std::make_shared<api::RestClient>("", "orvanta/test", log.logger)};
  std::shared_ptr<platform::DesktopPlatform> desktop;
  std::shared_ptr<platform::Platform> platform;
  std::shared_ptr<cache::FileSystemCache> fileCache;
  std::shared_ptr<media_cache::ThumbnailCacheProvider> thumbs;
  std::shared_ptr<i18n::Translations> translations = std::make_shared<i18n::Translations>();
};

TempDir* ClusterServiceTest::media_ = nullptr;

// Storing one of the two values is enough to count as an override, and the other then keeps its
// default of 2 or 0.798. A stored text that is not a number counts as absent, so two unreadable
// values leave the defaults and no override.
TEST_F(ClusterServiceTest, ParametersComeFromTheSettingsWhenEitherIsStored) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> settings;
    int64_t minDensity;
    double threshold;
    bool overridden;
  };
  const std::vector<Case> cases = {
      {"none", {}, 2, 0.798, false},
      {"threshold only", {{"dbScanThreshold", "0.5"}}, 2, 0.5, true},
      {"min density only", {{"dbScanMinDensity", "3"}}, 3, 0.798, true},
      {"both", {{"dbScanThreshold", "0.612345"}, {"dbScanMinDensity", "5"}}, 5, 0.612345, true},
      {"unreadable", {{"dbScanThreshold", "close"}, {"dbScanMinDensity", "many"}}, 2, 0.798, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MustExec("DELETE FROM settings WHERE key LIKE 'dbScan%'");
    // The old rows were deleted by SQL, past the repo, so each case works through a repo made
    // after that. The settings have to be stored before the service is constructed, since its
    // parameters are checked right away.
    auto fresh = NewRepoOverLibrary();
    for (const auto& [k, v] : c.settings) ASSERT_OK(fresh->SetSetting(ctx, k, v));
    ClusterService svc(fresh, thumbs, platform, log.logger, translations);
    EXPECT_EQ(svc.GetClusterParams(), std::make_pair(c.minDensity, c.threshold));
    EXPECT_EQ(svc.ParamsOverridden(), c.overridden);
  }
}

TEST_F(ClusterServiceTest, DebugModeFollowsTheFeatureFlagAtConstruction) {
  EXPECT_FALSE(NewService()->DebugMode());
  // The flag is read when a service is built, so a new service is needed to see it. SetDebugMode
  // then switches that one service.
  ASSERT_OK(repo->SetFeatureEnabled(ctx, "face_debug", true));
  auto svc = NewService();
  EXPECT_TRUE(svc->DebugMode());
  svc->SetDebugMode(false);
  EXPECT_FALSE(svc->DebugMode());
}

// New parameters make the existing grouping meaningless, so the call also retires every cluster,
// named ones included, frees all faces and deletes the exclusions. Cluster state 1 is the retired
// state.
TEST_F(ClusterServiceTest, SetClusterParamsStoresInstallsAndResetsEverything) {
  const int64_t m = AddMedium();
  const int64_t a = NewCluster("Ada"), b = NewCluster("Unnamed");
  AddFace(1, m, a);
  AddFace(2, m, b);
  AddFace(3, m, 0);
  // Gives the reset an exclusion to delete; otherwise the count of 0 at the end would prove
  // nothing.
  ASSERT_OK(repo->ExcludeFaceFromCluster(ctx, 3, a));
  MarkAllClean();
  auto svc = NewService();

  ASSERT_OK(svc->SetClusterParams(ctx, 0.7, 3));
  // The threshold is stored with six decimals, so a finer value would come back rounded. 0.7
  // survives, as "0.700000" parses to the same double.
  EXPECT_EQ(StoredSetting("dbScanThreshold"), "0.700000");
  EXPECT_EQ(StoredSetting("dbScanMinDensity"), "3");
  EXPECT_EQ(svc->GetClusterParams(), std::make_pair(int64_t{3}, 0.7));
  EXPECT_TRUE(svc->ParamsOverridden());
  // Face 3 had no person before and is marked dirty all the same.
  for (int64_t f : {1, 2, 3}) EXPECT_EQ(Face(f), "0/0/1") << f;
  EXPECT_EQ(Cluster(a), "1/-/0/1");
  EXPECT_EQ(Cluster(b), "1/-/0/1");
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM face_cluster_exclusions"), 0);

  // A later service reads them back.
  auto again = NewService();
  EXPECT_EQ(again->GetClusterParams(), std::make_pair(int64_t{3}, 0.7));
  EXPECT_TRUE(again->ParamsOverridden());
}

TEST_F(ClusterServiceTest, EditsChangeTheRowsAndMarkThemDirty) {
  const int64_t m = AddMedium();
  const int64_t a = NewCluster("Unnamed"), b = NewCluster("Unnamed");
  AddFace(1, m, a);
  AddFace(2, m, a);
  AddFace(3, m, b);
  // All faces start as core, so the checks below show which edits take that away: moving and
  // removing a face clear it, merging keeps it.
  MustExec("UPDATE face_embeddings SET core = 1");
  MarkAllClean();
  auto svc = NewService();

  ASSERT_OK(svc->RenameClusters(ctx, "Grace", a));
  EXPECT_EQ(Scalar<std::string>("SELECT name FROM clusters WHERE id = ?", a), "Grace");
  EXPECT_EQ(Cluster(a), "0/-/0/1");

  ASSERT_OK(svc->SetClusterHidden(ctx, b, true));
  EXPECT_EQ(Cluster(b), "0/-/1/1");
  // The message speaks of a face embedding, but the id it carries is that of the cluster.
  EXPECT_THAT(LogLinesWith("hid face embedding"), ElementsAre(HasSubstr(fmt::format("clusterId={}", b))));

  ASSERT_OK(svc->MoveFaceToCluster(ctx, 2, b));
  // Core status was earned among the neighbours of the old cluster, so the moved face arrives as
  // an ordinary one.
  EXPECT_EQ(Face(2), fmt::format("{}/0/1", b));

  ASSERT_OK(svc->RemoveFaceFromCluster(ctx, 1, a));
  EXPECT_EQ(Face(1), "0/0/1");
  // Removal also records the pair of face and cluster as an exclusion. Later clustering runs
  // depend on this record to keep the face out.
  EXPECT_THAT(*repo->GetExcludedFaceClusters(ctx, 1), ElementsAre(a));

  auto faces = svc->GetFacesForMedium(ctx, m);
  ASSERT_OK(faces);
  std::map<int64_t, std::optional<int64_t>> byFace;
  for (const db::FaceForMedium& f : *faces) byFace[f.ID] = f.ClusterID;
  EXPECT_EQ(byFace, (std::map<int64_t, std::optional<int64_t>>{{1, std::nullopt}, {2, b}, {3, b}}));

  // The first argument is merged into the second. Cluster b gets state 2 and a pointer to a, and
  // keeps its hidden flag, while face 3 stays core and face 2 stays ordinary from its earlier
  // move.
  ASSERT_OK(svc->MergeClusters(ctx, b, a));
  EXPECT_EQ(Face(2), fmt::format("{}/0/1", a));
  EXPECT_EQ(Face(3), fmt::format("{}/1/1", a));
  EXPECT_EQ(Cluster(b), fmt::format("2/{}/1/1", a));
}

TEST_F(ClusterServiceTest, EditFailuresNameTheOperation) {
  const int64_t m = AddMedium();
  const int64_t a = NewCluster("Unnamed"), b = NewCluster("Unnamed");
  AddFace(1, m, a);
  auto svc = NewService();
  // An already cancelled context makes every operation fail at its first access to the database,
  // without having to damage any data.
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  struct Case {
    std::string name;
    std::function<Error()> call;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"params", [&] { return svc->SetClusterParams(cancelled, 0.7, 3); }, "could not set cluster threshold: "},
      {"merge", [&] { return svc->MergeClusters(cancelled, a, b); }, "could not merge clusters: "},
      {"merge many", [&] { return svc->MergeClustersMultiple(cancelled, {a, b}); }, "could not find cluster: "},
      {"rename", [&] { return svc->RenameClusters(cancelled, "X", a); }, "could not rename clusters: "},
      {"move", [&] { return svc->MoveFaceToCluster(cancelled, 1, b); }, "could not set cluster for face embedding: "},
      {"remove", [&] { return svc->RemoveFaceFromCluster(cancelled, 1, a); }, "could not remove face from cluster: "},
      {"faces",
       [&] {
         // Fits the result type to the common signature. On success it returns an empty error,
         // which then fails the prefix check.
         auto r = svc->GetFacesForMedium(cancelled, m);
         return r ? Error() : r.error();
       },
       fmt::format("could not get faces for medium {}: ", m)},
      {"hide", [&] { return svc->SetClusterHidden(cancelled, a, true); }, "could not hide face embedding: "},
      {"thumbnail", [&] { return svc->SetThumbnail(cancelled, a, 1); }, "could not set cluster thumbnail: "},
      {"repair", [&] { return svc->RepairThumbnailsForMedium(cancelled, m); },
       "could not get clusters where medium is thumbnail: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.call();
    EXPECT_THAT(err.Text(), ::testing::StartsWith(c.prefix));
    // The added prefix must not hide the kind of the error, so that callers can still tell a
    // cancellation from a real failure.
    EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << err.Text();
  }
  // None of the failed calls may leave a trace: the face keeps its cluster and clean flag, and no
  // parameter is stored.
  EXPECT_EQ(Face(1), fmt::format("{}/0/0", a));
  EXPECT_EQ(StoredSetting("dbScanThreshold"), std::nullopt);
}

// The target is the first listed cluster with a real name, or the first one listed if none has a
// name. All ids are looked up before anything is merged, so a missing id leaves every cluster as
// it was, even when it comes last, as in {0, 1, -1}.
TEST_F(ClusterServiceTest, MergeClustersMultipleChoosesTheFirstNamedPersonAsTarget) {
  struct Case {
    std::string name;
    std::vector<std::string> names;  // of the clusters made, in order
    std::vector<int> order;          // indexes into them; -1 is an id without a cluster
    int target;                      // index of the expected target; -1: nothing merged
    std::string error;
  };
  const std::vector<Case> cases = {
      {"second named", {"Unnamed", "Ada", "Unnamed"}, {0, 1, 2}, 1, ""},
      {"all unnamed", {"Unnamed", "Unnamed", "Unnamed"}, {0, 1, 2}, 0, ""},
      {"first named wins", {"Unnamed", "Ada", "Grace"}, {0, 1, 2}, 1, ""},
      {"missing before the target", {"Unnamed", "Ada"}, {0, -1, 1}, -1, "cluster with ID 999999 not found"},
      {"missing after the target", {"Ada", "Grace"}, {0, 1, -1}, -1, "cluster with ID 999999 not found"},
      {"listed twice", {"Unnamed", "Unnamed"}, {0, 0, 1, 1}, 0, ""},
      {"one person", {"Ada"}, {0}, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse face ids from 100 on, so the rows of the previous case have to go first.
    MustExec("DELETE FROM face_embeddings");
    MustExec("DELETE FROM clusters");
    const int64_t m = AddMedium();
    std::vector<int64_t> ids;
    for (size_t i = 0; i < c.names.size(); ++i) {
      ids.push_back(NewCluster(c.names[i]));
      AddFace(int64_t(100 + i), m, ids.back());
    }
    std::vector<int64_t> list;
    for (int i : c.order) list.push_back(i < 0 ? 999999 : ids[size_t(i)]);

    Error err = NewService()->MergeClustersMultiple(ctx, list);
    if (!c.error.empty()) {
      EXPECT_EQ(err.Text(), c.error);
    } else {
      EXPECT_OK(err);
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      // With order {0, 0, 1, 1} and target 0, only cluster 1 is merged. The repeated target must
      // not be merged into itself, which would show here as state 2.
      const bool merged = c.target >= 0 && int(i) != c.target;
      const int64_t expectCluster = merged ? ids[size_t(c.target)] : ids[i];
      EXPECT_EQ(Scalar<int64_t>("SELECT cluster_id FROM face_embeddings WHERE id = ?", int64_t(100 + i)),
                expectCluster)
          << i;
      EXPECT_EQ(Scalar<int64_t>("SELECT state FROM clusters WHERE id = ?", ids[i]), merged ? 2 : 0) << i;
    }
  }
  // An empty list is a successful call that does nothing.
  EXPECT_OK(NewService()->MergeClustersMultiple(ctx, {}));
}

TEST_F(ClusterServiceTest, MergeTargetFollowsTheSelectedLanguage) {
  // In German "Unbenannt" is the placeholder for a person without a name, and "Unnamed" counts as
  // a name somebody chose. Cluster b is therefore the target although a is listed first.
  translations->SetLocale("de");
  const int64_t m = AddMedium();
  const int64_t a = NewCluster("Unbenannt"), b = NewCluster("Unnamed");
  AddFace(1, m, a);
  AddFace(2, m, b);
  ASSERT_OK(NewService()->MergeClustersMultiple(ctx, {a, b}));
  EXPECT_EQ(Cluster(a), fmt::format("2/{}/0/1", b));
}

// The first usable face is taken wherever it lies. A later one replaces it only if it is strictly
// wider and away from the edge, so in the first case 0.10 at the edge beats 0.08 and then loses to
// 0.12. Faces on the avoided medium or with a negative model are never considered.
TEST(ChooseThumbnailTest, PrefersStrictlyWiderFacesAwayFromTheEdge) {
  // Top and height are the same for all faces, so only the left position and the width decide. The
  // right side counts as well: left 0.85 with width 0.12 ends at 0.97 and is treated as being at
  // the edge.
  auto face = [](int64_t id, double left, double w, int64_t media = 1, int64_t model = 1) {
    return ThumbnailCandidate{.FaceID = id, .MediaID = media, .Model = model, .Box = box(left, 0.4, w, 0.1)};
  };
  struct Case {
    std::string name;
    std::vector<ThumbnailCandidate> faces;
    std::optional<int64_t> avoid;
    std::optional<int64_t> chosen;
  };
  const std::vector<Case> cases = {
      {"edge first, then narrower, then wider", {face(1, 0.02, 0.10), face(2, 0.3, 0.08), face(3, 0.5, 0.12)},
       std::nullopt, 3},
      {"edge face only", {face(1, 0.9, 0.08)}, std::nullopt, 1},
      {"wider at the edge never replaces", {face(1, 0.3, 0.08), face(2, 0.02, 0.2), face(3, 0.85, 0.12)},
       std::nullopt, 1},
      {"equal width keeps the first", {face(1, 0.3, 0.1), face(2, 0.5, 0.1)}, std::nullopt, 1},
      {"avoided medium and negative model skipped",
       {face(1, 0.3, 0.3, 7), face(2, 0.3, 0.4, 1, -1), face(3, 0.3, 0.05)}, 7, 3},
      {"nothing qualifies", {face(1, 0.3, 0.3, 7)}, 7, std::nullopt},
      {"no faces", {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ChooseThumbnail(c.faces, c.avoid);
    EXPECT_EQ(got ? std::optional<int64_t>(got->FaceID) : std::nullopt, c.chosen);
  }
}

TEST_F(ClusterServiceTest, SetThumbnailStoresTheFaceAndCachesItsCrop) {
  const int64_t m = AddMedium(), bare = AddMedium(false);
  const int64_t a = NewCluster("Unnamed");
  AddFace(11, m, a);
  AddFace(12, bare, a);
  MarkAllClean();
  auto svc = NewService();

  // Face id 0 is refused before anything is written, so the thumbnail stays unset and the cluster
  // stays clean.
  EXPECT_EQ(svc->SetThumbnail(ctx, a, 0).Text(), "faceId cannot be 0");
  EXPECT_EQ(Thumbnail(a), 0);
  EXPECT_EQ(Cluster(a), "0/-/0/0");

  ASSERT_OK(svc->SetThumbnail(ctx, a, 11));
  EXPECT_EQ(Thumbnail(a), 11);
  EXPECT_EQ(Cluster(a), "0/-/0/1");
  // Setting a thumbnail also produces the crop and files it under the key of the face, not of the
  // cluster.
  EXPECT_TRUE(fileCache->Has(cache::NewFaceKey(11)));
  EXPECT_THAT(LogLinesWith("set cluster thumbnail"), ElementsAre(HasSubstr("faceId=11")));

  // A face whose medium has no picture anywhere: stored all the same, the miss only logged.
  ASSERT_OK(svc->SetThumbnail(ctx, a, 12));
  EXPECT_EQ(Thumbnail(a), 12);
  EXPECT_FALSE(fileCache->Has(cache::NewFaceKey(12)));
  EXPECT_THAT(LogLinesWith("failed to pre-cache thumbnail for cluster"),
              ElementsAre(AllOf(HasSubstr("level=WARN"), HasSubstr("faceId=12"))));
}

TEST_F(ClusterServiceTest, HidingOrRemovingTheThumbnailsMediumMovesTheThumbnail) {
  auto svc = NewService();
  EXPECT_EQ(svc->Identifier(), "face_cluster_service");
  const int64_t m1 = AddMedium(), m2 = AddMedium(), m3 = AddMedium(), m4 = AddMedium();
  const int64_t a = NewCluster("Unnamed"), b = NewCluster("Unnamed");
  // The widths 0.3, 0.1 and 0.2 fix the order of succession: face 1, then 3, then 2.
  AddFace(1, m1, a, box(0.3, 0.3, 0.3, 0.3));
  AddFace(2, m2, a, box(0.3, 0.3, 0.1, 0.1));
  AddFace(3, m3, a, box(0.3, 0.3, 0.2, 0.2));
  AddFace(4, m4, b);
  ASSERT_OK(svc->SetThumbnail(ctx, a, 1));
  ASSERT_OK(svc->SetThumbnail(ctx, b, 4));

  // Hidden: the thumbnail moves to the widest face elsewhere.
  MustExec("UPDATE media SET hidden = 1 WHERE id = ?", m1);
  svc->MediaHideChanged(m1, true);
  ASSERT_TRUE(svc->WaitForRepairs(kWait));
  EXPECT_EQ(Thumbnail(a), 3);

  // Shown again: nothing changes. The other calls never repair either.
  MustExec("UPDATE media SET hidden = 0 WHERE id = ?", m1);
  svc->MediaHideChanged(m1, false);
  // Medium 3 carries the current thumbnail, yet a state change alone, even to trashed, starts no
  // repair. Only hiding and removal do.
  svc->MediaStateUpdated(m3, db::MediaState::Trashed);
  svc->MediaLikeChanged(m3, true);
  svc->MediaAdded(db::Medium{});
  ASSERT_TRUE(svc->WaitForRepairs(kWait));
  EXPECT_EQ(Thumbnail(a), 3);

  // Trashed and reported removed: the thumbnail moves on, to the widest face visible again.
  MustExec("UPDATE media SET state = 2 WHERE id = ?", m3);
  // Medium 1 is visible again, so its face with width 0.3 wins over face 2 with 0.1.
  svc->MediaRemoved(m3);
  ASSERT_TRUE(svc->WaitForRepairs(kWait));
  EXPECT_EQ(Thumbnail(a), 1);
  EXPECT_THAT(LogLinesWith("reset thumbnail for cluster"),
              ElementsAre(HasSubstr(fmt::format("clusterId={} mediumId={}", a, m1)),
                          HasSubstr(fmt::format("clusterId={} mediumId={}", a, m3))));

  // A person without a face on any other visible medium keeps its thumbnail; the failure is
  // logged.
  MustExec("UPDATE media SET hidden = 1 WHERE id = ?", m4);
  svc->MediaHideChanged(m4, true);
  ASSERT_TRUE(svc->WaitForRepairs(kWait));
  EXPECT_EQ(Thumbnail(b), 4);
  EXPECT_THAT(LogLinesWith("could not reset thumbnails for clusters with medium as thumbnail"),
              ElementsAre(AllOf(HasSubstr("level=ERROR"), HasSubstr(fmt::format("mediumId={}", m4)),
                                HasSubstr(fmt::format("could not reset thumbnail for cluster {}: no faces found for "
                                                      "cluster {}",
                                                      b, b)))));
}

TEST_F(ClusterServiceTest, RepairsRunOnOneThreadInArrivalOrder) {
  auto repairThreads = [] { return thread_testing::CountThreadsNamed("face thumbnail"); };
  auto svc = NewService();
  EXPECT_EQ(repairThreads(), 0u) << "no repair thread before a repair";
  // Each cluster gets face 10 + i on the medium to be reported removed and face 20 + i on another
  // one as its only replacement.
  std::vector<int64_t> media, clusters;
  for (int i = 0; i < 3; ++i) {
    media.push_back(AddMedium());
    clusters.push_back(NewCluster("Unnamed"));
    AddFace(10 + i, media.back(), clusters.back());
    AddFace(20 + i, AddMedium(), clusters.back());
    ASSERT_OK(svc->SetThumbnail(ctx, clusters.back(), 10 + i));
  }
  // The order 2, 0, 1 differs from the order of the ids, so the log below can only match if
  // repairs run in the order of arrival.
  svc->MediaRemoved(media[2]);
  svc->MediaRemoved(media[0]);
  svc->MediaRemoved(media[1]);
  // These ids belong to no medium, so their repairs change and log nothing. They only lengthen the
  // queue, which would show a thread per call in the count below.
  for (int64_t id = 100000; id < 102000; ++id) svc->MediaRemoved(id);
  // The queue may already be done at this moment, so zero threads is as valid as one.
  EXPECT_LE(repairThreads(), 1u);
  ASSERT_TRUE(svc->WaitForRepairs(kWait));
  EXPECT_THAT(LogLinesWith("reset thumbnail for cluster"),
              ElementsAre(HasSubstr(fmt::format("mediumId={}", media[2])),
                          HasSubstr(fmt::format("mediumId={}", media[0])),
                          HasSubstr(fmt::format("mediumId={}", media[1]))));
  // The media rows were never changed, so the old faces are still visible. The thumbnails move
  // only because a repair avoids the medium it was told about.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Thumbnail(clusters[size_t(i)]), 20 + i);
  // The thread ends with the repairs, and the next repair has one again.
  const auto until = std::chrono::steady_clock::now() + kWait;
  // The wait for repairs can return shortly before the thread itself has gone, so its end is
  // polled for.
  while (repairThreads() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(repairThreads(), 0u) << "the repair thread outlived the repairs";
  // Puts the old thumbnail back by SQL, so that the same medium has something to repair again.
  MustExec("UPDATE clusters SET thumbnail_id = 11 WHERE id = ?", clusters[1]);
  svc->MediaRemoved(media[1]);
  ASSERT_TRUE(svc->WaitForRepairs(kWait));
  EXPECT_EQ(Thumbnail(clusters[1]), 21);

  // Closed: calls return and nothing runs.
  svc->Close();
  MustExec("UPDATE clusters SET thumbnail_id = 10 WHERE id = ?", clusters[0]);
  // After Close the call is ignored, the wait reports success at once, and the thumbnail set by
  // hand remains.
  svc->MediaRemoved(media[0]);
  EXPECT_TRUE(svc->WaitForRepairs(kWait));
  EXPECT_EQ(Thumbnail(clusters[0]), 10);
}

// Face crops that wait at a gate, so that a repair setting a thumbnail stays in progress.
class GatedThumbnails final : public media_cache::ThumbnailProvider {
 public:
  // Blocks the caller until the gate opens and then fails. A failed crop is only logged by the
  // service, so the repair still stores its thumbnail afterwards.
  Result<std::string> GetFaceThumbnailPath(const Context&, int64_t, std::string_view) override {
    gate.Wait();
    return Fail(Error("no crop"));
  }
  std::optional<std::string> GetThumbnailPath(const Context&, int64_t, std::string_view) override {
    return std::nullopt;
  }
  gate_testing::Gate gate;
};

TEST_F(ClusterServiceTest, CloseFromTwoThreadsAtOnceReturnsOnceTheRepairInProgressHasEnded) {
  auto gated = std::make_shared<GatedThumbnails>();
  auto svc = NewClusterService(repo, gated, platform, log.logger, translations, clock);
  const int64_t shown = AddMedium(false), other = AddMedium(false);
  const int64_t cluster = NewCluster("Unnamed");
  AddFace(10, shown, cluster);
  AddFace(20, other, cluster);
  // Set by SQL, because SetThumbnail would ask for a crop itself and leave the test's own thread
  // waiting at the gate.
  MustExec("UPDATE clusters SET thumbnail_id = 10 WHERE id = ?", cluster);

  svc->MediaRemoved(shown);
  // The repair has to be at the gate before Close is called. Otherwise there might be nothing in
  // progress for Close to wait for.
  ASSERT_TRUE(gated->gate.WaitArrived(1)) << "no repair started";
  // The log line marks a finished repair, so it tells whether the repair had ended by the time a
  // Close returned.
  auto repaired = [&] { return !LogLinesWith("reset thumbnail for cluster").empty(); };
  EXPECT_THAT(face_testing::CloseFromTwoThreads([&] { svc->Close(); }, gated->gate, repaired), ElementsAre(true, true));
  EXPECT_EQ(Thumbnail(cluster), 20);

  // A later call returns at once, and nothing runs any more.
  svc->Close();
  svc->MediaRemoved(other);
  EXPECT_TRUE(svc->WaitForRepairs(kWait));
  // The count still stands at the one arrival from before, so the call after Close did not start
  // another repair.
  EXPECT_EQ(gated->gate.Arrived(), 1);
}

TEST_F(ClusterServiceTest, RunsNeedTenFacesAndBuildTheFirstClustering) {
  // Nine faces are one short of the minimum and ten just reach it. They are split 4 + 5 and 5 + 5
  // between the two groups.
  for (int n : {9, 10}) {
    SCOPED_TRACE(n);
    MustExec("DELETE FROM face_embeddings");
    log.writer->Clear();
    const std::vector<float> a = Unit(), b = Unit();
    AddGroup(1, n / 2, a);
    AddGroup(100, n - n / 2, b);
    ASSERT_OK(NewService()->RunClustering(ctx, nullptr));
    if (n < 10) {
      EXPECT_THAT(LogLinesWith("not enough faces for clustering"),
                  ElementsAre(AllOf(HasSubstr("level=INFO"), HasSubstr("count=9 min=10"))));
      // A run that is turned away records no time and creates no clusters, so it does not look
      // like a completed clustering.
      EXPECT_EQ(StoredSetting("facesLastClustered"), std::nullopt);
      EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM clusters"), 0);
      continue;
    }
    EXPECT_EQ(Persons(), (std::set<std::set<int64_t>>{Ids(1, 5), Ids(100, 5)}));
    EXPECT_THAT(LogLinesWith("Found clusters"), ElementsAre(HasSubstr("count=2")));
    EXPECT_THAT(LogLinesWith("using dynamic clustering parameters"),
                ElementsAre(HasSubstr("countFaces=10")));
    // Stored at the clock's second, in the local zone (the tests run in Europe/Berlin).
    EXPECT_EQ(StoredSetting("facesLastClustered"), "2024-05-01T12:00:00+02:00");
    for (const auto& [id, faces] : ActiveClusters()) {
      // The first build gives every new person a thumbnail, chosen from its own faces.
      EXPECT_TRUE(faces.contains(Thumbnail(id))) << id;
      EXPECT_EQ(Scalar<std::string>("SELECT name FROM clusters WHERE id = ?", id), "Unnamed");
    }
  }
}

// Without stored settings the run derives its parameters from the number of faces. For 5000, log2
// is about 12.29, so the threshold is 1 / 17.29 + 0.598, about 0.656, with a minimum density of 4.
// One stored setting turns this off for both values, and the density falls back to 2.
TEST_F(ClusterServiceTest, RunParametersFollowTheFaceCountUnlessASettingIsStored) {
  struct Case {
    std::string name;
    std::optional<std::string> threshold;
    int64_t minDensity;
    double expectThreshold;
  };
  const std::vector<Case> cases = {
      {"dynamic", std::nullopt, 4, 1 / (5 + std::log2(5000.0)) + 0.598},
      {"threshold stored", "0.5", 2, 0.5},
  };
  // 5000 faces all in one person: the run has nothing to place.
  const int64_t m = AddMedium(false);
  const int64_t person = NewCluster("Ada");
  std::vector<db::FaceEmbedding> faces(5000);
  for (size_t i = 0; i < faces.size(); ++i) {
    faces[i].ID = int64_t(i) + 1;
    faces[i].MediaID = m;
    faces[i].Embedding = std::vector<float>(128, 0.05f);
    faces[i].Model = 1;
    faces[i].Representation = "orig";
    faces[i].ClusterID = person;
  }
  ASSERT_OK(repo->InsertFaceEmbeddingsBulk(ctx, faces, false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.writer->Clear();
    // The setting stays stored for whatever follows, so the dynamic case has to come first.
    if (c.threshold) {
      ASSERT_OK(repo->SetSetting(ctx, "dbScanThreshold", *c.threshold));
    }
    auto svc = NewService();
    ASSERT_OK(svc->RunClustering(ctx, nullptr));
    // Read after the run, because the service keeps the parameters that the run worked out.
    auto [minDensity, threshold] = svc->GetClusterParams();
    EXPECT_EQ(minDensity, c.minDensity);
    EXPECT_DOUBLE_EQ(threshold, c.expectThreshold);
    EXPECT_EQ(LogLinesWith("using dynamic clustering parameters").size(), c.threshold ? 0u : 1u);
  }
  EXPECT_NEAR(1 / (5 + std::log2(5000.0)) + 0.598, 0.656, 0.0005);
}

TEST_F(ClusterServiceTest, MergedClustersStillCountSoTheRunExtends) {
  const int64_t merged = NewCluster("Unnamed");
  // State 2 marks the cluster as merged. Its row still makes the run continue an existing
  // clustering instead of building the first one, although no active person exists.
  MustExec("UPDATE clusters SET state = 2 WHERE id = ?", merged);
  AddGroup(1, 6, Unit());
  AddGroup(100, 6, Unit());
  ASSERT_OK(NewService()->RunClustering(ctx, nullptr));
  EXPECT_THAT(LogLinesWith("Continue face clustering with"), ElementsAre(HasSubstr("faces=12")));
  EXPECT_THAT(LogLinesWith("Found clusters"), IsEmpty());
  EXPECT_EQ(Persons(), (std::set<std::set<int64_t>>{Ids(1, 6), Ids(100, 6)}));
}

TEST_F(ClusterServiceTest, AnExtensionGivesThumbnailsOnlyToNewPersons) {
  const std::vector<float> known = Unit(), stranger = Unit();
  const int64_t person = NewCluster("Ada");
  AddGroup(1, 6, known, 0.03f, person);
  // Makes the known faces core, as dense faces are after a clustering, so that the new faces close
  // to them can join the person.
  MustExec("UPDATE face_embeddings SET core = 1");
  auto svc = NewService();
  ASSERT_OK(svc->SetThumbnail(ctx, person, 1));
  // Three faces belong to the known person and five to a new one, so a single run both extends a
  // cluster and creates one.
  AddGroup(10, 3, known);
  AddGroup(100, 5, stranger);
  ASSERT_OK(svc->RunClustering(ctx, nullptr));

  auto clusters = ActiveClusters();
  ASSERT_EQ(clusters.size(), 2u);
  std::set<int64_t> joined = Ids(1, 6);
  joined.merge(Ids(10, 3));
  EXPECT_EQ(clusters[person], joined);
  EXPECT_EQ(Thumbnail(person), 1);
  clusters.erase(person);
  // With the known person erased, exactly one entry is left, as the size check above guarantees.
  const auto& [fresh, faces] = *clusters.begin();
  EXPECT_EQ(faces, Ids(100, 5));
  EXPECT_TRUE(faces.contains(Thumbnail(fresh)));
  EXPECT_FALSE(StoredSetting("facesLastClustered") == std::nullopt);
}

TEST_F(ClusterServiceTest, ARemovedFaceNeverReturnsToThatPerson) {
  AddGroup(1, 12, Unit());
  auto svc = NewService();
  ASSERT_OK(svc->RunClustering(ctx, nullptr));
  auto clusters = ActiveClusters();
  ASSERT_EQ(clusters.size(), 1u);
  const int64_t person = clusters.begin()->first;

  // The vector of face 5 still lies among the other eleven, so without the recorded exclusion the
  // next run would put it straight back.
  ASSERT_OK(svc->RemoveFaceFromCluster(ctx, 5, person));
  for (int run = 0; run < 2; ++run) {
    ASSERT_OK(svc->RunClustering(ctx, nullptr));
    // Only the cluster part is compared: "0/" means no person, whatever the core and dirty flags
    // say.
    EXPECT_EQ(Face(5).substr(0, 2), "0/") << run;
  }
  EXPECT_EQ(ActiveClusters()[person].size(), 11u);
}

TEST_F(ClusterServiceTest, RebuildStartsOverWithTheParametersInForce) {
  const std::vector<float> a = Unit();
  AddGroup(1, 4, a);
  auto svc = NewService();
  const int64_t old = NewCluster("Ada");
  MustExec("UPDATE face_embeddings SET cluster_id = ?", old);
  // Fewer than ten faces do not stop a rebuild.
  ASSERT_OK(svc->RebuildFaceClusters(ctx, nullptr));
  // A rebuild retires the old cluster, even a named one, and puts the same four faces into a new
  // one.
  EXPECT_EQ(Scalar<int64_t>("SELECT state FROM clusters WHERE id = ?", old), 1);
  EXPECT_EQ(Persons(), (std::set<std::set<int64_t>>{Ids(1, 4)}));
  EXPECT_EQ(StoredSetting("facesLastClustered"), std::nullopt);

  // Parameters under which nothing is dense: no person.
  ASSERT_OK(svc->SetClusterParams(ctx, 0.01, 2));
  ASSERT_OK(svc->RebuildFaceClusters(ctx, nullptr));
  EXPECT_THAT(Persons(), IsEmpty());
}

TEST_F(ClusterServiceTest, TwoRunsStartedAtOnceRunOneAfterTheOther) {
  AddGroup(1, 8, Unit());
  AddGroup(100, 8, Unit());
  auto svc = NewService();
  Error first, second;
  {
    // Both threads are joined at the end of the block, so the two errors are read only after the
    // runs are over.
    std::jthread a([&] { first = svc->RunClustering(ctx, nullptr); });
    std::jthread b([&] { second = svc->RunClustering(ctx, nullptr); });
  }
  ASSERT_OK(first);
  ASSERT_OK(second);
  // Counts rows in every state. If the runs overlapped, both could find no clusters and build
  // their own, giving four rows; one after the other, the second finds all faces placed.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM clusters"), 2);
  EXPECT_EQ(Persons(), (std::set<std::set<int64_t>>{Ids(1, 8), Ids(100, 8)}));
}

TEST_F(ClusterServiceTest, CorePointMigrationPromotesTheFacesDenseInTheirOwnCluster) {
  // Fixed parameters with groups spread so that some faces are dense and some are not.
  ASSERT_OK(repo->SetSetting(ctx, "dbScanThreshold", "0.5"));
  ASSERT_OK(repo->SetSetting(ctx, "dbScanMinDensity", "3"));
  // The square of the stored threshold 0.5, for comparing squared distances. Both constants must
  // be kept in step with the settings above.
  constexpr double kThresholdSquared = 0.25;
  constexpr int64_t kMinDensity = 3;
  // Three clusters of 15 faces await migration, with ids 1 to 45. The fourth, with ids 46 to 60,
  // is already settled and must not gain core faces.
  std::vector<int64_t> pending, settled;
  int64_t next = 1;
  for (int g = 0; g < 4; ++g) {
    const int64_t cluster = NewCluster("Unnamed");
    (g < 3 ? pending : settled).push_back(cluster);
    // With a spread of 0.032, faces of a group are typically about 0.48 apart, close to the
    // threshold of 0.5, so density differs from face to face.
    AddGroup(next, 15, Unit(), 0.032f, cluster);
    next += 15;
  }
  for (int64_t c : pending) MustExec("UPDATE clusters SET core_points_version = 0 WHERE id = ?", c);
  // A cluster without faces has nothing to migrate, so it keeps version 0 and is left out of the
  // logged count.
  const int64_t empty = NewCluster("Unnamed");
  MustExec("UPDATE clusters SET core_points_version = 0 WHERE id = ?", empty);
  // One face each in the first two pending clusters is core already. They must stay so and must
  // not be counted as promoted.
  MustExec("UPDATE face_embeddings SET core = 1 WHERE id IN (2, 17)");
  ASSERT_OK(repo->ExcludeFaceFromCluster(ctx, 3, settled[0]));
  // Face 18 lives in the second pending cluster but is excluded from the first. Having any
  // exclusion, even for another cluster, keeps a face from being promoted.
  ASSERT_OK(repo->ExcludeFaceFromCluster(ctx, 18, pending[0]));

  // The brute-force answer: every pair within the cluster, the face itself included.
  auto rows = repo->GetAllFaceEmbeddings(ctx);
  ASSERT_OK(rows);
  std::set<int64_t> expectCore;
  size_t promoted = 0;
  for (const db::FaceEmbedding& f : *rows) {
    const int64_t cluster = f.ClusterID.value_or(0);
    const bool isPending = std::find(pending.begin(), pending.end(), cluster) != pending.end();
    if (f.IsCore) {
      expectCore.insert(f.ID);
      continue;
    }
    if (!isPending || f.ID == 3 || f.ID == 18) continue;
    int64_t near = 0;
    for (const db::FaceEmbedding& g : *rows) {
      // The limit is inclusive and the face finds itself at distance 0, so a density of 3 means
      // two others in reach. Excluded faces still count as neighbours.
      if (g.ClusterID == f.ClusterID && SquaredEuclideanDistance(f.Embedding, g.Embedding) <= kThresholdSquared) near++;
    }
    if (near >= kMinDensity) {
      expectCore.insert(f.ID);
      promoted++;
    }
  }
  // Guards the test itself: with hardly any promotions expected, a migration that did nothing
  // would look nearly right.
  ASSERT_GT(promoted, 5u);
  ASSERT_LT(promoted + 2, 45u);  // some faces of the pending clusters stay ordinary

  struct Recorder : IndexObserver {
    void SetPending(std::string_view label, int64_t pending) override {
      // Other stages of the run may report progress under their own labels, so only the
      // migration's reports are kept.
      if (label == "migrating face core points...") counts.push_back(pending);
    }
    std::vector<int64_t> counts;
  } progress;
  ASSERT_OK(NewService()->RunClustering(ctx, &progress));

  std::set<int64_t> core;
  auto after = repo->GetAllFaceEmbeddings(ctx);
  ASSERT_OK(after);
  for (const db::FaceEmbedding& f : *after) {
    if (f.IsCore) core.insert(f.ID);
  }
  EXPECT_EQ(core, expectCore);
  for (int64_t c : pending) EXPECT_EQ(Scalar<int64_t>("SELECT core_points_version FROM clusters WHERE id = ?", c), 1);
  EXPECT_EQ(Scalar<int64_t>("SELECT core_points_version FROM clusters WHERE id = ?", empty), 0);
  EXPECT_THAT(LogLinesWith("migrated face core points"),
              ElementsAre(HasSubstr(fmt::format("clusters=3 points={}", promoted))));
  // One report before the first face and one after each of the 45 gives 45, 44 and so on down to
  // 0, which is 46. Faces that are already core or excluded count as work too.
  ASSERT_EQ(progress.counts.size(), 46u);
  EXPECT_EQ(progress.counts.front(), 45);
  EXPECT_EQ(progress.counts.back(), 0);
}

TEST_F(ClusterServiceTest, AFaceOnTheThresholdIsJudgedAlikeByTheBuildAndTheMigration) {
  // Two faces whose vectors differ by 0.73f in one place, and the threshold exactly that far:
  // squared in 64 bits their distance is the threshold squared. (Squared in 32 bits it came out
  // above, and the full build left apart two faces that the migration called dense.)
  const float d = 0.73f;
  // Formatting the widened double writes enough digits to read back exactly the value of the
  // float, which a distance lying right on the threshold needs.
  ASSERT_OK(repo->SetSetting(ctx, "dbScanThreshold", fmt::format("{}", double(d))));
  ASSERT_OK(repo->SetSetting(ctx, "dbScanMinDensity", "2"));
  std::vector<float> a(128, 0.f), b(128, 0.f);
  a[0] = d;
  AddFace(1, AddMedium(), 0, box(0.3, 0.3, 0.2, 0.2), a);
  AddFace(2, AddMedium(), 0, box(0.3, 0.3, 0.2, 0.2), b);
  for (int64_t id = 3; id <= 10; ++id) {  // far from everything, for the ten faces a run needs
    std::vector<float> alone(128, 0.f);
    // Each lone face points along an axis of its own, 5 away from the origin and about 7.07 from
    // the next lone one, so none has a neighbour.
    alone[size_t(id)] = 5;
    AddFace(id, AddMedium(), 0, box(0.3, 0.3, 0.2, 0.2), alone);
  }
  auto svc = NewService();
  ASSERT_OK(svc->RebuildFaceClusters(ctx, nullptr));
  ASSERT_EQ(Persons(), (std::set<std::set<int64_t>>{{1, 2}}));
  const auto cluster = ActiveClusters().begin()->first;
  EXPECT_EQ(Face(1), fmt::format("{}/1/1", cluster));
  EXPECT_EQ(Face(2), fmt::format("{}/1/1", cluster));

  // The same pair as a person whose core points are to be migrated: both become core again.
  MustExec("UPDATE face_embeddings SET core = 0, dirty = 0");
  MustExec("UPDATE clusters SET core_points_version = 0");
  ASSERT_OK(svc->RunClustering(ctx, nullptr));
  EXPECT_EQ(Persons(), (std::set<std::set<int64_t>>{{1, 2}}));
  EXPECT_EQ(Face(1), fmt::format("{}/1/1", cluster));
  EXPECT_EQ(Face(2), fmt::format("{}/1/1", cluster));
}

TEST_F(ClusterServiceTest, DebugModeWritesTheCropsOfEveryPersonThatReceivedFaces) {
  ASSERT_OK(repo->SetFeatureEnabled(ctx, "face_debug", true));
  const fs::path folder = fs::path(desktop->CacheDirectory().value()) / "clusters";
  // A leftover from an earlier clustering, which the full build has to clear away.
  fs::create_directories(folder / "stale");
  platform::image_testing::WriteBytes((folder / "stale" / "face_1.jpg").string(), {1, 2, 3});
  AddGroup(1, 5, Unit());
  AddGroup(100, 5, Unit());
  auto svc = NewService();
  ASSERT_OK(svc->RunClustering(ctx, nullptr));

  // The build empties the folder first.
  EXPECT_FALSE(fs::exists(folder / "stale"));
  auto built = ActiveClusters();
  ASSERT_EQ(built.size(), 2u);
  // Crops lie in a folder named after the cluster id, one file per face.
  for (const auto& [id, faces] : built) {
    for (int64_t f : faces) EXPECT_TRUE(fs::exists(folder / std::to_string(id) / fmt::format("face_{}.jpg", f))) << f;
  }

  // An extension writes the faces it placed and keeps the others.
  AddGroup(200, 3, Unit());
  ASSERT_OK(svc->RunClustering(ctx, nullptr));
  auto after = ActiveClusters();
  ASSERT_EQ(after.size(), 3u);
  // Removing the clusters known from the build leaves just the one that the extension created.
  for (const auto& [id, faces] : built) after.erase(id);
  const auto& [fresh, faces] = *after.begin();
  EXPECT_EQ(faces, Ids(200, 3));
  for (int64_t f : faces) EXPECT_TRUE(fs::exists(folder / std::to_string(fresh) / fmt::format("face_{}.jpg", f))) << f;
  EXPECT_TRUE(fs::exists(folder / std::to_string(built.begin()->first)));
  EXPECT_THAT(LogLinesWith("could not write cluster to files"), IsEmpty());
}

TEST_F(ClusterServiceTest, RunFailuresAreWrapped) {
  AddGroup(1, 10, Unit());
  auto svc = NewService();
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  // The prefixes show where each operation starts: a run counts the faces first, while a rebuild
  // resets the clusters without a count, since it has no minimum.
  EXPECT_THAT(svc->RunClustering(cancelled, nullptr).Text(), ::testing::StartsWith("could not count face embeddings: "));
  EXPECT_THAT(svc->RebuildFaceClusters(cancelled, nullptr).Text(), ::testing::StartsWith("could not reset face clusters: "));
}

}  // namespace
}  // namespace orvanta::search::face
