// The tiny models of testing/make_onnx_models.py for tests.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "exec/exec.h"
#include "platform/float_array.h"
#include "utils/context.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::ml::onnx_models_testing {

// n input bytes of a fixed pattern.
inline std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i * 7 + 3) % 256);
  return v;
}

// What the test models give: the first rows x cols input bytes as floats, row after row.
inline platform::FloatRows FirstBytes(const std::vector<uint8_t>& input, size_t rows, size_t cols) {
  platform::FloatRows out(rows);
  for (size_t r = 0; r < rows; r++) {
    for (size_t c = 0; c < cols; c++) out[r].push_back(static_cast<float>(input[r * cols + c]));
  }
  return out;
}

#ifdef ORVANTA_TESTING_DIR  // set for the test binaries, which run the model script from there
// The models, made once per process: <root>/<set>/<file>.
inline const std::string& ModelRoot() {
  static temp_dir_testing::TempDir* dir = [] {
    auto* d = new temp_dir_testing::TempDir("onnx-models");
    exec::Output out =
        exec::Command{"/usr/bin/python3", {ORVANTA_TESTING_DIR "/make_onnx_models.py", d->Join("m")}}.Run(
            Context::Background());
    if (out.Err) throw std::runtime_error("making the test models failed: " + out.Stderr);
    return d;
  }();
  static const std::string root = dir->Join("m");
  return root;
}
#endif

}  // namespace orvanta::ml::onnx_models_testing
