/*
 * Tests the folder scan against real files in a temporary folder: the text and path helpers by
 * fixed examples, the bare walk through WalkTest, and DesktopPlatform's scan, rescan and lookup
 * through DesktopScanTest. Tree sets modification times by hand, but birth and status-change times
 * come from the kernel, so tests that turn on those read them back with statx or wait for the file
 * clock. In DesktopScanTest a map in memory plays the library: a scan loads stamps from it, hands
 * items to a callback and stores stamps back, and a second scan then shows what was remembered.
 */
#include "platform/scan.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/desktop_platform.h"
#include "platform/protobuf/platform.pb.h"
#include "utils/context.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/fs_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"
#include "viewmodels/dto/local_media.pb.h"

namespace orvanta::platform {
namespace {

using fs_testing::AsPlainUser;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using temp_dir_testing::TempDir;

// The last argument of Date is the zone offset in seconds, so 0 means UTC; the Berlin times below
// pass 7200 instead, which turns 10:00 into 08:00 UTC.
Time utc(int year, int month, int day, int hour, int minute, int second, int64_t nsec = 0) {
  return Time::Date(year, month, day, hour, minute, second, nsec, 0);
}

// Birth, modification and status-change times of a file.
struct statx statxOf(const std::string& path) {
  // Zeroed first, so a time the file system does not report stays at the epoch instead of holding
  // garbage.
  struct statx sx {};
  // Birth time is not part of the basic set and has to be asked for with STATX_BTIME. A symbolic
  // link is read as itself, not as its target.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    throw std::runtime_error("statx " + path);
  }
  return sx;
}

// The nanoseconds go into the date and the seconds are added after, which also holds before 1970:
// tv_sec -1 with tv_nsec 1 gives 1969-12-31T23:59:59.000000001Z.
Time timeOf(const struct statx_timestamp& ts) { return utc(1970, 1, 1, 0, 0, 0, ts.tv_nsec).AddSeconds(ts.tv_sec); }

// A folder tree in a temporary folder; files get their modification times with utimensat.
class Tree {
 public:
  // Only forms the path; nothing has to exist there, so tests also use it to name missing folders
  // such as "gone".
  std::string Path(std::string_view rel = "") const { return rel.empty() ? root.Path().string() : root.Join(rel); }

  // Creates the parent folders as needed. Writing to an existing path truncates that same file, so
  // its birth time stays while its modification and status-change times move. The stream is a
  // temporary, closed at the end of its statement, so the content is on file before a caller goes
  // on to set times.
  std::string Write(std::string_view rel, std::string_view content = "data") {
    std::string path = Path(rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // The content must be written before the time is set, since writing would move the modification
  // time to now again.
  std::string Write(std::string_view rel, const Time& modified) {
    std::string path = Write(rel);
    SetModified(path, modified);
    return path;
  }
  // Sets access and modification time alike. The status-change time cannot be chosen: this very
  // call moves it to now, so a file dated 2001 here still counts as changed today for a walk that
  // is given a cutoff.
  static void SetModified(const std::string& path, const Time& t) {
    struct timespec times[2] = {{t.Unix(), t.Nanosecond()}, {t.Unix(), t.Nanosecond()}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("utimensat");
  }

  // Waits until the file system's clock, which runs coarser than Time::Now, has passed t, so that
  // a change made afterwards is stamped strictly after t.
  void WaitForFileClockAfter(const Time& t) {
    // The probe lies beside the folders the tests scan, not in them, so it does not turn up in a
    // listing.
    const std::string probe = root.Join(".clock-probe");
    // A safety net: the scans' cutoff margin makes some tests wait a few seconds.
    for (int i = 0; i < 20000; i++) {
      Write(".clock-probe");
      // Each round rewrites the probe to get a fresh stamp and compares strictly: a stamp equal to
      // t is not enough, because a file stamped exactly at the cutoff could not be told from one
      // made before it.
      if (timeOf(statxOf(probe).stx_ctime).After(t)) {
        std::filesystem::remove(probe);
        return;
      }
      // With 20000 rounds of at least 1 ms each, the loop gives the clock 20 seconds or more
      // before it fails the test by throwing.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("file clock did not advance");
  }

  TempDir root{"orvanta-scan"};
};

// An item as the desktop fills it.
LocalMediaItem want(std::string reference, int type, std::string name, std::string collection = "",
                    std::string dateAdded = "", int64_t size = 0) {
  // Type is 0 for a photo, 1 for a video and -1 for an unsupported extension. Tests of the walk
  // leave size at 0 although their files hold bytes; only the single-file lookup is expected to
  // fill it.
  LocalMediaItem item;
  item.LocalReference = std::move(reference);
  item.Type = type;
  item.Name = std::move(name);
  item.Collection = std::move(collection);
  item.DateAdded = std::move(dateAdded);
  item.Size = size;
  return item;
}

// Keeps the order of the items, so comparing the result with ElementsAre checks the sorting as
// well as the selection.
std::vector<std::string> referencesOf(const std::vector<LocalMediaItem>& items) {
  std::vector<std::string> out;
  for (const LocalMediaItem& i : items) out.push_back(i.LocalReference);
  return out;
}

TEST(ScanTimeTextTest, UTCWithShortestFractionOrNone) {
  const Time berlin = Time::Date(2024, 5, 1, 10, 0, 0, 500'000'000, 7200);
  EXPECT_EQ(ScanTimeText(berlin), "2024-05-01T08:00:00.5Z");
  EXPECT_EQ(ScanTimeText(Time::Date(2024, 5, 1, 10, 0, 0, 0, 7200)), "2024-05-01T08:00:00Z");
  EXPECT_EQ(ScanTimeText(utc(2024, 5, 1, 8, 0, 0, 123456789)), "2024-05-01T08:00:00.123456789Z");
  EXPECT_EQ(ScanTimeText(utc(1969, 12, 31, 23, 59, 59, 1)), "1969-12-31T23:59:59.000000001Z");
  // Ten nanoseconds are 000000010 in nine digits; dropping the trailing zero leaves the eight
  // digits 00000001, while the leading zeros have to stay.
  EXPECT_EQ(ScanTimeText(utc(2000, 2, 29, 12, 0, 0, 10)), "2000-02-29T12:00:00.00000001Z");
  EXPECT_EQ(ScanTimeText(Time()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(ScanTimeText(utc(2024, 12, 31, 23, 59, 59, 0)), "2024-12-31T23:59:59Z");
  // A year of five digits no longer fits the fixed-width form, so the test asks only for agreement
  // with the general formatter.
  EXPECT_EQ(ScanTimeText(utc(10000, 1, 1, 0, 0, 0, 5)), utc(10000, 1, 1, 0, 0, 0, 5).RFC3339());
  EXPECT_EQ(LookupTimeText(berlin), "2024-05-01T08:00:00Z");
  EXPECT_EQ(LookupTimeText(utc(1960, 7, 4, 1, 2, 3, 4)), "1960-07-04T01:02:03Z");
  // The lookup text cuts the fraction off and does not round: one nanosecond before the year 2000
  // still reads 1999-12-31T23:59:59Z.
  EXPECT_EQ(LookupTimeText(utc(1999, 12, 31, 23, 59, 59, 999'999'999)), "1999-12-31T23:59:59Z");
}

// The order of the steps shows in the odd rows. In "a b/ c " the spaces are trimmed only at the
// ends of the whole text, so the one after the separator stays: "a b||| c". "..y" is a folder name
// and not a step upwards, so it gives "y" once its dots are gone. "/sx/y" shares only letters with
// "/s", not a path element, and gives nothing.
TEST(ExtractCollectionTest, Table) {
  struct Case {
    const char* file;
    const char* folder;
    const char* want;
  } cases[] = {
      {"/s/a.jpg", "/s", ""},
      {"/s/2024/Summer/a.jpg", "/s", "2024|||Summer"},
      {"/s/Trip.2019/a.jpg", "/s", "Trip2019"},
      {"/s/.hidden/a.jpg", "/s", "hidden"},
      {"/s/a/.b/x.jpg", "/s", "a|||b"},
      {"/s/ Beach  /x.jpg", "/s", "Beach"},
      {"/s/a b/ c /x.jpg", "/s", "a b||| c"},
      {"/s/back\\slash/x.jpg", "/s", "back|||slash"},
      {"/s/\\lead/x.jpg", "/s", "lead"},
      {"/s//2024/./x.jpg", "/s/", "2024"},
      {"/s/x/../2024/x.jpg", "/s", "2024"},
      {"/other/x.jpg", "/s", ""},
      {"/s/../t/x.jpg", "/s", ""},
      {"/sx/y/x.jpg", "/s", ""},
      {"relative/y/x.jpg", "/s", ""},
      {"/s", "/s", ""},
      {"s/y/x.jpg", "s", "y"},
      {"/s/..y/x.jpg", "/s", "y"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractCollection(c.file, c.folder), c.want) << c.file << " in " << c.folder;
}

// Both paths are cleaned before they are compared: "/s/a/.." becomes "/s" and so is not inside
// itself, while "/s/../s/a" is inside. "/s/..a" is inside too, as ".." counts as the parent only
// when it is a whole element. An absolute and a relative path never match.
TEST(ExtractCollectionTest, InsideTest) {
  struct Case {
    const char* path;
    const char* folder;
    bool want;
  } cases[] = {
      {"/s/a", "/s", true},     {"/s/a/b.jpg", "/s/", true}, {"/s/../s/a", "/s", true}, {"/s/..a", "/s", true},
      {"/s", "/s", false},      {"/s/", "/s", false},        {"/sx/a", "/s", false},    {"/a", "/s", false},
      {"a", "/s", false},       {"/s/a", "s", false},        {"/", "/s", false},        {"/s/a/..", "/s", false},
  };
  for (const Case& c : cases) EXPECT_EQ(pathIsInsideDirectory(c.path, c.folder), c.want) << c.path << " in " << c.folder;
}

class WalkTest : public ::testing::Test {
 protected:
  // The default cutoff of 1970 lies before the status-change time of the files a test has just
  // made, so nothing is held back by time unless a test passes its own since.
  Result<std::vector<LocalMediaItem>> walk(const std::string& folder, const Time& since = utc(1970, 1, 1, 0, 0, 0)) {
    return ScanSupportedFilesWithPaginationAndSort(logs.logger, folder, since);
  }

  Tree tree;
  slog_testing::Capture logs{slog::LevelDebug};
};

TEST_F(WalkTest, ListsSupportedVisibleFilesSortedByDate) {
  // Times rise in the order the files should be listed, which is not the order of their names.
  tree.Write("sync/z.JPG", utc(2001, 1, 1, 0, 0, 0));
  // The quarter second has to come out as ".25Z", which shows that the fraction survives from the
  // file system into DateAdded.
  tree.Write("sync/b.MOV", utc(2002, 1, 1, 0, 0, 0, 250'000'000));
  tree.Write("sync/.dot/f.jpeg", utc(2003, 1, 1, 0, 0, 0));
  tree.Write("sync/2024/Summer/g.heic", utc(2004, 1, 1, 0, 0, 0));
  tree.Write("sync/Trip.2019/h.mkv", utc(2005, 1, 1, 0, 0, 0));
  tree.Write("sync/a\\b.png", utc(2006, 1, 1, 0, 0, 0));
  // Not listed.
  tree.Write("sync/c.avif", utc(2001, 6, 1, 0, 0, 0));
  tree.Write("sync/d.bmp", utc(2001, 6, 1, 0, 0, 0));
  tree.Write("sync/e.txt", utc(2001, 6, 1, 0, 0, 0));
  // Each of these names breaks one rule: "jpg" alone has no dot and so no extension, ".hidden.jpg"
  // and "$~lock.mp4" are hidden, "Cache" and "myCACHEfile" contain the barred word in a folder or
  // a file name, and "x.jpg.txt" is judged by its last extension.
  tree.Write("sync/jpg", utc(2001, 6, 1, 0, 0, 0));
  tree.Write("sync/.hidden.jpg", utc(2001, 6, 1, 0, 0, 0));
  tree.Write("sync/$~lock.mp4", utc(2001, 6, 1, 0, 0, 0));
  tree.Write("sync/sub/Cache/i.jpg", utc(2001, 6, 1, 0, 0, 0));
  tree.Write("sync/sub/myCACHEfile.jpg", utc(2001, 6, 1, 0, 0, 0));
  tree.Write("sync/sub/x.jpg.txt", utc(2001, 6, 1, 0, 0, 0));
  // Followed, the first link would list z.JPG a second time and the one below it would list g.heic
  // again under another path.
  ASSERT_EQ(::symlink(tree.Path("sync/z.JPG").c_str(), tree.Path("sync/link.jpg").c_str()), 0);
  ASSERT_EQ(::symlink(tree.Path("sync/2024").c_str(), tree.Path("sync/linked").c_str()), 0);
  // The name passes the extension test, so only the check for a regular file keeps the pipe out.
  ASSERT_EQ(::mkfifo(tree.Path("sync/pipe.mp4").c_str(), 0600), 0);

  const std::string f = tree.Path("sync");
  auto items = walk(f);
  ASSERT_OK(items);
  // Stops the test here on a wrong count, since the lines below index the list without a check of
  // their own.
  ASSERT_EQ(items->size(), 6u);
  EXPECT_EQ((*items)[0], want(f + "/z.JPG", 0, "z.JPG", "", "2001-01-01T00:00:00Z"));
  EXPECT_EQ((*items)[1], want(f + "/b.MOV", 1, "b.MOV", "", "2002-01-01T00:00:00.25Z"));
  EXPECT_EQ((*items)[2], want(f + "/.dot/f.jpeg", 0, "f.jpeg", "dot", "2003-01-01T00:00:00Z"));
  EXPECT_EQ((*items)[3], want(f + "/2024/Summer/g.heic", 0, "g.heic", "2024|||Summer", "2004-01-01T00:00:00Z"));
  EXPECT_EQ((*items)[4], want(f + "/Trip.2019/h.mkv", 1, "h.mkv", "Trip2019", "2005-01-01T00:00:00Z"));
  // A backslash is part of a name here: the reference keeps it so that it still names the file.
  EXPECT_EQ((*items)[5], want(f + "/a\\b.png", 0, "a\\b.png", "", "2006-01-01T00:00:00Z"));

  std::vector<std::string> lines = logs.Tails();
  auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("msg=\"Scanning media source in " + f + "\""));
  EXPECT_TRUE(has("lastScan=1970-01-01T00:00:00Z"));
  EXPECT_TRUE(has("skipping " + f + "/c.avif"));
  EXPECT_TRUE(has("skipping " + f + "/sub/Cache/i.jpg"));
  EXPECT_TRUE(has("skipping hidden file " + f + "/.hidden.jpg"));
  EXPECT_TRUE(has("skipping hidden file " + f + "/$~lock.mp4"));
  // Skipped files are normal for a walk and must not be logged as errors.
  EXPECT_FALSE(has("level=ERROR"));
}

TEST_F(WalkTest, CountsTheFilesTheWalkListsByTypeWhateverTheirTimes) {
  tree.Write("sync/a.JPG", utc(1999, 1, 1, 0, 0, 0));
  tree.Write("sync/b.MOV", utc(2001, 1, 1, 0, 0, 0));
  tree.Write("sync/.dot/c.jpeg", utc(2003, 1, 1, 0, 0, 0));
  tree.Write("sync/2024/Summer/d.heic");
  // Shares its stem with d.heic, yet both count: counting does not pair live photos.
  tree.Write("sync/2024/Summer/d.mov");
  tree.Write("sync/Trip/e.mkv");
  // The extension alone decides the type; the content is not looked at.
  tree.Write("sync/broken.jpg", "not a picture");
  // Not counted, as the walk does not list them.
  for (const char* rel : {"sync/f.avif", "sync/g.txt", "sync/.hidden.jpg", "sync/$~lock.mp4", "sync/Cache/h.jpg",
                          "sync/sub/myCACHEfile.mp4"}) {
    tree.Write(rel);
  }
  ASSERT_EQ(::symlink(tree.Path("sync/a.JPG").c_str(), tree.Path("sync/link.jpg").c_str()), 0);
  ASSERT_EQ(::symlink(tree.Path("sync/Trip").c_str(), tree.Path("sync/linked").c_str()), 0);

  const std::string f = tree.Path("sync");
  auto counts = CountSupportedFiles(logs.logger, f);
  ASSERT_OK(counts);
  // The photos are a.JPG, c.jpeg, d.heic and broken.jpg; the videos are b.MOV, d.mov and e.mkv.
  EXPECT_EQ(counts->Photos, 4);
  EXPECT_EQ(counts->Videos, 3);
  // The same as the full walk lists, and again while nothing changes.
  auto items = walk(f);
  ASSERT_OK(items);
  // The totals agree only because no two files here form a live photo. For a real pair the walk
  // would drop the video and list one item fewer than is counted.
  EXPECT_EQ(counts->Photos + counts->Videos, int64_t(items->size()));
  auto again = CountSupportedFiles(logs.logger, f + "/");
  ASSERT_OK(again);
  EXPECT_EQ(std::pair(again->Photos, again->Videos), std::pair(counts->Photos, counts->Videos));

  auto missing = CountSupportedFiles(logs.logger, tree.Path("gone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), walk(tree.Path("gone")).error().Text());
}

// DateAdded is sorted as text, and "." comes before "Z" in byte order. So 00:00:00.5Z stands
// before 00:00:00Z although it is half a second later. Sorting by time instead would swap b and a.
TEST_F(WalkTest, AFractionSortsBeforeTheWholeSecond) {
  tree.Write("sync/a.jpg", utc(2020, 1, 1, 0, 0, 0));
  tree.Write("sync/b.jpg", utc(2020, 1, 1, 0, 0, 0, 500'000'000));
  tree.Write("sync/c.jpg", utc(2019, 12, 31, 23, 59, 59, 999'999'999));
  auto items = walk(tree.Path("sync"));
  ASSERT_OK(items);
  EXPECT_THAT(referencesOf(*items),
              ElementsAre(tree.Path("sync/c.jpg"), tree.Path("sync/b.jpg"), tree.Path("sync/a.jpg")));
}

TEST_F(WalkTest, EqualDatesKeepTheWalksByteOrderOfNames) {
  // The files are born now, later than this date, so the modification time is the earlier one and
  // all of them get the same DateAdded. Only a sort that keeps equal items in place then preserves
  // the walk's order.
  const Time t = utc(2020, 1, 1, 0, 0, 0);
  const std::vector<std::string> names = {"IMG_0001.jpeg", "IMG_0001.jpg", "IMG_00010.jpg", "Z.jpg", "a.jpg",
                                          "a/b.jpg",       "a.b/c.jpg",    "ab.jpg",        "\xc3\xa9.jpg"};
  // Written in reverse so that the file system's own order is not the expected one.
  for (auto it = names.rbegin(); it != names.rend(); ++it) tree.Write("sync/" + *it, t);
  auto items = walk(tree.Path("sync"));
  ASSERT_OK(items);
  // Within one folder names compare byte by byte; a sub-folder's files come where its name sorts
  // ("a" < "a.b" < "a.jpg").
  const std::vector<std::string> want = {
      tree.Path("sync/IMG_0001.jpeg"), tree.Path("sync/IMG_0001.jpg"), tree.Path("sync/IMG_00010.jpg"),
      tree.Path("sync/Z.jpg"),         tree.Path("sync/a/b.jpg"),       tree.Path("sync/a.b/c.jpg"),
      tree.Path("sync/a.jpg"),         tree.Path("sync/ab.jpg"),        tree.Path("sync/\xc3\xa9.jpg")};
  EXPECT_EQ(referencesOf(*items), want);
}

// The word counts in the name of the sync folder itself too, so such a folder yields an empty list
// and no error.
TEST_F(WalkTest, EveryFileOfAFolderNamedCacheIsSkipped) {
  for (const char* name : {"PhotoCache", "CACHE", "my.cache.d"}) {
    tree.Write(std::string(name) + "/a.jpg", utc(2020, 1, 1, 0, 0, 0));
    tree.Write(std::string(name) + "/sub/b.mp4", utc(2020, 1, 1, 0, 0, 0));
    auto items = walk(tree.Path(name));
    ASSERT_OK(items);
    EXPECT_THAT(*items, IsEmpty()) << name;
  }
}

// The root is cleaned by its text: "sync//./sub/../" becomes "sync". Without that the reference
// would carry the detour, and the same file would be known under two names.
TEST_F(WalkTest, ACleanedRootGivesCleanReferences) {
  tree.Write("sync/sub/a.jpg", utc(2020, 1, 1, 0, 0, 0));
  auto items = walk(tree.Path("sync") + "//./sub/../");
  ASSERT_OK(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].LocalReference, tree.Path("sync/sub/a.jpg"));
  EXPECT_EQ((*items)[0].Collection, "sub");
}

TEST_F(WalkTest, AMissingFolderFails) {
  const std::string f = tree.Path("gone");
  auto items = walk(f);
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().Text(), "walk directory " + f + ": open " + f + ": No such file or directory");
  // The kind has to survive the prefix put before the cause, as that is how a caller tells a
  // missing folder from other failures.
  EXPECT_TRUE(Is(items.error(), ErrorKind::NotExist));
  EXPECT_THAT(logs.Tails().back(), HasSubstr("level=ERROR msg=\"failed to walk directory " + f + "\""));
}

TEST_F(WalkTest, AFileInPlaceOfTheFolderFails) {
  const std::string f = tree.Write("file.jpg");
  auto items = walk(f);
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().Text(), "walk directory " + f + ": open " + f + ": Not a directory");
}

TEST_F(WalkTest, SelectsByTheLatestOfBirthModificationAndStatusChange) {
  tree.Write("sync/old.jpg", utc(2001, 1, 1, 0, 0, 0));
  const std::string written = tree.Write("sync/written.jpg", utc(2001, 1, 1, 0, 0, 0));
  // Taken after the first two files are written. The file clock lags this reading, so all three
  // times of old.jpg lie before it and the file is left out.
  const Time since = Time::Now().UTC();
  // Without the wait the next writes could still be stamped at or before since, and the walk would
  // rightly leave them out.
  tree.WaitForFileClockAfter(since);
  // Last write after the scan, creation before it.
  tree.Write("sync/written.jpg", "new content");
  // Creation after the scan, last write long before it.
  const std::string created = tree.Write("sync/created.jpg", utc(2002, 2, 2, 0, 0, 0, 7));

  auto items = walk(tree.Path("sync"), since);
  ASSERT_OK(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].LocalReference, created);
  EXPECT_EQ((*items)[0].DateAdded, "2002-02-02T00:00:00.000000007Z");
  EXPECT_EQ((*items)[1].LocalReference, written);
  // The date is the creation time, which lies before the scan.
  const Time born = timeOf(statxOf(written).stx_btime);
  ASSERT_TRUE(born.Before(since));
  EXPECT_EQ((*items)[1].DateAdded, ScanTimeText(born));
}

// Runs the whole scan of DesktopPlatform with the fixture as its library. A test writes files,
// names the sync folders with SetDirectories, scans, and looks at seen (what was handed on) and
// known (what was remembered).
class DesktopScanTest : public ::testing::Test {
 protected:
  // Uses tree and logs, so both must be declared before platform: members are initialised in the
  // order of their declaration. The callbacks that use known and the other later members are
  // attached in the body, when those exist.
  DesktopScanTest() : platform(std::make_shared<DesktopPlatform>("desktop", tree.Path("data"), logs.logger, false)) {
    // Attached as the shell attaches the core's library.
    platform->AttachKnownFiles({
        .Load = [this](const Context&, const std::string& folder) -> Result<KnownFiles> {
          KnownFiles below;
          for (const auto& [path, stamp] : known) {
            // The added "/" limits the match to whole path elements; without it the folder "/s"
            // would also load the files of "/sx".
            if (path.starts_with(folder + "/")) below.emplace(path, stamp);
          }
          return below;
        },
        .Remember = [this](const Context&, const std::vector<ListedFile>& files) -> Error {
          if (failStore) return Error("disk full");
          // Replaces the stamp of a path already known. Nothing here drops a path, so tests erase
          // from known themselves to play a library that forgot a file.
          for (const ListedFile& f : files) known[f.Reference] = f.Stamp;
          return {};
        },
        .ForgetLastScan = [this](const Context&, int64_t id) -> Error {
          cleared.push_back(id);
          return {};
        },
    });
  }

  // Scans and collects the items handed to the callback; the names in leftOut are not taken.
  Error scan(const Context& ctx = Context::Background(), const Time& cursor = Time()) {
    // The callback's answer decides what is remembered: true means taken, false means left out and
    // to be offered again, and an error ends the scan.
    return platform->ScanForNewItems(ctx, cursor, [this](const Context&, const LocalMediaItem& item) -> Result<bool> {
      // Noted before the failure check, so an item whose import fails still appears in seen.
      seen.push_back(item.LocalReference);
      if (failOn == item.Name) return Fail(Error("constraint failed"));
      return !leftOut.contains(item.Name);
    });
  }

  // Gives nullopt both for a folder without a last scan and for an ID that is not in the list.
  std::optional<Time> lastScanOf(int64_t id) {
    for (const SyncDirectory& d : platform->Directories()) {
      if (d.ID == id) return d.LastScan;
    }
    return std::nullopt;
  }

  // Sorted because the map has no order of its own.
  std::vector<std::string> knownPaths() const {
    std::vector<std::string> paths;
    for (const auto& [path, stamp] : known) paths.push_back(path);
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  Tree tree;
  slog_testing::Capture logs{slog::LevelDebug};
  std::shared_ptr<DesktopPlatform> platform;
  KnownFiles known;
  std::vector<int64_t> cleared;  // folders whose last scan the scan forgot
  // Grows over all scans of a test; clear it before a scan whose items are to be checked alone.
  std::vector<std::string> seen;
  std::string failOn;
  std::set<std::string> leftOut;
  bool failStore = false;
};

TEST_F(DesktopScanTest, HandsOnWhatTheLibraryDoesNotKnowWhateverItsTimes) {
  const std::string a = tree.Write("one/a.jpg", utc(2001, 1, 1, 0, 0, 0));
  const std::string b = tree.Write("two/b.jpg", utc(2002, 1, 1, 0, 0, 0));
  const Time scanned = Time::Now().UTC();
  tree.WaitForFileClockAfter(scanned);
  const std::string c = tree.Write("two/c.jpg", utc(2003, 1, 1, 0, 0, 0));
  // Two's last scan is kept from before the library knew the files: b, unchanged since, becomes
  // known without being handed on.
  platform->SetDirectories({{1, tree.Path("one"), std::nullopt}, {2, tree.Path("two"), scanned}});

  // The time argument is not consulted: a cursor in the future hides nothing.
  ASSERT_OK(scan(Context::Background(), utc(2999, 1, 1, 0, 0, 0)));
  // b is missing because its times all lie before two's last scan; it is only recorded. c has a
  // modification time of 2003 but was born after that scan, so it is handed on.
  EXPECT_THAT(seen, ElementsAre(a, c));
  EXPECT_THAT(knownPaths(), ElementsAre(a, b, c));
  // Once the stamps of folder two are stored they do the work of its last scan, which is then
  // forgotten. Folder one had none, so only ID 2 is cleared, and the scans that follow clear
  // nothing more.
  EXPECT_THAT(cleared, ElementsAre(2));
  EXPECT_EQ(lastScanOf(2), std::nullopt);
  std::vector<std::string> lines = logs.Tails();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find("level=INFO msg=\"scanning directory\"") != std::string::npos &&
           l.find("directory=" + tree.Path("two")) != std::string::npos;
  }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find("found 1 items in " + tree.Path("two")) != std::string::npos;
  }));

  // Nothing changed since: the next scan hands on nothing.
  seen.clear();
  ASSERT_OK(scan());
  EXPECT_THAT(seen, IsEmpty());
  EXPECT_THAT(cleared, ElementsAre(2));

  // A path the library forgot, however old its file, and files whose size or times changed.
  known.erase(a);
  // Eleven bytes in place of four: setting the old modification time again cannot hide the change,
  // as size and status-change time differ. For c the size stays and only the times move.
  tree.Write("two/b.jpg", "longer data");
  Tree::SetModified(b, utc(2002, 1, 1, 0, 0, 0));
  Tree::SetModified(c, utc(2004, 1, 1, 0, 0, 0));
  seen.clear();
  ASSERT_OK(scan());
  EXPECT_THAT(seen, ElementsAre(a, b, c));
  seen.clear();
  ASSERT_OK(scan());
  EXPECT_THAT(seen, IsEmpty());
}

// What the library left out (a type whose backup is off) is handed on again, until it is taken.
TEST_F(DesktopScanTest, AFileLeftOutIsHandedOnUntilTaken) {
  const std::string a = tree.Write("sync/a.jpg", utc(2001, 1, 1, 0, 0, 0));
  const std::string v = tree.Write("sync/v.mp4", utc(2002, 1, 1, 0, 0, 0));
  platform->SetDirectories({{1, tree.Path("sync"), std::nullopt}});
  leftOut = {"v.mp4"};
  // seen is cleared before each round, so the check below sees the second scan only: a was taken
  // in the first, v is offered again.
  for (int i = 0; i < 2; i++) {
    seen.clear();
    ASSERT_OK(scan());
  }
  EXPECT_THAT(seen, ElementsAre(v));
  EXPECT_THAT(knownPaths(), ElementsAre(a));
  leftOut.clear();
  seen.clear();
  ASSERT_OK(scan());
  EXPECT_THAT(seen, ElementsAre(v));
  seen.clear();
  ASSERT_OK(scan());
  EXPECT_THAT(seen, IsEmpty());
}

TEST_F(DesktopScanTest, AFileMovedInAfterAScanIsFoundByTheNext) {
  // Made before the first scan, outside the folder, with an old modification time; mv keeps
  // both its birth and its modification time.
  const std::string outside = tree.Write("elsewhere/moved.jpg", utc(2001, 1, 1, 0, 0, 0));
  tree.Write("sync/a.jpg", utc(2001, 1, 1, 0, 0, 0));
  platform->SetDirectories({{7, tree.Path("sync"), std::nullopt}});
  ASSERT_OK(scan());
  EXPECT_THAT(seen, ElementsAre(tree.Path("sync/a.jpg")));

  // The file's own times tell nothing about when it came into the folder. It is found because its
  // path is not among the known files.
  ASSERT_EQ(std::system(("mv " + outside + " " + tree.Path("sync/moved.jpg")).c_str()), 0);
  seen.clear();
  ASSERT_OK(scan());
  EXPECT_THAT(seen, ElementsAre(tree.Path("sync/moved.jpg")));
}

TEST_F(DesktopScanTest, FilesWrittenWhileAScanRunsAreFoundByTheNext) {
  tree.Write("sync/first.jpg", utc(2001, 1, 1, 0, 0, 0));
  platform->SetDirectories({{3, tree.Path("sync"), std::nullopt}});
  std::vector<std::string> written;
  ASSERT_OK(
      platform->ScanForNewItems(Context::Background(), Time(), [&](const Context&, const LocalMediaItem&) -> Result<bool> {
        // Written from inside the callback, when the first scan is already handing on items.
        for (int i = 0; i < 200; ++i) written.push_back(tree.Write(fmt::format("sync/during/{:03d}.jpg", i)));
        return true;
      }));
  // 200 means that the callback ran once, for first.jpg. Had the running scan picked up the new
  // files, it would have run again and added 200 paths more each time.
  ASSERT_EQ(written.size(), 200u);

  ASSERT_OK(scan());

  EXPECT_THAT(seen, ::testing::IsSupersetOf(written));
}

TEST_F(DesktopScanTest, ACallbackErrorEndsTheScanAndRemembersNothingOfThatFolder) {
  const std::string a = tree.Write("one/a.jpg", utc(2001, 1, 1, 0, 0, 0));
  tree.Write("two/b.jpg", utc(2002, 1, 1, 0, 0, 0));
  tree.Write("two/c.jpg", utc(2003, 1, 1, 0, 0, 0));
  tree.Write("three/d.jpg", utc(2003, 1, 1, 0, 0, 0));
  const Time kept = utc(1999, 1, 1, 0, 0, 0);
  platform->SetDirectories(
      {{1, tree.Path("one"), std::nullopt}, {2, tree.Path("two"), kept}, {3, tree.Path("three"), std::nullopt}});
  failOn = "b.jpg";
  Error err = scan();
  EXPECT_EQ(err.Text(), "import " + tree.Path("two/b.jpg") + ": constraint failed");
  EXPECT_THAT(seen, ElementsAre(a, tree.Path("two/b.jpg")));
  // Stamps are stored folder by folder after the items of a folder are through. One is finished
  // and stays known; two failed at b, before c, so nothing of it is stored and its last scan is
  // kept.
  EXPECT_THAT(knownPaths(), ElementsAre(a));
  EXPECT_EQ(lastScanOf(2), kept);
  EXPECT_THAT(cleared, IsEmpty());
}

TEST_F(DesktopScanTest, AMissingFolderEndsTheScanAfterTheFoldersBeforeIt) {
  const std::string a = tree.Write("one/a.jpg", utc(2001, 1, 1, 0, 0, 0));
  tree.Write("three/d.jpg", utc(2003, 1, 1, 0, 0, 0));
  const Time kept = utc(1999, 1, 1, 0, 0, 0);
  const std::string gone = tree.Path("gone");
  platform->SetDirectories({{1, tree.Path("one"), std::nullopt}, {2, gone, kept}, {3, tree.Path("three"), std::nullopt}});
  Error err = scan();
  EXPECT_EQ(err.Text(), "walk directory " + gone + ": open " + gone + ": No such file or directory");
  EXPECT_TRUE(Is(err, ErrorKind::NotExist));
  // Folder three is not reached, so d.jpg is absent although its folder is fine.
  EXPECT_THAT(seen, ElementsAre(a));
  EXPECT_THAT(knownPaths(), ElementsAre(a));
  EXPECT_EQ(lastScanOf(2), kept);
}

// A folder left out costs nothing more than the others; its files are found once it can be read,
// whatever their times.
TEST_F(DesktopScanTest, AnUnreadableSubFolderIsLeftOutAndListedOnceItCanBeRead) {
  const std::string a = tree.Write("one/a.jpg", utc(2001, 1, 1, 0, 0, 0));
  const std::string x = tree.Write("one/lost+found/x.jpg", utc(2001, 6, 1, 0, 0, 0));
  const std::string y = tree.Write("one/listed/y.jpg", utc(2001, 6, 1, 0, 0, 0));
  const std::string z = tree.Write("one/z.jpg", utc(2002, 1, 1, 0, 0, 0));
  tree.Write("two/b.jpg", utc(2003, 1, 1, 0, 0, 0));
  // Neither listed nor entered; listed but not entered (its files' times cannot be read).
  ASSERT_EQ(::chmod(tree.Path("one/lost+found").c_str(), 0), 0);
  // Read permission without search permission: the names can be listed, but statx on the entries
  // is refused. The walk must leave out the folder here as well and not fail on the file.
  ASSERT_EQ(::chmod(tree.Path("one/listed").c_str(), 0444), 0);
  platform->SetDirectories({{1, tree.Path("one"), std::nullopt}, {2, tree.Path("two"), std::nullopt}});
  Error err;
  AsPlainUser([&] {
    // Permission bits do not stop root, so the scans run as a plain user, and this probe makes
    // sure that the folder really is closed to them.
    UniqueFd probe(::open(tree.Path("one/lost+found").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_FALSE(probe) << "the folder is readable: the test cannot show anything";
    err = scan();
  });
  EXPECT_OK(err);
  EXPECT_THAT(seen, ElementsAre(a, z, tree.Path("two/b.jpg")));
  std::vector<std::string> warnings;
  for (const std::string& l : logs.Tails()) {
    if (l.find("level=WARN") != std::string::npos) warnings.push_back(l);
  }
  // One warning for each folder left out, in walk order: "listed" sorts before "lost+found".
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[0], HasSubstr("msg=\"skipping unreadable directory " + tree.Path("one/listed") + "\""));
  EXPECT_THAT(warnings[0], HasSubstr("Permission denied"));
  EXPECT_THAT(warnings[1], HasSubstr("msg=\"skipping unreadable directory " + tree.Path("one/lost+found") + "\""));

  // Still unreadable: the next scan hands on nothing again.
  seen.clear();
  AsPlainUser([&] { err = scan(); });
  EXPECT_OK(err);
  EXPECT_THAT(seen, IsEmpty());

  // Readable again: the next scan lists the files it could not read.
  for (const char* folder : {"one/lost+found", "one/listed"}) ::chmod(tree.Path(folder).c_str(), 0700);
  seen.clear();
  AsPlainUser([&] { err = scan(); });
  EXPECT_OK(err);
  // Both files carry the same date, so the walk order of their folders decides: y before x.
  EXPECT_THAT(seen, ElementsAre(y, x));

  // A sync folder that is itself unreadable still ends the scan.
  ASSERT_EQ(::chmod(tree.Path("two").c_str(), 0), 0);
  // Leaves only the closed folder in the list, so the error below can come from no other.
  platform->SetDirectories({{2, tree.Path("two"), std::nullopt}});
  AsPlainUser([&] { err = scan(); });
  EXPECT_EQ(err.Text(), "walk directory " + tree.Path("two") + ": open " + tree.Path("two") + ": Permission denied");
  ::chmod(tree.Path("two").c_str(), 0700);
}

TEST_F(DesktopScanTest, AStoreErrorEndsTheScanAndTheFilesAreHandedOnAgain) {
  const std::string a = tree.Write("one/a.jpg", utc(2001, 1, 1, 0, 0, 0));
  tree.Write("two/b.jpg", utc(2001, 1, 1, 0, 0, 0));
  platform->SetDirectories({{1, tree.Path("one"), std::nullopt}, {2, tree.Path("two"), std::nullopt}});
  failStore = true;
  Error err = scan();
  EXPECT_EQ(err.Text(), "remember the files of " + tree.Path("one") + ": disk full");
  EXPECT_THAT(seen, ElementsAre(a));
  failStore = false;
  seen.clear();
  ASSERT_OK(scan());
  // The item a was handed on before the store failed, but its stamp was not kept, so it comes
  // again. An import must therefore cope with a file it has already taken.
  EXPECT_THAT(seen, ElementsAre(a, tree.Path("two/b.jpg")));
}

TEST_F(DesktopScanTest, CancellationEndsTheScanBetweenFoldersAndBetweenItems) {
  const std::string a = tree.Write("one/a.jpg", utc(2001, 1, 1, 0, 0, 0));
  const std::string b = tree.Write("one/b.jpg", utc(2002, 1, 1, 0, 0, 0));
  tree.Write("two/c.jpg", utc(2003, 1, 1, 0, 0, 0));
  platform->SetDirectories({{1, tree.Path("one"), std::nullopt}, {2, tree.Path("two"), std::nullopt}});

  {  // Before the first folder.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    Error err = scan(ctx);
    EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << err.Text();
    EXPECT_EQ(err.Text(), "context canceled");
    EXPECT_THAT(seen, IsEmpty());
  }
  {  // Between items: the first item's import cancels.
    auto [ctx, cancel] = WithCancel(Context::Background());
    Error err = platform->ScanForNewItems(ctx, Time(), [&](const Context&, const LocalMediaItem& item) -> Result<bool> {
      seen.push_back(item.LocalReference);
      cancel();
      return true;
    });
    EXPECT_EQ(err.Text(), "context canceled");
    EXPECT_THAT(seen, ElementsAre(a));
    // The item a was taken, but the folder was not finished, so its stamp is not stored and a is
    // handed on again by the next block.
    EXPECT_THAT(knownPaths(), IsEmpty());
  }
  seen.clear();
  {  // Between folders: the last item of the first folder cancels.
    auto [ctx, cancel] = WithCancel(Context::Background());
    Error err = platform->ScanForNewItems(ctx, Time(), [&](const Context&, const LocalMediaItem& item) -> Result<bool> {
      seen.push_back(item.LocalReference);
      if (item.Name == "b.jpg") cancel();
      return true;
    });
    EXPECT_EQ(err.Text(), "context canceled");
    EXPECT_THAT(seen, ElementsAre(a, b));
    // Cancelling during the last item does not undo the folder: its stamps are still stored, and
    // the scan ends before folder two.
    EXPECT_THAT(knownPaths(), ElementsAre(a, b));
  }
}

TEST_F(DesktopScanTest, RescanListsEverythingAndChangesNoState) {
  tree.Write("sync/b.mp4", utc(2002, 1, 1, 0, 0, 0));
  tree.Write("sync/2024/a.jpg", utc(2001, 1, 1, 0, 0, 0, 100));
  const std::string f = tree.Path("sync");
  platform->SetDirectories({{4, f, std::nullopt}});
  // Makes both files known first; the rescan below lists them all the same, so it does not consult
  // what the library knows.
  ASSERT_OK(scan());
  ASSERT_EQ(seen.size(), 2u);

  // The two readings enclose the one the rescan takes for its cursor, which gives the cursor a
  // range to be checked against.
  const Time before = Time::Now();
  auto bytes = platform->RescanFolder(f);
  const Time after = Time::Now();
  ASSERT_OK(bytes);
  ::platform::LocalMediaItems listing;
  ASSERT_TRUE(listing.ParseFromArray(bytes->data(), static_cast<int>(bytes->size())));
  EXPECT_EQ(listing.previous_cursor(), "");
  EXPECT_EQ(listing.count(), 2);
  EXPECT_EQ(listing.permission(), ::dto::NONE);
  ASSERT_EQ(listing.items_size(), 2);
  EXPECT_EQ(listing.items(0).uri(), f + "/2024/a.jpg");
  EXPECT_EQ(listing.items(0).name(), "a.jpg");
  // 100 nanoseconds are 000000100, which is 0000001 once the trailing zeros are dropped.
  EXPECT_EQ(listing.items(0).timestamp(), "2001-01-01T00:00:00.0000001Z");
  EXPECT_THAT(listing.items(0).collections(), ElementsAre("2024"));
  EXPECT_EQ(listing.items(0).type(), ::platform::LOCAL_MEDIA_ITEM_TYPE_PHOTO);
  EXPECT_EQ(listing.items(1).uri(), f + "/b.mp4");
  // A file directly in the folder has an empty list of collections, not a list with one empty
  // name.
  EXPECT_THAT(listing.items(1).collections(), IsEmpty());
  EXPECT_EQ(listing.items(1).type(), ::platform::LOCAL_MEDIA_ITEM_TYPE_VIDEO);
  EXPECT_FALSE(listing.items(1).hidden());
  EXPECT_FALSE(listing.items(1).liked());
  ASSERT_TRUE(listing.next_cursor().ends_with("Z")) << listing.next_cursor();
  auto cursor = Time::ParseRFC3339(listing.next_cursor());
  ASSERT_OK(cursor);
  // The clock's reading less the margin that file times may lag it.
  EXPECT_FALSE(cursor->AddSeconds(kScanCutoffMarginSeconds).Before(before));
  // With a margin of 2 seconds, a reading of 10:00:05 gives the cursor 10:00:03; adding the margin
  // back must land between before and after.
  EXPECT_FALSE(cursor->AddSeconds(kScanCutoffMarginSeconds).After(after));

  // Committed, the cursor narrows nothing: a scan hands on what the library does not know.
  ASSERT_OK(platform->CommitFolderRescan(f, listing.next_cursor()));
  EXPECT_EQ(lastScanOf(4), std::nullopt);
  known.erase(f + "/b.mp4");
  seen.clear();
  ASSERT_OK(scan());
  EXPECT_THAT(seen, ElementsAre(f + "/b.mp4"));
}

TEST_F(DesktopScanTest, RescanAndCommitMatchTheFolderPathExactly) {
  const std::string f = tree.Path("Sync");
  std::filesystem::create_directories(f);
  platform->SetDirectories({{4, f, std::nullopt}});
  const std::string cursor = "2024-05-01T08:00:00.5Z";
  // Unlike the walk, which cleans its root, these calls compare the path as plain text: a trailing
  // slash, a "/." or another letter case already names a different folder.
  for (const std::string& other : {f + "/", tree.Path("sync"), tree.Path("SYNC"), f + "/."}) {
    auto bytes = platform->RescanFolder(other);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().Text(), "sync folder not found: " + other);
    EXPECT_EQ(platform->CommitFolderRescan(other, cursor).Text(), "sync folder not found: " + other);
  }
  EXPECT_OK(platform->CommitFolderRescan(f, cursor));
}

TEST_F(DesktopScanTest, CommitParsesTheCursorFirstAndRescanFailsForAMissingFolder) {
  const std::string f = tree.Path("sync");
  std::filesystem::create_directories(f);
  platform->SetDirectories({{4, f, std::nullopt}});

  // Both arguments are wrong, and the error is about the cursor, which shows that it is parsed
  // before the folder is looked up.
  Error err = platform->CommitFolderRescan(tree.Path("unknown"), "yesterday");
  EXPECT_THAT(err.Text(), ::testing::StartsWith("parse rescan cursor for " + tree.Path("unknown") + ": "));

  auto gone = platform->RescanFolder(f + "x");
  EXPECT_FALSE(gone);
  std::filesystem::remove_all(f);
  auto failed = platform->RescanFolder(f);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "rescan folder " + f + ": walk directory " + f + ": open " + f +
                                       ": No such file or directory");
}

// A disk not mounted under a sync folder leaves an empty mount point: its files look gone, and the
// library forgets the paths whose rows went. Once it is back those files, and a file added to it
// meanwhile, are handed on whatever their times; the others stay known.
TEST_F(DesktopScanTest, AFolderReplacedAndRestoredHandsOnWhatTheLibraryForgot) {
  const std::string f = tree.Path("sync");
  const std::string a = tree.Write("sync/a.jpg", utc(2001, 1, 1, 0, 0, 0));
  const std::string b = tree.Write("sync/Trip/b.jpg", utc(2002, 1, 1, 0, 0, 0));
  platform->SetDirectories({{5, f, std::nullopt}});
  ASSERT_OK(scan());
  ASSERT_THAT(seen, ElementsAre(a, b));

  const std::string aside = tree.Path("sync.away");
  std::filesystem::rename(f, aside);
  // An empty folder takes the place of the sync folder, as a mount point does when its disk is
  // absent. It can be listed, so the scan succeeds and finds nothing, where a missing folder would
  // fail.
  std::filesystem::create_directory(f);
  auto away = platform->LocalMediaItem(a);
  ASSERT_FALSE(away);
  EXPECT_TRUE(Is(away.error(), ErrorKind::NotExist));
  // Only a is forgotten; b keeps its stamp in known and must not be handed on later.
  known.erase(a);
  seen.clear();
  ASSERT_OK(scan());
  EXPECT_THAT(seen, IsEmpty());
  tree.Write("sync.away/added.jpg", utc(2000, 1, 1, 0, 0, 0));

  std::filesystem::remove(f);
  std::filesystem::rename(aside, f);
  seen.clear();
  ASSERT_OK(scan());
  // Renaming the parent folder leaves the stamps of the files in it alone, so b still matches and
  // stays out. added.jpg is dated 2000 and therefore comes before a.
  EXPECT_THAT(seen, ElementsAre(tree.Path("sync/added.jpg"), a));
}

TEST_F(DesktopScanTest, LookupOfOneFile) {
  const std::string f = tree.Path("sync");
  const std::string inner = tree.Path("sync/inner");
  tree.Write("sync/inner/Trip.2019/a.JPG", "12345");
  Tree::SetModified(tree.Path("sync/inner/Trip.2019/a.JPG"), utc(2001, 2, 3, 4, 5, 6, 789'000'000));
  // The first folder in list order that holds the file names its collection.
  platform->SetDirectories({{1, tree.Path("other"), std::nullopt}, {2, inner + "/", std::nullopt}, {3, f, std::nullopt}});

  auto item = platform->LocalMediaItem(tree.Path("sync/inner/Trip.2019/a.JPG"));
  ASSERT_OK(item);
  // The folder "inner/" comes before "sync" in the list, so the collection is "Trip2019" and not
  // "inner|||Trip2019". The fraction of .789 seconds is dropped, and the size is the five bytes
  // written.
  EXPECT_EQ(*item, want(tree.Path("sync/inner/Trip.2019/a.JPG"), 0, "a.JPG", "Trip2019", "2001-02-03T04:05:06Z", 5));

  // Outside every folder; an unsupported extension.
  const std::string outside = tree.Write("elsewhere/notes.txt", "abc");
  Tree::SetModified(outside, utc(2001, 1, 1, 0, 0, 0));
  item = platform->LocalMediaItem(outside);
  ASSERT_OK(item);
  // An unsupported extension is no failure for a lookup; the item comes back with type -1, and
  // with an empty collection as no sync folder holds it.
  EXPECT_EQ(*item, want(outside, -1, "notes.txt", "", "2001-01-01T00:00:00Z", 3));

  // Inside an archive: nothing else is touched (the archive itself is not read).
  tree.Write("sync/takeout.zip", "not read");
  const std::string member = tree.Path("sync/takeout.zip/Takeout/Photos/b.mp4");
  item = platform->LocalMediaItem(member);
  ASSERT_OK(item);
  // The path runs through a plain file, so statx could not reach it. The item gets its name and
  // type from the path alone, with no date, no collection and size 0.
  EXPECT_EQ(*item, want(member, 1, "b.mp4"));

  // Missing: gone. A path through an archive that is not there names a plain file, missing too.
  // A sync folder that is not there (a disk not mounted) hides its files: they are gone as well.
  platform->SetDirectories({{1, tree.Path("unmounted"), std::nullopt}, {3, f, std::nullopt}});
  for (const std::string& missing : {tree.Path("sync/missing.jpg"), tree.Path("sync/missing.zip/Photos/b.mp4"),
                                     tree.Path("elsewhere/missing.jpg"), tree.Path("unmounted/2024/a.jpg"),
                                     tree.Path("gone/a.jpg")}) {
    item = platform->LocalMediaItem(missing);
    ASSERT_FALSE(item) << missing;
    // The error names the path that was asked for, also when a folder above it or the archive is
    // what is missing.
    EXPECT_EQ(item.error().Text(), "statx " + missing + ": No such file or directory");
    EXPECT_TRUE(Is(item.error(), ErrorKind::NotExist)) << missing;
  }
}

}  // namespace
}  // namespace orvanta::platform
