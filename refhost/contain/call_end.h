// How a call process's call came to an end, seen from the parent: waiting
// for the reply within the wall-clock limit, ending and reaping the
// process, naming the cause of an end without an answer for the log, and
// the answer the caller gets.
#pragma once

#include "refhost/config/host_config.h"
#include "refhost/contain/call_encoding.h"
#include "refhost/contain/channel.h"
#include "refhost/contain/dispatch.h"
#include "refhost/unique_fd.h"

#include <json/value.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace refhost {

struct CallEnd : ReceivedFrame {
    bool timedOut = false;
    bool ended = false;  // the call process has ended (and was reaped)
    int status = 0;      // its wait status, once ended
    rusage usage {};     // what it used, once ended
};

// Whether the process has ended; it is left to be reaped.
bool HasEnded(pid_t pid);

// Ends the call process with its whole process group and its control group
// (call_cgroup.h), and reaps it into end.
void EndCallProcess(pid_t pid, CallEnd& end);

// Collects one reply frame from socket within wallSeconds, and returns as
// soon as it is whole, the process left running. pidFd is the process's
// descriptor, or -1 where the kernel has none (the process is then looked
// at now and then). Whatever ends before its frame is whole, runs over the
// limit or sends too much is ended and reaped.
CallEnd AwaitReply(pid_t pid, int pidFd, int socket, double wallSeconds);

// The user and system CPU seconds of usage.
double CpuSeconds(const rusage& usage);

// The failure report the process sent in place of a reply, if it sent one.
std::optional<FailureReport> ReportOf(const CallEnd& end);

// Why a call process gave no answer, for the log: what it reported, or what
// its end tells.
std::string Cause(const CallEnd& end, const CallLimits& limits);

// The one log line of a call that gave no answer:
// "FILE:LINE Call API VERSION METHOD for user USER gave no answer: CAUSE".
void LogFailedCall(const CallRequest& call, const std::string& cause);

// The answer of a call from the end it came to: its whole reply, however
// the process ended after it (with the
// descriptor it handed over into file, when given), its text checked in one
// pass (reply_check.h) and passed on as it is; or the host's error 100 with
// one log line, also when file is given and the descriptor is not one to
// read (handed_file.h).
CallReply Answer(const CallRequest& call, CallEnd& end, const CallLimits& limits, UniqueFd* file);

}  // namespace refhost
