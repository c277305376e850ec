// The in-process registry of APIs: the module's methods once it is loaded,
// and the host's own services. Every call, from the command line or through
// VORNA::APIRunner::Exec, is dispatched here.
#pragma once

#include "host/webapi.h"

#include <functional>
#include <string>

namespace refhost {

// Error codes of the host's own.
enum HostError {
    kHostErrorUnknown = 100,     // the call was never answered
    kHostErrorNoSuchApi = 102,   // no API of that name
    kHostErrorNoSuchMethod = 103,  // the API has no such method
    kHostErrorBadVersion = 104,  // the API exists but not in that version
};

using ApiFunction = std::function<void(VORNA::APIRequest&, VORNA::APIResponse&)>;

// Registers (or replaces) one method.
void RegisterApi(const std::string& api, int version, const std::string& method, ApiFunction fn);
void UnregisterApi(const std::string& api, int version, const std::string& method);
bool IsApiRegistered(const std::string& api, int version, const std::string& method);
// The registered method, or an empty function.
ApiFunction FindApi(const std::string& api, int version, const std::string& method);

// Counts every change of the registry: a process forked earlier serves
// only while this is unchanged.
unsigned long long RegistryGeneration();

// Runs one call. An unknown API, version or method is answered on response
// with the host's error code.
void DispatchApi(const std::string& api, int version, const std::string& method,
                 VORNA::APIRequest& request, VORNA::APIResponse& response);

}  // namespace refhost
