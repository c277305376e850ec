/*
 * Opens a process's /proc status file and compares the credentials read through it with those the
 * process was made with, counting a failed read as a mismatch.
 */
#include "refhost/contain/process_check.h"

#include "refhost/identity/identity.h"

#include <fcntl.h>

#include <string>

namespace refhost {

UniqueFd OpenStatus(pid_t pid)
{
    return UniqueFd(open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC));
}

bool HasMadeIdentity(int statusFd, const MadeIdentity& made)
{
    ProcessCredentials now;
    if (!ReadProcessCredentials(statusFd, now)) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        if (now.uid[i] != made.uid || now.gid[i] != made.gid) {
            return false;
        }
    }
    // Groups are compared element by element, so both lists must be in the same order.
    return now.groups == made.groups && now.noNewPrivileges;
}

}  // namespace refhost
