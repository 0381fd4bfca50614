// The texts of a medium's details panel (MediaMetaData of core/types.h), made from its decoded
// metadata record or, for a file that is registered but not imported yet, from what the platform
// knows about the file. MediaArea::GetMetaData (core/media/media_area.h) answers them for a library
// medium.
//
// Pure functions over their arguments; safe from any thread (Translations locks itself). Texts
// follow the language selected in the Translations at the time of the call.
#pragma once

#include <string>

#include "core/types.h"

namespace orvanta::api {
struct MediaMetaData;
}
namespace orvanta::i18n {
class Translations;
}
namespace orvanta::platform {
struct LocalMediaItem;
}

namespace orvanta::core {

// The details of a metadata record (the system's name):
// - SizeBytes the file size, SizeHuman its FormatBytes text, Name the file name;
// - Dimensions "<width>x<height>", always ("0x0" for a record without them);
// - Date, WeekDay, Time and TimeZone of the capture time in the offset it carries: FormatDate,
//   FormatWeekday, FormatTime and "UTC" with the offset as "+hh:mm" ("UTC+00:00" for UTC);
// - GPSCoordinates the record's position, when it has one;
// - Camera maker, one blank, model, when the record has device information (either may be
//   empty), else empty;
// - CaptureDetails, for a photo (the record has photo details) the parts present joined by
//   " | ": formatAperture (above 0), formatExposure (above 0), formatFocalLength (above 0),
//   "ISO <n>" (not 0); else for a video the frame rate "%.1f fps" (above 0) and the length's
//   whole seconds as FormatDuration (above 0); else empty;
// - Description the description, empty when there is none.
MediaMetaData ConvertApiMetaData(const api::MediaMetaData& md, const i18n::Translations& translations);

// The details of a local file: size, name and the platform's camera text as they are;
// Dimensions "<width>x<height>" only when both are above 0, else empty; the four date texts
// (as ConvertApiMetaData's) of DateAdded read as RFC 3339, all empty when it does not parse; no
// position, capture details or description.
MediaMetaData convertLocalMediaItem(const platform::LocalMediaItem& item, const i18n::Translations& translations);

// "ƒ/<f-number>" with one decimal ("ƒ/2.8").
std::string formatAperture(float fNumber);
// An exposure time above 0: from 1 second "<seconds> s" with one decimal ("2.0 s"); below,
// "1/<n> s" with n the reciprocal rounded to the nearest whole number, halves up ("1/250 s").
std::string formatExposure(float seconds);
// "<millimetres> mm" with one decimal ("4.2 mm").
std::string formatFocalLength(float millimetres);

}  // namespace orvanta::core
