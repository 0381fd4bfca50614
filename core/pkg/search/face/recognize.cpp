#include "search/face/recognize.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "search/face/image_processing.h"

namespace orvanta::search::face {
namespace {

using Clock = std::chrono::steady_clock;

constexpr float kMinConfidence = 0.5f;
constexpr float kGoodConfidence = 0.8f;
constexpr double kMinAspect = 0.4, kMaxAspect = 1.0;
constexpr double kMinPixels = 112;
constexpr int64_t kMinSharpness = 600;

slog::Attr since(Clock::time_point start) { return slog::Duration("duration", Clock::now() - start); }

// Whether the pose looks frontal enough: the eyes far enough apart for the box and the nose
// between them along the eye line.
bool sideways(const RawFaceDetection& d) {
  const RelativePoint& l = d.Landmarks.EyeLeft;
  const RelativePoint& r = d.Landmarks.EyeRight;
  const double halfWidth = (d.Rectangle.Max.X - d.Rectangle.Min.X) / 2;
  if (std::hypot(r.X - l.X, r.Y - l.Y) < 0.25 * halfWidth) return true;
  const double a = std::atan2(r.Y - l.Y, r.X - l.X);
  const RelativePoint m{(l.X + r.X) / 2, (l.Y + r.Y) / 2};
  auto along = [&](const RelativePoint& p) {
    return (p.X - m.X) * std::cos(-a) - (p.Y - m.Y) * std::sin(-a) + m.X;
  };
  return along(l) > along(d.Landmarks.Nose) || along(d.Landmarks.Nose) > along(r);
}

// The image spans 0..w across and 0..h down (relative units).
bool outsideImage(const RelativeRectangle& r, double w, double h) {
  return std::max(r.Min.X, r.Max.X) <= 0 || std::min(r.Min.X, r.Max.X) >= w ||
         std::max(r.Min.Y, r.Max.Y) <= 0 || std::min(r.Min.Y, r.Max.Y) >= h;
}

RelativePoint clampToImage(RelativePoint p, double w, double h) {
  return {std::clamp(p.X, 0.0, w), std::clamp(p.Y, 0.0, h)};
}

void clampToImage(RawFaceDetection& d, double w, double h) {
  d.Rectangle = {clampToImage(d.Rectangle.Min, w, h), clampToImage(d.Rectangle.Max, w, h)};
  FacialLandmarks& l = d.Landmarks;
  for (RelativePoint* p : {&l.EyeLeft, &l.EyeRight, &l.Nose, &l.MouthLeft, &l.MouthRight}) *p = clampToImage(*p, w, h);
}

}  // namespace

std::vector<RawFaceDetection> DetectionsFromRows(const platform::FloatRows& rows, const RGBAView& image, int side,
                                                 bool debugMode, const slog::Logger& logger) {
  const double S = side;
  const double longer = std::max(image.width, image.height);
  const double scale = longer / S;
  // The image in relative units; an image without pixels holds no box.
  const double imageW = longer > 0 ? image.width / longer : 0, imageH = longer > 0 ? image.height / longer : 0;
  std::vector<RawFaceDetection> out;
  for (const std::vector<float>& row : rows) {
    auto invalid = [&] {
      logger.Warn("Invalid detection result", slog::String("result", fmt::format("[{}]", fmt::join(row, " "))));
    };
    // A value that is no number would pass every test below (each comparison with it is false).
    if (row.size() < 16 || !std::all_of(row.begin(), row.begin() + 15, [](float v) { return std::isfinite(v); })) {
      invalid();
      continue;
    }
    if (row[4] < kMinConfidence) continue;
    RawFaceDetection d;
    auto point = [&](size_t i) { return RelativePoint{row[i] / S, row[i + 1] / S}; };
    d.Landmarks = {point(5), point(7), point(9), point(11), point(13)};
    const RelativePoint centre = point(0);
    const double halfW = row[2] / (2 * S), halfH = row[3] / (2 * S);
    d.Rectangle = {{centre.X - halfW, centre.Y - halfH}, {centre.X + halfW, centre.Y + halfH}};
    d.Confidence = row[4];
    if (outsideImage(d.Rectangle, imageW, imageH)) {
      invalid();
      continue;
    }

    // What the detector placed beyond the image is held at its edge before the box is judged, so
    // that the tests, crops, measures, drawings and the stored box all see the part within the
    // picture: a box far larger than the picture is judged as the picture it covers.
    const RelativeRectangle detected = d.Rectangle;
    clampToImage(d, imageW, imageH);
    // The detector's own size while a side lies within the picture, the held one otherwise.
    auto pixels = [&](double held, double given, bool kept) { return kept ? given * scale : held * longer; };
    const double pixelW = pixels(d.Rectangle.Max.X - d.Rectangle.Min.X, row[2],
                                 d.Rectangle.Min.X == detected.Min.X && d.Rectangle.Max.X == detected.Max.X);
    const double pixelH = pixels(d.Rectangle.Max.Y - d.Rectangle.Min.Y, row[3],
                                 d.Rectangle.Min.Y == detected.Min.Y && d.Rectangle.Max.Y == detected.Max.Y);

    RejectionReason reason;
    auto fail = [&](const char* why) {
      d.LowQuality = true;
      reason = why;
    };
    if (row[4] < kGoodConfidence) fail("conf");
    const double aspect = pixelW / pixelH;
    if (aspect < kMinAspect || aspect > kMaxAspect) fail("asp_ratio");
    if (pixelW < kMinPixels || pixelH < kMinPixels) fail("abs_size");
    if ((debugMode || !d.LowQuality) && sideways(d)) fail("sideways");
    if (debugMode || !d.LowQuality) {
      std::vector<RGBAView> crops = CropFacesFromImage(image, std::span(&d.Rectangle, 1));
      CropMeasure m = MeasureFaceCrop(crops.front());
      d.LaplacianVar = m.Sharpness;
      d.CountDark = m.DarkShare;
      d.CountBright = m.BrightShare;
      if (m.Sharpness < kMinSharpness) fail("blur");
    }
    if (debugMode) d.rejectionReason = reason;
    out.push_back(d);
  }
  return out;
}

Result<std::vector<RawFaceDetection>> Yolov5FaceRecognizer::RecognizeFace(const Context&, const RGBAView& image) {
  const int side = ScaledImageSize();
  Clock::time_point start = Clock::now();
  Result<RGBAImage> square = ResizeForML(image, side);
  if (!square) return Fail(Wrap(square.error(), "failed to resize image"));
  logger_.Debug("Image prepared for ML", since(start));

  start = Clock::now();
  std::shared_ptr<AsyncDataTask> task =
      platform_->RunOnnxModel("yolov5s", ImgToRGBBytes(square->View()), platform::NewIntegerList({side, side, 3}));
  if (Error err = task->StartTask()) return Fail(Wrap(err, "failed to start detection task via ONNX"));
  logger_.Debug("Detection task finished", since(start));

  start = Clock::now();
  Result<platform::FloatRows> rows = platform::DecodeFloatsArray(task->Result());
  if (!rows) return Fail(Wrap(rows.error(), "failed to decode detection results"));
  if (rows->empty()) return std::vector<RawFaceDetection>{};
  logger_.Debug("Detection results decoded", since(start));
  return DetectionsFromRows(*rows, image, side, debugMode_, logger_);
}

}  // namespace orvanta::search::face
