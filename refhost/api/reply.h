// The reply of a call, in the one envelope every caller of the host reads:
//   {"success":true,"data":RESULT} or
//   {"success":false,"error":{"code":N[,"errors":PAYLOAD]}},
// members in this order, "errors" only when there is a payload. Everything
// that answers a call writes it here: the call process (from the module's
// response), the caller that answers without one (a failed call, an
// unregistered method, a service's own side), the web server's refusals.
//
// Two forms of it: the text, as the client gets it (always UTF-8, see
// json_output.h), and the document, a Json::Value of that shape, which the
// in-process call of another API hands to a module with the bytes of its
// texts as they are.
#pragma once

#include "host/webapi.h"

#include <json/value.h>

#include <string>

namespace refhost {

// A call's reply as text, and whether it says success.
struct CallReply {
    std::string text;
    bool success = false;

    // The same reply as a document. A text that is not a reply (never one
    // written here, nor one that passed reply_check.h) reads as the host's
    // error 100.
    Json::Value Document() const;
};

CallReply SuccessReply(const Json::Value& data);
// code must not be 0; a null payload leaves "errors" out.
CallReply FailureReply(int code, const Json::Value& payload = Json::Value());
// A module's answer on response; one never answered reads as the host's
// error 100.
CallReply ReplyOf(const VORNA::APIResponse& response);

// The reply texts above, appended to out (a frame being written).
void AppendSuccessReply(std::string& out, const Json::Value& data);
void AppendReply(std::string& out, const VORNA::APIResponse& response);

// The document forms, for the in-process call and APIResponse::ToReply.
Json::Value SuccessDocument(Json::Value data);
Json::Value FailureDocument(int code, Json::Value payload = Json::Value());

}  // namespace refhost
