/*
 * Wires the core's services: the constructor gives each slot a supplier, and a supplier's Get
 * calls on other slots pull in what its service needs, so the first request for one service builds
 * its whole chain from the bottom up. The suppliers share the wrapped platform, the context, the
 * optional service address and the slots themselves. Nearly all of them need the wrapper, so the
 * constructor body installs it before the container is handed out. A Get added to a supplier must
 * not close a circle between slots, because each slot's lock is held while its supplier runs.
 */
#include "di/di.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "account/service.h"
#include "api/api.h"
#include "api/http.h"
#include "api/rest.h"
#include "cache/access_cache.h"
#include "cache/file_cache.h"
#include "core/task_observer.h"
#include "crypto/protect.h"
#include "db/database.h"
#include "db/migrate.h"
#include "db/repo.h"
#include "di/di_desktop.h"
#include "geocoding/codec.h"
#include "geocoding/names.h"
#include "geocoding/resolver.h"
#include "geocoding/retriever.h"
#include "i18n/translations.h"
#include "logging/handler.h"
#include "logging/leveler.h"
#include "media_cache/provider.h"
#include "media_cache/thumbnail.h"
#include "platform/measuring_platform.h"
#include "platform/platform.h"
#include "search/face/cluster.h"
#include "search/index_service.h"
#include "search/indexers.h"
#include "search/location_indexer.h"
#include "search/search_service.h"
#include "sync/collection_observer.h"
#include "sync/media_observer.h"
#include "sync/remote_sync.h"
#include "sync/upload_observer.h"
#include "sync/upload_service.h"
#include "utils/build.h"
#include "utils/text.h"
#include "webservice/media_web_service.h"

namespace orvanta::di {

namespace {

// The host platform's line logger as the log back end's sink.
class platformSink final : public logging::PlatformLogger {
 public:
  explicit platformSink(std::shared_ptr<platform::Logger> logger) : logger_(std::move(logger)) {}
  void Log(slog::Level level, std::string_view message) override {
    // A host that supplies no logger is tolerated: the line is dropped, and logging never becomes
    // a reason for a service to fail.
    if (logger_) logger_->Log(level, message);
  }

 private:
  const std::shared_ptr<platform::Logger> logger_;
};

// Used only when the platform cannot give a worker count; a count it does give replaces this
// value.
constexpr int kDefaultUploadConcurrency = 5;

// A folder of the platform; a failure is logged at ERROR with its text and raised.
std::string folder(Result<std::string> dir, const slog::Logger& logger) {
  // The result is taken by value so that its string can be moved out below. Raising here stops the
  // calling supplier before anything is opened or created under an unusable path.
  if (!dir) {
    logger.Error(dir.error().Text());
    throw ServiceError(dir.error());
  }
  return std::move(*dir);
}

// The stored `environment`, "PROD" when missing.
std::string environment(const Context& ctx, db::Repo& repo) {
  // The setting is read at each call, but its callers run once per built slot, so a later change
  // of the stored value does not move an address already chosen.
  return repo.GetSetting(ctx, "environment").value_or(std::string(account::kEnvProd));
}

// What the name functions throw for an environment they do not know, as the container raises it.
template <class F>
std::string forEnvironment(F&& addressOf, const std::string& env) {
  // The name functions report an unknown environment as std::invalid_argument, while callers of a
  // slot expect a ServiceError with a cause. Only that one type is translated; other exceptions
  // pass through unchanged.
  try {
    return addressOf(env);
  } catch (const std::invalid_argument& e) {
    throw ServiceError(Error(e.what()));
  }
}

// A platform answer the client can do without: its failure is logged at ERROR, and "" used.
std::string optionalText(Result<std::string> text, const slog::Logger& logger) {
  // Unlike folder(), this does not raise, because the text only goes into the User-Agent and an
  // empty part there does no harm to the client.
  if (text) return std::move(*text);
  logger.Error(text.error().Text());
  return "";
}

}  // namespace

std::string GetGeodataUrlForEnv(std::string_view env) {
  // The comparison is exact and case-sensitive: "PROD" matches, while "prod" or an empty string
  // falls through to the throw.
  if (env == account::kEnvProd) return std::string(kProdGeodataUrl);
  if (env == account::kEnvTest) return std::string(kTestGeodataUrl);
  if (env == account::kEnvLocal || env == account::kEnvLocalNonDocker) return std::string(account::kLocalBaseUrl);
  throw std::invalid_argument("unknown environment");
}

DI::~DI() = default;

// Must not be called from the Logger or Leveler suppliers: it asks for the Logger slot, and doing
// so while that slot is being built throws std::logic_error. That is why those two suppliers log
// nothing. At the default WARN level these DEBUG lines are below the threshold.
void DI::built(std::string_view name) { Logger.Get()->Debug("service built", slog::String("service", name)); }

// The initializers only store lambdas, so a supplier may refer to members declared after its own
// slot, such as ctx_ or serviceAddress_; they are set by the time it runs. Each field of options
// is moved out separately, and platform is copied into the Logger supplier because the body later
// moves the parameter away.
DI::DI(const Context& ctx, std::shared_ptr<platform::Platform> platform, Options options)
    : Leveler([leveler = std::move(options.Leveler)] {
        return leveler ? leveler : logging::NewDefaultLeveler(slog::LevelWarn);
      }),
      Logger([this, given = std::move(options.Logger), platform] {
        // With a logger given, neither the platform's logger nor the Leveler slot is touched here.
        if (given) return std::make_shared<slog::Logger>(*given);
        // Uses the captured host platform, since systemInterface is still null when this supplier
        // runs for the constructor.
        auto sink = std::make_shared<platformSink>(platform->Logger());
        return std::make_shared<slog::Logger>(logging::NewLogHandler(std::move(sink), Leveler.Get()));
      }),
      Translations([this] {
        auto locale = systemInterface->GetLocale();
        if (!locale) throw ServiceError(locale.error());
        auto t = i18n::NewTranslations();
        t->SetLocale(*locale);
        built("Translations");
        return t;
      }),
      Db([this] {
        slog::Logger log = *Logger.Get();
        const std::string dir = folder(systemInterface->DataDirectory(), log);
        auto db = db::OpenDatabaseConnection(ctx_, db::DefaultDatabase(dir), log);
        if (!db) throw ServiceError(db.error());
        // A library whose migration stopped part-way is not handed out: today's statements
        // would run against an older schema.
        if (Error err = db::Migrate(*db)) {
          // Logged before closing, and the result of Close is ignored, so that the caller receives
          // the migration's error and not a follow-up one.
          log.Error(err.Text());
          (void)db->Close();
          throw ServiceError(err);
        }
        built("Db");
        return std::make_shared<db::Db>(std::move(*db));
      }),
      Repo([this] {
        // Getting Db first means the repository only ever sees a schema whose migration has
        // finished, unless a test has put its own Db into the slot.
        auto db = Db.Get();
        slog::Logger log = *Logger.Get();
        auto keyFile = crypto::DefaultProtectionKeyFile();
        if (!keyFile) throw ServiceError(keyFile.error());
        auto repo = db::NewRepo(*db, log, std::make_shared<crypto::KeyFileProtector>(std::move(*keyFile)));
        built("Repo");
        return repo;
      }),
      ApiClient([this] {
        auto repo = Repo.Get();
        slog::Logger log = *Logger.Get();
        // The environment is looked up even when a service address is given, so an unknown name in
        // the settings raises in that case too.
        std::string baseUrl = forEnvironment(account::GetBaseUrlForEnv, environment(ctx_, *repo));
        if (!serviceAddress_.empty()) baseUrl = serviceAddress_;
        const std::string name = optionalText(systemInterface->Name(), log);
        const std::string version = optionalText(systemInterface->Version(), log);
        // With the name "Linux" and the version "6.1" this gives "orvanta/linux (6.1) (core ...)";
        // if both fail it gives "orvanta/ () (core ...)".
        const std::string userAgent =
            fmt::format("orvanta/{} ({}) (core {})", ToLowerAscii(name), version, ProcessBuildInfo().String());
        auto client = std::make_shared<api::ApiClient>(std::make_shared<api::RestClient>(baseUrl, userAgent, log));
        built("ApiClient");
        return client;
      }),
      GeoTaggerService([this] {
        slog::Logger log = *Logger.Get();
        auto retriever = geodataRetriever_.Get();
        auto tagger = geocoding::NewGeoTaggerService(geocoding::NewGeoResolver(log, std::move(retriever)));
        built("GeoTaggerService");
        return tagger;
      }),
      ThumbnailProvider([this] {
        auto cache = AccessCache.Get();
        auto repo = Repo.Get();
        auto client = ApiClient.Get();
        auto provider = MediaProvider.Get();
        slog::Logger log = *Logger.Get();
        // The connection callback captures the shared platform pointer and not the container, so
        // it stays valid after the container is gone. It asks the platform at each call, so a
        // change of connection is noticed.
        auto thumbnails = media_cache::NewThumbnailCacheProvider(
            std::move(cache), std::move(repo), *client, std::move(provider),
            [platform = systemInterface] { return platform->GetConnectionType(); }, log);
        built("ThumbnailProvider");
        return thumbnails;
      }),
      IndexService([this] {
        // A braced list is evaluated left to right, which fixes the build order. In a fresh
        // container the "service built" lines begin DateIndexer, Translations, Db, Repo, geodata
        // retriever, GeoTaggerService, LocationIndexer. A failure in the geodata chain therefore
        // raises before the index service exists.
        std::vector<std::shared_ptr<search::Indexer>> indexers{dateIndexer_.Get(), locationIndexer_.Get(),
                                                               metadataKeywordIndexer_.Get(), cameraIndexer_.Get()};
        // Receives the slots themselves and not their services, so that a service is not built
        // here merely to be passed along.
        for (auto& indexer : mlIndexerSupplier(ctx_, systemInterface, Logger, Repo, ThumbnailProvider, MediaProvider)) {
          indexers.push_back(std::move(indexer));
        }
        slog::Logger log = *Logger.Get();
        const int workers = search::IndexWorkerCount(*systemInterface, log);
        auto service = std::make_shared<search::IndexService>(Repo.Get(), log, Translations.Get(), workers);
        // Indexers are added in list order, the built-in four ahead of the supplied ones, and
        // before the service is handed out, so no caller gets it half filled.
        for (auto& indexer : indexers) service->AddIndexer(std::move(indexer));
        built("IndexService");
        return service;
      }),
      FileSystemCache([this] {
        const std::string dir = folder(systemInterface->CacheDirectory(), *Logger.Get());
        auto files = cache::NewFileSystemCache(dir);
        if (!files) throw ServiceError(files.error());
        built("FileSystemCache");
        return *files;
      }),
      AccessCache([this] {
        auto repo = Repo.Get();
        auto files = FileSystemCache.Get();
        auto cache =
            cache::NewAccessCache(std::move(repo), std::move(files), cache::kDefaultMaxCacheSize, *Logger.Get());
        // Before anything is stored: what a killed process left unrecorded is counted again.
        if (Error err = cache->Reconcile()) {
          // Not fatal: the cache is still handed out, with its accounting as the failed attempt
          // left it.
          Logger.Get()->Warn("could not match the cache accounting to its files", slog::Err(err));
        }
        built("AccessCache");
        return cache;
      }),
      MediaWebService([this] {
        auto repo = Repo.Get();
        auto client = ApiClient.Get();
        auto cache = AccessCache.Get();
        auto thumbnails = ThumbnailProvider.Get();
        slog::Logger log = *Logger.Get();
        auto service = webservice::NewMediaWebService(
            std::move(repo), *client, std::move(cache), std::move(thumbnails),
            [platform = systemInterface] { return platform->GetConnectionType(); }, log);
        built("MediaWebService");
        return service;
      }),
      AccountService([this] {
        auto client = ApiClient.Get();
        auto repo = Repo.Get();
        auto cache = AccessCache.Get();
        // The service works on the same client instance that the other suppliers receive, so the
        // key and address set here reach them too. Code that needs the stored login must have this
        // slot built first.
        auto service = account::NewService(*client, std::move(repo), std::move(cache), *Logger.Get());
        if (!service) throw ServiceError(service.error());
        // A logged-out library points the client at production; a container given its own
        // address keeps talking there.
        if (!serviceAddress_.empty()) client->SetBaseUrl(serviceAddress_);
        built("AccountService");
        return *service;
      }),
      RemoteSyncService([this] {
        auto client = ApiClient.Get();
        auto repo = Repo.Get();
        slog::Logger log = *Logger.Get();
        auto cache = AccessCache.Get();
        auto index = IndexService.Get();
        auto service = sync::NewRemoteSyncService(*client, std::move(repo), log, std::move(cache), std::move(index));
        built("RemoteSyncService");
        return service;
      }),
      MediaProvider([this] {
        // Given the AccessCache slot and not the cache, so the supplier decides whether to build
        // it. ThumbnailProvider depends on this slot, so nothing here may ask for thumbnails in
        // turn.
        auto provider = mediaProviderSupplier(AccessCache, Logger, systemInterface);
        built("MediaProvider");
        return provider;
      }),
      UploadService([this] {
        slog::Logger log = *Logger.Get();
        int concurrency = kDefaultUploadConcurrency;
        // A successful answer is used as it stands. A failure costs only a warning, since uploads
        // can run with the default.
        if (auto n = systemInterface->GetWorkerCount()) {
          concurrency = *n;
        } else {
          log.Warn("failed to get worker count for upload concurrency, using default", slog::Err(n.error()));
        }
        auto repo = Repo.Get();
        auto client = ApiClient.Get();
        auto provider = MediaProvider.Get();
        // The upload steps build on these too; resolving them here keeps the order in which the
        // services come into being whatever the upload service is handed.
        AccountService.Get();
        // The returned pointers are dropped because the slots keep the instances. If one of these
        // three cannot be built, its exception leaves the UploadService slot empty as well.
        IndexService.Get();
        GeoTaggerService.Get();
        // Takes two clients: the shared API client, and the separate upload client that was made
        // with the container.
        auto service = sync::NewUploadService(std::move(repo), log, std::move(provider), systemInterface, *client,
                                              *uploadClient_, concurrency);
        built("UploadService");
        return service;
      }),
      SearchService([this] {
        auto repo = Repo.Get();
        slog::Logger log = *Logger.Get();
        auto index = IndexService.Get();
        auto service = std::make_shared<search::SearchService>(std::move(repo), log, std::move(index));
        built("SearchService");
        return service;
      }),
      FaceClusterService([this] {
        auto repo = Repo.Get();
        auto thumbnails = ThumbnailProvider.Get();
        slog::Logger log = *Logger.Get();
        auto translations = Translations.Get();
        auto service = search::face::NewClusterService(std::move(repo), std::move(thumbnails), systemInterface, log,
                                                       std::move(translations));
        built("FaceClusterService");
        return service;
      }),
      NilCollectionObserver([] { return std::make_shared<sync::NilCollectionObserver>(); }),
      NilMediaObserver([] { return std::make_shared<sync::NilMediaObserver>(); }),
      NilLoginObserver([] { return std::make_shared<account::NilLoginObserver>(); }),
      NilUploadObserver([] { return std::make_shared<sync::NilUploadObserver>(); }),
      NilTaskObserver([] { return std::make_shared<core::NilTaskObserver>(); }),
      ctx_(ctx),
      serviceAddress_(std::move(options.ServiceAddress)),
      geodataRetriever_([this] {
        slog::Logger log = *Logger.Get();
        const std::string dir = folder(systemInterface->CacheDirectory(), log);
        auto translations = Translations.Get();
        // Asking for Repo here also opens and migrates the database, so the geodata chain fails if
        // the library cannot be opened.
        std::string baseUrl = forEnvironment(GetGeodataUrlForEnv, environment(ctx_, *Repo.Get()));
        if (!serviceAddress_.empty()) baseUrl = serviceAddress_;
        // No overall time limit: the retrievers bound each download by size and stall instead.
        const api::HttpClient client;
        // Tiles and names share one folder, one base address and one client configuration. Either
        // failing raises, so a retriever with only half its data is never handed out.
        auto tiles = geocoding::NewCacheRetriever(dir, baseUrl, client, std::make_shared<geocoding::LocationCodec>());
        if (!tiles) {
          log.Error(tiles.error().Text());
          throw ServiceError(tiles.error());
        }
        auto names = geocoding::NewNameRetrieverService(dir, baseUrl, client, std::make_shared<geocoding::NameCodec>(),
                                                        std::make_shared<geocoding::MultiLangCodec>(), log);
        if (!names) {
          log.Error(names.error().Text());
          throw ServiceError(names.error());
        }
        // The memory cache wraps the tile retriever, while names are passed in without such a
        // layer. The language is read once here, so a later change in Translations does not reach
        // this call's argument.
        auto retriever = geocoding::NewPrivacyEnhancingGeoHashRetriever(
            geocoding::NewMemoryCacheRetriever(std::move(*tiles)),
            std::shared_ptr<const geocoding::NameRetriever>(std::move(*names)), log, translations->GetLanguage());
        built("geodata retriever");
        return retriever;
      }),
      dateIndexer_([this] {
        built("DateIndexer");
        return std::make_shared<search::DateIndexer>();
      }),
      locationIndexer_([this] {
        // Building the tagger already builds the geodata retriever, so the next Get returns that
        // same instance, and tagger and indexer work on one retriever and its cache.
        auto tagger = GeoTaggerService.Get();
        auto retriever = geodataRetriever_.Get();
        auto indexer = search::NewLocationIndexer(std::move(tagger), std::move(retriever), *Logger.Get());
        built("LocationIndexer");
        return indexer;
      }),
      metadataKeywordIndexer_([this] {
        auto indexer = std::make_shared<search::MetadataKeywordIndexer>(MediaProvider.Get());
        built("MetadataKeywordIndexer");
        return indexer;
      }),
      cameraIndexer_([this] {
        built("CameraIndexer");
        return std::make_shared<search::CameraIndexer>();
      }) {
  // The wrapper logs, so the logger comes first, with the host's own platform.
  Logger.Get();
  // From here on suppliers can use systemInterface. Moving platform is harmless to the logger,
  // whose supplier holds its own copy of the pointer.
  systemInterface = std::make_shared<platform::MeasuringPlatform>(std::move(platform), *Logger.Get());
  // Made eagerly and not in a slot, because UploadClient() dereferences the pointer without a
  // check and may be called as soon as the container exists.
  uploadClient_ = std::make_shared<const api::HttpClient>(sync::SetupUploadClient());
}

std::unique_ptr<DI> NewDiWithOptions(const Context& ctx, std::shared_ptr<platform::Platform> platform,
                                     Options options) {
  // Checked before construction, because the constructor already asks the platform for its logger
  // when none was given.
  if (!platform) throw std::invalid_argument("service container needs a platform");
  // The constructor is private and this function is its friend; std::make_unique is not, hence the
  // plain new, owned at once by the unique_ptr.
  return std::unique_ptr<DI>(new DI(ctx, std::move(platform), std::move(options)));
}

std::unique_ptr<DI> NewDiWithLogger(const Context& ctx, std::shared_ptr<platform::Platform> platform,
                                    std::optional<slog::Logger> logger,
                                    std::shared_ptr<logging::DefaultLeveler> leveler) {
  // ServiceAddress is left empty, so the addresses follow the stored environment.
  return NewDiWithOptions(ctx, std::move(platform),
                          Options{.Logger = std::move(logger), .Leveler = std::move(leveler)});
}

std::unique_ptr<DI> NewDi(const Context& ctx, std::shared_ptr<platform::Platform> platform) {
  return NewDiWithOptions(ctx, std::move(platform), {});
}

}  // namespace orvanta::di
