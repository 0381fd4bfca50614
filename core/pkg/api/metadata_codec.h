// Conversion between MediaMetaData and the protobuf record "sync/metadata.proto".
//
// Encoding removes invalid UTF-8 from the name, device texts and description and writes an
// optional part exactly when the record has it; a capture time that is not valid is left out.
// Decoding keeps only the last path element of the name ("unnamed" when nothing usable is
// left), gives faces without a model 128 zeros and drops invalid UTF-8 from the description.
// MetadataCodec has no state: one instance serves every thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "api/metadata.h"
#include "utils/error.h"

namespace orvanta::api {

class MetadataCodec {
 public:
  // The proto3 bytes (empty for a photo record with nothing else set).
  Result<std::vector<uint8_t>> Encode(const MediaMetaData& md) const;
  // A new record; malformed bytes or invalid UTF-8 in a string field give the parser's error.
  Result<MediaMetaData> Decode(std::span<const uint8_t> data) const;
};

}  // namespace orvanta::api
