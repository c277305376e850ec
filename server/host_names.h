// The names this server answers to in a request's Host header, and the log
// of the names it refused.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace webapid {

// The machine's own names: its host name and that name fully qualified (as
// the resolver gives its canonical name), lower case, each once; empty
// when the machine has no name.
std::vector<std::string> MachineHostNames();

// The names answered beside "localhost" and the address the client
// reached: configured (the "hosts" setting), then the machine's own.
std::vector<std::string> AnsweredHosts(const std::vector<std::string>& configured);

// Says once a minute per name that a Host was refused, and of at most
// kNamesPerMinute names a minute, so that a client sending many names
// cannot fill the log.
class RefusedHostLog {
public:
    static const std::size_t kNamesPerMinute = 32;

    // Whether the refusal of host at now is to be logged.
    bool ShouldLog(const std::string& host, std::chrono::steady_clock::time_point now);

private:
    std::chrono::steady_clock::time_point minute_{};
    std::set<std::string> logged_;
};

}  // namespace webapid
