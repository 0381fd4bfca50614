// The one byte-string type: keys, hashes, sealed values, blobs.
#pragma once

#include <cstdint>
#include <vector>

namespace orvanta {

using Bytes = std::vector<uint8_t>;

}  // namespace orvanta
