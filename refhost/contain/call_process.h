// The contained call: one API call as the host serves it, in a call process
// forked from the host that already holds the loaded modules, under the
// login user's identity and within the configuration's limits. The parts:
// channel.h (the framed socket between caller and call process),
// call_encoding.h (the call and its reply on it), child_setup.h (the fork and
// what the call process does before it serves), call_end.h (waiting, ending,
// the cause and the answer), process_check.h (the /proc look at a kept
// process), kept_processes.h (the users' kept call processes),
// spare_process.h (the one forked ahead for a method that may regain root),
// process_watch.h (what tells a serving loop that a kept one ended),
// reply_check.h (the one-pass check of a reply's text), handed_file.h (the
// descriptors a reply may bring), process_filter.h (no process of its
// own), call_cgroup.h (a control group of its own) and dispatch.h (the run
// through the registry inside the call process).
//
// The policy, said here once:
// - The call process holds the loaded modules and the installed
//   configuration: it is forked from the caller, or, where the caller has a
//   factory (call_factory.h: the web server's workers), cloned from that
//   factory as the caller's child, so that nothing the caller held of other
//   requests is in it. It keeps no descriptor but its channel, and gets the
//   configuration's call limits: CPU time, address space, core dumps and
//   wall-clock time. It may start threads, never a process, nor leave its
//   session; where the caller's control group is delegated, it lives in one
//   of its own, killed with it.
// - Unless the configuration names the method among those that may regain
//   root, it runs with real, effective and saved user and group ids and
//   supplementary groups all the login user's, and with no new privileges,
//   before any module code runs.
// - A call that dies by a signal, runs over a limit or ends without a
//   reply is answered with the host's error 100 and one log line naming the
//   API, method, user and cause (call_end.h). The caller's identity never
//   changes, so nothing of one call's identity can reach the next.
// - A method that may regain root gets a call process of its own for each
//   call: one forked ahead of need while the caller waits between requests
//   (TendCallProcesses) or for the call before, which serves exactly that
//   one call, so no process that could regain root serves two calls;
//   without one, the call forks its own. So does every call while the
//   configuration keeps no call processes, and a call of an unknown user
//   (refused, since that process cannot take an identity). Such a process
//   sends a success as soon as SetSuccess has written it (the outcome is
//   final then), and the caller answers once that reply is whole and
//   checked: the process is ended at once, whatever it still does, and
//   reaped by the next tending, off the request path. One that ends before
//   its reply is whole is answered with 100 as above.
// - The other methods of one user share that user's kept call process,
//   which serves one call at a time, its CPU limit moved on by the call's
//   allowance before each: a fork costs a multiple of an "info"
//   call, since the new process must fault in every page of code it runs.
//   It is replaced whenever its ids, groups or no-new-privileges flag are no
//   longer exactly as made (read from /proc after every call), when it has
//   died or run over a limit, or when the configuration or the loaded
//   modules have changed since it was forked. It ends after waiting the
//   configuration's call_process_idle_seconds for its user's next call, and
//   one that dies while it waits is reaped at once by a serving loop that
//   tends them (TendCallProcesses).
// - A call process ends with _exit: nothing of the parent's (stdio buffers,
//   atexit handlers, static destructors) runs twice.
// - Call from one thread only, the only one of its process at best: a call
//   process starts with everything the parent held when it forked. A
//   caller that reaps children with waitpid(-1) must leave these alone.
#pragma once

#include "refhost/contain/child_setup.h"
#include "refhost/contain/dispatch.h"
#include "refhost/contain/process_watch.h"
#include "refhost/unique_fd.h"

#include <json/value.h>

#include <functional>
#include <string>

namespace refhost {

// Runs the call contained, as above, and returns its reply (reply.h) as
// the call process sent it: the text is checked in one pass (reply_check.h:
// strict JSON, the envelope's exact shape) and passed on unchanged, without
// a document built from it; a reply that fails the check is answered with
// the host's error 100 and logged.
// When file is given, it receives the descriptor the call handed over with
// PassFileToCaller (left invalid when it handed none). A call the registry
// would refuse runs nothing of a module's and is answered without a
// process. Throws std::invalid_argument when params is neither null nor an
// object.
// A method with a caller side (RegisterCallerSide) runs that side here,
// around the contained calls it makes.
CallReply RunContainedCall(const CallRequest& call, UniqueFd* file = nullptr);

// Runs one call contained, as RunContainedCall does for a method without a
// caller side.
using ContainedCallRunner = std::function<CallReply(const CallRequest&, UniqueFd*)>;
// A service's side in the asking process: what it does there around the
// contained calls it makes (the thumbnail service's cache, which no call
// process may enter). It answers the call in place of a contained one.
using CallerSide = std::function<CallReply(const CallRequest&, UniqueFd*, const ContainedCallRunner&)>;

// Registers (or replaces) the caller side of one method; its service does,
// at start-up.
void RegisterCallerSide(const std::string& api, int version, const std::string& method,
                        CallerSide side);

// In a call process for one call: waits for the call on socket, serves it
// with identity and ends. parent is the process it answers.
[[noreturn]] void ServeOneCall(CallIdentity identity, int socket, pid_t parent);

// For a serving loop, between requests and never during one: reaps the
// call processes ended after their one call and the kept ones that ended
// (CallProcessWatchFd, process_watch.h, becomes readable when one does),
// ends those that waited for their user's next call the configuration's
// call_process_idle_seconds, and forks the
// spare call process of the methods that may regain root when there is
// none (spare_process.h). Returns the milliseconds until the next kept
// process will have waited that long, -1 when none is kept: the longest the
// loop should wait before it calls again.
int TendCallProcesses();

}  // namespace refhost
