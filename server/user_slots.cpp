#include "server/user_slots.h"

#include "server/sessions.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace webapid {

namespace {

bool LockByte(int fd, int index, short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = index;
    lock.l_len = 1;
    return fcntl(fd, F_SETLK, &lock) == 0;
}

}  // namespace

UserSlots::Slot::~Slot()
{
    if (fd_) {
        LockByte(fd_.Get(), index_, F_UNLCK);
        // Only once the slot is free: whoever wakes finds it so.
        (void)futimens(fd_.Get(), nullptr);
    }
}

UserSlots::UserSlots(std::string dir, int perUser) : dir_(std::move(dir)), perUser_(perUser) {}

std::optional<UserSlots::Slot> UserSlots::TryTake(const std::string& user) const
{
    // Named by a hash, so that no user name becomes a file name; only
    // configured users get this far, so the files are bounded.
    refhost::UniqueFd fd(open((dir_ + "/" + Sha256Hex("slots\n" + user)).c_str(),
                              O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return std::nullopt;
    }
    for (int index = 0; index < perUser_; ++index) {
        if (LockByte(fd.Get(), index, F_WRLCK)) {
            return Slot(std::move(fd), index);
        }
    }
    return std::nullopt;
}

refhost::UniqueFd UserSlots::WatchFreed() const
{
    refhost::UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (watch && inotify_add_watch(watch.Get(), dir_.c_str(), IN_ATTRIB) < 0) {
        watch.Reset();
    }
    return watch;
}

void UserSlots::DrainWatch(int watch)
{
    alignas(inotify_event) char events[4096];
    while (read(watch, events, sizeof events) > 0) {
    }
}

}  // namespace webapid
