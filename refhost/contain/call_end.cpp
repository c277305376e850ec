/*
 * Follows one call from waiting for its frame to the reply handed back. AwaitReply gathers the
 * frame, flags and wait status in a CallEnd, and Answer turns that into a checked reply or a
 * logged failure. A frame carries its text from offset 8, where either a reply or a failure report
 * may stand, so ReportOf has to rule out a report before the text is taken as a reply.
 */
#include "refhost/contain/call_end.h"

#include "refhost/api/api_registry.h"
#include "refhost/contain/call_cgroup.h"
#include "refhost/contain/call_encoding.h"
#include "refhost/contain/handed_file.h"
#include "refhost/contain/reply_check.h"

#include "host/webapi.h"
#include "refhost/log_line.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace refhost {

namespace {

// Monotonic, so that setting the system's clock neither shortens nor stretches a deadline.
double Now()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The cause a call process reported, for the log.
std::string Describe(const FailureReport& report, const CallLimits& limits)
{
    const std::string error = report.error != 0 ? std::string(": ") + std::strerror(report.error) : "";
    switch (report.kind) {
    case FailureKind::Limits:
        return "cannot set the call's limits: " + report.step + error;
    case FailureKind::Identity:
        return "cannot take the user's identity: " + report.step + error;
    case FailureKind::AddressSpace:
        return "address-space limit of " + std::to_string(limits.addressSpaceMiB) + " MiB";
    case FailureKind::Call:
        break;
    }
    return "cannot read the call: " + report.step + error;
}

}  // namespace

bool HasEnded(pid_t pid)
{
    siginfo_t info {};
    // WNOWAIT leaves the process to be reaped, so its pid stays taken and wait4 in EndCallProcess
    // still gets its status and usage. With WNOHANG the call also returns 0 when nothing has
    // ended; si_pid then stays 0 and the comparison fails.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

void EndCallProcess(pid_t pid, CallEnd& end)
{
    // Not yet reaped, so the group id is still its own.
    (void)kill(-pid, SIGKILL);
    (void)kill(pid, SIGKILL);
    // Comes before the wait, as the control group is found by the pid, which may be given to
    // another process once this one is reaped.
    KillCallCgroup(pid);
    while (wait4(pid, &end.status, 0, &end.usage) < 0 && errno == EINTR) {
    }
    RemoveCallCgroup(pid);
    end.ended = true;
}

CallEnd AwaitReply(pid_t pid, int pidFd, int socket, double wallSeconds)
{
    CallEnd end;
    const double deadline = Now() + wallSeconds;
    bool open = true;
    while (true) {
        if (IsWholeFrame(end.frame)) {
            return end;
        }
        // poll skips a negative descriptor, so a socket that has closed no longer wakes the loop
        // while the process is still awaited.
        pollfd fds[2] = {{open ? socket : -1, POLLIN, 0}, {pidFd, POLLIN, 0}};
        const double left = deadline - Now();
        if (left <= 0) {
            end.timedOut = true;
            break;
        }
        // Without a process descriptor, look again now and then.
        const int leftMs = static_cast<int>(std::ceil(left * 1000));
        // Rounded up, 0.4 ms left waits 1 ms instead of spinning with a timeout of 0. Without
        // pidFd the wait is at most 10 ms, as the end of the process would not wake poll.
        const int ready = poll(fds, 2, pidFd >= 0 ? leftMs : std::min(leftMs, 10));
        if (ready < 0 && errno != EINTR) {
            end.timedOut = true;
            break;
        }
        if (open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !ReadSome(socket, end)) {
            // The end of the stream is not yet the end of the process: the loop goes on until that
            // or the deadline, so that Cause has a real exit status to name.
            open = false;
            if (end.tooLarge) {
                break;
            }
        }
        if (pidFd >= 0 ? (fds[1].revents & POLLIN) != 0 : HasEnded(pid)) {
            // What the call wrote before it ended is still in the socket.
            while (open && ReadSome(socket, end) && !end.tooLarge) {
            }
            break;
        }
    }
    EndCallProcess(pid, end);
    return end;
}

double CpuSeconds(const rusage& usage)
{
    // Microseconds may add up to more than a second without a carry: 1.7 s user and 0.6 s system
    // give 1 + 1300000 / 1e6 = 2.3.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::optional<FailureReport> ReportOf(const CallEnd& end)
{
    // Looked at after every call: a reply is not parsed a second time.
    static const std::string kReportStart = "{\"failed\":";
    if (!IsWholeFrame(end.frame) || end.frame.compare(8, kReportStart.size(), kReportStart) != 0) {
        return std::nullopt;
    }
    return ReadFailure(end.frame.data() + 8, end.frame.data() + end.frame.size());
}

std::string Cause(const CallEnd& end, const CallLimits& limits)
{
    // The order matters from here on: a report tells more than the exit status after it, and a
    // timeout must be named before the signal, which would otherwise be the SIGKILL sent by
    // EndCallProcess.
    if (end.tooLarge) {
        return "reply larger than " + std::to_string(kMaxFrameBytes) + " bytes";
    }
    if (const std::optional<FailureReport> report = ReportOf(end)) {
        return Describe(*report, limits);
    }
    if (end.timedOut) {
        return "wall-clock limit of " + std::to_string(limits.wallSeconds) + " s";
    }
    if (WIFSIGNALED(end.status)) {
        const int signal = WTERMSIG(end.status);
        // The kernel sends SIGXCPU at the soft CPU limit and SIGKILL at the hard one, so the time
        // used tells the latter from other kills: with a limit of 10 s, SIGKILL after 10.2 s is
        // the limit, after 3 s a plain signal.
        if (signal == SIGXCPU ||
            (signal == SIGKILL && CpuSeconds(end.usage) >= static_cast<double>(limits.cpuSeconds))) {
            return "CPU time limit of " + std::to_string(limits.cpuSeconds) + " s";
        }
        return "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    }
    return "exited with status " + std::to_string(WEXITSTATUS(end.status)) + " without an answer";
}

void LogFailedCall(const CallRequest& call, const std::string& cause)
{
    LOG_LINE(LOG_ERR, "Call %s %d %s for user %s gave no answer: %s", call.api.c_str(),
             call.version, call.method.c_str(), call.user.c_str(), cause.c_str());
}

CallReply Answer(const CallRequest& call, CallEnd& end, const CallLimits& limits, UniqueFd* file)
{
    // A whole reply is final: what the process does after it sent it
    // (ending, crashing, hanging until it is ended) does not change it.
    const bool whole = !end.timedOut && !end.tooLarge && IsWholeFrame(end.frame) && !ReportOf(end);
    if (!whole) {
        LogFailedCall(call, Cause(end, limits));
        return FailureReply(kHostErrorUnknown);
    }
    const std::optional<bool> success =
        CheckReply(end.frame.data() + 8, end.frame.data() + end.frame.size());
    if (!success) {
        LogFailedCall(call, "no valid reply");
        return FailureReply(kHostErrorUnknown);
    }
    if (file != nullptr && end.file) {
        // Read by this process after the call: only a file with an end.
        if (const std::optional<std::string> refused = RefusedHandedFile(end.file.Get())) {
            LogFailedCall(call, "it handed back " + *refused + ", not a file to read");
            return FailureReply(kHostErrorUnknown);
        }
        *file = std::move(end.file);
    }
    // The frame is moved and its first 8 bytes cut off in place, which saves a second copy of a
    // large reply. end.frame no longer holds the reply afterwards, so ReportOf and Cause have to
    // be asked before this.
    CallReply reply{std::move(end.frame), *success};
    reply.text.erase(0, 8);
    return reply;
}

}  // namespace refhost
