// The system call filter of a call process: it may start threads, never
// another process, nor leave its session. Whatever a call does, nothing of
// it outlives the call process, which the caller ends with its group: fork,
// vfork and clone without CLONE_THREAD are refused (EPERM), and so is
// setsid; clone3, whose flags a filter cannot read, answers ENOSYS, so that
// the C library starts its threads with clone instead. A system call of
// another architecture's table ends the process. Loaded after everything
// that legitimately forks (the factory, the caller) and before the call's
// code runs; it needs no new privileges set first, and stays through exec.
#pragma once

#include "refhost/identity/identity.h"

#include <optional>

namespace refhost {

// In the process that starts call processes, before it forks them: makes
// the filter's program, so that each only loads it. A failure is left for
// RefuseNewProcesses to meet and report.
void MakeProcessFilter();

// Loads the filter into this process (making it first when that was not
// done); the step that failed, if one did.
std::optional<FailedStep> RefuseNewProcesses();

}  // namespace refhost
