#include "media/read_closer_with_size.h"

namespace orvanta::media {

// Defined here so the vtable and type information are emitted once.
ReadCloserWithSize::~ReadCloserWithSize() = default;

}  // namespace orvanta::media
