// One call as a call process (or, for benchmarks, the caller itself) runs
// it: the request, the run through the registry, and the descriptor a call
// hands back to whoever asked for it.
#pragma once

#include "refhost/api/reply.h"
#include "refhost/unique_fd.h"

#include <json/value.h>

#include <string>

namespace refhost {

struct CallRequest {
    std::string api;
    int version = 0;
    std::string method;
    Json::Value params{Json::objectValue};
    std::string user;       // the login user; the call runs with that user's rights
    std::string sessionId;  // what the module reads from GetSessionID
};

// When a call process sends the reply of a call.
enum class ReplyTiming {
    AfterReturn,  // once the method has returned: a kept call process serves on
    AtSuccess,    // a success as soon as SetSuccess has written it, the outcome
                  // being final then, while the method goes on to its end: for
                  // a process that serves one call and is ended after its reply
};

// Runs the call through the registry and sends its reply frame (see
// channel.h) on socket, with the descriptor the call handed over with
// PassFileToCaller. The frame is written straight from the response,
// without a reply document in between (a module's result is written as
// SetSuccess hands it over, without the response's copy of it). False when
// the socket fails.
bool RunAndReply(const CallRequest& call, int socket, ReplyTiming timing);

// A call the registry refuses (an unknown API, version or method), answered
// in the calling process: nothing of a module's runs.
CallReply AnswerUnregistered(const CallRequest& call);

// The same call dispatched in the calling process, uncontained. Only for
// benchmarks that measure what containment costs; no program serves with it.
CallReply RunCallInProcess(const CallRequest& call, UniqueFd* file = nullptr);

// Inside a call: whether this process serves this one call only and is
// ended after its reply, so that a service may give up for good what it no
// longer needs (the means to regain root above all).
bool ServesOneCallOnly();

// Inside a call: hands an open descriptor to the process that asked for the
// call, which gets it together with the reply. For services that answer with
// a file's bytes (a picture, a preview in a memory file): the call opens and
// checks under the user's rights, the asker only streams. The last one handed
// over before the answer wins (a success may leave at once, see
// ReplyTiming); the call keeps its own copy of fd.
void PassFileToCaller(int fd);

}  // namespace refhost
