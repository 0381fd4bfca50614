// Writing MP4 (ISO base media) boxes: a writer that appends big-endian fields to a byte buffer
// and fills in each box's size when the box is closed, and the boxes the segmenter writes with
// the values it gives them (everything else at its default: times 0, reserved fields 0).
//
// A BoxWriter is used by one thread at a time. Sizes are 32-bit: a box that would reach 4 GiB
// is a broken invariant (the segmenter keeps sample data out of the buffer).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/segmenter/mp4.h"

namespace orvanta::platform::segmenter::mp4 {

inline constexpr std::array<int32_t, 9> kIdentityMatrix = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

class BoxWriter {
 public:
  // Starts a box at the end of the buffer and returns its mark for Close. The type has four
  // characters.
  size_t Open(std::string_view type);
  // A full box: the header, then the version and the 24-bit flags.
  size_t OpenFull(std::string_view type, uint8_t version, uint32_t flags);
  // Writes the size of the box started at mark, which now ends at the end of the buffer.
  void Close(size_t mark);

  void U8(uint8_t v) { buf_.push_back(v); }
  void U16(uint16_t v);
  void U32(uint32_t v);
  void U64(uint64_t v);
  void Text4(std::string_view fourcc);
  void Raw(std::span<const uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  void Zeros(size_t n) { buf_.insert(buf_.end(), n, 0); }
  // Overwrites four bytes written earlier at offset at.
  void PatchU32(size_t at, uint32_t v);

  size_t Size() const { return buf_.size(); }
  std::span<const uint8_t> Bytes() const { return buf_; }
  std::vector<uint8_t> Take() { return std::move(buf_); }

 private:
  std::vector<uint8_t> buf_;
};

// "ftyp" or "styp".
void WriteFileType(BoxWriter& w, std::string_view type, const Ftyp& f);

// The values of a "mvhd" as written (version 0, rate 1.0, volume 1.0).
struct MvhdBox {
  uint32_t timescale = 0;
  uint32_t duration = 0;
  uint32_t nextTrackID = 1;
};
void WriteMvhd(BoxWriter& w, const MvhdBox& b);

// The values of a "tkhd" as written; version 1 has 64-bit times and duration.
struct TkhdBox {
  uint8_t version = 0;
  uint32_t flags = 7;  // enabled, in movie, in preview
  uint32_t trackID = 0;
  uint64_t duration = 0;
  uint16_t volume = 0;  // 8.8 fixed point
  std::array<int32_t, 9> matrix = kIdentityMatrix;
  uint32_t width = 0;   // 16.16 fixed point
  uint32_t height = 0;  // 16.16 fixed point
};
void WriteTkhd(BoxWriter& w, const TkhdBox& b);

// "mdhd" version 0 with duration 0. The language is packed from three letters; any other text
// is written as "und".
void WriteMdhd(BoxWriter& w, uint32_t timescale, std::string_view language);

// "hdlr" with a handler type ("vide", "soun") and a name.
void WriteHdlr(BoxWriter& w, std::string_view handlerType, std::string_view name);

// A full box with flags 0 that holds one value: version 0 and 32 bits, or version 1 and 64 bits
// when the value needs more.
void WriteVersionedValue(BoxWriter& w, std::string_view type, uint64_t value);

// "mehd": version 0, or 1 when the duration needs more than 32 bits.
void WriteMehd(BoxWriter& w, uint64_t fragmentDuration);

// "trex" with the default sample description index 1 and no other defaults.
void WriteTrex(BoxWriter& w, uint32_t trackID);

// "edts" holding an "elst" with the entries: version 0, or 1 when a duration or media time needs
// more than 32 bits.
void WriteEdts(BoxWriter& w, const std::vector<ElstEntry>& entries);

}  // namespace orvanta::platform::segmenter::mp4
