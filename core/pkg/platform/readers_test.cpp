/*
 * Checks that file readers replay, seek and close properly, and that the in-memory reader stops at
 * its limit. The file tests compare open descriptor counts with a baseline to catch leaks. The
 * buffer tests feed a source that counts the bytes taken and can fail at its end.
 */
#include "platform/readers.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/zip_testing.h"
#include "utils/error_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::platform {
namespace {

using temp_dir_testing::TempDir;
using zip_testing::OpenDescriptors;

// Collects text through a three-byte buffer, so even short content takes several reads. An error
// ends it just like the end of input, so a failure shows up only as missing text.
std::string readText(Reader& r) {
  std::string out;
  char buf[3];
  for (;;) {
    auto n = r.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(FileReaderTest, ReadsResetsSeeksAndCloses) {
  TempDir dir("readers_test");
  const std::string path = dir.Join("photo.jpg");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the baseline is counted.
  std::ofstream(path) << "0123456789";
  const auto baseline = OpenDescriptors();

  auto r = NewPathReadCloserSizer(path);
  ASSERT_OK(r);
  EXPECT_EQ((*r)->Path(), path);
  EXPECT_EQ((*r)->Size(), 10);
  media::ReadCloserWithSize& src = **r;
  // A cast across to the sibling base, which works because the object behind src derives from both
  // interfaces.
  auto* seeker = dynamic_cast<ReadSeeker*>(&src);
  ASSERT_NE(seeker, nullptr) << "a file reader can seek";
  EXPECT_EQ(readText(src), "0123456789");
  ASSERT_OK(src.Reset());
  EXPECT_EQ(readText(src), "0123456789");
  // Three back from the end of ten bytes is position 7, leaving "789".
  auto pos = seeker->Seek(-3, Whence::End);
  ASSERT_OK(pos);
  EXPECT_EQ(*pos, 7);
  EXPECT_EQ(readText(src), "789");

  EXPECT_OK(src.Close());
  EXPECT_EQ(OpenDescriptors(), baseline);
  EXPECT_EQ(src.Size(), -1);
  // Even an empty destination must report the closed descriptor.
  auto afterClose = src.Read(std::span<uint8_t>());
  ASSERT_FALSE(afterClose);
  EXPECT_EQ(afterClose.error().Text(), "read " + path + ": Bad file descriptor");
  EXPECT_EQ(src.Reset().Text(), "seek " + path + ": Bad file descriptor");
  EXPECT_OK(src.Close());
  EXPECT_OK(src.Release());

  auto f = NewFileReader(path);
  ASSERT_OK(f);
  EXPECT_OK((*f)->Release());
  EXPECT_EQ(OpenDescriptors(), baseline);
}

TEST(FileReaderTest, OpenErrorsPassThrough) {
  TempDir dir("readers_test");
  const std::string missing = dir.Join("missing.jpg");
  auto file = NewFileReader(missing);
  auto path = NewPathReadCloserSizer(missing);
  ASSERT_FALSE(file);
  ASSERT_FALSE(path);
  for (const Error& err : {file.error(), path.error()}) {
    EXPECT_EQ(err.Text(), "open " + missing + ": No such file or directory");
    EXPECT_TRUE(Is(err, ErrorKind::NotExist));
  }
}

// Hands out its bytes in small pieces and counts what it was asked for.
class countingReader final : public Reader {
 public:
  countingReader(std::string data, Error failAtEnd = {}) : data_(std::move(data)), fail_(std::move(failAtEnd)) {}
  Result<size_t> Read(std::span<uint8_t> dst) override {
    // The failure comes only on a read after the last byte, so all data is delivered first.
    if (pos_ == data_.size()) {
      if (fail_) return Fail(fail_);
      return size_t{0};
    }
    // At four bytes a call, the eleven-letter text arrives as 4, 4 and 3, forcing the caller to
    // loop.
    size_t n = std::min({dst.size(), data_.size() - pos_, size_t{4}});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, dst.begin());
    pos_ += n;
    return n;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  Error fail_;
};

TEST(BufferReadSeekerTest, HoldsAtMostTheLimit) {
  // Limit 5 takes reads of 4 and 1; limit 12 gets all 11 bytes and stops at the empty read.
  struct Case {
    int64_t limit;
    std::string want;
  } cases[] = {{-1, ""}, {0, ""}, {5, "abcde"}, {11, "abcdefghijk"}, {12, "abcdefghijk"}, {1 << 30, "abcdefghijk"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    countingReader src("abcdefghijk");
    auto b = GetBufferReadSeeker(src, c.limit);
    ASSERT_OK(b);
    EXPECT_EQ(src.consumed(), c.want.size()) << "bytes beyond the limit are not read";
    EXPECT_EQ(readText(*b), c.want);
    // On an empty reader this seeks past the end, which must succeed and then read nothing.
    ASSERT_OK(b->Seek(1, Whence::Start));
    EXPECT_EQ(readText(*b), c.want.empty() ? "" : c.want.substr(1));
  }
}

TEST(BufferReadSeekerTest, AReadFailureIsWrapped) {
  countingReader src("abc", Error("disk gone"));
  // The three bytes arrive, then the next read fails, and the partial data is not returned.
  auto b = GetBufferReadSeeker(src, 100);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "failed to read: disk gone");
  EXPECT_EQ(b.error().Cause().Text(), "disk gone");
  // Reaching the limit first never meets the failure.
  countingReader exact("abc", Error("disk gone"));
  auto ok = GetBufferReadSeeker(exact, 3);
  ASSERT_OK(ok);
  EXPECT_EQ(readText(*ok), "abc");
}

}  // namespace
}  // namespace orvanta::platform
