/*
 * Decodes the box tree and sample tables of an MP4 file and answers lookups by sample number or
 * time. DecodeFile walks the top-level boxes of a seekable source, loads the first "ftyp" and the
 * first "moov" into memory and seeks past the others. Nested boxes go through forEachBox to one
 * parser per box type, which reads its fields with a Cursor. Once a track is parsed, Stbl::Index
 * turns its run-length tables into running totals, and most lookups search those, so Index has to
 * run after the tables are filled and before the lookups are used. Errors are returned as values,
 * and the first one ends the decoding.
 */
#include "platform/segmenter/mp4.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <span>
#include <string_view>

#include "utils/text.h"

namespace orvanta::platform::segmenter::mp4 {

namespace {

using Bytes = std::span<const uint8_t>;

// Each byte is widened before the shift. A plain uint8_t would be promoted to int, where a first
// byte of 0x80 or more shifted by 24 reaches the sign bit. The bytes 00 00 02 00 give 512.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t be64(const uint8_t* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

// Reads big-endian fields of one box's payload; every read is checked against the payload.
class Cursor {
 public:
  // Keeps views of both arguments, so the payload and the name must outlive the cursor.
  Cursor(Bytes data, std::string_view box) : data_(data), box_(box) {}

  // Relies on pos_ never passing the end. If a read or Skip went beyond it, this unsigned
  // subtraction would wrap and Need would accept nearly anything.
  size_t Remaining() const { return data_.size() - pos_; }
  // Compares n with what is left instead of adding it to pos_, so a huge n cannot overflow. An
  // empty Error means success and tests as false.
  Error Need(uint64_t n) const {
    if (n > Remaining()) return Errorf("{} box truncated: {} bytes needed, {} left", box_, n, Remaining());
    return {};
  }
  // The caller has checked Need() for what it reads.
  uint8_t U8() { return data_[pos_++]; }
  uint16_t U16() {
    uint16_t v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  uint32_t U32() {
    uint32_t v = be32(data_.data() + pos_);
    pos_ += 4;
    return v;
  }
  uint64_t U64() {
    uint64_t v = be64(data_.data() + pos_);
    pos_ += 8;
    return v;
  }
  void Skip(size_t n) { pos_ += n; }
  Bytes Rest() const { return data_.subspan(pos_); }
  std::string Text4() {
    std::string s(reinterpret_cast<const char*>(data_.data() + pos_), 4);
    pos_ += 4;
    return s;
  }

  // Version and flags of a full box.
  Result<uint8_t> FullHeader() {
    // The flags are skipped and the version is not judged here. Callers that use it test only for
    // 1, so any other value is read with the version 0 layout.
    if (auto err = Need(4); err) return Fail(err);
    uint8_t version = U8();
    Skip(3);
    return version;
  }

  // The entry count of a table whose entries take entrySize bytes each, checked against what is
  // left of the payload before anything is allocated.
  Result<uint32_t> EntryCount(uint64_t entrySize) {
    if (auto err = Need(4); err) return Fail(err);
    uint32_t n = U32();
    // The product is taken in 64 bits: a 32-bit count times the entry sizes used here, at most 20,
    // cannot overflow. Four entries of 8 bytes need 32 bytes; spare bytes after the table are
    // accepted.
    if (uint64_t{n} * entrySize > Remaining()) {
      return Fail(Errorf("{} box truncated: {} entries of {} bytes in {} bytes", box_, n, entrySize, Remaining()));
    }
    return n;
  }

 private:
  Bytes data_;
  size_t pos_ = 0;
  std::string_view box_;
};

// Both spans point into the parent's buffer, so whatever must outlive the parse has to be copied,
// as parseStsd does.
struct BoxView {
  std::string type;
  Bytes payload;
  Bytes whole;  // header included
};

// Calls fn for each box in data, in order. A size of 0 runs to the end of data; a box smaller
// than its header or larger than what is left fails.
Error forEachBox(Bytes data, std::string_view parent, const std::function<Error(const BoxView&)>& fn) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t left = data.size() - pos;
    // A header takes at least 8 bytes, so 1 to 7 bytes left over inside a parent are an error.
    // DecodeFile is more lenient at the end of the file.
    if (left < 8) return Errorf("{} box: {} stray bytes at its end", parent, left);
    const uint8_t* p = data.data() + pos;
    uint64_t size = be32(p);
    std::string type(reinterpret_cast<const char*>(p + 4), 4);
    uint64_t header = 8;
    if (size == 1) {
      if (left < 16) return Errorf("{} box: truncated header of {} box", parent, Quote(type));
      size = be64(p + 8);
      header = 16;
    } else if (size == 0) {
      size = left;
    }
    // Catches sizes 2 to 7, and 64-bit sizes below 16. Without it the payload length below would
    // wrap, and a 64-bit size of 0 would keep pos in place forever.
    if (size < header) return Errorf("{} box: invalid size {} of {} box", parent, size, Quote(type));
    if (size > left) {
      return Errorf("{} box: {} box of {} bytes exceeds the {} bytes left", parent, Quote(type), size, left);
    }
    BoxView box{std::move(type), data.subspan(pos + header, size - header), data.subspan(pos, size)};
    // An error from fn ends the walk and is passed on unchanged.
    if (auto err = fn(box); err) return err;
    pos += size;
  }
  return {};
}

// Without a zero byte the text runs to the end of the span, so an unterminated string is not read
// past its box.
std::string cString(Bytes b) {
  auto end = std::find(b.begin(), b.end(), uint8_t{0});
  return std::string(b.begin(), end);
}

Error parseMvhd(Bytes payload, Mvhd& out) {
  Cursor c(payload, "mvhd");
  auto version = c.FullHeader();
  if (!version) return version.error();
  // Version 1 has two 8-byte times, a 4-byte timescale and an 8-byte duration, 28 bytes in all.
  // Version 0 has 4-byte times and duration, hence 16.
  if (*version == 1) {
    if (auto err = c.Need(28); err) return err;
    c.Skip(16);
    out.timescale = c.U32();
    out.duration = c.U64();
  } else {
    if (auto err = c.Need(16); err) return err;
    c.Skip(8);
    out.timescale = c.U32();
    out.duration = c.U32();
  }
  return {};
}

Error parseTkhd(Bytes payload, Tkhd& out) {
  Cursor c(payload, "tkhd");
  auto version = c.FullHeader();
  if (!version) return version.error();
  size_t times = *version == 1 ? 32 : 20;  // creation, modification, id, reserved, duration
  // The 52 bytes are 16 that are skipped and 36 of matrix; the 8 are width and height. Version 0
  // thus needs 20 + 52 + 8 = 80 bytes, and the reads below consume exactly what is checked here.
  if (auto err = c.Need(times + 52 + 8); err) return err;
  c.Skip(*version == 1 ? 16 : 8);
  out.trackID = c.U32();
  c.Skip(4 + (*version == 1 ? 8 : 4));
  c.Skip(8 + 2 + 2 + 2 + 2);  // reserved, layer, alternate group, volume, reserved
  for (auto& m : out.matrix) m = static_cast<int32_t>(c.U32());
  out.width = c.U32();
  out.height = c.U32();
  return {};
}

Error parseMdhd(Bytes payload, Mdhd& out) {
  Cursor c(payload, "mdhd");
  auto version = c.FullHeader();
  if (!version) return version.error();
  // Times, timescale, duration and language: 16 + 4 + 8 + 2 = 30 bytes for version 1, 8 + 4 + 4 +
  // 2 = 18 otherwise.
  if (auto err = c.Need(*version == 1 ? 30 : 18); err) return err;
  c.Skip(*version == 1 ? 16 : 8);
  out.timescale = c.U32();
  out.duration = *version == 1 ? c.U64() : c.U32();
  uint16_t lang = c.U16();
  out.language.clear();
  // Three 5-bit letters, counted from 0x60. 0x55C4 splits into 21, 14 and 4, which gives "und".
  for (int shift : {10, 5, 0}) out.language.push_back(static_cast<char>(((lang >> shift) & 0x1F) + 0x60));
  return {};
}

Error parseHdlr(Bytes payload, Trak& out) {
  Cursor c(payload, "hdlr");
  if (auto v = c.FullHeader(); !v) return v.error();
  if (auto err = c.Need(8); err) return err;
  c.Skip(4);
  out.handlerType = c.Text4();
  // The name is optional: when no more than 12 bytes follow the type, handlerName stays as it was.
  if (c.Remaining() > 12) {
    c.Skip(12);
    out.handlerName = cString(c.Rest());
  }
  return {};
}

Error parseStsd(Bytes payload, Stbl& out) {
  Cursor c(payload, "stsd");
  if (auto v = c.FullHeader(); !v) return v.error();
  // 8 bytes is the smallest possible box, so this bounds the count before the entries themselves
  // are walked.
  auto count = c.EntryCount(8);
  if (!count) return count.error();
  out.stsd.clear();
  auto err = forEachBox(c.Rest(), "stsd", [&](const BoxView& b) -> Error {
    // Boxes beyond the count are not stored, but they are still walked and so must be well formed.
    if (out.stsd.size() < *count) out.stsd.push_back({b.type, std::vector<uint8_t>(b.whole.begin(), b.whole.end())});
    return {};
  });
  if (err) return err;
  // An entry of size 0 swallows the rest of the payload, so a count of 2 with such a first entry
  // ends here with 1 found.
  if (out.stsd.size() < *count) return Errorf("stsd box truncated: {} entries expected, {} found", *count, out.stsd.size());
  return {};
}

Error parseStts(Bytes payload, Stbl& out) {
  Cursor c(payload, "stts");
  if (auto v = c.FullHeader(); !v) return v.error();
  auto count = c.EntryCount(8);
  if (!count) return count.error();
  out.stts.resize(*count);
  for (auto& e : out.stts) {
    e.count = c.U32();
    e.delta = c.U32();
  }
  return {};
}

Error parseCtts(Bytes payload, Stbl& out) {
  Cursor c(payload, "ctts");
  if (auto v = c.FullHeader(); !v) return v.error();
  auto count = c.EntryCount(8);
  if (!count) return count.error();
  // Filled locally and moved in at the end, so the optional is set only by a table that was read
  // completely. An empty table still counts as present.
  std::vector<CttsEntry> entries(*count);
  for (auto& e : entries) {
    e.count = c.U32();
    // Keeps the 32 bits and reads them as signed: 0xFFFFFFFF becomes -1.
    e.offset = static_cast<int32_t>(c.U32());
  }
  out.ctts = std::move(entries);
  return {};
}

Error parseStss(Bytes payload, Stbl& out) {
  Cursor c(payload, "stss");
  if (auto v = c.FullHeader(); !v) return v.error();
  auto count = c.EntryCount(4);
  if (!count) return count.error();
  std::vector<uint32_t> entries(*count);
  for (auto& e : entries) {
    e = c.U32();
    // Samples are numbered from 1, so 0 can name none.
    if (e == 0) return Error("stss box: sample number 0");
  }
  out.stss = std::move(entries);
  return {};
}

Error parseStsz(Bytes payload, Stbl& out) {
  Cursor c(payload, "stsz");
  if (auto v = c.FullHeader(); !v) return v.error();
  if (auto err = c.Need(4); err) return err;
  out.sampleUniformSize = c.U32();
  // With a uniform size no table follows, so nothing in this box bounds the count. DecodeFile
  // checks it against the file size instead.
  if (out.sampleUniformSize != 0) {
    if (auto err = c.Need(4); err) return err;
    out.sampleCount = c.U32();
    out.sampleSizes.clear();
    return {};
  }
  auto count = c.EntryCount(4);
  if (!count) return count.error();
  out.sampleCount = *count;
  out.sampleSizes.resize(*count);
  for (auto& s : out.sampleSizes) s = c.U32();
  return {};
}

Error parseStsc(Bytes payload, Stbl& out) {
  Cursor c(payload, "stsc");
  if (auto v = c.FullHeader(); !v) return v.error();
  auto count = c.EntryCount(12);
  if (!count) return count.error();
  out.stsc.resize(*count);
  for (auto& e : out.stsc) {
    e.firstChunk = c.U32();
    e.samplesPerChunk = c.U32();
    e.sampleDescriptionID = c.U32();
  }
  return {};
}

Error parseStco(Bytes payload, Stbl& out) {
  Cursor c(payload, "stco");
  if (auto v = c.FullHeader(); !v) return v.error();
  auto count = c.EntryCount(4);
  if (!count) return count.error();
  std::vector<uint32_t> entries(*count);
  for (auto& e : entries) e = c.U32();
  out.stco = std::move(entries);
  return {};
}

Error parseCo64(Bytes payload, Stbl& out) {
  Cursor c(payload, "co64");
  if (auto v = c.FullHeader(); !v) return v.error();
  auto count = c.EntryCount(8);
  if (!count) return count.error();
  std::vector<uint64_t> entries(*count);
  for (auto& e : entries) e = c.U64();
  out.co64 = std::move(entries);
  return {};
}

Error parseSdtp(Bytes payload, Stbl& out) {
  Cursor c(payload, "sdtp");
  if (auto v = c.FullHeader(); !v) return v.error();
  // The box carries no count of its own, so every byte left is taken as an entry.
  Bytes rest = c.Rest();
  out.sdtp = std::vector<uint8_t>(rest.begin(), rest.end());
  return {};
}

// The children may come in any order, because nothing here relates one table to another; Index
// does that later. If a box is repeated, the last one replaces the earlier ones.
Error parseStbl(Bytes payload, Stbl& out) {
  return forEachBox(payload, "stbl", [&](const BoxView& b) -> Error {
    if (b.type == "stsd") return parseStsd(b.payload, out);
    if (b.type == "stts") return parseStts(b.payload, out);
    if (b.type == "ctts") return parseCtts(b.payload, out);
    if (b.type == "stss") return parseStss(b.payload, out);
    if (b.type == "stsz") return parseStsz(b.payload, out);
    if (b.type == "stsc") return parseStsc(b.payload, out);
    if (b.type == "stco") return parseStco(b.payload, out);
    if (b.type == "co64") return parseCo64(b.payload, out);
    if (b.type == "sdtp") return parseSdtp(b.payload, out);
    return {};
  });
}

Error parseMdia(Bytes payload, Trak& out) {
  return forEachBox(payload, "mdia", [&](const BoxView& b) -> Error {
    if (b.type == "mdhd") return parseMdhd(b.payload, out.mdhd);
    if (b.type == "hdlr") return parseHdlr(b.payload, out);
    if (b.type == "elng") {
      Cursor c(b.payload, "elng");
      if (auto v = c.FullHeader(); !v) return v.error();
      out.elng = cString(c.Rest());
      return {};
    }
    if (b.type == "minf") {
      return forEachBox(b.payload, "minf", [&](const BoxView& m) -> Error {
        return m.type == "stbl" ? parseStbl(m.payload, out.stbl) : Error();
      });
    }
    return {};
  });
}

Error parseElst(Bytes payload, Trak& out) {
  Cursor c(payload, "elst");
  auto version = c.FullHeader();
  if (!version) return version.error();
  // Duration and media time take 8 bytes each in version 1 and 4 in version 0, followed by two
  // 2-byte rate fields: 20 or 12.
  const uint64_t entrySize = *version == 1 ? 20 : 12;
  auto count = c.EntryCount(entrySize);
  if (!count) return count.error();
  out.elst.clear();
  out.elst.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    ElstEntry e;
    if (*version == 1) {
      e.segmentDuration = c.U64();
      e.mediaTime = static_cast<int64_t>(c.U64());
    } else {
      e.segmentDuration = c.U32();
      // Goes through int32_t so that the sign is extended: 0xFFFFFFFF must become -1, the mark of
      // an empty edit, and not 4294967295.
      e.mediaTime = static_cast<int32_t>(c.U32());
    }
    e.rateInteger = static_cast<int16_t>(c.U16());
    e.rateFraction = static_cast<int16_t>(c.U16());
    out.elst.push_back(e);
  }
  return {};
}

Error parseTrak(Bytes payload, Trak& out) {
  if (auto err = forEachBox(payload, "trak", [&](const BoxView& b) -> Error {
        if (b.type == "tkhd") return parseTkhd(b.payload, out.tkhd);
        if (b.type == "mdia") return parseMdia(b.payload, out);
        if (b.type == "edts") {
          return forEachBox(b.payload, "edts", [&](const BoxView& e) -> Error {
            return e.type == "elst" ? parseElst(e.payload, out) : Error();
          });
        }
        return {};
      });
      err) {
    return err;
  }
  // Comes last because it needs all tables of the track, and their order in the file is free.
  return out.stbl.Index();
}

Error parseMoov(Bytes payload, File& out) {
  return forEachBox(payload, "moov", [&](const BoxView& b) -> Error {
    if (b.type == "mvhd") return parseMvhd(b.payload, out.mvhd);
    if (b.type == "mvex") out.fragmented = true;
    if (b.type == "trak") {
      Trak trak;
      // The number is 1-based and counts the tracks stored so far, so an error in the first track
      // reads "trak 1". One bad track fails the whole file.
      if (auto err = parseTrak(b.payload, trak); err) return Wrap(err, fmt::format("trak {}", out.traks.size() + 1));
      out.traks.push_back(std::move(trak));
    }
    return {};
  });
}

Error parseFtyp(Bytes payload, Ftyp& out) {
  Cursor c(payload, "ftyp");
  if (auto err = c.Need(8); err) return err;
  out.majorBrand = c.Text4();
  out.minorVersion = c.U32();
  // Every full group of four bytes after the version is a brand; 1 to 3 bytes left over are
  // ignored.
  out.compatibleBrands.clear();
  while (c.Remaining() >= 4) out.compatibleBrands.push_back(c.Text4());
  return {};
}

// Reads n bytes at the current position of src, n having been checked against the file size.
Result<std::vector<uint8_t>> readPayload(ReadSeeker& src, uint64_t n) {
  std::vector<uint8_t> buf(n);
  if (auto err = ReadFull(src, buf); err) return Fail(err);
  return buf;
}

// Clamping instead of wrapping keeps the first sample numbers in ascending order, which the binary
// search in runOf depends on.
uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// Index of the run that holds sample nr, given the first sample number of every run.
size_t runOf(const std::vector<uint64_t>& firstSamples, uint64_t nr) {
  // Takes the last run that starts at or before nr. An empty run shares its start with the next
  // one and is thereby passed over: with starts 1, 1, 5, sample 3 gives index 1. The list must not
  // be empty and nr must not be below its first number, or the subtraction wraps.
  return static_cast<size_t>(std::upper_bound(firstSamples.begin(), firstSamples.end(), nr) - firstSamples.begin()) - 1;
}

}  // namespace

Error Stbl::Index() {
  sttsFirstSample_.assign(stts.size(), 0);
  sttsFirstTime_.assign(stts.size(), 0);
  sttsLastTime_.assign(stts.size(), 0);
  // Runs of 2 samples of 100 ticks and 3 of 50 give first samples 1 and 3, first times 0 and 200,
  // last times 100 and 300, 5 samples in total and an end at 350.
  uint64_t sample = 1, time = 0, lastTime = 0;
  for (size_t i = 0; i < stts.size(); ++i) {
    sttsFirstSample_[i] = sample;
    sttsFirstTime_[i] = time;
    // An empty run is skipped because count - 1 would wrap. Should the sum itself wrap, the larger
    // one checked below overflows too and Index fails.
    if (stts[i].count > 0) lastTime = time + uint64_t{stts[i].count - 1} * stts[i].delta;
    sttsLastTime_[i] = lastTime;
    sample += stts[i].count;
    // Keeps every sample number within 32 bits, which the casts in SampleNrAtTime rely on.
    if (sample - 1 > std::numeric_limits<uint32_t>::max()) return Error("stts box: more than 2^32 samples");
    if (__builtin_add_overflow(time, uint64_t{stts[i].count} * stts[i].delta, &time)) {
      return Error("stts box: total duration overflows");
    }
  }
  sttsSamples_ = sample - 1;
  sttsEnd_ = time;

  cttsFirstSample_.clear();
  if (ctts) {
    cttsFirstSample_.resize(ctts->size());
    sample = 1;
    for (size_t i = 0; i < ctts->size(); ++i) {
      cttsFirstSample_[i] = sample;
      sample = saturatingAdd(sample, (*ctts)[i].count);
    }
  }

  stscFirstSample_.assign(stsc.size(), 0);
  sample = 1;
  for (size_t i = 0; i < stsc.size(); ++i) {
    if (stsc[i].firstChunk == 0) return Error("stsc box: chunk number 0");
    // ChunkOf divides by this value, so 0 must not get through.
    if (stsc[i].samplesPerChunk == 0) return Errorf("stsc box: entry {} has no samples", i + 1);
    if (i > 0) {
      // Strict order keeps the subtraction below from wrapping and the first samples ascending.
      if (stsc[i].firstChunk <= stsc[i - 1].firstChunk) return Error("stsc box: chunk numbers not increasing");
      uint64_t chunks = stsc[i].firstChunk - stsc[i - 1].firstChunk;
      // An entry holds until the next one starts. With 2 samples per chunk from chunk 1 and a new
      // entry at chunk 4, three chunks lie between, so the new run starts at sample 1 + 3 * 2 = 7.
      sample = saturatingAdd(sample, chunks * stsc[i - 1].samplesPerChunk);
    }
    stscFirstSample_[i] = sample;
  }

  stssSorted_.clear();
  if (stss) {
    // A sorted copy, because IsSyncSample searches it by halves while stss keeps the order of the
    // file.
    stssSorted_ = *stss;
    std::sort(stssSorted_.begin(), stssSorted_.end());
  }
  return {};
}

Result<SampleTime> Stbl::TimeOfSample(uint32_t nr) const {
  // Also establishes what runOf needs: past this line nr is at least 1 and there is at least one
  // run.
  if (nr == 0 || nr > sttsSamples_) return Fail(Errorf("sample {} outside the time table ({} samples)", nr, sttsSamples_));
  size_t run = runOf(sttsFirstSample_, nr);
  // With the runs 2 x 100 and 3 x 50, sample 4 is the second of run two: 200 + (4 - 3) * 50 = 250.
  return SampleTime{sttsFirstTime_[run] + (nr - sttsFirstSample_[run]) * stts[run].delta, stts[run].delta};
}

Result<uint32_t> Stbl::SampleNrAtTime(uint64_t t) const {
  if (t < sttsEnd_) {
    // The first run whose last sample is at or after t; none when t lies inside the last sample.
    auto it = std::partition_point(sttsLastTime_.begin(), sttsLastTime_.end(), [t](uint64_t last) { return last < t; });
    if (it != sttsLastTime_.end()) {
      size_t run = static_cast<size_t>(it - sttsLastTime_.begin());
      uint64_t first = sttsFirstTime_[run];
      // After the run's first sample only when its samples last (delta > 0).
      uint64_t n = t > first ? (t - first + stts[run].delta - 1) / stts[run].delta : 0;
      return static_cast<uint32_t>(sttsFirstSample_[run] + n);
    }
  } else if (t == sttsEnd_ && !stts.empty() && stts.back().count == 1 && stts.back().delta == 0) {
    // A closing sample of duration 0 starts exactly at the end of the track, so the test for t
    // below the end would miss it.
    return static_cast<uint32_t>(sttsSamples_);
  }
  return Fail(Errorf("no sample at or after time {} (track ends at {})", t, sttsEnd_));
}

Result<uint64_t> Stbl::DurationOfSamples(uint32_t first, uint32_t last) const {
  // Decided before any lookup, so an empty range gives 0 even when its numbers lie outside the
  // table.
  if (first > last) return uint64_t{0};
  auto a = TimeOfSample(first);
  if (!a) return Fail(a.error());
  auto b = TimeOfSample(last);
  if (!b) return Fail(b.error());
  // End of the last sample minus start of the first, with no loop over the samples. For runs 2 x
  // 100 and 3 x 50, samples 2 to 4 give 250 + 50 - 100 = 200.
  return b->decodeTime + b->duration - a->decodeTime;
}

Result<int32_t> Stbl::CompositionOffset(uint32_t nr) const {
  if (!ctts) return int32_t{0};
  if (nr == 0 || cttsFirstSample_.empty()) return Fail(Errorf("no composition offset for sample {}", nr));
  size_t run = runOf(cttsFirstSample_, nr);
  // runOf has no upper bound and returns the last run for any number past the table, so the
  // position within the run has to be checked here.
  if (nr - cttsFirstSample_[run] >= (*ctts)[run].count) return Fail(Errorf("no composition offset for sample {}", nr));
  return (*ctts)[run].offset;
}

Result<uint32_t> Stbl::SampleSize(uint32_t nr) const {
  if (nr == 0) return Fail(Error("sample number 0"));
  // When sizes are listed the uniform size is 0, so a number past the list gives 0 and no error.
  if (sampleUniformSize != 0 || nr > sampleSizes.size()) return sampleUniformSize;
  return sampleSizes[nr - 1];
}

Result<ChunkOfSample> Stbl::ChunkOf(uint32_t nr) const {
  if (nr == 0) return Fail(Error("sample number 0"));
  if (stsc.empty()) return Fail(Errorf("no sample-to-chunk entry for sample {}", nr));
  size_t run = runOf(stscFirstSample_, nr);
  if (run >= stsc.size()) return Fail(Errorf("no sample-to-chunk entry for sample {}", nr));
  const StscEntry& e = stsc[run];
  // Whole chunks of the run that lie before the sample. With 5 samples per chunk from chunk 4 and
  // sample 7 on, sample 13 gives (13 - 7) / 5 = 1, so chunk 5, whose first sample is 7 + 1 * 5 =
  // 12.
  uint64_t chunkInRun = (nr - stscFirstSample_[run]) / e.samplesPerChunk;
  uint64_t chunk = e.firstChunk + chunkInRun;
  if (chunk > std::numeric_limits<uint32_t>::max()) return Fail(Errorf("chunk of sample {} out of range", nr));
  ChunkOfSample out{static_cast<uint32_t>(chunk),
                    static_cast<uint32_t>(stscFirstSample_[run] + chunkInRun * e.samplesPerChunk), 0};
  if (stco) {
    // The last "stsc" run has no end of its own, so the length of the offset table decides which
    // chunks exist. If both tables are present, "stco" is the one used.
    if (chunk > stco->size()) return Fail(Errorf("chunk {} past the chunk offset table ({} entries)", chunk, stco->size()));
    out.chunkOffset = (*stco)[chunk - 1];
  } else if (co64) {
    if (chunk > co64->size()) return Fail(Errorf("chunk {} past the chunk offset table ({} entries)", chunk, co64->size()));
    out.chunkOffset = (*co64)[chunk - 1];
  } else {
    return Fail(Errorf("no chunk offset table for sample {}", nr));
  }
  return out;
}

// False for every sample when there is no "stss"; a caller that treats a missing table differently
// has to look at stss itself.
bool Stbl::IsSyncSample(uint32_t nr) const { return std::binary_search(stssSorted_.begin(), stssSorted_.end(), nr); }

Result<File> DecodeFile(ReadSeeker& src) {
  File file;
  auto end = src.Seek(0, Whence::End);
  if (!end) return Fail(Wrap(end.error(), "cannot seek to end"));
  file.size = static_cast<uint64_t>(*end);
  // The size was found by moving to the end, and the reads below start from the current position.
  if (auto r = src.Seek(0, Whence::Start); !r) return Fail(Wrap(r.error(), "seek start"));

  bool haveFtyp = false, haveMoov = false;
  uint64_t pos = 0;
  // The invariant is that pos never exceeds the file size and that the source stands at pos. Fewer
  // than 8 bytes at the end of the file are ignored.
  while (file.size - pos >= 8) {
    uint8_t hdr[16];
    if (auto err = ReadFull(src, std::span(hdr, 8)); err) return Fail(Wrap(err, fmt::format("box header at offset {}", pos)));
    uint64_t size = be32(hdr);
    std::string type(reinterpret_cast<const char*>(hdr + 4), 4);
    uint64_t header = 8;
    if (size == 1) {
      if (file.size - pos < 16) return Fail(Errorf("truncated header of {} box at offset {}", Quote(type), pos));
      if (auto err = ReadFull(src, std::span(hdr + 8, 8)); err) {
        return Fail(Wrap(err, fmt::format("box header at offset {}", pos)));
      }
      size = be64(hdr + 8);
      header = 16;
    } else if (size == 0) {
      size = file.size - pos;
    }
    if (size < header) return Fail(Errorf("invalid size {} of {} box at offset {}", size, Quote(type), pos));
    // Makes sure pos + size stays within the file and bounds the payload before memory is set
    // aside for it.
    if (size > file.size - pos) {
      return Fail(Errorf("{} box at offset {} with size {} ends past the end of the file ({} bytes)", Quote(type), pos, size,
                         file.size));
    }
    uint64_t payloadSize = size - header;
    // Only the first "ftyp" and the first "moov" are decoded; later ones fall through to the
    // branch that skips. A file without "ftyp" is accepted.
    if (type == "ftyp" && !haveFtyp) {
      if (payloadSize > 4096) return Fail(Errorf("ftyp box of {} bytes too large", size));
      auto payload = readPayload(src, payloadSize);
      if (!payload) return Fail(Wrap(payload.error(), "read ftyp box"));
      if (auto err = parseFtyp(*payload, file.ftyp); err) return Fail(err);
      haveFtyp = true;
    } else if (type == "moov" && !haveMoov) {
      if (payloadSize > kMaxMoovSize) return Fail(Errorf("moov box of {} bytes too large", size));
      auto payload = readPayload(src, payloadSize);
      if (!payload) return Fail(Wrap(payload.error(), "read moov box"));
      if (auto err = parseMoov(*payload, file); err) return Fail(err);
      haveMoov = true;
    } else {
      if (type == "moof") file.fragmented = true;
      // Reading a payload leaves the source at the end of its box; a skipped box needs this seek
      // to get there, so that the next header is read from the right place. The walk goes on after
      // "moov" because a "moof" may still follow.
      if (auto r = src.Seek(static_cast<int64_t>(pos + size), Whence::Start); !r) {
        return Fail(Wrap(r.error(), fmt::format("skip {} box", Quote(type))));
      }
    }
    pos += size;
  }
  if (!haveMoov) return Fail(Error("no moov box"));
  for (size_t i = 0; i < file.traks.size(); ++i) {
    const Stbl& s = file.traks[i].stbl;
    // Limits a count that parseStsz could not check. In a file of 400000 bytes, 1000 samples of
    // 500 bytes are refused, since they would take 500000. Two 32-bit factors cannot overflow the
    // 64-bit product.
    if (s.sampleUniformSize != 0 && uint64_t{s.sampleCount} * s.sampleUniformSize > file.size) {
      return Fail(Errorf("trak {}: {} samples of {} bytes exceed the file size {}", i + 1, s.sampleCount,
                         s.sampleUniformSize, file.size));
    }
  }
  return file;
}

}  // namespace orvanta::platform::segmenter::mp4
