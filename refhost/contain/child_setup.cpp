#include "refhost/contain/child_setup.h"

#include "refhost/contain/channel.h"
#include "refhost/contain/kept_process.h"
#include "refhost/contain/one_call_process.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string>

namespace refhost {

namespace {

// The report of memory run out, framed before it is needed: when it is,
// nothing can be allocated. A new-handler takes no argument, so these two
// are the process's own, set once it is a call process.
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

void EndFailureReports()
{
    gReportSocket = -1;
}

void ServePlanned(const CallProcessPlan& plan, int channel, pid_t parent)
{
    LaunchOptions detached;
    detached.keep = channel;
    (void)DetachInChild(detached);
    switch (plan.use) {
    case CallProcessUse::ForOneCall:
        ServeCallMadeAhead(channel, parent, plan.code, plan.readyBytes);
    case CallProcessUse::KeptForUser:
        if (const UserConfig* user = CurrentHostConfig().FindUser(plan.user)) {
            ServeKeptCalls(*user, channel, parent);
        }
        ReportFailure(channel, {FailureKind::Identity, "unknown user", 0});
    case CallProcessUse::OneCallAsUser:
        break;
    }
    ServeOneCallAsUser(channel, parent);
}

void ReportFailure(int socket, const FailureReport& report)
{
    (void)SendFrame(socket, Frame(EncodeFailure(report)), -1);
    _exit(kExitWithoutReply);
}

void PrepareCallProcess(const ChildContainment& containment, pid_t parent, int socket)
{
    LaunchOptions options;
    options.keep = socket;
    options.containment = containment;
    // A call whose parent is gone has no one to answer.
    options.parentDeathSignal = SIGKILL;
    options.parent = parent;
    if (const std::optional<FailureReport> failed = DetachInChild(options)) {
        ReportFailure(socket, *failed);
    }
    gReportSocket = socket;
    gAddressSpaceReport = Frame(EncodeFailure({FailureKind::AddressSpace, "allocating memory", ENOMEM}));
    std::set_new_handler(AddressSpaceExhausted);
}

}  // namespace refhost
