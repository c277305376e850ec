/*
 * Opens a path so that a symbolic link anywhere on it makes the open fail. OpenWithoutLinks hands
 * the walk to the kernel in one call and falls back to OpenWithoutLinksByWalk only when that call
 * does not exist; any other failure is final. Both return a descriptor the caller must close, or
 * -1 with the reason in errno.
 */
#include "refhost/shares/open_without_links.h"

#include "refhost/unique_fd.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace refhost {

int OpenWithoutLinks(int at, const std::string& path, int flags)
{
    open_how how {};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, at, path.empty() ? "." : path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) {
        return static_cast<int>(fd);
    }
    return OpenWithoutLinksByWalk(at, path, flags);
}

int OpenWithoutLinksByWalk(int at, const std::string& path, int flags)
{
    const bool absolute = !path.empty() && path[0] == '/';
    UniqueFd folder(absolute ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                             : openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> names;
    // "/a//b/" gives "a" and "b": an empty piece is skipped, and the end of the text counts as a
    // slash.
    for (std::string::size_type start = 0; start < path.size();) {
        const std::string::size_type slash = std::min(path.find('/', start), path.size());
        if (slash > start) {
            names.push_back(path.substr(start, slash - start));
        }
        start = slash + 1;
    }
    if (names.empty()) {
        names.push_back(".");  // the start itself
    }
    struct stat info {};
    for (std::size_t i = 0; folder && i + 1 < names.size(); ++i) {
        // O_DIRECTORY is left out on purpose: O_PATH with O_NOFOLLOW opens a link itself, so the
        // fstat below can tell a link (ELOOP) from a plain file (ENOTDIR).
        folder.Reset(openat(folder.Get(), names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (folder && (fstat(folder.Get(), &info) != 0 || !S_ISDIR(info.st_mode))) {
            // A link on the way fails as openat2 fails it.
            errno = S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR;
            return -1;
        }
    }
    if (!folder) {
        return -1;
    }
    UniqueFd file(openat(folder.Get(), names.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!file) {
        return -1;
    }
    // With O_PATH, O_NOFOLLOW opens a link itself rather than failing.
    if ((flags & O_PATH) != 0 && fstat(file.Get(), &info) == 0 && S_ISLNK(info.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    return file.Release();
}

}  // namespace refhost
