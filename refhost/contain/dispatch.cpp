#include "refhost/contain/dispatch.h"

#include "refhost/api/api_registry.h"
#include "refhost/contain/channel.h"
#include "refhost/text/json_output.h"

#include "host/webapi.h"

#include <fcntl.h>

#include <utility>

namespace refhost {

namespace {

UniqueFd* gPassedFile = nullptr;

// Runs the call through the registry into response.
void Dispatch(const CallRequest& call, UniqueFd* file, VORNA::APIResponse& response)
{
    gPassedFile = file;
    VORNA::APIRequest request(call.params, call.user, call.sessionId);
    DispatchApi(call.api, call.version, call.method, request, response);
    gPassedFile = nullptr;
}

}  // namespace

std::string RunToFrame(const CallRequest& call, UniqueFd& file)
{
    VORNA::APIResponse response;
    std::string written;
    response.WriteSuccessInto(&written);
    Dispatch(call, &file, response);
    if (!response.IsSuccess() || written.empty()) {
        written = WriteReply(response);
    }
    return Frame(written);
}

CallReply AnswerUnregistered(const CallRequest& call)
{
    VORNA::APIResponse response;
    Dispatch(call, nullptr, response);
    return CallReply{WriteReply(response), response.IsSuccess()};
}

Json::Value RunCallInProcess(const CallRequest& call, UniqueFd* file)
{
    VORNA::APIResponse response;
    Dispatch(call, file, response);
    return std::move(response).ToReply();
}

void PassFileToCaller(int fd)
{
    if (gPassedFile != nullptr) {
        gPassedFile->Reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    }
}

}  // namespace refhost
