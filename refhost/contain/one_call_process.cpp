#include "refhost/contain/one_call_process.h"

#include "refhost/contain/call_encoding.h"
#include "refhost/contain/call_end.h"
#include "refhost/contain/channel.h"
#include "refhost/contain/child_setup.h"
#include "refhost/contain/made_ahead_memory.h"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>

namespace refhost {

namespace {

// The call from socket; the process ends when none comes or it cannot be
// read.
CallRequest ReceiveOneCall(int socket)
{
    std::string text;
    CallRequest call;
    if (!ReceiveFrame(socket, text)) {
        _exit(kExitWithoutReply);  // let go unused
    }
    if (!DecodeCall(text, call)) {
        ReportFailure(socket, {FailureKind::Call, "decoding it", 0});
    }
    return call;
}

// Waits, after its reply, until the parent ends the process (or is gone
// itself): its memory stays as the call left it while the parent reads how
// much it used.
void AwaitEnd(int socket)
{
    for (;;) {
        pollfd end{socket, POLLIN, 0};
        const int ready = poll(&end, 1, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        char byte = 0;
        if (ready < 0 || (end.revents & (POLLHUP | POLLERR)) != 0 || read(socket, &byte, 1) == 0) {
            return;
        }
    }
}

}  // namespace

// The CPU limit is set once the call has come, as for a process made at
// the call: what the process used before (its start, some milliseconds)
// counts against the call as a new process's start would. A call that
// catches SIGXCPU is killed a second later.
void ServeCallMadeAhead(int socket, pid_t parent, const AddressRanges& code, std::size_t readyBytes)
{
    ChildContainment containment;
    containment.limits = CurrentHostConfig().callLimits;
    containment.takeIdentity = false;
    PrepareCallProcess(containment, parent, socket);
    ReadyMadeAheadMemory(socket, code, readyBytes);
    const CallRequest call = ReceiveOneCall(socket);
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const rlim_t soft = static_cast<rlim_t>(std::floor(CpuSeconds(usage))) + containment.limits.cpuSeconds;
    if (!SetLimit(RLIMIT_CPU, soft, soft + 1)) {
        ReportFailure(socket, {FailureKind::Limits, "setting the CPU time limit", errno});
    }
    if (!RunAndReply(call, socket, ReplyTiming::AtSuccess)) {
        _exit(kExitWithoutReply);
    }
    AwaitEnd(socket);
    _exit(0);
}

void ServeOneCallAsUser(int socket, pid_t parent)
{
    const CallRequest call = ReceiveOneCall(socket);
    const HostConfig& config = CurrentHostConfig();
    ChildContainment containment;
    containment.limits = config.callLimits;
    // A call that catches SIGXCPU is killed a second later.
    containment.cpuHardLimit = config.callLimits.cpuSeconds + 1;
    containment.user = config.FindUser(call.user);
    PrepareCallProcess(containment, parent, socket);
    _exit(RunAndReply(call, socket, ReplyTiming::AtSuccess) ? 0 : kExitWithoutReply);
}

}  // namespace refhost
