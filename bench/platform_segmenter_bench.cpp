// Cutting an MP4 into HLS segment files.
//
// BM_RunWithLogger cuts a cached H.264/AAC source of about 70 MB or 520 MB (ffmpeg makes a
// 10-second clip and loops it with -c copy) and, in the same iterations, copies the same file
// through a 256 KiB buffer into a file beside the segments:
//   vs_copy   copy time / cut time (1 means as fast as the copy)
//   peak_mib  the process's peak resident size during a cut (Linux's peak is reset through
//             /proc/self/clear_refs before each), beside rss_mib, what it held before
//
// BM_HlsPreparation prepares a 4-second 720p clip as the upload does for one rendition (the
// platform's H.264/AAC transcode task to 360 lines, then SplitMP4ToFMP4 with D = 5) and, in the
// same iterations (taking turns at going first), spawns the same ffmpeg command directly:
//   vs_ffmpeg  preparation time / bare ffmpeg time
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "exec/exec.h"
#include "platform/desktop_platform.h"
#include "platform/segmenter/segmenter.h"
#include "platform/segmenter/split.h"
#include "platform/tools.h"
#include "utils/context.h"
#include "utils/fs.h"
#include "utils/reader.h"
#include "utils/temp_dir_testing.h"

namespace {

using namespace orvanta;
using SteadyClock = std::chrono::steady_clock;
using temp_dir_testing::TempDir;

double seconds(SteadyClock::time_point start) { return std::chrono::duration<double>(SteadyClock::now() - start).count(); }

// Runs a tool with an argument vector; 0 when it succeeded.
int run(const std::vector<std::string>& args) {
  exec::Command cmd{.Path = args.at(0), .Args = std::vector<std::string>(args.begin() + 1, args.end())};
  exec::Output out = cmd.Run(Context::Background());
  if (out.Err) std::fprintf(stderr, "%s: %s\n%s", args[0].c_str(), out.Err.Text().c_str(), out.Stderr.c_str());
  return out.Err ? 1 : 0;
}

// A value of /proc/self/status in KiB ("VmRSS", "VmHWM").
double statusMiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024;
  }
  return 0;
}

void resetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// Sources made once per process: a 10-second clip looped `loops` times without re-encoding.
class Sources {
 public:
  const std::string& Get(int loops) {
    auto it = made_.find(loops);
    if (it != made_.end()) return it->second;
    const std::string clip = dir_.Join("clip.mp4");
    if (!std::filesystem::exists(clip) &&
        run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=10",
             "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=10", "-c:v", "libx264", "-preset",
             "ultrafast", "-qp", "8", "-g", "60", "-c:a", "aac", "-b:a", "128k", clip}) != 0) {
      std::abort();
    }
    const std::string path = dir_.Join(fmt::format("looped{}.mp4", loops));
    if (run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-stream_loop", std::to_string(loops - 1), "-i", clip, "-c", "copy",
             path}) != 0) {
      std::abort();
    }
    return made_.emplace(loops, path).first->second;
  }

 private:
  TempDir dir_{"orvanta_bench_segmenter"};
  std::map<int, std::string> made_;
};

Sources& sources() {
  static Sources s;
  return s;
}

// Copies a file through a 256 KiB buffer, as the segment files are written.
void copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) std::abort();
  std::vector<char> buf(256 << 10);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) std::abort();
    if (n == 0) break;
    if (WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), to)) std::abort();
  }
  ::close(in);
  if (::close(out) != 0) std::abort();
}

void BM_RunWithLogger(benchmark::State& state) {
  const std::string& source = sources().Get(static_cast<int>(state.range(0)));
  TempDir out("orvanta_bench_segments");
  copyFile(source, out.Join("warm"));  // the source in the page cache
  double copy = 0, cut = 0, peak = 0, rss = 0;
  bool copyFirst = true;
  auto timeCopy = [&] {
    auto t = SteadyClock::now();
    copyFile(source, out.Join("copy"));
    copy += seconds(t);
  };
  for (auto _ : state) {
    // Earlier outputs go first, so that neither side pays for dropping the other's pages, and the
    // two take turns at going first, so that neither always meets the other's dirty pages.
    std::filesystem::remove_all(out.Path() / "cut");
    std::filesystem::create_directory(out.Path() / "cut");
    std::filesystem::remove(out.Path() / "copy");
    if (copyFirst) timeCopy();

    auto src = FileReader::Open(source);
    if (!src) std::abort();
    const double before = statusMiB("VmRSS");
    resetPeakRss();
    auto t = SteadyClock::now();
    auto list = platform::segmenter::RunWithLogger(*src, out.Join("cut/clip"), 5, {});
    const double c = seconds(t);
    if (!list) {
      state.SkipWithError(list.error().Text().c_str());
      break;
    }
    peak = std::max(peak, statusMiB("VmHWM"));
    rss = std::max(rss, before);
    cut += c;
    state.SetIterationTime(c);

    if (!copyFirst) timeCopy();
    copyFirst = !copyFirst;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(source)));
  state.counters["vs_copy"] = cut > 0 ? copy / cut : 0;
  state.counters["peak_mib"] = peak;
  state.counters["rss_mib"] = rss;
  state.counters["source_mib"] = double(std::filesystem::file_size(source)) / (1 << 20);
}
void BM_HlsPreparation(benchmark::State& state) {
  TempDir dir("orvanta_bench_hls");
  const std::string source = dir.Join("source.mp4");
  if (run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=4",
           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=4", "-c:v", "libx264", "-preset",
           "veryfast", "-g", "60", "-c:a", "aac", source}) != 0) {
    std::abort();
  }
  auto platform =
      platform::NewDesktopPlatform("bench", dir.Join("data"), {}, false, platform::ToolFolders{"", "/usr/bin:/bin"});
  const std::string bare = dir.Join("bare.mp4");
  // The command the transcode task runs, for the same rendition.
  const std::vector<std::string> command = {
      "/usr/bin/ffmpeg", "-i",   "file:" + source, "-map",   "0:v:0",  "-map",     "0:a:0?",  "-c:v",
      "h264",            "-profile:v", "high",     "-level", "4.0",    "-pix_fmt", "yuv420p", "-b:v",
      "4M",              "-vf",  "scale=-2:360",   "-c:a",   "aac",    "-b:a",     "128k",    "-movflags",
      "+faststart",      "-y",   "file:" + bare};
  double prepared = 0, direct = 0;
  bool directFirst = true;
  auto timeDirect = [&] {
    auto t = SteadyClock::now();
    if (run(command) != 0) std::abort();
    direct += seconds(t);
  };
  int n = 0;
  for (auto _ : state) {
    if (directFirst) timeDirect();
    const std::string folder = dir.Join(fmt::format("r{}/360p", n++));
    auto t = SteadyClock::now();
    auto task = platform->TranscodeOriginalVideoH264AAC(source, folder + "/video.mp4", 0, 360, 4);
    Error err = task ? (*task)->StartTask() : task.error();
    Result<std::vector<platform::segmenter::Segment>> list = Fail(err);
    if (!err) {
      auto rendition = FileReader::Open(folder + "/video.mp4");
      list = rendition ? platform::segmenter::SplitMP4ToFMP4(*rendition, folder, 5) : Fail(rendition.error());
    }
    const double p = seconds(t);
    if (!list) {
      state.SkipWithError(list.error().Text().c_str());
      break;
    }
    prepared += p;
    state.SetIterationTime(p);
    if (!directFirst) timeDirect();
    directFirst = !directFirst;
  }
  state.counters["vs_ffmpeg"] = direct > 0 ? prepared / direct : 0;
}
BENCHMARK(BM_HlsPreparation)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_RunWithLogger)->Arg(4)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunWithLogger)->Arg(30)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
