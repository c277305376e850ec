#include "refhost/contain/call_factory.h"

#include "refhost/config/host_config.h"
#include "refhost/contain/call_cgroup.h"
#include "refhost/contain/call_end.h"
#include "refhost/contain/channel.h"
#include "refhost/contain/process_filter.h"
#include "refhost/log_line.h"
#include "refhost/text/json_input.h"
#include "refhost/text/json_output.h"

#include <json/value.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace refhost {

namespace {

// How long the serving process waits for the factory to start (it loads
// the modules) and to answer.
const int kSetupMs = 30000;
const int kAnswerMs = 5000;

// A request is the plan as a JSON object: {"use":U,"ready_bytes":BYTES,
// "user":USER,"code":[BEGIN,END,...]}, U the number of the CallProcessUse,
// the code's ranges as their addresses, two numbers each. The
// answer is {"pid":PID}, or {"errno":N} when the fork failed; the factory
// says {"ready":true} once it has taken its setup in.
std::string EncodePlan(const CallProcessPlan& plan)
{
    Json::Value text(Json::objectValue);
    text["use"] = static_cast<int>(plan.use);
    text["ready_bytes"] = static_cast<Json::UInt64>(plan.readyBytes);
    text["user"] = plan.user;
    Json::Value& code = text["code"];
    code = Json::Value(Json::arrayValue);
    for (const AddressRange& range : plan.code) {
        code.append(static_cast<Json::UInt64>(range.begin));
        code.append(static_cast<Json::UInt64>(range.end));
    }
    return WriteJson(text);
}

// The JSON object of a frame's text; null when it is none.
Json::Value FrameObject(const std::string& frame)
{
    Json::Value value;
    std::string errors;
    if (frame.size() < 8 || !ParseStrictJson(frame.data() + 8, frame.data() + frame.size(), value, errors) ||
        !value.isObject()) {
        return Json::Value();
    }
    return value;
}

std::optional<CallProcessPlan> DecodePlan(const Json::Value& text)
{
    const Json::Value& use = text["use"];
    const Json::Value& bytes = text["ready_bytes"];
    const Json::Value& code = text["code"];
    if (!use.isInt() || use.asInt() < 0 || use.asInt() > static_cast<int>(CallProcessUse::KeptForUser) ||
        !bytes.isUInt64() || !text["user"].isString() || !code.isArray() || code.size() % 2 != 0) {
        return std::nullopt;
    }
    CallProcessPlan plan;
    plan.use = static_cast<CallProcessUse>(use.asInt());
    plan.readyBytes = static_cast<std::size_t>(bytes.asUInt64());
    plan.user = text["user"].asString();
    for (Json::ArrayIndex i = 0; i < code.size(); i += 2) {
        if (!code[i].isUInt64() || !code[i + 1].isUInt64() || code[i].asUInt64() >= code[i + 1].asUInt64()) {
            return std::nullopt;
        }
        plan.code.push_back({static_cast<std::uintptr_t>(code[i].asUInt64()),
                             static_cast<std::uintptr_t>(code[i + 1].asUInt64())});
    }
    return plan;
}

// Waits up to ms for one whole frame (and a descriptor with it) on socket.
bool AwaitFrame(int socket, ReceivedFrame& received, int ms)
{
    while (!IsWholeFrame(received.frame)) {
        pollfd ready{socket, POLLIN, 0};
        const int n = poll(&ready, 1, ms);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || !ReadSome(socket, received)) {
            return false;
        }
    }
    return true;
}

}  // namespace


CallFactory::CallFactory(CallFactoryStart start) : start_(std::move(start)) {}

CallFactory::~CallFactory()
{
    Stop();
}

bool CallFactory::Start()
{
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        LOG_LINE(LOG_ERR, "cannot make the call process factory's socket: %s",
                 std::strerror(errno));
        return false;
    }
    UniqueFd ours(sockets[0]);
    UniqueFd theirs(sockets[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(start_.name.empty() ? start_.program.c_str()
                                                         : start_.name.c_str()));
    for (const std::string& argument : start_.arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        LOG_LINE(LOG_ERR, "cannot fork the call process factory: %s", std::strerror(errno));
        return false;
    }
    if (pid == 0) {
        // Nothing of this process but the channel goes along.
        // dup2 leaves close-on-exec set when the two are the same.
        if (theirs.Get() == kCallFactoryChannel
                ? fcntl(kCallFactoryChannel, F_SETFD, 0) != 0
                : dup2(theirs.Get(), kCallFactoryChannel) != kCallFactoryChannel) {
            _exit(127);
        }
        (void)close_range(kCallFactoryChannel + 1, ~0u, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        execv(start_.program.c_str(), argv.data());
        _exit(127);
    }
    theirs.Reset();
    // It is ready when it says so, with the configuration and the
    // modules taken in; nothing is sent before, so that no request
    // arrives with the setup.
    ReceivedFrame ready;
    if (!SendFrame(ours.Get(), Frame(start_.setup), -1) ||
        !AwaitFrame(ours.Get(), ready, kSetupMs) || !FrameObject(ready.frame)["ready"].asBool()) {
        LOG_LINE(LOG_ERR, "the call process factory did not start");
        End(pid);
        return false;
    }
    pid_ = pid;
    channel_ = std::move(ours);
    return true;
}

pid_t CallFactory::StartProcess(const CallRequest& call, const CallProcessPlan& plan, int childEnd)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!channel_ && !Start()) {
            break;
        }
        ReceivedFrame answer;
        if (SendFrame(channel_.Get(), Frame(EncodePlan(plan)), childEnd) &&
            AwaitFrame(channel_.Get(), answer, kAnswerMs)) {
            const Json::Value text = FrameObject(answer.frame);
            if (text["pid"].isInt() && text["pid"].asInt() > 0) {
                return static_cast<pid_t>(text["pid"].asInt());
            }
            const int error = text["errno"].isInt() ? text["errno"].asInt() : 0;
            LogFailedCall(call, std::string("cannot fork: ") + std::strerror(error));
            return -1;
        }
        // Gone or stuck: it is made again, as a fresh program.
        LOG_LINE(LOG_ERR, "the call process factory did not answer; starting it again");
        Stop();
    }
    LogFailedCall(call, "no call process factory");
    return -1;
}

void CallFactory::Stop()
{
    channel_.Reset();
    if (pid_ > 0) {
        End(pid_);
        pid_ = -1;
    }
}

void CallFactory::End(pid_t pid)
{
    (void)kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool ReceiveCallFactorySetup(std::string& setup)
{
    return ReceiveFrame(kCallFactoryChannel, setup);
}

void ServeCallFactory()
{
    const pid_t server = getppid();
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // Made once here, for every call process cloned from this one: the
    // configured users' groups among them, which a call process needs to
    // take its user's identity and would otherwise look up from the
    // account database for every call.
    (void)CallCgroupBase();
    MakeProcessFilter();
    for (const UserConfig& user : CurrentHostConfig().users) {
        (void)UserGroups(user);
    }
    if (server == 1 || !SendFrame(kCallFactoryChannel, Frame(R"({"ready":true})"), -1)) {
        _exit(0);  // the serving process is gone already
    }
    for (;;) {
        ReceivedFrame request;
        if (!AwaitFrame(kCallFactoryChannel, request, -1)) {
            _exit(0);
        }
        const std::optional<CallProcessPlan> plan = DecodePlan(FrameObject(request.frame));
        if (!plan || !request.file) {
            LOG_LINE(LOG_ERR, "the call process factory got a request it cannot read");
            _exit(1);
        }
        // A child of the serving process, not of the factory: the serving
        // process reaps and watches it as its own. This process has one
        // thread, so a clone without the fork handlers is a plain fork.
        const long pid = syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr,
                                 nullptr);
        if (pid == 0) {
            ServePlanned(*plan, request.file.Get(), server);
        }
        Json::Value answer(Json::objectValue);
        if (pid > 0) {
            answer["pid"] = static_cast<Json::Int64>(pid);
        } else {
            answer["errno"] = errno;
        }
        if (!SendFrame(kCallFactoryChannel, Frame(WriteJson(answer)), -1)) {
            _exit(0);
        }
    }
}

}  // namespace refhost
