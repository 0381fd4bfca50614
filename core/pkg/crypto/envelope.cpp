/*
 * Seals and opens AES-GCM envelopes, either whole in memory or piece by piece. The whole-buffer
 * functions pick a cipher by key length, lay out nonce, ciphertext and tag in one buffer and run a
 * single pass over it. The streaming reader pulls plaintext from its source on demand, and its
 * position in the envelope decides whether nonce, ciphertext or tag comes next. The streaming
 * opener works the other way: it collects the nonce first, then holds back the newest 16 bytes,
 * since they may be the tag, until Finish checks them. Both streaming types keep their first
 * failure and report it again on later calls.
 */
#include "crypto/envelope.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <xxhash.h>

#include "crypto/openssl_util.h"

namespace orvanta::crypto {

namespace {

using detail::CipherCtx;

// EVP takes int lengths; longer inputs go through in pieces.
constexpr size_t kMaxChunk = size_t{1} << 30;

// Throws instead of returning an error. Since gcmFor calls this from the initializer of a static,
// a throw leaves that static uninitialized and the next call with that key size tries again.
const EVP_CIPHER* fetchCipher(const char* name) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (!c) throw std::runtime_error(detail::OpenSslError(name).Text());
  return c;  // kept for the life of the process
}

// Each case has its own static, so a cipher is fetched once, on first use of its key size, and the
// language makes that initialization thread-safe.
Result<const EVP_CIPHER*> gcmFor(std::span<const uint8_t> key) {
  switch (key.size()) {
    case 16: {
      static const EVP_CIPHER* c = fetchCipher("AES-128-GCM");
      return c;
    }
    case 24: {
      static const EVP_CIPHER* c = fetchCipher("AES-192-GCM");
      return c;
    }
    case 32: {
      static const EVP_CIPHER* c = fetchCipher("AES-256-GCM");
      return c;
    }
    default:
      return Errorf("invalid key size {}", key.size());
  }
}

const Error& authFailed() {
  static const Error e("message authentication failed");
  return e;
}

// Encrypts n bytes from in to out (which may be the same) and writes the tag.
Error seal(const EVP_CIPHER* cipher, std::span<const uint8_t> key, const uint8_t* nonce, const uint8_t* in,
           uint8_t* out, size_t n, uint8_t* tag) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce, nullptr) != 1) {
    return detail::OpenSslError("cannot start AES-GCM");
  }
  // GCM is a stream mode, so each update yields as many bytes as it took and done advances input
  // and output together. For n = 2.5 GiB the chunks are 1 GiB, 1 GiB and 0.5 GiB.
  for (size_t done = 0; done < n;) {
    int len = 0;
    int chunk = static_cast<int>(std::min(n - done, kMaxChunk));
    if (EVP_EncryptUpdate(ctx.get(), out + done, &len, in + done, chunk) != 1) {
      return detail::OpenSslError("AES-GCM encryption failed");
    }
    done += static_cast<size_t>(len);
  }
  int len = 0;
  // The final step writes no bytes in GCM, so out + n may point at the tag's place or the end of
  // the buffer. The tag can be fetched only after it.
  if (EVP_EncryptFinal_ex(ctx.get(), out + n, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, int(kTagSize), tag) != 1) {
    return detail::OpenSslError("AES-GCM encryption failed");
  }
  return {};
}

// Decrypts n bytes from in to out and checks the tag.
Error open(const EVP_CIPHER* cipher, std::span<const uint8_t> key, const uint8_t* nonce, const uint8_t* in,
           uint8_t* out, size_t n, const uint8_t* tag) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce, nullptr) != 1) {
    return detail::OpenSslError("cannot start AES-GCM");
  }
  for (size_t done = 0; done < n;) {
    int len = 0;
    int chunk = static_cast<int>(std::min(n - done, kMaxChunk));
    if (EVP_DecryptUpdate(ctx.get(), out + done, &len, in + done, chunk) != 1) return authFailed();
    done += static_cast<size_t>(len);
  }
  int len = 0;
  // The expected tag must be set before the final call, which does the comparison. Until that
  // succeeds, the bytes already written to out are unverified, so callers must drop them on an
  // error.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(kTagSize), const_cast<uint8_t*>(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n, &len) != 1) {
    return authFailed();
  }
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> data, std::span<const uint8_t> key) {
  if (data.empty()) return Fail(Error("must not encrypt empty data"));
  if (key.empty()) return Fail(Error("must not encrypt with empty key"));
  auto cipher = gcmFor(key);
  if (!cipher) return Fail(cipher.error());
  const size_t n = data.size();
  // For 100 plaintext bytes the buffer has 128: nonce at 0, ciphertext at 12, tag at 112.
  std::vector<uint8_t> out = detail::NewBuffer(n + kOverhead, n + kOverhead);
  detail::RandomBytes({out.data(), kNonceSize});
  uint8_t* body = out.data() + kNonceSize;
  if (Error err = seal(*cipher, key, out.data(), data.data(), body, n, body + n)) return Fail(err);
  return out;
}

// data must not lie in out's storage: Resize may free that storage, and the nonce is written
// before data is read.
Error EncryptTo(std::span<const uint8_t> data, std::span<const uint8_t> key, Buffer& out) {
  if (data.empty()) return Error("must not encrypt empty data");
  if (key.empty()) return Error("must not encrypt with empty key");
  auto cipher = gcmFor(key);
  if (!cipher) return cipher.error();
  const size_t n = data.size();
  uint8_t* env = out.Resize(n + kOverhead).data();
  detail::RandomBytes({env, kNonceSize});
  uint8_t* body = env + kNonceSize;
  return seal(*cipher, key, env, data.data(), body, n, body + n);
}

Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> envelope, std::span<const uint8_t> key) {
  auto cipher = gcmFor(key);
  if (!cipher) return Fail(cipher.error());
  if (envelope.size() < kNonceSize) return Fail(Error("invalid data to decrypt"));
  // Envelopes of 12 to 27 bytes end here, so the subtraction below cannot wrap around; 28 bytes
  // give n = 0, where only the tag is checked.
  if (envelope.size() < kOverhead) return Fail(authFailed());
  const size_t n = envelope.size() - kOverhead;
  std::vector<uint8_t> out = detail::NewBuffer(n, n);
  const uint8_t* body = envelope.data() + kNonceSize;
  if (Error err = open(*cipher, key, envelope.data(), body, out.data(), n, body + n)) return Fail(err);
  return out;
}

Result<std::vector<uint8_t>> EncryptReaderWithSize(Reader& reader, int64_t size, std::span<const uint8_t> key) {
  if (size <= 0) return Fail(Error("must not encrypt empty data"));
  auto cipher = gcmFor(key);
  if (!cipher) return Fail(cipher.error());
  const auto n = static_cast<size_t>(size);
  // The tag goes into capacity reserved now, so sealing never reallocates.
  std::vector<uint8_t> out = detail::NewBuffer(kNonceSize + n, n + kOverhead);
  detail::RandomBytes({out.data(), kNonceSize});
  if (Error err = ReadFull(reader, {out.data() + kNonceSize, n})) {
    return Fail(WrapAs(err, fmt::format("could not read {} plaintext bytes: {}", size, err.Text())));
  }
  // One more byte is requested to prove that the source ends here; only a successful read of 0
  // bytes counts as the end.
  uint8_t probe;
  if (auto extra = reader.Read({&probe, 1}); !extra || *extra != 0) {
    return Fail(Errorf("source larger than expected {} bytes", size));
  }
  // body is taken after the resize because it must point into the vector's final storage. The same
  // pointer serves as input and output, so the plaintext is overwritten by its ciphertext.
  out.resize(n + kOverhead);
  uint8_t* body = out.data() + kNonceSize;
  if (Error err = seal(*cipher, key, out.data(), body, body, n, body + n)) return Fail(err);
  return out;
}

// emitted and consumed together select the phase: nonce while emitted is below 12, ciphertext
// while consumed is below size, then the tag. During the ciphertext phase emitted equals consumed
// + 12.
struct EncryptingReader::Impl {
  struct XxhFree {
    void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
  };

  Reader* source = nullptr;
  Hasher* hasher = nullptr;
  int64_t size = 0;
  int64_t consumed = 0;  // plaintext bytes read and sealed
  int64_t emitted = 0;   // envelope bytes handed out
  CipherCtx ctx{EVP_CIPHER_CTX_new()};
  std::unique_ptr<XXH3_state_t, XxhFree> xxh{XXH3_createState()};
  uint8_t nonce[kNonceSize];
  uint8_t tag[kTagSize];
  // Tests false while nothing has gone wrong; once set, it stops fill for good.
  Error failed;

  int64_t total() const { return size + int64_t(kOverhead); }

  // Fills as much of dst as the stream allows; stops early at an error, which it records.
  size_t fill(std::span<uint8_t> dst) {
    size_t done = 0;
    // Every pass either adds bytes or sets failed, so the loop ends even when body returns 0.
    while (done < dst.size() && emitted < total() && !failed) {
      uint8_t* out = dst.data() + done;
      const size_t room = dst.size() - done;
      if (emitted < int64_t(kNonceSize)) {
        size_t n = std::min(room, kNonceSize - size_t(emitted));
        std::memcpy(out, nonce + emitted, n);
        emit(out, n);
        done += n;
      } else if (consumed < size) {
        // The request is capped at the plaintext still due, so bytes beyond the declared size
        // never reach the cipher; finish looks for them. A short read is fine, as the loop comes
        // back for the rest.
        size_t n = body(out, std::min(room, size_t(size - consumed)));
        done += n;
      } else {
        // Offset within the tag, which may go out over several calls. With size 100 the tag starts
        // at emitted = 112; at emitted = 117, at is 5 and up to 11 bytes remain.
        size_t at = size_t(emitted - int64_t(kNonceSize) - size);
        size_t n = std::min(room, kTagSize - at);
        std::memcpy(out, tag + at, n);
        emit(out, n);
        done += n;
      }
    }
    return done;
  }

  // Reads up to want plaintext bytes into out and seals them there; seals off the message when
  // the last byte came in.
  size_t body(uint8_t* out, size_t want) {
    // With SHA-1 on its own thread the plaintext is read into the hasher's ring and sealed from
    // there into out, which saves copying it for the thread.
    const uint8_t* in = out;
    std::span<uint8_t> staged;
    if (hasher && hasher->Threaded()) {
      staged = hasher->Buffer(want);
      in = staged.data();
    }
    auto n = source->Read(staged.empty() ? std::span<uint8_t>(out, want) : staged);
    if (!n || *n == 0) {
      // A source that is empty from the start gives EOF, one that stops midway unexpected EOF:
      // with size 100 and 40 bytes read, it is the latter.
      Error cause = !n ? n.error() : consumed == 0 ? ErrEOF() : ErrUnexpectedEOF();
      failed = WrapAs(cause, fmt::format("could not read {} plaintext bytes: {}", size, cause.Text()));
      return 0;
    }
    if (!staged.empty()) {
      hasher->Commit(*n);
    } else if (hasher) {
      // Must run before the encryption loop: without the ring, in and out are the same memory, and
      // afterwards the hasher would see ciphertext.
      hasher->Update({out, *n});
    }
    for (size_t done = 0; done < *n;) {
      int len = 0;
      int chunk = static_cast<int>(std::min(*n - done, kMaxChunk));
      if (EVP_EncryptUpdate(ctx.get(), out + done, &len, in + done, chunk) != 1) {
        failed = detail::OpenSslError("AES-GCM encryption failed");
        return 0;
      }
      done += size_t(len);
    }
    emit(out, *n);
    consumed += int64_t(*n);
    // The tag has to be ready before fill enters its tag phase. If finish fails, these last
    // ciphertext bytes are still returned, but failed keeps fill from copying a tag.
    if (consumed == size) finish();
    return *n;
  }

  void finish() {
    uint8_t probe;
    if (auto extra = source->Read({&probe, 1}); !extra || *extra != 0) {
      failed = Errorf("source larger than expected {} bytes", size);
      return;
    }
    int len = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), tag, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, int(kTagSize), tag) != 1) {
      failed = detail::OpenSslError("AES-GCM encryption failed");
    }
  }

  // Each piece of the envelope passes through here exactly once and in output order, which is what
  // makes the running XXH3 match the envelope and emitted a valid position.
  void emit(const uint8_t* p, size_t n) {
    XXH3_64bits_update(xxh.get(), p, n);
    emitted += int64_t(n);
  }
};

EncryptingReader::EncryptingReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and the destructor are defaulted here, where Impl is a complete type, as
// unique_ptr needs that to delete it.
EncryptingReader::EncryptingReader(EncryptingReader&&) noexcept = default;
EncryptingReader& EncryptingReader::operator=(EncryptingReader&&) noexcept = default;
EncryptingReader::~EncryptingReader() = default;

Result<EncryptingReader> EncryptingReader::New(Reader& plaintext, int64_t size, std::span<const uint8_t> key,
                                               std::span<const uint8_t> nonce, Hasher* plainHashes) {
  // Size 0 would also break the phases: consumed would equal size from the start, so body would
  // never run finish and no tag would be computed.
  if (size <= 0) return Fail(Error("must not encrypt empty data"));
  if (!nonce.empty() && nonce.size() != kNonceSize) return Fail(Errorf("invalid nonce size {}", nonce.size()));
  auto cipher = gcmFor(key);
  if (!cipher) return Fail(cipher.error());
  auto m = std::make_unique<Impl>();
  if (!m->xxh) throw std::bad_alloc();
  XXH3_64bits_reset(m->xxh.get());
  m->source = &plaintext;
  m->hasher = plainHashes;
  m->size = size;
  if (nonce.empty()) {
    detail::RandomBytes(m->nonce);
  } else {
    std::memcpy(m->nonce, nonce.data(), kNonceSize);
  }
  if (!m->ctx || EVP_EncryptInit_ex2(m->ctx.get(), *cipher, key.data(), m->nonce, nullptr) != 1) {
    return Fail(detail::OpenSslError("cannot start AES-GCM"));
  }
  return EncryptingReader(std::move(m));
}

Result<size_t> EncryptingReader::Read(std::span<uint8_t> dst) {
  // Returning 0 without an error means the envelope is complete, or that dst was empty.
  size_t n = impl_->fill(dst);
  // Bytes already produced go out first; an error stays and is reported by the next call.
  if (n == 0 && impl_->failed) return Fail(impl_->failed);
  return n;
}

int64_t EncryptingReader::Size() const { return impl_->total(); }

// The span points into the heap-allocated Impl, so it survives a move of the reader but not its
// destruction.
std::span<const uint8_t> EncryptingReader::Nonce() const { return impl_->nonce; }

Result<Xxh3Hash> EncryptingReader::Xxh3() const {
  if (impl_->emitted < impl_->total()) return Fail(Error("envelope not read to its end"));
  uint64_t h = XXH3_64bits_digest(impl_->xxh.get());
  Xxh3Hash out;
  // Filled from the last index down, so the lowest byte lands in out[7] and the highest in out[0].
  // Taking the digest leaves the hash state unchanged, so repeated calls agree.
  for (int i = 7; i >= 0; i--, h >>= 8) out[i] = static_cast<uint8_t>(h);
  return out;
}

struct EnvelopeOpener::Impl {
  CipherCtx ctx{EVP_CIPHER_CTX_new()};
  uint8_t nonce[kNonceSize];
  uint8_t held[kTagSize];  // the last bytes taken: the tag when the envelope ends here
  size_t heldN = 0;
  int64_t consumed = 0;
  std::vector<uint8_t> out;
  Error failed;
  // Empty until Finish has run; a stored Error that tests false records success.
  std::optional<Error> finished;

  // Decrypts n ciphertext bytes from in, appending to out.
  Error open(const uint8_t* in, size_t n) {
    const size_t at = out.size();
    out.resize(at + n);
    for (size_t done = 0; done < n;) {
      int len = 0;
      int chunk = static_cast<int>(std::min(n - done, kMaxChunk));
      if (EVP_DecryptUpdate(ctx.get(), out.data() + at + done, &len, in + done, chunk) != 1) return authFailed();
      done += static_cast<size_t>(len);
    }
    return {};
  }
};

EnvelopeOpener::EnvelopeOpener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EnvelopeOpener::EnvelopeOpener(EnvelopeOpener&&) noexcept = default;
EnvelopeOpener& EnvelopeOpener::operator=(EnvelopeOpener&&) noexcept = default;
EnvelopeOpener::~EnvelopeOpener() = default;

Result<EnvelopeOpener> EnvelopeOpener::New(std::span<const uint8_t> key) {
  auto cipher = gcmFor(key);
  if (!cipher) return Fail(cipher.error());
  auto m = std::make_unique<Impl>();
  // The nonce comes with the first bytes; the key is set now and not kept.
  if (!m->ctx || EVP_DecryptInit_ex2(m->ctx.get(), *cipher, key.data(), nullptr, nullptr) != 1) {
    return Fail(detail::OpenSslError("cannot start AES-GCM"));
  }
  return EnvelopeOpener(std::move(m));
}

Result<std::span<const uint8_t>> EnvelopeOpener::Update(std::span<const uint8_t> in) {
  Impl& m = *impl_;
  if (m.failed) return Fail(m.failed);
  // Ends the validity of the span returned by the previous call, while the vector keeps its
  // capacity for the next piece.
  m.out.clear();
  if (in.empty()) return std::span<const uint8_t>();
  const int64_t before = m.consumed;
  m.consumed += int64_t(in.size());
  if (before < int64_t(kNonceSize)) {
    const size_t n = std::min(in.size(), kNonceSize - size_t(before));
    std::memcpy(m.nonce + before, in.data(), n);
    in = in.subspan(n);
    // The nonce may arrive split: 5 bytes, then 10, completes it with 7 and leaves 3 for the code
    // below. The null cipher and key keep those set in New, and this must happen before any
    // ciphertext is decrypted.
    if (before + int64_t(n) == int64_t(kNonceSize) &&
        EVP_DecryptInit_ex2(m.ctx.get(), nullptr, nullptr, m.nonce, nullptr) != 1) {
      m.failed = detail::OpenSslError("cannot start AES-GCM");
      return Fail(m.failed);
    }
  }
  // Everything but the last 16 bytes taken so far is ciphertext.
  const size_t total = m.heldN + in.size();
  if (total <= kTagSize) {
    std::memcpy(m.held + m.heldN, in.data(), in.size());
    m.heldN = total;
    return std::span<const uint8_t>();
  }
  // Held bytes are older than the input, so they are released first. With 16 held and 5 new bytes,
  // release is 5, all from held; with 100 new ones, release is 100: 16 from held and 84 from the
  // input.
  const size_t release = total - kTagSize;
  const size_t fromHeld = std::min(m.heldN, release);
  if (Error err = m.open(m.held, fromHeld)) {
    m.failed = err;
    return Fail(err);
  }
  if (Error err = m.open(in.data(), release - fromHeld)) {
    m.failed = err;
    return Fail(err);
  }
  // The new tail is built aside because its source overlaps held. In the 5-byte case it joins the
  // 11 remaining held bytes and the 5 new ones; in the 100-byte case it is the input's last 16.
  uint8_t tail[kTagSize];
  const size_t keepHeld = m.heldN - fromHeld;  // held bytes that stay (input shorter than a tag)
  std::memcpy(tail, m.held + fromHeld, keepHeld);
  std::memcpy(tail + keepHeld, in.data() + in.size() - (kTagSize - keepHeld), kTagSize - keepHeld);
  std::memcpy(m.held, tail, kTagSize);
  m.heldN = kTagSize;
  return std::span<const uint8_t>(m.out);
}

Error EnvelopeOpener::Finish() {
  Impl& m = *impl_;
  // The cipher's final step runs at most once; later calls repeat the stored verdict.
  if (m.finished) return *m.finished;
  Error err = m.failed;
  if (!err && m.consumed < int64_t(kNonceSize)) err = Error("invalid data to decrypt");
  // From 28 bytes on, held contains a full 16 bytes, which the tag check below relies on. After 20
  // bytes it would have only 8.
  if (!err && m.consumed < int64_t(kOverhead)) err = authFailed();
  if (!err) {
    int len = 0;
    uint8_t none[1];
    if (EVP_CIPHER_CTX_ctrl(m.ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(kTagSize), m.held) != 1 ||
        EVP_DecryptFinal_ex(m.ctx.get(), none, &len) != 1) {
      err = authFailed();
    }
  }
  m.finished = err;
  return err;
}

int64_t EnvelopeOpener::Consumed() const { return impl_->consumed; }

}  // namespace orvanta::crypto
