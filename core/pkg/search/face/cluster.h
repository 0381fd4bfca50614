// The library's persons: clusters of stored face vectors. The service holds the clustering
// parameters, picks and repairs each person's thumbnail face and carries out the user's edits
// (merge, rename, move a face, remove a face, hide a person). Every row it reads or writes goes
// through the repository.
//
// Parameters. minDensity and threshold come from the settings "dbScanMinDensity" (a decimal
// integer) and "dbScanThreshold" (a decimal number) when either is stored at construction or
// after SetClusterParams; the parameters are then "overridden" for the life of the service.
// Otherwise they are those of a single face (2 and 0.798).
//
// Thumbnails. Among a person's faces the choice skips faces on an avoided medium and faces
// without a vector (negative model); the first remaining face is chosen, and a later one replaces
// it only when its box is strictly wider and it is not near the edge (left or top <= 0.05, right
// or bottom >= 0.95).
//
// Runs. RunClustering (at least 10 stored faces) builds the clustering from scratch while no
// cluster row exists in any state, and otherwise first promotes the core points of clusters
// stored without them, then places the unclustered faces into the stored clustering. Unless
// the parameters are overridden, each run first installs those of the number of stored faces.
// Only faces of model 1 are clustered. New clusters are named by the translation of "Unnamed"
// and get a thumbnail face; existing persons keep theirs. Runs, rebuilds and parameter changes
// are serialised by one lock of the service, and a run takes the parameters once at its start.
//
// Debug mode (feature flag "face_debug"): every run writes the face crops of each cluster that
// received faces into "clusters/<cluster id>" of the platform's cache folder; a full build
// empties "clusters" first.
//
// Media observer. Removing a medium, or hiding it, repairs the thumbnail of every person whose
// thumbnail face lies on it. The calls return at once; the repairs run one after another on one
// thread of the service, which lives while there are repairs, in arrival order, a medium that is
// already waiting not being queued again. They run under a context that is never cancelled.
//
// Ownership and shutdown: the service container builds the service and hands it out shared
// (NewClusterService). Its repair thread uses the collaborators, so the service holds them
// shared. Close() drops the repairs not started, lets the one in progress end and joins the
// thread; when it returns the thread has ended. It is idempotent and may be called from any
// thread but the repair thread, also from two at once (the second waits for the first); the
// destructor calls it.
//
// Thread safety: every operation may be called from any thread. Parameter changes are
// serialised by one lock of the service; reads of the parameters never wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "db/models.h"
#include "i18n/translations.h"
#include "platform/platform.h"
#include "search/face/dbscan.h"
#include "sync/media_observer.h"
#include "utils/clock.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/executor.h"
#include "utils/model_image.h"
#include "utils/slog.h"

namespace orvanta::db {
class Repo;
}
namespace orvanta::media_cache {
class ThumbnailProvider;
}

namespace orvanta::search::face {

// Runs need at least this many stored faces.
inline constexpr int64_t kMinFacesForClustering = 10;
// The only model whose faces are clustered.
inline constexpr FaceRecognizerModelType kClusteredModel = kYolov5MobileFacenet;

// Settings of the clustering parameters and of the last successful run.
inline constexpr char kSettingMinDensity[] = "dbScanMinDensity";
inline constexpr char kSettingThreshold[] = "dbScanThreshold";
inline constexpr char kSettingLastClustered[] = "facesLastClustered";

// A face as the thumbnail choice sees it.
struct ThumbnailCandidate {
  int64_t FaceID = 0;
  int64_t MediaID = 0;
  int64_t Model = 0;
  RelativeRectangle Box;
};

// A stored face as a candidate: the box from (left, top) to (left + width, top + height).
ThumbnailCandidate CandidateFromRow(const db::FaceEmbedding& row);

// The face chosen as described above, or none when no face qualifies.
std::optional<ThumbnailCandidate> ChooseThumbnail(std::span<const ThumbnailCandidate> faces,
                                                  std::optional<int64_t> avoidMediaId);

class ClusterService final : public sync::MediaObserver {
 public:
  // Reads the parameter settings and the feature flag "face_debug" once. A null clock is the
  // system clock; a null repository, thumbnail provider, platform or translations throws
  // std::invalid_argument("cluster service needs its providers").
  ClusterService(std::shared_ptr<db::Repo> repo, std::shared_ptr<media_cache::ThumbnailProvider> thumbnailProvider,
                 std::shared_ptr<platform::Platform> platform, slog::Logger logger,
                 std::shared_ptr<const i18n::Translations> translations, std::shared_ptr<const Clock> clock = nullptr);
  ~ClusterService() override;
  ClusterService(const ClusterService&) = delete;
  ClusterService& operator=(const ClusterService&) = delete;

  // Stops the repairs and joins their thread as described above. Observer calls after it do
  // nothing.
  void Close();

  void SetDebugMode(bool on);
  bool DebugMode() const;

  // Stores "dbScanThreshold" with six decimals ("could not set cluster threshold: %w"), then
  // "dbScanMinDensity" ("could not set cluster min density: %w"), installs both, marks the
  // parameters overridden and resets every cluster, face assignment and exclusion ("could not
  // reset face clusters: %w"), so that the next run builds from scratch.
  Error SetClusterParams(const Context& ctx, double threshold, int64_t minDensity);
  // (minDensity, threshold) in force.
  std::pair<int64_t, double> GetClusterParams() const;
  bool ParamsOverridden() const;

  // The incremental run described above. Below 10 faces: INFO "not enough faces for
  // clustering, skipping for now..." and no error. Errors: "could not count face embeddings:
  // %w", "could not count face clusters: %w", "could not run clustering: %w" around the
  // failure of the build or extension. On success stores "facesLastClustered" (RFC 3339 to the
  // second, local offset) and returns that store's error. The observer may be null.
  Error RunClustering(const Context& ctx, IndexObserver* observer);
  // Resets every cluster ("could not reset face clusters: %w") and builds them again with the
  // parameters in force, whatever the number of faces; writes no "facesLastClustered".
  Error RebuildFaceClusters(const Context& ctx, IndexObserver* observer);

  // Moves the source's faces to the target and marks the source merged into it. "could not
  // merge clusters: %w".
  Error MergeClusters(const Context& ctx, int64_t sourceClusterId, int64_t targetClusterId);
  // Looks every listed cluster up in list order; the first one whose name is not the
  // translation of "Unnamed" is the target (else the first id), and every other listed id is
  // merged into it in one transaction. An id listed twice is merged once, and the target never
  // into itself. An empty list does nothing. Errors: "could not find cluster: %w", "cluster with
  // ID %d not found" (the first unknown id, wherever it is listed; nothing merged), "could not
  // merge clusters: %w".
  Error MergeClustersMultiple(const Context& ctx, const std::vector<int64_t>& clusterIds);
  // Renames the person and marks it dirty. "could not rename clusters: %w".
  Error RenameClusters(const Context& ctx, const std::string& name, int64_t clusterId);
  // Puts the face into the cluster as a non-core face, dirty. "could not set cluster for face
  // embedding: %w".
  Error MoveFaceToCluster(const Context& ctx, int64_t faceId, int64_t clusterId);
  // Takes the face out of its cluster (non-core, dirty) and records that it never joins this
  // cluster again. "could not remove face from cluster: %w", "could not exclude face from
  // cluster: %w".
  Error RemoveFaceFromCluster(const Context& ctx, int64_t faceId, int64_t clusterId);
  // "could not get faces for medium %d: %w".
  Result<std::vector<db::FaceForMedium>> GetFacesForMedium(const Context& ctx, int64_t mediumId);
  // Sets the person's hidden mark, dirty; DEBUG "hid face embedding". "could not hide face
  // embedding: %w".
  Error SetClusterHidden(const Context& ctx, int64_t clusterId, bool hidden);
  // Makes the face the person's thumbnail, dirty ("could not set cluster thumbnail: %w"; face id
  // 0: "faceId cannot be 0", nothing written), then has the thumbnail provider cache the face's
  // crop from "1920le"; a failure there is logged at WARN and not returned.
  Error SetThumbnail(const Context& ctx, int64_t clusterId, int64_t faceId);

  // Media observer.
  std::string Identifier() const override { return "face_cluster_service"; }
  void MediaAdded(const db::Medium&) override {}
  void MediaHideChanged(int64_t mediaId, bool hidden) override;
  void MediaLikeChanged(int64_t, bool) override {}
  void MediaRemoved(int64_t mediaId) override;
  void MediaStateUpdated(int64_t, db::MediaState) override {}

  // The thumbnail repair of one medium, on the caller's thread. Errors: "could not reset
  // thumbnail for cluster %d: %w" around "could not find cluster: %w", "cluster with ID %d not
  // found", "could not get faces for cluster: %w", "no faces found for cluster %d", "could not
  // set thumbnail media for cluster: %w"; a failure to list the clusters: "could not get
  // clusters where medium is thumbnail: %w". A person whose faces all lie on the medium keeps
  // its thumbnail.
  Error RepairThumbnailsForMedium(const Context& ctx, int64_t mediumId);
  // Waits until no repair is queued or running, at most `limit`; true when none is.
  bool WaitForRepairs(std::chrono::milliseconds limit);

 private:
  struct Params {
    int64_t minDensity = 0;
    double threshold = 0;
  };

  // The parameters and debug mode of one run.
  struct RunSetup {
    Params params;
    bool debugMode = false;
  };
  RunSetup runSetup() const;
  DBScanClusterBuilder builderFor(const Params& p);
  Error buildClusters(const Context& ctx, const RunSetup& setup, IndexObserver* observer);
  Error extendClusters(const Context& ctx, const RunSetup& setup, IndexObserver* observer);
  Error migrateCorePoints(const Context& ctx, const Params& params, IndexObserver* observer);
  // Thumbnails of the clusters a run made and saved; the first failure is returned.
  Error chooseThumbnails(const Context& ctx, const std::vector<Cluster>& clusters);
  // The folder "clusters" of the platform's cache folder.
  Result<std::string> clustersDirectory();
  void writeDebugCrops(const Context& ctx, const Cluster& cluster, const std::string& clustersDir);
  Error chooseAndSetThumbnail(const Context& ctx, int64_t clusterId, std::span<const ThumbnailCandidate> faces,
                              std::optional<int64_t> avoidMediaId);
  void enqueueRepair(int64_t mediumId);
  void repairLoop();

  std::shared_ptr<db::Repo> repo_;
  std::shared_ptr<media_cache::ThumbnailProvider> thumbnailProvider_;
  std::shared_ptr<platform::Platform> platform_;
  slog::Logger logger_;
  std::shared_ptr<const i18n::Translations> translations_;
  std::shared_ptr<const Clock> clock_;

  // Serialises parameter changes (and clustering runs).
  std::mutex runMu_;
  // Guards the fields below it.
  mutable std::mutex paramsMu_;
  Params params_;
  bool paramsOverridden_ = false;
  bool debugMode_ = false;

  // The repair queue.
  std::mutex repairMu_;
  std::condition_variable repairCv_;
  std::deque<int64_t> repairQueue_;
  std::set<int64_t> repairWaiting_;
  bool repairRunning_ = false;
  bool repairThread_ = false;  // the repair thread is alive
  bool closed_ = false;
  Executor executor_;
};

std::shared_ptr<ClusterService> NewClusterService(std::shared_ptr<db::Repo> repo,
                                                  std::shared_ptr<media_cache::ThumbnailProvider> thumbnailProvider,
                                                  std::shared_ptr<platform::Platform> platform, slog::Logger logger,
                                                  std::shared_ptr<const i18n::Translations> translations,
                                                  std::shared_ptr<const Clock> clock = nullptr);

}  // namespace orvanta::search::face
