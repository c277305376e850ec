// A worker: reads FastCGI requests from the listening socket the master
// bound and answers each through the HTTP interface. A worker runs as root
// and never changes its own identity (every call runs in a call process
// below it); it checks that after every request and stops when its ids are
// not exactly what they were, so that the master starts a clean one.
#pragma once

#include "server/http_interface.h"

#include <functional>

namespace webapid {

// What a worker does for the call processes it keeps, between requests:
// tend runs before each wait (and whenever watchFd, when not -1, becomes
// readable) and answers how many milliseconds the wait may last at most
// (-1: no limit).
struct CallProcessCare {
    std::function<int()> tend;
    int watchFd = -1;
};

// Serves until SIGTERM or SIGINT, finishing the request in hand first.
// An answer the web server takes no byte of for progressSeconds is given up
// (the client reads too slowly or not at all). Returns the worker's exit
// status: 0 after a stop, 3 when its identity changed, 1 when the socket
// failed.
int ServeRequests(int listenFd, const HttpInterface& http, long bodyLimit, int progressSeconds,
                  const CallProcessCare& care = CallProcessCare());

}  // namespace webapid
