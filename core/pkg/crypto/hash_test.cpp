/*
 * Compares the hash functions with digests from outside tools, over inputs from empty to 9 MiB.
 * The shared vectors run through the single-hash readers and through both ways of hashing in one
 * pass, with different read sizes, since the split must not affect the result. The other tests
 * cover the life of a Hasher, files, errors passed through, and the conversions between bytes,
 * numbers and text.
 */
#include "crypto/hash.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "utils/bytes_testing.h"
#include "utils/error_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::crypto {
namespace {

using bytes_testing::AsBytes;
using bytes_testing::ChunkReader;
using bytes_testing::FromHex;
using temp_dir_testing::TempDir;

// 1 MiB of (i * 31 + 7) mod 256: several read chunks long.
std::vector<uint8_t> mebibyte() {
  std::vector<uint8_t> v(1 << 20);
  // 31 is odd, so all 256 byte values occur before the sequence repeats.
  for (size_t i = 0; i < v.size(); i++) v[i] = uint8_t(i * 31 + 7);
  return v;
}

// Expected values from sha1sum and `xxhsum -H3`.
struct Vector {
  const char* name;
  std::vector<uint8_t> data;
  // Null where no SHA-1 is given; the tests then skip that check.
  const char* sha1;
  const char* xxh3Bytes;  // 16 hex digits, most significant first
  // The text without leading zeros, which differs from xxh3Bytes only in the "leading zero" entry.
  const char* xxh3Text;
};

const std::vector<Vector>& vectors() {
  static const std::vector<Vector> v = {
      {"empty", {}, "da39a3ee5e6b4b0d3255bfef95601890afd80709", "2d06800538d394c2", "2d06800538d394c2"},
      {"abc", AsBytes("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d", "78af5f94892f3950", "78af5f94892f3950"},
      {"leading zero", AsBytes("orvanta-78"), nullptr, "0172977c246d72cd", "172977c246d72cd"},
      {"1 MiB", mebibyte(), "95421610b8ddd86c86e3269bfd24d2a79199245f", "269eb834f6c110a9", "269eb834f6c110a9"},
  };
  return v;
}

TEST(HashTest, ReadersMatchReferenceDigestsWhateverTheReadSizes) {
  for (const auto& v : vectors()) {
    // The first size leaves the read length to the buffer of the hash function; 7777 gives short
    // reads that do not line up with it.
    for (size_t piece : {size_t{1} << 30, size_t{7777}}) {
      SCOPED_TRACE(fmt::format("{}, pieces of {}", v.name, piece));
      ChunkReader xr(v.data, piece);
      auto x = XxHash3Reader(xr);
      ASSERT_OK(x);
      EXPECT_EQ(std::vector<uint8_t>(x->begin(), x->end()), FromHex(v.xxh3Bytes));
      EXPECT_EQ(FormatXXH3(*x), v.xxh3Text);
      // FormatSha1 takes bytes of any length, so it also prints the 8-byte hash, and unlike
      // FormatXXH3 it keeps the leading zero.
      EXPECT_EQ(FormatSha1(*x), v.xxh3Bytes);
      if (v.sha1) {
        ChunkReader sr(v.data, piece);
        auto s = Sha1HashReader(sr);
        ASSERT_OK(s);
        EXPECT_EQ(FormatSha1(*s), v.sha1);
      }
    }
  }
}

// 9 MiB: past the point where SHA-1 moves to its own thread, and more than its ring holds.
std::vector<uint8_t> nineMebibytes() {
  std::vector<uint8_t> v;
  auto one = mebibyte();
  for (int i = 0; i < 9; i++) v.insert(v.end(), one.begin(), one.end());
  return v;
}

TEST(HashTest, HasherGivesBothDigestsInOnePassWhateverThePieces) {
  // A copy, so the 9 MiB entry is added for this test alone; its last field stays empty because it
  // is not read here.
  auto all = vectors();
  all.push_back({"9 MiB", nineMebibytes(), "f765d9980e9abc24520ae30ea06ab442fba85e57", "2e5610aa815e9ca9", ""});
  for (const auto& v : all) {
    if (!v.sha1) continue;
    for (size_t piece : {size_t{1} << 30, size_t{3} << 20, size_t{7777}}) {
      SCOPED_TRACE(fmt::format("{}, pieces of {}", v.name, piece));
      ChunkReader source(v.data, piece);
      HashingReader reader(source);
      std::vector<uint8_t> copy;
      // Reads through HashingReader are at most 64 KiB, so for 9 MiB about 4 MiB are digested
      // inline before the thread can take over. The switch in mid-stream is thus part of what the
      // digest proves.
      std::vector<uint8_t> buf(1 << 16);
      for (;;) {
        auto n = reader.Read(buf);
        ASSERT_OK(n);
        if (*n == 0) break;
        copy.insert(copy.end(), buf.begin(), buf.begin() + ptrdiff_t(*n));
      }
      EXPECT_TRUE(copy == v.data) << "the bytes pass through unchanged";
      auto d = reader.Sum();
      ASSERT_OK(d);
      EXPECT_EQ(FormatSha1(d->Sha1), v.sha1);
      EXPECT_EQ(d->Xxh3, Xxh3HashFromBytes(FromHex(v.xxh3Bytes)).value());

      ChunkReader again(v.data, piece);
      auto h = HashReader(again);
      ASSERT_OK(h);
      EXPECT_EQ(FormatSha1(h->Sha1), v.sha1);
      EXPECT_EQ(h->Xxh3, Xxh3HashFromBytes(FromHex(v.xxh3Bytes)).value());
    }
  }
}

TEST(HashTest, HasherFinishesOnceAndMayBeDroppedHalfWay) {
  Hasher h;
  h.Update(AsBytes("ab"));
  // An empty update changes neither the size nor the digests, so the three calls together must
  // equal "abc".
  h.Update({});
  h.Update(AsBytes("c"));
  EXPECT_EQ(h.Size(), 3);
  auto d = h.Finish();
  ASSERT_OK(d);
  EXPECT_EQ(FormatSha1(d->Sha1), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // A finished hasher refuses further use by throwing, instead of returning a digest of a closed
  // state.
  EXPECT_THROW((void)h.Finish(), std::logic_error);
  EXPECT_THROW(h.Update(AsBytes("d")), std::logic_error);

  // A hasher whose SHA-1 thread is busy is destroyed without Finish: the thread is joined.
  auto big = nineMebibytes();
  Hasher dropped;
  // One call of 9 MiB passes the 4 MiB limit at once, so with a second processor all of it goes
  // through the ring. That takes nine slots of 1 MiB where only eight exist, so at least one must
  // come back from the thread before Update can return.
  dropped.Update(big);
}

TEST(HashTest, Sha1HashFileReadsTheWholeFileAndPassesErrorsThrough) {
  TempDir tmp("hash_test");
  auto dir = tmp.Path();
  auto path = (dir / "big.bin").string();
  {
    auto data = mebibyte();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is hashed.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  }
  auto h = Sha1HashFile(path);
  ASSERT_OK(h);
  EXPECT_EQ(h->size(), 20u);
  EXPECT_EQ(FormatSha1(*h), "95421610b8ddd86c86e3269bfd24d2a79199245f");

  auto both = HashFile(path);
  ASSERT_OK(both);
  EXPECT_EQ(both->Sha1, *h);
  EXPECT_EQ(both->Xxh3, Xxh3HashFromBytes(FromHex("269eb834f6c110a9")).value());

  auto missing = Sha1HashFile((dir / "missing.bin").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrorKind::NotExist));
  EXPECT_EQ(missing.error().Text(), "open " + (dir / "missing.bin").string() + ": No such file or directory");

  // A directory is refused when it is opened, with its own text, and not by a failing read later.
  auto folder = Sha1HashFile(dir.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), "open " + dir.string() + ": not a regular file");
}

// The source yields three single bytes and then fails, so the error comes after hashing has begun.
// SameAs demands the very same error, not one wrapped in further text.
TEST(HashTest, ReadErrorsPassThroughUnchanged) {
  const Error broken("disk on fire");
  ChunkReader a(AsBytes("abc"), 1, broken);
  auto s = Sha1HashReader(a);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(broken));
  ChunkReader b(AsBytes("abc"), 1, broken);
  auto x = XxHash3Reader(b);
  ASSERT_FALSE(x);
  EXPECT_TRUE(x.error().SameAs(broken));
  ChunkReader c(AsBytes("abc"), 1, broken);
  auto both = HashReader(c);
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().SameAs(broken));
  auto missing = HashFile("/nonexistent/orvanta/file");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrorKind::NotExist));
}

TEST(HashTest, Xxh3FormsNeedExactlyEightBytes) {
  auto hash = [](std::string_view hex) { return Xxh3HashFromBytes(FromHex(hex)).value(); };
  EXPECT_EQ(XxHash3ToUint64(hash("0102030405060708")), 0x0102030405060708u);
  EXPECT_EQ(XxHash3ToUint64(hash("ffffffffffffffff")), UINT64_MAX);
  // Leading zeros are dropped down to the last digit, so a hash of all zeros still prints "0".
  EXPECT_EQ(FormatXXH3(hash("00000000000000ab")), "ab");
  EXPECT_EQ(FormatXXH3(hash("0000000000000000")), "0");
  // Lengths around 8 and the empty input are refused; nothing is padded or cut to fit.
  for (size_t n : {0, 7, 9}) {
    std::vector<uint8_t> wrong(n, 1);
    Result<Xxh3Hash> h = Xxh3HashFromBytes(wrong);
    ASSERT_FALSE(h) << n << " bytes accepted";
    EXPECT_EQ(h.error().Text(), "invalid hash length");
  }
}

TEST(HashTest, FormatSha1IsLowerCaseHexTwoPerByte) {
  // The bytes 00 and 0a to 0f have a zero high half, which must still give two characters each.
  auto bytes = FromHex("00ff10a0b1c2d3e4f5060708090a0b0c0d0e0f10");
  EXPECT_EQ(FormatSha1(bytes), "00ff10a0b1c2d3e4f5060708090a0b0c0d0e0f10");
  EXPECT_EQ(FormatSha1({}), "");
}

}  // namespace
}  // namespace orvanta::crypto
