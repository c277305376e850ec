/*
 * Stores finished thumbnails as plain files in one folder that serves as its own index: a key
 * becomes a file name, and a hit is that name opening. Storing checks the folder and the free
 * space, fills a temporary file, renames it and passes the change in disk use on to trimming.
 * Trimming keeps a total in a file beside the entries, under a lock, and lists the folder when
 * that total is missing or exceeds the bound. Modification times carry the order of use: lookup
 * refreshes them and trimming sorts by them. Failures reach the caller as a miss or as nothing
 * kept.
 */
#include "refhost/log_line.h"
#include "refhost/services/thumbnail_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace refhost {

namespace {

// The temporary, lock and total names start with a dot, which IsEntryName refuses, so they are
// neither counted nor trimmed as entries.
const char kSuffix[] = ".jpg";
const char kTempPrefix[] = ".tmp-";
const char kLockName[] = ".lock";
// The running total of what the entries take on disk, under a name of its
// own: a total of their lengths, which ".total" once held, is not one.
const char kTotalName[] = ".total-blocks";
// A temporary file older than this was left by a host that stopped.
const time_t kStaleTempSeconds = 60;
// The reserve of free space, unless the configuration names one: the
// larger of a twentieth of the file system and this.
const unsigned long long kLeastReserveBytes = 512ull << 20;

struct Entry {
    std::string name;
    long long bytes = 0;  // on disk
    timespec used{};
};

// What a file takes on disk: its allocated blocks, not its length.
long long DiskBytes(const struct stat& st)
{
    // st_blocks counts units of 512 bytes whatever the file system's block size: 8 of them are
    // 4096 bytes.
    return static_cast<long long>(st.st_blocks) * 512;
}

bool EndsWith(const std::string& text, const std::string& tail)
{
    // The length test comes first because the unsigned subtraction would wrap for a text shorter
    // than the tail.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool IsEntryName(const std::string& name)
{
    return !name.empty() && name[0] != '.' && EndsWith(name, kSuffix);
}

// The folder's entries; stale temporary files are removed on the way.
std::vector<Entry> ListEntries(const std::string& folder)
{
    std::vector<Entry> entries;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return entries;
    }
    const time_t now = time(nullptr);
    while (const dirent* item = readdir(dir)) {
        const std::string name = item->d_name;
        struct stat st {};
        // Looked up relative to the open folder and without following links, so a symbolic link is
        // skipped as not regular.
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            continue;
        }
        if (name.compare(0, sizeof kTempPrefix - 1, kTempPrefix) == 0) {
            // A younger one may still be being written by another host: at 60 seconds it stays, at
            // 61 it goes.
            if (now - st.st_mtim.tv_sec > kStaleTempSeconds) {
                (void)unlinkat(dirfd(dir), name.c_str(), 0);
            }
            continue;
        }
        if (IsEntryName(name)) {
            entries.push_back(Entry{name, DiskBytes(st), st.st_mtim});
        }
    }
    closedir(dir);
    return entries;
}

long long Sum(const std::vector<Entry>& entries)
{
    long long total = 0;
    for (const Entry& entry : entries) {
        total += entry.bytes;
    }
    return total;
}

// Copies from offset 0 to the end of the file. pread takes its own offset, so the position of from
// stays where it was.
bool CopyFile(int from, int to)
{
    char buffer[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t got = pread(from, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        // write may take fewer bytes than it was given, so the rest is offered again until the
        // whole buffer is out.
        for (ssize_t done = 0; done < got;) {
            const ssize_t n = write(to, buffer + done, static_cast<std::size_t>(got - done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += n;
        }
        at += got;
    }
}

// The running total kept in the folder, or -1 when there is none.
long long ReadTotal(int fd)
{
    // One byte is left unread, so the text always ends in a zero for strtoll.
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) {
        return -1;
    }
    char* end = nullptr;
    const long long total = std::strtoll(text, &end, 10);
    // "8192\n" gives 8192; text without a leading number, or a negative one, gives -1 and so a
    // fresh count in Trim.
    return end != text && total >= 0 ? total : -1;
}

void WriteTotal(int fd, long long total)
{
    const std::string text = std::to_string(total) + "\n";
    // Emptied first, or a shorter number would keep the old one's last digits. If nothing is
    // written after that, the empty file reads as -1 and the next Trim counts afresh.
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        LOG_LINE(LOG_ERR, "cannot write the thumbnail cache's total: %s", std::strerror(errno));
    }
}

}  // namespace

ThumbnailKey ThumbnailKey::Of(uid_t user, const struct stat& source, int thumbnailSize)
{
    ThumbnailKey key;
    key.user = user;
    key.device = source.st_dev;
    key.inode = source.st_ino;
    key.size = source.st_size;
    key.mtime = source.st_mtim;
    key.ctime = source.st_ctim;
    key.thumbnailSize = thumbnailSize;
    return key;
}

// Numbers are in hexadecimal except the user, the nanoseconds and the thumbnail size; user 1000 on
// device 16 starts "u1000-d10-i". Changing this format orphans existing entries: they are no
// longer found, but still count until trimmed.
std::string ThumbnailKey::FileName() const
{
    char name[200];
    std::snprintf(name, sizeof name, "u%u-d%llx-i%llx-s%llx-m%llx.%09ld-c%llx.%09ld-%d%s",
                  static_cast<unsigned>(user), static_cast<unsigned long long>(device),
                  static_cast<unsigned long long>(inode), static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(mtime.tv_sec), static_cast<long>(mtime.tv_nsec),
                  static_cast<unsigned long long>(ctime.tv_sec), static_cast<long>(ctime.tv_nsec),
                  thumbnailSize, kSuffix);
    return name;
}

ThumbnailCache::ThumbnailCache(std::string folder, unsigned long long maxBytes,
                               long long reserveBytes)
        : folder_(std::move(folder)), maxBytes_(maxBytes), reserveBytes_(reserveBytes)
{
}

// Whether a thumbnail of this length can be stored with the reserve still free. When statvfs fails
// the answer is no.
bool ThumbnailCache::LeavesTheReserve(unsigned long long bytes) const
{
    struct statvfs fs {};
    if (statvfs(folder_.c_str(), &fs) != 0) {
        return false;
    }
    const unsigned long long unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    const unsigned long long free = static_cast<unsigned long long>(fs.f_bavail) * unit;
    const unsigned long long reserve =
        reserveBytes_ >= 0 ? static_cast<unsigned long long>(reserveBytes_)
                           : std::max(static_cast<unsigned long long>(fs.f_blocks) * unit / 20,
                                      kLeastReserveBytes);
    // The thumbnail in whole blocks, as the disk will give it.
    const unsigned long long blocks = (bytes + unit - 1) / unit * unit;
    // free is compared with blocks first because the unsigned difference would wrap. With
    // 4096-byte units, 600 bytes count as 4096.
    const bool leaves = free >= blocks && free - blocks >= reserve;
    static bool logged = false;
    if (!leaves && !logged) {
        LOG_LINE(LOG_WARNING,
                 "the thumbnail cache %s keeps nothing new: its file system has %llu bytes free, "
                 "%llu are kept free",
                 folder_.c_str(), free, reserve);
    }
    // Cleared once a thumbnail fits again, so the warning comes once per spell of low space, not
    // once per thumbnail.
    logged = !leaves;
    return leaves;
}

bool ThumbnailCache::Usable() const
{
    if (mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
        static bool logged = false;
        if (!logged) {
            logged = true;
            LOG_LINE(LOG_ERR, "cannot make the thumbnail cache %s: %s", folder_.c_str(),
                     std::strerror(errno));
        }
        return false;
    }
    struct stat st {};
    // lstat, so a symbolic link to a folder is refused too. The mask 077 covers every group and
    // other permission bit: 0700 passes, 0750 does not.
    if (lstat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        static bool logged = false;
        if (!logged) {
            logged = true;
            LOG_LINE(
                LOG_ERR,
                "the thumbnail cache %s is not a folder of this account's alone: nothing is cached",
                folder_.c_str());
        }
        return false;
    }
    return true;
}

UniqueFd ThumbnailCache::Find(const ThumbnailKey& key) const
{
    if (maxBytes_ == 0 || !Usable()) {
        return UniqueFd();
    }
    const std::string path = folder_ + "/" + key.FileName();
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from waiting on a FIFO;
    // fstat then turns away whatever is not a regular file with content.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        return UniqueFd();
    }
    // Its modification time is its last use: the clean-up goes by it.
    const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    (void)futimens(fd.Get(), times);
    return fd;
}

void ThumbnailCache::Keep(const ThumbnailKey& key, int thumbnail) const
{
    struct stat st {};
    // The size is known to be positive before it is cast to unsigned, and the tests that touch the
    // folder come last.
    if (maxBytes_ == 0 || fstat(thumbnail, &st) != 0 || st.st_size <= 0 ||
        static_cast<unsigned long long>(st.st_size) > maxBytes_ || !Usable() ||
        !LeavesTheReserve(static_cast<unsigned long long>(st.st_size))) {
        return;
    }
    // Made in the cache folder itself, since rename replaces a name in one step only within one
    // file system.
    std::string temp = folder_ + "/" + kTempPrefix + "XXXXXX";
    UniqueFd out(mkostemp(&temp[0], O_CLOEXEC));
    if (!out) {
        LOG_LINE(LOG_ERR, "cannot write into the thumbnail cache %s: %s", folder_.c_str(),
                 std::strerror(errno));
        return;
    }
    const std::string path = folder_ + "/" + key.FileName();
    struct stat written {};
    if (!CopyFile(thumbnail, out.Get()) || fstat(out.Get(), &written) != 0) {
        LOG_LINE(LOG_ERR, "cannot write %s: %s", temp.c_str(), std::strerror(errno));
        (void)unlink(temp.c_str());
        return;
    }
    out.Reset();
    // The earlier test saw only the length: with a bound of 1000 bytes, a thumbnail of 600 passes
    // it but may take 4096 on disk.
    if (static_cast<unsigned long long>(DiskBytes(written)) > maxBytes_) {
        (void)unlink(temp.c_str());
        return;
    }
    struct stat old {};
    // Must be read before the rename, which removes the old entry. Replacing 4096 bytes by 8192
    // then adds only 4096 to the total.
    const long long replaced = lstat(path.c_str(), &old) == 0 ? DiskBytes(old) : 0;
    if (rename(temp.c_str(), path.c_str()) != 0) {
        LOG_LINE(LOG_ERR, "cannot rename %s: %s", temp.c_str(), std::strerror(errno));
        (void)unlink(temp.c_str());
        return;
    }
    Trim(DiskBytes(written) - replaced);
}

// Adds the change to the shared total and, above the bound, removes the least recently used
// entries. Call it after the rename, because a fresh count must find the new entry in place.
void ThumbnailCache::Trim(long long added) const
{
    const UniqueFd lock(
        open((folder_ + "/" + kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    const UniqueFd totalFile(open((folder_ + "/" + kTotalName).c_str(),
                                  O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // The lock spans reading, trimming and writing the total, so two hosts cannot overwrite each
    // other's change. Without the lock or the total file, nothing is trimmed.
    if (!lock || !totalFile || flock(lock.Get(), LOCK_EX) != 0) {
        return;
    }
    long long total = ReadTotal(totalFile.Get());
    // Without a total yet, the count includes the entry just added.
    total = total < 0 ? static_cast<long long>(CountBytes()) : total + added;
    if (total > static_cast<long long>(maxBytes_)) {
        // Down to nine tenths, so that the next entries need no scan.
        std::vector<Entry> entries = ListEntries(folder_);
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec
                                                  : a.used.tv_nsec < b.used.tv_nsec;
        });
        // The sum of the scan replaces the running total, which corrects any drift in it.
        total = Sum(entries);
        // Dividing before multiplying cannot overflow; a bound of 1000 gives a target of 900.
        const long long target = static_cast<long long>(maxBytes_ / 10 * 9);
        for (const Entry& entry : entries) {
            if (total <= target) {
                break;
            }
            // An entry already gone (ENOENT) frees its bytes as well; one that cannot be removed
            // stays in the total, and the loop moves on to the next oldest.
            if (unlink((folder_ + "/" + entry.name).c_str()) == 0 || errno == ENOENT) {
                total -= entry.bytes;
            }
        }
    }
    WriteTotal(totalFile.Get(), total);
    (void)flock(lock.Get(), LOCK_UN);
}

unsigned long long ThumbnailCache::CountBytes() const
{
    // Takes no lock, so Trim can call it while holding its own. A folder that cannot be opened
    // counts as 0.
    return static_cast<unsigned long long>(Sum(ListEntries(folder_)));
}

}  // namespace refhost
