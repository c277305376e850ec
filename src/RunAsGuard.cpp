#include "RunAsGuard.h"

#include <syslog.h>
#include <unistd.h>

namespace {

const uid_t kKeepUid = static_cast<uid_t>(-1);
const gid_t kKeepGid = static_cast<gid_t>(-1);

// Moves the effective ids to (uid, gid), gaining effective user id 0 first
// when a change is needed and the process is not already root. Stops at the
// first failing step; what earlier steps changed stays changed.
bool SwitchEffectiveIds(uid_t uid, gid_t gid)
{
    const uid_t e = geteuid();
    const gid_t g = getegid();
    const bool changeGroup = gid != kKeepGid && gid != g;
    const bool changeUser = uid != kKeepUid && uid != e;
    // Only root may set an arbitrary group, so a group change gains root too,
    // even when the user stays: otherwise a scope that kept the user could
    // never put its group back.
    const bool gainRoot = e != 0 && (uid != e || changeGroup);

    if (gainRoot && setresuid(kKeepUid, 0, kKeepUid) < 0) {
        return false;
    }
    if (changeGroup && setresgid(kKeepGid, gid, kKeepGid) != 0) {
        return false;
    }
    if (changeUser && setresuid(kKeepUid, uid, kKeepUid) != 0) {
        return false;
    }
    // The user was to stay as it was: drop the root gained for the group
    // change instead of running the block as root.
    if (gainRoot && !changeUser && setresuid(kKeepUid, e, kKeepUid) != 0) {
        return false;
    }
    return true;
}

}  // namespace

RunAsGuard::RunAsGuard(uid_t uid, gid_t gid, const char* file, int line, const char* name)
    : savedEuid(geteuid()),
      savedEgid(getegid()),
      sourceFile(file),
      sourceLine(line),
      scopeName(name),
      switched(false)
{
    switched = SwitchEffectiveIds(uid, gid);
    if (!switched) {
        syslog(LOG_AUTH | LOG_ERR, "%s:%d ERROR: %s(%d, %d)", sourceFile, sourceLine, scopeName,
               static_cast<int>(uid), static_cast<int>(gid));
    }
}

RunAsGuard::~RunAsGuard()
{
    if (!SwitchEffectiveIds(savedEuid, savedEgid)) {
        syslog(LOG_AUTH | LOG_CRIT, "%s:%d ERROR: ~%s(%d, %d)", sourceFile, sourceLine, scopeName,
               static_cast<int>(savedEuid), static_cast<int>(savedEgid));
    }
}
