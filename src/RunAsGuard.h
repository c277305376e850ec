// Effective-identity scope.
//
// Effective user and group ids belong to the whole process, not to a thread:
// while a scope is open every thread of the process runs with its ids. A
// scope cannot be nested with a different target and expect the inner one to
// see the ids the outer one found; each scope restores exactly what it saw
// when it opened.
//
// Invariants:
//   - real and saved ids are never touched: every set call passes -1 for them;
//   - the group changes before the user when switching, because once the
//     effective user is not root the group can no longer change;
//   - the ids found on opening are put back on every way out of the scope,
//     normal exit, skipped block or exception, whether the switch succeeded
//     or not;
//   - nothing is thrown; failures are written to the system log.
//
//   IF_RUN_AS(0, 0) {
//       ... runs only when the switch succeeded ...
//   }
#pragma once

#include <sys/types.h>

class RunAsGuard {
public:
    // Records the current effective ids, then switches to uid and gid. An id
    // of -1 leaves that id as it is.
    RunAsGuard(uid_t uid, gid_t gid, const char* file, int line, const char* name);
    // Restores the effective ids recorded on construction.
    ~RunAsGuard();

    RunAsGuard(const RunAsGuard&) = delete;
    RunAsGuard& operator=(const RunAsGuard&) = delete;
    RunAsGuard(RunAsGuard&&) = delete;
    RunAsGuard& operator=(RunAsGuard&&) = delete;

    // Whether the switch made on construction succeeded.
    bool Switched() const { return switched; }

private:
    uid_t savedEuid;
    gid_t savedEgid;
    const char* sourceFile;
    int sourceLine;
    const char* scopeName;
    bool switched;
};

// Runs the following statement once when the switch to (uid, gid) succeeded
// and not at all otherwise; the guard lives for the whole if statement.
#define IF_RUN_AS(uid, gid)                                                              \
    if (RunAsGuard runAsGuard_{static_cast<uid_t>(uid), static_cast<gid_t>(gid),         \
                               __FILE_NAME__, __LINE__, "IF_RUN_AS"};                    \
        runAsGuard_.Switched())
