// Writing the initialization and media segments, and the whole cut (RunWithLogger).
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <tuple>

#include "platform/segmenter/mp4_writer.h"
#include "platform/segmenter/segmenter.h"
#include "utils/fs.h"
#include "utils/text.h"

namespace orvanta::platform::segmenter {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kWriteBuffer = 256 << 10;

std::chrono::nanoseconds since(Clock::time_point start) { return Clock::now() - start; }

// A file created or truncated with permission 0600 and written through a 256 KiB buffer.
class segmentFile {
 public:
  static Result<segmentFile> Create(const std::string& path) {
    auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd) return Fail(fd.error());
    // An existing file keeps its mode through O_CREAT.
    if (::fchmod(fd->Get(), 0600) != 0) return Fail(PathError("chmod", path, errno));
    return segmentFile(std::move(*fd), path);
  }

  Error Write(std::span<const uint8_t> data) {
    // Whole buffers' worth goes out directly, in the pieces the buffer would have made.
    while (used_ == 0 && data.size() >= buf_.size()) {
      if (auto err = writeOut(data.first(buf_.size())); err) return err;
      data = data.subspan(buf_.size());
    }
    while (!data.empty()) {
      size_t n = std::min(data.size(), buf_.size() - used_);
      std::memcpy(buf_.data() + used_, data.data(), n);
      used_ += n;
      data = data.subspan(n);
      if (used_ == buf_.size()) {
        if (auto err = flush(); err) return err;
      }
    }
    return {};
  }

  // Flushes and closes the file.
  Error Finish() {
    if (auto err = flush(); err) return err;
    return fd_.Close(path_);
  }

 private:
  segmentFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)), buf_(kWriteBuffer) {}

  Error flush() {
    if (used_ == 0) return {};
    Error err = writeOut(std::span(buf_).first(used_));
    used_ = 0;
    return err;
  }

  Error writeOut(std::span<const uint8_t> bytes) {
    return WriteAll(fd_.Get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), path_);
  }

  UniqueFd fd_;
  std::string path_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
};

// Writes the boxes, then the media data, into a new file at path (writeBoxToFile).
Error writeBoxToFile(const std::string& path, std::span<const uint8_t> boxes, std::span<const uint8_t> mediaData = {}) {
  auto file = segmentFile::Create(path);
  if (!file) return file.error();
  if (auto err = file->Write(boxes); err) return err;
  if (auto err = file->Write(mediaData); err) return err;
  return file->Finish();
}

// The width and height of a visual sample entry, as 16.16 fixed-point numbers.
std::pair<uint32_t, uint32_t> visualSize(const mp4::SampleEntry& e) {
  const std::vector<uint8_t>& b = e.raw;
  size_t header = b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1 ? 16 : 8;
  // Reserved (6), data reference index (2), pre-defined and reserved (16), width, height.
  size_t at = header + 24;
  if (b.size() < at + 4) return {0, 0};
  uint32_t w = (uint32_t{b[at]} << 8) | b[at + 1];
  uint32_t h = (uint32_t{b[at + 2]} << 8) | b[at + 3];
  return {w << 16, h << 16};
}

const mp4::SampleEntry* pickEntry(const mp4::Stbl& stbl, std::initializer_list<std::initializer_list<std::string_view>> order) {
  for (const auto& types : order) {
    for (const mp4::SampleEntry& e : stbl.stsd) {
      if (std::find(types.begin(), types.end(), e.type) != types.end()) return &e;
    }
  }
  return nullptr;
}

bool isPackedLanguage(std::string_view s) {
  return s.size() == 3 && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

void writeInitTrak(mp4::BoxWriter& w, const InitTrack& t) {
  const bool video = t.trackType == "video";
  size_t trak = w.Open("trak");
  mp4::TkhdBox tkhd;
  tkhd.trackID = t.trackID;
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
  w.U32(1);
  size_t url = w.OpenFull("url ", 0, 1);  // media in the same file
  w.Close(url);
  w.Close(dref);
  w.Close(dinf);
  size_t stbl = w.Open("stbl");
  size_t stsd = w.OpenFull("stsd", 0, 0);
  w.U32(t.sampleEntry ? 1 : 0);
  if (t.sampleEntry) w.Raw(t.sampleEntry->raw);
  w.Close(stsd);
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

std::vector<uint8_t> InitSegment::Encode() const {
  mp4::BoxWriter w;
  mp4::WriteFileType(w, "ftyp", ftyp);
  size_t moov = w.Open("moov");
  mp4::WriteMvhd(w, {timeScale, 0, static_cast<uint32_t>(tracks.size() + 1)});
  size_t mvex = w.Open("mvex");
  mp4::WriteMehd(w, fragmentDuration);
  for (const InitTrack& t : tracks) mp4::WriteTrex(w, t.trackID);
  w.Close(mvex);
  for (const InitTrack& t : tracks) writeInitTrak(w, t);
  w.Close(moov);
  return w.Take();
}

Result<InitSegment> Segmenter::MakeMuxedInitSegment() {
  InitSegment init;
  init.ftyp = {"cmfc", 0, {"dash", "iso6"}};
  const mp4::Mvhd& mvhd = inFile->mvhd;
  if (mvhd.timescale != 0) {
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
      entry = pickEntry(t.inTrak->stbl, {{"mp4a"}, {"ac-3"}, {"ec-3"}});
    } else if (t.trackType == "video") {
      entry = pickEntry(t.inTrak->stbl, {{"avc1", "avc3"}, {"hvc1", "hev1"}});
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
    for (mp4::ElstEntry e : t.inTrak->elst) {
      unsigned __int128 d = 0;
      if (mvhd.timescale != 0) d = static_cast<unsigned __int128>(e.segmentDuration) * init.timeScale / mvhd.timescale;
      if (d > std::numeric_limits<uint64_t>::max()) return Fail(Errorf("edit duration {} out of range", e.segmentDuration));
      e.segmentDuration = static_cast<uint64_t>(d);
      it.editList.push_back(e);
    }
    t.trackID = it.trackID;
    init.tracks.push_back(std::move(it));
  }
  return init;
}

Result<std::vector<uint8_t>> MediaSegment::EncodeHead() const {
  mp4::BoxWriter w;
  mp4::WriteFileType(w, "styp", {"cmfs", 0, {"dash", "msdh"}});
  const size_t moofStart = w.Size();
  size_t moof = w.Open("moof");
  size_t mfhd = w.OpenFull("mfhd", 0, 0);
  w.U32(sequenceNumber);
  w.Close(mfhd);
  std::vector<size_t> offsetFields(fragments.size(), 0);
  for (size_t i = 0; i < fragments.size(); ++i) {
    const TrackFragment& f = fragments[i];
    size_t traf = w.Open("traf");
    size_t tfhd = w.OpenFull("tfhd", 0, 0x020000);  // default-base-is-moof
    w.U32(f.trackID);
    w.Close(tfhd);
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
  const bool large = dataSize + 8 > std::numeric_limits<uint32_t>::max();
  const uint64_t mdatHeader = large ? 16 : 8;
  uint64_t offset = moofSize + mdatHeader;
  for (size_t i = 0; i < fragments.size(); ++i) {
    if (fragments[i].samples.empty()) continue;
    if (offset > uint64_t{std::numeric_limits<int32_t>::max()}) {
      return Fail(Errorf("segment {}: {} bytes of media data exceed the fragment's data offsets", sequenceNumber, dataSize));
    }
    w.PatchU32(offsetFields[i], static_cast<uint32_t>(offset));
    for (const FullSample& s : fragments[i].samples) offset += s.size;
  }
  if (large) {
    w.U32(1);
    w.Text4("mdat");
    w.U64(dataSize + 16);
  } else {
    w.U32(static_cast<uint32_t>(dataSize + 8));
    w.Text4("mdat");
  }
  return w.Take();
}

namespace {

// The bytes a media segment reads at a time, and the trun entries it writes at a time.
constexpr size_t kDataPiece = 1 << 20;
constexpr size_t kEntriesPiece = 4096;

// One track's part of a media segment, from a first walk over its samples.
struct fragmentPlan {
  const Track* track = nullptr;
  sampleInterval interval;
  uint32_t count = 0;
  uint64_t bytes = 0;
  uint64_t baseTime = 0;  // the first sample's decode time
};

Result<fragmentPlan> planFragment(const mp4::File& file, const Track& t, sampleInterval iv) {
  fragmentPlan p{&t, iv};
  sampleCursor cursor(file, t, iv.startNr, iv.endNr);
  for (;;) {
    auto s = cursor.Next();
    if (!s) return Fail(s.error());
    if (!*s) return p;
    if (p.count == 0) p.baseTime = (*s)->decodeTime;
    ++p.count;
    p.bytes += (*s)->size;
  }
}

// Writes media segment n of s into f as MediaSegment::EncodeHead and its media data would make
// it, walking each track's samples again for the trun entries and once more for their bytes, so
// that neither the samples nor their bytes are held for the whole segment. A run of samples that
// lie back to back in the source is read at once, in pieces of kDataPiece bytes.
Error writeMediaSegment(segmentFile& f, const Segmenter& s, int n, const std::vector<fragmentPlan>& plans,
                        ReadSeeker& src, std::vector<uint8_t>& buf) {
  const mp4::File& file = *s.inFile;
  // The fragments' boxes before the trun entries, to learn their sizes.
  std::vector<std::vector<uint8_t>> trafHeads;
  uint64_t moofSize = 8;
  mp4::BoxWriter mfhd;
  size_t box = mfhd.OpenFull("mfhd", 0, 0);
  mfhd.U32(static_cast<uint32_t>(n));
  mfhd.Close(box);
  moofSize += mfhd.Size();
  uint64_t dataSize = 0;
  for (const fragmentPlan& p : plans) {
    mp4::BoxWriter w;
    size_t tfhd = w.OpenFull("tfhd", 0, 0x020000);  // default-base-is-moof
    w.U32(p.track->trackID);
    w.Close(tfhd);
    mp4::WriteVersionedValue(w, "tfdt", p.count == 0 ? 0 : p.baseTime);
    moofSize += 8 + w.Size() + (p.count == 0 ? 0 : 20 + uint64_t{16} * p.count);
    trafHeads.push_back(w.Take());
    dataSize += p.bytes;
  }
  if (moofSize > std::numeric_limits<uint32_t>::max()) {
    return Errorf("segment {}: its moof of {} bytes is too large for a box", n, moofSize);
  }
  const bool large = dataSize + 8 > std::numeric_limits<uint32_t>::max();
  const uint64_t mdatHeader = large ? 16 : 8;

  mp4::BoxWriter head;
  mp4::WriteFileType(head, "styp", {"cmfs", 0, {"dash", "msdh"}});
  head.U32(static_cast<uint32_t>(moofSize));
  head.Text4("moof");
  head.Raw(mfhd.Bytes());
  if (auto err = f.Write(head.Bytes()); err) return err;
  uint64_t dataOffset = moofSize + mdatHeader;
  for (size_t i = 0; i < plans.size(); ++i) {
    const fragmentPlan& p = plans[i];
    mp4::BoxWriter w;
    w.U32(static_cast<uint32_t>(8 + trafHeads[i].size() + (p.count == 0 ? 0 : 20 + uint64_t{16} * p.count)));
    w.Text4("traf");
    w.Raw(trafHeads[i]);
    if (p.count > 0) {
      if (dataOffset > uint64_t{std::numeric_limits<int32_t>::max()}) {
        return Errorf("segment {}: {} bytes of media data exceed the fragment's data offsets", n, dataSize);
      }
      w.U32(static_cast<uint32_t>(20 + uint64_t{16} * p.count));
      w.Text4("trun");
      w.U32((uint32_t{1} << 24) | 0xF01);
      w.U32(p.count);
      w.U32(static_cast<uint32_t>(dataOffset));
      dataOffset += p.bytes;
    }
    if (auto err = f.Write(w.Bytes()); err) return err;
    sampleCursor cursor(file, *p.track, p.interval.startNr, p.interval.endNr);
    mp4::BoxWriter entries;
    for (uint32_t k = 0; k < p.count; ++k) {
      auto smp = cursor.Next();
      if (!smp) return smp.error();
      if (!*smp) return Errorf("segment {}: track {} ended early", n, p.track->trackID);
      entries.U32((*smp)->duration);
      entries.U32((*smp)->size);
      entries.U32((*smp)->flags);
      entries.U32(static_cast<uint32_t>((*smp)->compositionTimeOffset));
      if (entries.Size() >= 16 * kEntriesPiece || k + 1 == p.count) {
        if (auto err = f.Write(entries.Bytes()); err) return err;
        entries = mp4::BoxWriter();
      }
    }
  }
  mp4::BoxWriter mdat;
  if (large) {
    mdat.U32(1);
    mdat.Text4("mdat");
    mdat.U64(dataSize + 16);
  } else {
    mdat.U32(static_cast<uint32_t>(dataSize + 8));
    mdat.Text4("mdat");
  }
  if (auto err = f.Write(mdat.Bytes()); err) return err;

  buf.resize(kDataPiece);
  for (const fragmentPlan& p : plans) {
    sampleCursor cursor(file, *p.track, p.interval.startNr, p.interval.endNr);
    uint64_t runFrom = 0, runSize = 0;
    auto flush = [&]() -> Error {
      while (runSize > 0) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(runSize, buf.size()));
        if (auto r = src.Seek(static_cast<int64_t>(runFrom), Whence::Start); !r) {
          return Wrap(r.error(), fmt::format("seek to sample offset {}", runFrom));
        }
        if (auto err = ReadFull(src, std::span(buf).first(piece)); err) {
          return Wrap(err, fmt::format("read sample data at offset {}", runFrom));
        }
        if (auto err = f.Write(std::span(buf).first(piece)); err) return err;
        runFrom += piece;
        runSize -= piece;
      }
      return {};
    };
    for (uint32_t k = 0; k < p.count; ++k) {
      auto smp = cursor.Next();
      if (!smp) return smp.error();
      if (!*smp) return Errorf("segment {}: track {} ended early", n, p.track->trackID);
      if (runSize > 0 && (*smp)->offset == runFrom + runSize) {
        runSize += (*smp)->size;
        continue;
      }
      if (auto err = flush(); err) return err;
      runFrom = (*smp)->offset;
      runSize = (*smp)->size;
    }
    if (auto err = flush(); err) return err;
  }
  return {};
}

}  // namespace

Error makeSingleTrackSegments(Segmenter& s, ReadSeeker& src, const std::string& prefix, const slog::Logger& logger) {
  auto init = s.MakeMuxedInitSegment();
  if (!init) return init.error();
  if (auto err = writeBoxToFile(prefix + "_0000.mp4", init->Encode()); err) return err;

  std::vector<uint8_t> buf;  // one piece of media data, reused
  for (int n = 1; n <= s.nrSegs; ++n) {
    auto start = Clock::now();
    uint64_t bytes = 0;
    std::vector<fragmentPlan> plans;
    for (const Track& t : s.tracks) {
      auto plan = planFragment(*s.inFile, t, t.segments.at(static_cast<size_t>(n - 1)));
      if (!plan) return plan.error();
      logger.Debug("[Segmenter] samples", slog::Int("segment", n), slog::String("track", t.trackType),
                   slog::Uint64("samples", plan->count), slog::Uint64("bytes", plan->bytes));
      bytes += plan->bytes;
      plans.push_back(*plan);
    }
    // Distinct samples fit in the file; more means samples share bytes, and copying them all
    // could write far more than the file has.
    if (bytes > s.inFile->size) {
      return Errorf("segment {}: its samples claim {} bytes, more than the file's {}", n, bytes, s.inFile->size);
    }
    auto file = segmentFile::Create(fmt::format("{}_{:04d}.m4s", prefix, n));
    if (!file) return file.error();
    if (auto err = writeMediaSegment(*file, s, n, plans, src, buf); err) return err;
    if (auto err = file->Finish(); err) return err;
    logger.Debug("[Segmenter] wrote segment", slog::Int("segment", n), slog::Uint64("bytes", bytes),
                 slog::Duration("duration", since(start)));
  }
  return {};
}

Result<std::vector<Segment>> RunWithLogger(ReadSeeker& src, const std::string& prefix, int64_t segmentDurationMs,
                                           const slog::Logger& logger) {
  const auto begin = Clock::now();
  if (auto r = src.Seek(0, Whence::Start); !r) return Fail(Wrap(r.error(), "seek start"));

  auto start = Clock::now();
  auto file = safeDecodeFile(src);
  if (!file) return Fail(Wrap(file.error(), "error decoding file"));
  logger.Debug("[Segmenter] decoded", slog::Duration("duration", since(start)));

  auto seg = NewSegmenter(std::make_shared<const mp4::File>(std::move(*file)));
  if (!seg) return Fail(Wrap(seg.error(), "error creating segmenter"));

  start = Clock::now();
  auto plan = getSegmentStartsFromVideo(*seg->inFile, segmentDurationMs);
  Error err = plan ? seg->SetTargetSegmentation(plan->timeScale, plan->syncPoints) : plan.error();
  if (err) return Fail(Wrap(err, "error setting target segmentation"));
  logger.Debug("[Segmenter] planned", slog::Int("segments", seg->nrSegs), slog::Duration("duration", since(start)));

  start = Clock::now();
  if (err = makeSingleTrackSegments(*seg, src, prefix, logger); err) return Fail(err);
  logger.Debug("[Segmenter] wrote segments", slog::Duration("duration", since(start)));

  auto durations = segmentDurationsMs(*seg);
  if (!durations) return Fail(durations.error());
  std::vector<Segment> out;
  out.push_back({prefix + "_0000.mp4", 0, true, 0, 0, 0});
  uint64_t startMs = 0;
  for (int n = 1; n <= seg->nrSegs; ++n) {
    uint64_t d = (*durations)[static_cast<size_t>(n - 1)];
    out.push_back({fmt::format("{}_{:04d}.m4s", prefix, n), n, false, startMs, d, 0});
    startMs += d;
  }
  for (Segment& s : out) {
    struct stat st;
    if (::stat(s.Path.c_str(), &st) != 0) {
      return Fail(Wrap(PathError("stat", s.Path, errno), fmt::format("could not open {}", s.Path)));
    }
    s.Size = static_cast<uint64_t>(st.st_size);
  }
  logger.Debug("[Segmenter] done", slog::Int("segments", seg->nrSegs), slog::Duration("duration", since(begin)));
  return out;
}

}  // namespace orvanta::platform::segmenter
