#include "search/ocr_indexer.h"

#include <chrono>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/desktop_platform.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::search {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using temp_dir_testing::TempDir;

TEST(FilterAndSplitTextBlocksTest, SentencesWithThreeLettersInARow) {
  struct Case {
    std::vector<std::string_view> blocks;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"Hello world. ok!", "   "}, {"Hello world"}},
      {{"  Wow!!! Great?... yes  ", ""}, {"Wow", "Great", "yes"}},
      {{"ab. cd. efg"}, {"efg"}},
      {{"1234 5678. a1b2c3. x.y.z"}, {}},
      {{"Ärger über Öl!", "Γειά σου"}, {"Ärger über Öl", "Γειά σου"}},
      {{"Straße 12b", "\t\n", "Tel. 0664 123"}, {"Straße 12b", "Tel"}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(filterAndSplitTextBlocks(c.blocks), c.want) << ::testing::PrintToString(c.blocks);
}

// Text recognition for the test: the text of a picture is what the test put beside it as
// "<picture>.txt"; a picture without one fails. Every path asked for is kept. While held, a run
// ends only when it is cancelled (or after a minute).
class SidecarOcr final : public platform::OcrRunner {
 public:
  Result<std::shared_ptr<AsyncTask>> RunOcr(const std::string& path) override {
    bool hold;
    {
      std::lock_guard lock(mu_);
      asked_.push_back(path);
      hold = hold_;
    }
    return std::shared_ptr<AsyncTask>(NewDefaultAsyncTask([path, hold](const Context& ctx) -> Result<std::string> {
      if (hold) {
        if (!ctx.WaitFor(std::chrono::minutes(1))) return Fail(Error("never cancelled"));
        return Fail(ctx.Err());
      }
      auto text = ReadFile(path + ".txt");
      if (!text) return Fail(Wrap(text.error(), "no text found"));
      return std::string(text->begin(), text->end());
    }));
  }
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
  bool hold_ = false;
};

// Representations as files the test made: (medium id, representation) to path.
class FileThumbnails final : public media_cache::ThumbnailProvider {
 public:
  Result<std::string> GetFaceThumbnailPath(const Context&, int64_t, std::string_view) override {
    return Fail(Error("no faces here"));
  }
  std::optional<std::string> GetThumbnailPath(const Context&, int64_t mediaID, std::string_view rep) override {
    std::lock_guard lock(mu_);
    asked.emplace_back(mediaID, std::string(rep));
    auto it = files.find({mediaID, std::string(rep)});
    if (it == files.end()) return std::nullopt;
    return it->second;
  }

  std::mutex mu_;
  std::map<std::pair<int64_t, std::string>, std::string> files;
  std::vector<std::pair<int64_t, std::string>> asked;
};

class OCRIndexerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform = platform::NewDesktopPlatform("desktop", dir.Join("data"), logs.logger, false);
    ocr = std::make_shared<SidecarOcr>();
    platform->AttachOcrRunner(ocr);
    thumbs = std::make_shared<FileThumbnails>();
    indexer = NewOCRIndexer(platform, logs.logger, thumbs);
  }

  // A picture file for the medium's representation, with the text it shows (none: unreadable).
  std::string picture(int64_t id, const std::string& rep, std::optional<std::string> text) {
    std::string path = dir.Join(std::to_string(id) + "_" + rep + ".jpg");
    EXPECT_OK(WriteFileAtomic(path, "picture", 0600));
    if (text) {
      EXPECT_OK(WriteFileAtomic(path + ".txt", *text, 0600));
    }
    thumbs->files[{id, rep}] = path;
    return path;
  }

  static db::Medium medium(int64_t id, int64_t type, bool local) {
    db::Medium m;
    m.ID = id;
    m.Type = type;
    m.FileName = "scan.jpg";
    if (local) m.LocalReference = "/photos/scan.jpg";
    return m;
  }

  Result<std::vector<SearchLabel>> index(const db::Medium& m, const Context& ctx = Context::Background()) {
    i18n::Translations tr;
    return indexer->IndexMediaItem(ctx, m, tr);
  }

  TempDir dir;
  slog_testing::Capture logs{slog::LevelDebug};
  std::shared_ptr<platform::DesktopPlatform> platform;
  std::shared_ptr<SidecarOcr> ocr;
  std::shared_ptr<FileThumbnails> thumbs;
  std::shared_ptr<OCRIndexer> indexer;
};

TEST_F(OCRIndexerTest, OriginalFirstThenTheLargeRepresentation) {
  const SearchLabel hello{2, "Hello world", 0, 2, true};
  const SearchLabel menu{2, "Menu of the day", 0, 2, true};

  // A local photo read on its original.
  std::string orig = picture(1, "orig", "Hello world. ok!|||   ");
  picture(1, "1920le", "Menu of the day");
  auto got = index(medium(1, 0, true));
  ASSERT_OK(got);
  EXPECT_EQ(*got, std::vector<SearchLabel>{hello});
  EXPECT_THAT(ocr->Asked(), ElementsAre(orig));

  // Recognition fails on the original: the large representation serves.
  std::string orig2 = picture(2, "orig", std::nullopt);
  std::string large2 = picture(2, "1920le", "Menu of the day");
  got = index(medium(2, 0, true));
  ASSERT_OK(got);
  EXPECT_EQ(*got, std::vector<SearchLabel>{menu});
  EXPECT_THAT(ocr->Asked(), ElementsAre(orig, orig2, large2));
  EXPECT_THAT(logs.Tails(), Contains(::testing::HasSubstr(
                                "level=WARN msg=\"Failed to run OCR on original path, falling back to medium thumbnail\" id=2")));

  // No original path: the large representation, with a warning.
  std::string large3 = picture(3, "1920le", "Menu of the day");
  got = index(medium(3, 0, true));
  ASSERT_OK(got);
  EXPECT_EQ(*got, std::vector<SearchLabel>{menu});
  EXPECT_THAT(logs.Tails(), Contains("level=WARN msg=\"Could not get original path\" id=3\n"));

  // A video, and a photo known only from the service: the large representation only.
  for (const db::Medium& m : {medium(4, 1, true), medium(5, 0, false)}) {
    picture(m.ID, "orig", "Never read");
    picture(m.ID, "1920le", "Menu of the day");
    thumbs->asked.clear();
    got = index(m);
    ASSERT_OK(got);
    EXPECT_EQ(*got, std::vector<SearchLabel>{menu});
    EXPECT_THAT(thumbs->asked, ElementsAre(std::pair<int64_t, std::string>{m.ID, "1920le"}));
  }

  // An empty text on the original: no labels and no second try.
  picture(6, "orig", "");
  picture(6, "1920le", "Menu of the day");
  thumbs->asked.clear();
  got = index(medium(6, 0, true));
  ASSERT_OK(got);
  EXPECT_THAT(*got, IsEmpty());
  EXPECT_THAT(thumbs->asked, ElementsAre(std::pair<int64_t, std::string>{6, "orig"}));
}

TEST_F(OCRIndexerTest, FailuresOnTheLargeRepresentation) {
  auto none = index(medium(1, 1, true));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "could not get 1920le");

  picture(2, "1920le", std::nullopt);
  auto failed = index(medium(2, 1, true));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), ::testing::StartsWith("failed to run OCR on medium thumbnail: no text found: "));

  // A platform without text recognition.
  platform->AttachOcrRunner(nullptr);
  picture(3, "1920le", "Menu of the day");
  auto unavailable = index(medium(3, 1, true));
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().Text(), "failed to run OCR on medium thumbnail: not available");

  // A cancelled run comes back as a cancellation. The run is held until it is cancelled: a run
  // that ends by itself at the same moment may be taken as its result instead.
  platform->AttachOcrRunner(ocr);
  ocr->Hold(true);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = index(medium(3, 1, true), ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrorKind::Cancelled)) << cancelled.error().Text();
}

}  // namespace
}  // namespace orvanta::search
