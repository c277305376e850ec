#include "refhost/contain/handed_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace refhost {

namespace {

const char* KindOf(mode_t mode)
{
    if (S_ISFIFO(mode)) {
        return "a pipe or FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    return "not a regular file";
}

}  // namespace

std::optional<std::string> RefusedHandedFile(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return std::string("a descriptor that cannot be looked at: ") + std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return std::string(KindOf(st.st_mode));
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_WRONLY) {
        return std::string("a file not open for reading");
    }
    // Files of memory answer with their seals; those of other file systems
    // have none (EINVAL). A memory file with a name (in a tmpfs folder) is a
    // file like any other; one without (made by memfd_create, or unlinked)
    // is the call's own, and must be sealed so that it stays as it is.
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0) {
        return errno == EINVAL ? std::nullopt
                               : std::optional<std::string>(std::string("a file whose seals cannot be read: ") +
                                                            std::strerror(errno));
    }
    const int kFixed = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK;
    if (st.st_nlink == 0 && (seals & kFixed) != kFixed) {
        return std::string("a memory file that is not sealed");
    }
    return std::nullopt;
}

}  // namespace refhost
