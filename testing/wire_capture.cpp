/*
 * One background thread accepts loopback connections one at a time, stores the raw bytes of each
 * complete request head and sends a fixed reply. Start binds the socket before launching that
 * thread, so BaseUrl has a real port once Start succeeds. Heads copies the stored list under the
 * mutex the thread appends under, and Stop ends the thread through an atomic flag.
 */
#include "wire_capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace orvanta::fake {

struct WireCapture::Impl {
  int fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
  mutable std::mutex mu;
  std::vector<std::string> heads;

  // Waits up to 50 ms for fd to become readable; false when it did not or when stopping.
  bool readable(int s) const {
    pollfd p{s, POLLIN, 0};
    return !stop && poll(&p, 1, 50) > 0;
  }

  void serve(int conn) {
    std::string data;
    char buf[4096];
    size_t end = std::string::npos;
    while (end == std::string::npos && !stop) {
      if (!readable(conn)) continue;
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
      // Searches all data so far, since the blank line may be split across two reads.
      end = data.find("\r\n\r\n");
    }
    if (end == std::string::npos) return;
    {
      // Stored before the answer is written, so a client holding its response already finds its
      // head in Heads.
      std::lock_guard lock(mu);
      heads.push_back(data.substr(0, end + 4));
    }
    static constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!write(conn, kAnswer.data(), kAnswer.size());
  }

  void loop() {
    while (!stop) {
      if (!readable(fd)) continue;
      int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      serve(conn);
      close(conn);
    }
  }
};

WireCapture::WireCapture() : impl_(std::make_unique<Impl>()) {}

WireCapture::~WireCapture() { Stop(); }

Error WireCapture::Start() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("socket: {}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed sin_port lets the kernel pick a free port, which getsockname writes back into addr.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Error err = Errorf("listen: {}", std::strerror(errno));
    close(fd);
    return err;
  }
  impl_->fd = fd;
  impl_->port = ntohs(addr.sin_port);
  impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
  return {};
}

void WireCapture::Stop() {
  impl_->stop = true;
  // Joined before the close, because the thread still polls fd until it sees stop, within about 50
  // ms when idle.
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->fd >= 0) close(impl_->fd);
  impl_->fd = -1;
}

std::string WireCapture::BaseUrl() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

std::vector<std::string> WireCapture::Heads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->heads;
}

}  // namespace orvanta::fake
