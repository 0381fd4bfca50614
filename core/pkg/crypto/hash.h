// Content hashes of media files: SHA-1 (20 bytes) and XXH3-64 with seed 0 (8 bytes, most
// significant first), and their texts. The hashes stream their input; stateless and safe to
// call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/reader.h"

namespace orvanta::crypto {

// SHA-1 of a file's whole content; open and read errors pass through unchanged.
Result<std::vector<uint8_t>> Sha1HashFile(const std::string& path);
// SHA-1 of everything the reader yields up to its end; read errors pass through unchanged.
Result<std::vector<uint8_t>> Sha1HashReader(Reader& reader);
// XXH3-64 of everything the reader yields, as 8 big-endian bytes.
Result<std::vector<uint8_t>> XxHash3Reader(Reader& reader);

// The big-endian value of 8 hash bytes. Throws std::invalid_argument("invalid hash length")
// for any other length.
uint64_t XxHash3ToUint64(std::span<const uint8_t> hash);
// Lower-case hexadecimal, two characters per byte.
std::string FormatSha1(std::span<const uint8_t> hash);
// XxHash3ToUint64 in lower-case hexadecimal without leading zeros (the X-Checksum-XXH3 value).
// Throws like XxHash3ToUint64.
std::string FormatXXH3(std::span<const uint8_t> hash);

}  // namespace orvanta::crypto
