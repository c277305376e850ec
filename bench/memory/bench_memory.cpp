// The memory of the whole server tree (master, workers, call-process
// factories, spares and kept call processes: every descendant of the
// master) at the default worker count, measured from outside as the sum of
// each process's proportional set size (PSS, /proc/PID/smaps_rollup), so
// that pages the processes share are counted once in all:
//   idle    once the server has started and its spares are ready;
//   busy    right after a minute of three users, each on one client that
//           lists a folder of pictures, reads a picture's metadata and
//           fetches its thumbnail in turn;
//   rested  some seconds after that minute, for the memory given back.
// Beside each figure, the processes counted; beside the minute, each kind
// of call's median and 90th-percentile round trip and the calls made, so
// that memory saved is seen against the speed it may cost. lighttpd in
// front is left out (the web server's own), and so are the load's clients.
#include "camera_pictures.h"
#include "picture_folders.h"
#include "support/child_group.h"
#include "support/server_harness.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using serversupport::ServerHarness;
using Clock = std::chrono::steady_clock;

const char* const kUsers[] = {"alice", "bob", "carol"};
const int kCameraPictures = 40;
const int kFolderPictures = 2000;
const double kIdleTargetMb = 80;
const double kBusyTargetMb = 150;

// A process as /proc/PID/stat tells it.
struct ProcessStat {
    pid_t parent = 0;
    unsigned long long started = 0;  // clock ticks after boot
};

// Every process, from /proc/PID/stat.
std::map<pid_t, ProcessStat> Processes()
{
    std::map<pid_t, ProcessStat> processes;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        throw std::runtime_error("cannot read /proc");
    }
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        const std::string stat = testsupport::ReadProcessFile("/proc/" + std::to_string(pid) + "/stat");
        // The command name, in parentheses, may hold anything: the fields
        // after its last ')' begin with the state and the parent; the start
        // time is the 20th of them.
        const std::string::size_type close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 1));
        std::vector<std::string> field;
        for (std::string word; field.size() < 20 && fields >> word;) {
            field.push_back(word);
        }
        if (field.size() == 20) {
            processes[pid] = {static_cast<pid_t>(std::atoi(field[1].c_str())),
                              std::strtoull(field[19].c_str(), nullptr, 10)};
        }
    }
    closedir(proc);
    return processes;
}

// A process of the server tree and what it is there.
struct TreeProcess {
    pid_t pid;
    std::string role;
};

bool IsCallFactoryClone(pid_t pid)
{
    return testsupport::ReadProcessFile("/proc/" + std::to_string(pid) + "/cmdline")
               .find("--call-factory") != std::string::npos;
}

// Whether pid has taken on a user's identity for good (its real user id
// is not root's): a kept call process. A call process made ahead waits for
// its call as root.
bool ActsAsAUser(pid_t pid)
{
    std::istringstream status(testsupport::ReadProcessFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 4, "Uid:") == 0) {
            return std::atol(line.c_str() + 4) != 0;
        }
    }
    return false;
}

std::string CommandName(pid_t pid)
{
    std::string comm = testsupport::ReadProcessFile("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') {
        comm.pop_back();
    }
    return comm;
}

// master and all its descendants alive now, each with its role: the
// master; its workers and indexer; each worker's call-process factory, the
// first of the worker's children cloned from the factory program; and the
// others below a worker, its call processes made ahead (spares) and kept
// (which the factory clones as children of the worker).
std::vector<TreeProcess> Tree(pid_t master)
{
    const std::map<pid_t, ProcessStat> processes = Processes();
    std::vector<TreeProcess> tree{{master, "master"}};
    for (const auto& child : processes) {
        if (child.second.parent != master) {
            continue;
        }
        const std::string comm = CommandName(child.first);
        tree.push_back({child.first, comm == "vorna-webapid" ? "workers" : comm});
        std::pair<unsigned long long, pid_t> factory{0, 0};
        std::vector<pid_t> below{child.first};
        for (std::size_t i = 0; i < below.size(); ++i) {
            for (const auto& process : processes) {
                if (process.second.parent != below[i]) {
                    continue;
                }
                below.push_back(process.first);
                if (i == 0 && IsCallFactoryClone(process.first) &&
                    (factory.second == 0 || process.second.started < factory.first)) {
                    factory = {process.second.started, process.first};
                }
            }
        }
        for (std::size_t i = 1; i < below.size(); ++i) {
            tree.push_back({below[i], below[i] == factory.second ? "call-process factories"
                                      : ActsAsAUser(below[i])   ? "kept call processes"
                                                                : "call processes made ahead"});
        }
    }
    return tree;
}

// What /proc/PID/smaps_rollup says of a process, in kB: all zero when it
// is gone.
struct ProcessMemory {
    long pss = 0;
    long pssAnon = 0;  // of that, its heap and other anonymous memory
};

ProcessMemory ReadMemory(pid_t pid)
{
    ProcessMemory memory;
    std::istringstream rollup(
        testsupport::ReadProcessFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(rollup, line);) {
        if (line.compare(0, 4, "Pss:") == 0) {
            memory.pss = std::atol(line.c_str() + 4);
        } else if (line.compare(0, 9, "Pss_Anon:") == 0) {
            memory.pssAnon = std::atol(line.c_str() + 9);
        }
    }
    return memory;
}

// The memory of a group of processes.
struct GroupMemory {
    double mb = 0;
    double anonMb = 0;
    int processes = 0;

    void Add(const ProcessMemory& memory)
    {
        mb += static_cast<double>(memory.pss) / 1024;
        anonMb += static_cast<double>(memory.pssAnon) / 1024;
        ++processes;
    }
};

struct TreeMemory {
    GroupMemory all;
    std::map<std::string, GroupMemory> byRole;
};

TreeMemory Measure(pid_t master)
{
    TreeMemory memory;
    for (const TreeProcess& process : Tree(master)) {
        const ProcessMemory read = ReadMemory(process.pid);
        if (read.pss > 0) {
            memory.all.Add(read);
            memory.byRole[process.role].Add(read);
        }
    }
    return memory;
}

// Waits until the tree's memory holds still (two readings a second apart
// within 1 %), at most limit; the last reading.
TreeMemory Settled(pid_t master, std::chrono::seconds limit)
{
    const Clock::time_point end = Clock::now() + limit;
    TreeMemory last = Measure(master);
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const TreeMemory now = Measure(master);
        const bool still = now.all.processes == last.all.processes &&
                           std::abs(now.all.mb - last.all.mb) <= 0.01 * std::max(last.all.mb, 1.0);
        last = now;
        if (still) {
            break;
        }
    }
    return last;
}

struct Load {
    std::mutex mutex;
    std::map<std::string, std::vector<double>> milliseconds;  // by kind of call
    int failures = 0;
};

// One user's client for the length of the load: a list, an info and a
// thumbnail in turn, over the camera pictures.
void UserClient(const ServerHarness& server, const std::string& user, Clock::time_point end,
                const std::vector<std::string>& pictures, Load& load)
{
    const std::string token = server.Login(user);
    if (token.empty()) {
        std::lock_guard<std::mutex> lock(load.mutex);
        ++load.failures;
        return;
    }
    const std::string folder = testsupport::Hex("/photo/p" + std::to_string(kFolderPictures));
    std::map<std::string, std::vector<double>> mine;
    int failures = 0;
    for (std::size_t i = 0; Clock::now() < end; ++i) {
        const std::string picture = testsupport::Hex(pictures[i % pictures.size()]);
        const std::pair<const char*, std::string> calls[] = {
            {"list", "api=VORNA.Core.ZuvavAzoduz&version=1&method=list&share=" + folder},
            {"info", "api=VORNA.Core.ZuvavAzoduz&version=1&method=info&path=" + picture},
            {"thumbnail", "api=VORNA.Vaultry.Thumbnail&version=1&method=get&size=256&path=" + picture},
        };
        for (const auto& call : calls) {
            const Clock::time_point sent = Clock::now();
            const serversupport::HttpReply reply = server.Call(token, call.second);
            mine[call.first].push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            if (reply.status != 200 || reply.body.find("\"success\":false") != std::string::npos) {
                ++failures;
            }
        }
    }
    std::lock_guard<std::mutex> lock(load.mutex);
    load.failures += failures;
    for (const auto& kind : mine) {
        std::vector<double>& all = load.milliseconds[kind.first];
        all.insert(all.end(), kind.second.begin(), kind.second.end());
    }
}

double Percentile(std::vector<double> values, int percent)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[(values.size() - 1) * static_cast<std::size_t>(percent) / 100];
}

void PrintMemory(const char* what, const TreeMemory& memory, double target)
{
    std::printf("%-40s %8.1f MB (%6.1f anonymous) in %3d processes", what, memory.all.mb,
                memory.all.anonMb, memory.all.processes);
    if (target > 0) {
        std::printf("   target <= %.0f MB%s", target, memory.all.mb <= target ? "" : " (over)");
    }
    std::printf("\n");
    for (const auto& role : memory.byRole) {
        std::printf("    %-36s %8.1f MB (%6.1f anonymous) in %3d\n", role.first.c_str(),
                    role.second.mb, role.second.anonMb, role.second.processes);
    }
}

double LoadAverage()
{
    double load = 0;
    return getloadavg(&load, 1) == 1 ? load : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    // --seconds=N: the length of the three users' load (default 60);
    // --rest=N: the seconds after it before the last reading (default 15);
    // --workers=N: N workers instead of the default, one per online CPU;
    // --spare-call-memory-mib=N: the configuration's spare_call_memory_mib
    // (the memory a spare makes ready) instead of its default.
    int seconds = 60;
    int rest = 15;
    ServerHarness::Options options;
    options.workers = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--seconds=", 0) == 0) {
            seconds = std::max(1, std::atoi(arg.c_str() + 10));
        } else if (arg.rfind("--rest=", 0) == 0) {
            rest = std::max(0, std::atoi(arg.c_str() + 7));
        } else if (arg.rfind("--workers=", 0) == 0) {
            options.workers = std::max(1, std::atoi(arg.c_str() + 10));
        } else if (arg.rfind("--spare-call-memory-mib=", 0) == 0) {
            options.hostMembers["spare_call_memory_mib"] = std::max(0, std::atoi(arg.c_str() + 24));
        } else {
            std::fprintf(stderr, "bench_memory: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    try {
        options.moreUsers = {kUsers[2]};
        ServerHarness server(options);
        const std::string cameraDir = server.Dir().MakeDir("share/camera");
        std::vector<std::string> pictures;
        for (const std::string& name : benchsupport::MakeCameraPictures(cameraDir, kCameraPictures)) {
            pictures.push_back("/photo/camera/" + name);
        }
        benchsupport::MakePictureFolder(
            server.Dir().MakeDir("share/p" + std::to_string(kFolderPictures)), kFolderPictures);

        std::fprintf(stderr, "waiting for the idle server to settle...\n");
        const TreeMemory idle = Settled(server.MasterPid(), std::chrono::seconds(30));
        const double idleLoad = LoadAverage();

        std::fprintf(stderr, "three users for %d s...\n", seconds);
        Load load;
        const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
        std::vector<std::thread> clients;
        for (const char* user : kUsers) {
            clients.emplace_back(
                [&, user] { UserClient(server, user, end, pictures, load); });
        }
        for (std::thread& client : clients) {
            client.join();
        }
        const TreeMemory busy = Measure(server.MasterPid());
        const double busyLoad = LoadAverage();
        std::this_thread::sleep_for(std::chrono::seconds(rest));
        const TreeMemory rested = Measure(server.MasterPid());

        std::printf("server tree PSS, %d workers%s, spare_call_memory_mib %s\n", options.workers,
                    options.workers == sysconf(_SC_NPROCESSORS_ONLN) ? " (the default here)" : "",
                    options.hostMembers.isMember("spare_call_memory_mib")
                        ? options.hostMembers["spare_call_memory_mib"].asString().c_str()
                        : "as configured by default");
        PrintMemory("  idle", idle, kIdleTargetMb);
        const std::string busyWhat = "  after " + std::to_string(seconds) + " s of three users";
        PrintMemory(busyWhat.c_str(), busy, kBusyTargetMb);
        const std::string restedWhat = "  " + std::to_string(rest) + " s later";
        PrintMemory(restedWhat.c_str(), rested, 0);
        std::printf("round trips during the load (ms)          median      p90   calls\n");
        for (const auto& kind : load.milliseconds) {
            std::printf("  %-38s %8.2f %8.2f %7zu\n", kind.first.c_str(),
                        Percentile(kind.second, 50), Percentile(kind.second, 90),
                        kind.second.size());
        }
        std::printf("load average: %.1f idle, %.1f after the load; %d calls failed\n", idleLoad,
                    busyLoad, load.failures);
        return load.failures == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_memory: %s\n", e.what());
        return 1;
    }
}
