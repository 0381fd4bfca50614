/*
 * Finds the desktop platform inside the timing wrapper and builds the services that need it: the
 * media provider and the indexers that depend on attached runners. Both suppliers check the
 * platform before they resolve a slot, so a refused platform leads to no building from here. The
 * indexer supplier first attaches a default ONNX runner where one is missing, then lets the
 * runners found on the platform decide which indexers it returns. An unsuitable platform makes the
 * suppliers throw ServiceError, while attaching a runner passes over it in silence.
 */
#include "di/di_desktop.h"

#include <functional>
#include <stdexcept>
#include <utility>

#include "cache/access_cache.h"
#include "db/repo.h"
#include "media_cache/provider.h"
#include "media_cache/thumbnail.h"
#include "ml/onnx_runner.h"
#include "platform/desktop_platform.h"
#include "platform/measuring_platform.h"
#include "search/face/embed.h"
#include "search/face/indexer.h"
#include "search/face/recognize.h"
#include "search/ocr_indexer.h"

namespace orvanta::di {

namespace {

// The desktop platform inside the timing wrapper, or null.
std::shared_ptr<platform::DesktopPlatform> desktopBehind(const std::shared_ptr<platform::Platform>& platform) {
  // One layer is unwrapped. A wrapper around a wrapper yields null, since the inner one is no
  // DesktopPlatform, and so does a bare desktop platform, which fails the first cast.
  auto measuring = std::dynamic_pointer_cast<platform::MeasuringPlatform>(platform);
  return measuring ? std::dynamic_pointer_cast<platform::DesktopPlatform>(measuring->Delegate()) : nullptr;
}

// The provider's checks: the name, then the wrapper around a desktop platform.
std::shared_ptr<platform::DesktopPlatform> providerPlatform(const std::shared_ptr<platform::Platform>& platform) {
  // The name is judged before the type, so a wrapped desktop platform named "mobile" is refused as
  // unsupported although the casts below would succeed.
  auto name = platform->Name();
  if (!name) throw ServiceError(name.error());
  if (!name->starts_with("desktop") && !name->starts_with("cli")) throw ServiceError(Error("unsupported platform"));
  auto desktop = desktopBehind(platform);
  if (!desktop) throw ServiceError(Error("media provider needs the timing wrapper around the desktop platform"));
  return desktop;
}

// Takes the same host twice, as the wrapper and as the desktop platform behind it. Both callers
// get desktop from providerPlatform, so it is not null here.
std::shared_ptr<media_cache::Provider> makeProvider(std::shared_ptr<cache::AccessCache> cache,
                                                    std::shared_ptr<platform::Platform> platform,
                                                    std::shared_ptr<platform::DesktopPlatform> desktop,
                                                    slog::Logger logger) {
  platform::ToolFolders tools = desktop->Tools();
  return std::make_shared<media_cache::Provider>(std::move(cache), std::move(platform), std::move(desktop),
                                                 std::move(logger), std::move(tools));
}

}  // namespace

void InitializeDesktopPlatform(platform::Platform& p, const std::string& folder) {
  auto* desktop = dynamic_cast<platform::DesktopPlatform*>(&p);
  // A runner that is already there stays, whether it came from an earlier call or from the caller.
  if (!desktop || desktop->AttachedOnnxRunner()) return;
  Result<std::string> name = desktop->Name();
  // A failed Name or another prefix ends here without an error. The caller can tell by the runner
  // still being null.
  if (!name || !(name->starts_with("desktop") || name->starts_with("cli"))) return;
  desktop->AttachOnnxRunner(ml::NewDefaultOnnxRunner(folder));
}

std::shared_ptr<media_cache::Provider> NewMediaProvider(std::shared_ptr<cache::AccessCache> cache,
                                                        std::shared_ptr<platform::Platform> platform,
                                                        slog::Logger logger) {
  // Has to come before the next line, which moves platform away.
  auto desktop = providerPlatform(platform);
  return makeProvider(std::move(cache), std::move(platform), std::move(desktop), std::move(logger));
}

std::shared_ptr<media_cache::Provider> mediaProviderSupplier(Lazy<cache::AccessCache>& accessCache,
                                                             Lazy<slog::Logger>& logger,
                                                             const std::shared_ptr<platform::Platform>& platform) {
  auto desktop = providerPlatform(platform);
  // Resolved after the check, so a refused platform does not build the access cache. The throw
  // leaves the provider's own slot unbuilt, and a later Get checks again.
  auto cache = accessCache.Get();
  return makeProvider(std::move(cache), platform, std::move(desktop), *logger.Get());
}

std::vector<std::shared_ptr<search::Indexer>> mlIndexerSupplier(const Context& ctx,
                                                                const std::shared_ptr<platform::Platform>& platform,
                                                                Lazy<slog::Logger>& logger, Lazy<db::Repo>& repo,
                                                                Lazy<media_cache::ThumbnailCacheProvider>& thumbnails,
                                                                Lazy<media_cache::Provider>& mediaProvider) {
  // The wrapping is checked here, but not the name. A wrapped desktop platform named "mobile"
  // passes, gets no runner below and yields an empty list unless a runner was attached beforehand.
  auto desktop = desktopBehind(platform);
  if (!desktop) throw ServiceError(Error("indexers need the timing wrapper around the desktop platform"));
  InitializeDesktopPlatform(*desktop);

  std::vector<std::shared_ptr<search::Indexer>> indexers;
  if (desktop->AttachedOnnxRunner()) {
    slog::Logger log = *logger.Get();
    auto library = repo.Get();
    auto thumbs = thumbnails.Get();
    auto provider = mediaProvider.Get();
    const bool debug = library->IsFeatureEnabled(ctx, "face_debug");
    auto recognizer = std::make_shared<search::face::Yolov5FaceRecognizer>(desktop, log, debug);
    auto embedder = std::make_shared<search::face::FaceEmbedder>(desktop, log, debug);
    // The models are not shipped: without them the indexer does not run.
    std::function<Error()> modelsCheck;
    // With another kind of OnnxRunner the cast gives null and the indexer receives an empty
    // function. The lambda shares ownership of the runner, so the check can still be called after
    // this function has returned.
    if (auto runner = std::dynamic_pointer_cast<ml::OnnxSessionRunner>(desktop->AttachedOnnxRunner())) {
      modelsCheck = [runner] {
        for (const char* model : {"yolov5s", "facenet"}) {
          // The first failure ends the check: when both models fail, the error for yolov5s is the
          // one returned.
          if (Error err = runner->CheckModel(model)) return err;
        }
        return Error();
      };
    }
    indexers.push_back(search::face::NewFaceIndexer(std::move(library), thumbs, platform, std::move(recognizer),
                                                    std::move(embedder), std::move(provider), log,
                                                    std::move(modelsCheck)));
    log.Debug("service built", slog::String("service", "FaceIndexer"));
  }
  if (desktop->AttachedOcrRunner()) {
    // Independent of the branch above: with a text runner alone, the repository and media provider
    // slots are not resolved here.
    indexers.push_back(search::NewOCRIndexer(platform, *logger.Get(), thumbnails.Get()));
  }
  return indexers;
}

}  // namespace orvanta::di
