// Writing the initialization and media segments, and the whole cut (RunWithLogger).
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <tuple>
#include <vector>

#include "platform/segmenter/mp4_writer.h"
#include "platform/segmenter/segmenter.h"
#include "utils/fs.h"
#include "utils/text.h"

namespace orvanta::platform::segmenter {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds since(Clock::time_point start) { return Clock::now() - start; }

// Writes every byte of the pieces, in order, with as few calls as the kernel allows.
Error writeAllPieces(int fd, std::initializer_list<std::span<const uint8_t>> pieces, const std::string& path) {
  std::vector<iovec> iov;
  for (std::span<const uint8_t> p : pieces) {
    // iovec has no const pointer, but writev only reads from it. Empty pieces are left out, so
    // with nothing to write no call is made.
    if (!p.empty()) iov.push_back({const_cast<uint8_t*>(p.data()), p.size()});
  }
  size_t first = 0;
  while (first < iov.size()) {
    // writev refuses more than IOV_MAX pieces in one call; the rest goes out in later rounds.
    const int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    // Skip what went out; a piece written in part keeps its rest.
    auto left = static_cast<size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    // With pieces of 100 and 1000 bytes and 300 written, the first is skipped and 200 are left
    // over: the second then starts 200 bytes further on and has 800 to go.
    if (left > 0) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

// Writes the boxes, then the media data, into a new file at path (writeBoxToFile): created or
// truncated with permission 0600, written straight from the caller's buffers.
Error writeBoxToFile(const std::string& path, std::span<const uint8_t> boxes, std::span<const uint8_t> mediaData = {}) {
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return fd.error();
  // An existing file keeps its mode through O_CREAT.
  if (::fchmod(fd->Get(), 0600) != 0) return PathError("chmod", path, errno);
  if (auto err = writeAllPieces(fd->Get(), {boxes, mediaData}, path); err) return err;
  // The result of closing is passed on, since a write error may surface only there.
  return fd->Close(path);
}

// One segment's media data, reused from segment to segment: it grows to the largest segment
// (without filling what it adds: every byte handed out is read into before it is used) and never
// shrinks, so memory stays flat however long the video.
class mediaBuffer {
 public:
  // Gives n bytes of undefined content. Growing replaces the block without copying, so a span from
  // an earlier call must no longer be used, and even without growing it shares its bytes with the
  // new one.
  std::span<uint8_t> Take(size_t n) {
    if (n > capacity_) {
      bytes_ = std::make_unique_for_overwrite<uint8_t[]>(n);
      capacity_ = n;
    }
    return {bytes_.get(), n};
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t capacity_ = 0;
};

// Reads the bytes of every sample of seg into the buffer, laid out as "mdat" holds them
// (fragment after fragment); those bytes. The reads go in file order, one per run of samples that
// lie back to back both in the source and in the data.
Result<std::span<const uint8_t>> readMediaData(const MediaSegment& seg, ReadSeeker& src, mediaBuffer& buffer) {
  // Where a sample lies in the source, where it goes in the buffer, and its length.
  struct piece {
    uint64_t from, to, size;
  };
  std::vector<piece> pieces;
  uint64_t total = 0;
  for (const TrackFragment& f : seg.fragments) {
    for (const FullSample& s : f.samples) {
      // The destination is fixed here, in fragment and sample order, before sorting. EncodeHead
      // adds up the sizes in the same order for its data offsets, so the two must stay in step.
      pieces.push_back({s.offset, total, s.size});
      total += s.size;
    }
  }
  std::span<uint8_t> data = buffer.Take(static_cast<size_t>(total));
  // Sorting by source offset changes only the order of the reads, as each piece carries its
  // destination with it.
  std::sort(pieces.begin(), pieces.end(), [](const piece& a, const piece& b) { return a.from < b.from; });
  for (size_t i = 0; i < pieces.size();) {
    piece run = pieces[i++];
    // Both sides must continue without a gap. Samples of 10 and 20 bytes at 1000 and 1010, bound
    // for 0 and 10, become one read of 30 bytes; one at 1030 bound for 500 starts a new run.
    while (i < pieces.size() && pieces[i].from == run.from + run.size && pieces[i].to == run.to + run.size) {
      run.size += pieces[i++].size;
    }
    if (auto r = src.Seek(static_cast<int64_t>(run.from), Whence::Start); !r) {
      return Fail(Wrap(r.error(), fmt::format("seek to sample offset {}", run.from)));
    }
    if (auto err = ReadFull(src, data.subspan(run.to, run.size)); err) {
      return Fail(Wrap(err, fmt::format("read sample data at offset {}", run.from)));
    }
  }
  return std::span<const uint8_t>(data);
}

// The width and height of a visual sample entry, as 16.16 fixed-point numbers.
std::pair<uint32_t, uint32_t> visualSize(const mp4::SampleEntry& e) {
  const std::vector<uint8_t>& b = e.raw;
  // A 32-bit size of 1 means that a 64-bit size follows the type, which makes the header 16 bytes
  // instead of 8.
  size_t header = b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1 ? 16 : 8;
  // Reserved (6), data reference index (2), pre-defined and reserved (16), width, height.
  size_t at = header + 24;
  // An entry too short to hold both numbers gives 0 by 0 instead of a read past its end.
  if (b.size() < at + 4) return {0, 0};
  uint32_t w = (uint32_t{b[at]} << 8) | b[at + 1];
  uint32_t h = (uint32_t{b[at + 2]} << 8) | b[at + 3];
  // The entry has whole pixels; the shift moves them into the integer half, so 1920 becomes
  // 0x07800000.
  return {w << 16, h << 16};
}

// The groups rank before the order in the file: with {"mp4a"} listed first, an "mp4a" entry wins
// even if "ac-3" comes earlier in the table. Within a group the first entry in the file wins. The
// result points into stbl, or is null when no type matches.
const mp4::SampleEntry* pickEntry(const mp4::Stbl& stbl, std::initializer_list<std::initializer_list<std::string_view>> order) {
  for (const auto& types : order) {
    for (const mp4::SampleEntry& e : stbl.stsd) {
      if (std::find(types.begin(), types.end(), e.type) != types.end()) return &e;
    }
  }
  return nullptr;
}

// The same test WriteMdhd applies. Making it here lets the caller fall back to the input track's
// language before "und" is used.
bool isPackedLanguage(std::string_view s) {
  return s.size() == 3 && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Appends one track to the open "moov". It describes the codec but holds no samples: those come
// with the media segments, so the sample tables are present and empty.
void writeInitTrak(mp4::BoxWriter& w, const InitTrack& t) {
  const bool video = t.trackType == "video";
  size_t trak = w.Open("trak");
  mp4::TkhdBox tkhd;
  tkhd.trackID = t.trackID;
  // 0x0100 is 1.0 in 8.8 fixed point; a video track has no sound and gets 0.
  tkhd.volume = video ? 0 : 0x0100;
  tkhd.width = t.width;
  tkhd.height = t.height;
  mp4::WriteTkhd(w, tkhd);
  if (!t.editList.empty()) mp4::WriteEdts(w, t.editList);
  size_t mdia = w.Open("mdia");
  mp4::WriteMdhd(w, t.timeScale, t.lang);
  mp4::WriteHdlr(w, video ? "vide" : "soun", video ? "VideoHandler" : "SoundHandler");
  size_t minf = w.Open("minf");
  if (video) {
    size_t vmhd = w.OpenFull("vmhd", 0, 1);
    w.Zeros(8);  // graphics mode, opcolor
    w.Close(vmhd);
  } else {
    size_t smhd = w.OpenFull("smhd", 0, 0);
    w.Zeros(4);  // balance, reserved
    w.Close(smhd);
  }
  size_t dinf = w.Open("dinf");
  size_t dref = w.OpenFull("dref", 0, 0);
  // One data reference, the "url " box that follows.
  w.U32(1);
  size_t url = w.OpenFull("url ", 0, 1);  // media in the same file
  w.Close(url);
  w.Close(dref);
  w.Close(dinf);
  size_t stbl = w.Open("stbl");
  size_t stsd = w.OpenFull("stsd", 0, 0);
  // The count has to match what follows, so without an entry it is 0. The entry is copied as raw
  // bytes, header and codec configuration included.
  w.U32(t.sampleEntry ? 1 : 0);
  if (t.sampleEntry) w.Raw(t.sampleEntry->raw);
  w.Close(stsd);
  // These three share one empty form, a count of 0. "stsz" has an extra field before its count and
  // is written separately.
  for (std::string_view empty : {"stts", "stsc", "stco"}) {
    size_t box = w.OpenFull(empty, 0, 0);
    w.U32(0);
    w.Close(box);
  }
  size_t stsz = w.OpenFull("stsz", 0, 0);
  w.U32(0);  // sample size
  w.U32(0);  // sample count
  w.Close(stsz);
  w.Close(stbl);
  w.Close(minf);
  w.Close(mdia);
  w.Close(trak);
}

}  // namespace

// Serializes the file type and the movie box. The "mvex" box with one "trex" per track tells
// players to expect fragments.
std::vector<uint8_t> InitSegment::Encode() const {
  mp4::BoxWriter w;
  mp4::WriteFileType(w, "ftyp", ftyp);
  size_t moov = w.Open("moov");
  // The next track ID is one above the count, which is free because MakeMuxedInitSegment numbers
  // the tracks from 1 without gaps.
  mp4::WriteMvhd(w, {timeScale, 0, static_cast<uint32_t>(tracks.size() + 1)});
  size_t mvex = w.Open("mvex");
  mp4::WriteMehd(w, fragmentDuration);
  for (const InitTrack& t : tracks) mp4::WriteTrex(w, t.trackID);
  w.Close(mvex);
  for (const InitTrack& t : tracks) writeInitTrak(w, t);
  w.Close(moov);
  return w.Take();
}

// Describes the tracks for one initialization segment that covers them all. It also stores the new
// track IDs in the segmenter's own tracks, so it has to run before media segments are built from
// them.
Result<InitSegment> Segmenter::MakeMuxedInitSegment() {
  InitSegment init;
  init.ftyp = {"cmfc", 0, {"dash", "iso6"}};
  const mp4::Mvhd& mvhd = inFile->mvhd;
  if (mvhd.timescale != 0) {
    // Converts the duration from the input's movie timescale to the new one. The product of a
    // 64-bit duration and a timescale can pass 64 bits, hence the 128-bit type; only the quotient
    // has to fit. A duration of 2000 at timescale 1000 would become 180000 at 90000. With
    // timescale 0 there is nothing to divide by and the step is skipped.
    unsigned __int128 d = static_cast<unsigned __int128>(mvhd.duration) * init.timeScale / mvhd.timescale;
    if (d > std::numeric_limits<uint64_t>::max()) return Fail(Errorf("movie duration {} out of range", mvhd.duration));
    init.fragmentDuration = static_cast<uint64_t>(d);
  }
  for (size_t i = 0; i < tracks.size(); ++i) {
    Track& t = tracks[i];
    InitTrack it;
    it.trackID = static_cast<uint32_t>(i + 1);
    it.trackType = t.trackType;
    it.timeScale = t.timeScale;
    it.lang = isPackedLanguage(t.lang) ? t.lang : t.inTrak->mdhd.language;
    const mp4::SampleEntry* entry = nullptr;
    if (t.trackType == "audio") {
      // AAC is preferred to the two Dolby formats when a track lists several entries.
      entry = pickEntry(t.inTrak->stbl, {{"mp4a"}, {"ac-3"}, {"ec-3"}});
    } else if (t.trackType == "video") {
      entry = pickEntry(t.inTrak->stbl, {{"avc1", "avc3"}, {"hvc1", "hev1"}});
      // Only video gets a size here.
      if (entry != nullptr) std::tie(it.width, it.height) = visualSize(*entry);
    } else {
      return Fail(Errorf("unsupported tracktype: {}", t.trackType));
    }
    // An empty sample description would leave the track unplayable (Motion JPEG, for one).
    if (entry == nullptr) {
      std::string found;
      for (const mp4::SampleEntry& e : t.inTrak->stbl.stsd) found += (found.empty() ? "" : ", ") + Quote(e.type);
      return Fail(Errorf("cannot describe the {} codec of track {} ({}) in the initialization segment", t.trackType,
                         i + 1, found.empty() ? "no sample entry" : found));
    }
    it.sampleEntry = *entry;
    // Works on a copy, so the input's edit list stays as it was. Only the duration is converted,
    // because it counts in the movie timescale; the media time counts in the track's own
    // timescale.
    for (mp4::ElstEntry e : t.inTrak->elst) {
      unsigned __int128 d = 0;
      if (mvhd.timescale != 0) d = static_cast<unsigned __int128>(e.segmentDuration) * init.timeScale / mvhd.timescale;
      if (d > std::numeric_limits<uint64_t>::max()) return Fail(Errorf("edit duration {} out of range", e.segmentDuration));
      e.segmentDuration = static_cast<uint64_t>(d);
      it.editList.push_back(e);
    }
    // The fragments take their ID from here, so they match the "trak" and "trex" boxes.
    t.trackID = it.trackID;
    init.tracks.push_back(std::move(it));
  }
  return init;
}

// Produces everything in front of the media data: "styp", "moof" and the bare header of "mdat".
// The data offsets depend on the final size of "moof", so they are written as 0 first and patched
// once it is closed.
Result<std::vector<uint8_t>> MediaSegment::EncodeHead() const {
  mp4::BoxWriter w;
  mp4::WriteFileType(w, "styp", {"cmfs", 0, {"dash", "msdh"}});
  // Data offsets count from the first byte of "moof", so the "styp" before it must not be
  // included.
  const size_t moofStart = w.Size();
  size_t moof = w.Open("moof");
  size_t mfhd = w.OpenFull("mfhd", 0, 0);
  w.U32(sequenceNumber);
  w.Close(mfhd);
  // One position per fragment. A fragment without samples has no offset field, keeps 0 and is
  // skipped when patching.
  std::vector<size_t> offsetFields(fragments.size(), 0);
  for (size_t i = 0; i < fragments.size(); ++i) {
    const TrackFragment& f = fragments[i];
    size_t traf = w.Open("traf");
    size_t tfhd = w.OpenFull("tfhd", 0, 0x020000);  // default-base-is-moof
    w.U32(f.trackID);
    w.Close(tfhd);
    // Only the first decode time is stored; those of later samples follow by adding up the
    // durations.
    uint64_t base = f.samples.empty() ? 0 : f.samples.front().decodeTime;
    mp4::WriteVersionedValue(w, "tfdt", base);
    if (!f.samples.empty()) {
      // Data offset, and per sample duration, size, flags and composition time offset.
      size_t trun = w.OpenFull("trun", 1, 0xF01);
      w.U32(static_cast<uint32_t>(f.samples.size()));
      offsetFields[i] = w.Size();
      w.U32(0);
      for (const FullSample& s : f.samples) {
        w.U32(s.duration);
        w.U32(s.size);
        w.U32(s.flags);
        // The bits of a negative offset are kept, and version 1 of "trun" has readers take them as
        // signed.
        w.U32(static_cast<uint32_t>(s.compositionTimeOffset));
      }
      w.Close(trun);
    }
    w.Close(traf);
  }
  w.Close(moof);
  const uint64_t moofSize = w.Size() - moofStart;

  uint64_t dataSize = 0;
  for (const TrackFragment& f : fragments) {
    for (const FullSample& s : f.samples) dataSize += s.size;
  }
  // The size in the header counts the header too, so the short form ends at 4294967287 bytes of
  // data.
  const bool large = dataSize + 8 > std::numeric_limits<uint32_t>::max();
  const uint64_t mdatHeader = large ? 16 : 8;
  uint64_t offset = moofSize + mdatHeader;
  for (size_t i = 0; i < fragments.size(); ++i) {
    if (fragments[i].samples.empty()) continue;
    // The offset field is a signed 32-bit number. Only the start of each fragment has to fit, so
    // the data of the last one may run beyond that limit.
    if (offset > uint64_t{std::numeric_limits<int32_t>::max()}) {
      return Fail(Errorf("segment {}: {} bytes of media data exceed the fragment's data offsets", sequenceNumber, dataSize));
    }
    // With a "moof" of 500 bytes, a short header and 1000 bytes in the first fragment, the offsets
    // are 508 and 1508.
    w.PatchU32(offsetFields[i], static_cast<uint32_t>(offset));
    for (const FullSample& s : fragments[i].samples) offset += s.size;
  }
  if (large) {
    // Size 1 announces the 64-bit size after the type.
    w.U32(1);
    w.Text4("mdat");
    w.U64(dataSize + 16);
  } else {
    w.U32(static_cast<uint32_t>(dataSize + 8));
    w.Text4("mdat");
  }
  return w.Take();
}

// Writes the initialization segment and then one file per segment, each with a fragment for every
// track. The first error ends the work, and files already written stay in place.
Error makeSingleTrackSegments(Segmenter& s, ReadSeeker& src, const std::string& prefix, const slog::Logger& logger) {
  auto init = s.MakeMuxedInitSegment();
  if (!init) return init.error();
  if (auto err = writeBoxToFile(prefix + "_0000.mp4", init->Encode()); err) return err;

  // Lives outside the loop so that its memory is reused.
  mediaBuffer buffer;
  for (int n = 1; n <= s.nrSegs; ++n) {
    MediaSegment seg;
    seg.sequenceNumber = static_cast<uint32_t>(n);
    auto start = Clock::now();
    uint64_t bytes = 0;
    for (const Track& t : s.tracks) {
      // Segments count from 1 and the intervals from 0. at() throws if a track has fewer intervals
      // than there are segments.
      const sampleInterval& iv = t.segments.at(static_cast<size_t>(n - 1));
      auto samples = locateSamplesForInterval(*s.inFile, t, iv.startNr, iv.endNr);
      if (!samples) return samples.error();
      // The ticks are used for the log line only.
      uint64_t ticks = 0;
      for (const FullSample& smp : *samples) ticks += smp.duration;
      logger.Debug("[Segmenter] samples", slog::Int("segment", n), slog::String("track", t.trackType),
                   slog::Uint64("samples", samples->size()), slog::Uint64("ticks", ticks));
      for (const FullSample& smp : *samples) bytes += smp.size;
      // The samples are moved out here, so the sums above have to come first. Fragments follow the
      // track order, which also decides the layout of the media data.
      seg.fragments.push_back({t.trackID, std::move(*samples)});
    }
    // Distinct samples fit in the file; more means samples share bytes, and reading them all
    // could ask for far more memory than the file has.
    if (bytes > s.inFile->size) {
      return Errorf("segment {}: its samples claim {} bytes, more than the file's {}", n, bytes, s.inFile->size);
    }
    // The bytes belong to the buffer and hold until the next round takes it again, so they are
    // written out within this one.
    auto data = readMediaData(seg, src, buffer);
    if (!data) return data.error();
    logger.Debug("[Segmenter] read segment", slog::Int("segment", n), slog::Uint64("bytes", data->size()),
                 slog::Duration("duration", since(start)));
    start = Clock::now();
    auto head = seg.EncodeHead();
    if (!head) return head.error();
    // The number is padded to four digits and simply grows longer from 10000 on. RunWithLogger
    // builds the same names again for its list.
    if (auto err = writeBoxToFile(fmt::format("{}_{:04d}.m4s", prefix, n), *head, *data); err) return err;
    logger.Debug("[Segmenter] wrote segment", slog::Int("segment", n), slog::Duration("duration", since(start)));
  }
  return {};
}

// Runs the whole cut: decode the input, plan the segment starts from the video, write the files,
// then list them with times and sizes. The steps pass their results on through the segmenter, so
// their order is fixed.
Result<std::vector<Segment>> RunWithLogger(ReadSeeker& src, const std::string& prefix, int64_t segmentDurationMs,
                                           const slog::Logger& logger) {
  const auto begin = Clock::now();
  // The source may have been read before, and decoding needs it from the first byte.
  if (auto r = src.Seek(0, Whence::Start); !r) return Fail(Wrap(r.error(), "seek start"));

  auto start = Clock::now();
  auto file = safeDecodeFile(src);
  if (!file) return Fail(Wrap(file.error(), "error decoding file"));
  logger.Debug("[Segmenter] decoded", slog::Duration("duration", since(start)));

  // The decoded file is moved into shared, constant ownership; from here on it is reached through
  // seg->inFile.
  auto seg = NewSegmenter(std::make_shared<const mp4::File>(std::move(*file)));
  if (!seg) return Fail(Wrap(seg.error(), "error creating segmenter"));

  start = Clock::now();
  auto plan = getSegmentStartsFromVideo(*seg->inFile, segmentDurationMs);
  // A failed plan and a refused segmentation end up in the same error, so both are reported with
  // the same text.
  Error err = plan ? seg->SetTargetSegmentation(plan->timeScale, plan->syncPoints) : plan.error();
  if (err) return Fail(Wrap(err, "error setting target segmentation"));
  logger.Debug("[Segmenter] planned", slog::Int("segments", seg->nrSegs), slog::Duration("duration", since(start)));

  start = Clock::now();
  if (err = makeSingleTrackSegments(*seg, src, prefix, logger); err) return Fail(err);
  logger.Debug("[Segmenter] wrote segments", slog::Duration("duration", since(start)));

  auto durations = segmentDurationsMs(*seg);
  if (!durations) return Fail(durations.error());
  std::vector<Segment> out;
  // The initialization segment goes first, as number 0 with no duration.
  out.push_back({prefix + "_0000.mp4", 0, true, 0, 0, 0});
  uint64_t startMs = 0;
  for (int n = 1; n <= seg->nrSegs; ++n) {
    uint64_t d = (*durations)[static_cast<size_t>(n - 1)];
    out.push_back({fmt::format("{}_{:04d}.m4s", prefix, n), n, false, startMs, d, 0});
    // Each start is the sum of the durations before it, so the list has no gaps: 2000 and 1980 ms
    // give starts of 0, 2000 and 3980.
    startMs += d;
  }
  for (Segment& s : out) {
    struct stat st;
    // The sizes are read back from disk, which works only now that all files are written.
    if (::stat(s.Path.c_str(), &st) != 0) {
      return Fail(Wrap(PathError("stat", s.Path, errno), fmt::format("could not open {}", s.Path)));
    }
    s.Size = static_cast<uint64_t>(st.st_size);
  }
  logger.Debug("[Segmenter] done", slog::Int("segments", seg->nrSegs), slog::Duration("duration", since(begin)));
  return out;
}

}  // namespace orvanta::platform::segmenter
