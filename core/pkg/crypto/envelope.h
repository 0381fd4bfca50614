// The encryption envelope: everything that leaves the client encrypted is sealed this way.
//
// Layout (n = plaintext length, total n + 28 bytes, no header):
//   [0, 12)        nonce, fresh from the secure random source for every envelope
//   [12, 12 + n)   AES-GCM ciphertext (no additional authenticated data)
//   [12 + n, +16)  GCM tag
// The key is used as given: 32 bytes select AES-256 (every key of the system), 16 or 24 bytes
// AES-128 or AES-192, any other length fails with "invalid key size N". Keys stay owned by the
// caller; nothing here keeps one. All functions are stateless and safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "utils/error.h"
#include "utils/reader.h"

namespace orvanta::crypto {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kOverhead = kNonceSize + kTagSize;

// Seals data under key. Errors: "must not encrypt empty data" (checked first), "must not
// encrypt with empty key", the cipher's key-size error, a random source failure.
Result<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> data, std::span<const uint8_t> key);

// Opens an envelope. Errors: the key-size error (an empty key included), "invalid data to
// decrypt" for fewer than 12 bytes, and "message authentication failed" for a wrong key, any
// altered byte or fewer than 16 bytes behind the nonce. Exactly 28 authentic bytes give an
// empty plaintext.
Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> envelope, std::span<const uint8_t> key);

// Reads exactly size bytes from reader and seals them as one envelope. The plaintext is read
// straight into the result and encrypted in place: one allocation of size + 28 bytes, no copy.
// Errors: "must not encrypt empty data" for size <= 0, the key-size error, "could not read N
// plaintext bytes: <cause>" when the reader ends early or fails, "source larger than expected
// N bytes" when it holds more (or the probe for its end fails).
Result<std::vector<uint8_t>> EncryptReaderWithSize(Reader& reader, int64_t size, std::span<const uint8_t> key);

// The envelope size of a plaintext of the given size: size + 28.
constexpr int64_t EncryptedSize(int64_t size) { return size + int64_t(kOverhead); }

}  // namespace orvanta::crypto
