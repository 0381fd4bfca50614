// Face vectors: each good face of an image cut out upright, letterboxed to 112 x 112 and run
// through the model "facenet"; the first output row, scaled to unit length, is the face's
// vector (128 values).
//
// Thread safety: an embedder is read-only; any number of threads may call it at once (the ONNX
// runner serialises the inferences). Debug files of two calls never share a name while their
// media ids differ.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "search/face/recognize.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/model_image.h"
#include "utils/slog.h"

namespace orvanta::search::face {

class FaceEmbedder {
 public:
  FaceEmbedder(std::shared_ptr<platform::Platform> platform, slog::Logger logger, bool debugMode)
      : platform_(std::move(platform)), logger_(std::move(logger)), debugMode_(debugMode) {}

  // One unit-length vector per face, in order, or the first failure and no vectors:
  //   "could not crop faces from image: <cause>"
  //   "could not resize face crop: <cause>"
  //   "could not get cache directory: <cause>", "could not write face image to file: <cause>"
  //     (debug mode: each 112 x 112 face as "face_<mediaId>_<i>.jpg" in <cache>/face/embedding_crops)
  //   "failed to start embedding task via ONNX for face <i>: <cause>"
  //   "failed to decode embedding results for face <i>: <cause>", also for an answer without
  //     rows or a first row that is not 128 finite values, is all zeros, or whose length lies
  //     outside what single precision can square (about 1.1e-19 to 1.8e19): "vector length <g>
  //     is out of range", an answer the model's arithmetic overflowed or lost
  // Vectors are scaled to unit length in double precision.
  // No faces: no vectors, and the model is not run. The context is not consulted. Logs "Faces
  // cropped for embedding" ("count", "duration"), "Face resized for embedding" and "Embedding
  // task finished" ("faceIdx", "duration") at DEBUG.
  Result<std::vector<std::vector<float>>> GenerateEmbeddings(const Context& ctx, const RGBAView& image,
                                                             std::span<const RawFaceDetection> faces, int64_t mediaId);

 private:
  std::shared_ptr<platform::Platform> platform_;
  slog::Logger logger_;
  bool debugMode_;
};

// Writes image as a JPEG of quality 100 to <folder>/face_<mediaId>_<faceIndex>.jpg (folders 0700,
// the file 0600, through a temporary file): "could not create destination directory: <cause>",
// "could not create destination file: <cause>", or the encoder's error.
Error writeImgToFile(const RGBAView& image, const std::string& folder, int64_t mediaId, int faceIndex);

}  // namespace orvanta::search::face
