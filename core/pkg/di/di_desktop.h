// The service container's desktop wiring: the one place that looks past platform::Platform to
// the desktop platform behind it, and the only one that attaches collaborators to it.
// Components take the platform as a Platform and their collaborators in their constructors.
//
// Both functions run while the process starts, before the platform is shared with other
// threads.
#pragma once

#include <memory>
#include <string>

#include "utils/slog.h"

namespace orvanta::cache {
class AccessCache;
}
namespace orvanta::media_cache {
class Provider;
}
namespace orvanta::platform {
class Platform;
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
// tool folders. Otherwise it throws std::runtime_error, in this order: the Name's error text,
// "unsupported platform", "media provider needs the timing wrapper around the desktop
// platform".
std::shared_ptr<media_cache::Provider> NewMediaProvider(std::shared_ptr<cache::AccessCache> cache,
                                                        std::shared_ptr<platform::Platform> platform,
                                                        slog::Logger logger);

}  // namespace orvanta::di
