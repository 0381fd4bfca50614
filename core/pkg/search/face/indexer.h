// The face indexer (ID 4, "face", uses AI): finds the faces of one medium, has the good ones
// embedded and stores every face with its box, for face clustering to group into persons. It
// never returns a label; the index service's placeholder of type 4 marks a medium as done.
//
// A medium that already has faces of the detector's model (model or -model) is done: its faces
// carry persons, exclusions and thumbnails and are kept as they are, and no model runs. (A
// reset of the search index sends every medium through here again.)
//
// The picture of a photo with a local reference is its original at full size ("orig"). When the
// original cannot be opened or decoded (WARN "Failed to get original reader" / "Error decoding
// original image"), and for any other medium, it is the "1920le" representation from the
// thumbnail provider, which may download it. Both are decoded upright by the resizer's rule, so
// the boxes of "orig" and "1920le" share one frame. The original's reader is released when the
// call ends.
//
// When detection finds no face, nothing is stored and there is no error. Otherwise the good
// faces (in the detector's order) are embedded and stored with model Model(), then the
// low-quality ones with 128 zeros and model -Model(), each with the representation the picture
// came from, all in one transaction (db::Repo::InsertFaceRecognitions): a failure stores none
// of them, and faces stored meanwhile by another run are kept instead.
//
// In debug mode (the detector's IsDebugModeSet) the detections are then drawn on the same
// representation into <cache>/face on a thread the indexer owns, after the call returns;
// failures there are logged at WARN "could not save debug image with face detections".
//
// Errors: "could not look up faces of medium: %w", "could not get image path", "could not open
// image: %w", "could not decode image: %w", "could not recognize face: %w", "could not generate
// face embeddings: %w", "number of embeddings (%d) does not match number of recognitions (%d)",
// "could not insert face recognition: %w".
//
// Ownership and shutdown: the service container builds the indexer and hands it out shared
// (NewFaceIndexer); its drawing threads use the collaborators, so it holds them shared. Close()
// starts no more drawings, lets those started run to their end (their files are on hand) and
// joins their threads; when it returns every drawing thread has ended. It is idempotent and may
// be called from any thread but a drawing thread, also from two at once (the second waits for
// the first); the destructor calls it.
//
// Unavailable is the models check given at construction (none: the models count as present):
// without the detector's and the embedder's models no medium can be indexed.
//
// Thread safety: IndexMediaItem may run on several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/repo.h"
#include "media_cache/provider.h"
#include "media_cache/thumbnail.h"
#include "platform/platform.h"
#include "search/face/embed.h"
#include "search/face/recognize.h"
#include "search/indexer.h"
#include "utils/executor.h"
#include "utils/slog.h"

namespace orvanta::search::face {

class FaceIndexer final : public search::Indexer {
 public:
  FaceIndexer(std::shared_ptr<db::Repo> repo, std::shared_ptr<media_cache::ThumbnailProvider> thumbnailProvider,
              std::shared_ptr<platform::Platform> platform, std::shared_ptr<FaceRecognizer> faceRecognizer,
              std::shared_ptr<FaceEmbedder> faceEmbedder, std::shared_ptr<media_cache::Provider> provider,
              slog::Logger logger, std::function<Error()> modelsCheck = nullptr);
  ~FaceIndexer() override;

  int ID() const override { return search::kIndexerFace; }
  std::string Name() const override { return "face"; }
  bool UsesAI() const override { return true; }
  Error Unavailable() const override { return modelsCheck_ ? modelsCheck_() : Error(); }
  // The translations are not used.
  Result<std::vector<search::SearchLabel>> IndexMediaItem(const Context& ctx, db::Medium medium,
                                                          const i18n::Translations& translations) override;

  // Ends the debug drawings as described above; later ones are not started.
  void Close();

 private:
  void drawDebugImage(std::vector<RawFaceDetection> detections, int64_t mediaId, std::string rep);

  std::shared_ptr<db::Repo> repo_;
  std::shared_ptr<media_cache::ThumbnailProvider> thumbnailProvider_;
  std::shared_ptr<platform::Platform> platform_;
  std::shared_ptr<FaceRecognizer> faceRecognizer_;
  std::shared_ptr<FaceEmbedder> faceEmbedder_;
  std::shared_ptr<media_cache::Provider> provider_;
  slog::Logger logger_;
  const std::function<Error()> modelsCheck_;
  Executor debugDrawings_;
};

std::shared_ptr<FaceIndexer> NewFaceIndexer(std::shared_ptr<db::Repo> repo,
                                            std::shared_ptr<media_cache::ThumbnailProvider> thumbnailProvider,
                                            std::shared_ptr<platform::Platform> platform,
                                            std::shared_ptr<FaceRecognizer> faceRecognizer,
                                            std::shared_ptr<FaceEmbedder> faceEmbedder,
                                            std::shared_ptr<media_cache::Provider> provider, slog::Logger logger,
                                            std::function<Error()> modelsCheck = nullptr);

}  // namespace orvanta::search::face
