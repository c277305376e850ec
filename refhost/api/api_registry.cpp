// The registry every call goes through. It is held under a lock only while
// it is looked up or changed: a method may itself call another API through
// VORNA::APIRunner::Exec.
#include "refhost/api/api_registry.h"
#include "refhost/log_line.h"

#include "refhost/api/metadata_log.h"

#include <syslog.h>

#include <exception>
#include <map>
#include <mutex>
#include <tuple>

namespace refhost {

namespace {

using Key = std::tuple<std::string, int, std::string>;

std::mutex gMutex;
unsigned long long gGeneration = 0;

std::map<Key, ApiFunction>& Registry()
{
    static std::map<Key, ApiFunction> registry;
    return registry;
}

// The method's function, or the host's error code for the call.
ApiFunction Find(const std::string& api, int version, const std::string& method, int& error)
{
    std::lock_guard<std::mutex> lock(gMutex);
    const std::map<Key, ApiFunction>& registry = Registry();
    const auto found = registry.find(Key(api, version, method));
    if (found != registry.end()) {
        return found->second;
    }
    bool apiKnown = false;
    bool versionKnown = false;
    for (const auto& entry : registry) {
        if (std::get<0>(entry.first) == api) {
            apiKnown = true;
            versionKnown = versionKnown || std::get<1>(entry.first) == version;
        }
    }
    error = !apiKnown ? kHostErrorNoSuchApi : !versionKnown ? kHostErrorBadVersion : kHostErrorNoSuchMethod;
    return ApiFunction();
}

}  // namespace

void RegisterApi(const std::string& api, int version, const std::string& method, ApiFunction fn)
{
    std::lock_guard<std::mutex> lock(gMutex);
    Registry()[Key(api, version, method)] = std::move(fn);
    ++gGeneration;
}

void UnregisterApi(const std::string& api, int version, const std::string& method)
{
    std::lock_guard<std::mutex> lock(gMutex);
    Registry().erase(Key(api, version, method));
    ++gGeneration;
}

unsigned long long RegistryGeneration()
{
    std::lock_guard<std::mutex> lock(gMutex);
    return gGeneration;
}

bool IsApiRegistered(const std::string& api, int version, const std::string& method)
{
    std::lock_guard<std::mutex> lock(gMutex);
    return Registry().count(Key(api, version, method)) != 0;
}

ApiFunction FindApi(const std::string& api, int version, const std::string& method)
{
    std::lock_guard<std::mutex> lock(gMutex);
    const auto found = Registry().find(Key(api, version, method));
    return found != Registry().end() ? found->second : ApiFunction();
}

void DispatchApi(const std::string& api, int version, const std::string& method,
                 VORNA::APIRequest& request, VORNA::APIResponse& response)
{
    int error = 0;
    const ApiFunction fn = Find(api, version, method, error);
    if (!fn) {
        response.SetError(error, Json::Value());
        return;
    }
    // Whatever a method lets escape stops here: the call then keeps what it
    // had set, and an unanswered call reads as error 100.
    const MetadataLogScope logScope(method.c_str());
    try {
        fn(request, response);
    } catch (const std::exception& e) {
        LOG_LINE(LOG_ERR, "%s %d %s: uncaught exception: %s", api.c_str(), version, method.c_str(),
                 e.what());
    } catch (...) {
        LOG_LINE(LOG_ERR, "%s %d %s: uncaught exception of unknown type", api.c_str(), version,
                 method.c_str());
    }
}

}  // namespace refhost
