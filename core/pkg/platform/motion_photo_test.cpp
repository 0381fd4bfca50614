/*
 * Checks how the video inside a motion photo is located and when that video needs transcoding. The
 * first two tests feed hand-written packets and item lists to the XMP parser and to the offset
 * arithmetic alone. Later tests join photos and videos made by ffmpeg and run the whole lookup,
 * which goes by the XMP packet first and otherwise scans the end of the file for an mp4 header. An
 * offset of -1 means that no video was found, which is a success and not an error. In the case
 * tables an empty error string means that the call has to succeed.
 */
#include "platform/motion_photo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <optional>
#include <iterator>

#include "platform/image_decode.h"
#include "platform/image_testing.h"
#include "platform/phone_files_testing.h"
#include "platform/segmenter/segmenter_testing.h"
#include "utils/error_testing.h"
#include "utils/fs_testing.h"
#include "utils/resident_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::platform {
namespace {

using phone_files_testing::JpegWithXmp;
using phone_files_testing::WithMp42Header;
using segmenter::segmenter_testing::Cat;
using segmenter::segmenter_testing::MediaFiles;
using segmenter::segmenter_testing::U32s;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using temp_dir_testing::TempDir;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// An XMP packet as cameras write it, with the flag value and the items given.
std::string packet(std::string_view flagAttr, std::string_view items) {
  // The raw text is itself the format string, and its two pairs of braces are the placeholders for
  // flagAttr and items. A literal brace added to the packet would have to be doubled.
  return fmt::format(
      R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/" x:xmptk="Adobe XMP Core 5.1.0-jc003">
  <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
    <rdf:Description rdf:about=""
        xmlns:GCamera="http://ns.google.com/photos/1.0/camera/"
        xmlns:Container="http://ns.google.com/photos/1.0/container/"
        xmlns:Item="http://ns.google.com/photos/1.0/container/item/"
        {}>
      <Container:Directory>
        <rdf:Seq>{}
        </rdf:Seq>
      </Container:Directory>
    </rdf:Description>
  </rdf:RDF>
</x:xmpmeta>
<?xpacket end="w"?>)",
      flagAttr, items);
}

// An empty length leaves the Item:Length attribute out altogether, which is a different input from
// a length of "0".
std::string item(std::string_view semantic, std::string_view mime, std::string_view length) {
  std::string attrs = fmt::format(R"(Item:Semantic="{}" Item:Mime="{}")", semantic, mime);
  if (!length.empty()) attrs += fmt::format(R"( Item:Length="{}")", length);
  return fmt::format(R"(
          <rdf:li rdf:parseType="Resource"><Container:Item {}/></rdf:li>)",
                     attrs);
}

const std::string kItems = item("Primary", "image/jpeg", "0") + item("MotionPhoto", "video/mp4", "1000");

TEST(MotionPhotoTest, ParsesXmpPackets) {
  using I = motionPhotoContainerItem;
  // What kItems must parse to; several cases below share it, so the two have to change together.
  const std::vector<I> both = {{"Primary", "image/jpeg", 0}, {"MotionPhoto", "video/mp4", 1000}};
  struct Case {
    const char* name;
    std::string packet;
    bool flag;
    std::vector<I> items;
    // A part of the expected error text; when it is empty, the packet must parse and flag and
    // items are compared instead.
    std::string error;
  };
  // The flag is read as a number and only 1 sets it: "+1" and a 1 with blanks around it count, 2
  // parses but leaves it false, and "yes" fails the whole packet. 9223372036854775808 is 2^63, one
  // more than a signed 64-bit integer holds. The error quotes the value as written, leading space
  // included, and then the trimmed text that was parsed. Input that is empty or only zero bytes is
  // no error, just a packet without flag or items.
  const Case cases[] = {
      {"flag and items", packet(R"(GCamera:MotionPhoto="1")", kItems), true, both, ""},
      {"flag with surrounding spaces", packet(R"(GCamera:MotionPhoto=" 1	")", kItems), true, both, ""},
      {"flag 0", packet(R"(GCamera:MotionPhoto="0")", kItems), false, both, ""},
      {"flag 2", packet(R"(GCamera:MotionPhoto="2")", kItems), false, both, ""},
      {"flag with a plus sign", packet(R"(GCamera:MotionPhoto="+1")", ""), true, {}, ""},
      {"no flag", packet("", kItems), false, both, ""},
      {"flag in another namespace",
       packet(R"(xmlns:Other="http://example.com/camera/" Other:MotionPhoto="1")", kItems), false, both, ""},
      {"flag on a later description",
       R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
          <rdf:Description rdf:about=""/>
          <rdf:Description xmlns:C="http://ns.google.com/photos/1.0/camera/" C:MotionPhoto="1"/>
          </rdf:RDF></x:xmpmeta>)",
       true, {}, ""},
      {"item attributes in any namespace",
       packet(R"(GCamera:MotionPhoto="1")",
              R"(<Container:Item xmlns:X="urn:x" X:Semantic=" MotionPhoto " Mime="video/mp4" X:Length=" 42 " X:Padding="8"/>)"),
       true, {{"MotionPhoto", "video/mp4", 42}}, ""},
      {"repeated attribute overwrites",
       packet(R"(GCamera:MotionPhoto="1")", R"(<Container:Item Item:Length="1" Length="2" Item:Semantic="MotionPhoto"/>)"),
       true, {{"MotionPhoto", "", 2}}, ""},
      {"item in another namespace is ignored",
       packet(R"(GCamera:MotionPhoto="1")", R"(<Other:Item xmlns:Other="urn:other" Item:Semantic="MotionPhoto"/>)"), true, {},
       ""},
      {"trailing zero bytes", packet(R"(GCamera:MotionPhoto="1")", "") + std::string(8, '\0'), true, {}, ""},
      {"empty", "", false, {}, ""},
      {"only zero bytes", std::string(4, '\0'), false, {}, ""},
      {"flag that is no number", packet(R"(GCamera:MotionPhoto="yes")", kItems), false, {},
       R"(invalid Camera:MotionPhoto value "yes": strconv.ParseInt: parsing "yes": invalid syntax)"},
      {"flag beyond 64 bits", packet(R"(GCamera:MotionPhoto=" 9223372036854775808")", kItems), false, {},
       R"(invalid Camera:MotionPhoto value " 9223372036854775808": strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"length that is no number", packet(R"(GCamera:MotionPhoto="1")", item("MotionPhoto", "video/mp4", "1e3")), false, {},
       R"(invalid Item:Length value "1e3": strconv.ParseInt: parsing "1e3": invalid syntax)"},
      {"broken XML", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><a></b></x:xmpmeta>", false, {}, "XML syntax error on line 1"},
      {"undeclared prefix", "<x:xmpmeta/>", false, {}, "XML syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The packet goes in as bytes with its full length, so the cases with zero bytes reach the
    // parser whole.
    auto got = parseMotionPhotoXMPPacket(bytesOf(c.packet));
    if (!c.error.empty()) {
      // A failed ASSERT leaves the test function, so the cases after it don't run; it is used
      // where going on would read a value or an error that isn't there.
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().Text(), HasSubstr(c.error));
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->motionPhoto, c.flag);
    EXPECT_EQ(got->items, c.items);
  }
}

// The video is taken to be the last part of the file, so its offset is the file size less the
// item's length.
TEST(MotionPhotoTest, OffsetFromTheContainerDirectory) {
  using I = motionPhotoContainerItem;
  struct Case {
    const char* name;
    int64_t fileSize;
    std::vector<I> items;
    // -1 with an empty error means that no item qualified; in the error cases this field isn't
    // compared.
    int64_t offset;
    std::string mime, error;
  };
  // With 5000 bytes in the file, a length of 1000 gives 5000 - 1000 = 4000. A length of 5000 is
  // still allowed and gives 0, while 5001, 0 and -1 are errors. The role must match in case, but
  // the media type need not, and it comes back as written. An item without a media type is
  // accepted. In the "length 0" case the first matching item decides: its bad length is reported,
  // although a usable item follows.
  const Case cases[] = {
      {"video item", 5000, {{"Primary", "image/jpeg", 0}, {"MotionPhoto", "video/mp4", 1000}}, 4000, "video/mp4", ""},
      {"image item with the role is passed over",
       5000,
       {{"MotionPhoto", "image/jpeg", 10}, {"MotionPhoto", "VIDEO/MP4", 1500}},
       3500,
       "VIDEO/MP4",
       ""},
      {"no media type", 5000, {{"MotionPhoto", "", 5000}}, 0, "", ""},
      {"role differs in case", 5000, {{"motionphoto", "video/mp4", 1000}}, -1, "", ""},
      {"no items", 5000, {}, -1, "", ""},
      {"length beyond the file", 5000, {{"MotionPhoto", "video/mp4", 5001}}, -1, "",
       "invalid MotionPhoto item length 5001 for file size 5000"},
      {"length 0", 5000, {{"MotionPhoto", "video/mp4", 0}, {"MotionPhoto", "video/mp4", 10}}, -1, "",
       "invalid MotionPhoto item length 0 for file size 5000"},
      {"negative length", 5000, {{"MotionPhoto", "video/quicktime", -1}}, -1, "",
       "invalid MotionPhoto item length -1 for file size 5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = motionPhotoOffsetFromContainer(c.fileSize, c.items);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      // The whole text is compared here, since the file size in it is fixed by the case.
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->offset, c.offset);
    EXPECT_EQ(got->mime, c.mime);
  }
}

// ---------------------------------------------------------------------------------------------
// Motion photos assembled from media that ffmpeg makes.

MediaFiles& media() {
  // A function-local static, so the table is set up at the first call and shared by the tests that
  // follow in the same process.
  static MediaFiles files({
      {"photo.jpg", {{"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1"}}},
      {"h264.mp4", {{"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-f", "lavfi", "-i",
                     "sine=duration=1", "-c:v", "libx264", "-c:a", "aac", "-shortest"}}},
      // Noise, losslessly coded: just above 3 MiB.
      {"h264-big.mp4", {{"-f", "lavfi", "-i", "nullsrc=s=320x240:r=25:d=1.2,geq=lum='random(1)*255':cb=128:cr=128",
                         "-c:v", "libx264", "-qp", "0", "-preset", "ultrafast"}}},
      {"hevc.mp4", {{"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v", "libx265", "-tag:v", "hvc1",
                     "-x265-params", "log-level=error"}}},
      {"aac.mp4", {{"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"}}},
  });
  return files;
}

// A file that can't be provided comes back as an error, so the caller can stop its test with the
// reason instead of working on empty bytes.
Result<Bytes> mediaBytes(const std::string& name) {
  auto path = media().Get(name);
  if (!path) return Fail(path.error());
  std::ifstream in(*path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

class MotionPhotoMediaTest : public ::testing::Test {
 protected:
  // Each name is paired with the address of the field it fills. If one of the files can't be had,
  // the ASSERT ends SetUp and GoogleTest skips the test body, so no test runs with a field left
  // empty.
  void SetUp() override {
    for (auto [name, out] : {std::pair{"photo.jpg", &jpeg}, std::pair{"h264.mp4", &h264}, std::pair{"aac.mp4", &aac}}) {
      auto b = mediaBytes(name);
      ASSERT_OK(b);
      *out = std::move(*b);
    }
  }

  // The extension alone tells the lookup which image format to expect, and the size passed is the
  // true size of the bytes. The reader is needed only during the call, as the result is a plain
  // number.
  static Result<int64_t> offsetOf(const Bytes& file, std::string_view ext = "jpg") {
    BytesReader src(file);
    return motionPhotoVideoOffset(src, ext, static_cast<int64_t>(file.size()));
  }

  Bytes jpeg, h264, aac;
};

// Shows which route decides: the items count only when the flag is 1, and in the other cases the
// offset has to come from the header scan.
TEST_F(MotionPhotoMediaTest, FindsTheVideoByXmpOrByItsHeader) {
  // The primary item carries no length here; only the length of the video item matters for the
  // offset.
  const std::string sized = item("Primary", "image/jpeg", "") + item("MotionPhoto", "video/mp4", std::to_string(h264.size()));
  const Bytes flagged = JpegWithXmp(jpeg, packet(R"(GCamera:MotionPhoto="1")", sized));
  const Bytes notFlagged = JpegWithXmp(jpeg, packet(R"(GCamera:MotionPhoto="0")", sized));
  const Bytes noItems = JpegWithXmp(jpeg, packet(R"(GCamera:MotionPhoto="1")", ""));
  // The plain h264 bytes don't have the header that the scan looks for, as the "another brand"
  // case shows. This copy has it, so the choice between the two decides whether the scan can
  // succeed.
  const Bytes mp42 = WithMp42Header(h264);
  const Bytes mp42Audio = WithMp42Header(aac);
  struct Case {
    const char* name;
    Bytes file;
    int64_t offset;
  };
  // The second case puts zeros where the video should be and still expects an offset, because the
  // XMP route doesn't look at the bytes it points to. The scan settles on the last header: with
  // two videos the answer is jpeg.size() + mp42.size(), and when the last one holds only audio the
  // answer is -1, although a real video precedes it.
  const Case cases[] = {
      {"flag and items", Cat({flagged, h264}), int64_t(flagged.size())},
      {"items say where, whatever the bytes", Cat({flagged, Bytes(h264.size(), 0)}), int64_t(flagged.size())},
      {"flag 0: the scan finds the header", Cat({notFlagged, mp42}), int64_t(notFlagged.size())},
      {"flag without items: the scan finds the header", Cat({noItems, mp42}), int64_t(noItems.size())},
      {"no XMP: the scan finds the header", Cat({jpeg, mp42}), int64_t(jpeg.size())},
      {"no XMP, two headers: the last", Cat({jpeg, mp42, mp42}), int64_t(jpeg.size() + mp42.size())},
      {"last header without a video track", Cat({jpeg, mp42, mp42Audio}), -1},
      {"header of another brand", Cat({jpeg, h264}), -1},
      {"plain photo", jpeg, -1},
      {"flag 0 and no header", Cat({notFlagged, h264}), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto offset = offsetOf(c.file);
    ASSERT_OK(offset);
    EXPECT_EQ(*offset, c.offset);
  }
}

// An error on the XMP route ends the lookup instead of passing on to the scan: the file with the
// flag "one" also holds a header that the scan would have found.
TEST_F(MotionPhotoMediaTest, ErrorsOfEitherRoute) {
  const std::string tooLong = item("MotionPhoto", "video/mp4", "99999999");
  const Bytes mp42 = WithMp42Header(h264);
  struct Case {
    const char* name;
    Bytes file;
    std::string ext, error;
  };
  // The prefixes name the route and the step that failed, and are part of what is checked. The
  // first text stops before the file size, since that depends on the photo ffmpeg made. In the
  // last case the only header is at offset 0, which leaves no room for a photo before the video
  // and is refused.
  const Case cases[] = {
      {"item longer than the file", JpegWithXmp(jpeg, packet(R"(GCamera:MotionPhoto="1")", tooLong)), "jpg",
       "failed to extract motion photo offset from google xmp: failed to extract motion photo offset from container: "
       "invalid MotionPhoto item length 99999999 for file size "},
      {"flag that is no number", Cat({JpegWithXmp(jpeg, packet(R"(GCamera:MotionPhoto="one")", "")), mp42}), "jpg",
       "failed to extract motion photo offset from google xmp: failed to decode xmp: invalid Camera:MotionPhoto value "
       "\"one\""},
      {"a file that is an MP4", mp42, "mp4",
       "failed to extract motion photo offset from google xmp: failed to map image format: unsupported image format: mp4"},
      {"a photo that starts with the header", Cat({mp42, jpeg}), "jpg",
       fmt::format("failed to extract motion photo offset from mp4 fallback scan: invalid mp4 offset 0 for file size {}",
                   mp42.size() + jpeg.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto offset = offsetOf(c.file, c.ext);
    ASSERT_FALSE(offset.has_value());
    EXPECT_THAT(offset.error().Text(), HasSubstr(c.error));
  }
}

TEST_F(MotionPhotoMediaTest, FallbackScanChecksThePositionAgainstTheFileSize) {
  const Bytes file = Cat({jpeg, WithMp42Header(h264)});
  BytesReader src(file);
  // The source holds photo and video, but the size passed is that of the photo alone. The header
  // found at jpeg.size() is then not below the file size and is refused; together with the refusal
  // of 0 this marks both ends of the valid range.
  auto offset = extractMotionPhotoOffsetMp4HeaderFallback(src, static_cast<int64_t>(jpeg.size()));
  ASSERT_FALSE(offset.has_value());
  EXPECT_EQ(offset.error().Text(), fmt::format("invalid mp4 offset {} for file size {}", jpeg.size(), jpeg.size()));
}

TEST_F(MotionPhotoMediaTest, FallbackScanFindsAHeaderAcrossItsWindows) {
  // The header starts `delta` bytes before the start of the window `windows` from the end: it
  // lies across the two windows for deltas of 1 to 15.
  constexpr int64_t W = kMp4ScanWindow;
  for (int64_t windows : {1, 2}) {
    // 0 and 16 are the neighbours of the split cases: the 16-byte header then begins exactly at
    // the window's start or ends right before it. With 8, half of it lies on each side.
    for (int64_t delta : {0, 1, 8, 15, 16}) {
      SCOPED_TRACE(fmt::format("{} windows, {} bytes before", windows, delta));
      // The second argument sets the length of the video, and so the distance of its header from
      // the end of the file. For 2 windows and a delta of 8 it is 2W + 8 bytes long.
      const Bytes file = Cat({jpeg, WithMp42Header(h264, size_t(windows * W + delta))});
      auto offset = offsetOf(file);
      ASSERT_OK(offset);
      EXPECT_EQ(*offset, int64_t(jpeg.size()));
    }
  }
}

// A file of `size` bytes held as its head, its tail and zeros between, that counts what is read.
class SparseFile final : public ReadSeeker {
 public:
  // size is the length of the whole file, with head and tail included, and not that of the zeros
  // between them.
  SparseFile(Bytes head, int64_t size, Bytes tail) : head_(std::move(head)), tail_(std::move(tail)), size_(size) {}

  // Delivers at most what is left before size_, and 0 bytes without an error once the position is
  // at or past the end.
  Result<size_t> Read(std::span<uint8_t> dst) override {
    // Records the size asked for, not the size delivered, so a large buffer shows even when the
    // file has little left to give.
    largestRead = std::max(largestRead, dst.size());
    const size_t n = size_t(std::min<int64_t>(int64_t(dst.size()), std::max<int64_t>(size_ - pos_, 0)));
    const int64_t tailAt = size_ - int64_t(tail_.size());
    for (size_t i = 0; i < n; ++i) {
      const int64_t at = pos_ + int64_t(i);
      // For a size of 100, a head of 10 and a tail of 20, the tail starts at 80: position 5 comes
      // from the head, 50 is a zero and 85 is tail_[5].
      dst[i] = at < int64_t(head_.size()) ? head_[size_t(at)] : at >= tailAt ? tail_[size_t(at - tailAt)] : 0;
    }
    pos_ += int64_t(n);
    bytesRead += int64_t(n);
    return n;
  }
  // Seeking adds nothing to bytesRead, so jumping over the middle of the file is free and only
  // real reads count.
  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    pos_ = (whence == Whence::Start ? 0 : whence == Whence::Current ? pos_ : size_) + offset;
    return pos_;
  }

  // Both counters run for the life of the object, so a test needs a new SparseFile for each case.
  int64_t bytesRead = 0;
  size_t largestRead = 0;

 private:
  Bytes head_, tail_;
  int64_t size_;
  int64_t pos_ = 0;
};

// A TIFF whose first directory lies in its last bytes, after size bytes of image data, as
// libtiff writes one: its head is the header, its tail the directory (width, height and the XMP
// field) followed by the packet.
std::pair<Bytes, Bytes> tiffAroundItsData(int64_t size, const std::string& xmp) {
  const Bytes head = {'I', 'I', 42, 0};
  constexpr uint16_t kEntries = 3;
  // The directory is a 2-byte entry count, 12 bytes for each entry and a 4-byte link to the next
  // directory, 42 bytes in all, with the packet right behind it. For a size of 50331648 and a
  // packet of 100 bytes, the tail is 142 bytes, dirAt is 50331506 and xmpAt is 50331548, so the
  // packet ends exactly at the end of the file.
  const size_t tailSize = 2 + kEntries * 12 + 4 + xmp.size();
  // TIFF stores file positions in 32 bits, so size has to stay below 4 GiB.
  const uint32_t dirAt = uint32_t(size - int64_t(tailSize));
  const uint32_t xmpAt = dirAt + 2 + kEntries * 12 + 4;
  // Appends the n lowest bytes of v, lowest first, to match the "II" byte order of the header: 300
  // in 2 bytes becomes 0x2C, 0x01.
  auto le = [](Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
  };
  Bytes h = head;
  le(h, dirAt, 4);
  Bytes t;
  le(t, kEntries, 2);
  // TIFF wants the entries in ascending order of tag. Width and height fit into the value field
  // itself, while the packet is too long for it, so its entry holds the position xmpAt.
  for (auto [tag, type, count, value] : {std::array<uint32_t, 4>{256, 4, 1, 64}, std::array<uint32_t, 4>{257, 4, 1, 48},
                                         std::array<uint32_t, 4>{700, 1, uint32_t(xmp.size()), xmpAt}}) {
    le(t, tag, 2);
    le(t, type, 2);
    le(t, count, 4);
    le(t, value, 4);
  }
  // A link of 0 says that no further directory follows.
  le(t, 0, 4);
  t.insert(t.end(), xmp.begin(), xmp.end());
  return {h, t};
}

TEST_F(MotionPhotoMediaTest, ABigPhotoIsReadInWindowsAndOnlyWhereTheCheckLooks) {
  constexpr int64_t kSize = int64_t(48) << 20;
  // Keeps the file larger than everything the scan may read; otherwise a scan that read the whole
  // file would go unnoticed.
  static_assert(kSize > kMaxMp4ScanBytes + int64_t(kMp4ScanWindow));
  const std::string sized = item("MotionPhoto", "video/mp4", std::to_string(h264.size()));
  const Bytes flagged = JpegWithXmp(jpeg, packet(R"(GCamera:MotionPhoto="1")", sized));
  auto [tiffHead, tiffTail] = tiffAroundItsData(kSize, packet(R"(GCamera:MotionPhoto="1")", sized));
  auto [plainTiffHead, plainTiffTail] = tiffAroundItsData(kSize, "");
  struct Case {
    const char* name;
    std::string ext;
    Bytes head, tail;
    int64_t offset;
    bool scans;  // no header anywhere: the scan reads the end of the file, a window at a time
  };
  // The tail of the first case is the plain h264, which the scan wouldn't recognise, so its offset
  // must come from the XMP items. The flagged TIFF has no video at all: its offset is worked out
  // from the item's length alone.
  const Case cases[] = {
      {"flag and items", "jpg", flagged, h264, kSize - int64_t(h264.size()), false},
      {"no XMP, a header at the end", "jpg", jpeg, WithMp42Header(h264), kSize - int64_t(h264.size()), false},
      {"plain photo", "jpg", jpeg, {}, -1, true},
      {"TIFF with its directory after the data", "tiff", tiffHead, tiffTail, kSize - int64_t(h264.size()), false},
      {"plain TIFF", "tiff", plainTiffHead, plainTiffTail, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparseFile src(c.head, kSize, c.tail);
    // -2 is neither an offset nor the -1 for "no video", so a result that was never assigned would
    // show.
    Result<int64_t> offset = int64_t{-2};
    std::optional<size_t> grown =
        resident_testing::PeakGrowth([&] { offset = motionPhotoVideoOffset(src, c.ext, kSize); });
    ASSERT_OK(offset);
    EXPECT_EQ(*offset, c.offset);
    EXPECT_LE(src.largestRead, kMp4ScanWindow);
    if (c.scans) {
      EXPECT_GE(src.bytesRead, kMaxMp4ScanBytes);
      // The extra 1 MiB leaves room for reading the photo's metadata and for what the scan reads
      // twice where windows meet.
      EXPECT_LT(src.bytesRead, kMaxMp4ScanBytes + (1 << 20));
    } else {
      // Far less than the scanned range, so a lookup that finds its video must stop early: by not
      // scanning at all, or at a header near the end.
      EXPECT_LT(src.bytesRead, 1 << 20);
    }
    // The growth is optional; without a measurement this check is skipped and the read counters
    // still hold.
    if (grown) {
      // A third of the 48 MiB file, so keeping the whole file in memory would fail here.
      EXPECT_LT(*grown, size_t{16} << 20) << "peak resident growth " << (*grown >> 20) << " MiB";
    }
  }
}

// The scan finds a header that starts within the last kMaxMp4ScanBytes bytes, and none that starts
// a byte before them.
TEST_F(MotionPhotoMediaTest, FallbackScanLooksAtTheEndOfTheFileOnly) {
  const Bytes video = WithMp42Header(h264);
  const int64_t size = int64_t{64} << 20;
  for (int64_t early : {0, 1}) {
    SCOPED_TRACE(fmt::format("header {} bytes before the scanned end", early));
    // The video at size - kMaxMp4ScanBytes - early, zeros after it.
    SparseFile src(jpeg, size, Cat({video, Bytes(size_t(kMaxMp4ScanBytes + early) - video.size(), 0)}));
    // The tail is kMaxMp4ScanBytes + early bytes long and begins with the header. For early = 0
    // the header is the first thing inside the scanned range, and for 1 its first byte lies just
    // outside. The padding is a subtraction of sizes, so the video has to be shorter than
    // kMaxMp4ScanBytes.
    auto offset = motionPhotoVideoOffset(src, "jpg", size);
    ASSERT_OK(offset);
    EXPECT_EQ(*offset, early == 0 ? size - kMaxMp4ScanBytes : -1);
  }
}

// exiv2 reads each format's packet through the source: JPEG and PNG by segment, WebP by chunk;
// a TIFF's comes from its first directory. (exiv2 0.27 finds no packet in a HEIF that libheif wrote, read whole or not.)
TEST_F(MotionPhotoMediaTest, FindsTheXmpOfEveryFormatThatCarriesOne) {
  InitVips();
  const std::string xmp = packet(R"(GCamera:MotionPhoto="1")", item("MotionPhoto", "video/mp4", std::to_string(h264.size())));
  // The metadata is set on a copy, because libvips images can be shared and should not be changed
  // in place.
  vips::VImage im = image_testing::MarkedImage(64, 48).copy();
  // With a null free callback libvips keeps the pointer and doesn't own the bytes, so xmp has to
  // outlive im. It is declared first and therefore destroyed last.
  im.set("xmp-data", nullptr, const_cast<char*>(xmp.data()), xmp.size());
  TempDir dir;
  for (const char* ext : {"jpg", "png", "webp", "tiff"}) {
    SCOPED_TRACE(ext);
    const std::string path = dir.Join(std::string("photo.") + ext);
    im.write_to_file(path.c_str());
    const Bytes photo = fs_testing::ReadBytes(path);
    const Bytes file = Cat({photo, h264});
    BytesReader src(file);
    // Calls the XMP route directly, so the header scan can't stand in for a format whose packet
    // wasn't found.
    auto xmpOffset = extractMotionPhotoOffsetGoogleXmp(src, ext, int64_t(file.size()));
    ASSERT_OK(xmpOffset);
    EXPECT_EQ(xmpOffset->offset, int64_t(photo.size()));
  }
}

TEST_F(MotionPhotoMediaTest, DecidesOnTranscoding) {
  auto big = mediaBytes("h264-big.mp4");
  ASSERT_OK(big);
  // Without this check a video that came out small would turn the "above 3 MiB" case into a second
  // small one.
  ASSERT_GT(big->size(), size_t(kMaxUntranscodedVideoSize)) << "the noise video came out too small";
  auto hevc = mediaBytes("hevc.mp4");
  ASSERT_OK(hevc);
  struct Case {
    const char* name;
    Bytes video;
    int64_t size;  // -1: the video's own size
    bool transcode;
    std::string error;  // "none": the no-video sentinel
  };
  // The limit is inclusive: 3145728 is 3 * 1024 * 1024 and passes, one byte more doesn't. Size
  // comes from the argument and the codec from the bytes, so HEVC is transcoded even when said to
  // be 10 bytes long. Boxes that can't be read give an error together with transcode = true, while
  // a file without video gives the sentinel and false. A box header is 8 bytes, so 1 or 7 stray
  // bytes at the end are a cut header and a box size of 4 is impossible.
  const Case cases[] = {
      {"small H.264", h264, -1, false, ""},
      {"H.264 of exactly 3 MiB", h264, 3145728, false, ""},
      {"H.264 of one byte more", h264, 3145729, true, ""},
      {"H.264 above 3 MiB", *big, -1, true, ""},
      {"HEVC", *hevc, -1, true, ""},
      {"small HEVC said to be tiny", *hevc, 10, true, ""},
      {"audio only", aac, -1, false, "none"},
      {"no boxes at all", Bytes{}, -1, false, "none"},
      {"header cut after 1 byte", Cat({h264, Bytes{0}}), -1, true, "failed to detect av codecs: unexpected EOF"},
      {"header cut after 7 bytes", Cat({h264, Bytes{0, 0, 0, 8, 'f', 'r', 'e'}}), -1, true,
       "failed to detect av codecs: unexpected EOF"},
      {"box size of 4", Cat({U32s({4}), bytesOf("ftyp"), h264}), -1, true,
       "failed to detect av codecs: invalid box size 4 for box \"ftyp\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReader src(c.video);
    transcodeDecision d = needsTranscoding(src, c.size < 0 ? int64_t(c.video.size()) : c.size);
    EXPECT_EQ(d.transcode, c.transcode);
    if (c.error.empty()) {
      EXPECT_OK(d.err);
    } else if (c.error == "none") {
      // Compares with the sentinel itself and not with its text, as callers have to tell "no
      // video" from a real failure.
      EXPECT_TRUE(Is(d.err, ErrNoMotionPhotoVideo())) << d.err.Text();
    } else {
      EXPECT_EQ(d.err.Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace orvanta::platform
