// Grouping faces into persons by density.
//
// A face with at least minDensity - 1 other faces within the threshold is a core point; a
// cluster grows from a core point to every face it reaches through core points, and a face no
// cluster reaches stays unclustered. Two modes:
//   - the full build (BuildCluster, over DBScanCluster): every vector in memory, pairs compared
//     by squared distance against thresholdSquared;
//   - the incremental mode (ExtendClustering): faces not yet in a cluster are placed into the
//     stored clustering through the repository's nearest-neighbour queries, which take the
//     plain L2 threshold and keep excluded clusters out; new dense groups become clusters named
//     by the translation of "Unnamed". Each assignment is written as it is made, so a run cut
//     short keeps what it wrote.
//
// Progress goes to an IndexObserver (may be null) as "finding clusters for face..." with the
// number of faces left. Runs on the caller's thread; the builder is immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "search/face/recognize.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/model_image.h"
#include "utils/slog.h"

namespace orvanta::db {
class Repo;
}
namespace orvanta::i18n {
class Translations;
}

namespace orvanta::search::face {

inline constexpr std::string_view kFindingClustersLabel = "finding clusters for face...";

// The progress of a clustering run.
class IndexObserver {
 public:
  virtual ~IndexObserver() = default;
  virtual void SetPending(std::string_view label, int64_t pending) = 0;
};

class Point {
 public:
  virtual ~Point() = default;
  virtual double DistanceTo(const Point& other) const = 0;
  virtual bool IsCorePoint() const = 0;
  virtual int64_t Name() const = 0;
  virtual void SetCorePoint(bool core) = 0;
};

// One stored face as a clustering point.
struct FaceDetection final : Point {
  int64_t Id = 0;
  int64_t MediaId = 0;
  RelativeRectangle Rectangle;
  float Confidence = 0;
  FaceRecognizerModelType Model = 0;  // negative: the face has no vector
  std::string Representation;         // the representation the box was measured on
  std::vector<float> Embedding;
  bool CorePoint = false;

  // The squared Euclidean distance over this face's vector (SquaredEuclideanDistance of
  // utils/vector.h: differences in 32-bit floats, squared and summed in 64 bits). `other` must
  // be a FaceDetection with a vector at least as long (else std::invalid_argument).
  double DistanceTo(const Point& other) const override;
  bool IsCorePoint() const override { return CorePoint; }
  int64_t Name() const override { return Id; }
  void SetCorePoint(bool core) override { CorePoint = core; }
};

// A cluster of one run: its faces, the library id (0 while unsaved) and whether the run made it.
struct Cluster {
  std::vector<FaceDetection> Faces;
  int64_t Id = 0;
  bool isNew = false;
};

// max(2, trunc(ln(n) * log10(e)) + 1): the decimal digits of n, at least 2.
int DefaultMinDensity(int64_t n);
// 1 / (5 + log2(n)) + 0.598.
double DefaultThreshold(int64_t n);

// Every point but p itself (by Name), in list order, within thresholdSquared of p.
std::vector<Point*> findNeighbours(const Point& p, const std::vector<Point*>& points, double thresholdSquared);

// DBSCAN over the points in list order: the clusters (lists of points) in the order of their
// first core point, with the core marks set on the points. A border point reachable from two
// clusters stays with the first. The context is checked before each point; cancelled, it
// returns the context's error and no clusters. Logs "processing points", "Processed %d/%d" and
// "finished processing points" at INFO on the process's default logger.
Result<std::vector<std::vector<Point*>>> DBScanCluster(const Context& ctx, int minDensity,
                                                       const std::vector<Point*>& points, IndexObserver* observer,
                                                       double thresholdSquared);

// Where ExtendWithFaceDetection put a face.
struct Placement {
  bool postponed = false;  // not dense, first pass: nothing changed
  bool isNew = false;      // the cluster was made for it
  int64_t clusterId = 0;   // 0: left unclustered
};

// Made for one clustering run and used within it (ClusterService makes one per run), so it is
// no service of the container: it holds the repository by reference, and the caller's
// repository outlives the run.
class DBScanClusterBuilder {
 public:
  DBScanClusterBuilder(int minDensity, double threshold, db::Repo& repo, slog::Logger logger);

  int MinDensity() const { return minDensity_; }
  double Threshold() const { return threshold_; }

  // The full build over the caller's faces (their core marks are set): clusters with Id 0 and
  // isNew true, in DBScanCluster's order.
  Result<std::vector<Cluster>> BuildCluster(const Context& ctx, std::vector<FaceDetection>& faces,
                                            IndexObserver* observer) const;

  // Places faces that are in no cluster: dense faces (minDensity reached among the stored faces
  // of the model within the threshold, excluded clusters left out) in a first pass, the others
  // in a second, so that they can attach to core points placed in the same run. Returns the
  // clusters that received faces (in no particular order), each with the faces placed into it
  // (their core marks as written). The context is checked before each face of the first pass.
  // Errors: "failed to extend with face detection: %w", "failed to extend with deferred face
  // detection: %w", or the context's.
  Result<std::vector<Cluster>> ExtendClustering(const Context& ctx, std::vector<FaceDetection>& faces,
                                                const i18n::Translations& translations, IndexObserver* observer,
                                                FaceRecognizerModelType model) const;

  // Places one face: the cluster of the nearest neighbour that is in a cluster and either core
  // or reached by a dense face; else the cluster of the nearest core face within the threshold;
  // else, for a dense face, a new cluster. The face is then assigned with core = dense. A face
  // that is not dense is postponed in the first pass (deferred false). Errors: the neighbour
  // query's unchanged, "failed to get closest faces with cluster from db: %w", "could not insert
  // cluster: %w", "could not set cluster for face embedding: %w".
  Result<Placement> ExtendWithFaceDetection(const Context& ctx, bool deferred, const i18n::Translations& translations,
                                            FaceRecognizerModelType model, FaceDetection& face) const;

 private:
  int minDensity_;
  double threshold_;
  double thresholdSquared_;
  db::Repo& repo_;
  slog::Logger logger_;
};

std::unique_ptr<DBScanClusterBuilder> NewDBScanClusterBuilder(int minDensity, double threshold, db::Repo& repo,
                                                              slog::Logger logger);

}  // namespace orvanta::search::face
