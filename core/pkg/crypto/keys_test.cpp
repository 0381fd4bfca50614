/*
 * Checks the key derivations against fixed reference values and OpenSSL's own PBKDF2, and the
 * random functions by their length and spread. The derivation tests compare whole outputs or their
 * tails as hex text, and the refusal tests compare the exact error text, so rewording a message
 * breaks them. Inputs sit on both sides of each limit: iteration count, block size, digest size
 * and HKDF length. The tests share only constants and can run in any order.
 */
#include "crypto/keys.h"

#include <algorithm>
#include <array>
#include <numeric>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto/hash.h"
#include "utils/bytes_testing.h"
#include "utils/error_testing.h"

namespace orvanta::crypto {
namespace {

using bytes_testing::FromHex;

// Expected values from Python's hashlib.pbkdf2_hmac and an RFC 5869 HKDF written with hmac.
constexpr const char* kEmail = "Alice.Smith@Example.com";
constexpr const char* kPassword = "correct horse battery staple";
// The three values form a chain: the stretched key is the HKDF base of the other two. If it alone
// matches, the fault lies in a label or in Hkdf; if it differs, all three do.
constexpr const char* kStretched = "9e554baae45e20edf1e849063a698d7665f4ad6ec235dfe60e476d7a773581a0";
constexpr const char* kEncryptionKey = "727d197a229b05ca67626b211c7d3d18367ecdf49d9e2a61c6bff5ef7a8967c4";
constexpr const char* kAuthToken = "63042b8f4e5ebd339f219bf52ff5276b814e0f0e90e148dda2af628293c2f718";

// A million PBKDF2 rounds take seconds under the sanitizers: one derivation covers the lowest
// accepted count, the salt (the e-mail's letter case is part of it: folding it would change
// every value) and the two sub-keys.
TEST(DerivePreKeysTest, MatchesReferenceAtTheLowestIterationCount) {
  auto derived = DerivePreKeys(kEmail, kPassword, 1'000'000);
  ASSERT_OK(derived);
  EXPECT_EQ(FormatSha1(derived->StretchedKey), kStretched);
  EXPECT_EQ(FormatSha1(derived->EncryptionKey), kEncryptionKey);
  EXPECT_EQ(FormatSha1(derived->AuthToken), kAuthToken);
}

TEST(DerivePreKeysTest, RefusesIterationCountsOutOfRange) {
  // Zero, one below the minimum, one above the maximum and the largest value. The range check
  // comes before any hashing, so even the huge counts return at once.
  for (uint64_t n : {uint64_t{0}, uint64_t{999'999}, uint64_t{1} << 63, UINT64_MAX}) {
    auto r = DerivePreKeys(kEmail, kPassword, n);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().Text(), fmt::format("invalid iteration count: {}", n));
  }
}

TEST(Pbkdf2Sha512Test, MatchesReferenceOutputs) {
  const std::string salt = "salt";
  const std::span<const uint8_t> saltBytes(reinterpret_cast<const uint8_t*>(salt.data()), salt.size());
  // One iteration never enters the round loop and two enter it once, so a count that is off by one
  // shows up here. The 32-byte case also cuts a digest short.
  struct Case {
    uint64_t iterations;
    size_t n;
    const char* want;
  } cases[] = {
      {1, 64,
       "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252c02d470a285a0501bad999bfe943c08f050235d7d68b"
       "1da55e63f73b60a57fce"},
      {2, 32, "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53c"},
  };
  for (const auto& c : cases) {
    auto out = Pbkdf2Sha512("password", saltBytes, c.iterations, c.n);
    ASSERT_OK(out) << c.iterations;
    EXPECT_EQ(FormatSha1(*out), c.want) << c.iterations;
  }
  // Pbkdf2Sha512 accepts counts far below DerivePreKeys' minimum, but not zero.
  auto none = Pbkdf2Sha512("password", saltBytes, 0, 32);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "invalid iteration count: 0");
  auto empty = Pbkdf2Sha512("password", saltBytes, 1, 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "pbkdf2: invalid output length: 0");
}

// Passwords around the digest's block size (hashed above 128 bytes), empty and long salts, and
// outputs that end inside, at and past a digest, against OpenSSL's own PBKDF2.
TEST(Pbkdf2Sha512Test, MatchesOpenSslAcrossKeyBlockAndOutputSizes) {
  // Longer than two SHA-512 blocks, so the salt alone makes the inner hash process several blocks.
  const std::string longSalt(300, 's');
  // Lengths 127, 128 and 129 straddle the point where the password is hashed first. Output of 65
  // bytes takes a single byte from the second digest, and 200 takes 3 * 64 + 8, so four blocks.
  // The 0xff characters would expose a sign extension of char.
  struct Case {
    std::string password;
    std::string salt;
    uint64_t iterations;
    size_t n;
  } cases[] = {
      {"", "salt", 3, 32},
      {std::string(127, 'p'), "salt", 2, 64},
      {std::string(128, 'p'), "", 2, 65},
      {std::string(129, 'p'), "salt", 2, 100},
      {std::string(300, '\xff'), longSalt, 5, 128},
      {"password", longSalt, 1000, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("password of {} bytes, salt of {}, {} rounds, {} bytes", c.password.size(), c.salt.size(),
                             c.iterations, c.n));
    const std::span<const uint8_t> salt(reinterpret_cast<const uint8_t*>(c.salt.data()), c.salt.size());
    std::vector<uint8_t> want(c.n);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.password.data(), int(c.password.size()), salt.data(), int(salt.size()),
                                int(c.iterations), EVP_sha512(), int(c.n), want.data()),
              1);
    auto got = Pbkdf2Sha512(c.password, salt, c.iterations, c.n);
    ASSERT_OK(got);
    EXPECT_EQ(FormatSha1(*got), FormatSha1(want));
  }
}

TEST(HkdfTest, MatchesReferenceOutputs) {
  std::vector<uint8_t> base(32);
  std::iota(base.begin(), base.end(), 0);
  // tailFrom keeps the long expectations short: 100 bytes from 64 on are the 36 taken from the
  // second block, and 16,320 from 16,304 on are the last 16 bytes of block 255, the final one HKDF
  // can give.
  struct Case {
    const char* label;
    size_t n;
    size_t tailFrom;  // compare bytes from here on
    const char* want;
  } cases[] = {
      {"indexKey", 32, 0, "3b37ba53fc70da06b6529d6ea508ffe9e1887c7d81248321d4f5e99f52fc6504"},
      {"searchLabelKey", 32, 0, "180d5c6ed8a52c331b5fbe7152b0157c72e475c0b0ea01d30b77333820f2e7f4"},
      {"authToken", 100, 64, "c722aa42d8aeaf075e2cd21e6e943e29822ff202ea972dc41487e64be6f72fd12c0e6a70"},
      {"indexKey", 16320, 16304, "dd3a6b16c84899db7c17c608d8bea56c"},
  };
  for (const auto& c : cases) {
    auto out = Hkdf(base, c.label, c.n);
    ASSERT_OK(out) << c.label;
    ASSERT_EQ(out->size(), c.n);
    EXPECT_EQ(FormatSha1(std::span(*out).subspan(c.tailFrom)), c.want) << c.label << " " << c.n;
  }
}

TEST(HkdfTest, RefusesShortBasesAndOverlongOutputs) {
  // 31 and 16,321 each miss their limit by one byte. The 64-byte base at the end shows that 32 is
  // a minimum and not a fixed length.
  auto shortBase = Hkdf(std::vector<uint8_t>(31, 1), "indexKey", 32);
  ASSERT_FALSE(shortBase);
  EXPECT_EQ(shortBase.error().Text(), "invalid base key length: 31");
  auto tooLong = Hkdf(std::vector<uint8_t>(32, 1), "indexKey", 16321);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Text(), "hkdf: entropy limit reached");
  auto longBase = Hkdf(std::vector<uint8_t>(64, 1), "indexKey", 32);
  EXPECT_TRUE(longBase);
}

TEST(RandomTest, NewKeyIsFreshAndThirtyTwoBytes) {
  auto a = NewKey();
  auto b = NewKey();
  EXPECT_EQ(a.size(), 32u);
  // Two 32-byte keys agree by chance once in 2^256 pairs, so a failure means the source repeats
  // itself.
  EXPECT_NE(a, b);
}

TEST(RandomTest, TextSecretsAreUniformOverTheAlphabet) {
  constexpr int kSecrets = 2000;  // 60,000 characters, about 968 per character
  std::array<int, 62> counts{};
  for (int i = 0; i < kSecrets; i++) {
    std::string s = NewTextSecret();
    ASSERT_EQ(s.size(), 30u);
    for (char c : s) {
      auto pos = kTextSecretAlphabet.find(c);
      ASSERT_NE(pos, std::string_view::npos) << c;
      counts[pos]++;
    }
  }
  // A count's standard deviation is about 31, so these bounds lie more than eight deviations from
  // 968 and chance will not trip them. They are too wide to show modulo bias, which would give
  // about 1,172 or 938 per character; the sum below catches that.
  for (size_t i = 0; i < counts.size(); i++) {
    EXPECT_GT(counts[i], 700) << kTextSecretAlphabet[i];
    EXPECT_LT(counts[i], 1250) << kTextSecretAlphabet[i];
  }
  // A plain modulo of random bytes would favour the first eight characters by a quarter.
  int firstEight = std::accumulate(counts.begin(), counts.begin() + 8, 0);
  // About 7,742 are expected, with a deviation near 82, so 500 leaves six deviations of room. A
  // plain modulo would give 60,000 * 40 / 256 = 9,375.
  EXPECT_NEAR(firstEight, 60000.0 * 8 / 62, 500);
}

}  // namespace
}  // namespace orvanta::crypto
