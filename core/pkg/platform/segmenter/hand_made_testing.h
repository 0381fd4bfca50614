// A small progressive MP4 assembled box by box, whose parts tests replace to damage it.
#pragma once

#include <optional>

#include "platform/segmenter/segmenter.h"
#include "platform/segmenter/segmenter_testing.h"
#include "utils/reader.h"

namespace orvanta::platform::segmenter::hand_made_testing {

// The box makers it is built with.
using segmenter_testing::Box;
using segmenter_testing::Cat;
using segmenter_testing::FullBox;
using segmenter_testing::U32s;

// One video track of four samples (10, 20, 30, 40 bytes; 512 ticks each at 1024 per second),
// two per chunk, samples 1 and 3 sync; the media data comes before "moov".
struct HandMadeParts {
  Bytes ftyp = Box("ftyp", Cat({Bytes{'i', 's', 'o', 'm'}, U32s({512}), Bytes{'i', 's', 'o', 'm', 'm', 'p', '4', '1'}}));
  Bytes mvhd = FullBox("mvhd", 0, Cat({U32s({0, 0, 1000, 2000}), Bytes(80, 0)}));
  Bytes tkhd = FullBox("tkhd", 0, Cat({U32s({0, 0, 7, 0, 2048}), Bytes(60, 0)}));
  Bytes mdhd = FullBox("mdhd", 0, Cat({U32s({0, 0, 1024, 2048}), Bytes{0x55, 0xC4, 0, 0}}));
  Bytes hdlr = FullBox("hdlr", 0, Cat({U32s({0}), Bytes{'v', 'i', 'd', 'e'}, Bytes(12, 0), Bytes{'V', 'i', 'd', 0}}));
  Bytes stsd = FullBox("stsd", 0, Cat({U32s({1}), Box("avc1", Bytes(78, 0))}));
  Bytes stts = FullBox("stts", 0, U32s({1, 4, 512}));
  Bytes stss = FullBox("stss", 0, U32s({2, 1, 3}));
  Bytes stsz = FullBox("stsz", 0, U32s({0, 4, 10, 20, 30, 40}));
  Bytes stsc = FullBox("stsc", 0, U32s({1, 1, 2, 1}));
  std::optional<Bytes> stco;  // default: the two chunks in the media data
  Bytes extraStbl, extraMdia, extraTrak, extraMoov, beforeMoov, afterMoov;  // extraTrak follows "tkhd"
  Bytes mdatPayload = [] {
    Bytes b(100);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
  }();

  // Offset of the media data's first byte in the file.
  uint32_t MediaOffset() const { return static_cast<uint32_t>(ftyp.size() + 8); }

  Bytes Build() const {
    Bytes chunkOffsets = stco ? *stco : FullBox("stco", 0, U32s({2, MediaOffset(), MediaOffset() + 30}));
    Bytes stbl = Box("stbl", Cat({stsd, stts, stss, stsz, stsc, chunkOffsets, extraStbl}));
    Bytes mdia = Box("mdia", Cat({mdhd, hdlr, extraMdia, Box("minf", stbl)}));
    Bytes moov = Box("moov", Cat({mvhd, Box("trak", Cat({tkhd, extraTrak, mdia})), extraMoov}));
    return Cat({ftyp, Box("mdat", mdatPayload), beforeMoov, moov, afterMoov});
  }
};

// A file's bytes through the decoder the segmenter uses.
inline Result<mp4::File> Decode(const Bytes& bytes) {
  BytesReader src(bytes);
  return safeDecodeFile(src);
}

}  // namespace orvanta::platform::segmenter::hand_made_testing
