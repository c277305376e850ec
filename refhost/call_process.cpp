// Placeholder until calls run in a contained process: the call is dispatched
// in this process.
#include "call_process.h"

#include "api_registry.h"

#include "host/webapi.h"

namespace refhost {

Json::Value RunContainedCall(const CallRequest& call)
{
    VORNA::APIRequest request(call.params, call.user, call.sessionId);
    VORNA::APIResponse response;
    DispatchApi(call.api, call.version, call.method, request, response);
    return std::move(response).ToReply();
}

}  // namespace refhost
