/*
 * Runs archive paths, member readers and extraction against real zip files in a temporary folder.
 * The fixture writes an archive full of awkward names, adds a folder and a text file that are only
 * named like archives, and records the open descriptors. They are compared again after each test,
 * so a test that leaves an archive open fails even when its own checks pass. Tests that need a
 * special archive write or patch one themselves, and error texts are compared as whole strings.
 */
#include "platform/zip_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/zip_testing.h"
#include "utils/bytes_testing.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::platform {
namespace {

using bytes_testing::AsBytes;
using zip_testing::Member;
using zip_testing::OpenDescriptors;
using zip_testing::Pattern;
namespace fs = std::filesystem;
using temp_dir_testing::TempDir;

// Descriptors may be listed in any order; sorting a copy of each list lets two of them be compared
// directly.
std::vector<int> sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Reads everything with a small buffer, so that a member is taken in many pieces.
Result<std::vector<uint8_t>> readAll(Reader& r) {
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return Fail(n.error());
    // The buffer is never empty, so a read of 0 bytes can only mean the end. A 70000 byte member
    // takes at least 18 reads of 4096 bytes before that.
    if (*n == 0) return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

// The mask 07777 keeps the set-user, set-group and sticky bits, so a match with 0600 rules those
// out as well. A file that cannot be examined gives 0, which equals none of the expected modes.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Folders are listed as well as files, as paths relative to dir. The iterator promises no order,
// hence the sort.
std::vector<std::string> filesUnder(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

class ZipReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The names are chosen to be difficult: one contains a backslash, one climbs with "..", one
    // consists of dots only, and one holds the byte \x82, which is not valid UTF-8 there.
    zip_testing::WriteZip(album, {
                                     {"2020/", {}, false, true},
                                     {"2020/img.jpg", img},
                                     {"2020/deep/nested/note.txt", note, true},
                                     {"win\\name.jpg", AsBytes("backslash")},
                                     {"big.bin", big, true},
                                     {"../../evil.jpg", AsBytes("climber"), true},
                                     {"...", AsBytes("dots")},
                                     {"caf\x82.jpg", AsBytes("code page 437")},
                                 });
    zip_testing::WriteZip(dir.Join("a.zip"), {{"er/b.jpg", AsBytes("zipper")}});
    // folder.zip is a folder, so the split passes over it. fake.zip is a regular file, so the
    // split accepts it and only opening it as an archive fails.
    fs::create_directories(dir.Join("folder.zip"));
    std::ofstream(dir.Join("folder.zip/a.jpg")) << "plain";
    std::ofstream(dir.Join("fake.zip")) << "not an archive";
    // Recorded last, when the files written above are closed again.
    baseline = sorted(OpenDescriptors());
  }
  // Locals of the test body are destroyed before this runs, so a reader that relies on its
  // destructor is counted as closed.
  void TearDown() override { EXPECT_EQ(sorted(OpenDescriptors()), baseline) << "a descriptor was left open"; }

  // album is built from dir during initialisation, so dir has to be declared before it.
  TempDir dir{"zip_reader_test"};
  const std::string album = dir.Join("album.zip");
  const std::vector<uint8_t> img = AsBytes("jpeg bytes of 2020");
  // At 70000 bytes and 3 MiB (3 << 20), neither this member nor big fits into one read of
  // readAll's buffer.
  const std::vector<uint8_t> note = Pattern(70000, 7);
  const std::vector<uint8_t> big = Pattern(3 << 20, 3);
  std::vector<int> baseline;
};

// A path names an archive member only through a regular file whose name ends in ".zip", in any
// case; every other path is a plain file, whatever ".zip" its text holds.
TEST_F(ZipReaderTest, SplitCutsAtTheFirstElementThatIsAZipFile) {
  // The first two names merely contain ".zip" in the middle. old.zip does end in it but is a
  // folder, and it holds a real archive, so one path can lead through both.
  fs::create_directories(dir.Join("trip.zipline"));
  fs::create_directories(dir.Join("x.zip.d"));
  fs::create_directories(dir.Join("old.zip"));
  zip_testing::WriteZip(dir.Join("old.zip/inner.zip"), {{"m.jpg", AsBytes("inner")}});
  zip_testing::WriteZip(dir.Join("UPPER.ZIP"), {{"m.jpg", AsBytes("upper")}});
  const std::string d = dir.Path().string();
  // Paths are cleaned before they are split: "//./album.zip/../album.zip/a/" shrinks to
  // "/album.zip/a" and leaves "/a", while "album.zip/../b.jpg" shrinks to "b.jpg" and has no
  // archive element left. An archive with nothing after it, with or without a final "/", names no
  // member. The NUL case gives its length, 14, because a plain literal would end at its first
  // byte.
  struct Case {
    std::string path, archive, rest;
    bool found;
  } cases[] = {
      {album + "/2020/img.jpg", album, "/2020/img.jpg", true},
      {d + "//./album.zip/../album.zip/a/", album, "/a", true},
      {dir.Join("UPPER.ZIP/m.jpg"), dir.Join("UPPER.ZIP"), "/m.jpg", true},
      // A folder named like an archive is passed through to the archive inside it.
      {dir.Join("old.zip/inner.zip/m.jpg"), dir.Join("old.zip/inner.zip"), "/m.jpg", true},
      // Inside the archive, further ".zip" elements are the member's own.
      {album + "/x.zip/y.jpg", album, "/x.zip/y.jpg", true},
      {dir.Join("fake.zip/a.jpg"), dir.Join("fake.zip"), "/a.jpg", true},
      {dir.Join("trip.zipline/a.jpg"), "", "", false},
      {dir.Join("x.zip.d/a.jpg"), "", "", false},
      {dir.Join("a.zipper/b.jpg"), "", "", false},
      {dir.Join("folder.zip/a.jpg"), "", "", false},
      {dir.Join("missing.zip/a.jpg"), "", "", false},
      {album, "", "", false},
      {album + "/", "", "", false},
      {album + "/../b.jpg", "", "", false},
      {d + "/photo.jpg", "", "", false},
      {album + std::string("\0/2020/img.jpg", 14), "", "", false},
      {"", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    zipPathParts p = splitZipPath(c.path);
    EXPECT_EQ(p.archive, c.archive);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.found, c.found);
    EXPECT_EQ(IsArchiveMember(c.path), c.found);
  }
}

TEST(ZipPathTest, SanitizeGivesARelativePathThatNeverClimbs) {
  // Elements are dropped, not resolved against each other: "a/..\0/b" is first cut to "a/..", then
  // ".." loses its dots and vanishes, which leaves "a" and not an empty path. The explicit lengths
  // of 7 keep the bytes behind the NUL in the input.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"..\\..\\x.\\y", "x/y"},
      {"/2020/img.jpg", "2020/img.jpg"},
      {"a /b. . /c..", "a/b/c"},
      {"../../etc/passwd", "etc/passwd"},
      {"a/./b//c", "a/b/c"},
      {".hidden/f", ".hidden/f"},
      {"...", ""},
      {"/", ""},
      {"", ""},
      // The system reads a path only up to a NUL byte: what follows must not hide a ".." before it.
      {std::string("../..\0x", 7), ""},
      {std::string("a/..\0/b", 7), "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizePathForOS(c.in), c.want) << c.in;
  }
}

TEST_F(ZipReaderTest, ArchivePathsOpenTheNamedMember) {
  struct Case {
    std::string path;
    std::string member;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {album + "/2020/img.jpg", "2020/img.jpg", img},
      {dir.Join("./album.zip//2020/./img.jpg"), "2020/img.jpg", img},
      {album + "/2020/deep/nested/note.txt", "2020/deep/nested/note.txt", note},
      // Names without the UTF-8 mark are compared as stored, not converted.
      {album + "/caf\x82.jpg", "caf\x82.jpg", AsBytes("code page 437")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = NewZipFileReader(c.path);
    ASSERT_OK(r);
    EXPECT_EQ((*r)->FilePath(), c.member);
    // The second case spells the archive with "./" and "//", but ZipPath gives the cleaned path,
    // so one value fits all cases.
    EXPECT_EQ((*r)->ZipPath(), album);
    // The size must be known before a single byte has been read.
    EXPECT_EQ((*r)->Size(), static_cast<int64_t>(c.bytes.size()));
    auto got = readAll(**r);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.bytes);
    // Closed by hand, because the destructor would drop an error.
    EXPECT_OK((*r)->Close());
  }
}

TEST_F(ZipReaderTest, FailuresCloseTheArchiveAndKeepTheirTexts) {
  // "win\name.jpg" is stored with its backslash, but the lookup asks for "win/name.jpg" and finds
  // nothing. "2020" fails because the folder entry is stored as "2020/", and "IMG.jpg" because
  // letter case counts inside an archive. An archive that does not exist fails in the split, so
  // its text is "invalid file path" and not an open error.
  struct Case {
    std::string path;
    std::string error;  // a prefix when it ends in "*"
    ErrorKind kind = ErrorKind::None;
  } cases[] = {
      {dir.Join("photo.jpg"), "invalid file path: " + dir.Join("photo.jpg")},
      {album + "/win\\name.jpg", "file win/name.jpg not found in zip"},
      {album, "invalid file path: " + album},
      {album + "/", "invalid file path: " + album + "/"},
      {album + "/2020", "file 2020 not found in zip"},
      {album + "/2020/IMG.jpg", "file 2020/IMG.jpg not found in zip"},
      {album + "/caf\u00e9.jpg", "file caf\u00e9.jpg not found in zip"},
      {dir.Join("missing.zip/a.jpg"), "invalid file path: " + dir.Join("missing.zip/a.jpg")},
      {dir.Join("b.zipper/b.jpg"), "invalid file path: " + dir.Join("b.zipper/b.jpg")},
      {dir.Join("folder.zip/a.jpg"), "invalid file path: " + dir.Join("folder.zip/a.jpg")},
      {dir.Join("fake.zip/a.jpg"), "zip " + dir.Join("fake.zip") + ": Not a zip archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = NewZipFileReader(c.path);
    ASSERT_FALSE(r);
    if (c.error.ends_with('*')) {
      EXPECT_THAT(r.error().Text(), ::testing::StartsWith(c.error.substr(0, c.error.size() - 1)));
    } else {
      EXPECT_EQ(r.error().Text(), c.error);
    }
    // Each case leaves kind at None, so none of these errors may count as a file that does not
    // exist.
    EXPECT_EQ(Is(r.error(), ErrorKind::NotExist), c.kind == ErrorKind::NotExist);
    // Comparing inside the loop ties a leaked descriptor to the case that caused it.
    EXPECT_EQ(sorted(OpenDescriptors()), baseline);
  }
}

TEST_F(ZipReaderTest, ResetStartsAgainAndCloseFreesEverything) {
  auto r = NewZipFileReader(album + "/2020/deep/nested/note.txt");
  ASSERT_OK(r);
  EXPECT_EQ(dynamic_cast<ReadSeeker*>(r->get()), nullptr) << "a zip member cannot seek";
  std::vector<uint8_t> head(1000);
  ASSERT_OK(ReadFull(**r, head));
  EXPECT_TRUE(std::equal(head.begin(), head.end(), note.begin()));
  // The first round resets a stream that stopped after 1000 of 70000 bytes, the second one that
  // was read to its end.
  for (int round = 0; round < 2; ++round) {
    ASSERT_OK((*r)->Reset());
    auto all = readAll(**r);
    ASSERT_OK(all);
    EXPECT_EQ(*all, note);
  }
  EXPECT_NE(sorted(OpenDescriptors()), baseline) << "the archive is open while the reader is";
  EXPECT_OK((*r)->Close());
  EXPECT_EQ(sorted(OpenDescriptors()), baseline);
  // Neither a stream nor an open archive is left, so closing again has nothing to do and reports
  // success.
  EXPECT_OK((*r)->Close());
  EXPECT_OK((*r)->Release());
  // A closed reader has to fail here: a count of 0 would look like the normal end of a member.
  EXPECT_FALSE((*r)->Read(head));
  // The archive is gone, so the member cannot be found again; the reader stays without a stream.
  Error err = (*r)->Reset();
  EXPECT_EQ(err.Text(), "file 2020/deep/nested/note.txt not found in zip during reset");
  EXPECT_FALSE((*r)->Read(head));
}

TEST_F(ZipReaderTest, ReleaseAndDestructionCloseTheArchive) {
  {
    auto r = NewZipFileReader(album + "/2020/img.jpg");
    ASSERT_OK(r);
    // Release closes the archive while r still exists; the second block leaves the same work to
    // the destructor.
    EXPECT_OK((*r)->Release());
    EXPECT_EQ(sorted(OpenDescriptors()), baseline);
  }
  {
    auto r = NewZipFileReader(album + "/2020/img.jpg");
    ASSERT_OK(r);
  }
  EXPECT_EQ(sorted(OpenDescriptors()), baseline);
}

TEST_F(ZipReaderTest, ALargeMemberIsStreamed) {
  auto r = NewZipFileReader(album + "/big.bin");
  ASSERT_OK(r);
  EXPECT_EQ((*r)->Size(), int64_t{3} << 20);
  // A small read returns without inflating the whole member.
  uint8_t buf[16];
  auto n = (*r)->Read(buf);
  ASSERT_OK(n);
  // A read may return fewer bytes than the buffer holds, so only the upper bound is fixed.
  EXPECT_LE(*n, sizeof buf);
  // The reset comes after a few bytes only; the full comparison below shows that none of them are
  // lost or repeated.
  ASSERT_OK((*r)->Reset());
  auto all = readAll(**r);
  ASSERT_OK(all);
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of data.
  EXPECT_TRUE(*all == big);
  EXPECT_OK((*r)->Close());
}

// An archive whose central directory gives a stored member a smaller size than its data: libzip
// would read the data to the compressed size. The reader stops at the size and fails there, so
// that nothing reads more than Size() promised; a member that holds exactly its size reads whole.
TEST_F(ZipReaderTest, AMemberNeverReadsPastItsSize) {
  const std::string path = dir.Join("sizes.zip");
  const std::vector<uint8_t> data = Pattern(100, 5);
  zip_testing::WriteZip(path, {{"a.bin", data}, {"b.bin", data}});
  std::vector<uint8_t> bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The first central directory entry ("PK\1\2") is a.bin's; its uncompressed size is at 24.
  const std::string central("PK\1\2");
  auto at = std::search(bytes.begin(), bytes.end(), central.begin(), central.end());
  ASSERT_NE(at, bytes.end());
  // The signature is searched for because the directory's position depends on the members written
  // before it.
  const size_t size = static_cast<size_t>(at - bytes.begin()) + 24;
  // The size is a four byte little-endian number, so 100, 0, 0, 0 becomes 10, 0, 0, 0. The
  // compressed size has a field of its own and stays at 100, which makes the two disagree.
  bytes[size] = 10;
  bytes[size + 1] = bytes[size + 2] = bytes[size + 3] = 0;
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // archive is read again.
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                static_cast<std::streamsize>(bytes.size()));

  auto a = NewZipFileReader(path + "/a.bin");
  ASSERT_OK(a);
  EXPECT_EQ((*a)->Size(), 10);
  // Once the 10 bytes are out, the next Read probes for one more, finds it and fails, so readAll
  // returns the error and not the bytes.
  auto all = readAll(**a);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Text(), "zip a.bin: member holds more than its 10 bytes");
  // Reset sets the count of bytes handed out back to zero. The 64 byte buffer has room for more
  // than the member's size, yet exactly the first 10 bytes may arrive.
  ASSERT_OK((*a)->Reset());
  uint8_t buf[64];
  auto n = (*a)->Read(buf);
  ASSERT_OK(n);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + *n), std::vector<uint8_t>(data.begin(), data.begin() + 10));
  (void)(*a)->Close();

  // b.bin was not patched: its 100 bytes match its size, so the probe at the end finds nothing and
  // the read ends normally.
  auto b = NewZipFileReader(path + "/b.bin");
  ASSERT_OK(b);
  auto whole = readAll(**b);
  ASSERT_OK(whole);
  EXPECT_TRUE(*whole == data);
  EXPECT_OK((*b)->Close());
}

TEST_F(ZipReaderTest, ReadersOverAnOpenArchiveLeaveItOpen) {
  auto archive = ZipArchive::Open(album);
  ASSERT_OK(archive);
  // All five spellings reach the same stored name: a leading "/" is dropped, "\" becomes "/", and
  // "./", "//" and "x/.." disappear in the cleaning.
  for (std::string member : {"2020/img.jpg", "/2020/img.jpg", "2020\\img.jpg", "./2020//img.jpg", "x/../2020/img.jpg"}) {
    SCOPED_TRACE(member);
    auto r = NewZipFileReaderFromZipReader(*archive, member);
    ASSERT_OK(r);
    EXPECT_EQ((*r)->FilePath(), "2020/img.jpg");
    EXPECT_EQ((*r)->ZipPath(), "");
    auto got = readAll(**r);
    ASSERT_OK(got);
    EXPECT_EQ(*got, img);
    // The archive belongs to the caller and is still open, so a member that was read to its end
    // can be found and opened again.
    ASSERT_OK((*r)->Reset());
    got = readAll(**r);
    ASSERT_OK(got);
    EXPECT_EQ(*got, img);
    EXPECT_OK((*r)->Close());
    EXPECT_TRUE((*archive)->IsOpen());
  }
  // The first four name nothing once cleaned and fail before any lookup. Their error shows the
  // path as it was given, "a/.." for instance, and not its cleaned form.
  struct Case {
    std::string member, error;
  } failures[] = {
      {"", "invalid file path: "},
      {".", "invalid file path: ."},
      {"/", "invalid file path: /"},
      {"a/..", "invalid file path: a/.."},
      {"2020/missing.jpg", "file 2020/missing.jpg not found in zip"},
  };
  for (const Case& c : failures) {
    auto r = NewZipFileReaderFromZipReader(*archive, c.member);
    ASSERT_FALSE(r) << c.member;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // The members as stored, folders marked, raw names kept.
  std::vector<std::string> listed;
  // The names are copied into strings, because an entry's view is valid only while the archive is
  // open.
  for (const ZipArchive::Entry& e : (*archive)->Entries()) listed.push_back(std::string(e.name) + (e.folder ? " (folder)" : ""));
  EXPECT_EQ(listed, (std::vector<std::string>{"2020/ (folder)", "2020/img.jpg", "2020/deep/nested/note.txt",
                                              "win\\name.jpg", "big.bin", "../../evil.jpg", "...", "caf\x82.jpg"}));
  auto nil = NewZipFileReaderFromZipReader(nullptr, "2020/img.jpg");
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "zip reader is nil");
  EXPECT_TRUE((*archive)->IsOpen());
  EXPECT_OK((*archive)->Close());
  EXPECT_FALSE((*archive)->IsOpen());
  // A closed archive lists nothing, as its names were freed with it.
  EXPECT_TRUE((*archive)->Entries().empty());
  EXPECT_OK((*archive)->Close());
}

TEST_F(ZipReaderTest, AnArchiveWithOpenMembersStaysOpen) {
  auto archive = ZipArchive::Open(album);
  ASSERT_OK(archive);
  auto r = NewZipFileReaderFromZipReader(*archive, "2020/img.jpg");
  ASSERT_OK(r);
  Error err = (*archive)->Close();
  EXPECT_EQ(err.Text(), "zip " + album + ": 1 member still open");
  EXPECT_TRUE((*archive)->IsOpen());
  // The refused Close must leave the stream as it was, so the member is still read in full
  // afterwards.
  auto got = readAll(**r);
  ASSERT_OK(got);
  EXPECT_EQ(*got, img);
  // The order matters: the reader's Close brings the count of open members to zero, and only then
  // can the archive close.
  EXPECT_OK((*r)->Close());
  EXPECT_OK((*archive)->Close());
  EXPECT_FALSE((*archive)->IsOpen());
}

TEST_F(ZipReaderTest, UnzippedPathOfAPlainFileTouchesNothing) {
  const std::string folder = dir.Join("cache");
  // Where the file system tells upper from lower case, ALBUM.ZIP does not exist. Its suffix would
  // pass, but stat fails, so the path counts as a plain file.
  for (std::string path : {dir.Join("photo.jpg"), std::string("relative/x.jpg"), dir.Join("ALBUM.ZIP/a"),
                           dir.Join("missing.zip/a.jpg"), dir.Join("folder.zip/a.jpg")}) {
    UnzippedPath u = GetUnzippedPath(path, folder);
    EXPECT_OK(u.Err);
    EXPECT_EQ(u.Path, path);
    EXPECT_FALSE(u.IsArchive);
  }
  // Even the target folder is made only when there is a member to extract.
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ZipReaderTest, UnzippedPathExtractsAPrivateCopy) {
  const std::string folder = dir.Join("cache");
  // In the last case the split sees `..\..\evil.jpg` as one element, because "\" separates nothing
  // there. The lookup turns it into "../../evil.jpg", the stored name, while the target loses both
  // ".." elements and becomes "evil.jpg". Written with "/", the dots would have been resolved
  // before the split.
  struct Case {
    std::string path, target;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {album + "/2020/deep/nested/note.txt", folder + "/2020/deep/nested/note.txt", note},
      {album + "/2020/img.jpg", folder + "/2020/img.jpg", img},
      // A stored name that climbs is found through the backslash form and still lands inside.
      {album + "/..\\..\\evil.jpg", folder + "/evil.jpg", AsBytes("climber")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    UnzippedPath u = GetUnzippedPath(c.path, folder);
    ASSERT_OK(u.Err);
    EXPECT_TRUE(u.IsArchive);
    EXPECT_EQ(u.Path, c.target);
    auto got = ReadFile(u.Path);
    ASSERT_OK(got);
    EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), c.bytes);
    EXPECT_EQ(modeOf(u.Path), 0600u);
    // The archive must be closed again by the time the path is returned.
    EXPECT_EQ(sorted(OpenDescriptors()), baseline);
  }
  // Each level created on the way is checked, not just the innermost folder.
  for (std::string f : {folder, folder + "/2020", folder + "/2020/deep", folder + "/2020/deep/nested"}) {
    EXPECT_EQ(modeOf(f), 0700u) << f;
  }
  // A second extraction replaces the copy; no temporary file stays beside it.
  std::ofstream(folder + "/2020/img.jpg") << "stale";
  UnzippedPath again = GetUnzippedPath(album + "/2020/img.jpg", folder);
  ASSERT_OK(again.Err);
  auto got = ReadFile(again.Path);
  ASSERT_OK(got);
  EXPECT_EQ(*got, "jpeg bytes of 2020");
  EXPECT_THAT(filesUnder(folder), ::testing::ElementsAre("2020", "2020/deep", "2020/deep/nested", "2020/deep/nested/note.txt",
                                                         "2020/img.jpg", "evil.jpg"));
}

TEST_F(ZipReaderTest, UnzippedPathFailures) {
  const std::string folder = dir.Join("cache");
  std::ofstream(dir.Join("blocker")) << "a file where a folder should be";
  // "..." is a real member, so it opens; the failure comes from its name, of which nothing remains
  // after sanitising. In the last case the target is already known when mkdir fails, so Path is
  // filled although no file exists there.
  struct Case {
    std::string path, folder;
    std::string wantPath, error;
  } cases[] = {
      {album + "/nope.jpg", folder, "", "file nope.jpg not found in zip"},
      {album + "/...", folder, "", "invalid file path: " + album + "/..."},
      {album + "/2020/img.jpg", dir.Join("blocker"), dir.Join("blocker/2020/img.jpg"),
       "mkdir " + dir.Join("blocker") + ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    UnzippedPath u = GetUnzippedPath(c.path, c.folder);
    EXPECT_TRUE(u.IsArchive);
    EXPECT_EQ(u.Path, c.wantPath);
    EXPECT_EQ(u.Err.Text(), c.error);
    EXPECT_EQ(sorted(OpenDescriptors()), baseline);
  }
  // The two cases that use this folder fail before any folder is created.
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ZipReaderTest, AFailedCopyLeavesNoFileBehind) {
  // Damage the stored member's bytes in place: the stream ends with a checksum error.
  const std::string damaged = dir.Join("damaged.zip");
  const std::vector<uint8_t> payload = Pattern(50000, 9);
  zip_testing::WriteZip(damaged, {{"v/clip.mp4", payload}});
  auto raw = ReadFile(damaged);
  ASSERT_OK(raw);
  std::string bytes = *raw;
  // 64 bytes of the payload, from position 100 on, locate the data whatever the header's length.
  // This works only while the member is stored uncompressed; otherwise the search fails and the
  // assertion stops the test.
  size_t at = bytes.find(std::string(payload.begin() + 100, payload.begin() + 164));
  ASSERT_NE(at, std::string::npos);
  // XOR with a value other than zero is certain to change the byte. Sizes and headers stay intact,
  // so the archive opens and the copy begins; only the checksum at the end reveals the damage.
  bytes[at + 10] ^= 0x5a;
  ASSERT_OK(WriteFileAtomic(damaged, bytes));

  const std::string folder = dir.Join("cache");
  UnzippedPath u = GetUnzippedPath(damaged + "/v/clip.mp4", folder);
  EXPECT_TRUE(u.IsArchive);
  EXPECT_EQ(u.Path, folder + "/v/clip.mp4");
  EXPECT_EQ(u.Err.Text(), "zip v/clip.mp4: CRC error");
  // The folder v is made before the copy starts and remains. Neither the target nor a temporary
  // file may be beside it.
  EXPECT_THAT(filesUnder(folder), ::testing::ElementsAre("v"));
}

}  // namespace
}  // namespace orvanta::platform
