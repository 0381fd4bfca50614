#include "search/face/cluster.h"

#include <fmt/format.h>

#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "db/repo.h"
#include "media_cache/thumbnail.h"

namespace orvanta::search::face {
namespace {

constexpr double kEdgeMargin = 0.05;
constexpr std::string_view kFaceThumbnailRep = "1920le";

bool nearEdge(const RelativeRectangle& r) {
  return r.Min.X <= kEdgeMargin || r.Min.Y <= kEdgeMargin || r.Max.X >= 1 - kEdgeMargin ||
         r.Max.Y >= 1 - kEdgeMargin;
}

double width(const RelativeRectangle& r) { return r.Max.X - r.Min.X; }

}  // namespace

ThumbnailCandidate CandidateFromRow(const db::FaceEmbedding& row) {
  return ThumbnailCandidate{
      .FaceID = row.ID,
      .MediaID = row.MediaID,
      .Model = row.Model,
      .Box = {.Min = {row.MinX, row.MinY}, .Max = {row.MinX + row.Width, row.MinY + row.Height}},
  };
}

std::optional<ThumbnailCandidate> ChooseThumbnail(std::span<const ThumbnailCandidate> faces,
                                                  std::optional<int64_t> avoidMediaId) {
  std::optional<ThumbnailCandidate> choice;
  for (const ThumbnailCandidate& f : faces) {
    if ((avoidMediaId && f.MediaID == *avoidMediaId) || f.Model < 0) continue;
    if (!choice) {
      choice = f;
    } else if (width(f.Box) > width(choice->Box) && !nearEdge(f.Box)) {
      choice = f;
    }
  }
  return choice;
}

ClusterService::ClusterService(db::Repo& repo, std::shared_ptr<media_cache::ThumbnailProvider> thumbnailProvider,
                               std::shared_ptr<platform::Platform> platform, slog::Logger logger,
                               std::shared_ptr<const i18n::Translations> translations,
                               std::shared_ptr<const Clock> clock)
    : repo_(repo),
      thumbnailProvider_(std::move(thumbnailProvider)),
      platform_(std::move(platform)),
      logger_(std::move(logger)),
      translations_(std::move(translations)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {
  if (!thumbnailProvider_ || !translations_) throw std::invalid_argument("cluster service needs its providers");
  const Context ctx = Context::Background();
  std::optional<int64_t> minDensity = repo_.GetSettingInt(ctx, kSettingMinDensity);
  std::optional<double> threshold = repo_.GetSettingFloat(ctx, kSettingThreshold);
  // The parameters of a single face.
  params_.minDensity = minDensity.value_or(2);
  params_.threshold = threshold.value_or(0.798);
  paramsOverridden_ = minDensity.has_value() || threshold.has_value();
  debugMode_ = repo_.IsFeatureEnabled(ctx, "face_debug");
  Error err = executor_.Go("face thumbnail repairs", [this](const Context&) { repairLoop(); });
  if (err) throw std::logic_error(err.Text());
}

ClusterService::~ClusterService() { Close(); }

void ClusterService::Close() {
  {
    std::lock_guard lock(repairMu_);
    closed_ = true;
    repairQueue_.clear();
    repairWaiting_.clear();
  }
  repairCv_.notify_all();
  executor_.Close();
}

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

Error ClusterService::SetClusterParams(const Context& ctx, double threshold, int64_t minDensity) {
  std::lock_guard run(runMu_);
  if (Error err = repo_.SetSetting(ctx, kSettingThreshold, fmt::format("{:.6f}", threshold)); err) {
    return Wrap(err, "could not set cluster threshold");
  }
  if (Error err = repo_.SetSetting(ctx, kSettingMinDensity, fmt::format("{}", minDensity)); err) {
    return Wrap(err, "could not set cluster min density");
  }
  {
    std::lock_guard lock(paramsMu_);
    params_ = Params{.minDensity = minDensity, .threshold = threshold};
    paramsOverridden_ = true;
  }
  return Wrap(repo_.ResetFaceClusters(ctx), "could not reset face clusters");
}

Error ClusterService::MergeClusters(const Context& ctx, int64_t sourceClusterId, int64_t targetClusterId) {
  return Wrap(repo_.MergeClusters(ctx, targetClusterId, sourceClusterId), "could not merge clusters");
}

Error ClusterService::MergeClustersMultiple(const Context& ctx, const std::vector<int64_t>& clusterIds) {
  if (clusterIds.empty()) return {};
  const std::string unnamed = translations_->GetTranslation("Unnamed");
  std::optional<int64_t> target;
  for (int64_t id : clusterIds) {
    auto cluster = repo_.FindClusterById(ctx, id);
    if (!cluster) return Wrap(cluster.error(), "could not find cluster");
    if (!*cluster) return Errorf("cluster with ID {} not found", id);
    if ((*cluster)->Name != unnamed) {
      target = id;
      break;
    }
  }
  const int64_t targetId = target.value_or(clusterIds.front());
  std::vector<int64_t> sources;
  std::unordered_set<int64_t> seen{targetId};
  for (int64_t id : clusterIds) {
    if (seen.insert(id).second) sources.push_back(id);
  }
  return Wrap(repo_.MergeClustersMultiple(ctx, sources, targetId), "could not merge clusters");
}

Error ClusterService::RenameClusters(const Context& ctx, const std::string& name, int64_t clusterId) {
  return Wrap(repo_.RenameCluster(ctx, name, clusterId, true), "could not rename clusters");
}

Error ClusterService::MoveFaceToCluster(const Context& ctx, int64_t faceId, int64_t clusterId) {
  return Wrap(repo_.SetClusterForFaceEmbedding(ctx, faceId, clusterId, false),
              "could not set cluster for face embedding");
}

Error ClusterService::RemoveFaceFromCluster(const Context& ctx, int64_t faceId, int64_t clusterId) {
  if (Error err = repo_.SetClusterForFaceEmbedding(ctx, faceId, 0, false); err) {
    return Wrap(err, "could not remove face from cluster");
  }
  return Wrap(repo_.ExcludeFaceFromCluster(ctx, faceId, clusterId), "could not exclude face from cluster");
}

Result<std::vector<db::FaceForMedium>> ClusterService::GetFacesForMedium(const Context& ctx, int64_t mediumId) {
  auto faces = repo_.GetFacesForMedium(ctx, mediumId);
  if (!faces) return Fail(Wrap(faces.error(), fmt::format("could not get faces for medium {}", mediumId)));
  return faces;
}

Error ClusterService::SetClusterHidden(const Context& ctx, int64_t clusterId, bool hidden) {
  if (Error err = repo_.SetHideCluster(ctx, clusterId, hidden, true); err) {
    return Wrap(err, "could not hide face embedding");
  }
  logger_.Debug("hid face embedding", slog::Int64("clusterId", clusterId));
  return {};
}

Error ClusterService::SetThumbnail(const Context& ctx, int64_t clusterId, int64_t faceId) {
  if (faceId == 0) return Error("faceId cannot be 0");
  if (Error err = repo_.SetFaceClusterThumbnail(ctx, faceId, clusterId, true); err) {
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
  if (!choice || choice->FaceID <= 0) return {};
  return SetThumbnail(ctx, clusterId, choice->FaceID);
}

Error ClusterService::RepairThumbnailsForMedium(const Context& ctx, int64_t mediumId) {
  auto clusterIds = repo_.GetClustersWhereMediumIsThumbnail(ctx, mediumId);
  if (!clusterIds) return Wrap(clusterIds.error(), "could not get clusters where medium is thumbnail");
  for (int64_t clusterId : *clusterIds) {
    Error err = [&]() -> Error {
      auto cluster = repo_.FindClusterById(ctx, clusterId);
      if (!cluster) return Wrap(cluster.error(), "could not find cluster");
      if (!*cluster) return Errorf("cluster with ID {} not found", clusterId);
      auto rows = repo_.GetFacesForCluster(ctx, clusterId);
      if (!rows) return Wrap(rows.error(), "could not get faces for cluster");
      if (rows->empty()) return Errorf("no faces found for cluster {}", clusterId);
      std::vector<ThumbnailCandidate> faces;
      faces.reserve(rows->size());
      for (const db::FaceEmbedding& row : *rows) faces.push_back(CandidateFromRow(row));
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

void ClusterService::MediaHideChanged(int64_t mediaId, bool hidden) {
  if (hidden) enqueueRepair(mediaId);
}

void ClusterService::enqueueRepair(int64_t mediumId) {
  {
    std::lock_guard lock(repairMu_);
    if (closed_ || !repairWaiting_.insert(mediumId).second) return;
    repairQueue_.push_back(mediumId);
  }
  repairCv_.notify_all();
}

bool ClusterService::WaitForRepairs(std::chrono::milliseconds limit) {
  std::unique_lock lock(repairMu_);
  return repairCv_.wait_for(lock, limit, [&] { return repairQueue_.empty() && !repairRunning_; });
}

void ClusterService::repairLoop() {
  // Repairs finish whatever happens to their caller: their context is never cancelled.
  const Context ctx = Context::Background();
  std::unique_lock lock(repairMu_);
  for (;;) {
    repairCv_.wait(lock, [&] { return closed_ || !repairQueue_.empty(); });
    if (closed_) return;
    const int64_t mediumId = repairQueue_.front();
    repairQueue_.pop_front();
    repairWaiting_.erase(mediumId);
    repairRunning_ = true;
    lock.unlock();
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
}

std::unique_ptr<ClusterService> NewClusterService(db::Repo& repo,
                                                  std::shared_ptr<media_cache::ThumbnailProvider> thumbnailProvider,
                                                  std::shared_ptr<platform::Platform> platform, slog::Logger logger,
                                                  std::shared_ptr<const i18n::Translations> translations,
                                                  std::shared_ptr<const Clock> clock) {
  return std::make_unique<ClusterService>(repo, std::move(thumbnailProvider), std::move(platform), std::move(logger),
                                          std::move(translations), std::move(clock));
}

}  // namespace orvanta::search::face
