// The host's record of one library medium (MediaItem of core/types.h), made from the library
// record. The core's own item mapping (display address, account from the repository) and the
// observer hub build on this function.
//
// Pure functions over their arguments; safe from any thread (Translations locks itself).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/types.h"
#include "utils/error.h"

namespace orvanta::db {
struct Medium;
}
namespace orvanta::i18n {
class Translations;
}

namespace orvanta::core {

// The item of `medium`, with `url` as its Url (the system's name, lower-camel):
// - a video (type 1) has its stored metadata decoded; when that fails the mapping fails with
//   "failed to get video metadata id: <id>: <cause>". Its Duration is formatDuration of the
//   video details' length; a video without metadata or details, and every other type, has none;
// - GridGroup is the capture time's month name (translations' FormatMonth) and year, "%s %d",
//   and Timestamp the capture time in RFC 3339 with up to nine fraction digits, trailing zeros
//   dropped; both read the time in its stored offset and are empty without a capture time;
// - OwnedByMe when the medium has no owner or `accountId` owns it; Liked and Hidden when stored
//   as 1; Size the local size or 0; ErrorMessage and LocalReference empty when not stored.
Result<MediaItem> mapMedium(const i18n::Translations& translations, std::string_view url, int64_t accountId,
                            const db::Medium& medium);

// A length in seconds as "mm:ss": rounded once to whole seconds (halves up), minutes and seconds
// taken from that count, minutes not wrapped into hours ("62:05" for 3725 s). A negative or
// non-finite length counts as 0. The system's name, lower-camel.
std::string formatDuration(double seconds);

}  // namespace orvanta::core
