// Motion photos from a sync folder: the XMP walk and the scan for an embedded MP4 over any bytes
// give an error or an offset inside the file, so that the video they point at, from the offset to
// the end, is a non-empty part of the file; the codec walk over that part ends with a decision.
#include <cstdint>
#include <span>
#include <string_view>

#include "check.h"
#include "platform/motion_photo.h"
#include "utils/reader.h"

namespace {

using namespace orvanta;

void checkVideoAt(std::span<const uint8_t> file, int64_t offset, int64_t fileSize) {
  FUZZ_CHECK(offset >= 0 && offset < fileSize);
  if (offset >= static_cast<int64_t>(file.size())) return;
  BytesReader video(file.subspan(static_cast<size_t>(offset)));
  const int64_t length = static_cast<int64_t>(file.size()) - offset;
  platform::transcodeDecision d = platform::needsTranscoding(video, length);
  if (!d.transcode && !d.err) FUZZ_CHECK(length <= platform::kMaxUntranscodedVideoSize);
}

}  // namespace

// The first byte picks the file's extension and whether the size the callers pass is the real
// one or smaller (as for a file that shrank after it was measured); the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  const uint8_t pick = fuzz::TakeByte(in);
  static constexpr std::string_view kExtensions[] = {"jpg", "jpeg", "heic", "png"};
  const std::string_view extension = kExtensions[pick % std::size(kExtensions)];
  const std::span<const uint8_t> file(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  const int64_t fileSize = (pick & 0x80) ? static_cast<int64_t>(file.size() / 2) : static_cast<int64_t>(file.size());

  BytesReader src(file);
  if (auto offset = platform::motionPhotoVideoOffset(src, extension, fileSize); offset && *offset != -1) {
    checkVideoAt(file, *offset, fileSize);
  }
  src = BytesReader(file);
  if (auto xmp = platform::extractMotionPhotoOffsetGoogleXmp(src, extension, fileSize); xmp && xmp->offset != -1) {
    FUZZ_CHECK(xmp->offset >= 0 && xmp->offset < fileSize);
  }
  src = BytesReader(file);
  if (auto scanned = platform::extractMotionPhotoOffsetMp4HeaderFallback(src, fileSize); scanned && *scanned != -1) {
    FUZZ_CHECK(*scanned > 0 && *scanned < fileSize);
  }
  // The packet parser over the bytes as one packet: the items it lists point inside the file.
  if (auto packet = platform::parseMotionPhotoXMPPacket(file); packet) {
    if (auto at = platform::motionPhotoOffsetFromContainer(fileSize, packet->items); at && at->offset != -1) {
      FUZZ_CHECK(at->offset >= 0 && at->offset < fileSize);
    }
  }
  return 0;
}
