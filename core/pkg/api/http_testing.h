// Test support for HTTP transports: the connections this process holds to a port, and request
// bodies made as they are read, which can meet before their first byte and pause between pieces.
//
//   http_testing::Rendezvous all(40);              // 40 requests in flight at once
//   http_testing::PatternBody body(3 << 20, &all);
//   ... 40 parallel PUTs, each started once all.WaitForArrivals(i) ...
//   EXPECT_EQ(http_testing::ConnectionsTo(fake.Port()), 15);
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>

#include "utils/error.h"
#include "utils/reader.h"

namespace orvanta::api::http_testing {

// The sockets of this process connected to 127.0.0.1:port: the client ends of its connections to
// a server on that port, counted whether or not the server has closed its end.
inline int ConnectionsTo(int port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) throw std::runtime_error("opendir /proc/self/fd");
  int n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int fd = std::atoi(e->d_name);
    if (fd == ::dirfd(dir)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) == port && ntohl(peer.sin_addr.s_addr) == INADDR_LOOPBACK) n++;
  }
  ::closedir(dir);
  return n;
}

// A port on 127.0.0.1 where nothing listens: one the kernel handed out and that was let go.
inline int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len)) {
    throw std::runtime_error("cannot bind");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// A meeting of n parties: each waits until all have arrived, at most `limit`. Tests that start
// many requests at once let them connect one after the other (WaitForArrivals before starting
// the next), since a test server's short queue of pending connections drops a crowd of them.
class Rendezvous {
 public:
  explicit Rendezvous(int n) : n_(n) {}
  // False when the limit passed before everybody came.
  bool ArriveAndWait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (++arrived_ >= n_) {
      cv_.notify_all();
      return true;
    }
    cv_.notify_all();
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= n_; });
  }
  // Waits until at least k parties have arrived, at most `limit`; false when it passed first.
  bool WaitForArrivals(int k, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= k; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const int n_;
  int arrived_ = 0;
};

// `size` bytes of a pattern, made as they are read, in pieces of at most `piece` bytes. Before its
// first byte it meets the others at `meet` (when given; "nobody else came" fails the read after
// 30 seconds); before every later piece it pauses `pause`.
class PatternBody final : public Reader {
 public:
  explicit PatternBody(int64_t size, Rendezvous* meet = nullptr, std::chrono::milliseconds pause = {},
                       size_t piece = 64 << 10)
      : size_(size), meet_(meet), pause_(pause), piece_(piece) {}

  Result<size_t> Read(std::span<uint8_t> dst) override {
    if (pos_ == 0 && meet_ != nullptr && !meet_->ArriveAndWait(std::chrono::seconds(30))) {
      return Fail(Error("nobody else came"));
    }
    if (pos_ > 0 && pause_.count() > 0) std::this_thread::sleep_for(pause_);
    size_t n = std::min<size_t>({dst.size(), piece_, static_cast<size_t>(size_ - pos_)});
    for (size_t i = 0; i < n; i++) dst[i] = At(pos_ + int64_t(i));
    pos_ += int64_t(n);
    return n;
  }

  // Bytes handed out so far.
  int64_t Consumed() const { return pos_; }
  // The byte at an offset of every such body.
  static uint8_t At(int64_t offset) { return static_cast<uint8_t>((offset * 131 + 7) ^ (offset >> 11)); }

 private:
  const int64_t size_;
  Rendezvous* const meet_;
  const std::chrono::milliseconds pause_;
  const size_t piece_;
  int64_t pos_ = 0;
};

}  // namespace orvanta::api::http_testing
