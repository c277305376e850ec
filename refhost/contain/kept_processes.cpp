#include "refhost/contain/kept_processes.h"

#include "refhost/api/api_registry.h"
#include "refhost/contain/call_encoding.h"
#include "refhost/contain/call_end.h"
#include "refhost/contain/channel.h"
#include "refhost/contain/child_setup.h"
#include "refhost/contain/forked_call_process.h"
#include "refhost/contain/process_check.h"
#include "refhost/identity/identity.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace refhost {

// The CPU limit is moved before each call, to what the process has used so
// far plus the call's allowance.
void ServeUserCalls(const UserConfig& user, int socket, pid_t parent)
{
    const CallLimits& limits = CurrentHostConfig().callLimits;
    PrepareCallProcess(limits, RLIM_INFINITY, CallIdentity::User, &user, parent, socket);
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
        const rlim_t soft = static_cast<rlim_t>(std::ceil(CpuSeconds(usage))) + limits.cpuSeconds;
        if (!SetLimit(RLIMIT_CPU, soft, RLIM_INFINITY)) {
            ReportFailure(socket, {FailureKind::Limits, "moving the CPU time limit", errno});
        }
        if (!RunAndReply(call, socket, ReplyTiming::AfterReturn)) {
            _exit(kExitWithoutReply);
        }
    }
    _exit(0);
}

namespace {

using Clock = std::chrono::steady_clock;

class UserCallProcess {
public:
    UserCallProcess(pid_t pid, UniqueFd socket, MadeIdentity identity)
        : process_(pid, std::move(socket)), status_(OpenStatus(pid)), identity_(std::move(identity))
    {
    }

    // Made for the configuration and the modules of this moment.
    bool IsCurrent() const { return process_.IsCurrent(); }

    // Serves one call. Afterwards alive() tells whether the process may
    // serve another.
    CallReply Call(const CallRequest& call, const CallLimits& limits, UniqueFd* file)
    {
        if (!process_.SendCall(call, limits)) {
            return FailureReply(kHostErrorUnknown);
        }
        CallEnd end = process_.AwaitReply(limits);
        if (!end.ended && ReportOf(end)) {
            // It ends after its report.
            process_.End(end);
        }
        if (!end.ended && !HasMadeIdentity(status_.Get(), identity_)) {
            process_.End(end);
            LogFailedCall(call, "the call process's identity changed");
            return FailureReply(kHostErrorUnknown);
        }
        return Answer(call, end, limits, file);
    }

    bool alive() const { return process_.alive(); }

    // When it last finished a call (or was forked).
    Clock::time_point LastUse() const { return lastUse_; }
    void MarkUsed() { lastUse_ = Clock::now(); }

    // In a forked child: lets go of the process without ending it.
    void Forget()
    {
        process_.Forget();
        status_.Reset();
    }

private:
    ForkedCallProcess process_;
    UniqueFd status_;
    MadeIdentity identity_;
    Clock::time_point lastUse_ = Clock::now();
};

std::map<std::string, std::unique_ptr<UserCallProcess>> gUserCallProcesses;

// Forks the user's call process; null (logged) when that fails.
std::unique_ptr<UserCallProcess> StartUserCallProcess(const CallRequest& call, const UserConfig& user)
{
    MadeIdentity identity;
    identity.uid = user.uid;
    identity.gid = user.gid;
    uid_t ruid = 0, euid = 0, suid = 0;
    getresuid(&ruid, &euid, &suid);
    // Only a host that can regain root sets the user's groups.
    identity.groups = euid == 0 || suid == 0 ? UserGroups(user) : CurrentGroups();

    UniqueFd parentEnd;
    CallProcessPlan plan;
    plan.kind = CallProcessKind::UserCalls;
    plan.user = user.name;
    const pid_t pid = ForkCallProcess(call, "call", parentEnd, plan);
    if (pid < 0) {
        return nullptr;
    }
    return std::make_unique<UserCallProcess>(pid, std::move(parentEnd), std::move(identity));
}

}  // namespace

CallReply RunInKeptProcess(const CallRequest& call, const UserConfig& user,
                           const CallLimits& limits, UniqueFd* file)
{
    std::unique_ptr<UserCallProcess>& process = gUserCallProcesses[call.user];
    if (process && !process->IsCurrent()) {
        process.reset();
    }
    if (!process) {
        process = StartUserCallProcess(call, user);
        if (!process) {
            return FailureReply(kHostErrorUnknown);
        }
    }
    CallReply reply = process->Call(call, limits, file);
    if (!process->alive()) {
        process.reset();
    } else {
        process->MarkUsed();
    }
    return reply;
}

int TendKeptProcesses(double idleSeconds)
{
    const Clock::time_point now = Clock::now();
    const auto idle = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idleSeconds));
    long long nextMs = -1;
    for (auto it = gUserCallProcesses.begin(); it != gUserCallProcesses.end();) {
        const UserCallProcess* process = it->second.get();
        // Letting go of one that ended reaps it; one that waited too long
        // or was made for another configuration, is ended and reaped.
        if (process == nullptr || !process->IsCurrent() || now - process->LastUse() >= idle) {
            it = gUserCallProcesses.erase(it);
            continue;
        }
        const long long leftMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(process->LastUse() + idle - now).count() + 1;
        nextMs = nextMs < 0 ? leftMs : std::min(nextMs, leftMs);
        ++it;
    }
    return static_cast<int>(std::min<long long>(nextMs, std::numeric_limits<int>::max()));
}

void EndUserCallProcesses()
{
    gUserCallProcesses.clear();
}

void ForgetUserCallProcesses()
{
    for (auto& entry : gUserCallProcesses) {
        if (entry.second) {
            entry.second->Forget();
        }
    }
}

}  // namespace refhost
