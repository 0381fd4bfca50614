#include "search/location_indexer.h"

#include <deque>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "geocoding/codec.h"
#include "geocoding/geohash.h"
#include "geocoding/retriever.h"
#include "platform/desktop_platform.h"
#include "platform/host_testing.h"
#include "utils/process_testing.h"
#include "search/index_service.h"
#include "search/search_testing.h"
#include "testing/fake_service.h"
#include "utils/error_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::search {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using orvanta::fake::FakeService;
using orvanta::fake::FakeState;
using orvanta::fake::Injection;
namespace geo = geocoding;
using temp_dir_testing::TempDir;

// Vienna, in the middle of cell u2: its tile alone is read.
constexpr geo::Point kVienna{48.2083f, 16.3731f};
constexpr int64_t kCity = 2761369;
constexpr int64_t kDistrict = 2775220;
constexpr int64_t kRegion = 2761367;
constexpr int64_t kAustria = 2782113;  // the country table's GeoNames id of AT

geo::GeoHashData viennaTile() {
  geo::RegionShape region;
  region.RegionID = kRegion;
  region.CountryID = "AT";
  region.BoundingBox = {{48.1f, 16.2f}, {48.3f, 16.6f}};
  region.Geometry = {geo::Polygon{{{{48.1f, 16.2f}, {48.1f, 16.6f}, {48.3f, 16.6f}, {48.3f, 16.2f}}}}};
  return geo::GeoHashData{
      {region},
      {geo::Location{{48.2082f, 16.3738f}, kCity, kRegion, geo::kCategoryCity},
       geo::Location{{48.2090f, 16.3700f}, kDistrict, kRegion, geo::kCategoryCityDistrict}}};
}

db::Medium mediumAt(std::optional<api::GpsCoordinates> gps, int64_t id = 7) {
  api::MediaMetaData md;
  md.Name = "IMG_0001.JPG";
  md.GpsCoords = gps;
  auto bytes = db::EncodeMetaData(md);
  EXPECT_TRUE(bytes.has_value());
  db::Medium m;
  m.ID = id;
  m.FileName = md.Name;
  m.MetaData = *bytes;
  return m;
}

SearchLabel label(std::string name, int lang, int64_t order, bool visible) {
  return SearchLabel{1, std::move(name), lang, order, visible};
}

// The indexer over the real tagger, memory and file layers and names service, against the fake
// store's tiles and name tables.
class LocationIndexerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(fake.Start());
    build();
  }

  // Fresh caches over a store that holds only the tile of u2.
  void build() {
    std::string cache = dir.Join("cache" + std::to_string(++builds));
    fake.WithState([](FakeState& s) { s.geodata = {}; });
    offerTile("u2", viennaTile());
    auto files = geo::NewCacheRetriever(cache, fake.BaseUrl(), {}, std::make_shared<geo::LocationCodec>());
    ASSERT_OK(files);
    auto names = geo::NewNameRetrieverService(cache, fake.BaseUrl(), {}, std::make_shared<geo::NameCodec>(),
                                              std::make_shared<geo::MultiLangCodec>(), logs.logger);
    ASSERT_OK(names);
    auto tagger = geo::NewGeoTaggerService(geo::NewGeoResolver(logs.logger, geo::NewMemoryCacheRetriever(*files)));
    indexer = NewLocationIndexer(tagger, std::shared_ptr<geo::NameRetriever>(std::move(*names)), logs.logger);
  }

  void offerTile(const std::string& cell, const geo::GeoHashData& tile) {
    auto bytes = geo::LocationCodec().Encode(tile);
    ASSERT_OK(bytes);
    fake.WithState([&](FakeState& s) { s.geodata.tiles[cell] = *bytes; });
  }
  void offerNative(const geo::LanguageValuesByLang& table) {
    auto bytes = geo::MultiLangCodec().Encode(table);
    ASSERT_OK(bytes);
    fake.WithState([&](FakeState& s) { s.geodata.tables[{"u2", "native"}] = *bytes; });
  }
  void offerLanguage(const std::string& lang, const geo::LanguageValues& table) {
    auto bytes = geo::NameCodec().Encode(table);
    ASSERT_OK(bytes);
    fake.WithState([&](FakeState& s) { s.geodata.tables[{"u2", lang}] = *bytes; });
  }

  Result<std::vector<SearchLabel>> index(const std::string& locale, const db::Medium& m,
                                         const Context& ctx = Context::Background()) {
    i18n::Translations tr;
    tr.SetLocale(locale);
    return indexer->IndexMediaItem(ctx, m, tr);
  }
  Result<std::vector<SearchLabel>> indexVienna(const std::string& locale) {
    return index(locale, mediumAt(api::GpsCoordinates{kVienna.Lat, kVienna.Long}));
  }

  FakeService fake;
  TempDir dir;
  slog_testing::Capture logs{slog::LevelDebug};
  int builds = 0;
  std::shared_ptr<LocationIndexer> indexer;
};

TEST_F(LocationIndexerTest, VisibilityLanguagesAndOrdersOfTheNames) {
  struct Case {
    const char* name;
    std::string locale;
    geo::LanguageValuesByLang native;
    geo::LanguageValues english;
    std::vector<SearchLabel> want;
  };
  const Case cases[] = {
      {"every level in order with its base",
       "de",
       {{"de", {{kCity, {"Wien"}}, {kDistrict, {"Innere Stadt"}}, {kRegion, {"Land Wien"}}, {kAustria, {"Österreich"}}}}},
       {},
       {label("Wien", 2, 0, true), label("Innere Stadt", 2, 2, true), label("Land Wien", 2, 1, true),
        label("Österreich", 2, 0, true)}},
      {"a German user and two German names", "de", {{"de", {{kCity, {"Wien", "Wean"}}}}}, {},
       {label("Wien", 2, 0, true), label("Wean", 2, 1, false)}},
      {"an English user and an Austrian city",
       "en",
       {{"de", {{kCity, {"Wien"}}}}},
       {{kCity, {"Vienna"}}},
       {label("Vienna", 1, 0, true), label("Wien", 0, 1, true)}},
      // The district's "Wien" repeats the city's label; its language still hides the next name.
      {"the same name for city and district",
       "de",
       {{"de", {{kCity, {"Wien"}}, {kDistrict, {"Wien", "Innere Stadt"}}}}},
       {},
       {label("Wien", 2, 0, true), label("Innere Stadt", 2, 3, false)}},
      {"a default name for a German user", "de", {{"de", {{kCity, {"Wien"}}}}, {"", {{kCity, {"Vindobona"}}}}}, {},
       {label("Wien", 2, 0, true), label("Vindobona", 2, 1, false)}},
      // No French table (404): the German native name is primary, the default name hidden with 0.
      {"a default name for a French user", "fr", {{"de", {{kCity, {"Wien"}}}}, {"", {{kCity, {"Vindobona"}}}}}, {},
       {label("Wien", 0, 0, true), label("Vindobona", 0, 1, false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build();
    offerNative(c.native);
    if (!c.english.empty()) offerLanguage("en", c.english);
    auto got = indexVienna(c.locale);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(LocationIndexerTest, MediaWithoutAUsablePositionGetNoLabels) {
  for (auto gps : {std::optional<api::GpsCoordinates>(), std::optional(api::GpsCoordinates{48.2, 0.0}),
                   std::optional(api::GpsCoordinates{0.0, 16.3})}) {
    auto got = index("de", mediumAt(gps));
    ASSERT_OK(got);
    EXPECT_THAT(*got, IsEmpty());
  }
  EXPECT_THAT(fake.Requests(), IsEmpty());

  db::Medium none;
  none.ID = 9;
  auto got = index("de", none);
  ASSERT_OK(got);
  EXPECT_THAT(*got, IsEmpty());
  EXPECT_THAT(logs.Tails(), Contains("level=WARN msg=\"MediaItem has no metadata\" \"medium ID\"=9\n"));

  db::Medium broken = none;
  broken.MetaData = Bytes{0xff, 0xff, 0xff};
  EXPECT_FALSE(index("de", broken).has_value());
}

TEST_F(LocationIndexerTest, FailuresOfTaggingAndNamesAreReturned) {
  // No tile for the cell: the tag fails, and the store is not asked again in this process.
  fake.WithState([](FakeState& s) { s.geodata.tiles.clear(); });
  for (int i = 0; i < 2; ++i) {
    auto noTile = indexVienna("de");
    ASSERT_FALSE(noTile);
    EXPECT_EQ(noTile.error().Text(), "invalid status code: 404");
  }
  EXPECT_EQ(fake.RequestsTo("GET", "/geodata/v1/u2/location.pb").size(), 1u);

  // A name table that cannot be fetched fails the medium, so that it is tried again. (A new
  // process, whose store has the tile.)
  build();
  fake.Inject("GET", "/geodata/v1/u2/values_native.pb", Injection::Answer(503, "down").Times(1));
  auto down = indexVienna("de");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "error retrieving city names: invalid status code for geoHash u2 language native: 503");

  offerNative({{"de", {{kCity, {"Wien"}}}}});
  auto again = indexVienna("de");
  ASSERT_OK(again);
  EXPECT_EQ(*again, std::vector<SearchLabel>{label("Wien", 2, 0, true)});

  // A cancelled run: the English table is not on hand, and the cancellation comes back as such.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = index("en", mediumAt(api::GpsCoordinates{kVienna.Lat, kVienna.Long}), ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrorKind::Cancelled)) << cancelled.error().Text();
  EXPECT_THAT(cancelled.error().Text(), HasSubstr("error retrieving city names: "));
}

TEST_F(LocationIndexerTest, ACellWithoutNameTablesIsLabelledWithoutNames) {
  // The store has no native table for the cell: each level is logged and skipped.
  auto got = indexVienna("de");
  ASSERT_OK(got);
  EXPECT_THAT(*got, IsEmpty());
  std::vector<std::string> warnings;
  for (const std::string& line : logs.Tails()) {
    if (line.starts_with("level=WARN")) warnings.push_back(line);
  }
  EXPECT_THAT(warnings,
              ElementsAre("level=WARN msg=\"Error retrieving city names\" error=\"geocoding: language does not exist\"\n",
                          "level=WARN msg=\"Error retrieving city district names\" error=\"geocoding: language does not exist\"\n",
                          "level=WARN msg=\"Error retrieving region names\" error=\"geocoding: language does not exist\"\n",
                          "level=WARN msg=\"Error retrieving country names\" error=\"geocoding: language does not exist\"\n"));
}


// ---- a batch run of the index service over media in new areas, through the decoy layer

// Draws handed out in order; a draw asked for once they are used up fails.
geo::RandomSource scriptedDraws(std::shared_ptr<std::deque<uint32_t>> draws) {
  return [draws](std::span<uint8_t> out) -> Error {
    if (draws->empty()) return Error("no draws left");
    uint32_t x = draws->front();
    draws->pop_front();
    out[0] = uint8_t(x >> 24), out[1] = uint8_t(x >> 16), out[2] = uint8_t(x >> 8), out[3] = uint8_t(x);
    return {};
  };
}

uint32_t cellIndex(std::string_view cell) {
  auto at = [](char c) { return uint32_t(geo::geohash::kAlphabet.find(c)); };
  return at(cell[0]) * 32 + at(cell[1]);
}

std::vector<std::string> block(std::string_view cell) {
  auto nine = geo::PrivacyEnhancingGeoHashRetriever::getNeighbours(cell);
  return {nine.begin(), nine.end()};
}

class LocationBatchTest : public search_testing::SearchFixture {
 protected:
  TempDir dir;
  slog_testing::Capture logs{slog::LevelDebug};
};

TEST_F(LocationBatchTest, EveryMediumLabelledAndEachAreaFetchedBehindOneDecoyBatch) {
  FakeService fake;
  ASSERT_OK(fake.Start());
  constexpr int64_t kNewYork = 5128581;
  auto put = [&](const std::string& cell, const geo::GeoHashData& tile, const geo::LanguageValuesByLang& native) {
    auto t = geo::LocationCodec().Encode(tile);
    auto n = geo::MultiLangCodec().Encode(native);
    ASSERT_OK(t);
    ASSERT_OK(n);
    fake.WithState([&](FakeState& s) {
      s.geodata.tiles[cell] = *t;
      s.geodata.tables[{cell, "native"}] = *n;
    });
  };
  put("u2", viennaTile(), {{"en", {{kCity, {"Vienna"}}}}});
  put("dr", geo::GeoHashData{{}, {geo::Location{{40.7143f, -74.006f}, kNewYork, 0, geo::kCategoryCity}}},
      {{"en", {{kNewYork, {"New York"}}}}});

  // The language of the decoys' name tables and of the labels is the culture's language as the
  // platform reads it from the environment: "en" for a C locale, never the locale's own text
  // (which the names service would refuse).
  std::string lang;
  auto translations = std::make_shared<i18n::Translations>();
  {
    process_testing::ScopedEnv env({{"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", "C.UTF-8"}});
    auto locale = platform::NewDesktopPlatform("desktop", dir.Join("data"), logs.logger, false)->GetLocale();
    ASSERT_OK(locale);
    translations->SetLocale(*locale);
    lang = translations->GetLanguage();
  }
  EXPECT_EQ(lang, "en");

  // One batch per area: the block of the cell itself (draw 0), then the block of a random cell,
  // asked for in the order they were listed (seventeen draws j = i).
  auto draws = std::make_shared<std::deque<uint32_t>>();
  for (const char* random : {"s0", "9q"}) {
    draws->insert(draws->end(), {0, cellIndex(random)});
    for (uint32_t i = 17; i > 0; --i) draws->push_back(i);
  }
  auto files = geo::NewCacheRetriever(dir.Join("cache"), fake.BaseUrl(), {}, std::make_shared<geo::LocationCodec>());
  ASSERT_OK(files);
  auto names = geo::NewNameRetrieverService(dir.Join("cache"), fake.BaseUrl(), {}, std::make_shared<geo::NameCodec>(),
                                            std::make_shared<geo::MultiLangCodec>(), logs.logger);
  ASSERT_OK(names);
  auto decoy = geo::NewPrivacyEnhancingGeoHashRetriever(geo::NewMemoryCacheRetriever(*files),
                                                        std::shared_ptr<geo::NameRetriever>(std::move(*names)),
                                                        logs.logger, lang, scriptedDraws(draws));
  auto tagger = geo::NewGeoTaggerService(geo::NewGeoResolver(logs.logger, decoy));

  auto meta = [](double lat, double lng) {
    api::MediaMetaData md;
    md.GpsCoords = api::GpsCoordinates{lat, lng};
    auto b = db::EncodeMetaData(md);
    EXPECT_TRUE(b.has_value());
    return *b;
  };
  std::vector<int64_t> vienna, newYork;
  for (int i = 0; i < 3; ++i) vienna.push_back(AddMedium(std::nullopt, meta(48.2083 + i * 0.001, 16.3731)));
  for (int i = 0; i < 2; ++i) newYork.push_back(AddMedium(std::nullopt, meta(40.7143, -74.006 + i * 0.001)));
  int64_t onMeridian = AddMedium(std::nullopt, meta(48.2, 0.0));

  // One worker: two workers that meet a new area at once would each run a batch.
  IndexService service(repo, logs.logger, translations, 1,
                       {std::shared_ptr<Indexer>(NewLocationIndexer(tagger, decoy, logs.logger))});
  ASSERT_OK(service.IndexMediaItemsForType(ctx, kIndexerLocation, nullptr));

  EXPECT_THAT(WorkList(kIndexerLocation), IsEmpty());
  for (int64_t id : vienna) EXPECT_EQ(Relations(id), 1) << id;
  for (int64_t id : newYork) EXPECT_EQ(Relations(id), 1) << id;
  EXPECT_EQ(Relations(onMeridian), 1);  // the placeholder
  auto rows = LabelRows();
  EXPECT_THAT(rows, ::testing::UnorderedElementsAre(std::make_tuple(int64_t(1), int64_t(1), std::string("Vienna"), int64_t(0), true),
                                                    std::make_tuple(int64_t(1), int64_t(1), std::string("New York"), int64_t(0), true),
                                                    std::make_tuple(int64_t(1), int64_t(1), std::string(""), kPlaceholderOrder, false)));

  // Two batches: the draws are used up (a third would have failed its medium), and no tile was
  // fetched twice.
  EXPECT_TRUE(draws->empty());
  std::multiset<std::string> tiles;
  for (const auto& r : fake.Requests()) {
    if (r.path.ends_with("/location.pb")) tiles.insert(r.path);
  }
  std::set<std::string> want;
  for (const char* centre : {"u2", "s0", "dr", "9q"}) {
    for (const std::string& c : block(centre)) want.insert("/geodata/v1/" + c + "/location.pb");
  }
  EXPECT_EQ(std::set<std::string>(tiles.begin(), tiles.end()), want);
  EXPECT_EQ(tiles.size(), want.size());
  // Every decoy cell's native table was asked for in that language; none was refused.
  for (const std::string& path : want) {
    const std::string native = path.substr(0, path.size() - std::string("location.pb").size()) + "values_native.pb";
    EXPECT_EQ(fake.RequestsTo("GET", native).size(), 1u) << native;
  }
  for (const std::string& line : logs.Lines()) EXPECT_THAT(line, Not(HasSubstr("invalid language"))) << line;
}

}  // namespace
}  // namespace orvanta::search
