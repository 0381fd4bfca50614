// Test support of the segmenter: MP4 boxes assembled by hand, and media made by ffmpeg.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "utils/error.h"
#include "utils/temp_dir_testing.h"

extern char** environ;

namespace orvanta::platform::segmenter::testing_support {

using Bytes = std::vector<uint8_t>;

inline void PutU16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void PutU32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
inline void PutU64(Bytes& b, uint64_t v) {
  PutU32(b, static_cast<uint32_t>(v >> 32));
  PutU32(b, static_cast<uint32_t>(v));
}
inline void PutText(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

inline Bytes U32s(std::initializer_list<uint32_t> values) {
  Bytes b;
  for (uint32_t v : values) PutU32(b, v);
  return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// A box with a 32-bit size computed from its payload.
inline Bytes Box(std::string_view type, const Bytes& payload) {
  Bytes b;
  PutU32(b, static_cast<uint32_t>(8 + payload.size()));
  PutText(b, type);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// A box whose size field says what the test wants, whatever the payload.
inline Bytes BoxWithSize(uint32_t size, std::string_view type, const Bytes& payload) {
  Bytes b;
  PutU32(b, size);
  PutText(b, type);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// A box with the 64-bit size form.
inline Bytes LargeBox(std::string_view type, const Bytes& payload) {
  Bytes b;
  PutU32(b, 1);
  PutText(b, type);
  PutU64(b, 16 + payload.size());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline Bytes FullBox(std::string_view type, uint8_t version, const Bytes& payload) {
  Bytes p{version, 0, 0, 0};
  p.insert(p.end(), payload.begin(), payload.end());
  return Box(type, p);
}

// Runs a program with an argument vector (no shell) and returns its standard output; a start
// failure or a non-zero exit is an error holding the command line.
inline Result<std::string> RunTool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(Error("pipe failed"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (rc == 0) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  ::close(out[0]);
  if (rc != 0) return Fail(Errorf("cannot start {}", args[0]));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(Errorf("{} failed with status {}", fmt::join(args, " "), status));
  }
  return text;
}

// Media files made by ffmpeg, each once per process and only when a test asks for it, in a
// folder removed with the object. A recipe is a list of ffmpeg runs (arguments after "-y");
// "{dir}" at the start of an argument is the folder, and the last run writes the file.
class MediaFiles {
 public:
  using Recipes = std::map<std::string, std::vector<std::vector<std::string>>>;
  explicit MediaFiles(Recipes recipes) : recipes_(std::move(recipes)) {}

  Result<std::string> Get(const std::string& name) {
    if (auto it = made_.find(name); it != made_.end()) return it->second;
    const std::string path = dir_.Join(name);
    Result<std::string> result = path;
    auto recipe = recipes_.find(name);
    if (recipe == recipes_.end()) result = Fail(Errorf("no recipe for {}", name));
    for (size_t i = 0; result && i < recipe->second.size(); ++i) {
      std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
      for (const std::string& a : recipe->second[i]) {
        args.push_back(a.starts_with("{dir}") ? dir_.Path().string() + a.substr(5) : a);
      }
      if (i + 1 == recipe->second.size()) args.push_back(path);
      if (auto r = RunTool(args); !r) result = Fail(r.error());
    }
    made_.emplace(name, result);
    return result;
  }

 private:
  TempDir dir_{"orvanta_media"};
  Recipes recipes_;
  std::map<std::string, Result<std::string>> made_;
};

}  // namespace orvanta::platform::segmenter::testing_support
