/*
 * Puts a size-limited tmpfs over a temporary folder. A failed mount does not throw, so a caller
 * checks Mounted() before Fill(), which would otherwise fill the disk beneath the folder.
 */
#include "support/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

SmallDisk::SmallDisk(const std::string& size)
{
    const std::string options = "size=" + size + ",mode=0700";
    mounted_ = mount("tmpfs", dir_.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    error_ = errno;
}

SmallDisk::~SmallDisk()
{
    if (mounted_) {
        // The mount goes before dir_ is destroyed, since a mount point cannot be removed.
        umount2(dir_.Path().c_str(), MNT_DETACH);
    }
}

std::string SmallDisk::Why() const
{
    return std::strerror(error_);
}

bool SmallDisk::Fill() const
{
    const int fd = open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    // Saved at once, as close() may change errno.
    const int error = errno;
    close(fd);
    return error == ENOSPC;
}

void SmallDisk::Free() const
{
    unlink((dir_ / "filler").c_str());
}

}  // namespace testsupport
