// The process-wide set-up of exiv2, shared by every reader of EXIF, IPTC and XMP here.
#pragma once

namespace orvanta::platform {

// Once per process, before exiv2 is first used: the XMP toolkit with a lock (so packets may be
// parsed on several threads at once), exiv2's own log muted, and ISO base media files (HEIF,
// AVIF) enabled. Safe to call from any thread, any number of times.
void InitExiv2();

}  // namespace orvanta::platform
