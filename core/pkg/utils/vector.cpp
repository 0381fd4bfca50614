/*
 * Decodes stored vectors, scales them to unit length and measures how far apart two of them are.
 * Both distance functions share the length check and the per-element term, so they add the same
 * numbers in the same order.
 */
#include "utils/vector.h"

#include <bit>
#include <cmath>
#include <stdexcept>

namespace orvanta {
namespace {

double squaredDifference(float a, float b) {
  // The subtraction rounds to float before widening: 16777216 - 0.5 gives 16777216.
  const double d = double(a - b);
  return d * d;
}

void checkLengths(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) throw std::invalid_argument("SquaredEuclideanDistance: vectors differ in length");
}

}  // namespace

std::vector<float> DeserializeFloat32(std::span<const uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); i++) {
    const uint8_t* p = bytes.data() + i * 4;
    // Assembling by shifts works on hosts of either byte order: 00 00 80 3f becomes 0x3f800000,
    // which is 1.0.
    const uint32_t bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

void NormalizeVector(std::span<float> v) {
  double sum = 0;
  for (float x : v) sum += double(x) * double(x);
  const double norm = std::sqrt(sum);
  if (norm == 0) return;
  for (float& x : v) x = static_cast<float>(double(x) / norm);
}

double SquaredEuclideanDistance(std::span<const float> a, std::span<const float> b) {
  checkLengths(a, b);
  double sum = 0;
  for (size_t i = 0; i < a.size(); i++) sum += squaredDifference(a[i], b[i]);
  return sum;
}

bool SquaredEuclideanDistanceAtMost(std::span<const float> a, std::span<const float> b, double limit) {
  checkLengths(a, b);
  double sum = 0;
  for (size_t i = 0; i < a.size(); i++) {
    sum += squaredDifference(a[i], b[i]);
    // A sum equal to limit still passes.
    if (sum > limit) return false;
  }
  return true;
}

std::vector<float> ZeroVector() { return std::vector<float>(kFaceVectorLength, 0.0f); }

}  // namespace orvanta
