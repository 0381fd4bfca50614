// The server's listening socket. cpp-httplib 0.11.4 listens with a backlog of 5 connections and
// has no setting for it: beyond five connections arriving at once the kernel drops the rest, and
// their clients retry only after a second or more.
#pragma once

#include "utils/error.h"

namespace orvanta::webservice {

// Raises the backlog of this process's socket listening on 127.0.0.1:<port> to the system's
// maximum (listen(2) again on the socket, which Linux allows). Errors: "no socket listens on
// 127.0.0.1:<port>", "listen: <reason>".
Error WidenListenBacklog(int port);

}  // namespace orvanta::webservice
