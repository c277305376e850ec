/*
 * Tracks one forked call process from the parent's side through pid_, which is -1 once the process
 * is reaped. SendCall passes a call out and AwaitReply collects its answer. End reaps at once,
 * while Kill leaves that to a later Reap.
 */
#include "refhost/contain/forked_call_process.h"

#include "refhost/api/api_registry.h"
#include "refhost/contain/call_encoding.h"
#include "refhost/contain/channel.h"
#include "refhost/contain/call_cgroup.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace refhost {

ForkedCallProcess::ForkedCallProcess(pid_t pid, UniqueFd socket)
    : pid_(pid), owner_(getpid()), socket_(std::move(socket)),
      pidFd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))),
      configGeneration_(HostConfigGeneration()), registryGeneration_(RegistryGeneration())
{
}

ForkedCallProcess::~ForkedCallProcess()
{
    if (pid_ > 0 && getpid() == owner_) {
        CallEnd end;
        socket_.Reset();
        EndCallProcess(pid_, end);
    }
}

bool ForkedCallProcess::IsCurrent() const
{
    return configGeneration_ == HostConfigGeneration() &&
           registryGeneration_ == RegistryGeneration() && !HasEnded(pid_);
}

bool ForkedCallProcess::SendCall(const CallRequest& call, const CallLimits& limits)
{
    if (SendFrame(socket_.Get(), Frame(EncodeCall(call)), -1)) {
        return true;
    }
    // End runs first because Cause reads what it stored in end.
    CallEnd end;
    End(end);
    LogFailedCall(call, Cause(end, limits));
    return false;
}

CallEnd ForkedCallProcess::AwaitReply(const CallLimits& limits)
{
    CallEnd end = refhost::AwaitReply(pid_, pidFd_.Get(), socket_.Get(), limits.wallSeconds);
    if (end.ended) {
        // Keeps the destructor from signalling a pid the kernel may have reused.
        pid_ = -1;
    }
    return end;
}

void ForkedCallProcess::End(CallEnd& end)
{
    EndCallProcess(pid_, end);
    pid_ = -1;
}

void ForkedCallProcess::Kill()
{
    // pid_ stays set for Reap, so alive() remains true after a kill.
    socket_.Reset();
    // Not yet reaped, so the group id is still its own.
    (void)kill(-pid_, SIGKILL);
    (void)kill(pid_, SIGKILL);
    KillCallCgroup(pid_);
}

ForkedCallProcess::Reaped ForkedCallProcess::Reap(rusage& usage)
{
    int status = 0;
    const pid_t got = wait4(pid_, &status, WNOHANG, &usage);
    // With WNOHANG, 0 means still running; an interrupted wait is left to the next Reap.
    if (got == 0 || (got < 0 && errno == EINTR)) {
        return Reaped::NotYet;
    }
    if (got == pid_) {
        RemoveCallCgroup(got);
    }
    pid_ = -1;
    pidFd_.Reset();
    // A wait failing with ECHILD leaves got at -1, hence Gone.
    return got > 0 ? Reaped::WithUsage : Reaped::Gone;
}

}  // namespace refhost
