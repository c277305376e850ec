// What the identity service remembers about the process's switches.
#pragma once

#include <string>

namespace refhost {

// The user the process was last switched to with
// VORNAPrivilege::PrivilegeUtil::SetEUGID, or "" before the first switch.
std::string CurrentSwitchedUser();

}  // namespace refhost
