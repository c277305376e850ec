/*
 * Takes a snapshot of the process's ids and groups, to be compared with a later one.
 */
#include "support/process_identity.h"

#include <unistd.h>

namespace testsupport {

ProcessIdentity ProcessIdentity::Current()
{
    ProcessIdentity id;
    getresuid(&id.ruid, &id.euid, &id.suid);
    getresgid(&id.rgid, &id.egid, &id.sgid);
    // Asked with size 0, getgroups returns only the count; the second call fills the list.
    id.groups.resize(static_cast<std::size_t>(getgroups(0, nullptr)));
    id.groups.resize(static_cast<std::size_t>(
        getgroups(static_cast<int>(id.groups.size()), id.groups.data())));
    return id;
}

bool ProcessIdentity::operator==(const ProcessIdentity& other) const
{
    // The group lists must match in order too.
    return ruid == other.ruid && euid == other.euid && suid == other.suid &&
           rgid == other.rgid && egid == other.egid && sgid == other.sgid &&
           groups == other.groups;
}

}  // namespace testsupport
