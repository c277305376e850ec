// What the identity service remembers about the process's switches.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace refhost {

// The user the process was last switched to with
// VORNAPrivilege::PrivilegeUtil::SetEUGID, or "" before the first switch.
std::string CurrentSwitchedUser();

// The process's supplementary groups, sorted and each once, as a switch
// compares and restores them.
std::vector<gid_t> CurrentGroups();

}  // namespace refhost
