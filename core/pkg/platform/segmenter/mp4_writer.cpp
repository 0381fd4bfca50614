/*
 * Builds MP4 boxes in a growing byte buffer, with numbers in big-endian order. Open appends a
 * header with size 0 and returns its offset, the fields and child boxes follow, and Close patches
 * the real size in at that offset. Boxes nest by nesting these pairs, with the inner one closed
 * first. The free functions each append one complete box this way, so their output lands inside
 * whichever box the caller has open.
 */
#include "platform/segmenter/mp4_writer.h"

#include <algorithm>

#include <limits>
#include <stdexcept>

namespace orvanta::platform::segmenter::mp4 {

size_t BoxWriter::Open(std::string_view type) {
  size_t mark = buf_.size();
  // Placeholder for the size, which is known only at Close.
  U32(0);
  Text4(type);
  return mark;
}

size_t BoxWriter::OpenFull(std::string_view type, uint8_t version, uint32_t flags) {
  size_t mark = Open(type);
  // The mask keeps stray high bits of the flags out of the version byte.
  U32((uint32_t{version} << 24) | (flags & 0xFFFFFF));
  return mark;
}

void BoxWriter::Close(size_t mark) {
  // Counts from the size field itself to the end of the buffer, so header and children are
  // included. A box closed late would also take in whatever was appended after it.
  size_t size = buf_.size() - mark;
  if (size > std::numeric_limits<uint32_t>::max()) throw std::length_error("box of 4 GiB or more");
  PatchU32(mark, static_cast<uint32_t>(size));
}

void BoxWriter::U16(uint16_t v) {
  buf_.push_back(static_cast<uint8_t>(v >> 8));
  buf_.push_back(static_cast<uint8_t>(v));
}

void BoxWriter::U32(uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) buf_.push_back(static_cast<uint8_t>(v >> s));
}

void BoxWriter::U64(uint64_t v) {
  U32(static_cast<uint32_t>(v >> 32));
  U32(static_cast<uint32_t>(v));
}

void BoxWriter::Text4(std::string_view fourcc) {
  // A shorter or longer code would shift all the fields behind it.
  if (fourcc.size() != 4) throw std::invalid_argument("four-character code of another length");
  buf_.insert(buf_.end(), fourcc.begin(), fourcc.end());
}

void BoxWriter::PatchU32(size_t at, uint32_t v) {
  if (at + 4 > buf_.size()) throw std::out_of_range("patch past the written bytes");
  for (int i = 0; i < 4; ++i) buf_[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void WriteFileType(BoxWriter& w, std::string_view type, const Ftyp& f) {
  size_t box = w.Open(type);
  w.Text4(f.majorBrand);
  w.U32(f.minorVersion);
  for (const std::string& brand : f.compatibleBrands) w.Text4(brand);
  w.Close(box);
}

namespace {

void writeMatrix(BoxWriter& w, const std::array<int32_t, 9>& m) {
  for (int32_t v : m) w.U32(static_cast<uint32_t>(v));
}

}  // namespace

void WriteMvhd(BoxWriter& w, const MvhdBox& b) {
  size_t box = w.OpenFull("mvhd", 0, 0);
  w.U32(0);  // creation time
  w.U32(0);  // modification time
  w.U32(b.timescale);
  // The duration field has 32 bits because the box is written as version 0.
  w.U32(b.duration);
  w.U32(0x00010000);  // rate 1.0
  w.U16(0x0100);      // volume 1.0
  w.Zeros(2 + 8);     // reserved
  writeMatrix(w, kIdentityMatrix);
  w.Zeros(24);  // pre-defined
  w.U32(b.nextTrackID);
  w.Close(box);
}

void WriteTkhd(BoxWriter& w, const TkhdBox& b) {
  size_t box = w.OpenFull("tkhd", b.version, b.flags);
  if (b.version == 1) {
    w.U64(0);  // creation time
    w.U64(0);  // modification time
    w.U32(b.trackID);
    w.U32(0);  // reserved
    w.U64(b.duration);
  } else {
    w.U32(0);
    w.U32(0);
    w.U32(b.trackID);
    w.U32(0);
    // Version 0 keeps only the low 32 bits, so a caller with a longer duration has to set version
    // 1.
    w.U32(static_cast<uint32_t>(b.duration));
  }
  w.Zeros(8);  // reserved
  w.U16(0);    // layer
  w.U16(0);    // alternate group
  w.U16(b.volume);
  w.U16(0);  // reserved
  writeMatrix(w, b.matrix);
  w.U32(b.width);
  w.U32(b.height);
  w.Close(box);
}

void WriteMdhd(BoxWriter& w, uint32_t timescale, std::string_view language) {
  size_t box = w.OpenFull("mdhd", 0, 0);
  w.U32(0);
  w.U32(0);
  w.U32(timescale);
  w.U32(0);  // duration
  // The packed form has room for exactly three letters from 'a' to 'z'; other lengths, capitals
  // and digits fall back to "und".
  bool packs = language.size() == 3;
  for (char c : language) packs = packs && c >= 'a' && c <= 'z';
  std::string_view lang = packs ? language : "und";
  uint16_t packed = 0;
  // Each letter becomes 1 to 26 in five bits, the first one highest. "und" is 21, 14 and 4, which
  // packs to 0x55C4.
  for (char c : lang) packed = static_cast<uint16_t>((packed << 5) | ((c - 0x60) & 0x1F));
  w.U16(packed);
  w.U16(0);  // pre-defined
  w.Close(box);
}

void WriteHdlr(BoxWriter& w, std::string_view handlerType, std::string_view name) {
  size_t box = w.OpenFull("hdlr", 0, 0);
  w.U32(0);  // pre-defined
  w.Text4(handlerType);
  w.Zeros(12);  // reserved
  w.Raw(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  // The name is read up to a zero byte, which the string view does not bring along.
  w.U8(0);
  w.Close(box);
}

void WriteVersionedValue(BoxWriter& w, std::string_view type, uint64_t value) {
  // 4294967295 still fits version 0; the next higher value switches to version 1.
  bool wide = value > std::numeric_limits<uint32_t>::max();
  size_t box = w.OpenFull(type, wide ? 1 : 0, 0);
  if (wide) {
    w.U64(value);
  } else {
    w.U32(static_cast<uint32_t>(value));
  }
  w.Close(box);
}

void WriteMehd(BoxWriter& w, uint64_t fragmentDuration) { WriteVersionedValue(w, "mehd", fragmentDuration); }

void WriteTrex(BoxWriter& w, uint32_t trackID) {
  size_t box = w.OpenFull("trex", 0, 0);
  w.U32(trackID);
  w.U32(1);  // default sample description index
  // The zeros have no effect on samples whose run states its own duration, size and flags, as the
  // segments' "trun" boxes do.
  w.U32(0);  // default duration
  w.U32(0);  // default size
  w.U32(0);  // default flags
  w.Close(box);
}

void WriteEdts(BoxWriter& w, const std::vector<ElstEntry>& entries) {
  // The version applies to the whole box, so one entry that needs 64 bits widens them all. The
  // media time is tested as a signed number: -1, an empty edit, fits version 0.
  const bool wide = std::any_of(entries.begin(), entries.end(), [](const ElstEntry& e) {
    return e.segmentDuration > std::numeric_limits<uint32_t>::max() ||
           e.mediaTime < std::numeric_limits<int32_t>::min() || e.mediaTime > std::numeric_limits<int32_t>::max();
  });
  size_t edts = w.Open("edts");
  size_t elst = w.OpenFull("elst", wide ? 1 : 0, 0);
  w.U32(static_cast<uint32_t>(entries.size()));
  for (const ElstEntry& e : entries) {
    if (wide) {
      w.U64(e.segmentDuration);
      w.U64(static_cast<uint64_t>(e.mediaTime));
    } else {
      w.U32(static_cast<uint32_t>(e.segmentDuration));
      // Narrowing through the signed type keeps -1 as 0xFFFFFFFF.
      w.U32(static_cast<uint32_t>(static_cast<int32_t>(e.mediaTime)));
    }
    w.U16(static_cast<uint16_t>(e.rateInteger));
    w.U16(static_cast<uint16_t>(e.rateFraction));
  }
  w.Close(elst);
  w.Close(edts);
}

}  // namespace orvanta::platform::segmenter::mp4
