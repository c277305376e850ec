/*
 * Turns a path into an O_PATH descriptor in one openat2 call, or component by component when the
 * kernel answers ENOSYS; both ways report failure as -1 with errno set.
 */
#include "OpenWithoutLinks.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace VORNA {
namespace ZuvavAzoduz {

int OpenWithoutLinksByWalk(const std::string& path)
{
    int dir = open(!path.empty() && path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string::size_type start = 0;
    while (dir >= 0) {
        const std::string::size_type slash = path.find('/', start);
        const std::string name = path.substr(start, slash == std::string::npos ? slash : slash - start);
        // An empty name before a slash is skipped: "/a//b" opens "/", passes over the empty names
        // at 0 and 3, and opens only "a" and "b".
        if (slash != std::string::npos && name.empty()) {
            start = slash + 1;
            continue;
        }
        const bool last = slash == std::string::npos;
        int next = openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        // Saved first, since the close calls below may overwrite errno.
        int error = errno;
        close(dir);
        // O_NOFOLLOW opens a link as the link itself: it fails here as
        // openat2 fails it, and a folder on the way must be one.
        struct stat info {};
        if (next >= 0 && (fstat(next, &info) != 0 || S_ISLNK(info.st_mode) ||
                          (!last && !S_ISDIR(info.st_mode)))) {
            close(next);
            next = -1;
            error = S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR;
        }
        if (last || next < 0) {
            errno = error;
            return next;
        }
        dir = next;
        start = slash + 1;
    }
    // Reached only when the starting folder could not be opened; errno is still that of open.
    return -1;
}

int OpenWithoutLinks(const std::string& path)
{
    open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    // Any other failure, such as ELOOP for a link, is the final answer and must not start the
    // walk.
    if (fd < 0 && errno == ENOSYS) {
        return OpenWithoutLinksByWalk(path);
    }
    return static_cast<int>(fd);
}

}  // namespace ZuvavAzoduz
}  // namespace VORNA
