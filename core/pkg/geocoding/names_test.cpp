/*
 * Runs the name service against a fake HTTP store and a temporary folder, and checks the returned
 * lists as well as the requests, files and log lines left behind. The fixture serves the native
 * and the English table of cell u2; a table that was not put there is answered with 404. Tests
 * change what the store serves or inject a failing answer, then count requests to tell whether
 * memory, disk or the store gave the result. Building a second service over the same folder stands
 * for a new process: its memory is empty while the files remain.
 */
#include "geocoding/names.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_service.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::geocoding {

using temp_dir_testing::TempDir;

// Test output names the entries.
void PrintTo(const NameEntry& e, std::ostream* os) {
  *os << "{" << e.Name << ", " << (e.Language.empty() ? "\"\"" : e.Language) << (e.IsPrimaryNative ? ", primary}" : "}");
}

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using fake::FakeService;
using fake::FakeState;
using fake::Injection;

constexpr int64_t kVienna = 2761369;
constexpr int64_t kAustria = 2782113;
constexpr int64_t kAntarctica = 6697173;

const std::string kNativePath = "/geodata/v1/u2/values_native.pb";
const std::string kEnPath = "/geodata/v1/u2/values_en.pb";

// The native table of cell u2: Vienna in German, Croatian and Hungarian (the Slovene table has
// no entry for it), Austria listed twice in German, and default names with a repeat.
LanguageValuesByLang nativeTable() {
  return {
      {"de", {{kVienna, {"Wien"}}, {kAustria, {"Oesterreich"}}, {kAustria, {"Österreich"}}}},
      {"hr", {{kVienna, {"Beč"}}}},
      {"hu", {{kVienna, {"Bécs", "Wien"}}}},
      {"sl", {{kAustria, {"Avstrija"}}}},
      {"", {{kVienna, {"Wien", "Vienna", "Vindobona", "Vindobona"}}, {kAustria, {"Austria"}}, {kAntarctica, {"Antarctica"}}}},
  };
}

// The English table lists Vienna twice; the later entry counts.
LanguageValues englishTable() { return {{kVienna, {"Old Vienna"}}, {kAntarctica, {"Antarctica"}}, {kVienna, {"Vienna"}}}; }

NameEntry E(std::string name, std::string lang, bool primary = false) { return {std::move(name), std::move(lang), primary}; }

class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake has to run before build, which passes its base URL to the service. Tables may still
    // be replaced later, since the fake looks them up when a request arrives.
    ASSERT_OK(fake.Start());
    putNative("u2", nativeTable());
    putTable("u2", "en", englishTable());
    service = build(api::HttpClient{});
  }

  // Uses the same cache folder and log capture on each call, so a second service finds the files
  // of the first and its warnings add to the same log. The result is null when construction fails,
  // after EXPECT_OK has recorded that.
  std::unique_ptr<NameRetrieverService> build(api::HttpClient client) {
    auto s = NewNameRetrieverService(dir.Join("cache"), fake.BaseUrl(), std::move(client), std::make_shared<NameCodec>(),
                                     std::make_shared<MultiLangCodec>(), logs.logger);
    EXPECT_OK(s);
    return s ? std::move(*s) : nullptr;
  }

  void putNative(const std::string& cell, const LanguageValuesByLang& table) {
    auto bytes = MultiLangCodec().Encode(table);
    ASSERT_OK(bytes);
    putBytes(cell, "native", *bytes);
  }
  void putTable(const std::string& cell, const std::string& lang, const LanguageValues& table) {
    auto bytes = NameCodec().Encode(table);
    ASSERT_OK(bytes);
    putBytes(cell, lang, *bytes);
  }
  void putBytes(const std::string& cell, const std::string& lang, std::string bytes) {
    fake.WithState([&](FakeState& s) { s.geodata.tables[{cell, lang}] = std::move(bytes); });
  }
  std::string served(const std::string& cell, const std::string& lang) {
    return fake.WithState([&](FakeState& s) { return s.geodata.tables.at({cell, lang}); });
  }

  Result<std::vector<NameEntry>> names(std::string_view lang, int64_t id, std::optional<std::string_view> country,
                                       std::string_view cell = "u2") {
    return service->GetNames(Context::Background(), cell, lang, id, country);
  }

  size_t requestsTo(const std::string& path) { return fake.RequestsTo("GET", path).size(); }
  // Spells out the path layout on its own and not through the service, so a change of the layout
  // there makes these tests fail.
  std::string cacheFile(std::string_view cell, std::string_view lang) {
    return dir.Join("cache/" + std::string(cell) + "/values_" + std::string(lang) + ".pb");
  }
  bool exists(const std::string& path) { return std::filesystem::exists(path); }

  // Members are destroyed in reverse order, so the service goes first, while the log capture, the
  // folder and the store it was given still exist.
  FakeService fake;
  TempDir dir;
  slog_testing::Capture logs{slog::LevelDebug};
  std::unique_ptr<NameRetrieverService> service;
};

// The cases run against one service, so the request counts at the end cover them all. For "en"
// with AT, Vindobona is the one default left, because Vienna came from the English table and Wien
// from the German names. The two entries Wien in German and Hungarian both stay, since duplicates
// are dropped among the defaults and not between languages.
TEST_F(NamesTest, OrderOfNames) {
  struct Case {
    const char* name;
    const char* lang;
    int64_t id;
    std::optional<std::string_view> country;
    std::vector<NameEntry> want;
  } cases[] = {
      {"native German for DE; default repeats dropped", "de", kVienna, "DE",
       {E("Wien", "de", true), E("Vienna", ""), E("Vindobona", "")}},
      {"fetched English first, then AT's languages; equal names of two languages kept", "en", kVienna, "AT",
       {E("Vienna", "en"), E("Wien", "de", true), E("Beč", "hr"), E("Bécs", "hu"), E("Wien", "hu"),
        E("Vindobona", "")}},
      {"the requested language among the country's is read once", "hr", kVienna, "AT",
       {E("Beč", "hr", true), E("Wien", "de"), E("Bécs", "hu"), E("Wien", "hu"), E("Vienna", ""),
        E("Vindobona", "")}},
      {"CH languages without entries add nothing", "de", kVienna, "CH",
       {E("Wien", "de", true), E("Vienna", ""), E("Vindobona", "")}},
      {"AQ reads the default names as its language", "en", kAntarctica, "AQ",
       {E("Antarctica", "en"), E("Antarctica", "", true)}},
      {"BV likewise", "de", kAntarctica, "BV", {E("Antarctica", "", true)}},
      {"HM likewise", "de", kAntarctica, "HM", {E("Antarctica", "", true)}},
      {"unknown country adds nothing", "en", kVienna, "ZZ",
       {E("Vienna", "en"), E("Wien", "", true), E("Vindobona", "")}},
      {"no country", "en", kVienna, std::nullopt, {E("Vienna", "en"), E("Wien", "", true), E("Vindobona", "")}},
      {"a place listed twice uses the later entry", "de", kAustria, "AT",
       {E("Österreich", "de", true), E("Avstrija", "sl"), E("Austria", "")}},
      {"a place without names", "de", 1, "AT", {}},
  };
  for (const auto& c : cases) {
    auto got = names(c.lang, c.id, c.country);
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Each table was fetched once; no German table was asked for, German being in the native one.
  EXPECT_EQ(requestsTo(kNativePath), 1u);
  EXPECT_EQ(requestsTo(kEnPath), 1u);
  EXPECT_EQ(requestsTo("/geodata/v1/u2/values_de.pb"), 0u);
  // Two requests for eleven cases: a table loaded by one case is taken from memory in the later
  // ones.
  EXPECT_EQ(fake.Requests().size(), 2u);
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

TEST_F(NamesTest, TablesAreKeptAsDownloadedOnDiskAndReadFromThere) {
  ASSERT_OK(names("en", kVienna, "AT"));
  for (const char* lang : {"native", "en"}) {
    auto onDisk = ReadFile(cacheFile("u2", lang));
    ASSERT_OK(onDisk);
    EXPECT_EQ(*onDisk, served("u2", lang)) << lang;
    struct stat st {};
    ASSERT_EQ(::stat(cacheFile("u2", lang).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << lang;
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("cache/u2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // One file for each table and nothing else: the temporary name used while writing must be gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Join("cache/u2")), {}), 2);

  // A new service over the same folder answers from disk without a request.
  fake.ClearRequests();
  service = build(api::HttpClient{});
  auto again = names("en", kVienna, "AT");
  ASSERT_OK(again);
  EXPECT_EQ(again->front(), E("Vienna", "en"));
  EXPECT_THAT(fake.Requests(), IsEmpty());
}

// NameDataInCache is true exactly when GetNames of the cell and language makes no request.
TEST_F(NamesTest, NameDataInCacheTellsWhetherTheNamesComeWithoutARequest) {
  // Nothing is loaded yet, so even German, which the native table would supply, needs a request:
  // without that table the service cannot tell which languages it holds.
  EXPECT_FALSE(service->NameDataInCache("u2", "en"));
  EXPECT_FALSE(service->NameDataInCache("u2", "de"));
  ASSERT_OK(names("de", kVienna, "DE"));  // fetches the native table only
  EXPECT_TRUE(service->NameDataInCache("u2", "de"));
  // English and French are not in the native table: their own tables would be asked for.
  EXPECT_FALSE(service->NameDataInCache("u2", "en"));
  EXPECT_FALSE(service->NameDataInCache("u2", "fr"));
  EXPECT_FALSE(service->NameDataInCache("u3", "de"));
  EXPECT_FALSE(exists(cacheFile("u2", "en")));
  ASSERT_OK(names("en", kVienna, "AT"));
  EXPECT_TRUE(service->NameDataInCache("u2", "en"));

  // Files removed: the memory still answers, without a request.
  std::filesystem::remove_all(dir.Join("cache/u2"));
  EXPECT_TRUE(service->NameDataInCache("u2", "de"));
  fake.ClearRequests();
  ASSERT_OK(names("de", kVienna, "DE"));
  ASSERT_OK(names("en", kVienna, "AT"));
  EXPECT_THAT(fake.Requests(), IsEmpty());

  // A new process reads the native table from disk to tell, and downloads nothing.
  ASSERT_OK(names("de", kVienna, "DE"));
  service = build(api::HttpClient{});
  EXPECT_FALSE(service->NameDataInCache("u2", "de"));  // the files are gone
  // Fetches the native table again and writes its file, which the service built next reads. The
  // English file stays absent, because the last call for English was answered from memory.
  ASSERT_OK(names("de", kVienna, "DE"));
  service = build(api::HttpClient{});
  fake.ClearRequests();
  EXPECT_TRUE(service->NameDataInCache("u2", "de"));
  EXPECT_FALSE(service->NameDataInCache("u2", "en"));
  EXPECT_THAT(fake.Requests(), IsEmpty());
}

TEST_F(NamesTest, MissingLanguageIsWarnedOnceAndNotAskedAgain) {
  // The first round gets the 404 as an error and logs the warning; the two later ones find the
  // remembered 404 and get a null table, which GetNames passes over in silence. The names come
  // from the native table each time.
  for (int i = 0; i < 3; ++i) {
    auto got = names("fr", kVienna, "AT");
    ASSERT_OK(got);
    EXPECT_EQ(*got, (std::vector<NameEntry>{E("Wien", "de", true), E("Beč", "hr"), E("Bécs", "hu"), E("Wien", "hu"),
                                            E("Vienna", ""), E("Vindobona", "")}));
  }
  EXPECT_EQ(requestsTo("/geodata/v1/u2/values_fr.pb"), 1u);
  EXPECT_THAT(logs.Tails(), ElementsAre("level=WARN msg=\"Language package does not exist, skipping\" lang=fr\n"));
  EXPECT_FALSE(exists(cacheFile("u2", "fr")));
  // The 404 is kept in memory only: the disk holds the native table alone.
  EXPECT_TRUE(service->NameDataInCache("u2", "fr"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Join("cache/u2")), {}), 1);

  // Another language of the same cell is still asked for, and a new process asks again.
  ASSERT_OK(names("en", kVienna, "AT"));
  EXPECT_EQ(requestsTo(kEnPath), 1u);
  service = build(api::HttpClient{});
  ASSERT_OK(names("fr", kVienna, "AT"));
  // One request from each service. The remembered 404 went away with the first service, so the
  // second asks and warns anew, which makes two log lines.
  EXPECT_EQ(requestsTo("/geodata/v1/u2/values_fr.pb"), 2u);
  EXPECT_EQ(logs.Lines().size(), 2u);
}

TEST_F(NamesTest, MissingNativeTableFailsEveryTimeButIsAskedForOnce) {
  EXPECT_FALSE(service->NameDataInCache("u3", "de"));
  // The rounds take different paths to the same error: the first from the 404 itself, the second
  // from the null table that stands for it.
  for (int i = 0; i < 2; ++i) {
    auto got = names("de", kVienna, "DE", "u3");
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrLanguageDoesNotExist()));
    EXPECT_EQ(got.error().Text(), "geocoding: language does not exist");
  }
  EXPECT_EQ(requestsTo("/geodata/v1/u3/values_native.pb"), 1u);
  EXPECT_FALSE(exists(dir.Join("cache/u3")));
  EXPECT_THAT(logs.Lines(), IsEmpty());

  // Known to be missing, the cell's names are on hand in every language: the decoy layer runs
  // no batch for them. A new process does not know it.
  EXPECT_TRUE(service->NameDataInCache("u3", "de"));
  EXPECT_TRUE(service->NameDataInCache("u3", "fr"));
  EXPECT_FALSE(service->NameDataInCache("u4", "de"));
  service = build(api::HttpClient{});
  EXPECT_FALSE(service->NameDataInCache("u3", "de"));
}

TEST_F(NamesTest, TableThatFailsToDecodeIsNeitherKeptNorRemembered) {
  // Both codecs refuse these bytes, as the two error texts below show.
  const std::string garbage("\x0a\x05\x01", 3);
  putBytes("u2", "en", garbage);
  auto bad = names("en", kVienna, "AT");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "proto: cannot parse protobuf.LanguageValues");
  EXPECT_FALSE(exists(cacheFile("u2", "en")));
  EXPECT_TRUE(exists(cacheFile("u2", "native")));  // the native table had decoded

  // The same damage fails again with a new request; a repaired table is then fetched and kept.
  ASSERT_FALSE(names("en", kVienna, "AT"));
  // The failed decode left neither a file nor an entry in memory, so the second call had to
  // download the English table again.
  EXPECT_EQ(requestsTo(kEnPath), 2u);
  putTable("u2", "en", englishTable());
  auto good = names("en", kVienna, "AT");
  ASSERT_OK(good);
  EXPECT_EQ(good->front(), E("Vienna", "en"));
  EXPECT_EQ(requestsTo(kEnPath), 3u);
  EXPECT_TRUE(exists(cacheFile("u2", "en")));
  ASSERT_OK(names("en", kVienna, "AT"));
  EXPECT_EQ(requestsTo(kEnPath), 3u);

  // The native table alike, in a cell of its own.
  putBytes("u3", "native", garbage);
  auto native = names("de", kVienna, "DE", "u3");
  ASSERT_FALSE(native);
  EXPECT_EQ(native.error().Text(), "proto: cannot parse protobuf.MultiLanguageValues");
  EXPECT_FALSE(exists(dir.Join("cache/u3")));
  putNative("u3", nativeTable());
  ASSERT_OK(names("de", kVienna, "DE", "u3"));
  EXPECT_EQ(requestsTo("/geodata/v1/u3/values_native.pb"), 2u);
  EXPECT_TRUE(exists(cacheFile("u3", "native")));
}

TEST_F(NamesTest, RequestsCarryNoServiceHeaders) {
  ASSERT_OK(names("en", kVienna, "AT"));
  auto log = fake.Requests();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& r : log) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.body, "");
    for (const char* h : {"X-API-KEY", "User-Agent", "Authorization", "Cookie", "X-Client-Package"}) {
      EXPECT_EQ(r.Header(h), nullptr) << h;
    }
  }
}

TEST_F(NamesTest, FailedFetchesAreReturnedAndNothingIsKept) {
  // The injected answer applies once, so the second lookup gets the real table and shows that a
  // 500, unlike a 404, is not remembered.
  fake.Inject("GET", kNativePath, Injection::Answer(500, "boom").Times(1));
  auto status = names("de", kVienna, "DE");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "invalid status code for geoHash u2 language native: 500");
  EXPECT_FALSE(exists(dir.Join("cache/u2")));
  ASSERT_OK(names("de", kVienna, "DE"));  // asked again
  EXPECT_EQ(requestsTo(kNativePath), 2u);

  // A body beyond the client's cap ends the download.
  api::HttpClient small;
  // One byte less than the English table, so that download breaks the cap. The native table, which
  // GetNames loads first, is read from the file written above and is not subject to the HTTP
  // limit.
  small.maxBodyBytes = served("u2", "en").size() - 1;
  auto capped = build(small);
  auto big = capped->GetNames(Context::Background(), "u2", "en", kVienna, "AT");
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().Text(),
              HasSubstr("could not retrieve geo name for geoHash u2 language en: GET " + fake.BaseUrl() + kEnPath +
                        ": answer body exceeds"));
  EXPECT_FALSE(exists(cacheFile("u2", "en")));

  // An answer that never comes ends at the stall limit.
  fake.Inject("GET", "/geodata/v1/u4/values_native.pb", Injection::Delay(std::chrono::minutes(5)));
  api::HttpClient impatient;
  // Far below the five minutes of the injected delay, and not zero, which the service would
  // replace with its own limit of 60,000 ms.
  impatient.stallTimeout = std::chrono::milliseconds(100);
  auto stalling = build(impatient);
  auto stalled = stalling->GetNames(Context::Background(), "u4", "de", kVienna, "DE");
  ASSERT_FALSE(stalled);
  EXPECT_THAT(stalled.error().Text(), HasSubstr("could not retrieve geo name for geoHash u4 language native: GET "));
  EXPECT_THAT(stalled.error().Text(), HasSubstr("(stall limit)"));
  EXPECT_FALSE(exists(dir.Join("cache/u4")));

  // A cancelled context is returned as such.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call. Cell u5 has not been used so far, so neither memory nor disk can
  // answer and the lookup has to reach the client with the cancelled context.
  cancel();
  auto cancelled = service->GetNames(ctx, "u5", "de", kVienna, "DE");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrorKind::Cancelled));
  EXPECT_THAT(cancelled.error().Text(), HasSubstr("could not retrieve geo name for geoHash u5 language native: "));
}

TEST_F(NamesTest, UnreachableStoreAndLocalFailures) {
  auto s = NewNameRetrieverService(dir.Join("other"), "http://127.0.0.1:1", api::HttpClient{},
                                   std::make_shared<NameCodec>(), std::make_shared<MultiLangCodec>(), logs.logger);
  ASSERT_OK(s);
  auto down = (*s)->GetNames(Context::Background(), "u2", "de", kVienna, "DE");
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().Text(),
              HasSubstr("could not retrieve geo name for geoHash u2 language native: GET http://127.0.0.1:1/geodata/v1/u2/"
                        "values_native.pb: "));

  // A file where the cell's folder should be.
  { std::ofstream(dir.Join("cache/u2")) << "x"; }
  // The table is downloaded and decoded before keep tries to make the folder, so the failure costs
  // one request. The table is not stored in memory either, which lets the next lookup go to the
  // disk.
  auto folder = names("de", kVienna, "DE");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), "could not create cache directory for geohash u2: mkdir " + dir.Join("cache/u2") +
                                       ": Not a directory");
  std::filesystem::remove(dir.Join("cache/u2"));

  // A folder where the table's file should be.
  std::filesystem::create_directories(cacheFile("u2", "native"));
  // The service looks for the file with stat, which succeeds for a folder as well. The read then
  // fails, and the error is returned without turning to the store.
  auto read = names("de", kVienna, "DE");
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().Text(),
              HasSubstr("could not read geo names data for geohash u2 language native from cache: read " +
                        cacheFile("u2", "native") + ": "));

  // The cache folder cannot be made.
  { std::ofstream(dir.Join("file")) << "x"; }
  auto noDir = NewNameRetrieverService(dir.Join("file/cache"), fake.BaseUrl(), api::HttpClient{},
                                       std::make_shared<NameCodec>(), std::make_shared<MultiLangCodec>(), logs.logger);
  ASSERT_FALSE(noDir);
  EXPECT_THAT(noDir.error().Text(), HasSubstr("could not create cache directory: mkdir " + dir.Join("file")));
  EXPECT_EQ(requestsTo(kNativePath), 1u);  // only the failed folder creation had fetched
}

TEST_F(NamesTest, UnsafeCellsAndLanguagesAreRefusedBeforeAnyRequest) {
  // Each entry breaks a rule for the cell's length or alphabet, or for the language's length or
  // characters. The last has 33 letters, one above the limit.
  struct Case {
    std::string cell, lang, error;
  } cases[] = {
      {"u", "de", "invalid geohash \"u\""},
      {"u2x", "de", "invalid geohash \"u2x\""},
      {"..", "de", "invalid geohash \"..\""},
      {"ua", "de", "invalid geohash \"ua\""},  // 'a' is not in the alphabet
      {"u2", "", "invalid language \"\""},
      {"u2", "../x", "invalid language \"../x\""},
      {"u2", "de/fr", "invalid language \"de/fr\""},
      {"u2", "de?x=1", "invalid language \"de?x=1\""},
      {"u2", std::string(33, 'a'), "invalid language \"" + std::string(33, 'a') + "\""},
  };
  for (const auto& c : cases) {
    auto got = names(c.lang, kVienna, "DE", c.cell);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_FALSE(service->NameDataInCache(c.cell, c.lang)) << c.error;
  }
  EXPECT_THAT(fake.Requests(), IsEmpty());
  // The store has no de_AT table, so the lookup goes through a 404 and still succeeds with names
  // from the native table. It has to come after the check for no requests, which it would break.
  ASSERT_OK(names("de_AT", kVienna, "AT"));  // underscores and digits are fine
}

TEST_F(NamesTest, NativeAsRequestedLanguageMeetsTheNativeTable) {
  // GetNames first loads the native table under the key "u2native". That table has no language
  // called "native", so the language's own table is looked up under the same key, and an entry of
  // the other kind is found.
  auto got = names("native", kVienna, "DE");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "expected anguageValuesMap, got map[string]LanguageValuesMap");
}

TEST_F(NamesTest, CountryCodesToGeoNamesIds) {
  // Codes are matched as given: "at" is unknown although "AT" is in the table, and whatever is not
  // found gives zero.
  EXPECT_EQ(service->CountryIsoCodeToGeoNameId("AT"), kAustria);
  EXPECT_EQ(service->CountryIsoCodeToGeoNameId("AQ"), kAntarctica);
  EXPECT_EQ(service->CountryIsoCodeToGeoNameId("XK"), 831053);
  EXPECT_EQ(service->CountryIsoCodeToGeoNameId("ZZ"), 0);
  EXPECT_EQ(service->CountryIsoCodeToGeoNameId("at"), 0);
  EXPECT_EQ(service->CountryIsoCodeToGeoNameId(""), 0);
}

TEST_F(NamesTest, ConcurrentCallersGetTheSameNames) {
  // Filled with an error, so a slot whose thread did not run would fail the check below.
  std::vector<Result<std::vector<NameEntry>>> results(8, Error("not run"));
  {
    // A jthread joins when it is destroyed, so leaving this scope waits for all the threads before
    // the results are read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      // i is captured by value, since the loop variable changes while threads run. Each thread
      // writes its own element and the vector is not resized, so no lock is needed. Even slots ask
      // for the absent French table and odd ones for the English table, four each.
      threads.emplace_back([&, i] { results[i] = names(i % 2 ? "en" : "fr", kVienna, "AT"); });
    }
  }
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_OK(results[i]);
    EXPECT_EQ(*results[i], *names(i % 2 ? "en" : "fr", kVienna, "AT"));
  }
  // However the threads raced, the missing French table was warned about once.
  EXPECT_EQ(logs.Lines().size(), 1u);
}

}  // namespace
}  // namespace orvanta::geocoding
