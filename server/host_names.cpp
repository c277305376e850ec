/*
 * Gathers the host names to answer to and limits how often refused ones are logged. AnsweredHosts
 * puts the configured names before those MachineHostNames finds, and AddOnce drops empty names and
 * exact repeats while keeping that order. A failed lookup only shortens the list.
 */
#include "server/host_names.h"

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>

namespace webapid {

namespace {

std::string Lower(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

void AddOnce(std::vector<std::string>& names, const std::string& name)
{
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
    }
}

}  // namespace

std::vector<std::string> MachineHostNames()
{
    std::vector<std::string> names;
    // Zeroed and one byte longer than gethostname may fill, so the name stays terminated even when
    // cut short.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return names;
    }
    AddOnce(names, Lower(name));
    addrinfo hints {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) == 0) {
        // The resolver sets the canonical name on the first entry only.
        if (found != nullptr && found->ai_canonname != nullptr) {
            AddOnce(names, Lower(found->ai_canonname));
        }
        freeaddrinfo(found);
    }
    return names;
}

std::vector<std::string> AnsweredHosts(const std::vector<std::string>& configured)
{
    std::vector<std::string> names;
    for (const std::string& name : configured) {
        AddOnce(names, name);
    }
    for (const std::string& name : MachineHostNames()) {
        AddOnce(names, name);
    }
    return names;
}

bool RefusedHostLog::ShouldLog(const std::string& host, std::chrono::steady_clock::time_point now)
{
    // The minute runs from the call that opened it, not from the clock's full minute.
    if (now - minute_ >= std::chrono::minutes(1)) {
        minute_ = now;
        logged_.clear();
    }
    // With 32 names logged, a 33rd stays silent until the set is cleared.
    if (logged_.count(host) != 0 || logged_.size() >= kNamesPerMinute) {
        return false;
    }
    logged_.insert(host);
    return true;
}

}  // namespace webapid
