/*
 * Tests cutting an MP4 source into segments, from the check of its top-level boxes to the reading
 * of its samples. The path is to decode a source into a shared file, build a Segmenter over it,
 * plan segment starts at video sync samples, turn them into sample intervals per track, then read
 * an interval's samples back through the source. One group of tests runs on media made by ffmpeg
 * and takes ffmpeg's own packet list as the reference. The other assembles small files box by box,
 * or fills sample tables directly, to reach limits, rounding and damaged tables that an encoder
 * would not produce. Sample numbers start at 1, and an empty interval has an end one below its
 * start.
 */
#include "platform/segmenter/segmenter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <limits>
#include <sstream>

#include "platform/segmenter/hand_made_testing.h"
#include "platform/segmenter/segmenter_testing.h"
#include "utils/error_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::platform::segmenter {
namespace {

using hand_made_testing::Decode;
using hand_made_testing::HandMadeParts;
using segmenter_testing::Box;
using segmenter_testing::BoxWithSize;
using segmenter_testing::Cat;
using segmenter_testing::ffmpegPackets;
using segmenter_testing::FullBox;
using segmenter_testing::LargeBox;
using segmenter_testing::Packet;
using segmenter_testing::RunTool;
using segmenter_testing::U32s;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;


// Gives lowercase hex with two digits per byte, the form of the hash field in ffmpeg's framemd5
// output, so the result can be compared with Packet::hash as text.
std::string md5Hex(const std::vector<uint8_t>& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Keeps the reader next to the segmenter because sample data is read from the source later, after
// decoding. The reader sits behind a unique_ptr, so its address stays the same when an Opened is
// moved out of a Result.
struct Opened {
  std::unique_ptr<orvanta::FileReader> src;
  Segmenter seg;
};

// Decodes through the reader already stored in the result, then hands the decoded file to
// NewSegmenter as a shared const object. The first step that fails ends the chain, and its error
// is passed on unchanged. The segmenter comes back without a plan.
Result<Opened> openSource(const std::string& path) {
  auto src = orvanta::FileReader::Open(path);
  if (!src) return Fail(src.error());
  Opened o{std::make_unique<orvanta::FileReader>(std::move(*src)), {}};
  auto file = safeDecodeFile(*o.src);
  if (!file) return Fail(file.error());
  auto seg = NewSegmenter(std::make_shared<const mp4::File>(std::move(*file)));
  if (!seg) return Fail(seg.error());
  o.seg = std::move(*seg);
  return o;
}

// Opens a source and plans it with segments of about d milliseconds.
Result<Opened> openAndPlan(const std::string& path, int64_t d) {
  auto o = openSource(path);
  if (!o) return o;
  auto plan = getSegmentStartsFromVideo(*o->seg.inFile, d);
  if (!plan) return Fail(plan.error());
  // The sync points carry times in the video's timescale, so that timescale has to go along with
  // them for the other tracks to be cut at the same moments.
  if (auto err = o->seg.SetTargetSegmentation(plan->timeScale, plan->syncPoints); err) return Fail(err);
  return o;
}

using SegmenterMediaTest = segmenter_testing::MediaTest;

// The source has a sync sample every 60 frames at 30 fps, so samples 1, 61, 121, 181 and 241 lie
// at 0, 2, 4, 6 and 8 s and are the possible starts.
TEST_F(SegmenterMediaTest, PlansSegmentStartsAtSyncSamples) {
  auto packets = ffmpegPackets(Media("gop.mp4"));
  ASSERT_OK(packets);
  const std::vector<Packet>& video = (*packets)[0];
  struct Case {
    int64_t d;
    std::vector<uint32_t> sampleNrs;
    std::vector<uint64_t> seconds;
  };
  // A start is the first sync sample to reach the current threshold, and thresholds lie on a fixed
  // grid of d. With 5000 ms, 2 s and 4 s fall short of 5 s, 6 s reaches it, and 8 s falls short of
  // 10 s. With 3000 ms, the start at 4 s answers the threshold of 3 s and the next one stays at 6
  // s; counting 3 s on from 4 s would have missed the sync sample at 6 s.
  const Case cases[] = {
      {5, {1, 61, 121, 181, 241}, {0, 2, 4, 6, 8}},
      {5000, {1, 181}, {0, 6}},
      {3000, {1, 121, 181}, {0, 4, 6}},  // thresholds 0, 3, 6, 9 s
      {2000, {1, 61, 121, 181, 241}, {0, 2, 4, 6, 8}},
  };
  auto o = openSource(Media("gop.mp4"));
  ASSERT_OK(o);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    auto plan = getSegmentStartsFromVideo(*o->seg.inFile, c.d);
    ASSERT_OK(plan);
    EXPECT_EQ(plan->timeScale, 15360u);
    std::vector<uint32_t> nrs;
    std::vector<uint64_t> times;
    for (const syncPoint& p : plan->syncPoints) {
      nrs.push_back(p.sampleNr);
      times.push_back(p.decodeTime);
      // The presentation time is ahead of the decode time by what ffmpeg reads as pts - dts.
      const Packet& pkt = video.at(p.sampleNr - 1);
      // The unsigned difference is converted to a signed value, so an offset below zero would
      // still compare correctly with ffmpeg's.
      EXPECT_EQ(int64_t(p.presTime - p.decodeTime), pkt.pts - pkt.dts) << p.sampleNr;
    }
    EXPECT_EQ(nrs, c.sampleNrs);
    std::vector<uint64_t> want;
    // Decode times are in ticks: 6 s at timescale 15360 is 92160.
    for (uint64_t s : c.seconds) want.push_back(s * plan->timeScale);
    EXPECT_EQ(times, want);
  }
}

// A duration of 5 ms is shorter than the distance between sync samples, so all five become starts.
// The audio has no sync points of its own and is cut at the video's times, converted to its
// timescale of 48000.
TEST_F(SegmenterMediaTest, CutsEveryTrackAtTheSyncPoints) {
  auto o = openAndPlan(Media("gop.mp4"), 5);
  ASSERT_OK(o);
  const Segmenter& s = o->seg;
  ASSERT_EQ(s.tracks.size(), 2u);
  EXPECT_EQ(s.nrSegs, 5);
  const Track& video = s.tracks[0];
  const Track& audio = s.tracks[1];
  EXPECT_EQ(video.trackType, "video");
  EXPECT_EQ(audio.trackType, "audio");
  EXPECT_EQ(video.lang, "und");
  EXPECT_EQ(audio.lang, "deu");
  EXPECT_EQ(audio.timeScale, 48000u);
  // An interval ends one sample before the next start, and the last one runs to the end of the
  // track, here sample 300.
  EXPECT_THAT(video.segments, ElementsAre(sampleInterval{1, 60}, sampleInterval{61, 120}, sampleInterval{121, 180},
                                          sampleInterval{181, 240}, sampleInterval{241, 300}));

  // The audio cuts from ffmpeg's own packet durations: the first packet at or after 2, 4, 6 s.
  auto packets = ffmpegPackets(Media("gop.mp4"));
  ASSERT_OK(packets);
  const std::vector<Packet>& pk = (*packets)[1];
  const uint32_t count = static_cast<uint32_t>(pk.size());
  // One packet per sample is what allows the loop below to use packet index i as sample number i +
  // 1.
  ASSERT_EQ(audio.inTrak->stbl.sampleCount, count);
  std::vector<uint32_t> cuts;
  int64_t t = 0;
  // Here t is the start time of packet i in ticks, and next counts the 2 s steps. With packets of
  // 1024 ticks the cut at 96000 falls on index 94, which starts at 96256, so the second interval
  // would begin at sample 95.
  for (size_t i = 0, next = 1; i < pk.size() && next <= 3; ++i) {
    if (t >= int64_t(next) * 2 * 48000) {
      cuts.push_back(static_cast<uint32_t>(i + 1));
      ++next;
    }
    t += pk[i].duration;
  }
  ASSERT_EQ(cuts.size(), 3u);
  // The audio ends at 7 s, before the last sync point at 8 s: the fourth interval runs to its
  // end and the fifth is empty.
  EXPECT_THAT(audio.segments, ElementsAre(sampleInterval{1, cuts[0] - 1}, sampleInterval{cuts[0], cuts[1] - 1},
                                          sampleInterval{cuts[1], cuts[2] - 1}, sampleInterval{cuts[2], count},
                                          sampleInterval{count, count - 1}));
  // The durations come from the video intervals, 60 samples of 512 ticks at 15360 each, so the
  // audio that stops at 7 s does not shorten the last ones.
  auto durations = segmentDurationsMs(s);
  ASSERT_OK(durations);
  EXPECT_THAT(*durations, ElementsAre(2000, 2000, 2000, 2000, 2000));
}

// Every interval's samples, read by seeking and hashed in order, are ffmpeg's packets.
TEST_F(SegmenterMediaTest, IntervalSamplesAreTheSourcePackets) {
  struct Case {
    std::string path;
    int64_t d;
    // A value of 0 means that the exact count is up to the encoder; the test then asks for at
    // least two segments and leaves the durations unchecked.
    int segments;
    std::vector<uint64_t> durations;
  };
  const Case cases[] = {
      {Media("gop.mp4"), 5, 5, {2000, 2000, 2000, 2000, 2000}},
      {Media("gop.mp4"), 3000, 3, {4000, 2000, 4000}},
      {Media("video.mp4"), 5, 0, {}},  // the encoder's own key frames: at 0 s and at least one later
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.path, c.d));
    auto o = openAndPlan(c.path, c.d);
    ASSERT_OK(o);
    auto packets = ffmpegPackets(c.path);
    ASSERT_OK(packets);
    // Streams and tracks are paired by index below, which needs equal counts and the same order on
    // both sides.
    ASSERT_EQ(packets->size(), o->seg.tracks.size());
    if (c.segments > 0) {
      EXPECT_EQ(o->seg.nrSegs, c.segments);
      auto durations = segmentDurationsMs(o->seg);
      ASSERT_OK(durations);
      EXPECT_EQ(*durations, c.durations);
    } else {
      EXPECT_GE(o->seg.nrSegs, 2);
    }
    for (size_t ti = 0; ti < o->seg.tracks.size(); ++ti) {
      const Track& track = o->seg.tracks[ti];
      ASSERT_EQ(track.segments.size(), size_t(o->seg.nrSegs));
      // The lists collect a track's samples across all its intervals before they are compared, so
      // a sample lost, repeated or swapped at a segment border shows up as well as wrong data
      // within one.
      std::vector<std::string> hashes, want;
      std::vector<uint64_t> sizes, wantSizes;
      for (const sampleInterval& iv : track.segments) {
        auto samples = GetFullSamplesForInterval(*o->seg.inFile, track, iv.startNr, iv.endNr, *o->src);
        ASSERT_OK(samples);
        for (const FullSample& smp : *samples) {
          hashes.push_back(md5Hex(smp.data));
          sizes.push_back(smp.size);
        }
      }
      for (const Packet& p : (*packets)[ti]) {
        want.push_back(p.hash);
        wantSizes.push_back(p.size);
      }
      EXPECT_EQ(sizes, wantSizes) << track.trackType;
      EXPECT_EQ(hashes, want) << track.trackType;
    }
  }
}

TEST_F(SegmenterMediaTest, WithoutSyncTableEverySampleIsACandidate) {
  auto o = openSource(Media("intra.mp4"));
  ASSERT_OK(o);
  const mp4::Stbl& stbl = o->seg.tracks.at(0).inTrak->stbl;
  // The case depends on the table being absent. A table listing all ten samples would give the
  // same starts without touching the path under test.
  ASSERT_FALSE(stbl.stss.has_value()) << "ffmpeg wrote a sync-sample table for an all-intra video";
  ASSERT_EQ(stbl.sampleCount, 10u);
  // 10 fps and segments of 250 ms: thresholds 0, 250, 500, 750 ms reached at 0, 300, 500, 800 ms.
  auto plan = getSegmentStartsFromVideo(*o->seg.inFile, 250);
  ASSERT_OK(plan);
  std::vector<uint32_t> nrs;
  for (const syncPoint& p : plan->syncPoints) nrs.push_back(p.sampleNr);
  EXPECT_THAT(nrs, ElementsAre(1, 4, 6, 9));
  // With no sync table the flags stay 0, so no sample is marked as non-sync.
  EXPECT_EQ(TranslateSampleFlagsForFragment(stbl, 1), 0u);
  EXPECT_EQ(TranslateSampleFlagsForFragment(stbl, 2), 0u);
}

// The two refusals come at different stages: a fragmented file decodes but gets no Segmenter,
// while a file with audio alone gets one and fails when segment starts are planned.
TEST_F(SegmenterMediaTest, RefusesSourcesItCannotCut) {
  auto fragmented = orvanta::FileReader::Open(Media("fragmented.mp4"));
  ASSERT_OK(fragmented);
  // The steps of openSource are spelled out here so that the test can tell a refusal by
  // NewSegmenter from a decoding failure.
  auto file = safeDecodeFile(*fragmented);
  ASSERT_OK(file);
  auto seg = NewSegmenter(std::make_shared<const mp4::File>(std::move(*file)));
  ASSERT_FALSE(seg.has_value());
  EXPECT_EQ(seg.error().Text(), "segmented input file not supported");

  auto audio = openSource(Media("audio.mp4"));
  ASSERT_OK(audio);
  ASSERT_EQ(audio->seg.tracks.size(), 1u);
  EXPECT_EQ(audio->seg.tracks[0].trackType, "audio");
  auto plan = getSegmentStartsFromVideo(*audio->seg.inFile, 5);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().Text(), "Cannot handle case with no video track yet");
}

// ---------------------------------------------------------------------------------------------
// Hand-made files.

Bytes freeBoxes(int n) {
  // Builds n boxes of 9 bytes, an 8-byte header and one byte of payload holding the index. They
  // are used to push moov to a chosen position after ftyp.
  Bytes b;
  for (int i = 0; i < n; ++i) {
    Bytes box = Box("free", Bytes(1, uint8_t(i)));
    b.insert(b.end(), box.begin(), box.end());
  }
  return b;
}

TEST(SegmenterTest, ValidatesTheTopLevelStructure) {
  // Eight zero bytes are enough as content, since this check looks for the presence of moov and
  // does not parse it.
  const Bytes moov = Box("moov", Bytes(8, 0));
  const Bytes ftyp = Box("ftyp", Cat({Bytes{'i', 's', 'o', 'm'}, U32s({0})}));
  struct Case {
    const char* name;
    Bytes file;
    const char* error;  // "": valid
  };
  // The search covers 100 boxes after ftyp: 99 fillers leave moov as the 100th and it is found,
  // 100 fillers push it out of reach. A box size that stops the walk, such as 0 or one past the
  // end, is reported as a missing moov. A 32-bit ftyp size of 0xFFFFFFFF is still an offset that
  // can be sought, whereas the 64-bit size 0xFFFFFFFF00000000 does not fit a signed offset and
  // fails in the seek itself.
  const Case cases[] = {
      {"ftyp and moov", Cat({ftyp, moov}), ""},
      {"moov as the 100th box after ftyp", Cat({ftyp, freeBoxes(99), moov}), ""},
      {"empty boxes before moov", Cat({ftyp, Box("free", Bytes{}), LargeBox("skip", Bytes{}), moov}), ""},
      {"moov as the 101st box after ftyp", Cat({ftyp, freeBoxes(100), moov}),
       "MP4 validation failed: invalid MP4 file: missing moov box (required for valid MP4)"},
      {"ftyp with a 64-bit size", Cat({LargeBox("ftyp", Bytes(8, 'a')), LargeBox("free", Bytes(3, 0)), moov}), ""},
      {"another first box", Cat({Box("free", Bytes{}), ftyp, moov}),
       "MP4 validation failed: invalid MP4 file: missing ftyp box, found \"free\" instead"},
      {"binary first box", Cat({BoxWithSize(8, std::string_view("\x00\x01z\xff", 4), Bytes{}), moov}),
       "MP4 validation failed: invalid MP4 file: missing ftyp box, found \"\\x00\\x01z\\xff\" instead"},
      {"shorter than a header", Bytes{0, 0, 0, 8, 'f'}, "MP4 validation failed: cannot read file header: unexpected EOF"},
      {"empty", Bytes{}, "MP4 validation failed: cannot read file header: EOF"},
      {"extended ftyp size cut off", Cat({U32s({1}), Bytes{'f', 't', 'y', 'p', 0, 0}}),
       "MP4 validation failed: cannot read extended box size: unexpected EOF"},
      {"no moov", Cat({ftyp, Box("mdat", Bytes(20, 0))}),
       "MP4 validation failed: invalid MP4 file: missing moov box (required for valid MP4)"},
      {"box of size 0 before moov", Cat({ftyp, BoxWithSize(0, "free", Bytes(8, 0)), moov}),
       "MP4 validation failed: invalid MP4 file: missing moov box (required for valid MP4)"},
      {"box running past the end before moov", Cat({ftyp, BoxWithSize(4096, "free", Bytes(8, 0)), moov}),
       "MP4 validation failed: invalid MP4 file: missing moov box (required for valid MP4)"},
      {"ftyp size past the end", Cat({BoxWithSize(0xFFFFFFFF, "ftyp", Bytes(8, 0)), moov}),
       "MP4 validation failed: invalid MP4 file: missing moov box (required for valid MP4)"},
      {"ftyp size beyond any offset", Cat({U32s({1}), Bytes{'f', 't', 'y', 'p'}, U32s({0xFFFFFFFF, 0}), moov}),
       "MP4 validation failed: cannot seek past ftyp: invalid offset 18446744069414584320"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReader src(c.file);
    // Leave the source elsewhere to see that validation rewinds it.
    ASSERT_OK(src.Seek(3, Whence::Start));
    Error err = validateMP4Structure(src);
    if (std::string_view(c.error).empty()) {
      EXPECT_OK(err);
      // A seek by 0 from the current position just reports it. Position 0 is required on success;
      // after a failure the test leaves the position open.
      auto pos = src.Seek(0, Whence::Current);
      ASSERT_OK(pos);
      EXPECT_EQ(*pos, 0);
    } else {
      EXPECT_EQ(err.Text(), c.error);
    }
  }
}

// The top-level structure is intact here, so validation passes and the error comes from the
// decoder, without the validation prefix. The stsz box announces 268435456 entries of 4 bytes, 1
// GiB, but ends right after the count, so the count must be checked against the box before it is
// relied on.
TEST(SegmenterTest, DecodeFailuresComeAfterValidation) {
  HandMadeParts parts;
  parts.stsz = FullBox("stsz", 0, U32s({0, 0x10000000}));  // a table far larger than its box
  auto file = Decode(parts.Build());
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().Text(), "trak 1: stsz box truncated: 268435456 entries of 4 bytes in 0 bytes");
}

TEST(SegmenterTest, CarriesAudioAndVideoTracksWithTheirLanguage) {
  HandMadeParts parts;
  parts.extraMdia = FullBox("elng", 0, Bytes{'d', 'e', '-', 'A', 'T', 0});
  auto file = Decode(parts.Build());
  ASSERT_OK(file);
  // Both are copies taken before the track list is changed, so the insertion below cannot affect
  // them.
  mp4::Trak sound = file->traks[0], text = file->traks[0];
  sound.handlerType = "soun";
  sound.elng.reset();
  sound.mdhd.timescale = 44100;
  text.handlerType = "text";
  // The order becomes text, video, sound. With an uncarried track in front, positions among the
  // carried tracks differ from positions in the file.
  file->traks.insert(file->traks.begin(), text);
  file->traks.push_back(sound);
  auto seg = NewSegmenter(std::make_shared<const mp4::File>(std::move(*file)));
  ASSERT_OK(seg);
  ASSERT_EQ(seg->tracks.size(), 2u);
  EXPECT_EQ(seg->tracks[0].trackType, "video");
  EXPECT_EQ(seg->tracks[0].lang, "de-AT");
  EXPECT_EQ(seg->tracks[0].timeScale, 1024u);
  // The first carried track is the file's second one, and the pointer must lead into the file that
  // the segmenter itself holds.
  EXPECT_EQ(seg->tracks[0].inTrak, &seg->inFile->traks[1]);
  EXPECT_EQ(seg->tracks[1].trackType, "audio");
  EXPECT_EQ(seg->tracks[1].lang, "und");
  EXPECT_EQ(seg->tracks[1].timeScale, 44100u);
  EXPECT_EQ(seg->nrSegs, 0);
}

TEST(SegmenterTest, RefusesTracksThatClaimMoreSamplesThanTheFileHasBytes) {
  // Each track lists 100 one-byte samples, which the file's 100 bytes of media data hold; as
  // many tracks as the file has hundreds of bytes fit, one more claims more samples than bytes.
  // Tracks that are not carried do not count.
  HandMadeParts parts;
  parts.stts = FullBox("stts", 0, U32s({1, 100, 512}));
  // A common sample size of 1 with a count of 100 needs no entry per sample, which is how a small
  // box can claim many samples.
  parts.stsz = FullBox("stsz", 0, U32s({1, 100}));
  parts.stsc = FullBox("stsc", 0, U32s({1, 1, 100, 1}));
  parts.stco = FullBox("stco", 0, U32s({1, parts.MediaOffset()}));
  auto decoded = Decode(parts.Build());
  ASSERT_OK(decoded);
  // Rounds down, so the limit lies between the two runs: for a file of 1234 bytes, 12 tracks claim
  // 1200 samples and pass, 13 claim 1300 and are refused.
  const uint64_t fits = decoded->size / 100;
  for (uint64_t carried : {fits, fits + 1}) {
    SCOPED_TRACE(carried);
    mp4::File file = *decoded;
    mp4::Trak text = file.traks[0];
    text.handlerType = "text";
    // Starts at 1 because the decoded file already has one video track.
    for (uint64_t i = 1; i < carried; ++i) file.traks.push_back(file.traks[0]);
    // If these three were counted, they would push the case that just fits over the limit.
    for (int i = 0; i < 3; ++i) file.traks.push_back(text);
    auto seg = NewSegmenter(std::make_shared<const mp4::File>(std::move(file)));
    if (carried == fits) {
      ASSERT_OK(seg);
      EXPECT_EQ(seg->tracks.size(), carried);
      continue;
    }
    ASSERT_FALSE(seg.has_value());
    EXPECT_EQ(seg.error().Text(), fmt::format("the tracks claim {} samples, more than the file's {} bytes", carried * 100,
                                              decoded->size));
  }
}

TEST(SegmenterTest, PlanningStepAndThreshold) {
  // Sync samples 1 and 3 at 0 and 1024 ticks (timescale 1024).
  struct Case {
    const char* name;
    int64_t d;
    // Left empty, the file gets no composition offsets, and presentation times equal decode times.
    Bytes ctts;
    std::vector<uint32_t> want;
  };
  // The step is d converted to ticks: 1000 ms gives 1024, which sample 3 just reaches, and 1001 ms
  // gives 1025, which it misses. Durations of 0 or less are raised to one tick. Presentation time
  // is what counts against the threshold: for 1100 ms, about 1126 ticks, an offset of 200 brings
  // sample 3 to 1224 and an offset of 100 only to 1124. In version 1 of ctts the offsets are
  // signed, so 0xFFFFFE00 is -512 and puts sample 1 before zero, where it is skipped.
  const Case cases[] = {
      {"step of exactly the distance", 1000, {}, {1, 3}},
      {"step one tick longer", 1001, {}, {1}},
      {"no duration: step of one tick", 0, {}, {1, 3}},
      {"negative duration: step of one tick", -5, {}, {1, 3}},
      {"duration beyond 32-bit ticks", std::numeric_limits<int64_t>::max(), {}, {1}},
      {"negative presentation time skipped", 5, FullBox("ctts", 1, U32s({2, 1, 0xFFFFFE00, 3, 0})), {3}},
      {"composition offset reaching the threshold", 1100, FullBox("ctts", 0, U32s({3, 2, 0, 1, 200, 1, 0})), {1, 3}},
      {"composition offset short of the threshold", 1100, FullBox("ctts", 0, U32s({3, 2, 0, 1, 100, 1, 0})), {1}},
      {"negative composition offset below the threshold", 1000, FullBox("ctts", 1, U32s({3, 2, 0, 1, 0xFFFFFFFF, 1, 0})),
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandMadeParts parts;
    parts.extraStbl = c.ctts;
    auto file = Decode(parts.Build());
    ASSERT_OK(file);
    auto plan = getSegmentStartsFromVideo(*file, c.d);
    ASSERT_OK(plan);
    std::vector<uint32_t> nrs;
    for (const syncPoint& p : plan->syncPoints) nrs.push_back(p.sampleNr);
    EXPECT_EQ(nrs, c.want);
  }
}

TEST(SegmenterTest, PlanningRefusesSyncSamplesOutsideTheTrack) {
  struct Case {
    const char* name;
    // Changes the parts before the file is built, so a case replaces just the table it is about.
    std::function<void(HandMadeParts&)> damage;
    const char* error;
  };
  const Case cases[] = {
      {"sync sample past the samples", [](HandMadeParts& p) { p.stss = FullBox("stss", 0, U32s({2, 1, 9})); },
       "sync sample 9 past the track's 4 samples"},
      {"time table shorter than the samples",
       [](HandMadeParts& p) {
         // The sync table has to name sample 4 as well. With the usual sync samples 1 and 3, a
         // time table of three samples would cover all lookups and nothing would fail.
         p.stss = FullBox("stss", 0, U32s({2, 1, 4}));
         p.stts = FullBox("stts", 0, U32s({1, 3, 512}));
       },
       "sample 4 outside the time table (3 samples)"},
      {"composition table shorter than the samples",
       [](HandMadeParts& p) { p.extraStbl = FullBox("ctts", 0, U32s({1, 2, 0})); }, "no composition offset for sample 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandMadeParts parts;
    c.damage(parts);
    // These files must decode, since the inconsistency between the tables is to be found by the
    // planner.
    auto file = Decode(parts.Build());
    ASSERT_OK(file);
    auto plan = getSegmentStartsFromVideo(*file, 5);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().Text(), c.error);
  }
}

// Builds a table from time runs alone, with the sample count as the sum of the runs. Index is
// called last, when runs and count are in place. EXPECT_OK is used because the ASSERT macros of
// googletest cannot be used in a function that returns a value.
mp4::Stbl sttsTable(std::vector<mp4::SttsEntry> runs) {
  mp4::Stbl s;
  s.stts = std::move(runs);
  uint64_t n = 0;
  for (auto& e : s.stts) n += e.count;
  s.sampleCount = static_cast<uint32_t>(n);
  EXPECT_OK(s.Index());
  return s;
}

// The sample number is 0, which names no sample: the intervals have to follow from the times
// alone.
std::vector<syncPoint> atTimes(std::vector<uint64_t> times) {
  std::vector<syncPoint> out;
  for (uint64_t t : times) out.push_back({0, t, t});
  return out;
}

TEST(SegmenterTest, IntervalsOfOneTrack) {
  using I = sampleInterval;
  struct Case {
    const char* name;
    mp4::Stbl stbl;
    uint32_t trackTimeScale;
    std::vector<uint64_t> cuts;  // decode times at timescale 1000
    std::vector<I> want;
  };
  // A cut goes to the first sample that starts at or after it. At timescale 44100, 25 ms is 1102.5
  // ticks, taken as 1102; sample 3 starts at 882 and sample 4 at 1323, so the cut is at 4. When
  // two cuts meet on sample 2, the second moves on to 3 to leave one sample in between. Once no
  // sample is left, the intervals are empty and written as {n, n - 1} with n the last sample, or
  // {1, 0} for a track without samples. The number of intervals equals the number of cuts.
  const Case cases[] = {
      {"same timescale", sttsTable({{10, 100}}), 1000, {0, 300, 600}, {{1, 3}, {4, 6}, {7, 10}}},
      {"converted, remainder dropped", sttsTable({{10, 441}}), 44100, {0, 10, 25}, {{1, 1}, {2, 3}, {4, 10}}},
      {"two cuts on one sample: at least one sample each", sttsTable({{10, 100}}), 1000, {0, 10, 20, 500},
       {{1, 1}, {2, 2}, {3, 5}, {6, 10}}},
      {"track ends before the cuts", sttsTable({{4, 100}}), 1000, {0, 200, 400, 600}, {{1, 2}, {3, 4}, {4, 3}, {4, 3}}},
      {"cut inside the last sample", sttsTable({{4, 100}}), 1000, {0, 350, 600}, {{1, 4}, {4, 3}, {4, 3}}},
      {"cut at the end of a track ending in a sample of duration 0", sttsTable({{3, 100}, {1, 0}}), 1000, {0, 300},
       {{1, 3}, {4, 4}}},
      {"two cuts on the last sample", sttsTable({{3, 100}, {1, 0}}), 1000, {0, 250, 300, 400}, {{1, 3}, {4, 4}, {4, 3}, {4, 3}}},
      {"empty track", sttsTable({}), 1000, {0, 100}, {{1, 0}, {1, 0}}},
      {"one sync point", sttsTable({{5, 100}}), 1000, {0}, {{1, 5}}},
      {"no sync point", sttsTable({{5, 100}}), 1000, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = getSegmentIntervals(c.stbl, c.trackTimeScale, 1000, atTimes(c.cuts));
    ASSERT_OK(got);
    EXPECT_THAT(*got, ElementsAreArray(c.want));
  }
  // Cut times are converted from the video's timescale, so 0 is refused as an error.
  EXPECT_EQ(getSegmentIntervals(sttsTable({{5, 100}}), 1000, 0, atTimes({0, 100})).error().Text(), "video timescale 0");
}

TEST(SegmenterTest, SampleFlagsForFragments) {
  struct Case {
    const char* name;
    // No value means the table is absent from the file, which differs from a table that is present
    // but empty: without a table the flags are 0, with an empty one the sample is marked non-sync.
    std::optional<std::vector<uint32_t>> stss;
    std::optional<std::vector<uint8_t>> sdtp;
    uint32_t nr;
    uint32_t want;
  };
  // Deliberately out of order, so that a lookup relying on a sorted list would miss a sample.
  const std::vector<uint32_t> sync = {4, 1};
  const std::vector<uint8_t> deps = {0x20, 0x18, 0xFF, 0xA6};
  // The dependency byte of a sample is placed 20 bits up and the non-sync bit 0x00010000 is kept
  // beside it: for sample 2, 0x18 becomes 0x01800000 and the result is 0x01810000. A sample past
  // the end of the dependency table gets the value that follows from the sync table alone.
  const Case cases[] = {
      {"sync sample", sync, {}, 1, 0x02000000},
      {"sync sample listed second", sync, {}, 4, 0x02000000},
      {"other sample", sync, {}, 2, 0x00010000},
      {"no tables", {}, {}, 1, 0},
      {"empty sync table: nothing is sync", std::vector<uint32_t>{}, {}, 1, 0x00010000},
      {"dependency byte of a sync sample", sync, deps, 1, 0x02000000},
      {"dependency byte keeps the non-sync bit", sync, deps, 2, 0x01810000},
      {"all dependency bits", sync, deps, 3, 0x0FF10000},
      {"dependency byte replaces depends-on of a sync sample", sync, deps, 4, 0x0A600000},
      {"dependency byte without a sync table", {}, deps, 4, 0x0A600000},
      {"sample past the dependency table", sync, std::vector<uint8_t>{0x10}, 4, 0x02000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mp4::Stbl s;
    s.stss = c.stss;
    s.sdtp = c.sdtp;
    ASSERT_OK(s.Index());
    EXPECT_EQ(TranslateSampleFlagsForFragment(s, c.nr), c.want);
  }
}

TEST(SegmenterTest, SegmentDurationsInMilliseconds) {
  struct Case {
    const char* name;
    std::vector<mp4::SttsEntry> stts;
    uint32_t timeScale;
    std::vector<sampleInterval> segments;
    std::vector<uint64_t> want;
  };
  // Fractions of a millisecond are dropped: 153599 ticks at 15360 are 9999.93 ms and give 9999.
  // Five samples of 512 ticks give 166, and an empty interval gives 0. A timescale of 0 yields 0
  // instead of a division. The long case reaches about 1.7e19, which fits an unsigned 64-bit
  // number but not a signed one.
  const Case cases[] = {
      {"153600 ticks at 15360", {{300, 512}}, 15360, {{1, 300}}, {10000}},
      {"153599 ticks at 15360", {{299, 512}, {1, 511}}, 15360, {{1, 300}}, {9999}},
      {"empty interval", {{10, 512}}, 15360, {{1, 5}, {10, 9}, {6, 10}}, {166, 0, 166}},
      {"timescale 0", {{10, 512}}, 0, {{1, 10}}, {0}},
      {"long video: no overflow", {{4000000, 0xFFFFFFFF}}, 1, {{1, 4000000}}, {17179869180000000000ull}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = std::make_shared<mp4::File>();
    // The track list gets its final size before a pointer to one of its elements is stored below;
    // growing it later could leave that pointer dangling.
    file->traks.resize(1);
    file->traks[0].stbl = sttsTable(c.stts);
    Segmenter s;
    s.inFile = file;
    s.tracks.push_back({"video", &file->traks[0], c.timeScale, 0, "und", c.segments});
    s.nrSegs = static_cast<int>(c.segments.size());
    auto got = segmentDurationsMs(s);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
}

// The two tracks are cut differently to show which one is measured. The video gives 2 and 8
// samples of 100 ticks at 1000, so 200 and 800 ms, although the audio track comes first.
TEST(SegmenterTest, SegmentDurationsFollowTheFirstVideoTrack) {
  auto file = std::make_shared<mp4::File>();
  file->traks.resize(2);
  file->traks[0].stbl = sttsTable({{10, 1024}});
  file->traks[1].stbl = sttsTable({{10, 100}});
  Segmenter s;
  s.inFile = file;
  s.tracks.push_back({"audio", &file->traks[0], 1024, 0, "und", {{1, 4}, {5, 10}}});
  s.tracks.push_back({"video", &file->traks[1], 1000, 0, "und", {{1, 2}, {3, 10}}});
  s.nrSegs = 2;
  auto got = segmentDurationsMs(s);
  ASSERT_OK(got);
  EXPECT_THAT(*got, ElementsAre(200, 800));
  // With the video gone the audio is measured instead: 4 and 6 samples of one second each.
  s.tracks.pop_back();
  got = segmentDurationsMs(s);
  ASSERT_OK(got);
  EXPECT_THAT(*got, ElementsAre(4000, 6000));
}

TEST(SegmenterTest, ReadsSamplesByTheirChunks) {
  HandMadeParts parts;
  parts.extraStbl = FullBox("ctts", 0, U32s({1, 4, 256}));
  Bytes bytes = parts.Build();
  BytesReader src(bytes);
  auto file = safeDecodeFile(src);
  ASSERT_OK(file);
  auto seg = NewSegmenter(std::make_shared<const mp4::File>(std::move(*file)));
  ASSERT_OK(seg);
  const Track& track = seg->tracks.at(0);
  // The samples are 10, 20, 30 and 40 bytes long and lie one after the other, so these are the
  // running sums of the sizes before them.
  const size_t starts[] = {0, 10, 30, 60};
  const uint32_t flags[] = {0x02000000, 0x00010000, 0x02000000, 0x00010000};
  // Whole track, and ranges that start inside a chunk.
  for (auto [first, last] : {std::pair{1u, 4u}, std::pair{2u, 3u}, std::pair{4u, 4u}}) {
    SCOPED_TRACE(first);
    auto samples = GetFullSamplesForInterval(*seg->inFile, track, first, last, src);
    ASSERT_OK(samples);
    // Both ends of the range are included, hence the + 1.
    ASSERT_EQ(samples->size(), last - first + 1);
    for (uint32_t nr = first; nr <= last; ++nr) {
      const FullSample& s = (*samples)[nr - first];
      const size_t size = nr * 10;
      EXPECT_EQ(s.size, size);
      EXPECT_EQ(s.decodeTime, (nr - 1) * 512u);
      EXPECT_EQ(s.duration, 512u);
      EXPECT_EQ(s.compositionTimeOffset, 256);
      EXPECT_EQ(s.flags, flags[nr - 1]);
      auto begin = parts.mdatPayload.begin() + starts[nr - 1];
      EXPECT_EQ(s.data, Bytes(begin, begin + size)) << nr;
    }
  }
  // A start one above the end is how an empty interval is written, so it gives an empty list and
  // no error.
  auto none = GetFullSamplesForInterval(*seg->inFile, track, 4, 3, src);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST(SegmenterTest, RefusesSamplesOutsideTheTablesOrTheFile) {
  struct Case {
    const char* name;
    std::function<void(HandMadeParts&)> damage;
    uint32_t first, last;
    // Matched as a part of the message, which lets the cases with an oversized sample leave out
    // the offset.
    std::string error;
  };
  const uint32_t media = HandMadeParts().MediaOffset();
  // The four samples lie in two chunks of two. Sample 3 opens chunk 2 and is reported at the
  // chunk's own offset, while sample 4 adds the 30 bytes before it. With a chunk offset at the top
  // of the 64-bit range that sum must stay at the maximum, because a wrapped sum would give a
  // small offset that looks valid. A last sample number of 0xFFFFFFFF is covered because a 32-bit
  // counter going one past it would return to 0.
  const Case cases[] = {
      {"sample past the track", [](HandMadeParts&) {}, 3, 5, "sample 5 outside the track's 4 samples"},
      {"sample 0", [](HandMadeParts&) {}, 0, 1, "sample 0 outside the track's 4 samples"},
      {"last sample number at the top of its range", [](HandMadeParts&) {}, 0xFFFFFFFF, 0xFFFFFFFF,
       "sample 4294967295 outside the track's 4 samples"},
      {"chunk past the offset table", [media](HandMadeParts& p) { p.stco = FullBox("stco", 0, U32s({1, media})); }, 1, 4,
       "chunk 2 past the chunk offset table (1 entries)"},
      {"chunk beyond the file", [media](HandMadeParts& p) { p.stco = FullBox("stco", 0, U32s({2, media, 0xFFFFFFF0})); }, 3,
       3, fmt::format("sample 3 of 30 bytes at offset 4294967280 lies beyond the end of the file")},
      {"64-bit chunk offset at the top of its range",
       [media](HandMadeParts& p) { p.stco = FullBox("co64", 0, U32s({2, 0, media, 0xFFFFFFFF, 0xFFFFFFFF})); }, 4, 4,
       "sample 4 of 40 bytes at offset 18446744073709551615 lies beyond the end of the file"},
      {"sample sizes beyond the file", [](HandMadeParts& p) { p.stsz = FullBox("stsz", 0, U32s({0, 4, 10, 20, 0xFFFFFFFF, 40})); },
       3, 4, "sample 3 of 4294967295 bytes at offset"},
      {"earlier sample sizes beyond the file",
       [](HandMadeParts& p) { p.stsz = FullBox("stsz", 0, U32s({0, 4, 10, 20, 0xFFFFFFFF, 40})); }, 4, 4,
       "sample 4 of 40 bytes at offset"},
      {"no chunk table entry", [](HandMadeParts& p) { p.stsc = FullBox("stsc", 0, U32s({0})); }, 1, 1,
       "no sample-to-chunk entry for sample 1"},
      {"time table too short", [](HandMadeParts& p) { p.stts = FullBox("stts", 0, U32s({1, 2, 512})); }, 3, 3,
       "sample 3 outside the time table (2 samples)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandMadeParts parts;
    c.damage(parts);
    Bytes bytes = parts.Build();
    BytesReader src(bytes);
    auto file = safeDecodeFile(src);
    ASSERT_OK(file);
    auto seg = NewSegmenter(std::make_shared<const mp4::File>(std::move(*file)));
    ASSERT_OK(seg);
    // Decoding and NewSegmenter have accepted the tables by now, so the error has to come from
    // reading, where they are followed for the requested samples.
    auto samples = GetFullSamplesForInterval(*seg->inFile, seg->tracks.at(0), c.first, c.last, src);
    ASSERT_FALSE(samples.has_value());
    EXPECT_THAT(samples.error().Text(), HasSubstr(c.error));
  }
}

TEST(SegmenterTest, ReadFailuresOfTheSource) {
  HandMadeParts parts;
  Bytes bytes = parts.Build();
  BytesReader src(bytes);
  auto file = safeDecodeFile(src);
  ASSERT_OK(file);
  auto seg = NewSegmenter(std::make_shared<const mp4::File>(std::move(*file)));
  ASSERT_OK(seg);
  // The source handed in is shorter than the decoded file.
  Bytes shorter(bytes.begin(), bytes.begin() + parts.MediaOffset() + 35);
  BytesReader cut(shorter);
  // Sample 3 takes bytes 30 to 59 of the media data and the shortened source ends after 35, so
  // five bytes can be read and the rest is missing. The range still fits the size recorded at
  // decoding, which leaves the failure to the read itself.
  auto samples = GetFullSamplesForInterval(*seg->inFile, seg->tracks.at(0), 3, 3, cut);
  ASSERT_FALSE(samples.has_value());
  EXPECT_EQ(samples.error().Text(), fmt::format("read sample data at offset {}: unexpected EOF", parts.MediaOffset() + 30));
}

}  // namespace
}  // namespace orvanta::platform::segmenter
