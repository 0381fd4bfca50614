// The encryption envelope: everything that leaves the client encrypted is sealed this way.
//
// Layout (n = plaintext length, total n + 28 bytes, no header):
//   [0, 12)        nonce, fresh from the secure random source for every envelope
//   [12, 12 + n)   AES-GCM ciphertext (no additional authenticated data)
//   [12 + n, +16)  GCM tag
// The key is used as given: 32 bytes select AES-256 (every key of the system), 16 or 24 bytes
// AES-128 or AES-192, any other length fails with "invalid key size N". Keys stay owned by the
// caller; nothing here keeps one. All functions are stateless and safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "crypto/buffer.h"
#include "crypto/hash.h"
#include "utils/error.h"
#include "utils/reader.h"

namespace orvanta::crypto {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kOverhead = kNonceSize + kTagSize;

// Seals data under key. Errors: "must not encrypt empty data" (checked first), "must not
// encrypt with empty key", the cipher's key-size error. A failing secure random source (for the
// nonce) throws, as in keys.h.
Result<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> data, std::span<const uint8_t> key);

// Encrypt into a buffer the caller reuses: out holds the envelope afterwards (its old content
// is overwritten, its storage kept when large enough). Same checks and errors as Encrypt; on an
// error out's content is unspecified.
Error EncryptTo(std::span<const uint8_t> data, std::span<const uint8_t> key, Buffer& out);

// Opens an envelope. Errors: the key-size error (an empty key included), "invalid data to
// decrypt" for fewer than 12 bytes, and "message authentication failed" for a wrong key, any
// altered byte or fewer than 16 bytes behind the nonce. Exactly 28 authentic bytes give an
// empty plaintext.
Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> envelope, std::span<const uint8_t> key);

// Reads exactly size bytes from reader and seals them as one envelope. The plaintext is read
// straight into the result and encrypted in place: one allocation of size + 28 bytes, no copy.
// Errors: "must not encrypt empty data" for size <= 0, the key-size error, "could not read N
// plaintext bytes: <cause>" when the reader ends early or fails, "source larger than expected
// N bytes" when it holds more (or the probe for its end fails).
// The random source as in Encrypt.
Result<std::vector<uint8_t>> EncryptReaderWithSize(Reader& reader, int64_t size, std::span<const uint8_t> key);

// Seals a stream of known size as it is read, with bounded memory: the envelope of `size`
// plaintext bytes from `plaintext`, byte for byte what Encrypt gives for the same key and nonce,
// produced piece by piece as the caller reads (nonce first, ciphertext, tag last). The nonce is
// the one given (12 bytes) or fresh from the secure random source; reading the same source twice
// under the same key and nonce gives the same bytes, so a first pass can compute the checksum
// that a second pass announces. Optionally feeds the plaintext to a Hasher on the way, and
// computes the XXH3 of the envelope bytes it yields.
//
// The plaintext reader (and the hasher) must outlive this reader; the key is not kept (the
// cipher state holds its schedule until destruction). Read errors, sticky once reported:
// "could not read N plaintext bytes: <cause>" when the source ends early (cause EOF or
// unexpected EOF) or fails, "source larger than expected N bytes" when it holds more or the
// probe for its end fails, and the cipher's own failures. One thread at a time.
class EncryptingReader final : public Reader {
 public:
  // Errors: "must not encrypt empty data" for size <= 0, "invalid nonce size N" for a nonce that
  // is neither empty nor 12 bytes, the key-size error. The random source as in Encrypt.
  static Result<EncryptingReader> New(Reader& plaintext, int64_t size, std::span<const uint8_t> key,
                                      std::span<const uint8_t> nonce = {}, Hasher* plainHashes = nullptr);
  EncryptingReader(EncryptingReader&&) noexcept;
  EncryptingReader& operator=(EncryptingReader&&) noexcept;
  ~EncryptingReader() override;

  Result<size_t> Read(std::span<uint8_t> dst) override;
  // The envelope's length: size + 28.
  int64_t Size() const;
  std::span<const uint8_t> Nonce() const;
  // XXH3 of the envelope (8 bytes, most significant first); "envelope not read to its end"
  // before the last byte was read.
  Result<Xxh3Hash> Xxh3() const;

 private:
  struct Impl;
  explicit EncryptingReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens one envelope fed in pieces, with bounded memory: what Decrypt gives for the whole
// envelope, handed out as the envelope comes in. The plaintext lags the input by the 16 bytes
// that may be the tag, and none of it is authentic before Finish succeeds: keep it where nothing
// takes it for valid (a temporary file removed on failure) until then.
//
// The key is not kept (the cipher state holds its schedule until destruction). One thread at a
// time.
class EnvelopeOpener {
 public:
  // Errors: the key-size error (an empty key included).
  static Result<EnvelopeOpener> New(std::span<const uint8_t> key);
  EnvelopeOpener(EnvelopeOpener&&) noexcept;
  EnvelopeOpener& operator=(EnvelopeOpener&&) noexcept;
  ~EnvelopeOpener();

  // Takes the next bytes of the envelope and returns the plaintext they release, valid until the
  // next call. Errors (sticky): the cipher's own failures.
  Result<std::span<const uint8_t>> Update(std::span<const uint8_t> in);
  // After the last byte: Decrypt's errors for the envelope as a whole ("invalid data to decrypt"
  // for fewer than 12 bytes, "message authentication failed" for a wrong key, an altered byte or
  // fewer than 16 bytes behind the nonce).
  Error Finish();
  // Envelope bytes taken so far.
  int64_t Consumed() const;

 private:
  struct Impl;
  explicit EnvelopeOpener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The envelope size of a plaintext of the given size: size + 28.
constexpr int64_t EncryptedSize(int64_t size) { return size + int64_t(kOverhead); }

}  // namespace orvanta::crypto
