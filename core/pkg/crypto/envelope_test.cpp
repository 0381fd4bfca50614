/*
 * Checks the envelope code against a fixed AES-256-GCM example, against itself by round trips, and
 * one sealing or opening path against another. Decrypt serves as the reference for EnvelopeOpener,
 * and Encrypt for EncryptingReader once both use the same nonce. The tests share the known key,
 * plaintext and envelope plus the deterministic pattern(), so expected data can be rebuilt instead
 * of kept. The error tests compare exact texts, which also fixes the order in which arguments are
 * checked.
 */
#include "crypto/envelope.h"

#include <numeric>

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "utils/bytes_testing.h"
#include "utils/error_testing.h"

namespace orvanta::crypto {
namespace {

using bytes_testing::ChunkReader;
using bytes_testing::FromHex;

// AES-256-GCM with nonce cafebabefacedbaddecaf888 and no additional data, laid out as an
// envelope (nonce, ciphertext, tag).
const auto kKnownKey = FromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
// 64 bytes of plaintext, so the envelope below has 12 + 64 + 16 = 92 bytes; the offsets used by
// the altering tests rest on this layout.
const auto kKnownPlain = FromHex(
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de65"
    "7ba637b391aafd255");
const auto kKnownEnvelope = FromHex(
    "cafebabefacedbaddecaf888522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b"
    "1056828838c5f61e6393ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c");

// The same n gives the same bytes on every call, so tests use it for keys and for data and call it
// again to get the expected value. Since 7 is odd, the bytes repeat only after 256 positions, and
// pattern(0) is empty.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 7 + 3);
  return v;
}

TEST(EnvelopeTest, DecryptOpensAKnownEnvelope) {
  auto plain = Decrypt(kKnownEnvelope, kKnownKey);
  ASSERT_OK(plain);
  EXPECT_EQ(*plain, kKnownPlain);

  // Exactly 28 bytes that authenticate hold the empty plaintext.
  std::vector<uint8_t> key(32);
  // The key is the bytes 0 to 31, the one under which the 28-byte envelope below authenticates.
  std::iota(key.begin(), key.end(), 0);
  auto empty = Decrypt(FromHex("6465666768696a6b6c6d6e6f609bd50f6ad76df665f048ba8c5fd706"), key);
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
}

// Every sealing path must add exactly 28 bytes and open again with AES-128, AES-192 and AES-256
// keys. The lengths sit on both sides of the 16-byte AES block, and 100'003 is 6250 blocks and 3
// bytes, so a large input ends in a partial block too.
TEST(EnvelopeTest, SealAndOpenRoundTripForEveryKeySizeAndLength) {
  for (size_t keySize : {16, 24, 32}) {
    for (size_t n : {1, 15, 16, 17, 100'003}) {
      SCOPED_TRACE(fmt::format("key {} bytes, data {} bytes", keySize, n));
      auto key = pattern(keySize);
      auto data = pattern(n);
      auto sealed = Encrypt(data, key);
      ASSERT_OK(sealed);
      EXPECT_EQ(int64_t(sealed->size()), EncryptedSize(int64_t(n)));
      auto opened = Decrypt(*sealed, key);
      ASSERT_OK(opened);
      EXPECT_EQ(*opened, data);

      // The source hands out at most 4096 bytes per read, so the largest case needs many reads to
      // fill one envelope.
      ChunkReader reader(data, 4096);
      auto streamed = EncryptReaderWithSize(reader, int64_t(n), key);
      ASSERT_OK(streamed);
      EXPECT_EQ(streamed->size(), n + 28);
      auto reopened = Decrypt(*streamed, key);
      ASSERT_OK(reopened);
      EXPECT_EQ(*reopened, data);
    }
  }
}

// Two GCM messages under one key must not share a nonce, or their keystreams are the same. Data
// and key are equal here, so the first 12 bytes of the envelopes have to differ by themselves.
TEST(EnvelopeTest, EveryEnvelopeHasAFreshNonce) {
  const auto key = pattern(32);
  const std::vector<uint8_t> one{0x42};
  auto a = Encrypt(one, key);
  auto b = Encrypt(one, key);
  ASSERT_TRUE(a && b);
  // One data byte plus the 12-byte nonce and the 16-byte tag.
  EXPECT_EQ(a->size(), 29u);
  EXPECT_NE(std::vector<uint8_t>(a->begin(), a->begin() + 12), std::vector<uint8_t>(b->begin(), b->begin() + 12));
  for (const auto* env : {&*a, &*b}) {
    auto opened = Decrypt(*env, key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, one);
  }
}

// The checks run in the order empty data, empty key, key size. In the first case both arguments
// are empty and the text about the data must win; 31 and 33 are the sizes just beside a valid one.
TEST(EnvelopeTest, EncryptRefusesEmptyDataBeforeLookingAtTheKey) {
  const auto data = pattern(10);
  struct Case {
    std::vector<uint8_t> data, key;
    const char* want;
  } cases[] = {
      {{}, {}, "must not encrypt empty data"},
      {{}, pattern(32), "must not encrypt empty data"},
      {data, {}, "must not encrypt with empty key"},
      {data, pattern(31), "invalid key size 31"},
      {data, pattern(33), "invalid key size 33"},
  };
  for (const auto& c : cases) {
    auto r = Encrypt(c.data, c.key);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// The key size is checked first, then whether there is room for a nonce, and only then the tag.
// Anything from 12 bytes up therefore fails as an authentication error, even when it is too short
// to hold a tag, while fewer than 12 bytes give a text of their own.
TEST(EnvelopeTest, DecryptRejectsShortAlteredOrForeignEnvelopes) {
  // Returns a copy with one bit changed. Position 0 lies in the nonce, 12 + 20 = 32 is ciphertext
  // byte 20, and size - 1 = 91 is the last tag byte.
  auto flip = [](size_t pos) {
    auto env = kKnownEnvelope;
    env[pos] ^= 0x01;
    return env;
  };
  auto prefix = [](size_t n) { return std::vector<uint8_t>(kKnownEnvelope.begin(), kKnownEnvelope.begin() + ptrdiff_t(n)); };
  auto otherKey = kKnownKey;
  otherKey[31] ^= 0x80;
  // One text serves for a changed nonce, ciphertext, tag or key, so the error does not tell which
  // of them was wrong.
  const std::string auth = "message authentication failed";
  struct Case {
    const char* name;
    std::vector<uint8_t> env, key;
    std::string want;
  } cases[] = {
      {"nonce bit", flip(0), kKnownKey, auth},
      {"ciphertext bit", flip(12 + 20), kKnownKey, auth},
      {"tag bit", flip(kKnownEnvelope.size() - 1), kKnownKey, auth},
      {"other key", kKnownEnvelope, otherKey, auth},
      {"tag cut short", prefix(kKnownEnvelope.size() - 1), kKnownKey, auth},
      {"27 bytes", prefix(27), kKnownKey, auth},
      {"nonce only", prefix(12), kKnownKey, auth},
      {"11 bytes", prefix(11), kKnownKey, "invalid data to decrypt"},
      {"nothing", {}, kKnownKey, "invalid data to decrypt"},
      {"empty key", kKnownEnvelope, {}, "invalid key size 0"},
      {"short key before short data", prefix(3), pattern(20), "invalid key size 20"},
  };
  for (const auto& c : cases) {
    auto r = Decrypt(c.env, c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
}

// The opener fed in pieces of every size agrees with Decrypt on whole, altered, foreign and short
// envelopes: the same plaintext or the same error, and the plaintext never ahead of the input.
TEST(EnvelopeTest, EnvelopeOpenerAgreesWithDecryptWhateverThePieces) {
  // Takes the envelope by value, so `big` and the known envelope stay intact for the other cases.
  auto flip = [](std::vector<uint8_t> env, size_t pos) {
    env[pos] ^= 0x01;
    return env;
  };
  auto prefix = [](size_t n) { return std::vector<uint8_t>(kKnownEnvelope.begin(), kKnownEnvelope.begin() + ptrdiff_t(n)); };
  auto otherKey = kKnownKey;
  otherKey[0] ^= 0x01;
  const auto key = pattern(32);
  const auto big = Encrypt(pattern(100'003), key).value();
  // Bytes 0 to 31, the key that belongs to the envelope with the empty plaintext.
  std::vector<uint8_t> emptyKey(32);
  std::iota(emptyKey.begin(), emptyKey.end(), 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> env, key;
  } cases[] = {
      {"known", kKnownEnvelope, kKnownKey},
      {"empty plaintext", FromHex("6465666768696a6b6c6d6e6f609bd50f6ad76df665f048ba8c5fd706"), emptyKey},
      {"large", big, key},
      {"large, last byte", flip(big, big.size() - 1), key},
      {"large, middle byte", flip(big, 50'000), key},
      {"nonce bit", flip(kKnownEnvelope, 3), kKnownKey},
      {"other key", kKnownEnvelope, otherKey},
      {"tag cut short", prefix(kKnownEnvelope.size() - 1), kKnownKey},
      {"27 bytes", prefix(27), kKnownKey},
      {"nonce only", prefix(12), kKnownKey},
      {"11 bytes", prefix(11), kKnownKey},
      {"nothing", {}, kKnownKey},
  };
  for (const auto& c : cases) {
    // The result of the one-shot call, good or bad, is what each piece size below has to
    // reproduce.
    auto whole = Decrypt(c.env, c.key);
    // Pieces of 1 and 5 split the nonce and the tag across calls, 12 and 16 match their lengths,
    // 17 drifts across the 16-byte blocks, and 1 << 20 passes even the large envelope of 100'031
    // bytes in one call.
    for (size_t piece : {size_t{1}, size_t{5}, size_t{12}, size_t{16}, size_t{17}, size_t{4096}, size_t{1} << 20}) {
      SCOPED_TRACE(fmt::format("{}, pieces of {}", c.name, piece));
      auto opener = EnvelopeOpener::New(c.key);
      ASSERT_OK(opener);
      std::vector<uint8_t> plain;
      // An empty envelope never enters this loop, so there Finish alone has to report the missing
      // nonce.
      for (size_t at = 0; at < c.env.size(); at += piece) {
        auto part = std::span(c.env).subspan(at, std::min(piece, c.env.size() - at));
        auto out = opener->Update(part);
        // Update succeeds for altered envelopes as well, because the tag can be checked only at
        // the end. Plaintext it has handed out is therefore unconfirmed until Finish returns no
        // error.
        ASSERT_OK(out);
        plain.insert(plain.end(), out->begin(), out->end());
        // The last 16 bytes seen may turn out to be the tag, so they have to be held back. After
        // 30 bytes at most 30 - 28 = 2 plaintext bytes may be out, and up to 28 bytes none.
        EXPECT_LE(int64_t(plain.size()), std::max<int64_t>(0, opener->Consumed() - int64_t(kOverhead)));
      }
      EXPECT_EQ(opener->Consumed(), int64_t(c.env.size()));
      Error err = opener->Finish();
      if (whole) {
        EXPECT_OK(err);
        EXPECT_EQ(plain, *whole);
      } else {
        // Only the error is compared here, since some plaintext may already have come out before
        // the failure was known.
        EXPECT_EQ(err.Text(), whole.error().Text());
      }
      // A second Finish repeats the first result, success or error.
      EXPECT_EQ(opener->Finish().Text(), err.Text());
    }
  }
  // A bad key is reported by New, before any data is fed. An empty key counts as size 0 here,
  // without the separate text that Encrypt has for it.
  for (size_t size : {0, 20, 31}) {
    auto opener = EnvelopeOpener::New(pattern(size));
    ASSERT_FALSE(opener);
    EXPECT_EQ(opener.error().Text(), fmt::format("invalid key size {}", size));
  }
}

// Guards the cost of sealing a stream: one allocation and no copy of the plaintext. The first read
// must aim 12 bytes into the buffer that is finally returned, which holds only if that buffer
// never moved.
TEST(EnvelopeTest, StreamingSealReadsIntoTheFinalBufferOnce) {
  const auto key = pattern(32);
  const auto data = pattern(100'000);
  // The piece limit is above the data size, so the reader does not force the read to be split.
  ChunkReader reader(data, 1 << 20);
  auto sealed = EncryptReaderWithSize(reader, int64_t(data.size()), key);
  ASSERT_OK(sealed);
  // The plaintext went straight behind the nonce and the tag fit without growing the buffer.
  EXPECT_EQ(reader.FirstDestination(), sealed->data() + kNonceSize);
  EXPECT_EQ(sealed->capacity(), sealed->size());
}

// A source that ends early gives "EOF" if it held nothing and "unexpected EOF" if it held some
// bytes. After the expected bytes one more read looks for surplus data, and a failure of that read
// gives the same text as a surplus byte. Sizes of zero and below are refused as empty data.
TEST(EnvelopeTest, StreamingSealChecksTheReaderHoldsExactlySizeBytes) {
  const auto key = pattern(32);
  const Error broken("disk on fire");
  struct Case {
    const char* name;
    size_t available;
    int64_t size;
    Error fail;
    std::string want;
    // The error that must be found in the chain with Is; null means the result must carry no cause
    // at all.
    const Error* cause;
  } cases[] = {
      {"one byte short", 9, 10, {}, "could not read 10 plaintext bytes: unexpected EOF", &ErrUnexpectedEOF()},
      {"empty reader", 0, 10, {}, "could not read 10 plaintext bytes: EOF", &ErrEOF()},
      {"reader fails", 4, 10, broken, "could not read 10 plaintext bytes: disk on fire", &broken},
      {"one byte more", 11, 10, {}, "source larger than expected 10 bytes", nullptr},
      {"probe fails", 10, 10, broken, "source larger than expected 10 bytes", nullptr},
      {"size zero", 10, 0, {}, "must not encrypt empty data", nullptr},
      {"negative size", 10, -1, {}, "must not encrypt empty data", nullptr},
  };
  for (const auto& c : cases) {
    // With pieces of 3, ten bytes arrive as 3, 3, 3 and 1, so a short read must not be taken for
    // the end of the source.
    ChunkReader reader(pattern(c.available), 3, c.fail);
    auto r = EncryptReaderWithSize(reader, c.size, key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    if (c.cause) {
      EXPECT_TRUE(Is(r.error(), *c.cause)) << c.name;
    } else {
      EXPECT_FALSE(r.error().Cause()) << c.name;
    }
  }

  // The counterpart of the failures above: a source of exactly the stated size is accepted.
  ChunkReader exact(pattern(10), 3);
  auto sealed = EncryptReaderWithSize(exact, 10, key);
  ASSERT_OK(sealed);
  EXPECT_EQ(sealed->size(), 38u);
  auto opened = Decrypt(*sealed, key);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, pattern(10));

  ChunkReader any(pattern(10), 3);
  auto badKey = EncryptReaderWithSize(any, 10, pattern(5));
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().Text(), "invalid key size 5");
}

// Reads r to its end in pieces of at most `piece` bytes; stops at the first error.
Result<std::vector<uint8_t>> readAll(Reader& r, size_t piece) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(piece);
  for (;;) {
    auto n = r.Read(buf);
    // What was read before the error is dropped, so a caller gets either the whole stream or only
    // the error.
    if (!n) return Fail(n.error());
    // A read of zero bytes marks the end; it is not an error.
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(*n));
  }
}

// GCM gives the same output for the same key, nonce and plaintext, so the reader can be compared
// with Encrypt byte for byte. The read sizes cut the envelope at awkward places: 16 data bytes
// make 44 envelope bytes, which reads of 29 split inside the tag. The 5 MiB cases exceed the 4 MiB
// past which Hasher may move SHA-1 to its own thread.
TEST(EnvelopeTest, EncryptingReaderYieldsEncryptsBytesForTheSameNonce) {
  const auto key = pattern(32);
  struct Case {
    size_t n, sourcePiece, readPiece;
  } cases[] = {
      {1, 1, 1},          {1, 64, 5},         {15, 4, 7},     {16, 16, 29},        {17, 3, 1 << 16},
      {100'003, 4096, 7}, {100'003, 7, 4096}, {5 << 20, 1 << 20, 100'000}, {5 << 20, 333'333, 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, source pieces {}, reads of {}", c.n, c.sourcePiece, c.readPiece));
    const auto data = pattern(c.n);
    auto want = Encrypt(data, key);
    ASSERT_OK(want);
    // A view into `want`, which has to stay alive and unchanged while the nonce is in use.
    std::span<const uint8_t> nonce(want->data(), kNonceSize);

    ChunkReader source(data, c.sourcePiece);
    Hasher plain;
    auto r = EncryptingReader::New(source, int64_t(c.n), key, nonce, &plain);
    ASSERT_OK(r);
    EXPECT_EQ(r->Size(), int64_t(want->size()));
    EXPECT_TRUE(std::ranges::equal(r->Nonce(), nonce));
    // The envelope's hash is refused until the last byte has been read, as it would cover only
    // part of it.
    auto early = r->Xxh3();
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().Text(), "envelope not read to its end");

    auto got = readAll(*r, c.readPiece);
    ASSERT_OK(got);
    EXPECT_TRUE(*got == *want) << "differs from Encrypt";

    // The hash from Xxh3 covers the envelope as sent, nonce and tag included, while `plain` below
    // covers the source bytes.
    BytesReader whole(*want);
    auto wantXxh3 = XxHash3Reader(whole);
    auto xxh3 = r->Xxh3();
    ASSERT_OK(xxh3);
    EXPECT_EQ(*xxh3, *wantXxh3);

    BytesReader plainAgain(data);
    auto wantPlain = HashReader(plainAgain);
    // The reader only feeds this hasher; finishing it is left to the caller, after the stream has
    // ended.
    auto gotPlain = plain.Finish();
    ASSERT_OK(gotPlain);
    EXPECT_EQ(gotPlain->Sha1, wantPlain->Sha1);
    EXPECT_EQ(gotPlain->Xxh3, wantPlain->Xxh3);
  }

  // Without a nonce the reader draws a fresh one; the stream still opens.
  const auto data = pattern(1000);
  BytesReader source(data);
  auto r = EncryptingReader::New(source, 1000, key);
  ASSERT_OK(r);
  auto sealed = readAll(*r, 300);
  ASSERT_OK(sealed);
  EXPECT_TRUE(std::ranges::equal(std::span(*sealed).first(kNonceSize), r->Nonce()));
  auto opened = Decrypt(*sealed, key);
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, data);
}

// Same size rules as the one-shot streaming seal, but split in time: a bad size, nonce or key
// fails in New, whereas a source of the wrong length shows only while reading.
TEST(EnvelopeTest, EncryptingReaderChecksTheSourceHoldsExactlySizeBytes) {
  const auto key = pattern(32);
  const auto nonce = pattern(12);
  const Error broken("disk on fire");
  struct Case {
    const char* name;
    size_t available;
    int64_t size;
    Error fail;
    // The spans view the local key and nonce, which outlive the table.
    std::span<const uint8_t> nonce;
    std::span<const uint8_t> key;
    std::string want;
    const Error* cause;
    // True if New itself must fail, false if the error must come from a later Read.
    bool atOpen;
  } cases[] = {
      {"one byte short", 9, 10, {}, nonce, key, "could not read 10 plaintext bytes: unexpected EOF", &ErrUnexpectedEOF(), false},
      {"empty reader", 0, 10, {}, nonce, key, "could not read 10 plaintext bytes: EOF", &ErrEOF(), false},
      {"reader fails", 4, 10, broken, nonce, key, "could not read 10 plaintext bytes: disk on fire", &broken, false},
      {"one byte more", 11, 10, {}, nonce, key, "source larger than expected 10 bytes", nullptr, false},
      {"probe fails", 10, 10, broken, nonce, key, "source larger than expected 10 bytes", nullptr, false},
      {"size zero", 10, 0, {}, nonce, key, "must not encrypt empty data", nullptr, true},
      {"negative size", 10, -1, {}, nonce, key, "must not encrypt empty data", nullptr, true},
      {"short nonce", 10, 10, {}, std::span(nonce).first(11), key, "invalid nonce size 11", nullptr, true},
      {"bad key", 10, 10, {}, nonce, std::span(key).first(5), "invalid key size 5", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkReader source(pattern(c.available), 3, c.fail);
    auto r = EncryptingReader::New(source, c.size, c.key, c.nonce);
    Error err;
    if (!r) {
      err = r.error();
    } else {
      // Reads of 4 bytes may deliver the nonce and some ciphertext first; the error then has to
      // surface before the stream reports its end.
      auto all = readAll(*r, 4);
      ASSERT_FALSE(all);
      err = all.error();
      // The error stays: reading again reports it again and yields nothing.
      uint8_t b[8];
      auto again = r->Read(b);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Text(), c.want);
      EXPECT_FALSE(r->Xxh3());
    }
    EXPECT_EQ(!r, c.atOpen);
    EXPECT_EQ(err.Text(), c.want);
    if (c.cause) {
      EXPECT_TRUE(Is(err, *c.cause));
    } else {
      EXPECT_FALSE(err.Cause());
    }
  }
}

// The second, smaller envelope must land in the storage of the first. Its size must shrink to 328
// as well: the tag is taken from the end, so leftover bytes of the 1028 would make Decrypt fail.
TEST(EnvelopeTest, EncryptToReusesTheCallersBuffer) {
  const auto key = pattern(32);
  Buffer out;
  ASSERT_OK(EncryptTo(pattern(1000), key, out));
  EXPECT_EQ(out.size(), 1028u);
  const uint8_t* storage = out.data();
  auto opened = Decrypt(out.Bytes(), key);
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, pattern(1000));

  ASSERT_OK(EncryptTo(pattern(300), key, out));
  EXPECT_EQ(out.size(), 328u);
  EXPECT_EQ(out.data(), storage) << "a smaller envelope reuses the storage";
  opened = Decrypt(out.Bytes(), key);
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, pattern(300));

  // The argument checks come in the same order and with the same texts as in Encrypt.
  EXPECT_EQ(EncryptTo({}, {}, out).Text(), "must not encrypt empty data");
  EXPECT_EQ(EncryptTo(pattern(3), {}, out).Text(), "must not encrypt with empty key");
  EXPECT_EQ(EncryptTo(pattern(3), pattern(5), out).Text(), "invalid key size 5");
}

}  // namespace
}  // namespace orvanta::crypto
