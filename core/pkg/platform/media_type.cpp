#include "platform/media_type.h"

#include <array>
#include <span>

#include "platform/types.h"
#include "utils/text.h"

namespace orvanta::platform {
namespace {

constexpr std::array<std::string_view, 14> kImageExtensions = {
    "jpg", "jpeg", "png", "gif", "heic", "webp", "heif", "heifs", "heics", "avci", "avcs", "hif", "tiff", "tif"};
constexpr std::array<std::string_view, 8> kVideoExtensions = {"mp4", "mov", "avi", "3gp", "mpg", "mpeg", "webm", "mkv"};

constexpr size_t kLongestExtension = 5;

// Whether the text after the path's last dot, lower-cased, is one of the extensions. The walk
// calls this for every file, so it neither allocates nor scans more than the last few bytes.
bool endsInExtension(std::string_view path, std::span<const std::string_view> extensions) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = path.substr(dot + 1);
  if (ext.empty() || ext.size() > kLongestExtension) return false;
  char lower[kLongestExtension];
  for (size_t i = 0; i < ext.size(); i++) {
    char c = ext[i];
    lower[i] = LowerAscii(c);
  }
  std::string_view folded(lower, ext.size());
  for (std::string_view e : extensions) {
    if (e == folded) return true;
  }
  return false;
}

}  // namespace

std::span<const std::string_view> ImageExtensions() { return kImageExtensions; }
std::span<const std::string_view> VideoExtensions() { return kVideoExtensions; }

bool IsImagePath(std::string_view path) { return endsInExtension(path, kImageExtensions); }
bool IsVideoPath(std::string_view path) { return endsInExtension(path, kVideoExtensions); }

int MediaType(std::string_view path) {
  if (IsImagePath(path)) return kMediaTypePhoto;
  if (IsVideoPath(path)) return kMediaTypeVideo;
  return kMediaTypeUnsupported;
}

}  // namespace orvanta::platform
