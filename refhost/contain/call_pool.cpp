#include "refhost/contain/call_pool.h"

#include "refhost/api/api_registry.h"
#include "refhost/api/reply.h"
#include "refhost/config/host_config.h"
#include "refhost/contain/call_cgroup.h"
#include "refhost/contain/made_ahead_memory.h"
#include "refhost/contain/process_filter.h"
#include "refhost/identity/identity.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace refhost {

namespace {

// A spare's code is read (some milliseconds: the page tables of every
// library are walked) from each of the first of these made from one image,
// then from the spare whose call is one in kCodeReadEvery of the pool's
// calls: the code calls run is learnt quickly, and then follows calls that
// run more.
const unsigned long long kCodeReadsFirst = 4;
const unsigned long long kCodeReadEvery = 64;

std::size_t Index(CallProcessState state)
{
    return static_cast<std::size_t>(state);
}

// What the process kept for user is made with, to be checked after every
// call.
MadeIdentity IdentityFor(const UserConfig& user)
{
    MadeIdentity identity;
    identity.uid = user.uid;
    identity.gid = user.gid;
    uid_t ruid = 0, euid = 0, suid = 0;
    getresuid(&ruid, &euid, &suid);
    // Only a host that can regain root sets the user's groups.
    identity.groups = euid == 0 || suid == 0 ? UserGroups(user) : CurrentGroups();
    return identity;
}

// How long a process waits for its next call before it is ended.
std::chrono::steady_clock::duration IdleTime()
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(CurrentHostConfig().callProcessIdleSeconds));
}

}  // namespace

CallPool::~CallPool()
{
    // Each process is ended and reaped as it is destroyed, before the
    // factory.
    members_.clear();
}

void CallPool::UseFactory(const CallFactoryStart& start)
{
    factory_ = std::make_unique<CallFactory>(start);
}

void CallPool::SetState(Member& member, CallProcessState next)
{
    --counters_.inState[Index(member.state)];
    ++counters_.inState[Index(next)];
    if (next == CallProcessState::Serving) {
        ++counters_.calls;
    }
    member.state = next;
}

CallReply CallPool::Run(const CallRequest& call, UniqueFd* file)
{
    if (!call.params.isNull() && !call.params.isObject()) {
        throw std::invalid_argument("the parameters of a call must be a JSON object");
    }
    const CallPolicy policy = PolicyOf(CurrentHostConfig(), call);
    if (policy.callerSide == nullptr || !IsApiRegistered(call.api, call.version, call.method)) {
        return ServeContained(call, file, false);
    }
    if (file != nullptr) {
        file->Reset();
    }
    const ContainedCallRunner contained = [this](const CallRequest& asked, UniqueFd* handed) {
        return ServeContained(asked, handed, true);
    };
    return (*policy.callerSide)(call, file, contained);
}

CallReply CallPool::ServeContained(const CallRequest& call, UniqueFd* file, bool internalAllowed)
{
    if (file != nullptr) {
        file->Reset();
    }
    const HostConfig& config = CurrentHostConfig();
    const CallPolicy policy = PolicyOf(config, call);
    if (policy.internal && !internalAllowed) {
        return FailureReply(kHostErrorNoSuchMethod);
    }
    if (!IsApiRegistered(call.api, call.version, call.method)) {
        return AnswerUnregistered(call);
    }
    const UserConfig* user = config.FindUser(call.user);
    CallReply reply;
    switch (policy.use) {
    case CallProcessUse::ForOneCall:
        // Looked up here once (and kept), so that the call processes made
        // for the user's later calls have the groups already.
        if (user != nullptr) {
            (void)UserGroups(*user);
        }
        reply = ServeForOneCall(call, file);
        break;
    case CallProcessUse::OneCallAsUser:
        reply = ServeOneCallAsUser(call, file);
        break;
    case CallProcessUse::KeptForUser:
        reply = ServeKept(call, *user, file);
        break;
    }
    Sweep();
    return reply;
}

CallReply CallPool::ServeForOneCall(const CallRequest& call, UniqueFd* file)
{
    Member* member = CurrentReady(CallProcessUse::ForOneCall);
    if (member == nullptr) {
        // The call comes at once: no time to make memory ready.
        CallProcessPlan plan;
        plan.use = CallProcessUse::ForOneCall;
        member = Launch(call, "spare", plan);
        if (member == nullptr) {
            return FailureReply(kHostErrorUnknown);
        }
    }
    oneCallServed_ = true;
    lastOneCall_ = Clock::now();
    if (!Send(*member, call)) {
        return FailureReply(kHostErrorUnknown);
    }
    // The next call's process is made while this call is served, the caller
    // only waiting: it has the time to make its memory ready before the next
    // call comes, even when the calls follow each other at once.
    MakeReadyAhead();
    return FinishOneCall(*member, call, file);
}

CallReply CallPool::ServeOneCallAsUser(const CallRequest& call, UniqueFd* file)
{
    CallProcessPlan plan;
    plan.use = CallProcessUse::OneCallAsUser;
    Member* member = Launch(call, "reply", plan);
    if (member == nullptr || !Send(*member, call)) {
        return FailureReply(kHostErrorUnknown);
    }
    return FinishOneCall(*member, call, file);
}

CallReply CallPool::FinishOneCall(Member& member, const CallRequest& call, UniqueFd* file)
{
    const CallLimits& limits = CurrentHostConfig().callLimits;
    CallEnd end = member.process->AwaitReply(limits);
    if (!end.ended) {
        if (member.use == CallProcessUse::ForOneCall) {
            // What it holds now that its reply is whole, less what it
            // started with, sizes the memory the next one makes ready.
            const std::size_t now = AnonymousBytes(member.process->pid());
            madeAheadNeed_ = LearnMadeAheadMemory(
                madeAheadNeed_, now > member.anonymousAtStart ? now - member.anonymousAtStart : 0);
            // And, now and then, the code it ran, the code the next one maps
            // in.
            if (ReadsCodeOf(member)) {
                LearnCode(member);
            }
        }
        // It served its one call: its end and reaping need not hold up the
        // answer.
        EndLater(member);
    } else {
        SetState(member, CallProcessState::Ending);
    }
    return Answer(call, end, limits, file);
}

CallReply CallPool::ServeKept(const CallRequest& call, const UserConfig& user, UniqueFd* file)
{
    Member* member = CurrentReady(CallProcessUse::KeptForUser, call.user);
    if (member == nullptr) {
        CallProcessPlan plan;
        plan.use = CallProcessUse::KeptForUser;
        plan.user = user.name;
        MadeIdentity identity = IdentityFor(user);
        member = Launch(call, "call", plan);
        if (member == nullptr) {
            return FailureReply(kHostErrorUnknown);
        }
        member->user = call.user;
        member->identity = std::move(identity);
        member->status = OpenStatus(member->process->pid());
    }
    if (!Send(*member, call)) {
        return FailureReply(kHostErrorUnknown);
    }
    const CallLimits& limits = CurrentHostConfig().callLimits;
    CallEnd end = member->process->AwaitReply(limits);
    if (!end.ended && ReportOf(end)) {
        // It ends after its report.
        member->process->End(end);
    }
    if (!end.ended && !HasMadeIdentity(member->status.Get(), member->identity)) {
        member->process->End(end);
        SetState(*member, CallProcessState::Ending);
        LogFailedCall(call, "the call process's identity changed");
        return FailureReply(kHostErrorUnknown);
    }
    CallReply reply = Answer(call, end, limits, file);
    if (member->process->alive()) {
        member->lastUse = Clock::now();
        SetState(*member, CallProcessState::Ready);
    } else {
        SetState(*member, CallProcessState::Ending);
    }
    return reply;
}

CallPool::Member* CallPool::Launch(const CallRequest& call, const char* purpose, const CallProcessPlan& plan)
{
    Member& member = members_.emplace_back();
    member.use = plan.use;
    ++counters_.started;
    ++counters_.inState[Index(CallProcessState::Starting)];
    UniqueFd parentEnd;
    const pid_t pid = StartCallProcess(call, purpose, parentEnd, plan);
    if (pid < 0) {
        SetState(member, CallProcessState::Ending);
        return nullptr;
    }
    if (plan.use == CallProcessUse::ForOneCall) {
        // A fork starts with its parent's anonymous pages counted as its
        // own: the factory's, or this process's.
        member.image = Image();
        member.anonymousAtStart = AnonymousBytes(member.image);
    }
    member.process = std::make_unique<ForkedCallProcess>(pid, std::move(parentEnd));
    watch_.Add(member.process->pidFd());
    SetState(member, CallProcessState::Ready);
    return &member;
}

pid_t CallPool::StartCallProcess(const CallRequest& call, const char* purpose, UniqueFd& parentEnd,
                                 const CallProcessPlan& plan)
{
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        LogFailedCall(call, std::string("cannot make the ") + purpose +
                                " socket: " + std::strerror(errno));
        return -1;
    }
    parentEnd.Reset(sockets[0]);
    UniqueFd childEnd(sockets[1]);
    // Made before the fork, so that no call process makes them again.
    (void)CallCgroupBase();
    MakeProcessFilter();
    if (factory_) {
        const pid_t pid = factory_->StartProcess(call, plan, childEnd.Get());
        if (pid < 0) {
            parentEnd.Reset();
        }
        return pid;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        LogFailedCall(call, std::string("cannot fork: ") + std::strerror(errno));
        parentEnd.Reset();
        return -1;
    }
    if (pid == 0) {
        // Closes everything of this pool's (the channels, process
        // descriptors and watch of the other call processes, the factory's
        // channel) with every other descriptor, and never comes back: no
        // call process holds a descriptor of another, through which it
        // could send a user's kept process calls, or a process for one
        // call a call that may regain root.
        ServePlanned(plan, childEnd.Get(), parent);
    }
    return pid;
}

CallPool::Member* CallPool::CurrentReady(CallProcessUse use, const std::string& user)
{
    for (Member& member : members_) {
        if (member.use != use || member.state != CallProcessState::Ready || member.user != user) {
            continue;
        }
        if (member.process->IsCurrent()) {
            return &member;
        }
        EndNow(member);
    }
    return nullptr;
}

bool CallPool::Send(Member& member, const CallRequest& call)
{
    SetState(member, CallProcessState::Serving);
    lastCall_ = Clock::now();
    if (member.process->SendCall(call, CurrentHostConfig().callLimits)) {
        return true;
    }
    SetState(member, CallProcessState::Ending);
    return false;
}

void CallPool::EndNow(Member& member)
{
    CallEnd end;
    member.process->End(end);
    SetState(member, CallProcessState::Ending);
}

void CallPool::EndLater(Member& member)
{
    member.process->Kill();
    SetState(member, CallProcessState::Ending);
}

bool CallPool::OneCallsCame(Clock::time_point now) const
{
    return oneCallServed_ && now - lastOneCall_ < IdleTime();
}

void CallPool::MakeReadyAhead()
{
    if (!OneCallsCame(Clock::now()) || CurrentReady(CallProcessUse::ForOneCall) != nullptr) {
        return;
    }
    const HostConfig& config = CurrentHostConfig();
    // Named in the log line, should the fork fail.
    CallRequest ahead;
    ahead.api = "(a method that may regain root)";
    CallProcessPlan plan;
    plan.use = CallProcessUse::ForOneCall;
    plan.readyBytes = MadeAheadMemoryBytes(madeAheadNeed_, config.spareCallMemoryMiB,
                                           config.callLimits.addressSpaceMiB);
    plan.code = CodeAhead();
    counters_.madeAheadBytes = plan.readyBytes;
    counters_.madeAheadCodeBytes = RangeBytes(plan.code);
    (void)Launch(ahead, "spare", plan);
}

int CallPool::Tend()
{
    Reap();
    const Clock::time_point now = Clock::now();
    const Clock::duration idle = IdleTime();
    long long nextMs = -1;
    for (Member& member : members_) {
        if (member.state != CallProcessState::Ready || member.use == CallProcessUse::OneCallAsUser) {
            continue;
        }
        // A kept one waits for its user's calls, one made ahead for calls
        // of methods that may regain root: one that ended is reaped; one
        // that waited too long or was made for another configuration, is
        // ended and reaped.
        const Clock::time_point since =
            member.use == CallProcessUse::KeptForUser ? member.lastUse : lastOneCall_;
        if (!member.process->IsCurrent() || now - since >= idle) {
            EndNow(member);
            continue;
        }
        const long long leftMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(since + idle - now).count() + 1;
        nextMs = nextMs < 0 ? leftMs : std::min(nextMs, leftMs);
    }
    MakeReadyAhead();
    Sweep();
    if (factory_ && factory_->pid() > 0) {
        // The factory's own memory (a whole program image with its
        // libraries relocated) is worth keeping only while calls come.
        if (members_.empty() && now - lastCall_ >= idle) {
            factory_->Stop();
            code_.clear();  // the next one maps its libraries elsewhere
            codeImage_ = -1;
        } else if (members_.empty()) {
            const long long leftMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(lastCall_ + idle - now).count() + 1;
            nextMs = nextMs < 0 ? leftMs : std::min(nextMs, leftMs);
        }
    }
    return static_cast<int>(std::min<long long>(nextMs, std::numeric_limits<int>::max()));
}

void CallPool::EndKeptProcesses()
{
    for (Member& member : members_) {
        if (member.use == CallProcessUse::KeptForUser && member.state == CallProcessState::Ready) {
            EndNow(member);
        }
    }
    Sweep();
}

pid_t CallPool::Image() const
{
    return factory_ && factory_->pid() > 0 ? factory_->pid() : getpid();
}

bool CallPool::ReadsCodeOf(const Member& member) const
{
    const unsigned long long reads = member.image == codeImage_ ? codeReads_ : 0;
    return reads < kCodeReadsFirst || counters_.calls % kCodeReadEvery == 0;
}

AddressRanges CallPool::CodeAhead() const
{
    // A factory that is not running yet is started with new addresses.
    if (codeImage_ != Image() || (factory_ && factory_->pid() <= 0)) {
        return AddressRanges();
    }
    return code_;
}

void CallPool::LearnCode(const Member& member)
{
    if (member.image != codeImage_) {
        code_.clear();
        codeImage_ = member.image;
        codeReads_ = 0;
    }
    code_ = JoinedRanges(code_, MappedCode(member.process->pid()));
    ++codeReads_;
}

void CallPool::Reap()
{
    RemoveLeftCallCgroups();
    for (Member& member : members_) {
        rusage usage {};
        if (member.state == CallProcessState::Ending && member.process && member.process->alive()) {
            (void)member.process->Reap(usage);
        }
    }
}

void CallPool::Sweep()
{
    for (auto it = members_.begin(); it != members_.end();) {
        if (it->state == CallProcessState::Ending && (!it->process || !it->process->alive())) {
            --counters_.inState[Index(CallProcessState::Ending)];
            ++counters_.ended;
            it = members_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace refhost
