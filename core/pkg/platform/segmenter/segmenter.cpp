/*
 * Checks the box layout of an MP4 source, decodes it, picks the video samples at which segments
 * start, and turns those cuts into sample ranges, file offsets and bytes. Each stage feeds the
 * next: safeDecodeFile yields the file, NewSegmenter selects its tracks, getSegmentStartsFromVideo
 * plans the cuts, and SetTargetSegmentation stores the intervals that segmentDurationsMs later
 * sums. Tracks point into the decoded file, which the Segmenter keeps alive through a shared
 * pointer. Samples are located from the tables first, and their bytes are read afterwards by
 * seeking.
 */
#include "platform/segmenter/segmenter.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "utils/text.h"

namespace orvanta::platform::segmenter {

namespace {

// Bounds the search for "moov": a file made of countless 8-byte boxes would otherwise cost a seek
// and a read for each one.
constexpr int kMaxBoxesAfterFtyp = 100;

// Widening each byte before the shift keeps a top byte of 0x80 or more out of the sign bit, and
// the 64-bit result lets be64 shift it by 32.
uint64_t be32(const uint8_t* p) {
  return (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | uint64_t{p[3]};
}

uint64_t be64(const uint8_t* p) { return (be32(p) << 32) | be32(p + 4); }

// Reads box headers and skips payloads, so the cost does not depend on the size of the media data.
// The source position is back at 0 only on success.
Error checkStructure(ReadSeeker& src) {
  if (auto r = src.Seek(0, Whence::Start); !r) return Wrap(r.error(), "seek start");
  uint8_t hdr[8];
  if (auto err = ReadFull(src, hdr); err) return Wrap(err, "cannot read file header");
  std::string type(reinterpret_cast<const char*>(hdr + 4), 4);
  if (type != "ftyp") return Errorf("invalid MP4 file: missing ftyp box, found {} instead", Quote(type));
  uint64_t size = be32(hdr);
  // A 32-bit size of 1 means that the real size follows the type as 64 bits.
  if (size == 1) {
    uint8_t ext[8];
    if (auto err = ReadFull(src, ext); err) return Wrap(err, "cannot read extended box size");
    size = be64(ext);
  }
  // Seek takes a signed offset, and a larger size would turn negative in the cast below.
  if (size > uint64_t{std::numeric_limits<int64_t>::max()}) {
    return Wrap(Errorf("invalid offset {}", size), "cannot seek past ftyp");
  }
  auto at = src.Seek(static_cast<int64_t>(size), Whence::Start);
  if (!at) return Wrap(at.error(), "cannot seek past ftyp");
  auto end = src.Seek(0, Whence::End);
  if (!end) return Wrap(end.error(), "cannot seek to end");
  if (auto r = src.Seek(*at, Whence::Start); !r) return Wrap(r.error(), "cannot seek back");

  int64_t pos = *at, fileSize = *end;
  bool found = false;
  // pos is the start of the header about to be read. After a 24-byte "ftyp" in a 1000-byte file it
  // is 24, with 976 bytes left. An "ftyp" that claims to reach past the end makes the difference
  // negative, so the loop does not run and "moov" counts as missing.
  for (int i = 0; i < kMaxBoxesAfterFtyp && fileSize - pos > 8; ++i) {
    uint8_t box[8];
    if (auto err = ReadFull(src, box); err) {
      if (Is(err, ErrEOF())) break;
      return Wrap(err, fmt::format("cannot read box header at pos {}", pos));
    }
    if (std::string_view(reinterpret_cast<const char*>(box + 4), 4) == "moov") {
      found = true;
      break;
    }
    uint64_t boxSize = be32(box);
    if (boxSize == 1) {
      uint8_t ext[8];
      if (auto err = ReadFull(src, ext); err) return Wrap(err, fmt::format("cannot read box header at pos {}", pos));
      boxSize = be64(ext);
    }
    // An empty box (8 bytes) is skipped too: ffmpeg writes one between "ftyp" and "mdat".
    if (boxSize < 8 || boxSize > static_cast<uint64_t>(fileSize - pos)) break;
    // The check above keeps boxSize between 8 and the bytes left, so pos moves forward and stays
    // within the file. The seek is absolute because 8 or 16 header bytes may have been consumed.
    pos += static_cast<int64_t>(boxSize);
    if (auto r = src.Seek(pos, Whence::Start); !r) return Wrap(r.error(), "cannot skip box");
  }
  if (!found) return Error("invalid MP4 file: missing moov box (required for valid MP4)");
  if (auto r = src.Seek(0, Whence::Start); !r) return Wrap(r.error(), "cannot reset file");
  return {};
}

// Callers test for startNr > endNr: 5 samples give {5, 4}. Zero samples need their own case, since
// count - 1 would wrap and make a huge interval.
sampleInterval emptyInterval(uint32_t count) { return count == 0 ? sampleInterval{1, 0} : sampleInterval{count, count - 1}; }

}  // namespace

Error validateMP4Structure(ReadSeeker& src) { return Wrap(checkStructure(src), "MP4 validation failed"); }

// Validation must succeed first, as it also leaves the source at byte 0, where decoding starts.
Result<mp4::File> safeDecodeFile(ReadSeeker& src) {
  if (auto err = validateMP4Structure(src); err) return Fail(err);
  const std::string_view panicText = "MP4 decode panic (file structure validation passed but decode failed)";
  // Turns whatever DecodeFile throws into an error Result; the second handler takes thrown values
  // that do not derive from std::exception and so have no what().
  try {
    return mp4::DecodeFile(src);
  } catch (const std::exception& e) {
    return Fail(Wrap(Errorf("panic during MP4 decode: {}", e.what()), panicText));
  } catch (...) {
    return Fail(Wrap(Errorf("panic during MP4 decode: {}", CurrentExceptionText()), panicText));
  }
}

// inFile must not be null. The returned tracks have no intervals until SetTargetSegmentation runs.
Result<Segmenter> NewSegmenter(std::shared_ptr<const mp4::File> inFile) {
  if (inFile->fragmented) return Fail(Error("segmented input file not supported"));
  Segmenter s;
  for (const mp4::Trak& trak : inFile->traks) {
    Track t;
    if (trak.handlerType == "soun") {
      t.trackType = "audio";
    } else if (trak.handlerType == "vide") {
      t.trackType = "video";
    } else {
      continue;
    }
    // Points into inFile->traks, so it is valid only as long as the file that s.inFile takes over
    // at the end.
    t.inTrak = &trak;
    t.timeScale = trak.mdhd.timescale;
    t.lang = trak.elng ? *trak.elng : trak.mdhd.language;
    s.tracks.push_back(std::move(t));
  }
  // Every sample takes at least one byte of the file: more samples than bytes are claimed, not
  // stored, and walking them would take time and memory for nothing.
  uint64_t samples = 0;
  for (const Track& t : s.tracks) samples += t.inTrak->stbl.sampleCount;
  if (samples > inFile->size) {
    return Fail(Errorf("the tracks claim {} samples, more than the file's {} bytes", samples, inFile->size));
  }
  s.inFile = std::move(inFile);
  return s;
}

Result<segmentStarts> getSegmentStartsFromVideo(const mp4::File& file, int64_t segmentDurationMs) {
  auto video = std::find_if(file.traks.begin(), file.traks.end(), [](const mp4::Trak& t) { return t.handlerType == "vide"; });
  if (video == file.traks.end()) return Fail(Error("Cannot handle case with no video track yet"));
  const mp4::Stbl& stbl = video->stbl;
  segmentStarts out;
  out.timeScale = video->mdhd.timescale;

  // The product is formed in 128 bits because a large duration times the timescale can exceed 64.
  // For example, 6000 ms at 90000 ticks per second gives a step of 540000.
  unsigned __int128 wide = segmentDurationMs > 0 ? static_cast<unsigned __int128>(segmentDurationMs) * out.timeScale / 1000 : 0;
  uint32_t step = static_cast<uint32_t>(std::min<unsigned __int128>(wide, std::numeric_limits<uint32_t>::max()));
  // A duration of zero or less, or one shorter than a tick, ends up here; one tick keeps the
  // threshold moving.
  if (step == 0) step = 1;

  // A sync-sample table that is present but empty counts as absent, which makes every sample a
  // candidate.
  const bool useSync = stbl.stss && !stbl.stss->empty();
  const uint64_t candidates = useSync ? stbl.stss->size() : stbl.sampleCount;
  uint64_t threshold = 0;
  for (uint64_t i = 0; i < candidates; ++i) {
    uint32_t nr = useSync ? (*stbl.stss)[i] : static_cast<uint32_t>(i + 1);
    if (nr > stbl.sampleCount) return Fail(Errorf("sync sample {} past the track's {} samples", nr, stbl.sampleCount));
    auto time = stbl.TimeOfSample(nr);
    if (!time) return Fail(time.error());
    auto offset = stbl.CompositionOffset(nr);
    if (!offset) return Fail(offset.error());
    // Signed arithmetic, because a composition offset can be negative. A sample presented before
    // time 0 does not start a segment.
    __int128 pres = static_cast<__int128>(time->decodeTime) + *offset;
    if (pres >= 0 && pres >= threshold) {
      out.syncPoints.push_back({nr, time->decodeTime, static_cast<uint64_t>(pres)});
      // The threshold grows from its own value, not from pres, so a late sync sample does not
      // shift the later cuts. With a step of 540000 and sync samples at 0, 500000, 600000 and
      // 1100000, segments start at 0, 600000 and 1100000; counting from 600000 would have missed
      // the last.
      threshold += step;
    }
  }
  return out;
}

Result<std::vector<sampleInterval>> getSegmentIntervals(const mp4::Stbl& stbl, uint32_t trackTimeScale,
                                                        uint32_t videoTimeScale, const std::vector<syncPoint>& syncPoints) {
  if (videoTimeScale == 0) return Fail(Error("video timescale 0"));
  const size_t n = syncPoints.size();
  const uint32_t count = stbl.sampleCount;
  // Starting with empty intervals lets the early return below leave the later segments empty while
  // the result still has one entry per sync point.
  std::vector<sampleInterval> out(n, emptyInterval(count));
  if (n == 0) return out;
  uint64_t start = 1;
  // Interval i ends just before the sample found for sync point i + 1. The first sync point's own
  // time is not used: the first interval starts at sample 1, so leading samples are kept.
  for (size_t i = 0; i + 1 < n; ++i) {
    // A cut at 540000 in a 90000 video timescale becomes 288000 in a 48000 audio track.
    unsigned __int128 t = static_cast<unsigned __int128>(syncPoints[i + 1].decodeTime) * trackTimeScale / videoTimeScale;
    Result<uint32_t> nr = t > std::numeric_limits<uint64_t>::max() ? Result<uint32_t>(Error("time out of range"))
                                                                    : stbl.SampleNrAtTime(static_cast<uint64_t>(t));
    // Taking at least start + 1 gives each interval closed here one sample or more and keeps cuts
    // from going backwards: with start 5 and a lookup of 5, next is 6 and the interval is {5, 5}.
    // A failed lookup is handled as a cut past the end.
    uint64_t next = nr ? std::max<uint64_t>(*nr, start + 1) : 0;
    if (!nr || next > count) {
      // No sample at or after the cut: this interval takes the rest, the later ones are empty.
      out[i] = {static_cast<uint32_t>(start), count};
      return out;
    }
    out[i] = {static_cast<uint32_t>(start), static_cast<uint32_t>(next - 1)};
    start = next;
  }
  out[n - 1] = {static_cast<uint32_t>(start), count};
  return out;
}

Error Segmenter::SetTargetSegmentation(uint32_t videoTimeScale, const std::vector<syncPoint>& syncPoints) {
  // An initialization segment alone plays nothing: a cut without a media segment is no cut.
  if (syncPoints.empty()) return Error("no sample of the video track starts a segment");
  // nrSegs is an int, so the count must fit before the cast below.
  if (syncPoints.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return Error("too many segments");
  for (Track& t : tracks) {
    auto intervals = getSegmentIntervals(t.inTrak->stbl, t.timeScale, videoTimeScale, syncPoints);
    if (!intervals) return intervals.error();
    t.segments = std::move(*intervals);
  }
  // Set only once every track has its intervals. After an error some tracks may already hold new
  // ones, so the segmentation must not be used.
  nrSegs = static_cast<int>(syncPoints.size());
  return {};
}

uint32_t TranslateSampleFlagsForFragment(const mp4::Stbl& stbl, uint32_t sampleNr) {
  constexpr uint32_t kDependsOnOthersNot = 0x02000000;
  constexpr uint32_t kNonSync = 0x00010000;
  uint32_t flags = 0;
  if (stbl.stss) flags = stbl.IsSyncSample(sampleNr) ? kDependsOnOthersNot : kNonSync;
  if (stbl.sdtp && sampleNr >= 1 && sampleNr <= stbl.sdtp->size()) {
    // The dependency byte replaces the dependency bits derived from the sync table, but the
    // non-sync bit stays: a byte of 0x10 on a non-sync sample gives 0x01010000.
    flags = (flags & kNonSync) | (uint32_t{(*stbl.sdtp)[sampleNr - 1]} << 20);
  }
  return flags;
}

sampleCursor::sampleCursor(const mp4::File& file, const Track& track, uint32_t first, uint32_t last)
    : file_(file), stbl_(track.inTrak->stbl), next_(first), last_(last), first_(first) {}

Result<std::optional<FullSample>> sampleCursor::Next() {
  // next_ has 64 bits, so it can step past a last_ of 4294967295 instead of wrapping to 0 and
  // looping.
  if (next_ > last_) return std::optional<FullSample>();
  const uint32_t nr = static_cast<uint32_t>(next_);
  if (nr == 0 || nr > stbl_.sampleCount) {
    return Fail(Errorf("sample {} outside the track's {} samples", nr, stbl_.sampleCount));
  }
  auto chunk = stbl_.ChunkOf(nr);
  if (!chunk) return Fail(chunk.error());
  uint64_t offset = chunk->chunkOffset;
  // Within a chunk samples lie back to back, so the previous end saves summing the sizes again.
  // prevEnd_ means nothing before the first sample, hence the test against first_. Otherwise the
  // earlier sizes are added: chunk offset 1000 with preceding samples of 100 and 50 bytes gives
  // 1150.
  if (prevChunk_ == chunk->chunkNr && next_ > first_) {
    offset = prevEnd_;
  } else {
    // offset stays at most the file size before each addition, so the sum cannot overflow.
    for (uint32_t k = chunk->firstSampleInChunk; k < nr && offset <= file_.size; ++k) {
      auto size = stbl_.SampleSize(k);
      if (!size) return Fail(size.error());
      offset += *size;
    }
  }
  auto size = stbl_.SampleSize(nr);
  if (!size) return Fail(size.error());
  // The first test keeps the subtraction from wrapping, and subtracting avoids an overflow in
  // offset + size.
  if (offset > file_.size || *size > file_.size - offset) {
    return Fail(Errorf("sample {} of {} bytes at offset {} lies beyond the end of the file ({} bytes)", nr, *size, offset,
                       file_.size));
  }
  auto time = stbl_.TimeOfSample(nr);
  if (!time) return Fail(time.error());
  auto cto = stbl_.CompositionOffset(nr);
  if (!cto) return Fail(cto.error());

  FullSample s;
  s.flags = TranslateSampleFlagsForFragment(stbl_, nr);
  s.decodeTime = time->decodeTime;
  s.duration = time->duration;
  s.size = *size;
  s.compositionTimeOffset = *cto;
  s.offset = offset;
  // The cursor changes only here, after every lookup has succeeded, so a failed call can be
  // repeated for the same sample.
  prevChunk_ = chunk->chunkNr;
  prevEnd_ = offset + *size;
  ++next_;
  return std::optional<FullSample>(std::move(s));
}

Result<std::vector<FullSample>> locateSamplesForInterval(const mp4::File& file, const Track& track, uint32_t first,
                                                         uint32_t last) {
  std::vector<FullSample> out;
  // The cap keeps a last far beyond the track from reserving memory for samples that Next will
  // refuse.
  if (first <= last) out.reserve(std::min<size_t>(last - first + 1, track.inTrak->stbl.sampleCount));
  sampleCursor cursor(file, track, first, last);
  for (;;) {
    auto s = cursor.Next();
    if (!s) return Fail(s.error());
    if (!*s) return out;
    out.push_back(std::move(**s));
  }
}

Result<std::vector<FullSample>> GetFullSamplesForInterval(const mp4::File& file, const Track& track, uint32_t first,
                                                          uint32_t last, ReadSeeker& src) {
  // Locating first checks every sample against the file size, so no buffer is allocated for a
  // sample that cannot fit in the file.
  auto samples = locateSamplesForInterval(file, track, first, last);
  if (!samples) return samples;
  for (FullSample& s : *samples) {
    s.data.resize(s.size);
    if (auto r = src.Seek(static_cast<int64_t>(s.offset), Whence::Start); !r) {
      return Fail(Wrap(r.error(), fmt::format("seek to sample offset {}", s.offset)));
    }
    if (auto err = ReadFull(src, s.data); err) return Fail(Wrap(err, fmt::format("read sample data at offset {}", s.offset)));
  }
  return samples;
}

// Returns nrSegs entries; those without an interval, or all of them when the timescale is 0, stay
// 0.
Result<std::vector<uint64_t>> segmentDurationsMs(const Segmenter& s) {
  std::vector<uint64_t> out(s.nrSegs > 0 ? static_cast<size_t>(s.nrSegs) : 0, 0);
  if (s.tracks.empty()) return out;
  auto it = std::find_if(s.tracks.begin(), s.tracks.end(), [](const Track& t) { return t.trackType == "video"; });
  const Track& track = it != s.tracks.end() ? *it : s.tracks.front();
  if (track.timeScale == 0) return out;
  for (size_t i = 0; i < out.size() && i < track.segments.size(); ++i) {
    auto ticks = track.inTrak->stbl.DurationOfSamples(track.segments[i].startNr, track.segments[i].endNr);
    if (!ticks) return Fail(ticks.error());
    // Each segment is rounded down on its own, so a sum can fall short of the true length: 1001
    // ticks at 30000 give 33 ms, and two such segments 66 instead of 66.7.
    out[i] = static_cast<uint64_t>(static_cast<unsigned __int128>(*ticks) * 1000 / track.timeScale);
  }
  return out;
}

}  // namespace orvanta::platform::segmenter
