// The service container over the real desktop platform in a temporary home, and its slots.
#include "di/di.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/service.h"
#include "api/api.h"
#include "api/http.h"
#include "api/rest.h"
#include "cache/access_cache.h"
#include "cache/file_cache.h"
#include "crypto/protect.h"
#include "db/database.h"
#include "db/library_testing.h"
#include "db/repo.h"
#include "logging/leveler.h"
#include "ml/onnx_runner.h"
#include "platform/desktop_platform.h"
#include "platform/measuring_platform.h"
#include "search/face/cluster.h"
#include "search/index_service.h"
#include "sync/upload_service.h"
#include "testing/fake_service.h"
#include "testing/logged_in_library.h"
#include "utils/build.h"
#include "utils/error_testing.h"
#include "utils/gate_testing.h"
#include "utils/process_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"
#include "webservice/media_web_service.h"

namespace orvanta::di {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The longest a test waits for a future before it counts the wait as failed. A wait ends as soon
// as the result is there, so a high limit does not slow a passing run.
constexpr auto kLimit = std::chrono::seconds(20);

// ---- slots ----

struct Service {
  // Lets the tests tell instances apart and follow a value from one slot into another.
  int n = 0;
};

TEST(LazyTest, EightThreadsRacingTheFirstGetShareOneInstanceBuiltOnce) {
  std::atomic<int> runs{0};
  // Keeps the supplier inside its first run, so the slot is still unbuilt while the other threads
  // arrive and the race really takes place.
  gate_testing::Gate release;
  Lazy<Service> slot = NewLazy<Service>([&] {
    ++runs;
    EXPECT_TRUE(release.Wait());
    return std::make_shared<Service>();
  });

  // Counted down just before Get. Once the wait below returns, the eight threads are running,
  // though some may not have entered Get yet.
  std::latch started(8);
  std::vector<std::future<std::shared_ptr<Service>>> got;
  for (int i = 0; i < 8; ++i) {
    // The async policy forces a thread for each call. The default policy may defer the work until
    // get(), and then the latch would wait forever.
    got.push_back(std::async(std::launch::async, [&] {
      started.count_down();
      return slot.Get();
    }));
  }
  started.wait();
  // Makes sure that a supplier has reached the gate. Without this, Built could be false simply
  // because nothing had started.
  ASSERT_TRUE(release.WaitArrived(1));
  EXPECT_FALSE(slot.Built()) << "built while its supplier still runs";
  release.Open();

  std::shared_ptr<Service> first;
  for (auto& g : got) {
    // Checked before get(), which would block without a limit.
    ASSERT_EQ(g.wait_for(kLimit), std::future_status::ready);
    auto s = g.get();
    if (!first) first = s;
    EXPECT_EQ(s, first);
  }
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(slot.Built());
  EXPECT_EQ(slot.Get(), first);
}

TEST(LazyTest, ASupplierThatThrewRunsAgainOnTheNextGet) {
  int runs = 0;
  Lazy<Service> slot([&] {
    // The first run throws, so the slot stays unbuilt and keeps its supplier. The second Get runs
    // it again, which makes runs 2, and the third returns the stored instance without another run.
    if (++runs == 1) throw ServiceError(Error("not yet"));
    return std::make_shared<Service>();
  });
  EXPECT_THROW(slot.Get(), ServiceError);
  EXPECT_FALSE(slot.Built());
  auto s = slot.Get();
  EXPECT_EQ(slot.Get(), s);
  EXPECT_EQ(runs, 2);
}

TEST(LazyTest, SuppliersNestAcrossThreadsWithoutDeadlock) {
  // outer needs inner, and threads ask for either first: one lock per slot, no cycle.
  std::atomic<int> innerRuns{0}, outerRuns{0};
  // Holds the inner supplier open, so that threads asking for inner and the thread building outer
  // can wait on the same unfinished slot.
  gate_testing::Gate release;
  Lazy<Service> inner([&] {
    ++innerRuns;
    EXPECT_TRUE(release.Wait());
    return std::make_shared<Service>(Service{1});
  });
  Lazy<Service> outer([&] {
    ++outerRuns;
    return std::make_shared<Service>(Service{inner.Get()->n + 1});
  });
  std::vector<std::future<int>> got;
  for (int i = 0; i < 8; ++i) {
    // Threads 1, 3, 5 and 7 ask for outer, the even ones for inner. The outer value is the inner 1
    // plus 1, so the odd futures must give 2 and the even ones 1.
    got.push_back(std::async(std::launch::async, [&, i] { return i % 2 ? outer.Get()->n : inner.Get()->n; }));
  }
  // One arrival is all there can be: whichever slot is asked for first, the inner supplier runs
  // once.
  ASSERT_TRUE(release.WaitArrived(1));
  release.Open();
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(got[i].wait_for(kLimit), std::future_status::ready) << "deadlock";
    EXPECT_EQ(got[i].get(), i % 2 ? 2 : 1);
  }
  EXPECT_EQ(innerRuns, 1);
  EXPECT_EQ(outerRuns, 1);
}

TEST(LazyTest, BrokenWiringIsReportedInsteadOfHanging) {
  // Filled in after the slot exists. The lambda captures the pointer by reference, so it sees the
  // slot's address by the time Get runs it.
  Lazy<Service>* self = nullptr;
  Lazy<Service> cyclic([&] { return self->Get(); });
  self = &cyclic;
  // The supplier asks for its own slot on the same thread, and Get has to notice that instead of
  // waiting for itself.
  EXPECT_THROW(cyclic.Get(), std::logic_error);

  // A supplier that returns null counts as broken wiring: Get throws and the slot stays unbuilt,
  // so code that resolves a slot need not test for null.
  Lazy<Service> empty([] { return std::shared_ptr<Service>(); });
  EXPECT_THROW(empty.Get(), std::logic_error);
  EXPECT_FALSE(empty.Built());

  // An override takes the supplier's place, but only before anything is built.
  int runs = 0;
  Lazy<Service> slot([&] {
    ++runs;
    return std::make_shared<Service>();
  });
  auto given = std::make_shared<Service>(Service{7});
  slot.Override(given);
  EXPECT_EQ(slot.Get(), given);
  EXPECT_EQ(runs, 0);
  // The slot already holds the given instance, so a second override is refused. If it were
  // accepted, services that had resolved the slot earlier would go on using a different instance
  // from later ones.
  EXPECT_THROW(slot.Override(std::make_shared<Service>()), std::logic_error);
  EXPECT_EQ(slot.Get(), given);
}

TEST(GeodataTest, EachEnvironmentHasItsStore) {
  EXPECT_EQ(GetGeodataUrlForEnv("PROD"), kProdGeodataUrl);
  EXPECT_EQ(GetGeodataUrlForEnv("TEST"), kTestGeodataUrl);
  EXPECT_EQ(GetGeodataUrlForEnv("LOCAL"), account::kLocalBaseUrl);
  EXPECT_EQ(GetGeodataUrlForEnv("LOCALNONDOCKER"), account::kLocalBaseUrl);
  // Names match by exact case. Lower-case "local" throws instead of falling back to one of the
  // stores.
  EXPECT_THROW(GetGeodataUrlForEnv("local"), std::invalid_argument);
}

// ---- the container ----

// A line logger that keeps what it is given.
class lineRecorder final : public platform::Logger {
 public:
  // Keeps the level, a space and the message as it came in. In "WARN heard  n=1" the double space
  // is therefore part of the message. The lock lets several threads share one recorder.
  void Log(slog::Level level, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(fmt::format("{} {}", slog::LevelString(level), message));
  }
  // Returns a copy made under the lock, so a caller can read it while other threads go on logging.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Mutable because the const method Lines has to lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The desktop platform with answers a test may replace (set before it is shared).
class TestPlatform final : public platform::DesktopPlatform {
 public:
  TestPlatform(const std::string& data, const slog::Logger& log) : DesktopPlatform("device", data, log, false) {}

  // The optional holds a whole Result, so a test can put in a failure as well as a value. Left
  // empty, it falls through to the real platform.
  Result<std::string> Name() override { return name ? *name : DesktopPlatform::Name(); }
  Result<std::string> Version() override { return version ? *version : DesktopPlatform::Version(); }
  Result<std::string> GetLocale() override { return locale ? *locale : DesktopPlatform::GetLocale(); }
  Result<int> GetWorkerCount() override {
    if (workersFail) return Fail(Error("no processors"));
    return DesktopPlatform::GetWorkerCount();
  }
  std::shared_ptr<platform::Logger> Logger() override { return lines ? lines : DesktopPlatform::Logger(); }

  std::optional<Result<std::string>> name;
  std::optional<Result<std::string>> version;
  std::optional<Result<std::string>> locale;
  bool workersFail = false;
  std::shared_ptr<lineRecorder> lines;
};

class ContainerTest : public ::testing::Test {
 protected:
  // A desktop platform over a data folder of its own that holds a migrated library.
  std::shared_ptr<TestPlatform> Platform(const std::string& name = "orvanta") {
    // The name is also the data folder, so a test that makes several platforms gives each its own.
    // A second copy onto the same database file would throw, because copy_file does not overwrite
    // by default.
    auto p = std::make_shared<TestPlatform>(home.Join(name), log.logger);
    fs::copy_file(db::library_testing::MigratedTemplate(), db::DefaultDatabase(home.Join(name)));
    return p;
  }
  std::unique_ptr<DI> Container(std::shared_ptr<platform::Platform> p, std::string address = "") {
    // With an empty address the stored environment chooses where the client talks to; a given
    // address is used instead.
    return NewDiWithOptions(ctx, std::move(p), {.Logger = log.logger, .ServiceAddress = std::move(address)});
  }
  // The `service` attribute of every "service built" line, in order.
  std::vector<std::string> Built() const {
    // Takes the value quoted or bare. For service="geodata retriever" the first group holds the
    // text with its space, for service=Db the second group holds the word.
    static const std::regex service(R"re(service=(?:"([^"]*)"|(\S+)))re");
    std::vector<std::string> out;
    for (const std::string& line : log.Lines()) {
      std::smatch m;
      if (line.find("msg=\"service built\"") == std::string::npos || !std::regex_search(line, m, service)) continue;
      out.push_back(m[1].matched ? m[1].str() : m[2].str());
    }
    return out;
  }

  Context ctx;
  temp_dir_testing::TempDir home{"di_home"};
  // Built from the path of home, so it has to be declared after it: members are initialized in the
  // order of their declaration.
  process_testing::ScopedEnv env{{"HOME", home.Path().string()}, {"XDG_CONFIG_HOME", home.Join(".config")}};
  // Debug level is needed because Built reads the "service built" lines, and those are logged at
  // debug.
  slog_testing::Capture log{slog::LevelDebug};
};

TEST_F(ContainerTest, AGivenLoggerAndLevelerAreUsedAsTheyAre) {
  auto leveler = logging::NewDefaultLeveler(slog::LevelInfo);
  auto d = NewDiWithLogger(ctx, Platform(), log.logger, leveler);
  EXPECT_EQ(d->Leveler.Get(), leveler);
  // The slot hands out a Logger object of its own, so the shared handler is what shows that the
  // given logger is in use.
  EXPECT_EQ(d->Logger.Get()->GetHandler(), log.logger.GetHandler());
  auto wrapper = std::dynamic_pointer_cast<platform::MeasuringPlatform>(d->systemInterface);
  ASSERT_NE(wrapper, nullptr) << "the platform is not in the timing wrapper";
}

TEST_F(ContainerTest, WithoutALoggerItLogsThroughThePlatformsLoggerAtWarn) {
  auto p = Platform();
  p->lines = std::make_shared<lineRecorder>();
  auto d = NewDi(ctx, p);
  EXPECT_EQ(d->Leveler.Get()->Level(), slog::LevelWarn);
  slog::Logger logger = *d->Logger.Get();
  logger.Debug("quiet");
  logger.Info("quiet too");
  logger.Warn("heard", slog::Int("n", 1));
  // The debug and info lines lie below the warn level and leave no trace, so exactly one line has
  // arrived.
  EXPECT_THAT(p->lines->Lines(), ElementsAre("WARN heard  n=1"));
  // The wrapper logs its slow or failed calls through the same logger.
  d->Leveler.Get()->SetLevel(slog::LevelDebug);
  ASSERT_OK(d->systemInterface->DataDirectory());
  EXPECT_THAT(p->lines->Lines().back(), HasSubstr("Platform.DataDirectory"));
}

TEST_F(ContainerTest, TranslationsFollowThePlatformsLocale) {
  auto p = Platform();
  p->SetLocale("de-AT");
  auto d = Container(p);
  auto t = d->Translations.Get();
  // The platform's "de-AT" comes out with an underscore in place of the hyphen.
  EXPECT_EQ(t->GetLocale(), "de_AT");
  EXPECT_EQ(d->Translations.Get(), t);

  auto failing = Platform("failing");
  // The platform's failure is not replaced by a default language: the supplier throws, and the
  // original error stays readable as the cause.
  failing->locale = Fail(Error("no locale"));
  auto f = Container(failing);
  try {
    f->Translations.Get();
    ADD_FAILURE() << "no exception";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.Cause().Text(), "no locale");
  }
}

TEST_F(ContainerTest, TheEnvironmentChoosesTheServiceAddress) {
  const struct {
    // Without a value the setting is not written, and the client then goes to production. A name
    // in the wrong case gets no such default: a stored "prod" is an unknown environment.
    std::optional<std::string> stored;
    std::optional<std::string_view> address;  // none: "unknown environment"
  } cases[] = {
      {std::nullopt, account::kProdBaseUrl},
      {"PROD", account::kProdBaseUrl},
      {"TEST", account::kTestBaseUrl},
      {"LOCAL", account::kLocalBaseUrl},
      {"LOCALNONDOCKER", account::kLocalBaseUrl},
      {"prod", std::nullopt},
      {"", std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    auto d = Container(Platform(fmt::format("data{}", ++i)));
    if (c.stored) {
      // Written before the client is first asked for. A slot that is already built would return
      // its old client and not look at the setting again.
      ASSERT_OK(d->Repo.Get()->SetSetting(ctx, "environment", *c.stored));
    }
    if (!c.address) {
      try {
        d->ApiClient.Get();
        ADD_FAILURE() << "no exception";
      } catch (const ServiceError& e) {
        EXPECT_STREQ(e.what(), "unknown environment");
      }
      // The supplier threw, so no client is kept, and a later Get would read the environment
      // again.
      EXPECT_FALSE(d->ApiClient.Built());
      continue;
    }
    EXPECT_EQ(d->ApiClient.Get()->GetBaseUrl(), *c.address);
  }
}

TEST_F(ContainerTest, TheServiceClientNamesItselfAndFollowsNoRedirect) {
  // Fixes the build information, so the expected strings do not depend on how the test binary was
  // built. The text for core is read after this for the same reason.
  process_testing::ScopedProcessBuildInfo build(BuildInfoFrom("0123456789abcdef", "2026-01-02", "linux", "amd64"));
  const std::string core = ProcessBuildInfo().String();
  fake::FakeService fake;
  ASSERT_OK(fake.Start());
  // The redirect points back at the fake service, so a client that followed it would leave a
  // request for /elsewhere behind.
  fake.Inject("GET", "/api/v1/version", fake::Injection::Answer(302).Header("Location", "/elsewhere"));

  // The agent carries the platform's name in lower case, its version and the core's build, so
  // "Desktop-Linux" with "2.0" gives "orvanta/desktop-linux (2.0)" and then the core. A name or
  // version that cannot be read leaves its place empty and is logged as an error, but the client
  // is still built.
  const struct {
    std::optional<Result<std::string>> name, version;
    std::string userAgent;
    std::vector<std::string> errors;
  } cases[] = {
      {std::nullopt, std::nullopt, fmt::format("orvanta/desktop ({}) (core {})", core, core), {}},
      {"Desktop-Linux", "2.0", fmt::format("orvanta/desktop-linux (2.0) (core {})", core), {}},
      {Fail(Error("no name")),
       Fail(Error("no version")),
       fmt::format("orvanta/ () (core {})", core),
       {"level=ERROR msg=\"no name\"", "level=ERROR msg=\"no version\""}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userAgent);
    auto p = Platform(fmt::format("data{}", ++i));
    p->name = c.name;
    p->version = c.version;
    auto d = Container(p, fake.BaseUrl());
    // Cleared after the container is made, so the lines collected below come from building and
    // using the client.
    log.writer->Clear();
    fake.ClearRequests();
    auto client = d->ApiClient.Get();
    EXPECT_EQ(client->GetHttpClient().timeout, std::chrono::seconds(20));

    auto answer = client->ServerInfo(ctx);
    // A redirect that is not followed counts as a failure, so the call returns an error that
    // carries the status 302.
    ASSERT_FALSE(answer);
    const auto* status = As<api::RestClientError>(answer.error());
    ASSERT_NE(status, nullptr) << answer.error().Text();
    EXPECT_EQ(status->StatusCode, 302);
    EXPECT_THAT(fake.RequestsTo("GET", "/elsewhere"), IsEmpty());
    auto sent = fake.RequestsTo("GET", "/api/v1/version");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_NE(sent[0].Header("User-Agent"), nullptr);
    EXPECT_EQ(*sent[0].Header("User-Agent"), c.userAgent);
    EXPECT_EQ(sent[0].Header("X-API-KEY"), nullptr) << "an API key before any login";
    std::vector<std::string> errors;  // the container's own, not the timing wrapper's
    for (const std::string& line : log.TailsWith("level=ERROR")) {
      if (line.find("name=Platform.") == std::string::npos) errors.push_back(line);
    }
    EXPECT_THAT(errors, ElementsAreArray(c.errors));
  }
}

TEST_F(ContainerTest, FailedWorkerCountsFallBackToTwoAndFive) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    auto p = Platform(fails ? "failing" : "counting");
    p->workersFail = fails;
    auto d = Container(p);
    log.writer->Clear();
    // When counting works, both services take the platform's own number. When it fails, indexing
    // falls back to 2 and uploading to 5, and each of them warns.
    EXPECT_EQ(d->IndexService.Get()->WorkerCount(), fails ? 2 : p->WorkerCount);
    EXPECT_EQ(d->UploadService.Get()->currentUploadConcurrency(), fails ? 5 : p->WorkerCount);
    // The warnings are expected in the order in which the two services are resolved above,
    // indexing before uploading.
    std::vector<std::string> warnings = log.TailsWith("using default");
    if (!fails) {
      EXPECT_THAT(warnings, IsEmpty());
      continue;
    }
    EXPECT_THAT(warnings,
                ElementsAre(R"(level=WARN msg="failed to get worker count, using default" err="no processors")",
                            R"(level=WARN msg="failed to get worker count for upload concurrency, using default" )"
                            R"(err="no processors")"));
  }
}

TEST_F(ContainerTest, AnUnsupportedPlatformNameMakesTheMediaProviderRaise) {
  auto p = Platform();
  p->name = "mobile";
  auto d = Container(p);
  // Asks twice because a supplier that threw runs again on the next Get, which has to end in the
  // same refusal.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      d->MediaProvider.Get();
      ADD_FAILURE() << "no exception";
    } catch (const ServiceError& e) {
      EXPECT_STREQ(e.what(), "unsupported platform");
    }
  }
  // The indexers need the provider too, and no runner is attached to a platform of that name.
  EXPECT_THROW(d->IndexService.Get(), ServiceError);
  // InitializeDesktopPlatform passes over a platform named "mobile" without an error, so the
  // runner stays null.
  EXPECT_EQ(p->AttachedOnnxRunner(), nullptr);
}

// A text-recognition runner that is never run here.
class unusedOcr final : public platform::OcrRunner {
 public:
  // The wiring asks whether a text runner is attached and does not run it. If something did, it
  // would get this error.
  Result<std::shared_ptr<AsyncTask>> RunOcr(const std::string&) override { return Fail(Error("not run")); }
};

TEST_F(ContainerTest, TheFaceIndexerIsRegisteredWithTheRunnerAttachedOrKept) {
  // The cases are a runner attached beforehand, none, so that the wiring attaches its own, and
  // both kinds of runner. The face indexer is expected in all three, the text indexer in the last.
  const struct { bool onnx, ocr; } cases[] = {{true, false}, {false, false}, {true, true}};
  for (const auto& c : cases) {
    const bool attached = c.onnx;
    SCOPED_TRACE(fmt::format("onnx {} ocr {}", c.onnx, c.ocr));
    auto p = Platform(fmt::format("data-{}-{}", c.onnx, c.ocr));
    std::shared_ptr<platform::OnnxRunner> runner;
    if (attached) {
      runner = std::make_shared<ml::OnnxSessionRunner>();
      p->AttachOnnxRunner(runner);
    }
    if (c.ocr) p->AttachOcrRunner(std::make_shared<unusedOcr>());
    auto d = Container(p);
    log.writer->Clear();
    // Called for its effect: building the index service registers the indexers, and each leaves a
    // line in the log.
    d->IndexService.Get();
    if (attached) {
      EXPECT_EQ(p->AttachedOnnxRunner(), runner) << "the runner was replaced";
    } else {
      EXPECT_NE(p->AttachedOnnxRunner(), nullptr);
    }
    std::vector<std::string> names;
    for (const std::string& line : log.TailsWith("msg=\"Added new indexer\"")) {
      // Cuts off the front of the line, so that the name and id remain for the comparison.
      names.push_back(line.substr(line.find("name=")));
    }
    // The order is that of registration and does not follow the ids: keyword with id 6 comes
    // before face with id 4. The text indexer is last because mlIndexerSupplier adds it after the
    // face indexer.
    std::vector<std::string> expected = {"name=time id=0", "name=geo id=1", "name=keyword id=6", "name=camera id=7",
                                         "name=face id=4"};
    if (c.ocr) expected.push_back("name=ocr id=2");
    EXPECT_THAT(names, ElementsAreArray(expected));
  }
}

TEST_F(ContainerTest, TheUploadClientExistsWithTheContainer) {
  auto d = Container(Platform());
  const api::HttpClient& upload = d->UploadClient();
  // The two limits work together: a transfer that stalls is ended by this one, while the total
  // time stays unlimited at 0.
  EXPECT_EQ(upload.stallTimeout, sync::kUploadStallLimit);
  EXPECT_EQ(upload.timeout, std::chrono::milliseconds(0)) << "a large file on a slow line would be cut";
  ASSERT_NE(upload.transport, nullptr);
  EXPECT_NE(upload.transport, api::DefaultTransport()) << "uploads share the service client's connections";
  // A further call gives the same transport, so upload clients share their connections with one
  // another, though not with the service client.
  EXPECT_EQ(upload.transport, sync::SetupUploadClient().transport);
  EXPECT_THAT(Built(), IsEmpty()) << "making the container built a service";
}

TEST_F(ContainerTest, TheCoresOrderOfRequestsBuildsTheServicesInTheirOrder) {
  fake::FakeService fake;
  ASSERT_OK(fake.Start());
  auto d = Container(Platform(), fake.BaseUrl());
  // The order of these requests matters, because a Get also builds whatever its supplier resolves.
  // FaceClusterService brings in the file cache, the access cache, the media provider and the
  // thumbnail provider, so the later requests for those add no line. UploadService likewise pulls
  // in the indexers and IndexService.
  d->Leveler.Get();
  d->Logger.Get();
  d->Repo.Get();
  d->ApiClient.Get();
  d->Translations.Get();
  d->FaceClusterService.Get();
  d->AccountService.Get();
  d->UploadService.Get();
  d->RemoteSyncService.Get();
  d->AccessCache.Get();
  auto web = d->MediaWebService.Get();
  d->MediaProvider.Get();
  d->SearchService.Get();
  d->ThumbnailProvider.Get();

  // A service reports itself once it is built, so what it depends on comes first, as with Db
  // before Repo. A supplier that resolves its slots in another order can change this list.
  EXPECT_THAT(Built(), ElementsAre("Db", "Repo", "ApiClient", "Translations", "FileSystemCache", "AccessCache",
                                   "MediaProvider", "ThumbnailProvider", "FaceClusterService", "AccountService",
                                   "DateIndexer", "geodata retriever", "GeoTaggerService", "LocationIndexer",
                                   "MetadataKeywordIndexer", "CameraIndexer", "FaceIndexer", "IndexService",
                                   "UploadService", "RemoteSyncService", "MediaWebService", "SearchService"));
  // None of the requests above may resolve these slots. A supplier that began to use one would
  // show up here.
  EXPECT_FALSE(d->NilCollectionObserver.Built() || d->NilMediaObserver.Built() || d->NilLoginObserver.Built() ||
               d->NilUploadObserver.Built() || d->NilTaskObserver.Built());
  // Every supplier got the one instance of what it resolved.
  EXPECT_EQ(d->IndexService.Get()->Repo(), d->Repo.Get());
  EXPECT_EQ(d->AccessCache.Get()->Files(), d->FileSystemCache.Get());
  // The account service pointed the logged-out client at production; the container keeps it
  // where it was told to talk.
  EXPECT_EQ(d->ApiClient.Get()->GetBaseUrl(), fake.BaseUrl());

  // The loopback media service answers on its port, and only with its token.
  auto answer = api::HttpClient{}.Do(ctx, {.url = web->BaseUrl() + "/api/v1/media/url?id=1&rep=1920le"});
  // The request carries no token. The refusal still counts as an answer, so Do succeeds and the
  // status tells the outcome.
  ASSERT_OK(answer);
  EXPECT_EQ(answer->status, 401);
  // The web service and the cluster service are closed while the container that built them still
  // exists.
  web->Close();
  d->FaceClusterService.Get()->Close();
}

TEST_F(ContainerTest, AFailedMigrationRaisesAndNothingIsBuiltOverTheLibrary) {
  auto p = Platform();
  const std::string path = db::DefaultDatabase(home.Join("orvanta"));
  {
    // A library a newer program migrated further.
    auto db = db::OpenDatabaseConnection(ctx, path, slog::Logger());
    ASSERT_OK(db);
    // The id max(id) + 1 adds a row after the newest migration. The library then has one more
    // applied than the program supplies, which is the error expected below.
    ASSERT_OK(db->ExecContext(ctx,
                              "INSERT INTO dbolve_migrations (id, name, hash) "
                              "SELECT max(id) + 1, 'from a newer program', '' FROM dbolve_migrations"));
    // Ends this connection before the container opens the same file.
    ASSERT_OK(db->Close());
  }
  auto d = Container(p);
  const std::string expected =
      "failed to migrate local database " + path + ": found more applied migrations than supplied";
  // A throw leaves the slots empty, so the second Get tries the migration again and must end in
  // the same error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      d->Repo.Get();
      ADD_FAILURE() << "no exception";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.what(), expected);
      EXPECT_EQ(e.Cause().Text(), expected);
    }
  }
  // The client's supplier needs the repository, so the failure passes through to it, and no slot
  // along the way counts as built.
  EXPECT_THROW(d->ApiClient.Get(), ServiceError);
  EXPECT_FALSE(d->Db.Built());
  EXPECT_FALSE(d->Repo.Built());
  EXPECT_FALSE(d->ApiClient.Built());
  EXPECT_THAT(Built(), IsEmpty());
  EXPECT_THAT(log.TailsWith("level=ERROR msg=\"failed to migrate local database"), Not(IsEmpty()));
}

// ---- the logged-in library built on it ----

class LoggedInLibraryTest : public fake::LoggedInLibraryTest {};

TEST_F(LoggedInLibraryTest, TheStoredLoginGivesTheClientASessionAtTheFake) {
  EXPECT_TRUE(lib->accountService->IsLoggedIn(lib->ctx));
  EXPECT_EQ(lib->client->GetBaseUrl(), lib->fake.BaseUrl());
  auto me = lib->client->AccountInfo(lib->ctx);
  ASSERT_OK(me);
  // The id ties the session to the stored account, since a login of another account would bring
  // back another id.
  EXPECT_EQ(me->Id, api::ID(lib->account.account.id));
  EXPECT_EQ(lib->di->Repo.Get(), lib->repo);
  // Without an override the cache lies in the library's data folder.
  EXPECT_EQ(lib->accessCache->Files()->Directory(), lib->DataDirectory() + "/cache");
}

class PasswordLoginTest : public fake::LoggedInLibraryTest {
 protected:
  // The options must be set before the library is made. The constructor is early enough, because
  // gtest calls SetUp after the whole fixture has been constructed.
  PasswordLoginTest() { options.login = fake::LoggedInLibrary::Login::Password; }
};

TEST_F(PasswordLoginTest, ALoginThroughTheBuiltAccountServiceStoresItsKeysSealed) {
  EXPECT_TRUE(lib->accountService->IsLoggedIn(lib->ctx));
  ASSERT_OK(lib->client->AccountInfo(lib->ctx));
  const std::string mainKey = api::EncodeBinary(lib->account.mainKey);
  // The repository opens the sealed value on the way out, so its callers get the plain encoded
  // key.
  EXPECT_EQ(lib->repo->GetSetting(lib->ctx, "mainKey"), mainKey);

  // On disk the key is sealed with the per-user key in the temporary home.
  std::string stored;
  // Reads the row with a direct query, past the repository, to see the text as it is stored.
  ASSERT_OK(
      lib->di->Db.Get()->QueryRowContext(lib->ctx, "SELECT value FROM settings WHERE key = 'mainKey'").Scan(stored));
  // The absence of the plain key would not prove much by itself. The marker and the successful
  // opening below show that the value is there and sealed.
  EXPECT_EQ(stored.find(mainKey), std::string::npos);
  // Uses the key file under the temporary home. Opening the text with it shows that the login
  // sealed the value with this very key.
  crypto::KeyFileProtector protector(lib->home.Join(".config/orvanta/protection.key"));
  EXPECT_THAT(stored, StartsWith(crypto::kProtectedTextMarker));
  auto opened = crypto::UnprotectText(protector, stored);
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, mainKey);
}

class OverriddenLibraryTest : public fake::LoggedInLibraryTest {
 protected:
  OverriddenLibraryTest() {
    options.login = fake::LoggedInLibrary::Login::None;
    // Has to run while the file cache slot is still unbuilt, because Override throws once the slot
    // holds an instance.
    options.overrides = [this](DI& d) {
      auto files = cache::NewFileSystemCache(elsewhere.Join("cache"));
      // A failure here leaves the lambda but not the test. The slot then keeps its own supplier
      // and the member stays null, so the comparison in the test fails.
      ASSERT_OK(files);
      cache = *files;
      d.FileSystemCache.Override(cache);
    };
  }
  // A temporary folder separate from the library's home, so this cache cannot be confused with the
  // default one.
  temp_dir_testing::TempDir elsewhere{"di_cache"};
  std::shared_ptr<cache::FileSystemCache> cache;
};

TEST_F(OverriddenLibraryTest, AnOverriddenSlotIsWhatOtherServicesGet) {
  EXPECT_FALSE(lib->accountService->IsLoggedIn(lib->ctx));
  // The access cache came from its own supplier, which resolved the overridden slot. The equal
  // pointers show that an override also reaches the services built on top of it, not just direct
  // callers of Get.
  EXPECT_EQ(lib->accessCache->Files(), cache);
  EXPECT_EQ(lib->client->GetBaseUrl(), lib->fake.BaseUrl());
}

}  // namespace
}  // namespace orvanta::di
