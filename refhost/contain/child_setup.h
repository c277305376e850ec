// The making of a call process: the fork with its end of the channel, and
// everything the process does before it serves (signals, limits, its own
// process group, the user's identity, no new privileges, no new processes,
// an end together with its parent).
#pragma once

#include "refhost/config/host_config.h"
#include "refhost/contain/call_encoding.h"
#include "refhost/contain/dispatch.h"
#include "refhost/unique_fd.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace refhost {

// An address-space limit and AddressSanitizer's shadow memory do not mix:
// a sanitized build sets no such limit on its call processes.
#if defined(ZUVAV_SANITIZED) || defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceLimitLifted = true;
#else
constexpr bool kAddressSpaceLimitLifted = false;
#endif

// The exit status of a call process that ends without a reply of its own:
// after a failure report (see call_encoding.h), which names the cause; when
// its reply cannot be sent; or when its parent is gone. The parent never
// reads a cause from an exit status, since module code may exit with any.
constexpr int kExitWithoutReply = 1;

// Whose identity a call process runs with.
enum class CallIdentity {
    User,           // the login user's, for good
    MayRegainRoot,  // the caller's, for methods the configuration lets regain root
};

// What a call process is for.
enum class CallProcessKind {
    Spare,      // the one call of a method that may regain root
    UserCalls,  // a user's kept call process
    OneCall,    // one call, sent on its channel, with the plan's identity
};

struct CallProcessPlan {
    CallProcessKind kind = CallProcessKind::OneCall;
    CallIdentity identity = CallIdentity::User;  // of OneCall
    std::string user;                            // of UserCalls
    std::size_t readyBytes = 0;                  // of Spare: memory made ready
};

// Starts a call process of plan joined to this one by a socket pair: through
// this process's factory when it has one (call_factory.h), else forked from
// this process. The child serves as planned with its end of the pair and
// this process's pid, and never comes back; this process gets the child's
// pid (its own child either way) with its own end in parentEnd, or -1
// (logged for call, naming the socket's purpose) when a step fails.
pid_t ForkCallProcess(const CallRequest& call, const char* purpose, UniqueFd& parentEnd,
                      const CallProcessPlan& plan);

// In the new call process: closes every descriptor but channel (and the
// standard three), then serves as planned; parent is the process it
// answers.
[[noreturn]] void ServePlanned(const CallProcessPlan& plan, int channel, pid_t parent);

// In a call process, before it serves: default signal handling, the
// limits (with cpuHardLimit as the CPU time's hard limit; the soft one sends
// SIGXCPU), its own process group (so that the parent can end whatever a
// call started along with it), the user's identity for good unless
// identity says otherwise, no new privileges, the filter that refuses it
// new processes (process_filter.h), and an end together with the
// parent. A step that fails is reported on socket with ReportFailure. user
// may be null for an unknown user, who gets no identity. From here on, a
// call that runs out of memory under the address-space limit is reported
// too.
void PrepareCallProcess(const CallLimits& limits, rlim_t cpuHardLimit, CallIdentity identity,
                        const UserConfig* user, pid_t parent, int socket);

// In a call process whose reply has been sent: nothing may follow it on the
// socket, so memory run out from here on ends the process unreported.
void EndFailureReports();

// Sends report on socket in place of a reply, and ends the call process.
[[noreturn]] void ReportFailure(int socket, const FailureReport& report);

// In a new process: closes every descriptor but channel and the standard
// three (and the log connection, opened again on the next log line).
void KeepOnlyChannel(int channel);

// Sets one resource limit; false when that fails.
bool SetLimit(int resource, rlim_t soft, rlim_t hard);

}  // namespace refhost
