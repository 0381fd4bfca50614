// The date, camera and keyword indexers on media rows as the library holds them.
#include "search/indexers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>

#include "api/metadata.h"
#include "db/models.h"
#include "platform/desktop_platform.h"
#include "platform/exiv2_setup.h"
#include "platform/image_testing.h"
#include "platform/zip_testing.h"
#include "utils/error_testing.h"
#include "utils/fs_testing.h"
#include "utils/slog.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::search {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace image_testing = platform::image_testing;
namespace zip_testing = platform::zip_testing;
using temp_dir_testing::TempDir;

std::unique_ptr<i18n::Translations> translationsFor(const std::string& locale) {
  auto t = std::make_unique<i18n::Translations>();
  t->SetLocale(locale);
  return t;
}

// Sets just the ID and the capture time; a medium without a time is the separate empty case at the
// end of the date test.
db::Medium capturedAt(const Time& t) {
  db::Medium m;
  m.ID = 1;
  m.Ts = t;
  return m;
}

// Keeps the order of the labels, so comparing the result checks their sequence as well as their
// texts.
std::vector<std::string> texts(const std::vector<SearchLabel>& labels) {
  std::vector<std::string> out;
  for (const SearchLabel& l : labels) out.push_back(l.Value);
  return out;
}

TEST(DateIndexer, LabelsOfACaptureTimeInItsOwnOffset) {
  DateIndexer indexer;
  auto en = translationsFor("en");
  // The last argument is the zone offset in seconds: 3600 is +01:00, so this instant is 09:00 UTC.
  const Time friday = Time::Date(2024, 3, 15, 10, 0, 0, 0, 3600);
  auto labels = indexer.IndexMediaItem(Context(), capturedAt(friday), *en);
  ASSERT_OK(labels);
  const int64_t unix = friday.Unix();
  // The fourth value is the sort order, chosen per kind of label: month 3, year 2024, weekday 5,
  // and for the month with its year 2024 * 12 + 3 = 24291, which keeps months in sequence across
  // years. The day labels sort by the Unix time of the capture. Just the year and the month with
  // its year are visible.
  EXPECT_THAT(*labels, ElementsAre(SearchLabel{0, "March", 1, 3, false}, SearchLabel{0, "2024", 1, 2024, true},
                                   SearchLabel{0, "Friday", 1, 5, false}, SearchLabel{0, "March 2024", 1, 24291, true},
                                   SearchLabel{0, "15.03.2024", 1, unix, false},
                                   SearchLabel{0, "15.03.2024", 1, unix, false}));

  struct Case {
    const char* locale;
    Time t;
    std::vector<std::string> want;
    int language;
  };
  // Both spellings of the Austrian locale, with underscore and with hyphen, must give the Austrian
  // month names. French has no names of its own here, so its labels are English and carry the
  // English language ID 1, not one for French.
  const Case cases[] = {
      {"de_AT", Time::Date(2024, 1, 10, 12, 0, 0, 0, 3600), {"Jänner", "2024", "Mittwoch", "Jänner 2024", "10.01.2024", "10.01.2024"}, 2},
      {"de-AT", Time::Date(2023, 2, 5, 12, 0, 0, 0, 3600), {"Feber", "2023", "Sonntag", "Feber 2023", "05.02.2023", "05.02.2023"}, 2},
      {"fr", Time::Date(2024, 1, 10, 12, 0, 0, 0, 3600), {"January", "2024", "Wednesday", "January 2024", "10.01.2024", "10.01.2024"}, 1},
      // 2023-12-31 22:30 UTC is new year's morning at +02:00.
      {"en", Time::Date(2024, 1, 1, 0, 30, 0, 0, 7200), {"January", "2024", "Monday", "January 2024", "01.01.2024", "01.01.2024"}, 1},
  };
  for (const Case& c : cases) {
    // The temporary translations live until the end of this statement, so the indexer may use them
    // during the call, but the labels must own their texts.
    auto got = indexer.IndexMediaItem(Context(), capturedAt(c.t), *translationsFor(c.locale));
    ASSERT_OK(got) << c.locale;
    EXPECT_EQ(texts(*got), c.want) << c.locale;
    for (const SearchLabel& l : *got) EXPECT_EQ(l.LanguageId, c.language) << c.locale;
  }

  // No capture time is an ordinary state of a row: the result is an empty list, not an error.
  auto none = indexer.IndexMediaItem(Context(), db::Medium{}, *en);
  ASSERT_OK(none);
  EXPECT_THAT(*none, IsEmpty());
}

TEST(CameraIndexer, MakerThenModelAsStored) {
  // Goes through the real encoder, so the indexer has to decode the same bytes a stored row would
  // hold. A lambda that returns a value cannot use a fatal assertion; a failed encoding is
  // therefore recorded and the medium returned without metadata.
  auto withDevice = [](std::optional<api::DeviceInfo> device) {
    api::MediaMetaData md;
    md.Device = std::move(device);
    db::Medium m;
    auto bytes = db::EncodeMetaData(md);
    EXPECT_OK(bytes);
    if (bytes) m.MetaData = *bytes;
    return m;
  };
  struct Case {
    const char* name;
    db::Medium medium;
    std::vector<SearchLabel> want;
  };
  // Maker and model share the order 10, so their sequence rests on the position in the list alone.
  // An empty string yields no label, and neither a missing device nor missing metadata is an
  // error.
  const Case cases[] = {
      {"both", withDevice(api::DeviceInfo{"Canon", "EOS R5"}),
       {{7, "Canon", 0, 10, false}, {7, "EOS R5", 0, 10, false}}},
      {"maker only", withDevice(api::DeviceInfo{"Canon", ""}), {{7, "Canon", 0, 10, false}}},
      {"model only", withDevice(api::DeviceInfo{"", "Pixel 8"}), {{7, "Pixel 8", 0, 10, false}}},
      {"no device", withDevice(std::nullopt), {}},
      {"no metadata", db::Medium{}, {}},
  };
  CameraIndexer indexer;
  auto en = translationsFor("en");
  for (const Case& c : cases) {
    auto got = indexer.IndexMediaItem(Context(), c.medium, *en);
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // Metadata that is present but cannot be decoded must fail, unlike the "no metadata" case above,
  // which gives an empty list.
  db::Medium broken;
  broken.MetaData = Bytes{0x0a, 0x7f, 0x01};  // a field longer than the record
  auto got = indexer.IndexMediaItem(Context(), broken, *en);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("could not get metadata: "));
}

class KeywordIndexerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because taggedJpeg calls Exiv2 directly, and the tests rely on the library being
    // set up by then.
    platform::InitExiv2();
    desktop_ = platform::NewDesktopPlatform("device", dir_.Join("data"), slog::Default(), false);
    provider_ = std::make_shared<media_cache::Provider>(nullptr, desktop_, desktop_, slog::Default());
  }

  // The bytes of a small JPEG whose IPTC keywords are the given texts.
  std::vector<uint8_t> taggedJpeg(const std::vector<std::string>& keywords) {
    // A scratch file is needed since the metadata is written into an existing image; callers get
    // the bytes and store them under a name of their own.
    std::string path = dir_.Join("tagged.jpg");
    image_testing::Save(image_testing::MarkedImage(16, 16), path);
    auto img = Exiv2::ImageFactory::open(path);
    img->readMetadata();
    Exiv2::IptcData iptc;
    for (const std::string& k : keywords) {
      Exiv2::StringValue v(k);
      // Adding appends a further record under the same key, where assigning by key would replace
      // the one before. Each text thus stays a keyword record of its own, commas included.
      iptc.add(Exiv2::IptcKey("Iptc.Application2.Keywords"), &v);
    }
    img->setIptcData(iptc);
    // Setting the IPTC data changes the image object alone; this call puts it into the file and
    // has to precede reading the bytes back.
    img->writeMetadata();
    return fs_testing::ReadBytes(path);
  }

  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = dir_.Join(name);
    image_testing::WriteBytes(path, bytes);
    return path;
  }

  // Builds a new indexer for each call over the shared provider. No reference stands for a medium
  // without a local file; type 0 is a photo, and the video case passes 1.
  Result<std::vector<SearchLabel>> index(std::optional<std::string> reference, int64_t type = 0) {
    db::Medium m;
    m.ID = 1;
    m.Type = type;
    m.LocalReference = std::move(reference);
    MetadataKeywordIndexer indexer(provider_);
    return indexer.IndexMediaItem(Context(), m, *translationsFor("en"));
  }

  // Declared first and so destroyed last: the directory outlives the platform and the provider
  // that work with paths inside it.
  TempDir dir_;
  std::shared_ptr<platform::DesktopPlatform> desktop_;
  std::shared_ptr<media_cache::Provider> provider_;
};

TEST_F(KeywordIndexerTest, KeywordsOfALocalPhoto) {
  const std::string photo = write("IMG_1.JPG", taggedJpeg({" beach, sea,", "sun"}));
  auto labels = index(photo);
  ASSERT_OK(labels);
  // Each record is split at its commas and the parts are trimmed: " beach, sea," gives "beach",
  // "sea" and, from the trailing comma, an empty text that is kept as a label. "sun" follows from
  // the second record.
  EXPECT_THAT(*labels, ElementsAre(SearchLabel{6, "beach", 0, 0, true}, SearchLabel{6, "sea", 0, 0, true},
                                   SearchLabel{6, "", 0, 0, true}, SearchLabel{6, "sun", 0, 0, true}));

  // Neither a video nor a medium without local file is read: the missing file is never opened.
  for (auto [reference, type] : {std::pair<std::optional<std::string>, int64_t>{dir_.Join("missing.mp4"), 1},
                                 {std::nullopt, 0}}) {
    auto none = index(reference, type);
    ASSERT_OK(none);
    EXPECT_THAT(*none, IsEmpty());
  }

  // Data that is no readable image is no failure.
  auto garbage = index(write("garbage.jpg", std::vector<uint8_t>(64, 'x')));
  ASSERT_OK(garbage);
  EXPECT_THAT(*garbage, IsEmpty());

  // A photo that cannot be opened is an error, in contrast to one that opens but holds no image.
  auto missing = index(dir_.Join("missing.jpg"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("could not get original reader: open "));
}

TEST_F(KeywordIndexerTest, AnArchivedPhotoIsReadUpToTenMebibytes) {
  const std::vector<uint8_t> tagged = taggedJpeg({"harbour"});
  // Keywords in the header, 30 MiB after the end of the picture.
  std::vector<uint8_t> early = tagged;
  // 30 << 20 is 31,457,280 bytes, three times the limit, so a full read and a limited one clearly
  // differ.
  early.resize(early.size() + (30 << 20), 0);
  // 30 MiB of comment segments between the start marker and the keywords.
  std::vector<uint8_t> late = {tagged[0], tagged[1]};
  // A JPEG comment segment of the greatest size: the two length bytes say 65,535, which counts
  // themselves but not the two marker bytes, hence 2 + 0xFFFF = 65,537 bytes in all. The loop
  // below needs 480 of them to pass 30 MiB.
  const std::vector<uint8_t> comment = [] {
    std::vector<uint8_t> c = {0xFF, 0xFE, 0xFF, 0xFF};
    c.resize(2 + 0xFFFF, 'c');
    return c;
  }();
  while (late.size() < (30u << 20)) late.insert(late.end(), comment.begin(), comment.end());
  // Skips the first two bytes of the tagged picture, as the start marker already stands at the
  // front of the new one.
  late.insert(late.end(), tagged.begin() + 2, tagged.end());

  const std::string archive = dir_.Join("photos.zip");
  zip_testing::WriteZip(archive, {{"early.jpg", early, true, false}, {"late.jpg", late, true, false}});

  // An entry is addressed by the path of its archive, a slash and the name of the entry.
  auto found = index(archive + "/early.jpg");
  ASSERT_OK(found);
  EXPECT_THAT(texts(*found), ElementsAre("harbour"));
  // Reaching the limit before the keywords is no failure: the photo just gets no labels.
  auto cut = index(archive + "/late.jpg");
  ASSERT_OK(cut);
  EXPECT_THAT(*cut, IsEmpty()) << "the keywords lie beyond the first 10 MiB";
  // The same file on disk is read in place, whole.
  auto whole = index(write("late.jpg", late));
  // Shows that the empty result above came from the limit for archives and not from a malformed
  // picture.
  ASSERT_OK(whole);
  EXPECT_THAT(texts(*whole), ElementsAre("harbour"));
}

}  // namespace
}  // namespace orvanta::search
