// The users' kept call processes. Every method that may not regain root is
// served, when the configuration keeps call processes, by its user's kept
// call process (see call_process.h for the policy); this holds them, one
// for each user, and serves calls through them.
#pragma once

#include "refhost/config/host_config.h"
#include "refhost/contain/dispatch.h"
#include "refhost/unique_fd.h"

#include <json/value.h>

namespace refhost {

// Serves call in user's kept call process, forking it first when there is
// none or it is no longer current, and lets it go when it ended or no
// longer has exactly the identity it was made with.
CallReply RunInKeptProcess(const CallRequest& call, const UserConfig& user,
                           const CallLimits& limits, UniqueFd* file);

// Lets go of the kept call processes that ended (reaping them), ends those
// whose last call began idleSeconds ago or longer, and those made for
// another configuration or other modules. Returns the milliseconds until the
// next of the others has waited that long; -1 when none is kept.
int TendKeptProcesses(double idleSeconds);

// Ends the users' kept call processes; each is made anew on its user's
// next call.
void EndUserCallProcesses();

// In the user's call process: serves one call after another until the
// parent closes the socket, then ends. parent is the process it answers.
[[noreturn]] void ServeUserCalls(const UserConfig& user, int socket, pid_t parent);

// In a freshly forked child: lets go of the kept call processes without
// ending them. A call process holds no descriptor of another user's call
// process: it could otherwise send that process calls.
void ForgetUserCallProcesses();

}  // namespace refhost
