// Envelope, hash and key costs. BM_SealVsEvp times the envelope and a bare OpenSSL AES-256-GCM
// call over the same plaintext in the same iterations, so its ratio counters come from one run:
//   vs_evp      envelope / bare EVP call writing into a newly allocated buffer of n + 28 bytes
//   vs_in_place envelope / bare EVP call in place over an already-touched buffer (cipher only)
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "crypto/envelope.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "utils/reader.h"

namespace {

using namespace orvanta;
using SteadyClock = std::chrono::steady_clock;

constexpr int64_t kMB = 1 << 20;

std::vector<uint8_t> plaintext(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 131 + 17);
  return v;
}

// One bare EVP AES-256-GCM encryption of n bytes from in to out, tag behind the ciphertext.
void evpSeal(const uint8_t* key, const uint8_t* nonce, const uint8_t* in, uint8_t* out, size_t n) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) != 1 ||
      EVP_EncryptUpdate(ctx, out, &len, in, int(n)) != 1 || EVP_EncryptFinal_ex(ctx, out + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + n) != 1) {
    std::abort();
  }
  EVP_CIPHER_CTX_free(ctx);
}

double seconds(SteadyClock::time_point start) { return std::chrono::duration<double>(SteadyClock::now() - start).count(); }

void BM_SealVsEvp(benchmark::State& state) {
  const auto n = size_t(state.range(0));
  const auto key = crypto::NewKey();
  const auto data = plaintext(n);
  auto warm = plaintext(n + 16);
  const uint8_t nonce[12] = {};
  double envelope = 0, fresh = 0, inPlace = 0;
  for (auto _ : state) {
    auto t = SteadyClock::now();
    auto sealed = crypto::Encrypt(data, key);
    double e = seconds(t);
    if (!sealed) state.SkipWithError(sealed.error().Text().c_str());
    benchmark::DoNotOptimize(sealed->data());
    sealed = {};

    t = SteadyClock::now();
    auto out = std::make_unique_for_overwrite<uint8_t[]>(n + crypto::kOverhead);
    evpSeal(key.data(), nonce, data.data(), out.get() + crypto::kNonceSize, n);
    benchmark::DoNotOptimize(out.get());
    out.reset();
    fresh += seconds(t);

    t = SteadyClock::now();
    evpSeal(key.data(), nonce, warm.data(), warm.data(), n);
    benchmark::DoNotOptimize(warm.data());
    inPlace += seconds(t);

    envelope += e;
    state.SetIterationTime(e);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  state.counters["vs_evp"] = envelope / fresh;
  state.counters["vs_in_place"] = envelope / inPlace;
}
BENCHMARK(BM_SealVsEvp)->Arg(kMB)->Arg(10 * kMB)->Arg(100 * kMB)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SealReader(benchmark::State& state) {
  const auto n = size_t(state.range(0));
  const auto key = crypto::NewKey();
  const auto data = plaintext(n);
  for (auto _ : state) {
    BytesReader reader(data);
    auto sealed = crypto::EncryptReaderWithSize(reader, int64_t(n), key);
    if (!sealed) state.SkipWithError(sealed.error().Text().c_str());
    benchmark::DoNotOptimize(sealed->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_SealReader)->Arg(kMB)->Arg(10 * kMB)->Arg(100 * kMB)->Unit(benchmark::kMillisecond);

void BM_Open(benchmark::State& state) {
  const auto n = size_t(state.range(0));
  const auto key = crypto::NewKey();
  const auto sealed = crypto::Encrypt(plaintext(n), key);
  for (auto _ : state) {
    auto opened = crypto::Decrypt(*sealed, key);
    if (!opened) state.SkipWithError(opened.error().Text().c_str());
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_Open)->Arg(kMB)->Arg(10 * kMB)->Arg(100 * kMB)->Unit(benchmark::kMillisecond);

template <auto Hash>
void BM_Hash(benchmark::State& state) {
  const auto data = plaintext(size_t(state.range(0)));
  for (auto _ : state) {
    BytesReader reader(data);
    auto h = Hash(reader);
    if (!h) state.SkipWithError(h.error().Text().c_str());
    benchmark::DoNotOptimize(h->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Hash<crypto::Sha1HashReader>)->Name("BM_Sha1")->Arg(100 * kMB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hash<crypto::XxHash3Reader>)->Name("BM_XXH3")->Arg(100 * kMB)->Unit(benchmark::kMillisecond);

}  // namespace
