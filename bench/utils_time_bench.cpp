/*
 * Times two calls on inputs generated before the timed loop, so only the calls count: searching
 * 100,000 made-up file names for a time, and resizing a 4000 by 3000 RGBA image with 640 as the
 * target.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "utils/date_text.h"
#include "utils/model_image.h"

namespace {

// A mix of the name forms a photo library holds, most without a date.
std::vector<std::string> sampleNames(size_t n) {
  std::vector<std::string> names;
  names.reserve(n);
  for (size_t i = 0; i < n; i++) {
    // Days stop at 28, so each date exists in every month; i = 30 gives 2005-07-03 and the name
    // IMG_20050703_000030.jpg.
    const unsigned d = unsigned(i % 28 + 1), m = unsigned(i % 12 + 1), y = unsigned(2000 + i % 25);
    switch (i % 5) {
      case 0: names.push_back(fmt::format("IMG_{:04}{:02}{:02}_{:06}.jpg", y, m, d, i % 240000)); break;
      case 1: names.push_back(fmt::format("{:04}-{:02}-{:02}-A.png", y, m, d)); break;
      case 2: names.push_back(fmt::format("Foto {:02}.{:02}.{:02} um 10.{:02}.jpg", d, m, y % 100, i % 60)); break;
      case 3: names.push_back(fmt::format("DSC{:05}.JPG", i % 100000)); break;
      default: names.push_back(fmt::format("holiday photo {} from the beach at sunset.heic", i)); break;
    }
  }
  return names;
}

void BM_ExtractTimeFromName100k(benchmark::State& state) {
  const auto names = sampleNames(100'000);
  for (auto _ : state) {
    size_t found = 0;
    // Adding up the hits makes each result count, so the compiler can't drop the calls.
    for (const auto& n : names) found += orvanta::ExtractTimeFromName(n).has_value();
    benchmark::DoNotOptimize(found);
  }
  // Makes the reported rate one of names, not of passes over the list.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(names.size()));
}
BENCHMARK(BM_ExtractTimeFromName100k)->Unit(benchmark::kMillisecond);

void BM_ResizeForML4000x3000To640(benchmark::State& state) {
  orvanta::RGBAImage img(4000, 3000);
  uint8_t* p = img.Pix();
  // Values wrap at 256: pixel 4001 (row 1, column 1) gets 103, 1, 1, 255.
  for (size_t i = 0; i < size_t(4000) * 3000; i++, p += 4) {
    p[0] = uint8_t(i * 7);
    p[1] = uint8_t(i / 4000);
    p[2] = uint8_t(i % 4000);
    p[3] = 255;
  }
  for (auto _ : state) {
    auto out = orvanta::ResizeForML(img.View(), 640);
    benchmark::DoNotOptimize(out->Pix());
  }
}
BENCHMARK(BM_ResizeForML4000x3000To640)->Unit(benchmark::kMillisecond);

}  // namespace
