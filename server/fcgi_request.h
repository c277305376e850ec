// One FastCGI request as libfcgi holds it, and the reading of it into the
// HttpRequest the HTTP interface takes.
#pragma once

#include "server/http_interface.h"

#include <fcgiapp.h>

#include <cstddef>

namespace webapid {

// The one buffer a worker reads bodies and files through, kChunk bytes:
// made once, not cleared anew for every request.
const std::size_t kChunk = 64 * 1024;
char* ChunkBuffer();

// One FastCGI request of libfcgi's, bound to the listening socket; freed
// (its connection closed) with it.
struct FcgiRequest {
    explicit FcgiRequest(int listenFd) { FCGX_InitRequest(&request, listenFd, FCGI_FAIL_ACCEPT_ON_INTR); }
    ~FcgiRequest() { FCGX_Free(&request, 1); }
    FcgiRequest(const FcgiRequest&) = delete;
    FcgiRequest& operator=(const FcgiRequest&) = delete;

    FCGX_Request request;
};

// The request's fields, and its body when that is within bodyLimit: a
// longer one is not read and the request says so (bodyOverLimit).
HttpRequest ReadRequest(const FCGX_Request& fcgi, long bodyLimit);

}  // namespace webapid
