// The process's identity: the module's switch, a service's acting user, a
// call process's drop for good, and the reading of a process's credentials
// (see identity.h for the cases they must work in).
#include "host/privilege.h"

#include "refhost/config/host_config.h"
#include "refhost/identity/identity.h"
#include "refhost/log_line.h"

#include <grp.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace refhost {

namespace {

// Given to setresuid or setresgid, this value leaves that id as it is. The temporary switches
// below set only the effective id and keep the real and saved ones, from which root can be
// regained.
const uid_t kKeepUid = static_cast<uid_t>(-1);
const gid_t kKeepGid = static_cast<gid_t>(-1);

// Guards gSwitchedUser, which only SetEUGID changes, through Remember. ActingUser,
// TakeIdentityForGood and TakeRootBack leave it alone, so it names the last switch by SetEUGID,
// not necessarily the user the process acts as now.
std::mutex gSwitchedMutex;
std::string gSwitchedUser;

// The errno comes in as a parameter: callers save it right after the failed call, because Restore
// makes system calls of its own that can overwrite it.
[[noreturn]] void Fail(const std::string& user, const std::string& step, int error)
{
    throw std::runtime_error("cannot switch to user \"" + user + "\": " + step + ": " +
                             std::strerror(error));
}

// Best effort after a failed switch: put back what the process had, so that
// the caller that catches the error is not left half switched.
void Restore(uid_t euid, gid_t egid, const std::vector<gid_t>& groups)
{
    // There is nothing more to do about a failure here.
    bool restored = false;
    // Root comes first, as setgroups needs it. If it cannot be regained, the groups and the group
    // stay as they are and only the user id is still tried.
    if (setresuid(kKeepUid, 0, kKeepUid) == 0) {
        (void)setgroups(groups.size(), groups.data());
        restored = setresgid(kKeepGid, egid, kKeepGid) == 0;
    }
    // Last, because going back to a user other than root gives up the right to change the groups.
    restored = setresuid(kKeepUid, euid, kKeepUid) == 0 && restored;
    (void)restored;
}

void Remember(const std::string& name)
{
    std::lock_guard<std::mutex> lock(gSwitchedMutex);
    gSwitchedUser = name;
}

// Real, effective and saved ids all the user's, and the user's groups.
bool HasExactIdentity(uid_t uid, gid_t gid, const std::vector<gid_t>& groups)
{
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    // Asks the kernel again instead of relying on the results of the set calls. The group lists
    // are compared element by element, so the expected one must be sorted and free of repeats,
    // like the one from CurrentGroups.
    return getresuid(&ruid, &euid, &suid) == 0 && getresgid(&rgid, &egid, &sgid) == 0 &&
           ruid == uid && euid == uid && suid == uid && rgid == gid && egid == gid &&
           sgid == gid && CurrentGroups() == groups;
}

// The numbers after "key:" on their line of a /proc status text.
std::vector<unsigned long> StatusNumbers(const std::string& status, const char* key)
{
    std::vector<unsigned long> numbers;
    // With the newline before it and the colon after it, the key matches only at the start of a
    // line, not inside another line's text. For "Uid", 3 + 2 = 5 characters are then skipped, and
    // a line "Uid: 1000 0 0 0" gives {1000, 0, 0, 0}. A missing key gives an empty list.
    const std::string::size_type at = status.find(std::string("\n") + key + ":");
    if (at == std::string::npos) {
        return numbers;
    }
    const char* p = status.c_str() + at + std::strlen(key) + 2;
    while (*p != '\n' && *p != '\0') {
        char* end = nullptr;
        const unsigned long number = std::strtoul(p, &end, 10);
        // strtoul skips blanks by itself and leaves end at p when no number follows; stepping one
        // character then keeps the loop moving towards the end of the line.
        if (end == p) {
            ++p;
            continue;
        }
        numbers.push_back(number);
        p = end;
    }
    return numbers;
}

}  // namespace

std::vector<gid_t> CurrentGroups()
{
    // A size of 0 only asks for the count. A failed reading gives an empty list.
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count > 0 && getgroups(count, groups.data()) < 0) {
        groups.clear();
    }
    // Vectors compare element by element, so order and repeats must not matter: {30, 10, 10}
    // becomes {10, 30}.
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    return groups;
}

std::string CurrentSwitchedUser()
{
    std::lock_guard<std::mutex> lock(gSwitchedMutex);
    return gSwitchedUser;
}

// A failed switch does not throw: the caller must ask Active() before it works as the user. When a
// step fails halfway, active_ stays false but changed_ is already true, so the destructor still
// puts everything back.
ActingUser::ActingUser(const UserConfig& user)
    : savedEuid_(geteuid()), savedEgid_(getegid()), savedGroups_(CurrentGroups())
{
    const std::vector<gid_t> groups = UserGroups(user);
    // Differing supplementary groups call for a switch only when the effective user is root; any
    // other process that already has the user and group goes on with the groups it has.
    if (savedEuid_ == user.uid && savedEgid_ == user.gid &&
        (savedGroups_ == groups || savedEuid_ != 0)) {
        active_ = true;
        return;
    }
    // Failing here has changed nothing yet, so changed_ stays false and the destructor has nothing
    // to undo.
    if (savedEuid_ != 0 && setresuid(kKeepUid, 0, kKeepUid) != 0) {
        return;
    }
    changed_ = true;
    // Groups while still root; the user last.
    active_ = setgroups(groups.size(), groups.data()) == 0 &&
              setresgid(kKeepGid, user.gid, kKeepGid) == 0 &&
              setresuid(kKeepUid, user.uid, kKeepUid) == 0;
}

ActingUser::~ActingUser()
{
    if (!changed_) {
        return;
    }
    // The process may be the user by now, so root is regained before the groups and the group, and
    // the saved user is set last. A failure is logged, since a destructor must not throw.
    if ((geteuid() != 0 && setresuid(kKeepUid, 0, kKeepUid) != 0) ||
        setgroups(savedGroups_.size(), savedGroups_.data()) != 0 ||
        setresgid(kKeepGid, savedEgid_, kKeepGid) != 0 ||
        setresuid(kKeepUid, savedEuid_, kKeepUid) != 0) {
        LOG_LINE(LOG_AUTH | LOG_CRIT, "cannot restore user %d and group %d",
                 static_cast<int>(savedEuid_), static_cast<int>(savedEgid_));
    }
}

// The effective user goes first, because setgroups needs root; this works only while the real or
// saved user id is still 0. Steps already done are not undone when a later one fails.
std::optional<FailedStep> TakeRootBack()
{
    if (seteuid(0) != 0) {
        return FailedStep{"seteuid(0)", errno};
    }
    if (setegid(0) != 0) {
        return FailedStep{"setegid(0)", errno};
    }
    if (setgroups(0, nullptr) != 0) {
        return FailedStep{"setgroups(0)", errno};
    }
    return std::nullopt;
}

// Nothing is undone after a failed step, so a caller that gets one may be left with part of the
// change made.
std::optional<FailedStep> TakeIdentityForGood(const UserConfig& user)
{
    std::vector<gid_t> groups = UserGroups(user);
    // Root back first where only the effective id left it; whether it came
    // back is seen next.
    if (geteuid() != 0) {
        const bool back = setresuid(kKeepUid, 0, kKeepUid) == 0;
        (void)back;
    }
    if (geteuid() == 0) {
        if (setgroups(groups.size(), groups.data()) != 0) {
            return FailedStep{"setting supplementary groups", errno};
        }
    } else {
        // Without root the groups cannot be set, so the final check expects the ones the process
        // already has.
        groups = CurrentGroups();
    }
    // The group goes before the user: once all three user ids are an ordinary user's, the process
    // can no longer choose its group freely.
    if (setresgid(user.gid, user.gid, user.gid) != 0) {
        return FailedStep{"setting group " + std::to_string(user.gid), errno};
    }
    if (setresuid(user.uid, user.uid, user.uid) != 0) {
        return FailedStep{"setting user " + std::to_string(user.uid), errno};
    }
    // No system call failed here, hence the error of 0.
    if (!HasExactIdentity(user.uid, user.gid, groups)) {
        return FailedStep{"checking the ids taken", 0};
    }
    return std::nullopt;
}

bool ProcessCredentials::operator==(const ProcessCredentials& other) const
{
    return std::equal(uid, uid + 4, other.uid) && std::equal(gid, gid + 4, other.gid) &&
           groups == other.groups && noNewPrivileges == other.noNewPrivileges;
}

// Slots 0 to 3 hold the real, effective, saved and file-system id, the order of the Uid and Gid
// lines in /proc, so the result compares directly with that of ReadProcessCredentials.
ProcessCredentials CurrentCredentials()
{
    ProcessCredentials credentials;
    getresuid(&credentials.uid[0], &credentials.uid[1], &credentials.uid[2]);
    getresgid(&credentials.gid[0], &credentials.gid[1], &credentials.gid[2]);
    // An id that is no id changes nothing and gives the current one.
    credentials.uid[3] = static_cast<uid_t>(setfsuid(kKeepUid));
    credentials.gid[3] = static_cast<gid_t>(setfsgid(kKeepGid));
    credentials.groups = CurrentGroups();
    // A failing prctl gives -1, which counts as the flag not being set.
    credentials.noNewPrivileges = prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
    return credentials;
}

bool ReadProcessCredentials(int statusFd, ProcessCredentials& credentials)
{
    // The leading newline lets StatusNumbers find a key on the very first line too. It is not part
    // of the file, hence the size() - 1 as read offset: after 700 bytes the text holds 701 and
    // reading goes on at 700.
    std::string status = "\n";
    char buffer[8192];
    for (ssize_t n = 0; statusFd >= 0 &&
                        (n = pread(statusFd, buffer, sizeof buffer, static_cast<off_t>(status.size() - 1))) > 0;) {
        status.append(buffer, static_cast<std::size_t>(n));
    }
    const std::vector<unsigned long> uids = StatusNumbers(status, "Uid");
    const std::vector<unsigned long> gids = StatusNumbers(status, "Gid");
    const std::vector<unsigned long> flag = StatusNumbers(status, "NoNewPrivs");
    // A negative descriptor or a failed read ends up here as well, through the missing lines. The
    // caller's credentials are written only after this check, so false leaves them untouched.
    // Groups is not counted, as a process may have none.
    if (uids.size() != 4 || gids.size() != 4 || flag.size() != 1) {
        return false;
    }
    std::vector<unsigned long> groups = StatusNumbers(status, "Groups");
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    for (int i = 0; i < 4; ++i) {
        credentials.uid[i] = static_cast<uid_t>(uids[static_cast<std::size_t>(i)]);
        credentials.gid[i] = static_cast<gid_t>(gids[static_cast<std::size_t>(i)]);
    }
    credentials.groups.assign(groups.begin(), groups.end());
    credentials.noNewPrivileges = flag[0] == 1;
    return true;
}

}  // namespace refhost

namespace VORNAPrivilege {

// Throws when the switch fails, after Restore has tried to put back the former ids. The name is
// remembered only on the paths that succeed.
void PrivilegeUtil::SetEUGID(const std::string& userName, bool withGroups)
{
    // Looked up before any id is touched, so an unknown user leaves the process as it was.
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

    // Only the effective id is raised, which works while the real or saved one is 0.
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
    // Without withGroups the supplementary groups stay those the process had before the switch.
    if (withGroups && setgroups(groups.size(), groups.data()) != 0) {
        const int error = errno;
        refhost::Restore(euid, egid, savedGroups);
        refhost::Fail(user->name, "setting supplementary groups", error);
    }
    // Last, since the steps above need the root that this one gives up.
    if (setresuid(refhost::kKeepUid, user->uid, refhost::kKeepUid) != 0) {
        const int error = errno;
        refhost::Restore(euid, egid, savedGroups);
        refhost::Fail(user->name, "setting user " + std::to_string(user->uid), error);
    }
    refhost::Remember(user->name);
}

}  // namespace VORNAPrivilege
