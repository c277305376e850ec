// A worker: reads FastCGI requests from the listening socket the master
// bound and answers each through the HTTP interface. A worker runs as root
// and never changes its own identity (every call runs in a call process
// below it); it checks that after every request and stops when its ids are
// not exactly what they were, so that the master starts a clean one.
#pragma once

#include "server/http_interface.h"

namespace webapid {

// Serves until SIGTERM or SIGINT, finishing the request in hand first.
// An answer the web server takes no byte of for progressSeconds is given up
// (the client reads too slowly or not at all). Returns the worker's exit
// status: 0 after a stop, 3 when its identity changed, 1 when the socket
// failed.
int ServeRequests(int listenFd, const HttpInterface& http, long bodyLimit, int progressSeconds);

}  // namespace webapid
