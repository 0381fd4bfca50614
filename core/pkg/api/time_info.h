// Capture times in metadata records: whole seconds since 1900-01-01 00:00:00 UTC (Epoch())
// and the zone offset in seconds east of UTC. Pure functions.
#pragma once

#include <optional>

#include "protobuf/sync/metadata.pb.h"
#include "utils/time.h"

namespace orvanta::api {

// No message when t is not a valid timestamp (the zero time, or a year before 1900 in t's own
// zone). Otherwise the seconds from the epoch, truncated toward zero through a double (so a
// fraction within a fraction of a microsecond of the next second counts as that second),
// saturating at 9,223,372,036 (2192-04-10 23:47:16 UTC). A time in 1900 of its own zone but
// before the epoch in UTC gives a negative count, stored as its 64-bit two's complement.
std::optional<::protobuf::TimeInfo> EncodeTimeInfo(const Time& t);

// The zero time for no message; otherwise the epoch plus the seconds read as a signed 64-bit
// count (so the two's complement of a small negative count reads back as that count), shown at
// the message's offset. Counts beyond +-9,223,372,036 seconds saturate there, as the encoder
// does. An offset of 24 hours or more either way is not a zone: the time is shown in UTC. A time
// that EncodeTimeInfo would leave out (before 1900 in its zone) reads as the zero time, so
// decoding what was encoded from a decoded time gives that time again.
Time DecodeTimeInfo(const ::protobuf::TimeInfo* info);

}  // namespace orvanta::api
