/*
 * Checks how a photo and a video are recognised as one live photo: by the identifier in tag 17 of
 * the photo's Apple maker note and the content identifier in the video's QuickTime metadata. The
 * maker note parser is tested on hand-built bytes, the rest on real files made with vips, ffmpeg
 * and exiv2. The fixture generates the plain media once and derives tagged copies for each test,
 * and it puts a logging wrapper in place of ffprobe. Tests can therefore check the pairing and
 * also which videos were probed to reach it. Box helpers patch HEIC files so that they carry a
 * maker note.
 */
#include "platform/live_photo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>

#include "exec/exec_testing.h"
#include "platform/desktop_platform.h"
#include "platform/exiv2_setup.h"
#include "platform/phone_files_testing.h"
#include "platform/scan.h"
#include "platform/tools_testing.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"
#include "utils/text.h"

namespace orvanta::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using phone_files_testing::MakerNote;
using phone_files_testing::WriteMakerNote;
using temp_dir_testing::TempDir;
using tools_testing::MustRun;
using tools_testing::WriteScript;
using namespace std::chrono_literals;

// Appends the NUL that ends a TIFF ASCII value, so "AB1" becomes four bytes and still fits inside
// the entry, while a UUID needs an offset.
std::string id(std::string_view text) { return std::string(text) + '\0'; }

// Each case is a complete maker note with the expected value of tag 17, and the name is printed on
// failure. A tag 17 of another type or with a zero count is passed over. One that is blank after
// trimming or points past the end stops the search, even when a good one follows.
TEST(AppleMakerNoteTest, StringTag) {
  const std::string uuid = "5F1C5C2A-0B0D-4D88-A8C6-2B1C5D1E7A11";
  struct Case {
    std::string name;
    std::vector<uint8_t> note;
    std::optional<std::string> want;
  };
  std::vector<uint8_t> truncated = MakerNote(true).Text(17, id(uuid)).Bytes();
  // Leaves the 14 header bytes, the two-byte entry count and only four of the entry's twelve
  // bytes, so the count promises more than the note holds.
  truncated.resize(20);
  // Values of up to four bytes sit in the entry itself, longer ones at an offset. In the overflow
  // case 0x20 + 0xFFFFFFF0 is 0x100000010, which would wrap to 0x10 in 32 bits and look as if it
  // lay inside the note. The string with embedded zeros is given its length of 10, since a plain
  // literal would stop at the first zero.
  const Case cases[] = {
      {"little-endian at an offset", MakerNote(true).Text(8, id("other value")).Text(17, id(uuid)).Bytes(), uuid},
      {"big-endian at an offset", MakerNote(false).Text(17, id(uuid)).Bytes(), uuid},
      {"inline, little-endian", MakerNote(true).Text(17, id("AB1")).Bytes(), "AB1"},
      {"inline, big-endian, four bytes", MakerNote(false).Text(17, "WXYZ").Bytes(), "WXYZ"},
      {"zeros then blanks trimmed", MakerNote(true).Text(17, std::string(" \tid-7 \n\0\0", 10)).Bytes(), "id-7"},
      {"other types and empty counts skipped",
       MakerNote(true).Raw(17, 7, "binary value").Raw(17, 2, "").Text(17, id("late")).Bytes(), "late"},
      {"an empty first value ends the search",
       MakerNote(true).Text(17, std::string(6, '\0')).Text(17, id(uuid)).Bytes(), std::nullopt},
      {"past the end ends the search", MakerNote(true).At(17, 100, 30).Text(17, id(uuid)).Bytes(), std::nullopt},
      {"offset and count overflowing 32 bits", MakerNote(true).At(17, 0x20, 0xFFFFFFF0u).Bytes(), std::nullopt},
      {"count of entries beyond the note", truncated, std::nullopt},
      {"no tag 17", MakerNote(true).Text(11, id(uuid)).Bytes(), std::nullopt},
      {"neither II nor MM",
       [&] {
         auto n = MakerNote(true).Text(17, id(uuid)).Bytes();
         // Bytes 12 and 13 hold the byte order mark, II or MM; without it the numbers that follow
         // cannot be read.
         n[12] = n[13] = 'X';
         return n;
       }(),
       std::nullopt},
      {"another maker's header",
       [&] {
         auto n = MakerNote(true).Text(17, id(uuid)).Bytes();
         n[0] = 'N';
         return n;
       }(),
       std::nullopt},
      {"shorter than a header", {'A', 'p', 'p', 'l', 'e'}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(appleMakerNoteStringTag(c.note, 17), c.want) << c.name;
  }
  // A huge entry count with few bytes: refused before any entry is read.
  std::vector<uint8_t> many = MakerNote(true).Bytes();
  // Bytes 14 and 15 are the entry count. Setting both to 0xFF gives 65535 entries in either byte
  // order, about 786 kB at twelve bytes each.
  many[14] = many[15] = 0xFF;
  EXPECT_EQ(appleMakerNoteStringTag(many, 17), std::nullopt);
}

// Big-endian fields of ISO base media boxes.
uint32_t be32(const std::string& b, size_t at) {
  // Each char goes through uint8_t first, because where char is signed a byte such as 0x80 would
  // be sign-extended and spill ones into the higher bytes.
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint32_t(uint8_t(b[at + 3]));
}
// Reads n bytes, at most four, since more would shift the first ones out of the result. The bytes
// 01 08 with n = 2 give 0x0108, or 264.
uint32_t beN(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | uint8_t(b[at + i]);
  return v;
}
// Overwrites four bytes in place, highest first, so the string must already reach at + 4. It never
// changes the length, which keeps the other offsets in the file valid.
void putBe32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// The child boxes of the bytes [from, to): type and the offsets of their payloads and ends.
struct Box {
  std::string type;
  size_t payload, end;
};
// Offsets are absolute positions in b, so a 24-byte box at 100 has its payload at 108 and its end
// at 124. Fewer than eight bytes left over at the end are ignored.
std::vector<Box> boxes(const std::string& b, size_t from, size_t to) {
  std::vector<Box> out;
  while (from + 8 <= to) {
    size_t size = be32(b, from);
    // Sizes 0 (up to the end of the file) and 1 (a 64-bit size follows) are legal in the format
    // but are refused here. Refusing sizes below 8 also guarantees that the loop moves forward.
    if (size < 8 || from + size > to) throw std::runtime_error("unexpected box layout");
    out.push_back({b.substr(from + 4, 4), from + 8, from + size});
    from += size;
  }
  return out;
}

// The TIFF block of a JPEG's EXIF segment.
std::string jpegTiff(const std::string& jpeg) {
  // The explicit length of 6 keeps the two zero bytes in the search string. The marker and the
  // segment length take the four bytes before it, hence the check for at < 4.
  size_t at = jpeg.find(std::string("Exif\0\0", 6));
  if (at == std::string::npos || at < 4) throw std::runtime_error("no EXIF segment");
  // The segment length counts its own two bytes and the six of the Exif header, so a length of 100
  // leaves 92 bytes of TIFF.
  size_t length = beN(jpeg, at - 2, 2);
  return jpeg.substr(at + 6, length - 2 - 6);
}

// Replaces the EXIF item of a HEIC file written by libvips with `tiff` (as the EXIF of a JPEG
// holds it): the new item goes into an mdat box appended to the file, and the item's extent in
// iloc is pointed at it. libvips re-encodes EXIF through libexif, which drops an Apple maker note,
// so a HEIC with one is made this way.
void replaceHeicExif(const std::string& path, const std::string& tiff) {
  Result<std::string> read = ReadFile(path);
  if (!read) throw std::runtime_error(read.error().Text());
  std::string b = *read;
  std::optional<Box> meta;
  for (const Box& box : boxes(b, 0, b.size())) {
    if (box.type == "meta") meta = box;
  }
  if (!meta) throw std::runtime_error("no meta box");
  uint32_t exifItem = 0;
  std::optional<Box> iloc;
  // meta is a full box: four bytes of version and flags come before its children.
  for (const Box& box : boxes(b, meta->payload + 4, meta->end)) {
    if (box.type == "iloc") iloc = box;
    if (box.type != "iinf") continue;
    // After version and flags, iinf has an entry count of two bytes in version 0 and of four bytes
    // in later versions.
    size_t first = box.payload + 4 + (b[box.payload] == 0 ? 2 : 4);
    for (const Box& infe : boxes(b, first, box.end)) {
      int version = uint8_t(b[infe.payload]);
      size_t at = infe.payload + 4;
      // The item id has four bytes in version 3 of infe and two in version 2. A two-byte
      // protection index follows, then the four-letter item type, so in version 2 the type starts
      // at payload + 8.
      uint32_t id = version == 3 ? be32(b, at) : beN(b, at, 2);
      at += (version == 3 ? 4 : 2) + 2;
      if (b.substr(at, 4) == "Exif") exifItem = id;
    }
  }
  // exifItem is still 0 when no infe entry had the type Exif.
  if (!iloc || exifItem == 0) throw std::runtime_error("no EXIF item");
  int version = uint8_t(b[iloc->payload]);
  size_t at = iloc->payload + 4;
  // Two bytes pack four field widths, one per half byte: 0x44 means four-byte extent offsets and
  // four-byte lengths. The last half byte is an index width only from version 1 on and counts as 0
  // before that.
  int offsetSize = uint8_t(b[at]) >> 4, lengthSize = uint8_t(b[at]) & 15;
  int baseSize = uint8_t(b[at + 1]) >> 4, indexSize = version > 0 ? uint8_t(b[at + 1]) & 15 : 0;
  at += 2;
  uint32_t count = version < 2 ? beN(b, at, 2) : be32(b, at);
  at += version < 2 ? 2 : 4;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t id = version < 2 ? beN(b, at, 2) : be32(b, at);
    // Steps over the item id, the construction method that exists from version 1 on, and the data
    // reference index.
    at += (version < 2 ? 2 : 4) + (version > 0 ? 2 : 0) + 2;
    // Remembers where the base offset is stored, because it can only be patched once the item is
    // known to be the EXIF one.
    const size_t base = at;
    at += baseSize;
    uint32_t extents = beN(b, at, 2);
    at += 2;
    if (id != exifItem) {
      // Entries vary in length, so other items have to be walked field by field to find the next
      // one.
      at += extents * (indexSize + offsetSize + lengthSize);
      continue;
    }
    // The entry is patched in place without resizing iloc, so the widths must be the ones putBe32
    // writes, and there must be a single extent to redirect.
    if (offsetSize != 4 || lengthSize != 4 || (baseSize != 0 && baseSize != 4) || extents != 1) {
      throw std::runtime_error("unexpected iloc layout");
    }
    at += indexSize;
    std::string payload = std::string(4, '\0') + tiff;  // no offset to the TIFF header
    // Taken before anything is appended: in a file of 1000 bytes the new mdat header fills 1000 to
    // 1007 and the payload starts at 1008.
    const auto start = static_cast<uint32_t>(b.size() + 8);
    // A reader adds base offset and extent offset. If the entry has a base, it takes the whole
    // position and the extent offset becomes 0; writing start to both would double it.
    if (baseSize == 4) putBe32(b, base, start);
    putBe32(b, at, baseSize == 4 ? 0 : start);
    putBe32(b, at + 4, static_cast<uint32_t>(payload.size()));
    std::string mdat(8, '\0');
    // A box size includes its own eight-byte header, whereas the extent length written above
    // covers only the payload.
    putBe32(mdat, 0, static_cast<uint32_t>(payload.size() + 8));
    mdat.replace(4, 4, "mdat");
    // Appending leaves the existing bytes where they were, so the extents of the picture data stay
    // valid. The old EXIF bytes remain in the file, no longer referenced.
    b += mdat + payload;
    if (Error err = WriteFileAtomic(path, b, 0644)) throw std::runtime_error(err.Text());
    return;
  }
  throw std::runtime_error("EXIF item not located");
}

// media_ is shared by the whole suite and only read by the tests, which copy from it into their
// own dir. app and probeLog are initialised from dir, so dir must stay declared before them.
class LivePhotoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new TempDir();
    // 128 pixels: libheif stores a smaller picture as a grid, whose EXIF exiv2 0.27 does not find.
    MustRun("vips", {"black", media_->Join("black.v"), "128", "128", "--bands", "3"});
    MustRun("vips", {"copy", media_->Join("black.v"), media_->Join("plain.jpg")});
    MustRun("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.5", "-c:v", "libx264",
                       "-pix_fmt", "yuv420p", media_->Join("plain.mov")});
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  void SetUp() override {
    // The wrapper appends its arguments as one line to probeLog and then becomes the real ffprobe,
    // so the results are genuine while probed() can list the calls.
    WriteScript(app + "/3rdparty/ffprobe", "echo \"$@\" >> '" + probeLog + "'\nexec /usr/bin/ffprobe \"$@\"");
  }

  // A JPEG with a maker note holding this identifier (none: no maker note at all); the same
  // picture as HEIC when the name ends so.
  std::string photo(const std::string& rel, std::optional<std::string> identifier, bool bigEndian = false) {
    std::string path = dir.Join(rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // A HEIC starts as a JPEG under a temporary name, such as IMG_0001.HEIC.jpg, because the maker
    // note is written to the JPEG and its TIFF block is transplanted after the conversion.
    std::string jpeg = path.ends_with(".HEIC") ? path + ".jpg" : path;
    std::filesystem::copy_file(media_->Join("plain.jpg"), jpeg, std::filesystem::copy_options::overwrite_existing);
    // Tag 8 comes first as a decoy, so reading the first string of the note would give "x" instead
    // of the identifier.
    if (identifier) WriteMakerNote(jpeg, MakerNote(!bigEndian).Text(8, id("x")).Text(17, id(*identifier)).Bytes());
    if (jpeg != path) {
      MustRun("vips", {"copy", jpeg, path});
      Result<std::string> bytes = ReadFile(jpeg);
      if (!bytes) throw std::runtime_error(bytes.error().Text());
      replaceHeicExif(path, jpegTiff(*bytes));
      // The intermediate JPEG has to go, or a folder scan would list it as another photo.
      std::filesystem::remove(jpeg);
    }
    return path;
  }

  // A QuickTime file carrying this content identifier (none: without the key).
  std::string video(const std::string& rel, std::optional<std::string> identifier) {
    std::string path = dir.Join(rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The streams are only copied, not encoded again. The explicit mov format keeps the QuickTime
    // container even when the name ends in .mp4.
    std::vector<std::string> args = {"-v", "error", "-y", "-i", media_->Join("plain.mov"), "-c", "copy", "-f", "mov"};
    if (identifier) {
      // Without use_metadata_tags the mov muxer drops keys it does not know, and the identifier
      // would never reach the file.
      args.insert(args.end(), {"-movflags", "use_metadata_tags", "-metadata",
                               "com.apple.quicktime.content.identifier=" + *identifier});
    }
    args.push_back(path);
    MustRun("ffmpeg", args);
    return path;
  }

  // The paths the stand-in ffprobe was asked about, in order.
  std::vector<std::string> probed() const {
    std::vector<std::string> out;
    std::ifstream in(probeLog);
    for (std::string line; std::getline(in, line);) {
      size_t at = line.find("file:");
      out.push_back(at == std::string::npos ? line : line.substr(at + 5));
    }
    return out;
  }

  ToolFolders tools() const { return {app, "/usr/bin:/bin"}; }

  static TempDir* media_;
  TempDir dir;
  std::string app = dir.Join("app");
  std::string probeLog = dir.Join("probes.txt");
  slog_testing::Capture logs{slog::LevelInfo};
};

TempDir* LivePhotoTest::media_ = nullptr;

// Covers both byte orders and both photo formats, then the cases that give no identifier: no maker
// note, a missing file, and a video passed to the photo function.
TEST_F(LivePhotoTest, IdentifiersOfPhotosAndVideos) {
  const std::string jpeg = photo("IMG_0001.JPG", "AAAA-1111");
  const std::string heic = photo("IMG_0001.HEIC", "AAAA-1111", true);
  EXPECT_EQ(applePhotoContentIdentifier(jpeg), "AAAA-1111");
  EXPECT_EQ(applePhotoContentIdentifier(heic), "AAAA-1111");
  EXPECT_EQ(applePhotoContentIdentifier(photo("none.jpg", std::nullopt)), std::nullopt);
  EXPECT_EQ(applePhotoContentIdentifier(dir.Join("missing.jpg")), std::nullopt);
  EXPECT_EQ(applePhotoContentIdentifier(video("clip.mov", "AAAA-1111")), std::nullopt);

  // exiv2 hands the Apple note over undecoded: the tag holds exactly the bytes written.
  const std::vector<uint8_t> note = MakerNote(true).Text(17, id("raw")).Bytes();
  WriteMakerNote(jpeg, note);
  auto image = Exiv2::ImageFactory::open(jpeg);
  image->readMetadata();
  auto it = image->exifData().findKey(Exiv2::ExifKey("Exif.Photo.MakerNote"));
  ASSERT_NE(it, image->exifData().end());
  std::vector<uint8_t> stored(it->size());
  it->copy(stored.data(), Exiv2::invalidByteOrder);
  EXPECT_EQ(stored, note);
  // exiv2 adds keys of the group MakerNote when it decodes a note, so their absence shows that
  // this one was left as raw bytes.
  for (const Exiv2::Exifdatum& d : image->exifData()) EXPECT_NE(d.groupName(), "MakerNote") << d.key();
  EXPECT_EQ(applePhotoContentIdentifier(jpeg), "raw");

  // The blanks around the stored value must not survive, since they would break the comparison
  // with a photo's identifier. A video without the key gives nothing and logs nothing.
  EXPECT_EQ(appleVideoContentIdentifier(video("IMG_0001.MOV", " BBBB-2222 "), logs.logger, tools()), "BBBB-2222");
  EXPECT_EQ(appleVideoContentIdentifier(video("plain.mov", std::nullopt), logs.logger, tools()), std::nullopt);
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

// Three replacement scripts fail in turn: a non-zero exit, output that is not complete JSON, and a
// run past the time limit. Each yields no identifier and exactly one ERROR line.
TEST_F(LivePhotoTest, VideoProbeFailuresAreLogged) {
  const std::string clip = video("IMG_0002.MOV", "X");
  WriteScript(app + "/3rdparty/ffprobe", "echo partial; echo 'bad input' >&2; exit 1");
  EXPECT_EQ(appleVideoContentIdentifier(clip, logs.logger, tools()), std::nullopt);
  WriteScript(app + "/3rdparty/ffprobe", "echo '{\"format\":'; echo 'warning' >&2");
  EXPECT_EQ(appleVideoContentIdentifier(clip, logs.logger, tools()), std::nullopt);

  // A probe that never ends is killed at its limit and reaped.
  WriteScript(app + "/3rdparty/ffprobe", "echo '{\"format\":{\"tags\":{\"location\":\"+52.5+013.4/\"'; exec sleep 60");
  EXPECT_EQ(appleVideoContentIdentifier(clip, logs.logger, tools(), ToolTimeLimit{.Floor = 300ms, .PerMiB = 0ms}),
            std::nullopt);
  EXPECT_TRUE(exec::exec_testing::Children().empty());

  // The output carries the file's tags, positions among them: its size is logged, not its text.
  std::vector<std::string> lines = logs.Tails();
  ASSERT_EQ(lines.size(), 3u);
  // The byte counts include the newline of echo: "partial" gives 8 and "bad input" gives 10.
  EXPECT_THAT(lines[0], HasSubstr("level=ERROR msg=\"ffprobe failed to extract content identifier\" path=" + clip +
                                  " error=\"exit status 1\" exit=1 stdout_bytes=8 stderr_bytes=10"));
  EXPECT_THAT(lines[1], HasSubstr("level=ERROR msg=\"failed to unmarshal ffprobe output\" path=" + clip));
  EXPECT_THAT(lines[1], HasSubstr("exit=0 stdout_bytes=11 stderr_bytes=8"));
  EXPECT_THAT(lines[2], HasSubstr("level=ERROR msg=\"ffprobe failed to extract content identifier\" path=" + clip +
                                  " error=\"ffprobe ran past its time limit of 0.3s: context deadline exceeded\" exit=-1"));
  for (const std::string& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr("partial")));
    EXPECT_THAT(line, Not(HasSubstr("+52.5")));
  }
}

// Each folder holds one situation. In the expected list 0 is a photo, 1 a video and 2 a live
// photo, whose video no longer appears as an item of its own.
TEST_F(LivePhotoTest, ScanPairing) {
  const std::string uuid = "0c9f4c1e-7b2a-4c3d-9e8f-1a2b3c4d5e6f";
  const std::string other = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  std::string s = "sync/";
  photo(s + "a/IMG_0001.HEIC", "A");
  video(s + "a/IMG_0001.MOV", "A");
  photo(s + "b/IMG_0002.JPG", "B");
  video(s + "b/IMG_0002.MOV", "not B");
  photo(s + "c/IMG_0003.JPG", std::nullopt);
  video(s + "c/IMG_0003.MOV", "C");
  // The _3 suffix may be on either file of the pair and is ignored when the names are compared.
  photo(s + "d/IMG_0004.JPG", "D4");
  video(s + "d/IMG_0004_3.MOV", "D4");
  photo(s + "d/IMG_0005_3.JPG", "D5");
  video(s + "d/IMG_0005.MOV", "D5");
  // The identifiers agree, but lower-case img_ names are not paired, and the video is not even
  // probed.
  photo(s + "e/img_0006.jpg", "E");
  video(s + "e/img_0006.mov", "E");
  photo(s + "f/" + uuid + ".JPG", "F");
  video(s + "f/" + uuid + "_3.mov", "F");
  const std::string upper = ToUpperAscii(other);
  // UUID names that differ only in case stay separate, unlike the pair above them.
  photo(s + "f/" + upper + ".JPG", "G");
  video(s + "f/" + other + ".MOV", "G");
  photo(s + "g/IMG_0007.JPG", "H");
  video(s + "h/IMG_0007.MOV", "H");
  // Three files share one identifier. The HEIC becomes the live photo, the JPG remains a plain
  // photo, and the video is probed once.
  photo(s + "i/IMG_0008.HEIC", "I");
  photo(s + "i/IMG_0008.JPG", "I");
  video(s + "i/IMG_0008.MOV", "I");
  video(s + "j/IMG_0009.MOV", "J");

  Result<std::vector<LocalMediaItem>> items =
      ScanSupportedFilesWithPaginationAndSort(logs.logger, dir.Join("sync"), Time::Unix(0), tools());
  ASSERT_OK(items);
  std::vector<std::string> got;
  for (const LocalMediaItem& item : *items) {
    got.push_back(item.LocalReference.substr(dir.Join("sync/").size()) + " " + std::to_string(item.Type));
  }
  EXPECT_THAT(got,
              UnorderedElementsAre("a/IMG_0001.HEIC 2", "b/IMG_0002.JPG 0", "b/IMG_0002.MOV 1", "c/IMG_0003.JPG 0",
                                   "c/IMG_0003.MOV 1", "d/IMG_0004.JPG 2", "d/IMG_0005_3.JPG 2", "e/img_0006.jpg 0",
                                   "e/img_0006.mov 1", "f/" + uuid + ".JPG 2", "f/" + upper + ".JPG 0",
                                   "f/" + other + ".MOV 1", "g/IMG_0007.JPG 0", "h/IMG_0007.MOV 1", "i/IMG_0008.HEIC 2",
                                   "i/IMG_0008.JPG 0", "j/IMG_0009.MOV 1"));
  // Only groups with a photo and a video, and only for photos with an identifier.
  EXPECT_THAT(probed(), UnorderedElementsAre(dir.Join("sync/a/IMG_0001.MOV"), dir.Join("sync/b/IMG_0002.MOV"),
                                             dir.Join("sync/d/IMG_0004_3.MOV"), dir.Join("sync/d/IMG_0005.MOV"),
                                             dir.Join("sync/f/" + uuid + "_3.mov"), dir.Join("sync/i/IMG_0008.MOV")));
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

TEST(LivePhotoPairingTest, OtherItemsKeepTheirOrder) {
  // Without files nothing has an identifier: the list comes back unchanged, and nothing is probed
  // since no group holds a readable photo.
  std::vector<LocalMediaItem> items(5);
  // The first, second and last paths would form one group by name, while the text file and the
  // video in /y stay outside it.
  const char* refs[] = {"/x/IMG_1.JPG", "/x/IMG_1.MOV", "/x/a.txt", "/y/IMG_1.MOV", "/x/IMG_1_3.JPG"};
  const int types[] = {0, 1, -1, 1, 0};
  for (size_t i = 0; i < items.size(); i++) {
    items[i].LocalReference = refs[i];
    items[i].Type = types[i];
  }
  slog_testing::Capture logs(slog::LevelDebug);
  EXPECT_EQ(markAndFilterFilenameLivePhotos(items, logs.logger, {"", ""}), items);
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

// Looks up the video for a single photo path. Unlike the scan, it also accepts names such as
// holiday.jpg that follow no camera pattern.
TEST_F(LivePhotoTest, SidecarSearch) {
  const std::string heic = photo("a/IMG_0001.HEIC", "A");
  const std::string mov = video("a/IMG_0001.MOV", "A");
  photo("b/holiday.jpg", "H");
  // This candidate fits by name but carries another identifier, so the search has to go on to
  // holiday_3.mp4. holiday2.mov has the right identifier but not a matching name.
  video("b/holiday.MOV", "not H");
  const std::string second = video("b/holiday_3.mp4", "H");
  video("b/holiday2.mov", "H");
  std::filesystem::create_directories(dir.Join("b/holiday.mov"));  // a folder is no candidate
  const std::string live3 = photo("c/IMG_0005_3.JPG", "C");
  const std::string live3Video = video("c/IMG_0005.MOV", "C");
  photo("d/IMG_0006.JPG", std::nullopt);
  video("d/IMG_0006.MOV", "D");

  EXPECT_EQ(findLivePhotoSidecarVideoByFilename(heic, logs.logger, tools()), mov);
  EXPECT_EQ(findLivePhotoSidecarVideoByFilename(dir.Join("b/holiday.jpg"), logs.logger, tools()), second);
  EXPECT_EQ(findLivePhotoSidecarVideoByFilename(live3, logs.logger, tools()), live3Video);
  // Clears the probes of the successful searches, so that the check below covers only the paths
  // that must be turned down without running ffprobe.
  std::filesystem::remove(probeLog);
  const std::string nothing[] = {
      dir.Join("d/IMG_0006.JPG"),         // the photo has no identifier
      mov,                                // a video
      dir.Join("a.zip/a/IMG_0001.HEIC"),  // inside an archive
      dir.Join("missing/IMG_0001.HEIC"),  // a folder that cannot be listed
      dir.Join("a/IMG_0002.HEIC"),        // no candidate
  };
  for (const std::string& ref : nothing) {
    EXPECT_EQ(findLivePhotoSidecarVideoByFilename(ref, logs.logger, tools()), std::nullopt) << ref;
  }
  EXPECT_THAT(probed(), IsEmpty());
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

}  // namespace
}  // namespace orvanta::platform
