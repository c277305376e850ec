/*
 * Copies one request's CGI parameters and body out of libfcgi into an HttpRequest with strings of
 * its own. ReadRequest takes the parameters first, then judges the declared length, and only then
 * drains the input stream through the shared chunk buffer. A body over the limit is no failure:
 * the fields stay filled, the body is left empty and bodyOverLimit is set.
 */
#include "server/fcgi_request.h"

#include <string>
#include <vector>

namespace webapid {

char* ChunkBuffer()
{
    // Shared by all callers in the process: finish with its bytes before anything else fills it.
    static std::vector<char> buffer(kChunk);
    return buffer.data();
}

namespace {

std::string Param(const FCGX_Request& request, const char* name)
{
    const char* value = FCGX_GetParam(name, request.envp);
    // A std::string must not be built from null; absent and empty parameters therefore look alike.
    return value != nullptr ? value : "";
}

}  // namespace

HttpRequest ReadRequest(const FCGX_Request& fcgi, long bodyLimit)
{
    HttpRequest request;
    request.method = Param(fcgi, "REQUEST_METHOD");
    const std::string uri = Param(fcgi, "REQUEST_URI");
    request.path = uri.substr(0, uri.find('?'));
    request.query = Param(fcgi, "QUERY_STRING");
    // The query as the client sent it: the web server mends broken escapes
    // in QUERY_STRING, which must be refused, not guessed at.
    if (uri.find('?') != std::string::npos) {
        request.query = uri.substr(uri.find('?') + 1);
    }
    request.contentType = Param(fcgi, "CONTENT_TYPE");
    request.cookie = Param(fcgi, "HTTP_COOKIE");
    request.origin = Param(fcgi, "HTTP_ORIGIN");
    request.host = Param(fcgi, "HTTP_HOST");
    request.https = Param(fcgi, "HTTPS") == "on" || Param(fcgi, "REQUEST_SCHEME") == "https";
    request.remoteAddress = Param(fcgi, "REMOTE_ADDR");
    request.ifNoneMatch = Param(fcgi, "HTTP_IF_NONE_MATCH");
    request.range = Param(fcgi, "HTTP_RANGE");
    request.ifRange = Param(fcgi, "HTTP_IF_RANGE");
    request.serverAddress = Param(fcgi, "SERVER_ADDR");

    const std::string length = Param(fcgi, "CONTENT_LENGTH");
    // At most 18 digits always fit a long long, so std::stoll, reached last, cannot throw.
    if (length.size() > 18 || length.find_first_not_of("0123456789") != std::string::npos ||
        (!length.empty() && std::stoll(length) > bodyLimit)) {
        request.bodyOverLimit = true;
        return request;
    }
    char* buffer = ChunkBuffer();
    for (;;) {
        const int got = FCGX_GetStr(buffer, static_cast<int>(kChunk), fcgi.in);
        if (got <= 0) {
            break;
        }
        request.body.append(buffer, static_cast<std::size_t>(got));
        // Catches a body whose CONTENT_LENGTH was absent or too small.
        if (static_cast<long>(request.body.size()) > bodyLimit) {
            request.body.clear();
            request.bodyOverLimit = true;
            break;
        }
    }
    return request;
}

}  // namespace webapid
