#include "refhost/contain/spare_process.h"

#include "refhost/api/api_registry.h"
#include "refhost/contain/call_encoding.h"
#include "refhost/contain/call_end.h"
#include "refhost/contain/channel.h"
#include "refhost/contain/child_setup.h"
#include "refhost/contain/forked_call_process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

namespace refhost {

// The CPU limit is set once the call has come, as for a process forked for
// the call: what the process used before (its start, some milliseconds)
// counts against the call as a new process's start would. A call that
// catches SIGXCPU is killed a second later.
void ServeSpareCall(int socket, pid_t parent)
{
    const CallLimits& limits = CurrentHostConfig().callLimits;
    PrepareCallProcess(limits, RLIM_INFINITY, CallIdentity::MayRegainRoot, nullptr, parent, socket);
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
    UniqueFd file;
    const std::string frame = RunToFrame(call, file);
    _exit(SendFrame(socket, frame, file.Get()) ? 0 : kExitWithoutReply);
}

namespace {

class SpareCallProcess {
public:
    SpareCallProcess(pid_t pid, UniqueFd socket) : process_(pid, std::move(socket)) {}

    // Forked for the configuration and the modules of this moment, and
    // still waiting.
    bool IsCurrent() const { return process_.IsCurrent(); }

    // Serves the one call; the process has ended and been reaped after it.
    CallReply Call(const CallRequest& call, const CallLimits& limits, UniqueFd* file)
    {
        if (!process_.SendCall(call, limits)) {
            return FailureReply(kHostErrorUnknown);
        }
        CallEnd end = process_.AwaitReply(limits, AwaitUntil::ProcessEnd);
        return Answer(call, end, limits, file);
    }

    // In a forked child: lets go of the process without ending it.
    void Forget() { process_.Forget(); }

private:
    ForkedCallProcess process_;
};

std::unique_ptr<SpareCallProcess> gSpare;

// Forks a spare call process; null (logged for call) when that fails.
std::unique_ptr<SpareCallProcess> StartSpare(const CallRequest& call)
{
    UniqueFd parentEnd;
    CallProcessPlan plan;
    plan.kind = CallProcessKind::Spare;
    const pid_t pid = ForkCallProcess(call, "spare", parentEnd, plan);
    if (pid < 0) {
        return nullptr;
    }
    return std::make_unique<SpareCallProcess>(pid, std::move(parentEnd));
}

}  // namespace

CallReply RunInSpareProcess(const CallRequest& call, const CallLimits& limits, UniqueFd* file)
{
    std::unique_ptr<SpareCallProcess> spare = std::move(gSpare);
    if (spare && !spare->IsCurrent()) {
        spare.reset();
    }
    if (!spare) {
        spare = StartSpare(call);
        if (!spare) {
            return FailureReply(kHostErrorUnknown);
        }
    }
    return spare->Call(call, limits, file);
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
    gSpare = StartSpare(spare);
}

void EndSpareCallProcess()
{
    gSpare.reset();
}

void ForgetSpareCallProcess()
{
    if (gSpare) {
        gSpare->Forget();
    }
}

}  // namespace refhost
