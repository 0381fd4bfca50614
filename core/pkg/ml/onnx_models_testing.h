// The tiny models of testing/make_onnx_models.py for tests.
#pragma once

#include <stdexcept>
#include <string>

#include "exec/exec.h"
#include "utils/context.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::ml::onnx_testing {

#ifdef ORVANTA_TESTING_DIR  // set for the test binaries, which run the model script from there
// The models, made once per process: <root>/<set>/<file>.
inline const std::string& ModelRoot() {
  static TempDir* dir = [] {
    auto* d = new TempDir("onnx-models");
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

}  // namespace orvanta::ml::onnx_testing
