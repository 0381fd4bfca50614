// Content hashes of media files: SHA-1 (20 bytes) and XXH3-64 with seed 0 (8 bytes, most
// significant first), and their texts. The hashes stream their input; stateless and safe to
// call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/reader.h"

namespace orvanta::crypto {

// SHA-1 of a file's whole content; open and read errors pass through unchanged.
Result<std::vector<uint8_t>> Sha1HashFile(const std::string& path);
// SHA-1 of everything the reader yields up to its end; read errors pass through unchanged.
Result<std::vector<uint8_t>> Sha1HashReader(Reader& reader);
// An XXH3-64 hash as 8 big-endian bytes.
using Xxh3Hash = std::array<uint8_t, 8>;

// Both content hashes of one input.
struct Digests {
  std::vector<uint8_t> Sha1;  // 20 bytes
  Xxh3Hash Xxh3{};
};

// SHA-1 and XXH3 fed incrementally, so one read of an original gives both. Once more than a few
// megabytes have been fed (and the machine has a second processor), SHA-1 moves to a thread the
// hasher owns: Update then copies the data into a small ring of buffers (8 MiB in all) that the
// thread digests while the caller goes on, and waits only when the ring is full. The thread is
// joined by Finish or the destructor. One hasher is used by one thread at a time.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void Update(std::span<const uint8_t> data);
  // Feeding without the copy, once SHA-1 runs on its own thread (Threaded): Buffer gives a
  // writable region of 1 to max bytes (max >= 1) inside the ring, Commit(n) feeds its first n
  // bytes. The region stays readable until the next Buffer, Update or Finish; it must not be
  // written after Commit.
  bool Threaded() const;
  std::span<uint8_t> Buffer(size_t max);
  void Commit(size_t n);
  // The bytes fed so far.
  int64_t Size() const;
  // Both digests of everything fed. Once only: a later Update or Finish throws std::logic_error.
  Result<Digests> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Passes a reader's bytes through unchanged and hashes them on the way (the reader must outlive
// it). Sum gives the digests once the caller has read to the end.
class HashingReader final : public Reader {
 public:
  explicit HashingReader(Reader& source) : source_(source) {}
  Result<size_t> Read(std::span<uint8_t> dst) override;
  Result<Digests> Sum() { return hasher_.Finish(); }

 private:
  Reader& source_;
  Hasher hasher_;
};

// Both digests of a reader up to its end, or of a file's whole content, in one read. Open and
// read errors pass through unchanged.
Result<Digests> HashReader(Reader& reader);
Result<Digests> HashFile(const std::string& path);


// XXH3-64 of everything the reader yields.
Result<Xxh3Hash> XxHash3Reader(Reader& reader);
// The hash in bytes from elsewhere (a stored blob): "invalid hash length" unless exactly 8.
Result<Xxh3Hash> Xxh3HashFromBytes(std::span<const uint8_t> bytes);

// The big-endian value of the hash bytes.
uint64_t XxHash3ToUint64(const Xxh3Hash& hash);
// Lower-case hexadecimal, two characters per byte.
std::string FormatSha1(std::span<const uint8_t> hash);
// XxHash3ToUint64 in lower-case hexadecimal without leading zeros (the X-Checksum-XXH3 value).
std::string FormatXXH3(const Xxh3Hash& hash);

}  // namespace orvanta::crypto
