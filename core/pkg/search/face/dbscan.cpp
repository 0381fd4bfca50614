/*
 * Groups faces by how many others lie close to them, along two separate paths. The in-memory path,
 * entered through BuildCluster, hands pointers to the caller's faces to DBScanCluster, which looks
 * for core points with findNeighbours and lets expandCluster grow each one into a cluster; both
 * share the visited and clustered sets of that run. The incremental path, ExtendClustering, places
 * one face at a time through repository queries and writes, going over the faces that were not
 * dense a second time. The first path compares squared distances with the squared threshold, the
 * second plain distances with the plain one.
 */
#include "search/face/dbscan.h"

#include <cmath>
#include <deque>
#include <map>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "db/repo.h"
#include "i18n/translations.h"
#include "utils/vector.h"

namespace orvanta::search::face {
namespace {

void report(IndexObserver* observer, int64_t pending) {
  if (observer) observer->SetPending(kFindingClustersLabel, pending);
}

// Grows a cluster from its first core point's neighbours, first in first out.
void expandCluster(std::vector<Point*>& cluster, std::deque<Point*> queue, const std::vector<Point*>& points,
                   std::unordered_set<int64_t>& visited, std::unordered_set<int64_t>& clustered, int minDensity,
                   double thresholdSquared) {
  // The queue may hold a point several times, since several neighbours can reach it before it is
  // taken out. The visited set ensures that its neighbours are searched only once, and the
  // clustered set that it joins only one cluster.
  while (!queue.empty()) {
    Point* q = queue.front();
    queue.pop_front();
    const int64_t name = q->Name();
    if (visited.contains(name)) {
      // A point seen before as noise becomes a border point of this cluster.
      if (clustered.insert(name).second) cluster.push_back(q);
      continue;
    }
    visited.insert(name);
    std::vector<Point*> neighbours = findNeighbours(*q, points, thresholdSquared);
    // findNeighbours leaves the point itself out, so one is added: with minDensity 3, two
    // neighbours make a core point. Only core points pass the cluster on; a border point joins but
    // queues nothing.
    if (static_cast<int64_t>(neighbours.size()) + 1 >= minDensity) {
      q->SetCorePoint(true);
      for (Point* n : neighbours) {
        if (!clustered.contains(n->Name())) queue.push_back(n);
      }
    }
    if (clustered.insert(name).second) cluster.push_back(q);
  }
}

}  // namespace

// Works over this face's length and ignores extra values in the other, so the check is one-sided:
// a.DistanceTo(b) may succeed where b.DistanceTo(a) throws. Nothing in the in-memory path catches
// these exceptions, so they leave BuildCluster as exceptions, not as a failed Result.
double FaceDetection::DistanceTo(const Point& other) const {
  const auto* o = dynamic_cast<const FaceDetection*>(&other);
  if (o == nullptr) throw std::invalid_argument("distance to a point that is not a face");
  if (o->Embedding.size() < Embedding.size()) throw std::invalid_argument("face vectors of different lengths");
  return SquaredEuclideanDistance(Embedding, std::span(o->Embedding).first(Embedding.size()));
}

int DefaultMinDensity(int64_t n) {
  // The logarithm of zero or a negative count has no finite value to convert to int. For n = 5000
  // the product is about 3.7, giving 3 + 1 = 4; for n = 7 the sum is 1 and the floor of 2 applies.
  if (n <= 0) return 2;
  const int digits = static_cast<int>(std::trunc(std::log(static_cast<double>(n)) * 0.4342944819032518)) + 1;
  return std::max(2, digits);
}

// A plain distance, not a squared one. It shrinks towards 0.598 as n grows: 0.798 for n = 1, about
// 0.665 for n = 1024.
double DefaultThreshold(int64_t n) { return 1.0 / (5.0 + std::log2(static_cast<double>(n))) + 0.598; }

// Scans the whole list on each call, so a full build costs a number of distances quadratic in the
// points. Exclusion goes by Name, so names must be unique: another entry with p's name is left out
// as well.
std::vector<Point*> findNeighbours(const Point& p, const std::vector<Point*>& points, double thresholdSquared) {
  std::vector<Point*> out;
  const int64_t name = p.Name();
  for (Point* q : points) {
    if (q->Name() != name && p.DistanceTo(*q) <= thresholdSquared) out.push_back(q);
  }
  return out;
}

Result<std::vector<std::vector<Point*>>> DBScanCluster(const Context& ctx, int minDensity,
                                                       const std::vector<Point*>& points, IndexObserver* observer,
                                                       double thresholdSquared) {
  const slog::Logger log = slog::Default();
  const auto count = static_cast<int64_t>(points.size());
  std::unordered_set<int64_t> visited, clustered;
  std::vector<std::vector<Point*>> clusters;
  log.Info("processing points", slog::Int64("points", count));
  report(observer, count);
  for (int64_t i = 0; i < count; ++i) {
    report(observer, count - i);
    // Checked only between the points of this outer loop; an expansion that has begun runs to the
    // end of its cluster.
    if (ctx.Done()) return Fail(ctx.Err());
    Point* p = points[static_cast<size_t>(i)];
    if (!visited.insert(p->Name()).second) continue;
    std::vector<Point*> neighbours = findNeighbours(*p, points, thresholdSquared);
    // The point stays in visited but not in clustered, which is how expandCluster recognises it
    // later as a possible border point.
    if (static_cast<int64_t>(neighbours.size()) + 1 < minDensity) continue;  // noise for now
    p->SetCorePoint(true);
    std::vector<Point*> cluster{p};
    // Marked before the expansion, because p is usually a neighbour of its own neighbours and
    // would otherwise be added twice.
    clustered.insert(p->Name());
    expandCluster(cluster, std::deque<Point*>(neighbours.begin(), neighbours.end()), points, visited, clustered,
                  minDensity, thresholdSquared);
    clusters.push_back(std::move(cluster));
    log.Info(fmt::format("Processed {}/{}", i, count));
  }
  log.Info("finished processing points", slog::Int64("points", count));
  return clusters;
}

DBScanClusterBuilder::DBScanClusterBuilder(int minDensity, double threshold, db::Repo& repo, slog::Logger logger)
    : minDensity_(minDensity),
      threshold_(threshold),
      thresholdSquared_(threshold * threshold),
      repo_(repo),
      logger_(std::move(logger)) {}

Result<std::vector<Cluster>> DBScanClusterBuilder::BuildCluster(const Context& ctx, std::vector<FaceDetection>& faces,
                                                                IndexObserver* observer) const {
  std::vector<Point*> points;
  points.reserve(faces.size());
  // The pointers lead into the caller's vector, so it must not be resized during the run. Core
  // marks are set through them, and the copies below are taken afterwards so that they carry the
  // final marks.
  for (FaceDetection& f : faces) points.push_back(&f);
  auto found = DBScanCluster(ctx, minDensity_, points, observer, thresholdSquared_);
  if (!found) return Fail(found.error());
  std::vector<Cluster> clusters;
  clusters.reserve(found->size());
  for (const auto& members : *found) {
    Cluster c;
    c.isNew = true;
    for (Point* p : members) c.Faces.push_back(*static_cast<FaceDetection*>(p));
    clusters.push_back(std::move(c));
  }
  return clusters;
}

Result<Placement> DBScanClusterBuilder::ExtendWithFaceDetection(const Context& ctx, bool deferred,
                                                                const i18n::Translations& translations,
                                                                FaceRecognizerModelType model,
                                                                FaceDetection& face) const {
  auto neighbours = repo_.GetClosestFaces(ctx, face.Id, face.Embedding, threshold_, model);
  if (!neighbours) return Fail(neighbours.error());
  const bool dense = static_cast<int64_t>(neighbours->size()) + 1 >= minDensity_;
  if (!dense && !deferred) return Placement{.postponed = true};

  Placement placed;
  for (const db::FaceEmbeddingWithDistance& n : *neighbours) {
    const int64_t cluster = n.ClusterID.value_or(0);
    // The first row that qualifies wins, so the order of the repository's rows decides. Clusters
    // are never merged here: a dense face lying between two of them joins just one.
    if (cluster > 0 && (n.IsCore || dense)) {
      placed.clusterId = cluster;
      break;
    }
  }
  if (placed.clusterId == 0) {
    auto core = repo_.GetClosestFaceWithCluster(ctx, face.Id, face.Embedding, threshold_, model);
    if (!core) return Fail(Wrap(core.error(), "failed to get closest faces with cluster from db"));
    if (*core && (*core)->Distance <= threshold_) placed.clusterId = (*core)->ClusterID.value_or(0);
  }
  // A deferred face that is not dense and found no core face gets past this with id 0, and nothing
  // is written for it.
  if (placed.clusterId == 0 && dense) {
    auto cluster = repo_.InsertCluster(ctx, translations.GetTranslation("Unnamed"));
    if (!cluster) return Fail(Wrap(cluster.error(), "could not insert cluster"));
    placed.clusterId = cluster->ID;
    placed.isNew = true;
  }
  if (placed.clusterId != 0) {
    if (Error err = repo_.SetClusterForFaceEmbedding(ctx, face.Id, placed.clusterId, dense)) {
      return Fail(Wrap(err, "could not set cluster for face embedding"));
    }
    // Set only after the write succeeded, so the face in memory does not claim a mark that was not
    // stored.
    face.CorePoint = dense;
  }
  return placed;
}

Result<std::vector<Cluster>> DBScanClusterBuilder::ExtendClustering(const Context& ctx,
                                                                    std::vector<FaceDetection>& faces,
                                                                    const i18n::Translations& translations,
                                                                    IndexObserver* observer,
                                                                    FaceRecognizerModelType model) const {
  if (faces.empty()) return std::vector<Cluster>{};
  logger_.Info("Continue face clustering with", slog::Int64("faces", static_cast<int64_t>(faces.size())));
  auto pending = static_cast<int64_t>(faces.size());
  std::map<int64_t, Cluster> byId;
  auto add = [&](const FaceDetection& f, const Placement& p) {
    if (p.clusterId <= 0) return;
    auto [it, made] = byId.try_emplace(p.clusterId);
    // Only the first placement sets isNew. If one face creates cluster 7 and a second then joins
    // it, the second placement has isNew false, yet the cluster must still be reported as new.
    if (made) {
      it->second.Id = p.clusterId;
      it->second.isNew = p.isNew;
    }
    it->second.Faces.push_back(f);
  };

  std::vector<FaceDetection*> postponed;
  for (FaceDetection& f : faces) {
    report(observer, pending);
    if (ctx.Done()) return Fail(ctx.Err());
    auto placed = ExtendWithFaceDetection(ctx, false, translations, model, f);
    if (!placed) return Fail(Wrap(placed.error(), "failed to extend with face detection"));
    if (placed->postponed) {
      // Not counted as done: with 10 faces and 4 postponed, the second pass starts by reporting 4.
      postponed.push_back(&f);
      continue;
    }
    add(f, *placed);
    --pending;
  }
  for (FaceDetection* f : postponed) {
    report(observer, pending);
    auto placed = ExtendWithFaceDetection(ctx, true, translations, model, *f);
    if (!placed) return Fail(Wrap(placed.error(), "failed to extend with deferred face detection"));
    add(*f, *placed);
    --pending;
  }

  std::vector<Cluster> out;
  out.reserve(byId.size());
  for (auto& [id, c] : byId) out.push_back(std::move(c));
  return out;
}

std::unique_ptr<DBScanClusterBuilder> NewDBScanClusterBuilder(int minDensity, double threshold, db::Repo& repo,
                                                              slog::Logger logger) {
  return std::make_unique<DBScanClusterBuilder>(minDensity, threshold, repo, std::move(logger));
}

}  // namespace orvanta::search::face
