#include "refhost/contain/call_cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>

namespace refhost {

namespace {

#ifndef CGROUP2_SUPER_MAGIC
#define CGROUP2_SUPER_MAGIC 0x63677270
#endif

// Where the cgroup v2 hierarchy is mounted, "" when it is not.
std::string Cgroup2Mount()
{
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS... - TYPE SOURCE ...
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) {
            continue;
        }
        std::size_t field = 0;
        for (int i = 0; i < 4 && field != std::string::npos; ++i) {
            field = line.find(' ', field + 1);
        }
        const std::size_t end = field == std::string::npos ? field : line.find(' ', field + 1);
        if (end != std::string::npos && line.compare(field + 1, 1, "/") == 0) {
            return line.substr(field + 1, end - field - 1);
        }
    }
    return "";
}

// This process's group in the v2 hierarchy ("0::PATH"), "" when none.
std::string OwnGroup()
{
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        if (line.compare(0, 3, "0::") == 0) {
            return line.substr(3);
        }
    }
    return "";
}

bool MarkedDelegated(const std::string& folder)
{
    for (const char* name : {"trusted.delegate", "user.delegate"}) {
        char value[8] = {};
        const ssize_t size = getxattr(folder.c_str(), name, value, sizeof value - 1);
        if (size == 1 && value[0] == '1') {
            return true;
        }
    }
    return false;
}

std::string FindBase()
{
    const std::string mount = Cgroup2Mount();
    const std::string own = OwnGroup();
    // A mount point without octal escapes, and a group below the top.
    if (mount.empty() || mount.find('\\') != std::string::npos || own.empty() || own == "/" ||
        own.find("/..") != std::string::npos || own.find('\n') != std::string::npos) {
        return "";
    }
    const std::string base = (mount == "/" ? "" : mount) + own;
    struct statfs fs {};
    if (statfs(base.c_str(), &fs) != 0 || fs.f_type != CGROUP2_SUPER_MAGIC ||
        access((base + "/cgroup.kill").c_str(), W_OK) != 0 || access(base.c_str(), W_OK) != 0 ||
        !MarkedDelegated(base)) {
        return "";
    }
    return base;
}

std::string GroupOf(pid_t pid)
{
    return std::string(CallCgroupBase()) + "/call-" + std::to_string(pid);
}

bool WriteTo(const std::string& file, const char* text)
{
    const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const std::size_t size = std::strlen(text);
    const bool written = write(fd, text, size) == static_cast<ssize_t>(size);
    close(fd);
    return written;
}

// The groups of reaped call processes that were not empty yet, as many as
// are kept track of; in storage that static destructors leave alone, as
// the base's.
pid_t gLeft[64];
std::size_t gLeftCount = 0;

}  // namespace

const char* CallCgroupBase()
{
    // Kept in storage that static destructors leave alone: call processes
    // are still ended by those of the serving process's exit.
    static char base[PATH_MAX] = {};
    static bool looked = false;
    if (!looked) {
        looked = true;
        const std::string found = FindBase();
        if (found.size() < sizeof base) {
            std::memcpy(base, found.c_str(), found.size() + 1);
        }
    }
    return base;
}

void JoinCallCgroup()
{
    if (*CallCgroupBase() == '\0') {
        return;
    }
    // A group of the same name is one a call process of this pid left
    // behind, still emptying: joined all the same, it is killed with this
    // one and removed by whoever sees it empty first.
    const std::string group = GroupOf(getpid());
    if (mkdir(group.c_str(), 0755) != 0 && errno != EEXIST) {
        return;
    }
    if (!WriteTo(group + "/cgroup.procs", "0")) {
        (void)rmdir(group.c_str());
    }
}

void KillCallCgroup(pid_t pid)
{
    if (*CallCgroupBase() != '\0') {
        (void)WriteTo(GroupOf(pid) + "/cgroup.kill", "1");
    }
}

void RemoveCallCgroup(pid_t pid)
{
    if (*CallCgroupBase() != '\0' && rmdir(GroupOf(pid).c_str()) != 0 && errno == EBUSY &&
        gLeftCount < sizeof gLeft / sizeof gLeft[0]) {
        gLeft[gLeftCount++] = pid;
    }
}

void RemoveLeftCallCgroups()
{
    std::size_t kept = 0;
    for (std::size_t i = 0; i < gLeftCount; ++i) {
        if (rmdir(GroupOf(gLeft[i]).c_str()) != 0 && errno == EBUSY) {
            gLeft[kept++] = gLeft[i];
        }
    }
    gLeftCount = kept;
}

}  // namespace refhost
