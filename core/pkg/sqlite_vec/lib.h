// The sqlite-vec extension (`vec0` virtual tables) and its vector blob form.
//
// The extension lives in "vec0.so" beside the running executable. Auto() loads it once per
// process and registers its entry point as an automatic extension, so every SQLite connection
// opened afterwards has `vec0` and the vec_* functions. Thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "utils/error.h"

namespace orvanta::sqlite_vec {

// Loads and registers the extension; later calls return the first call's result. Fails when
// the library is missing or lacks its entry point.
Error Auto();

// Each value as IEEE 754 binary32, little-endian, one after another: n values give 4n bytes.
// This is the blob form in which `vec0` takes and returns a float[N] column; utils/vector.h
// reads it back.
std::vector<uint8_t> SerializeFloat32(std::span<const float> vector);

}  // namespace orvanta::sqlite_vec
