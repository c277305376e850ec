#include "refhost/contain/process_filter.h"

#include "refhost/unique_fd.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace refhost {

namespace {

using Filter = std::unique_ptr<void, void (*)(scmp_filter_ctx)>;

bool Refuse(scmp_filter_ctx filter, int call, int error)
{
    return seccomp_rule_add(filter, SCMP_ACT_ERRNO(static_cast<unsigned>(error)), call, 0) == 0;
}

// The filter's program, made once in the process that starts call
// processes, so that each of them only loads it.
std::vector<sock_filter>& Program()
{
    static std::vector<sock_filter> program;
    return program;
}

std::optional<FailedStep> Make(std::vector<sock_filter>& program)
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
    // The library writes the program out to a descriptor only.
    const UniqueFd text(memfd_create("call process filter", MFD_CLOEXEC));
    if (!text) {
        return FailedStep{"making the system call filter", errno};
    }
    const int exported = seccomp_export_bpf(ctx, text.Get());
    const off_t size = lseek(text.Get(), 0, SEEK_END);
    if (exported != 0 || size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0 ||
        size > static_cast<off_t>(BPF_MAXINSNS * sizeof(sock_filter))) {
        return FailedStep{"making the system call filter", exported != 0 ? -exported : EINVAL};
    }
    std::vector<sock_filter> program_made(static_cast<std::size_t>(size) / sizeof(sock_filter));
    if (pread(text.Get(), program_made.data(), static_cast<std::size_t>(size), 0) != size) {
        return FailedStep{"making the system call filter", EIO};
    }
    program = std::move(program_made);
    return std::nullopt;
}

}  // namespace

void MakeProcessFilter()
{
    if (Program().empty()) {
        (void)Make(Program());
    }
}

std::optional<FailedStep> RefuseNewProcesses()
{
    if (Program().empty()) {
        if (const std::optional<FailedStep> failed = Make(Program())) {
            return failed;
        }
    }
    sock_fprog program{static_cast<unsigned short>(Program().size()), Program().data()};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        return FailedStep{"loading the system call filter", errno};
    }
    return std::nullopt;
}

}  // namespace refhost
