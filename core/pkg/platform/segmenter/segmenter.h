// Cutting a progressive MP4 into HLS segments: an initialization segment and fragmented media
// segments (CMAF) that start at the video track's sync samples.
//
// The source is decoded safely (its top-level structure is checked first), every audio and
// video track is carried, and every track is cut at the same moments. Its samples are then walked
// and copied segment by segment by seeking, so memory holds the sample tables and a piece of a
// segment, whatever the segment's size.
//
// Files, for an output prefix P (a path without extension): the initialization segment
// "P_0000.mp4" and media segment N (from 1) "P_%04d.m4s". Each is created or truncated with
// permission 0600 (they hold the user's video in the clear) and written through a 256 KiB
// buffer. Files written before a failure stay; the caller removes them.
//
// The functions are stateless apart from the `Segmenter` they fill; a `Segmenter` and its
// source are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/segmenter/mp4.h"
#include "utils/error.h"
#include "utils/reader.h"
#include "utils/slog.h"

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

// One track of the initialization segment.
struct InitTrack {
  uint32_t trackID = 0;
  std::string trackType;  // "video" or "audio"
  uint32_t timeScale = 0;
  std::string lang;  // three letters, for "mdhd"
  uint32_t width = 0;   // 16.16 fixed point, from the video sample entry
  uint32_t height = 0;  // 16.16 fixed point
  std::optional<mp4::SampleEntry> sampleEntry;  // copied into "stsd"; none leaves it empty
  // The source track's edit list, durations in the initialization segment's timescale; written
  // as "edts" after "tkhd" when not empty.
  std::vector<mp4::ElstEntry> editList;
};

// The initialization segment: "ftyp" and a "moov" whose "mvex" announces the fragments.
struct InitSegment {
  mp4::Ftyp ftyp;
  uint32_t timeScale = 90000;
  uint64_t fragmentDuration = 0;  // in timeScale ticks
  std::vector<InitTrack> tracks;

  // The file's bytes: "ftyp", then "moov" with "mvhd" (next track id = tracks + 1), "mvex"
  // ("mehd", one "trex" per track) and one "trak" per track with an identity matrix, its edit
  // list, and empty sample tables apart from "stsd".
  std::vector<uint8_t> Encode() const;
};

// One sample with its bytes, as a media segment carries it.
struct FullSample {
  uint32_t flags = 0;
  uint64_t decodeTime = 0;
  uint32_t duration = 0;
  uint32_t size = 0;
  int32_t compositionTimeOffset = 0;
  uint64_t offset = 0;         // where its bytes lie in the source
  std::vector<uint8_t> data;  // empty until read
};

// The samples of one track in one media segment, in decode order.
struct TrackFragment {
  uint32_t trackID = 0;
  std::vector<FullSample> samples;
};

// One media segment: "styp", "moof" with one "traf" per track, "mdat" with the samples' bytes
// track after track.
struct MediaSegment {
  uint32_t sequenceNumber = 0;
  std::vector<TrackFragment> fragments;

  // "styp", "moof" and the header of "mdat"; the samples' bytes follow in fragment order. A
  // "traf" has "tfhd" (default-base-is-moof), "tfdt" (version 1 only when the time needs 64
  // bits; 0 without samples) and, when it has samples, "trun" version 1 with flags 0xF01 and
  // its data offset from the first byte of "moof". Fails when the media data is too large for
  // those 32-bit offsets.
  Result<std::vector<uint8_t>> EncodeHead() const;
};

struct Segmenter {
  std::shared_ptr<const mp4::File> inFile;
  std::vector<Track> tracks;
  int nrSegs = 0;

  // Fills every track's intervals (one per sync point) and nrSegs. videoTimeScale converts the
  // sync points' decode times; 0 fails, and so do no sync points ("no sample of the video track
  // starts a segment"): a cut must have a media segment.
  Error SetTargetSegmentation(uint32_t videoTimeScale, const std::vector<syncPoint>& syncPoints);

  // The initialization segment of the carried tracks; gives each track its id there (1, 2, …
  // in track order). "ftyp" is "cmfc" with "dash" and "iso6"; the fragment duration is the
  // source's movie duration at 90000 ticks per second. Each track keeps the source's edit list
  // (its durations converted to 90000 ticks per second, remainder dropped; 0 when the source's
  // movie timescale is 0), so that a stream starts at the presentation time it starts at in the
  // source: the B-frame delay of a video and the priming samples of AAC are skipped as there.
  // A track without such an entry is refused, naming the entries it has: "cannot describe the
  // <type> codec of track <n> (<"entry">, ...) in the initialization segment". Audio copies the first present of the
  // "mp4a", "ac-3" and "ec-3" sample entries, video "avc1"/"avc3", else "hvc1"/"hev1". Fails
  // with "unsupported tracktype: %s".
  Result<InitSegment> MakeMuxedInitSegment();
};

// One written file, in file order.
struct Segment {
  std::string Path;
  int Index = 0;  // 0 for the initialization segment
  bool IsInit = false;
  uint64_t StartMs = 0;
  uint64_t DurationMs = 0;
  uint64_t Size = 0;  // bytes, as written
};

// The whole cut: rewinds src ("seek start: ..."), decodes it ("error decoding file: ..."),
// makes the segmenter ("error creating segmenter: ..."), plans segments of about
// segmentDurationMs ("error setting target segmentation: ..."), writes every file and lists
// them: the initialization segment first, then each media segment with its start (the sum of
// the earlier durations) and duration from the first video track; sizes are queried after
// writing ("could not open %s: ..."). The folder holding the prefix must exist. Each step is
// logged at DEBUG with its duration.
Result<std::vector<Segment>> RunWithLogger(ReadSeeker& src, const std::string& prefix, int64_t segmentDurationMs,
                                           const slog::Logger& logger);

// Writes the initialization segment and every media segment of s, reading the samples from
// src. A segment is written as MediaSegment::EncodeHead and its media data make it, its trun
// entries and bytes streamed (bytes 1 MiB at a time) rather than held. Before a segment's file
// is created, samples that together claim more bytes than the file has are refused ("segment N:
// its samples claim B bytes, more than the file's F"). Failures of reads and writes are
// returned as they are ("open <path>: ...", ...).
Error makeSingleTrackSegments(Segmenter& s, ReadSeeker& src, const std::string& prefix, const slog::Logger& logger);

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
// fragmented source with "segmented input file not supported", and tracks whose samples
// together outnumber the file's bytes ("the tracks claim N samples, more than the file's F
// bytes"): a sample takes at least one byte.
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

// Samples first..last of track with everything but their bytes: flags, times, size and offset
// in the source. Errors as GetFullSamplesForInterval's, apart from the reads.
Result<std::vector<FullSample>> locateSamplesForInterval(const mp4::File& file, const Track& track, uint32_t first,
                                                         uint32_t last);

// Walks samples first..last of a track in decode order, locating each as
// locateSamplesForInterval does, one at a time: memory does not grow with the interval. The file
// and track must outlive it.
class sampleCursor {
 public:
  sampleCursor(const mp4::File& file, const Track& track, uint32_t first, uint32_t last);
  // The next sample without its bytes; none after the last. Errors as locateSamplesForInterval's;
  // the cursor stays at the failing sample.
  Result<std::optional<FullSample>> Next();

 private:
  const mp4::File& file_;
  const mp4::Stbl& stbl_;
  uint64_t next_, last_, first_;
  uint32_t prevChunk_ = 0;  // the previous sample's chunk and end: the next in that chunk follows it
  uint64_t prevEnd_ = 0;
};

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
