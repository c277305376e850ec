// A call process this process started, seen from the parent: its pid, the
// parent's end of its socket, its process descriptor (which the pool
// watches, so that the serving loop reaps it as soon as it ends) and the
// configuration and module generations it was started for. What it serves,
// and how many calls, is its pool's affair (call_pool.h).
//
// Only the process that made it ends it: destroying it there ends the call
// process with its whole group and reaps it, unless it has ended already;
// destroying it in a child of that process (one that runs static
// destructors on its way out) leaves the call process alone.
#pragma once

#include "refhost/config/host_config.h"
#include "refhost/contain/call_end.h"
#include "refhost/contain/dispatch.h"
#include "refhost/unique_fd.h"

#include <sys/types.h>

namespace refhost {

class ForkedCallProcess {
public:
    // Takes the call process pid and socket, the parent's end of its socket
    // pair; opens the process descriptor (none where the kernel has none).
    ForkedCallProcess(pid_t pid, UniqueFd socket);
    ~ForkedCallProcess();
    ForkedCallProcess(const ForkedCallProcess&) = delete;
    ForkedCallProcess& operator=(const ForkedCallProcess&) = delete;

    // Forked for the configuration and the modules of this moment, and
    // not ended.
    bool IsCurrent() const;

    // Sends call. When that fails, ends and reaps the process, logs the
    // call as one that gave no answer, and returns false.
    bool SendCall(const CallRequest& call, const CallLimits& limits);

    // Collects the reply of the call sent, within the limits' wall-clock
    // time (AwaitReply in call_end.h).
    CallEnd AwaitReply(const CallLimits& limits);

    // Ends the process with its whole group now, and reaps it into end.
    void End(CallEnd& end);

    // Ends the process with its whole group now, and leaves it to be reaped
    // off the request path (Reap).
    void Kill();

    enum class Reaped { NotYet, WithUsage, Gone };

    // Reaps the process when it has ended, and removes its control group:
    // WithUsage with what it used in usage, or Gone when it was no child to
    // reap any more; NotYet while it runs.
    Reaped Reap(rusage& usage);

    // Not reaped: it may be sent a call, unless it was killed.
    bool alive() const { return pid_ > 0; }

    pid_t pid() const { return pid_; }

    // Its process descriptor, -1 where the kernel has none.
    int pidFd() const { return pidFd_.Get(); }

private:
    pid_t pid_;
    pid_t owner_;
    UniqueFd socket_;
    UniqueFd pidFd_;
    unsigned long long configGeneration_;
    unsigned long long registryGeneration_;
};

}  // namespace refhost
