/*
 * Builds small MP4 files in memory and checks which codec names DetectAVCodecsLoose reports for
 * them, or with which error it refuses them. The helpers nest boxes into a track, and each table
 * row joins tracks and deliberately damaged boxes into a whole file. One test holds files that
 * must give a result, the other files that must fail. Both read every row through a fresh
 * BytesReader, so no read position carries over between rows.
 */
#include "platform/segmenter/av_codecs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/segmenter/segmenter_testing.h"
#include "utils/error_testing.h"

namespace orvanta::platform::segmenter {
namespace {

using segmenter_testing::Box;
using segmenter_testing::BoxWithSize;
using segmenter_testing::Cat;
using segmenter_testing::FullBox;
using segmenter_testing::LargeBox;
using segmenter_testing::U32s;

// Passes 4 + 4 + 13 = 21 bytes to FullBox. The length matters: the "short handler" row below
// passes 20 and expects the track to stay unknown.
Bytes hdlr(std::string_view type) {
  Bytes p = U32s({0});
  p.insert(p.end(), type.begin(), type.end());
  return FullBox("hdlr", 0, Cat({p, Bytes(13, 0)}));
}

// The count is taken from the list, so it always matches the entries. A row that needs a wrong
// count has to build its "stsd" with FullBox directly.
Bytes stsd(std::initializer_list<Bytes> entries) {
  return FullBox("stsd", 0, Cat({U32s({static_cast<uint32_t>(entries.size())}), Cat(entries)}));
}

// The handler goes in front of "minf" on purpose: a row below swaps the two and expects no codec
// from that track.
Bytes trak(const Bytes& handler, const Bytes& sampleDescriptions) {
  return Box("trak", Box("mdia", Cat({handler, Box("minf", Box("stbl", sampleDescriptions))})));
}

const Bytes kFtyp = Box("ftyp", Cat({Bytes{'m', 'p', '4', '2'}, U32s({0})}));
// Shared by both tables. Rows that must show which track was picked set it against another type,
// such as "hvc1".
const Bytes kVideo = trak(hdlr("vide"), stsd({Box("avc1", Bytes(20, 0))}));
const Bytes kAudio = trak(hdlr("soun"), stsd({Box("mp4a", Bytes(20, 0))}));

TEST(AVCodecsTest, ReadsTheFirstSampleEntryOfEachKind) {
  struct Case {
    const char* name;
    Bytes file;
    // An empty string means that no codec of that kind was found, which still counts as success as
    // long as the other kind was.
    std::string video, audio;
  };
  // Damage inside one "moov" need not end the walk. In the last row the 200-byte "udta" hides the
  // video track behind it, yet the audio track of the second "moov" is still reported.
  const Case cases[] = {
      {"video and audio", Cat({kFtyp, Box("moov", Cat({kVideo, kAudio})), Box("mdat", Bytes(30, 1))}), "avc1", "mp4a"},
      {"audio only", Cat({kFtyp, Box("moov", kAudio)}), "", "mp4a"},
      {"first track of each kind wins",
       Cat({Box("moov", Cat({trak(hdlr("vide"), stsd({Box("hvc1", Bytes(8, 0))})), kVideo, kAudio,
                             trak(hdlr("soun"), stsd({Box("ac-3", {})}))}))}),
       "hvc1", "mp4a"},
      {"first entry of a description", Cat({Box("moov", trak(hdlr("vide"), stsd({Box("avc3", {}), Box("hev1", {})})))}),
       "avc3", ""},
      {"entries beyond the count are not read",
       Cat({Box("moov", Cat({trak(hdlr("vide"), FullBox("stsd", 0, Cat({U32s({0}), Box("avc1", Bytes(8, 0))}))), kAudio}))}),
       "", "mp4a"},
      {"an entry of size 0 ends the description",
       Cat({Box("moov", Cat({trak(hdlr("vide"), stsd({BoxWithSize(0, "avc1", Bytes(8, 0))})), kAudio}))}), "avc1", "mp4a"},
      {"handler of another kind", Cat({Box("moov", Cat({trak(hdlr("text"), stsd({Box("tx3g", {})})), kAudio}))}), "",
       "mp4a"},
      {"short handler leaves the track unknown",
       Cat({Box("moov", Cat({trak(FullBox("hdlr", 0, Cat({U32s({0}), Bytes{'v', 'i', 'd', 'e'}, Bytes(12, 0)})),
                                  stsd({Box("avc1", {})})),
                             kAudio}))}),
       "", "mp4a"},
      {"handler after the sample tables",
       Cat({Box("moov", Cat({Box("trak", Box("mdia", Cat({Box("minf", Box("stbl", stsd({Box("avc1", {})}))), hdlr("vide")}))),
                             kAudio}))}),
       "", "mp4a"},
      {"handler does not carry over to the next track",
       Cat({Box("moov", Cat({kVideo, Box("trak", Box("mdia", Box("minf", Box("stbl", stsd({Box("mp4a", {})})))))}))}), "avc1",
       ""},
      {"64-bit sizes", Cat({LargeBox("moov", Cat({LargeBox("trak", Box("mdia", Cat({hdlr("vide"), Box("minf", Box("stbl", stsd({LargeBox("hvc1", {})})))})))}))}),
       "hvc1", ""},
      {"last box reaching to the end", Cat({kFtyp, Box("moov", kVideo), BoxWithSize(0, "mdat", Bytes(100, 0))}), "avc1", ""},
      {"child claiming more than its parent",
       Cat({Box("moov", Cat({BoxWithSize(200, "udta", Bytes(4, 0)), kVideo})), Box("moov", kAudio)}), "", "mp4a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReader src(c.file);
    auto codecs = DetectAVCodecsLoose(src);
    // Must come before codecs is dereferenced. A failure leaves the whole test, so the rows after
    // it do not run.
    ASSERT_OK(codecs);
    EXPECT_EQ(codecs->video, c.video);
    EXPECT_EQ(codecs->audio, c.audio);
  }
}

TEST(AVCodecsTest, RefusesWhatItCannotWalk) {
  struct Case {
    const char* name;
    Bytes file;
    std::string error;  // "": the no-codec sentinel
  };
  // Several rows put a complete "moov" in front of the damage: they pin down that a codec already
  // found does not hide a broken box later in the stream. The size 15 row is one byte short of the
  // 16-byte header that a 64-bit size needs.
  const Case cases[] = {
      {"no moov", Cat({kFtyp, Box("mdat", Bytes(10, 0))}), ""},
      {"nothing", Bytes{}, ""},
      {"moov without tracks", Cat({kFtyp, Box("moov", FullBox("mvhd", 0, Bytes(96, 0)))}), ""},
      {"box size below its header", Cat({kFtyp, BoxWithSize(4, "free", Bytes(20, 0)), Box("moov", kVideo)}),
       "invalid box size 4 for box \"free\""},
      {"box size 2 inside moov", Cat({Box("moov", Cat({BoxWithSize(2, "trak", Bytes(8, 0)), kVideo}))}),
       "invalid box size 2 for box \"trak\""},
      {"64-bit size below its header", Cat({U32s({1}), Bytes{'f', 'r', 'e', 'e'}, U32s({0, 15}), Box("moov", kVideo)}),
       "invalid box size 15 for box \"free\""},
      {"64-bit size beyond any offset", Cat({kFtyp, U32s({1}), Bytes{'m', 'd', 'a', 't'}, U32s({0xFFFFFFFF, 0xFFFFFFFF})}),
       "invalid box size 18446744073709551615 for box \"mdat\""},
      {"sample entry below its header", Cat({Box("moov", trak(hdlr("vide"), stsd({BoxWithSize(7, "avc1", Bytes(8, 0))})))}),
       "invalid sample entry size"},
      {"header cut after 1 byte", Cat({kFtyp, Box("moov", kVideo), Bytes{0}}), "unexpected EOF"},
      {"header cut after 7 bytes", Cat({kFtyp, Box("moov", kVideo), Bytes{0, 0, 0, 9, 'f', 'r', 'e'}}), "unexpected EOF"},
      {"extended size cut off", Cat({kFtyp, Box("moov", kVideo), U32s({1}), Bytes{'f', 'r', 'e', 'e', 0, 0}}),
       "unexpected EOF"},
      {"moov longer than the stream", Cat({kFtyp, BoxWithSize(4000, "moov", kVideo)}), "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReader src(c.file);
    auto codecs = DetectAVCodecsLoose(src);
    ASSERT_FALSE(codecs.has_value());
    if (c.error.empty()) {
      EXPECT_TRUE(Is(codecs.error(), ErrNoAVCodecs())) << codecs.error().Text();
    } else {
      EXPECT_EQ(codecs.error().Text(), c.error);
      // Keeps damage apart from absence: a malformed file must not match the sentinel that stands
      // for a file without codecs.
      EXPECT_FALSE(Is(codecs.error(), ErrNoAVCodecs()));
    }
  }
}

}  // namespace
}  // namespace orvanta::platform::segmenter
