// The fake backup service: an HTTP server on the local machine that answers the service's REST
// API under /api/v1, its object storage and its geodata store (/geodata/v1) from in-memory state,
// for tests and for trying the client by hand.
//
//   orvanta::fake::FakeService fake;
//   ASSERT_FALSE(fake.Start());                       // 127.0.0.1, a free port
//   fake.WithState([](FakeState& s) { s.accounts.Add(account); });
//   fake.Inject("GET", "/api/v1/account", Injection::Answer(500, "boom"));
//   ... point the client at fake.BaseUrl() ...
//   EXPECT_EQ(fake.RequestsTo("GET", "/api/v1/account").size(), 1u);
//
// Every request is recorded (method, path, query, headers, body) once its body is read, before
// anything else happens; a header sent with an empty value is not in the record (the HTTP server
// drops it: WireCapture shows a request's head as sent). Storage PUTs are read in pieces and
// recorded with the size and XXH3 of their body, and without its bytes while the storage keeps
// none (StorageArea::keepBytes).
// An injection replaces or delays the answer of one method and path. The state and the routes
// are grouped by area (account, ...): see fake_state.h and fake_routes.h.
//
// All operations are thread-safe; handlers run on the server's threads under one state lock
// (a storage PUT reads its body before it takes the lock).
// Stop() (also run by the destructor) ends pending injected delays and storage stalls at once.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_state.h"
#include "utils/error.h"

namespace orvanta::fake {

struct RecordedRequest {
  std::string method;
  std::string path;    // decoded, as the routes see it
  std::string target;  // path and query exactly as sent
  std::string query;   // the part after "?", as sent; empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                  // empty for a storage PUT recorded without its bytes
  int64_t bodySize = 0;              // bytes of the body as received, kept or not
  std::optional<uint64_t> bodyXxh3;  // storage PUTs: XXH3 of the body as received

  // The first value of a header (name without regard to case), or nullptr when it was not sent.
  const std::string* Header(std::string_view name) const;
};

// A change to the answers of one method and path, built by chaining:
//   Injection::Answer(503, "down").Skip(1).Times(2)
//   Injection::Answer(302).Header("Location", "/elsewhere")
//   Injection::Delay(std::chrono::seconds(2))          // then the route answers as usual
//   Injection::HoldAnswer(std::chrono::seconds(2))     // the route runs, its answer waits
//   Injection::Answer(200, "bytes").Chunked()          // no Content-Length: chunked encoding
//   Injection::Answer(200, body).CutAfter(100)         // 100 bytes of body, then the connection drops
//   Injection::Answer(200, "x").Repeat(-1).Pace(100ms) // one byte every 100 ms, without end
//   Injection::Answer(200, body).Pieces(65536).Pace(50ms) // 64 KiB every 50 ms, a slow line
struct Injection {
  int status = 0;  // 0: keep the route's own answer (after the delay)
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // waited before answering
  int skip = 0;    // matching requests that pass untouched before it applies
  int times = -1;  // matching requests it applies to after those; -1: all of them
  bool chunked = false;  // the body is sent in chunked transfer encoding, without Content-Length
  // The answer announces the whole body's Content-Length but sends only this many bytes of it,
  // holds the connection for cutHold (Stop ends that at once) and drops it.
  std::optional<size_t> cutAfter;
  std::chrono::milliseconds cutHold{0};
  // The body is sent this many times in a row, made as it is written (a long answer costs the
  // service no memory); -1: without end, chunked, until the client leaves or the service stops.
  int64_t repeat = 1;
  std::chrono::milliseconds pace{0};  // waited before each repetition of the body (or piece)
  // Above 0: each repetition of the body is sent in pieces of this many bytes, the pace waited
  // before each piece.
  size_t pieces = 0;
  // With status 0: the route runs (its changes are made), then its answer is held this long
  // before it is sent (Stop ends that at once), as when the connection is slow on the way back.
  std::chrono::milliseconds holdAnswer{0};

  static Injection Answer(int status, std::string body = "", std::string contentType = "application/json");
  static Injection Delay(std::chrono::milliseconds delay);
  static Injection HoldAnswer(std::chrono::milliseconds hold);
  Injection After(std::chrono::milliseconds d) const;
  Injection Header(std::string name, std::string value) const;
  Injection Skip(int n) const;
  Injection Times(int n) const;
  Injection Chunked() const;
  Injection CutAfter(size_t n, std::chrono::milliseconds hold = std::chrono::milliseconds(0)) const;
  Injection Repeat(int64_t times) const;
  Injection Pace(std::chrono::milliseconds d) const;
  Injection Pieces(size_t n) const;
};

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Listens on host:port (port 0: any free port) and serves on background threads.
  Error Start(int port = 0, const std::string& host = "127.0.0.1");
  void Stop();

  // Keeps each connection open for further requests until it has been idle for `idle`, instead of
  // closing it after one request, and serves up to `connections` connections at once (each kept
  // connection holds a server thread). Call before Start. A kept connection holds Stop() until
  // its client closes it or `idle` passes.
  void KeepAlive(std::chrono::seconds idle, size_t connections);

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string BaseUrl() const;
  int Port() const;

  // Answers are sent uncompressed whatever the client accepts, unless compression is turned on
  // (the server then compresses text and JSON answers in an encoding the client accepts). The
  // recorded requests keep their Accept-Encoding header either way.
  void SetCompression(bool on);

  // Later injections for the same method and path come first.
  void Inject(std::string method, std::string path, Injection injection);
  void ClearInjections();

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(std::string_view method, std::string_view path) const;
  void ClearRequests();
  // Waits until at least n requests to method and path have been recorded; fails, naming how
  // many came, when `timeout` passes first.
  [[nodiscard]] ::testing::AssertionResult WaitForRequests(
      std::string_view method, std::string_view path, size_t n,
      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Runs fn on the in-memory state under the state lock.
  template <class F>
  auto WithState(F&& fn) {
    auto lock = lockState();
    return std::forward<F>(fn)(state());
  }

 private:
  struct Impl;
  std::unique_lock<std::mutex> lockState();
  FakeState& state();
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::fake
