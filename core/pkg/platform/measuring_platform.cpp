/*
 * Implements the forwarding side of the platform wrapper. Most operations pass a label and a
 * lambda to a measuring helper; the lambda calls the same operation on delegate_, and the helper's
 * return value goes back to the caller. The lambdas capture by reference, which works because the
 * result they produce is needed before the method can return. Operations that do not return a
 * Result bypass the helpers.
 */
#include "platform/measuring_platform.h"

#include <stdexcept>

#include "utils/measure_time.h"

namespace orvanta::platform {

MeasuringPlatform::MeasuringPlatform(std::shared_ptr<Platform> delegate, slog::Logger logger)
    : delegate_(std::move(delegate)), logger_(std::move(logger)) {
  // Tests the member, not the parameter, which is empty after the move. Throwing here means that
  // the methods below can use delegate_ without checking it.
  if (!delegate_) throw std::invalid_argument("MeasuringPlatform needs a platform to wrap");
}

Result<std::string> MeasuringPlatform::CacheDirectory() {
  // The label is "Platform." followed by the exact method name. The tests build the expected log
  // lines from that name, so a renamed method needs a new label as well.
  return MeasureDurationV(logger_, "Platform.CacheDirectory", [&] { return delegate_->CacheDirectory(); });
}

Result<std::string> MeasuringPlatform::DataDirectory() {
  return MeasureDurationV(logger_, "Platform.DataDirectory", [&] { return delegate_->DataDirectory(); });
}

Result<std::string> MeasuringPlatform::DeviceID() {
  return MeasureDurationV(logger_, "Platform.DeviceID", [&] { return delegate_->DeviceID(); });
}

// Returns a bare string, so there is no error that a closing line could report.
std::string MeasuringPlatform::GetConnectionType() { return delegate_->GetConnectionType(); }

Result<int> MeasuringPlatform::GetCurrenUTCOffsetMinutes() {
  // The label repeats the spelling of the method, GetCurrenUTCOffsetMinutes, so that log and
  // interface agree.
  return MeasureDurationV(logger_, "Platform.GetCurrenUTCOffsetMinutes",
                          [&] { return delegate_->GetCurrenUTCOffsetMinutes(); });
}

Result<std::shared_ptr<AsyncTask>> MeasuringPlatform::GetImageClassification(const std::string& path) {
  return MeasureDurationV(logger_, "Platform.GetImageClassification",
                          [&] { return delegate_->GetImageClassification(path); });
}

Result<std::string> MeasuringPlatform::GetLocale() {
  return MeasureDurationV(logger_, "Platform.GetLocale", [&] { return delegate_->GetLocale(); });
}

Result<Dimensions> MeasuringPlatform::GetOriginalImageDimensions(const std::string& reference) {
  // MeasureDurationR serves the operations that return a record: Dimensions, VideoMetaData and
  // LocalMediaItem. Strings, numbers, bytes and task pointers go through MeasureDurationV.
  return MeasureDurationR(logger_, "Platform.GetOriginalImageDimensions",
                          [&] { return delegate_->GetOriginalImageDimensions(reference); });
}

Result<VideoMetaData> MeasuringPlatform::GetVideoMetaData(const std::string& reference) {
  return MeasureDurationR(logger_, "Platform.GetVideoMetaData", [&] { return delegate_->GetVideoMetaData(reference); });
}

Result<std::shared_ptr<AsyncTask>> MeasuringPlatform::GetVideoPreview(const std::string& reference,
                                                                      const ResizeSettingList& settings) {
  // settings is only borrowed while the delegate builds the task; the wrapper keeps no copy for
  // the later run.
  return MeasureDurationV(logger_, "Platform.GetVideoPreview",
                          [&] { return delegate_->GetVideoPreview(reference, settings); });
}

Result<int> MeasuringPlatform::GetWorkerCount() {
  return MeasureDurationV(logger_, "Platform.GetWorkerCount", [&] { return delegate_->GetWorkerCount(); });
}

// The return type needs its namespace, because inside the class the plain name LocalMediaItem
// means this method. The same holds for Logger below.
Result<platform::LocalMediaItem> MeasuringPlatform::LocalMediaItem(const std::string& reference) {
  return MeasureDurationR(logger_, "Platform.LocalMediaItem", [&] { return delegate_->LocalMediaItem(reference); });
}

std::shared_ptr<platform::Logger> MeasuringPlatform::Logger() { return delegate_->Logger(); }

Result<std::string> MeasuringPlatform::Name() {
  return MeasureDurationV(logger_, "Platform.Name", [&] { return delegate_->Name(); });
}

Result<std::vector<uint8_t>> MeasuringPlatform::RescanFolder(const std::string& folderPath) {
  return MeasureDurationV(logger_, "Platform.RescanFolder", [&] { return delegate_->RescanFolder(folderPath); });
}

Result<std::shared_ptr<AsyncTask>> MeasuringPlatform::RunOcr(const std::string& path) {
  return MeasureDurationV(logger_, "Platform.RunOcr", [&] { return delegate_->RunOcr(path); });
}

std::shared_ptr<AsyncDataTask> MeasuringPlatform::RunOnnxModel(const std::string& modelName, std::vector<uint8_t> input,
                                                               const IntegerList& shape) {
  // Only the model name is logged, neither the input bytes nor the shape.
  logger_.Debug("called Platform.RunOnnxModel", slog::String("modelName", modelName));
  // input was taken by value, so it can be moved on without a second copy of the model data. It
  // must not be read after this line.
  return delegate_->RunOnnxModel(modelName, std::move(input), shape);
}

Result<std::shared_ptr<AsyncTask>> MeasuringPlatform::ScaleMediaAll(const std::string& reference,
                                                                    const ResizeSettingList& settings) {
  return MeasureDurationV(logger_, "Platform.ScaleMediaAll",
                          [&] { return delegate_->ScaleMediaAll(reference, settings); });
}

Result<std::shared_ptr<AsyncTask>> MeasuringPlatform::TranscodeOriginalVideoH264AAC(const std::string& source,
                                                                                    const std::string& target,
                                                                                    int width, int height,
                                                                                    int bitrateMbps) {
  return MeasureDurationV(logger_, "Platform.TranscodeOriginalVideoH264AAC", [&] {
    // A failure while the task is being built comes back as an error Result and is logged; one
    // that occurs during the transcoding itself shows up only when the task runs.
    return delegate_->TranscodeOriginalVideoH264AAC(source, target, width, height, bitrateMbps);
  });
}

Result<std::string> MeasuringPlatform::Version() {
  return MeasureDurationV(logger_, "Platform.Version", [&] { return delegate_->Version(); });
}

}  // namespace orvanta::platform
