#include "refhost/contain/call_process.h"

#include "refhost/api/api_registry.h"
#include "refhost/config/host_config.h"
#include "refhost/contain/call_end.h"
#include "refhost/contain/channel.h"
#include "refhost/contain/child_setup.h"
#include "refhost/contain/kept_processes.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace refhost {

namespace {

// A call process for one call: it answers and ends.
[[noreturn]] void ServeOneCall(const CallRequest& call, CallIdentity identity, int socket,
                               pid_t parent)
{
    ForgetUserCallProcesses();
    const HostConfig& config = CurrentHostConfig();
    // A call that catches SIGXCPU is killed a second later.
    PrepareCallProcess(config.callLimits, config.callLimits.cpuSeconds + 1, identity,
                       config.FindUser(call.user), parent, socket);
    UniqueFd file;
    const std::string frame = RunToFrame(call, file);
    _exit(SendFrame(socket, frame, file.Get()) ? 0 : kExitWithoutReply);
}

Json::Value RunInOwnProcess(const CallRequest& call, CallIdentity identity, UniqueFd* file)
{
    const CallLimits limits = CurrentHostConfig().callLimits;
    UniqueFd parentEnd;
    const pid_t pid = ForkCallProcess(call, "reply", parentEnd, [&](int socket, pid_t parent) {
        ServeOneCall(call, identity, socket, parent);
    });
    if (pid < 0) {
        return FailureReply(kHostErrorUnknown);
    }
    const UniqueFd pidFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    CallEnd end = AwaitReply(pid, pidFd.Get(), parentEnd.Get(), limits.wallSeconds,
                             AwaitUntil::ProcessEnd);
    return Answer(call, end, limits, file);
}

}  // namespace

Json::Value RunContainedCall(const CallRequest& call, UniqueFd* file)
{
    if (file != nullptr) {
        file->Reset();
    }
    if (!call.params.isNull() && !call.params.isObject()) {
        throw std::invalid_argument("the parameters of a call must be a JSON object");
    }
    if (!IsApiRegistered(call.api, call.version, call.method)) {
        return RunCallInProcess(call, file);
    }
    const HostConfig& config = CurrentHostConfig();
    const UserConfig* user = config.FindUser(call.user);
    if (config.MayRegainRoot(call.api, call.version, call.method)) {
        return RunInOwnProcess(call, CallIdentity::MayRegainRoot, file);
    }
    if (user == nullptr || !config.keepCallProcesses) {
        return RunInOwnProcess(call, CallIdentity::User, file);
    }
    return RunInKeptProcess(call, *user, config.callLimits, file);
}

}  // namespace refhost
