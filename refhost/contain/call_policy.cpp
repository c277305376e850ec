/*
 * Records what services register about their methods, keyed by API, version and method name, and
 * combines it with the configuration and the call's user to choose how each call is run.
 */
#include "refhost/contain/call_policy.h"

#include <map>
#include <set>
#include <tuple>
#include <utility>

namespace refhost {

namespace {

using MethodKey = std::tuple<std::string, int, std::string>;

// Filled at start-up, before the first call, and only read afterwards.
struct Registered {
    std::map<MethodKey, CallerSide> callerSides;
    std::set<MethodKey> internalMethods;
    std::set<MethodKey> rootMethods;
};

// Built on first use, so registering from another file's static initialiser works in any order.
Registered& Table()
{
    static Registered table;
    return table;
}

}  // namespace

void RegisterCallerSide(const std::string& api, int version, const std::string& method, CallerSide side)
{
    Table().callerSides[MethodKey(api, version, method)] = std::move(side);
}

void RegisterRootMethod(const std::string& api, int version, const std::string& method)
{
    Table().rootMethods.insert(MethodKey(api, version, method));
}

void RegisterInternalMethod(const std::string& api, int version, const std::string& method)
{
    Table().internalMethods.insert(MethodKey(api, version, method));
}

CallPolicy PolicyOf(const HostConfig& config, const CallRequest& call)
{
    const MethodKey key(call.api, call.version, call.method);
    CallPolicy policy;
    policy.internal = Table().internalMethods.count(key) != 0;
    const auto side = Table().callerSides.find(key);
    // Points into the map, whose entries never move and are never erased here.
    policy.callerSide = side != Table().callerSides.end() ? &side->second : nullptr;
    // Tested first: a root method called by an unknown user still gets ForOneCall.
    if (Table().rootMethods.count(key) != 0 ||
        config.MayRegainRoot(call.api, call.version, call.method)) {
        policy.use = CallProcessUse::ForOneCall;
    } else if (config.FindUser(call.user) == nullptr || !config.keepCallProcesses) {
        // Past this test the user is known, which CallPool::ServeContained relies on when it
        // dereferences the user for KeptForUser.
        policy.use = CallProcessUse::OneCallAsUser;
    }
    return policy;
}

}  // namespace refhost
