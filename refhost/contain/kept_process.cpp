#include "refhost/contain/kept_process.h"

#include "refhost/contain/call_encoding.h"
#include "refhost/contain/call_end.h"
#include "refhost/contain/channel.h"
#include "refhost/contain/child_setup.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>

namespace refhost {

// The CPU limit is moved before each call, to what the process has used so
// far plus the call's allowance.
void ServeKeptCalls(const UserConfig& user, int socket, pid_t parent)
{
    ChildContainment containment;
    containment.limits = CurrentHostConfig().callLimits;
    containment.user = &user;
    PrepareCallProcess(containment, parent, socket);
    std::string text;
    while (ReceiveFrame(socket, text)) {
        CallRequest call;
        if (!DecodeCall(text, call)) {
            ReportFailure(socket, {FailureKind::Call, "decoding it", 0});
        }
        // Set before every call, even when the sum is the same: the call
        // before may have moved it.
        rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        const rlim_t soft =
            static_cast<rlim_t>(std::ceil(CpuSeconds(usage))) + containment.limits.cpuSeconds;
        if (!SetLimit(RLIMIT_CPU, soft, RLIM_INFINITY)) {
            ReportFailure(socket, {FailureKind::Limits, "moving the CPU time limit", errno});
        }
        if (!RunAndReply(call, socket, ReplyTiming::AfterReturn)) {
            _exit(kExitWithoutReply);
        }
    }
    _exit(0);
}

}  // namespace refhost
