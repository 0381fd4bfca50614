// Media details: the details panel's texts of one medium, and one new capture time or position
// for many media at once.
#include "core/media_details.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/metadata.h"
#include "core/media/media_area.h"
#include "core/runtime/runtime.h"
#include "db/models.h"
#include "db/repo.h"
#include "i18n/translations.h"
#include "platform/platform.h"
#include "platform/types.h"
#include "utils/human.h"
#include "utils/measure_time.h"
#include "utils/time.h"

namespace orvanta::core {

namespace {

// Stands between parts only, so a single part such as "ƒ/2.8" gets no separator.
constexpr std::string_view kDetailSeparator = " | ";

// Date, weekday, time and zone of t, in the offset t carries.
void setDateTexts(MediaMetaData& out, const Time& t, const i18n::Translations& translations) {
  out.Date = translations.FormatDate(t);
  // ToCivil gives the calendar day in t's own offset. 23:30 on Sunday at -03:00 stays Sunday,
  // although it is already Monday in UTC.
  out.WeekDay = translations.FormatWeekday(t.ToCivil().weekday);
  out.Time = translations.FormatTime(t);
  out.TimeZone = "UTC" + t.OffsetText(false);
}

std::string joinParts(const std::vector<std::string>& parts) {
  return fmt::format("{}", fmt::join(parts, kDetailSeparator));
}

// A part whose value is zero counts as not recorded and drops out with its separator, so ISO 3200
// with 26 mm gives "26.0 mm | ISO 3200". With no values the result is the empty string.
std::string photoDetails(const api::PhotoMetaData& photo) {
  std::vector<std::string> parts;
  if (photo.Aperture > 0) parts.push_back(formatAperture(photo.Aperture));
  if (photo.ExposureTime > 0) parts.push_back(formatExposure(photo.ExposureTime));
  if (photo.FocalLength > 0) parts.push_back(formatFocalLength(photo.FocalLength));
  if (photo.IsoSpeed != 0) parts.push_back(fmt::format("ISO {}", photo.IsoSpeed));
  return joinParts(parts);
}

std::string videoDetails(const api::VideoMetaData& video) {
  std::vector<std::string> parts;
  if (video.Fps > 0) parts.push_back(fmt::format("{:.1f} fps", video.Fps));
  if (video.DurationInSeconds > 0) parts.push_back(FormatDuration(video.DurationInSeconds));
  return joinParts(parts);
}

bool present(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

}  // namespace

std::string formatAperture(float fNumber) { return fmt::format("ƒ/{:.1f}", fNumber); }

// Expects a positive value, which photoDetails checks before calling, because the reciprocal of
// zero is infinite. From one second up the text is in seconds; below that 0.004 becomes "1/250 s"
// and 0.4, with a reciprocal of 2.5, becomes "1/3 s".
std::string formatExposure(float seconds) {
  if (seconds >= 1) return fmt::format("{:.1f} s", seconds);
  // std::round takes halves away from zero, which for a positive reciprocal is upward. Kept a
  // floating-point value, so that a damaged tiny exposure cannot overflow an integer.
  return fmt::format("1/{:.0f} s", std::round(1.0f / seconds));
}

std::string formatFocalLength(float millimetres) { return fmt::format("{:.1f} mm", millimetres); }

// Size, dimensions and date are written even when the record leaves them at their defaults, so an
// empty record shows "0x0". Position, camera and capture details depend on their optional blocks.
MediaMetaData ConvertApiMetaData(const api::MediaMetaData& md, const i18n::Translations& translations) {
  MediaMetaData out;
  out.SizeBytes = md.FileSize;
  out.SizeHuman = FormatBytes(out.SizeBytes);
  out.Name = md.Name;
  out.Dimensions = fmt::format("{}x{}", md.Width, md.Height);
  setDateTexts(out, md.Timestamp, translations);
  if (md.GpsCoords) out.GPSCoordinates = GPSCoordinates{.Lat = md.GpsCoords->Latitude, .Long = md.GpsCoords->Longitude};
  if (md.Device) out.Camera = md.Device->Maker + " " + md.Device->Model;
  // The photo block is tested first, so a record that carries both blocks shows the photo's values
  // and none of the video's.
  if (md.PhotoMetaData) {
    out.CaptureDetails = photoDetails(*md.PhotoMetaData);
  } else if (md.VideoMetaData) {
    out.CaptureDetails = videoDetails(*md.VideoMetaData);
  }
  out.Description = md.Description.value_or("");
  return out;
}

// Leaves position, capture details and description unset, even when the item carries coordinates.
MediaMetaData convertLocalMediaItem(const platform::LocalMediaItem& item, const i18n::Translations& translations) {
  MediaMetaData out;
  out.SizeBytes = item.Size;
  out.SizeHuman = FormatBytes(item.Size);
  out.Name = item.Name;
  if (item.Width > 0 && item.Height > 0) out.Dimensions = fmt::format("{}x{}", item.Width, item.Height);
  // A date that is not RFC 3339, such as an empty one or one with a blank in place of the "T", is
  // no error here: the four date texts stay empty and the rest is still filled.
  if (Result<Time> added = Time::ParseRFC3339(item.DateAdded)) setDateTexts(out, *added, translations);
  out.Camera = item.Camera;
  return out;
}

// ---- The area's operations ----

std::optional<MediaMetaData> MediaArea::GetMetaData(int64_t id) {
  // An exception thrown inside, for instance by the platform lookup, ends as an empty result, and
  // later calls work as before.
  return rt.crashGuarded([&]() -> std::optional<MediaMetaData> {
    rt.logger.Debug("called GetMetaData", slog::Int64("id", id));
    // The lambda has three outcomes: a filled pointer, a null pointer when there is nothing to
    // show, and a failure. Keeping the last two apart lets the timing log report a failure only
    // for a lookup that went wrong.
    auto details = MeasureDurationR(rt.logger, "GetMetaData", [&]() -> Result<std::shared_ptr<MediaMetaData>> {
      std::optional<db::Medium> medium = rt.repo->FindMediaById(Context::Background(), id);
      if (!medium) return std::shared_ptr<MediaMetaData>();
      // No bytes (a registered file stores an empty text) and bytes that do not decode count as
      // no record: the file may still tell something.
      if (medium->MetaData && !medium->MetaData->empty()) {
        // Two layers must hold: the decoding succeeded and it yielded a record. Otherwise control
        // falls through to the local file.
        if (auto stored = medium->GetMetaData(); stored && *stored) {
          return std::make_shared<MediaMetaData>(ConvertApiMetaData(**stored, *rt.translations));
        }
      }
      if (!present(medium->LocalReference)) return std::shared_ptr<MediaMetaData>();
      const std::string& reference = *medium->LocalReference;
      Result<platform::LocalMediaItem> item = rt.systemInterface->LocalMediaItem(reference);
      // An item without a reference counts as not found, just like a failed lookup.
      if (!item || item->LocalReference.empty()) {
        rt.logger.Error("failed to fetch local item for metadata", slog::String("localReference", reference));
        if (!item) return Fail(item.error());
        return Fail(Errorf("no local media item for {}", reference));
      }
      return std::make_shared<MediaMetaData>(convertLocalMediaItem(*item, *rt.translations));
    });
    // Here a failure and a null pointer become the same empty answer for the caller.
    if (!details || !*details) return std::nullopt;
    return **details;
  });
}

Error MediaArea::BulkEditMetadata(const CoreContext& ctx, const IDList& ids,
                                  const std::optional<GPSCoordinates>& position,
                                  const std::optional<std::string>& captureTime) {
  std::vector<int64_t> list;
  // A negative size would turn into a huge number when cast to size_t, so it is clamped to zero
  // first.
  list.reserve(static_cast<size_t>(std::max<int64_t>(ids.Size(), 0)));
  for (int64_t i = 0; i < ids.Size(); ++i) list.push_back(ids.Get(i));
  rt.logger.Debug("called BulkEditMetadata", slog::Int64("count", static_cast<int64_t>(list.size())));
  return MeasureDurationE(rt.logger, "BulkEditMetadata", [&]() -> Error {
    std::optional<api::GpsCoordinates> coordinates;
    if (position) coordinates = api::GpsCoordinates{.Latitude = position->Lat, .Longitude = position->Long};
    std::optional<Time> time;
    // A missing and an empty text both mean that the capture time stays. Parsing comes before the
    // repository call, so a malformed time changes nothing, not even a valid position.
    if (captureTime && !captureTime->empty()) {
      Result<Time> parsed = Time::ParseRFC3339(*captureTime);
      if (!parsed) return Wrap(parsed.error(), "failed to parse timestamp");
      time = *parsed;
    }
    if (Error err = rt.repo->BulkUpdateMetadata(ctx, list, time, coordinates)) {
      return Wrap(err, "failed to bulk update metadata");
    }
    // Must follow the successful update, because the index run builds the date labels from the
    // stored capture times.
    startIndex_(ctx);
    return {};
  });
}

}  // namespace orvanta::core
