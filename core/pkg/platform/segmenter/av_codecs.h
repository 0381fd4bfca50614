// Which video and audio codecs an MP4 byte stream holds, told from its sample descriptions.
//
// The walk reads box headers, the handler of each track and the sample-entry codes of "stsd";
// it seeks past everything else and never reads sample data. It only moves forward: a box
// smaller than its own header ends it with an error, so hostile bytes cannot make it loop.
// Stateless; the source is used by one thread at a time.
#pragma once

#include <string>

#include "utils/error.h"
#include "utils/reader.h"

namespace orvanta::platform::segmenter {

// Four-character sample-entry codes ("avc1", "hvc1", "mp4a", ...); empty when none was found.
struct AVCodecs {
  std::string video;
  std::string audio;
};

// "no av codecs found": the stream ended cleanly without any sample entry of a video or audio
// track. Tested by identity.
const Error& ErrNoAVCodecs();

// Rewinds src ("seek: ...") and walks its boxes: "moov", "trak", "mdia", "minf" and "stbl" are
// entered, "hdlr" gives the track's handler ("vide" or "soun"), "stsd" its first sample entry's
// code; the first track of each kind wins. Errors: ErrNoAVCodecs(), "invalid box size N for
// box %q" (a size below its header), "invalid sample entry size", and read or seek failures,
// including a box header cut off at the end of the stream.
Result<AVCodecs> DetectAVCodecsLoose(ReadSeeker& src);

}  // namespace orvanta::platform::segmenter
