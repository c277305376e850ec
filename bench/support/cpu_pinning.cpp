/*
 * Reads and sets CPU affinity through the Linux scheduler calls. Pinning takes one snapshot of
 * parent links from /proc, walks it from the roots downwards and sets the mask thread by thread,
 * since Linux keeps affinity per thread and not per process. Processes may end at any moment of
 * this walk, so the /proc helpers answer with an empty list or -1 instead of throwing.
 */
#include "cpu_pinning.h"

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

namespace benchsupport {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The numeric names in a /proc folder.
std::vector<pid_t> NumericEntries(const std::string& folder)
{
    std::vector<pid_t> ids;
    const DirHandle dir(opendir(folder.c_str()));
    if (!dir) {
        return ids;
    }
    while (const dirent* entry = readdir(dir.get())) {
        char* end = nullptr;
        const long id = std::strtol(entry->d_name, &end, 10);
        // Takes a name only when strtol consumed all of it: "1234" passes, "self" leaves end at
        // the start, and "12ab" stops at the 'a'.
        if (end != entry->d_name && *end == '\0' && id > 0) {
            ids.push_back(static_cast<pid_t>(id));
        }
    }
    return ids;
}

// The parent of pid from /proc/PID/stat, or -1 when it ended. The command
// name stands in parentheses and may hold anything, so the fields are read
// after the last ')'.
pid_t ParentOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) {
        return -1;
    }
    const std::size_t close = stat.rfind(')');
    // In "42 (sh) S 7 ..." the last ')' is at index 6 and the parent's number starts at 10, hence
    // the 4; the length check makes sure that there is a character to read.
    if (close == std::string::npos || close + 4 >= stat.size()) {
        return -1;
    }
    // ") S PPID ..."
    return static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
}

}  // namespace

std::vector<int> AllowedCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    // Pid 0 means the calling thread. When the call fails the list stays empty, which
    // InterleavedRounds turns into an exception.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

void PinProcessTrees(const std::vector<pid_t>& roots, const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    // Parent to child. Processes that ended before their stat was read land under -1, a key the
    // walk never looks up because it skips pids of 0 and below.
    std::multimap<pid_t, pid_t> children;
    for (const pid_t pid : NumericEntries("/proc")) {
        children.emplace(ParentOf(pid), pid);
    }
    std::set<pid_t> seen;
    std::vector<pid_t> pending(roots.begin(), roots.end());
    while (!pending.empty()) {
        const pid_t pid = pending.back();
        pending.pop_back();
        // A root may be listed twice or descend from another root; seen makes sure that each
        // process is handled once and that the walk ends.
        if (pid <= 0 || !seen.insert(pid).second) {
            continue;
        }
        for (const pid_t thread : NumericEntries("/proc/" + std::to_string(pid) + "/task")) {
            // ESRCH means that the thread ended between the listing and this call. Other errors
            // throw, such as EINVAL for an empty mask.
            if (sched_setaffinity(thread, sizeof set, &set) != 0 && errno != ESRCH) {
                throw std::runtime_error("cannot pin thread " + std::to_string(thread) + ": " +
                                         std::strerror(errno));
            }
        }
        const auto range = children.equal_range(pid);
        for (auto it = range.first; it != range.second; ++it) {
            pending.push_back(it->second);
        }
    }
}

std::string CpuListText(const std::vector<int>& cpus)
{
    std::string text;
    for (std::size_t i = 0; i < cpus.size();) {
        std::size_t j = i;
        // Extends j to the end of a run of consecutive numbers: {1,4,5,6} gives "1", then i=1 and
        // j=3 give "4-6", so "1,4-6". Runs are found only in ascending input.
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) {
            ++j;
        }
        text += (text.empty() ? "" : ",") + std::to_string(cpus[i]);
        if (j > i) {
            text += "-" + std::to_string(cpus[j]);
        }
        i = j + 1;
    }
    return text;
}

}  // namespace benchsupport
