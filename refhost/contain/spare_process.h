// The spare call process of the methods that may regain root: forked ahead
// of need, with its limits and no new privileges already set, it waits for
// exactly one call and ends after it, so that no process that could regain
// root ever serves two calls. The serving loop forks the next one between
// requests (TendCallProcesses), off the request path, and while a call is
// served the one for the next; without one, the call forks its process
// itself.
#pragma once

#include "refhost/config/host_config.h"
#include "refhost/contain/dispatch.h"
#include "refhost/unique_fd.h"

#include <json/value.h>
#include <sys/types.h>

#include <cstddef>

namespace refhost {

// Serves call in the spare call process, which ends after it; forks one
// first when there is none or it is no longer current.
CallReply RunInSpareProcess(const CallRequest& call, const CallLimits& limits, UniqueFd* file);

// Forks the spare call process when the configuration names methods that
// may regain root and there is none that is current.
void PrepareSpareCallProcess();

// Ends the spare call process, if there is one.
void EndSpareCallProcess();

// In the spare call process: makes readyBytes of memory ready while it
// waits for its one call on socket (spare_memory.h), serves it and ends.
// parent is the process it answers.
[[noreturn]] void ServeSpareCall(int socket, pid_t parent, std::size_t readyBytes);

// In a freshly forked child: lets go of the spare call processes (the one
// waiting, the one serving a call) without ending them. No other process
// may hold their sockets: whoever does could send one a call that may
// regain root.
void ForgetSpareCallProcess();

}  // namespace refhost
