/*
 * Creates files whose names, sizes and times are computed from the index alone, so the same n
 * gives the same folder on each run.
 */
#include "picture_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace benchsupport {

namespace {

// An empty file of the given size (sparse) and modification time.
void Touch(const std::string& file, off_t size, time_t mtime)
{
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("cannot create " + file);
    }
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    // The size comes first, because changing it would itself update the modification time.
    const bool done = ftruncate(fd, size) == 0 && futimens(fd, times) == 0;
    close(fd);
    if (!done) {
        throw std::runtime_error("cannot set up " + file);
    }
}

}  // namespace

void MakePictureFolder(const std::string& dir, int n)
{
    static const char* const kPictureExt[] = {"jpg", "JPG", "png", "nef", "Jpeg"};
    static const char* const kOtherExt[] = {"txt", "mp4", "doc", "jpg.bak", "xmp"};
    char name[64];
    for (int i = 0; i < n; ++i) {
        // 7919 is prime, so unless n is a multiple of it the numbers below n each come up once,
        // but out of order: for n = 10 the first are 0, 9, 8.
        std::snprintf(name, sizeof name, "/IMG_%06d.%s", (i * 7919) % n, kPictureExt[i % 5]);
        Touch(dir + name, (i * 37) % 1000, 1600000000 + (i * 104729) % 100000);
    }
    for (int i = 0; i < n; ++i) {
        std::snprintf(name, sizeof name, "/other_%06d.%s", i, kOtherExt[i % 5]);
        Touch(dir + name, i % 100, 1600000000 + i);
    }
}

}  // namespace benchsupport
