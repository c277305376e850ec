// A call and its reply as they cross the channel to a call process.
#pragma once

#include "refhost/contain/dispatch.h"

#include <json/value.h>

#include <string>

namespace refhost {

// The call as the user's call process reads it, written member by member:
// the parameters are not copied into a request document first.
std::string EncodeCall(const CallRequest& call);

// The call back from EncodeCall's text; false when the text is not such a
// call.
bool DecodeCall(const std::string& text, CallRequest& call);

// The reply document the call sent, checked for shape
// ({"success":true,"data":...} or {"success":false,"error":{"code":N,...}}
// with N not 0); null when there is none.
Json::Value ReadReply(const char* begin, const char* end);

}  // namespace refhost
