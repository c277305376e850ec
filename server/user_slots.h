// The calls one user may have in flight at once, over all workers: a lock
// file per user in a root-only folder, one byte of it per slot, taken with
// a POSIX record lock. The kernel drops such a lock when the worker that
// holds it ends, however it ends, and a call process forked below the worker
// does not inherit it, so no slot outlives the call that took it. Such locks
// belong to the process: a process holds at most one slot at a time, as a
// worker serves one request at a time. A slot given back touches its file,
// so that a worker with requests waiting for one hears of it (WatchFreed).
#pragma once

#include "refhost/unique_fd.h"

#include <optional>
#include <string>

namespace webapid {

class UserSlots {
public:
    // One slot held; given back when it goes out of scope.
    class Slot {
    public:
        Slot(refhost::UniqueFd fd, int index) : fd_(std::move(fd)), index_(index) {}
        Slot(Slot&&) = default;
        Slot& operator=(Slot&&) = default;
        ~Slot();

    private:
        refhost::UniqueFd fd_;
        int index_;
    };

    // dir must exist and be the server's alone (mode 0700).
    UserSlots(std::string dir, int perUser);

    // A free slot of user's, or nothing when all perUser of them are taken
    // (or the lock file cannot be opened).
    std::optional<Slot> TryTake(const std::string& user) const;

    // A descriptor that becomes readable when any slot is given back, to be
    // drained with DrainWatch; invalid when it cannot be made. A slot the
    // kernel frees because its worker ended tells no one.
    refhost::UniqueFd WatchFreed() const;
    static void DrainWatch(int watch);

private:
    std::string dir_;
    int perUser_;
};

}  // namespace webapid
