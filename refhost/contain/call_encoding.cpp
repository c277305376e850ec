/*
 * Turns calls and failure reports into JSON text and back. EncodeCall and DecodeCall must agree on
 * their keys, so a key changed in one has to change in the other. Reports take the name of their
 * kind from one table that both directions use, and text of any other shape reads as no report.
 */
#include "refhost/contain/call_encoding.h"

#include "refhost/text/json_input.h"
#include "refhost/text/json_output.h"

#include <exception>
#include <utility>

namespace refhost {

std::string EncodeCall(const CallRequest& call)
{
    std::string text = "{\"api\":" + WriteJson(call.api);
    text += ",\"version\":" + std::to_string(call.version);
    text += ",\"method\":" + WriteJson(call.method);
    text += ",\"params\":" + WriteJson(call.params);
    text += ",\"user\":" + WriteJson(call.user);
    text += ",\"session\":" + WriteJson(call.sessionId);
    text += '}';
    return text;
}

bool DecodeCall(const std::string& text, CallRequest& call)
{
    Json::Value request;
    std::string errors;
    if (!ParseStrictJson(text, request, errors) || !request.isObject()) {
        return false;
    }
    // A missing member reads as null, which gives an empty string or 0 here.
    call.api = request["api"].asString();
    call.version = request["version"].asInt();
    call.method = request["method"].asString();
    call.params = std::move(request["params"]);
    call.user = request["user"].asString();
    call.sessionId = request["session"].asString();
    return true;
}

namespace {

// Indexed by the number of the FailureKind, so the order must follow the enum: Identity is 1 and
// gives "identity". A new kind needs a name here and a higher bound in ReadFailure's loop.
const char* const kKindNames[] = {"limits", "identity", "address space", "call"};

}  // namespace

std::string EncodeFailure(const FailureReport& report)
{
    // Joined by hand to keep "failed" first, because ReportOf compares the start of the text; a
    // Json::Value would sort its keys and put "errno" before it.
    return std::string("{\"failed\":") + WriteJson(kKindNames[static_cast<int>(report.kind)]) +
           ",\"step\":" + WriteJson(report.step) + ",\"errno\":" + std::to_string(report.error) +
           '}';
}

std::optional<FailureReport> ReadFailure(const char* begin, const char* end)
{
    Json::Value text;
    std::string errors;
    try {
        // The object check comes first, since jsoncpp throws when a key is looked up in an array
        // or a string.
        if (!ParseStrictJson(begin, end, text, errors) || !text.isObject() ||
            !text["failed"].isString() || !text["step"].isString() || !text["errno"].isInt()) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    for (int kind = 0; kind < 4; ++kind) {
        if (text["failed"].asString() == kKindNames[kind]) {
            return FailureReport{static_cast<FailureKind>(kind), text["step"].asString(),
                                 text["errno"].asInt()};
        }
    }
    return std::nullopt;
}

}  // namespace refhost
