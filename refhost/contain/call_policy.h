// The policy of the methods, in one table: which kind of call process a
// method's call gets, and which runs a side of its own in the asking
// process around the contained calls it makes.
//
// - A method the configuration lets regain root (HostConfig::MayRegainRoot),
//   or one its service registers as always regaining root (the index's,
//   which open its root-only database), gets a process for one call: it
//   keeps the caller's identity, serves exactly that call and is ended after
//   its reply, so no process that could regain root serves two calls.
// - So does the call of a user the configuration does not know (refused,
//   since that process cannot take an identity) and every call while the
//   configuration keeps no call processes; these take the user's identity.
// - Every other call is served by the process kept for its user.
// - A service with a caller side registers it at start-up (with the API
//   registry's methods): the asking process then runs that side, which
//   asks for contained calls of its own, among them the service's internal
//   methods, which no client may ask for.
#pragma once

#include "refhost/config/host_config.h"
#include "refhost/contain/dispatch.h"
#include "refhost/unique_fd.h"

#include <functional>
#include <string>

namespace refhost {

// Runs one call contained, for a caller side; it may ask for the service's
// internal methods.
using ContainedCallRunner = std::function<CallReply(const CallRequest&, UniqueFd*)>;

// A service's side in the asking process: answers call (handing the
// answer's descriptor into file, when given) with the contained calls it
// runs through contained.
using CallerSide = std::function<CallReply(const CallRequest& call, UniqueFd* file,
                                           const ContainedCallRunner& contained)>;

// At start-up: the method's calls are answered by side in the asking
// process.
void RegisterCallerSide(const std::string& api, int version, const std::string& method, CallerSide side);

// At start-up: the method's calls always get a process for one call that
// may regain root, whatever the configuration says: for a method that must
// open what only root may before it gives up root for good.
void RegisterRootMethod(const std::string& api, int version, const std::string& method);

// At start-up: the method is only for a caller side's contained calls; a
// client that asks for it is answered as for a method there is not.
void RegisterInternalMethod(const std::string& api, int version, const std::string& method);

enum class CallProcessUse {
    ForOneCall,     // a process for this call only, that may regain root
    OneCallAsUser,  // a process for this call only, with the user's identity
    KeptForUser,    // the process kept for the call's user
};

struct CallPolicy {
    CallProcessUse use = CallProcessUse::KeptForUser;
    bool internal = false;               // no client may ask for it
    const CallerSide* callerSide = nullptr;  // its side in the asking process, if any
};

// The policy of call under config, as above.
CallPolicy PolicyOf(const HostConfig& config, const CallRequest& call);

}  // namespace refhost
