// Face detection: the faces of one decoded image, each with a box, five landmarks and the
// quality tests that decide whether it is embedded.
//
// Geometry is relative to the letterbox square the image is scaled into: both axes are divided by
// the image's longer side, so a landscape image spans 0..1 across and 0..height/width down.
//
// Thread safety: a recognizer is read-only; any number of threads may call it at once (the ONNX
// runner serialises the inferences).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/float_array.h"
#include "platform/platform.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/model_image.h"
#include "utils/slog.h"

namespace orvanta::search::face {

// The detector-and-embedder pair that produced a face; faces stored without a vector carry the
// negated type.
using FaceRecognizerModelType = int;
inline constexpr FaceRecognizerModelType kYolov5MobileFacenet = 1;

// The last quality test a face failed: "conf", "asp_ratio", "abs_size", "sideways", "blur"
// ("oex" and "uex" name exposure tests that never mark a face).
using RejectionReason = std::string;

struct FacialLandmarks {
  RelativePoint EyeLeft;
  RelativePoint EyeRight;
  RelativePoint Nose;
  RelativePoint MouthLeft;
  RelativePoint MouthRight;
};

struct RawFaceDetection {
  RelativeRectangle Rectangle;
  float Confidence = 0;
  FacialLandmarks Landmarks;
  // Not to be embedded.
  bool LowQuality = false;
  // Filled only in debug mode: the last failed test, empty when all passed.
  std::optional<RejectionReason> rejectionReason;
  // Sharpness of the face crop and the shares of dark and bright samples in it (0..1); all 0
  // when the crop was not measured.
  int64_t LaplacianVar = 0;
  double CountBright = 0;
  double CountDark = 0;
};

class FaceRecognizer {
 public:
  virtual ~FaceRecognizer() = default;
  virtual bool IsDebugModeSet() const = 0;
  virtual FaceRecognizerModelType Model() const = 0;
  // The detections in the model's row order, low-quality ones included. The context is not
  // consulted: a run cannot be cancelled part-way.
  virtual Result<std::vector<RawFaceDetection>> RecognizeFace(const Context& ctx, const RGBAView& image) = 0;
  // The side of the square the image is letterboxed into.
  virtual int ScaledImageSize() const = 0;
};

// The model "yolov5s" run through the platform's RunOnnxModel on the 640 x 640 letterbox.
// Errors: "failed to resize image: <cause>" (an image without pixels), "failed to start
// detection task via ONNX: <cause>", "failed to decode detection results: <cause>". Logs "Image
// prepared for ML", "Detection task finished" and "Detection results decoded" at DEBUG with
// "duration".
class Yolov5FaceRecognizer final : public FaceRecognizer {
 public:
  Yolov5FaceRecognizer(std::shared_ptr<platform::Platform> platform, slog::Logger logger, bool debugMode)
      : platform_(std::move(platform)), logger_(std::move(logger)), debugMode_(debugMode) {}

  bool IsDebugModeSet() const override { return debugMode_; }
  FaceRecognizerModelType Model() const override { return kYolov5MobileFacenet; }
  Result<std::vector<RawFaceDetection>> RecognizeFace(const Context& ctx, const RGBAView& image) override;
  int ScaledImageSize() const override { return 640; }

 private:
  std::shared_ptr<platform::Platform> platform_;
  slog::Logger logger_;
  bool debugMode_;
};

// The detector's rows (pixels of the side x side input) as detections of image, in row order:
//   - a row of fewer than 16 values, or with a value among its first 15 that is not finite:
//     WARN "Invalid detection result" with "result", skipped;
//   - confidence (index 4) below 0.5: dropped;
//   - box from the centre (0, 1) and size (2, 3), landmarks from 5..14, all divided by side;
//     a box that shares no area with the image: WARN "Invalid detection result", skipped;
//   - the box and the landmarks clamped to the image (0..width / L across, 0..height / L down);
//     every test and everything after sees the clamped ones, so a box far larger than the
//     picture is judged as the part of the picture it covers;
//   - quality tests in order, each failing one marking the face and replacing the reason:
//     confidence below 0.8 "conf"; aspect ratio of the pixel size (s = longer side / side; the
//     detector's own size for a side that the clamp left as it was) outside 0.4..1.0
//     "asp_ratio"; a pixel side below 112 "abs_size";
//   - in debug mode or while the face is good: eye distance below an eighth of the box width, or
//     the nose not between the eyes along the eye line, "sideways";
//   - in debug mode or while still good: the crop of the box measured (MeasureFaceCrop),
//     sharpness below 600 "blur".
// No suppression of overlapping boxes.
std::vector<RawFaceDetection> DetectionsFromRows(const platform::FloatRows& rows, const RGBAView& image, int side,
                                                 bool debugMode, const slog::Logger& logger);

}  // namespace orvanta::search::face
