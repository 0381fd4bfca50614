/*
 * Checks ReadFull, BytesReader and FileReader against memory and real files in a temporary folder.
 * A source that gives one byte at a time forces ReadFull to loop, and one table of seeks runs over
 * the file, borrowed-span and owning readers, so the three must agree on positions. The file tests
 * compare error texts and kinds, so a change of wording in the readers has to be made here too.
 */
#include "utils/reader.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/temp_dir_testing.h"

namespace orvanta {
namespace {

using temp_dir_testing::TempDir;

// Hands out at most one byte per call, then an optional error instead of the end.
class TrickleReader final : public Reader {
 public:
  // An empty failAtEnd gives a plain end of input, 0 bytes.
  TrickleReader(std::vector<uint8_t> data, Error failAtEnd = {}) : data_(std::move(data)), fail_(std::move(failAtEnd)) {}
  Result<size_t> Read(std::span<uint8_t> dst) override {
    if (pos_ == data_.size()) {
      if (fail_) return Fail(fail_);
      return size_t{0};
    }
    // dst must have room for a byte; its size is not looked at.
    dst[0] = data_[pos_++];
    return size_t{1};
  }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
  Error fail_;
};

TEST(ReaderTest, ReadFullCollectsShortReadsAndReportsTheEnd) {
  const Error broken("disk on fire");
  struct Case {
    const char* name;
    size_t available;
    size_t want;
    Error fail;
    const Error* expected;  // nullptr: success
  };
  // The failing reader stops after 3 of 5 bytes as well, which shows that its own error wins over
  // ErrUnexpectedEOF.
  const Case cases[] = {
      {"exact", 5, 5, {}, nullptr},
      {"more available", 7, 5, {}, nullptr},
      {"nothing to read", 0, 5, {}, &ErrEOF()},
      {"ends part way", 3, 5, {}, &ErrUnexpectedEOF()},
      {"reader fails", 3, 5, broken, &broken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data(c.available);
    // Bytes count from 1, so none matches the zeros that dst starts with.
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i + 1);
    TrickleReader r(data, c.fail);
    std::vector<uint8_t> dst(c.want);
    Error err = ReadFull(r, dst);
    if (!c.expected) {
      ASSERT_OK(err);
      EXPECT_TRUE(std::equal(dst.begin(), dst.end(), data.begin()));
    } else {
      EXPECT_TRUE(Is(err, *c.expected)) << err.Text();
    }
  }
  EXPECT_EQ(ErrEOF().Text(), "EOF");
  EXPECT_EQ(ErrUnexpectedEOF().Text(), "unexpected EOF");
}

TEST(ReaderTest, BytesReaderHandsOutItsSpanInPieces) {
  const std::vector<uint8_t> data{1, 2, 3, 4, 5};
  BytesReader r(data);
  // Five bytes do not fit in two, so at least three reads come before the 0 that ends the loop.
  uint8_t buf[2];
  std::vector<uint8_t> got;
  for (;;) {
    auto n = r.Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.insert(got.end(), buf, buf + *n);
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(r.Remaining(), 0u);
}

// Reads in pieces of up to 3 bytes from the position to the end. An error also ends the loop, so
// it shows only as missing text.
std::string readRest(Reader& r) {
  std::string out;
  uint8_t buf[3];
  for (;;) {
    auto n = r.Read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

TEST(ReaderTest, SeekingMovesThePositionOfBothReaders) {
  const std::string text = "0123456789";
  const std::vector<uint8_t> data(text.begin(), text.end());
  TempDir dir("reader_test");
  const std::string path = dir.Join("digits");
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the write worked; a Result
  // tests true on success.
  ASSERT_FALSE(WriteFileAtomic(path, text));
  auto file = FileReader::Open(path);
  ASSERT_TRUE(file);
  BytesReader span(data);
  BytesReader owning = BytesReader::Owning(data);
  struct Case {
    int64_t offset;
    Whence whence;
    int64_t pos;
    std::string rest;
  } cases[] = {
      {4, Whence::Start, 4, "456789"},  {-2, Whence::End, 8, "89"},     {-3, Whence::Current, 7, "789"},
      {12, Whence::Start, 12, ""},      {0, Whence::Start, 0, text},    {0, Whence::End, 10, ""},
  };
  for (ReadSeeker* r : std::initializer_list<ReadSeeker*>{&*file, &span, &owning}) {
    // The cases depend on their order: reading the rest after the seek to 8 leaves the position at
    // 10, so -3 from Current lands on 7.
    for (const Case& c : cases) {
      auto pos = r->Seek(c.offset, c.whence);
      ASSERT_OK(pos);
      EXPECT_EQ(*pos, c.pos) << c.offset;
      EXPECT_EQ(readRest(*r), c.rest) << c.offset;
    }
    EXPECT_FALSE(r->Seek(-1, Whence::Start));
  }
  // Ten bytes plus the int64 maximum overflows, which must fail instead of wrapping round.
  auto far = span.Seek(std::numeric_limits<int64_t>::max(), Whence::End);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().Text(), "seek: invalid offset 9223372036854775807");
  EXPECT_EQ(span.Remaining(), 0u);
  ASSERT_TRUE(span.Seek(7, Whence::Start));
  EXPECT_EQ(span.Remaining(), 3u);
}

TEST(ReaderTest, OwningBytesReadersKeepTheirBytesThroughCopiesAndMoves) {
  std::vector<uint8_t> data{'a', 'b', 'c', 'd'};
  BytesReader r = BytesReader::Owning(data);
  data.assign(4, 'z');  // the reader holds its own copy
  ASSERT_TRUE(r.Seek(1, Whence::Start));
  BytesReader copy = r;
  BytesReader moved = std::move(r);
  EXPECT_EQ(readRest(copy), "bcd");
  EXPECT_EQ(readRest(moved), "bcd");
  BytesReader assigned(std::span<const uint8_t>{});
  assigned = copy;
  // copy was read to its end before the assignment, so the position is set back first.
  ASSERT_TRUE(assigned.Seek(0, Whence::Start));
  // copy lets go of its bytes before assigned is read, which shows that assigned has its own.
  copy = BytesReader(std::span<const uint8_t>{});
  EXPECT_EQ(readRest(assigned), "abcd");
}

TEST(ReaderTest, FileReaderSizeAndClose) {
  TempDir dir("reader_test");
  const std::string path = dir.Join("f");
  ASSERT_FALSE(WriteFileAtomic(path, "12345"));
  auto f = FileReader::Open(path);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->IsOpen());
  auto size = f->Size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 5);
  EXPECT_FALSE(f->Close());
  EXPECT_FALSE(f->IsOpen());
  EXPECT_FALSE(f->Close()) << "a closed reader closes nothing";
  // The texts begin with different operations, so only their common end is compared.
  for (auto err : {f->Size().error(), f->Seek(0, Whence::Start).error()}) {
    EXPECT_THAT(err.Text(), ::testing::EndsWith(path + ": Bad file descriptor"));
  }
  uint8_t buf[1];
  auto n = f->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "read " + path + ": Bad file descriptor");
}

TEST(ReaderTest, FileReaderReadsAFileAndReportsOpenAndReadErrors) {
  TempDir tmp("reader_test");
  auto dir = tmp.Path();
  auto path = (dir / "a.bin").string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path, std::ios::binary) << "hello";

  auto f = FileReader::Open(path);
  ASSERT_OK(f);
  FileReader moved = std::move(*f);
  std::vector<uint8_t> buf(5);
  EXPECT_FALSE(ReadFull(moved, buf));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "hello");
  auto end = moved.Read(buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);

  auto missing = FileReader::Open((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + (dir / "missing").string() + ": No such file or directory");
  EXPECT_TRUE(Is(missing.error(), ErrorKind::NotExist));

}

// Only a regular file opens; anything else fails at once as content that cannot be read, without
// waiting for a pipe's writer.
TEST(ReaderTest, FileReaderOpensOnlyRegularFiles) {
  TempDir tmp("reader_test");
  const std::string dir = tmp.Path().string();
  std::ofstream(dir + "/a.jpg", std::ios::binary) << "hello";
  std::filesystem::create_symlink(dir + "/a.jpg", dir + "/link.jpg");
  // No process opens the pipe for writing, so an ordinary blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo((dir + "/pipe.jpg").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = dir + "/socket.jpg";
  // Strictly less leaves room for the terminating zero, which the copy below includes.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // bind creates the socket's entry in the folder; nothing needs to listen on it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  std::vector<uint8_t> buf(5);
  auto link = FileReader::Open(dir + "/link.jpg");
  ASSERT_OK(link);
  EXPECT_FALSE(ReadFull(*link, buf));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "hello");

  for (const std::string& path : {dir + "/pipe.jpg", socketPath, std::string("/dev/null"), dir}) {
    auto opened = FileReader::Open(path);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error().Text(), "open " + path + ": not a regular file");
    EXPECT_TRUE(Is(opened.error(), ErrorKind::Undecodable)) << path;
  }
  ::close(sock);
}

}  // namespace
}  // namespace orvanta
