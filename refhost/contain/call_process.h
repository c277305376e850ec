// The contained call: one API call as the host serves it, in a call process
// forked from the host that already holds the loaded modules, under the
// login user's identity and within the configuration's limits. The parts:
// channel.h (the framed socket between caller and call process),
// call_encoding.h (the call and its reply on it), child_setup.h (the fork and
// what the call process does before it serves), call_end.h (waiting, ending,
// the cause and the answer), process_check.h (the /proc look at a kept
// process), kept_processes.h (the users' kept call processes) and
// dispatch.h (the run through the registry inside the call process).
//
// The policy, said here once:
// - The call process is forked from the caller (which holds the loaded
//   modules and the installed configuration) and gets the configuration's
//   call limits: CPU time, address space, core dumps and wall-clock time.
// - Unless the configuration names the method among those that may regain
//   root, it runs with real, effective and saved user and group ids and
//   supplementary groups all the login user's, and with no new privileges,
//   before any module code runs.
// - A call that dies by a signal, runs over a limit or ends without a
//   reply is answered with the host's error 100 and one log line naming the
//   API, method, user and cause (call_end.h). The caller's identity never
//   changes, so nothing of one call's identity can reach the next.
// - A method that may regain root gets a call process of its own for each
//   call, as does every call while the configuration keeps no call
//   processes, and a call of an unknown user (refused, since that process
//   cannot take an identity).
// - The other methods of one user share that user's kept call process,
//   which serves one call at a time, its CPU limit moved on by the call's
//   allowance before each: a fork costs a multiple of an "info"
//   call, since the new process must fault in every page of code it runs.
//   It is replaced whenever its ids, groups or no-new-privileges flag are no
//   longer exactly as made (read from /proc after every call), when it has
//   died or run over a limit, or when the configuration or the loaded
//   modules have changed since it was forked.
// - A call process ends with _exit: nothing of the parent's (stdio buffers,
//   atexit handlers, static destructors) runs twice.
// - Call from one thread only, the only one of its process at best: a call
//   process starts with everything the parent held when it forked. A
//   caller that reaps children with waitpid(-1) must leave these alone.
#pragma once

#include "refhost/contain/dispatch.h"
#include "refhost/unique_fd.h"

#include <json/value.h>

namespace refhost {

// Runs the call contained, as above, and returns its reply document:
// {"success":true,"data":RESULT} or
// {"success":false,"error":{"code":N[,"errors":PAYLOAD]}}.
// When file is given, it receives the descriptor the call handed over with
// PassFileToCaller (left invalid when it handed none). A call the registry
// would refuse runs nothing of a module's and is answered without a
// process. Throws std::invalid_argument when params is neither null nor an
// object.
Json::Value RunContainedCall(const CallRequest& call, UniqueFd* file = nullptr);

}  // namespace refhost
