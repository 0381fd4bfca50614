/*
 * Gives the other crypto sources OpenSSL digests, random bytes, error texts and large buffers.
 * Digests are fetched on first use and kept; a failed fetch or random draw throws with the text
 * OpenSslError builds from the queue.
 */
#include "crypto/openssl_util.h"

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/mman.h>

namespace orvanta::crypto::detail {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kHugePageThreshold = size_t{8} << 20;

const EVP_MD* fetchDigest(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) throw std::runtime_error(OpenSslError(name).Text());
  return md;  // kept for the life of the process
}

}  // namespace

Error OpenSslError(std::string_view what) {
  std::string text(what);
  const char* sep = ": ";
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += sep;
    text += buf;
    sep = "; ";
  }
  return Error(std::move(text));
}

void RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw std::runtime_error(OpenSslError("crypto/rand: cannot read from the secure random source").Text());
  }
}

std::vector<uint8_t> NewBuffer(size_t size, size_t capacity) {
  std::vector<uint8_t> buf;
  buf.reserve(capacity);
  if (capacity >= kHugePageThreshold) {
    // The storage is not touched yet, so the hint applies before the first page fault.
    auto begin = reinterpret_cast<uintptr_t>(buf.data());
    // The start rounds up and the end down, so the hint stays inside this allocation. Storage from
    // 5 to 14 MiB gives 6 to 14 MiB.
    uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    uintptr_t last = (begin + capacity) & ~(kHugePage - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  // Writes zeros and so touches the pages, which is why it follows the hint. With size within
  // capacity it does not reallocate.
  buf.resize(size);
  return buf;
}

const EVP_MD* Sha1() {
  static const EVP_MD* md = fetchDigest("SHA1");
  return md;
}

const EVP_MD* Sha512() {
  static const EVP_MD* md = fetchDigest("SHA512");
  return md;
}

}  // namespace orvanta::crypto::detail
