#include "refhost/contain/child_setup.h"

#include "refhost/contain/call_cgroup.h"
#include "refhost/contain/call_end.h"
#include "refhost/contain/call_factory.h"
#include "refhost/contain/call_process.h"
#include "refhost/contain/channel.h"
#include "refhost/contain/kept_processes.h"
#include "refhost/contain/process_filter.h"
#include "refhost/contain/process_watch.h"
#include "refhost/contain/spare_process.h"
#include "refhost/identity/identity.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>

namespace refhost {

namespace {

// Signal handlers of the serving program are not the call's: a call process
// is ended by the default action of whatever reaches it.
void ResetSignals()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2}) {
        ::signal(signal, SIG_DFL);
    }
}

}  // namespace

// Closes every descriptor the worker had open but the call's channel (and
// standard input, output and error): a call process must not hold the
// listening socket, through which it could take other users' requests, nor
// the worker's signal, wait and file descriptors. The log connection goes
// too and is opened again on the next log line.
void KeepOnlyChannel(int channel)
{
    closelog();
    if (channel > 3) {
        (void)close_range(3, static_cast<unsigned>(channel) - 1, 0);
    }
    if (channel < 3 || close_range(static_cast<unsigned>(channel) + 1, ~0u, 0) != 0) {
        // Without close_range: every other descriptor the limit allows.
        const long most = sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < (most > 0 ? most : 1024); ++fd) {
            if (fd != channel) {
                (void)close(static_cast<int>(fd));
            }
        }
    }
}

namespace {

// Sets the call's limits; the step that failed, if one did.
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

// The report of memory run out, framed before it is needed: when it is,
// nothing can be allocated.
int gReportSocket = -1;
std::string gAddressSpaceReport;

void AddressSpaceExhausted()
{
    const std::string& frame = gAddressSpaceReport;
    for (std::size_t sent = 0; sent < frame.size();) {
        const ssize_t n = send(gReportSocket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    _exit(kExitWithoutReply);
}

}  // namespace

bool SetLimit(int resource, rlim_t soft, rlim_t hard)
{
    const rlimit limit{soft, hard};
    return setrlimit(resource, &limit) == 0;
}

pid_t ForkCallProcess(const CallRequest& call, const char* purpose, UniqueFd& parentEnd,
                      const CallProcessPlan& plan)
{
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        LogFailedCall(call, std::string("cannot make the ") + purpose +
                                " socket: " + std::strerror(errno));
        return -1;
    }
    parentEnd.Reset(sockets[0]);
    UniqueFd childEnd(sockets[1]);
    // Made before the fork, so that no call process makes them again.
    (void)CallCgroupBase();
    MakeProcessFilter();
    if (HasCallFactory()) {
        const pid_t pid = StartThroughFactory(call, plan, childEnd.Get());
        if (pid < 0) {
            parentEnd.Reset();
        }
        return pid;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        LogFailedCall(call, std::string("cannot fork: ") + std::strerror(errno));
        parentEnd.Reset();
        return -1;
    }
    if (pid == 0) {
        parentEnd.Reset();
        // No call process holds a descriptor of another: it could send a
        // user's kept call process calls, or the spare one a call that may
        // regain root.
        ForgetUserCallProcesses();
        ForgetSpareCallProcess();
        ForgetCallProcessWatch();
        ForgetCallFactory();
        ForgetEndedCallProcesses();
        ServePlanned(plan, childEnd.Get(), parent);
    }
    return pid;
}

void EndFailureReports()
{
    gReportSocket = -1;
}

void ServePlanned(const CallProcessPlan& plan, int channel, pid_t parent)
{
    KeepOnlyChannel(channel);
    switch (plan.kind) {
    case CallProcessKind::Spare:
        ServeSpareCall(channel, parent, plan.readyBytes);
    case CallProcessKind::UserCalls:
        if (const UserConfig* user = CurrentHostConfig().FindUser(plan.user)) {
            ServeUserCalls(*user, channel, parent);
        }
        ReportFailure(channel, {FailureKind::Identity, "unknown user", 0});
    case CallProcessKind::OneCall:
        break;
    }
    ServeOneCall(plan.identity, channel, parent);
}

void ReportFailure(int socket, const FailureReport& report)
{
    (void)SendFrame(socket, Frame(EncodeFailure(report)), -1);
    _exit(kExitWithoutReply);
}

void PrepareCallProcess(const CallLimits& limits, rlim_t cpuHardLimit, CallIdentity identity,
                        const UserConfig* user, pid_t parent, int socket)
{
    ResetSignals();
    (void)setpgid(0, 0);
    JoinCallCgroup();
    if (const std::optional<FailedStep> failed = ApplyLimits(limits, cpuHardLimit)) {
        ReportFailure(socket, {FailureKind::Limits, failed->step, failed->error});
    }
    if (identity == CallIdentity::User) {
        if (user == nullptr) {
            ReportFailure(socket, {FailureKind::Identity, "unknown user", 0});
        }
        if (const std::optional<FailedStep> failed = TakeIdentityForGood(*user)) {
            ReportFailure(socket, {FailureKind::Identity, failed->step, failed->error});
        }
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        ReportFailure(socket, {FailureKind::Identity, "setting no new privileges", errno});
    }
    // Nothing here forks from now on: a call may start threads, and no
    // process that could outlive it.
    if (const std::optional<FailedStep> failed = RefuseNewProcesses()) {
        ReportFailure(socket, {FailureKind::Limits, failed->step, failed->error});
    }
    // Set after the identity change, which clears it; a call whose parent
    // is gone has no one to answer.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != parent) {
        _exit(kExitWithoutReply);
    }
    gReportSocket = socket;
    gAddressSpaceReport = Frame(EncodeFailure({FailureKind::AddressSpace, "allocating memory", ENOMEM}));
    std::set_new_handler(AddressSpaceExhausted);
}

}  // namespace refhost
