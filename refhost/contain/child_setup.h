// What a new call process does before it serves: it lets go of everything
// its parent held but its channel, takes what its use calls for
// (call_policy.h) and serves; set up with its limits, its identity and an
// end together with its parent (child_launch.h), it reports a step that
// failed in place of a reply.
#pragma once

#include "refhost/config/host_config.h"
#include "refhost/contain/call_encoding.h"
#include "refhost/contain/call_policy.h"
#include "refhost/contain/child_launch.h"
#include "refhost/contain/made_ahead_memory.h"

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace refhost {

// The exit status of a call process that ends without a reply of its own:
// after a failure report (see call_encoding.h), which names the cause; when
// its reply cannot be sent; or when its parent is gone. The parent never
// reads a cause from an exit status, since module code may exit with any.
constexpr int kExitWithoutReply = 1;

// What a new call process is to be.
struct CallProcessPlan {
    CallProcessUse use = CallProcessUse::OneCallAsUser;
    std::string user;            // of KeptForUser
    std::size_t readyBytes = 0;  // of ForOneCall: memory made ready ahead of its call
    AddressRanges code;          // of ForOneCall: the code mapped in ahead of its call
};

// In the new call process: closes every descriptor but channel (and the
// standard three), then serves as planned; parent is the process it
// answers.
[[noreturn]] void ServePlanned(const CallProcessPlan& plan, int channel, pid_t parent);

// In a call process, before it serves: the launch of a contained child
// (child_launch.h) with only socket kept, containment and an end together
// with parent. A step that fails is reported on socket with ReportFailure.
// From here on, a call that runs out of memory under the address-space
// limit is reported too.
void PrepareCallProcess(const ChildContainment& containment, pid_t parent, int socket);

// In a call process whose reply has been sent: nothing may follow it on the
// socket, so memory run out from here on ends the process unreported.
void EndFailureReports();

// Sends report on socket in place of a reply, and ends the call process.
[[noreturn]] void ReportFailure(int socket, const FailureReport& report);

}  // namespace refhost
