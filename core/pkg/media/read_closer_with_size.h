// The one contract through which originals and representations are read, so that a plain file
// and a member of a zip archive look alike to the rest of the system.
//
// Ownership: whoever obtains a reader closes or releases it; destroying a reader also frees what
// it holds. A reader is used by one thread at a time. A reader that can seek in place (a file)
// also implements ReadSeeker (utils/reader.h): find out with dynamic_cast<ReadSeeker*>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "utils/error.h"
#include "utils/reader.h"

namespace orvanta::media {

class ReadCloserWithSize : public virtual Reader {
 public:
  ~ReadCloserWithSize() override;

  // Closes the underlying file or stream.
  virtual Error Close() = 0;
  // The next bytes; 0 at the end of the content.
  Result<size_t> Read(std::span<uint8_t> dst) override = 0;
  // Frees everything the reader holds (for temporary copies: deletes them); called by the owner
  // when it is done with the source.
  virtual Error Release() = 0;
  // Starts reading again from the first byte.
  virtual Error Reset() = 0;
  // The total size of the content in bytes; never fails: a negative value means unknown.
  virtual int64_t Size() = 0;
};

}  // namespace orvanta::media
