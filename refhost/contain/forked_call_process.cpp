#include "refhost/contain/forked_call_process.h"

#include "refhost/api/api_registry.h"
#include "refhost/contain/call_encoding.h"
#include "refhost/contain/channel.h"
#include "refhost/contain/process_watch.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

namespace refhost {

ForkedCallProcess::ForkedCallProcess(pid_t pid, UniqueFd socket)
    : pid_(pid), owner_(getpid()), socket_(std::move(socket)),
      pidFd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))),
      configGeneration_(HostConfigGeneration()), registryGeneration_(RegistryGeneration())
{
    WatchCallProcess(pidFd_.Get());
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
    CallEnd end;
    End(end);
    LogFailedCall(call, Cause(end, limits));
    return false;
}

CallEnd ForkedCallProcess::AwaitReply(const CallLimits& limits)
{
    CallEnd end = refhost::AwaitReply(pid_, pidFd_.Get(), socket_.Get(), limits.wallSeconds);
    if (end.ended) {
        pid_ = -1;
    }
    return end;
}

void ForkedCallProcess::End(CallEnd& end)
{
    EndCallProcess(pid_, end);
    pid_ = -1;
}

void ForkedCallProcess::EndLater(void (*reaped)(const rusage& usage))
{
    socket_.Reset();
    EndCallProcessLater(pid_, std::move(pidFd_), reaped);
    pid_ = -1;
}

void ForkedCallProcess::Forget()
{
    socket_.Reset();
    pidFd_.Reset();
    pid_ = -1;
}

}  // namespace refhost
