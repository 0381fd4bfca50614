// Videos from a sync folder cut into HLS segments: the box reader and its sample tables over any
// bytes give an error or tables whose lookups stay inside them; when a file decodes, the cut
// either fails or carries every sample exactly once: the planned intervals of each track run
// from its first sample to its last without gap or overlap, and the written media segments list
// as many samples and hold as many media bytes as the carried tracks have.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "check.h"
#include "platform/segmenter/mp4.h"
#include "platform/segmenter/segmenter.h"
#include "utils/reader.h"
#include "utils/slog.h"
#include "utils/temp_dir_testing.h"

namespace {

using namespace orvanta;
using namespace orvanta::platform::segmenter;

// Files with more segments are planned and checked, but not written: each segment is a file.
constexpr int kMaxWrittenSegments = 32;
constexpr uint32_t kMaxLookups = 4096;

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

struct written {
  uint64_t samples = 0;
  uint64_t mediaBytes = 0;
};

// Adds the trun sample counts and the mdat payloads of the boxes in b[from, to).
void walk(const std::vector<uint8_t>& b, size_t from, size_t to, written& w) {
  size_t at = from;
  while (at + 8 <= to) {
    uint64_t size = be32(b, at);
    size_t head = 8;
    const std::string type(b.begin() + static_cast<std::ptrdiff_t>(at + 4), b.begin() + static_cast<std::ptrdiff_t>(at + 8));
    if (size == 1) {
      FUZZ_CHECK(at + 16 <= to);
      size = uint64_t{be32(b, at + 8)} << 32 | be32(b, at + 12);
      head = 16;
    }
    FUZZ_CHECK(size >= head && size <= to - at);
    const size_t end = at + static_cast<size_t>(size);
    if (type == "moof" || type == "traf") walk(b, at + head, end, w);
    if (type == "trun") {
      FUZZ_CHECK(at + head + 8 <= end);
      w.samples += be32(b, at + head + 4);
    }
    if (type == "mdat") w.mediaBytes += size - head;
    at = end;
  }
  FUZZ_CHECK(at == to);
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  FUZZ_CHECK(in.good());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every lookup of the tables answers or fails; none reads past a table.
void lookUp(const mp4::Stbl& stbl) {
  const uint32_t last = std::min(stbl.sampleCount, kMaxLookups);
  for (uint32_t nr = 0; nr <= last + 1; ++nr) {
    (void)stbl.TimeOfSample(nr);
    (void)stbl.CompositionOffset(nr);
    (void)stbl.SampleSize(nr);
    (void)stbl.ChunkOf(nr);
    (void)stbl.IsSyncSample(nr);
    if (auto t = stbl.TimeOfSample(nr); t) (void)stbl.SampleNrAtTime(t->decodeTime);
  }
  (void)stbl.DurationOfSamples(1, last);
}

// The intervals of a track run from 1 to its last sample, each starting where the one before
// ended; empty ones only after the last sample.
void checkIntervals(const Track& t) {
  const uint32_t count = t.inTrak->stbl.sampleCount;
  uint64_t next = 1;
  for (const sampleInterval& i : t.segments) {
    if (i.startNr > i.endNr) continue;
    FUZZ_CHECK(i.startNr == next);
    next = uint64_t{i.endNr} + 1;
  }
  FUZZ_CHECK(next == uint64_t{count} + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  {
    BytesReader src(bytes);
    if (auto file = mp4::DecodeFile(src); file) {
      for (const mp4::Trak& t : file->traks) lookUp(t.stbl);
    }
  }

  BytesReader src(bytes);
  auto file = safeDecodeFile(src);
  if (!file) return 0;
  auto seg = NewSegmenter(std::make_shared<const mp4::File>(std::move(*file)));
  if (!seg) return 0;
  auto plan = getSegmentStartsFromVideo(*seg->inFile, 1000);
  if (!plan || seg->SetTargetSegmentation(plan->timeScale, plan->syncPoints)) return 0;
  written source;
  for (const Track& t : seg->tracks) {
    FUZZ_CHECK(t.segments.size() == static_cast<size_t>(seg->nrSegs));
    checkIntervals(t);
    const mp4::Stbl& stbl = t.inTrak->stbl;
    source.samples += stbl.sampleCount;
    for (uint32_t nr = 1; nr <= stbl.sampleCount; ++nr) {
      auto n = stbl.SampleSize(nr);
      if (!n) return 0;  // a table the writer refuses as well
      source.mediaBytes += *n;
    }
  }
  if (seg->nrSegs > kMaxWrittenSegments) return 0;

  static const temp_dir_testing::TempDir dir("orvanta-fuzz-segments");
  const std::string prefix = dir.Join("clip");
  const Error err = makeSingleTrackSegments(*seg, src, prefix, slog::Logger());
  if (!err) {
    written out;
    for (int n = 1; n <= seg->nrSegs; ++n) {
      const std::vector<uint8_t> segment = readFile(fmt::format("{}_{:04d}.m4s", prefix, n));
      walk(segment, 0, segment.size(), out);
    }
    FUZZ_CHECK(out.samples == source.samples);
    FUZZ_CHECK(out.mediaBytes == source.mediaBytes);
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) std::filesystem::remove(e.path(), ec);
  return 0;
}
