/*
 * Finds the 36-byte video matrix in one MP4 by walking raw box headers and copies it over the
 * matrix of another. The reader's current position is the state the helpers share: readBoxHeader
 * leaves it just after the header, while skipBox and readAt seek to absolute offsets, so code may
 * read anywhere inside a box and still resume at its end. The same search serves the source and
 * the initialization segment, which rwFile presents as a ReadSeeker. Segmenting must come before
 * patching, because the patch opens a file that segmenting writes.
 */
#include "platform/segmenter/split.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <limits>

#include "utils/fs.h"
#include "utils/slog.h"
#include "utils/text.h"

namespace orvanta::platform::segmenter {

namespace {

using Clock = std::chrono::steady_clock;

// Each byte is widened before its shift, so a high first byte never reaches a sign bit and
// readBoxHeader can shift the result by another 32. The bytes 00 00 01 02 give 258.
uint64_t be32(const uint8_t* p) {
  return (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | uint64_t{p[3]};
}

// A file opened for reading and writing, read and moved through as a ReadSeeker.
class rwFile final : public ReadSeeker {
 public:
  rwFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<size_t> Read(std::span<uint8_t> dst) override {
    for (;;) {
      ssize_t n = ::read(fd_.Get(), dst.data(), dst.size());
      if (n >= 0) return static_cast<size_t>(n);
      // An interrupted read has transferred nothing, so repeating it loses no bytes.
      if (errno != EINTR) return Fail(PathError("read", path_, errno));
    }
  }

  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    int how = whence == Whence::Start ? SEEK_SET : whence == Whence::Current ? SEEK_CUR : SEEK_END;
    off_t r = ::lseek(fd_.Get(), static_cast<off_t>(offset), how);
    if (r < 0) return Fail(PathError("seek", path_, errno));
    return static_cast<int64_t>(r);
  }

  // Seeks to the offset from the start and writes the bytes (writeAt).
  Error WriteAt(int64_t offset, std::span<const uint8_t> bytes) {
    if (auto r = Seek(offset, Whence::Start); !r) return r.error();
    return WriteAll(fd_.Get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), path_);
  }

 private:
  UniqueFd fd_;  // closed when the object goes; a failed close is ignored
  std::string path_;
};

// Where a box ends: startPos + size, or the end of the file for size 0.
int64_t endOf(const boxHeader& h, int64_t fileEnd) {
  // The size counts the header too: a box at 16 with size 100 ends at 116. The sum cannot overflow
  // for a header from readBoxHeader, which bounds the size by startPos.
  return h.size == 0 ? fileEnd : h.startPos + static_cast<int64_t>(h.size);
}

Result<int64_t> position(ReadSeeker& src) { return src.Seek(0, Whence::Current); }

// Walks the boxes from the current position while it lies before end, calling fn for each
// header; fn leaves the position at or after the box's header.
template <class Fn>
Error walk(ReadSeeker& src, int64_t end, Fn&& fn) {
  for (;;) {
    // Asked anew on each turn, because fn decides how far the reader has moved.
    auto pos = position(src);
    if (!pos) return pos.error();
    if (*pos >= end) return {};
    auto h = readBoxHeader(src);
    if (!h) return h.error();
    if (auto err = fn(*h); err) return err;
  }
}

// Three nested walks share one reader: the children of moov, of each trak and of its mdia. Each
// inner walk ends at or after the end of its own box, which is where the outer one continues.
Result<int64_t> findInMoov(ReadSeeker& src, const boxHeader& moov, int64_t fileEnd) {
  std::optional<int64_t> found;
  Error err = walk(src, endOf(moov, fileEnd), [&](const boxHeader& h) -> Error {
    if (found) return skipBox(src, h);
    if (h.typ != "trak") return skipBox(src, h);
    // Both are fresh for each trak, so the header of an audio track cannot be paired with a later
    // video handler.
    bool video = false;
    std::optional<boxHeader> tkhd;
    Error inner = walk(src, endOf(h, fileEnd), [&](const boxHeader& b) -> Error {
      if (b.typ == "mdia") {
        return walk(src, endOf(b, fileEnd), [&](const boxHeader& m) -> Error {
          if (m.typ == "hdlr") {
            // The handler type follows 4 bytes of version and flags and 4 more bytes. For an hdlr
            // at 200 with an 8-byte header it is read at 216.
            auto handler = readAt(src, m.startPos + m.headLen + 8, 4);
            if (!handler) return handler.error();
            video = std::string_view(reinterpret_cast<const char*>(handler->data()), 4) == "vide";
          }
          return skipBox(src, m);
        });
      }
      // Only remembered here: mdia may come before or after it, so the decision waits until the
      // whole trak is walked.
      if (b.typ == "tkhd") tkhd = b;
      return skipBox(src, b);
    });
    if (inner) return inner;
    if (!video || !tkhd) return {};
    int64_t at = tkhd->startPos + tkhd->headLen;
    auto version = readAt(src, at, 1);
    if (!version) return version.error();
    // Version 1 stores two times and the duration in 8 bytes instead of 4, which moves the matrix
    // by 12.
    at += (*version)[0] == 1 ? 52 : 40;
    if (endOf(*tkhd, fileEnd) < at + 36) return Error("tkhd too small for matrix");
    found = at;
    // The walk of "moov" stops here: nothing later changes the answer.
    return skipBox(src, moov);
  });
  if (err) return Fail(err);
  if (!found) return Fail(Error("no video trak in moov"));
  return *found;
}

}  // namespace

Result<boxHeader> readBoxHeader(ReadSeeker& src) {
  auto start = position(src);
  if (!start) return Fail(start.error());
  uint8_t hdr[8];
  if (auto err = ReadFull(src, hdr); err) return Fail(err);
  boxHeader h{be32(hdr), std::string(reinterpret_cast<const char*>(hdr + 4), 4), 8, *start};
  // A stored size of 1 announces a 64-bit size right after the type.
  if (h.size == 1) {
    uint8_t ext[8];
    if (auto err = ReadFull(src, ext); err) return Fail(err);
    h.size = (be32(ext) << 32) | be32(ext + 4);
    h.headLen = 16;
  }
  if (h.size != 0 && h.size < static_cast<uint64_t>(h.headLen)) {
    return Fail(Errorf("invalid box size {} for box {}", h.size, Quote(h.typ)));
  }
  // Subtracting on this side keeps the check itself from overflowing, and later sums of startPos
  // and size stay within int64_t.
  if (h.size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - h.startPos)) {
    return Fail(Errorf("invalid box size {} for box {}", h.size, Quote(h.typ)));
  }
  return h;
}

Error skipBox(ReadSeeker& src, const boxHeader& h) {
  auto r = h.size == 0 ? src.Seek(0, Whence::End) : src.Seek(h.startPos + static_cast<int64_t>(h.size), Whence::Start);
  return r ? Error() : r.error();
}

Result<std::vector<uint8_t>> readAt(ReadSeeker& src, int64_t offset, size_t length) {
  if (auto r = src.Seek(offset, Whence::Start); !r) return Fail(r.error());
  std::vector<uint8_t> out(length);
  if (auto err = ReadFull(src, out); err) return Fail(err);
  return out;
}

Result<int64_t> findVideoTkhdMatrixOffset(ReadSeeker& src) {
  auto end = src.Seek(0, Whence::End);
  if (!end) return Fail(end.error());
  if (auto r = src.Seek(0, Whence::Start); !r) return Fail(r.error());
  for (;;) {
    auto h = readBoxHeader(src);
    // A clean end means that the top-level boxes ran out; a header cut off midway keeps its own
    // error.
    if (!h) return Fail(Is(h.error(), ErrEOF()) ? Error("no moov found") : h.error());
    if (h->typ == "moov") return findInMoov(src, *h, *end);
    if (auto err = skipBox(src, *h); err) return Fail(err);
  }
}

Error PatchInitVideoMatrixFromSource(ReadSeeker& src, const std::string& initPath) {
  auto srcAt = findVideoTkhdMatrixOffset(src);
  if (!srcAt) return Wrap(srcAt.error(), "source");
  // The source matrix is read before the initialization segment is opened, so a bad source leaves
  // that file untouched.
  auto matrix = readAt(src, *srcAt, 36);
  if (!matrix) return Wrap(matrix.error(), "read src matrix");
  auto fd = OpenFile(initPath, O_RDWR);
  if (!fd) return Wrap(fd.error(), "open init");
  rwFile init(std::move(*fd), initPath);
  if (auto r = init.Seek(0, Whence::Start); !r) return r.error();
  auto initAt = findVideoTkhdMatrixOffset(init);
  if (!initAt) return Wrap(initAt.error(), "init");
  return Wrap(init.WriteAt(*initAt, *matrix), "write init matrix");
}

Result<std::vector<Segment>> SplitMP4ToFMP4(ReadSeeker& src, const std::string& prefix, int64_t segmentDurationMs) {
  const auto begin = Clock::now();
  if (auto err = MakeFolders(prefix, 0700); err) return Fail(err);
  slog::Logger logger = slog::Default();
  auto segments = RunWithLogger(src, prefix, segmentDurationMs, logger);
  if (!segments) return segments;
  logger.Debug("[SplitMP4ToFMP4] segmentation done", slog::Int("segments", static_cast<int64_t>(segments->size())),
               slog::Duration("duration", Clock::now() - begin));
  const auto patchStart = Clock::now();
  if (auto r = src.Seek(0, Whence::Start); !r) return Fail(r.error());
  // The first file the segmenter writes: the prefix "hls/720p" gives "hls/720p_0000.mp4".
  if (auto err = PatchInitVideoMatrixFromSource(src, prefix + "_0000.mp4"); err) return Fail(err);
  logger.Debug("[SplitMP4ToFMP4] init patch done", slog::Duration("duration", Clock::now() - patchStart),
               slog::Duration("total", Clock::now() - begin));
  return segments;
}

}  // namespace orvanta::platform::segmenter
