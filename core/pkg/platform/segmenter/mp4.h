// A small reader of progressive MP4 (ISO base media) files: the box structure and the sample
// tables of every track, with the media data left in the source and read later by seeking.
//
// Only the boxes the segmenter needs are decoded: "ftyp"; "moov" with "mvhd" and per "trak"
// "tkhd", "edts" ("elst" versions 0 and 1), "mdia" ("mdhd", "hdlr", "elng", "minf"/"stbl" with
// "stsd" entries kept as raw bytes, "stts", "ctts" versions 0 and 1, "stss", "stsz", "stsc",
// "stco", "co64", "sdtp"). "mvex" in "moov" and a top-level "moof" only mark the file as
// fragmented. Other boxes are skipped.
//
// The file is outside input: every box must lie within its parent and the file, every table's
// entry count must fit its box's payload before anything is allocated, sample and chunk numbers
// of 0 are refused, and lookups past a table fail with an error instead of reading beyond it.
// Decoded values are immutable and safe to read from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/reader.h"

namespace orvanta::platform::segmenter::mp4 {

// The largest "moov" payload the reader loads (its tables are held in memory).
inline constexpr uint64_t kMaxMoovSize = 512ull << 20;

struct Ftyp {
  std::string majorBrand;
  uint32_t minorVersion = 0;
  std::vector<std::string> compatibleBrands;
};

struct Mvhd {
  uint32_t timescale = 0;
  uint64_t duration = 0;
};

struct Tkhd {
  uint32_t trackID = 0;
  std::array<int32_t, 9> matrix{};
  uint32_t width = 0;   // 16.16 fixed point
  uint32_t height = 0;  // 16.16 fixed point
};

struct Mdhd {
  uint32_t timescale = 0;
  uint64_t duration = 0;
  std::string language;  // three letters ("und" when unset)
};

// One sample entry of "stsd": its type and the whole box, header included.
struct SampleEntry {
  std::string type;
  std::vector<uint8_t> raw;
};

struct SttsEntry {
  uint32_t count = 0;
  uint32_t delta = 0;
};

struct CttsEntry {
  uint32_t count = 0;
  int32_t offset = 0;  // version 0 offsets are read as the same 32 bits
};

struct StscEntry {
  uint32_t firstChunk = 0;  // 1-based
  uint32_t samplesPerChunk = 0;
  uint32_t sampleDescriptionID = 0;
};

// The time of one sample: its decode time and its duration, in the track's ticks.
struct SampleTime {
  uint64_t decodeTime = 0;
  uint32_t duration = 0;
};

// Where a sample's chunk starts: the chunk number (1-based), its first sample and its offset.
struct ChunkOfSample {
  uint32_t chunkNr = 0;
  uint32_t firstSampleInChunk = 0;
  uint64_t chunkOffset = 0;
};

class Stbl {
 public:
  std::vector<SampleEntry> stsd;
  std::vector<SttsEntry> stts;
  std::optional<std::vector<CttsEntry>> ctts;
  std::optional<std::vector<uint32_t>> stss;  // sample numbers in table order
  uint32_t sampleUniformSize = 0;             // "stsz" sample_size; 0 when sizes are listed
  uint32_t sampleCount = 0;                   // "stsz" sample_count
  std::vector<uint32_t> sampleSizes;          // empty when sampleUniformSize != 0
  std::vector<StscEntry> stsc;
  std::optional<std::vector<uint32_t>> stco;
  std::optional<std::vector<uint64_t>> co64;
  std::optional<std::vector<uint8_t>> sdtp;   // one byte per sample

  // Decode time and duration of sample nr (1-based). Fails for 0 or past the time table.
  Result<SampleTime> TimeOfSample(uint32_t nr) const;
  // The first sample whose decode time is at or after t. Fails when t is at or past the end of
  // the track, except that a time exactly at the end of a track whose last run is one sample of
  // duration 0 gives that sample.
  Result<uint32_t> SampleNrAtTime(uint64_t t) const;
  // Sum of the durations of samples first..last (inclusive); 0 when first > last.
  Result<uint64_t> DurationOfSamples(uint32_t first, uint32_t last) const;
  // Composition offset of sample nr; 0 without a "ctts". Fails past the table.
  Result<int32_t> CompositionOffset(uint32_t nr) const;
  // Size of sample nr; a number past the listed sizes takes the uniform size.
  Result<uint32_t> SampleSize(uint32_t nr) const;
  // The chunk of sample nr by "stsc", with its offset from "stco", else "co64", else 0.
  Result<ChunkOfSample> ChunkOf(uint32_t nr) const;
  // True when "stss" lists nr.
  bool IsSyncSample(uint32_t nr) const;

  // Prepares the lookups; called once by the decoder (and by tests that fill tables by hand).
  // Fails when the tables contradict themselves.
  Error Index();

 private:
  std::vector<uint64_t> sttsFirstSample_;  // first sample number of each "stts" run
  std::vector<uint64_t> sttsFirstTime_;    // decode time of that sample
  std::vector<uint64_t> sttsLastTime_;     // decode time of its last sample (an empty run repeats the one before)
  uint64_t sttsSamples_ = 0;
  uint64_t sttsEnd_ = 0;
  std::vector<uint64_t> cttsFirstSample_;
  std::vector<uint64_t> stscFirstSample_;  // first sample number of each "stsc" run
  std::vector<uint32_t> stssSorted_;
};

// One entry of an edit list ("elst"): a span of the presentation, in the movie's timescale, that
// shows the media from mediaTime on (in the track's timescale; -1 for an empty edit) at a rate.
struct ElstEntry {
  uint64_t segmentDuration = 0;
  int64_t mediaTime = 0;
  int16_t rateInteger = 1;
  int16_t rateFraction = 0;
  bool operator==(const ElstEntry&) const = default;
};

struct Trak {
  Tkhd tkhd;
  std::vector<ElstEntry> elst;  // empty without an edit list
  Mdhd mdhd;
  std::string handlerType;  // "vide", "soun", ...
  std::string handlerName;
  std::optional<std::string> elng;
  Stbl stbl;
};

struct File {
  Ftyp ftyp;
  Mvhd mvhd;
  std::vector<Trak> traks;
  bool fragmented = false;  // "mvex" in "moov" or a top-level "moof"
  uint64_t size = 0;        // of the whole source
};

// Decodes the file's boxes from the start of src. The media data stays in src.
Result<File> DecodeFile(ReadSeeker& src);

}  // namespace orvanta::platform::segmenter::mp4
