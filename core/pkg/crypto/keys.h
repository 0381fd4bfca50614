// Random keys and text secrets, the password-based derivation and labelled key expansion.
//
// Stateless; safe to call from any thread. Keys are plain byte vectors owned by the caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace orvanta::crypto {

inline constexpr size_t kKeySize = 32;

// Randomness: a failing secure random source is a broken invariant. Every function here and in
// envelope.h that draws from it throws std::runtime_error then; none returns it as an error.

// 32 bytes from the secure random source.
std::vector<uint8_t> NewKey();

// HKDF (RFC 5869) with SHA-512, no salt, the label as info; n output bytes. Errors: "invalid
// base key length: N" for a base shorter than 32 bytes, "hkdf: entropy limit reached" for n
// above 16320.
Result<std::vector<uint8_t>> Hkdf(std::span<const uint8_t> base, std::string_view label, size_t n);

struct PreKeys {
  std::vector<uint8_t> StretchedKey;   // PBKDF2 output; never sent or stored
  std::vector<uint8_t> EncryptionKey;  // unwraps the account's main key
  std::vector<uint8_t> AuthToken;      // sent with the login
};

// PBKDF2-HMAC-SHA512 of the password's bytes with the salt and the iteration count; n output
// bytes. Checks no range: callers hold their own floor for the count. Errors: "invalid iteration
// count: 0", "pbkdf2: invalid output length: N" for n of 0 or of 2^32 - 1 digests and more.
Result<std::vector<uint8_t>> Pbkdf2Sha512(std::string_view password, std::span<const uint8_t> salt, uint64_t iterations,
                                          size_t n);

// PBKDF2-HMAC-SHA512 of the password with the SHA-512 of the e-mail's exact bytes as salt
// (32 bytes), then Hkdf of it with "encryptionKey" and "authToken". Takes long (at least a
// million iterations). Error: "invalid iteration count: N" outside 1,000,000 to 2^63 - 1.
Result<PreKeys> DerivePreKeys(std::string_view email, std::string_view password, uint64_t iterations);

// The 62 characters a text secret is drawn from.
inline constexpr std::string_view kTextSecretAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr size_t kTextSecretLength = 30;

// 30 characters drawn independently and uniformly from kTextSecretAlphabet (about 178 bits).
std::string NewTextSecret();

}  // namespace orvanta::crypto
