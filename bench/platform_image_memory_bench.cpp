// The resident memory that sizing and decoding take for an original that lies deflated in a zip
// archive and whose decoder needs the file whole: a 64 x 48 WebP padded to 256 MiB by an unknown
// chunk, its EXIF chunk (orientation 6) after the padding. The member is streamed (it cannot be
// mapped), so the source is held in memory up to kMaxImageSourceInMemory and in a temporary file
// beyond it.
//
// Counters: peak_rss_growth_MiB, the most the resident set grew above what it held before the
// call (Linux's VmHWM, reset before each call through /proc/self/clear_refs after the heap's
// free memory went back to the system); limit_MiB, the
// memory limit of a source; member_MiB, the member's size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <vips/vips8>

#include "platform/image_decode.h"
#include "platform/image_testing.h"
#include "platform/zip_reader.h"
#include "platform/zip_testing.h"
#include "utils/fs.h"
#include "utils/slog.h"
#include "utils/temp_dir_testing.h"

namespace {

constexpr size_t kMember = 256u << 20;
constexpr double kMiB = 1 << 20;

struct Fixture {
  Fixture() {
    orvanta::platform::InitVips();
    std::string small = dir.Join("small.webp");
    orvanta::platform::image_testing::Save(orvanta::platform::image_testing::MarkedImage(64, 48), small, 6);
    auto text = orvanta::ReadFile(small);
    if (!text) throw std::runtime_error(text.error().Text());
    std::vector<uint8_t> bytes(text->begin(), text->end());
    std::vector<uint8_t> big = orvanta::platform::image_testing::PaddedWebP(bytes, kMember - bytes.size() - 8);
    orvanta::platform::zip_testing::WriteZip(archive, {{"Photos/big.webp", std::move(big), true}});
  }
  orvanta::temp_dir_testing::TempDir dir{"orvanta-image-memory-bench"};
  std::string archive = dir.Join("takeout.zip");
  std::string member = archive + "/Photos/big.webp";
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
double statusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) * 1024;
  }
  throw std::runtime_error("no " + field + " in /proc/self/status");
}

// Returns the heap's free memory to the system, then resets the peak resident size to the
// current one, so that memory freed by an earlier call does not hide what this one takes.
void resetPeak() {
  ::malloc_trim(0);
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  if (!out.flush()) throw std::runtime_error("cannot reset the peak resident size");
}

template <class Fn>
void measure(benchmark::State& state, Fn&& fn) {
  Fixture& f = fixture();
  double growth = 0;
  for (auto _ : state) {
    auto reader = orvanta::platform::NewZipFileReader(f.member);
    if (!reader) throw std::runtime_error(reader.error().Text());
    resetPeak();
    const double before = statusBytes("VmRSS");
    fn(**reader);
    growth = std::max(growth, statusBytes("VmHWM") - before);
  }
  state.counters["peak_rss_growth_MiB"] = growth / kMiB;
  state.counters["limit_MiB"] = double(orvanta::platform::kMaxImageSourceInMemory) / kMiB;
  state.counters["member_MiB"] = double(kMember) / kMiB;
}

void BM_SizeOfDeflatedMember(benchmark::State& state) {
  measure(state, [](orvanta::Reader& r) {
    auto size = orvanta::platform::getImageSize(r, "webp");
    if (!size) throw std::runtime_error(size.error().Text());
    if (size->Width != 48 || size->Height != 64) throw std::runtime_error("wrong size");
  });
}
BENCHMARK(BM_SizeOfDeflatedMember)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DecodeOfDeflatedMember(benchmark::State& state) {
  measure(state, [](orvanta::Reader& r) {
    auto im = orvanta::platform::readAndDecode(r, "webp", orvanta::slog::Logger());
    if (!im) throw std::runtime_error(im.error().Text());
    if (im->width() != 48 || im->height() != 64) throw std::runtime_error("wrong size");
  });
}
BENCHMARK(BM_DecodeOfDeflatedMember)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
