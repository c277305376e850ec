// Compact JSON text that is always valid UTF-8.
#pragma once

#include "host/webapi.h"

#include <json/value.h>

#include <string>

namespace refhost {

// Writes value as compact JSON. In every string, each byte sequence that is
// not UTF-8 becomes U+FFFD and every other character is kept as it is.
// Object members come in JsonCpp's key order.
std::string WriteJson(const Json::Value& value);

// The reply of one call as the client reads it, members in this order:
// {"success":true,"data":RESULT} or
// {"success":false,"error":{"code":N[,"errors":PAYLOAD]}}.
std::string WriteReply(const VORNA::APIResponse& response);
// {"success":true,"data":RESULT}, appended to out.
void AppendSuccessReply(std::string& out, const Json::Value& result);
// The same for a reply document as CallPool::Run returns it.
std::string WriteReply(const Json::Value& reply);

}  // namespace refhost
