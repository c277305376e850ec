// One API call as the host serves it: in a call process forked from the host
// that already holds the loaded modules, under the login user's identity and
// within the configuration's limits. A call that crashes, runs over a
// limit or dies without an answer is answered with the host's error 100; the
// calling process never changes its own identity.
#pragma once

#include "unique_fd.h"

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

// An address-space limit and AddressSanitizer's shadow memory do not mix:
// a sanitized build sets no such limit on its call processes.
#if defined(ZUVAV_SANITIZED) || defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceLimitLifted = true;
#else
constexpr bool kAddressSpaceLimitLifted = false;
#endif

// A call's reply as the client reads it: the text
// {"success":true,"data":RESULT} or
// {"success":false,"error":{"code":N[,"errors":PAYLOAD]}}, checked, and
// whether it says success.
struct CallReply {
    std::string text;
    bool success = false;
};

// Runs the call in a call process of its own and returns its reply document:
// {"success":true,"data":RESULT} or
// {"success":false,"error":{"code":N[,"errors":PAYLOAD]}}.
// When file is given, it receives the descriptor the call handed over with
// PassFileToCaller (left invalid when it handed none).
//
// The call process is forked from this one (which holds the loaded modules
// and the installed configuration) and gets the configuration's call limits:
// CPU time, address space, core dumps and wall-clock time. Unless the
// configuration names the method among those that may regain root, it runs
// with real, effective and saved user and group ids and supplementary
// groups all the login user's, and with no new privileges, before any
// module code runs. A call that dies by a signal, runs over a limit or ends
// without a reply is answered with error 100 and one log line naming the
// API, method, user and cause. This process's identity never changes.
// A method that may regain root gets a call process of its own for each call;
// the other methods of one user share that user's kept call process, which
// serves one call at a time and is replaced whenever its ids, groups or
// no-new-privileges flag are no longer exactly as made, when it has died, or
// when the configuration or the loaded modules have changed since it was
// forked. Call from one thread only, the only one of its process at best: a
// call process starts with everything the parent held when it forked. A
// caller that reaps children with waitpid(-1) must leave these alone.
// Throws std::invalid_argument when params is neither null nor an object.
Json::Value RunContainedCall(const CallRequest& call, UniqueFd* file = nullptr);
// The same call, its reply as the call process sent it: the text is checked
// in one pass (strict JSON, the envelope's shape; see reply_check.h) and
// passed on unchanged, without a document built from it. A reply that fails
// the check is answered with error 100 and logged, as above.
CallReply ServeContainedCall(const CallRequest& call, UniqueFd* file = nullptr);

// Ends the users' kept call processes; each is made anew on its user's
// next call.
void EndUserCallProcesses();

// The same call dispatched in the calling process, uncontained. Only for
// benchmarks that measure what containment costs; no program serves with it.
Json::Value RunCallInProcess(const CallRequest& call, UniqueFd* file = nullptr);

// Inside a call: hands an open descriptor to the process that asked for the
// call, which gets it together with the reply. For services that answer with
// a file's bytes (a picture, a preview in a memory file): the call opens and
// checks under the user's rights, the asker only streams. The last one handed
// over wins; the call keeps its own copy of fd.
void PassFileToCaller(int fd);

}  // namespace refhost
