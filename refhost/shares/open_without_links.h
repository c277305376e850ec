// The one way the host's services open a path inside a share.
//
// The contract:
// - No symbolic link is followed anywhere on the way, the last component
//   included: a link fails the open with ELOOP. Resolution has already
//   turned every link of a share path into its target, so a link met now
//   was swapped in since, and is refused rather than followed.
// - /proc's magic links are not followed either.
// - Where the kernel has openat2, it does the whole walk (RESOLVE_NO_SYMLINKS
//   | RESOLVE_NO_MAGICLINKS). Where it has not (ENOSYS), the walk is made by
//   hand and is no weaker: every component is opened on its own with
//   O_NOFOLLOW, the folders as O_PATH | O_DIRECTORY, the last one with the
//   caller's flags; a link as the last component fails with ELOOP here
//   too, O_PATH or not.
// - The walk starts at descriptor at (AT_FDCWD for the current folder) for a
//   relative path, and at "/" for an absolute one; an empty path names at
//   itself. Empty components are skipped; "." and ".." are not looked at (the callers' paths were
//   checked on the text and hold none).
// - Nothing blocks on a named pipe or a device's open only when flags hold
//   O_NONBLOCK (or O_PATH); what was opened is the caller's to check with
//   fstat (regular file, folder). O_CLOEXEC is always added.
// - The open runs with the process's identity of the moment: the callers
//   take on the user's before they open, so that the user's own rights
//   decide every step.
// The module has its own opener with the same contract (it may use only
// the host's declarations); tests/refhost/shares runs both on one table.
#pragma once

#include <string>

namespace refhost {

// Opens path with flags as above: the new descriptor, or -1 with errno set.
int OpenWithoutLinks(int at, const std::string& path, int flags);

// The walk by hand that stands in for openat2 where the kernel lacks it.
// Exposed so that the tests can run it on kernels that have openat2.
int OpenWithoutLinksByWalk(int at, const std::string& path, int flags);

}  // namespace refhost
