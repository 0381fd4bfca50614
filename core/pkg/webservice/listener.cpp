/*
 * Finds the listening socket by walking the process's open descriptors, then calls listen on it
 * again with a larger backlog.
 */
#include "webservice/listener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvanta::webservice {

Error WidenListenBacklog(int port) {
  // The server does not hand out its socket: it is the descriptor that listens on the port.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return Errorf("open /proc/self/fd: {}", std::strerror(errno));
  int found = -1;
  while (const dirent* e = readdir(dir)) {
    // Skips "." and "..", which atoi would read as descriptor 0.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = std::atoi(e->d_name);
    // The scan's own directory descriptor is listed too.
    if (fd == dirfd(dir)) continue;
    sockaddr_in own{};
    socklen_t ownLen = sizeof own;
    int listening = 0;
    socklen_t flagLen = sizeof listening;
    // Descriptors that are not sockets fail getsockname and are passed over. Accepted connections
    // share the listener's local address and port, so SO_ACCEPTCONN tells them apart.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLen) != 0 || own.sin_family != AF_INET ||
        ntohs(own.sin_port) != port || ntohl(own.sin_addr.s_addr) != INADDR_LOOPBACK ||
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flagLen) != 0 || listening == 0) {
      continue;
    }
    found = fd;
    break;
  }
  // Closes only the directory; the found descriptor still belongs to the server.
  closedir(dir);
  if (found < 0) return Errorf("no socket listens on 127.0.0.1:{}", port);
  if (::listen(found, SOMAXCONN) != 0) return Errorf("listen: {}", std::strerror(errno));
  return {};
}

}  // namespace orvanta::webservice
