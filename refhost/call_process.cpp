// Placeholder until calls run in a contained process: the call is dispatched
// in this process.
#include "call_process.h"

#include "api_registry.h"

#include "host/webapi.h"

#include <fcntl.h>

namespace refhost {

namespace {

UniqueFd* gPassedFile = nullptr;

}  // namespace

void PassFileToCaller(int fd)
{
    if (gPassedFile != nullptr) {
        gPassedFile->Reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    }
}

Json::Value RunContainedCall(const CallRequest& call, UniqueFd* file)
{
    return RunCallInProcess(call, file);
}

Json::Value RunCallInProcess(const CallRequest& call, UniqueFd* file)
{
    gPassedFile = file;
    VORNA::APIRequest request(call.params, call.user, call.sessionId);
    VORNA::APIResponse response;
    DispatchApi(call.api, call.version, call.method, request, response);
    gPassedFile = nullptr;
    return std::move(response).ToReply();
}

}  // namespace refhost
