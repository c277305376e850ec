#include "refhost/contain/spare_process.h"

#include "refhost/api/api_registry.h"
#include "refhost/contain/call_encoding.h"
#include "refhost/contain/call_end.h"
#include "refhost/contain/channel.h"
#include "refhost/contain/child_setup.h"
#include "refhost/contain/forked_call_process.h"
#include "refhost/contain/spare_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace refhost {

// The CPU limit is set once the call has come, as for a process forked for
// the call: what the process used before (its start, some milliseconds)
// counts against the call as a new process's start would. A call that
// catches SIGXCPU is killed a second later.
void ServeSpareCall(int socket, pid_t parent, std::size_t readyBytes)
{
    const CallLimits& limits = CurrentHostConfig().callLimits;
    PrepareCallProcess(limits, RLIM_INFINITY, CallIdentity::MayRegainRoot, nullptr, parent, socket);
    ReadySpareMemory(socket, readyBytes);
    std::string text;
    if (!ReceiveFrame(socket, text)) {
        _exit(0);  // let go unused
    }
    CallRequest call;
    if (!DecodeCall(text, call)) {
        ReportFailure(socket, {FailureKind::Call, "decoding it", 0});
    }
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const rlim_t soft = static_cast<rlim_t>(std::floor(CpuSeconds(usage))) + limits.cpuSeconds;
    if (!SetLimit(RLIMIT_CPU, soft, soft + 1)) {
        ReportFailure(socket, {FailureKind::Limits, "setting the CPU time limit", errno});
    }
    _exit(RunAndReply(call, socket, ReplyTiming::AtSuccess) ? 0 : kExitWithoutReply);
}

namespace {

class SpareCallProcess {
public:
    SpareCallProcess(pid_t pid, UniqueFd socket) : process_(pid, std::move(socket)) {}

    // Forked for the configuration and the modules of this moment, and
    // still waiting.
    bool IsCurrent() const { return process_.IsCurrent(); }

    // Sends the one call; false (logged) when that fails.
    bool Send(const CallRequest& call, const CallLimits& limits) { return process_.SendCall(call, limits); }

    // The answer of the call sent; the process is ended after it, and
    // reaped off the request path.
    CallReply Finish(const CallRequest& call, const CallLimits& limits, UniqueFd* file)
    {
        CallEnd end = process_.AwaitReply(limits);
        if (!end.ended) {
            process_.EndLater(LearnSpareMemory);
        }
        return Answer(call, end, limits, file);
    }

    // In a forked child: lets go of the process without ending it.
    void Forget() { process_.Forget(); }

private:
    ForkedCallProcess process_;
};

// The one waiting for a call, and the one serving a call.
std::unique_ptr<SpareCallProcess> gSpare;
std::unique_ptr<SpareCallProcess> gServing;

// Forks a spare call process that makes readyBytes of memory ready; null
// (logged for call) when that fails.
std::unique_ptr<SpareCallProcess> StartSpare(const CallRequest& call, std::size_t readyBytes)
{
    UniqueFd parentEnd;
    CallProcessPlan plan;
    plan.kind = CallProcessKind::Spare;
    plan.readyBytes = readyBytes;
    const pid_t pid = ForkCallProcess(call, "spare", parentEnd, plan);
    if (pid < 0) {
        return nullptr;
    }
    return std::make_unique<SpareCallProcess>(pid, std::move(parentEnd));
}

}  // namespace

CallReply RunInSpareProcess(const CallRequest& call, const CallLimits& limits, UniqueFd* file)
{
    gServing = std::move(gSpare);
    if (gServing && !gServing->IsCurrent()) {
        gServing.reset();
    }
    if (!gServing) {
        // The call comes at once: no time to make memory ready.
        gServing = StartSpare(call, 0);
        if (!gServing) {
            return FailureReply(kHostErrorUnknown);
        }
    }
    if (!gServing->Send(call, limits)) {
        gServing.reset();
        return FailureReply(kHostErrorUnknown);
    }
    // The next call's spare is forked while this call is served, the caller
    // only waiting: it has the time to make its memory ready before the
    // next call comes, even when the calls follow each other at once.
    PrepareSpareCallProcess();
    CallReply reply = gServing->Finish(call, limits, file);
    gServing.reset();
    return reply;
}

void PrepareSpareCallProcess()
{
    if (gSpare && gSpare->IsCurrent()) {
        return;
    }
    gSpare.reset();
    if (CurrentHostConfig().rootMethods.empty()) {
        return;
    }
    // Named in the log line, should the fork fail.
    CallRequest spare;
    spare.api = "(a method that may regain root)";
    const HostConfig& config = CurrentHostConfig();
    gSpare = StartSpare(spare, SpareMemoryBytes(config.spareCallMemoryMiB, config.callLimits.addressSpaceMiB));
}

void EndSpareCallProcess()
{
    gSpare.reset();
    gServing.reset();
}

void ForgetSpareCallProcess()
{
    for (std::unique_ptr<SpareCallProcess>* spare : {&gSpare, &gServing}) {
        if (*spare) {
            (*spare)->Forget();
        }
    }
}

}  // namespace refhost
