// A call process this process forked, seen from the parent: its pid, the
// parent's end of its socket, its process descriptor (watched, so that the
// serving loop reaps it as soon as it ends) and the configuration and
// module generations it was forked for. What it serves, and how many calls,
// is its user's policy (kept_processes.h, spare_process.h).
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
    // pair, as ForkCallProcess gave them; opens the process descriptor
    // (none where the kernel has none) and watches it.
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
    // off the request path (EndCallProcessLater in call_end.h).
    void EndLater(void (*reaped)(const rusage& usage));

    // Not ended (nor reaped, nor let go of): it may be sent a call.
    bool alive() const { return pid_ > 0; }

    // In a forked child: lets go of the process without ending it.
    void Forget();

private:
    pid_t pid_;
    pid_t owner_;
    UniqueFd socket_;
    UniqueFd pidFd_;
    unsigned long long configGeneration_;
    unsigned long long registryGeneration_;
};

}  // namespace refhost
