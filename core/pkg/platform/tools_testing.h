// Test support for the external tools: stand-in tools written as shell scripts, a working folder
// for the length of a scope, and the real tools run directly to make test media (each file that
// ffmpeg makes from its own sources alone is made once per build tree, fs_testing::MakeOnce).
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "exec/exec.h"
#include "utils/context.h"
#include "utils/fs_testing.h"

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

namespace detail {

// Whether these ffmpeg arguments read nothing but ffmpeg's own sources ("-f lavfi" before each
// "-i") and write one file, the last argument, that they may overwrite.
inline bool fromSourcesAlone(const std::vector<std::string>& args) {
  int inputs = 0;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] != "-i") continue;
    if (i < 2 || args[i - 2] != "-f" || args[i - 1] != "lavfi") return false;
    inputs++;
  }
  if (inputs == 0 || args.back().empty() || args.back().starts_with('-') || args.back().find('%') != std::string::npos) {
    return false;
  }
  return std::find(args.begin(), args.end(), "-y") != args.end() || !std::filesystem::exists(args.back());
}

}  // namespace detail

// Runs a real tool found on $PATH and throws when it fails: for making test media.
inline std::string MustRun(std::string tool, std::vector<std::string> args) {
  auto run = [&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(120));
    exec::Output out = exec::Command{.Path = tool, .Args = args}.Run(ctx);
    if (out.Err) throw std::runtime_error(out.Err.Text() + "\n" + out.Stderr);
    return out.Stdout;
  };
  if (tool != "ffmpeg" || !detail::fromSourcesAlone(args)) return run();
  std::string recipe = tool;
  for (size_t i = 0; i + 1 < args.size(); i++) recipe += '\0' + args[i];
  fs_testing::MakeOnce(args.back(), recipe, [&] {
    run();
    return true;
  });
  return "";
}

// Runs ffmpeg quietly, overwriting its output, and throws when it fails.
inline void Ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-v", "error", "-y"});
  MustRun("ffmpeg", std::move(args));
}

// One frame of ffmpeg's "testsrc" at width x height, in the format of the path's suffix.
inline void MakePicture(const std::string& path, int width, int height) {
  Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height), "-frames:v", "1",
          path});
}

// A clip made from one of ffmpeg's test sources ("testsrc", "testsrc2", ...): H.264 in yuv420p,
// with an AAC sine tone as long as the picture when sound is set.
struct TestClip {
  std::string pattern = "testsrc";
  int width = 320;
  int height = 240;
  int rate = 10;  // frames a second
  double seconds = 1;
  bool sound = false;
  int keyframeEvery = 0;  // frames; 0 leaves it to the encoder
  bool fast = false;      // the encoder's fastest preset
};
inline void MakeClip(const std::string& path, const TestClip& clip = {}) {
  std::vector<std::string> args{"-f", "lavfi", "-i",
                                clip.pattern + "=size=" + std::to_string(clip.width) + "x" + std::to_string(clip.height) +
                                    ":rate=" + std::to_string(clip.rate) + ":duration=" + std::to_string(clip.seconds)};
  if (clip.sound) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=duration=" + std::to_string(clip.seconds), "-c:a", "aac",
                             "-shortest"});
  }
  args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
  if (clip.fast) args.insert(args.end(), {"-preset", "ultrafast"});
  if (clip.keyframeEvery > 0) args.insert(args.end(), {"-g", std::to_string(clip.keyframeEvery)});
  args.push_back(path);
  Ffmpeg(std::move(args));
}

}  // namespace orvanta::platform::tools_testing
