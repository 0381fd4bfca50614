// Internal helpers shared by the crypto sources; not part of the component's interface.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "utils/error.h"

namespace orvanta::crypto::detail {

// "<what>: <OpenSSL's queued error texts>"; clears this thread's error queue.
Error OpenSslError(std::string_view what);

// Fills out from the secure random source. A failing source is a broken invariant: throws
// std::runtime_error("crypto/rand: cannot read from the secure random source: ...").
void RandomBytes(std::span<uint8_t> out);

// A vector of size bytes, allocated once with room for capacity bytes (capacity >= size). Large
// buffers are backed by huge pages where the kernel offers them: a fresh buffer of many
// megabytes otherwise spends more time in page faults than in the cipher.
std::vector<uint8_t> NewBuffer(size_t size, size_t capacity);

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Fetched once per process and shared (EVP_CIPHER / EVP_MD objects are immutable).
const EVP_MD* Sha1();
const EVP_MD* Sha512();

}  // namespace orvanta::crypto::detail
