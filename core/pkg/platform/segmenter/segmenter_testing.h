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
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "utils/bytes.h"
#include "utils/error.h"
#include "utils/error_testing.h"
#include "utils/fs_testing.h"
#include "utils/temp_dir_testing.h"

extern char** environ;

namespace orvanta::platform::segmenter::segmenter_testing {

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
// "{dir}" at the start of an argument is the folder, and the last run writes the file. A recipe
// reads nothing but ffmpeg's sources and what its earlier runs wrote, so its file is made once
// per build tree (fs_testing::MakeOnce).
class MediaFiles {
 public:
  using Recipes = std::map<std::string, std::vector<std::vector<std::string>>>;
  explicit MediaFiles(Recipes recipes) : recipes_(std::move(recipes)) {}

  Result<std::string> Get(const std::string& name) {
    if (auto it = made_.find(name); it != made_.end()) return it->second;
    const std::string path = dir_.Join(name);
    Result<std::string> result = path;
    auto recipe = recipes_.find(name);
    if (recipe == recipes_.end()) {
      result = Fail(Errorf("no recipe for {}", name));
    } else {
      std::string key = "ffmpeg";
      for (const auto& run : recipe->second) key += '\n' + fmt::format("{}", fmt::join(run, "\t"));
      fs_testing::MakeOnce(path, key, [&] {
        for (size_t i = 0; result && i < recipe->second.size(); ++i) {
          std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
          for (const std::string& a : recipe->second[i]) {
            args.push_back(a.starts_with("{dir}") ? dir_.Path().string() + a.substr(5) : a);
          }
          if (i + 1 == recipe->second.size()) args.push_back(path);
          if (auto r = RunTool(args); !r) result = Fail(r.error());
        }
        return bool(result);
      });
    }
    made_.emplace(name, result);
    return result;
  }

 private:
  temp_dir_testing::TempDir dir_{"orvanta_media"};
  Recipes recipes_;
  std::map<std::string, Result<std::string>> made_;
};

// ---------------------------------------------------------------------------------------------
// Media made by ffmpeg, each file once per test process and only when a test asks for it.

inline MediaFiles& media() {
  static MediaFiles files({
      // 10 s at 30 fps with a sync sample every 2 s and B-frames; 7 s of AAC in German.
      {"gop.mp4",
       {{"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=10", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000:duration=7", "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-g", "60",
         "-keyint_min", "60", "-sc_threshold", "0", "-bf", "2", "-c:a", "aac", "-b:a", "64k", "-metadata:s:a:0",
         "language=deu"}}},
      // 1 s at 10 fps, every sample a sync sample: no sync-sample table.
      {"intra.mp4", {{"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v", "libx264", "-g", "1"}}},
      {"fragmented.mp4",
       {{"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-c:v", "libx264", "-g", "10", "-movflags",
         "frag_keyframe+empty_moov"}}},
      {"audio.mp4", {{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-c:a", "aac"}}},
      // A source in another format, then the transcode of the upload pipeline as it runs it.
      {"video.mp4",
       {{"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=12", "-f", "lavfi", "-i",
         "sine=frequency=220:sample_rate=44100:duration=12", "-c:v", "mpeg4", "-g", "50", "-c:a", "pcm_s16le",
         "{dir}/source.mkv"},
        {"-i", "{dir}/source.mkv", "-map", "0:v:0", "-map", "0:a:0?", "-c:v", "h264", "-profile:v", "high", "-level", "4.0",
         "-pix_fmt", "yuv420p", "-b:v", "1M", "-vf", "scale=160:120", "-c:a", "aac", "-b:a", "128k", "-movflags",
         "+faststart", "-y"}}},
      // Motion JPEG, which an initialization segment cannot describe.
      {"mjpeg.mp4", {{"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v", "mjpeg"}}},
      // HEVC with B-frames.
      {"hevc.mp4",
       {{"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-c:v", "libx265", "-x265-params",
         "log-level=none:keyint=10:bframes=2", "-tag:v", "hvc1"}}},
      // A sync sample every 7 frames, B-frames, and AAC that ends before the video.
      {"odd-gop.mp4",
       {{"-f", "lavfi", "-i", "testsrc=size=64x48:rate=24:duration=3", "-f", "lavfi", "-i",
         "sine=frequency=330:sample_rate=44100:duration=2", "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-g", "7",
         "-keyint_min", "7", "-sc_threshold", "0", "-bf", "3", "-c:a", "aac"}}},
      // A single frame.
      {"one-frame.mp4", {{"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-frames:v", "1", "-c:v", "libx264"}}},
      // 4 s at 25 fps with a sync sample every second, then the same stream marked as rotated.
      {"rotated.mp4",
       {{"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=4", "-c:v", "libx264", "-g", "25", "{dir}/upright.mp4"},
        {"-i", "{dir}/upright.mp4", "-c", "copy", "-metadata:s:v:0", "rotate=90"}}},
  });
  return files;
}

// One packet line of ffmpeg's framemd5 output.
struct Packet {
  int64_t dts = 0, pts = 0, duration = 0;
  uint64_t size = 0;
  std::string hash;
};

// The packets of every stream of a file, read by ffmpeg's own demuxer.
inline Result<std::vector<std::vector<Packet>>> ffmpegPackets(const std::string& path) {
  auto out = RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0", "-c", "copy", "-f", "framemd5", "-"});
  if (!out) return Fail(out.error());
  std::vector<std::vector<Packet>> streams;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, ',');) f.push_back(x.substr(x.find_first_not_of(' ')));
    if (f.size() < 6) return Fail(Errorf("unexpected framemd5 line {}", line));
    size_t stream = std::stoul(f[0]);
    if (streams.size() <= stream) streams.resize(stream + 1);
    streams[stream].push_back({std::stoll(f[1]), std::stoll(f[2]), std::stoll(f[3]), std::stoull(f[4]), f[5]});
  }
  return streams;
}

class MediaTest : public ::testing::Test {
 protected:
  // The path of a media file; the test fails when ffmpeg could not make it.
  std::string Media(const std::string& name) {
    auto path = media().Get(name);
    EXPECT_OK(path);
    return path ? *path : std::string();
  }
};

// ---------------------------------------------------------------------------------------------
// Reading written files back, independently of the box reader under test.

inline uint32_t U32At(const Bytes& b, size_t at) {
  if (at + 4 > b.size()) ADD_FAILURE() << "read past " << b.size() << " bytes at " << at;
  if (at + 4 > b.size()) return 0;
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
inline uint64_t U64At(const Bytes& b, size_t at) { return (uint64_t{U32At(b, at)} << 32) | U32At(b, at + 4); }
inline std::string TextAt(const Bytes& b, size_t at) {
  return at + 4 <= b.size() ? std::string(b.begin() + at, b.begin() + at + 4) : std::string();
}

// One box as found in a file: its type, offset, payload and whole bytes.
struct FoundBox {
  std::string type;
  size_t offset = 0;
  Bytes payload;
  Bytes whole;
};

// The boxes directly in data, in order (32- and 64-bit sizes; 0 runs to the end).
inline std::vector<FoundBox> BoxesIn(const Bytes& data, size_t base = 0) {
  std::vector<FoundBox> out;
  size_t pos = 0;
  while (pos + 8 <= data.size()) {
    uint64_t size = U32At(data, pos);
    size_t header = 8;
    if (size == 1) {
      size = U64At(data, pos + 8);
      header = 16;
    } else if (size == 0) {
      size = data.size() - pos;
    }
    if (size < header || size > data.size() - pos) {
      ADD_FAILURE() << "bad box size " << size << " at " << base + pos;
      break;
    }
    out.push_back({TextAt(data, pos + 4), base + pos, Bytes(data.begin() + pos + header, data.begin() + pos + size),
                   Bytes(data.begin() + pos, data.begin() + pos + size)});
    pos += size;
  }
  return out;
}

// Every box along a path of types ("moov/trak/tkhd"), in file order.
inline std::vector<FoundBox> Find(const Bytes& data, std::string_view path) {
  size_t slash = path.find('/');
  std::string_view head = path.substr(0, slash);
  std::vector<FoundBox> out;
  for (FoundBox& b : BoxesIn(data)) {
    if (b.type != head) continue;
    if (slash == std::string_view::npos) {
      out.push_back(std::move(b));
    } else {
      for (FoundBox& inner : Find(b.payload, path.substr(slash + 1))) out.push_back(std::move(inner));
    }
  }
  return out;
}

}  // namespace orvanta::platform::segmenter::segmenter_testing
