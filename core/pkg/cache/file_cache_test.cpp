/*
 * Runs the file cache against real files in a temporary folder and checks what is on disk
 * afterwards: names, contents, permissions and leftovers. The first test only turns keys into
 * paths and touches no folder; the others share a fixture that opens a new cache per test. They
 * store, move, delete, sweep and clear entries through the public calls, then list the affected
 * folders. Because the lists are compared whole, a forgotten temporary file fails a test just as a
 * lost entry does. Several tests plant files behind the cache's back to set up states that its own
 * calls would not leave.
 */
#include "cache/file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/cache_testing.h"
#include "utils/bytes_testing.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::cache {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;
using bytes_testing::AsBytes;
using bytes_testing::ChunkReader;
using cache_testing::FilesIn;
using cache_testing::Immutable;
using cache_testing::ModeOf;
using cache_testing::WriteFileOrDie;
using temp_dir_testing::TempDir;

TEST(CacheKeyTest, KeysAndTheirPaths) {
  // Built with the constructor, not NewFileSystemCache, which would try to make folders under
  // /data. Only strings are compared here, so the path need not exist.
  FileSystemCache c("/data/cache");
  struct Case {
    Key key;
    std::string path;
    // The key's own Extension, without the dot and checked apart from the path. Only the part
    // after the last dot counts, so archive.tar.gz gives "gz", and a dot in a folder name gives
    // nothing.
    std::string extension;
  } cases[] = {
      {NewPhotoRepKey("250h", 7), "/data/cache/250h/000007.webp", "webp"},
      {NewPhotoRepKey("150sq", 1234567), "/data/cache/150sq/1234567.webp", "webp"},
      {NewPhotoRepKey("1920le", 3), "/data/cache/1920le/000003.webp", "webp"},
      {NewPhotoRepKey("orig", 3), "/data/cache/orig/000003/original.webp", "webp"},
      {NewPhotoRepKey("live_orig", 3), "/data/cache/live_orig/000003.mp4", "mp4"},
      {NewPhotoRepKey("live_web", 3), "/data/cache/live_web/000003.mp4", "mp4"},
      {NewVideoChunkKey(1234567, 3), "/data/cache/chunk/1234567_0003.m4s", "m4s"},
      {NewVideoChunkKey(8, 12345), "/data/cache/chunk/000008_12345.m4s", "m4s"},
      {NewPlaylistKey(8), "/data/cache/playlist/000008.m3u8", "m3u8"},
      {NewVideoPreviewOrigKey(8), "/data/cache/orig/000008/preview.webp", "webp"},
      {NewFaceKey(5), "/data/cache/face/000005.jpg", "jpg"},
      {NewOrigKey(12, "IMG_0001.HEIC"), "/data/cache/orig/000012/IMG_0001.HEIC", "HEIC"},
      {NewOrigKey(12, "archive.tar.gz"), "/data/cache/orig/000012/archive.tar.gz", "gz"},
      {NewOrigKey(12, "README"), "/data/cache/orig/000012/README", ""},
      {NewOrigKey(12, ""), "/data/cache/orig/000012/unnamed", ""},
      {NewOrigKey(12, ".."), "/data/cache/orig/000012/unnamed", ""},
      {NewOrigKey(12, "dir.d/photo"), "/data/cache/orig/000012/photo", ""},  // a "/" after the dot
      {NewOrigKey(12, "../../../etc/passwd"), "/data/cache/orig/000012/passwd", ""},
  };
  // References are padded to six digits and parts to four, but longer numbers are not cut: 7
  // becomes 000007 while 1234567 stays whole, and part 12345 keeps its five digits.
  for (const auto& c2 : cases) {
    EXPECT_EQ(c.keyToPath(c2.key), c2.path);
    EXPECT_EQ(c2.key.Extension, c2.extension) << c2.path;
  }
  // The text form is type:reference (part), with -1 for a key that has no part. Error messages of
  // Put carry this form.
  EXPECT_EQ(NewFaceKey(5).String(), "80:5 (-1)");
  EXPECT_EQ(NewVideoChunkKey(9, 2).String(), "50:9 (2)");
  EXPECT_EQ(c.originalDir(NewOrigKey(12, "x.jpg")), "/data/cache/orig/000012");

  // An unknown representation name is thrown as an exception, not returned as an Error, so callers
  // must pass one of the known names.
  try {
    NewPhotoRepKey("4k", 1);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown rep: 4k");
  }
  // The key is filled in by hand because the New...Key functions used above give no type 55. The
  // exception comes from building the path, not from making the key.
  try {
    (void)c.keyToPath(Key{55, 1, -1, "x", ""});
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown prefix for 55");
  }
}

// Each test gets its own temporary folder and a cache opened inside it, so no state passes from
// one test to the next.
class FileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = NewFileSystemCache(root());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences an
    // unset cache.
    ASSERT_OK(c);
    cache = *c;
  }
  // One level below the temporary folder, which leaves room beside the cache for source files that
  // are to be moved in.
  std::string root() const { return dir.Join("cache"); }
  std::string path(const Key& k) const { return cache->keyToPath(k); }

  // Declared before the cache, so it is destroyed after it.
  TempDir dir;
  std::shared_ptr<FileSystemCache> cache;
};

TEST_F(FileCacheTest, StoresWholeFilesPrivately) {
  const Key k = NewPhotoRepKey("250h", 7);
  // Before the store, a missing entry is no failure for these calls: they give false, 0 and an
  // empty path. Reference gives the path regardless.
  EXPECT_FALSE(cache->Has(k));
  EXPECT_EQ(cache->Size(k), 0);
  EXPECT_EQ(cache->GetAsPath(k), "");
  EXPECT_EQ(cache->Reference(k), root() + "/250h/000007.webp");

  ASSERT_OK(PutByteSlice(*cache, AsBytes("thumbnail"), k));
  EXPECT_TRUE(cache->Has(k));
  EXPECT_EQ(cache->Size(k), 9);
  EXPECT_EQ(cache->GetAsPath(k), path(k));
  auto got = GetByteSlice(*cache, k);
  ASSERT_OK(got);
  EXPECT_EQ(*got, AsBytes("thumbnail"));
  EXPECT_EQ(ModeOf(path(k)), 0600u);
  // The empty string stands for the cache folder itself, which must be as private as its
  // sub-folders.
  for (const char* d : {"", "/orig", "/chunk", "/geodata", "/playlist", "/1920le", "/250h", "/150sq"}) {
    EXPECT_EQ(ModeOf(root() + d), 0700u) << d;
  }

  // Folders a store makes are private too; storing again replaces the content.
  const Key face = NewFaceKey(5);
  // "face" is not among the folders made when the cache opens, so the first store has to create it
  // and the second finds it there.
  ASSERT_OK(PutByteSlice(*cache, AsBytes("one"), face));
  ASSERT_OK(PutByteSlice(*cache, AsBytes("two"), face));
  EXPECT_EQ(GetByteSlice(*cache, face).value(), AsBytes("two"));
  EXPECT_EQ(ModeOf(root() + "/face"), 0700u);
  EXPECT_EQ(ModeOf(path(face)), 0600u);
  // A single name after two stores shows that the replacement left no temporary file behind.
  EXPECT_THAT(FilesIn(root() + "/face"), UnorderedElementsAre("000005.jpg"));

  // A missing entry: the file-does-not-exist error, passed through by GetByteSlice.
  const Key missing = NewPhotoRepKey("1920le", 7);
  auto get = cache->Get(missing);
  // A Result is false on failure, whereas a bare Error is true on failure; the checks in these
  // tests read in opposite directions for the two.
  ASSERT_FALSE(get);
  EXPECT_TRUE(Is(get.error(), ErrorKind::NotExist));
  auto bytes = GetByteSlice(*cache, missing);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(Is(bytes.error(), ErrorKind::NotExist));
  EXPECT_EQ(bytes.error().Text(), "open " + path(missing) + ": No such file or directory");
  // Deleting is repeatable: the entry was never stored, yet this succeeds.
  EXPECT_OK(cache->Delete(missing));

  ASSERT_OK(cache->Delete(k));
  EXPECT_FALSE(cache->Has(k));
}

TEST_F(FileCacheTest, StoreGivesTheBytesStoredFromWhereTheReaderStands) {
  // A reader of pieces (larger than one copy buffer), and bytes in memory read from their middle.
  Bytes large(600 * 1024);
  // The value wraps at 256, so i = 37 gives 259 and is stored as 3. The pattern repeats only every
  // 256 bytes, and a piece of 100,000 is no multiple of that, so swapped pieces would show.
  for (size_t i = 0; i < large.size(); i++) large[i] = uint8_t(i * 7);
  const Key k = NewPhotoRepKey("1920le", 8);
  ChunkReader pieces(large, 100'000);
  // 600 * 1024 is 614,400 bytes: six full pieces of 100,000 and a last one of 14,400.
  EXPECT_EQ(cache->Store(k, pieces).value(), int64_t(large.size()));
  EXPECT_EQ(GetByteSlice(*cache, k).value(), large);

  const Bytes bytes = AsBytes("0123456789");
  BytesReader middle(bytes);
  ASSERT_OK(middle.Seek(4, Whence::Start));
  // Store does not rewind: with the reader at 4 of 10 bytes, it stores the remaining 6 and returns
  // that number, not the entry's former size or the reader's full length.
  EXPECT_EQ(cache->Store(k, middle).value(), 6);
  EXPECT_EQ(GetByteSlice(*cache, k).value(), AsBytes("456789"));
  EXPECT_EQ(middle.Remaining(), 0u);
  EXPECT_THAT(FilesIn(root() + "/1920le"), UnorderedElementsAre("000008.webp"));
}

TEST_F(FileCacheTest, InterruptedStoreLeavesNothingUnderTheKey) {
  const Key k = NewPhotoRepKey("1920le", 3);
  ChunkReader broken(AsBytes("partial"), 64, Error("connection reset"));
  Error err = cache->Put(k, broken);
  // The stream's error comes back without a prefix, so callers can still recognise it; only
  // failures to make the folder or the temporary file are wrapped.
  EXPECT_EQ(err.Text(), "connection reset");
  EXPECT_FALSE(cache->Has(k));
  EXPECT_EQ(cache->GetAsPath(k), "");
  // The folder must be empty, not merely lack the key's name, since a partial file under a
  // temporary name would also be a leftover.
  EXPECT_THAT(FilesIn(root() + "/1920le"), ::testing::IsEmpty());

  // A failed store over an existing entry keeps the old one whole.
  ASSERT_OK(PutByteSlice(*cache, AsBytes("old"), k));
  ChunkReader again(AsBytes("new"), 64, Error("connection reset"));
  // True means that an error was returned, so this expects the second store to fail.
  EXPECT_TRUE(cache->Put(k, again));
  EXPECT_EQ(GetByteSlice(*cache, k).value(), AsBytes("old"));
  EXPECT_THAT(FilesIn(root() + "/1920le"), UnorderedElementsAre("000003.webp"));

  // A folder that cannot be made.
  { std::ofstream(root() + "/face") << "x"; }
  // A regular file now occupies the folder's name, so the store fails before it reads any content,
  // and the message names both the key and the folder.
  Error folder = PutByteSlice(*cache, AsBytes("x"), NewFaceKey(1));
  EXPECT_EQ(folder.Text(), "failed to create cache directory for key 80:1 (-1): mkdir " + root() + "/face: Not a directory");
}

TEST_F(FileCacheTest, AnOriginalAndItsStandInReplaceEachOther) {
  const Key own = NewOrigKey(12, "IMG_0001.HEIC");
  const Key standIn = NewPhotoRepKey("orig", 12);
  const Key otherMedium = NewOrigKey(13, "IMG_0002.HEIC");
  ASSERT_OK(PutByteSlice(*cache, AsBytes("heic"), own));
  ASSERT_OK(PutByteSlice(*cache, AsBytes("h2"), otherMedium));
  ASSERT_OK(PutByteSlice(*cache, AsBytes("webp"), standIn));
  // Storing any type 70 key first removes the medium's whole folder, so the original stored
  // earlier under its own name is gone although the two file names differ.
  EXPECT_THAT(FilesIn(root() + "/orig/000012"), UnorderedElementsAre("original.webp"));
  ASSERT_OK(PutByteSlice(*cache, AsBytes("heic"), own));
  EXPECT_THAT(FilesIn(root() + "/orig/000012"), UnorderedElementsAre("IMG_0001.HEIC"));
  EXPECT_EQ(ModeOf(root() + "/orig/000012"), 0700u);

  // Deleting any type-70 key of the medium removes its folder; the other medium stays.
  ASSERT_OK(cache->Delete(NewVideoPreviewOrigKey(12)));
  // The key used names preview.webp, which was never stored here; for type 70 the reference alone
  // decides what is deleted.
  EXPECT_FALSE(fs::exists(root() + "/orig/000012"));
  EXPECT_TRUE(cache->Has(otherMedium));
}

TEST_F(FileCacheTest, AnOriginalWithTheLongestNameAFolderTakesIsStored) {
  // 255 bytes: the longest name a Linux file system takes.
  const std::string name = std::string(251, 'n') + ".jpg";
  const Key k = NewOrigKey(21, name);
  ASSERT_OK(PutByteSlice(*cache, AsBytes("original"), k));
  EXPECT_EQ(GetByteSlice(*cache, k).value(), AsBytes("original"));
  EXPECT_THAT(FilesIn(root() + "/orig/000021"), UnorderedElementsAre(name));
}

TEST_F(FileCacheTest, MovingFilesIn) {
  const Key k = NewPhotoRepKey("1920le", 4);
  // Onto its own path (written there by a tool): registered as it is, made private.
  WriteFileOrDie(path(k), "written in place", 0644);
  // The extra "./" makes source and target differ as text, so they match only once cleaned.
  // Treating this as an ordinary move would be harmful for type 70, where clearing the medium's
  // folder would delete the source too.
  ASSERT_OK(cache->MoveFileIntoCache(root() + "/1920le/./000004.webp", k));
  EXPECT_EQ(GetByteSlice(*cache, k).value(), AsBytes("written in place"));
  EXPECT_EQ(ModeOf(path(k)), 0600u);

  // From elsewhere: replaces what is there and leaves the source gone.
  WriteFileOrDie(dir.Join("work.webp"), "resized", 0644);
  ASSERT_OK(cache->MoveFileIntoCache(dir.Join("work.webp"), k));
  EXPECT_EQ(GetByteSlice(*cache, k).value(), AsBytes("resized"));
  // The source was 0644; a rename keeps a file's mode, so the move has to set 0600 itself.
  EXPECT_EQ(ModeOf(path(k)), 0600u);
  EXPECT_FALSE(fs::exists(dir.Join("work.webp")));

  // A type-70 move clears the medium's folder first; a new folder is made.
  ASSERT_OK(PutByteSlice(*cache, AsBytes("old original"), NewOrigKey(9, "a.jpg")));
  WriteFileOrDie(dir.Join("still.webp"), "preview", 0644);
  ASSERT_OK(cache->MoveFileIntoCache(dir.Join("still.webp"), NewVideoPreviewOrigKey(9)));
  EXPECT_THAT(FilesIn(root() + "/orig/000009"), UnorderedElementsAre("preview.webp"));
  WriteFileOrDie(dir.Join("live.mp4"), "video", 0644);
  ASSERT_OK(cache->MoveFileIntoCache(dir.Join("live.mp4"), NewPhotoRepKey("live_web", 9)));
  // This folder is not made at opening either; the move creates it with the same private mode as a
  // store does.
  EXPECT_EQ(ModeOf(root() + "/live_web"), 0700u);

  Error missing = cache->MoveFileIntoCache(dir.Join("nothing.webp"), k);
  EXPECT_THAT(missing.Text(), HasSubstr(dir.Join("nothing.webp") + ": No such file or directory"));
  // The failed move did not touch the entry already under this key.
  EXPECT_EQ(GetByteSlice(*cache, k).value(), AsBytes("resized"));
}

TEST_F(FileCacheTest, DeletingAllPartsOfOneMedium) {
  for (int part : {0, 1, 12345}) ASSERT_OK(PutByteSlice(*cache, AsBytes("seg"), NewVideoChunkKey(123456, part)));
  ASSERT_OK(PutByteSlice(*cache, AsBytes("seg"), NewVideoChunkKey(1234567, 0)));  // a longer id, same start
  ASSERT_OK(PutByteSlice(*cache, AsBytes("seg"), NewVideoChunkKey(12, 0)));
  WriteFileOrDie(root() + "/chunk/123456_0000.m4s.bak", "x", 0600);
  WriteFileOrDie(root() + "/chunk/123456_x.m4s", "x", 0600);

  // The part number in the key does not matter: passing part 1 also removes parts 0 and 12345.
  ASSERT_OK(cache->DeleteAllParts(NewVideoChunkKey(123456, 1)));
  // Each survivor guards one edge of the match: a longer reference that begins with the same
  // digits, another reference, text after the extension, and a part that is not a number.
  EXPECT_THAT(FilesIn(root() + "/chunk"),
              UnorderedElementsAre("1234567_0000.m4s", "000012_0000.m4s", "123456_0000.m4s.bak", "123456_x.m4s"));
  EXPECT_OK(cache->DeleteAllParts(NewVideoChunkKey(99, 0)));  // nothing to delete
  fs::remove_all(root() + "/chunk");
  EXPECT_OK(cache->DeleteAllParts(NewVideoChunkKey(12, 0)));  // no folder
}

TEST_F(FileCacheTest, InitRemovesLooseFilesInOrigAndKeepsItemFolders) {
  ASSERT_OK(PutByteSlice(*cache, AsBytes("o"), NewOrigKey(1, "a.jpg")));
  WriteFileOrDie(root() + "/orig/stray.jpg", "x", 0600);
  // The link points to a folder, so a check that follows links would take it for a medium's folder
  // and keep it.
  fs::create_symlink(root() + "/orig/000001", root() + "/orig/link");
  fs::remove_all(root() + "/250h");
  ASSERT_OK(InitCacheDirectories(root()));
  EXPECT_THAT(FilesIn(root() + "/orig"), UnorderedElementsAre("000001"));
  // Removing the link must not reach through it: the original in the folder it pointed to is still
  // there.
  EXPECT_TRUE(cache->Has(NewOrigKey(1, "a.jpg")));
  EXPECT_EQ(ModeOf(root() + "/250h"), 0700u);

  { std::ofstream(dir.Join("file")) << "x"; }
  // The parent of the requested folder is a regular file. Parents are made first, so the error
  // names "file" and not "file/cache".
  auto bad = NewFileSystemCache(dir.Join("file/cache"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "failed to create cache directory: mkdir " + dir.Join("file") + ": Not a directory");
}

TEST_F(FileCacheTest, OpeningRemovesStaleTemporaryFilesOfInterruptedStores) {
  // As a process killed while storing leaves them: the cache's, the provider's, the resizer's.
  const std::vector<std::string> stale = {root() + "/250h/.tmp-000007.webp.a1b2c3",
                                          root() + "/live_web/.tmp-000003-x1y2z3.mp4",
                                          root() + "/orig/000012/.tmp-IMG_0001.HEIC.q9w8e7",
                                          root() + "/150sq/.tmp-resize-k3j4h5.webp",
                                          // killed a moment ago: nothing of this process stores yet
                                          root() + "/250h/.tmp-000008.webp.fresh1"};
  // Files the sweep must leave: finished entries, and ".tmp-" names in places that no key names,
  // namely another sub-folder and the cache folder itself.
  const std::vector<std::string> kept = {root() + "/250h/000007.webp", root() + "/orig/000012/IMG_0001.HEIC",
                                         root() + "/u2/.tmp-location.pb", root() + "/.tmp-elsewhere"};
  // Access time and modification time, in that order, both 172,800 seconds back.
  const struct timespec twoDaysAgo[2] = {{::time(nullptr) - 2 * 86400, 0}, {::time(nullptr) - 2 * 86400, 0}};
  for (const std::string& p : stale) {
    WriteFileOrDie(p, "partial", 0600);
    // This one keeps its current time, which proves that the sweep goes by name and folder and not
    // by age.
    if (!p.ends_with("fresh1")) {
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), twoDaysAgo, 0), 0) << p;
    }
  }
  for (const std::string& p : kept) {
    WriteFileOrDie(p, "x", 0600);
    // The kept files are made just as old, so their survival cannot be put down to being recent.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), twoDaysAgo, 0), 0) << p;
  }
  // Opens a second cache on the fixture's folder, because the sweep runs at opening and the one in
  // SetUp ran before these files existed.
  ASSERT_OK(NewFileSystemCache(root()));
  for (const std::string& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const std::string& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(FileCacheTest, ClearAllKeepsTheLogFileAndThePendingCrashReports) {
  ASSERT_OK(PutByteSlice(*cache, AsBytes("t"), NewPhotoRepKey("250h", 1)));
  ASSERT_OK(PutByteSlice(*cache, AsBytes("f"), NewFaceKey(1)));
  WriteFileOrDie(root() + "/u2/location.pb", "tile", 0644);
  WriteFileOrDie(root() + "/crash_logs/1_a.log", "{}", 0600);
  WriteFileOrDie(root() + "/log.txt", "session log", 0644);
  ASSERT_OK(cache->ClearAll());
  // "face" and "u2" are gone for good, while the standard folders are back. A folder outside that
  // set returns only when something is stored in it.
  EXPECT_THAT(FilesIn(root()), UnorderedElementsAre("log.txt", "crash_logs", "orig", "chunk", "geodata", "playlist",
                                                   "1920le", "250h", "150sq"));
  // The content is compared as well, since a log file deleted and made anew would pass the check
  // of names.
  EXPECT_EQ(ReadFile(root() + "/log.txt").value(), "session log");
  EXPECT_THAT(FilesIn(root() + "/crash_logs"), UnorderedElementsAre("1_a.log"));
  EXPECT_EQ(ReadFile(root() + "/crash_logs/1_a.log").value(), "{}");
  EXPECT_THAT(FilesIn(root() + "/250h"), ::testing::IsEmpty());

  // A cache folder that is gone is made again.
  fs::remove_all(root());
  // A missing cache folder counts as already empty, so clearing succeeds and goes on to make the
  // folders.
  ASSERT_OK(cache->ClearAll());
  EXPECT_EQ(ModeOf(root() + "/orig"), 0700u);
}

TEST_F(FileCacheTest, ClearAllStopsAtAnEntryThatCannotBeRemoved) {
  WriteFileOrDie(root() + "/u2/location.pb", "tile", 0644);
  // An immutable file cannot be unlinked even by its owner, which makes removing its folder fail
  // while the rest can still be deleted.
  Immutable pinned(root() + "/u2/location.pb");
  // Setting that mark needs privileges and a file system that supports it, so the test is skipped
  // where either is lacking.
  if (!pinned.ok()) GTEST_SKIP() << "cannot mark a file immutable here";
  Error err = cache->ClearAll();
  // The error names the entry directly below the cache folder, not the pinned file inside it.
  EXPECT_THAT(err.Text(), HasSubstr("remove " + root() + "/u2: Operation not permitted"));
  EXPECT_TRUE(fs::exists(root() + "/u2/location.pb"));
  // Every other entry went, and the sub-folders were not made again.
  EXPECT_THAT(FilesIn(root()), UnorderedElementsAre("u2"));
}

}  // namespace
}  // namespace orvanta::cache
