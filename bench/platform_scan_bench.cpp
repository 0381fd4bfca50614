// The sync-folder walk over a tree of 100,000 files (nested folders; one file in ten is not a
// photo or video, one in twenty is hidden), against a bare getdents+statx walk of the same tree
// that neither sorts, filters nor builds items. items_per_second counts the tree's files.
// BM_SyncScanNothingNew is the scan that Sync runs once the library knows every file: the
// library's one query for the folder's known files, the walk and a lookup per file, with the
// tree's empty folder that this user may not read (/1) or as root, who reads it (/0). Both it
// and the bare walk run on the wall clock, without the capabilities that let root read any folder.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_library.h"
#include "db/models.h"
#include "platform/desktop_platform.h"
#include "platform/scan.h"
#include "utils/fs_testing.h"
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
    // Empty, and closed to all but root's capabilities, as a root-owned lost+found is to the user.
    ::mkdir(dir.Join("lost+found").c_str(), 0);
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
  orvanta::fs_testing::AsPlainUser([&] {
    for (auto _ : state) {
      int fd = ::open(tree.dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int64_t files = bareWalk(fd, buffer.get(), kSize);
      ::close(fd);
      if (files != kTotal) state.SkipWithError("bare walk miscounted");
    }
  });
  state.SetItemsProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_BareGetdentsStatxWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// The library's knowledge of the tree's files, attached to a platform as the core attaches it.
void attachLibrary(orvanta::platform::DesktopPlatform& platform, orvanta::db::Repo& repo) {
  using namespace orvanta;
  platform.AttachKnownFiles({
      .Load = [&repo](const Context& ctx, const std::string& folder) -> Result<platform::KnownFiles> {
        auto rows = repo.GetKnownLocalFiles(ctx, folder);
        if (!rows) return Fail(rows.error());
        platform::KnownFiles known;
        known.reserve(rows->size());
        for (db::LocalFile& row : *rows) {
          known.emplace(std::move(row.Path),
                        platform::FileStamp{.Size = row.Size, .Modified = row.Modified, .Changed = row.Changed});
        }
        return known;
      },
      .Remember = [&repo](const Context& ctx, const std::vector<platform::ListedFile>& files) -> Error {
        std::vector<db::LocalFile> rows;
        rows.reserve(files.size());
        for (const platform::ListedFile& f : files) {
          rows.push_back(
              {.Path = f.Reference, .Size = f.Stamp.Size, .Modified = f.Stamp.Modified, .Changed = f.Stamp.Changed});
        }
        return repo.RememberLocalFiles(ctx, rows);
      },
  });
}

void BM_SyncScanNothingNew(benchmark::State& state) {
  using namespace orvanta;
  BenchTree& tree = benchTree();
  const bool unreadable = state.range(0) != 0;
  static bench::BenchLibrary library("orvanta-scan-bench-library", [](db::Db&) {});
  static temp_dir_testing::TempDir data{"orvanta-scan-bench-data"};
  slog::Logger quiet;
  auto platform = platform::NewDesktopPlatform("bench", data.Path().string(), quiet, true);
  attachLibrary(*platform, *library.Repo());
  platform->SetDirectories({{.ID = 1, .Path = tree.dir.Path().string()}});
  const auto handedOn = [](const Context&, const platform::LocalMediaItem&) -> Result<bool> { return true; };
  static bool known = false;
  if (!std::exchange(known, true)) {
    if (Error err = platform->ScanForNewItems(Context::Background(), Time(), handedOn)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
  }
  int64_t listed = 0;
  const auto scan = [&] {
    for (auto _ : state) {
      Error err = platform->ScanForNewItems(Context::Background(), Time(),
                                            [&](const Context&, const platform::LocalMediaItem&) -> Result<bool> {
                                              ++listed;
                                              return true;
                                            });
      if (err) state.SkipWithError(err.Text().c_str());
    }
  };
  if (unreadable) {
    fs_testing::AsPlainUser(scan);
  } else {
    scan();
  }
  if (listed != 0) state.SkipWithError("a scan with nothing new listed files");
  state.SetItemsProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_SyncScanNothingNew)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
