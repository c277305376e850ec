#include "refhost/contain/dispatch.h"

#include "refhost/api/api_registry.h"
#include "refhost/contain/channel.h"
#include "refhost/contain/child_setup.h"

#include "host/webapi.h"

#include <fcntl.h>

#include <utility>

namespace refhost {

namespace {

// The call this process is serving, for as long as it runs: a service
// reaches it (PassFileToCaller, ServesOneCallOnly) through no argument of
// its own.
struct ServedCall {
    UniqueFd* passedFile;  // where a handed descriptor goes; null: nowhere
    bool oneCallOnly;      // the process is ended after this call's reply
};
const ServedCall* gServed = nullptr;

// Runs the call through the registry into response.
void Dispatch(const CallRequest& call, const ServedCall& served, VORNA::APIResponse& response)
{
    gServed = &served;
    VORNA::APIRequest request(call.params, call.user, call.sessionId);
    DispatchApi(call.api, call.version, call.method, request, response);
    gServed = nullptr;
}

}  // namespace

namespace {

// The reply of a call process on its way: its frame, and what it is sent
// with and on.
struct PendingReply {
    PendingReply(int to, ReplyTiming when) : socket(to), timing(when) {}

    int socket;
    ReplyTiming timing;
    UniqueFd file;
    std::string frame = std::string(8, '\0');
    bool sent = false;
    bool delivered = false;

    void Send()
    {
        SealFrame(frame);
        delivered = SendFrame(socket, frame, file.Get());
        sent = true;
        // Nothing may follow the reply on the socket.
        EndFailureReports();
    }
};

void SuccessWritten(void* context)
{
    PendingReply& reply = *static_cast<PendingReply*>(context);
    if (reply.timing == ReplyTiming::AtSuccess) {
        reply.Send();
    }
}

}  // namespace

bool RunAndReply(const CallRequest& call, int socket, ReplyTiming timing)
{
    PendingReply reply(socket, timing);
    VORNA::APIResponse response;
    response.WriteSuccessInto(&reply.frame, SuccessWritten, &reply);
    Dispatch(call, ServedCall{&reply.file, timing == ReplyTiming::AtSuccess}, response);
    if (reply.sent) {
        return reply.delivered;
    }
    if (!response.IsSuccess() || reply.frame.size() == 8) {
        reply.frame.resize(8);
        AppendReply(reply.frame, response);
    }
    reply.Send();
    return reply.delivered;
}

CallReply AnswerUnregistered(const CallRequest& call)
{
    VORNA::APIResponse response;
    Dispatch(call, ServedCall{nullptr, false}, response);
    return ReplyOf(response);
}

CallReply RunCallInProcess(const CallRequest& call, UniqueFd* file)
{
    VORNA::APIResponse response;
    Dispatch(call, ServedCall{file, false}, response);
    return ReplyOf(response);
}

bool ServesOneCallOnly()
{
    return gServed != nullptr && gServed->oneCallOnly;
}

void PassFileToCaller(int fd)
{
    if (gServed != nullptr && gServed->passedFile != nullptr) {
        gServed->passedFile->Reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    }
}

}  // namespace refhost
