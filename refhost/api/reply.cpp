// The one writer of the reply envelope, in its text and its document form.
#include "refhost/api/reply.h"

#include "refhost/api/api_registry.h"
#include "refhost/text/json_input.h"
#include "refhost/text/json_output.h"

#include <utility>

namespace refhost {

namespace {

// Appends to whatever out already holds; code 103 with a null payload adds
// {"success":false,"error":{"code":103}}.
void AppendFailure(std::string& out, int code, const Json::Value& payload)
{
    out += "{\"success\":false,\"error\":{\"code\":";
    out += std::to_string(code);
    // Only a null payload drops "errors"; an empty object or array is still written.
    if (!payload.isNull()) {
        out += ",\"errors\":";
        AppendJson(out, payload);
    }
    out += "}}";
}

}  // namespace

Json::Value CallReply::Document() const
{
    Json::Value document;
    std::string errors;
    // Text that parses to something other than an object, such as [1], also becomes error 100.
    if (!ParseStrictJson(text, document, errors) || !document.isObject()) {
        return FailureDocument(kHostErrorUnknown);
    }
    return document;
}

CallReply SuccessReply(const Json::Value& data)
{
    CallReply reply;
    AppendSuccessReply(reply.text, data);
    reply.success = true;
    return reply;
}

CallReply FailureReply(int code, const Json::Value& payload)
{
    // success keeps its default of false, matching the text.
    CallReply reply;
    AppendFailure(reply.text, code, payload);
    return reply;
}

CallReply ReplyOf(const VORNA::APIResponse& response)
{
    CallReply reply;
    AppendReply(reply.text, response);
    reply.success = response.IsSuccess();
    return reply;
}

void AppendSuccessReply(std::string& out, const Json::Value& data)
{
    // Spelled out as text because a Json::Value object keeps its keys sorted, which would put
    // "data" ahead of "success".
    out += "{\"success\":true,\"data\":";
    AppendJson(out, data);
    out += '}';
}

// Written straight from the response: building the document first would
// copy the whole result once more.
void AppendReply(std::string& out, const VORNA::APIResponse& response)
{
    // An unanswered response still has code 0, so it needs its own branch to report 100. After
    // WriteSuccessInto, Result() is null and this would write "data":null.
    if (response.IsSuccess()) {
        AppendSuccessReply(out, response.Result());
    } else if (response.IsAnswered()) {
        AppendFailure(out, response.ErrorCode(), response.ErrorPayload());
    } else {
        AppendFailure(out, kHostErrorUnknown, Json::Value());
    }
}

// Taken by value, so a caller that moves its result in avoids a deep copy.
Json::Value SuccessDocument(Json::Value data)
{
    Json::Value document(Json::objectValue);
    document["success"] = true;
    document["data"] = std::move(data);
    return document;
}

Json::Value FailureDocument(int code, Json::Value payload)
{
    Json::Value document(Json::objectValue);
    document["success"] = false;
    // Indexing the absent "error" member creates it as null, and setting "code" turns it into an
    // object.
    document["error"]["code"] = code;
    if (!payload.isNull()) {
        document["error"]["errors"] = std::move(payload);
    }
    return document;
}

}  // namespace refhost
