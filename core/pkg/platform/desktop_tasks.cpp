// The desktop platform's lazy jobs: text recognition, image classification and model runs.
#include <stdexcept>

#include <fmt/format.h>

#include "platform/desktop_platform.h"

namespace orvanta::platform {

Result<std::shared_ptr<AsyncTask>> DesktopPlatform::RunOcr(const std::string& path) {
  std::shared_ptr<platform::OcrRunner> runner;
  {
    // The lock covers only the copy of the pointer. The local shared_ptr then keeps the runner
    // alive through the call, even if the member is replaced meanwhile.
    std::lock_guard lock(mu_);
    runner = ocrRunner_;
  }
  if (runner) return runner->RunOcr(path);
  logger_.Warn("RunOcr called without a ocrRunner, returning dummy error task");
  // The Result holds a task even without a runner, so the error shows up only once the task's
  // function is called.
  return std::shared_ptr<AsyncTask>(
      NewDefaultAsyncTask([](const Context&) -> Result<std::string> { return Error("not available"); }));
}

Result<std::shared_ptr<AsyncTask>> DesktopPlatform::GetImageClassification(const std::string&) {
  throw std::logic_error("not implemented");
}

std::shared_ptr<AsyncDataTask> DesktopPlatform::RunOnnxModel(const std::string& modelName, std::vector<uint8_t> input,
                                                             const IntegerList& shape) {
  std::vector<int64_t> dims;
  dims.reserve(static_cast<size_t>(shape.Size()));
  // Copied value by value, because shape is only a reference and the task may run after it is
  // gone.
  for (int i = 0; i < shape.Size(); i++) dims.push_back(shape.Get(i));

  // The task holds the runner, not the platform, so it may outlive either.
  return NewDefaultAsyncDataTask(
      [runner = AttachedOnnxRunner(), modelName, input = std::move(input), dims = std::move(dims)](const Context&)
          -> Result<std::vector<uint8_t>> {
        // The runner was captured when the task was made, so one attached later does not help this
        // task.
        if (!runner) return Error("no ONNX runner attached");
        Result<FloatRows> rows = runner->RunOnnx(modelName, input, dims);
        if (!rows) return Wrap(rows.error(), fmt::format("failed to run ONNX model {}", modelName));
        return EncodeFloatsArray(*rows);
      });
}

}  // namespace orvanta::platform
