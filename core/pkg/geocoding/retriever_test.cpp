#include "geocoding/retriever.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "geocoding/geohash.h"
#include "testing/fake_service.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"
#include "utils/text.h"

namespace orvanta::geocoding {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using fake::FakeService;
using fake::FakeState;
using fake::Injection;
using temp_dir_testing::TempDir;

using Cells = std::vector<std::string>;

// Blocks of nine as the neighbour tests check them: the cell, then N, NE, E, SE, S, SW, W, NW.
const Cells kBlockU2 = {"u2", "u3", "u9", "u8", "sx", "sr", "sp", "u0", "u1"};
const Cells kBlockU3 = {"u3", "u6", "ud", "u9", "u8", "u2", "u0", "u1", "u4"};
const Cells kBlockS0 = {"s0", "s1", "s3", "s2", "kr", "kp", "7z", "eb", "ec"};
const Cells kBlockSx = {"sx", "u8", "ub", "sz", "sy", "sw", "sq", "sr", "u2"};

// The integer whose cell geohash::FromInt gives at precision 2.
uint32_t indexOf(std::string_view cell) {
  auto at = [](char c) { return static_cast<uint32_t>(geohash::kAlphabet.find(c)); };
  return at(cell[0]) * 32 + at(cell[1]);
}

Cells concat(const Cells& a, const Cells& b) {
  Cells out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The draws of a batch: the centre and random-cell draws given, then the seventeen draws of the
// order (i = 17 down to 1, each from 0 to i): j = i keeps the cells in the order they were
// listed, j = 17 - i for i >= 9 reverses them.
std::vector<uint32_t> inOrder(std::vector<uint32_t> draws) {
  for (uint32_t i = 17; i > 0; --i) draws.push_back(i);
  return draws;
}
std::vector<uint32_t> reversed(std::vector<uint32_t> draws) {
  for (uint32_t i = 17; i > 0; --i) draws.push_back(i >= 9 ? 17 - i : i);
  return draws;
}
Cells reverse(Cells cells) {
  std::reverse(cells.begin(), cells.end());
  return cells;
}

// A random source that hands out scripted draws (as 32-bit numbers) and fails once they run out.
struct ScriptedRandom {
  std::shared_ptr<std::deque<uint32_t>> draws = std::make_shared<std::deque<uint32_t>>();
  RandomSource source() const {
    return [q = draws](std::span<uint8_t> out) -> Error {
      if (q->empty()) return Error("no draws left");
      uint32_t x = q->front();
      q->pop_front();
      out[0] = uint8_t(x >> 24), out[1] = uint8_t(x >> 16), out[2] = uint8_t(x >> 8), out[3] = uint8_t(x);
      return {};
    };
  }
  void script(const std::vector<uint32_t>& xs) { draws->assign(xs.begin(), xs.end()); }
  size_t left() const { return draws->size(); }
};

// A tile that tells its cell: one city whose id is the cell's index.
GeoHashData tileOf(std::string_view cell) {
  GeoHashData d;
  d.Cities.push_back(Location{{1.5f, 2.5f}, indexOf(cell) + 1, 7, kCategoryCity});
  return d;
}

// ---- the three layers against the fake store

class RetrieverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(fake.Start());
    build();
  }

  void build(api::HttpClient client = {}) {
    auto f = NewCacheRetriever(cacheDir(), fake.BaseUrl(), client, std::make_shared<LocationCodec>());
    ASSERT_OK(f);
    files = *f;
    memory = NewMemoryCacheRetriever(files);
    auto n = NewNameRetrieverService(cacheDir(), fake.BaseUrl(), client, std::make_shared<NameCodec>(),
                                     std::make_shared<MultiLangCodec>(), logs.logger);
    ASSERT_OK(n);
    names = std::move(*n);
    decoy = NewPrivacyEnhancingGeoHashRetriever(memory, names, logs.logger, "en", random.source());
  }

  std::string cacheDir() { return dir.Join("cache"); }
  std::string tileFile(std::string_view cell) { return cacheDir() + "/" + std::string(cell) + "/location.pb"; }

  // The store offers the cell's tile and a native table that holds English.
  void offer(const Cells& cells) {
    for (const std::string& cell : cells) {
      auto tile = LocationCodec().Encode(tileOf(cell));
      auto native = MultiLangCodec().Encode({{"en", {{1, {"One"}}}}, {"", {{1, {"Uno"}}}}});
      ASSERT_OK(tile);
      ASSERT_OK(native);
      fake.WithState([&](FakeState& s) {
        s.geodata.tiles[cell] = *tile;
        s.geodata.tables[{cell, "native"}] = *native;
      });
    }
  }
  void offerBytes(const std::string& cell, std::string bytes) {
    fake.WithState([&](FakeState& s) { s.geodata.tiles[cell] = std::move(bytes); });
  }
  // Puts the cell's tile on disk as a download would have.
  void putTileOnDisk(const std::string& cell) {
    auto tile = LocationCodec().Encode(tileOf(cell));
    ASSERT_OK(tile);
    ASSERT_OK(MakeFolders(cacheDir() + "/" + cell, 0700));
    ASSERT_OK(WriteFileAtomic(tileFile(cell), *tile, 0644));
  }

  // The requests a batch over `cells` makes when nothing is on hand: each cell's tile, then its
  // native table; cells met before in the list are answered from the caches.
  static Cells downloadsOf(const Cells& cells) {
    Cells out;
    std::set<std::string> seen;
    for (const std::string& c : cells) {
      if (!seen.insert(c).second) continue;
      out.push_back("/geodata/v1/" + c + "/location.pb");
      out.push_back("/geodata/v1/" + c + "/values_native.pb");
    }
    return out;
  }
  Cells requested() {
    Cells out;
    for (const auto& r : fake.Requests()) out.push_back(r.path);
    return out;
  }

  Result<SharedGeoHashData> lookup(std::string_view cell, const Cells& further = {}) {
    return decoy->GetGeoHashData(Context::Background(), cell, further);
  }

  FakeService fake;
  TempDir dir;
  slog_testing::Capture logs{slog::LevelDebug};
  ScriptedRandom random;
  std::shared_ptr<FileCacheRetriever> files;
  std::shared_ptr<MemoryCacheRetriever> memory;
  std::shared_ptr<NameRetrieverService> names;
  std::shared_ptr<PrivacyEnhancingGeoHashRetriever> decoy;
};

TEST_F(RetrieverTest, FirstLookupRequestsTheEighteenCellsInTheDrawnOrderThenNothing) {
  offer(concat(kBlockU2, kBlockS0));
  random.script(reversed({0, indexOf("s0")}));  // centre: the cell itself; random cell: s0
  auto got = lookup("u2");
  ASSERT_OK(got);
  EXPECT_EQ(**got, tileOf("u2"));
  EXPECT_EQ(requested(), downloadsOf(reverse(concat(kBlockU2, kBlockS0))));
  EXPECT_EQ(random.left(), 0u);
  EXPECT_THAT(logs.Lines(), IsEmpty());
  // Every request went out bare.
  for (const auto& r : fake.Requests()) {
    for (const char* h : {"X-API-KEY", "User-Agent", "Authorization", "Cookie"}) EXPECT_EQ(r.Header(h), nullptr);
    EXPECT_EQ(r.query, "");
  }

  // Tile in memory, native table on disk: no batch, no draw, no request, for tiles and names.
  fake.ClearRequests();
  for (const char* cell : {"u2", "s0", "ec"}) {
    auto again = lookup(cell);
    ASSERT_OK(again);
    EXPECT_EQ(**again, tileOf(cell));
  }
  auto n = decoy->GetNames(Context::Background(), "u2", "en", 1, std::nullopt);
  ASSERT_OK(n);
  EXPECT_EQ(n->front().Name, "One");
  EXPECT_THAT(fake.Requests(), IsEmpty());
}

TEST_F(RetrieverTest, BlocksCentredOnAFurtherCellAndRandomCellsInsideTheFirstBlock) {
  offer(concat(concat(kBlockU2, kBlockU3), kBlockSx));
  // With further cells a draw of 0 centres on the first of them; the random cell u2 lies in
  // that block and its block is asked for again, the repeats from the caches.
  random.script(inOrder({0, indexOf("u2")}));
  ASSERT_OK(lookup("u2", {"u3", "u9", "u8"}));
  EXPECT_EQ(requested(), downloadsOf(concat(kBlockU3, kBlockU2)));
  EXPECT_EQ(random.left(), 0u);
}

TEST_F(RetrieverTest, RandomCellSkipsCachedDrawsUpToTheTenth) {
  const Cells cached = {"9q", "dr", "s0", "s1", "s3", "s2", "kr", "kp", "7z", "eb"};
  for (const std::string& c : cached) putTileOnDisk(c);
  offer(concat(kBlockU2, kBlockSx));

  // The third draw is not cached: it is taken, and the next draws are those of the order.
  random.script(inOrder({0, indexOf("9q"), indexOf("dr"), indexOf("sx")}));
  ASSERT_OK(decoy->generateMaskingRequests(Context::Background(), "u2", {}));
  EXPECT_EQ(random.left(), 0u);
  EXPECT_EQ(requested(), downloadsOf(concat(kBlockU2, kBlockSx)));

  // Ten cached draws: the tenth is used.
  random.draws->clear();
  for (const std::string& c : cached) random.draws->push_back(indexOf(c));
  auto picked = decoy->getRandomGeohash();
  ASSERT_OK(picked);
  EXPECT_EQ(*picked, "eb");
  EXPECT_EQ(random.left(), 0u);
}

TEST_F(RetrieverTest, TileOnDiskButNotInMemoryIsReadOnceAndKept) {
  putTileOnDisk("u2");
  offer(kBlockU2);
  // The name data are on disk too: no batch and no request.
  ASSERT_OK(names->GetNames(Context::Background(), "u2", "en", 1, std::nullopt));
  fake.ClearRequests();
  auto first = lookup("u2");
  ASSERT_OK(first);
  EXPECT_EQ(**first, tileOf("u2"));
  EXPECT_THAT(fake.Requests(), IsEmpty());

  // Kept in memory: the file is not read again, and every caller gets the same record.
  std::filesystem::remove_all(cacheDir() + "/u2");
  EXPECT_TRUE(memory->GeoHashDataInCache("u2"));
  EXPECT_FALSE(files->GeoHashDataInCache("u2"));
  auto second = memory->GetGeoHashData(Context::Background(), "u2", {});
  ASSERT_OK(second);
  EXPECT_EQ(second->get(), first->get());

  // A tile on disk without its name data makes a batch.
  putTileOnDisk("sx");
  random.script(inOrder({0, indexOf("u3")}));
  auto sx = lookup("sx");
  ASSERT_OK(sx);
  EXPECT_EQ(**sx, tileOf("sx"));
  EXPECT_EQ(random.left(), 0u);
  EXPECT_THAT(requested(), ::testing::Contains("/geodata/v1/sx/values_native.pb"));
  EXPECT_THAT(requested(), ::testing::Not(::testing::Contains("/geodata/v1/sx/location.pb")));
}

TEST_F(RetrieverTest, FailingDecoysAreLoggedAndTheBatchGoesOn) {
  offer(concat(kBlockU2, kBlockS0));
  offerBytes("u9", "damaged");
  fake.Inject("GET", "/geodata/v1/s1/values_native.pb", Injection::Answer(503, "down"));
  random.script(inOrder({0, indexOf("s0")}));
  auto got = lookup("u2");
  ASSERT_OK(got);
  EXPECT_EQ(**got, tileOf("u2"));
  EXPECT_EQ(requested(), downloadsOf(concat(kBlockU2, kBlockS0)));
  EXPECT_THAT(logs.Tails(),
              ElementsAre("level=WARN msg=\"could not get geohash data\" geohash=u9 error=\"proto: cannot parse protobuf.GeoHashData\"\n",
                          "level=WARN msg=\"could not get names data\" geohash=s1 error=\"invalid status code for "
                          "geoHash s1 language native: 503\"\n"));
}

TEST_F(RetrieverTest, MissingTileIsRememberedForTheProcessAndLeavesNoFile) {
  for (int i = 0; i < 2; ++i) {
    auto got = memory->GetGeoHashData(Context::Background(), "u2", {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "invalid status code: 404");
    EXPECT_TRUE(Is(got.error(), ErrTileDoesNotExist()));
    EXPECT_TRUE(Is(got.error(), ErrorKind::NotExist));
    EXPECT_FALSE(std::filesystem::exists(cacheDir() + "/u2"));
    EXPECT_TRUE(memory->GeoHashDataInCache("u2"));
    EXPECT_FALSE(files->GeoHashDataInCache("u2"));
    EXPECT_EQ(fake.RequestsTo("GET", "/geodata/v1/u2/location.pb").size(), 1u);
  }
  // The file layer alone asks every time, and a new process asks again.
  ASSERT_FALSE(files->GetGeoHashData(Context::Background(), "u2", {}));
  EXPECT_EQ(fake.RequestsTo("GET", "/geodata/v1/u2/location.pb").size(), 2u);
  build();
  EXPECT_FALSE(memory->GeoHashDataInCache("u2"));
  ASSERT_FALSE(memory->GetGeoHashData(Context::Background(), "u2", {}));
  EXPECT_EQ(fake.RequestsTo("GET", "/geodata/v1/u2/location.pb").size(), 3u);

  // Any other status is not remembered: the next request asks again and gets the tile.
  offer({"u3"});
  fake.Inject("GET", "/geodata/v1/u3/location.pb", Injection::Answer(503, "down").Times(1));
  auto down = memory->GetGeoHashData(Context::Background(), "u3", {});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "invalid status code: 503");
  EXPECT_FALSE(Is(down.error(), ErrTileDoesNotExist()));
  EXPECT_FALSE(memory->GeoHashDataInCache("u3"));
  auto up = memory->GetGeoHashData(Context::Background(), "u3", {});
  ASSERT_OK(up);
  EXPECT_EQ(**up, tileOf("u3"));
}

TEST_F(RetrieverTest, TheWantedCellIsAskedForInItsBatchOnly) {
  // Through the decoy layer the batch runs first (its missing cells are warned about), and the
  // caller gets what the batch's own request for the cell gave: a missing tile, or a failure
  // that the next lookup's batch tries again.
  offer({"u3"});
  random.script(inOrder({0, indexOf("u3")}));
  auto missing = lookup("u2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "invalid status code: 404");
  EXPECT_EQ(fake.RequestsTo("GET", "/geodata/v1/u2/location.pb").size(), 1u);
  EXPECT_THAT(logs.Lines(), ::testing::Contains(HasSubstr("msg=\"could not get geohash data\" geohash=sx error=")));

  offer(kBlockS0);
  fake.Inject("GET", "/geodata/v1/s0/location.pb", Injection::Answer(503, "down").Times(1));
  fake.ClearRequests();
  random.script(inOrder({0, indexOf("dr")}));
  auto down = lookup("s0");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "invalid status code: 503");
  EXPECT_EQ(fake.RequestsTo("GET", "/geodata/v1/s0/location.pb").size(), 1u);
  EXPECT_EQ(random.left(), 0u);

  fake.ClearRequests();
  random.script(inOrder({0, indexOf("9q")}));
  auto up = lookup("s0");
  ASSERT_OK(up);
  EXPECT_EQ(**up, tileOf("s0"));
  // Of its block only the cell is asked for again; the random block is new.
  auto nine = PrivacyEnhancingGeoHashRetriever::getNeighbours("9q");
  EXPECT_EQ(requested(), concat({"/geodata/v1/s0/location.pb"}, downloadsOf(Cells(nine.begin(), nine.end()))));
}

// No request for a cell's names leaves without its decoys: not for a language other than the
// layer's that the native table lacks (its own table is fetched for every cell of the batch),
// and not after a batch in which the cell's native table failed (the caller gets that failure;
// the next lookup runs a batch again).
TEST_F(RetrieverTest, NamesOfTheWantedCellAreAskedForAmongDecoysOnly) {
  const Cells batch = concat(kBlockU2, kBlockS0);
  offer(concat(batch, kBlockSx));
  auto german = NameCodec().Encode({{1, {"Eins"}}});
  ASSERT_OK(german);
  fake.WithState([&](FakeState& s) {
    for (const std::string& cell : batch) s.geodata.tables[{cell, "de"}] = *german;
  });
  // The cells whose file of that name was asked for since the log was cleared.
  auto askedFor = [&](const std::string& file) {
    std::multiset<std::string> cells;
    for (const auto& r : fake.Requests()) {
      if (r.path.ends_with("/" + file)) cells.insert(r.path.substr(std::string("/geodata/v1/").size(), 2));
    }
    return cells;
  };

  // The first lookup (English) brings the tiles and native tables of u2's batch.
  random.script(inOrder({0, indexOf("s0")}));
  ASSERT_OK(lookup("u2"));
  EXPECT_EQ(askedFor("values_native.pb"), std::multiset<std::string>(batch.begin(), batch.end()));

  // German, which the native tables lack: u2's table comes with those of its block (the random
  // block, 9q, has no tables at all).
  fake.ClearRequests();
  EXPECT_FALSE(decoy->NameDataInCache("u2", "de"));
  random.script(inOrder({0, indexOf("9q")}));
  auto names = decoy->GetNames(Context::Background(), "u2", "de", 1, std::nullopt);
  ASSERT_OK(names);
  EXPECT_EQ(names->front().Name, "Eins");
  EXPECT_EQ(askedFor("values_de.pb"), std::multiset<std::string>(kBlockU2.begin(), kBlockU2.end()));
  EXPECT_EQ(askedFor("location.pb").count("u2"), 0u);
  // Now on hand: no batch, no request.
  fake.ClearRequests();
  EXPECT_TRUE(decoy->NameDataInCache("u2", "de"));
  ASSERT_OK(decoy->GetNames(Context::Background(), "u2", "de", 1, std::nullopt));
  EXPECT_THAT(fake.Requests(), IsEmpty());

  // A cell whose native table fails in its batch is not asked for again alone: the caller gets
  // the failure.
  fake.Inject("GET", "/geodata/v1/sw/values_native.pb", Injection::Answer(503, "down").Times(1));
  fake.ClearRequests();
  random.script(inOrder({0, indexOf("bb")}));
  auto down = decoy->GetNames(Context::Background(), "sw", "en", 1, std::nullopt);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "invalid status code for geoHash sw language native: 503");
  EXPECT_EQ(askedFor("values_native.pb").count("sw"), 1u);
  // The next lookup asks for it in a batch again, beside the random block's cells.
  fake.ClearRequests();
  random.script(inOrder({0, indexOf("dr")}));
  auto up = decoy->GetNames(Context::Background(), "sw", "en", 1, std::nullopt);
  ASSERT_OK(up);
  EXPECT_EQ(up->front().Name, "One");
  EXPECT_EQ(askedFor("values_native.pb").count("sw"), 1u);
  EXPECT_EQ(askedFor("values_native.pb").count("dr"), 1u);
  EXPECT_EQ(random.left(), 0u);
}

TEST_F(RetrieverTest, DamagedTileIsNotKeptAndFetchedAgain) {
  offerBytes("u2", std::string("\x0a\x05\x01", 3));
  auto bad = memory->GetGeoHashData(Context::Background(), "u2", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "proto: cannot parse protobuf.GeoHashData");
  EXPECT_FALSE(std::filesystem::exists(cacheDir() + "/u2"));
  EXPECT_FALSE(memory->GeoHashDataInCache("u2"));

  offer({"u2"});
  auto good = memory->GetGeoHashData(Context::Background(), "u2", {});
  ASSERT_OK(good);
  EXPECT_EQ(**good, tileOf("u2"));
  EXPECT_EQ(fake.RequestsTo("GET", "/geodata/v1/u2/location.pb").size(), 2u);

  // Kept exactly as downloaded, 0600 in a 0700 folder, and read back by a new process.
  auto onDisk = ReadFile(tileFile("u2"));
  ASSERT_OK(onDisk);
  EXPECT_EQ(*onDisk, fake.WithState([](FakeState& s) { return s.geodata.tiles.at("u2"); }));
  struct stat st {};
  ASSERT_EQ(::stat(tileFile("u2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((cacheDir() + "/u2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cacheDir() + "/u2"), {}), 1);
  build();
  auto reread = memory->GetGeoHashData(Context::Background(), "u2", {});
  ASSERT_OK(reread);
  EXPECT_EQ(**reread, tileOf("u2"));
  EXPECT_EQ(fake.RequestsTo("GET", "/geodata/v1/u2/location.pb").size(), 2u);

  // A damaged file on disk is the codec's error, and stays the caller's to see.
  ASSERT_OK(WriteFileAtomic(tileFile("u2"), "\x0a\x05", 0644));
  build();
  auto damaged = memory->GetGeoHashData(Context::Background(), "u2", {});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Text(), "proto: cannot parse protobuf.GeoHashData");
}

TEST_F(RetrieverTest, DownloadFailures) {
  offer({"u2"});
  // Cancelled before the answer: wrapped, of kind Cancelled.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = memory->GetGeoHashData(ctx, "u2", {});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrorKind::Cancelled));
  EXPECT_THAT(cancelled.error().Text(), HasSubstr("could not retrieve geohash data for geoHash u2: "));

  // Through the decoy layer a cancelled context ends the batch before its first cell.
  random.script(inOrder({0, indexOf("s0")}));
  auto viaDecoy = decoy->GetGeoHashData(ctx, "u2", {});
  ASSERT_FALSE(viaDecoy);
  EXPECT_TRUE(Is(viaDecoy.error(), ErrorKind::Cancelled));
  EXPECT_THAT(logs.Lines(), IsEmpty());
  EXPECT_THAT(fake.Requests(), IsEmpty());

  // The body cap and the stall limit of the client apply.
  api::HttpClient small;
  small.maxBodyBytes = 4;
  build(small);
  auto big = memory->GetGeoHashData(Context::Background(), "u2", {});
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().Text(), HasSubstr("could not retrieve geohash data for geoHash u2: GET " + fake.BaseUrl() +
                                            "/geodata/v1/u2/location.pb: answer body exceeds 4 bytes"));
  fake.Inject("GET", "/geodata/v1/u3/location.pb", Injection::Delay(std::chrono::minutes(5)));
  api::HttpClient impatient;
  impatient.stallTimeout = std::chrono::milliseconds(100);
  build(impatient);
  auto stalled = memory->GetGeoHashData(Context::Background(), "u3", {});
  ASSERT_FALSE(stalled);
  EXPECT_THAT(stalled.error().Text(), HasSubstr("(stall limit)"));
  EXPECT_FALSE(std::filesystem::exists(cacheDir() + "/u2"));
  EXPECT_FALSE(std::filesystem::exists(cacheDir() + "/u3"));

  // A file where the cell's folder should be.
  build();
  { std::ofstream(cacheDir() + "/u2") << "x"; }
  auto folder = memory->GetGeoHashData(Context::Background(), "u2", {});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), "mkdir " + cacheDir() + "/u2: Not a directory");

  // The cache folder itself cannot be made.
  auto noDir = NewCacheRetriever(cacheDir() + "/u2/x", fake.BaseUrl(), {}, std::make_shared<LocationCodec>());
  ASSERT_FALSE(noDir);
  EXPECT_THAT(noDir.error().Text(), HasSubstr("mkdir " + cacheDir() + "/u2"));
}

TEST_F(RetrieverTest, RandomSourceFailureFailsBeforeAnyDecoy) {
  offer(kBlockU2);
  // The centre's draw fails, the random cell's, or one of the order's.
  for (const std::vector<uint32_t>& draws :
       {std::vector<uint32_t>{}, std::vector<uint32_t>{4}, std::vector<uint32_t>{4, indexOf("s0"), 17, 16}}) {
    random.script(draws);
    auto got = lookup("u2");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "could not generate random tile: no draws left");
    random.script(draws);
    auto n = decoy->GetNames(Context::Background(), "u2", "en", 1, std::nullopt);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Text(), "could not generate random tile: no draws left");
  }
  EXPECT_THAT(fake.Requests(), IsEmpty());
}

TEST_F(RetrieverTest, InvalidCellsAreRefusedBeforeAnything) {
  random.script({0, 0, 0, 0});
  for (const char* bad : {"", "u", "u2x", "..", "ua", "U2"}) {
    auto got = lookup(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "invalid geohash " + Quote(bad));
    auto further = lookup("u2", {bad});
    ASSERT_FALSE(further);
    EXPECT_EQ(further.error().Text(), "invalid geohash " + Quote(bad));
    auto n = decoy->GetNames(Context::Background(), bad, "en", 1, std::nullopt);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Text(), "invalid geohash " + Quote(bad));
    auto f = files->GetGeoHashData(Context::Background(), bad, {});
    ASSERT_FALSE(f);
    EXPECT_FALSE(memory->GeoHashDataInCache(bad));
  }
  EXPECT_EQ(random.left(), 4u);
  EXPECT_THAT(fake.Requests(), IsEmpty());
}

TEST_F(RetrieverTest, ConcurrentCallersShareOneRecord) {
  offer({"u2"});
  std::vector<Result<SharedGeoHashData>> got(8, Fail(Error("not run")));
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] { got[i] = memory->GetGeoHashData(Context::Background(), "u2", {}); });
    }
  }
  for (const auto& g : got) {
    ASSERT_OK(g);
    EXPECT_EQ(**g, tileOf("u2"));
  }
  // However the threads raced, the map now holds one record that every later caller gets.
  auto a = memory->GetGeoHashData(Context::Background(), "u2", {});
  auto b = memory->GetGeoHashData(Context::Background(), "u2", {});
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(a->get(), b->get());
  auto onDisk = ReadFile(tileFile("u2"));
  ASSERT_OK(onDisk);
  EXPECT_EQ(LocationCodec().Decode(*onDisk).value(), tileOf("u2"));
}

// ---- the decoy logic over recording layers

struct RecordingTiles final : CachedGeoHashDataRetriever {
  std::set<std::string> cached;
  std::set<std::string> failing;
  mutable std::mutex mu;
  mutable Cells calls;

  Result<SharedGeoHashData> GetGeoHashData(const Context&, std::string_view cell, const Cells& further) const override {
    std::lock_guard lock(mu);
    calls.emplace_back(cell);
    if (!further.empty()) return Fail(Error("further cells passed down"));
    if (failing.contains(std::string(cell))) return Fail(Error("tile down"));
    return std::make_shared<const GeoHashData>(tileOf(cell));
  }
  bool GeoHashDataInCache(std::string_view cell) const override { return cached.contains(std::string(cell)); }
};

struct RecordingNames final : NameRetriever {
  std::set<std::pair<std::string, std::string>> onDisk;
  mutable std::mutex mu;
  mutable std::vector<std::string> calls;  // "cell lang id country"

  int64_t CountryIsoCodeToGeoNameId(std::string_view code) const override { return code == "AT" ? 2782113 : 0; }
  Result<std::vector<NameEntry>> GetNames(const Context&, std::string_view cell, std::string_view lang, int64_t id,
                                          std::optional<std::string_view> country) const override {
    std::lock_guard lock(mu);
    calls.push_back(fmt::format("{} {} {} {}", cell, lang, id, country ? *country : "-"));
    return std::vector<NameEntry>{{"n" + std::string(cell), std::string(lang), true}};
  }
  bool NameDataInCache(std::string_view cell, std::string_view lang) const override {
    return onDisk.contains({std::string(cell), std::string(lang)});
  }
};

// The cells within `rings` steps of a cell (its block for 1, 7 x 7 cells for 3).
std::set<std::string> around(const std::string& cell, int rings) {
  std::set<std::string> out{cell};
  for (int r = 0; r < rings; ++r) {
    std::set<std::string> grown;
    for (const std::string& c : out) {
      for (auto& n : PrivacyEnhancingGeoHashRetriever::getNeighbours(c)) grown.insert(std::move(n));
    }
    out = std::move(grown);
  }
  return out;
}

// A random source from a seeded generator: the same draws on every run.
RandomSource seeded(uint32_t seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng](std::span<uint8_t> out) -> Error {
    for (uint8_t& b : out) b = static_cast<uint8_t>((*rng)() >> 24);
    return {};
  };
}

class DecoyTest : public ::testing::Test {
 protected:
  std::shared_ptr<PrivacyEnhancingGeoHashRetriever> layer(RandomSource source) {
    return NewPrivacyEnhancingGeoHashRetriever(tiles, names, logs.logger, "en", std::move(source));
  }
  std::shared_ptr<RecordingTiles> tiles = std::make_shared<RecordingTiles>();
  std::shared_ptr<RecordingNames> names = std::make_shared<RecordingNames>();
  slog_testing::Capture logs{slog::LevelDebug};
  ScriptedRandom random;
};

TEST_F(DecoyTest, CentreOfTheBlock) {
  struct Case {
    const char* name;
    Cells further;
    uint32_t draw;
    Cells block;
  } cases[] = {
      {"with further cells, 1 takes the cell", {"u3", "u9", "u8"}, 1, kBlockU2},
      {"with further cells, 0 takes the first further cell", {"u3", "u9", "u8"}, 0, kBlockU3},
      {"without, 0 takes the cell", {}, 0, kBlockU2},
      {"without, 1 takes the north neighbour", {}, 1, kBlockU3},
      {"without, 2 takes the north-east neighbour", {}, 2, {"u9", "ud", "uf", "uc", "ub", "u8", "u2", "u3", "u6"}},
      {"without, 4 takes the south-east neighbour", {}, 4, kBlockSx},
  };
  for (const auto& c : cases) {
    tiles->calls.clear();
    random.script(reversed({c.draw, indexOf("s0")}));
    ASSERT_OK(layer(random.source())->generateMaskingRequests(Context::Background(), "u2", c.further)) << c.name;
    EXPECT_THAT(tiles->calls, ElementsAreArray(reverse(concat(c.block, kBlockS0)))) << c.name;
  }
  EXPECT_EQ(random.left(), 0u);

  // With the real source every centre occurs over a few hundred batches. Random cells are drawn
  // away from u2, so the centre is the one candidate whose whole block was asked for.
  tiles->cached = around("u2", 3);
  auto real = layer(SecureRandom());
  for (const Cells& further : {Cells{"u3", "u9", "u8"}, Cells{}}) {
    std::set<std::string> centres;
    for (int i = 0; i < 300; ++i) {
      tiles->calls.clear();
      ASSERT_OK(real->generateMaskingRequests(Context::Background(), "u2", further));
      ASSERT_EQ(tiles->calls.size(), 18u);
      std::set<std::string> asked(tiles->calls.begin(), tiles->calls.end());
      for (const std::string& candidate : kBlockU2) {
        auto nine = PrivacyEnhancingGeoHashRetriever::getNeighbours(candidate);
        if (std::all_of(nine.begin(), nine.end(), [&](const std::string& c) { return asked.contains(c); })) {
          centres.insert(candidate);
        }
      }
    }
    if (further.empty()) {
      EXPECT_EQ(centres, std::set<std::string>(kBlockU2.begin(), kBlockU2.end()));
    } else {
      EXPECT_EQ(centres, (std::set<std::string>{"u2", "u3"}));
    }
  }
}

TEST_F(DecoyTest, TheWantedCellTakesEveryPositionOfTheBatchAlike) {
  // Random cells are drawn away from u2, so u2 is asked for once per batch; over many batches
  // its position among the eighteen requests is uniform (chi-square, 17 degrees of freedom;
  // the bound lies far beyond the 0.1 % point of 40.8). In a fixed order it was always among
  // the first nine.
  tiles->cached = around("u2", 3);
  auto decoy = layer(seeded(76));
  constexpr int kBatches = 1800;
  for (const Cells& further : {Cells{"u3", "u9", "u8"}, Cells{}}) {
    std::vector<int> at(18, 0);
    for (int i = 0; i < kBatches; ++i) {
      tiles->calls.clear();
      ASSERT_OK(decoy->generateMaskingRequests(Context::Background(), "u2", further));
      ASSERT_EQ(tiles->calls.size(), 18u);
      ASSERT_EQ(std::count(tiles->calls.begin(), tiles->calls.end(), "u2"), 1);
      at[std::find(tiles->calls.begin(), tiles->calls.end(), "u2") - tiles->calls.begin()]++;
    }
    const double expected = kBatches / 18.0;
    double chiSquare = 0;
    for (int n : at) chiSquare += (n - expected) * (n - expected) / expected;
    EXPECT_LT(chiSquare, 60) << ::testing::PrintToString(at);
  }
}

TEST_F(DecoyTest, WhenABatchRunsAndWhatItAsksOfTheNamesService) {
  auto decoy = layer(random.source());
  // The tile is on hand and the names are there for the layer's language: no batch.
  tiles->cached = {"u2"};
  names->onDisk = {{"u2", "en"}};
  ASSERT_OK(decoy->GetGeoHashData(Context::Background(), "u2", {"u3"}));
  EXPECT_THAT(tiles->calls, ElementsAre("u2"));

  // GetNames asks about the requested language: German is not there, so a batch runs first,
  // whose name requests are in German too; the caller's request comes last, unchanged.
  tiles->calls.clear();
  random.script(inOrder({0, indexOf("s0")}));
  auto got = decoy->GetNames(Context::Background(), "u2", "de", 42, "AT");
  ASSERT_OK(got);
  EXPECT_EQ(got->front().Name, "nu2");
  EXPECT_THAT(tiles->calls, ElementsAreArray(concat(kBlockU2, kBlockS0)));
  ASSERT_EQ(names->calls.size(), 19u);
  EXPECT_EQ(names->calls[0], "u2 de 0 -");
  EXPECT_EQ(names->calls[9], "s0 de 0 -");
  EXPECT_EQ(names->calls[18], "u2 de 42 AT");

  // With German there, no batch; without the tile on hand, a batch even for English.
  names->calls.clear();
  names->onDisk.insert({"u2", "de"});
  ASSERT_OK(decoy->GetNames(Context::Background(), "u2", "de", 42, "AT"));
  EXPECT_THAT(names->calls, ElementsAre("u2 de 42 AT"));
  tiles->cached.clear();
  tiles->calls.clear();
  // The caller's tile is the one the batch fetched: the cell is not asked for once more.
  random.script(inOrder({0, indexOf("s0")}));
  auto tile = decoy->GetGeoHashData(Context::Background(), "u2", {});
  ASSERT_OK(tile);
  EXPECT_EQ(**tile, tileOf("u2"));
  EXPECT_THAT(tiles->calls, ElementsAreArray(concat(kBlockU2, kBlockS0)));

  EXPECT_EQ(decoy->CountryIsoCodeToGeoNameId("AT"), 2782113);
  EXPECT_TRUE(decoy->NameDataInCache("u2", "de"));
  EXPECT_FALSE(decoy->NameDataInCache("u2", "fr"));
}

TEST_F(DecoyTest, AFailingTileDoesNotStopItsNamesOrTheOtherCells) {
  tiles->failing = {"u9", "s0"};
  random.script(inOrder({0, indexOf("s0")}));
  ASSERT_OK(layer(random.source())->generateMaskingRequests(Context::Background(), "u2", {}));
  EXPECT_EQ(tiles->calls.size(), 18u);
  EXPECT_EQ(names->calls.size(), 18u);
  EXPECT_THAT(logs.Tails(),
              ElementsAre("level=WARN msg=\"could not get geohash data\" geohash=u9 error=\"tile down\"\n",
                          "level=WARN msg=\"could not get geohash data\" geohash=s0 error=\"tile down\"\n"));
}

}  // namespace
}  // namespace orvanta::geocoding
