/*
 * Cuts the detected faces out of a picture and turns each into a vector of length one. The crops
 * are made together; then each in turn is resized, in debug mode also written out as a JPEG, and
 * sent to the model, whose answer is checked and scaled. A failure at any step ends the call and
 * drops the vectors already made, so a caller never sees a partial list.
 */
#include "search/face/embed.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <vips/vips8>

#include "platform/float_array.h"
#include "platform/image_decode.h"
#include "search/face/crop.h"
#include "utils/fs.h"
#include "utils/vector.h"

namespace orvanta::search::face {
namespace {

using Clock = std::chrono::steady_clock;

// Used both for the resize and for the shape told to the model, so the bytes sent, 112 * 112 * 3 =
// 37632, agree with that shape.
constexpr int kFaceSide = 112;

slog::Attr since(Clock::time_point start) { return slog::Duration("duration", Clock::now() - start); }

// The unit vector of a model answer: its first row, which must be 128 finite values, not all
// zero, whose sum of squares is a normal single-precision number. Beyond that range the model's
// own single-precision arithmetic has overflowed or vanished (1e20 or 1e-30 everywhere, say):
// such answers tell faces apart by nothing, and scaled to unit length they would all land on
// one point and make one bogus person.
Result<std::vector<float>> unitVector(const platform::FloatRows& rows) {
  if (rows.empty()) return Fail(Error("the model returned no rows"));
  // A copy, because the rows are const and NormalizeVector works in place.
  std::vector<float> row = rows.front();
  if (row.size() != kFaceVectorLength) {
    return Fail(Errorf("expected {} values, got {}", kFaceVectorLength, row.size()));
  }
  // Squares of floats neither overflow nor vanish in double (the largest is about 1.2e77), so a
  // sum of exactly 0 means that each value is zero.
  double sum = 0;
  for (size_t i = 0; i < row.size(); i++) {
    if (!std::isfinite(row[i])) return Fail(Errorf("value {} is not finite", i));
    sum += double(row[i]) * double(row[i]);
  }
  if (sum == 0) return Fail(Error("every value is zero"));
  // The bounds, about 1.2e-38 and 3.4e38, apply to the sum of squares, while the message gives its
  // root: 128 values of 1e20 sum to 1.28e42 and are reported as 1.13137e+21.
  if (sum < std::numeric_limits<float>::min() || sum > std::numeric_limits<float>::max()) {
    return Fail(Errorf("vector length {:g} is out of range", std::sqrt(sum)));
  }
  NormalizeVector(row);
  return row;
}

}  // namespace

Error writeImgToFile(const RGBAView& image, const std::string& folder, int64_t mediaId, int faceIndex) {
  if (Error err = MakeFolders(folder, 0700)) return Wrap(err, "could not create destination directory");
  std::vector<uint8_t> jpeg;
  try {
    platform::InitVips();
    std::vector<uint8_t> rgb = ImgToRGBBytes(image);
    // libvips reads these pixels in place rather than copying them, so rgb has to outlive im.
    vips::VImage im = vips::VImage::new_from_memory(rgb.data(), rgb.size(), image.width, image.height, 3,
                                                    VIPS_FORMAT_UCHAR);
    // The blob belongs to this function: its bytes are copied into jpeg before the unref gives
    // them up.
    VipsBlob* blob = im.jpegsave_buffer(vips::VImage::option()->set("Q", 100));
    size_t len = 0;
    const auto* data = static_cast<const uint8_t*>(vips_blob_get(blob, &len));
    jpeg.assign(data, data + len);
    vips_area_unref(VIPS_AREA(blob));
  } catch (const vips::VError& e) {
    return Error(std::string("jpeg encode: ") + e.what());
  }
  const std::string path = fmt::format("{}/face_{}_{}.jpg", folder, mediaId, faceIndex);
  std::string_view bytes(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  if (Error err = WriteFileAtomic(path, bytes, 0600)) return Wrap(err, "could not create destination file");
  return {};
}

Result<std::vector<std::vector<float>>> FaceEmbedder::GenerateEmbeddings(const Context&, const RGBAView& image,
                                                                        std::span<const RawFaceDetection> faces,
                                                                        int64_t mediaId) {
  std::vector<std::vector<float>> vectors;
  if (faces.empty()) return vectors;
  Clock::time_point start = Clock::now();
  Result<std::vector<RGBAImage>> crops = CropRotatedFacesFromImage(image, faces);
  if (!crops) return Fail(Wrap(crops.error(), "could not crop faces from image"));
  logger_.Debug("Faces cropped for embedding", slog::Int("count", int64_t(crops->size())), since(start));

  // Runs over the crops, so the result has as many vectors as there were crops; FaceIndexer
  // compares that with its own count.
  for (size_t i = 0; i < crops->size(); i++) {
    const auto idx = static_cast<int64_t>(i);
    start = Clock::now();
    Result<RGBAImage> face = ResizeForML((*crops)[i].View(), kFaceSide);
    if (!face) return Fail(Wrap(face.error(), "could not resize face crop"));
    logger_.Debug("Face resized for embedding", slog::Int("faceIdx", idx), since(start));

    if (debugMode_) {
      Result<std::string> cache = platform_->CacheDirectory();
      if (!cache) return Fail(Wrap(cache.error(), "could not get cache directory"));
      if (Error err = writeImgToFile(face->View(), *cache + "/face/embedding_crops", mediaId, int(i))) {
        return Fail(Wrap(err, "could not write face image to file"));
      }
    }

    // Restarted after the debug file is written, to keep that cost out of the logged model time.
    start = Clock::now();
    std::shared_ptr<AsyncDataTask> task = platform_->RunOnnxModel(
        "facenet", ImgToRGBBytes(face->View()), platform::NewIntegerList({kFaceSide, kFaceSide, 3}));
    // The result is read right after this returns, with no wait in between, so StartTask must not
    // return before the run has ended.
    if (Error err = task->StartTask()) {
      return Fail(Wrap(err, fmt::format("failed to start embedding task via ONNX for face {}", i)));
    }
    logger_.Debug("Embedding task finished", slog::Int("faceIdx", idx), since(start));

    Result<platform::FloatRows> rows = platform::DecodeFloatsArray(task->Result());
    Result<std::vector<float>> vec = rows ? unitVector(*rows) : Fail(rows.error());
    if (!vec) return Fail(Wrap(vec.error(), fmt::format("failed to decode embedding results for face {}", i)));
    vectors.push_back(std::move(*vec));
  }
  return vectors;
}

}  // namespace orvanta::search::face
