// Face vectors: stored form and the arithmetic clustering needs. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvanta {

inline constexpr size_t kFaceVectorLength = 128;

// Little-endian IEEE-754 single-precision numbers, 4 bytes each; trailing bytes beyond a
// multiple of 4 are ignored.
std::vector<float> DeserializeFloat32(std::span<const uint8_t> bytes);

// Divides every element by the vector's length, both in double precision: a single-precision
// sum of squares overflows for elements above about 1e19 and vanishes below about 1e-19, which
// left such vectors far from unit length. A vector of length zero is left as it is.
void NormalizeVector(std::span<float> v);

// Sum over positions of (double(a[i] - b[i]))^2, the difference taken in single precision: the
// one form of the squared distance of two face vectors, so that every comparison with a
// threshold judges a pair alike. The vectors must have the same length (std::invalid_argument
// otherwise).
double SquaredEuclideanDistance(std::span<const float> a, std::span<const float> b);

// Whether SquaredEuclideanDistance(a, b) <= limit, summed the same way but stopping once the sum
// is past limit (it only grows). The vectors must have the same length (std::invalid_argument).
bool SquaredEuclideanDistanceAtMost(std::span<const float> a, std::span<const float> b, double limit);

// 128 zeros: the vector of a face without one.
std::vector<float> ZeroVector();

}  // namespace orvanta
