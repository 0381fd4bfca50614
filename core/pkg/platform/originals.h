// Opening the original of a local reference: a file path, or an archive path into a zip
// archive (platform/zip_reader.h).
#pragma once

#include <memory>
#include <string>

#include "media/read_closer_with_size.h"
#include "utils/error.h"

namespace orvanta::platform {

// A ZipFileReader when the reference names an archive member (IsArchiveMember), else a PathReadCloserSizer; the
// opening error unchanged. The caller owns the reader.
Result<std::unique_ptr<media::ReadCloserWithSize>> OpenOriginal(const std::string& reference);

}  // namespace orvanta::platform
