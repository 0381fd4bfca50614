// A host's view of a real backup: the window backs up a folder of photos and a clip into the fake
// service, then a timeline grid over the core's grid delegate shows it, its thumbnails come from
// the loopback media service, and the viewer opens on one of its media. The desktop window shows
// no media, so this is where the grid and the viewer are seen working on backed-up media.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include "api/http.h"
#include "cache/access_cache.h"
#include "cache/key.h"
#include "core/core.h"
#include "core/core_testing.h"
#include "core/delegates_grid.h"
#include "db/database.h"
#include "desktop/app_testing.h"
#include "i18n/translations.h"
#include "platform/image_testing.h"
#include "platform/tools_testing.h"
#include "utils/fs.h"
#include "utils/fs_testing.h"
#include "utils/scope_exit.h"
#include "viewmodels/grid_viewmodel.h"
#include "viewmodels/viewer_viewmodel.h"
#include "viewmodels/wait_testing.h"

namespace orvanta::desktop {
namespace {

namespace fs = std::filesystem;
using app_testing::AppTest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::SizeIs;

constexpr auto kLimit = std::chrono::seconds(60);

class GridViewerBackupTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (HasFatalFailure()) return;
    core::AttachKnownFilesToCore(*lib->platform, core);
  }

  // A JPEG of its own picture captured at the EXIF time given.
  void photo(const std::string& path, int seed, const std::string& taken) {
    platform::image_testing::MarkedImage(640 + 16 * seed, 480).write_to_file(path.c_str());
    auto img = Exiv2::ImageFactory::open(path);
    img->readMetadata();
    Exiv2::ExifData exif;
    exif["Exif.Photo.DateTimeOriginal"] = taken;
    img->setExifData(exif);
    img->writeMetadata();
  }
  int64_t scalar(const std::string& sql) {
    int64_t out = -1;
    EXPECT_OK(lib->di->Db.Get()->QueryRowContext(lib->ctx, sql).Scan(out));
    return out;
  }
  std::string reference(int64_t id) {
    std::optional<std::string> out;
    EXPECT_OK(
        lib->di->Db.Get()->QueryRowContext(lib->ctx, "SELECT local_reference FROM media WHERE id = ?", id).Scan(out));
    return out.value_or("");
  }
  // The width and height of the picture named by the medium's file name (IMG_<seed>.jpg).
  std::pair<int, int> dimensions(int64_t id) {
    std::optional<std::string> name;
    EXPECT_OK(lib->di->Db.Get()->QueryRowContext(lib->ctx, "SELECT file_name FROM media WHERE id = ?", id).Scan(name));
    const int seed = std::stoi(name.value_or("IMG_0.jpg").substr(4));
    return {640 + 16 * seed, 480};
  }
  // The size of a WebP picture; 0, 0 when the bytes are not one.
  static std::pair<int, int> webpSize(const std::string& bytes) {
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WEBP") != 0) return {0, 0};
    vips::VImage im = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    return {im.width(), im.height()};
  }
  static std::string readText(const std::string& path) {
    auto text = ReadFile(path);
    EXPECT_OK(text);
    return text ? std::string(*text) : std::string();
  }
  // Until done() holds, within the limit.
  static bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
};

TEST_F(GridViewerBackupTest, ABackedUpFolderIsShownInTheGridAndOpensInTheViewer) {
  core->Settings()->SetBackupMode("all");
  const std::string folder = lib->home.Join("Pictures");
  fs::create_directories(folder);
  ASSERT_TRUE(core->AddSyncDirectory(lib->ctx, folder));
  // Eight photos over three months and a one-second clip.
  const char* taken[] = {"2024:05:20 10:00:00", "2024:05:12 10:00:00", "2024:05:03 10:00:00", "2024:04:22 10:00:00",
                         "2024:04:14 10:00:00", "2024:04:02 10:00:00", "2024:03:18 10:00:00", "2024:03:05 10:00:00"};
  for (int i = 0; i < 8; ++i) photo(fmt::format("{}/IMG_{}.jpg", folder, i), i, taken[i]);
  // The clip carries its capture time in its container (the photos' EXIF has theirs).
  platform::tools_testing::Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=1", "-c:v", "libx264",
                                   "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-metadata",
                                   "creation_time=2024-05-25T10:00:00Z", folder + "/clip.mp4"});
  fs_testing::Settle(folder);
  Start();
  lib->fake.ClearRequests();
  ASSERT_OK(app->Sync());
  // The upload loop ends with one more sync pass after the one of Sync.
  ASSERT_TRUE(lib->fake.WaitForRequests("GET", "/api/v1/sync/media", 2, kLimit));
  ASSERT_EQ(scalar("SELECT count(*) FROM media WHERE state = 1 AND remote_id IS NOT NULL"), 9);

  // The timeline: nine media in three month sections, newest first.
  auto grid = viewmodels::NewGridViewModel(lib->repo, i18n::NewTranslations(), lib->log.logger);
  OnExit closeGrid([&] { grid->Close(); });
  grid->SetHandler([](const viewmodels::GridViewModel::State&) {});
  auto shown = grid->Render();
  EXPECT_EQ(shown->totalcount(), 12);
  std::vector<int64_t> media;
  std::vector<std::string> headers;
  for (const auto& e : shown->entries()) {
    if (e.has_header()) headers.push_back(e.header().label());
    if (e.has_media()) media.push_back(e.media().id());
  }
  ASSERT_THAT(media, SizeIs(9));
  EXPECT_THAT(headers, ElementsAre("May 2024", "April 2024", "March 2024"));
  const int64_t clip = scalar("SELECT id FROM media WHERE type = 1");
  EXPECT_EQ(media[0], clip) << "the clip is the newest";

  // Every item's square-thumbnail address, while nothing is cached, is the loopback media
  // service's, which fetches the service's copy, decrypts it and answers the medium's picture
  // as WebP ("1920le" whatever representation is asked: here the photo's own size).
  const api::HttpClient http{.transport = api::NewTransport({.noProxy = true})};
  auto sizeOf = [&](int64_t id) { return id == clip ? std::pair{320, 240} : dimensions(id); };
  for (int64_t id : media) {
    SCOPED_TRACE(id);
    const std::string url = core->GetMediaUrl(id, "thumb_square");
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << "nothing cached yet: " << url;
    auto answer = http.Do(lib->ctx, api::HttpRequest{.url = url});
    ASSERT_TRUE(answer) << answer.error().Text();
    ASSERT_EQ(answer->status, 200) << answer->body;
    const auto [w, h] = webpSize(answer->body);
    EXPECT_EQ(std::pair(w, h), sizeOf(id));
  }
  // The grid asks the core for its items' thumbnails once it has a delegate; the cache worker
  // leaves each square thumbnail, downloaded from the fake and decrypted, in the file cache: a
  // WebP square of min(width, height, 250) pixels.
  for (int64_t id : media) ASSERT_OK(lib->accessCache->Delete(cache::NewPhotoRepKey("1920le", id)));
  using core::core_testing::CoreAccess;
  grid->SetDelegate(std::make_shared<core::gridDelegate>(*core, CoreAccess::Runtime(*core), CoreAccess::Settings(*core),
                                                         CoreAccess::Albums(*core), CoreAccess::Cache(*core),
                                                         CoreAccess::MediaFiles(*core)));
  grid->SetInView(0, shown->totalcount() - 1);
  for (int64_t id : media) {
    SCOPED_TRACE(id);
    const cache::Key square = cache::NewPhotoRepKey("150sq", id);
    ASSERT_TRUE(waitUntil([&] { return lib->accessCache->Has(square); }));
    const auto [w, h] = webpSize(readText(lib->accessCache->Reference(square)));
    const int side = std::min({sizeOf(id).first, sizeOf(id).second, 250});
    EXPECT_EQ(std::pair(w, h), std::pair(side, side));
  }

  // The viewer on the third medium, a photo whose file is still on disk; the files of the other
  // photos are gone, so the viewer's prefetch fetches their large pictures from the service.
  const int64_t third = media[2];
  for (int64_t id : media) {
    if (id != third && id != clip) fs::remove(reference(id));
  }
  auto viewer = viewmodels::NewViewerViewModel(grid);
  viewmodels::wait_testing::StateWaiter<ViewerState> waiter(*viewer);
  ViewerEvent open;
  open.set_openitem(third);
  viewer->HandleEvent(open);
  auto s = waiter.WaitFor([&](const ViewerState& s) { return s.currentpage().mediaid() == third && s.hasnext(); });
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->hasprevious());
  EXPECT_EQ(s->pageitems_size(), 9) << "the window of an open reaches 4 before and 4 after, further ahead at the start";
  EXPECT_EQ(s->currentpageindex(), 2);
  EXPECT_EQ(s->previouspage().mediaid(), media[1]);
  EXPECT_EQ(s->nextpage().mediaid(), media[3]);
  EXPECT_EQ(s->metadata().name(), "IMG_1.jpg");
  EXPECT_FALSE(s->metadata().date().empty());
  EXPECT_THAT(s->availableactions(), Contains(VIEWER_ACTION_SHARE));
  EXPECT_FALSE(s->currentpage().loading());
  const std::string locator = s->currentpage().medialocator();
  EXPECT_EQ(locator, reference(third));
  EXPECT_EQ(vips::VImage::new_from_file(locator.c_str()).width(), dimensions(third).first) << "the locator opens";

  // The open's prefetch asked for the large pictures of the photos around it without a file of
  // their own; the cache worker leaves them in the file cache.
  for (int64_t id : {media[1], media[3], media[4], media[5], media[6]}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(waitUntil([&] { return lib->accessCache->Has(cache::NewPhotoRepKey("1920le", id)); }));
  }
  EXPECT_FALSE(lib->accessCache->Has(cache::NewPhotoRepKey("1920le", third))) << "its own file is shown";
}

}  // namespace
}  // namespace orvanta::desktop
