#include "refhost/contain/process_watch.h"

#include <sys/epoll.h>

namespace refhost {

int ProcessWatch::Fd()
{
    if (!watch_) {
        watch_.Reset(epoll_create1(EPOLL_CLOEXEC));
    }
    return watch_.Get();
}

void ProcessWatch::Add(int pidFd)
{
    const int watch = Fd();
    if (pidFd < 0 || watch < 0) {
        return;
    }
    epoll_event ended {};
    ended.events = EPOLLIN;
    ended.data.fd = pidFd;
    // A closed pidfd leaves the set by itself.
    (void)epoll_ctl(watch, EPOLL_CTL_ADD, pidFd, &ended);
}

}  // namespace refhost
