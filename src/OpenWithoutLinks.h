// The module's opener of a resolved path, with the host's contract
// (refhost/shares/open_without_links.h) in the module's own code, since the
// module may use only the host's declarations:
// - no symbolic link is followed anywhere on the way, the last component
//   included (ELOOP); the host resolved them all, so a link now was swapped
//   in since;
// - openat2 with RESOLVE_NO_SYMLINKS where the kernel has it, otherwise a
//   walk of every component with O_NOFOLLOW;
// - the descriptor is O_PATH: it names the file without opening it, so no
//   pipe blocks the call and no device is opened; the caller checks what it
//   names with fstat.
#pragma once

#include <string>

namespace VORNA {
namespace ZuvavAzoduz {

// A descriptor for path as above, or -1 with errno set.
int OpenWithoutLinks(const std::string& path);

// The walk that stands in for openat2 where the kernel lacks it; exposed
// for the tests.
int OpenWithoutLinksByWalk(const std::string& path);

}  // namespace ZuvavAzoduz
}  // namespace VORNA
