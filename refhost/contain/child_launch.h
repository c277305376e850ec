// The one description of a child this process starts (what it keeps open,
// its signals, its identity and limits, its end together with its parent)
// and the one step that makes a freshly forked child so. Every fork site
// takes it: a call process, the call process factory, a picture reader, a
// server worker. The child lets go of everything else it inherited by
// closing it: no object of the parent is asked to forget its part, so
// nothing the parent comes to hold can be left out.
#pragma once

#include "refhost/config/host_config.h"
#include "refhost/contain/call_encoding.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>

namespace refhost {

// An address-space limit and AddressSanitizer's shadow memory do not mix:
// a sanitized build sets no such limit on its contained children.
#if defined(ZUVAV_SANITIZED) || defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceLimitLifted = true;
#else
constexpr bool kAddressSpaceLimitLifted = false;
#endif

// What a contained child runs under: the limits (the CPU time's hard limit
// apart: the soft one sends SIGXCPU), its own process group and control
// group, the user's identity for good unless takeIdentity is false, no new
// privileges and the filter that refuses it new processes
// (process_filter.h). user may be null for an unknown user, who gets no
// identity.
struct ChildContainment {
    CallLimits limits;
    rlim_t cpuHardLimit = RLIM_INFINITY;
    bool takeIdentity = true;
    const UserConfig* user = nullptr;
};

struct LaunchOptions {
    // The one descriptor kept besides standard input, output and error (-1:
    // none), as keepAs when that is not -1; every other one is closed,
    // the log connection with them (opened again on the next log line).
    // With closeOthers false the child keeps what it inherited (a server
    // worker keeps the listening socket).
    int keep = -1;
    int keepAs = -1;
    bool closeOthers = true;
    // An empty signal mask and the default action of the signals serving
    // programs handle: the child ends by whatever reaches it.
    bool defaultSignals = true;
    std::optional<ChildContainment> containment;
    // Sent to the child when this process ends (0: nothing); set after the
    // identity change, which clears it. A child whose parent is already gone
    // then ends at once.
    int parentDeathSignal = 0;
    pid_t parent = 0;
};

// In a freshly forked child: makes it as options say, in that order:
// descriptors, signals, containment, parent-death signal. The step that
// failed, if one did, for a call process to report; a child whose parent is
// gone has ended.
std::optional<FailureReport> DetachInChild(const LaunchOptions& options);

// Sets one resource limit; false when that fails.
bool SetLimit(int resource, rlim_t soft, rlim_t hard);

}  // namespace refhost
