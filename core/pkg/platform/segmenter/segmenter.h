// Cutting a progressive MP4 into HLS segments: reading the source and planning the segments.
//
// The source is decoded safely (its top-level structure is checked first), every audio and
// video track is carried, and the segments start at the video track's sync samples. Every
// track is cut at the same moments; its samples are then read interval by interval by seeking,
// so memory holds the sample tables and one segment.
//
// The functions are stateless apart from the `Segmenter` they fill; a `Segmenter` and its
// source are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/segmenter/mp4.h"
#include "utils/error.h"
#include "utils/reader.h"

namespace orvanta::platform::segmenter {

// First and last sample number of one segment, 1-based and inclusive; empty when startNr > endNr.
struct sampleInterval {
  uint32_t startNr = 0;
  uint32_t endNr = 0;
  bool operator==(const sampleInterval&) const = default;
};

// A video sample at which a segment starts; times in the video track's ticks.
struct syncPoint {
  uint32_t sampleNr = 0;
  uint64_t decodeTime = 0;
  uint64_t presTime = 0;
  bool operator==(const syncPoint&) const = default;
};

// One carried source track.
struct Track {
  std::string trackType;              // "video" or "audio"
  const mp4::Trak* inTrak = nullptr;  // owned by the segmenter's inFile
  uint32_t timeScale = 0;
  uint32_t trackID = 0;  // its id in the initialization segment, set when that is made
  std::string lang;
  std::vector<sampleInterval> segments;
};

struct Segmenter {
  std::shared_ptr<const mp4::File> inFile;
  std::vector<Track> tracks;
  int nrSegs = 0;

  // Fills every track's intervals (one per sync point) and nrSegs. videoTimeScale converts the
  // sync points' decode times; 0 fails.
  Error SetTargetSegmentation(uint32_t videoTimeScale, const std::vector<syncPoint>& syncPoints);
};

// One sample with its bytes, as a media segment carries it.
struct FullSample {
  uint32_t flags = 0;
  uint64_t decodeTime = 0;
  uint32_t duration = 0;
  uint32_t size = 0;
  int32_t compositionTimeOffset = 0;
  std::vector<uint8_t> data;
};

// Checks the top-level structure: "ftyp" first, "moov" among the next 100 boxes. Errors, all
// wrapped in "MP4 validation failed: ": "invalid MP4 file: missing ftyp box, found %q
// instead", "invalid MP4 file: missing moov box (required for valid MP4)", and the read and
// seek failures ("cannot read file header: ...", "cannot read box header at pos N: ...", ...).
// Leaves src rewound on success.
Error validateMP4Structure(ReadSeeker& src);

// validateMP4Structure, then the box decoding; an exception of the decoder becomes "MP4 decode
// panic (file structure validation passed but decode failed): panic during MP4 decode: ...".
Result<mp4::File> safeDecodeFile(ReadSeeker& src);

// The carried tracks: "soun" handlers become "audio", "vide" handlers "video", in source
// order; the language is the media header's, or the extended-language box's text. Refuses a
// fragmented source with "segmented input file not supported".
Result<Segmenter> NewSegmenter(std::shared_ptr<const mp4::File> inFile);

// The planned segment starts and the video track's timescale.
struct segmentStarts {
  uint32_t timeScale = 0;
  std::vector<syncPoint> syncPoints;
};

// Plans segments of about segmentDurationMs from the first "vide" track: each candidate (the
// sync samples, or every sample without a sync-sample table) whose presentation time reaches a
// running threshold starts one, and the threshold then grows by one step. Fails with "Cannot
// handle case with no video track yet" without a video track, or when a table lookup fails.
Result<segmentStarts> getSegmentStartsFromVideo(const mp4::File& file, int64_t segmentDurationMs);

// The intervals of one track cut at the sync points' decode times, converted from the video's
// timescale to the track's (remainder dropped). When no sample starts at or after a cut, the
// current interval runs to the track's last sample and the later ones are empty.
Result<std::vector<sampleInterval>> getSegmentIntervals(const mp4::Stbl& stbl, uint32_t trackTimeScale,
                                                        uint32_t videoTimeScale, const std::vector<syncPoint>& syncPoints);

// Samples first..last of track with their bytes, read from src by seeking. Fails for sample
// numbers outside the track, table lookups that fail, samples beyond the end of the file
// ("sample N of S bytes at offset O lies beyond the end of the file (F bytes)"), "seek to sample
// offset %d: ..." and "read sample data at offset %d: ...".
Result<std::vector<FullSample>> GetFullSamplesForInterval(const mp4::File& file, const Track& track, uint32_t first,
                                                          uint32_t last, ReadSeeker& src);

// The sample flags of a fragment: with a sync-sample table 0x02000000 for a sync sample and
// 0x00010000 for any other, without one 0; a sample-dependency byte then sets bits 27 to 20.
uint32_t TranslateSampleFlagsForFragment(const mp4::Stbl& stbl, uint32_t sampleNr);

// Duration in milliseconds of every segment (remainder dropped), from the first video track
// (else the first track): the sum of each interval's sample durations.
Result<std::vector<uint64_t>> segmentDurationsMs(const Segmenter& s);

}  // namespace orvanta::platform::segmenter
