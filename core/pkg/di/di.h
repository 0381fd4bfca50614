// The service container: one slot per service of the portable core, each built by its supplier
// when somebody first asks for it, and the same instance handed out from then on.
//
// Making the container (NewDiWithLogger) builds the logger (with the leveler when it has to make
// its own), wraps the platform in the timing wrapper (platform::MeasuringPlatform, kept as
// `systemInterface`) and makes the upload HTTP client (sync::SetupUploadClient); every other
// service comes into being on its slot's first Get, after the slots its supplier resolves. The
// container decides the whole wiring: which instance each service receives, the service address
// chosen by the setting `environment` (missing: "PROD"), the User-Agent
// "orvanta/<platform name, lower case> (<platform version>) (core <build text>)", the file-cache
// limit (1 GiB), the worker counts (the platform's, else 2 for the index service and 5 for
// uploads, each with a WARN line) and the indexers (date, location, keyword, camera, then the
// face indexer on a desktop platform with a neural-network runner, which the indexer supplier
// attaches when there is none; a text indexer when a text-recognition runner is attached).
//
// Effects outside the process: `Db` opens (and creates) data.sqlite in the platform's data folder
// and migrates it; `Repo` writes its missing default settings and seals secret settings with the
// per-user protector (crypto::KeyFileProtector over crypto::DefaultProtectionKeyFile());
// `AccountService` loads the stored API key into the service client or, with nobody logged in,
// stores `environment` = "PROD" and points the client there (account/service.h);
// `MediaWebService` listens on a loopback port; the geodata retriever and `FileSystemCache`
// create their folders in the platform's cache folder.
//
// Failures. A supplier never hands out an empty service. What it can work around (a platform
// name or version it cannot read, a worker count) is logged and a fallback used; anything else
// raises an exception that reaches whoever asked for the slot: a ServiceError carrying the cause
// (the data or cache folder, the database, a migration, the protector's key file, the locale,
// the account service, the geodata retrievers, "unknown environment", "unsupported platform"),
// or the exception of the component that could not be built (the loopback listener). A library
// whose migration fails is closed and raises "failed to migrate local database <path>: <cause>":
// its schema stopped part-way, and services running today's statements over it would write into
// tables whose meaning has changed. A slot whose supplier raised stays empty, and the next Get
// runs the supplier again.
//
// Threads: any slot may be asked from any thread. Each slot has a lock of its own, held while its
// supplier runs, so the supplier runs at most once at a time and a second caller waits for its
// result; suppliers resolve the slots they need inside that lock, and since no service depends
// on itself, even through others, the locks cannot deadlock (a slot asked again by its own
// supplier throws std::logic_error instead of hanging). The services themselves are shared by
// the core's threads afterwards and guard their own state.
//
// Ownership: every slot hands out a std::shared_ptr. Nothing is ever released by the container:
// whoever asked holds the service as long as it needs it, and the core closes the services that
// own threads. The container itself may go once the services are taken out of it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::account {
class Service;
class NilLoginObserver;
}  // namespace orvanta::account
namespace orvanta::api {
class ApiClient;
struct HttpClient;
}  // namespace orvanta::api
namespace orvanta::cache {
class AccessCache;
class FileSystemCache;
}  // namespace orvanta::cache
namespace orvanta::core {
class NilTaskObserver;
}
namespace orvanta::db {
class Db;
class Repo;
}  // namespace orvanta::db
namespace orvanta::geocoding {
class GeoTaggerService;
class PrivacyEnhancingGeoHashRetriever;
}  // namespace orvanta::geocoding
namespace orvanta::i18n {
class Translations;
}
namespace orvanta::logging {
class DefaultLeveler;
}
namespace orvanta::media_cache {
class Provider;
class ThumbnailCacheProvider;
}  // namespace orvanta::media_cache
namespace orvanta::platform {
class Platform;
}
namespace orvanta::search {
class CameraIndexer;
class DateIndexer;
class IndexService;
class LocationIndexer;
class MetadataKeywordIndexer;
class SearchService;
}  // namespace orvanta::search
namespace orvanta::search::face {
class ClusterService;
}
namespace orvanta::sync {
class NilCollectionObserver;
class NilMediaObserver;
class NilUploadObserver;
class RemoteSyncService;
class UploadService;
}  // namespace orvanta::sync
namespace orvanta::webservice {
class MediaWebService;
}

namespace orvanta::di {

// What a supplier raises when its service cannot be built; what() is the cause's text.
class ServiceError : public std::runtime_error {
 public:
  explicit ServiceError(Error cause) : std::runtime_error(cause.Text()), cause_(std::move(cause)) {}
  const Error& Cause() const { return cause_; }

 private:
  Error cause_;
};

// One slot (`Lazy`, the system's name): a supplier and the service it built, empty until the
// first Get. Not copyable or movable (it holds its lock). Thread safety as described above.
template <class T>
class Lazy {
 public:
  using Supplier = std::function<std::shared_ptr<T>()>;

  explicit Lazy(Supplier supplier) : supplier_(std::move(supplier)) {}
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  // The service, built by the supplier on first use; the same instance on every later call.
  // What the supplier throws passes to the caller and leaves the slot empty. A supplier that
  // returns null, or that asks for its own slot, is a broken invariant: std::logic_error.
  std::shared_ptr<T> Get() {
    if (builder_.load() == std::this_thread::get_id()) {
      throw std::logic_error("service container: a service depends on itself");
    }
    std::lock_guard lock(mu_);
    if (!t_) {
      builder_.store(std::this_thread::get_id());
      struct done {
        std::atomic<std::thread::id>& b;
        ~done() { b.store(std::thread::id()); }
      } reset{builder_};
      std::shared_ptr<T> t = supplier_();
      if (!t) throw std::logic_error("service container: a supplier returned no service");
      t_ = std::move(t);
      built_.store(true);
    }
    return t_;
  }

  // Whether the service exists; never builds it.
  bool Built() const { return built_.load(); }

  // For tests: the slot hands out `service` from now on and its supplier never runs. Only before
  // the slot is built (services built over the old one would keep it): std::logic_error after.
  void Override(std::shared_ptr<T> service) {
    if (!service) throw std::logic_error("service container: no service to override a slot with");
    std::lock_guard lock(mu_);
    if (t_) throw std::logic_error("service container: the slot is built already");
    t_ = std::move(service);
    built_.store(true);
  }

 private:
  std::mutex mu_;  // held while the supplier runs
  Supplier supplier_;
  std::shared_ptr<T> t_;
  std::atomic<bool> built_{false};
  std::atomic<std::thread::id> builder_{};  // the thread running the supplier, if any
};

// `NewLazy` is the system's name: a slot with the supplier and nothing built.
template <class T>
Lazy<T> NewLazy(typename Lazy<T>::Supplier supplier) {
  return Lazy<T>(std::move(supplier));
}

// The geodata store for an environment: HTTPS addresses for PROD and TEST; for LOCAL and
// LOCALNONDOCKER the local development server, which serves the tiles under /geodata/v1 as the
// store does. Any other name throws std::invalid_argument("unknown environment").
inline constexpr std::string_view kProdGeodataUrl = "https://geodata.orvanta.app";
inline constexpr std::string_view kTestGeodataUrl = "https://geodata.test.orvanta.app";
std::string GetGeodataUrlForEnv(std::string_view env);

struct Options {
  // The logger and the leveler to use as they are. Without a logger the container logs through
  // the platform's own Logger() at the leveler's level; without a leveler it makes one at WARN.
  std::optional<slog::Logger> Logger;
  std::shared_ptr<logging::DefaultLeveler> Leveler;
  // For tests: the address of the service and of the geodata store in place of those the
  // environment selects (a fake service serving both), kept by the service client when the
  // account service points it at production. Empty: the environment's.
  std::string ServiceAddress;
};

// `DI`, the container record, fields in the system's order. The slots are public so that a test
// may Override one before anything is built over it.
class DI {
 public:
  ~DI();
  DI(const DI&) = delete;
  DI& operator=(const DI&) = delete;

  // The platform inside its timing wrapper (platform::MeasuringPlatform).
  std::shared_ptr<platform::Platform> systemInterface;
  Lazy<logging::DefaultLeveler> Leveler;
  Lazy<slog::Logger> Logger;
  Lazy<i18n::Translations> Translations;
  Lazy<db::Db> Db;
  Lazy<db::Repo> Repo;
  Lazy<api::ApiClient> ApiClient;
  Lazy<geocoding::GeoTaggerService> GeoTaggerService;
  Lazy<media_cache::ThumbnailCacheProvider> ThumbnailProvider;
  Lazy<search::IndexService> IndexService;
  Lazy<cache::FileSystemCache> FileSystemCache;
  Lazy<cache::AccessCache> AccessCache;
  Lazy<webservice::MediaWebService> MediaWebService;
  Lazy<account::Service> AccountService;
  Lazy<sync::RemoteSyncService> RemoteSyncService;
  Lazy<media_cache::Provider> MediaProvider;
  Lazy<sync::UploadService> UploadService;
  Lazy<search::SearchService> SearchService;
  Lazy<search::face::ClusterService> FaceClusterService;
  // No-op observers; each Get gives the one record of its slot, and nothing asks for them.
  Lazy<sync::NilCollectionObserver> NilCollectionObserver;
  Lazy<sync::NilMediaObserver> NilMediaObserver;
  Lazy<account::NilLoginObserver> NilLoginObserver;
  Lazy<sync::NilUploadObserver> NilUploadObserver;
  Lazy<core::NilTaskObserver> NilTaskObserver;

  // The upload HTTP client made with the container (sync::SetupUploadClient).
  const api::HttpClient& UploadClient() const { return *uploadClient_; }

 private:
  friend std::unique_ptr<DI> NewDiWithOptions(const Context&, std::shared_ptr<platform::Platform>, Options);
  DI(const Context& ctx, std::shared_ptr<platform::Platform> platform, Options options);

  // Logs that a service came into being (DEBUG "service built" with `service`), so that the
  // order of construction can be followed.
  void built(std::string_view name);

  const Context ctx_;
  const std::string serviceAddress_;
  std::shared_ptr<const api::HttpClient> uploadClient_;
  // The slots shared only among suppliers.
  Lazy<geocoding::PrivacyEnhancingGeoHashRetriever> geodataRetriever_;
  Lazy<search::DateIndexer> dateIndexer_;
  Lazy<search::LocationIndexer> locationIndexer_;
  Lazy<search::MetadataKeywordIndexer> metadataKeywordIndexer_;
  Lazy<search::CameraIndexer> cameraIndexer_;
};

// The container over the host platform (not null). `ctx` is the context under which the library
// is opened and the suppliers read settings; the desktop hands in one that is never cancelled.
std::unique_ptr<DI> NewDiWithOptions(const Context& ctx, std::shared_ptr<platform::Platform> platform, Options options);
// `NewDiWithLogger` and `NewDi` are the system's names: the container with the given logger and
// leveler (either may be absent), or with neither.
std::unique_ptr<DI> NewDiWithLogger(const Context& ctx, std::shared_ptr<platform::Platform> platform,
                                    std::optional<slog::Logger> logger,
                                    std::shared_ptr<logging::DefaultLeveler> leveler);
std::unique_ptr<DI> NewDi(const Context& ctx, std::shared_ptr<platform::Platform> platform);

}  // namespace orvanta::di
