// Turning a transcoded MP4 rendition into HLS segment files, with the source's video rotation
// kept.
//
// The segment writer gives every track header the identity matrix; SplitMP4ToFMP4 then copies
// the 36-byte matrix of the source's first video track header over that of the initialization
// segment, in place, walking raw box headers of both files. The first video "trak" of the first
// "moov" decides in both.
//
// Stateless; the source is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/segmenter/segmenter.h"
#include "utils/error.h"
#include "utils/reader.h"

namespace orvanta::platform::segmenter {

// Creates the folder at prefix with its parents (0700) when missing, cuts src with
// RunWithLogger and the process's logger into files named after prefix (they lie beside that
// folder), and patches the initialization segment's video matrix from src. Errors of each step
// are returned unchanged; segment files already written stay (the caller removes them). The
// sizes listed are those written: the patch changes no size.
Result<std::vector<Segment>> SplitMP4ToFMP4(ReadSeeker& src, const std::string& prefix, int64_t segmentDurationMs);

// Copies the source's video matrix over the one of the initialization segment at initPath,
// which must exist. Errors: "source: ...", "read src matrix: ...", "open init: ...",
// "init: ...", "write init matrix: ...", each wrapping the causes below.
Error PatchInitVideoMatrixFromSource(ReadSeeker& src, const std::string& initPath);

// The header of one box as read from the file.
struct boxHeader {
  uint64_t size = 0;  // the whole box as stored; 0: up to the end of the file
  std::string typ;
  int64_t headLen = 0;   // 8, or 16 with a 64-bit size
  int64_t startPos = 0;  // offset of the box's first byte
};

// Reads a box header at the current position. A clean end of src is ErrEOF(); other read
// errors pass through. A size below its header (other than 0) is "invalid box size N for box
// %q", so that a walk always moves forward.
Result<boxHeader> readBoxHeader(ReadSeeker& src);

// Seeks past the box: to startPos + size, or to the end of src when size is 0.
Error skipBox(ReadSeeker& src, const boxHeader& h);

// Reads exactly length bytes at offset.
Result<std::vector<uint8_t>> readAt(ReadSeeker& src, int64_t offset, size_t length);

// The file offset of the matrix in the first video "tkhd" of the first "moov": payload offset
// 40 for version 0, 52 for version 1. Rewinds src first. Errors: "no moov found", "no video
// trak in moov", "tkhd too small for matrix", and read or seek failures.
Result<int64_t> findVideoTkhdMatrixOffset(ReadSeeker& src);

}  // namespace orvanta::platform::segmenter
