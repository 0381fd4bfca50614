#include "crypto/keys.h"

#include <limits>
#include <memory>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "crypto/openssl_util.h"

namespace orvanta::crypto {

namespace {

constexpr size_t kHkdfLimit = 255 * 64;  // RFC 5869 with SHA-512
constexpr uint64_t kMinIterations = 1'000'000;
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
  static EVP_KDF* kdf = fetchKdf("HKDF");
  return kdf;
}

EVP_KDF* pbkdf2Algorithm() {
  static EVP_KDF* kdf = fetchKdf("PBKDF2");
  return kdf;
}

Error derive(EVP_KDF* kdf, OSSL_PARAM* params, std::span<uint8_t> out) {
  KdfCtx ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return detail::OpenSslError(EVP_KDF_get0_name(kdf));
  }
  return {};
}

char* mutableText(std::string_view s) { return const_cast<char*>(s.data()); }
void* mutableBytes(std::span<const uint8_t> s) { return const_cast<uint8_t*>(s.data()); }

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
  if (iterations == 0) return Fail(Error("invalid iteration count: 0"));
  std::vector<uint8_t> out(n);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, mutableText("SHA512"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, mutableText(password), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutableBytes(salt), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterations),
      OSSL_PARAM_construct_end(),
  };
  if (Error err = derive(pbkdf2Algorithm(), params, out)) return Fail(err);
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
  keys.StretchedKey.resize(kKeySize);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, mutableText("SHA512"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, mutableText(password), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, saltLen),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterations),
      OSSL_PARAM_construct_end(),
  };
  if (Error err = derive(pbkdf2Algorithm(), params, keys.StretchedKey)) return Fail(err);
  auto enc = Hkdf(keys.StretchedKey, "encryptionKey", kKeySize);
  if (!enc) return Fail(enc.error());
  auto auth = Hkdf(keys.StretchedKey, "authToken", kKeySize);
  if (!auth) return Fail(auth.error());
  keys.EncryptionKey = std::move(*enc);
  keys.AuthToken = std::move(*auth);
  return keys;
}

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
