// A control group of its own for each call process, where the serving
// process's own group (cgroup v2) is a subtree delegated to it that it may
// write (systemd marks such a group, Delegate=, with the extended
// attribute trusted.delegate or user.delegate) on a kernel that can kill a
// whole group (cgroup.kill): the call process joins "call-PID" below it
// while it is still root, before it takes the user's identity, and so does
// everything it ever starts, which the user cannot move out; the caller
// kills that group when it ends the call process, and removes it once it
// is empty. Where there is no such subtree (no cgroup v2, the top of the
// machine's hierarchy, a group not delegated or mounted read-only), none of
// this is done and nothing is said: the call processes' filter
// (process_filter.h) keeps them from starting processes in any case.
#pragma once

#include <sys/types.h>

namespace refhost {

// The folder of this process's delegated group, "" when there is none.
// Looked up once, before the first fork, so that the call processes have it.
const char* CallCgroupBase();

// In a call process that is still root: moves it into a group of its own.
void JoinCallCgroup();

// In the caller, before the call process pid is reaped: kills every process
// of its group.
void KillCallCgroup(pid_t pid);

// In the caller, once pid is reaped: removes its group, or, while the group
// still empties, leaves that to RemoveLeftCallCgroups.
void RemoveCallCgroup(pid_t pid);

// Removes the groups that have emptied since they were left.
void RemoveLeftCallCgroups();

}  // namespace refhost
