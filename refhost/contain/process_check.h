// The parent's look at a kept call process after each call: are its ids,
// groups and no-new-privileges flag still exactly as they were made?
#pragma once

#include "refhost/unique_fd.h"

#include <sys/types.h>

#include <vector>

namespace refhost {

// What a call process was made with.
struct MadeIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // sorted, each once
};

// The process's /proc status file, opened once when it is forked and read
// anew after every call. The process is not reaped while the file is open,
// so its pid cannot name another process.
UniqueFd OpenStatus(pid_t pid);

// True when the process's real, effective, saved and file-system ids are all
// made's, its groups are made's and it has no new privileges.
bool HasMadeIdentity(int statusFd, const MadeIdentity& made);

}  // namespace refhost
