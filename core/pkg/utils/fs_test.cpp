/*
 * Exercises the file helpers on a real temporary folder, including modes under different umasks,
 * failures halfway through a write and several threads creating one file. Most atomic-write tests
 * end by listing the folder, since a leftover temporary file would show there and nowhere else. An
 * Error is true when it holds a failure, so EXPECT_FALSE on a call that returns one means that it
 * succeeded.
 */
#include "utils/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "utils/error_testing.h"
#include "utils/fs_testing.h"
#include "utils/process_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta {
namespace {

namespace stdfs = std::filesystem;
using temp_dir_testing::TempDir;

class FsTest : public ::testing::Test {
 protected:
  std::string Path(std::string_view name) const { return dir + "/" + std::string(name); }
  std::vector<std::string> Names(const std::string& folder) const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to compare with a literal
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    return st.st_mode & 07777;
  }

  TempDir tmp{"fs_test"};
  // Must stay below tmp: members are initialised in the order of declaration, and this one reads
  // tmp.
  std::string dir = tmp.Path().string();
};

// Sets the umask for one scope.
struct Umask {
  // umask returns the previous value, kept for the destructor to restore. The umask belongs to the
  // whole process, so it also applies to other threads during the scope.
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

TEST(PathErrorTest, NamesOperationPathAndReason) {
  struct Case {
    int err;
    std::string text;
    ErrorKind kind;
  } cases[] = {
      {ENOENT, "open /x/y: No such file or directory", ErrorKind::NotExist},
      {EACCES, "open /x/y: Permission denied", ErrorKind::None},
      {ENOTDIR, "open /x/y: Not a directory", ErrorKind::None},
  };
  for (const auto& c : cases) {
    Error err = PathError("open", "/x/y", c.err);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(err.Kind(), c.kind) << c.text;
  }
}

TEST(ExecutableFolderTest, IsTheFolderOfThisBinary) {
  Result<std::string> dir = ExecutableFolder();
  ASSERT_OK(dir);
  EXPECT_EQ(*dir, stdfs::canonical("/proc/self/exe").parent_path().string());
}

TEST_F(FsTest, UniqueFdClosesOnceAndHandsOver) {
  Result<UniqueFd> a = OpenFile(Path("f"), O_WRONLY | O_CREAT, 0600);
  ASSERT_OK(a);
  // The bare number lets the test ask the kernel about the descriptor after its owner has moved or
  // closed it; fcntl gives -1 once it is closed.
  int raw = a->Get();
  UniqueFd b = std::move(*a);
  // The Result still holds a value here; this looks at the moved-from UniqueFd inside it.
  EXPECT_FALSE(*a);
  EXPECT_EQ(b.Get(), raw);
  EXPECT_NE(::fcntl(raw, F_GETFD), -1) << "still open after the move";
  EXPECT_FALSE(b.Close("f"));
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed by Close";
  EXPECT_FALSE(b.Close("f")) << "a second Close does nothing";

  Result<UniqueFd> c = OpenFile(Path("f"), O_RDONLY);
  ASSERT_TRUE(c);
  int craw = c->Get();
  // The flag was not passed to OpenFile, which adds it.
  EXPECT_NE(::fcntl(craw, F_GETFD) & FD_CLOEXEC, 0);
  { UniqueFd gone = std::move(*c); }
  EXPECT_EQ(::fcntl(craw, F_GETFD), -1) << "closed when destroyed";
}

TEST_F(FsTest, OpenAndReadErrorsNameThePath) {
  const std::string missing = Path("missing");
  Result<UniqueFd> fd = OpenFile(missing, O_RDONLY);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().Text(), "open " + missing + ": No such file or directory");
  EXPECT_TRUE(Is(fd.error(), ErrorKind::NotExist));

  Result<std::string> text = ReadFile(missing);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Text(), "open " + missing + ": No such file or directory");
  // A folder can be opened for reading, so it is the read that fails, and the error says "read"
  // instead of "open".
  Result<std::string> folder = ReadFile(dir);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), "read " + dir + ": Is a directory");

  Result<UniqueFd> ro = OpenFile(Path("ro"), O_RDONLY | O_CREAT, 0600);
  ASSERT_TRUE(ro);
  // The path argument is a label for the error text and need not be the name of the open file.
  EXPECT_EQ(WriteAll(ro->Get(), "x", "ro-name").Text(), "write ro-name: Bad file descriptor");
}

TEST_F(FsTest, WriteAllAndReadFileRoundTripLargeContent) {
  // More than four of ReadFile's 64 KiB buffers, so its loop has to join at least five pieces.
  std::string data(300 * 1024, '\0');
  // i * 7 alone repeats after 256 bytes, and 64 KiB is a multiple of that; the slow i / 251 term
  // makes the pieces differ, so a swapped or repeated one is noticed.
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7 + i / 251);
  Result<UniqueFd> fd = OpenFile(Path("big"), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(fd);
  ASSERT_OK(WriteAll(fd->Get(), data, "big"));
  ASSERT_FALSE(fd->Close("big"));
  Result<std::string> back = ReadFile(Path("big"));
  ASSERT_OK(back);
  EXPECT_EQ(*back, data);
}

// A file's fingerprint is its size and time; a path below a file (an archive member) has that
// file's, which changes with it; what cannot be found has none.
TEST_F(FsTest, FingerprintsFollowTheFileAPathLiesIn) {
  ASSERT_OK(WriteFileAtomic(Path("a.zip"), "first"));
  ASSERT_OK(MakeFolders(Path("folder"), 0700));
  const std::string before = FileFingerprint(Path("a.zip"));
  EXPECT_TRUE(before.starts_with("5:")) << before;
  for (const char* member : {"a.zip/x.jpg", "a.zip/Photos/x.jpg"}) {
    EXPECT_EQ(FileFingerprint(Path(member)), before) << member;
  }
  // These fail with ENOENT, which does not shorten the path: a folder lends no fingerprint to a
  // name missing inside it.
  for (const char* none : {"missing", "missing/x.jpg", "folder/x.jpg", "folder/a/x.jpg"}) {
    EXPECT_EQ(FileFingerprint(Path(none)), "") << none;
  }
  // The new content is six bytes long, not five, so the size part changes even if both writes get
  // the same time stamp.
  ASSERT_OK(WriteFileAtomic(Path("a.zip"), "second"));
  EXPECT_TRUE(FileFingerprint(Path("a.zip/Photos/x.jpg")).starts_with("6:"));
}

TEST_F(FsTest, MakeFoldersCreatesMissingParentsWithTheMode) {
  // 022 takes no bits from 0700, so the folders show exactly the mode asked for.
  Umask mask(022);
  const std::string deep = Path("a/b/c");
  ASSERT_OK(MakeFolders(deep, 0700));
  for (const std::string& p : {Path("a"), Path("a/b"), deep}) EXPECT_EQ(Mode(p), 0700u) << p;
  EXPECT_FALSE(MakeFolders(deep, 0755)) << "an existing folder is no error";
  EXPECT_EQ(Mode(deep), 0700u) << "and keeps its mode";
  EXPECT_FALSE(MakeFolders("", 0700));

  ASSERT_OK(WriteFileAtomic(Path("file"), "x"));
  EXPECT_EQ(MakeFolders(Path("file"), 0700).Text(), "mkdir " + Path("file") + ": Not a directory");
  // The recursion reaches "file" first and stops, so the error names it and not "file/sub".
  EXPECT_EQ(MakeFolders(Path("file/sub"), 0700).Text(), "mkdir " + Path("file") + ": Not a directory");
}

TEST_F(FsTest, AtomicWriteReplacesWithExactModeDespiteUmask) {
  const std::string path = Path("settings");
  struct Case {
    mode_t umask;
    mode_t mode;
    std::string data;
  } cases[] = {
      {0, 0600, "first"},        // a permissive umask does not widen the default
      {077, 0644, "second"},     // a strict umask does not narrow the asked mode
      {022, 0600, ""},           // empty content
      {0, 0640, std::string("a\0b", 3)},
  };
  // The rows share one path, so from the second on each replaces an existing file. In that row, a
  // mode left to the umask would come out as 0600 in place of 0644.
  for (const auto& c : cases) {
    Umask mask(c.umask);
    ASSERT_OK(WriteFileAtomic(path, c.data, c.mode));
    EXPECT_EQ(Mode(path), c.mode) << std::oct << c.umask << " " << c.mode;
    Result<std::string> back = ReadFile(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.data);
  }
  // With nothing masked, the 0600 below can come only from the default argument.
  Umask mask(0);
  ASSERT_OK(WriteFileAtomic(Path("default"), "x"));
  EXPECT_EQ(Mode(Path("default")), 0600u);
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"default", "settings"})) << "no temporary file left";
}

TEST_F(FsTest, FailedAtomicWriteLeavesNothingBehind) {
  // The target is a folder: the temporary file is written, the rename fails.
  const std::string target = Path("taken");
  ASSERT_OK(MakeFolders(target + "/inner", 0700));
  Error err = WriteFileAtomic(target, "secret value");
  EXPECT_EQ(err.Text(), "rename " + target + ": Is a directory");
  EXPECT_EQ(err.Text().find("secret"), std::string::npos);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"taken"});
  EXPECT_EQ(Names(target), std::vector<std::string>{"inner"});

  // link finds an entry of that name and reports EEXIST, which is an answer of false and not an
  // error; hence one check on the Result and another on its value.
  Result<bool> created = CreateFileAtomic(target + "/inner", "secret value");
  ASSERT_TRUE(created) << "an existing entry is not replaced";
  EXPECT_FALSE(*created);
  EXPECT_EQ(Names(target), std::vector<std::string>{"inner"});

  // A missing folder: nothing can be written, the error names the file.
  const std::string orphan = Path("none/file");
  err = WriteFileAtomic(orphan, "x");
  // What fails is creating the temporary file, yet the error gives the target's path and not the
  // temporary name.
  EXPECT_EQ(err.Text(), "open " + orphan + ": No such file or directory");
  EXPECT_TRUE(Is(err, ErrorKind::NotExist));
  Result<bool> made = CreateFileAtomic(orphan, "x");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "open " + orphan + ": No such file or directory");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"taken"});
}

// Yields its content in pieces, then fails when asked for more.
class failingReader final : public Reader {
 public:
  explicit failingReader(std::string data) : data_(std::move(data)) {}
  // Hands out at most 7 bytes a call: the 15 bytes of "partial content" come as 7, 7 and 1, and
  // the fourth call fails. By then the temporary file already holds data that has to be thrown
  // away.
  Result<size_t> Read(std::span<uint8_t> dst) override {
    if (data_.empty()) return Fail(Error("device gone"));
    size_t n = std::min({dst.size(), data_.size(), size_t{7}});
    std::copy_n(data_.begin(), n, dst.begin());
    data_.erase(0, n);
    return n;
  }

 private:
  std::string data_;
};

TEST_F(FsTest, AtomicWriteFromAReaderStreamsOrLeavesNothing) {
  const std::string path = Path("copy");
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  for (mode_t mode : {0600, 0640}) {
    // Under this umask a mode of 0640 would shrink to 0600 if it were not set explicitly.
    Umask mask(077);
    // One copy reads the source to its end, so each round needs a new one.
    BytesReader src(std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
    ASSERT_FALSE(WriteFileAtomicFrom(path, src, mode));
    EXPECT_EQ(Mode(path), mode);
    Result<std::string> back = ReadFile(path);
    ASSERT_TRUE(back);
    // Compared as a bool, so that a mismatch does not print 300000 bytes.
    EXPECT_TRUE(*back == big);
  }
  // A source that fails midway leaves the old file as it was and no temporary file.
  failingReader bad("partial content");
  Error err = WriteFileAtomicFrom(path, bad);
  // The reader's own error arrives as it was, with no "write" or path put before it.
  EXPECT_EQ(err.Text(), "device gone");
  Result<std::string> back = ReadFile(path);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == big);
  failingReader fresh("partial content");
  EXPECT_EQ(WriteFileAtomicFrom(Path("new"), fresh).Text(), "device gone");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"copy"});
}

// The temporary file is named by the pattern given, in the target's folder, else after the target.
TEST_F(FsTest, AtomicWriteFromAReaderUsesTheTemporaryNameGiven) {
  // Hands out one byte at its first read and notes the names its folder holds at that moment.
  struct watchingReader final : public Reader {
    std::string folder;
    std::vector<std::string> seen;
    bool done = false;
    // The first read happens after the temporary file was created and before the rename, so the
    // listing catches its name. The next call returns 0, which ends the content.
    Result<size_t> Read(std::span<uint8_t> dst) override {
      if (done) return size_t{0};
      for (const auto& e : stdfs::directory_iterator(folder)) seen.push_back(e.path().filename().string());
      done = true;
      dst[0] = 'x';
      return size_t{1};
    }
  };
  struct Case {
    std::string folder;
    std::optional<std::string> pattern;
    std::string prefix;  // of the temporary name, which ends in six letters or digits
  } cases[] = {{"plain", std::nullopt, "copy.tmp-"}, {"named", ".tmp-copy-12.jpg.XXXXXX", ".tmp-copy-12.jpg."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string folder = Path(c.folder);
    stdfs::create_directories(folder);
    const std::string target = folder + "/copy";
    watchingReader src;
    src.folder = folder;
    ASSERT_OK(c.pattern ? WriteFileAtomicFrom(target, src, 0600, *c.pattern) : WriteFileAtomicFrom(target, src));
    // A single name: the target must not exist yet while its content is still being read.
    ASSERT_EQ(src.seen.size(), 1u);
    const std::string& temp = src.seen[0];
    // mkstemp replaces the six X's one for one, so the length is that of the prefix plus 6.
    EXPECT_EQ(temp.size(), c.prefix.size() + 6) << temp;
    EXPECT_TRUE(temp.starts_with(c.prefix)) << temp;
    EXPECT_TRUE(std::all_of(temp.end() - 6, temp.end(), [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch));
    })) << temp;
    EXPECT_EQ(Names(folder), std::vector<std::string>{"copy"});
    EXPECT_EQ(ReadFile(target).value_or(""), "x");
  }
}

TEST_F(FsTest, CreateFileAtomicNeverReplaces) {
  const std::string path = Path("key");
  Result<bool> first = CreateFileAtomic(path, "one", 0600);
  ASSERT_OK(first);
  EXPECT_TRUE(*first);
  // Differs in both content and mode, so the checks below would notice either one reaching the
  // existing file.
  Result<bool> second = CreateFileAtomic(path, "two", 0644);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(ReadFile(path).value_or(""), "one");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"key"});
}

TEST_F(FsTest, RacingCreatorsEndWithOneFile) {
  const std::string path = Path("key");
  constexpr int kThreads = 8;
  // Holds each thread until all eight have arrived, so that their calls overlap as far as
  // possible.
  std::latch start(kThreads);
  std::atomic<int> winners = 0;
  std::vector<std::string> mine(kThreads);
  // char and not bool: vector<bool> packs its elements into shared words, so threads setting
  // neighbouring ones would race.
  std::vector<char> won(kThreads);
  {
    // The jthreads join when this block ends, so the results can be read below without a lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; i++) {
      mine[i] = "content of " + std::to_string(i);
      // i is captured by value because the loop goes on changing it; the vectors are sized
      // beforehand, so references into them stay valid.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        Result<bool> r = CreateFileAtomic(path, mine[i]);
        EXPECT_OK(r);
        won[i] = r.value_or(false);
        if (won[i]) winners++;
      });
    }
  }
  EXPECT_EQ(winners.load(), 1);
  for (int i = 0; i < kThreads; i++) {
    if (won[i]) {
      // The file must hold the winner's own text, not that of a thread that was told false.
      EXPECT_EQ(ReadFile(path).value_or(""), mine[i]);
    }
  }
  EXPECT_EQ(Names(dir), std::vector<std::string>{"key"});
}

// A file made once per kept folder: later paths get a copy, a failed make keeps nothing, another
// recipe or suffix is made again, and without the folder every call makes.
TEST_F(FsTest, MakeOnceCopiesWhatAnEarlierMakeKept) {
  int makes = 0;
  // Builds a make step that counts its run, writes the file and reports ok, so even a failing step
  // leaves a file at its path. The step keeps copies of its arguments, since it runs after this
  // lambda has returned; the counter is shared by reference.
  auto maker = [&](const std::string& path, std::string content, bool ok = true) {
    return [&makes, path, content, ok] {
      makes++;
      EXPECT_OK(WriteFileAtomic(path, content));
      return ok;
    };
  };
  {
    process_testing::ScopedEnv env{{"ORVANTA_TEST_MEDIA", Path("kept")}};
    EXPECT_FALSE(fs_testing::MakeOnce(Path("bad.mp4"), "broken", maker(Path("bad.mp4"), "half", false)));
    EXPECT_TRUE(fs_testing::MakeOnce(Path("a.mp4"), "recipe", maker(Path("a.mp4"), "clip")));
    // Same recipe and suffix as a.mp4, so the step that would write "other" must not run.
    EXPECT_TRUE(fs_testing::MakeOnce(Path("b.mp4"), "recipe", maker(Path("b.mp4"), "other")));
    EXPECT_EQ(ReadFile(Path("b.mp4")).value_or(""), "clip") << "copied, not made";
    EXPECT_TRUE(fs_testing::MakeOnce(Path("c.jpg"), "recipe", maker(Path("c.jpg"), "picture")));
    // The recipe of the failed make above: nothing was kept for it, so this one has to run.
    EXPECT_TRUE(fs_testing::MakeOnce(Path("d.mp4"), "broken", maker(Path("d.mp4"), "whole")));
    // bad.mp4, a.mp4, c.jpg and d.mp4 ran their steps; b.mp4 was copied.
    EXPECT_EQ(makes, 4);
    // "recipe" kept an .mp4 and a .jpg, and "broken" an .mp4 from its second try.
    EXPECT_EQ(Names(Path("kept")).size(), 3u) << "one file per recipe and suffix, no temporary left";
  }
  {
    process_testing::ScopedEnv env{{"ORVANTA_TEST_MEDIA", std::nullopt}};
    // An .mp4 for this recipe was kept above, yet without the variable it is not used, and the
    // count rises to 5.
    EXPECT_TRUE(fs_testing::MakeOnce(Path("e.mp4"), "recipe", maker(Path("e.mp4"), "fresh")));
    EXPECT_EQ(ReadFile(Path("e.mp4")).value_or(""), "fresh");
    EXPECT_EQ(makes, 5);
  }
}

}  // namespace
}  // namespace orvanta
