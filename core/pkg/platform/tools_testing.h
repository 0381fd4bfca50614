// Test support for the external tools: stand-in tools written as shell scripts, a working folder
// for the length of a scope, and the real tools run directly to make test media.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "exec/exec.h"
#include "utils/context.h"

namespace orvanta::platform::tools_testing {

// Writes an executable /bin/sh script at path (parents made) with this body.
inline void WriteScript(const std::string& path, std::string_view body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// Sets the working folder for the length of a scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Runs a real tool found on $PATH and throws when it fails: for making test media.
inline std::string MustRun(std::string tool, std::vector<std::string> args) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(120));
  exec::Output out = exec::Command{.Path = std::move(tool), .Args = std::move(args)}.Run(ctx);
  if (out.Err) throw std::runtime_error(out.Err.Text() + "\n" + out.Stderr);
  return out.Stdout;
}

}  // namespace orvanta::platform::tools_testing
