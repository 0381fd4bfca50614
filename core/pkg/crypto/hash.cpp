/*
 * Computes SHA-1 and XXH3-64 over streamed input, either alone or both in one pass. The
 * single-hash functions and HashReader pull chunks from a reader until it returns zero bytes.
 * Hasher updates XXH3 on the caller's thread, and for large inputs passes the data through a ring
 * of slots to a second thread that does SHA-1. A slot goes from free to current to full and back
 * to free, and the mutex covers just these handovers, not the hashing or copying. Finish has to
 * queue the last partial slot before it stops the thread.
 */
#include "crypto/hash.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <xxhash.h>

#include "crypto/openssl_util.h"
#include "utils/executor.h"

namespace orvanta::crypto {

namespace {

constexpr size_t kChunk = size_t{256} << 10;

// Feeds every chunk the reader yields to update, up to the reader's end.
template <class Update>
Error stream(Reader& reader, Update&& update) {
  // The buffer starts uninitialised; update is given only the n bytes the reader has just written.
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  for (;;) {
    auto n = reader.Read({buf.get(), kChunk});
    if (!n) return n.error();
    if (*n == 0) return {};
    update(buf.get(), *n);
  }
}

struct Xxh3StateFree {
  void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
};

Xxh3Hash bigEndian(uint64_t h) {
  Xxh3Hash out;
  // Fills from the last byte backwards with the lowest 8 bits of h, so 0x0102030405060708 becomes
  // 01 02 ... 08 on any machine.
  for (int i = 7; i >= 0; i--, h >>= 8) out[i] = static_cast<uint8_t>(h);
  return out;
}

// SHA-1 moves to its own thread past this many bytes; below it the thread costs more than it saves.
constexpr int64_t kThreadAfter = int64_t{4} << 20;
constexpr size_t kSlots = 8;
constexpr size_t kSlotSize = size_t{1} << 20;

}  // namespace

// While the thread runs, `mu` guards `full`, `free`, `closing` and `shaOk`, and the SHA-1 context
// belongs to the thread. The XXH3 state, `total` and `current` belong to the caller. A slot's
// bytes and its `used` entry belong to whoever took the slot off a list, so they are accessed
// without the lock.
struct Hasher::Impl {
  detail::MdCtx sha{EVP_MD_CTX_new()};
  std::unique_ptr<XXH3_state_t, Xxh3StateFree> xxh{XXH3_createState()};
  // Remembers a failed SHA-1 step, since Update returns nothing; Finish reports it.
  bool shaOk = true;
  bool finished = false;
  int64_t total = 0;

  // The SHA-1 thread and its ring: full slots wait in `full`, digested ones return to `free`.
  std::mutex mu;
  std::condition_variable cv;
  std::array<std::unique_ptr<uint8_t[]>, kSlots> slots;
  std::array<size_t, kSlots> used{};
  std::deque<size_t> full;
  std::vector<size_t> free;
  bool closing = false;
  std::optional<size_t> current;  // the slot being filled by Update
  std::thread thread;

  // The 8 MiB of slots are allocated only here, so small inputs never pay for them. The lists are
  // filled before the thread exists and need no lock.
  void startThread() {
    for (size_t i = 0; i < kSlots; i++) {
      slots[i] = std::make_unique_for_overwrite<uint8_t[]>(kSlotSize);
      free.push_back(i);
    }
    thread = std::thread([this] { RunCatchingAll("crypto.Hasher", [this] { digestLoop(); }); });
  }

  // Takes slots in the order they were queued, which SHA-1 depends on.
  void digestLoop() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return !full.empty() || closing; });
      // Reached with an empty queue only when closing, so everything queued before the stop is
      // still digested.
      if (full.empty()) return;
      size_t slot = full.front();
      full.pop_front();
      // Digesting without the lock lets the caller fill and queue other slots meanwhile.
      lock.unlock();
      bool ok = EVP_DigestUpdate(sha.get(), slots[slot].get(), used[slot]) == 1;
      lock.lock();
      shaOk = shaOk && ok;
      free.push_back(slot);
      cv.notify_all();
    }
  }

  // Copies data into slots and queues each one as it fills. From an empty slot, 2.5 MiB queue two
  // full slots and leave the third half filled as `current` for the next call.
  void handOver(std::span<const uint8_t> data) {
    while (!data.empty()) {
      if (!current) {
        std::unique_lock lock(mu);
        // All slots are queued or being digested; waiting here bounds the memory when the caller
        // is faster than SHA-1.
        cv.wait(lock, [&] { return !free.empty(); });
        current = free.back();
        free.pop_back();
        used[*current] = 0;
      }
      size_t& n = used[*current];
      size_t take = std::min(data.size(), kSlotSize - n);
      std::memcpy(slots[*current].get() + n, data.data(), take);
      n += take;
      data = data.subspan(take);
      if (n == kSlotSize) flushCurrent();
    }
  }

  // Queues the current slot even if partly filled; `used` tells the thread how much of it counts.
  // Does nothing without a current slot, as is the case when no thread was started.
  void flushCurrent() {
    if (!current) return;
    std::lock_guard lock(mu);
    full.push_back(*current);
    current.reset();
    cv.notify_all();
  }

  // Lets the thread digest what is queued, then joins it.
  void stopThread() {
    // Covers both a thread that never started and one already joined by Finish, so the destructor
    // may call this again.
    if (!thread.joinable()) return;
    {
      std::lock_guard lock(mu);
      closing = true;
      cv.notify_all();
    }
    thread.join();
  }
};

Hasher::Hasher() : impl_(std::make_unique<Impl>()) {
  if (!impl_->xxh) throw std::bad_alloc();
  XXH3_64bits_reset(impl_->xxh.get());
  // A failure here does not throw; it is kept in shaOk and comes out of Finish.
  impl_->shaOk = impl_->sha && EVP_DigestInit_ex2(impl_->sha.get(), detail::Sha1(), nullptr) == 1;
}

// The thread uses Impl's members, so it must be joined before they are destroyed.
Hasher::~Hasher() { impl_->stopThread(); }

void Hasher::Update(std::span<const uint8_t> data) {
  Impl& m = *impl_;
  if (m.finished) throw std::logic_error("Hasher::Update after Finish");
  if (data.empty()) return;
  XXH3_64bits_update(m.xxh.get(), data.data(), data.size());
  m.total += int64_t(data.size());
  // Exactly 4 MiB in total still runs inline; one byte more starts the thread. SHA-1 of the
  // earlier calls is already complete by then, so the thread carries on with the same context and
  // the order of the bytes holds.
  if (!m.thread.joinable() && m.total > kThreadAfter && std::thread::hardware_concurrency() > 1) m.startThread();
  if (m.thread.joinable()) {
    m.handOver(data);
  } else {
    m.shaOk = m.shaOk && EVP_DigestUpdate(m.sha.get(), data.data(), data.size()) == 1;
  }
}

bool Hasher::Threaded() const { return impl_->thread.joinable(); }

std::span<uint8_t> Hasher::Buffer(size_t max) {
  Impl& m = *impl_;
  if (m.finished) throw std::logic_error("Hasher::Buffer after Finish");
  if (!m.thread.joinable() || max == 0) throw std::logic_error("Hasher::Buffer needs the SHA-1 thread and room");
  if (!m.current) {
    std::unique_lock lock(m.mu);
    m.cv.wait(lock, [&] { return !m.free.empty(); });
    m.current = m.free.back();
    m.free.pop_back();
    m.used[*m.current] = 0;
  }
  size_t at = m.used[*m.current];
  // May be shorter than max: with 1'048'000 bytes used, 576 remain. It is never empty, because a
  // slot is queued as soon as it is full.
  return {m.slots[*m.current].get() + at, std::min(max, kSlotSize - at)};
}

void Hasher::Commit(size_t n) {
  Impl& m = *impl_;
  if (!m.current || n > kSlotSize - m.used[*m.current]) throw std::logic_error("Hasher::Commit without Buffer");
  if (n == 0) return;
  const uint8_t* p = m.slots[*m.current].get() + m.used[*m.current];
  // XXH3 must run before the slot can be queued below, since afterwards the thread may return it
  // for reuse.
  XXH3_64bits_update(m.xxh.get(), p, n);
  m.total += int64_t(n);
  m.used[*m.current] += n;
  if (m.used[*m.current] == kSlotSize) m.flushCurrent();
}

int64_t Hasher::Size() const { return impl_->total; }

Result<Digests> Hasher::Finish() {
  Impl& m = *impl_;
  if (m.finished) throw std::logic_error("Hasher::Finish called twice");
  m.finished = true;
  // The order matters: once `closing` is set the thread leaves on an empty queue, so the last
  // partial slot has to be in it first. After the join, shaOk and the context can be read without
  // the lock.
  m.flushCurrent();
  m.stopThread();
  Digests d;
  d.Sha1.resize(20);
  if (!m.shaOk || EVP_DigestFinal_ex(m.sha.get(), d.Sha1.data(), nullptr) != 1) {
    return Fail(detail::OpenSslError("SHA-1"));
  }
  d.Xxh3 = bigEndian(XXH3_64bits_digest(m.xxh.get()));
  return d;
}

Result<size_t> HashingReader::Read(std::span<uint8_t> dst) {
  auto n = source_.Read(dst);
  // At the end or on an error nothing is fed, and the result goes back to the caller as it came.
  if (n && *n > 0) hasher_.Update(dst.first(*n));
  return n;
}

Result<Digests> HashReader(Reader& reader) {
  Hasher hasher;
  if (Error err = stream(reader, [&](const uint8_t* p, size_t n) { hasher.Update({p, n}); })) return Fail(err);
  return hasher.Finish();
}

Result<Digests> HashFile(const std::string& path) {
  auto file = FileReader::Open(path);
  if (!file) return Fail(file.error());
  return HashReader(*file);
}

Result<std::vector<uint8_t>> Sha1HashFile(const std::string& path) {
  auto file = FileReader::Open(path);
  if (!file) return Fail(file.error());
  return Sha1HashReader(*file);
}

Result<std::vector<uint8_t>> Sha1HashReader(Reader& reader) {
  detail::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), detail::Sha1(), nullptr) != 1) {
    return Fail(detail::OpenSslError("SHA-1"));
  }
  bool ok = true;
  if (Error err = stream(reader, [&](const uint8_t* p, size_t n) {
        // Once a step has failed the rest is skipped, but the reader is still read to its end, so
        // a read error takes precedence over the SHA-1 error.
        ok = ok && EVP_DigestUpdate(ctx.get(), p, n) == 1;
      })) {
    return Fail(err);
  }
  std::vector<uint8_t> digest(20);
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr) != 1) {
    return Fail(detail::OpenSslError("SHA-1"));
  }
  return digest;
}

Result<Xxh3Hash> XxHash3Reader(Reader& reader) {
  std::unique_ptr<XXH3_state_t, Xxh3StateFree> state(XXH3_createState());
  if (!state) throw std::bad_alloc();
  XXH3_64bits_reset(state.get());
  if (Error err = stream(reader, [&](const uint8_t* p, size_t n) { XXH3_64bits_update(state.get(), p, n); })) {
    return Fail(err);
  }
  return bigEndian(XXH3_64bits_digest(state.get()));
}

Result<Xxh3Hash> Xxh3HashFromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != Xxh3Hash().size()) return Fail(Error("invalid hash length"));
  Xxh3Hash out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

uint64_t XxHash3ToUint64(const Xxh3Hash& hash) {
  uint64_t v = 0;
  // Each step moves the earlier bytes up by 8 bits: 01 then 02 gives 0x0102.
  for (uint8_t b : hash) v = v << 8 | b;
  return v;
}

std::string FormatSha1(std::span<const uint8_t> hash) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(hash.size() * 2, '\0');
  for (size_t i = 0; i < hash.size(); i++) {
    // High half first: 0xab gives index 10, 'a', then index 11, 'b'. Works for input of any
    // length.
    out[2 * i] = kHex[hash[i] >> 4];
    out[2 * i + 1] = kHex[hash[i] & 15];
  }
  return out;
}

std::string FormatXXH3(const Xxh3Hash& hash) { return fmt::format("{:x}", XxHash3ToUint64(hash)); }

}  // namespace orvanta::crypto
