// Which files are photos and videos, by extension. The folder walk, the sidecar search and the
// Takeout import use these same lists. Stateless and safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace orvanta::platform {

// The extensions, lower-case and without the dot. AVIF and BMP are not among them.
std::span<const std::string_view> ImageExtensions();  // jpg jpeg png gif heic webp heif heifs heics avci avcs hif tiff tif
std::span<const std::string_view> VideoExtensions();  // mp4 mov avi 3gp mpg mpeg webm mkv

// Whether the path, in any letter case, ends in a dot and one of the extensions (".jpg" alone
// counts; "jpg" without the dot does not).
bool IsImagePath(std::string_view path);
bool IsVideoPath(std::string_view path);

// 0 for an image extension, 1 for a video extension, -1 for anything else.
int MediaType(std::string_view path);

}  // namespace orvanta::platform
