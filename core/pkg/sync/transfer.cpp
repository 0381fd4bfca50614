#include "sync/transfer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "api/rest.h"
#include "crypto/envelope.h"
#include "crypto/hash.h"
#include "logging/redact.h"
#include "sync/upload_observer.h"
#include "utils/human.h"
#include "utils/on_demand_threads.h"
#include "utils/retry.h"
#include "utils/text.h"
#include "utils/url.h"

namespace orvanta::sync {
namespace {

constexpr std::string_view kContentType = "application/octet-stream";
// The read size of a hashing pass.
constexpr size_t kHashPassBuffer = 256 << 10;

// `uploadProgressReader` is the system's name: the body on its way to the transport, counted as
// the transport takes it.
class uploadProgressReader final : public Reader {
 public:
  uploadProgressReader(Reader& reader, int64_t totalBytes, const UploadProgressFunc& onProgress)
      : reader_(reader), totalBytes_(totalBytes), onProgress_(onProgress) {}

  Result<size_t> Read(std::span<uint8_t> dst) override {
    auto n = reader_.Read(dst);
    if (n && *n > 0) {
      uploaded_ += int64_t(*n);
      onProgress_(uploaded_, totalBytes_);
    }
    return n;
  }

 private:
  Reader& reader_;
  const int64_t totalBytes_;
  int64_t uploaded_ = 0;
  const UploadProgressFunc& onProgress_;
};

// Passes a reader through and keeps its first error, so that a failing source can be told from a
// failing transfer.
class ErrorNotingReader final : public Reader {
 public:
  explicit ErrorNotingReader(Reader& reader) : reader_(reader) {}

  Result<size_t> Read(std::span<uint8_t> dst) override {
    auto n = reader_.Read(dst);
    if (!n && !err_) err_ = n.error();
    return n;
  }
  const Error& Err() const { return err_; }

 private:
  Reader& reader_;
  Error err_;
};

// At most max bytes of s, cut before a UTF-8 sequence that would not fit whole.
std::string_view capUtf8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// An answer body as an error shows it: redacted, valid UTF-8 with every control character
// (C0, DEL, C1) replaced by U+FFFD, at most api::kMaxErrorBody bytes. Only the start of a long
// body is looked at.
std::string errorBody(std::string_view body) {
  std::string redacted = logging::SanitizeLogValue("body", capUtf8(body, 4 * api::kMaxErrorBody));
  std::string out;
  out.reserve(redacted.size());
  for (size_t i = 0; i < redacted.size();) {
    DecodedRune r = DecodeRune(redacted, i);
    bool control = r.rune < 0x20 || (r.rune >= 0x7F && r.rune <= 0x9F);
    if (control || (r.rune == kRuneError && r.size == 1)) {
      AppendRune(out, kRuneError);
    } else {
      out.append(redacted, i, size_t(r.size));
    }
    i += size_t(r.size);
  }
  out.resize(capUtf8(out, api::kMaxErrorBody).size());
  return out;
}

// Closes the source on every way out.
struct SourceCloser {
  media::ReadCloserWithSize& source;
  ~SourceCloser() { (void)source.Close(); }
};

// The outcome of one attempt: the checksum of the accepted body, an error worth another attempt
// (`retry`), or one that ends the file (`final`).
struct Attempt {
  std::optional<uint64_t> checksum;
  Error retry;
  Error final;
};

struct AttemptInput {
  const slog::Logger& logger;
  const Context& ctx;
  const api::HttpClient& client;
  std::span<const uint8_t> key;
  media::ReadCloserWithSize& source;
  int64_t size;
  const UploadFile& file;
  const UploadProgressFunc& progress;
};

Error encryptError(const Error& cause) { return Wrap(cause, "error encrypting file for upload"); }

// Seals the source once under a fresh nonce without sending anything: the envelope's XXH3 and
// its nonce.
Result<std::pair<crypto::Xxh3Hash, std::vector<uint8_t>>> hashPass(const AttemptInput& in) {
  if (auto err = in.source.Reset()) return Fail(err);
  auto pass = crypto::EncryptingReader::New(in.source, in.size, in.key);
  if (!pass) return Fail(pass.error());
  std::vector<uint8_t> buf(kHashPassBuffer);
  for (;;) {
    if (in.ctx.Done()) return Fail(in.ctx.Err());
    auto n = pass->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
  }
  auto hash = pass->Xxh3();
  if (!hash) return Fail(hash.error());
  auto nonce = pass->Nonce();
  return std::pair{*hash, std::vector<uint8_t>(nonce.begin(), nonce.end())};
}

Attempt sendOnce(const AttemptInput& in) {
  const std::string shown = AddressWithoutQuery(in.file.Url);
  std::vector<uint8_t> nonce;  // empty: a fresh one
  std::optional<crypto::Xxh3Hash> announced;
  std::string header;
  if (in.file.UseXXH3ChecksumHeader) {
    auto pass = hashPass(in);
    if (!pass) {
      // A cancelled context is the attempt's failure, not the source's.
      if (in.ctx.Done()) return {.retry = pass.error()};
      return {.final = encryptError(pass.error())};
    }
    announced = pass->first;
    nonce = std::move(pass->second);
    header = checksumXXH3Header(*announced, true);
  }

  if (auto err = in.source.Reset()) return {.final = encryptError(err)};
  // The plaintext hashed on its way out, when the file must hold known content.
  std::optional<crypto::Hasher> plain;
  if (in.file.Plaintext) plain.emplace();
  auto sealing = crypto::EncryptingReader::New(in.source, in.size, in.key, nonce, plain ? &*plain : nullptr);
  if (!sealing) return {.final = encryptError(sealing.error())};
  ErrorNotingReader body(*sealing);
  Error sent = uploadFile(in.logger, in.ctx, in.client, body, in.file.Url, sealing->Size(), kContentType, header,
                          in.progress);
  if (body.Err()) return {.final = encryptError(body.Err())};
  // Known once the transport took the whole body, whatever the answer.
  auto hash = sealing->Xxh3();
  if (announced && hash && *hash != *announced) {
    return {.final = ContentChangedError("source changed during upload")};
  }
  if (sent) return {.retry = sent};
  if (!hash) return {.retry = Wrap(hash.error(), fmt::format("could not upload file to {}", shown))};
  if (plain) {
    auto sums = plain->Finish();
    if (!sums) return {.final = encryptError(sums.error())};
    if (crypto::XxHash3ToUint64(sums->Xxh3) != in.file.Plaintext->Xxh3 || sums->Sha1 != in.file.Plaintext->Sha1) {
      return {.final = ContentChangedError("source does not hold the content hashed for it")};
    }
  }
  return {.checksum = crypto::XxHash3ToUint64(*hash)};
}

}  // namespace

Error ContentChangedError(std::string text) {
  return Error::WithPayload(std::move(text), ErrorKind::None, ContentChanged{});
}

bool IsContentChanged(const Error& err) { return As<ContentChanged>(err) != nullptr; }

// ---- one file ----------------------------------------------------------------------------------

std::string UploadFile::String() const {
  return fmt::format("UploadFile{{Name: {}, Url: {}}}", Name, AddressWithoutQuery(Url));
}

std::string UploadFile::key() const {
  if (!ProgressKey.empty()) return ProgressKey;
  if (!Name.empty()) return Name;
  return Url;
}

Result<uint64_t> UploadFile::UploadEncrypted(const slog::Logger& logger, const Context& ctx,
                                             const api::HttpClient& client, std::span<const uint8_t> mediaKey,
                                             const UploadProgressFunc& progress) const {
  if (!openSource) return Fail(Errorf("upload source {} not set", Quote(Name)));
  auto opened = openSource();
  if (!opened) return Fail(Wrap(opened.error(), "could not open upload source"));
  if (!*opened) return Fail(Error("could not open upload source: no reader"));
  const std::shared_ptr<media::ReadCloserWithSize> source = std::move(*opened);
  SourceCloser closer{*source};

  const int64_t size = source->Size();
  // What the envelope refuses fails here, before anything is sent or retried.
  if (auto check = crypto::EncryptingReader::New(*source, size, mediaKey); !check) {
    return Fail(encryptError(check.error()));
  }
  const int64_t length = crypto::EncryptedSize(size);
  const UploadProgressFunc report = progress ? progress : UploadProgressFunc([](int64_t, int64_t) {});
  report(0, length);

  const AttemptInput in{logger, ctx, client, mediaKey, *source, size, *this, report};
  std::optional<uint64_t> checksum;
  Error final;
  Error err = Retry(
      ctx,
      [&]() -> Error {
        report(0, length);
        Attempt a = sendOnce(in);
        if (a.final) {
          final = a.final;
          return {};  // no further attempt
        }
        if (a.retry) return a.retry;
        checksum = a.checksum;
        return {};
      },
      kUploadAttempts);
  if (final) return Fail(final);
  if (err) return Fail(err);
  if (!checksum) return Fail(ctx.Err() ? ctx.Err() : Error("upload ended without an answer"));
  return *checksum;
}

// ---- sending one body --------------------------------------------------------------------------

Error uploadFile(const slog::Logger& logger, const Context& ctx, const api::HttpClient& client, Reader& body,
                 std::string_view url, int64_t contentLength, std::string_view contentType,
                 std::string_view checksumHeader, const UploadProgressFunc& progress) {
  std::optional<uploadProgressReader> counted;
  if (progress) counted.emplace(body, contentLength, progress);

  api::HttpRequest req;
  req.method = "PUT";
  req.url = url;
  req.headers.Set("Content-Type", std::string(contentType));
  if (!checksumHeader.empty()) req.headers.Set("X-Checksum-XXH3", std::string(checksumHeader));
  req.bodyReader = counted ? static_cast<Reader*>(&*counted) : &body;
  req.bodyLength = contentLength;

  const std::string shown = AddressWithoutQuery(url);
  logger.Debug("🌐 UPLOAD ->", slog::String("url", shown), slog::String("method", "PUT"),
               slog::Int64("contentLength", contentLength));
  const auto start = SteadyClock::now();
  auto res = client.Do(ctx, std::move(req));
  if (!res) return Wrap(res.error(), fmt::format("could not upload file to {}", shown));
  if (res->status < 200 || res->status > 299) {
    return Errorf("could not upload file to {}: invalid response code: {}: {}", shown, res->status,
                  errorBody(res->body));
  }
  if (logger.Enabled(slog::LevelDebug)) {
    const auto elapsed = SteadyClock::now() - start;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    logger.Debug("🌐 UPLOAD <-", slog::String("url", shown), slog::String("method", "PUT"),
                 slog::String("contentLength", FormatBytes(contentLength)), slog::Duration("duration", elapsed),
                 slog::String("speed", formatSpeed(seconds > 0 ? double(contentLength) / seconds : 0)));
  }
  return {};
}

std::string checksumXXH3Header(std::span<const uint8_t> xxh3, bool enabled) {
  if (!enabled) return "";
  if (xxh3.size() != sizeof(crypto::Xxh3Hash)) throw std::logic_error("invalid hash length");
  crypto::Xxh3Hash hash;
  std::copy(xxh3.begin(), xxh3.end(), hash.begin());
  return crypto::FormatXXH3(hash);
}

std::string formatSpeed(double bytesPerSecond) {
  constexpr double kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (bytesPerSecond >= kGiB) return fmt::format("{:.2f} GB/s", bytesPerSecond / kGiB);
  if (bytesPerSecond >= kMiB) return fmt::format("{:.2f} MB/s", bytesPerSecond / kMiB);
  if (bytesPerSecond >= kKiB) return fmt::format("{:.2f} KB/s", bytesPerSecond / kKiB);
  return fmt::format("{:.2f} B/s", bytesPerSecond);
}

// ---- every file of an item ---------------------------------------------------------------------

std::string UploadFiles::String() const {
  std::string list;
  for (const UploadFile& f : UploadFiles) {
    if (!list.empty()) list += ' ';
    list += f.String();
  }
  return fmt::format("UploadFiles{{UploadFiles: [{}]}}", list);
}

int64_t UploadFiles::TotalSize() const {
  int64_t total = 0;
  for (const UploadFile& f : UploadFiles) total += f.Size;
  return total;
}

Result<std::map<std::string, uint64_t>> UploadFiles::UploadEncrypted(const slog::Logger& logger, const Context& ctx,
                                                                     const api::HttpClient& client,
                                                                     OnDemandThreads& threads, int width,
                                                                     itemUploadProgressTracker* tracker,
                                                                     std::span<const uint8_t> mediaKey) const {
  const std::vector<UploadFile>& files = UploadFiles;
  std::map<std::string, uint64_t> checksums;
  if (files.empty()) return checksums;

  // `uploadResult` of the system.
  struct uploadResult {
    size_t index = 0;
    std::string s3Key;
    uint64_t checksum = 0;
    Error err;
  };
  // The files still to take and the results so far. Shared with the helpers: one that starts
  // after every file was taken finds nothing to do, whenever that is.
  struct fileQueue {
    std::mutex mu;  // guards next and results
    std::condition_variable arrived;
    size_t next = 0;
    size_t count = 0;
    std::deque<uploadResult> results;
  };
  auto queue = std::make_shared<fileQueue>();
  queue->count = files.size();

  // Reaches into this call's frame: only for a file taken from the queue, and the call returns
  // only once every taken file has its result.
  auto send = [&](size_t i) {
    const UploadFile& file = files[i];
    uploadResult r{.index = i, .s3Key = file.S3Key};
    try {
      UploadProgressFunc progress;
      if (tracker != nullptr) {
        progress = [tracker, key = file.key()](int64_t sent, int64_t total) {
          tracker->SetFileProgress(key, sent, total);
        };
      }
      auto sum = file.UploadEncrypted(logger, ctx, client, mediaKey, progress);
      if (sum) {
        r.checksum = *sum;
      } else {
        r.err = sum.error();
      }
    } catch (...) {
      // The caller waits for one result per file: whatever escapes is this file's failure.
      r.err = PanicError(CurrentExceptionText());
    }
    return r;
  };
  auto work = [queue, &send] {
    for (;;) {
      size_t i;
      {
        std::lock_guard lock(queue->mu);
        if (queue->next >= queue->count) return;
        i = queue->next++;
      }
      uploadResult r = send(i);
      {
        std::lock_guard lock(queue->mu);
        queue->results.push_back(std::move(r));
      }
      queue->arrived.notify_one();
    }
  };

  // The calling thread is one of the width: it sends files itself, so the call ends even when no
  // helper ever gets a thread (every thread busy, the caller perhaps one of them).
  const size_t inFlight = std::min(files.size(), size_t(std::max(width, 1)));
  for (size_t h = 1; h < inFlight; h++) threads.Enqueue(work);
  work();

  Error first;
  for (size_t taken = 0; taken < files.size(); taken++) {
    uploadResult r;
    {
      std::unique_lock lock(queue->mu);
      queue->arrived.wait(lock, [&] { return !queue->results.empty(); });
      r = std::move(queue->results.front());
      queue->results.pop_front();
    }
    if (r.err) {
      if (!first) first = Wrap(r.err, fmt::format("error uploading file {}", r.index));
      continue;
    }
    if (!r.s3Key.empty()) checksums[r.s3Key] = r.checksum;
  }
  if (first) return Fail(first);
  return checksums;
}

// ---- progress of one item ----------------------------------------------------------------------

itemUploadProgressTracker::itemUploadProgressTracker(int64_t mediaID, int64_t totalBytes, UploadObserver* observer)
    : mediaID_(mediaID), observer_(observer), totalBytes_(totalBytes) {
  if (observer_ != nullptr) observer_->UploadProgress(mediaID_, 0, totalBytes_);
}

void itemUploadProgressTracker::SetFileProgress(std::string_view key, int64_t sent, int64_t total) {
  total = std::max<int64_t>(total, 0);
  sent = std::max<int64_t>(sent, 0);
  if (total > 0) sent = std::min(sent, total);

  // Reported under the lock: a later sum never overtakes an earlier one on its way to the
  // observer, so the last report is the last sum.
  std::lock_guard lock(mu_);
  fileTotals_.insert_or_assign(std::string(key), total);
  fileBytes_.insert_or_assign(std::string(key), sent);
  int64_t sum = 0;
  for (const auto& [k, bytes] : fileBytes_) sum += bytes;
  if (totalBytes_ <= 0) {
    for (const auto& [k, t] : fileTotals_) totalBytes_ += t;
  }
  if (totalBytes_ > 0) sum = std::min(sum, totalBytes_);
  if (sum == lastEmitted_ && total > 0) return;
  lastEmitted_ = sum;
  if (observer_ != nullptr) observer_->UploadProgress(mediaID_, sum, totalBytes_);
}

std::unique_ptr<itemUploadProgressTracker> newItemUploadProgressTracker(int64_t mediaID, int64_t totalBytes,
                                                                        UploadObserver* observer) {
  return std::make_unique<itemUploadProgressTracker>(mediaID, totalBytes, observer);
}

}  // namespace orvanta::sync
