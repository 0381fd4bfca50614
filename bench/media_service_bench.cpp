// The local media service under load. BM_Segments has 100 concurrent clients (the HTTP
// transport, one connection each) fetch a cached 2 MiB segment through the service (token check,
// library lookup, cache read with its access recorded) and, in the same iterations, the same
// bytes from a bare cpp-httplib server that answers them from memory, with the service's thread
// pool, connection handling and listening backlog:
//   vs_bare   service time / bare server time
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <fmt/format.h>

#include "api/api.h"
#include "api/http.h"
#include "cache/access_cache.h"
#include "cache/file_cache.h"
#include "db/library_testing.h"
#include "db/repo.h"
#include "utils/temp_dir_testing.h"
#include "webservice/listener.h"
#include "webservice/media_web_service.h"

namespace {

using namespace orvanta;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kSegment = 2 << 20;
constexpr int kClients = 100;

double seconds(SteadyClock::time_point start) { return std::chrono::duration<double>(SteadyClock::now() - start).count(); }

// Every client fetches the address once, all at once; false when one did not get the segment.
bool fetchAll(const std::string& url) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      api::HttpRequest req;
      req.url = url;
      auto res = api::HttpClient{}.Do(Context::Background(), std::move(req));
      if (!res || res->status != 200 || res->body.size() != kSegment) ok = false;
    });
  }
  for (auto& t : clients) t.join();
  return ok;
}

void BM_Segments(benchmark::State& state) {
  temp_dir_testing::TempDir dir("media_service_bench");
  db::library_testing::LibraryCopy lib;
  auto repo = db::NewRepo(lib.Db(), slog::Logger());
  auto files = cache::NewFileSystemCache(dir.Join("cache"));
  if (!files) return state.SkipWithError(files.error().Text().c_str());
  auto accessCache = cache::NewAccessCache(repo, *files, int64_t{1} << 30, slog::Logger());

  int64_t id = 0;
  Error err = lib.Db()
                  .QueryRowContext(Context::Background(),
                                   "INSERT INTO media (remote_id, key, type, format, state, file_name, local_bucket) "
                                   "VALUES ('5001', ?, 1, 1, 1, 'video.mp4', '') RETURNING id",
                                   Bytes(32, 7))
                  .Scan(id);
  if (err) return state.SkipWithError(err.Text().c_str());
  std::string segment(kSegment, '\0');
  for (size_t i = 0; i < segment.size(); ++i) segment[i] = char(i * 131 + 7);
  const auto* bytes = reinterpret_cast<const uint8_t*>(segment.data());
  if (Error put = cache::PutByteSlice(*accessCache, std::span(bytes, segment.size()), cache::NewVideoChunkKey(id, 1))) {
    return state.SkipWithError(put.Text().c_str());
  }

  api::ApiClient api(std::make_shared<api::RestClient>("http://127.0.0.1:9", "bench", slog::Logger()));
  auto service = webservice::NewMediaWebService(repo, api, accessCache, nullptr, [] { return std::string("offline"); },
                                                slog::Logger());
  const std::string ours =
      fmt::format("{}/api/v1/media/url?id=5001&rep=1920le&chunk=1&token={}", service->BaseUrl(), service->Secret());

  httplib::Server bare;
  bare.new_task_queue = [] { return new httplib::ThreadPool(32); };
  bare.set_keep_alive_max_count(1);
  bare.Get("/segment", [&](const httplib::Request&, httplib::Response& res) { res.set_content(segment, "video/mp4"); });
  const int port = bare.bind_to_any_port("127.0.0.1");
  if (Error err = webservice::WidenListenBacklog(port)) return state.SkipWithError(err.Text().c_str());
  std::thread serving([&] { bare.listen_after_bind(); });
  while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string theirs = fmt::format("http://127.0.0.1:{}/segment", port);

  if (!fetchAll(ours) || !fetchAll(theirs)) state.SkipWithError("a client did not get the segment");
  double serviceTime = 0, bareTime = 0;
  for (auto _ : state) {
    auto t = SteadyClock::now();
    const bool okOurs = fetchAll(ours);
    const double p = seconds(t);
    serviceTime += p;
    t = SteadyClock::now();
    const bool okTheirs = fetchAll(theirs);
    bareTime += seconds(t);
    if (!okOurs || !okTheirs) state.SkipWithError("a client did not get the segment");
    state.SetIterationTime(p);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kClients * int64_t(kSegment));
  state.counters["vs_bare"] = serviceTime / bareTime;
  bare.stop();
  serving.join();
  service->Close();
}
BENCHMARK(BM_Segments)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
