// The encrypted transfer of a medium's files: every file (a photo's representations, a video's
// segments and previews) is sealed with the media key into one envelope (crypto/envelope.h) and
// sent with an HTTP PUT to the upload address the service handed out for it, with retries; the
// files of one medium travel in parallel, and the bytes sent are added up into one progress
// figure per medium for the UploadObserver.
//
// Wire form of one file: the body is the envelope (12-byte nonce, ciphertext, 16-byte tag: the
// plaintext plus 28 bytes) with "Content-Type: application/octet-stream" and a Content-Length of
// the envelope's length; when the service asked for it, "X-Checksum-XXH3" carries the XXH3 of
// the body (checksumXXH3Header). The XXH3 values of the bodies, as unsigned 64-bit numbers keyed
// by storage key, are what the confirmation names.
//
// Memory: a file is sealed while it is sent, never held whole, so a file in flight costs a few
// MiB whatever its size. Each attempt seals under a fresh nonce. With the checksum header, which
// goes out before the body, an attempt is a hashing pass over the envelope and then a sending pass
// under the same nonce: only the second pass's bytes leave the process, and when their XXH3
// differs from the first's the source changed in between and the file fails without a further
// attempt. Two different ciphertexts under one nonce never leave the process.
//
// Addresses appear in errors and log lines only without their query (a presigned signature).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "media/read_closer_with_size.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/on_demand_threads.h"
#include "utils/reader.h"
#include "utils/slog.h"

namespace orvanta::sync {

class UploadObserver;

// The threads that help send media files (UploadFiles::UploadEncrypted), shared by every medium
// under way: at most kUploadFileThreads; one ends after kUploadFileThreadIdleLimit without work.
// Each medium's own thread sends files too, so busy helpers only narrow a medium's width.
inline constexpr size_t kUploadFileThreads = 64;
inline constexpr std::chrono::seconds kUploadFileThreadIdleLimit{30};

// Attempts per file.
inline constexpr int kUploadAttempts = 5;

// Hears the bytes of one file handed to the transport so far and the file's total.
using UploadProgressFunc = std::function<void(int64_t sent, int64_t total)>;

// The payload of an error about content that changed while it was read (a file still being
// written, or rewritten under the upload): such an attempt says nothing about the file itself.
struct ContentChanged {};
// An error with the text and the ContentChanged payload.
Error ContentChangedError(std::string text);
// Whether the error or one it wraps carries ContentChanged.
bool IsContentChanged(const Error& err);

// The content hashes that a file's plaintext must have (crypto/hash.h): XXH3-64 and SHA-1.
struct PlaintextHashes {
  uint64_t Xxh3 = 0;
  std::vector<uint8_t> Sha1;
};

// One file to send. Copied freely; the source is opened only when the file's turn comes.
struct UploadFile {
  // Opens the plaintext. The reader may be shared with its opener (a photo's original is also
  // the upload source's reader); the transfer reads it from its first byte (Reset) and closes it
  // when done with it, whatever the outcome.
  std::function<Result<std::shared_ptr<media::ReadCloserWithSize>>()> openSource;
  // Identifies the file in messages and is the progress key's fallback.
  std::string Name;
  // The upload address.
  std::string Url;
  // The bytes announced to the service: the plaintext size plus 28.
  int64_t Size = 0;
  // The file's key in the progress tracker.
  std::string ProgressKey;
  // Whether to send the X-Checksum-XXH3 header.
  bool UseXXH3ChecksumHeader = false;
  // The storage key under which the confirmation names the file's checksum.
  std::string S3Key;
  // When set, the hashes of the content the file must hold (a photo's original: its record's).
  std::optional<PlaintextHashes> Plaintext;

  // "UploadFile{Name: %s, Url: %s}", the address without its query.
  std::string String() const;
  // `key` is the system's name: ProgressKey, else Name, else Url.
  std::string key() const;

  // Sends the file and returns the XXH3 of the body that the service accepted. Without an
  // openSource it gives "upload source %q not set" (Name); a failing openSource "could not open
  // upload source: %w". The source's own Size decides how many bytes are read; what the envelope
  // refuses (an empty or unsized source, a bad key) gives "error encrypting file for upload: %w"
  // before anything is sent. Progress hears 0 of the envelope's length, then up to
  // kUploadAttempts attempts run through Retry (which stops once ctx has ended and then returns
  // its error); each attempt rewinds the source, reports 0 of the length again and sends the
  // envelope through uploadFile, and the last attempt's error is returned unchanged. A source
  // that fails or changes its length while it is read ends the file at once with "error
  // encrypting file for upload: %w" around the reader's error, and one that changes between the
  // hashing and the sending pass with "source changed during upload" (ContentChanged); neither
  // is tried again. With Plaintext, a body taken whole by the service whose plaintext hashes
  // otherwise gives "source does not hold the content hashed for it" (ContentChanged), also not
  // tried again.
  // The source is closed on every way out once opened (a close error is ignored). progress may
  // be empty.
  Result<uint64_t> UploadEncrypted(const slog::Logger& logger, const Context& ctx, const api::HttpClient& client,
                                   std::span<const uint8_t> mediaKey, const UploadProgressFunc& progress) const;
};

class itemUploadProgressTracker;

// Every file of one upload. The field keeps the system's name, the type's own.
struct UploadFiles {
  std::vector<UploadFile> UploadFiles;

  // "UploadFiles{UploadFiles: [f1 f2 ...]}" with each file in its String form.
  std::string String() const;
  // The sum of the files' Size values.
  int64_t TotalSize() const;

  // Sends every file with UploadFile::UploadEncrypted and returns storage key -> XXH3 (files with
  // an empty S3Key are sent but not listed). At most `width` files are in flight (a width below 1
  // counts as 1): the calling thread and up to width - 1 helpers run on threads take the files
  // in list order, each file whole. The calling thread sends files itself, so the call ends also
  // when threads has no thread to spare (every one busy, the caller perhaps among them); a helper
  // that starts once every file is taken returns at once. With a tracker each file's progress
  // goes to its SetFileProgress under the file's key(). Results are taken in the order they
  // arrive; the first that carries an error gives "error uploading file %d: %w" (that file's
  // index in the list) and later errors are dropped. Every file still runs to its end; the call
  // returns once all have.
  Result<std::map<std::string, uint64_t>> UploadEncrypted(const slog::Logger& logger, const Context& ctx,
                                                          const api::HttpClient& client, OnDemandThreads& threads,
                                                          int width, itemUploadProgressTracker* tracker,
                                                          std::span<const uint8_t> mediaKey) const;
};

// `uploadFile` is the system's name. One PUT of `contentLength` bytes read from body to the
// address under ctx, with "Content-Type" and, when checksumHeader is not empty, "X-Checksum-XXH3".
// With a progress callback every read that yields data reports (bytes handed to the transport so
// far, contentLength): bytes taken by the transport, not bytes the peer confirmed. Logs at DEBUG
// "🌐 UPLOAD ->" (url, method, contentLength) and, on success, "🌐 UPLOAD <-" (url, method,
// contentLength as FormatBytes, duration, speed). Any 2xx answer is success, whatever its body.
// Errors: a transport failure "could not upload file to %s: %w"; another status "could not upload
// file to %s: invalid response code: %d: %s" with the answer body redacted, its control
// characters replaced by U+FFFD and cut to api::kMaxErrorBody bytes.
Error uploadFile(const slog::Logger& logger, const Context& ctx, const api::HttpClient& client, Reader& body,
                 std::string_view url, int64_t contentLength, std::string_view contentType,
                 std::string_view checksumHeader, const UploadProgressFunc& progress);

// `checksumXXH3Header` is the system's name. The header text of an XXH3 hash (8 bytes, most
// significant first): lower-case hexadecimal without leading zeros ("ff" for 255), or empty when
// not enabled. A hash of another length is a broken invariant: std::logic_error("invalid hash
// length").
std::string checksumXXH3Header(std::span<const uint8_t> xxh3, bool enabled);

// `formatSpeed` is the system's name. Bytes per second with two decimals in 1024-based units:
// "%.2f GB/s" from 1073741824, "%.2f MB/s" from 1048576, "%.2f KB/s" from 1024, else "%.2f B/s".
std::string formatSpeed(double bytesPerSecond);

// `itemUploadProgressTracker` is the system's name. The byte progress of one medium: the bytes
// sent per file added up into one figure for the observer. Thread-safe: the files of a medium
// report from their own threads; the observer is called under the tracker's lock, so reports
// reach it in the order of their sums and it must not call back into the tracker.
class itemUploadProgressTracker {
 public:
  // Reports (mediaID, 0, totalBytes) at once when an observer is given. The observer (may be
  // null) must outlive the tracker.
  itemUploadProgressTracker(int64_t mediaID, int64_t totalBytes, UploadObserver* observer);
  itemUploadProgressTracker(const itemUploadProgressTracker&) = delete;
  itemUploadProgressTracker& operator=(const itemUploadProgressTracker&) = delete;

  // One file's progress. A negative total or sent counts as 0; with a total above 0, sent is
  // capped at it. The file's entry is replaced and the entries are summed; while the medium's
  // total is 0 or below, the sum of the file totals is added to it; a total above 0 caps the
  // sum. The sum is reported unless it equals the last report and the file's total is above 0:
  // every change is reported (a restarted file drops the sum by its bytes), and so is every call
  // with a total of 0.
  void SetFileProgress(std::string_view key, int64_t sent, int64_t total);

 private:
  const int64_t mediaID_;
  UploadObserver* const observer_;
  std::mutex mu_;  // guards the fields below
  int64_t totalBytes_;
  std::map<std::string, int64_t, std::less<>> fileBytes_;
  std::map<std::string, int64_t, std::less<>> fileTotals_;
  int64_t lastEmitted_ = 0;
};

// `newItemUploadProgressTracker` is the system's name; the arguments are the constructor's.
std::unique_ptr<itemUploadProgressTracker> newItemUploadProgressTracker(int64_t mediaID, int64_t totalBytes,
                                                                        UploadObserver* observer);

}  // namespace orvanta::sync
