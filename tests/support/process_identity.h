// The calling process's real, effective and saved user and group ids and its
// supplementary groups, to tell that something left them as they were.
#pragma once

#include <sys/types.h>

#include <vector>

namespace testsupport {

struct ProcessIdentity {
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    std::vector<gid_t> groups;

    static ProcessIdentity Current();
    bool operator==(const ProcessIdentity& other) const;
};

}  // namespace testsupport
