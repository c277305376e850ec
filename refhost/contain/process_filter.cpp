#include "refhost/contain/process_filter.h"

#include <sched.h>
#include <seccomp.h>

#include <cerrno>
#include <memory>

namespace refhost {

namespace {

using Filter = std::unique_ptr<void, void (*)(scmp_filter_ctx)>;

bool Refuse(scmp_filter_ctx filter, int call, int error)
{
    return seccomp_rule_add(filter, SCMP_ACT_ERRNO(static_cast<unsigned>(error)), call, 0) == 0;
}

}  // namespace

std::optional<FailedStep> RefuseNewProcesses()
{
    const Filter filter(seccomp_init(SCMP_ACT_ALLOW), seccomp_release);
    if (!filter) {
        return FailedStep{"making the system call filter", ENOMEM};
    }
    scmp_filter_ctx ctx = filter.get();
    // A clone is a thread when its flags hold CLONE_THREAD (which the
    // kernel allows only with a shared memory and signal handlers). A
    // system call of another table (i386's, x32's) ends the whole process,
    // not only its thread.
    const bool made =
        seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0 &&
        Refuse(ctx, SCMP_SYS(fork), EPERM) && Refuse(ctx, SCMP_SYS(vfork), EPERM) &&
        Refuse(ctx, SCMP_SYS(setsid), EPERM) && Refuse(ctx, SCMP_SYS(clone3), ENOSYS) &&
        seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                         SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)) == 0;
    if (!made) {
        return FailedStep{"making the system call filter", EINVAL};
    }
    const int loaded = seccomp_load(ctx);
    if (loaded != 0) {
        return FailedStep{"loading the system call filter", -loaded};
    }
    return std::nullopt;
}

}  // namespace refhost
