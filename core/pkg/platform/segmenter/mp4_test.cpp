/*
 * These tests feed the MP4 decoder small files built in memory and check the parsed tree, the
 * error texts and the sample table lookups. The decoding tests replace single members of
 * HandMadeParts, join them with Build and parse the bytes with Decode, so a case differs from a
 * valid file in one place. The lookup tests skip the bytes: they fill an Stbl by hand, call Index
 * and then ask for times, offsets or chunks. Index has to run after the tables are set and before
 * the lookups. Sample and chunk numbers count from 1 throughout.
 */
#include "platform/segmenter/mp4.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "platform/segmenter/hand_made_testing.h"
#include "platform/segmenter/segmenter.h"
#include "utils/error_testing.h"

namespace orvanta::platform::segmenter::mp4 {
namespace {

using hand_made_testing::Decode;
using hand_made_testing::HandMadeParts;
using segmenter_testing::Box;
using segmenter_testing::BoxWithSize;
using segmenter_testing::Cat;
using segmenter_testing::FullBox;
using segmenter_testing::LargeBox;
using segmenter_testing::U32s;
using ::testing::HasSubstr;

TEST(Mp4Test, DecodesHandMadeFile) {
  HandMadeParts parts;
  parts.extraMdia = FullBox("elng", 0, Bytes{'d', 'e', '-', 'A', 'T', 0});
  parts.extraStbl = FullBox("sdtp", 0, Bytes{0x20, 0x10, 0x20, 0x10});
  Bytes bytes = parts.Build();
  auto file = Decode(bytes);
  ASSERT_OK(file);
  EXPECT_EQ(file->size, bytes.size());
  EXPECT_EQ(file->ftyp.majorBrand, "isom");
  EXPECT_THAT(file->ftyp.compatibleBrands, ::testing::ElementsAre("isom", "mp41"));
  EXPECT_FALSE(file->fragmented);
  EXPECT_EQ(file->mvhd.timescale, 1000u);
  EXPECT_EQ(file->mvhd.duration, 2000u);
  ASSERT_EQ(file->traks.size(), 1u);
  const Trak& t = file->traks[0];
  EXPECT_EQ(t.tkhd.trackID, 7u);
  EXPECT_EQ(t.handlerType, "vide");
  EXPECT_EQ(t.handlerName, "Vid");
  EXPECT_EQ(t.mdhd.timescale, 1024u);
  EXPECT_EQ(t.mdhd.language, "und");
  EXPECT_EQ(t.elng, "de-AT");
  ASSERT_EQ(t.stbl.stsd.size(), 1u);
  EXPECT_EQ(t.stbl.stsd[0].type, "avc1");
  // The raw bytes include the entry's own header: 8 bytes of size and type plus the 78 fixed bytes
  // of a visual sample entry make 86.
  EXPECT_EQ(t.stbl.stsd[0].raw.size(), 86u);
  EXPECT_EQ(t.stbl.sampleCount, 4u);
  EXPECT_THAT(t.stbl.sampleSizes, ::testing::ElementsAre(10, 20, 30, 40));
  EXPECT_THAT(*t.stbl.stss, ::testing::ElementsAre(1, 3));
  EXPECT_EQ(t.stbl.sdtp->size(), 4u);
  auto chunk = t.stbl.ChunkOf(4);
  ASSERT_OK(chunk);
  EXPECT_EQ(chunk->chunkNr, 2u);
  EXPECT_EQ(chunk->firstSampleInChunk, 3u);
  // Chunk 2 begins behind samples 1 and 2, which take 10 + 20 = 30 bytes of the media data.
  EXPECT_EQ(chunk->chunkOffset, parts.MediaOffset() + 30);
}

TEST(Mp4Test, ReadsLargeSizesAndVersionOneHeaders) {
  HandMadeParts parts;
  // Version 1 has two 64-bit times (the first four words), then the 32-bit timescale, then a
  // 64-bit duration. Its words 1 and 0 are the high and low half, so the duration is 2^32, which a
  // 32-bit read would turn into 0. The 80 zero bytes stand for the fields from the rate to the
  // next track ID.
  parts.mvhd = FullBox("mvhd", 1, Cat({U32s({0, 0, 0, 0, 90000, 1, 0}), Bytes(80, 0)}));
  // The language packs three letters in five bits each, counted from 'a' = 1: 0x10B5 splits into
  // 4, 5 and 21, which is "deu".
  parts.mdhd = FullBox("mdhd", 1, Cat({U32s({0, 0, 0, 0, 48000, 0, 96000}), Bytes{0x10, 0xB5, 0, 0}}));
  // The payload ends after the minor version, so this file type has no compatible brands.
  parts.ftyp = LargeBox("ftyp", Cat({Bytes{'c', 'm', 'f', 'c'}, U32s({0})}));
  parts.extraMoov = LargeBox("udta", Bytes(3, 0));
  auto file = Decode(parts.Build());
  ASSERT_OK(file);
  EXPECT_EQ(file->ftyp.majorBrand, "cmfc");
  EXPECT_EQ(file->mvhd.timescale, 90000u);
  EXPECT_EQ(file->mvhd.duration, uint64_t{1} << 32);
  EXPECT_EQ(file->traks[0].mdhd.timescale, 48000u);
  EXPECT_EQ(file->traks[0].mdhd.language, "deu");
}

TEST(Mp4Test, ReadsEditLists) {
  struct Case {
    const char* name;
    Bytes edts;
    std::vector<ElstEntry> want;
  };
  // In version 0 an entry is three 32-bit words: duration, media time and rate. The media time is
  // signed, so 0xFFFFFFFF must come out as -1, the mark of an empty edit. In version 1 duration
  // and media time take two words each: 1, 0 is 2^32 and 0, 2048 is 2048. The last word holds two
  // 16-bit halves, so 0x00008000 is integer part 0 and fraction 0x8000, one half; the cast is
  // there because the fraction is stored signed.
  const Case cases[] = {
      {"none", {}, {}},
      {"an empty edit, then the media from 1024 on",
       Box("edts", FullBox("elst", 0, U32s({2, 500, 0xFFFFFFFF, 0x00010000, 1500, 1024, 0x00010000}))),
       {{500, -1, 1, 0}, {1500, 1024, 1, 0}}},
      {"64-bit durations and times, half speed",
       Box("edts", FullBox("elst", 1, U32s({1, 1, 0, 0, 2048, 0x00008000}))),
       {{uint64_t{1} << 32, 2048, 0, int16_t(0x8000)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandMadeParts parts;
    // With no bytes here the track has no edit list, and the decoded list is expected to be empty
    // rather than an error.
    parts.extraTrak = c.edts;
    auto file = Decode(parts.Build());
    ASSERT_OK(file);
    EXPECT_EQ(file->traks[0].elst, c.want);
  }
  HandMadeParts parts;
  // The count claims 1000 entries while the 12 bytes behind it hold just one, so the count has to
  // be compared with what is left in the box before entries are read.
  parts.extraTrak = Box("edts", FullBox("elst", 0, U32s({1000, 1, 2, 3})));
  auto file = Decode(parts.Build());
  ASSERT_FALSE(file.has_value());
  EXPECT_THAT(file.error().Text(), HasSubstr("elst box truncated: 1000 entries of 12 bytes in 12 bytes"));
}

// Damaged files: each is refused with an error, never read out of bounds or allocated from a
// count the box cannot hold.
TEST(Mp4Test, RefusesDamagedBoxes) {
  struct Case {
    const char* name;
    // Changes the parts before Build joins them, so the boxes around the damaged one still get
    // sizes that match their contents.
    std::function<void(HandMadeParts&)> damage;
    // Part of the expected message; an empty text marks the one input that must decode. The byte
    // counts in these messages include headers: a "free" box with 4 payload bytes leaves 12 bytes,
    // and one with a bare 64-bit header leaves 16.
    const char* error;
  };
  // Several counts are picked so that count times entry size wraps in 32 bits. For "stts",
  // 0x20000001 entries of 8 bytes give 2^32 + 8, which wraps to 8, exactly the size of the single
  // entry present. For "ctts", 0x20000000 times 8 wraps to 0, as does 0x80000000 times 8 for
  // "co64". A check in 32-bit arithmetic would accept all three. The two "stts" runs of 0xFFFFFFFF
  // and 2 samples add up to 2^32 + 1, one overflow later: each count fits, the sum does not.
  const Case cases[] = {
      {"size table longer than its box", [](HandMadeParts& p) { p.stsz = FullBox("stsz", 0, U32s({0, 1000, 10, 20})); },
       "stsz box truncated: 1000 entries of 4 bytes in 8 bytes"},
      {"time table count that overflows 32 bits",
       [](HandMadeParts& p) { p.stts = FullBox("stts", 0, U32s({0x20000001, 4, 512})); }, "stts box truncated"},
      {"composition table of 2^32 bytes",
       [](HandMadeParts& p) { p.extraStbl = FullBox("ctts", 1, U32s({0x20000000, 4, 0})); }, "ctts box truncated"},
      {"sync table without its count", [](HandMadeParts& p) { p.stss = FullBox("stss", 0, Bytes{0, 0}); },
       "stss box truncated: 4 bytes needed, 2 left"},
      {"chunk table longer than its box", [](HandMadeParts& p) { p.stco = FullBox("stco", 0, U32s({0xFFFFFFFF, 1})); },
       "stco box truncated"},
      {"64-bit chunk table longer than its box",
       [](HandMadeParts& p) { p.stco = FullBox("co64", 0, U32s({0x80000000, 0, 1})); }, "co64 box truncated"},
      {"sample description count beyond its entries",
       [](HandMadeParts& p) {
         // The first entry is a complete 16-byte box. The second claims 3 bytes, fewer than its
         // 8-byte header, and its type ends in a zero byte, which the message must show escaped.
         p.stsd = FullBox("stsd", 0, Cat({U32s({2}), Box("avc1", Bytes(8, 0)), U32s({3}), Bytes{'m', 'p', '4', 0}}));
       },
       "stsd box: invalid size 3 of \"mp4\\x00\" box"},
      {"sample description count with nothing behind it",
       [](HandMadeParts& p) { p.stsd = FullBox("stsd", 0, Cat({U32s({3}), Box("avc1", Bytes(16, 0))})); },
       "stsd box truncated: 3 entries expected, 1 found"},
      {"sync sample 0", [](HandMadeParts& p) { p.stss = FullBox("stss", 0, U32s({2, 0, 3})); }, "stss box: sample number 0"},
      {"chunk number 0", [](HandMadeParts& p) { p.stsc = FullBox("stsc", 0, U32s({1, 0, 2, 1})); },
       "stsc box: chunk number 0"},
      {"chunk without samples", [](HandMadeParts& p) { p.stsc = FullBox("stsc", 0, U32s({1, 1, 0, 1})); },
       "stsc box: entry 1 has no samples"},
      {"chunk numbers going back", [](HandMadeParts& p) { p.stsc = FullBox("stsc", 0, U32s({2, 2, 1, 1, 1, 1, 1})); },
       "stsc box: chunk numbers not increasing"},
      {"more than 2^32 samples in the time table",
       [](HandMadeParts& p) { p.stts = FullBox("stts", 0, U32s({2, 0xFFFFFFFF, 1, 2, 1})); },
       "stts box: more than 2^32 samples"},
      {"uniform sample size beyond the file",
       [](HandMadeParts& p) { p.stsz = FullBox("stsz", 0, U32s({1000, 0xFFFFFFFF})); },
       "samples of 1000 bytes exceed the file size"},
      {"child larger than its parent", [](HandMadeParts& p) { p.extraStbl = BoxWithSize(0xFFFFFFF0, "free", Bytes(4, 0)); },
       "stbl box: \"free\" box of 4294967280 bytes exceeds the 12 bytes left"},
      {"child smaller than its header", [](HandMadeParts& p) { p.extraStbl = BoxWithSize(4, "free", Bytes(4, 0)); },
       "stbl box: invalid size 4 of \"free\" box"},
      {"64-bit size smaller than its header",
       [](HandMadeParts& p) { p.extraMoov = Cat({U32s({1}), Bytes{'f', 'r', 'e', 'e'}, U32s({0, 12})}); },
       "moov box: invalid size 12 of \"free\" box"},
      {"huge 64-bit size", [](HandMadeParts& p) { p.extraMoov = Cat({U32s({1}), Bytes{'f', 'r', 'e', 'e'}, U32s({0x80000000, 0})}); },
       "moov box: \"free\" box of 9223372036854775808 bytes exceeds the 16 bytes left"},
      {"stray bytes at the end of a container", [](HandMadeParts& p) { p.extraStbl = Bytes{0, 0, 0}; },
       "stbl box: 3 stray bytes at its end"},
      {"truncated movie header", [](HandMadeParts& p) { p.mvhd = FullBox("mvhd", 0, U32s({0, 0})); },
       "mvhd box truncated: 16 bytes needed, 8 left"},
      {"truncated track header", [](HandMadeParts& p) { p.tkhd = FullBox("tkhd", 1, Bytes(40, 0)); }, "tkhd box truncated"},
      {"truncated media header", [](HandMadeParts& p) { p.mdhd = FullBox("mdhd", 1, Bytes(20, 0)); }, "mdhd box truncated"},
      {"box after moov running past the end", [](HandMadeParts& p) { p.afterMoov = BoxWithSize(1000, "free", Bytes(4, 0)); },
       "\"free\" box at offset"},
      {"box with a zero size inside moov swallowing the rest",
       [](HandMadeParts& p) { p.extraMoov = Cat({BoxWithSize(0, "mvex", Bytes{}), Bytes(5, 0)}); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh parts for each case keep one case's damage out of the next.
    HandMadeParts parts;
    c.damage(parts);
    auto file = Decode(parts.Build());
    if (std::string_view(c.error).empty()) {
      // A zero size runs to the end of the parent: valid, and mvex marks the file as fragmented.
      ASSERT_OK(file);
      EXPECT_TRUE(file->fragmented);
      continue;
    }
    // ASSERT leaves the test at once if the file decodes, so error() below is read only from a
    // failed result.
    ASSERT_FALSE(file.has_value());
    EXPECT_THAT(file.error().Text(), HasSubstr(c.error));
  }
}

TEST(Mp4Test, MoovRunningPastTheFileIsRefusedAfterValidation) {
  HandMadeParts parts;
  Bytes bytes = parts.Build();
  // The size field of "moov" still has its old value, so the box now claims more bytes than the
  // file has. The error has to name "moov" and not the table that was cut.
  bytes.resize(bytes.size() - 10);  // cuts into the tables
  auto file = Decode(bytes);
  ASSERT_FALSE(file.has_value());
  EXPECT_THAT(file.error().Text(), HasSubstr("\"moov\" box at offset"));
  EXPECT_THAT(file.error().Text(), HasSubstr("ends past the end of the file"));
}

// An Stbl with nothing but decode time runs, already indexed. The sample count is the sum of the
// runs, so the two agree as they would in a valid file.
Stbl tableOf(std::vector<SttsEntry> stts) {
  Stbl s;
  s.stts = std::move(stts);
  uint64_t n = 0;
  for (auto& e : s.stts) n += e.count;
  s.sampleCount = static_cast<uint32_t>(n);
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
  EXPECT_OK(s.Index());
  return s;
}

// The lookup goes by start times. Three samples of 100 start at 0, 100 and 200, so time 1 gives
// sample 2 and time 250 gives none. The runs {2, 100}, {2, 0}, {2, 50} start at 0, 100, 200, 200,
// 200 and 250: time 200 gives sample 3, the first of the three that share it, and 201 gives sample
// 6. A run with count 0 adds neither samples nor time.
TEST(Mp4Test, FindsTheFirstSampleAtOrAfterATime) {
  struct Case {
    std::vector<SttsEntry> stts;
    uint64_t time;
    int64_t want;  // -1: no sample
  };
  const Case cases[] = {
      {{{3, 100}}, 0, 1},
      {{{3, 100}}, 1, 2},
      {{{3, 100}}, 100, 2},
      {{{3, 100}}, 200, 3},
      {{{3, 100}}, 250, -1},  // inside the last sample: none follows
      {{{3, 100}}, 300, -1},  // at the end
      {{{3, 100}, {1, 0}}, 250, 4},
      {{{3, 100}, {1, 0}}, 300, 4},  // at the end, last run one sample of duration 0
      {{{3, 100}, {1, 0}}, 301, -1},
      {{{3, 100}, {2, 0}}, 300, -1},  // last run of two samples
      {{{3, 100}, {2, 0}}, 250, 4},
      {{{2, 100}, {2, 0}, {2, 50}}, 200, 3},  // the first of the samples at that time
      {{{2, 100}, {2, 0}, {2, 50}}, 150, 3},
      {{{0, 5}, {2, 100}}, 0, 1},
      {{{2, 100}, {2, 0}, {2, 50}}, 201, 6},
      {{{2, 100}, {0, 7}, {2, 50}}, 250, 4},
      {{}, 0, -1},
  };
  for (const Case& c : cases) {
    // The cases have no names, so the trace identifies them by time and number of runs.
    SCOPED_TRACE(::testing::Message() << "time " << c.time << " runs " << c.stts.size());
    Stbl s = tableOf(c.stts);
    auto nr = s.SampleNrAtTime(c.time);
    if (c.want < 0) {
      EXPECT_FALSE(nr.has_value());
    } else {
      ASSERT_OK(nr);
      EXPECT_EQ(*nr, c.want);
    }
  }
}

TEST(Mp4Test, SampleTimesAndCompositionOffsets) {
  // The five samples start at 0, 100, 200, 200 and 250; sample 3 has duration 0 and shares its
  // start with sample 4.
  Stbl s = tableOf({{2, 100}, {1, 0}, {2, 50}});
  // The offsets cover 1 + 3 = 4 samples, one fewer than the time table, so sample 5 has a time but
  // no composition offset.
  s.ctts = std::vector<CttsEntry>{{1, 200}, {3, -100}};
  // tableOf indexed the table before the offsets were there, so it is indexed again.
  ASSERT_OK(s.Index());
  struct Case {
    uint32_t nr;
    int64_t decodeTime;  // -1: outside the table
    uint32_t duration;
    int64_t offset;  // INT64_MIN: outside the table
  };
  // Offsets can be negative, so -1 could not serve as the mark for no value here.
  const int64_t none = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {0, -1, 0, none},      {1, 0, 100, 200},  {2, 100, 100, -100}, {3, 200, 0, -100},
      {4, 200, 50, -100},    {5, 250, 50, none}, {6, -1, 0, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nr);
    auto t = s.TimeOfSample(c.nr);
    if (c.decodeTime < 0) {
      EXPECT_FALSE(t.has_value());
    } else {
      ASSERT_OK(t);
      EXPECT_EQ(t->decodeTime, uint64_t(c.decodeTime));
      EXPECT_EQ(t->duration, c.duration);
    }
    auto o = s.CompositionOffset(c.nr);
    EXPECT_EQ(o.has_value(), c.offset != none);
    if (o && c.offset != none) {
      EXPECT_EQ(*o, c.offset);
    }
  }
  // Both ends count: samples 2 to 5 last 100 + 0 + 50 + 50 = 200.
  auto d = s.DurationOfSamples(2, 5);
  ASSERT_OK(d);
  EXPECT_EQ(*d, 200u);
  // A range whose last sample lies before its first is empty, not an error.
  EXPECT_EQ(*s.DurationOfSamples(3, 2), 0u);
  EXPECT_FALSE(s.DurationOfSamples(5, 6).has_value());
}

TEST(Mp4Test, ChunkLookupAcrossRunsAndTables) {
  Stbl s;
  s.stsc = {{1, 3, 1}, {3, 1, 1}, {5, 2, 1}};  // chunks 1-2: 3 samples, 3-4: 1, 5..: 2
  s.co64 = std::vector<uint64_t>{1000, 2000, 3000, 4000, 5000, 6000};
  ASSERT_OK(s.Index());
  struct Case {
    uint32_t nr, chunk, firstInChunk;
    uint64_t offset;
  };
  // The runs begin at samples 1, 7 and 9, since chunks 1 and 2 hold six samples and chunks 3 and 4
  // hold two. Sample 12 is three past the start of the last run; at two per chunk that is one
  // whole chunk on, so it lies in chunk 6, whose first sample is 11.
  const Case cases[] = {{1, 1, 1, 1000}, {3, 1, 1, 1000}, {4, 2, 4, 2000}, {7, 3, 7, 3000},
                        {8, 4, 8, 4000}, {9, 5, 9, 5000}, {10, 5, 9, 5000}, {12, 6, 11, 6000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nr);
    auto chunk = s.ChunkOf(c.nr);
    ASSERT_OK(chunk);
    EXPECT_EQ(chunk->chunkNr, c.chunk);
    EXPECT_EQ(chunk->firstSampleInChunk, c.firstInChunk);
    EXPECT_EQ(chunk->chunkOffset, c.offset);
  }
  // The last run has no end of its own, so sample 13 works out to chunk 7; the offset table is
  // what sets the limit.
  EXPECT_THAT(s.ChunkOf(13).error().Text(), HasSubstr("chunk 7 past the chunk offset table (6 entries)"));
  EXPECT_FALSE(s.ChunkOf(0).has_value());
  // The runs stay indexed, but with neither offset table present even sample 1 has no position.
  s.co64.reset();
  EXPECT_THAT(s.ChunkOf(1).error().Text(), HasSubstr("no chunk offset table"));
}

}  // namespace
}  // namespace orvanta::platform::segmenter::mp4
