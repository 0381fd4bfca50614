// The sync-folder walk over a tree of 100,000 files (nested folders; one file in ten is not a
// photo or video, one in twenty is hidden), against a bare getdents+statx walk of the same tree
// that neither sorts, filters nor builds items. items_per_second counts the tree's files.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/scan.h"
#include "utils/slog.h"
#include "utils/temp_dir_testing.h"
#include "utils/time.h"

namespace {

using orvanta::Time;

constexpr int kTop = 50;
constexpr int kSub = 20;
constexpr int kFiles = 100;  // per leaf folder: 50 * 20 * 100 = 100,000 files
constexpr int kTotal = kTop * kSub * kFiles;

struct BenchTree {
  BenchTree() {
    for (int t = 0; t < kTop; t++) {
      std::string top = dir.Join("Year " + std::to_string(2000 + t));
      ::mkdir(top.c_str(), 0755);
      for (int s = 0; s < kSub; s++) {
        std::string sub = top + (s % 7 == 0 ? "/.album" : "/Album ") + std::to_string(s);
        ::mkdir(sub.c_str(), 0755);
        for (int f = 0; f < kFiles; f++) {
          std::string name = sub + "/";
          if (f % 20 == 0) {
            name += ".thumb" + std::to_string(f) + ".jpg";
          } else if (f % 10 == 5) {
            name += "notes" + std::to_string(f) + ".txt";
          } else {
            name += "IMG_" + std::to_string(f) + (f % 4 == 0 ? ".MOV" : ".jpg");
          }
          // Empty: the walk reads no content, and the tree then takes no data blocks.
          int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
          if (fd < 0) throw std::runtime_error("create " + name);
          ::close(fd);
        }
      }
    }
    createdBy = Time::Now().UTC().AddSeconds(1);
  }
  orvanta::temp_dir_testing::TempDir dir{"orvanta-scan-bench"};
  Time createdBy;
};

BenchTree& benchTree() {
  static BenchTree tree;
  return tree;
}

// Counts the regular files below fd, one statx each.
int64_t bareWalk(int fd, char* buffer, size_t size) {
  int64_t files = 0;
  for (;;) {
    ssize_t n = ::getdents64(fd, buffer, size);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buffer + at);
      at += d->d_reclen;
      if (d->d_name[0] == '.' && (d->d_name[1] == 0 || (d->d_name[1] == '.' && d->d_name[2] == 0))) continue;
      if (d->d_type == DT_DIR) {
        int child = ::openat(fd, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue;
        auto inner = std::make_unique<char[]>(size);
        files += bareWalk(child, inner.get(), size);
        ::close(child);
      } else if (d->d_type == DT_REG) {
        struct statx sx {};
        if (::statx(fd, d->d_name, AT_SYMLINK_NOFOLLOW, STATX_MTIME | STATX_CTIME | STATX_BTIME, &sx) == 0) files++;
      }
    }
  }
  return files;
}

void BM_BareGetdentsStatxWalk(benchmark::State& state) {
  BenchTree& tree = benchTree();
  constexpr size_t kSize = 64 * 1024;
  auto buffer = std::make_unique<char[]>(kSize);
  for (auto _ : state) {
    int fd = ::open(tree.dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int64_t files = bareWalk(fd, buffer.get(), kSize);
    ::close(fd);
    if (files != kTotal) state.SkipWithError("bare walk miscounted");
  }
  state.SetItemsProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_BareGetdentsStatxWalk)->Unit(benchmark::kMillisecond);

// The first scan of the folder: every photo and video is listed.
void BM_FirstScan(benchmark::State& state) {
  BenchTree& tree = benchTree();
  orvanta::slog::Logger quiet;
  const Time epoch = Time::Date(1970, 1, 1, 0, 0, 0, 0, 0);
  for (auto _ : state) {
    auto items = orvanta::platform::ScanSupportedFilesWithPaginationAndSort(quiet, tree.dir.Path().string(), epoch);
    if (!items || items->size() != 85'000) state.SkipWithError("first scan miscounted");
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond);

// A scan after which nothing changed.
void BM_ScanNothingChanged(benchmark::State& state) {
  BenchTree& tree = benchTree();
  orvanta::slog::Logger quiet;
  for (auto _ : state) {
    auto items =
        orvanta::platform::ScanSupportedFilesWithPaginationAndSort(quiet, tree.dir.Path().string(), tree.createdBy);
    if (!items || !items->empty()) state.SkipWithError("unchanged scan listed files");
  }
  state.SetItemsProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_ScanNothingChanged)->Unit(benchmark::kMillisecond);

}  // namespace
