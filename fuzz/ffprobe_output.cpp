// What ffprobe prints for a file from a sync folder, read into the video's facts. Any text is
// read or refused without harm; what is read gives facts a library can store: sizes, duration,
// frame and bit rate finite and not negative, a rotation of a quarter turn, a position on Earth.
#include <cmath>
#include <string>

#include "check.h"
#include "platform/video_metadata.h"
#include "utils/slog.h"

namespace {

using namespace orvanta;

void checkFacts(const platform::VideoMetaData& md, int64_t size) {
  FUZZ_CHECK(md.Width >= 0 && md.Height >= 0);
  FUZZ_CHECK(md.GetCorrectedWidth() >= 0 && md.GetCorrectedHeight() >= 0);
  FUZZ_CHECK(std::isfinite(md.DurationInSeconds) && md.DurationInSeconds >= 0);
  FUZZ_CHECK(std::isfinite(md.Fps) && md.Fps >= 0);
  FUZZ_CHECK(md.BitsPerSecond >= 0);
  FUZZ_CHECK(md.Size == size);
  FUZZ_CHECK(md.Rotation == 0 || md.Rotation == 90 || md.Rotation == 180 || md.Rotation == 270);
  if (md.GpsCoordinates) {
    const double lat = md.GpsCoordinates->Latitude, lon = md.GpsCoordinates->Longitude;
    FUZZ_CHECK(std::isfinite(lat) && std::isfinite(lon));
    FUZZ_CHECK(lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180);
  }
  (void)md.String();
}

}  // namespace

// The first byte picks the file's size among a few (the probe of a stream is told it); the rest
// is the tool's standard output.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  static constexpr int64_t kSizes[] = {1 << 20, 0, -1, INT64_MAX, 3'145'728};
  const int64_t fileSize = kSizes[fuzz::TakeByte(in) % std::size(kSizes)];
  auto doc = platform::ParseFFMpegData(in);
  if (!doc) return 0;
  (void)doc->GetVideoStream();
  for (const platform::Stream& s : doc->Streams) {
    const double fps = s.GetFPS();
    FUZZ_CHECK(std::isfinite(fps));
  }
  platform::LocalMediaItem item;
  item.Name = "clip.mp4";
  static const slog::Logger quiet;
  auto md = platform::convertFFMpegDataToVideoMetaData(*doc, item, fileSize, quiet);
  if (!md) return 0;
  checkFacts(*md, fileSize);
  return 0;
}
