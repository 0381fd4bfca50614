// Envelope, hash and key costs.
//
// BM_OnePass streams a cached file once through the plaintext hashes, the sealing reader and the
// envelope's XXH3, against EVP SHA-1 over the same file in the same iterations (what
// `openssl dgst -sha1` does): vs_sha1 is the pipeline's throughput as a share of SHA-1's, and
// rss_mib the process's peak resident size after it (run it alone, it is registered first).
// BM_EncryptToVsInPlace seals into a reused buffer against a bare in-place EVP call over an
// already-touched buffer: vs_in_place is the ratio of their times. BM_SealVsEvp times the envelope and a bare OpenSSL AES-256-GCM
// call over the same plaintext in the same iterations, so its ratio counters come from one run:
//   vs_evp      envelope / bare EVP call writing into a newly allocated buffer of n + 28 bytes
//   vs_in_place envelope / bare EVP call in place over an already-touched buffer (cipher only)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <sys/resource.h>
#include <unistd.h>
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

double peakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024;
}

// A file of n pattern bytes under the temporary folder, written in pieces; removed with the object.
struct PatternFile {
  std::string path;
  explicit PatternFile(size_t n) : path(fmt::format("/tmp/orvanta_bench_{}_{}.bin", getpid(), n)) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    auto piece = plaintext(1 << 20);
    for (size_t done = 0; done < n; done += piece.size()) {
      if (std::fwrite(piece.data(), 1, std::min(piece.size(), n - done), f) == 0) std::abort();
    }
    std::fclose(f);
  }
  ~PatternFile() { std::remove(path.c_str()); }
};

// EVP SHA-1 over a file read in 1 MiB pieces.
void evpSha1File(const std::string& path, uint8_t* buf, size_t bufSize) {
  auto file = FileReader::Open(path);
  if (!file) std::abort();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  for (;;) {
    auto n = file->Read({buf, bufSize});
    if (!n) std::abort();
    if (*n == 0) break;
    EVP_DigestUpdate(ctx, buf, *n);
  }
  uint8_t md[20];
  EVP_DigestFinal_ex(ctx, md, nullptr);
  EVP_MD_CTX_free(ctx);
  benchmark::DoNotOptimize(md);
}

void BM_OnePass(benchmark::State& state) {
  const auto n = size_t(state.range(0));
  const PatternFile file(n);
  const auto key = crypto::NewKey();
  constexpr size_t kBuf = 1 << 20;
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kBuf);
  evpSha1File(file.path, buf.get(), kBuf);  // warms the page cache
  double pipeline = 0, sha1 = 0;
  for (auto _ : state) {
    auto t = SteadyClock::now();
    evpSha1File(file.path, buf.get(), kBuf);
    sha1 += seconds(t);

    t = SteadyClock::now();
    auto source = FileReader::Open(file.path);
    crypto::Hasher plain;
    auto sealing = crypto::EncryptingReader::New(*source, int64_t(n), key, {}, &plain);
    if (!sealing) state.SkipWithError(sealing.error().Text().c_str());
    for (;;) {
      auto got = sealing->Read({buf.get(), kBuf});
      if (!got) state.SkipWithError(got.error().Text().c_str());
      if (!got || *got == 0) break;
      benchmark::DoNotOptimize(buf.get());  // the sealed bytes would go to the network here
    }
    auto digests = plain.Finish();
    auto sealedXxh3 = sealing->Xxh3();
    if (!digests || !sealedXxh3) state.SkipWithError("digests missing");
    double p = seconds(t);
    pipeline += p;
    state.SetIterationTime(p);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  state.counters["vs_sha1"] = sha1 / pipeline;
  state.counters["rss_mib"] = peakRssMiB();
}
BENCHMARK(BM_OnePass)->Arg(256 * kMB)->Arg(1024 * kMB)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EncryptToVsInPlace(benchmark::State& state) {
  const auto n = size_t(state.range(0));
  const auto key = crypto::NewKey();
  const auto data = plaintext(n);
  auto warm = plaintext(n + 16);
  const uint8_t nonce[12] = {};
  crypto::Buffer out;
  if (crypto::EncryptTo(data, key, out)) state.SkipWithError("seal failed");  // touches the buffer once
  double envelope = 0, inPlace = 0;
  for (auto _ : state) {
    auto t = SteadyClock::now();
    Error err = crypto::EncryptTo(data, key, out);
    double e = seconds(t);
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(out.data());

    t = SteadyClock::now();
    evpSeal(key.data(), nonce, warm.data(), warm.data(), n);
    benchmark::DoNotOptimize(warm.data());
    inPlace += seconds(t);

    envelope += e;
    state.SetIterationTime(e);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  state.counters["vs_in_place"] = envelope / inPlace;
}
BENCHMARK(BM_EncryptToVsInPlace)->Arg(kMB)->Arg(16 * kMB)->Arg(100 * kMB)->UseManualTime()->Unit(benchmark::kMillisecond);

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

// A login's key stretching (a million PBKDF2-HMAC-SHA512 rounds) against OpenSSL's PBKDF2 with
// the same inputs in the same iterations: vs_openssl is the ratio of their times.
void BM_Pbkdf2VsOpenSsl(benchmark::State& state) {
  const uint64_t rounds = uint64_t(state.range(0));
  const std::string password = "correct horse battery staple";
  const std::vector<uint8_t> salt(64, 7);
  double ours = 0, openssl = 0;
  for (auto _ : state) {
    auto t = SteadyClock::now();
    auto key = crypto::Pbkdf2Sha512(password, salt, rounds, crypto::kKeySize);
    const double o = seconds(t);
    if (!key) state.SkipWithError(key.error().Text().c_str());
    benchmark::DoNotOptimize(key->data());

    t = SteadyClock::now();
    uint8_t ref[crypto::kKeySize];
    PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt.data(), int(salt.size()), int(rounds), EVP_sha512(),
                      int(sizeof ref), ref);
    benchmark::DoNotOptimize(ref);
    openssl += seconds(t);

    ours += o;
    state.SetIterationTime(o);
  }
  state.counters["vs_openssl"] = ours / openssl;
}
BENCHMARK(BM_Pbkdf2VsOpenSsl)->Arg(1'000'000)->UseManualTime()->Unit(benchmark::kMillisecond);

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
