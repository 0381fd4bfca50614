// The service container's desktop wiring: the one place that looks past platform::Platform to
// the desktop platform behind it, and the only one that attaches collaborators to it.
// Components take the platform as a Platform and their collaborators in their constructors.
//
// They run while the process starts, before the platform is shared with other threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "di/di.h"
#include "utils/context.h"
#include "utils/slog.h"

// di/di.h declares the other services named here.
namespace orvanta::search {
class Indexer;
}

namespace orvanta::di {

// `InitializeDesktopPlatform` is the system's name. When p is a platform::DesktopPlatform whose
// Name begins with "desktop" or "cli" and has no ONNX runner attached, attaches
// ml::NewDefaultOnnxRunner(folder); any other platform (the timing wrapper too) is left alone.
void InitializeDesktopPlatform(platform::Platform& p, const std::string& folder = "");

// The media provider as the container builds it (`NewMediaProvider` is the system's name).
// `platform` must be the timing wrapper (platform::MeasuringPlatform) around a
// platform::DesktopPlatform whose Name begins with "desktop" or "cli": the provider calls the
// host through the wrapper, reads originals from the desktop platform and looks tools up in its
// tool folders. Otherwise it throws ServiceError (a std::runtime_error), in this order: the Name's
// error text, "unsupported platform", "media provider needs the timing wrapper around the
// desktop platform".
std::shared_ptr<media_cache::Provider> NewMediaProvider(std::shared_ptr<cache::AccessCache> cache,
                                                        std::shared_ptr<platform::Platform> platform,
                                                        slog::Logger logger);

// `mediaProviderSupplier` is the system's name: the MediaProvider slot's supplier. Checks the
// platform as NewMediaProvider does (and throws alike), then resolves the access cache and the
// logger and builds the provider.
std::shared_ptr<media_cache::Provider> mediaProviderSupplier(Lazy<cache::AccessCache>& accessCache,
                                                             Lazy<slog::Logger>& logger,
                                                             const std::shared_ptr<platform::Platform>& platform);

// `mlIndexerSupplier` is the system's name: the indexers that need the desktop platform's runners.
// The platform must be the timing wrapper around a platform::DesktopPlatform (else ServiceError
// "indexers need the timing wrapper around the desktop platform"). Runs InitializeDesktopPlatform
// on it (folder: beside the executable); then, when it carries an ONNX runner, reads the feature
// flag "face_debug" and builds the face indexer (detector and embedder over the desktop platform,
// the indexer over the wrapper, with the thumbnail provider and the media provider); when it
// carries a text-recognition runner, the text indexer. Returns them in that order. Slots are
// resolved in the order logger, repository, thumbnail provider, media provider.
std::vector<std::shared_ptr<search::Indexer>> mlIndexerSupplier(const Context& ctx,
                                                                const std::shared_ptr<platform::Platform>& platform,
                                                                Lazy<slog::Logger>& logger, Lazy<db::Repo>& repo,
                                                                Lazy<media_cache::ThumbnailCacheProvider>& thumbnails,
                                                                Lazy<media_cache::Provider>& mediaProvider);

}  // namespace orvanta::di
