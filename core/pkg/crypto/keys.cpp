/*
 * Turns passwords into account keys, expands a key into labelled sub-keys and draws random keys
 * and text secrets. DerivePreKeys takes the longest path: it hashes the e-mail into a salt,
 * stretches the password with pbkdf2Sha512 and hands the result to Hkdf once per sub-key. PBKDF2
 * is computed here on raw SHA-512 states, while HKDF goes to OpenSSL through derive. Refused input
 * comes back as an Error, but a failed algorithm fetch or random source throws.
 */
#include "crypto/keys.h"

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include "crypto/openssl_util.h"

namespace orvanta::crypto {

namespace {

// HKDF numbers its output blocks in one byte, so it ends after 255 digests of 64 bytes: 16,320
// bytes.
constexpr size_t kHkdfLimit = 255 * 64;  // RFC 5869 with SHA-512
constexpr uint64_t kMinIterations = 1'000'000;
// Also refuses a negative signed count that was converted to unsigned, since that lands at 2^63 or
// above.
constexpr uint64_t kMaxIterations = std::numeric_limits<int64_t>::max();

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

EVP_KDF* fetchKdf(const char* name) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, name, nullptr);
  if (!kdf) throw std::runtime_error(detail::OpenSslError(name).Text());
  return kdf;  // kept for the life of the process
}

EVP_KDF* hkdfAlgorithm() {
  // Initialised once even when threads race here. If the fetch throws, the static stays unset and
  // the next call tries again.
  static EVP_KDF* kdf = fetchKdf("HKDF");
  return kdf;
}

Error derive(EVP_KDF* kdf, OSSL_PARAM* params, std::span<uint8_t> out) {
  KdfCtx ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return detail::OpenSslError(EVP_KDF_get0_name(kdf));
  }
  return {};
}

// OSSL_PARAM takes non-const pointers even for inputs. It stores the pointer and not the bytes, so
// the source must outlive the derive call.
char* mutableText(std::string_view s) { return const_cast<char*>(s.data()); }
void* mutableBytes(std::span<const uint8_t> s) { return const_cast<uint8_t*>(s.data()); }

// PBKDF2-HMAC-SHA512 (RFC 8018) into out. The HMAC's inner and outer states are keyed once and
// copied by value for each of the 2 x iterations digests, so no round allocates (an EVP digest
// context allocates on every copy); all key material on the stack is wiped before returning. The
// SHA-512 state API is deprecated, not removed, in OpenSSL 3.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Error pbkdf2Sha512(std::string_view password, std::span<const uint8_t> salt, uint64_t iterations,
                   std::span<uint8_t> out) {
  constexpr size_t kBlock = SHA512_CBLOCK;          // 128
  constexpr size_t kDigest = SHA512_DIGEST_LENGTH;  // 64
  if (iterations == 0) return Errorf("invalid iteration count: {}", iterations);
  // Dividing avoids an overflow in the check. A quotient of at most 2^32 - 2 leaves at most 2^32 -
  // 1 blocks, a partial last one included, which still fits the 32-bit block number.
  if (out.empty() || out.size() / kDigest >= 0xffffffffu) return Errorf("pbkdf2: invalid output length: {}", out.size());
  uint8_t key[kBlock] = {};
  // HMAC replaces a key longer than one block by its digest; 128 bytes exactly are still copied as
  // they are. Either way the rest of key keeps the zeros it was initialised with.
  if (password.size() > kBlock) {
    SHA512(reinterpret_cast<const uint8_t*>(password.data()), password.size(), key);
  } else if (!password.empty()) {
    std::memcpy(key, password.data(), password.size());
  }
  SHA512_CTX inner, outer, c;
  uint8_t pad[kBlock];
  for (size_t i = 0; i < kBlock; i++) pad[i] = key[i] ^ 0x36;
  SHA512_Init(&inner);
  SHA512_Update(&inner, pad, kBlock);
  for (size_t i = 0; i < kBlock; i++) pad[i] = key[i] ^ 0x5c;
  SHA512_Init(&outer);
  SHA512_Update(&outer, pad, kBlock);
  uint8_t u[kDigest], t[kDigest];
  // Block numbers start at 1, as PBKDF2 requires. For 100 output bytes, block 1 fills bytes 0 to
  // 63 and block 2 gives the remaining 36.
  for (uint32_t block = 1; (block - 1) * kDigest < out.size(); block++) {
    const uint8_t index[4] = {uint8_t(block >> 24), uint8_t(block >> 16), uint8_t(block >> 8), uint8_t(block)};
    c = inner;
    SHA512_Update(&c, salt.data(), salt.size());
    SHA512_Update(&c, index, sizeof index);
    SHA512_Final(u, &c);
    c = outer;
    SHA512_Update(&c, u, kDigest);
    SHA512_Final(u, &c);
    std::memcpy(t, u, kDigest);
    // The first HMAC, over salt and block number, was round one, so this runs iterations - 1
    // times. Each round hashes the previous u, and t gathers the XOR of them all.
    for (uint64_t round = 1; round < iterations; round++) {
      c = inner;
      SHA512_Update(&c, u, kDigest);
      SHA512_Final(u, &c);
      c = outer;
      SHA512_Update(&c, u, kDigest);
      SHA512_Final(u, &c);
      for (size_t i = 0; i < kDigest; i++) t[i] ^= u[i];
    }
    const size_t at = (block - 1) * kDigest;
    std::memcpy(out.data() + at, t, std::min(kDigest, out.size() - at));
  }
  // A plain memset before the return could be optimised away as a dead store; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(t, sizeof t);
  OPENSSL_cleanse(&inner, sizeof inner);
  OPENSSL_cleanse(&outer, sizeof outer);
  OPENSSL_cleanse(&c, sizeof c);
  return {};
}
#pragma GCC diagnostic pop

}  // namespace

std::vector<uint8_t> NewKey() {
  std::vector<uint8_t> key(kKeySize);
  detail::RandomBytes(key);
  return key;
}

Result<std::vector<uint8_t>> Hkdf(std::span<const uint8_t> base, std::string_view label, size_t n) {
  if (base.size() < kKeySize) return Fail(Errorf("invalid base key length: {}", base.size()));
  if (n > kHkdfLimit) return Fail(Error("hkdf: entropy limit reached"));
  std::vector<uint8_t> out(n);
  if (n == 0) return out;
  // A length of 0 makes OpenSSL measure the digest name with strlen, which suits a literal. The
  // label passes its own size because a string_view need not end in a zero byte.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, mutableText("SHA512"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutableBytes(base), base.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutableText(label), label.size()),
      OSSL_PARAM_construct_end(),
  };
  if (Error err = derive(hkdfAlgorithm(), params, out)) return Fail(err);
  return out;
}

Result<std::vector<uint8_t>> Pbkdf2Sha512(std::string_view password, std::span<const uint8_t> salt, uint64_t iterations,
                                          size_t n) {
  std::vector<uint8_t> out(n);
  if (Error err = pbkdf2Sha512(password, salt, iterations, out)) return Fail(err);
  return out;
}

Result<PreKeys> DerivePreKeys(std::string_view email, std::string_view password, uint64_t iterations) {
  if (iterations < kMinIterations || iterations > kMaxIterations) {
    return Fail(Errorf("invalid iteration count: {}", iterations));
  }
  uint8_t salt[64];
  unsigned saltLen = 0;
  if (EVP_Digest(email.data(), email.size(), salt, &saltLen, detail::Sha512(), nullptr) != 1) {
    return Fail(detail::OpenSslError("SHA-512"));
  }
  PreKeys keys;
  // Sized first, because the span's length tells pbkdf2Sha512 how much to write. 32 bytes is also
  // the shortest base Hkdf accepts.
  keys.StretchedKey.resize(kKeySize);
  if (Error err = pbkdf2Sha512(password, std::span<const uint8_t>(salt, saltLen), iterations, keys.StretchedKey)) {
    return Fail(err);
  }
  // Only the label separates the two sub-keys. Changing either text changes the derived key, and
  // accounts made with the old one no longer match.
  auto enc = Hkdf(keys.StretchedKey, "encryptionKey", kKeySize);
  if (!enc) return Fail(enc.error());
  auto auth = Hkdf(keys.StretchedKey, "authToken", kKeySize);
  if (!auth) return Fail(auth.error());
  keys.EncryptionKey = std::move(*enc);
  keys.AuthToken = std::move(*auth);
  return keys;
}

// Byte 247 gives 247 % 62 = 61, the last character, while 248 would start again at the first and
// is skipped. A pool of 64 bytes yields 62 usable ones on average, so one draw nearly always fills
// the 30 characters.
std::string NewTextSecret() {
  // Bytes of 248 and above are drawn again, so every character is equally likely (248 = 4 * 62).
  constexpr unsigned kLimit = 256 - 256 % kTextSecretAlphabet.size();
  std::string out;
  out.reserve(kTextSecretLength);
  uint8_t pool[64];
  while (out.size() < kTextSecretLength) {
    detail::RandomBytes(pool);
    for (uint8_t b : pool) {
      if (b >= kLimit) continue;
      out += kTextSecretAlphabet[b % kTextSecretAlphabet.size()];
      if (out.size() == kTextSecretLength) break;
    }
  }
  return out;
}

}  // namespace orvanta::crypto
