/*
 * Fills an anonymous memory file, seals it, then rewinds it; a failure at any step yields no
 * partial file.
 */
#include "refhost/services/memory_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace refhost {

UniqueFd SealedMemoryFile(const char* name, const void* bytes, std::size_t size)
{
    UniqueFd fd(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) {
        return fd;
    }
    const char* data = static_cast<const char*>(bytes);
    std::size_t done = 0;
    // A write may take only part: 4 of 10 bytes leaves 6 for the next pass.
    while (done < size) {
        const ssize_t n = write(fd.Get(), data + done, size - done);
        if (n <= 0) {
            return UniqueFd();
        }
        done += static_cast<std::size_t>(n);
    }
    // Sealing must follow the writes, which F_SEAL_WRITE would refuse; they left the offset at
    // size.
    if (fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
            0 ||
        lseek(fd.Get(), 0, SEEK_SET) != 0) {
        return UniqueFd();
    }
    return fd;
}

}  // namespace refhost
