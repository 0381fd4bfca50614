/*
 * Turns stored face rows into person clusters and keeps each person's thumbnail face valid. A run
 * copies its parameters once, reads rows from the repository, converts them to detections, hands
 * them to a DBScanClusterBuilder and then picks thumbnails for the clusters that are new. Runs and
 * parameter changes hold runMu_ throughout and take paramsMu_ only for short reads and writes
 * inside it. User edits go to the repository without runMu_, so they do not wait for a run. Media
 * events feed a separate queue under repairMu_, drained by repairLoop, which ends in the same
 * thumbnail choice as a run.
 */
#include "search/face/cluster.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "db/repo.h"
#include "media_cache/thumbnail.h"
#include "search/face/debug.h"
#include "utils/vector.h"

namespace orvanta::search::face {
namespace {

constexpr double kEdgeMargin = 0.05;
constexpr std::string_view kFaceThumbnailRep = "1920le";

// Edges are fractions of the picture, and touching the margin on one side is enough: a box from
// 0.10 to 0.96 horizontally is near the edge because 0.96 >= 0.95, wherever it lies vertically.
bool nearEdge(const RelativeRectangle& r) {
  return r.Min.X <= kEdgeMargin || r.Min.Y <= kEdgeMargin || r.Max.X >= 1 - kEdgeMargin ||
         r.Max.Y >= 1 - kEdgeMargin;
}

// A fraction of the picture's width, not pixels: a face spanning 0.3 of a small picture counts as
// wider than one spanning 0.2 of a large one.
double width(const RelativeRectangle& r) { return r.Max.X - r.Min.X; }

constexpr std::string_view kSavingClustersLabel = "saving clusters...";
constexpr std::string_view kMigratingLabel = "migrating face core points...";
// Within one face's comparisons the context is checked every this many group members.
constexpr size_t kMigrationCheckEvery = 256;

// Lets the run code report progress without testing for a null observer at each call.
void setPending(IndexObserver* observer, std::string_view label, int64_t pending) {
  if (observer) observer->SetPending(label, pending);
}

FaceDetection detectionFromRow(const db::FaceEmbedding& row) {
  FaceDetection f;
  f.Id = row.ID;
  f.MediaId = row.MediaID;
  f.Rectangle = {.Min = {row.MinX, row.MinY}, .Max = {row.MinX + row.Width, row.MinY + row.Height}};
  f.Model = static_cast<FaceRecognizerModelType>(row.Model);
  f.Representation = row.Representation;
  f.Embedding = row.Embedding;
  return f;
}

std::vector<FaceDetection> detectionsFromRows(const std::vector<db::FaceEmbedding>& rows) {
  std::vector<FaceDetection> out;
  out.reserve(rows.size());
  for (const db::FaceEmbedding& row : rows) out.push_back(detectionFromRow(row));
  return out;
}

// The setting is 64-bit and the builder takes an int, so the value is clamped before the cast
// instead of wrapping: -3 becomes 0 and 5000000000 becomes 2147483647.
int builderMinDensity(int64_t minDensity) {
  return static_cast<int>(std::clamp<int64_t>(minDensity, 0, std::numeric_limits<int>::max()));
}

}  // namespace

ThumbnailCandidate CandidateFromRow(const db::FaceEmbedding& row) {
  return ThumbnailCandidate{
      .FaceID = row.ID,
      .MediaID = row.MediaID,
      .Model = row.Model,
      .Box = {.Min = {row.MinX, row.MinY}, .Max = {row.MinX + row.Width, row.MinY + row.Height}},
  };
}

// One pass in the order given, so the order of the faces matters. With widths 0.10, 0.20 (near the
// edge) and 0.15 (clear of it), the first is taken, the second is wider but refused, and the third
// replaces the first. Equal widths keep the earlier face.
std::optional<ThumbnailCandidate> ChooseThumbnail(std::span<const ThumbnailCandidate> faces,
                                                  std::optional<int64_t> avoidMediaId) {
  std::optional<ThumbnailCandidate> choice;
  for (const ThumbnailCandidate& f : faces) {
    if ((avoidMediaId && f.MediaID == *avoidMediaId) || f.Model < 0) continue;
    // The first usable face is taken even when it is near the edge, so a cluster whose faces all
    // touch the edge still gets a thumbnail. The edge test applies only to faces that would
    // replace it.
    if (!choice) {
      choice = f;
    } else if (width(f.Box) > width(choice->Box) && !nearEdge(f.Box)) {
      choice = f;
    }
  }
  return choice;
}

// The providers are checked in the body, before the first use of repo_. Each setting falls back on
// its own to the default for one face, but one stored value is enough to mark both as overridden:
// with only a threshold stored, minDensity stays at its one-face default and RunClustering never
// adapts it to the library's size.
ClusterService::ClusterService(std::shared_ptr<db::Repo> repo,
                               std::shared_ptr<media_cache::ThumbnailProvider> thumbnailProvider,
                               std::shared_ptr<platform::Platform> platform, slog::Logger logger,
                               std::shared_ptr<const i18n::Translations> translations,
                               std::shared_ptr<const Clock> clock)
    : repo_(std::move(repo)),
      thumbnailProvider_(std::move(thumbnailProvider)),
      platform_(std::move(platform)),
      logger_(std::move(logger)),
      translations_(std::move(translations)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {
  if (!repo_ || !thumbnailProvider_ || !platform_ || !translations_) {
    throw std::invalid_argument("cluster service needs its providers");
  }
  const Context ctx = Context::Background();
  std::optional<int64_t> minDensity = repo_->GetSettingInt(ctx, kSettingMinDensity);
  std::optional<double> threshold = repo_->GetSettingFloat(ctx, kSettingThreshold);
  params_.minDensity = minDensity.value_or(DefaultMinDensity(1));
  params_.threshold = threshold.value_or(DefaultThreshold(1));
  paramsOverridden_ = minDensity.has_value() || threshold.has_value();
  debugMode_ = repo_->IsFeatureEnabled(ctx, "face_debug");
}

// Closing first matters because the repair thread uses the mutex, the queue and the repository
// pointer, which must outlive it.
ClusterService::~ClusterService() { Close(); }

// closed_ is set under the lock, so enqueueRepair either queued its medium before this point, and
// it is dropped here, or sees the flag and does nothing. Waiters are woken because the emptied
// queue may satisfy WaitForRepairs.
void ClusterService::Close() {
  {
    std::lock_guard lock(repairMu_);
    closed_ = true;
    repairQueue_.clear();
    repairWaiting_.clear();
  }
  repairCv_.notify_all();
  // Called with repairMu_ released: repairLoop has to take that mutex again after its current
  // repair, so joining it while holding the lock would deadlock.
  executor_.Close();
}

// A run that has already copied its RunSetup keeps the old mode; the change shows from the next
// copy on.
void ClusterService::SetDebugMode(bool on) {
  std::lock_guard lock(paramsMu_);
  debugMode_ = on;
}

bool ClusterService::DebugMode() const {
  std::lock_guard lock(paramsMu_);
  return debugMode_;
}

std::pair<int64_t, double> ClusterService::GetClusterParams() const {
  std::lock_guard lock(paramsMu_);
  return {params_.minDensity, params_.threshold};
}

bool ClusterService::ParamsOverridden() const {
  std::lock_guard lock(paramsMu_);
  return paramsOverridden_;
}

// Holding runMu_ for the whole change makes it wait for a run in progress and keeps a new run from
// starting between the new parameters and the reset. Memory keeps the threshold as passed, while
// the stored text has six decimals: 0.7981234 is stored as 0.798123, which is what the next
// construction reads.
Error ClusterService::SetClusterParams(const Context& ctx, double threshold, int64_t minDensity) {
  std::lock_guard run(runMu_);
  if (Error err = repo_->SetSetting(ctx, kSettingThreshold, fmt::format("{:.6f}", threshold)); err) {
    return Wrap(err, "could not set cluster threshold");
  }
  if (Error err = repo_->SetSetting(ctx, kSettingMinDensity, fmt::format("{}", minDensity)); err) {
    return Wrap(err, "could not set cluster min density");
  }
  {
    std::lock_guard lock(paramsMu_);
    params_ = Params{.minDensity = minDensity, .threshold = threshold};
    paramsOverridden_ = true;
  }
  return Wrap(repo_->ResetFaceClusters(ctx), "could not reset face clusters");
}

// Copies both values under one lock, so a run works with a consistent set even if SetDebugMode is
// called while it is going on.
ClusterService::RunSetup ClusterService::runSetup() const {
  std::lock_guard lock(paramsMu_);
  return RunSetup{.params = params_, .debugMode = debugMode_};
}

DBScanClusterBuilder ClusterService::builderFor(const Params& p) {
  return DBScanClusterBuilder(builderMinDensity(p.minDensity), p.threshold, *repo_, logger_);
}

// Both counts are read before anything changes: the face count decides whether to run at all and
// sets the dynamic parameters, the cluster count chooses between extending and building. A library
// below the minimum returns before the parameters are touched.
Error ClusterService::RunClustering(const Context& ctx, IndexObserver* observer) {
  std::lock_guard run(runMu_);
  auto faces = repo_->CountFaceEmbeddings(ctx);
  if (!faces) return Wrap(faces.error(), "could not count face embeddings");
  if (*faces < kMinFacesForClustering) {
    logger_.Info("not enough faces for clustering, skipping for now...", slog::Int64("count", *faces),
                 slog::Int64("min", kMinFacesForClustering));
    return {};
  }
  auto clusters = repo_->CountFaceClusters(ctx);
  if (!clusters) return Wrap(clusters.error(), "could not count face clusters");
  {
    // The override flag is tested and the parameters replaced under the same lock, so readers
    // never see half of a pair. The lock is given up before logging, which works on the copy p.
    std::unique_lock lock(paramsMu_);
    if (!paramsOverridden_) {
      params_ = Params{.minDensity = DefaultMinDensity(*faces), .threshold = DefaultThreshold(*faces)};
      const Params p = params_;
      lock.unlock();
      logger_.Info("using dynamic clustering parameters", slog::Int64("countFaces", *faces),
                   slog::Float64("threshold", p.threshold), slog::Int64("minDensity", p.minDensity));
    }
  }
  // Must come after the block above: it picks up the parameters just installed, and it locks
  // paramsMu_ itself, which is not recursive.
  const RunSetup setup = runSetup();
  Error err;
  if (*clusters > 0) {
    // A failed or cancelled migration skips the extension, so faces are not placed into clusters
    // whose core points are still pending.
    err = migrateCorePoints(ctx, setup.params, observer);
    if (!err) err = extendClusters(ctx, setup, observer);
  } else {
    err = buildClusters(ctx, setup, observer);
  }
  if (err) return Wrap(err, "could not run clustering");
  // Reached only after a successful run, so an early skip or a failure leaves the previous time in
  // place. Going through Unix seconds drops the fraction of a second.
  return repo_->SetSetting(ctx, kSettingLastClustered, Time::Unix(clock_->Now().Unix()).RFC3339());
}

// Uses the parameters as they stand, without deriving them from the current face count as
// RunClustering does. The reset comes first, so the build starts with no earlier assignments.
Error ClusterService::RebuildFaceClusters(const Context& ctx, IndexObserver* observer) {
  std::lock_guard run(runMu_);
  if (Error err = repo_->ResetFaceClusters(ctx); err) return Wrap(err, "could not reset face clusters");
  return buildClusters(ctx, runSetup(), observer);
}

Result<std::string> ClusterService::clustersDirectory() {
  auto dir = platform_->CacheDirectory();
  if (!dir) return Fail(Wrap(dir.error(), "could not get cache directory"));
  return (std::filesystem::path(*dir) / "clusters").string();
}

// Failures are logged and not returned, so a debugging aid cannot fail a clustering run.
void ClusterService::writeDebugCrops(const Context& ctx, const Cluster& cluster, const std::string& clustersDir) {
  const std::string folder = (std::filesystem::path(clustersDir) / std::to_string(cluster.Id)).string();
  if (Error err = writeClusterToFiles(ctx, cluster.Faces, cluster.Id, cluster.isNew, folder, *thumbnailProvider_);
      err) {
    logger_.Error("could not write cluster to files", slog::Err(err), slog::Int64("clusterId", cluster.Id));
  }
}

// The clusters are computed in memory first and saved afterwards, one row per cluster and one
// update per face. An error while computing, or while emptying the debug folder, therefore returns
// before any cluster is inserted.
Error ClusterService::buildClusters(const Context& ctx, const RunSetup& setup, IndexObserver* observer) {
  auto rows = repo_->GetAllFaceEmbeddingsForClustering(ctx, kClusteredModel);
  if (!rows) return Wrap(rows.error(), "could not get face embeddings");
  std::vector<FaceDetection> faces = detectionsFromRows(*rows);
  // The detections hold what is needed from here on, so the rows are destroyed before the long
  // computation rather than kept beside them.
  rows->clear();
  auto clusters = builderFor(setup.params).BuildCluster(ctx, faces, observer);
  if (!clusters) return Wrap(clusters.error(), "could not build clusters");

  std::string clustersDir;
  if (setup.debugMode) {
    auto dir = clustersDirectory();
    if (!dir) return dir.error();
    clustersDir = *dir;
    std::error_code ec;
    // A folder that does not exist is not an error for remove_all, so the first debug build passes
    // here too.
    std::filesystem::remove_all(clustersDir, ec);
    if (ec) return Wrap(Error(ec.message()), "could not remove cache directory");
  }

  const auto count = static_cast<int64_t>(clusters->size());
  logger_.Debug("Found clusters", slog::Int64("count", count));
  setPending(observer, kSavingClustersLabel, count);
  const std::string name = translations_->GetTranslation("Unnamed");
  for (int64_t j = 0; j < count; ++j) {
    // Reports what is left including the current cluster: three clusters give 3, 2, 1.
    setPending(observer, kSavingClustersLabel, count - j);
    Cluster& cluster = (*clusters)[size_t(j)];
    auto row = repo_->InsertCluster(ctx, name);
    if (!row) return Wrap(row.error(), "could not insert cluster");
    // The new row's id is put back into the in-memory cluster because the face updates, the debug
    // folder name and chooseThumbnails below all rely on it.
    cluster.Id = row->ID;
    for (const FaceDetection& face : cluster.Faces) {
      if (Error err = repo_->SetClusterForFaceEmbedding(ctx, face.Id, cluster.Id, face.CorePoint); err) {
        return Wrap(err, "could not update face embedding cluster");
      }
    }
    if (setup.debugMode) writeDebugCrops(ctx, cluster, clustersDir);
  }
  // Only logged: the clusters and their faces are already saved, and a missing thumbnail should
  // not turn the build into a failure.
  if (Error err = chooseThumbnails(ctx, *clusters); err) {
    logger_.Error("could not set thumbnail media for clusters", slog::Err(err));
  }
  return {};
}

// Writes no cluster rows itself; the builder, which holds the repository, returns the clusters
// concerned. Unlike buildClusters it leaves existing debug folders in place and returns a
// thumbnail failure, which makes RunClustering fail and leaves its last-run time unwritten.
Error ClusterService::extendClusters(const Context& ctx, const RunSetup& setup, IndexObserver* observer) {
  auto rows = repo_->GetUnclusteredFaceEmbeddings(ctx, kClusteredModel);
  if (!rows) return Wrap(rows.error(), "could not get unclustered face embeddings");
  std::vector<FaceDetection> faces = detectionsFromRows(*rows);
  rows->clear();
  auto clusters = builderFor(setup.params).ExtendClustering(ctx, faces, *translations_, observer, kClusteredModel);
  if (!clusters) return clusters.error();
  if (setup.debugMode && !clusters->empty()) {
    auto dir = clustersDirectory();
    if (!dir) return dir.error();
    for (const Cluster& cluster : *clusters) writeDebugCrops(ctx, cluster, *dir);
  }
  return chooseThumbnails(ctx, *clusters);
}

Error ClusterService::chooseThumbnails(const Context& ctx, const std::vector<Cluster>& clusters) {
  for (const Cluster& cluster : clusters) {
    // Clusters that merely received faces are passed over, and so is one without a valid row id,
    // since there would be no row to give the thumbnail to.
    if (!cluster.isNew || cluster.Id <= 0) continue;
    std::vector<ThumbnailCandidate> faces;
    faces.reserve(cluster.Faces.size());
    for (const FaceDetection& f : cluster.Faces) {
      faces.push_back({.FaceID = f.Id, .MediaID = f.MediaId, .Model = f.Model, .Box = f.Rectangle});
    }
    if (Error err = chooseAndSetThumbnail(ctx, cluster.Id, faces, std::nullopt); err) return err;
  }
  return {};
}

// Finds the core points of clusters stored without them by counting, for each face, the members of
// its own cluster within the threshold. Everything is computed first and written by one repository
// call at the end, so a cancellation on the way leaves the stored data as it was and the clusters
// still pending.
Error ClusterService::migrateCorePoints(const Context& ctx, const Params& params, IndexObserver* observer) {
  if (ctx.Done()) return ctx.Err();
  auto pending = repo_->GetClustersPendingCorePointMigration(ctx);
  if (!pending) return pending.error();
  if (pending->empty()) return {};
  auto rows = repo_->GetAllFaceEmbeddingsForClustering(ctx, kClusteredModel);
  if (!rows) return rows.error();
  auto exclusions = repo_->GetAllFaceClusterExclusions(ctx);
  if (!exclusions) return exclusions.error();
  std::unordered_set<int64_t> excluded;
  // Keyed by face alone, not by face and cluster: a face excluded from one cluster is not promoted
  // in whichever cluster it belongs to now.
  for (const db::FaceClusterExclusion& e : *exclusions) excluded.insert(e.FaceID);

  std::map<int64_t, std::vector<const db::FaceEmbedding*>> groups;
  // Creates an empty group per pending cluster, so the lookup below doubles as the filter. A face
  // without a cluster looks up 0 and is dropped unless 0 is itself pending. The groups point into
  // rows, which must stay unchanged until the end of the method.
  for (int64_t id : *pending) groups[id];
  for (const db::FaceEmbedding& row : *rows) {
    auto it = groups.find(row.ClusterID.value_or(0));
    if (it != groups.end()) it->second.push_back(&row);
  }
  std::vector<int64_t> kept;
  int64_t total = 0;
  for (int64_t id : *pending) {
    const auto& members = groups[id];
    // Drops clusters without loaded faces and repeated ids, so nothing is counted or migrated
    // twice: pending 5, 8, 5 with no faces in 8 keeps only 5.
    if (members.empty() || std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
    kept.push_back(id);
    total += static_cast<int64_t>(members.size());
  }
  if (kept.empty()) return {};

  // Comparing squares avoids a root per pair: a threshold of 0.798 becomes 0.636804.
  const double thresholdSquared = params.threshold * params.threshold;
  std::vector<db::CorePointMigration> migrations;
  int64_t left = total;
  setPending(observer, kMigratingLabel, left);
  for (int64_t clusterId : kept) {
    const auto& members = groups[clusterId];
    for (const db::FaceEmbedding* face : members) {
      // Counted down before the skips below, so that core and excluded faces also count as done
      // and the figure ends at 0.
      setPending(observer, kMigratingLabel, --left);
      if (ctx.Done()) return ctx.Err();
      if (face->IsCore || excluded.contains(face->ID)) continue;
      int64_t dense = 0;
      // The face itself is among the members and lies at distance 0, so it counts towards its own
      // density: with minDensity 2, one other member within the threshold is enough. Counting
      // stops once the density is reached, which spares most comparisons in a tight cluster. A
      // minDensity of 0 or less skips the loop and makes the face a core point.
      for (size_t j = 0; j < members.size() && dense < params.minDensity; ++j) {
        if (j % kMigrationCheckEvery == 0 && ctx.Done()) return ctx.Err();
        // The full build's measure (FaceDetection::DistanceTo), so a face on the threshold is
        // judged alike by both.
        if (SquaredEuclideanDistanceAtMost(face->Embedding, members[j]->Embedding, thresholdSquared)) dense++;
      }
      if (dense >= params.minDensity) migrations.push_back({.FaceID = face->ID, .ClusterID = clusterId});
    }
  }
  // kept is passed besides the migrations because a cluster may yield no core point at all and
  // would otherwise not be named in the call.
  if (Error err = repo_->MigrateFaceCorePoints(ctx, migrations, kept); err) return err;
  logger_.Info("migrated face core points", slog::Int64("clusters", static_cast<int64_t>(kept.size())),
               slog::Int64("points", static_cast<int64_t>(migrations.size())));
  return {};
}

// The repository's single merge takes the target first, the reverse of this method's order, while
// its multiple merge takes the sources first. Swapping the two ids would still compile and merge
// the wrong way round.
Error ClusterService::MergeClusters(const Context& ctx, int64_t sourceClusterId, int64_t targetClusterId) {
  return Wrap(repo_->MergeClusters(ctx, targetClusterId, sourceClusterId), "could not merge clusters");
}

// For ids 7, 4, 7, 9, where only 7 is unnamed, the target is 4 and the sources are 7 and 9. A
// cluster counts as unnamed only if its name equals the word in the translations now loaded.
Error ClusterService::MergeClustersMultiple(const Context& ctx, const std::vector<int64_t>& clusterIds) {
  if (clusterIds.empty()) return {};
  const std::string unnamed = translations_->GetTranslation("Unnamed");
  std::optional<int64_t> target;
  // Every id is looked up, so that an unknown one after the target fails the merge before any
  // change.
  for (int64_t id : clusterIds) {
    auto cluster = repo_->FindClusterById(ctx, id);
    if (!cluster) return Wrap(cluster.error(), "could not find cluster");
    if (!*cluster) return Errorf("cluster with ID {} not found", id);
    if (!target && (*cluster)->Name != unnamed) target = id;
  }
  const int64_t targetId = target.value_or(clusterIds.front());
  std::vector<int64_t> sources;
  // Seeding the set with the target removes it from the sources in the same test that removes
  // duplicates.
  std::unordered_set<int64_t> seen{targetId};
  for (int64_t id : clusterIds) {
    if (seen.insert(id).second) sources.push_back(id);
  }
  return Wrap(repo_->MergeClustersMultiple(ctx, sources, targetId), "could not merge clusters");
}

Error ClusterService::RenameClusters(const Context& ctx, const std::string& name, int64_t clusterId) {
  return Wrap(repo_->RenameCluster(ctx, name, clusterId, true), "could not rename clusters");
}

// The last argument is the core-point flag, which buildClusters takes from the builder; a face
// placed by hand has no computed density, so it goes in as false.
Error ClusterService::MoveFaceToCluster(const Context& ctx, int64_t faceId, int64_t clusterId) {
  return Wrap(repo_->SetClusterForFaceEmbedding(ctx, faceId, clusterId, false),
              "could not set cluster for face embedding");
}

// Cluster id 0 stands for no cluster here. The exclusion is recorded only once the face has been
// taken out, and it is also what keeps migrateCorePoints from promoting this face later.
Error ClusterService::RemoveFaceFromCluster(const Context& ctx, int64_t faceId, int64_t clusterId) {
  if (Error err = repo_->SetClusterForFaceEmbedding(ctx, faceId, 0, false); err) {
    return Wrap(err, "could not remove face from cluster");
  }
  return Wrap(repo_->ExcludeFaceFromCluster(ctx, faceId, clusterId), "could not exclude face from cluster");
}

Result<std::vector<db::FaceForMedium>> ClusterService::GetFacesForMedium(const Context& ctx, int64_t mediumId) {
  auto faces = repo_->GetFacesForMedium(ctx, mediumId);
  if (!faces) return Fail(Wrap(faces.error(), fmt::format("could not get faces for medium {}", mediumId)));
  return faces;
}

Error ClusterService::SetClusterHidden(const Context& ctx, int64_t clusterId, bool hidden) {
  if (Error err = repo_->SetHideCluster(ctx, clusterId, hidden, true); err) {
    return Wrap(err, "could not hide face embedding");
  }
  logger_.Debug("hid face embedding", slog::Int64("clusterId", clusterId));
  return {};
}

// The database write decides the result. Caching the crop comes second and only saves work later,
// so its failure is a warning and the new thumbnail stays set.
Error ClusterService::SetThumbnail(const Context& ctx, int64_t clusterId, int64_t faceId) {
  if (faceId == 0) return Error("faceId cannot be 0");
  if (Error err = repo_->SetFaceClusterThumbnail(ctx, faceId, clusterId, true); err) {
    return Wrap(err, "could not set cluster thumbnail");
  }
  logger_.Debug("set cluster thumbnail", slog::Int64("clusterId", clusterId), slog::Int64("faceId", faceId));
  if (auto path = thumbnailProvider_->GetFaceThumbnailPath(ctx, faceId, kFaceThumbnailRep); !path) {
    logger_.Warn("failed to pre-cache thumbnail for cluster", slog::Int64("clusterId", clusterId),
                 slog::Int64("faceId", faceId), slog::Err(path.error()));
  }
  return {};
}

Error ClusterService::chooseAndSetThumbnail(const Context& ctx, int64_t clusterId,
                                            std::span<const ThumbnailCandidate> faces,
                                            std::optional<int64_t> avoidMediaId) {
  std::optional<ThumbnailCandidate> choice = ChooseThumbnail(faces, avoidMediaId);
  // No suitable face counts as success and leaves the stored thumbnail untouched. The id test also
  // keeps an unset candidate, whose FaceID is 0, from reaching SetThumbnail, which would return an
  // error.
  if (!choice || choice->FaceID <= 0) return {};
  return SetThumbnail(ctx, clusterId, choice->FaceID);
}

// Works through the affected clusters in turn and stops at the first failure, so clusters after it
// are not repaired by this call; those before it keep their new thumbnail.
Error ClusterService::RepairThumbnailsForMedium(const Context& ctx, int64_t mediumId) {
  auto clusterIds = repo_->GetClustersWhereMediumIsThumbnail(ctx, mediumId);
  if (!clusterIds) return Wrap(clusterIds.error(), "could not get clusters where medium is thumbnail");
  for (int64_t clusterId : *clusterIds) {
    // The lambda gives the several failures of one cluster a single exit, so each gets the same
    // outer text with the cluster id.
    Error err = [&]() -> Error {
      auto cluster = repo_->FindClusterById(ctx, clusterId);
      if (!cluster) return Wrap(cluster.error(), "could not find cluster");
      if (!*cluster) return Errorf("cluster with ID {} not found", clusterId);
      auto rows = repo_->GetFacesForCluster(ctx, clusterId);
      if (!rows) return Wrap(rows.error(), "could not get faces for cluster");
      if (rows->empty()) return Errorf("no faces found for cluster {}", clusterId);
      std::vector<ThumbnailCandidate> faces;
      faces.reserve(rows->size());
      for (const db::FaceEmbedding& row : *rows) faces.push_back(CandidateFromRow(row));
      // Passing the medium as the one to avoid is what moves the thumbnail off it, even while its
      // faces are still listed for the cluster.
      if (Error e = chooseAndSetThumbnail(ctx, clusterId, faces, mediumId); e) {
        return Wrap(e, "could not set thumbnail media for cluster");
      }
      logger_.Info("reset thumbnail for cluster", slog::Int64("clusterId", clusterId),
                   slog::Int64("mediumId", mediumId));
      return {};
    }();
    if (err) return Wrap(err, fmt::format("could not reset thumbnail for cluster {}", clusterId));
  }
  return {};
}

void ClusterService::MediaRemoved(int64_t mediaId) { enqueueRepair(mediaId); }

// Showing a medium again queues nothing, so a thumbnail moved away while it was hidden is not
// moved back.
void ClusterService::MediaHideChanged(int64_t mediaId, bool hidden) {
  if (hidden) enqueueRepair(mediaId);
}

// Returns after queueing, so the observer's caller does not wait for database work. The insert
// into repairWaiting_ is both the duplicate test and the registration; the set mirrors the ids in
// repairQueue_.
void ClusterService::enqueueRepair(int64_t mediumId) {
  std::lock_guard lock(repairMu_);
  if (closed_ || !repairWaiting_.insert(mediumId).second) return;
  repairQueue_.push_back(mediumId);
  if (repairThread_) return;
  // The thread lives while there are repairs; the executor refuses work only once closed.
  if (Error err = executor_.Go("face thumbnail repairs", [this](const Context&) { repairLoop(); })) {
    throw std::logic_error(err.Text());
  }
  // Set after the start but still under repairMu_. The new loop needs that mutex before it can do
  // anything, so it cannot clear the flag before it is set here.
  repairThread_ = true;
}

// An empty queue is not enough, because repairLoop takes a medium off the queue before working on
// it; repairRunning_ covers that stretch. Returns false if the limit passes first.
bool ClusterService::WaitForRepairs(std::chrono::milliseconds limit) {
  std::unique_lock lock(repairMu_);
  return repairCv_.wait_for(lock, limit, [&] { return repairQueue_.empty() && !repairRunning_; });
}

void ClusterService::repairLoop() {
  // Repairs finish whatever happens to their caller: their context is never cancelled.
  const Context ctx = Context::Background();
  std::unique_lock lock(repairMu_);
  while (!closed_ && !repairQueue_.empty()) {
    const int64_t mediumId = repairQueue_.front();
    repairQueue_.pop_front();
    // Removed before the repair starts, so an event for the same medium arriving during it is
    // queued again and sees the later state of the data.
    repairWaiting_.erase(mediumId);
    repairRunning_ = true;
    // Released during the repair so that observer calls and Close can go on while the database is
    // in use. repairRunning_ is already set, so waiters do not take the emptied queue for the end.
    lock.unlock();
    // Exceptions are caught as well as errors: one escaping here would skip the relocking below,
    // leave repairRunning_ set and strand the rest of the queue.
    RunCatchingAll("face thumbnail repair", [&] {
      if (Error err = RepairThumbnailsForMedium(ctx, mediumId); err) {
        logger_.Error("could not reset thumbnails for clusters with medium as thumbnail", slog::Err(err),
                      slog::Int64("mediumId", mediumId));
      }
    });
    lock.lock();
    repairRunning_ = false;
    repairCv_.notify_all();
  }
  // Cleared under the same lock as the last look at the queue. A medium queued earlier is seen by
  // the loop, and one queued later finds the flag false and starts a new thread, so none is left
  // waiting.
  repairThread_ = false;
}

std::shared_ptr<ClusterService> NewClusterService(std::shared_ptr<db::Repo> repo,
                                                  std::shared_ptr<media_cache::ThumbnailProvider> thumbnailProvider,
                                                  std::shared_ptr<platform::Platform> platform, slog::Logger logger,
                                                  std::shared_ptr<const i18n::Translations> translations,
                                                  std::shared_ptr<const Clock> clock) {
  return std::make_shared<ClusterService>(std::move(repo), std::move(thumbnailProvider), std::move(platform),
                                          std::move(logger), std::move(translations), std::move(clock));
}

}  // namespace orvanta::search::face
