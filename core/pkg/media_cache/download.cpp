/*
 * Streams encrypted media from HTTP into memory or a temporary file, decrypting each block as it
 * comes. A request's body passes from the download sink, which checks status and length, to a
 * target, then through the envelope opener to an output. A redirect hands the same sink to a
 * second request. One error comes back up through these layers, so the opener and file stages also
 * keep their own failure, by which the callers choose the wording or the assembly step. The
 * opener's Finish has to succeed before a file is committed or staged, because plaintext is
 * written out before that final check.
 */
#include "media_cache/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "api/id.h"
#include "api/paging.h"
#include "crypto/envelope.h"
#include "utils/fs.h"
#include "utils/text.h"
#include "utils/url.h"

namespace orvanta::media_cache {
namespace {

// The short prefix decides that a playlist line is a map line; the longer pattern then finds the
// quoted address within it.
constexpr std::string_view kMapPrefix = "#EXT-X-MAP:";
constexpr std::string_view kMapUri = "#EXT-X-MAP:URI=\"";
// Compared with the raw line before trimming, so surrounding blanks and a carriage return count; a
// line of exactly 65536 bytes still passes.
constexpr size_t kMaxPlaylistLine = 64 * 1024;
constexpr int64_t kProgressStep = 512;

// The chunk is a pointer so that "no chunk" differs from an empty one, which still adds "&chunk=".
// Id 7, rep "orig" and chunk "3" give the query id=7&rep=orig&chunk=3.
std::string mediaAddress(const api::ApiClient& client, uint64_t serviceID, std::string_view rep,
                         const std::string_view* chunk = nullptr) {
  std::string address =
      fmt::format("{}/api/v1/media/url?id={}&rep={}", client.GetBaseUrl(), serviceID, api::QueryEscape(rep));
  if (chunk != nullptr) address += "&chunk=" + api::QueryEscape(*chunk);
  return address;
}

// The first capture of #EXT-X-MAP:URI="([^"]+)" in the line, if any.
std::optional<std::string_view> mapUri(std::string_view line) {
  // An empty or unterminated value does not end the search: it resumes one character further on,
  // as a regular expression would. The line #EXT-X-MAP:URI="init.mp4",X=1 gives init.mp4. The
  // result is a view into the caller's line and lives no longer than that text.
  for (size_t at = line.find(kMapUri); at != std::string_view::npos; at = line.find(kMapUri, at + 1)) {
    std::string_view rest = line.substr(at + kMapUri.size());
    size_t end = rest.find('"');
    if (end != std::string_view::npos && end > 0) return rest.substr(0, end);
  }
  return std::nullopt;
}

// The scheme a reference starts with (RFC 3986: a letter, then letters, digits, "+", "-", "."
// up to ":"), lower case; empty for a relative reference.
std::string schemeOf(std::string_view ref) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  size_t colon = ref.find(':');
  // A colon in first place or a first character that is no letter means a relative reference, so
  // "1:2" has no scheme.
  if (colon == std::string_view::npos || colon == 0 || !letter(ref[0])) return {};
  for (char c : ref.substr(0, colon)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return ToLowerAscii(ref.substr(0, colon));
}

// Where a download's body goes once its head is checked.
class Target {
 public:
  virtual ~Target() = default;
  // The answer is 200 with this Content-Length; called before the first block.
  virtual Error Begin(int64_t length) = 0;
  virtual Error Write(std::span<const uint8_t> block) = 0;
};

// The body in memory.
class MemoryTarget final : public Target {
 public:
  Error Begin(int64_t length) override {
    // Begin starts from an empty buffer. The length was held against the download cap by the sink
    // before this call, which bounds the reservation.
    bytes.clear();
    bytes.reserve(static_cast<size_t>(length));
    return {};
  }
  Error Write(std::span<const uint8_t> block) override {
    bytes.insert(bytes.end(), block.begin(), block.end());
    return {};
  }
  Bytes bytes;
};

// The sink of one request: checks the head of a 200 answer, keeps the body within its length,
// reports progress and hands the body on. Other answers are left to the caller, unread.
class DownloadSink final : public api::BodySink {
 public:
  DownloadSink(Target& target, progress::Updater& progress, const std::string& address, size_t maxBytes)
      : target_(target), progress_(progress), address_(address), maxBytes_(maxBytes) {}

  Result<bool> Begin(int status, const api::Headers& headers) override {
    // False declines the body and records no failure, so fetch can look at the status itself. For
    // a 302 this leaves the sink's counters untouched, ready for the storage request.
    if (status != 200) return false;
    const std::string* header = headers.Get("Content-Length");
    const std::string text = header ? *header : "";
    int64_t length = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    // The whole header must be one non-negative number. "12x" stops before the end of the text,
    // "-5" parses but is negative, a value too large for 64 bits sets ec, and a missing header
    // arrives as empty text.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || length < 0) {
      return Fail(
          fail(Wrap(Errorf("parsing {}: invalid syntax", Quote(text)), "failed to parse Content-Length header")));
    }
    // The length is known to be non-negative here, so the cast keeps its value; a length equal to
    // the cap is accepted.
    if (static_cast<uint64_t>(length) > maxBytes_) {
      return Fail(fail(Wrap(Errorf("answer of {} bytes exceeds the limit of {} bytes", length, maxBytes_),
                            "failed to download " + address_)));
    }
    length_ = length;
    if (Error err = target_.Begin(length)) return Fail(fail(err));
    return true;
  }

  Error Write(std::span<const uint8_t> block) override {
    const auto n = static_cast<int64_t>(block.size());
    // received_ never passes length_, so the difference cannot be negative, and no sum can
    // overflow. With a length of 1000 and 900 received, a block of 100 passes and one of 101 is
    // refused before the target sees any of it.
    if (n > length_ - received_) {
      return fail(Wrap(Errorf("answer body exceeds its Content-Length of {} bytes", length_),
                       "failed to download " + address_));
    }
    // The target takes the block before progress is reported, so a block that could not be
    // decrypted or stored is not counted.
    if (Error err = target_.Write(block)) return fail(err);
    // Every full step of the body that this block completes.
    for (int64_t at = (received_ / kProgressStep + 1) * kProgressStep; at <= received_ + n; at += kProgressStep) {
      // With 500 bytes received and a block of 600, this reports 512 and then 1024; the next step,
      // 1536, lies beyond 1100. A zero length cannot become the divisor, since a non-empty block
      // would have been refused above.
      progress_.SetProgress(static_cast<double>(at) / static_cast<double>(length_));
    }
    received_ += n;
    return {};
  }

  // The error with which the sink ended the transfer, if it did.
  const Error& Failure() const { return failure_; }

 private:
  // Keeps a copy of the error while returning it, so that fetch can give back this exact error and
  // not what the HTTP client makes of an aborted transfer.
  Error fail(Error err) {
    failure_ = err;
    return err;
  }

  Target& target_;
  progress::Updater& progress_;
  // Held by reference, so the string must outlive the sink. It stays the first address after a
  // redirect, and the sink's errors name that one.
  const std::string& address_;
  size_t maxBytes_;
  int64_t length_ = 0;
  int64_t received_ = 0;
  Error failure_;
};

// One download into target, as the header describes.
Error fetch(const Context& ctx, const api::HttpClient& client, const std::string& address, Target& target,
            progress::Updater& progress, const DownloadLimits& limits) {
  auto failed = [&](const Error& cause) { return Wrap(cause, fmt::format("failed to download {}", address)); };
  DownloadSink sink(target, progress, address, limits.maxBytes);

  // The limits are set on a copy, because the caller's client is shared and may be in use by other
  // downloads.
  api::HttpClient service = client;
  service.maxBodyBytes = limits.maxBytes;
  service.stallTimeout = limits.stallTimeout;
  if (limits.serviceTimeout) service.timeout = *limits.serviceTimeout;
  // Zero leaves the connect limit the client already has. The exchange limit above is an optional
  // instead, because there zero is a meaningful value: no limit.
  if (limits.connectTimeout.count() > 0) service.connectTimeout = limits.connectTimeout;
  api::HttpRequest request;
  request.url = address;
  request.bodySink = &sink;
  auto response = service.Do(ctx, std::move(request));
  // Checked before the response: an error raised by the sink or its target already has its final
  // wording and must not be replaced or wrapped by a transport error.
  if (sink.Failure()) return sink.Failure();
  if (!response) return response.error();

  if (response->status == 302) {
    const std::string* location = response->headers.Get("Location");
    if (location == nullptr || location->empty()) return failed(Error("redirect without a Location header"));
    // Storage is not the service: none of the service client's headers go there.
    api::HttpClient storage;
    storage.maxBodyBytes = limits.maxBytes;
    storage.stallTimeout = limits.stallTimeout;
    storage.connectTimeout = limits.connectTimeout;
    api::HttpRequest get;
    get.url = *location;
    get.bodySink = &sink;
    response = storage.Do(ctx, std::move(get));
    if (sink.Failure()) return sink.Failure();
    if (!response) return failed(response.error());
  }
  // A second redirect also ends here, since the sink declined its body and only one Location is
  // followed.
  if (response->status != 200) return failed(Errorf("bad status code: {}", response->status));
  return {};
}

// Bytes of the target's name a temporary name keeps, so that it stays within a file system's 255
// bytes whatever the target's name.
constexpr size_t kTempNameKeep = 200;

// A file written whole or not at all: a 0600 temporary file beside the target, renamed onto it
// by Commit; removed when destroyed uncommitted. Its name begins with ".tmp-", as the cache's
// temporary names do, so that one a killed process left in the cache is swept. Errors name the
// target.
class TempFile {
 public:
  explicit TempFile(std::string target) : target_(std::move(target)) {}
  // Closes the descriptor first, then removes the file. An empty name_ means there is nothing to
  // remove: not yet created, staged or committed.
  ~TempFile() {
    fd_ = UniqueFd();
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool Created() const { return static_cast<bool>(fd_); }

  // The temporary file goes into the target's own folder, because rename cannot cross file
  // systems. For "/a/b.mp4" the pattern is "/a/.tmp-b.mp4.XXXXXX"; a target without a slash uses
  // the current folder.
  Error Create() {
    const size_t slash = target_.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    std::string name = folder + ".tmp-" + base.substr(0, kTempNameKeep) + ".XXXXXX";
    // mkostemp replaces the X characters in this very buffer, so the string then holds the real
    // file name.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return PathError("open", target_, errno);
    fd_ = UniqueFd(fd);
    // Stored before the chmod, so that a failure there still lets the destructor remove the file.
    name_ = std::move(name);
    if (::fchmod(fd_.Get(), 0600) != 0) return PathError("chmod", target_, errno);
    return {};
  }

  Error Write(std::span<const uint8_t> data) {
    return WriteAll(fd_.Get(), std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), target_);
  }

  // Closed and handed over unflushed and not renamed (the caller's to make durable and place).
  Error Stage(std::optional<StagedFile>& staged) {
    // A failed close returns while name_ is still set, so the destructor removes the file.
    if (Error err = fd_.Close(target_)) return err;
    // Ownership of the temporary file passes to the StagedFile. One already held in the optional
    // is destroyed by emplace, which removes its file if it was not placed.
    staged.emplace(std::move(name_), target_);
    // A moved-from string has no guaranteed content; clearing it makes sure the destructor does
    // not delete the file just handed over.
    name_.clear();
    return {};
  }

  Error Commit() {
    // The bytes are flushed before the rename; in the other order a crash could leave the target's
    // name on incomplete content.
    if (::fsync(fd_.Get()) != 0) return PathError("sync", target_, errno);
    if (Error err = fd_.Close(target_)) return err;
    if (::rename(name_.c_str(), target_.c_str()) != 0) return PathError("rename", target_, errno);
    name_.clear();
    // The rename survives a crash once the folder is flushed.
    const size_t slash = target_.find_last_of('/');
    // The folder of "b.mp4" is ".", that of "/b.mp4" is "/", and that of "/a/b.mp4" is "/a".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
    auto dir = OpenFile(folder, O_RDONLY | O_DIRECTORY);
    if (!dir) return dir.error();
    // EINVAL is how fsync says that the object does not support syncing, so it is not treated as a
    // failed download.
    if (::fsync(dir->Get()) != 0 && errno != EINVAL) return PathError("sync", folder, errno);
    return dir->Close(folder);
  }

 private:
  std::string target_;
  std::string name_;
  UniqueFd fd_;
};

// Where plaintext goes: memory, or a temporary file made when the first answer is good.
class PlainOutput {
 public:
  virtual ~PlainOutput() = default;
  virtual Error Begin(int64_t plainLength) = 0;
  virtual Error Write(std::span<const uint8_t> plain) = 0;
};

class MemoryOutput final : public PlainOutput {
 public:
  Error Begin(int64_t plainLength) override {
    bytes.reserve(static_cast<size_t>(plainLength));
    return {};
  }
  Error Write(std::span<const uint8_t> plain) override {
    bytes.insert(bytes.end(), plain.begin(), plain.end());
    return {};
  }
  Bytes bytes;
};

class FileOutput final : public PlainOutput {
 public:
  explicit FileOutput(TempFile& file) : file_(file) {}
  Error Begin(int64_t) override {
    // Segments of an assembled video share one file: later ones find it open and append where the
    // previous one stopped.
    if (file_.Created()) return {};
    // The error is both kept and returned. The kept copy lets the caller recognise a creation
    // failure once fetch has passed the error up.
    if (Error err = file_.Create()) return createFailed = err;
    return {};
  }
  Error Write(std::span<const uint8_t> plain) override {
    if (Error err = file_.Write(plain)) return writeFailed = err;
    return {};
  }
  Error createFailed, writeFailed;

 private:
  TempFile& file_;
};

// Opens the envelope of a body as it arrives and passes the plaintext on.
class OpeningTarget final : public Target {
 public:
  OpeningTarget(crypto::EnvelopeOpener& opener, PlainOutput& out) : opener_(opener), out_(out) {}
  Error Begin(int64_t length) override {
    // The envelope adds kOverhead bytes to the plaintext. A body shorter than that gives 0, since
    // a negative length would turn into a huge size in the memory output's reservation.
    return out_.Begin(std::max<int64_t>(0, length - static_cast<int64_t>(crypto::kOverhead)));
  }
  Error Write(std::span<const uint8_t> block) override {
    auto plain = opener_.Update(block);
    // Only the opener's errors are recorded here; an output's error is passed on unrecorded, which
    // keeps decryption and write failures apart.
    if (!plain) return openFailed = plain.error();
    return out_.Write(*plain);
  }
  Error openFailed;

 private:
  crypto::EnvelopeOpener& opener_;
  PlainOutput& out_;
};

// Downloads one encrypted file into out; the opener checks it at the end. Errors as
// DownloadMediaUrl's; a failure of out passes through as it came.
Error fetchDecrypted(const Context& ctx, const api::HttpClient& client, const std::string& address,
                     std::span<const uint8_t> key, PlainOutput& out, progress::Updater& progress,
                     const DownloadLimits& limits) {
  auto decryptFailed = [&](const Error& cause, int64_t size) {
    return Wrap(cause, fmt::format("failed to decrypt {} (size {})", address, size));
  };
  auto opener = crypto::EnvelopeOpener::New(key);
  // The opener is made before the request, so an unusable key fails without any download, hence
  // the size of 0.
  if (!opener) return decryptFailed(opener.error(), 0);
  OpeningTarget target(*opener, out);
  if (Error err = fetch(ctx, client, address, target, progress, limits)) {
    // fetch returns the opener's error as it came, so the decryption wording and the count of
    // encrypted bytes are added here.
    if (target.openFailed) return decryptFailed(target.openFailed, opener->Consumed());
    return err;
  }
  // A transfer that ended well is not enough: the output counts as authentic only after Finish
  // succeeds.
  if (Error err = opener->Finish()) return decryptFailed(err, opener->Consumed());
  return {};
}

}  // namespace

Result<Bytes> downloadFile(const Context& ctx, const api::HttpClient& client, const std::string& address,
                           progress::Updater& progress, const DownloadLimits& limits) {
  MemoryTarget target;
  if (Error err = fetch(ctx, client, address, target, progress, limits)) return Fail(err);
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // body would be copied.
  return std::move(target.bytes);
}

Result<Bytes> DownloadMediaUrl(const Context& ctx, const api::ApiClient& client, uint64_t serviceID,
                               std::string_view rep, std::span<const uint8_t> key, progress::Updater& progress,
                               const DownloadLimits& limits) {
  MemoryOutput out;
  const std::string address = mediaAddress(client, serviceID, rep);
  if (Error err = fetchDecrypted(ctx, client.GetHttpClient(), address, key, out, progress, limits)) return Fail(err);
  return std::move(out.bytes);
}

Result<Bytes> DownloadMediaUrlChunk(const Context& ctx, const api::ApiClient& client, uint64_t serviceID,
                                    std::string_view rep, std::string_view chunk, std::span<const uint8_t> key,
                                    progress::Updater& progress, const DownloadLimits& limits) {
  MemoryOutput out;
  const std::string address = mediaAddress(client, serviceID, rep, &chunk);
  if (Error err = fetchDecrypted(ctx, client.GetHttpClient(), address, key, out, progress, limits)) return Fail(err);
  return std::move(out.bytes);
}

StagedFile::StagedFile(std::string temporary, std::string target)
    : temporary_(std::move(temporary)), target_(std::move(target)) {}

// The exchange leaves the source with an empty temporary name, so that destroying it does not
// delete the file that now belongs here.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : temporary_(std::exchange(other.temporary_, {})), target_(std::move(other.target_)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    // The file held so far would lose its last owner, so it is removed first. The self-assignment
    // test above keeps an object from deleting its own file.
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_ = std::exchange(other.temporary_, {});
    target_ = std::move(other.target_);
  }
  return *this;
}

StagedFile::~StagedFile() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

Error StagedFile::Place() {
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return PathError("rename", target_, errno);
  // Cleared only after a successful rename; after a failed one the object still owns the temporary
  // file and removes it when destroyed.
  temporary_.clear();
  return {};
}

Error DownloadMediaUrlToFile(const Context& ctx, const api::ApiClient& client, uint64_t serviceID, std::string_view rep,
                             std::span<const uint8_t> key, const std::string& targetPath, progress::Updater& progress,
                             const DownloadLimits& limits, std::optional<StagedFile>* staged) {
  TempFile file(targetPath);
  FileOutput out(file);
  const std::string address = mediaAddress(client, serviceID, rep);
  // Nothing is cleaned up by hand on failure: leaving the function destroys the TempFile, which
  // removes whatever was written.
  if (Error err = fetchDecrypted(ctx, client.GetHttpClient(), address, key, out, progress, limits)) {
    if (out.createFailed) return Wrap(out.createFailed, fmt::format("failed to create file {}", targetPath));
    return err;
  }
  return staged ? file.Stage(*staged) : file.Commit();
}

Result<std::vector<std::string>> ParseChunkUrls(std::string_view playlist) {
  std::vector<std::string> urls;
  while (!playlist.empty()) {
    size_t nl = playlist.find('\n');
    std::string_view raw = playlist.substr(0, nl);
    // Without a final newline the rest is the last line, and an empty view ends the loop.
    playlist = nl == std::string_view::npos ? std::string_view() : playlist.substr(nl + 1);
    if (raw.size() > kMaxPlaylistLine) return Fail(Error("line too long"));
    std::string_view line = TrimSpace(raw);
    // Tested before the comment rule below, which would otherwise drop map lines because they
    // begin with "#". A map line without a usable URI is skipped without an error.
    if (line.starts_with(kMapPrefix)) {
      if (auto uri = mapUri(line)) urls.emplace_back(*uri);
      continue;
    }
    if (line.empty() || line.front() == '#') continue;
    urls.emplace_back(line);
  }
  if (urls.empty()) return Fail(Error("no chunk URLs found"));
  return urls;
}

Result<ChunkAddress> ResolveChunkUrl(std::string_view playlistAddress, std::string_view line) {
  auto refused = [&](std::string_view why) {
    return Fail(Errorf("invalid chunk address {}: {}", Quote(AddressWithoutQuery(line)), why));
  };
  // Looks at the text before the query, so an "@" inside a query value does not matter.
  if (AddressWithoutQuery(line).find('@') != std::string::npos) return refused("user information");
  const std::string scheme = schemeOf(line);
  // A foreign scheme is refused before resolving; an empty one marks a relative line, which
  // matters again when the hosts are compared.
  if (!scheme.empty() && scheme != "http" && scheme != "https") {
    return refused(fmt::format("scheme {} is not http or https", Quote(scheme)));
  }
  std::optional<std::string> url = api::ResolveReference(playlistAddress, line);
  std::optional<api::Origin> origin = url ? api::OriginOf(*url) : std::nullopt;
  if (!origin) return refused("it does not parse");
  if (origin->scheme != "http" && origin->scheme != "https") {
    return refused(fmt::format("scheme {} is not http or https", Quote(origin->scheme)));
  }
  // "seg2.m4s" resolves beside the playlist and stays on the service. "//other/seg2.m4s" reaches
  // another host without a scheme and is refused below, while an absolute https address on that
  // host is accepted with toService false.
  if (origin == api::OriginOf(playlistAddress)) return ChunkAddress{std::move(*url), true};
  if (scheme.empty()) return refused("another host than the service's");
  return ChunkAddress{std::move(*url), false};
}

AssemblyError AssembleVideoRepresentation(const Context& ctx, const api::ApiClient& client, uint64_t serviceID,
                                          std::string_view rep, std::span<const uint8_t> key,
                                          const std::string& targetPath, progress::Updater& progress,
                                          const DownloadLimits& limits, std::optional<StagedFile>* staged) {
  auto playlist = client.GetHLSRep(ctx, api::ID(static_cast<int64_t>(serviceID)), rep);
  if (!playlist) return {AssemblyStep::Playlist, playlist.error()};
  TempFile file(targetPath);
  // Created before any segment is fetched, so an unwritable folder is reported as Create, and
  // every segment's FileOutput finds the file open.
  if (Error err = file.Create()) return {AssemblyStep::Create, err};

  auto lines = ParseChunkUrls(*playlist);
  if (!lines) return {AssemblyStep::Addresses, lines.error()};
  // The address GetHLSRep asked: relative lines are read against it.
  const std::string playlistAddress =
      fmt::format("{}/api/v1/hls/rep?rep={}&id={}", client.GetBaseUrl(), api::QueryEscape(rep), serviceID);
  std::vector<ChunkAddress> addresses;
  for (const std::string& line : *lines) {
    auto address = ResolveChunkUrl(playlistAddress, line);
    if (!address) return {AssemblyStep::Addresses, address.error()};
    addresses.push_back(std::move(*address));
  }

  // Built with defaults, it has none of the service client's settings or headers; it serves the
  // segments on other hosts.
  const api::HttpClient storage;
  for (const ChunkAddress& address : addresses) {
    // Each segment is an envelope of its own, so it gets a fresh opener and is finished before the
    // next one starts.
    auto opener = crypto::EnvelopeOpener::New(key);
    if (!opener) return {AssemblyStep::Decrypt, opener.error()};
    FileOutput out(file);
    OpeningTarget target(*opener, out);
    const api::HttpClient& via = address.toService ? client.GetHttpClient() : storage;
    if (Error err = fetch(ctx, via, address.url, target, progress, limits)) {
      // The recorded failures name the step. What neither the file nor the opener recorded came
      // from the transfer itself and counts as Download.
      if (out.writeFailed) return {AssemblyStep::Write, out.writeFailed};
      if (target.openFailed) return {AssemblyStep::Decrypt, target.openFailed};
      return {AssemblyStep::Download, err};
    }
    if (Error err = opener->Finish()) return {AssemblyStep::Decrypt, err};
  }
  // Reached only when every segment has passed its Finish, so a partly assembled video is not put
  // in place.
  if (Error err = staged ? file.Stage(*staged) : file.Commit()) return {AssemblyStep::Write, err};
  return {};
}

}  // namespace orvanta::media_cache
