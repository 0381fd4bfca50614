/*
 * Tests the matrix search and the patch on small MP4 files built in memory, and the whole split on
 * real media checked with ffprobe. The builders vary handler, header version, header size and box
 * order, and the expected offsets come from a plain text search for "tkhd", so they do not depend
 * on the box walk under test. The media tests compare the matrix bytes first and then the rotation
 * that ffprobe reports for the source and for the joined segments.
 */
#include "platform/segmenter/split.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/segmenter/mp4_writer.h"
#include "platform/segmenter/segmenter_testing.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/fs_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::platform::segmenter {
namespace {

using fs_testing::ReadBytes;
using segmenter_testing::Find;
using segmenter_testing::RunTool;
using ::testing::HasSubstr;
using temp_dir_testing::TempDir;

// A rotation by 90 degrees as a track header stores it.
constexpr std::array<int32_t, 9> kRotated = {0, 0x10000, 0, -0x10000, 0, 0, 0, 0, 0x40000000};

// One "trak" written with our box writer: a track header (left out when tkhdVersion < 0, cut to
// tkhdSize bytes when given) and a media box with the handler.
Bytes trak(std::string_view handler, int tkhdVersion, std::array<int32_t, 9> matrix = mp4::kIdentityMatrix,
           size_t tkhdSize = 0, bool handlerFirst = false) {
  mp4::BoxWriter w;
  size_t box = w.Open("trak");
  auto writeMdia = [&] {
    size_t mdia = w.Open("mdia");
    mp4::WriteMdhd(w, 1000, "und");
    mp4::WriteHdlr(w, handler, "handler");
    w.Close(mdia);
  };
  // Puts mdia ahead of the track header, an order in which the search learns the handler before it
  // has seen any tkhd.
  if (handlerFirst) writeMdia();
  if (tkhdVersion >= 0) {
    mp4::TkhdBox t;
    t.version = static_cast<uint8_t>(tkhdVersion);
    t.trackID = 1;
    t.matrix = matrix;
    // The header gets a writer of its own so that its finished bytes can be cut before they are
    // added to the trak.
    mp4::BoxWriter one;
    mp4::WriteTkhd(one, t);
    Bytes bytes = one.Take();
    if (tkhdSize != 0) {
      bytes.resize(tkhdSize);
      // The big-endian size field has to follow the cut, or the walk would step to the wrong
      // place. tkhdSize includes the 8-byte header, so 8 + 40 + 35 is stored as 0, 0, 0, 83. The
      // two low bytes are enough for sizes up to 65535.
      bytes[0] = bytes[1] = 0;
      bytes[2] = static_cast<uint8_t>(tkhdSize >> 8);
      bytes[3] = static_cast<uint8_t>(tkhdSize);
    }
    w.Raw(bytes);
  }
  if (!handlerFirst) writeMdia();
  w.Close(box);
  return w.Take();
}

// Takes 16 bytes, an 8-byte header and 8 of payload, and stands before moov in the test files, so
// the search has to skip at least one box.
const Bytes kFtyp = segmenter_testing::Box("ftyp", Bytes{'i', 's', 'o', 'm', 0, 0, 2, 0});

Bytes movie(std::initializer_list<Bytes> traks) {
  Bytes moov;
  mp4::BoxWriter mvhd;
  mp4::WriteMvhd(mvhd, {1000, 0, 2});
  // The movie header leads, so the walk of moov meets a box that is not a trak before the first
  // track.
  moov = Bytes(mvhd.Bytes().begin(), mvhd.Bytes().end());
  for (const Bytes& t : traks) moov.insert(moov.end(), t.begin(), t.end());
  return segmenter_testing::Box("moov", moov);
}

// Offset of the payload of the n-th "tkhd" in a file (0-based).
int64_t tkhdPayload(const Bytes& file, int n) {
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  size_t at = 0;
  // Each further search begins one byte after the previous match. The file must hold more than n
  // such boxes.
  for (int i = 0; i <= n; ++i) at = text.find("tkhd", i == 0 ? 0 : at + 1);
  // Steps over the four letters of the type to the first payload byte.
  return static_cast<int64_t>(at + 4);
}

TEST(SplitTest, FindsTheFirstVideoMatrix) {
  using segmenter_testing::Cat;
  struct Case {
    const char* name;
    Bytes file;
    // Ignored when an error is expected. A value of -2 asks only that the search succeeds.
    int64_t want;  // the matrix offset, or -1
    std::string error;
  };
  const Bytes v0 = Cat({kFtyp, movie({trak("vide", 0)})});
  const Bytes v1 = Cat({kFtyp, movie({trak("vide", 1)})});
  const Bytes afterAudio = Cat({kFtyp, movie({trak("soun", 0), trak("vide", 1)})});
  const Bytes handlerFirst = Cat({kFtyp, movie({trak("vide", 0, kRotated, 0, true)})});
  const Bytes noTkhdFirst = Cat({kFtyp, movie({trak("vide", -1), trak("vide", 0)})});
  const Bytes twoVideos = Cat({kFtyp, movie({trak("vide", 1), trak("vide", 0)})});
  // Wraps the payload of an ordinary moov in a 16-byte header, which shifts the boxes inside by 8
  // bytes compared with the 8-byte form.
  const Bytes largeMoov =
      Cat({kFtyp, segmenter_testing::LargeBox("moov", Find(movie({trak("vide", 0)}), "moov")[0].payload)});
  const Bytes lastMoovToEnd = [&] {
    Bytes b = Cat({kFtyp, segmenter_testing::Box("free", Bytes(3, 0)), movie({trak("vide", 0)})});
    // The "free" box takes 8 + 3 = 11 bytes after kFtyp, so the next four bytes are the size field
    // of moov.
    std::fill(b.begin() + kFtyp.size() + 11, b.begin() + kFtyp.size() + 15, 0);  // moov size 0
    return b;
  }();
  const Case cases[] = {
      {"version 0 at +40", v0, tkhdPayload(v0, 0) + 40, ""},
      {"version 1 at +52", v1, tkhdPayload(v1, 0) + 52, ""},
      {"video after audio", afterAudio, tkhdPayload(afterAudio, 1) + 52, ""},
      {"handler before the track header", handlerFirst, tkhdPayload(handlerFirst, 0) + 40, ""},
      {"video track without header passed", noTkhdFirst, tkhdPayload(noTkhdFirst, 0) + 40, ""},
      {"the first video track wins", twoVideos, tkhdPayload(twoVideos, 0) + 52, ""},
      {"moov with a 64-bit size", largeMoov, tkhdPayload(largeMoov, 0) + 40, ""},
      {"moov of size 0 running to the end", lastMoovToEnd, tkhdPayload(lastMoovToEnd, 0) + 40, ""},
      {"audio only", Cat({kFtyp, movie({trak("soun", 0)})}), -1, "no video trak in moov"},
      {"only the first moov counts", Cat({kFtyp, movie({trak("soun", 0)}), movie({trak("vide", 0)})}), -1,
       "no video trak in moov"},
      {"track header too short", Cat({kFtyp, movie({trak("vide", 0, kRotated, 8 + 40 + 35)})}), -1,
       "tkhd too small for matrix"},
      {"track header just long enough", Cat({kFtyp, movie({trak("vide", 0, kRotated, 8 + 40 + 36)})}), -2, ""},
      {"no moov", Cat({kFtyp, segmenter_testing::Box("mdat", Bytes(9, 1))}), -1, "no moov found"},
      {"box of size 0 before moov",
       Cat({kFtyp, segmenter_testing::BoxWithSize(0, "mdat", Bytes(9, 1)), movie({trak("vide", 0)})}), -1,
       "no moov found"},
      {"header cut off", Cat({kFtyp, Bytes{0, 0, 0}}), -1, "unexpected EOF"},
      {"box smaller than its header",
       Cat({kFtyp, segmenter_testing::BoxWithSize(4, "free", {}), movie({trak("vide", 0)})}), -1,
       "invalid box size 4 for box \"free\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReader src(c.file);
    // Starts in the middle of the first box, so the cases pass only if the search rewinds by
    // itself.
    ASSERT_OK(src.Seek(5, Whence::Start));
    auto at = findVideoTkhdMatrixOffset(src);
    if (!c.error.empty()) {
      ASSERT_FALSE(at.has_value()) << *at;
      EXPECT_EQ(at.error().Text(), c.error);
    } else if (c.want == -2) {
      // Reached by the 84-byte track header (8 + 40 + 36), the smallest that holds a version 0
      // matrix; one byte less is the error case before it.
      EXPECT_OK(at);
    } else {
      ASSERT_OK(at);
      EXPECT_EQ(*at, c.want);
    }
  }
}

TEST(SplitTest, PatchCopiesTheMatrixInPlace) {
  TempDir dir;
  using segmenter_testing::Cat;
  // The source's video header is version 0, the initialization segment's version 1.
  const Bytes source = Cat({kFtyp, movie({trak("soun", 0), trak("vide", 0, kRotated)})});
  // Audio comes first in both files, so patching the first track header instead of the first video
  // one would fail the comparison below.
  const Bytes init = Cat({kFtyp, movie({trak("soun", 1), trak("vide", 1)})});
  const std::string path = dir.Join("init.mp4");
  ASSERT_OK(WriteFileAtomic(path, std::string(init.begin(), init.end())));
  BytesReader src(source);
  ASSERT_OK(PatchInitVideoMatrixFromSource(src, path));

  Bytes patched = ReadBytes(path);
  ASSERT_EQ(patched.size(), init.size());
  const size_t at = static_cast<size_t>(tkhdPayload(init, 1) + 52);
  const size_t from = static_cast<size_t>(tkhdPayload(source, 1) + 40);
  // The expected file is the old one with just 36 bytes replaced, so comparing whole files also
  // shows that nothing around the matrix changed.
  Bytes want = init;
  std::copy(source.begin() + from, source.begin() + from + 36, want.begin() + at);
  EXPECT_EQ(patched, want);
  // Guards against a comparison that would hold without any patch: the source has kRotated, the
  // initialization segment the identity matrix.
  EXPECT_NE(patched, init);
}

TEST(SplitTest, PatchErrors) {
  TempDir dir;
  using segmenter_testing::Cat;
  const Bytes video = Cat({kFtyp, movie({trak("vide", 0, kRotated)})});
  const Bytes audio = Cat({kFtyp, movie({trak("soun", 0)})});
  const std::string audioInit = dir.Join("audio.mp4");
  ASSERT_OK(WriteFileAtomic(audioInit, std::string(audio.begin(), audio.end())));
  const std::string videoInit = dir.Join("video.mp4");
  ASSERT_OK(WriteFileAtomic(videoInit, std::string(video.begin(), video.end())));
  const Bytes shortHeader = Cat({kFtyp, movie({trak("vide", 0, kRotated, 8 + 40 + 35)})});
  struct Case {
    const char* name;
    Bytes source;
    std::string init;
    std::string error;
  };
  // The prefix of each error tells which of the two files failed, as both go through the same
  // search and can give the same cause.
  const Case cases[] = {
      {"source without moov", kFtyp, videoInit, "source: no moov found"},
      {"source header too short", shortHeader, videoInit, "source: tkhd too small for matrix"},
      {"init missing", video, dir.Join("none.mp4"), "open init: open " + dir.Join("none.mp4") + ": No such file or directory"},
      {"init without video", video, audioInit, "init: no video trak in moov"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReader src(c.source);
    EXPECT_EQ(PatchInitVideoMatrixFromSource(src, c.init).Text(), c.error);
  }
  // No failing case may have written to an existing initialization segment, so both files must
  // still hold their first contents.
  EXPECT_EQ(ReadBytes(audioInit), audio);
  EXPECT_EQ(ReadBytes(videoInit), video);
}

class SplitMediaTest : public segmenter_testing::MediaTest {};

TEST_F(SplitMediaTest, SegmentsKeepTheSourceRotation) {
  TempDir dir;
  const std::string source = Media("rotated.mp4");
  auto src = FileReader::Open(source);
  ASSERT_OK(src);
  // The caller hands in its rendition folder; the files lie beside it.
  const std::string prefix = dir.Join("hls/720p");
  // A target of 5 ms is far shorter than the distance between key frames, so a new segment can
  // start at each of them.
  auto list = SplitMP4ToFMP4(*src, prefix, 5);
  ASSERT_OK(list);
  struct stat st {};
  ASSERT_EQ(::stat(prefix.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // One initialization segment and four media segments.
  ASSERT_EQ(list->size(), 5u);  // 4 s with a key frame every second
  EXPECT_EQ(list->at(0).Path, prefix + "_0000.mp4");
  for (const Segment& s : *list) {
    ASSERT_EQ(::stat(s.Path.c_str(), &st), 0);
    // The sizes were recorded before the patch, so this also checks that patching the first file
    // kept its length.
    EXPECT_EQ(s.Size, static_cast<uint64_t>(st.st_size)) << s.Path;
  }

  Bytes srcBytes = ReadBytes(source);
  Bytes init = ReadBytes(list->at(0).Path);
  auto srcTkhd = Find(srcBytes, "moov/trak/tkhd");
  auto initTkhd = Find(init, "moov/trak/tkhd");
  ASSERT_EQ(srcTkhd.size(), 1u);
  ASSERT_EQ(initTkhd.size(), 1u);
  // Bytes 40 to 76 of the payload are the matrix in a version 0 track header, the layout expected
  // here of both files.
  const Bytes srcMatrix(srcTkhd[0].payload.begin() + 40, srcTkhd[0].payload.begin() + 76);
  const Bytes initMatrix(initTkhd[0].payload.begin() + 40, initTkhd[0].payload.begin() + 76);
  // An identity matrix begins with 0x10000. With such a source the comparison below would pass
  // even if nothing had been copied.
  ASSERT_NE(segmenter_testing::U32At(srcMatrix, 0), 0x10000u) << "ffmpeg did not rotate the source";
  EXPECT_EQ(initMatrix, srcMatrix);

  // Media segments carry no track headers of their own, so ffprobe gets one file with the
  // initialization segment first and the others in list order.
  std::string all;
  for (const Segment& s : *list) {
    auto bytes = ReadFile(s.Path);
    ASSERT_OK(bytes);
    all += *bytes;
  }
  const std::string joined = dir.Join("joined.mp4");
  ASSERT_OK(WriteFileAtomic(joined, all));
  auto rotation = [](const std::string& path) {
    return RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream_side_data=rotation", "-of",
                    "default=nw=1:nk=1", path});
  };
  auto want = rotation(source);
  ASSERT_OK(want);
  // Looks for the digits alone, so either sign of the rotation is accepted; the joined file must
  // then print exactly the same text.
  EXPECT_THAT(*want, HasSubstr("90"));
  auto got = rotation(joined);
  ASSERT_OK(got);
  EXPECT_EQ(*got, *want);
}

TEST_F(SplitMediaTest, FolderAndSegmenterErrorsPassThrough) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so creating the folder fails before any
  // segmenting starts.
  ASSERT_OK(WriteFileAtomic(dir.Join("file"), "x"));
  auto src = FileReader::Open(Media("rotated.mp4"));
  ASSERT_OK(src);
  auto list = SplitMP4ToFMP4(*src, dir.Join("file/720p"), 5);
  ASSERT_FALSE(list.has_value());
  EXPECT_THAT(list.error().Text(), HasSubstr("Not a directory"));

  auto audio = FileReader::Open(Media("audio.mp4"));
  ASSERT_OK(audio);
  // The folder can be created this time, so the error comes from the segmenter and must arrive
  // without an added prefix.
  list = SplitMP4ToFMP4(*audio, dir.Join("a/720p"), 5);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(), "error setting target segmentation: Cannot handle case with no video track yet");
}

}  // namespace
}  // namespace orvanta::platform::segmenter
