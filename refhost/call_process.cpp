// The contained call. The parent forks, waits for one reply on a socket pair
// and reaps the child; it never changes its own identity, so nothing of one
// call's identity can reach the next. The child sets its limits, takes the
// login user's identity for good unless the method may regain root, runs the
// call through the registry and sends the reply back, then ends with _exit:
// nothing of the parent's (stdio buffers, atexit handlers, static
// destructors) runs twice.
#include "call_process.h"

#include "api_registry.h"
#include "host_config.h"
#include "json_input.h"
#include "json_output.h"

#include "host/webapi.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace refhost {

namespace {

UniqueFd* gPassedFile = nullptr;

// Exit statuses of a call process that could not answer; a call that
// answered exits with 0.
const int kExitNoLimits = 120;
const int kExitNoIdentity = 121;
const int kExitAddressSpace = 122;
const int kExitNotSent = 123;
const int kExitOrphaned = 124;

// More than any honest reply; a call process cannot make the parent hold
// more.
const std::size_t kMaxReplyBytes = 64u << 20;

const uid_t kKeepUid = static_cast<uid_t>(-1);

Json::Value FailureReply(int code)
{
    Json::Value reply(Json::objectValue);
    reply["success"] = false;
    reply["error"]["code"] = code;
    return reply;
}

double Now()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::vector<gid_t> CurrentGroups()
{
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count > 0 && getgroups(count, groups.data()) < 0) {
        groups.clear();
    }
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    return groups;
}

// ---- in the call process ----------------------------------------------------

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

bool SetLimit(int resource, rlim_t soft, rlim_t hard)
{
    const rlimit limit{soft, hard};
    return setrlimit(resource, &limit) == 0;
}

bool ApplyLimits(const CallLimits& limits)
{
    // The soft limit sends SIGXCPU; a call that catches it is killed a
    // second later.
    if (!SetLimit(RLIMIT_CPU, limits.cpuSeconds, limits.cpuSeconds + 1)) {
        return false;
    }
    const rlim_t core = limits.coreDumps ? RLIM_INFINITY : 0;
    if (!SetLimit(RLIMIT_CORE, core, core)) {
        return false;
    }
    if (!kAddressSpaceLimitLifted) {
        const rlim_t bytes = static_cast<rlim_t>(limits.addressSpaceMiB) << 20;
        if (!SetLimit(RLIMIT_AS, bytes, bytes)) {
            return false;
        }
    }
    return true;
}

// Real, effective and saved ids all the user's, and the user's groups.
bool HasExactIdentity(uid_t uid, gid_t gid, const std::vector<gid_t>& groups)
{
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    return getresuid(&ruid, &euid, &suid) == 0 && getresgid(&rgid, &egid, &sgid) == 0 &&
           ruid == uid && euid == uid && suid == uid && rgid == gid && egid == gid &&
           sgid == gid && CurrentGroups() == groups;
}

// Takes the user's identity for good: no id is left from which root could be
// regained. A host that does not run as root can take only its own account's
// ids and keeps the groups it has.
bool TakeIdentity(const UserConfig& user)
{
    std::vector<gid_t> groups = UserGroups(user);
    if (geteuid() != 0) {
        (void)setresuid(kKeepUid, 0, kKeepUid);
    }
    if (geteuid() == 0) {
        if (setgroups(groups.size(), groups.data()) != 0) {
            return false;
        }
    } else {
        groups = CurrentGroups();
    }
    if (setresgid(user.gid, user.gid, user.gid) != 0 ||
        setresuid(user.uid, user.uid, user.uid) != 0) {
        return false;
    }
    return HasExactIdentity(user.uid, user.gid, groups);
}

void AddressSpaceExhausted()
{
    _exit(kExitAddressSpace);
}

bool SendAll(int socket, const std::string& text, int fd)
{
    std::size_t sent = 0;
    bool fdPending = fd >= 0;
    // At least one message, so that a descriptor travels even with an empty
    // text.
    do {
        iovec part{const_cast<char*>(text.data() + sent), text.size() - sent};
        char empty = 0;
        if (part.iov_len == 0) {
            part = iovec{&empty, 1};
        }
        msghdr message {};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (fdPending) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
        }
        const ssize_t n = sendmsg(socket, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        fdPending = false;
        if (part.iov_base != &empty) {
            sent += static_cast<std::size_t>(n);
        } else {
            break;
        }
    } while (sent < text.size());
    return true;
}

[[noreturn]] void ServeInCallProcess(const CallRequest& call, int replySocket, pid_t parent)
{
    const HostConfig& config = CurrentHostConfig();
    ResetSignals();
    // A group of its own, so that the parent can end whatever the call
    // started along with it.
    (void)setpgid(0, 0);
    if (!ApplyLimits(config.callLimits)) {
        _exit(kExitNoLimits);
    }
    if (!config.MayRegainRoot(call.api, call.version, call.method)) {
        const UserConfig* user = config.FindUser(call.user);
        if (user == nullptr || !TakeIdentity(*user)) {
            _exit(kExitNoIdentity);
        }
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        _exit(kExitNoIdentity);
    }
    // Set after the identity change, which clears it; a call whose parent
    // is gone has no one to answer.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != parent) {
        _exit(kExitOrphaned);
    }
    std::set_new_handler(AddressSpaceExhausted);

    UniqueFd file;
    const std::string text = WriteJson(RunCallInProcess(call, &file));
    _exit(SendAll(replySocket, text, file.Get()) ? 0 : kExitNotSent);
}

// ---- in the parent ----------------------------------------------------------

struct CallEnd {
    std::string text;
    UniqueFd file;
    bool timedOut = false;
    bool tooLarge = false;
    int status = 0;
    rusage usage {};
};

// Reads what arrives; false at the end of the stream or on an error.
bool ReadSome(int socket, CallEnd& end)
{
    char buffer[65536];
    iovec part{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0) {
        return errno == EINTR || errno == EAGAIN;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            // The first one is the call's; any other is closed.
            if (!end.file) {
                end.file.Reset(fd);
            } else {
                ::close(fd);
            }
        }
    }
    if (n == 0) {
        return false;
    }
    if (end.text.size() + static_cast<std::size_t>(n) > kMaxReplyBytes) {
        end.tooLarge = true;
        return false;
    }
    end.text.append(buffer, static_cast<std::size_t>(n));
    return true;
}

bool HasEnded(pid_t pid)
{
    siginfo_t info {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Collects the reply until the call process has ended or the wall-clock
// limit is reached, then ends whatever is left of its process group and
// reaps it.
CallEnd AwaitCall(pid_t pid, UniqueFd socket, double wallSeconds)
{
    CallEnd end;
    const double deadline = Now() + wallSeconds;
    UniqueFd exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    while (true) {
        pollfd fds[2] = {{socket.Get(), POLLIN, 0}, {exited.Get(), POLLIN, 0}};
        const double left = deadline - Now();
        if (left <= 0) {
            end.timedOut = true;
            break;
        }
        // Without a process descriptor, look again now and then.
        const int wait = exited ? static_cast<int>(std::ceil(left * 1000)) : 10;
        const int ready = poll(fds, 2, std::min(wait, static_cast<int>(std::ceil(left * 1000))));
        if (ready < 0 && errno != EINTR) {
            end.timedOut = true;
            break;
        }
        if (socket && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            !ReadSome(socket.Get(), end)) {
            socket.Reset();
            if (end.tooLarge) {
                break;
            }
        }
        if (exited ? (fds[1].revents & POLLIN) != 0 : HasEnded(pid)) {
            // What the call wrote before it ended is still in the socket.
            while (socket && ReadSome(socket.Get(), end) && !end.tooLarge) {
            }
            break;
        }
    }
    // The call process is a zombie at most, so its group id is still its own.
    (void)kill(-pid, SIGKILL);
    (void)kill(pid, SIGKILL);
    while (wait4(pid, &end.status, 0, &end.usage) < 0 && errno == EINTR) {
    }
    return end;
}

double CpuSeconds(const rusage& usage)
{
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The reply document the call sent, checked for shape; null when there is
// none.
Json::Value ReadReply(const std::string& text)
{
    Json::Value reply;
    std::string errors;
    bool parsed = false;
    try {
        parsed = ParseStrictJson(text, reply, errors);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed || !reply.isObject() || !reply["success"].isBool()) {
        return Json::Value();
    }
    if (reply["success"].asBool()) {
        return reply.isMember("data") ? reply : Json::Value();
    }
    const Json::Value& error = reply["error"];
    if (!error.isObject() || !error["code"].isInt() || error["code"].asInt() == 0) {
        return Json::Value();
    }
    return reply;
}

// Why a call process gave no answer, for the log.
std::string Cause(const CallEnd& end, const CallLimits& limits)
{
    if (end.tooLarge) {
        return "reply larger than " + std::to_string(kMaxReplyBytes) + " bytes";
    }
    if (end.timedOut) {
        return "wall-clock limit of " + std::to_string(limits.wallSeconds) + " s";
    }
    if (WIFSIGNALED(end.status)) {
        const int signal = WTERMSIG(end.status);
        if (signal == SIGXCPU ||
            (signal == SIGKILL && CpuSeconds(end.usage) >= static_cast<double>(limits.cpuSeconds))) {
            return "CPU time limit of " + std::to_string(limits.cpuSeconds) + " s";
        }
        return "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    }
    switch (WEXITSTATUS(end.status)) {
    case kExitNoLimits:
        return "cannot set the call's limits";
    case kExitNoIdentity:
        return "cannot take the user's identity";
    case kExitAddressSpace:
        return "address-space limit of " + std::to_string(limits.addressSpaceMiB) + " MiB";
    case kExitNotSent:
        return "cannot send the reply";
    case kExitOrphaned:
        return "the caller was gone";
    default:
        break;
    }
    return "exited with status " + std::to_string(WEXITSTATUS(end.status)) + " without an answer";
}

void LogFailedCall(const CallRequest& call, const std::string& cause)
{
    syslog(LOG_ERR, "%s:%d Call %s %d %s for user %s gave no answer: %s", __FILE_NAME__, __LINE__,
           call.api.c_str(), call.version, call.method.c_str(), call.user.c_str(), cause.c_str());
}

}  // namespace

void PassFileToCaller(int fd)
{
    if (gPassedFile != nullptr) {
        gPassedFile->Reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    }
}

Json::Value RunContainedCall(const CallRequest& call, UniqueFd* file)
{
    if (file != nullptr) {
        file->Reset();
    }
    if (!call.params.isNull() && !call.params.isObject()) {
        throw std::invalid_argument("the parameters of a call must be a JSON object");
    }
    // A call the registry would refuse runs nothing of a module's: it is
    // answered here, without a process.
    if (!IsApiRegistered(call.api, call.version, call.method)) {
        return RunCallInProcess(call, file);
    }
    const HostConfig& config = CurrentHostConfig();
    const CallLimits limits = config.callLimits;
    // Looked up here, once per user, rather than anew in every call process.
    if (const UserConfig* user = config.FindUser(call.user)) {
        (void)UserGroups(*user);
    }

    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        LogFailedCall(call, std::string("cannot make the reply socket: ") + std::strerror(errno));
        return FailureReply(kHostErrorUnknown);
    }
    UniqueFd parentEnd(sockets[0]);
    UniqueFd childEnd(sockets[1]);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        LogFailedCall(call, std::string("cannot fork: ") + std::strerror(errno));
        return FailureReply(kHostErrorUnknown);
    }
    if (pid == 0) {
        parentEnd.Reset();
        ServeInCallProcess(call, childEnd.Get(), parent);
    }
    childEnd.Reset();

    CallEnd end = AwaitCall(pid, std::move(parentEnd), limits.wallSeconds);
    const bool answered = !end.timedOut && !end.tooLarge && WIFEXITED(end.status) &&
                          WEXITSTATUS(end.status) == 0 && !end.text.empty();
    if (!answered) {
        LogFailedCall(call, Cause(end, limits));
        return FailureReply(kHostErrorUnknown);
    }
    Json::Value reply = ReadReply(end.text);
    if (reply.isNull()) {
        LogFailedCall(call, "no valid reply");
        return FailureReply(kHostErrorUnknown);
    }
    if (file != nullptr) {
        *file = std::move(end.file);
    }
    return reply;
}

Json::Value RunCallInProcess(const CallRequest& call, UniqueFd* file)
{
    gPassedFile = file;
    VORNA::APIRequest request(call.params, call.user, call.sessionId);
    VORNA::APIResponse response;
    DispatchApi(call.api, call.version, call.method, request, response);
    gPassedFile = nullptr;
    return std::move(response).ToReply();
}

}  // namespace refhost
