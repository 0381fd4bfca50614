// The resident memory and time of the motion-photo check (the XMP route, then the scan for an
// embedded MP4 header) on photos of 10 MiB and 1 GiB, with and without an embedded video: a
// 64 x 48 JPEG from ffmpeg, then zeros, then, for a motion photo, a one-second H.264 clip at the
// end, listed in the JPEG's XMP directory. The zeros are a hole of a sparse file, so the 1 GiB
// photos take no disk. Without a video the scan reads every byte, a window at a time.
//
// Counters: peak_rss_growth_MiB, the most the resident set grew above what it held before the
// call (Linux's VmHWM, reset before each call through /proc/self/clear_refs after the heap's free
// memory went back to the system); photo_MiB, the photo's size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/motion_photo.h"
#include "utils/reader.h"
#include "utils/temp_dir_testing.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr double kMiB = 1 << 20;

Bytes run(const std::string& args, const std::string& out) {
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -y " + args + " " + out;
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + cmd);
  std::ifstream in(out, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// jpeg with an APP1 segment holding a Motion Photo XMP packet that lists a video of videoSize
// bytes at the end of the file.
Bytes withMotionXmp(const Bytes& jpeg, size_t videoSize) {
  const std::string xmp =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description xmlns:GCamera=\"http://ns.google.com/photos/1.0/camera/\""
      " xmlns:Container=\"http://ns.google.com/photos/1.0/container/\""
      " xmlns:Item=\"http://ns.google.com/photos/1.0/container/item/\" GCamera:MotionPhoto=\"1\">"
      "<Container:Directory><rdf:Seq><rdf:li rdf:parseType=\"Resource\">"
      "<Container:Item Item:Semantic=\"MotionPhoto\" Item:Mime=\"video/mp4\" Item:Length=\"" +
      std::to_string(videoSize) + "\"/></rdf:li></rdf:Seq></Container:Directory></rdf:Description></rdf:RDF></x:xmpmeta>";
  const std::string app1 = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + xmp;
  const size_t len = app1.size() + 2;
  Bytes out = {jpeg[0], jpeg[1], 0xFF, 0xE1, uint8_t(len >> 8), uint8_t(len)};
  out.insert(out.end(), app1.begin(), app1.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// Writes head, a hole up to size - tail.size() and tail.
void writeSparse(const std::string& path, const Bytes& head, int64_t size, const Bytes& tail) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  bool ok = fd >= 0 && ::write(fd, head.data(), head.size()) == ssize_t(head.size()) &&
            ::ftruncate(fd, size - int64_t(tail.size())) == 0 && ::lseek(fd, 0, SEEK_END) >= 0 &&
            ::write(fd, tail.data(), tail.size()) == ssize_t(tail.size());
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (!ok) throw std::runtime_error("cannot write " + path);
}

struct Fixture {
  Fixture() {
    jpeg = run("-f lavfi -i testsrc=size=64x48 -frames:v 1", dir.Join("photo.jpg"));
    video = run("-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -c:v libx264", dir.Join("clip.mp4"));
  }
  // The photo of the given size, with or without the clip.
  std::string photo(int64_t size, bool motion) {
    const std::string path = dir.Join((motion ? "motion-" : "plain-") + std::to_string(size) + ".jpg");
    if (::access(path.c_str(), F_OK) != 0) {
      if (motion) {
        writeSparse(path, withMotionXmp(jpeg, video.size()), size, video);
      } else {
        writeSparse(path, jpeg, size, {});
      }
    }
    return path;
  }
  orvanta::temp_dir_testing::TempDir dir{"orvanta-motion-photo-bench"};
  Bytes jpeg, video;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double statusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) * 1024;
  }
  throw std::runtime_error("no " + field + " in /proc/self/status");
}

void resetPeak() {
  ::malloc_trim(0);
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  if (!out.flush()) throw std::runtime_error("cannot reset the peak resident size");
}

// range(0): the photo's size in MiB; range(1): 1 for a motion photo.
void BM_MotionPhotoCheck(benchmark::State& state) {
  const int64_t size = state.range(0) << 20;
  const bool motion = state.range(1) != 0;
  Fixture& f = fixture();
  const std::string path = f.photo(size, motion);
  const int64_t want = motion ? size - int64_t(f.video.size()) : -1;
  double growth = 0;
  for (auto _ : state) {
    auto file = orvanta::FileReader::Open(path);
    if (!file) throw std::runtime_error(file.error().Text());
    resetPeak();
    const double before = statusBytes("VmRSS");
    auto offset = orvanta::platform::motionPhotoVideoOffset(*file, "jpg", size);
    growth = std::max(growth, statusBytes("VmHWM") - before);
    if (!offset) throw std::runtime_error(offset.error().Text());
    if (*offset != want) throw std::runtime_error("wrong offset " + std::to_string(*offset));
  }
  state.counters["peak_rss_growth_MiB"] = growth / kMiB;
  state.counters["photo_MiB"] = double(size) / kMiB;
}
BENCHMARK(BM_MotionPhotoCheck)
    ->ArgsProduct({{10, 1024}, {0, 1}})
    ->ArgNames({"MiB", "motion"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
