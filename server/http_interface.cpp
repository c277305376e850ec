#include "server/http_interface.h"

#include "server/byte_range.h"

#include "refhost/api/api_registry.h"
#include "refhost/services/archive_service.h"
#include "refhost/text/json_input.h"
#include "refhost/text/json_output.h"
#include "refhost/text/control_escape.h"
#include "refhost/log_line.h"

#include <sys/stat.h>
#include <syslog.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

namespace webapid {

namespace {

const char kEntryPath[] = "/webapi/entry.cgi";
const char kAuthPath[] = "/webapi/auth.cgi";
// The viewer's settings, answered by the server itself to a logged-in user:
// what a call process has no part in.
const char kViewerSettingsApi[] = "VORNA.Viewer.Settings";
const char kCookieName[] = "id";
const char kCookieAttributes[] = "; Path=/webapi/; HttpOnly; SameSite=Strict";
// The longest account name and password a login reads.
const std::size_t kLongestLoginField = 1024;

// The envelope as the command-line host writes it, "success" first.
std::string WriteEnvelope(const Json::Value& reply)
{
    if (reply["success"].asBool()) {
        return "{\"success\":true,\"data\":" + refhost::WriteJson(reply["data"]) + "}";
    }
    return "{\"success\":false,\"error\":" + refhost::WriteJson(reply["error"]) + "}";
}

HttpAnswer JsonHead(int status)
{
    HttpAnswer answer;
    answer.status = status;
    answer.headers.emplace_back("Content-Type", "application/json");
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
}

HttpAnswer JsonAnswer(int status, const Json::Value& reply)
{
    HttpAnswer answer = JsonHead(status);
    answer.body = WriteEnvelope(reply);
    return answer;
}

Json::Value ErrorReply(int code, const Json::Value& payload = Json::Value())
{
    Json::Value reply(Json::objectValue);
    reply["success"] = false;
    reply["error"]["code"] = code;
    if (!payload.isNull()) {
        reply["error"]["errors"] = payload;
    }
    return reply;
}

Json::Value SuccessReply(const Json::Value& data)
{
    Json::Value reply(Json::objectValue);
    reply["success"] = true;
    reply["data"] = data;
    return reply;
}

// A request the server refuses before any call: an HTTP status of its own,
// the envelope with the code and the reason.
HttpAnswer Refuse(int status, int code, const std::string& reason)
{
    Json::Value payload(Json::objectValue);
    payload["reason"] = reason;
    return JsonAnswer(status, ErrorReply(code, payload));
}

// The methods an interface takes.
enum class Methods { GetOrPost, PostOnly };

// The refusal every request gets before its fields are read: a method the
// interface does not take, a POST from another origin, a body over the limit.
std::optional<HttpAnswer> RefuseEarly(const HttpRequest& request, Methods methods)
{
    const bool postOnly = methods == Methods::PostOnly;
    const bool post = request.method == "POST";
    if (!post && (postOnly || request.method != "GET")) {
        HttpAnswer answer = Refuse(405, kErrorMethodNotAllowed,
                                   postOnly ? "use POST" : "use GET or POST");
        answer.headers.emplace_back("Allow", postOnly ? "POST" : "GET, POST");
        return answer;
    }
    if (post && !request.origin.empty() &&
        !IsSameOrigin(request.origin, request.host, request.https)) {
        return Refuse(403, kErrorCrossOrigin, "a POST from another origin");
    }
    if (request.bodyOverLimit) {
        return Refuse(413, kErrorBodyTooLarge, "the body is over the limit");
    }
    return std::nullopt;
}

// Whether a cookie sets the session or clears it from the browser.
enum class CookieUse { Set, Clear };

std::string SessionCookie(const std::string& value, bool https, CookieUse use)
{
    std::string cookie = std::string(kCookieName) + "=" + value + kCookieAttributes;
    if (use == CookieUse::Clear) {
        cookie += "; Max-Age=0";
    }
    if (https) {
        cookie += "; Secure";
    }
    return cookie;
}

// Last-Modified in the IMF form, from epoch seconds.
std::string HttpDate(long long seconds)
{
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts {};
    if (gmtime_r(&time, &parts) == nullptr) {
        return "";
    }
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                  parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                  parts.tm_min, parts.tm_sec);
    return text;
}

std::string QuotedEtag(const std::string& etag)
{
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
        return etag;
    }
    return "\"" + etag + "\"";
}

}  // namespace

HttpInterface::HttpInterface(const refhost::HostConfig& host, const SessionStore& sessions,
                             const LoginThrottle& throttle, CallRunner runCall, HttpLimits limits)
    : host_(host), check_(host), sessions_(sessions), throttle_(throttle),
      runCall_(std::move(runCall)), limits_(std::move(limits))
{
}

HttpAnswer HttpInterface::Handle(const HttpRequest& request) const
{
    // A name that is not this server's may point here from anywhere (a
    // rebound DNS name): nothing is answered to it, GET included.
    if (!IsKnownHost(request.host, request.serverAddress, limits_.hosts)) {
        LogRefusedHost(request.host);
        return Refuse(421, kErrorBadRequest, "the Host is not this server's");
    }
    if (request.path == kEntryPath) {
        return Entry(request);
    }
    if (request.path == kAuthPath) {
        return Auth(request);
    }
    return Refuse(404, kErrorNoSuchPath, "no such path");
}

void HttpInterface::LogRefusedHost(const std::string& host) const
{
    // The name as the client sent it, cut short and escaped: it is the
    // client's text.
    const std::string name = refhost::EscapeControlCharacters(host.substr(0, 200));
    if (refusedHosts_.ShouldLog(name, std::chrono::steady_clock::now())) {
        LOG_LINE(LOG_WARNING,
                 "refused a request for host \"%s\": not a name of this server; add it to "
                 "\"hosts\" in the \"server\" member of %s and reload",
                 name.c_str(), limits_.configFile.c_str());
    }
}

HttpAnswer HttpInterface::Entry(const HttpRequest& request) const
{
    if (std::optional<HttpAnswer> refused = RefuseEarly(request, Methods::GetOrPost)) {
        return std::move(*refused);
    }
    refhost::CallRequest call;
    Fields fields;
    if (!DecodeFormFields(request.query, fields)) {
        return Refuse(400, kErrorBadRequest, "the query is not well-formed");
    }
    const std::string type = MediaType(request.contentType);
    if (request.method == "POST" && type == "application/json") {
        std::string fault;
        std::optional<JsonCall> typed = ParseJsonCall(request.body, fault);
        if (!typed) {
            return Refuse(400, kErrorBadRequest, fault);
        }
        call.api = typed->api;
        call.version = typed->version;
        call.method = typed->method;
        call.params = typed->params;
    } else {
        if (request.method == "POST" && !request.body.empty() &&
            type != "application/x-www-form-urlencoded") {
            return Refuse(415, kErrorContentType, "send a form or JSON");
        }
        if (request.method == "POST" && !DecodeFormFields(request.body, fields)) {
            return Refuse(400, kErrorBadRequest, "the form is not well-formed");
        }
        const auto api = fields.find("api");
        const auto version = fields.find("version");
        const auto method = fields.find("method");
        if (api == fields.end() || api->second.empty() || method == fields.end() ||
            method->second.empty() || version == fields.end()) {
            return Refuse(400, kErrorBadRequest, "api, version and method are required");
        }
        const std::optional<int> number = ParseVersionField(version->second);
        if (!number) {
            return Refuse(400, kErrorBadRequest, "version must be a whole number");
        }
        call.api = api->second;
        call.version = *number;
        call.method = method->second;
        for (const auto& field : fields) {
            if (field.first != "api" && field.first != "version" && field.first != "method") {
                call.params[field.first] = field.second;
            }
        }
    }

    const std::optional<std::string> token = FindCookie(request.cookie, kCookieName);
    const std::optional<Session> session = token ? sessions_.Find(*token) : std::nullopt;
    if (!session || !sessions_.Matches(*session, host_)) {
        // A session whose user is gone or changed ends for good.
        if (session) {
            sessions_.Remove(*token);
        }
        return JsonAnswer(200, ErrorReply(kErrorNotLoggedIn));
    }
    call.user = session->user;
    call.sessionId = session->id;
    if (call.api == kViewerSettingsApi) {
        return ViewerSettings(call);
    }
    // One user's calls take at most their share of the workers; the worker
    // parks a request beyond that and tries it again (see the worker loop).
    std::optional<UserSlots::Slot> slot;
    if (limits_.slots != nullptr) {
        slot = limits_.slots->TryTake(call.user);
        if (!slot) {
            HttpAnswer busy = Refuse(503, kErrorBusy, "too many calls of this user at once");
            busy.headers.emplace_back("Retry-After", "1");
            busy.overUserCap = true;
            return busy;
        }
    }

    refhost::UniqueFd file;
    refhost::CallReply reply;
    try {
        reply = runCall_(call, &file);
    } catch (const std::exception& e) {
        LOG_LINE(LOG_ERR, "call %s %s failed: %s", call.api.c_str(), call.method.c_str(), e.what());
        return JsonAnswer(200, ErrorReply(refhost::kHostErrorUnknown));
    }
    // Only a file or archive answer reads the reply: its headers come from
    // the data.
    if (reply.success && call.api == refhost::kArchiveApi) {
        Json::Value document;
        std::string errors;
        if (refhost::ParseStrictJson(reply.text, document, errors) && document["data"].isObject()) {
            HttpAnswer answer = ArchiveAnswer(call, document["data"]);
            answer.slot = std::move(slot);
            return answer;
        }
    }
    if (file && reply.success) {
        Json::Value document;
        std::string errors;
        if (refhost::ParseStrictJson(reply.text, document, errors) && document["data"].isObject()) {
            HttpAnswer answer = FileAnswer(request, document["data"], std::move(file));
            answer.slot = std::move(slot);
            return answer;
        }
    }
    HttpAnswer answer = JsonHead(200);
    answer.body = std::move(reply.text);
    answer.slot = std::move(slot);
    return answer;
}

// {"map_tiles": ADDRESS}: the tile address is only for those who may see
// the map, since it may hold a key of its provider.
HttpAnswer HttpInterface::ViewerSettings(const refhost::CallRequest& call) const
{
    if (call.version != 1) {
        return JsonAnswer(200, ErrorReply(refhost::kHostErrorBadVersion));
    }
    if (call.method != "get") {
        return JsonAnswer(200, ErrorReply(refhost::kHostErrorNoSuchMethod));
    }
    Json::Value data(Json::objectValue);
    data["map_tiles"] = limits_.mapTiles;
    return JsonAnswer(200, SuccessReply(data));
}

namespace {

// Sets answer (its fileLength the whole file's) to the one range asked of
// fd: 206 with the range's length and offset, or 416 with no body. False
// when the whole file is sent: no range, several, or a file whose length is
// not the one the service stated.
bool ServeRange(const std::string& header, int fd, HttpAnswer& answer)
{
    struct stat st {};
    const long long size = answer.fileLength;
    const ByteRange range = ChooseByteRange(header, size);
    if (range.kind == ByteRange::Kind::Whole || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != size) {
        return false;
    }
    answer.headers.emplace_back("Content-Range", ContentRange(range, size));
    if (range.kind == ByteRange::Kind::Unsatisfiable) {
        answer.status = 416;
        answer.fileLength = -1;
        answer.headers.emplace_back("Content-Length", "0");
        return true;
    }
    answer.status = 206;
    answer.fileOffset = range.first;
    answer.fileLength = range.length;
    answer.headers.emplace_back("Content-Length", std::to_string(range.length));
    return true;
}

}  // namespace

HttpAnswer HttpInterface::FileAnswer(const HttpRequest& request, const Json::Value& data,
                                     refhost::UniqueFd file) const
{
    auto text = [&](const char* name) {
        const Json::Value& value = data[name];
        return value.isString() && IsHeaderSafe(value.asString()) ? value.asString() : std::string();
    };
    HttpAnswer answer;
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    answer.headers.emplace_back("Cache-Control", "private");
    // Only a service that says so has byte ranges served (the download);
    // the others' answers are whole files.
    const bool ranges = text("ranges") == "bytes";
    answer.headers.emplace_back("Accept-Ranges", ranges ? "bytes" : "none");
    const std::string etag = text("etag").empty() ? "" : QuotedEtag(text("etag"));
    if (!etag.empty()) {
        answer.headers.emplace_back("ETag", etag);
    }
    std::string lastModified;
    if (data["mtime"].isIntegral()) {
        lastModified = HttpDate(data["mtime"].asLargestInt());
        if (!lastModified.empty()) {
            answer.headers.emplace_back("Last-Modified", lastModified);
        }
    }
    if (!etag.empty() && !request.ifNoneMatch.empty() && MatchesEtag(request.ifNoneMatch, etag)) {
        answer.status = 304;
        return answer;
    }
    const std::string type = text("content_type");
    answer.headers.emplace_back("Content-Type", type.empty() ? "application/octet-stream" : type);
    if (!text("file_name").empty()) {
        const Disposition kind =
            text("disposition") == "attachment" ? Disposition::Attachment : Disposition::Inline;
        answer.headers.emplace_back("Content-Disposition", ContentDisposition(text("file_name"), kind));
    }
    // How to turn a preview upright: previews carry no orientation of their own.
    if (data["orientation"].isIntegral() && data["orientation"].asInt() >= 1 &&
        data["orientation"].asInt() <= 8) {
        answer.headers.emplace_back("X-Picture-Orientation", std::to_string(data["orientation"].asInt()));
    }
    // The picture's own size, which a preview of it does not show.
    const std::pair<const char*, const char*> sides[] = {{"picture_width", "X-Picture-Width"},
                                                         {"picture_height", "X-Picture-Height"}};
    for (const auto& [member, header] : sides) {
        const Json::Value& pixels = data[member];
        if (pixels.isIntegral() && pixels.asLargestInt() >= 1 && pixels.asLargestInt() <= 10000000) {
            answer.headers.emplace_back(header, std::to_string(pixels.asLargestInt()));
        }
    }
    // The length sent is the one the service stated; without one, the bytes
    // up to the end of the file.
    if (data["size"].isIntegral() && data["size"].asLargestInt() >= 0) {
        answer.fileLength = data["size"].asLargestInt();
        if (ranges && !request.range.empty() && IfRangeHolds(request.ifRange, etag, lastModified) &&
            ServeRange(request.range, file.Get(), answer)) {
            if (answer.status == 416) {
                return answer;
            }
        } else {
            answer.headers.emplace_back("Content-Length", std::to_string(answer.fileLength));
        }
    }
    // The file is read under the call's own deadline.
    answer.fileReadSeconds = host_.callLimits.wallSeconds;
    answer.file = std::move(file);
    return answer;
}

// The archive, once its call has checked every file: written as it is sent,
// each file opened again by a download call of the same user, so that what
// goes out is what the user may download at that moment.
HttpAnswer HttpInterface::ArchiveAnswer(const refhost::CallRequest& call,
                                        const Json::Value& data) const
{
    std::string reason;
    std::optional<std::vector<std::string>> paths = refhost::ArchivePaths(call.params["paths"], reason);
    if (!paths) {
        // Not to be: the call accepted these very parameters.
        return JsonAnswer(200, ErrorReply(refhost::kHostErrorUnknown));
    }
    const CallRunner runCall = runCall_;
    const std::string user = call.user;
    const std::string sessionId = call.sessionId;
    auto open = [runCall, user, sessionId](const std::string& sharePath) {
        refhost::UniqueFd file;
        const refhost::CallReply reply =
            runCall(refhost::ArchiveFileCall(sharePath, user, sessionId), &file);
        if (!reply.success) {
            file.Reset();
        }
        return file;
    };
    HttpAnswer answer;
    answer.headers.emplace_back("Content-Type", "application/zip");
    const std::string name = data["file_name"].isString() && IsHeaderSafe(data["file_name"].asString())
                                 ? data["file_name"].asString()
                                 : std::string("pictures.zip");
    answer.headers.emplace_back("Content-Disposition", ContentDisposition(name, Disposition::Attachment));
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    answer.headers.emplace_back("Cache-Control", "private, no-store");
    answer.archive = std::make_unique<refhost::ArchiveStream>(std::move(*paths), open,
                                                              host_.callLimits.wallSeconds);
    return answer;
}

HttpAnswer HttpInterface::Auth(const HttpRequest& request) const
{
    if (std::optional<HttpAnswer> refused = RefuseEarly(request, Methods::PostOnly)) {
        return std::move(*refused);
    }
    Fields fields;
    const std::string type = MediaType(request.contentType);
    if (type == "application/json") {
        Json::Value body;
        std::string errors;
        if (!refhost::ParseStrictJson(request.body, body, errors) || !body.isObject()) {
            return Refuse(400, kErrorBadRequest, "the body must be a JSON object");
        }
        for (const std::string& name : body.getMemberNames()) {
            if (!body[name].isString()) {
                return Refuse(400, kErrorBadRequest, "\"" + name + "\" must be a text");
            }
            fields[name] = body[name].asString();
        }
    } else if (!request.body.empty() && type != "application/x-www-form-urlencoded") {
        return Refuse(415, kErrorContentType, "send a form or JSON");
    } else if (!DecodeFormFields(request.body, fields)) {
        return Refuse(400, kErrorBadRequest, "the form is not well-formed");
    }
    const std::string method = fields.count("method") != 0 ? fields["method"] : "";
    if (method == "login") {
        return Login(request, fields);
    }
    if (method == "logout") {
        return Logout(request);
    }
    if (method.empty()) {
        return Refuse(400, kErrorBadRequest, "method is required");
    }
    return JsonAnswer(200, ErrorReply(refhost::kHostErrorNoSuchMethod));
}

HttpAnswer HttpInterface::Login(const HttpRequest& request, const Fields& fields) const
{
    const auto account = fields.find("account");
    const auto password = fields.find("passwd");
    if (account == fields.end() || password == fields.end() ||
        account->second.size() > kLongestLoginField || password->second.size() > kLongestLoginField) {
        return Refuse(400, kErrorBadRequest, "account and passwd are required");
    }
    const LoginVerdict verdict = throttle_.Attempt(account->second, request.remoteAddress, [&] {
        return check_.Matches(account->second, password->second);
    });
    if (verdict.outcome == LoginOutcome::kDelayed) {
        Json::Value payload(Json::objectValue);
        payload["wait"] = static_cast<Json::Int64>(verdict.wait);
        return JsonAnswer(200, ErrorReply(kErrorLoginDelayed, payload));
    }
    if (verdict.outcome == LoginOutcome::kRefused) {
        LOG_LINE(LOG_AUTH | LOG_NOTICE, "failed login for \"%s\" from %s",
                 refhost::EscapeControlCharacters(account->second).c_str(), request.remoteAddress.c_str());
        return JsonAnswer(200, ErrorReply(kErrorLoginRefused));
    }
    // A new login never continues a session the browser already had.
    if (const std::optional<std::string> old = FindCookie(request.cookie, kCookieName)) {
        sessions_.Remove(*old);
    }
    // A password matched: the user is configured.
    const refhost::UserConfig& user = *host_.FindUser(account->second);
    Session session;
    std::string token;
    try {
        token = sessions_.Create(user, session);
    } catch (const std::exception& e) {
        LOG_LINE(LOG_ERR, "%s", e.what());
        return JsonAnswer(200, ErrorReply(refhost::kHostErrorUnknown));
    }
    Json::Value data(Json::objectValue);
    data["sid"] = session.id;
    HttpAnswer answer = JsonAnswer(200, SuccessReply(data));
    answer.headers.emplace_back("Set-Cookie", SessionCookie(token, request.https, CookieUse::Set));
    return answer;
}

HttpAnswer HttpInterface::Logout(const HttpRequest& request) const
{
    if (const std::optional<std::string> token = FindCookie(request.cookie, kCookieName)) {
        sessions_.Remove(*token);
    }
    HttpAnswer answer = JsonAnswer(200, SuccessReply(Json::Value(Json::objectValue)));
    answer.headers.emplace_back("Set-Cookie", SessionCookie("", request.https, CookieUse::Clear));
    return answer;
}

}  // namespace webapid
