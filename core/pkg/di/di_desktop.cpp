#include "di/di_desktop.h"

#include <stdexcept>
#include <utility>

#include "cache/access_cache.h"
#include "media_cache/provider.h"
#include "ml/onnx_runner.h"
#include "platform/desktop_platform.h"
#include "platform/measuring_platform.h"

namespace orvanta::di {

void InitializeDesktopPlatform(platform::Platform& p, const std::string& folder) {
  auto* desktop = dynamic_cast<platform::DesktopPlatform*>(&p);
  if (!desktop || desktop->AttachedOnnxRunner()) return;
  Result<std::string> name = desktop->Name();
  if (!name || !(name->starts_with("desktop") || name->starts_with("cli"))) return;
  desktop->AttachOnnxRunner(ml::NewDefaultOnnxRunner(folder));
}

std::shared_ptr<media_cache::Provider> NewMediaProvider(std::shared_ptr<cache::AccessCache> cache,
                                                        std::shared_ptr<platform::Platform> platform,
                                                        slog::Logger logger) {
  auto name = platform->Name();
  if (!name) throw std::runtime_error(name.error().Text());
  if (!name->starts_with("desktop") && !name->starts_with("cli")) throw std::runtime_error("unsupported platform");
  auto measuring = std::dynamic_pointer_cast<platform::MeasuringPlatform>(platform);
  auto desktop = measuring ? std::dynamic_pointer_cast<platform::DesktopPlatform>(measuring->Delegate()) : nullptr;
  if (!desktop) throw std::runtime_error("media provider needs the timing wrapper around the desktop platform");
  platform::ToolFolders tools = desktop->Tools();
  return std::make_shared<media_cache::Provider>(std::move(cache), std::move(platform), std::move(desktop),
                                                 std::move(logger), std::move(tools));
}

}  // namespace orvanta::di
