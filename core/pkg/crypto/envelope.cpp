#include "crypto/envelope.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "crypto/openssl_util.h"

namespace orvanta::crypto {

namespace {

using detail::CipherCtx;

// EVP takes int lengths; longer inputs go through in pieces.
constexpr size_t kMaxChunk = size_t{1} << 30;

const EVP_CIPHER* fetchCipher(const char* name) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (!c) throw std::runtime_error(detail::OpenSslError(name).Text());
  return c;  // kept for the life of the process
}

Result<const EVP_CIPHER*> gcmFor(std::span<const uint8_t> key) {
  switch (key.size()) {
    case 16: {
      static const EVP_CIPHER* c = fetchCipher("AES-128-GCM");
      return c;
    }
    case 24: {
      static const EVP_CIPHER* c = fetchCipher("AES-192-GCM");
      return c;
    }
    case 32: {
      static const EVP_CIPHER* c = fetchCipher("AES-256-GCM");
      return c;
    }
    default:
      return Errorf("invalid key size {}", key.size());
  }
}

const Error& authFailed() {
  static const Error e("message authentication failed");
  return e;
}

// Encrypts n bytes from in to out (which may be the same) and writes the tag.
Error seal(const EVP_CIPHER* cipher, std::span<const uint8_t> key, const uint8_t* nonce, const uint8_t* in,
           uint8_t* out, size_t n, uint8_t* tag) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce, nullptr) != 1) {
    return detail::OpenSslError("cannot start AES-GCM");
  }
  for (size_t done = 0; done < n;) {
    int len = 0;
    int chunk = static_cast<int>(std::min(n - done, kMaxChunk));
    if (EVP_EncryptUpdate(ctx.get(), out + done, &len, in + done, chunk) != 1) {
      return detail::OpenSslError("AES-GCM encryption failed");
    }
    done += static_cast<size_t>(len);
  }
  int len = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out + n, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, int(kTagSize), tag) != 1) {
    return detail::OpenSslError("AES-GCM encryption failed");
  }
  return {};
}

// Decrypts n bytes from in to out and checks the tag.
Error open(const EVP_CIPHER* cipher, std::span<const uint8_t> key, const uint8_t* nonce, const uint8_t* in,
           uint8_t* out, size_t n, const uint8_t* tag) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce, nullptr) != 1) {
    return detail::OpenSslError("cannot start AES-GCM");
  }
  for (size_t done = 0; done < n;) {
    int len = 0;
    int chunk = static_cast<int>(std::min(n - done, kMaxChunk));
    if (EVP_DecryptUpdate(ctx.get(), out + done, &len, in + done, chunk) != 1) return authFailed();
    done += static_cast<size_t>(len);
  }
  int len = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(kTagSize), const_cast<uint8_t*>(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n, &len) != 1) {
    return authFailed();
  }
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> data, std::span<const uint8_t> key) {
  if (data.empty()) return Fail(Error("must not encrypt empty data"));
  if (key.empty()) return Fail(Error("must not encrypt with empty key"));
  auto cipher = gcmFor(key);
  if (!cipher) return Fail(cipher.error());
  const size_t n = data.size();
  std::vector<uint8_t> out = detail::NewBuffer(n + kOverhead, n + kOverhead);
  if (Error err = detail::RandomBytes({out.data(), kNonceSize})) return Fail(err);
  uint8_t* body = out.data() + kNonceSize;
  if (Error err = seal(*cipher, key, out.data(), data.data(), body, n, body + n)) return Fail(err);
  return out;
}

Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> envelope, std::span<const uint8_t> key) {
  auto cipher = gcmFor(key);
  if (!cipher) return Fail(cipher.error());
  if (envelope.size() < kNonceSize) return Fail(Error("invalid data to decrypt"));
  if (envelope.size() < kOverhead) return Fail(authFailed());
  const size_t n = envelope.size() - kOverhead;
  std::vector<uint8_t> out = detail::NewBuffer(n, n);
  const uint8_t* body = envelope.data() + kNonceSize;
  if (Error err = open(*cipher, key, envelope.data(), body, out.data(), n, body + n)) return Fail(err);
  return out;
}

Result<std::vector<uint8_t>> EncryptReaderWithSize(Reader& reader, int64_t size, std::span<const uint8_t> key) {
  if (size <= 0) return Fail(Error("must not encrypt empty data"));
  auto cipher = gcmFor(key);
  if (!cipher) return Fail(cipher.error());
  const auto n = static_cast<size_t>(size);
  // The tag goes into capacity reserved now, so sealing never reallocates.
  std::vector<uint8_t> out = detail::NewBuffer(kNonceSize + n, n + kOverhead);
  if (Error err = detail::RandomBytes({out.data(), kNonceSize})) return Fail(err);
  if (Error err = ReadFull(reader, {out.data() + kNonceSize, n})) {
    return Fail(WrapAs(err, fmt::format("could not read {} plaintext bytes: {}", size, err.Text())));
  }
  uint8_t probe;
  if (auto extra = reader.Read({&probe, 1}); !extra || *extra != 0) {
    return Fail(Errorf("source larger than expected {} bytes", size));
  }
  out.resize(n + kOverhead);
  uint8_t* body = out.data() + kNonceSize;
  if (Error err = seal(*cipher, key, out.data(), body, body, n, body + n)) return Fail(err);
  return out;
}

}  // namespace orvanta::crypto
