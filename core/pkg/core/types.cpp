/*
 * Builds the display texts of the host records, takes an album's own name and read-only flag from
 * stored values, and removes temporary share copies.
 */
#include "core/types.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "utils/human.h"

namespace orvanta::core {

std::string VersionInfo::String() const {
  return fmt::format("Version: {}, Commit: {}, BuildTime: {}, ToolchainVersion: {}", Version, Commit, BuildTime,
                     ToolchainVersion);
}

std::string MediaInfo::String() const {
  return fmt::format("Photos: {}, Videos: {}, Live: {}, NotUploaded: {}", Photos, Videos, LivePhotos, NotUploaded);
}

std::string GPSCoordinates::FormattedString() const { return FormatLatLong(Lat, Long); }

void ShareableFile::Finish() const {
  if (!shouldDelete) return;
  // The error_code overload reports a filesystem failure here instead of throwing it.
  std::error_code ignored;
  std::filesystem::remove(Path, ignored);
}

std::string CollectionName(std::string_view fullName) {
  static constexpr std::string_view kSeparator = "|||";
  // The rightmost match counts: in "a||||b" it starts at index 2, so the name is "b", not "|b".
  size_t at = fullName.rfind(kSeparator);
  if (at == std::string_view::npos) return std::string(fullName);
  return std::string(fullName.substr(at + kSeparator.size()));
}

bool CollectionReadOnly(const std::optional<int64_t>& permission) { return permission.has_value() && *permission == 0; }

}  // namespace orvanta::core
