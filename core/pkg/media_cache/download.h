// Downloads of encrypted media from the service, decrypted as they arrive.
//
// The media address of an item is "<base>/api/v1/media/url?id=ID&rep=REP", with "&chunk=N" for
// a segment; REP and N are escaped as query values, so no caller's text adds a parameter. It goes
// to the service with the service client's headers; a 302 answer is followed once, to the
// storage address in "Location", by a request that carries no header of the service client (no
// API key, no user agent). A second 302 is not followed. The final answer must be 200 with a
// Content-Length no larger than the download cap, checked before any byte of the body is read;
// the body never grows beyond that length. A transfer slower than the client's minimum speed
// (api/http.h) over a stall-limit window ends with an error, as does cancelling the context. The
// service request keeps the service client's limit on the whole exchange unless the limits give
// another (TransferLimits: none); the storage request has none besides the stall limit.
//
// Progress: after every full 512 bytes of the body, SetProgress(bytes so far / Content-Length),
// however the transport hands the bytes over; the rest of the body after the last full 512 bytes
// reports nothing. Callers that want no progress pass a progress::NilUpdater.
//
// Memory: a body is decrypted as it arrives (crypto::EnvelopeOpener), so a download to a file
// holds one transport block at a time whatever its size, and one that returns bytes holds only
// the plaintext. A file is written to a 0600 temporary file beside the target (".tmp-" and the
// target's name), which is renamed onto the target once every byte is written and authentic; on
// any failure the temporary file is removed and the target left as it was.
//
// Thread safety: no state; any number of calls may run at once over one service client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "progress/updater.h"
#include "utils/bytes.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::media_cache {

// Bounds of one download.
struct DownloadLimits {
  size_t maxBytes = size_t{1} << 30;               // the largest answer body taken
  std::chrono::milliseconds stallTimeout{60'000};  // the window of the minimum-speed check
  // The limit on the whole exchange with the service: the service client's own when not set; 0:
  // none, the stall limit alone ends an answer that stops moving.
  std::optional<std::chrono::milliseconds> serviceTimeout;
  std::chrono::milliseconds connectTimeout{0};  // 0: the transport's own
};

// The limit on making a connection for a transfer of an original or a video, as for uploads.
inline constexpr std::chrono::milliseconds kTransferConnectLimit{120'000};

// The limits of downloads of originals and videos, which the service may answer itself however
// large they are: those of the uploads' client, a connect limit and the stall limit and no limit on
// the whole exchange, so that a large file on a slow line is not cut while it moves.
inline DownloadLimits TransferLimits(DownloadLimits limits = {}) {
  limits.serviceTimeout = std::chrono::milliseconds(0);
  limits.connectTimeout = kTransferConnectLimit;
  return limits;
}

// One download; `client` is the service client's HTTP client, or a client without the service's
// headers for an address elsewhere. Errors: transport failures of the first request unchanged;
// "failed to download %s: %w" (the first address) for a failed storage request, a 302 without
// Location and a final status other than 200 ("bad status code: %d"); "failed to parse
// Content-Length header: %w" for a missing or unreadable length; "failed to download %s: %w"
// with "answer of %d bytes exceeds the limit of %d bytes" for a length above the cap.
Result<Bytes> downloadFile(const Context& ctx, const api::HttpClient& client, const std::string& address,
                           progress::Updater& progress, const DownloadLimits& limits = {});

// One representation of an item, decrypted: downloadFile's errors unchanged, then "failed to
// decrypt %s (size %d): %w" (the media address, the number of encrypted bytes).
Result<Bytes> DownloadMediaUrl(const Context& ctx, const api::ApiClient& client, uint64_t serviceID,
                               std::string_view rep, std::span<const uint8_t> key, progress::Updater& progress,
                               const DownloadLimits& limits = {});

// One HLS segment of a video representation, decrypted; `chunk` is the segment number as the
// caller has it. Errors as DownloadMediaUrl's.
Result<Bytes> DownloadMediaUrlChunk(const Context& ctx, const api::ApiClient& client, uint64_t serviceID,
                                    std::string_view rep, std::string_view chunk, std::span<const uint8_t> key,
                                    progress::Updater& progress, const DownloadLimits& limits = {});

// A download written whole and authentic under its temporary name beside the target, closed but
// neither flushed to disk nor in place. For a caller that writes many files and makes them durable
// together (one syncfs of their file system instead of an fsync each): it flushes the bytes, then
// places the file, then flushes the target's folder, so that a crash leaves the target absent or
// whole. Destroyed unplaced, it removes the temporary file.
class StagedFile {
 public:
  StagedFile(std::string temporary, std::string target);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  const std::string& Temporary() const { return temporary_; }
  const std::string& Target() const { return target_; }
  // Renames the file onto its target (the rename's error, naming the target).
  Error Place();

 private:
  std::string temporary_;  // empty once placed or moved from
  std::string target_;
};

// One representation of an item, decrypted into the file at targetPath. Errors: downloadFile's
// unchanged; "failed to create file %s: %w" (the target) when the temporary file cannot be
// made; the write error ("write <target>: ..."); "failed to decrypt %s (size %d): %w"; the
// rename's error. With `staged`, the file is left there staged instead (the close's error in
// place of the rename's).
Error DownloadMediaUrlToFile(const Context& ctx, const api::ApiClient& client, uint64_t serviceID, std::string_view rep,
                             std::span<const uint8_t> key, const std::string& targetPath, progress::Updater& progress,
                             const DownloadLimits& limits = {}, std::optional<StagedFile>* staged = nullptr);

// The addresses of a playlist in order: the URI of each "#EXT-X-MAP:" line, then every line
// that is neither empty nor a comment, trimmed and taken as it is. A line longer than 64 KiB
// fails with "line too long"; no address at all: "no chunk URLs found".
Result<std::vector<std::string>> ParseChunkUrls(std::string_view playlist);

// Where one playlist line points.
struct ChunkAddress {
  std::string url;
  bool toService = true;  // false: another host, asked without the service client's headers
};

// The address of a playlist line read against the playlist's own address (RFC 3986): "/p" on
// the service, "seg.m4s" beside the playlist, an absolute http(s) address as it stands. A line
// that lands on a host other than the service's must be such an absolute address; it is then
// asked like storage, without the service client's headers. Errors, each naming the line without
// its query: "invalid chunk address %q: user information" for an "@" before the query (a line
// that names credentials, or a host when joined to an address as text), "invalid chunk address
// %q: scheme %q is not http or https", "invalid chunk address %q: another host than the
// service's" for a relative line that leaves the service, "invalid chunk address %q: it does not
// parse".
Result<ChunkAddress> ResolveChunkUrl(std::string_view playlistAddress, std::string_view line);

// Where assembling a video representation failed.
enum class AssemblyStep { None, Playlist, Create, Addresses, Download, Decrypt, Write };

struct AssemblyError {
  AssemblyStep step = AssemblyStep::None;
  Error err;  // the cause as it came; the caller words it
  explicit operator bool() const { return static_cast<bool>(err); }
};

// Writes the decrypted HLS representation `rep` of an item to targetPath, one segment at a time:
// the playlist from the service (GetHLSRep; step Playlist), the temporary file (Create), the
// playlist's addresses (ParseChunkUrls and ResolveChunkUrl for every line before any segment is
// asked for; Addresses), then each segment downloaded (Download), decrypted (Decrypt) and written
// (Write) in playlist order; the rename onto the target counts as Write. Progress is reported per
// segment. For "orig", whose segments are consecutive byte ranges of the source, the result is
// the source file. With `staged`, the file is left there staged instead of renamed (the close
// counts as Write).
[[nodiscard]] AssemblyError AssembleVideoRepresentation(const Context& ctx, const api::ApiClient& client,
                                                        uint64_t serviceID, std::string_view rep,
                                                        std::span<const uint8_t> key, const std::string& targetPath,
                                                        progress::Updater& progress, const DownloadLimits& limits = {},
                                                        std::optional<StagedFile>* staged = nullptr);

}  // namespace orvanta::media_cache
