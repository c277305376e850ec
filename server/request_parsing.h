// Reading what a browser sends: form and query fields, cookies, the JSON
// body of a typed call, content types and origins, and shaping the file-name
// header of a file answer. Pure functions of their input, with no state and
// no I/O, so that a fuzz harness can feed them anything.
#pragma once

#include <json/value.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace webapid {

using Fields = std::map<std::string, std::string>;

// Decodes application/x-www-form-urlencoded text (a query string or a form
// body): "a=1&b=x%20y", "+" for a blank. Empty pieces ("a=1&&b=2") are
// skipped; a piece without "=" is a field with an empty value. Adds to
// fields; returns false, with fields unspecified, on a malformed
// percent-escape, a NUL byte, an empty name or a name given twice.
bool DecodeFormFields(const std::string& text, Fields& fields);

// The cookie of that name in a Cookie header ("a=1; id=xyz"), or nothing.
// A name given twice counts as absent: the client cannot say which one it
// means, and a planted cookie must not shadow the real one.
std::optional<std::string> FindCookie(const std::string& header, const std::string& name);

// The media type of a Content-Type header, lower-cased, without parameters:
// "Application/JSON; charset=utf-8" -> "application/json".
std::string MediaType(const std::string& contentType);

// A typed call as a JSON body: {"api", "version", "method", "params"}.
struct JsonCall {
    std::string api;
    int version = 0;
    std::string method;
    Json::Value params{Json::objectValue};
};

// Parses a JSON call body strictly. On failure returns nothing and says why
// in fault. "api" and "method" must be non-empty texts, "version" a whole
// number (or a text of digits), "params" an object when present.
std::optional<JsonCall> ParseJsonCall(const std::string& body, std::string& fault);

// The API version given as a field: decimal digits, no sign, within int.
std::optional<int> ParseVersionField(const std::string& text);

// Whether an Origin header names this server: scheme "https" or "http" as
// the request came, and the Host header the client sent. Comparison is
// exact, as browsers send both in their canonical form; "null" is never
// this server.
bool IsSameOrigin(const std::string& origin, const std::string& host, bool https);

// Whether a Host header names this server: empty (a client too old to send
// one), "localhost", the address the client reached (serverAddress, an IPv6
// one in brackets in the header), or one of names; a port in the header is
// not compared, except against a name that carries one. Names compare
// without regard to case.
bool IsKnownHost(const std::string& host, const std::string& serverAddress,
                 const std::vector<std::string>& names);

enum class Disposition { Inline, Attachment };

// Content-Disposition for showing a file inline, or for saving it, under
// name: the last path segment of name, as an ASCII fallback (every other byte, quotes,
// backslashes and controls as "_") and, when that differs, also as
// filename*=UTF-8''... with every byte outside the unreserved set
// percent-encoded.
std::string ContentDisposition(const std::string& name, Disposition kind = Disposition::Inline);

// Whether an If-None-Match header matches etag (a quoted entity tag):
// "*", or etag among its comma-separated tags, weak ("W/") or not.
bool MatchesEtag(const std::string& ifNoneMatch, const std::string& etag);

// A value that can stand in an HTTP header: no control characters.
bool IsHeaderSafe(const std::string& value);

}  // namespace webapid
