// The resident memory and time of cutting an MP4 of 8 Mi one-byte video samples (8 MiB of media
// data, no sync-sample table but one sync sample, so one media segment holds every sample) into
// segments, with the one track and with the track listed three times over the same bytes. The
// three-track file claims more samples than it has bytes and is refused before any sample is
// walked; the one-track file is cut, its samples walked one at a time.
//
// Counters: peak_rss_growth_MiB, the most the resident set grew above what it held before the
// call (Linux's VmHWM, reset before each call through /proc/self/clear_refs after the heap's free
// memory went back to the system); refused, 1 when the cut failed; file_MiB, the source's size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/segmenter/segmenter.h"
#include "utils/reader.h"
#include "utils/temp_dir_testing.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kSamples = 8u << 20;
constexpr double kMiB = 1 << 20;

void put32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
Bytes u32s(std::initializer_list<uint32_t> vs) {
  Bytes b;
  for (uint32_t v : vs) put32(b, v);
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes box(const char* type, const Bytes& payload) {
  Bytes b;
  put32(b, uint32_t(8 + payload.size()));
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
Bytes fullBox(const char* type, const Bytes& payload) { return box(type, cat({u32s({0}), payload})); }

// The file, with its video track listed `tracks` times.
Bytes oneByteSamples(int tracks) {
  const Bytes ftyp = box("ftyp", cat({Bytes{'i', 's', 'o', 'm'}, u32s({512}), Bytes{'i', 's', 'o', 'm'}}));
  const uint32_t media = uint32_t(ftyp.size() + 8);
  const Bytes stbl = box("stbl", cat({fullBox("stsd", cat({u32s({1}), box("avc1", Bytes(78, 0))})),
                                      fullBox("stts", u32s({1, kSamples, 1})), fullBox("stss", u32s({1, 1})),
                                      fullBox("stsz", u32s({1, kSamples})), fullBox("stsc", u32s({1, 1, kSamples, 1})),
                                      fullBox("stco", u32s({1, media}))}));
  const Bytes trak = box(
      "trak", cat({fullBox("tkhd", cat({u32s({0, 0, 1, 0, kSamples}), Bytes(60, 0)})),
                   box("mdia", cat({fullBox("mdhd", cat({u32s({0, 0, 1000, kSamples}), Bytes{0x55, 0xC4, 0, 0}})),
                                    fullBox("hdlr", cat({u32s({0}), Bytes{'v', 'i', 'd', 'e'}, Bytes(13, 0)})),
                                    box("minf", stbl)}))}));
  Bytes moov = fullBox("mvhd", cat({u32s({0, 0, 1000, kSamples}), Bytes(80, 0)}));
  for (int i = 0; i < tracks; ++i) moov = cat({moov, trak});
  return cat({ftyp, box("mdat", Bytes(kSamples, 0x42)), box("moov", moov)});
}

double statusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) * 1024;
  }
  throw std::runtime_error("no " + field + " in /proc/self/status");
}

void resetPeak() {
  ::malloc_trim(0);
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  if (!out.flush()) throw std::runtime_error("cannot reset the peak resident size");
}

// range(0): how many times the track is listed.
void BM_OneByteSamples(benchmark::State& state) {
  const int tracks = int(state.range(0));
  orvanta::temp_dir_testing::TempDir dir("orvanta-segmenter-memory-bench");
  const std::string path = dir.Join("one-byte.mp4");
  {
    const Bytes file = oneByteSamples(tracks);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  }
  double growth = 0;
  bool refused = false;
  for (auto _ : state) {
    auto src = orvanta::FileReader::Open(path);
    if (!src) throw std::runtime_error(src.error().Text());
    resetPeak();
    const double before = statusBytes("VmRSS");
    auto list = orvanta::platform::segmenter::RunWithLogger(*src, dir.Join("clip"), 5000, {});
    growth = std::max(growth, statusBytes("VmHWM") - before);
    refused = !list.has_value();
    if (refused && tracks == 1) throw std::runtime_error(list.error().Text());
  }
  state.counters["peak_rss_growth_MiB"] = growth / kMiB;
  state.counters["refused"] = refused ? 1 : 0;
  state.counters["file_MiB"] = double(kSamples) / kMiB;
}
BENCHMARK(BM_OneByteSamples)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
