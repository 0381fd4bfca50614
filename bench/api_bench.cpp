// Upload costs. BM_Put sends a cached file to a loopback sink server (a child process, so the
// benchmark's resident size is the client's alone) through the HTTP transport, its body streamed
// from a reader, and in the same iterations with a bare libcurl PUT of the same file read from
// a FILE* (what `curl -T` does):
//   vs_curl   transport time / bare libcurl time
//   rss_mib   the client process's peak resident size after the run (run it alone)
// /0 sends the file as it is, /1 seals it on the way (the upload path: n + 28 bytes).
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <curl/curl.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "api/http.h"
#include "crypto/envelope.h"
#include "crypto/keys.h"
#include "utils/reader.h"

namespace {

using namespace orvanta;
using SteadyClock = std::chrono::steady_clock;

constexpr int64_t kMB = 1 << 20;

double seconds(SteadyClock::time_point start) { return std::chrono::duration<double>(SteadyClock::now() - start).count(); }

// A server in a child process that reads every PUT body to its end and answers 200 with the count.
class SinkServer {
 public:
  SinkServer() {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      httplib::Server server;
      server.Put("/sink", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
        size_t total = 0;
        read([&](const char*, size_t n) {
          total += n;
          return true;
        });
        res.set_content(std::to_string(total), "text/plain");
      });
      int port = server.bind_to_any_port("127.0.0.1");
      if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
      close(fds[1]);
      server.listen_after_bind();
      _exit(0);
    }
    close(fds[1]);
    if (read(fds[0], &port_, sizeof port_) != sizeof port_) std::abort();
    close(fds[0]);
  }
  ~SinkServer() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::string Url() const { return fmt::format("http://127.0.0.1:{}/sink", port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

struct PatternFile {
  std::string path;
  explicit PatternFile(size_t n) : path(fmt::format("/tmp/orvanta_bench_put_{}_{}.bin", getpid(), n)) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::string piece(1 << 20, '\0');
    for (size_t i = 0; i < piece.size(); i++) piece[i] = char(i * 131 + 17);
    for (size_t done = 0; done < n; done += piece.size()) {
      if (std::fwrite(piece.data(), 1, std::min(piece.size(), n - done), f) == 0) std::abort();
    }
    std::fclose(f);
  }
  ~PatternFile() { std::remove(path.c_str()); }
};

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// A bare libcurl PUT of a file of size n, libcurl reading it with fread.
void curlPut(const std::string& url, const std::string& path, size_t n) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_READDATA, f);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, curl_off_t(n));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
  if (curl_easy_perform(e) != CURLE_OK) std::abort();
  curl_easy_cleanup(e);
  std::fclose(f);
}

double peakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024;
}

void BM_Put(benchmark::State& state) {
  const auto n = size_t(state.range(0));
  const bool seal = state.range(1) != 0;
  const SinkServer server;
  const PatternFile file(n);
  const auto key = crypto::NewKey();
  const std::string url = server.Url() + "?X-Signature=x";
  curlPut(url, file.path, n);  // warms the page cache and the server
  double ours = 0, bare = 0;
  for (auto _ : state) {
    auto t = SteadyClock::now();
    curlPut(url, file.path, n);
    bare += seconds(t);

    t = SteadyClock::now();
    auto source = FileReader::Open(file.path);
    if (!source) state.SkipWithError(source.error().Text().c_str());
    api::HttpRequest req;
    req.method = "PUT";
    req.url = url;
    std::optional<crypto::EncryptingReader> sealing;
    if (seal) {
      auto r = crypto::EncryptingReader::New(*source, int64_t(n), key);
      if (!r) state.SkipWithError(r.error().Text().c_str());
      sealing.emplace(std::move(*r));
      req.bodyReader = &*sealing;
      req.bodyLength = sealing->Size();
    } else {
      req.bodyReader = &*source;
      req.bodyLength = int64_t(n);
    }
    auto res = api::HttpClient{}.Do(Context::Background(), std::move(req));
    double p = seconds(t);
    if (!res) state.SkipWithError(res.error().Text().c_str());
    else if (res->status != 200 || res->body != std::to_string(seal ? n + 28 : n)) state.SkipWithError("sink got another body");
    ours += p;
    state.SetIterationTime(p);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  state.counters["vs_curl"] = ours / bare;
  state.counters["rss_mib"] = peakRssMiB();
}
BENCHMARK(BM_Put)->Args({256 * kMB, 0})->Args({256 * kMB, 1})->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
