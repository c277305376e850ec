// The thumbnails kept on disk, in a folder only the host's own account may
// enter. Only the host process that asks for calls reads and writes it: the
// call processes, which run as the login user, never see it. An entry is
// named for its source file's device, inode, size and modification time
// (to the nanosecond), the size asked and the user it was made for, so a
// changed or replaced file never meets its old thumbnail and what one user's
// call process made is never handed to another user. The key holds the
// source's change time too, which no user can set back: a file written
// over in place, as long as before and with its modification time put
// back, still meets a new thumbnail.
//
// Every entry is written to a temporary file and renamed into place. The
// entries stay within the bound, counted in the blocks the disk gives
// them (a thumbnail of 600 bytes takes a block of 4 KiB): after each new
// entry the oldest (by last use) go until the rest fit. Hosts that share
// the folder keep one running total in it, changed under a lock. The cache
// never writes into the free space its file system must keep: a thumbnail
// that would leave less than the reserve free is not kept.
#pragma once

#include "refhost/unique_fd.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace refhost {

struct ThumbnailKey {
    uid_t user = 0;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    int thumbnailSize = 0;

    static ThumbnailKey Of(uid_t user, const struct stat& source, int thumbnailSize);
    std::string FileName() const;
};

class ThumbnailCache {
public:
    // folder is made (mode 0700) when missing; a folder that is not a
    // folder, is not owned by this process's user or is open to anyone else
    // is not used (logged once), and nothing is cached. reserveBytes: the
    // free bytes of its file system it leaves alone; negative: the larger
    // of 5 % of the file system and 512 MiB.
    ThumbnailCache(std::string folder, unsigned long long maxBytes, long long reserveBytes);

    // The kept thumbnail, open for reading at its start, and marked as just
    // used; invalid when there is none.
    UniqueFd Find(const ThumbnailKey& key) const;

    // Keeps the bytes of the open file thumbnail (read from its start
    // without moving its offset), then trims the cache to its bound.
    void Keep(const ThumbnailKey& key, int thumbnail) const;

    // The bytes all entries take on disk, counted afresh.
    unsigned long long CountBytes() const;

private:
    bool Usable() const;
    bool LeavesTheReserve(unsigned long long bytes) const;
    void Trim(long long added) const;

    std::string folder_;
    unsigned long long maxBytes_;
    long long reserveBytes_;
};

}  // namespace refhost
