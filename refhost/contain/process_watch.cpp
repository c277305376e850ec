#include "refhost/contain/process_watch.h"

#include "refhost/unique_fd.h"

#include <sys/epoll.h>

namespace refhost {

namespace {

UniqueFd& Watch()
{
    static UniqueFd watch;
    return watch;
}

}  // namespace

int CallProcessWatchFd()
{
    UniqueFd& watch = Watch();
    if (!watch) {
        watch.Reset(epoll_create1(EPOLL_CLOEXEC));
    }
    return watch.Get();
}

void WatchCallProcess(int pidFd)
{
    const int watch = CallProcessWatchFd();
    if (pidFd < 0 || watch < 0) {
        return;
    }
    epoll_event ended {};
    ended.events = EPOLLIN;
    ended.data.fd = pidFd;
    // A closed pidfd leaves the set by itself.
    (void)epoll_ctl(watch, EPOLL_CTL_ADD, pidFd, &ended);
}

void ForgetCallProcessWatch()
{
    Watch().Reset();
}

}  // namespace refhost
