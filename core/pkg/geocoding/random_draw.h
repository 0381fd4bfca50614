// Uniform draws from a secure random source, for the decoy requests of the tile retrievers.
//
// A draw from {0, ..., n-1} reads four bytes as a big-endian 32-bit number and, to stay
// without bias, throws away numbers at or above the largest multiple of n that fits (rejection
// sampling) and reads again; what is left is taken modulo n. For a power of two nothing is ever
// thrown away.
//
// Unlike the key material of the crypto component, a failing source here is an error the
// caller returns, not a broken invariant.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "utils/error.h"

namespace orvanta::geocoding {

// Fills the span with random bytes, or returns why it cannot. Must be safe to call from many
// threads at once.
using RandomSource = std::function<Error(std::span<uint8_t>)>;

// OpenSSL's RAND_bytes. A failure reads "crypto/rand: cannot read from the secure random
// source: <OpenSSL's error texts>".
RandomSource SecureRandom();

// A uniform draw from {0, ..., n-1}; n must be at least 1. The source's error passes through
// unchanged.
Result<uint32_t> UniformBelow(const RandomSource& source, uint32_t n);

}  // namespace orvanta::geocoding
