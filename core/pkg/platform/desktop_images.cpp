// The desktop platform's photo sizes and representations.
#include "platform/desktop_platform.h"
#include "platform/image_decode.h"
#include "utils/file_name.h"

namespace orvanta::platform {

Result<Dimensions> DesktopPlatform::GetOriginalImageDimensions(const std::string& reference) {
  auto reader = GetOriginalReader(reference);
  if (!reader) return Fail(reader.error());
  // Only the size or its error is kept, so the reader is closed before returning and a failure to
  // close is ignored.
  Result<Dimensions> size = getImageSize(**reader, LowerExtension(reference));
  (void)(*reader)->Close();
  return size;
}

Result<std::shared_ptr<AsyncTask>> DesktopPlatform::ScaleMediaAll(const std::string& reference,
                                                                  const ResizeSettingList& settings) {
  if (logger_.Enabled(slog::LevelDebug)) {
    logger_.Debug("Scaling media", slog::String("uri", reference), slog::String("settings", settingsText(settings)));
  }
  if (!resizer_) return Fail(Error("resizer not initialized"));
  // The job captures copies and a share of the resizer, so it depends on neither the caller's
  // arguments nor this object staying alive. An error from ResizeAll travels beside the text
  // "error".
  return std::shared_ptr<AsyncTask>(NewDefaultAsyncTask(
      [resizer = resizer_, reference, settings](const Context& ctx) -> JobOutput<std::string> {
        Error err = resizer->ResizeAll(ctx, reference, settings);
        return {err ? "error" : "ok", err};
      }));
}

}  // namespace orvanta::platform
