#include "api/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "utils/text.h"
#include "utils/url.h"

namespace orvanta::api {
namespace {

// The kind of a transfer that never reached the peer: a name that did not resolve or a network
// without a route is Unreachable, a port nobody listens on ConnectionRefused.
ErrorKind transportKind(CURL* e, CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::Unreachable;
    case CURLE_COULDNT_CONNECT: {
      long osErrno = 0;
      curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
      return osErrno == ECONNREFUSED ? ErrorKind::ConnectionRefused : ErrorKind::Unreachable;
    }
    default:
      return ErrorKind::None;
  }
}

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}

// The parsed parts of an address, from libcurl's URL parser.
struct UrlParts {
  std::string scheme, host, path;
  int port = 0;
};

std::optional<UrlParts> ParseUrl(std::string_view url) {
  CURLU* h = curl_url();
  if (h == nullptr) return std::nullopt;
  std::optional<UrlParts> out;
  auto part = [&](CURLUPart p, unsigned flags, std::string& dst) {
    char* v = nullptr;
    if (curl_url_get(h, p, &v, flags) != CURLUE_OK) return false;
    dst = v;
    curl_free(v);
    return true;
  };
  if (curl_url_set(h, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    UrlParts p;
    std::string port;
    if (part(CURLUPART_SCHEME, 0, p.scheme) && part(CURLUPART_HOST, 0, p.host) &&
        part(CURLUPART_PORT, CURLU_DEFAULT_PORT, port)) {
      if (!part(CURLUPART_PATH, 0, p.path) || p.path.empty()) p.path = "/";
      p.scheme = ToLowerAscii(p.scheme);
      p.host = ToLowerAscii(p.host);
      p.port = std::atoi(port.c_str());
      out = std::move(p);
    }
  }
  curl_url_cleanup(h);
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr a{};
  std::string h(host);
  return inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// ---- libcurl transport ----------------------------------------------------------------------

// DNS answers and TLS sessions are shared by every handle of one transport.
class CurlShare {
 public:
  CurlShare() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // After every handle that uses it is gone (a transport's slots go first).
  ~CurlShare() { curl_share_cleanup(share_); }
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;
  CURLSH* Get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShare*>(self)->mu_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlShare*>(self)->mu_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) { return std::min<size_t>(static_cast<size_t>(data), kLocks - 1); }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST + 1;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> mu_;
};

// One transfer slot: a multi handle, whose connection cache keeps connections alive between
// requests, with the easy handle that runs on it.
struct Slot {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

// Idle slots, reused last-in-first-out so warm connections are found first. Without a bound per
// origin every origin shares one list of at most kMaxIdle slots; with one, each origin (scheme,
// host and port) has its own list of at most that many, so a slot only ever holds connections to
// its origin.
class SlotPool {
 public:
  explicit SlotPool(size_t maxIdlePerOrigin) : perOrigin_(maxIdlePerOrigin) {}

  std::unique_ptr<Slot> Take(const std::string& origin) {
    {
      std::lock_guard lock(mu_);
      if (auto it = idle_.find(keyOf(origin)); it != idle_.end()) {
        auto s = std::move(it->second.back());
        it->second.pop_back();
        if (it->second.empty()) idle_.erase(it);
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    if (s->multi == nullptr || s->easy == nullptr) return nullptr;
    return s;
  }
  void Give(const std::string& origin, std::unique_ptr<Slot> s) {
    std::lock_guard lock(mu_);
    auto& list = idle_[keyOf(origin)];
    if (list.size() < (perOrigin_ > 0 ? perOrigin_ : kMaxIdle)) list.push_back(std::move(s));
  }

 private:
  const std::string& keyOf(const std::string& origin) const { return perOrigin_ > 0 ? origin : kShared; }

  static constexpr size_t kMaxIdle = 16;
  inline static const std::string kShared;
  const size_t perOrigin_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Slot>>> idle_;
};

// Whether a transfer keeps up a minimum average speed over a sliding window. It is fed the
// bytes moved so far whenever libcurl reports progress and keeps a few samples of the last
// window: one per sixteenth of it at most, so a fast transfer costs no memory.
class SpeedWindow {
 public:
  SpeedWindow(std::chrono::milliseconds window, size_t minSpeed, SteadyClock::time_point start)
      : window_(window), start_(start) {
    double need = double(minSpeed) * std::chrono::duration<double>(window).count();
    minBytes_ = std::max<double>(1, need);
    samples_.push_back({start, 0});
  }

  // False once the bytes moved over the last window (from the start on) fall short.
  bool KeepsUp(SteadyClock::time_point now, curl_off_t moved) {
    if (now - samples_.back().at >= window_ / 16) samples_.push_back({now, moved});
    // The baseline is the newest sample at least one window old.
    while (samples_.size() > 1 && samples_[1].at <= now - window_) samples_.pop_front();
    if (now - start_ < window_) return true;
    const Sample& base = samples_.front();
    double seconds = std::chrono::duration<double>(now - base.at).count();
    double windows = seconds / std::chrono::duration<double>(window_).count();
    return double(moved - base.moved) >= minBytes_ * std::max(1.0, windows);
  }

 private:
  struct Sample {
    SteadyClock::time_point at;
    curl_off_t moved;
  };
  std::chrono::milliseconds window_;
  SteadyClock::time_point start_;
  double minBytes_;
  std::deque<Sample> samples_;
};

// The answer body as it arrives, in blocks that are filled and never moved, growing from 16 KiB
// to 1 MiB: a body read up to a cap costs about the cap, not the copies that a doubling buffer
// leaves behind in the allocator. A body of one block is handed on without a copy.
class BodyBlocks {
 public:
  size_t Size() const { return size_; }

  void Append(const char* data, size_t n) {
    size_ += n;
    while (n > 0) {
      if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
        size_t next = blocks_.empty() ? kFirst : std::min(blocks_.back().capacity() * 2, kLargest);
        blocks_.emplace_back().reserve(next);
      }
      std::string& b = blocks_.back();
      size_t take = std::min(n, b.capacity() - b.size());
      b.append(data, take);
      data += take;
      n -= take;
    }
  }

  std::string Take() {
    std::string out;
    if (blocks_.size() == 1) {
      out = std::move(blocks_.front());
    } else {
      out.reserve(size_);
      for (std::string& b : blocks_) {
        out.append(b);
        std::string().swap(b);
      }
    }
    blocks_.clear();
    size_ = 0;
    return out;
  }

 private:
  static constexpr size_t kFirst = 16 << 10, kLargest = 1 << 20;
  std::vector<std::string> blocks_;
  size_t size_ = 0;
};

struct Transfer {
  const Context* ctx;
  CURL* easy = nullptr;
  HttpResponse response;
  BodyBlocks body;
  BodySink* sink = nullptr;
  size_t sunk = 0;        // body bytes handed to the sink
  bool begun = false;     // the sink has seen the answer's head
  bool declined = false;  // the sink does not want the body
  Error sinkError;
  Reader* bodyReader = nullptr;
  int64_t bodyLength = 0;
  int64_t bodySent = 0;
  Error bodyError;
  size_t maxBodyBytes = 0;
  std::optional<SpeedWindow> speed;  // under a stall limit
  bool tooLarge = false;
  bool stalled = false;
};

// Shows the sink the answer's head; false when the transfer is to end here.
bool BeginSink(Transfer* t) {
  t->begun = true;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  t->response.status = static_cast<int>(status);
  auto wanted = t->sink->Begin(t->response.status, t->response.headers);
  if (!wanted) {
    t->sinkError = wanted.error();
    return false;
  }
  t->declined = !*wanted;
  return *wanted;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t bytes = size * n;
  // Returning less than was given ends the transfer with CURLE_WRITE_ERROR.
  if (t->sink != nullptr && !t->begun && !BeginSink(t)) return 0;
  const size_t held = t->sink != nullptr ? t->sunk : t->body.Size();
  if (t->maxBodyBytes > 0 && bytes > t->maxBodyBytes - held) {
    t->tooLarge = true;
    return 0;
  }
  if (t->sink != nullptr) {
    if (Error err = t->sink->Write({reinterpret_cast<const uint8_t*>(data), bytes})) {
      t->sinkError = err;
      return 0;
    }
    t->sunk += bytes;
    return bytes;
  }
  t->body.Append(data, bytes);
  return bytes;
}

// Feeds the request body from its reader, never beyond the announced length.
size_t OnRead(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t want = static_cast<size_t>(std::min<int64_t>(int64_t(size * n), t->bodyLength - t->bodySent));
  if (want == 0) return 0;
  auto got = t->bodyReader->Read({reinterpret_cast<uint8_t*>(buffer), want});
  if (!got) {
    t->bodyError = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) {
    t->bodyError = Errorf("request body ended after {} of {} bytes", t->bodySent, t->bodyLength);
    return CURL_READFUNC_ABORT;
  }
  t->bodySent += int64_t(*got);
  return *got;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers = Headers();  // a new answer (after 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response.headers.Add(line.substr(0, colon), std::string(value));
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Done()) return 1;
  if (t->speed && !t->speed->KeepsUp(SteadyClock::now(), down + up)) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// Connection sockets are close-on-exec from their creation, so a child process started by
// another thread meanwhile never holds one.
curl_socket_t OnOpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(TransportOptions options) : options_(options), pool_(options.maxIdlePerHost) {}

  Result<HttpResponse> RoundTrip(const Context& ctx, HttpRequest& req) const override {
    std::string where = fmt::format("{} {}", req.method, AddressWithoutQuery(req.url));
    if (!IsToken(req.method)) return Error(fmt::format("net/http: invalid method {}", Quote(req.method)));
    auto url = ParseUrl(req.url);
    if (!url) return Error(fmt::format("{}: invalid address", where));
    if (url->scheme != "http" && url->scheme != "https") {
      return Error(fmt::format("{}: unsupported protocol scheme {}", where, Quote(url->scheme)));
    }
    if (url->scheme == "http" && !IsLoopbackHost(url->host)) {
      return Error(fmt::format("{}: plain http is only allowed to the local machine", where));
    }
    if (auto err = ctx.Err()) return WrapAs(err, fmt::format("{}: {}", where, err.Text()));

    const std::string origin = fmt::format("{}://{}:{}", url->scheme, url->host, url->port);
    auto slot = pool_.Take(origin);
    if (!slot) return Error(fmt::format("{}: could not create a transfer handle", where));
    CURL* e = slot->easy;
    curl_easy_reset(e);

    Transfer t{&ctx, e, {}};
    t.sink = req.bodySink;
    t.maxBodyBytes = req.maxBodyBytes;
    if (req.stallTimeout.count() > 0) t.speed.emplace(req.stallTimeout, req.minSpeed, SteadyClock::now());
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_SHARE, share_.Get());
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    if (req.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    // Set again on every use: curl_easy_reset clears them, and libcurl would then read proxies
    // from the environment.
    if (options_.noProxy) {
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    }
    const std::chrono::milliseconds connectLimit = connectLimitOf(req);
    if (connectLimit.count() > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));

    bool sendsBody = req.body.has_value() || req.bodyReader != nullptr || req.method == "POST" ||
                     req.method == "PUT" || req.method == "PATCH";
    if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.bodyReader != nullptr) {
      t.bodyReader = req.bodyReader;
      t.bodyLength = std::max<int64_t>(req.bodyLength, 0);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
      if (req.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.bodyLength));
      } else {
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.bodyLength));
        if (req.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      }
    } else if (sendsBody) {
      const std::string& body = req.body ? *req.body : kEmpty;
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    std::unique_ptr<curl_slist, SlistDeleter> list;
    auto append = [&](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
    for (const auto& [name, value] : req.headers.Fields()) {
      // "Name;" is libcurl's form of a header with an empty value.
      append(value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl's own defaults that the caller did not ask for.
    if (sendsBody && !req.headers.Get("Content-Type")) append("Content-Type:");
    append("Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

    const auto started = SteadyClock::now();
    CURLcode rc = perform(ctx, *slot, req.stallTimeout);
    Error err;
    if (rc == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      t.response.status = static_cast<int>(status);
      // An answer without a body: the sink still sees its head.
      if (t.sink != nullptr && !t.begun) BeginSink(&t);
      if (t.sinkError) err = WrapAs(t.sinkError, fmt::format("{}: {}", where, t.sinkError.Text()));
    } else if (ctx.Done()) {
      err = ctx.Err();
      err = WrapAs(err, fmt::format("{}: {}", where, err.Text()));
    } else if (t.bodyError) {
      err = WrapAs(t.bodyError, fmt::format("{}: {}", where, t.bodyError.Text()));
    } else if (t.sinkError) {
      err = WrapAs(t.sinkError, fmt::format("{}: {}", where, t.sinkError.Text()));
    } else if (rc == CURLE_WRITE_ERROR && t.declined) {
      // The sink ended the transfer after the head: the answer stands without its body.
    } else if (rc == CURLE_WRITE_ERROR && t.tooLarge) {
      err = Error(fmt::format("{}: answer body exceeds {} bytes", where, req.maxBodyBytes));
    } else if (rc == CURLE_ABORTED_BY_CALLBACK && t.stalled) {
      err = Error(fmt::format("{}: slower than {} bytes/s for {} (stall limit)", where, req.minSpeed,
                              DurationString(req.stallTimeout)));
    } else if (rc == CURLE_OPERATION_TIMEDOUT && connectLimitHit(req, SteadyClock::now() - started)) {
      err = Error(fmt::format("{}: no connection within {} (connect limit)", where, DurationString(connectLimit)));
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      err = WrapAs(DeadlineExceeded(),
                   fmt::format("{}: {} (client timeout {} exceeded)", where, DeadlineExceeded().Text(),
                               DurationString(req.timeout)));
    } else {
      err = Error(fmt::format("{}: {}", where, errbuf[0] != '\0' ? errbuf.data() : curl_easy_strerror(rc)),
                  transportKind(e, rc));
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    pool_.Give(origin, std::move(slot));
    if (err) return err;
    t.response.body = t.body.Take();
    return std::move(t.response);
  }

 private:
  // Runs the transfer on the slot's multi handle; a cancelled context wakes the wait at once.
  // The wait is never longer than the stall limit, so a stall is seen soon after it begins.
  static CURLcode perform(const Context& ctx, Slot& slot, std::chrono::milliseconds stall) {
    int waitMs = 1000;
    if (stall.count() > 0) waitMs = static_cast<int>(std::clamp<int64_t>(stall.count() / 4, 1, 1000));
    if (curl_multi_add_handle(slot.multi, slot.easy) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode rc = CURLE_FAILED_INIT;
    {
      CURLM* multi = slot.multi;
      CancelHook hook = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });
      int running = 1;
      while (running > 0 && !ctx.Done()) {
        if (curl_multi_perform(slot.multi, &running) != CURLM_OK) break;
        if (running > 0) curl_multi_poll(slot.multi, nullptr, 0, waitMs, nullptr);
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(slot.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot.easy) rc = msg->data.result;
      }
    }  // the hook is gone before the handle changes hands
    curl_multi_remove_handle(slot.multi, slot.easy);
    return rc;
  }

  // libcurl reports both time limits with one code: the connect limit is the one that ended a
  // transfer when the client's timeout had not yet passed.
  bool connectLimitHit(const HttpRequest& req, SteadyClock::duration elapsed) const {
    return connectLimitOf(req).count() > 0 && (req.timeout.count() == 0 || elapsed < req.timeout);
  }
  // The request's own connect limit, else the transport's.
  std::chrono::milliseconds connectLimitOf(const HttpRequest& req) const {
    return req.connectTimeout.count() > 0 ? req.connectTimeout : options_.connectTimeout;
  }

  inline static const std::string kEmpty;
  static constexpr long kUploadBuffer = 512L << 10;
  const TransportOptions options_;
  mutable CurlShare share_;
  mutable SlotPool pool_;
};

}  // namespace

const std::string* Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFoldAscii(k, name)) return &v;
  }
  return nullptr;
}

void Headers::Set(std::string_view name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFoldAscii(f.first, name); });
  Add(name, std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(CanonicalHeaderName(name), std::move(value));
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (!IsToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? UpperAscii(c) : LowerAscii(c);
    upper = c == '-';
  }
  return out;
}

const std::shared_ptr<const HttpTransport>& DefaultTransport() {
  // Never destroyed: requests may still run on other threads while the process exits.
  static const auto* transport =
      new std::shared_ptr<const HttpTransport>(std::make_shared<CurlTransport>(TransportOptions{}));
  return *transport;
}

std::shared_ptr<const HttpTransport> NewTransport(const TransportOptions& options) {
  return std::make_shared<CurlTransport>(options);
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, HttpRequest request) const {
  request.timeout = timeout;
  request.maxBodyBytes = maxBodyBytes;
  request.stallTimeout = stallTimeout;
  request.minSpeed = minSpeed;
  request.connectTimeout = connectTimeout;
  const auto& t = transport ? transport : DefaultTransport();
  return t->RoundTrip(ctx, request);
}

std::optional<Origin> OriginOf(std::string_view url) {
  auto p = ParseUrl(url);
  if (!p) return std::nullopt;
  return Origin{p->scheme, p->host, p->port};
}

std::string PathOf(std::string_view url) {
  auto p = ParseUrl(url);
  return p ? p->path : std::string();
}

std::optional<std::string> ResolveReference(std::string_view base, std::string_view reference) {
  CURLU* h = curl_url();
  if (h == nullptr) return std::nullopt;
  std::optional<std::string> out;
  // A handle that holds an address reads a relative one against it.
  if (curl_url_set(h, CURLUPART_URL, std::string(base).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(h, CURLUPART_URL, std::string(reference).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* v = nullptr;
    if (curl_url_get(h, CURLUPART_URL, &v, 0) == CURLUE_OK) {
      out = v;
      curl_free(v);
    }
  }
  curl_url_cleanup(h);
  return out;
}

}  // namespace orvanta::api
