// The import of found photos against its floor, over the same 1,000 JPEGs in the same run. The
// files of a width W are made once: W x 3W/4 pixels of noisy grey (1024: about 0.3 MB, 2048:
// about 1.2 MB, still less than a phone's photo), each with camera and capture-time tags of its
// own, in ten folders of one sync folder; the first pass warms the page cache.
//   BM_HashAndMetadata/W  per file: opened, both hashes in one read, rewound and its metadata
//                         record read (photo::ExtractPhotoMetaData), nothing stored
//   BM_Import/W           per file: PrepareUploadSource, ImportNotImportedMediaItem in mode
//                         "all" and Release, on a fresh library whose 1,000 found rows are
//                         inserted outside the timing
//   BM_ImportVsFloor/W    both in every iteration; vs_floor is the import's time over the floor's
// items_per_second counts files.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include "api/api.h"
#include "cache/access_cache.h"
#include "cache/file_cache.h"
#include "crypto/hash.h"
#include "db/library_testing.h"
#include "db/repo.h"
#include "media_cache/provider.h"
#include "photo/metadata.h"
#include "platform/desktop_platform.h"
#include "platform/image_decode.h"
#include "sync/upload_service.h"
#include "utils/temp_dir_testing.h"

namespace {

using namespace orvanta;

constexpr int kFiles = 1000;
constexpr int kFolders = 10;

// The sync folder with its photos and the desktop platform that watches it.
struct Photos {
  explicit Photos(int width) {
    slog::SetDefault(slog::Logger());  // the metadata reader's INFO lines would flood the run
    platform::InitVips();
    // One picture encoded once; every file is a copy with tags of its own, so no two are alike.
    vips::VImage noise = vips::VImage::gaussnoise(width, width * 3 / 4, vips::VImage::option()->set("sigma", 12.0));
    VipsBlob* blob =
        noise.bandjoin({noise, noise}).cast(VIPS_FORMAT_UCHAR).jpegsave_buffer(vips::VImage::option()->set("Q", 90));
    size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    const std::string jpeg(static_cast<const char*>(data), size);
    vips_area_unref(VIPS_AREA(blob));
    for (int i = 0; i < kFiles; ++i) {
      const std::string folder = fmt::format("{}/Trip {}", library, i % kFolders);
      std::filesystem::create_directories(folder);
      const std::string path = fmt::format("{}/IMG_{:04d}.jpg", folder, i);
      std::ofstream(path, std::ios::binary) << jpeg;
      auto img = Exiv2::ImageFactory::open(path);
      img->readMetadata();
      Exiv2::ExifData exif;
      exif["Exif.Image.Make"] = "Orvanta";
      exif["Exif.Image.Model"] = "Bench One";
      exif["Exif.Photo.DateTimeOriginal"] =
          fmt::format("2023:{:02d}:{:02d} 10:{:02d}:{:02d}", 1 + i % 12, 1 + i % 28, i / 60 % 60, i % 60);
      exif["Exif.Photo.OffsetTimeOriginal"] = "+01:00";
      img->setExifData(exif);
      img->writeMetadata();
      paths.push_back(path);
    }
    desktop = std::make_shared<platform::DesktopPlatform>("bench", dir.Join("orvanta"), slog::Logger(), false);
    desktop->SetDirectories({{1, library, std::nullopt}});
  }

  temp_dir_testing::TempDir dir{"orvanta-import-bench"};
  const std::string library = dir.Join("library");
  std::vector<std::string> paths;
  std::shared_ptr<platform::DesktopPlatform> desktop;
};

// The files of one width, made on first use.
Photos& photos(int width) {
  static std::map<int, std::unique_ptr<Photos>> made;
  std::unique_ptr<Photos>& p = made[width];
  if (!p) p = std::make_unique<Photos>(width);
  return *p;
}

// Hashes and reads the metadata of every file.
void hashAndRead(Photos& p) {
  const Context ctx = Context::Background();
  for (const std::string& path : p.paths) {
    auto reader = p.desktop->GetOriginalReader(path);
    if (!reader) throw std::runtime_error(reader.error().Text());
    auto digests = crypto::HashReader(**reader);
    if (!digests) throw std::runtime_error(digests.error().Text());
    if (Error err = (*reader)->Reset()) throw std::runtime_error(err.Text());
    platform::LocalMediaItem item;
    item.LocalReference = path;
    item.Name = std::filesystem::path(path).filename().string();
    auto md = photo::ExtractPhotoMetaData(ctx, item, *p.desktop, dynamic_cast<ReadSeeker&>(**reader));
    if (!md) throw std::runtime_error(md.error().Text());
    benchmark::DoNotOptimize(md->Width);
    (void)(*reader)->Release();
  }
}

// A fresh library whose rows are the files as the folder scan registers them in backup mode
// "all" (queued, -5), and an upload service over it.
struct Library {
  explicit Library(Photos& p) {
    auto files = cache::NewFileSystemCache(p.desktop->CacheDirectory().value());
    if (!files) throw std::runtime_error(files.error().Text());
    auto provider = std::make_shared<media_cache::Provider>(
        cache::NewAccessCache(repo, *files, int64_t(1) << 30, slog::Logger()), p.desktop, p.desktop, slog::Logger());
    service = sync::NewUploadService(
        repo, slog::Logger(), provider, p.desktop,
        api::ApiClient(std::make_shared<api::RestClient>("", "orvanta/bench", slog::Logger())), api::HttpClient{}, 4);
    const Context ctx = Context::Background();
    for (size_t i = 0; i < p.paths.size(); ++i) {
      auto m = repo->InsertNotImported(ctx, p.paths[i], std::filesystem::path(p.paths[i]).filename().string(),
                                       Time::Unix(1700000000), 0, db::MediaState::Queued,
                                       fmt::format("Trip {}", i % kFolders), {}, false, false);
      if (!m) throw std::runtime_error(m.error().Text());
      rows.push_back(std::move(*m));
    }
  }

  void ImportAll() {
    const Context ctx = Context::Background();
    for (const db::Medium& m : rows) {
      auto source = service->PrepareUploadSource(m.ID, *m.LocalReference);
      if (!source) throw std::runtime_error(source.error().Text());
      auto got = service->ImportNotImportedMediaItem(ctx, m, platform::LocalMediaItem{}, "all", *source);
      if (!got || !*got) throw std::runtime_error(got ? "row removed" : got.error().Text());
      if (Error err = source->Release()) throw std::runtime_error(err.Text());
    }
  }

  db::library_testing::LibraryCopy lib;
  std::shared_ptr<db::Repo> repo = db::NewRepo(lib.Db(), slog::Logger());
  std::shared_ptr<sync::UploadService> service;
  std::vector<db::Medium> rows;
};

void BM_HashAndMetadata(benchmark::State& state) {
  Photos& p = photos(static_cast<int>(state.range(0)));
  for (auto _ : state) hashAndRead(p);
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_HashAndMetadata)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

void BM_Import(benchmark::State& state) {
  Photos& p = photos(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto lib = std::make_unique<Library>(p);
    state.ResumeTiming();
    lib->ImportAll();
    state.PauseTiming();
    lib.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_Import)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

void BM_ImportVsFloor(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Photos& p = photos(static_cast<int>(state.range(0)));
  double floor = 0, import = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto lib = std::make_unique<Library>(p);
    state.ResumeTiming();
    auto t = Clock::now();
    hashAndRead(p);
    floor += std::chrono::duration<double>(Clock::now() - t).count();
    t = Clock::now();
    lib->ImportAll();
    import += std::chrono::duration<double>(Clock::now() - t).count();
    state.PauseTiming();
    lib.reset();
    state.ResumeTiming();
  }
  state.counters["vs_floor"] = import / floor;
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ImportVsFloor)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace
