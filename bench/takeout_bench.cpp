// The analysis of a Takeout export of 100,000 entries in four archives (media files with their
// sidecars, album metadata files, one base name in ten with a second copy of the same content in
// an album folder), against libzip listing the same archives' directories and hashing the same
// duplicate groups directly, and against the unzip tool listing them (unzip -l, one run per
// archive). items_per_second counts the entries; BM_AnalysisOverUnzipList times the analysis and
// unzip -l alternately and reports their ratio, so that both see the same load.
#include <benchmark/benchmark.h>
#include <xxhash.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/zip_testing.h"
#include "run_tool.h"
#include "takeout/takeout.h"
#include "utils/temp_dir_testing.h"

namespace {

namespace takeout = orvanta::takeout;
using orvanta::platform::zip_testing::Member;

constexpr int kArchives = 4;
constexpr int kEntries = 100'000;

struct BenchExport {
  BenchExport() {
    std::filesystem::create_directories(dir.Join("export/nested"));
    int perArchive = kEntries / kArchives;
    for (int a = 0; a < kArchives; ++a) {
      std::vector<Member> members;
      members.push_back({"Takeout/Album " + std::to_string(a) + "/metadata.json",
                         bytes(R"({"title": "Album )" + std::to_string(a) + R"("})")});
      int i = 0;
      while (static_cast<int>(members.size()) + 3 <= perArchive) {
        std::string name = "IMG_" + std::to_string(a) + "_" + std::to_string(i);
        std::string folder = "Takeout/Photos from " + std::to_string(2000 + i % 20) + "/";
        std::vector<uint8_t> content = orvanta::platform::zip_testing::Pattern(256, static_cast<uint32_t>(a * 1'000'000 + i));
        members.push_back({folder + name + ".jpg", content});
        members.push_back({folder + name + ".jpg.json", bytes("{}")});
        if (i % 10 == 0) {
          std::string album = "Takeout/Album " + std::to_string(a) + "/" + name + ".jpg";
          members.push_back({album, content});
          duplicates.push_back({a, album});
          duplicates.push_back({a, folder + name + ".jpg"});
        }
        ++i;
      }
      while (static_cast<int>(members.size()) < perArchive) members.push_back({"Takeout/notes" + std::to_string(members.size()) + ".txt", bytes("x")});
      std::string path = dir.Join((a % 2 ? "export/nested/" : "export/") + std::string("takeout-20240102T030405Z-00") +
                                  std::to_string(a + 1) + ".zip");
      orvanta::platform::zip_testing::WriteZip(path, members);
      archives.push_back(path);
    }
  }
  static std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

  orvanta::temp_dir_testing::TempDir dir{"orvanta-takeout-bench"};
  std::vector<std::string> archives;
  std::vector<std::pair<int, std::string>> duplicates;  // archive number, entry name
};

BenchExport& benchExport() {
  static BenchExport e;
  return e;
}

class NoImporter : public takeout::GoogleTakeoutImporter {
 public:
  void FailedImport(const std::string&, const std::string&) override {}
  orvanta::Error ImportCollectionsFromTakeout(const std::vector<takeout::AlbumInfo>&) override { return {}; }
  orvanta::Result<takeout::ImportOutcome> ImportTakeout(const orvanta::api::MediaMetaData*,
                                                        const orvanta::platform::LocalMediaItem&,
                                                        const std::vector<std::string>&, int64_t) override {
    return takeout::ImportOutcome::Imported;
  }
  void SetTakeoutProgress(int64_t, int64_t, const std::string&) override {}
  void TotalImportTakeout(int64_t) override {}
};

// The whole analysis of the export: archives found and read, duplicates merged, sidecars paired.
void analyse(BenchExport& e) {
  takeout::GoogleTakeout t(orvanta::Context(), orvanta::slog::Logger(), std::make_shared<NoImporter>());
  if (orvanta::Error err = t.processZips(e.dir.Join("export"))) throw std::runtime_error(err.Text());
  if (orvanta::Error err = t.getMatches()) throw std::runtime_error(err.Text());
  if (!t.mediaFilesToProcess.empty()) throw std::runtime_error("unmatched media");
  benchmark::DoNotOptimize(t.matches.size());
}

// unzip -l over every archive, its listing read to the end.
void unzipList(BenchExport& e) {
  int64_t listed = 0;
  for (const std::string& path : e.archives) listed += orvanta::bench::RunTool({"unzip", "-l", path}).outputBytes;
  benchmark::DoNotOptimize(listed);
}

void BM_TakeoutAnalysis(benchmark::State& state) {
  BenchExport& e = benchExport();
  for (auto _ : state) analyse(e);
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_TakeoutAnalysis)->Unit(benchmark::kMillisecond);

// The floor: every archive's directory listed, every duplicate group's entries hashed.
void BM_LibzipListAndHash(benchmark::State& state) {
  BenchExport& e = benchExport();
  std::vector<uint8_t> buf(16 * 1024);
  for (auto _ : state) {
    std::vector<zip_t*> open;
    size_t names = 0;
    for (const std::string& path : e.archives) {
      int err = 0;
      zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
      if (!za) throw std::runtime_error("zip_open");
      zip_int64_t n = zip_get_num_entries(za, 0);
      for (zip_int64_t i = 0; i < n; ++i) names += std::string(zip_get_name(za, i, ZIP_FL_ENC_RAW)).size();
      open.push_back(za);
    }
    uint64_t sum = 0;
    for (const auto& [a, name] : e.duplicates) {
      zip_file_t* f = zip_fopen(open[a], name.c_str(), 0);
      if (!f) throw std::runtime_error("zip_fopen");
      XXH3_state_t* st = XXH3_createState();
      XXH3_64bits_reset(st);
      for (zip_int64_t got; (got = zip_fread(f, buf.data(), buf.size())) > 0;) XXH3_64bits_update(st, buf.data(), got);
      sum ^= XXH3_64bits_digest(st);
      XXH3_freeState(st);
      zip_fclose(f);
    }
    for (zip_t* za : open) zip_discard(za);
    benchmark::DoNotOptimize(names);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_LibzipListAndHash)->Unit(benchmark::kMillisecond);

void BM_UnzipList(benchmark::State& state) {
  BenchExport& e = benchExport();
  for (auto _ : state) unzipList(e);
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_UnzipList)->Unit(benchmark::kMillisecond)->UseRealTime();

// The analysis and unzip -l in turns; "ratio" is the analysis's wall-clock time over unzip's.
void BM_AnalysisOverUnzipList(benchmark::State& state) {
  BenchExport& e = benchExport();
  using clock = std::chrono::steady_clock;
  clock::duration analysis{}, unzip{};
  for (auto _ : state) {
    auto start = clock::now();
    analyse(e);
    auto middle = clock::now();
    unzipList(e);
    analysis += middle - start;
    unzip += clock::now() - middle;
  }
  state.counters["ratio"] = std::chrono::duration<double>(analysis) / std::chrono::duration<double>(unzip);
}
BENCHMARK(BM_AnalysisOverUnzipList)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
