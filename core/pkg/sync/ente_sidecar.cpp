/*
 * Finds the JSON metadata file that belongs to a local media file and merges it into the record
 * being imported. Reading is lenient: each reader gets a value, a destination, a dotted field name
 * and a shared Problems list, and a value it cannot use is reported there while the destination
 * keeps its content. ReadEnteMediaItem returns the list as one error, and checkForEnteMetadata
 * lets that error block only the capture time, not the position or description.
 */
#include "sync/ente_sidecar.h"

#include <sys/stat.h>

#include <charconv>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/json_file.h"
#include "utils/slog.h"
#include "utils/text.h"

namespace orvanta::sync {
namespace {

using json = nlohmann::json;

// Collects the problems of one read; each names the field it skipped.
class Problems {
 public:
  void Add(std::string_view field, std::string_view text) {
    errs_.push_back(Error(fmt::format("{}: {}", field, text)));
  }
  // Names the JSON kind that was found: a bare number as timestamp gives
  // "EnteMediaItem.creationTime.timestamp: cannot read number as a quoted integer".
  void TypeError(std::string_view field, const json& v, std::string_view want) {
    Add(field, fmt::format("cannot read {} as {}", v.type_name(), want));
  }
  // This becomes the result of the read, so a single added problem, even in a field that is not
  // used, keeps the creation time from being applied.
  Error Joined() const { return JoinErrors(errs_); }

 private:
  std::vector<Error> errs_;
};

// The member whose key is `key`, else the first whose key equals it without regard to ASCII
// case; null when there is none.
const json* member(const json& object, std::string_view key) {
  // The exact key wins wherever it stands. The returned pointer refers into `object` and is valid
  // only as long as that value lives.
  if (auto it = object.find(key); it != object.end()) return &*it;
  // nlohmann::json keeps its keys sorted, so among several spellings the first in byte order is
  // taken: "TITLE" before "Title".
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFoldAscii(it.key(), key)) return &*it;
  }
  return nullptr;
}

void readString(const json& v, std::string& out, std::string_view field, Problems& problems) {
  if (v.is_null()) return;
  if (!v.is_string()) return problems.TypeError(field, v, "string");
  out = v.get_ref<const std::string&>();
}

void readNumber(const json& v, double& out, std::string_view field, Problems& problems) {
  if (v.is_null()) return;
  // Accepts integers as well as fractions, so a latitude written as 52 is read as 52.0.
  if (!v.is_number()) return problems.TypeError(field, v, "number");
  out = v.get<double>();
}

// Seconds written as a JSON string of decimal digits, with an optional leading "-".
void readQuotedSeconds(const json& v, int64_t& out, std::string_view field, Problems& problems) {
  if (v.is_null()) return;
  if (!v.is_string()) return problems.TypeError(field, v, "a quoted integer");
  const std::string& s = v.get_ref<const std::string&>();
  int64_t n = 0;
  // from_chars ignores the locale and accepts neither leading spaces nor a "+", so " 17" and "+17"
  // are refused below.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Asked before the general check, which would also catch this case but report it as not decimal.
  if (ec == std::errc::result_out_of_range) return problems.Add(field, "integer out of the 64-bit range");
  // Parsing stops at the first character that is not a digit without calling it an error: "12a"
  // gives 12 with `end` at the "a", so only the comparison with the end of the text refuses it.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return problems.Add(field, "not a decimal integer");
  out = n;
}

void readTimestamp(const json& v, EnteTimestampDisplay& out, std::string_view field, Problems& problems) {
  if (v.is_null()) return;
  if (!v.is_object()) return problems.TypeError(field, v, "EnteTimestampDisplay");
  // A missing member is not a problem, and a bad one does not keep the other from being read.
  if (const json* t = member(v, "timestamp"))
    readQuotedSeconds(*t, out.Timestamp, fmt::format("{}.timestamp", field), problems);
  if (const json* f = member(v, "formatted"))
    readString(*f, out.Formatted, fmt::format("{}.formatted", field), problems);
}

void readGeoData(const json& v, EnteGeoData& out, std::string_view field, Problems& problems) {
  if (v.is_null()) return;
  if (!v.is_object()) return problems.TypeError(field, v, "EnteGeoData");
  if (const json* lat = member(v, "latitude"))
    readNumber(*lat, out.Latitude, fmt::format("{}.latitude", field), problems);
  if (const json* lng = member(v, "longitude"))
    readNumber(*lng, out.Longitude, fmt::format("{}.longitude", field), problems);
}

void readDescription(const json& v, std::optional<std::string>& out, std::string_view field, Problems& problems) {
  // Unlike the other readers, null clears the field here, since an optional can hold "no
  // description".
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (!v.is_string()) return problems.TypeError(field, v, "string");
  out = v.get_ref<const std::string&>();
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts as one; any failure of stat counts
  // as no folder.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Time EnteTimestampDisplay::ToTime() const {
  // Also covers a file without a creation time, where the field keeps its default of 0.
  if (Timestamp <= 0) return Time();
  return Time::Unix(Timestamp);
}

Error ReadEnteMediaItem(const std::string& path, EnteMediaItem& item) {
  auto value = ReadJsonValueFromFile(path);
  if (!value) return value.error();
  if (!value->is_object()) {
    // A file holding just null counts as read without problems and leaves the item unchanged.
    if (value->is_null()) return {};
    return Errorf("EnteMediaItem: cannot read {} as EnteMediaItem", value->type_name());
  }
  Problems problems;
  if (const json* v = member(*value, "title")) readString(*v, item.Title, "EnteMediaItem.title", problems);
  if (const json* v = member(*value, "creationTime")) {
    readTimestamp(*v, item.CreationTime, "EnteMediaItem.creationTime", problems);
  }
  if (const json* v = member(*value, "modificationTime")) {
    readTimestamp(*v, item.ModificationTime, "EnteMediaItem.modificationTime", problems);
  }
  if (const json* v = member(*value, "geoData")) readGeoData(*v, item.GeoData, "EnteMediaItem.geoData", problems);
  if (const json* v = member(*value, "description")) {
    readDescription(*v, item.Description, "EnteMediaItem.description", problems);
  }
  return problems.Joined();
}

void checkForEnteMetadata(const platform::LocalMediaItem& item, api::MediaMetaData& metadata) {
  std::string_view reference = item.LocalReference;
  while (reference.size() > 1 && reference.back() == '/') reference.remove_suffix(1);
  // "/photos/a.jpg" leads to "/photos/metadata/a.jpg.json". A bare "a.jpg" has no folder part and
  // looks in "metadata" under the working directory.
  const size_t slash = reference.rfind('/');
  const std::string_view fileName = slash == std::string_view::npos ? reference : reference.substr(slash + 1);
  const std::string folder = slash == std::string_view::npos ? std::string("metadata")
                                                             : fmt::format("{}/metadata", reference.substr(0, slash));
  // The name is empty when the reference is empty or only slashes, as the trimming above keeps the
  // last one.
  if (fileName.empty() || !isDirectory(folder)) return;
  const std::string path = fmt::format("{}/{}.json", folder, fileName);
  if (!isRegularFile(path)) return;

  EnteMediaItem sidecar;
  const Error readErr = ReadEnteMediaItem(path, sidecar);
  const slog::Logger log = slog::Default();
  if (!readErr) {
    const Time created = sidecar.CreationTime.ToTime();
    // The earlier time wins: a record dated 1500000000 keeps its time against a creation time of
    // 1600000000, and an equal time changes nothing.
    if (!created.IsZero() && (metadata.Timestamp.IsZero() || created.Before(metadata.Timestamp))) {
      metadata.Timestamp = created;
      if (log.Enabled(slog::LevelDebug)) log.Debug("Using ente timestamp for " + item.Name);
    }
  }
  // Zero is the default of both fields and means not given, so latitude 0 with longitude 10 sets
  // nothing. A position already in the record is kept.
  if (!metadata.GpsCoords && sidecar.GeoData.Latitude != 0 && sidecar.GeoData.Longitude != 0) {
    metadata.GpsCoords = api::GpsCoordinates{sidecar.GeoData.Latitude, sidecar.GeoData.Longitude};
    if (log.Enabled(slog::LevelDebug)) log.Debug("Using ente gps coordinates for " + item.Name);
  }
  if (sidecar.Description && !sidecar.Description->empty()) {
    // Replaces a description the record already has. substr stops at the end of a shorter text, so
    // no length check is needed.
    metadata.Description = sidecar.Description->substr(0, kEnteMaxDescriptionBytes);
  }
}

}  // namespace orvanta::sync
