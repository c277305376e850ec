#include "refhost/contain/child_launch.h"

#include "refhost/contain/call_cgroup.h"
#include "refhost/contain/process_filter.h"
#include "refhost/identity/identity.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

namespace refhost {

namespace {

// The exit status of a child whose parent is gone, or that cannot keep its
// descriptor where it must be.
const int kChildGone = 127;

// Closes every descriptor but keep and the standard three: a call process
// must not hold the listening socket, through which it could take other
// users' requests, nor another call process's channel, nor the worker's
// signal, wait and file descriptors.
void CloseAllBut(int keep)
{
    closelog();
    if (keep > 3) {
        (void)close_range(3, static_cast<unsigned>(keep) - 1, 0);
    }
    const unsigned from = keep < 3 ? 3u : static_cast<unsigned>(keep) + 1;
    if (close_range(from, ~0u, 0) != 0) {
        // Without close_range: every other descriptor the limit allows.
        const long most = sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < (most > 0 ? most : 1024); ++fd) {
            if (fd != keep) {
                (void)close(static_cast<int>(fd));
            }
        }
    }
}

// keep as the descriptor keepAs, open across exec.
bool MoveKept(int keep, int keepAs)
{
    // dup2 leaves close-on-exec set when the two are the same.
    return keep == keepAs ? fcntl(keepAs, F_SETFD, 0) == 0 : dup2(keep, keepAs) == keepAs;
}

void DefaultSignals()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2}) {
        ::signal(signal, SIG_DFL);
    }
}

std::optional<FailedStep> ApplyLimits(const CallLimits& limits, rlim_t cpuHardLimit)
{
    if (!SetLimit(RLIMIT_CPU, limits.cpuSeconds, cpuHardLimit)) {
        return FailedStep{"setting the CPU time limit", errno};
    }
    const rlim_t core = limits.coreDumps ? RLIM_INFINITY : 0;
    if (!SetLimit(RLIMIT_CORE, core, core)) {
        return FailedStep{"setting the core dump limit", errno};
    }
    if (!kAddressSpaceLimitLifted) {
        const rlim_t bytes = static_cast<rlim_t>(limits.addressSpaceMiB) << 20;
        if (!SetLimit(RLIMIT_AS, bytes, bytes)) {
            return FailedStep{"setting the address-space limit", errno};
        }
    }
    return std::nullopt;
}

std::optional<FailureReport> Contain(const ChildContainment& containment)
{
    // Its own process group, so that the parent can end whatever a call
    // started along with it; its own control group while it is still root.
    (void)setpgid(0, 0);
    JoinCallCgroup();
    if (const std::optional<FailedStep> failed = ApplyLimits(containment.limits, containment.cpuHardLimit)) {
        return FailureReport{FailureKind::Limits, failed->step, failed->error};
    }
    if (containment.takeIdentity) {
        if (containment.user == nullptr) {
            return FailureReport{FailureKind::Identity, "unknown user", 0};
        }
        if (const std::optional<FailedStep> failed = TakeIdentityForGood(*containment.user)) {
            return FailureReport{FailureKind::Identity, failed->step, failed->error};
        }
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return FailureReport{FailureKind::Identity, "setting no new privileges", errno};
    }
    // Nothing here forks from now on: a call may start threads, and no
    // process that could outlive it.
    if (const std::optional<FailedStep> failed = RefuseNewProcesses()) {
        return FailureReport{FailureKind::Limits, failed->step, failed->error};
    }
    return std::nullopt;
}

}  // namespace

std::optional<FailureReport> DetachInChild(const LaunchOptions& options)
{
    if (options.keep >= 0 && options.keepAs >= 0 && !MoveKept(options.keep, options.keepAs)) {
        _exit(kChildGone);
    }
    if (options.closeOthers) {
        CloseAllBut(options.keepAs >= 0 ? options.keepAs : options.keep);
    }
    if (options.defaultSignals) {
        DefaultSignals();
    }
    if (options.containment) {
        if (std::optional<FailureReport> failed = Contain(*options.containment)) {
            return failed;
        }
    }
    if (options.parentDeathSignal != 0) {
        (void)prctl(PR_SET_PDEATHSIG, options.parentDeathSignal, 0, 0, 0);
        if (options.parent > 0 && getppid() != options.parent) {
            _exit(kChildGone);
        }
    }
    return std::nullopt;
}

bool SetLimit(int resource, rlim_t soft, rlim_t hard)
{
    const rlimit limit{soft, hard};
    return setrlimit(resource, &limit) == 0;
}

}  // namespace refhost
