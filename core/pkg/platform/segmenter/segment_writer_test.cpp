/*
 * Cuts short test movies, and hand-made ones, into an initialization file and numbered media
 * segments, then checks the result byte by byte or through ffmpeg and ffprobe. The fixture tests
 * go through Cut, which writes under one prefix in the fixture's temporary directory, so a second
 * Cut in the same test reuses the same file names. The later tests fill in a Segmenter or a
 * MediaSegment directly, or build a whole MP4 in memory, to reach cases such as 64-bit fields and
 * unusual sample entries. Numeric offsets count from the start of a box's payload, so in a full
 * box the version and flags take bytes 0 to 3 and the first field starts at 4.
 */
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/segmenter/hand_made_testing.h"
#include "platform/segmenter/segmenter.h"
#include "platform/segmenter/segmenter_testing.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/fs_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::platform::segmenter {
namespace {

using fs_testing::ReadBytes;
using segmenter_testing::BoxesIn;
using segmenter_testing::Find;
using segmenter_testing::FoundBox;
using segmenter_testing::RunTool;
using segmenter_testing::TextAt;
using segmenter_testing::U32At;
using segmenter_testing::U64At;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using temp_dir_testing::TempDir;

// The mask keeps the permission, set-id and sticky bits and drops the file type, so a regular file
// compares directly with a value such as 0600. A failed stat fails the test without stopping it,
// and the result is then 0 from the zeroed struct.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

uint64_t sizeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<uint64_t>(st.st_size);
}

// Packs a lower-case three-letter code as "mdhd" stores it: five bits a letter, each letter less
// 0x60. For "deu" the letters give 4, 5 and 21, so the result is (4 << 10) | (5 << 5) | 21 = 4277.
uint16_t packedLanguage(std::string_view s) {
  uint16_t v = 0;
  for (char c : s) v = static_cast<uint16_t>((v << 5) | (c - 0x60));
  return v;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own dir_ and sees
// no segments of another test.
class SegmentWriterMediaTest : public segmenter_testing::MediaTest {
 protected:
  // Cuts a source into dir_ with prefix "clip".
  Result<std::vector<Segment>> Cut(const std::string& name, int64_t d, const slog::Logger& logger = {}) {
    auto src = FileReader::Open(Media(name));
    // A source that doesn't open comes back as an error through the same Result as a failed cut,
    // so callers need only one check.
    if (!src) return Fail(src.error());
    return RunWithLogger(*src, Prefix(), d, logger);
  }
  std::string Prefix() const { return dir_.Join("clip"); }
  // Names media segments only, from 1 on. Number 0 is the initialization segment, which ends in
  // ".mp4", so tests spell that path out themselves.
  std::string SegmentPath(int n) const { return fmt::format("{}_{:04d}.m4s", Prefix(), n); }

  TempDir dir_;
};

TEST_F(SegmentWriterMediaTest, ListsTheFilesAsWritten) {
  // A stale segment, larger and readable by others, is replaced.
  ASSERT_OK(WriteFileAtomic(SegmentPath(2), std::string(1 << 20, 'x'), 0644));
  slog_testing::Capture cap;
  auto list = Cut("gop.mp4", 5, cap.logger);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 6u);
  for (int i = 0; i < 6; ++i) {
    const Segment& s = (*list)[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(s.Path, i == 0 ? Prefix() + "_0000.mp4" : SegmentPath(i));
    EXPECT_EQ(s.Index, i);
    EXPECT_EQ(s.IsInit, i == 0);
    // Media segment i starts where the i - 1 segments before it end: segment 3 starts at 2 * 2000
    // = 4000 ms. The initialization segment takes no time, so its start and duration are both 0.
    EXPECT_EQ(s.StartMs, i == 0 ? 0u : (i - 1) * 2000u);
    EXPECT_EQ(s.DurationMs, i == 0 ? 0u : 2000u);
    EXPECT_EQ(s.Size, sizeOf(s.Path));
    EXPECT_GT(s.Size, 0u);
    EXPECT_EQ(modeOf(s.Path), 0600u);
  }
  // The log counts media segments only, so it says 5 where the list has 6 entries.
  EXPECT_THAT(cap.Tails(), Contains(HasSubstr("msg=\"[Segmenter] planned\" segments=5")));
  EXPECT_THAT(cap.Tails(), Contains(HasSubstr("msg=\"[Segmenter] done\" segments=5")));
}

// The media segments' boxes: video samples 1-60, 61-120, ... of the source; the audio ends at
// 7 s, so the last segment's audio fragment has no samples.
TEST_F(SegmentWriterMediaTest, MediaSegmentsStartAtKeyFrames) {
  auto list = Cut("gop.mp4", 5);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 6u);
  // n is both the file number and the sequence number expected in "mfhd", so the first media
  // segment carries 1, not 0.
  for (uint32_t n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    Bytes file = ReadBytes(SegmentPath(static_cast<int>(n)));
    std::vector<FoundBox> top = BoxesIn(file);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].type, "styp");
    EXPECT_EQ(top[1].type, "moof");
    EXPECT_EQ(top[2].type, "mdat");
    // Major brand "cmfs", a minor version of 0, then the compatible brands "dash" and "msdh".
    EXPECT_EQ(top[0].payload, (Bytes{'c', 'm', 'f', 's', 0, 0, 0, 0, 'd', 'a', 's', 'h', 'm', 's', 'd', 'h'}));
    auto mfhd = Find(file, "moof/mfhd");
    ASSERT_EQ(mfhd.size(), 1u);
    EXPECT_EQ(U32At(mfhd[0].payload, 4), n);

    auto trafs = Find(file, "moof/traf");
    ASSERT_EQ(trafs.size(), 2u);
    // Where the next track's samples must begin. It starts just past the 8-byte "mdat" header and
    // grows by each track's sample bytes, so the audio is expected right behind the video.
    uint64_t dataAt = top[2].offset + 8 - top[1].offset;  // from the first byte of "moof"
    for (uint32_t k = 0; k < 2; ++k) {
      SCOPED_TRACE(k == 0 ? "video" : "audio");
      auto tfhd = Find(trafs[k].payload, "tfhd");
      auto tfdt = Find(trafs[k].payload, "tfdt");
      auto trun = Find(trafs[k].payload, "trun");
      ASSERT_EQ(tfhd.size(), 1u);
      ASSERT_EQ(tfdt.size(), 1u);
      // Only the default-base-is-moof flag is set, which is why the data offsets below count from
      // the start of "moof" rather than from the start of the file.
      EXPECT_EQ(U32At(tfhd[0].payload, 0), 0x00020000u);
      EXPECT_EQ(U32At(tfhd[0].payload, 4), k + 1);
      EXPECT_EQ(U32At(tfdt[0].payload, 0), 0u);  // version 0
      // Segment 5 starts at 8 s, after the audio's end at 7 s. The audio track still gets its
      // "traf", but with no "trun" and a decode time of 0.
      if (k == 1 && n == 5) {
        EXPECT_TRUE(trun.empty());
        EXPECT_EQ(U32At(tfdt[0].payload, 4), 0u);
        continue;
      }
      ASSERT_EQ(trun.size(), 1u);
      const Bytes& t = trun[0].payload;
      // Version 1, which allows negative composition offsets, with a data offset and four fields
      // for each sample: duration, size, flags and composition offset.
      EXPECT_EQ(U32At(t, 0), 0x01000F01u);
      const uint32_t count = U32At(t, 4);
      EXPECT_EQ(U32At(t, 8), dataAt);
      // Twelve bytes come first (version and flags, sample count, data offset), then 16 bytes a
      // sample. Within a sample, the size is at +4 and the flags at +8, which the reads below rely
      // on.
      ASSERT_EQ(t.size(), 12 + 16 * size_t{count});
      uint64_t bytes = 0;
      for (uint32_t i = 0; i < count; ++i) bytes += U32At(t, 12 + 16 * i + 4);
      dataAt += bytes;
      if (k == 0) {
        EXPECT_EQ(count, 60u);
        // Decode times go on from segment to segment in the track's own ticks: segment 3 starts at
        // 2 * 60 * 512 = 61440, which is 4 s at 15360 ticks per second.
        EXPECT_EQ(U32At(tfdt[0].payload, 4), (n - 1) * 60 * 512);
        // The first sample's flags say that it depends on no other sample, and leave the non-sync
        // bit clear.
        EXPECT_EQ(U32At(t, 12 + 8), 0x02000000u) << "first sample is not a key frame";
        // Bit 0x00010000 marks a sample that is not a sync sample. Every later sample must have
        // it, or a player could take a dependent frame for a place to start decoding.
        for (uint32_t i = 1; i < count; ++i) EXPECT_EQ(U32At(t, 12 + 16 * i + 8) & 0x00010000u, 0x00010000u) << i;
      }
    }
    // After both tracks, dataAt has to land exactly on the end of "mdat", so there are no stray
    // bytes behind the last sample.
    EXPECT_EQ(dataAt, top[2].offset + top[2].whole.size() - top[1].offset) << "mdat holds more than the samples";
  }
}

// ffmpeg reads the initialization segment and the media segments, one after another, as the
// source's packets in the source's order, and decodes them without an error.
TEST_F(SegmentWriterMediaTest, SegmentsPlayAsTheSource) {
  for (const char* name : {"gop.mp4", "video.mp4"}) {
    SCOPED_TRACE(name);
    auto list = Cut(name, 5);
    ASSERT_OK(list);
    std::string all;
    // The list runs in playing order with the initialization segment first, so plain concatenation
    // gives one readable fragmented file.
    for (const Segment& s : *list) {
      auto bytes = ReadFile(s.Path);
      ASSERT_OK(bytes);
      all += *bytes;
    }
    const std::string joined = dir_.Join(std::string("joined-") + name);
    ASSERT_OK(WriteFileAtomic(joined, all));
    auto want = segmenter_testing::ffmpegPackets(Media(name));
    ASSERT_OK(want);
    auto got = segmenter_testing::ffmpegPackets(joined);
    ASSERT_OK(got);
    ASSERT_EQ(got->size(), want->size());
    for (size_t i = 0; i < want->size(); ++i) {
      std::vector<std::string> a, b;
      // Only the hashes are compared, stream by stream and in order. Timing is left to the next
      // test.
      for (const auto& p : (*want)[i]) a.push_back(p.hash);
      for (const auto& p : (*got)[i]) b.push_back(p.hash);
      EXPECT_EQ(b, a) << "stream " << i;
    }
    // The "null" output decodes everything and writes nothing, and -xerror turns a decoding error
    // into a failed run instead of a message.
    EXPECT_OK(RunTool({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", joined, "-f", "null", "-"}));
  }
}

// The source's edit lists skip the B-frame delay of the video and the priming samples of AAC;
// carried into the initialization segment, each stream of the segments starts when it starts in
// the source, and sound and picture stay together.
TEST_F(SegmentWriterMediaTest, StreamsStartAtTheSourcesPresentationTimes) {
  // The first presentation time of each stream, in the stream's ticks, as ffprobe reads the
  // packets (framemd5 would move them to start at 0).
  auto firstTimes = [](const std::string& path) {
    std::map<int, int64_t> first;
    auto probe = RunTool({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts", "-of", "csv=p=0", path});
    EXPECT_OK(probe);
    std::istringstream lines(probe.value_or(""));
    for (std::string line; std::getline(lines, line);) {
      const size_t comma = line.find(',');
      if (comma == std::string::npos) continue;
      const int stream = std::stoi(line.substr(0, comma));
      const int64_t pts = std::stoll(line.substr(comma + 1));
      auto [it, added] = first.emplace(stream, pts);
      // Packets come in decode order, where a B-frame can follow a frame that is shown later, so
      // the first packet need not have the earliest time. Hence the minimum over all packets.
      if (!added) it->second = std::min(it->second, pts);
    }
    std::vector<int64_t> out;
    for (auto [stream, pts] : first) out.push_back(pts);
    return out;
  };
  auto list = Cut("gop.mp4", 5);
  ASSERT_OK(list);
  std::string all;
  for (const Segment& s : *list) all += ReadFile(s.Path).value();
  const std::string joined = dir_.Join("joined.mp4");
  ASSERT_OK(WriteFileAtomic(joined, all));
  std::vector<int64_t> want = firstTimes(Media("gop.mp4"));
  std::vector<int64_t> got = firstTimes(joined);
  ASSERT_EQ(want.size(), 2u);
  ASSERT_EQ(got.size(), 2u);
  // Within half a frame: 512 ticks a frame at 15360 a second and 30 frames, 1024 samples an AAC
  // frame. Without the edit lists the video starts two frames late and the sound one frame late.
  EXPECT_NEAR(double(got[0]), double(want[0]), 512 / 2) << "video";
  EXPECT_NEAR(double(got[1]), double(want[1]), 1024 / 2) << "audio";

  // The edit lists as the source has them, at 90000 ticks per second.
  auto src = FileReader::Open(Media("gop.mp4"));
  ASSERT_OK(src);
  auto source = safeDecodeFile(*src);
  ASSERT_OK(source);
  auto elst = Find(ReadBytes(list->at(0).Path), "moov/trak/edts/elst");
  ASSERT_EQ(elst.size(), 2u);
  // Each version 0 list has one entry: duration at 8, media time at 12 and rate at 16, where
  // 0x00010000 is 1.0. Only the duration is converted to 90000 ticks per second; the media time
  // counts in the track's own timescale and must stay as it was.
  for (size_t k = 0; k < 2; ++k) {
    const std::vector<mp4::ElstEntry>& edits = source->traks[k].elst;
    ASSERT_EQ(edits.size(), 1u);
    ASSERT_GT(edits[0].mediaTime, 0) << "the source skips nothing";
    EXPECT_EQ(U32At(elst[k].payload, 4), 1u);
    EXPECT_EQ(U32At(elst[k].payload, 8), edits[0].segmentDuration * 90000 / source->mvhd.timescale);
    EXPECT_EQ(U32At(elst[k].payload, 12), uint32_t(edits[0].mediaTime));
    EXPECT_EQ(U32At(elst[k].payload, 16), 0x00010000u);
  }
}

TEST_F(SegmentWriterMediaTest, InitSegmentDescribesTheTracks) {
  auto list = Cut("gop.mp4", 5);
  ASSERT_OK(list);
  Bytes init = ReadBytes(list->at(0).Path);
  auto src = FileReader::Open(Media("gop.mp4"));
  ASSERT_OK(src);
  auto source = safeDecodeFile(*src);
  ASSERT_OK(source);

  std::vector<FoundBox> top = BoxesIn(init);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].type, "ftyp");
  EXPECT_EQ(top[0].payload, (Bytes{'c', 'm', 'f', 'c', 0, 0, 0, 0, 'd', 'a', 's', 'h', 'i', 's', 'o', '6'}));
  auto mvhd = Find(init, "moov/mvhd");
  ASSERT_EQ(mvhd.size(), 1u);
  EXPECT_EQ(U32At(mvhd[0].payload, 12), 90000u);
  // The next free track ID, one above the two tracks' IDs 1 and 2.
  EXPECT_EQ(U32At(mvhd[0].payload, 96), 3u);  // next track id
  auto mehd = Find(init, "moov/mvex/mehd");
  ASSERT_EQ(mehd.size(), 1u);
  // The movie's whole duration, converted from the source's timescale to 90000 ticks per second.
  // The multiplication comes first so that the division drops less than one tick.
  EXPECT_EQ(U32At(mehd[0].payload, 4), source->mvhd.duration * 90000 / source->mvhd.timescale);
  auto trex = Find(init, "moov/mvex/trex");
  ASSERT_EQ(trex.size(), 2u);
  for (uint32_t k = 0; k < 2; ++k) {
    EXPECT_EQ(U32At(trex[k].payload, 4), k + 1);
    // The default sample description index. It is 1 because each track's "stsd" holds a single
    // entry.
    EXPECT_EQ(U32At(trex[k].payload, 8), 1u);
  }

  struct Want {
    const char* handler;
    uint16_t volume;
    uint32_t width, height, timescale;
    const char* lang;
    const char* entry;
  };
  // Width and height are 16.16 fixed point, hence the shift by 16. A volume of 0x0100 is 1.0 in
  // 8.8 fixed point, and only the sound track has it.
  const Want want[] = {{"vide", 0, 160u << 16, 120u << 16, 15360, "und", "avc1"},
                       {"soun", 0x0100, 0, 0, 48000, "deu", "mp4a"}};
  auto traks = Find(init, "moov/trak");
  ASSERT_EQ(traks.size(), 2u);
  for (uint32_t k = 0; k < 2; ++k) {
    const Want& w = want[k];
    SCOPED_TRACE(w.handler);
    const Bytes tkhd = Find(traks[k].payload, "tkhd").at(0).payload;
    EXPECT_EQ(U32At(tkhd, 0), 7u);  // version 0, enabled, in movie, in preview
    EXPECT_EQ(U32At(tkhd, 12), k + 1);
    EXPECT_EQ(U32At(tkhd, 36) >> 16, w.volume);
    // The identity matrix: the first two diagonal values are 1.0 in 16.16 fixed point, while the
    // last is 1.0 in 2.30, hence 0x40000000.
    const uint32_t identity[] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(U32At(tkhd, 40 + 4 * i), identity[i]) << i;
    EXPECT_EQ(U32At(tkhd, 76), w.width);
    EXPECT_EQ(U32At(tkhd, 80), w.height);
    const Bytes mdhd = Find(traks[k].payload, "mdia/mdhd").at(0).payload;
    EXPECT_EQ(U32At(mdhd, 12), w.timescale);
    EXPECT_EQ(U32At(mdhd, 20) >> 16, packedLanguage(w.lang));
    EXPECT_EQ(TextAt(Find(traks[k].payload, "mdia/hdlr").at(0).payload, 8), w.handler);
    const Bytes stsd = Find(traks[k].payload, "mdia/minf/stbl/stsd").at(0).payload;
    EXPECT_EQ(U32At(stsd, 4), 1u);
    // The sample entry, header included, must be the source's bytes unchanged, since it carries
    // the codec configuration that a decoder needs.
    EXPECT_EQ(Bytes(stsd.begin() + 8, stsd.end()), source->traks[k].stbl.stsd.at(0).raw);
    EXPECT_EQ(source->traks[k].stbl.stsd.at(0).type, w.entry);
    for (const char* empty : {"stts", "stsc", "stco", "stsz"}) {
      auto table = Find(traks[k].payload, std::string("mdia/minf/stbl/") + empty);
      ASSERT_EQ(table.size(), 1u) << empty;
      // The sample tables must be there but empty, as the samples are described in the fragments.
      // "stsz" has its count at 8, behind the common sample size; the other three have it at 4.
      EXPECT_EQ(U32At(table[0].payload, table[0].type == "stsz" ? 8 : 4), 0u) << empty;
    }
  }
  // ffprobe reads the codecs from the initialization segment alone.
  auto probe = RunTool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                        list->at(0).Path});
  ASSERT_OK(probe);
  // The audio line has only the codec name because a sound stream has no width or height.
  EXPECT_EQ(*probe, "h264,160,120\naac\n");
}

// What plays today still cuts, and every cut ffmpeg decodes without an error: H.264 with and
// without sound, B-frames, odd GOPs, a rotation, one frame, "moov" last (gop.mp4) and first
// (video.mp4), HEVC.
TEST_F(SegmentWriterMediaTest, CutsEveryKindOfSourceThatPlays) {
  for (const char* name : {"gop.mp4", "intra.mp4", "video.mp4", "rotated.mp4", "hevc.mp4", "odd-gop.mp4",
                           "one-frame.mp4"}) {
    SCOPED_TRACE(name);
    auto list = Cut(name, 5);
    ASSERT_OK(list);
    // At least the initialization segment and one media segment, which holds even for the source
    // with a single frame.
    ASSERT_GE(list->size(), 2u);
    std::string all;
    for (const Segment& s : *list) all += ReadFile(s.Path).value();
    const std::string joined = dir_.Join(std::string("joined-") + name);
    ASSERT_OK(WriteFileAtomic(joined, all));
    EXPECT_OK(RunTool({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", joined, "-f", "null", "-"}));
  }
}

TEST_F(SegmentWriterMediaTest, RefusesSourcesItCannotCut) {
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"fragmented.mp4", "error creating segmenter: segmented input file not supported"},
      {"audio.mp4", "error setting target segmentation: Cannot handle case with no video track yet"},
      {"mjpeg.mp4", "cannot describe the video codec of track 1 (\"mp4v\") in the initialization segment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = Cut(c.name, 5);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().Text(), c.error);
    // The cases share one prefix, so this also shows that a refused source leaves no
    // initialization segment behind for the next case to find.
    EXPECT_FALSE(std::filesystem::exists(Prefix() + "_0000.mp4"));
  }

  // A "moov" whose video track lists no sample: an initialization segment alone is no cut.
  {
    // All five sample tables are emptied together so that they agree with each other, and the
    // refusal comes from having nothing to cut rather than from tables that contradict one
    // another.
    hand_made_testing::HandMadeParts parts;
    parts.stts = segmenter_testing::FullBox("stts", 0, segmenter_testing::U32s({0}));
    parts.stss = segmenter_testing::FullBox("stss", 0, segmenter_testing::U32s({0}));
    parts.stsz = segmenter_testing::FullBox("stsz", 0, segmenter_testing::U32s({0, 0}));
    parts.stsc = segmenter_testing::FullBox("stsc", 0, segmenter_testing::U32s({0}));
    parts.stco = segmenter_testing::FullBox("stco", 0, segmenter_testing::U32s({0}));
    Bytes empty = parts.Build();
    BytesReader src(empty);
    auto list = RunWithLogger(src, Prefix(), 5, {});
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().Text(), "error setting target segmentation: no sample of the video track starts a segment");
    EXPECT_FALSE(std::filesystem::exists(Prefix() + "_0000.mp4"));
  }

  // A well-formed box of the wrong type: the reader gets past the box header and refuses because
  // "ftyp" has to come first.
  Bytes junk = segmenter_testing::Box("free", Bytes(16, 0));
  BytesReader src(junk);
  auto list = RunWithLogger(src, Prefix(), 5, {});
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(),
            "error decoding file: MP4 validation failed: invalid MP4 file: missing ftyp box, found \"free\" instead");

  auto gop = FileReader::Open(Media("gop.mp4"));
  ASSERT_OK(gop);
  // The parent directory doesn't exist and isn't created, so the cut fails on opening its first
  // file, the initialization segment.
  const std::string missing = dir_.Join("missing/clip");
  list = RunWithLogger(*gop, missing, 5, {});
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(), fmt::format("open {}_0000.mp4: No such file or directory", missing));
}

// ---------------------------------------------------------------------------------------------
// Initialization and media segments built from hand-made tracks.

mp4::SampleEntry entry(const std::string& type) {
  mp4::SampleEntry e{type, segmenter_testing::Box(type, Bytes(78, 0))};
  // A visual entry's width and height after 24 bytes of its payload: 640x360.
  e.raw[8 + 24] = 0x02;
  e.raw[8 + 25] = 0x80;
  e.raw[8 + 26] = 0x01;
  e.raw[8 + 27] = 0x68;
  return e;
}

// The entry is chosen by codec preference, not by its place in "stsd", so the cases put the
// preferred entry behind others. Without a usable entry, the error names every type found, in the
// order of the table.
TEST(SegmentWriterTest, InitSegmentPicksTheSampleEntry) {
  struct Case {
    const char* name;
    const char* handler;
    std::vector<std::string> entries;
    std::string lang;  // of the track; "deu" in its media header
    const char* wantEntry;  // "": refused with wantError
    uint32_t wantWidth;
    const char* wantLang;
    const char* wantError = "";
  };
  const Case cases[] = {
      {"AAC first", "soun", {"ec-3", "ac-3", "mp4a"}, "eng", "mp4a", 0, "eng"},
      {"AC-3 before E-AC-3", "soun", {"ec-3", "ac-3"}, "eng", "ac-3", 0, "eng"},
      {"E-AC-3", "soun", {"Opus", "ec-3"}, "eng", "ec-3", 0, "eng"},
      {"no known audio entry", "soun", {"Opus"}, "eng", "", 0, "eng",
       "cannot describe the audio codec of track 1 (\"Opus\") in the initialization segment"},
      {"AVC before HEVC", "vide", {"hev1", "avc3"}, "und", "avc3", 640u << 16, "und"},
      {"HEVC", "vide", {"mp4v", "hvc1"}, "und", "hvc1", 640u << 16, "und"},
      {"no known video entry", "vide", {"mp4v", "jpeg"}, "und", "", 0, "und",
       "cannot describe the video codec of track 1 (\"mp4v\", \"jpeg\") in the initialization segment"},
      {"no entry at all", "vide", {}, "und", "", 0, "und",
       "cannot describe the video codec of track 1 (no sample entry) in the initialization segment"},
      {"extended language: the media header's", "soun", {"mp4a"}, "de-AT", "mp4a", 0, "deu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = std::make_shared<mp4::File>();
    file->mvhd = {600, 1000};
    file->traks.resize(1);
    file->traks[0].handlerType = c.handler;
    file->traks[0].mdhd.language = "deu";
    for (const std::string& type : c.entries) file->traks[0].stbl.stsd.push_back(entry(type));
    Segmenter s;
    s.inFile = file;
    // The track goes in with ID 0. MakeMuxedInitSegment assigns the ID and stores it in the
    // Segmenter's track too, which is checked below.
    s.tracks.push_back({c.handler == std::string("vide") ? "video" : "audio", &file->traks[0], 1234, 0, c.lang, {}});
    auto init = s.MakeMuxedInitSegment();
    if (*c.wantError != '\0') {
      ASSERT_FALSE(init.has_value());
      EXPECT_EQ(init.error().Text(), c.wantError);
      continue;
    }
    ASSERT_OK(init);
    // 1000 ticks at 600 per second become 1000 * 90000 / 600 = 150000.
    EXPECT_EQ(init->fragmentDuration, 150000u);
    ASSERT_EQ(init->tracks.size(), 1u);
    const InitTrack& t = init->tracks[0];
    EXPECT_EQ(t.trackID, 1u);
    EXPECT_EQ(s.tracks[0].trackID, 1u);
    EXPECT_EQ(t.timeScale, 1234u);
    EXPECT_EQ(t.sampleEntry ? t.sampleEntry->type : "", c.wantEntry);
    EXPECT_EQ(t.width, c.wantWidth);
    EXPECT_EQ(t.height, c.wantWidth ? 360u << 16 : 0u);
    EXPECT_EQ(t.lang, c.wantLang);
    Bytes bytes = init->Encode();
    auto stsd = Find(bytes, "moov/trak/mdia/minf/stbl/stsd");
    ASSERT_EQ(stsd.size(), 1u);
    // However many entries the source track offered, only the chosen one is written.
    EXPECT_EQ(U32At(stsd[0].payload, 4), 1u);
  }
}

TEST(SegmentWriterTest, InitSegmentIdsDurationAndTrackTypes) {
  auto file = std::make_shared<mp4::File>();
  file->traks.resize(3);
  Segmenter s;
  s.inFile = file;
  for (auto& t : file->traks) {
    // Each track offers an audio and a video entry and has no handler type, so it is trackType
    // that decides which entry is taken.
    t.stbl.stsd = {entry("mp4a"), entry("avc1")};
    s.tracks.push_back({"audio", &t, 48000, 0, "und", {}});
  }
  s.tracks[1].trackType = "video";

  struct Case {
    uint32_t timescale;
    uint64_t duration;
    uint64_t want;
    uint32_t mehdVersion;
  };
  // A timescale of 0 gives a duration of 0 instead of a division by zero. In the last case, 2^40
  // seconds at 90000 ticks per second need more than 32 bits, so "mehd" switches to version 1 with
  // a 64-bit duration.
  for (const Case& c : {Case{600, 1000, 150000, 0}, Case{0, 1000, 0, 0}, Case{1, 1ull << 40, (1ull << 40) * 90000, 1}}) {
    SCOPED_TRACE(c.duration);
    file->mvhd = {c.timescale, c.duration};
    auto init = s.MakeMuxedInitSegment();
    ASSERT_OK(init);
    EXPECT_EQ(init->fragmentDuration, c.want);
    Bytes bytes = init->Encode();
    auto mehd = Find(bytes, "moov/mvex/mehd");
    ASSERT_EQ(mehd.size(), 1u);
    EXPECT_EQ(U32At(mehd[0].payload, 0) >> 24, c.mehdVersion);
    EXPECT_EQ(c.mehdVersion == 1 ? U64At(mehd[0].payload, 4) : U32At(mehd[0].payload, 4), c.want);
    // One above three tracks. It stays 4 in every round, so calling MakeMuxedInitSegment again
    // numbers the tracks from 1 again.
    EXPECT_EQ(U32At(Find(bytes, "moov/mvhd").at(0).payload, 96), 4u);
  }
  EXPECT_EQ(s.tracks[2].trackID, 3u);

  // The largest 64-bit duration times 90000 would overflow, so it has to be refused rather than
  // wrapped to a small, plausible value.
  file->mvhd = {1, ~0ull};
  EXPECT_EQ(s.MakeMuxedInitSegment().error().Text(), "movie duration 18446744073709551615 out of range");
  // A valid duration is put back first, so that the next error can only come from the track type.
  file->mvhd = {600, 0};
  s.tracks[2].trackType = "text";
  EXPECT_EQ(s.MakeMuxedInitSegment().error().Text(), "unsupported tracktype: text");
}

TEST(SegmentWriterTest, InitSegmentCarriesTheEditLists) {
  struct Case {
    const char* name;
    uint32_t movieTimescale;
    std::vector<mp4::ElstEntry> source;
    uint32_t wantVersion;
    std::vector<uint64_t> wantDurations;  // at 90000 ticks per second
  };
  const Case cases[] = {
      {"an empty edit, then the media from 1024 on", 1000, {{500, -1, 1, 0}, {1500, 1024, 1, 0}}, 0, {45000, 135000}},
      {"a duration past 32 bits", 90000, {{uint64_t{1} << 33, 0, 1, 0}}, 1, {uint64_t{1} << 33}},
      {"a media time past 32 bits", 90000, {{90000, int64_t{1} << 40, 1, 0}}, 1, {90000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = std::make_shared<mp4::File>();
    file->mvhd = {c.movieTimescale, 0};
    file->traks.resize(1);
    file->traks[0].handlerType = "soun";
    file->traks[0].stbl.stsd.push_back({"mp4a", segmenter_testing::Box("mp4a", Bytes(28, 0))});
    file->traks[0].elst = c.source;
    Segmenter s;
    s.inFile = file;
    s.tracks.push_back({"audio", &file->traks[0], 48000, 0, "und", {}});
    auto init = s.MakeMuxedInitSegment();
    ASSERT_OK(init);
    Bytes bytes = init->Encode();
    auto elst = Find(bytes, "moov/trak/edts/elst");
    ASSERT_EQ(elst.size(), 1u);
    const Bytes& p = elst[0].payload;
    EXPECT_EQ(p[0], c.wantVersion);
    ASSERT_EQ(U32At(p, 4), c.source.size());
    // Version 1 entries hold 8 bytes of duration, 8 of media time and 4 of rate; version 0 entries
    // hold 4 of each. The rate is the last four bytes in both.
    const size_t entrySize = c.wantVersion == 1 ? 20 : 12;
    for (size_t i = 0; i < c.source.size(); ++i) {
      const size_t at = 8 + i * entrySize;
      if (c.wantVersion == 1) {
        EXPECT_EQ(U64At(p, at), c.wantDurations[i]);
        EXPECT_EQ(int64_t(U64At(p, at + 8)), c.source[i].mediaTime);
      } else {
        EXPECT_EQ(U32At(p, at), c.wantDurations[i]);
        // The signed cast turns a stored 0xFFFFFFFF back into -1 for the empty edit.
        EXPECT_EQ(int32_t(U32At(p, at + 4)), c.source[i].mediaTime);
      }
      EXPECT_EQ(U32At(p, at + entrySize - 4), 0x00010000u);
    }
    // After "tkhd", as ISO/IEC 14496-12 orders a track's boxes.
    auto trak = Find(bytes, "moov/trak").at(0).payload;
    EXPECT_EQ(segmenter_testing::BoxesIn(trak).at(1).type, "edts");
  }
}

// Builds a non-sync sample of 512 ticks whose data really has the stated size, so sizes and
// offsets in a head can be checked against actual bytes.
FullSample sample(uint64_t decodeTime, uint32_t size, int32_t cto = 0) {
  return {0x00010000, decodeTime, 512, size, cto, 0, Bytes(size, 0xAB)};
}

TEST(SegmentWriterTest, FragmentHeadsPointIntoTheMediaData) {
  MediaSegment seg;
  seg.sequenceNumber = 7;
  // One track with a negative composition offset, one without samples, and one whose decode time
  // is past 32 bits.
  seg.fragments = {{1, {sample(1024, 5, -3), sample(1536, 7)}}, {2, {}}, {3, {sample((1ull << 32) + 5, 11)}}};
  auto encoded = seg.EncodeHead();
  ASSERT_OK(encoded);
  // The file: the head, then the samples' bytes.
  Bytes file = *encoded;
  for (const TrackFragment& f : seg.fragments) {
    for (const FullSample& s : f.samples) file.insert(file.end(), s.data.begin(), s.data.end());
  }
  std::vector<FoundBox> top = BoxesIn(file);
  ASSERT_EQ(top.size(), 3u);
  const FoundBox& moof = top[1];
  const FoundBox& mdat = top[2];
  EXPECT_EQ(mdat.type, "mdat");
  // The head ends with the "mdat" header, so the samples' bytes can be appended straight after it.
  EXPECT_EQ(mdat.offset + 8, encoded->size());
  // The "mdat" size already counts the header and all samples of all tracks, 8 + 5 + 7 + 11 = 31,
  // although EncodeHead returns none of the sample bytes.
  EXPECT_EQ(U32At(file, mdat.offset), 8u + 5 + 7 + 11);
  auto trafs = Find(file, "moof/traf");
  ASSERT_EQ(trafs.size(), 3u);

  const Bytes first = Find(trafs[0].payload, "trun").at(0).payload;
  EXPECT_EQ(U32At(first, 4), 2u);
  EXPECT_EQ(U32At(first, 8), moof.whole.size() + 8);
  // The first sample's duration, size, flags and composition offset. The offset -3 is stored in
  // two's complement as 0xFFFFFFFD.
  EXPECT_THAT((std::vector<uint32_t>{U32At(first, 12), U32At(first, 16), U32At(first, 20), U32At(first, 24)}),
              ElementsAre(512, 5, 0x00010000, 0xFFFFFFFD));
  EXPECT_EQ(U32At(Find(trafs[0].payload, "tfdt").at(0).payload, 4), 1024u);

  EXPECT_TRUE(Find(trafs[1].payload, "trun").empty());
  const Bytes emptyTfdt = Find(trafs[1].payload, "tfdt").at(0).payload;
  EXPECT_EQ(emptyTfdt, Bytes(8, 0));

  const Bytes wideTfdt = Find(trafs[2].payload, "tfdt").at(0).payload;
  EXPECT_EQ(U32At(wideTfdt, 0), 0x01000000u);
  EXPECT_EQ(U64At(wideTfdt, 4), (1ull << 32) + 5);
  // The third track's data lies behind the first track's 5 + 7 = 12 bytes; the empty second track
  // adds nothing.
  EXPECT_EQ(U32At(Find(trafs[2].payload, "trun").at(0).payload, 8), moof.whole.size() + 8 + 12);

  // Media data past what a 32-bit signed data offset reaches.
  MediaSegment huge;
  huge.sequenceNumber = 3;
  // The sample claims nearly 2 GiB but carries no data, which works because the head is computed
  // from the size field. Track 2 would start at 0x7FFFFFF0 plus the size of "moof" and the 8-byte
  // header, above the signed limit of 0x7FFFFFFF.
  FullSample big{0, 0, 1, 0x7FFFFFF0, 0, 0, {}};
  huge.fragments = {{1, {big}}, {2, {sample(0, 1)}}};
  auto failed = huge.EncodeHead();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "segment 3: 2147483633 bytes of media data exceed the fragment's data offsets");
}

TEST(SegmentWriterTest, RefusesSamplesThatClaimMoreBytesThanTheFile) {
  // Sixteen one-sample chunks that all point at the same 100 bytes: the samples of the one
  // segment add up to more than the whole file holds, which no file of distinct samples can.
  using segmenter_testing::Cat;
  using segmenter_testing::FullBox;
  using segmenter_testing::U32s;
  hand_made_testing::HandMadeParts parts;
  parts.stts = FullBox("stts", 0, U32s({1, 16, 512}));
  // Only sample 1 is a key frame, so there is just one place to cut and all sixteen samples fall
  // into the same segment.
  parts.stss = FullBox("stss", 0, U32s({1, 1}));
  parts.stsc = FullBox("stsc", 0, U32s({1, 1, 1, 1}));
  Bytes sizes = U32s({0, 16}), offsets = U32s({16});
  for (int i = 0; i < 16; ++i) {
    sizes = Cat({sizes, U32s({100})});
    // Every chunk gets the same offset. It is taken before "stsz" and "stco" are set, so it must
    // not depend on the size of those tables.
    offsets = Cat({offsets, U32s({parts.MediaOffset()})});
  }
  parts.stsz = FullBox("stsz", 0, sizes);
  parts.stco = FullBox("stco", 0, offsets);
  const Bytes file = parts.Build();
  // Guards the setup: if the file grew to 1600 bytes or more, the samples' claim would fit and the
  // refusal would not be tested.
  ASSERT_LT(file.size(), 1600u);

  TempDir dir;
  BytesReader src(file);
  auto list = RunWithLogger(src, dir.Join("clip"), 100000, {});
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(),
            fmt::format("segment 1: its samples claim 1600 bytes, more than the file's {}", file.size()));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("clip_0001.m4s")));
}


TEST(SegmentWriterTest, MediaDataIsCopiedInPiecesInSampleOrder) {
  // Three samples of just over 1 MiB: runs of samples back to back in the source are read a
  // piece at a time, and the segment holds them in decode order wherever they lie.
  using segmenter_testing::FullBox;
  using segmenter_testing::U32s;
  // The extra 7 bytes keep sample boundaries off round piece sizes, so an error at the seam
  // between two reads changes the output.
  constexpr uint32_t S = (1u << 20) + 7;
  hand_made_testing::HandMadeParts parts;
  parts.mdatPayload.resize(3 * S);
  // The fixed seed gives the same bytes on every run, and random content makes a repeated, skipped
  // or swapped piece show up in the comparison.
  std::mt19937 random(7);
  for (uint8_t& b : parts.mdatPayload) b = uint8_t(random());
  parts.stts = FullBox("stts", 0, U32s({1, 3, 512}));
  parts.stss = FullBox("stss", 0, U32s({1, 1}));
  // The leading 0 means there is no common size, so the three sizes that follow are read one by
  // one.
  parts.stsz = FullBox("stsz", 0, U32s({0, 3, S, S, S}));
  const uint32_t at = parts.MediaOffset();
  const Bytes& p = parts.mdatPayload;
  auto part = [&](uint32_t k) { return Bytes(p.begin() + k * S, p.begin() + (k + 1) * S); };
  struct Case {
    const char* name;
    Bytes stsc, stco, mdat;
  };
  const Case cases[] = {
      {"one chunk", FullBox("stsc", 0, U32s({1, 1, 3, 1})), FullBox("stco", 0, U32s({1, at})), p},
      {"chunks in reverse", FullBox("stsc", 0, U32s({1, 1, 1, 1})), FullBox("stco", 0, U32s({3, at + 2 * S, at + S, at})),
       segmenter_testing::Cat({part(2), part(1), part(0)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parts.stsc = c.stsc;
    parts.stco = c.stco;
    const Bytes file = parts.Build();
    TempDir dir;
    BytesReader src(file);
    auto list = RunWithLogger(src, dir.Join("clip"), 100000, {});
    ASSERT_OK(list);
    ASSERT_EQ(list->size(), 2u);
    const Bytes segment = ReadBytes(dir.Join("clip_0001.m4s"));
    std::vector<FoundBox> mdat = Find(segment, "mdat");
    ASSERT_EQ(mdat.size(), 1u);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both buffers of about 3 MiB on a
    // mismatch.
    EXPECT_TRUE(mdat[0].payload == c.mdat);
    std::vector<FoundBox> trun = Find(segment, "moof/traf/trun");
    ASSERT_EQ(trun.size(), 1u);
    EXPECT_EQ(U32At(trun[0].payload, 4), 3u);                       // sample count
    // 24 is the size of "styp", an 8-byte header and 16 bytes of brands, and so the place where
    // "moof" starts.
    EXPECT_EQ(U32At(trun[0].payload, 8), mdat[0].offset + 8 - 24);  // data offset from the moof
    EXPECT_EQ(U32At(trun[0].payload, 12 + 4), S);                   // first sample's size
  }
}

}  // namespace
}  // namespace orvanta::platform::segmenter
