// Switching the process to a configured user.
//
// Effective ids belong to the whole process: glibc applies every set*id call
// to all its threads. Only effective ids and supplementary groups change;
// real and saved ids stay as they are, so a process started as root (or
// with a saved id of 0) can always regain root for the next switch. The
// group and the supplementary groups change first, while the process is
// still root; the user last.
#include "host/privilege.h"

#include "refhost/config/host_config.h"
#include "refhost/identity/identity.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace refhost {

namespace {

const uid_t kKeepUid = static_cast<uid_t>(-1);
const gid_t kKeepGid = static_cast<gid_t>(-1);

std::mutex gSwitchedMutex;
std::string gSwitchedUser;

[[noreturn]] void Fail(const std::string& user, const std::string& step, int error)
{
    throw std::runtime_error("cannot switch to user \"" + user + "\": " + step + ": " +
                             std::strerror(error));
}

// Best effort after a failed switch: put back what the process had, so that
// the caller that catches the error is not left half switched.
void Restore(uid_t euid, gid_t egid, const std::vector<gid_t>& groups)
{
    if (setresuid(kKeepUid, 0, kKeepUid) == 0) {
        (void)setgroups(groups.size(), groups.data());
        (void)setresgid(kKeepGid, egid, kKeepGid);
    }
    (void)setresuid(kKeepUid, euid, kKeepUid);
}

void Remember(const std::string& name)
{
    std::lock_guard<std::mutex> lock(gSwitchedMutex);
    gSwitchedUser = name;
}

}  // namespace

std::vector<gid_t> CurrentGroups()
{
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count > 0 && getgroups(count, groups.data()) < 0) {
        groups.clear();
    }
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    return groups;
}

std::string CurrentSwitchedUser()
{
    std::lock_guard<std::mutex> lock(gSwitchedMutex);
    return gSwitchedUser;
}

}  // namespace refhost

namespace VORNAPrivilege {

void PrivilegeUtil::SetEUGID(const std::string& userName, bool withGroups)
{
    const refhost::UserConfig* user = refhost::CurrentHostConfig().FindUser(userName);
    if (user == nullptr) {
        throw std::runtime_error("cannot switch to user \"" + userName + "\": unknown user");
    }
    const std::vector<gid_t> groups = withGroups ? refhost::UserGroups(*user) : std::vector<gid_t>();

    const uid_t euid = geteuid();
    const gid_t egid = getegid();
    std::vector<gid_t> savedGroups = refhost::CurrentGroups();
    std::sort(savedGroups.begin(), savedGroups.end());

    // Already that user, with that user's groups: nothing to change.
    if (euid == user->uid && egid == user->gid && (!withGroups || savedGroups == groups)) {
        refhost::Remember(user->name);
        return;
    }

    if (euid != 0 && setresuid(refhost::kKeepUid, 0, refhost::kKeepUid) != 0) {
        const int error = errno;
        // Without root nothing can change; that is fine only when nothing
        // needs to.
        if (euid == user->uid && egid == user->gid) {
            refhost::Remember(user->name);
            return;
        }
        refhost::Fail(user->name, "regaining root", error);
    }
    if (setresgid(refhost::kKeepGid, user->gid, refhost::kKeepGid) != 0) {
        const int error = errno;
        refhost::Restore(euid, egid, savedGroups);
        refhost::Fail(user->name, "setting group " + std::to_string(user->gid), error);
    }
    if (withGroups && setgroups(groups.size(), groups.data()) != 0) {
        const int error = errno;
        refhost::Restore(euid, egid, savedGroups);
        refhost::Fail(user->name, "setting supplementary groups", error);
    }
    if (setresuid(refhost::kKeepUid, user->uid, refhost::kKeepUid) != 0) {
        const int error = errno;
        refhost::Restore(euid, egid, savedGroups);
        refhost::Fail(user->name, "setting user " + std::to_string(user->uid), error);
    }
    refhost::Remember(user->name);
}

}  // namespace VORNAPrivilege
