// Costs of a medium's encrypted transfer (sync/transfer.h) against the fake service's storage, which
// runs in a child process with `keepBytes` off (it reads and hashes every body, keeps its size and
// XXH3), so the resident size measured is the client's alone.
//
// BM_UploadOne/<MiB>/<header>/<checked> seals and sends one file of that size through
// UploadFiles::UploadEncrypted; checked, the file must hold known content (a photo's original and
// its record's hashes), so its bytes are hashed on their way out. In the same iterations a bare form sends the same bytes to the same
// address: read(2) into a buffer, sealed in place with OpenSSL's AES-256-GCM, handed to a bare
// libcurl PUT; with the header, it is preceded by its own hashing pass (the same reading and
// sealing, and the XXH3 of the envelope) and carries that checksum.
//   vs_bare   transfer time / bare time
//   peak_mib  the process's peak resident size during the benchmark (reset when it starts)
// BM_UploadMany/<files>/<MiB>/<width> sends that many files of that size, with the header, at
// that width (wall time, peak_mib).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "api/http.h"
#include "crypto/envelope.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "sync/transfer.h"
#include "testing/fake_service.h"
#include "utils/on_demand_threads.h"
#include "utils/reader.h"

namespace {

using namespace orvanta;
using SteadyClock = std::chrono::steady_clock;

constexpr int64_t kMiB = 1 << 20;
constexpr long kUploadBuffer = 512L << 10;  // the transport's own

// A client as the upload service's: a transport of its own, no proxy.
api::HttpClient uploadClient() {
  return api::HttpClient{.transport = api::NewTransport({.maxIdlePerHost = 15, .noProxy = true}),
                         .stallTimeout = std::chrono::seconds(120)};
}

double seconds(SteadyClock::time_point start) { return std::chrono::duration<double>(SteadyClock::now() - start).count(); }

// The peak resident size starts again from the current one.
void resetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
double peakRssMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  }
  return -1;
}

bool writeAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w <= 0) return false;
    c += w;
    n -= size_t(w);
  }
  return true;
}
bool readAll(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= size_t(r);
  }
  return true;
}

// The fake service in a child process, with storage keys announced and kept without their bytes.
// Url(key) is the presigned PUT address of a key.
class FakeStorage {
 public:
  // keys: storage key -> announced size.
  explicit FakeStorage(const std::vector<std::pair<std::string, int64_t>>& keys) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      fake::FakeService fake;
      std::vector<std::string> paths = fake.WithState([&](fake::FakeState& s) {
        s.storage.keepBytes = false;
        auto& m = s.media.media[1];
        m.id = 1;
        std::vector<std::string> out;
        for (const auto& [key, size] : keys) {
          m.objects[key] = size;
          out.push_back(s.storage.PresignedPath("PUT", key));
        }
        return out;
      });
      if (fake.Start()) _exit(1);
      std::string base = fake.BaseUrl();
      for (const std::string& p : paths) {
        std::string url = base + p;
        size_t n = url.size();
        if (!writeAll(fds[1], &n, sizeof n) || !writeAll(fds[1], url.data(), n)) _exit(1);
      }
      ::close(fds[1]);
      ::pause();  // until the parent kills it
      _exit(0);
    }
    ::close(fds[1]);
    for (const auto& [key, size] : keys) {
      size_t n = 0;
      if (!readAll(fds[0], &n, sizeof n)) std::abort();
      std::string url(n, '\0');
      if (!readAll(fds[0], url.data(), n)) std::abort();
      urls_.emplace_back(key, url);
    }
    ::close(fds[0]);
  }
  ~FakeStorage() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string Url(const std::string& key) const {
    for (const auto& [k, u] : urls_) {
      if (k == key) return u;
    }
    std::abort();
  }

 private:
  pid_t pid_ = -1;
  std::vector<std::pair<std::string, std::string>> urls_;
};

struct PatternFile {
  std::string path;
  explicit PatternFile(int64_t n) : path(fmt::format("/tmp/orvanta_bench_transfer_{}_{}.bin", ::getpid(), n)) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::string piece(1 << 20, '\0');
    for (size_t i = 0; i < piece.size(); i++) piece[i] = char(i * 131 + 17);
    for (int64_t done = 0; done < n; done += int64_t(piece.size())) {
      if (std::fwrite(piece.data(), 1, size_t(std::min<int64_t>(int64_t(piece.size()), n - done)), f) == 0) std::abort();
    }
    std::fclose(f);
  }
  ~PatternFile() { std::remove(path.c_str()); }
};

// A file as an upload source.
class FileSource final : public media::ReadCloserWithSize {
 public:
  explicit FileSource(FileReader file) : file_(std::move(file)) {}
  Result<size_t> Read(std::span<uint8_t> dst) override { return file_.Read(dst); }
  Error Close() override { return file_.Close(); }
  Error Release() override { return {}; }
  Error Reset() override {
    auto pos = file_.Seek(0, Whence::Start);
    return pos ? Error() : pos.error();
  }
  int64_t Size() override {
    auto size = file_.Size();
    return size ? *size : -1;
  }

 private:
  FileReader file_;
};

sync::UploadFile fileFor(const std::string& path, int64_t size, const std::string& key, const std::string& url,
                         bool header) {
  return sync::UploadFile{
      .openSource = [path]() -> Result<std::shared_ptr<media::ReadCloserWithSize>> {
        auto file = FileReader::Open(path);
        if (!file) return Fail(file.error());
        return std::make_shared<FileSource>(std::move(*file));
      },
      .Name = key,
      .Url = url,
      .Size = crypto::EncryptedSize(size),
      .ProgressKey = key,
      .UseXXH3ChecksumHeader = header,
      .S3Key = key,
  };
}

// The bare form: read(2), AES-256-GCM in place, the envelope's XXH3 on the way.
struct BareSeal {
  int fd = -1;
  int64_t size = 0;
  int64_t consumed = 0, emitted = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  XXH3_state_t* xxh = XXH3_createState();
  uint8_t nonce[12];
  uint8_t tag[16];
  bool failed = false;

  BareSeal(const std::string& path, int64_t n, const std::vector<uint8_t>& key, const uint8_t* useNonce) : size(n) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (useNonce != nullptr) {
      std::memcpy(nonce, useNonce, sizeof nonce);
    } else {
      if (RAND_bytes(nonce, sizeof nonce) != 1) failed = true;
    }
    XXH3_64bits_reset(xxh);
    if (fd < 0 || EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), nonce, nullptr) != 1) failed = true;
  }
  ~BareSeal() {
    ::close(fd);
    EVP_CIPHER_CTX_free(ctx);
    XXH3_freeState(xxh);
  }
  int64_t Total() const { return size + 28; }

  // Up to room bytes of the envelope into out; 0 at its end or on a failure.
  size_t Next(uint8_t* out, size_t room) {
    if (failed || emitted >= Total()) return 0;
    size_t n = 0;
    if (emitted < 12) {
      n = std::min<size_t>(room, size_t(12 - emitted));
      std::memcpy(out, nonce + emitted, n);
    } else if (consumed < size) {
      ssize_t r = ::read(fd, out, size_t(std::min<int64_t>(int64_t(room), size - consumed)));
      if (r <= 0) {
        failed = true;
        return 0;
      }
      int len = 0;
      if (EVP_EncryptUpdate(ctx, out, &len, out, int(r)) != 1) {
        failed = true;
        return 0;
      }
      n = size_t(r);
      consumed += r;
      if (consumed == size) {
        if (EVP_EncryptFinal_ex(ctx, tag, &len) != 1 || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) != 1) {
          failed = true;
        }
      }
    } else {
      size_t at = size_t(emitted - 12 - size);
      n = std::min<size_t>(room, 16 - at);
      std::memcpy(out, tag + at, n);
    }
    XXH3_64bits_update(xxh, out, n);
    emitted += int64_t(n);
    return n;
  }
};

size_t bareRead(char* buffer, size_t size, size_t n, void* user) {
  auto* seal = static_cast<BareSeal*>(user);
  return seal->Next(reinterpret_cast<uint8_t*>(buffer), size * n);
}
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The bare PUT of a sealed file; with header, a hashing pass first and the same nonce for the
// send. False when the storage did not answer 200.
bool barePut(const std::string& url, const std::string& path, int64_t size, const std::vector<uint8_t>& key,
             bool header) {
  std::vector<uint8_t> buf(kUploadBuffer);
  std::string checksum;
  uint8_t nonce[12];
  const uint8_t* useNonce = nullptr;
  if (header) {
    BareSeal pass(path, size, key, nullptr);
    while (pass.Next(buf.data(), buf.size()) > 0) {
    }
    if (pass.failed) return false;
    checksum = fmt::format("X-Checksum-XXH3: {:x}", XXH3_64bits_digest(pass.xxh));
    std::memcpy(nonce, pass.nonce, sizeof nonce);
    useNonce = nonce;
  }
  BareSeal seal(path, size, key, useNonce);
  CURL* e = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  headers = curl_slist_append(headers, "Expect:");
  if (header) headers = curl_slist_append(headers, checksum.c_str());
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &bareRead);
  curl_easy_setopt(e, CURLOPT_READDATA, &seal);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, curl_off_t(seal.Total()));
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
  long status = 0;
  bool ok = curl_easy_perform(e) == CURLE_OK && curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
            status == 200 && !seal.failed;
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  return ok;
}

void BM_UploadOne(benchmark::State& state) {
  const int64_t size = state.range(0) * kMiB;
  const bool header = state.range(1) != 0;
  const bool checked = state.range(2) != 0;
  const FakeStorage storage({{"1/one", crypto::EncryptedSize(size)}});
  const PatternFile file(size);
  std::optional<sync::PlaintextHashes> plaintext;
  if (checked) {
    auto sums = crypto::HashFile(file.path);
    if (!sums) return state.SkipWithError(sums.error().Text().c_str());
    plaintext = sync::PlaintextHashes{.Xxh3 = crypto::XxHash3ToUint64(sums->Xxh3), .Sha1 = sums->Sha1};
  }
  const auto key = crypto::NewKey();
  const std::string url = storage.Url("1/one");
  const api::HttpClient client = uploadClient();
  OnDemandThreads threads("upload-file", sync::kUploadFileThreads, sync::kUploadFileThreadIdleLimit);
  if (!barePut(url, file.path, size, key, header)) state.SkipWithError("the bare PUT failed");  // warms the cache
  resetPeakRss();
  double ours = 0, bare = 0;
  for (auto _ : state) {
    auto t = SteadyClock::now();
    if (!barePut(url, file.path, size, key, header)) state.SkipWithError("the bare PUT failed");
    bare += seconds(t);

    t = SteadyClock::now();
    sync::UploadFiles files{.UploadFiles = {fileFor(file.path, size, "1/one", url, header)}};
    files.UploadFiles[0].Plaintext = plaintext;
    auto tracker = sync::newItemUploadProgressTracker(1, files.TotalSize(), nullptr);
    auto sums = files.UploadEncrypted(slog::Logger(), Context::Background(), client, threads, 1, tracker.get(), key);
    double p = seconds(t);
    if (!sums) state.SkipWithError(sums.error().Text().c_str());
    ours += p;
    state.SetIterationTime(p);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
  state.counters["vs_bare"] = ours / bare;
  state.counters["peak_mib"] = peakRssMiB();
}
BENCHMARK(BM_UploadOne)
    ->Args({1024, 0, 0})
    ->Args({1024, 0, 1})
    ->Args({1024, 1, 0})
    ->Args({1024, 1, 1})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_UploadMany(benchmark::State& state) {
  const int files = int(state.range(0));
  const int64_t size = state.range(1) * kMiB;
  const int width = int(state.range(2));
  std::vector<std::pair<std::string, int64_t>> keys;
  for (int i = 0; i < files; i++) keys.emplace_back(fmt::format("1/f{:03d}", i), crypto::EncryptedSize(size));
  const FakeStorage storage(keys);
  const PatternFile file(size);
  const auto key = crypto::NewKey();
  const api::HttpClient client = uploadClient();
  OnDemandThreads threads("upload-file", sync::kUploadFileThreads, sync::kUploadFileThreadIdleLimit);
  resetPeakRss();
  for (auto _ : state) {
    sync::UploadFiles list;
    for (const auto& [k, announced] : keys) list.UploadFiles.push_back(fileFor(file.path, size, k, storage.Url(k), true));
    auto tracker = sync::newItemUploadProgressTracker(1, list.TotalSize(), nullptr);
    auto sums = list.UploadEncrypted(slog::Logger(), Context::Background(), client, threads, width, tracker.get(), key);
    if (!sums) state.SkipWithError(sums.error().Text().c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size * files);
  state.counters["peak_mib"] = peakRssMiB();
}
BENCHMARK(BM_UploadMany)->Args({64, 32, 8})->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
