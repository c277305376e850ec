/*
 * Decides where a call runs and returns its reply. A call goes first to the caller side registered
 * for its method, if there is one, and otherwise straight to the routing. That refuses it without
 * a process, or sends it to the spare process, to a process forked here for it alone, or to the
 * user's kept process. A caller side gets the same routing as the runner for its own contained
 * calls.
 */
#include "refhost/contain/call_process.h"

#include "refhost/api/api_registry.h"
#include "refhost/config/host_config.h"
#include "refhost/contain/call_end.h"
#include "refhost/contain/channel.h"
#include "refhost/contain/child_setup.h"
#include "refhost/contain/forked_call_process.h"
#include "refhost/contain/kept_processes.h"
#include "refhost/contain/process_watch.h"
#include "refhost/contain/spare_process.h"

#include <unistd.h>

#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

namespace refhost {

// The call comes on the channel, as every call does: a call process is
// never started with a call in its memory.
void ServeOneCall(CallIdentity identity, int socket, pid_t parent)
{
    std::string text;
    CallRequest call;
    // Reading comes before containment because the call itself names the user to run as. A caller
    // that closes the channel without sending a call gets no report, only the exit status.
    if (!ReceiveFrame(socket, text)) {
        _exit(kExitWithoutReply);
    }
    if (!DecodeCall(text, call)) {
        ReportFailure(socket, {FailureKind::Call, "decoding it", 0});
    }
    const HostConfig& config = CurrentHostConfig();
    // A call that catches SIGXCPU is killed a second later.
    PrepareCallProcess(config.callLimits, config.callLimits.cpuSeconds + 1, identity,
                       config.FindUser(call.user), parent, socket);
    _exit(RunAndReply(call, socket, ReplyTiming::AtSuccess) ? 0 : kExitWithoutReply);
}

namespace {

CallReply RunInOwnProcess(const CallRequest& call, CallIdentity identity, UniqueFd* file)
{
    const CallLimits limits = CurrentHostConfig().callLimits;
    UniqueFd parentEnd;
    CallProcessPlan plan;
    plan.kind = CallProcessKind::OneCall;
    plan.identity = identity;
    const pid_t pid = ForkCallProcess(call, "reply", parentEnd, plan);
    if (pid < 0) {
        return FailureReply(kHostErrorUnknown);
    }
    ForkedCallProcess process(pid, std::move(parentEnd));
    if (!process.SendCall(call, limits)) {
        return FailureReply(kHostErrorUnknown);
    }
    CallEnd end = process.AwaitReply(limits);
    if (!end.ended) {
        // It served its one call: its end and reaping need not hold up
        // the answer.
        process.EndLater(nullptr);
    }
    return Answer(call, end, limits, file);
}

CallReply ServeContained(const CallRequest& call, UniqueFd* file)
{
    // Cleared ahead of the early returns, so that a refused call cannot leave an earlier call's
    // descriptor looking like its own.
    if (file != nullptr) {
        file->Reset();
    }
    if (!IsApiRegistered(call.api, call.version, call.method)) {
        return AnswerUnregistered(call);
    }
    const HostConfig& config = CurrentHostConfig();
    const UserConfig* user = config.FindUser(call.user);
    // Tested before the user and keepCallProcesses: such a method takes the spare path even for an
    // unknown user or when nothing is kept.
    if (MayRegainRoot(call.api, call.version, call.method)) {
        // Looked up here once (and kept), so that the call processes forked
        // for the user's later calls have the groups already.
        if (user != nullptr) {
            (void)UserGroups(*user);
        }
        return RunInSpareProcess(call, config.callLimits, file);
    }
    // A null user must stop here, since the kept path below dereferences it.
    if (user == nullptr || !config.keepCallProcesses) {
        return RunInOwnProcess(call, CallIdentity::User, file);
    }
    return RunInKeptProcess(call, *user, config.callLimits, file);
}

using MethodKey = std::tuple<std::string, int, std::string>;

// Built on first use, so a registration made during another file's static initialisation still
// finds a constructed table.
std::map<MethodKey, CallerSide>& CallerSides()
{
    static std::map<MethodKey, CallerSide> sides;
    return sides;
}

}  // namespace

CallReply RunContainedCall(const CallRequest& call, UniqueFd* file)
{
    if (!call.params.isNull() && !call.params.isObject()) {
        throw std::invalid_argument("the parameters of a call must be a JSON object");
    }
    const auto side = CallerSides().find(MethodKey(call.api, call.version, call.method));
    // A side registered for a method the registry lacks is passed over, and ServeContained refuses
    // the call.
    if (side != CallerSides().end() && IsApiRegistered(call.api, call.version, call.method)) {
        if (file != nullptr) {
            file->Reset();
        }
        // The runner is ServeContained and not this function, so a side that runs its own method
        // through it does not enter itself again.
        return side->second(call, file, ServeContained);
    }
    return ServeContained(call, file);
}

void RegisterCallerSide(const std::string& api, int version, const std::string& method,
                        CallerSide side)
{
    CallerSides()[MethodKey(api, version, method)] = std::move(side);
}

int TendCallProcesses()
{
    ReapEndedCallProcesses();
    // The returned wait comes from the kept processes alone; the spare one does not shorten it.
    const int wait = TendKeptProcesses(CurrentHostConfig().callProcessIdleSeconds);
    PrepareSpareCallProcess();
    return wait;
}

}  // namespace refhost
