// Cutting a video's source into the raw byte parts of its "orig" representation.
//
// BM_SplitFile splits a 1 GiB source (made once, in the page cache) into 200 parts with
// sync::SplitFile and, in the same iterations (taking turns at going first), copies it whole
// with std::filesystem::copy_file:
//   vs_copy  split time / copy time (1 means as fast as the copy)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sync/upload_video.h"
#include "utils/fs.h"
#include "utils/reader.h"
#include "utils/slog.h"
#include "utils/temp_dir_testing.h"

namespace {

using namespace orvanta;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int64_t kSourceBytes = int64_t(1) << 30;
constexpr int kParts = 200;

double seconds(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// A source of pseudo-random bytes written in 4 MiB pieces.
void makeSource(const std::string& path) {
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) std::abort();
  std::vector<uint8_t> buf(size_t(4) << 20);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int64_t written = 0; written < kSourceBytes; written += int64_t(buf.size())) {
    for (size_t i = 0; i < buf.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      for (size_t b = 0; b < 8; ++b) buf[i + b] = uint8_t(x >> (8 * b));
    }
    if (WriteAll(fd->Get(), std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()), path)) {
      std::abort();
    }
  }
  if (fd->Close(path)) std::abort();
}

void BM_SplitFile(benchmark::State& state) {
  temp_dir_testing::TempDir dir("orvanta_bench_split");
  const std::string source = dir.Join("source");
  makeSource(source);
  const slog::Logger logger;  // logs nothing
  double copy = 0, split = 0;
  bool copyFirst = true;
  auto timeCopy = [&] {
    ::sync();
    auto t = SteadyClock::now();
    fs::copy_file(source, dir.Path() / "copy");
    copy += seconds(t);
  };
  for (auto _ : state) {
    // Earlier outputs go first and dirty pages are written out before each side, so that neither
    // pays for dropping or writing back the other's pages.
    fs::remove_all(dir.Path() / "orig");
    fs::create_directory(dir.Path() / "orig");
    fs::remove(dir.Path() / "copy");
    if (copyFirst) timeCopy();

    auto src = FileReader::Open(source);
    if (!src) std::abort();
    ::sync();
    auto t = SteadyClock::now();
    auto parts = sync::SplitFile(logger, *src, kSourceBytes, dir.Join("orig"), kParts, 600);
    const double s = seconds(t);
    if (!parts || parts->size() != size_t(kParts)) {
      state.SkipWithError(parts ? "wrong part count" : parts.error().Text().c_str());
      break;
    }
    split += s;
    state.SetIterationTime(s);

    if (!copyFirst) timeCopy();
    copyFirst = !copyFirst;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSourceBytes);
  state.counters["vs_copy"] = copy > 0 ? split / copy : 0;
}
BENCHMARK(BM_SplitFile)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
