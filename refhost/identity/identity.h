// Every change and every reading of the process's identity, in one place.
//
// The cases this must work in:
// - The host runs as root (real, effective and saved user id 0): every
//   change below can be made, and the temporary ones undone.
// - The host runs with a saved or real user id of 0 but another effective
//   one: root is regained first, then the change is made.
// - The host runs as an ordinary user: it can take on only its own
//   account's ids and keeps the groups it has; a change to anyone else
//   fails and says so.
// - Effective ids belong to the whole process: glibc applies every set*id
//   call to all its threads, so a temporary change is for a process that
//   does one thing at a time.
// - The group and the supplementary groups change first, while the process
//   may still act as root; the user last. A change that fails halfway puts
//   back what the process had, as far as it can.
//
// The ways of changing it:
// - VORNAPrivilege::PrivilegeUtil::SetEUGID (host/privilege.h): the
//   module's switch of the effective ids and groups, remembered for
//   CurrentSwitchedUser; real and saved ids stay, so root can be regained.
// - ActingUser: a service's reading done as the user, undone when the scope
//   ends.
// - TakeIdentityForGood: a call process's permanent drop to the user, with
//   no id left from which root could be regained.
// - TakeRootBack: the web server's measuring mode, which runs calls in the
//   serving process itself, back to root after each.
// And of reading it: CurrentCredentials for this process,
// ReadProcessCredentials for another one through its /proc status file.
#pragma once

#include "refhost/config/host_config.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace refhost {

// The user the process was last switched to with
// VORNAPrivilege::PrivilegeUtil::SetEUGID, or "" before the first switch.
std::string CurrentSwitchedUser();

// The process's supplementary groups, sorted and each once, as a switch
// compares and restores them.
std::vector<gid_t> CurrentGroups();

// The whole identity of a configured user, effective user and group and
// supplementary groups, for one piece of work of a service; what the
// process had is put back when the scope ends (a failure to put it back is
// logged at LOG_AUTH | LOG_CRIT).
//
// Taking it on needs root (regained first when only the real or saved user
// id is 0). A process that already is that user (same user and group) can
// act as it without root.
class ActingUser {
public:
    explicit ActingUser(const UserConfig& user);
    ~ActingUser();
    ActingUser(const ActingUser&) = delete;
    ActingUser& operator=(const ActingUser&) = delete;

    // Whether the process now acts as the user.
    bool Active() const { return active_; }

private:
    uid_t savedEuid_;
    gid_t savedEgid_;
    std::vector<gid_t> savedGroups_;
    bool changed_ = false;
    bool active_ = false;
};

// A step of an identity change that failed, and its errno (0 when it set
// none).
struct FailedStep {
    std::string step;
    int error = 0;
};

// Takes the user's identity for good: real, effective and saved user and
// group ids all the user's, and the user's supplementary groups, so that
// no id is left from which root could be regained. A host that does not
// run as root can take only its own account's ids and keeps the groups it
// has. Nothing when the process then has exactly that identity; otherwise
// the step that failed.
std::optional<FailedStep> TakeIdentityForGood(const UserConfig& user);

// After a call run in this very process, which switched the effective ids
// to its user (the web server's uncontained measuring mode, never serving):
// the effective user and group root's again, from the saved ids, and no
// supplementary groups. Nothing when done; otherwise the step that failed.
std::optional<FailedStep> TakeRootBack();

// A process's user and group ids (real, effective, saved, file-system), its
// supplementary groups (sorted, each once) and its no-new-privileges flag.
struct ProcessCredentials {
    uid_t uid[4] = {};
    gid_t gid[4] = {};
    std::vector<gid_t> groups;
    bool noNewPrivileges = false;

    bool operator==(const ProcessCredentials& other) const;
    bool operator!=(const ProcessCredentials& other) const { return !(*this == other); }
};

// This process's credentials.
ProcessCredentials CurrentCredentials();

// Another process's credentials from its /proc status file, open as
// statusFd (read from its start: the kernel writes the text afresh for
// every read); false when the file cannot be read or lacks one of them.
bool ReadProcessCredentials(int statusFd, ProcessCredentials& credentials);

}  // namespace refhost
