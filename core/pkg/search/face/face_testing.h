// Test support for the face code: pictures painted pixel by pixel, detector answers painted into
// a picture's first bytes for the models of testing/make_onnx_models.py, desktop platforms
// running those models, and closing a service from two threads at once while its work waits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ml/onnx_models_testing.h"
#include "ml/onnx_runner.h"
#include "platform/desktop_platform.h"
#include "search/face/recognize.h"
#include "utils/gate_testing.h"
#include "utils/model_image.h"
#include "utils/slog.h"

namespace orvanta::search::face::face_testing {

struct Colour {
  uint8_t r, g, b;
};

inline void Fill(RGBAImage& im, int x0, int y0, int x1, int y1, Colour c) {
  for (int y = std::max(0, y0); y < std::min(im.Height(), y1); y++) {
    for (int x = std::max(0, x0); x < std::min(im.Width(), x1); x++) {
      uint8_t* p = im.Pix() + size_t(y) * im.Stride() + size_t(x) * 4;
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = 255;
    }
  }
}

// A w x h picture of grey squares of 4 pixels in two shades: sharp everywhere.
inline RGBAImage Checkered(int w, int h) {
  RGBAImage im(w, h);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint8_t v = ((x / 4 + y / 4) % 2) ? 170 : 90;
      Fill(im, x, y, x + 1, y + 1, {v, v, v});
    }
  }
  return im;
}

inline void Disc(RGBAImage& im, double cx, double cy, double radius, Colour c) {
  for (int y = int(cy - radius) - 1; y <= int(cy + radius) + 1; y++) {
    for (int x = int(cx - radius) - 1; x <= int(cx + radius) + 1; x++) {
      if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) <= radius) Fill(im, x, y, x + 1, y + 1, c);
    }
  }
}

// Writes detector rows (16 values each, in pixels of the 640 input) into the first bytes of the
// picture's top row, as the "painted" detectors read them: value v as n = round(100 v), hi byte
// n / 256 then lo byte n % 256. The picture must be 640 pixels wide, so the letterbox copies it.
inline void PaintRows(RGBAImage& im, const std::vector<std::vector<double>>& rows) {
  if (im.Width() != 640) throw std::invalid_argument("painted rows need a picture 640 pixels wide");
  std::vector<uint8_t> bytes;
  for (const auto& row : rows) {
    for (double v : row) {
      auto n = static_cast<uint32_t>(std::lround(v * 100));
      bytes.push_back(uint8_t(n / 256));
      bytes.push_back(uint8_t(n % 256));
    }
  }
  for (size_t i = 0; i < bytes.size(); i++) im.Pix()[(i / 3) * 4 + i % 3] = bytes[i];
}

// A detector row: box centre and size, confidence, and frontal landmarks inside the box.
inline std::vector<double> Row(double cx, double cy, double w, double h, double conf) {
  return {cx,          cy,          w,           h,           conf,        cx - w / 4, cy - h / 6, cx + w / 4,
          cy - h / 6,  cx,          cy + h / 10, cx - w / 5,  cy + h / 4, cx + w / 5, cy + h / 4, 0};
}

#ifdef ORVANTA_TESTING_DIR  // set for the test binary, which runs the model script from there
// The tiny models, made once per process: <root>/<set>/<file>.
using ml::onnx_models_testing::ModelRoot;

// A desktop platform in dataDir whose runner reads the model set (none: no runner).
inline std::shared_ptr<platform::DesktopPlatform> PlatformWith(const std::string& set, const std::string& dataDir) {
  auto p = platform::NewDesktopPlatform("desktop", dataDir, slog::Logger(), false);
  if (!set.empty()) p->AttachOnnxRunner(ml::NewDefaultOnnxRunner(ModelRoot() + "/" + set));
  return p;
}
#endif

}  // namespace orvanta::search::face::face_testing

namespace orvanta::search::face::face_testing {

// The mean position of the pixels close to a colour, or {-1, -1} when there are none.
inline RelativePoint Centroid(const RGBAView& im, Colour c) {
  double sx = 0, sy = 0, n = 0;
  for (int y = 0; y < im.height; y++) {
    for (int x = 0; x < im.width; x++) {
      const uint8_t* p = im.At(x, y);
      if (std::abs(p[0] - c.r) < 60 && std::abs(p[1] - c.g) < 60 && std::abs(p[2] - c.b) < 60 && p[3] > 200) {
        sx += x + 0.5, sy += y + 0.5, n++;
      }
    }
  }
  return n == 0 ? RelativePoint{-1, -1} : RelativePoint{sx / n, sy / n};
}

// A grey w x h picture with a face centred at (cx, cy): two red eyes radius 5 whose line is
// tilted by degrees (the right eye lower for a positive angle), 60 pixels apart, 20 pixels above
// the centre. The detection's box is bw x bh around the centre; its landmarks are relative to
// the longer side.
struct PaintedFace {
  RGBAImage image;
  RawFaceDetection face;
};
inline PaintedFace TiltedFace(int w, int h, double cx, double cy, double bw, double bh, double degrees) {
  PaintedFace out{RGBAImage(w, h), {}};
  Fill(out.image, 0, 0, w, h, {128, 128, 128});
  const double a = degrees * 3.14159265358979323846 / 180, L = std::max(w, h);
  const RelativePoint mid{cx, cy - 20};
  const RelativePoint left{mid.X - 30 * std::cos(a), mid.Y - 30 * std::sin(a)};
  const RelativePoint right{mid.X + 30 * std::cos(a), mid.Y + 30 * std::sin(a)};
  Disc(out.image, left.X, left.Y, 5, {255, 0, 0});
  Disc(out.image, right.X, right.Y, 5, {255, 0, 0});
  auto rel = [L](RelativePoint p) { return RelativePoint{p.X / L, p.Y / L}; };
  out.face.Rectangle = {rel({cx - bw / 2, cy - bh / 2}), rel({cx + bw / 2, cy + bh / 2})};
  out.face.Landmarks = {rel(left), rel(right), rel({cx, cy}), rel({cx - 20, cy + 25}), rel({cx + 20, cy + 25})};
  out.face.Confidence = 0.9f;
  return out;
}

// Calls close from two threads at once while the service's work waits at `work`, opens the gate
// once both threads are about to call, and joins them. For each call, whether `ended` (the work
// started before has ended) held when it returned.
inline std::vector<bool> CloseFromTwoThreads(const std::function<void()>& close, gate_testing::Gate& work,
                                             const std::function<bool()>& ended) {
  gate_testing::Gate start;
  start.Open();
  bool endedAtReturn[2] = {false, false};
  {
    std::jthread a([&] {
      start.Wait();
      close();
      endedAtReturn[0] = ended();
    });
    std::jthread b([&] {
      start.Wait();
      close();
      endedAtReturn[1] = ended();
    });
    start.WaitArrived(2);
    work.Open();
  }
  return {endedAtReturn[0], endedAtReturn[1]};
}

}  // namespace orvanta::search::face::face_testing
