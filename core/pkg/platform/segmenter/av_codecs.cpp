/*
 * Finds the codecs by a recursive descent through nested MP4 boxes. Each container level loops
 * over its child headers, and a visit either descends, reads a leaf box or does nothing, after
 * which the loop seeks to the next sibling. The handler read from one box decides how the sample
 * descriptions later in the same track are classed, so box order matters. Results gather in the
 * walker and are judged only after the whole walk succeeds.
 */
#include "platform/segmenter/av_codecs.h"

#include <limits>

#include "utils/text.h"

namespace orvanta::platform::segmenter {

namespace {

// Big-endian read, widened to 64 bits so that callers can shift the result left by 32 when joining
// two halves of a long size.
uint64_t be32(const uint8_t* p) {
  return (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | uint64_t{p[3]};
}

struct Header {
  std::string type;
  int64_t start = 0;       // of the box
  int64_t payload = 0;     // first payload byte
  int64_t end = 0;         // first byte after the box
};

enum class Level { Top, Moov, Trak, Mdia, Minf, Stbl };

class Walker {
 public:
  Walker(ReadSeeker& src, int64_t sourceEnd) : src_(src), sourceEnd_(sourceEnd) {}

  // Walks the boxes from pos to end (the clean end of the source at the top level).
  Error Walk(Level level, int64_t pos, int64_t end) {
    for (;;) {
      // Fewer than 8 bytes cannot hold another header, so trailing padding ends a container
      // quietly. The difference goes negative when a child runs past its parent, which also stops
      // here.
      if (level != Level::Top && end - pos < 8) return seekTo(std::max(pos, end));
      Header h;
      bool cleanEnd = false;
      if (auto err = readHeader(pos, level == Level::Top, h, cleanEnd); err) return err;
      if (cleanEnd) return {};
      if (auto err = visit(level, h); err) return err;
      // Advancing by the header's end, not by the read position, makes it irrelevant how much of
      // the box the visit consumed.
      pos = h.end;
    }
  }

  AVCodecs codecs;

 private:
  Error seekTo(int64_t pos) {
    if (auto r = src_.Seek(pos, Whence::Start); !r) return r.error();
    return {};
  }

  Error readHeader(int64_t pos, bool topLevel, Header& h, bool& cleanEnd) {
    if (auto err = seekTo(pos); err) return err;
    uint8_t b[16];
    if (auto err = ReadFull(src_, std::span(b, 8)); err) {
      // Running out of data is a normal finish only between top-level boxes; inside a container
      // the same condition is returned as an error.
      if (topLevel && Is(err, ErrEOF())) {
        cleanEnd = true;
        return {};
      }
      return err;
    }
    uint64_t size = be32(b);
    h.type.assign(reinterpret_cast<const char*>(b + 4), 4);
    int64_t headerLen = 8;
    // Size 1 means the real size follows as 64 bits, making the header 16 bytes long.
    if (size == 1) {
      if (auto err = ReadFull(src_, std::span(b + 8, 8)); err) return err;
      size = (be32(b + 8) << 32) | be32(b + 12);
      headerLen = 16;
    } else if (size == 0) {
      // Size 0 means the box reaches the end of the source. With a source of 1000 bytes and a box
      // at 200, this gives 792 + 8 = 800, so the box ends at 1000.
      size = static_cast<uint64_t>(std::max<int64_t>(sourceEnd_ - pos - 8, 0)) + 8;
    }
    // The lower bound guarantees that the walk moves forward; the upper one keeps pos + size from
    // overflowing int64_t.
    if (size < static_cast<uint64_t>(headerLen) || size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - pos)) {
      return Errorf("invalid box size {} for box {}", size, Quote(h.type));
    }
    h.start = pos;
    h.payload = pos + headerLen;
    h.end = pos + static_cast<int64_t>(size);
    return {};
  }

  Error visit(Level level, const Header& h) {
    switch (level) {
      case Level::Top:
        if (h.type == "moov") return Walk(Level::Moov, h.payload, h.end);
        break;
      case Level::Moov:
        if (h.type == "trak") {
          // Keeps a track that has no handler box from inheriting the previous track's kind.
          handler_.clear();
          return Walk(Level::Trak, h.payload, h.end);
        }
        break;
      case Level::Trak:
        if (h.type == "mdia") return Walk(Level::Mdia, h.payload, h.end);
        break;
      case Level::Mdia:
        if (h.type == "hdlr") return readHandler(h);
        if (h.type == "minf") return Walk(Level::Minf, h.payload, h.end);
        break;
      case Level::Minf:
        if (h.type == "stbl") return Walk(Level::Stbl, h.payload, h.end);
        break;
      case Level::Stbl:
        if (h.type == "stsd") return readStsd(h);
        break;
    }
    return {};
  }

  // Relies on the source standing at the payload, where reading the header left it. The handler
  // code is bytes 8 to 11, after the version and flags and one 32-bit field.
  Error readHandler(const Header& h) {
    if (h.end - h.payload < 24) return {};
    uint8_t b[12];
    if (auto err = ReadFull(src_, b); err) return err;
    handler_.assign(reinterpret_cast<const char*>(b + 8), 4);
    return {};
  }

  Error readStsd(const Header& h) {
    if (h.end - h.payload < 8) return {};
    uint8_t b[16];
    if (auto err = ReadFull(src_, std::span(b, 8)); err) return err;
    const uint64_t count = be32(b + 4);
    int64_t remaining = h.end - h.payload - 8;
    int64_t pos = h.payload + 8;
    for (uint64_t read = 0; read < count && remaining > 8; ++read) {
      if (auto err = ReadFull(src_, std::span(b, 8)); err) return err;
      uint64_t size = be32(b);
      int64_t headerLen = 8;
      if (size == 1) {
        if (auto err = ReadFull(src_, std::span(b + 8, 8)); err) return err;
        size = (be32(b + 8) << 32) | be32(b + 12);
        headerLen = 16;
      }
      std::string code(reinterpret_cast<const char*>(b + 4), 4);
      // The code is recorded before the entry's size is checked, so a last entry with size 0 or
      // one that overruns the box still counts.
      if (handler_ == "vide" && codecs.video.empty()) codecs.video = code;
      if (handler_ == "soun" && codecs.audio.empty()) codecs.audio = code;
      if (size == 0) break;
      if (size < static_cast<uint64_t>(headerLen)) return Error("invalid sample entry size");
      // An entry that fills or exceeds the remaining bytes is the last: with 100 left, size 100
      // stops here, while size 60 moves on with 40 left.
      if (size >= static_cast<uint64_t>(remaining)) break;
      pos += static_cast<int64_t>(size);
      remaining -= static_cast<int64_t>(size);
      if (auto err = seekTo(pos); err) return err;
    }
    return {};
  }

  ReadSeeker& src_;
  int64_t sourceEnd_;
  std::string handler_;
};

}  // namespace

const Error& ErrNoAVCodecs() {
  static const Error err("no av codecs found");
  return err;
}

Result<AVCodecs> DetectAVCodecsLoose(ReadSeeker& src) {
  auto end = src.Seek(0, Whence::End);
  if (!end) return Fail(Wrap(end.error(), "seek"));
  if (auto r = src.Seek(0, Whence::Start); !r) return Fail(Wrap(r.error(), "seek"));
  Walker w(src, *end);
  // The end argument is ignored at the top level, where end of file stops the walk. A walk error
  // is returned even if codecs were already found.
  if (auto err = w.Walk(Level::Top, 0, 0); err) return Fail(err);
  if (w.codecs.video.empty() && w.codecs.audio.empty()) return Fail(ErrNoAVCodecs());
  return w.codecs;
}

}  // namespace orvanta::platform::segmenter
