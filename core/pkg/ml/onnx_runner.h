// Runs the face models through ONNX Runtime.
//
// The runtime is not linked: its shared library "libonnxruntime.so.1" is loaded with dlopen on
// the first run in the process, from the path that the latest NewDefaultOnnxRunner recorded.
// That first run also creates the process's one runtime environment (telemetry off), which
// lives until the process ends; a failed creation is not kept, so the next run tries again.
//
// Files are looked up in a folder given at construction when it holds them as regular files,
// else beside the running executable. The working folder is never searched.
//
// Models (one input "input" of uint8, one output "output" of float):
//   "yolov5s"  "yolov5sprepost.onnx"     [640, 640, 3] -> [faces, 16]
//   "facenet"  "mobilefacenet_pre.onnx"  [112, 112, 3] -> [1, 128]
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/float_array.h"
#include "platform/platform.h"
#include "utils/error.h"

namespace orvanta::ml {

inline constexpr const char* OnnxLibFile = "libonnxruntime.so.1";

// folder/libonnxruntime.so.1 when folder is not empty and that path is a regular file (a
// directory of that name does not count); otherwise the library's path beside the executable,
// whether or not it exists there.
std::string GetOnnxLibPath(const std::string& folder = "");

// The model's file by the same rule. A name other than "yolov5s" and "facenet" throws
// std::invalid_argument("unknown model").
std::string GetONNXModelPath(const std::string& modelName, const std::string& folder = "");

// The whole model file; "failed to read ONNX <model> model from <path>: <cause>" on failure.
Result<std::vector<uint8_t>> GetONNXModelData(const std::string& modelName, const std::string& folder = "");

// Whether the model's file is there to be read, without reading it: empty, or the error that
// GetONNXModelData would give for it (missing, unreadable, not a regular file).
Error CheckONNXModel(const std::string& modelName, const std::string& folder = "");

// How many runtime environments this process has created: 0 before the first successful run,
// then 1.
int OnnxEnvironmentsCreated();

// The desktop platform's OnnxRunner: one session per model, created from the model file's bytes
// on the model's first run and kept until Close. Runs are serialised: one lock is held for the
// whole run, session creation included.
//
// RunOnnx fails with, in the order of the steps:
//   "failed to initialize ONNX Runtime: <cause>"      library, entry point or environment
//   "failed to disable ONNX Runtime telemetry: <cause>"  only the run that created the environment
//   "failed to create session options: <cause>"
//   "failed to get ONNX model data: <cause>"           around GetONNXModelData's error
//   "failed to create session: <cause>"
//   "failed to create input tensor: <cause>"           also when the shape's element count is not
//                                                      the number of input bytes
//   "failed to run session: <cause>"
//   "ONNX model output has fewer than two dimensions"
// Only a created session is kept. An unknown model name throws std::invalid_argument("unknown
// model") and an output that is not a float tensor throws std::logic_error; the lock is released
// and every tensor freed on the way out. Rows are the output's first dimension, each as long as
// its second; they are copies owned by the caller. Thread-safe.
class OnnxSessionRunner final : public platform::OnnxRunner {
 public:
  // Models are looked up in folder (see GetONNXModelPath); empty: beside the executable only.
  explicit OnnxSessionRunner(std::string folder = "");
  ~OnnxSessionRunner() override;
  OnnxSessionRunner(const OnnxSessionRunner&) = delete;
  OnnxSessionRunner& operator=(const OnnxSessionRunner&) = delete;

  Result<platform::FloatRows> RunOnnx(const std::string& modelName, std::span<const uint8_t> input,
                                      std::span<const int64_t> shape) override;

  // CheckONNXModel in this runner's folder.
  Error CheckModel(const std::string& modelName) const;

  // Releases every session; the environment stays and a later run creates the sessions again.
  void Close();

  // How many sessions are open.
  size_t SessionCount();

 private:
  struct session;
  const std::string folder_;
  std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<session>> sessions_;
};

// Records GetOnnxLibPath(folder) as the library that the first run of the process loads and
// returns a runner over the same folder with no sessions. Loads nothing.
std::shared_ptr<OnnxSessionRunner> NewDefaultOnnxRunner(const std::string& folder = "");

}  // namespace orvanta::ml
