// Photos from a sync folder read through exiv2 into the record the library keeps: any bytes
// shaped like a JPEG, TIFF, PNG, WebP or HEIF give an error or a record that is stored as it is
// (it encodes, and reads back with valid UTF-8 texts), whose capture time is a real time, whose
// position lies on Earth, and whose sizes and exposure values are finite numbers. The keyword
// reader over the same bytes gives a list or an error.
#include <cmath>
#include <memory>
#include <string>

#include "api/metadata_codec.h"
#include "check.h"
#include "photo/metadata.h"
#include "platform/forwarding_testing.h"
#include "utils/context.h"
#include "utils/file_name.h"
#include "utils/reader.h"
#include "utils/slog.h"
#include "utils/text.h"

namespace {

using namespace orvanta;

// The host as the metadata reader asks it: a platform name, the original's size, the zone.
class host final : public platform::forwarding_testing::ForwardingPlatform {
 public:
  explicit host(bool desktop) : ForwardingPlatform(nullptr), desktop_(desktop) {}
  Result<std::string> Name() override { return desktop_ ? "desktop" : "mobile"; }
  Result<platform::Dimensions> GetOriginalImageDimensions(const std::string&) override {
    return platform::Dimensions{4032, 3024};
  }
  Result<int> GetCurrenUTCOffsetMinutes() override { return 60; }

 private:
  bool desktop_;
};

bool finite(float v) { return std::isfinite(v); }

void checkRecord(const api::MediaMetaData& md) {
  FUZZ_CHECK(md.Width >= 0 && md.Height >= 0);
  if (md.GpsCoords) {
    const double lat = md.GpsCoords->Latitude, lon = md.GpsCoords->Longitude;
    FUZZ_CHECK(std::isfinite(lat) && std::isfinite(lon));
    FUZZ_CHECK(lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180);
  }
  if (md.PhotoMetaData) {
    const api::PhotoMetaData& p = *md.PhotoMetaData;
    FUZZ_CHECK(finite(p.ExposureTime) && finite(p.FocalLength) && finite(p.Aperture));
  }
  FUZZ_CHECK(!md.Timestamp.IsZero());
  auto back = Time::ParseRFC3339(md.Timestamp.RFC3339());
  FUZZ_CHECK(back.has_value() && back->Equal(md.Timestamp));

  const api::MetadataCodec codec;
  auto bytes = codec.Encode(md);
  FUZZ_CHECK(bytes.has_value());
  auto stored = codec.Decode(*bytes);
  FUZZ_CHECK(stored.has_value());
  FUZZ_CHECK(IsValidUTF8(stored->Name));
  if (stored->Description) FUZZ_CHECK(IsValidUTF8(*stored->Description));
  if (stored->Device) FUZZ_CHECK(IsValidUTF8(stored->Device->Maker) && IsValidUTF8(stored->Device->Model));
}

}  // namespace

// The first byte picks the file's extension and the platform's name; the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    slog::SetDefault(slog::Logger());
    return true;
  }();
  (void)quiet;
  std::string_view in = fuzz::AsText(data, size);
  const uint8_t pick = fuzz::TakeByte(in);
  static constexpr const char* kNames[] = {"IMG_1.jpg", "IMG_1.tif", "IMG_1.heic", "IMG_1.png", "IMG_1.webp", "IMG_1.dng"};
  platform::LocalMediaItem item;
  item.Name = kNames[(pick & 0x7f) % std::size(kNames)];
  item.LocalReference = "/photos/" + item.Name;
  item.DateAdded = "2024-05-06T07:08:09+02:00";
  host platform(pick & 0x80);
  const std::span<const uint8_t> file(reinterpret_cast<const uint8_t*>(in.data()), in.size());

  BytesReader reader(file);
  if (auto md = photo::ExtractPhotoMetaData(Context::Background(), item, platform, reader); md) {
    FUZZ_CHECK(md->FileSize == static_cast<uint32_t>(file.size()));
    checkRecord(*md);
  }
  BytesReader again(file);
  if (auto tags = photo::ExtractPhotoTags(again, LowerExtension(item.Name)); tags) {
    for (const std::string& t : *tags) FUZZ_CHECK(t.size() <= file.size());
  }
  return 0;
}
