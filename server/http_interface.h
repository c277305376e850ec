// The HTTP interface under /webapi/: calls through entry.cgi, login and
// logout through auth.cgi. It turns one request, as the worker read it, into
// one answer; every API call goes through the call runner it is given, on
// behalf of the session's user and never of anyone the client names.
#pragma once

#include "server/host_names.h"
#include "server/login.h"
#include "server/request_parsing.h"
#include "server/sessions.h"
#include "server/user_slots.h"

#include "refhost/contain/call_process.h"
#include "refhost/config/host_config.h"
#include "refhost/services/archive_stream.h"
#include "refhost/unique_fd.h"

#include <json/value.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace webapid {

// Error codes of the web server, beside the host's and the modules' own.
enum ServerError {
    kErrorNotLoggedIn = 106,      // no session, or it expired or was ended
    kErrorLoginDelayed = 107,     // too many failed logins: try again later
    kErrorLoginRefused = 108,     // no such account, or a wrong password
    kErrorBadRequest = 110,       // malformed request (HTTP 400)
    kErrorBodyTooLarge = 111,     // body over the limit (HTTP 413)
    kErrorMethodNotAllowed = 112, // not GET or POST, or GET where POST is needed (HTTP 405)
    kErrorCrossOrigin = 113,      // a POST from another origin (HTTP 403)
    kErrorContentType = 114,      // a body that is neither a form nor JSON (HTTP 415)
    kErrorNoSuchPath = 115,       // nothing under that path (HTTP 404)
    kErrorBusy = 116,             // too many calls at once: try again shortly (HTTP 503)
};

// One request as the FastCGI reader hands it over.
struct HttpRequest {
    std::string method;       // REQUEST_METHOD
    std::string path;         // the path of REQUEST_URI, without the query
    std::string query;        // QUERY_STRING
    std::string contentType;  // CONTENT_TYPE
    std::string cookie;       // HTTP_COOKIE
    std::string origin;       // HTTP_ORIGIN ("" when absent)
    std::string host;         // HTTP_HOST
    bool https = false;
    std::string remoteAddress;  // REMOTE_ADDR
    std::string ifNoneMatch;    // HTTP_IF_NONE_MATCH
    std::string range;          // HTTP_RANGE
    std::string ifRange;        // HTTP_IF_RANGE
    std::string serverAddress;  // SERVER_ADDR: the address the client reached
    std::string body;
    bool bodyOverLimit = false;  // the body was longer than the limit and not read
};

// One answer: status, headers, and either body, the bytes of file
// (fileLength of them from fileOffset, or up to its end as it was when the
// answer began when fileLength is -1), each read of it allowed
// fileReadSeconds, or the archive written as it is sent.
struct HttpAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    refhost::UniqueFd file;
    long long fileLength = -1;
    long long fileOffset = 0;  // where in file the bytes sent begin
    std::unique_ptr<refhost::ArchiveStream> archive;
    double fileReadSeconds = 5;
    // The call slot of the user, held until the answer has been sent.
    std::optional<UserSlots::Slot> slot;
    // The user had every call slot taken: the answer is the refusal (503),
    // and the same request may be tried again later.
    bool overUserCap = false;
};

// What the interface refuses beyond a single request's faults.
struct HttpLimits {
    // The calls in flight per user; nullptr: no bound.
    const UserSlots* slots = nullptr;
    // Host names answered beside the address reached and "localhost".
    std::vector<std::string> hosts;
    // The configuration file, named in the log line of a refused Host.
    std::string configFile = "the configuration";
    // The map's tile address the page is told of; "" for none.
    std::string mapTiles;
};

// Runs one call; its reply's text goes to the client as it is.
using CallRunner = std::function<refhost::CallReply(const refhost::CallRequest&, refhost::UniqueFd*)>;

class HttpInterface {
public:
    HttpInterface(const refhost::HostConfig& host, const SessionStore& sessions,
                  const LoginThrottle& throttle, CallRunner runCall, HttpLimits limits = {});

    HttpAnswer Handle(const HttpRequest& request) const;

private:
    HttpAnswer Entry(const HttpRequest& request) const;
    HttpAnswer Auth(const HttpRequest& request) const;
    HttpAnswer ViewerSettings(const refhost::CallRequest& call) const;
    HttpAnswer Login(const HttpRequest& request, const Fields& fields) const;
    HttpAnswer Logout(const HttpRequest& request) const;
    HttpAnswer FileAnswer(const HttpRequest& request, const Json::Value& data,
                          refhost::UniqueFd file) const;
    void LogRefusedHost(const std::string& host) const;
    HttpAnswer ArchiveAnswer(const refhost::CallRequest& call, const Json::Value& data) const;

    const refhost::HostConfig& host_;
    LoginCheck check_;
    const SessionStore& sessions_;
    const LoginThrottle& throttle_;
    CallRunner runCall_;
    HttpLimits limits_;
    mutable RefusedHostLog refusedHosts_;
};

}  // namespace webapid
