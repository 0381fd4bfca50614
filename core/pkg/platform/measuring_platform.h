// A Platform that times every call into the host: each operation goes to the wrapped platform
// with its arguments unchanged, and its duration is logged under "Platform.<operation>"
// (utils/measure_time.h: a DEBUG start line, then one closing line: ERROR with the error, WARN
// when slow, else DEBUG). Results and errors reach the caller unchanged.
//
// Operations that return a lazy task time only the building of the task, not its run.
// GetConnectionType and Logger are forwarded without a line; RunOnnxModel logs DEBUG "called
// Platform.RunOnnxModel" with modelName and is forwarded untimed. Exceptions of the wrapped
// platform pass through (after the start line; no closing line).
//
// Thread safety: no state beyond the wrapped platform and the logger, no lock; calls from any
// thread go straight through.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "utils/slog.h"

namespace orvanta::platform {

class MeasuringPlatform final : public Platform {
 public:
  // delegate must not be null.
  MeasuringPlatform(std::shared_ptr<Platform> delegate, slog::Logger logger);

  // The wrapped platform, for the service container, the one caller that needs the host's own
  // type behind the wrapper (di/di_desktop.h).
  const std::shared_ptr<Platform>& Delegate() const { return delegate_; }

  Result<std::string> CacheDirectory() override;
  Result<std::string> DataDirectory() override;
  Result<std::string> DeviceID() override;
  std::string GetConnectionType() override;
  Result<int> GetCurrenUTCOffsetMinutes() override;
  Result<std::shared_ptr<AsyncTask>> GetImageClassification(const std::string& path) override;
  Result<std::string> GetLocale() override;
  Result<Dimensions> GetOriginalImageDimensions(const std::string& reference) override;
  Result<VideoMetaData> GetVideoMetaData(const std::string& reference) override;
  Result<std::shared_ptr<AsyncTask>> GetVideoPreview(const std::string& reference,
                                                     const ResizeSettingList& settings) override;
  Result<int> GetWorkerCount() override;
  Result<platform::LocalMediaItem> LocalMediaItem(const std::string& reference) override;
  std::shared_ptr<platform::Logger> Logger() override;
  Result<std::string> Name() override;
  Result<std::vector<uint8_t>> RescanFolder(const std::string& folderPath) override;
  Result<std::shared_ptr<AsyncTask>> RunOcr(const std::string& path) override;
  std::shared_ptr<AsyncDataTask> RunOnnxModel(const std::string& modelName, std::vector<uint8_t> input,
                                              const IntegerList& shape) override;
  Result<std::shared_ptr<AsyncTask>> ScaleMediaAll(const std::string& reference,
                                                   const ResizeSettingList& settings) override;
  Result<std::shared_ptr<AsyncTask>> TranscodeOriginalVideoH264AAC(const std::string& source, const std::string& target,
                                                                   int width, int height, int bitrateMbps) override;
  Result<std::string> Version() override;

 private:
  const std::shared_ptr<Platform> delegate_;
  const slog::Logger logger_;
};

}  // namespace orvanta::platform
