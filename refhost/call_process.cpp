// The contained call. The parent forks and waits for one reply on a socket
// pair; it never changes its own identity, so nothing of one call's identity
// can reach the next. A call process sets its limits, takes the login user's
// identity for good unless the method may regain root, runs the call through
// the registry and sends the reply back. It ends with _exit: nothing of the
// parent's (stdio buffers, atexit handlers, static destructors) runs twice.
//
// A method that may regain root gets a call process of its own for every
// call. Every other method is served by the user's call process, which is
// forked once and then serves that user's calls one after another: a fork
// costs a multiple of an "info" call, since the new process must fault in
// every page of code it runs. After each call the parent reads the process's
// ids, groups and no-new-privileges flag from /proc and replaces the process
// unless they are exactly as they were made; a process that dies, runs over
// a limit or was forked before the configuration or the loaded modules
// changed is replaced too.
//
// Messages on the socket are framed: eight bytes of length, then JSON text.
#include "call_process.h"

#include "api_registry.h"
#include "host_config.h"
#include "identity.h"
#include "json_input.h"
#include "json_output.h"
#include "reply_check.h"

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
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace refhost {

namespace {

UniqueFd* gPassedFile = nullptr;

// A call process holds no descriptor of another user's call process: it
// could otherwise send that process calls.
void ForgetUserCallProcesses();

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

CallReply FailureReply(int code)
{
    return CallReply{"{\"success\":false,\"error\":{\"code\":" + std::to_string(code) + "}}", false};
}

double Now()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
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

// The soft CPU limit sends SIGXCPU.
bool ApplyLimits(const CallLimits& limits, rlim_t cpuHardLimit)
{
    if (!SetLimit(RLIMIT_CPU, limits.cpuSeconds, cpuHardLimit)) {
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

std::string Frame(const std::string& text)
{
    std::string frame(8, '\0');
    const unsigned long long length = text.size();
    for (int i = 0; i < 8; ++i) {
        frame[static_cast<std::size_t>(i)] = static_cast<char>((length >> (56 - 8 * i)) & 0xff);
    }
    return frame + text;
}

// The length a frame's first eight bytes announce.
unsigned long long FrameLength(const std::string& frame)
{
    unsigned long long length = 0;
    for (int i = 0; i < 8; ++i) {
        length = (length << 8) | static_cast<unsigned char>(frame[static_cast<std::size_t>(i)]);
    }
    return length;
}

// Sends frame, with descriptor fd (when valid) on its first part.
bool SendAll(int socket, const std::string& frame, int fd)
{
    std::size_t sent = 0;
    bool fdPending = fd >= 0;
    while (sent < frame.size()) {
        iovec part{const_cast<char*>(frame.data() + sent), frame.size() - sent};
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
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one whole frame's text; false at the end of the stream.
bool ReceiveFrame(int socket, std::string& text)
{
    std::string frame;
    char buffer[65536];
    while (frame.size() < 8 || frame.size() < 8 + FrameLength(frame)) {
        if (frame.size() >= 8 && FrameLength(frame) > kMaxReplyBytes) {
            return false;
        }
        const ssize_t n = read(socket, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        frame.append(buffer, static_cast<std::size_t>(n));
    }
    text = frame.substr(8);
    return true;
}

// Everything a call process does before it serves: limits, its own process
// group (so that the parent can end whatever a call started along with it),
// the user's identity for good when user is given, no new privileges, and
// an end together with the parent.
void PrepareCallProcess(const CallLimits& limits, rlim_t cpuHardLimit, bool drop,
                        const UserConfig* user, pid_t parent)
{
    ForgetUserCallProcesses();
    ResetSignals();
    (void)setpgid(0, 0);
    if (!ApplyLimits(limits, cpuHardLimit)) {
        _exit(kExitNoLimits);
    }
    if (drop && (user == nullptr || !TakeIdentity(*user))) {
        _exit(kExitNoIdentity);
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
}

// Runs the call through the registry into response.
void Dispatch(const CallRequest& call, UniqueFd* file, VORNA::APIResponse& response)
{
    gPassedFile = file;
    VORNA::APIRequest request(call.params, call.user, call.sessionId);
    DispatchApi(call.api, call.version, call.method, request, response);
    gPassedFile = nullptr;
}

// The reply is written straight from the response, without a reply
// document in between; a module's result is written as it is handed over,
// without the response's copy of it.
std::string RunToFrame(const CallRequest& call, UniqueFd& file)
{
    VORNA::APIResponse response;
    std::string written;
    response.WriteSuccessInto(&written);
    Dispatch(call, &file, response);
    if (!response.IsSuccess() || written.empty()) {
        written = WriteReply(response);
    }
    return Frame(written);
}

// A call process for one call: it answers and ends.
[[noreturn]] void ServeOneCall(const CallRequest& call, bool drop, int socket, pid_t parent)
{
    const HostConfig& config = CurrentHostConfig();
    // A call that catches SIGXCPU is killed a second later.
    PrepareCallProcess(config.callLimits, config.callLimits.cpuSeconds + 1, drop,
                       config.FindUser(call.user), parent);
    UniqueFd file;
    const std::string frame = RunToFrame(call, file);
    _exit(SendAll(socket, frame, file.Get()) ? 0 : kExitNotSent);
}

double CpuSecondsUsed()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The call as the user's call process reads it, written member by member:
// the parameters are not copied into a request document first.
std::string EncodeCall(const CallRequest& call)
{
    std::string text = "{\"api\":" + WriteJson(call.api);
    text += ",\"version\":" + std::to_string(call.version);
    text += ",\"method\":" + WriteJson(call.method);
    text += ",\"params\":" + WriteJson(call.params);
    text += ",\"user\":" + WriteJson(call.user);
    text += ",\"session\":" + WriteJson(call.sessionId);
    text += '}';
    return text;
}

bool DecodeCall(const std::string& text, CallRequest& call)
{
    Json::Value request;
    std::string errors;
    if (!ParseStrictJson(text, request, errors) || !request.isObject()) {
        return false;
    }
    call.api = request["api"].asString();
    call.version = request["version"].asInt();
    call.method = request["method"].asString();
    call.params = std::move(request["params"]);
    call.user = request["user"].asString();
    call.sessionId = request["session"].asString();
    return true;
}

// The user's call process: serves one call after another until the parent
// closes the socket. The CPU limit is moved before each call, to what the
// process has used so far plus the call's allowance.
[[noreturn]] void ServeUserCalls(const UserConfig& user, int socket, pid_t parent)
{
    const CallLimits& limits = CurrentHostConfig().callLimits;
    PrepareCallProcess(limits, RLIM_INFINITY, true, &user, parent);
    std::string text;
    while (ReceiveFrame(socket, text)) {
        CallRequest call;
        if (!DecodeCall(text, call)) {
            _exit(kExitNotSent);
        }
        // Set before every call, even when the sum is the same: the call
        // before may have moved it.
        const rlim_t soft = static_cast<rlim_t>(std::ceil(CpuSecondsUsed())) + limits.cpuSeconds;
        if (!SetLimit(RLIMIT_CPU, soft, RLIM_INFINITY)) {
            _exit(kExitNoLimits);
        }
        UniqueFd file;
        const std::string frame = RunToFrame(call, file);
        if (!SendAll(socket, frame, file.Get())) {
            _exit(kExitNotSent);
        }
    }
    _exit(0);
}

// ---- in the parent ----------------------------------------------------------

struct CallEnd {
    std::string frame;
    UniqueFd file;
    bool timedOut = false;
    bool tooLarge = false;
    bool ended = false;  // the call process has ended (and was reaped)
    int status = 0;
    rusage usage {};

    bool HasWholeFrame() const { return frame.size() >= 8 && frame.size() == 8 + FrameLength(frame); }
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
    end.frame.append(buffer, static_cast<std::size_t>(n));
    if (end.frame.size() > 8 + kMaxReplyBytes ||
        (end.frame.size() >= 8 && FrameLength(end.frame) > kMaxReplyBytes)) {
        end.tooLarge = true;
        return false;
    }
    return true;
}

bool HasEnded(pid_t pid)
{
    siginfo_t info {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Ends the call process with its whole group, and reaps it.
void EndCallProcess(pid_t pid, CallEnd& end)
{
    // Not yet reaped, so the group id is still its own.
    (void)kill(-pid, SIGKILL);
    (void)kill(pid, SIGKILL);
    while (wait4(pid, &end.status, 0, &end.usage) < 0 && errno == EINTR) {
    }
    end.ended = true;
}

// Collects one reply frame within the wall-clock limit. A call process
// that serves one call is awaited until it ends; the user's call process
// only until its frame is whole. Whatever ends, runs over the limit or
// sends too much is ended and reaped.
CallEnd AwaitReply(pid_t pid, int pidFd, int socket, double wallSeconds, bool untilEnd)
{
    CallEnd end;
    const double deadline = Now() + wallSeconds;
    bool open = true;
    while (true) {
        if (!untilEnd && end.HasWholeFrame()) {
            return end;
        }
        pollfd fds[2] = {{open ? socket : -1, POLLIN, 0}, {pidFd, POLLIN, 0}};
        const double left = deadline - Now();
        if (left <= 0) {
            end.timedOut = true;
            break;
        }
        // Without a process descriptor, look again now and then.
        const int leftMs = static_cast<int>(std::ceil(left * 1000));
        const int ready = poll(fds, 2, pidFd >= 0 ? leftMs : std::min(leftMs, 10));
        if (ready < 0 && errno != EINTR) {
            end.timedOut = true;
            break;
        }
        if (open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !ReadSome(socket, end)) {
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
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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

// The answer of a call from the end it came to: its reply, or 100 with one
// log line. The reply's text is checked in one pass and passed on as it is.
CallReply Answer(const CallRequest& call, CallEnd& end, const CallLimits& limits, UniqueFd* file)
{
    const bool whole = !end.timedOut && !end.tooLarge && end.HasWholeFrame() &&
                       (!end.ended || (WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0));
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
    if (file != nullptr) {
        *file = std::move(end.file);
    }
    CallReply reply{std::move(end.frame), *success};
    reply.text.erase(0, 8);
    return reply;
}

// A call process for the one call, with the user's identity for good when
// drop is set.
// Forks a call process joined to this one by a socket pair. The child runs
// serve with its end of the pair and the parent's pid, and never comes back;
// the parent gets the child's pid with its own end in parentEnd, or -1
// (logged, naming the socket's purpose) when either step fails.
template <typename Serve>
pid_t ForkCallProcess(const CallRequest& call, const char* purpose, UniqueFd& parentEnd,
                      Serve serve)
{
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        LogFailedCall(call, std::string("cannot make the ") + purpose +
                                " socket: " + std::strerror(errno));
        return -1;
    }
    parentEnd.Reset(sockets[0]);
    UniqueFd childEnd(sockets[1]);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        LogFailedCall(call, std::string("cannot fork: ") + std::strerror(errno));
        parentEnd.Reset();
        return -1;
    }
    if (pid == 0) {
        parentEnd.Reset();
        serve(childEnd.Get(), parent);
    }
    return pid;
}

CallReply RunInOwnProcess(const CallRequest& call, bool drop, UniqueFd* file)
{
    const CallLimits limits = CurrentHostConfig().callLimits;
    UniqueFd parentEnd;
    const pid_t pid = ForkCallProcess(call, "reply", parentEnd, [&](int socket, pid_t parent) {
        ServeOneCall(call, drop, socket, parent);
    });
    if (pid < 0) {
        return FailureReply(kHostErrorUnknown);
    }
    const UniqueFd pidFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    CallEnd end = AwaitReply(pid, pidFd.Get(), parentEnd.Get(), limits.wallSeconds, true);
    return Answer(call, end, limits, file);
}

// ---- the users' call processes ----------------------------------------------

struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // sorted
};

// The numbers after "key:" on their line of a /proc status text.
std::vector<unsigned long> StatusNumbers(const std::string& status, const char* key)
{
    std::vector<unsigned long> numbers;
    const std::string::size_type at = status.find(std::string("\n") + key + ":");
    if (at == std::string::npos) {
        return numbers;
    }
    const char* p = status.c_str() + at + std::strlen(key) + 2;
    while (*p != '\n' && *p != '\0') {
        char* end = nullptr;
        const unsigned long number = std::strtoul(p, &end, 10);
        if (end == p) {
            ++p;
            continue;
        }
        numbers.push_back(number);
        p = end;
    }
    return numbers;
}

// The process's /proc status file, opened once when it is forked and read
// anew after every call: the kernel writes the text afresh for every read
// from its start. The process is not reaped while the file is open, so its
// pid cannot name another process.
UniqueFd OpenStatus(pid_t pid)
{
    return UniqueFd(open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC));
}

// What the status file tells of its process now: true when its real,
// effective, saved and file-system ids are all expected's, its groups are
// expected's and it has no new privileges.
bool HasCredentials(int statusFd, const Credentials& expected)
{
    std::string status = "\n";
    char buffer[8192];
    for (ssize_t n = 0; statusFd >= 0 &&
                        (n = pread(statusFd, buffer, sizeof buffer, static_cast<off_t>(status.size() - 1))) > 0;) {
        status.append(buffer, static_cast<std::size_t>(n));
    }
    const std::vector<unsigned long> uids = StatusNumbers(status, "Uid");
    const std::vector<unsigned long> gids = StatusNumbers(status, "Gid");
    const std::vector<unsigned long> flag = StatusNumbers(status, "NoNewPrivs");
    std::vector<unsigned long> groups = StatusNumbers(status, "Groups");
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    const std::vector<unsigned long> expectedGroups(expected.groups.begin(), expected.groups.end());
    return uids == std::vector<unsigned long>(4, expected.uid) &&
           gids == std::vector<unsigned long>(4, expected.gid) && groups == expectedGroups &&
           flag == std::vector<unsigned long>{1};
}

class UserCallProcess {
public:
    UserCallProcess(pid_t pid, UniqueFd socket, UniqueFd pidFd, Credentials credentials)
        : pid_(pid), socket_(std::move(socket)), pidFd_(std::move(pidFd)), status_(OpenStatus(pid)),
          credentials_(std::move(credentials)), configGeneration_(HostConfigGeneration()),
          registryGeneration_(RegistryGeneration())
    {
    }
    ~UserCallProcess()
    {
        // Only the process that forked it ends it: a child of the caller
        // that runs static destructors on its way out must leave it alone.
        if (pid_ > 0 && getpid() == owner_) {
            CallEnd end;
            socket_.Reset();
            EndCallProcess(pid_, end);
        }
    }
    UserCallProcess(const UserCallProcess&) = delete;
    UserCallProcess& operator=(const UserCallProcess&) = delete;

    // Made for the configuration and the modules of this moment.
    bool IsCurrent() const
    {
        return configGeneration_ == HostConfigGeneration() &&
               registryGeneration_ == RegistryGeneration() && !HasEnded(pid_);
    }

    // Serves one call. Afterwards alive() tells whether the process may
    // serve another.
    CallReply Call(const CallRequest& call, const CallLimits& limits, UniqueFd* file)
    {
        if (!SendAll(socket_.Get(), Frame(EncodeCall(call)), -1)) {
            CallEnd end;
            EndCallProcess(pid_, end);
            pid_ = -1;
            LogFailedCall(call, Cause(end, limits));
            return FailureReply(kHostErrorUnknown);
        }
        CallEnd end = AwaitReply(pid_, pidFd_.Get(), socket_.Get(), limits.wallSeconds, false);
        if (end.ended) {
            pid_ = -1;
        } else if (!HasCredentials(status_.Get(), credentials_)) {
            EndCallProcess(pid_, end);
            pid_ = -1;
            LogFailedCall(call, "the call process's identity changed");
            return FailureReply(kHostErrorUnknown);
        }
        return Answer(call, end, limits, file);
    }

    bool alive() const { return pid_ > 0; }

    // In a forked child: lets go of the process without ending it.
    void Forget()
    {
        socket_.Reset();
        pidFd_.Reset();
        status_.Reset();
        pid_ = -1;
    }

private:
    pid_t pid_;
    pid_t owner_ = getpid();
    UniqueFd socket_;
    UniqueFd pidFd_;
    UniqueFd status_;
    Credentials credentials_;
    unsigned long long configGeneration_;
    unsigned long long registryGeneration_;
};

std::map<std::string, std::unique_ptr<UserCallProcess>> gUserCallProcesses;

void ForgetUserCallProcesses()
{
    for (auto& entry : gUserCallProcesses) {
        if (entry.second) {
            entry.second->Forget();
        }
    }
}

// Forks the user's call process; null (logged) when that fails.
std::unique_ptr<UserCallProcess> StartUserCallProcess(const CallRequest& call, const UserConfig& user)
{
    Credentials credentials;
    credentials.uid = user.uid;
    credentials.gid = user.gid;
    uid_t ruid = 0, euid = 0, suid = 0;
    getresuid(&ruid, &euid, &suid);
    // Only a host that can regain root sets the user's groups.
    credentials.groups = euid == 0 || suid == 0 ? UserGroups(user) : CurrentGroups();

    UniqueFd parentEnd;
    const pid_t pid = ForkCallProcess(call, "call", parentEnd, [&](int socket, pid_t parent) {
        ServeUserCalls(user, socket, parent);
    });
    if (pid < 0) {
        return nullptr;
    }
    UniqueFd pidFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    return std::make_unique<UserCallProcess>(pid, std::move(parentEnd), std::move(pidFd),
                                             std::move(credentials));
}

}  // namespace

void PassFileToCaller(int fd)
{
    if (gPassedFile != nullptr) {
        gPassedFile->Reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    }
}

CallReply ServeContainedCall(const CallRequest& call, UniqueFd* file)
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
        VORNA::APIResponse response;
        Dispatch(call, file, response);
        return CallReply{WriteReply(response), response.IsSuccess()};
    }
    const HostConfig& config = CurrentHostConfig();
    const UserConfig* user = config.FindUser(call.user);
    if (config.MayRegainRoot(call.api, call.version, call.method)) {
        // Looked up here once (and kept), so that the call processes forked
        // for the user's later calls have the groups already.
        if (user != nullptr) {
            (void)UserGroups(*user);
        }
        return RunInOwnProcess(call, false, file);
    }
    if (user == nullptr || !config.keepCallProcesses) {
        // An unknown user is refused by a process of its own, which cannot
        // take an identity.
        return RunInOwnProcess(call, true, file);
    }

    std::unique_ptr<UserCallProcess>& process = gUserCallProcesses[call.user];
    if (process && !process->IsCurrent()) {
        process.reset();
    }
    if (!process) {
        process = StartUserCallProcess(call, *user);
        if (!process) {
            return FailureReply(kHostErrorUnknown);
        }
    }
    CallReply reply = process->Call(call, config.callLimits, file);
    if (!process->alive()) {
        process.reset();
    }
    return reply;
}

Json::Value RunContainedCall(const CallRequest& call, UniqueFd* file)
{
    const CallReply reply = ServeContainedCall(call, file);
    Json::Value document;
    std::string errors;
    if (!ParseStrictJson(reply.text, document, errors)) {
        document = Json::Value(Json::objectValue);
        document["success"] = false;
        document["error"]["code"] = kHostErrorUnknown;
    }
    return document;
}

void EndUserCallProcesses()
{
    gUserCallProcesses.clear();
}

Json::Value RunCallInProcess(const CallRequest& call, UniqueFd* file)
{
    VORNA::APIResponse response;
    Dispatch(call, file, response);
    return std::move(response).ToReply();
}

}  // namespace refhost
