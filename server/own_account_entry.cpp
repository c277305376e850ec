// getpwuid for the whole program, the loaded modules and the metadata
// library included: a process that runs as one user for good (real and
// effective user id the same, not root: a call process that has dropped to
// its user) looks its own account up once and answers every later look-up
// of its user id from that, found or not. The metadata library looks the
// calling user up for its home folder every time it prints a lens, and for
// a user that only the host's configuration knows each miss goes through
// every account database the machine names. Every other look-up, and every
// look-up of a process that may still change its identity (root, or
// effective and real ids apart), goes to the C library as before.
//
// The answer points to storage of this file, as the C library's points to
// its own; it stays valid for the process's life.
#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace {

struct OwnAccount {
    std::mutex mutex;
    bool looked = false;
    uid_t uid = 0;
    passwd entry{};
    passwd* found = nullptr;  // &entry, or nothing when there is no such account
    int error = 0;            // errno of a look-up that found nothing
    std::vector<char> strings;
};

OwnAccount& Own()
{
    static OwnAccount own;
    return own;
}

using GetPwUid = passwd* (*)(uid_t);

passwd* LibraryGetPwUid(uid_t uid)
{
    static const GetPwUid next = reinterpret_cast<GetPwUid>(dlsym(RTLD_NEXT, "getpwuid"));
    if (next == nullptr) {
        errno = ENOSYS;
        return nullptr;
    }
    return next(uid);
}

}  // namespace

extern "C" passwd* getpwuid(uid_t uid)
{
    const uid_t self = getuid();
    if (uid != self || self == 0 || geteuid() != self) {
        return LibraryGetPwUid(uid);
    }
    OwnAccount& own = Own();
    const std::lock_guard<std::mutex> lock(own.mutex);
    if (!own.looked || own.uid != uid) {
        own.strings.assign(1024, '\0');
        int failed;
        while ((failed = getpwuid_r(uid, &own.entry, own.strings.data(), own.strings.size(),
                                    &own.found)) == ERANGE &&
               own.strings.size() < (std::size_t(1) << 20)) {
            own.strings.assign(own.strings.size() * 2, '\0');
        }
        if (failed != 0 && failed != ENOENT && failed != ESRCH) {
            // An error of the look-up itself (no descriptors, no memory) is
            // not kept: the next look-up tries again.
            own.found = nullptr;
            errno = failed;
            return nullptr;
        }
        own.looked = true;
        own.uid = uid;
        own.error = failed;
    }
    if (own.found == nullptr && own.error != 0) {
        errno = own.error;
    }
    return own.found;
}
