// zuvav-server-load [--seconds N] [--connections N]
//
// The server's load run: starts the server on loopback (see the harness),
// logs alice and bob in and runs wrk for a fixed time with N connections per
// user, each asking for their own 0600 picture, the other's and a listing of
// their own folder, beside a stream of crashing and hanging calls. Then it
// reads every worker's uid, gid and groups. Exit status 0 when no answer
// carried the other user's marker, every answer was the JSON envelope, the
// users' calls succeeded where they should and the workers are still
// root's, exactly as the master.
#include "support/server_harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using serversupport::ServerHarness;

struct Role {
    std::string name;
    std::vector<std::string> env;
    int connections = 1;
    std::string outFile;
    pid_t pid = -1;
};

std::string ReadWhole(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The Uid, Gid and Groups lines of a process's status.
std::string Credentials(pid_t pid)
{
    std::istringstream status(ReadWhole("/proc/" + std::to_string(pid) + "/status"));
    std::string result;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 ||
            line.rfind("Groups:", 0) == 0) {
            result += line + "\n";
        }
    }
    return result;
}

pid_t StartWrk(const Role& role, int port, int seconds)
{
    const pid_t pid = fork();
    if (pid == 0) {
        for (const std::string& entry : role.env) {
            putenv(const_cast<char*>(entry.c_str()));
        }
        const std::string connections = std::to_string(role.connections);
        const std::string duration = std::to_string(seconds) + "s";
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
        if (freopen(role.outFile.c_str(), "w", stdout) == nullptr) {
            _exit(127);
        }
        execlp("wrk", "wrk", "-t", role.connections > 1 ? "2" : "1", "-c", connections.c_str(),
               "-d", duration.c_str(), "--timeout", "10s", "-s", ZUVAV_LOAD_SCRIPT, url.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

int Number(int argc, char** argv, const std::string& option, int fallback, int low, int high)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == option) {
            const int value = std::atoi(argv[i + 1]);
            if (value < low || value > high) {
                std::cerr << option << " must be from " << low << " to " << high << "\n";
                std::exit(2);
            }
            return value;
        }
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = Number(argc, argv, "--seconds", 30, 1, 600);
    const int connections = Number(argc, argv, "--connections", 4, 1, 64);

    ServerHarness::Options options;
    options.workers = 8;
    // Both streams of alice's (her calls and the faults) in flight at once.
    options.serverMembers["user_calls_in_flight"] = connections + 2;
    ServerHarness server(options);
    const std::string expected = Credentials(server.MasterPid());
    const std::string alice = server.Login("alice");
    const std::string bob = server.Login("bob");
    if (alice.empty() || bob.empty()) {
        std::cerr << "login failed\n" << server.ServerLog();
        return 1;
    }
    // Without call processes a crashing call would take its worker down.
    const bool contained =
        server.Call(alice, "api=VORNA.Test.Scripted&version=1&method=whoami").Json()["data"]["ppid"].asInt() !=
        static_cast<int>(server.MasterPid());

    std::vector<Role> roles;
    for (const auto& user : {std::make_pair(std::string("alice"), alice), std::make_pair(std::string("bob"), bob)}) {
        const std::string other = user.first == "alice" ? "bob" : "alice";
        Role role;
        role.name = user.first;
        role.connections = connections;
        role.env = {"LOAD_ROLE=" + user.first, "LOAD_TOKEN=" + user.second,
                    "LOAD_OWN_PICTURE=" + ServerHarness::PictureHex(user.first),
                    "LOAD_OTHER_PICTURE=" + ServerHarness::PictureHex(other),
                    "LOAD_OWN_FOLDER=" + testsupport::Hex("/photo/" + user.first),
                    "LOAD_OTHER_MARKER=" + ServerHarness::Marker(other)};
        roles.push_back(role);
    }
    if (contained) {
        Role faults;
        faults.name = "faults";
        faults.connections = 2;
        faults.env = {"LOAD_ROLE=faults", "LOAD_TOKEN=" + alice};
        roles.push_back(faults);
    } else {
        std::cout << "calls run inside the workers: no crashing or hanging calls\n";
    }
    std::cout << std::flush;
    for (Role& role : roles) {
        role.outFile = server.Dir() / ("wrk-" + role.name + ".out");
        role.pid = StartWrk(role, server.Port(), seconds);
    }
    bool ok = true;
    for (Role& role : roles) {
        int status = 0;
        waitpid(role.pid, &status, 0);
        const std::string out = ReadWhole(role.outFile);
        const std::size_t line = out.find("LOAD ");
        Json::Value result;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || line == std::string::npos ||
            !testsupport::ParseJson(out.substr(line + 5, out.find('\n', line) - line - 5), result)) {
            std::cerr << "wrk for " << role.name << " failed:\n" << out;
            ok = false;
            continue;
        }
        std::cout << out.substr(line + 5, out.find('\n', line) - line - 4) << std::flush;
        if (result["answers"].asInt() == 0 || result["leaks"].asInt() != 0) {
            ok = false;
        }
        if (role.name != "faults") {
            // Every answer is the envelope; the only errors are the other's
            // picture refused.
            const Json::Value& codes = result["codes"];
            for (const std::string& code : codes.getMemberNames()) {
                if (code != "105") {
                    std::cerr << role.name << ": unexpected error " << code << "\n";
                    ok = false;
                }
            }
            ok = ok && result["nonjson"].asInt() == 0;
        } else if (result["codes"]["100"].asInt() != result["answers"].asInt()) {
            std::cerr << "faults: not every crash or hang answered 100\n";
            ok = false;
        }
    }

    // Read them once the last answers are out and the master has settled.
    usleep(300 * 1000);
    for (const pid_t worker : server.Workers()) {
        const std::string credentials = Credentials(worker);
        if (credentials != expected) {
            std::cerr << "worker " << worker << " is not as the master:\n" << credentials;
            ok = false;
        }
    }
    std::cout << "workers: " << server.Workers().size() << ", each with the master's ids:\n"
              << expected;
    std::cout << (ok ? "load run passed\n" : "load run FAILED\n") << std::flush;
    return ok ? 0 : 1;
}
