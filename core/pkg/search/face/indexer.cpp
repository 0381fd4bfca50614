/*
 * Finds the faces of one medium and stores them with their vectors. IndexMediaItem skips a medium
 * already stored for the current model, takes the original picture or else a thumbnail, detects
 * the faces, has the good ones embedded and inserts good and poor ones together. In debug mode a
 * drawing of the detections is then handed to debugDrawings_, to run apart from the call until
 * Close has waited for it. Results go to the repository: the label list returned is empty on every
 * success.
 */
#include "search/face/indexer.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/image_decode.h"
#include "search/face/debug.h"
#include "utils/file_name.h"
#include "utils/reader.h"

namespace orvanta::search::face {
namespace {

// Length of the zero vectors stored for poor faces, the same as that of the embedder's vectors.
constexpr size_t kEmbeddingLength = 128;

// Decoded upright (the resizer's rule) into RGBA; libvips' text on failure.
Result<RGBAImage> decodeUpright(Reader& source, std::string_view type, const slog::Logger& logger) {
  auto decoded = platform::readAndDecode(source, type, logger);
  if (!decoded) return Fail(decoded.error());
  return platform::ToRGBAImage(*decoded);
}

// Releases the original's reader when the call ends.
struct releaseOnExit {
  std::unique_ptr<media::ReadCloserWithSize> reader;
  // The reader is null when no original was opened. A destructor cannot return an error, so the
  // one from Release is dropped.
  ~releaseOnExit() {
    if (reader) (void)reader->Release();
  }
};

}  // namespace

FaceIndexer::FaceIndexer(std::shared_ptr<db::Repo> repo,
                         std::shared_ptr<media_cache::ThumbnailProvider> thumbnailProvider,
                         std::shared_ptr<platform::Platform> platform, std::shared_ptr<FaceRecognizer> faceRecognizer,
                         std::shared_ptr<FaceEmbedder> faceEmbedder, std::shared_ptr<media_cache::Provider> provider,
                         slog::Logger logger, std::function<Error()> modelsCheck)
    : repo_(std::move(repo)),
      thumbnailProvider_(std::move(thumbnailProvider)),
      platform_(std::move(platform)),
      faceRecognizer_(std::move(faceRecognizer)),
      faceEmbedder_(std::move(faceEmbedder)),
      provider_(std::move(provider)),
      logger_(std::move(logger)),
      modelsCheck_(std::move(modelsCheck)) {}

// Pending drawings hold a bare this and read the members, so they have to end before the members
// go.
FaceIndexer::~FaceIndexer() { Close(); }

std::shared_ptr<FaceIndexer> NewFaceIndexer(std::shared_ptr<db::Repo> repo,
                                            std::shared_ptr<media_cache::ThumbnailProvider> thumbnailProvider,
                                            std::shared_ptr<platform::Platform> platform,
                                            std::shared_ptr<FaceRecognizer> faceRecognizer,
                                            std::shared_ptr<FaceEmbedder> faceEmbedder,
                                            std::shared_ptr<media_cache::Provider> provider, slog::Logger logger,
                                            std::function<Error()> modelsCheck) {
  return std::make_shared<FaceIndexer>(std::move(repo), std::move(thumbnailProvider), std::move(platform),
                                       std::move(faceRecognizer), std::move(faceEmbedder), std::move(provider),
                                       std::move(logger), std::move(modelsCheck));
}

void FaceIndexer::Close() {
  debugDrawings_.Close();
}

Result<std::vector<search::SearchLabel>> FaceIndexer::IndexMediaItem(const Context& ctx, db::Medium medium,
                                                                     const i18n::Translations&) {
  std::vector<search::SearchLabel> none;
  const int64_t model = faceRecognizer_->Model();
  // Asked first, to spare decoding and inference on a medium already done. Another call may still
  // store the faces between this and the insert, which reports that case by itself.
  auto stored = repo_->HasFaceRecognitions(ctx, medium.ID, model);
  if (!stored) return Fail(Wrap(stored.error(), "could not look up faces of medium"));
  if (*stored) {
    logger_.Debug("faces of medium already stored", slog::Int64("id", medium.ID));
    return none;
  }

  // The picture.
  std::optional<RGBAImage> image;
  std::string rep;
  releaseOnExit original;
  // Trouble with the original is only logged: image then stays empty and the thumbnail below is
  // tried.
  if (medium.Type == 0 && medium.LocalReference) {
    logger_.Info("Using local reference");
    auto reader = provider_->GetOriginalReader(*medium.LocalReference);
    if (!reader) {
      logger_.Warn("Failed to get original reader", slog::Err(reader.error()));
    } else {
      original.reader = std::move(*reader);
      auto decoded = decodeUpright(*original.reader, LowerExtension(*medium.LocalReference), logger_);
      if (!decoded) {
        logger_.Warn("Error decoding original image", slog::Err(decoded.error()));
      } else {
        image = std::move(*decoded);
        // Stored with each face, and later names the picture to draw on.
        rep = "orig";
      }
    }
  }
  if (!image) {
    logger_.Info("Using medium representation");
    auto path = thumbnailProvider_->GetThumbnailPath(ctx, medium.ID, "1920le");
    if (!path) return Fail(Error("could not get image path"));
    auto file = FileReader::Open(*path);
    if (!file) return Fail(Wrap(file.error(), "could not open image"));
    auto decoded = decodeUpright(*file, LowerExtension(*path), logger_);
    if (!decoded) return Fail(Wrap(decoded.error(), "could not decode image"));
    image = std::move(*decoded);
    rep = "1920le";
  }

  // Detection.
  auto detections = faceRecognizer_->RecognizeFace(ctx, image->View());
  if (!detections) return Fail(Wrap(detections.error(), "could not recognize face"));
  // Returns ahead of the insert, so for a picture without faces this run stores nothing.
  if (detections->empty()) return none;

  std::vector<RawFaceDetection> good, poor;
  // Both lists keep the detector's order; the vectors are matched to good by index.
  for (const RawFaceDetection& d : *detections) (d.LowQuality ? poor : good).push_back(d);
  logger_.Info(fmt::format("Found {}/{} faces in {}", good.size(), detections->size(), medium.FileName));

  // Vectors of the good faces.
  auto embeddings = faceEmbedder_->GenerateEmbeddings(ctx, image->View(), good, medium.ID);
  if (!embeddings) return Fail(Wrap(embeddings.error(), "could not generate face embeddings"));
  // With only poor faces, good is empty, the embedder returns no vectors without running the
  // model, and 0 equals 0: the poor faces are still stored. With too few vectors the loop below
  // would read past their end.
  if (embeddings->size() != good.size()) {
    return Fail(Errorf("number of embeddings ({}) does not match number of recognitions ({})", embeddings->size(),
                       good.size()));
  }

  // Every face of the medium in one transaction.
  std::vector<db::FaceRecognition> faces;
  faces.reserve(detections->size());
  for (size_t i = 0; i < good.size(); ++i) faces.push_back({good[i].Rectangle, std::move((*embeddings)[i]), model, rep});
  for (const RawFaceDetection& d : poor) {
    // Poor faces are not embedded: zeros fill the vector, and the negated model number sets them
    // apart, so with model 3 they are stored under -3.
    faces.push_back({d.Rectangle, std::vector<float>(kEmbeddingLength, 0.0f), -int64_t(model), rep});
  }
  auto inserted = repo_->InsertFaceRecognitions(ctx, medium.ID, model, faces);
  if (!inserted) return Fail(Wrap(inserted.error(), "could not insert face recognition"));
  if (!*inserted) logger_.Debug("faces of medium stored meanwhile, kept", slog::Int64("id", medium.ID));

  // The debug drawing, after the call.
  if (faceRecognizer_->IsDebugModeSet()) drawDebugImage(std::move(*detections), medium.ID, rep);
  return none;
}

void FaceIndexer::drawDebugImage(std::vector<RawFaceDetection> detections, int64_t mediaId, std::string rep) {
  // May run after the call has returned, so it owns its data; only this is borrowed, and the
  // destructor's Close keeps that valid.
  auto draw = [this, detections = std::move(detections), mediaId, rep = std::move(rep)](const Context&) {
    // The files are on hand (the call just read them): the drawing runs to its end, and
    // Close waits for it rather than cutting it off.
    Error err = [&]() -> Error {
      auto cache = platform_->CacheDirectory();
      if (!cache) return Wrap(cache.error(), "could not get cache directory");
      // The caller's context may be over by now, so a fresh one is used. The path asked for is
      // that of the representation the faces were found in.
      auto path = thumbnailProvider_->GetThumbnailPath(Context::Background(), mediaId, rep);
      if (!path) return Error("could not get thumbnail path");
      return DrawFaceDetections(detections, *path, *cache + "/face");
    }();
    if (err) logger_.Warn("could not save debug image with face detections", slog::Err("error", err));
  };
  // A drawing that cannot be started is only logged, like one that fails: the faces have already
  // been through the insert by then.
  if (Error err = debugDrawings_.Go("face debug image", std::move(draw)); err) {
    logger_.Warn("could not save debug image with face detections", slog::Err("error", err));
  }
}

}  // namespace orvanta::search::face
