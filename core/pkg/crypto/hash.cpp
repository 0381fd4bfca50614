#include "crypto/hash.h"

#include <memory>
#include <stdexcept>

#include <xxhash.h>

#include "crypto/openssl_util.h"

namespace orvanta::crypto {

namespace {

constexpr size_t kChunk = size_t{256} << 10;

// Feeds every chunk the reader yields to update, up to the reader's end.
template <class Update>
Error stream(Reader& reader, Update&& update) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  for (;;) {
    auto n = reader.Read({buf.get(), kChunk});
    if (!n) return n.error();
    if (*n == 0) return {};
    update(buf.get(), *n);
  }
}

struct Xxh3StateFree {
  void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
};

}  // namespace

Result<std::vector<uint8_t>> Sha1HashFile(const std::string& path) {
  auto file = FileReader::Open(path);
  if (!file) return Fail(file.error());
  return Sha1HashReader(*file);
}

Result<std::vector<uint8_t>> Sha1HashReader(Reader& reader) {
  detail::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), detail::Sha1(), nullptr) != 1) {
    return Fail(detail::OpenSslError("SHA-1"));
  }
  bool ok = true;
  if (Error err = stream(reader, [&](const uint8_t* p, size_t n) {
        ok = ok && EVP_DigestUpdate(ctx.get(), p, n) == 1;
      })) {
    return Fail(err);
  }
  std::vector<uint8_t> digest(20);
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr) != 1) {
    return Fail(detail::OpenSslError("SHA-1"));
  }
  return digest;
}

Result<std::vector<uint8_t>> XxHash3Reader(Reader& reader) {
  std::unique_ptr<XXH3_state_t, Xxh3StateFree> state(XXH3_createState());
  if (!state) throw std::bad_alloc();
  XXH3_64bits_reset(state.get());
  if (Error err = stream(reader, [&](const uint8_t* p, size_t n) { XXH3_64bits_update(state.get(), p, n); })) {
    return Fail(err);
  }
  uint64_t h = XXH3_64bits_digest(state.get());
  std::vector<uint8_t> out(8);
  for (int i = 7; i >= 0; i--, h >>= 8) out[i] = static_cast<uint8_t>(h);
  return out;
}

uint64_t XxHash3ToUint64(std::span<const uint8_t> hash) {
  if (hash.size() != 8) throw std::invalid_argument("invalid hash length");
  uint64_t v = 0;
  for (uint8_t b : hash) v = v << 8 | b;
  return v;
}

std::string FormatSha1(std::span<const uint8_t> hash) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(hash.size() * 2, '\0');
  for (size_t i = 0; i < hash.size(); i++) {
    out[2 * i] = kHex[hash[i] >> 4];
    out[2 * i + 1] = kHex[hash[i] & 15];
  }
  return out;
}

std::string FormatXXH3(std::span<const uint8_t> hash) { return fmt::format("{:x}", XxHash3ToUint64(hash)); }

}  // namespace orvanta::crypto
